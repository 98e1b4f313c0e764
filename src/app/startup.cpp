// Start-up, the main loop and shutdown.
#include "app/startup.h"

#include <gdkmm/frameclock.h>
#include <glibmm/main.h>
#include <gtk/gtk.h>
#include <gtkmm/application.h>
#include <gtkmm/window.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "agents/agents.h"
#include "app/api_key.h"
#include "app/settings.h"
#include "attach/reader.h"
#include "completion/completion.h"
#include "store/conversation_store.h"
#include "ui/settings_dialog.h"
#include "ui/shell.h"
#include "ui/tray_icon.h"
#include "util/colors.h"
#include "util/log.h"
#include "util/mainloop.h"

namespace {

// The store is opened when it is first wanted (an agent's page is built, its history is asked
// for) or at the first sign of use of the window (a key, a click, the pointer moving over it),
// which usually comes early enough that the store is open when a page wants it. A program left
// alone does not carry the database engine; a page opened before the store is open gets its
// conversation when the store arrives.
//
// Checking a large file takes a moment, so it is opened on a thread of its own, which start-up
// owns: quitting cancels the opening and joins the thread.
struct StoreOpening {
    sigc::connection firstUse;
    bool started = false;
    // Quitting has begun: no opening starts any more.
    bool closed = false;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};
StoreOpening storeOpening;

// Opens the conversation store and hands it to the shell's keeper on the main loop. Without it
// the conversations live in memory only.
void openConversationStore() {
    std::string folder;
    {
        std::lock_guard<std::mutex> lock(app::SettingsLock());
        folder = app::AppSettings.DbFolder;
    }
    storeOpening.thread = std::thread([folder, cancel = storeOpening.cancel] {
        auto opened = std::make_shared<store::OpenResult>(
            ui::ConversationKeeper::OpenStore(folder, {}, cancel.get()));
        util::ToMainLoop([opened] {
            ui::Shell* shell = ui::TheShell();
            if (!shell) return;
            if (opened->error) {
                // A red line on the console, in the log and in the status row.
                shell->conversations.Report("Conversations are kept in memory only", opened->error);
                return;
            }
            shell->conversations.SetStore(std::move(opened->store));
        });
    });
}

void stopStoreOpening() {
    storeOpening.closed = true;
    storeOpening.firstUse.disconnect();
    storeOpening.cancel->store(true);
    if (storeOpening.thread.joinable()) storeOpening.thread.join();
}

// The end of the program after the main loop has returned, in the order that loses nothing:
// no new work starts, the threads' work is cancelled, the threads are joined and what they
// handed to the main loop is dropped with the inbox, the conversations are written out, the
// store is closed with the shell, the settings are saved and the log is closed.
void shutDown(util::MainLoopInbox& inbox, std::unique_ptr<ui::Shell>& shell) {
    util::Println("Shutting down velmora...");
    // The fetches are cut through their transfer's progress calls, as the worker's reply is:
    // both are asked to end before either is waited for.
    ui::CancelModelFetches();
    // A tool server being started or asked for its tools would hold the worker until its own
    // time limit.
    agents::CancelAllToolServers();
    completion::StopThread();
    // No call is under way any more: the agents' tool servers end.
    agents::StopAllToolServers();
    ui::StopModelFetches();
    app::StopKeyringThread();
    stopStoreOpening();
    ui::StopTrayActions();
    attach::StopReading();
    inbox.Close();
    // The text of replies still streaming, written at most once a second so far.
    shell->conversations.FlushAll();
    shell.reset();
    app::SaveSettings();
    util::Println("Shut down complete.");
    util::CloseLogFile();
}

// The keyring is asked on a thread of its own once the window is up (its D-Bus set-up would
// compete with the window's first pictures for the processor): it takes over a key the file
// still holds, or gives the key of the service address. What it finds reaches the completion
// worker and any open settings dialog through the main loop.
void settleApiKey() {
    app::SettleApiKeyInBackground([] {
        app::ApplyServiceSettings();
        ui::UpdateSettingsDialogs();
    });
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

void startStoreOpening() {
    StoreOpening& o = storeOpening;
    if (o.started || o.closed) return;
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

// Runs work once the window's next frame has gone out: in an idle callback after the frame
// and the events that came with it. A window that is not painted (kept hidden by the desktop)
// still gets it, at the latest after fallbackMs.
void afterNextFrame(Gtk::Window& window, std::function<void()> work, unsigned fallbackMs) {
    struct Pending {
        std::function<void()> work;
        sigc::connection paint;
        sigc::connection fallback;
        bool queued = false;
    };
    auto pending = std::make_shared<Pending>();
    pending->work = std::move(work);
    // Called from the paint signal or the time-out: their handlers are let go in the idle
    // callback, not while they run.
    auto queue = [pending] {
        if (pending->queued) return;
        pending->queued = true;
        Glib::signal_idle().connect_once([pending] {
            pending->paint.disconnect();
            pending->fallback.disconnect();
            std::function<void()> run = std::move(pending->work);
            run();
        });
    };
    pending->fallback = Glib::signal_timeout().connect(
        [queue] {
            queue();
            return false;
        },
        fallbackMs);
    Glib::RefPtr<Gdk::Window> gdkWindow = window.get_window();
    Glib::RefPtr<Gdk::FrameClock> clock;
    if (gdkWindow) clock = gdkWindow->get_frame_clock();
    if (clock) pending->paint = clock->signal_paint().connect(queue);
}

// The work the window's first picture does not need, in two steps so that each picture comes
// as soon as it can. After the first frame: the window's icon, the completion worker, the
// agents' tiles and "🤖 READY" in the status row. After the frame that shows them: the
// keyring, the settings file and the tray icon (whose "Quit" closes the main window), which
// nothing in the window waits for. The fallback is the time start-up always allowed the window
// to appear.
void startAfterFirstFrame(Gtk::Window& window) {
    afterNextFrame(
        window,
        [&window] {
            if (ui::Shell* shell = ui::TheShell()) shell->window.SetIcon();
            completion::StartThread();
            loadAgents();
            ui::UpdateStatusBar("🤖 READY", ui::ActivityStatus);
            afterNextFrame(
                window,
                [] {
                    settleApiKey();
                    app::SaveSettings();
                    ui::ShowTrayIcon(sigc::ptr_fun(&ui::Close));
                },
                250);
        },
        250);
}

// One instance per desktop session: the application registers its id on the session bus. A
// second start finds it taken, asks the first instance to present its window and ends. Without
// a session bus GApplication registers nothing and the program runs on its own, as two
// programs without a bus always have.
//
// GtkApplication's start-up opens the display (and ends the process without one), so it is
// only made once a display is known to be there. The main loop stays gtk_main's: the
// application only answers for the id, and a request to show the window reaches the main
// loop as any other D-Bus message does.
Glib::RefPtr<Gtk::Application> registerApplication() {
    auto application = Gtk::Application::create(VELMORA_APP_ID, Gio::APPLICATION_FLAGS_NONE);
    // Nothing here asks the session manager for anything (inhibiting the end of the session):
    // no synchronous call to it at start.
    application->property_register_session() = false;
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(application->gobj()), nullptr, &error)) {
        // Registration failed on a bus that answered: the program runs on its own.
        util::Println("Running without single-instance check:", error->message);
        g_error_free(error);
        return {};
    }
    application->signal_activate().connect(&ui::PresentMainWindow);
    return application;
}

// The first instance presents its window. g_application_run on a remote application sends
// the activation, flushes it and lets go of the bus name's proxy (without it GLib warns, at
// the application's end, that it did not unregister from D-Bus); no main loop runs.
void handOverToFirstInstance(const Glib::RefPtr<Gtk::Application>& application) {
    g_application_run(G_APPLICATION(application->gobj()), 0, nullptr);
    util::Println("Velmora is already running; its window is brought to the front.");
}

}  // namespace

