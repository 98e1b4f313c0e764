#pragma once
// The main window: toolbar on top, the page area, and the status row at the bottom.
#include <gtkmm.h>

#include <string>

#include "util/error.h"

namespace ui {

class Panel;
class Status;
class Toolbar;

class Window {
  public:
    util::Error CreateWindow();
    void CreateContentBox();
    void AddToolbar(Toolbar& toolbar);
    void AddStatus(Status& status, int pos);
    void AddPanel(Panel& panel, const std::string& title);
    void SetIcon();
    void Show();
    void OnSizeAllocated();

    Gtk::Box* mainBox = nullptr;
    Gtk::Box* winBox = nullptr;
    Gtk::Box* statusBox = nullptr;
    Gtk::Box* panelBox = nullptr;
    Gtk::Window* window = nullptr;
};

}  // namespace ui
