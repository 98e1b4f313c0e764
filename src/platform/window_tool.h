#pragma once
// The main window as the desktop's window tool (xdotool) sees it: found by its class name and
// raised. These touch no widget and may run on any thread; a failure is printed in red.
#include <string>

namespace platform {

// The identifier of the program's visible main window, or the empty text (a red line says
// why). Of several windows found only the first counts, and only an all-digit identifier: it
// goes into a command line.
std::string FindMainWindowId();
// Brings the program's window to the front.
void RaiseMainWindow();

}  // namespace platform
