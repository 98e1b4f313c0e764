#pragma once
// What a section of the status row shows, read from its labels as a user sees it.
#include <gtkmm.h>

#include <string>

#include "ui/status.h"

namespace testsupport {

inline std::string StatusText(ui::Status& status) {
    std::string text;
    auto* area = dynamic_cast<Gtk::Container*>(status.StatusBar.get_message_area());
    if (!area) return text;
    for (Gtk::Widget* child : area->get_children()) {
        if (auto* label = dynamic_cast<Gtk::Label*>(child)) text += label->get_text();
    }
    return text;
}

}  // namespace testsupport
