// Velmora: start-up, the main loop and shutdown.
#include <gdkmm/frameclock.h>
#include <glibmm/main.h>
#include <gtk/gtk.h>
#include <gtkmm/window.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "agents/agents.h"
#include "api_key.h"
#include "completion/completion.h"
#include "settings.h"
#include "store/conversation_store.h"
#include "ui/settings_dialog.h"
#include "ui/shell.h"
#include "ui/tray_icon.h"
#include "util/colors.h"
#include "util/log.h"
#include "util/mainloop.h"

namespace {

// The start task: saves the settings, says the program is ready and shows the tray icon, whose
// "Quit" closes the main window.
void Start() {
    app::SaveSettings();
    ui::UpdateStatusBar("🤖 READY", ui::ActivityStatus);
    ui::ShowTrayIcon(sigc::ptr_fun(&ui::Close));
}

// Opens the conversation store on a thread of its own (checking a large file takes a moment)
// and hands it to the shell's keeper on the main loop. Without it the conversations live in
// memory only.
void openConversationStore() {
    std::string folder;
    {
        std::lock_guard<std::mutex> lock(app::SettingsLock());
        folder = app::AppSettings.DbFolder;
    }
    std::thread([folder] {
        auto opened =
            std::make_shared<store::OpenResult>(ui::ConversationKeeper::OpenStore(folder));
        util::PostToMainLoop([opened] {
            ui::Shell* shell = ui::TheShell();
            if (!shell) return;
            if (opened->error) {
                // A red line on the console, in the log and in the status row.
                shell->conversations.Report("Conversations are kept in memory only", opened->error);
                return;
            }
            shell->conversations.SetStore(std::move(opened->store));
        });
    }).detach();
}

// The end of the process after the main loop has returned.
[[noreturn]] void Shutdown() {
    util::Println("Shutting down velmora...");
    // The text of replies still streaming, written at most once a second so far.
    if (ui::Shell* shell = ui::TheShell()) shell->conversations.FlushAll();
    app::SaveSettings();
    util::Println("Shut down complete.");
    util::CloseLogFile();
    // The worker thread (and a tray action's) may still run: end without static destructors.
    util::ExitProcess(1);
}

void startWorkerAndTray() {
    // The keyring is asked on a thread of its own once the window is up (its D-Bus set-up
    // would compete with the first frame for the processor): it takes over a key the file
    // still holds, or gives the key of the service address. What it finds reaches the
    // completion worker and any open settings dialog through the main loop.
    app::SettleApiKeyInBackground([] {
        app::ApplyServiceSettings();
        ui::UpdateSettingsDialogs();
    });
    completion::StartThread();
    Start();
}

void loadAgents() {
    std::string agentPath;
    {
        std::lock_guard<std::mutex> lock(app::SettingsLock());
        agentPath = app::AppSettings.AgentPath;
    }
    agents::LoadAgents(agentPath);
    if (ui::Shell* shell = ui::TheShell()) {
        shell->listing.ReloadBots();
        // On the listing, the keyboard starts on the first tile.
        if (!shell->AgentPageShown()) shell->listing.FocusTile(nullptr);
    }
}

// The work the first picture of the window does not need: the window's icon, the worker, the
// settings file, the tray icon and the agents' tiles. It runs once, as soon as the main loop is
// idle after the window's first frame, so that the window shows at once and its tiles follow
// right after.
struct AfterFirstFrame {
    sigc::connection paint;
    sigc::connection fallback;
    bool started = false;
};
AfterFirstFrame afterFirstFrame;

// The store is opened when it is first wanted (an agent's page is built, its history is asked
// for) or at the first sign of use of the window (a key, a click, the pointer moving over it),
// which usually comes early enough that the store is open when a page wants it. A program left
// alone does not carry the database engine; a page opened before the store is open gets its
// conversation when the store arrives.
struct StoreOpening {
    sigc::connection firstUse;
    bool started = false;
};
StoreOpening storeOpening;

void startStoreOpening() {
    StoreOpening& o = storeOpening;
    if (o.started) return;
    o.started = true;
    o.firstUse.disconnect();
    openConversationStore();
}

void openStoreWhenWanted(ui::Shell& shell) {
    shell.conversations.OpenStoreWhenWanted(&startStoreOpening);
    Gtk::Window& window = shell.window.window;
    window.add_events(Gdk::POINTER_MOTION_MASK);
    storeOpening.firstUse = window.signal_event().connect(
        [](GdkEvent* event) {
            switch (event->type) {
                case GDK_MOTION_NOTIFY:
                case GDK_BUTTON_PRESS:
                case GDK_KEY_PRESS:
                case GDK_SCROLL:
                    startStoreOpening();
                    break;
                default:
                    break;
            }
            return false;
        },
        false);
}

void queueStartWork() {
    AfterFirstFrame& a = afterFirstFrame;
    if (a.started) return;
    a.started = true;
    a.paint.disconnect();
    a.fallback.disconnect();
    // Idle: after the frame has gone out, and after the events that came with it.
    Glib::signal_idle().connect_once([] {
        if (ui::Shell* shell = ui::TheShell()) shell->window.SetIcon();
        startWorkerAndTray();
        loadAgents();
    });
}

void startAfterFirstFrame(Gtk::Window& window) {
    AfterFirstFrame& a = afterFirstFrame;
    // A window that is never painted (kept hidden by the desktop) still gets its worker and
    // tiles, at the latest after the time start-up always allowed the window to appear.
    a.fallback = Glib::signal_timeout().connect(
        [] {
            queueStartWork();
            return false;
        },
        250);
    Glib::RefPtr<Gdk::Window> gdkWindow = window.get_window();
    Glib::RefPtr<Gdk::FrameClock> clock;
    if (gdkWindow) clock = gdkWindow->get_frame_clock();
    // The idle that follows runs once the frame being painted has gone out.
    if (clock) a.paint = clock->signal_paint().connect(&queueStartWork);
}

}  // namespace

int main() {
    // The application id names the desktop entry, the icon and the AppStream data; GTK gives it
    // to the desktop as the program's name and the windows' WM_CLASS instance name, which the
    // window tool matches ("--classname VELMORA" matches without regard to case).
    g_set_prgname(VELMORA_APP_ID);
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
    app::ApplyServiceSettings();
    ui::UpdateStatusBar("🤖 READY", ui::ActivityStatus);

    if (!ui::InitGtk()) {
        app::SaveSettings();
        util::PrintRed(
            "Running in UI mode, but could not create UI. Please change ShowUI to false in "
            "settings file: " +
            settingsPath);
        util::ExitProcess(0);
    }
    // The windows' WM_CLASS class, which the desktop entry's StartupWMClass names. GTK sets the
    // class from the program name while it starts, so this comes after InitGtk.
    gdk_set_program_class("VELMORA");
    // Lives until the process ends: Shutdown ends it without running destructors.
    static ui::Shell shell(app::AppSettings, selected);
    // What the settings dialog saves applies to the next request.
    shell.signal_save_settings.connect([] {
        app::OnRequestSettingsSave();
        app::ApplyServiceSettings();
    });

    openStoreWhenWanted(shell);
    startAfterFirstFrame(shell.window.window);
    gtk_main();
    Shutdown();
}
