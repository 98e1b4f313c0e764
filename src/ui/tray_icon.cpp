#include "ui/tray_icon.h"

#include <cstdio>
#include <thread>

#include "platform/tray.h"
#include "ui/move_window.h"
#include "util/log.h"
#include "util/util.h"

namespace ui {
namespace {

const char* const findWindowCommand = "xdotool search --onlyvisible --classname VELMORA";
const char* const activateWindowCommand = "xdotool windowactivate ";

bool allDigits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Serves the menu clicks one at a time; clicks that come while an action runs are dropped by
// the tray. Ends when the tray has ended.
void dispatchClicks(platform::TrayItemPtr openItem, platform::TrayItemPtr quitItem,
                    platform::TrayItemPtr rightItem, platform::TrayItemPtr bottomItem) {
    const std::vector<platform::TrayItemPtr> items = {openItem, quitItem, rightItem, bottomItem};
    for (;;) {
        switch (platform::TrayWaitClick(items)) {
            case 0:
                MakeWindowForeground();
                break;
            case 1:
                platform::TrayQuit();
                break;
            case 2:
                MoveWindowToRight();
                break;
            case 3:
                MoveWindowToBottom();
                break;
            default:
                return;
        }
    }
}

}  // namespace

std::string getIcon(const std::string& path) {
    util::ReadResult r = util::ReadFile(path);
    if (r.error) {
        std::fputs(r.error->c_str(), stdout);
        std::fflush(stdout);
        return "";
    }
    return r.text;
}

void ShowTrayIcon() {
    std::string icon = getIcon(util::JoinPath({util::ExecutableFolder(), "neuron.ico"}));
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

std::string GetOurWindowPidUbuntu() {
    util::CommandResult r = util::RunCommand(findWindowCommand);
    // The tool's output goes into a command line: only a plain window number may pass, and of
    // several matching windows only the first.
    std::string first = r.output.substr(0, r.output.find('\n'));
    if (r.error || !allDigits(first)) {
        util::PrintRed("Could not get Velmora window");
        return "";
    }
    return first;
}

void MakeWindowForeground() {
    std::string id = GetOurWindowPidUbuntu();
    if (id.empty()) return;
    util::CommandResult r = util::RunCommand(activateWindowCommand + id);
    if (r.error) util::PrintRed("Could not activate Velmora window");
}

}  // namespace ui
