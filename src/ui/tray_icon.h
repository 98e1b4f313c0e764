#pragma once
// The tray icon, its menu and the actions behind it.
#include <sigc++/sigc++.h>

#include <string>

namespace ui {

// Shows the tray icon with its tooltip and menu; main-loop thread only. "Open Velmora AI"
// raises the main window, "Show on right" and "Show at bottom" send the window-placement
// chords, "Always On Top" only shows its mark, and "Quit" ends the tray, after which `onQuit`
// runs on the main loop. The window-tool actions run one at a time off the main loop; a click
// that comes while one runs is dropped.
void ShowTrayIcon(sigc::slot<void()> onQuit);
// Quitting: waits for a window-tool action still running and joins its thread.
void StopTrayActions();

// The bytes of the file at `path`; on failure the error is written to standard output and no
// bytes are returned.
std::string ReadIconFile(const std::string& path);

}  // namespace ui
