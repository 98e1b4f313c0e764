#pragma once
// Our thin layer over the notification-area icon (libayatana-appindicator3, which falls back
// to an XEmbed status icon where no StatusNotifier host runs).
//
// Every function here may be called from any thread: the GTK parts are built on the main loop.
// Clicks are delivered to whichever thread waits for them in TrayWaitClick; a click on an item
// that nobody is waiting for is dropped.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/error.h"

namespace platform {

// One menu entry that reports clicks.
class TrayItem;
using TrayItemPtr = std::shared_ptr<TrayItem>;

// Creates the icon, runs onReady on a thread of its own once the icon exists, and blocks the
// calling thread until TrayQuit; then removes the icon, runs onExit on the calling thread and
// returns. Only one tray runs per process.
void TrayRun(std::function<void()> onReady, std::function<void()> onExit);
// Asks the tray to end. Only the first request counts; later ones (and requests before the
// tray runs) do nothing.
void TrayQuit();

// The icon picture from the bytes of an image file (written as a file under the cache folder).
// Empty or undecodable bytes leave the icon without a picture; the latter also give an error.
util::Error TraySetIcon(const std::string& bytes);
void TraySetTooltip(const std::string& text);

// Appends a plain item to the menu.
TrayItemPtr TrayAddItem(const std::string& title, const std::string& tooltip);
// Appends a separator line.
void TrayAddSeparator();
// Appends a check item shown with the given state. Clicking it reports a click but does not
// change the mark.
TrayItemPtr TrayAddCheckItem(const std::string& title, const std::string& tooltip, bool checked);

// Blocks until one of `items` is clicked and returns its index in `items`. Returns -1 once the
// tray has ended.
int TrayWaitClick(const std::vector<TrayItemPtr>& items);

}  // namespace platform
