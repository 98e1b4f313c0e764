#include "ui/tray_icon.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "app/settings.h"
#include "platform/move_window.h"
#include "platform/tray.h"
#include "platform/window_tool.h"
#include "util/log.h"
#include "util/util.h"

namespace ui {
namespace {

// The window tool is a child process (or an X connection of its own) that nothing bounds in
// time: waiting for it on the main loop could freeze the window. Each click's action gets a
// thread of its own, which touches no widget; one runs at a time. Main-loop thread only, but for
// `running`, which the action's thread clears as it ends.
struct TrayAction {
    std::atomic<bool> running{false};
    std::thread thread;
};

// Never destroyed: a test program may end with an action's thread not yet joined, and a
// destructor must not meet a joinable thread.
TrayAction& trayAction() {
    static auto* const action = new TrayAction;
    return *action;
}

sigc::slot<void()> offMainLoop(void (*action)()) {
    return [action] {
        TrayAction& a = trayAction();
        if (a.running.exchange(true)) return;
        // The one before has ended: its thread is only joined here.
        if (a.thread.joinable()) a.thread.join();
        a.thread = std::thread([action] {
            action();
            trayAction().running = false;
        });
    };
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

void ShowTrayIcon(sigc::slot<void()> onQuit) {
    platform::TrayShow(std::move(onQuit));

    // An installed program has no icon file beside it: it is in the data folder. A missing icon
    // is told by the path beside the program, where a built program keeps it.
    const std::string besideProgram = util::JoinPath({util::ExecutableFolder(), "neuron.ico"});
    const std::string dataFolder = app::InstalledDataFolder();
    std::string icon;
    util::ReadResult installed;
    if (!dataFolder.empty() && !util::IsRegularFileOfAtMost(besideProgram, SIZE_MAX))
        installed = util::ReadFile(util::JoinPath({dataFolder, "neuron.ico"}));
    if (!dataFolder.empty() && !installed.error && !installed.text.empty())
        icon = installed.text;
    else
        icon = ReadIconFile(besideProgram);
    if (util::Error err = platform::TraySetIcon(icon)) util::PrintRed(*err);
    platform::TraySetTooltip("VELMORA - Robot Assistant");

    platform::TrayAddItem("Open Velmora AI", "Open Velmora AI",
                          offMainLoop(platform::RaiseMainWindow));
    platform::TrayAddSeparator();
    platform::TrayAddItem("Show on right", "Show on right",
                          offMainLoop(platform::MoveWindowToRight));
    platform::TrayAddItem("Show at bottom", "Show at bottom",
                          offMainLoop(platform::MoveWindowToBottom));
    platform::TrayAddSeparator();
    platform::TrayAddCheckItem("Always On Top", "Always On Top", true);
    platform::TrayAddSeparator();
    platform::TrayAddItem("Quit", "Quit the whole app", sigc::ptr_fun(&platform::TrayQuit));
}

void StopTrayActions() {
    TrayAction& a = trayAction();
    if (a.thread.joinable()) a.thread.join();
}

}  // namespace ui
