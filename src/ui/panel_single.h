#pragma once
// The agent page: built from an agent's widget entries, one page per agent (per GlobalID), the
// first time the agent is opened, and kept for the life of the process with whatever the user
// left in it. The pages of every opened agent live side by side in one box; only the current
// agent's widgets are shown. Everything here runs on the main-loop thread, except the two
// agent callbacks OnCompletionResultAvailable and OnMemoryChanged, which only post work to it.
#include <gtkmm.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agents/agents.h"
#include "ui/chat_entry.h"
#include "ui/chat_list.h"
#include "ui/chat_suggestions.h"
#include "ui/panel.h"
#include "ui/widgets.h"

namespace ui {

class PanelSingle : public Panel {
  public:
    // Empties the page and returns its box (owned by the container it is packed into). title
    // is not used.
    std::pair<Gtk::Box*, util::Error> Create(const std::string& title) override;
    // Hides the widgets of every agent's page.
    void Hide() override;
    // Shows the widgets of the current agent's page.
    void Show() override;
    // Makes agent current, builds its page the first time, refreshes its chat list and gives
    // its chat entry the focus. Installs OnMemoryChanged as the agent's memory-change notice.
    void Activate(agents::Agent* agent);
    // Fits the current agent's chat list to the main window.
    void Resize();

    // ---- widget builder (ui/widgets.cpp) ----
    // Builds the current agent's page into parent: every widget entry in file order.
    void JsonToWidgets(Gtk::Box* parent);
    // Builds one widget entry (raw JSON text) into parentWidget, then its contents after it
    // into the same box: the page is one flat column in depth-first order.
    void AddWidget(const std::string& widget, Gtk::Box* parentWidget);
    // The widgets of one decoded entry for the current agent, or none for an unknown type.
    std::optional<VelWidget> AgentWidgetToGTK(const agents::AgentWidget& childWidget);
    // The values of the current agent's text and dropdown widgets by memory name; a later
    // widget with the same name wins.
    agents::MemoryMap WidgetsToMemory();

    // ---- handlers (ui/events.cpp) ----
    // Key handler of the chat entry: Return (with or without Shift) submits; true = consumed.
    bool OnKeyPress(Gtk::TextView* win, GdkEventKey* ev);
    // Sends the entry's text to the current agent (or runs a "!" command). button may be null.
    void onBtnSubmitClick(Gtk::Button* button);
    // Runs "!clear" or "!lorem"; false when command is no command of the page.
    bool HandleBangCommand(const std::string& command);
    // A clicked suggestion: appended to the entry, then submitted.
    void OnChatSuggestionsLabelClick(const std::string& str);
    // Renders a copy of the current agent's chats in its chat list.
    void UpdateChats();
    // The agent's Callback; any thread. Refreshes the page 250 ms later on the main loop.
    void OnCompletionResultAvailable(const std::string& completionID, agents::Agent* agent);
    // The agent's memory-change notice; any thread. Refills the agent's suggestion widgets
    // bound to memoryName on the main loop, whether or not its page is shown.
    void OnMemoryChanged(agents::Agent* agent, const std::string& memoryName);

    agents::Agent* CurrentAgent = nullptr;
    Gtk::Box* mainBox = nullptr;
    // GlobalID -> the built widgets of that agent's page, in build order.
    std::unordered_map<std::string, std::vector<VelWidget>> Widgets;
    std::unordered_map<std::string, ui::PrimaryWidgets> PrimaryWidgets;
    bool WidgetsAdded = false;

  private:
    // The current agent's record, or null.
    ui::PrimaryWidgets* currentPrimary();
    void handleMemoryChanged(agents::Agent* agent, const std::string& memoryName);
    void handleResultAvailable();

    // The chat views of every page; declared last so that they go before anything else.
    std::vector<std::unique_ptr<ui::ChatList>> chatLists_;
    std::vector<std::unique_ptr<ui::ChatEntry>> chatEntries_;
    std::vector<std::unique_ptr<ChatSuggestions>> suggestions_;
};

}  // namespace ui
