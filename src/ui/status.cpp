#include "ui/status.h"

namespace ui {

void Status::Create() {
    context_ = StatusBar.get_context_id("Main");
    StatusBar.push("", context_);
}

void Status::SetText(const std::string& str) {
    StatusBar.pop(context_);
    StatusBar.push(str, context_);
}

}  // namespace ui
