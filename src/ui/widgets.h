#pragma once
// The records of the agent page's widget builder: one built widget entry (VelWidget) and the
// widgets of one agent's page that the page's handlers need (PrimaryWidgets). The builder
// itself (AgentWidgetToGTK, AddWidget, JsonToWidgets, WidgetsToMemory) is part of PanelSingle.
#include <gtkmm.h>

#include <string>
#include <vector>

namespace ui {

class ChatList;
class ChatEntry;
class ChatSuggestions;

// One built widget entry. Pointers name widgets and views owned by the page (or by the box the
// outer Widget is packed into); they live as long as the page.
struct VelWidget {
    // The outer widget packed into the page's box.
    Gtk::Widget* Widget = nullptr;
    // The entry's "memory" field exactly as written (may be empty, with or without "$").
    std::string MemoryName;
    Gtk::TextView* TextView = nullptr;       // "text" entries
    ui::ChatList* ChatList = nullptr;        // "chathistory" entries
    ui::ChatEntry* ChatEntry = nullptr;      // "chatentry" entries
    ChatSuggestions* Suggestions = nullptr;  // "suggestions" entries
    Gtk::ComboBoxText* Combo = nullptr;      // "dropdown" entries
    std::vector<std::string> Texts;          // the dropdown's shown texts, in order
    std::vector<std::string> Values;         // value i belongs to shown text i
};

// The widgets of one agent's page that submission and refreshing work on.
struct PrimaryWidgets {
    Gtk::TextView* Text = nullptr;  // no widget type fills it
    Glib::RefPtr<Gtk::TextTag> boldTag;
    Glib::RefPtr<Gtk::TextTag> normalTag;
    // The submit button: the last button built whose action is "submit".
    Gtk::Button* button = nullptr;
    // The chat list and chat entry of the last "chathistory" / "chatentry" entries built.
    ui::ChatList* ChatList = nullptr;
    ui::ChatEntry* ChatEntry = nullptr;
};

}  // namespace ui
