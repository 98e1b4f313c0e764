#pragma once
// The tray icon, its menu and the actions behind it.
#include <string>

namespace ui {

// The tray's ready handler: icon, tooltip and menu, then the click-dispatch task.
void ShowTrayIcon();

// The bytes of the file at `path`; on failure the error is written to standard output and no
// bytes are returned.
std::string ReadIconFile(const std::string& path);

}  // namespace ui
