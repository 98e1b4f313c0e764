#include "platform/tray.h"

namespace platform {

void TrayRun(std::function<void()>, std::function<void()>) {}
void TrayQuit() {}

}  // namespace platform
