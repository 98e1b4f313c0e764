#pragma once
// The main window's toolbar: "AI Bots", "Home", a free gap, "Settings", "Inspect", a
// separator, "Down", "Right". Which items show depends on the page; the shell
// connects what the items do.
#include <gtkmm.h>

namespace ui {

class Toolbar {
  public:
    // Decodes the compiled-in pictures and scales them to 16x16.
    void LoadImages();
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
    Gtk::ToolButton* newButton(const Glib::RefPtr<Gdk::Pixbuf>& picture, const char* label);

    Glib::RefPtr<Gdk::Pixbuf> imgHome, imgBack, imgRightAlign, imgBottomAlign, imgSettings,
        imgInspect;
};

}  // namespace ui
