#include "ui/move_window.h"

namespace ui {

void MoveWindowToRight() {}
void MoveWindowToBottom() {}

}  // namespace ui
