#include "ui/status.h"

namespace ui {

void Status::Create() {
    StatusBar = Gtk::manage(new Gtk::Statusbar());
    context_ = StatusBar->get_context_id("Main");
    StatusBar->push("", context_);
}

void Status::SetText(const std::string& str) {
    if (!StatusBar) return;
    StatusBar->pop(context_);
    StatusBar->push(str, context_);
}

}  // namespace ui
