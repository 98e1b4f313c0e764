#pragma once
// Our thin layer over the notification-area icon (libayatana-appindicator3, which falls back
// to an XEmbed status icon where no StatusNotifier host runs).
//
// The icon and its menu are GTK widgets: every function here must be called on the main-loop
// thread, except TrayQuit, which any thread may call. A menu item's slot runs on the main-loop
// thread when the item is clicked.
#include <sigc++/sigc++.h>

#include <string>

#include "util/error.h"

namespace platform {

// Shows the icon, with the picture, tooltip and menu entries given so far (more may be given
// while it shows), and keeps `onExit` for when the tray ends. Only one tray shows per process:
// while one shows (or is ending), this does nothing.
void TrayShow(sigc::slot<void()> onExit);
// Asks the tray to end; safe from any thread. The icon is removed and its menu forgotten on
// the main loop, then onExit runs there. Only the first request counts; later ones (and
// requests while no tray shows) do nothing. Once it has ended, TrayShow starts afresh.
void TrayQuit();

// The icon picture from the bytes of an image file (written as a file under the cache folder).
// Empty or undecodable bytes leave the icon without a picture; the latter also give an error.
util::Error TraySetIcon(const std::string& bytes);
void TraySetTooltip(const std::string& text);

// Appends a plain item to the menu; a click runs `onActivate`.
void TrayAddItem(const std::string& title, const std::string& tooltip,
                 sigc::slot<void()> onActivate);
// Appends a separator line.
void TrayAddSeparator();
// Appends a check item shown with the given state. Clicking it does not change the mark.
void TrayAddCheckItem(const std::string& title, const std::string& tooltip, bool checked);

}  // namespace platform
