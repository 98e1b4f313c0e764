#pragma once
// One section of the status row: shows one text at a time, or a passing hint over it (the
// address of the link under the pointer) while there is one.
#include <gtkmm.h>

#include <string>

namespace ui {

class Status {
  public:
    void Create();
    void SetText(const std::string& str);
    // Shows hint over the text until it is cleared with ""; texts set meanwhile wait beneath.
    void SetHint(const std::string& hint);

    Gtk::Statusbar StatusBar;

  private:
    std::string shownText();
    void show();

    guint context_ = 0;
    guint hintContext_ = 0;
    std::string text_;
    std::string hint_;
};

}  // namespace ui