namespace app {

int Run() {
    // The application id names the desktop entry, the icon and the AppStream data; GTK gives it
    // to the desktop as the program's name and the windows' WM_CLASS instance name, which the
    // window tool matches ("--classname VELMORA" matches without regard to case).
    g_set_prgname(VELMORA_APP_ID);
    util::SetMainThread();
    std::printf("Starting velmora\n");
    std::fflush(stdout);
    // Asked before anything is read or written: a second start touches nothing of the first's.
    Glib::RefPtr<Gtk::Application> application;
    if (ui::OpenDisplay()) {
        application = registerApplication();
        if (application && application->is_remote()) {
            handOverToFirstInstance(application);
            return 0;
        }
    }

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
        // The settings were saved all the same: nothing the user set is lost.
        util::PrintRed(
            "Velmora needs a graphical desktop: no display could be opened. The "
            "settings are kept in " +
            settingsPath);
        return 0;
    }
    // The windows' WM_CLASS class, which the desktop entry's StartupWMClass names. GTK sets the
    // class from the program name while it starts, so this comes after InitGtk.
    gdk_set_program_class("VELMORA");
    // Open before any other thread can hand work over; closed after they are all joined.
    util::MainLoopInbox inbox;
    auto shell = std::make_unique<ui::Shell>(app::AppSettings, selected);
    // What the settings dialog saves applies to the next request.
    shell->signal_save_settings.connect([] {
        app::OnRequestSettingsSave();
        app::ApplyServiceSettings();
    });

    // Where the user's agents and conversations went at this start, or why they stay.
    const app::DataMoveNotice moved = app::TakeDataMoveNotice();
    if (!moved.Text.empty())
        ui::ShowNotice(moved.Failed ? "⚠ " + moved.Text : moved.Text, moved.Failed);

    openStoreWhenWanted(*shell);
    startAfterFirstFrame(shell->window.window);
    gtk_main();
    shutDown(inbox, shell);
    // A closed window ends the program with status 1, as it always has.
    return 1;
}

}  // namespace app
