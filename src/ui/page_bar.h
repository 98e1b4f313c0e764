#pragma once
// The slim rows of buttons above a page: "Reload agents" and "Open agents folder" above the
// listing (the agent page has its conversation row, ui/conversation_history.h).
#include <gtkmm.h>

namespace ui {

// Makes button a flat button with a 16x16 picture (a compiled-in resource) and its label side
// by side, named by its label, with a tooltip.
void SetUpBarButton(Gtk::Button& button, const char* label, const char* picture,
                    const char* tooltip);

// The row above the listing; the shell shows it with the listing and connects its buttons.
class AgentsBar {
  public:
    AgentsBar();

    Gtk::Box box{Gtk::ORIENTATION_HORIZONTAL, 4};
    Gtk::Button reload;      // "Reload agents"
    Gtk::Button openFolder;  // "Open agents folder"
};

}  // namespace ui
