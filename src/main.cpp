// Velmora: start-up, the main loop and shutdown.
#include <gtk/gtk.h>

#include <cstdio>
#include <mutex>

#include "agents/agents.h"
#include "completion/completion.h"
#include "settings.h"
#include "ui/shell.h"
#include "ui/tray_icon.h"
#include "util/colors.h"
#include "util/log.h"
#include "util/mainloop.h"

namespace {

// Hands the key, address and model of the settings record to the completion worker.
void applyServiceSettings() {
    std::lock_guard<std::mutex> lock(app::SettingsLock());
    completion::SetService({app::AppSettings.OpenAiApiKey, app::AppSettings.OpenAiBaseUrl,
                            app::AppSettings.OpenAiModel});
}

// The start task: saves the settings, says the program is ready and shows the tray icon, whose
// "Quit" closes the main window.
void Start() {
    app::SaveSettings();
    ui::UpdateStatusBar("🤖 READY", ui::ActivityStatus);
    ui::ShowTrayIcon(sigc::ptr_fun(&ui::Close));
}

// The end of the process after the main loop has returned.
[[noreturn]] void Shutdown() {
    util::Println("Shutting down velmora...");
    app::SaveSettings();
    util::Println("Shut down complete.");
    util::CloseLogFile();
    // The worker thread (and a tray action's) may still run: end without static destructors.
    util::ExitProcess(1);
}

gboolean startWorkerAndTray(gpointer) {
    completion::StartThread();
    Start();
    return G_SOURCE_REMOVE;
}

gboolean loadAgents(gpointer) {
    std::string agentPath;
    {
        std::lock_guard<std::mutex> lock(app::SettingsLock());
        agentPath = app::AppSettings.AgentPath;
    }
    agents::LoadAgents(agentPath);
    if (ui::Shell* shell = ui::TheShell()) shell->listing.ReloadBots();
    return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
    util::SetMainThread();
    std::printf("Starting velmora\n");
    std::fflush(stdout);

    const std::string settingsPath = app::LoadSettings();
    util::Log("Starting velmora...");
    std::string selected;
    {
        std::lock_guard<std::mutex> lock(app::SettingsLock());
        selected = app::AppSettings.SelectedAgentID;
    }
    applyServiceSettings();
    ui::UpdateStatusBar("🤖 READY", ui::ActivityStatus);

    // The window tool finds the main window by this class name.
    gdk_set_program_class("VELMORA");
    if (!ui::InitGtk()) {
        app::SaveSettings();
        util::PrintRed(
            "Running in UI mode, but could not create UI. Please change ShowUI to false in "
            "settings file: " +
            settingsPath);
        util::ExitProcess(0);
    }
    // Lives until the process ends: Shutdown ends it without running destructors.
    static ui::Shell shell(app::AppSettings, selected);
    // What the settings dialog saves applies to the next request.
    shell.signal_save_settings.connect([] {
        app::OnRequestSettingsSave();
        applyServiceSettings();
    });

    g_timeout_add(250, startWorkerAndTray, nullptr);
    g_timeout_add(250, loadAgents, nullptr);
    gtk_main();
    Shutdown();
}
