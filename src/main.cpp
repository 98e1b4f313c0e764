// Velmora: start-up, the main loop and shutdown.
#include <gtk/gtk.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "agents/agents.h"
#include "platform/tray.h"
#include "settings.h"
#include "ui/panel_listing.h"
#include "ui/tray_icon.h"
#include "ui/ui.h"
#include "util/colors.h"
#include "util/log.h"
#include "util/mainloop.h"
#include "vgpt/vgpt.h"

namespace {

// The start task: saves the settings, says the program is ready and runs the tray icon. It
// stays in the tray's loop until the tray ends and is never joined.
void Start() {
    app::SaveSettings();
    ui::UpdateStatusBar("🤖 READY", 2);
    platform::TrayRun(ui::ShowTrayIcon, ui::Close);
}

// The end of the process after the main loop has returned.
[[noreturn]] void Shutdown() {
    util::Println("Shutting down velmora...");
    app::SaveSettings();
    util::Println("Shut down complete.");
    util::CloseLogFile();
    // The worker and tray threads may still run: end without static destructors.
    util::ExitProcess(1);
}

gboolean startWorkerAndTray(gpointer) {
    vgpt::StartThread();
    std::thread(Start).detach();
    return G_SOURCE_REMOVE;
}

gboolean loadAgents(gpointer) {
    std::string agentPath;
    {
        std::lock_guard<std::mutex> lock(util::SettingsLock());
        agentPath = app::AppSettings.AgentPath;
    }
    agents::LoadAgents(agentPath);
    ui::ListingPanel->ReloadBots(ui::OnListingPageItemClick);
    return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
    util::SetMainThread();
    std::printf("Starting velmora\n");
    std::fflush(stdout);

    const std::string settingsPath = app::LoadSettings();
    ui::AppSettings = &app::AppSettings;
    util::Log("Starting velmora...");
    std::string selected;
    {
        std::lock_guard<std::mutex> lock(util::SettingsLock());
        vgpt::OpenAiApiKey = app::AppSettings.OpenAiApiKey;
        vgpt::OpenAiBaseUrl = app::AppSettings.OpenAiBaseUrl;
        selected = app::AppSettings.SelectedAgentID;
    }
    ui::UpdateStatusBar("🤖 READY", 2);
    ui::OnRequestSettingsSave = app::OnRequestSettingsSave;

    // The window tool finds the main window by this class name.
    gdk_set_program_class("VELMORA");
    if (util::Error err = ui::Create(selected)) {
        app::SaveSettings();
        util::PrintRed(
            "Running in UI mode, but could not create UI. Please change ShowUI to false in "
            "settings file: " +
            settingsPath);
        util::ExitProcess(0);
    }

    g_timeout_add(250, startWorkerAndTray, nullptr);
    g_timeout_add(250, loadAgents, nullptr);
    gtk_main();
    Shutdown();
}
