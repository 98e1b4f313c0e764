#include "ui/tray_icon.h"

#include <cstdio>
#include <thread>

#include "platform/move_window.h"
#include "platform/tray.h"
#include "platform/window_tool.h"
#include "util/log.h"
#include "util/util.h"

namespace ui {
namespace {

// Serves the menu clicks one at a time; clicks that come while an action runs are dropped by
// the tray. Ends when the tray has ended.
void dispatchClicks(platform::TrayItemPtr openItem, platform::TrayItemPtr quitItem,
                    platform::TrayItemPtr rightItem, platform::TrayItemPtr bottomItem) {
    const std::vector<platform::TrayItemPtr> items = {openItem, quitItem, rightItem, bottomItem};
    for (;;) {
        switch (platform::TrayWaitClick(items)) {
            case 0:
                platform::RaiseMainWindow();
                break;
            case 1:
                platform::TrayQuit();
                break;
            case 2:
                platform::MoveWindowToRight();
                break;
            case 3:
                platform::MoveWindowToBottom();
                break;
            default:
                return;
        }
    }
}

}  // namespace

std::string ReadIconFile(const std::string& path) {
    util::ReadResult r = util::ReadFile(path);
    if (r.error) {
        std::fputs(r.error->c_str(), stdout);
        std::fflush(stdout);
        return "";
    }
    return r.text;
}

void ShowTrayIcon() {
    std::string icon = ReadIconFile(util::JoinPath({util::ExecutableFolder(), "neuron.ico"}));
    if (util::Error err = platform::TraySetIcon(icon)) util::PrintRed(*err);
    platform::TraySetTooltip("VELMORA - Robot Assistant");

    platform::TrayItemPtr openItem = platform::TrayAddItem("Open Velmora AI", "Open Velmora AI");
    platform::TrayAddSeparator();
    platform::TrayItemPtr rightItem = platform::TrayAddItem("Show on right", "Show on right");
    platform::TrayItemPtr bottomItem = platform::TrayAddItem("Show at bottom", "Show at bottom");
    platform::TrayAddSeparator();
    platform::TrayAddCheckItem("Always On Top", "Always On Top", true);
    platform::TrayAddSeparator();
    platform::TrayItemPtr quitItem = platform::TrayAddItem("Quit", "Quit the whole app");

    std::thread(dispatchClicks, openItem, quitItem, rightItem, bottomItem).detach();
}

}  // namespace ui
