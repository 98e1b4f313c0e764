#pragma once
// The main window: toolbar on top, the page area, and the status row at the bottom.
#include <gtkmm.h>
#include <sigc++/sigc++.h>

namespace ui {

class Status;
class Toolbar;

class Window {
  public:
    // Builds the toplevel window and its outer box (GTK must be initialised). Closing the
    // window ends the main loop.
    Window();

    void CreateContentBox();
    void AddToolbar(Toolbar& toolbar);
    void AddStatus(Status& status, int pos);
    // Packs a page (or a row above one) into the page area, with `padding` above and below.
    void AddPanel(Gtk::Box& page, guint padding = 5);
    // Sets the window's icon at each size it is compiled in at.
    void SetIcon();
    // Shows everything inside the window; the window itself stays unmapped, so that what it
    // hides before it is mapped is never laid out or drawn.
    void ShowContent();

    // Emitted when the window's size may have changed (a new allocation, or a button
    // released over it after a resize drag).
    sigc::signal<void()> signal_resized;

    Gtk::Window window;
    Gtk::Box mainBox{Gtk::ORIENTATION_VERTICAL, 0};
    Gtk::Box winBox{Gtk::ORIENTATION_HORIZONTAL, 0};
    Gtk::Box panelBox{Gtk::ORIENTATION_VERTICAL, 0};
    Gtk::Box statusBox{Gtk::ORIENTATION_HORIZONTAL, 0};

  private:
    bool statusPacked_ = false;
};

}  // namespace ui
