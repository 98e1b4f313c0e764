#include "ui/tray_icon.h"

namespace ui {

void ShowTrayIcon() {}

}  // namespace ui
