#include "ui/status.h"

namespace ui {

void Status::Create() {
    context_ = StatusBar.get_context_id("Main");
    hintContext_ = StatusBar.get_context_id("Hint");
    StatusBar.push("", context_);
    StatusBar.get_accessible()->set_role(Atk::ROLE_STATUSBAR);
}

std::string Status::shownText() {
    // The bar shows its top message in the one label of its message area.
    auto* area = dynamic_cast<Gtk::Container*>(StatusBar.get_message_area());
    if (!area) return {};
    for (Gtk::Widget* child : area->get_children()) {
        if (auto* label = dynamic_cast<Gtk::Label*>(child)) return label->get_text();
    }
    return {};
}

void Status::SetText(const std::string& str) {
    // A reply sets the same text with every piece: replacing it would lay the whole window
    // out again each time for nothing to see.
    if (hint_.empty() ? shownText() == str : text_ == str) return;
    text_ = str;
    show();
}

void Status::SetHint(const std::string& hint) {
    if (hint == hint_) return;
    hint_ = hint;
    show();
}

void Status::show() {
    // The bar shows the message pushed last: the hint goes on top of the text.
    StatusBar.pop(hintContext_);
    StatusBar.pop(context_);
    StatusBar.push(text_, context_);
    if (!hint_.empty()) StatusBar.push(hint_, hintContext_);
    // A status bar is a live region for assistive technologies: its name is the text shown,
    // and each change is announced as a change of that name.
    StatusBar.get_accessible()->set_name(hint_.empty() ? text_ : hint_);
}

}  // namespace ui
