#pragma once
// The main window's toolbar: "AI Bots", "Home", a free gap, "Settings", "Inspect", a
// separator, "Down", "Right". Which items show depends on the page; the shell
// connects what the items do.
#include <gtkmm.h>

namespace ui {

class Toolbar {
  public:
    Gtk::Toolbar* Create();
    // Listing page: "Settings" shown, "Inspect" hidden; agent page: the other way round.
    void ChangeConfigButton(bool isMain);
    void ShowBackButton();
    void ShowHomeButton();
    // Gives the keyboard focus to the first item shown (what F10 does); false when none
    // could take it.
    bool FocusFirstItem();

    Gtk::ToolButton* homeTb = nullptr;
    Gtk::ToolButton* backTb = nullptr;
    Gtk::ToolButton* settingsTB = nullptr;
    Gtk::ToolButton* inspectTB = nullptr;
    Gtk::ToolButton* downTb = nullptr;
    Gtk::ToolButton* rightTb = nullptr;
    Gtk::Toolbar* toolbar = nullptr;

  private:
    // An item with a compiled-in bar picture (its light or dark form, as the palette shown).
    Gtk::ToolButton* newButton(const char* picture, const char* label);
};

}  // namespace ui
