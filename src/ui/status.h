#pragma once
// One section of the status row: shows one text at a time.
#include <gtkmm.h>

#include <string>

namespace ui {

class Status {
  public:
    void Create();
    void SetText(const std::string& str);

    Gtk::Statusbar StatusBar;

  private:
    std::string shownText();

    guint context_ = 0;
};

}  // namespace ui
