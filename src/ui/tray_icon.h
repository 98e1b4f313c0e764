#pragma once
// The tray icon, its menu and the actions behind it.
#include <string>

namespace ui {

// The tray's ready handler: icon, tooltip and menu, then the click-dispatch task.
void ShowTrayIcon();

// The bytes of the file at `path`; on failure the error is written to standard output and no
// bytes are returned.
std::string getIcon(const std::string& path);

// Brings the program's window to the front through the window tool. Any thread.
void MakeWindowForeground();
// The identifier of the program's visible window, or the empty text (a red line says why).
// Of several windows found only the first counts, and only an all-digit identifier: it goes
// into a command line.
std::string GetOurWindowPidUbuntu();

}  // namespace ui
