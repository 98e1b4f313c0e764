#include "ui/settings_dialog.h"

namespace ui {

void onShowSettingsClick() {}

}  // namespace ui
