/*
 * Builds the main window and holds it, its toolbar, its three status sections and its two pages in
 * globals that the rest of the program reads. Create builds everything in order: window,
 * screen-wide stylesheet, toolbar, content box, status sections, pages, then showing the window
 * and picking a page. Only after that does it start saving the window's geometry into the
 * settings. Close and UpdateStatusBar may be called from any thread: off the main thread they post
 * their work to the main loop.
 */
#include "ui/ui.h"

#include <gtkmm.h>

#include "agents/agents.h"
#include "ui/panel_listing.h"
#include "ui/panel_single.h"
#include "ui/status.h"
#include "ui/toolbar.h"
#include "ui/window.h"
#include "util/gui.h"
#include "util/log.h"
#include "util/mainloop.h"

namespace ui {

// May stay null; window geometry is then simply not recorded.
util::VelmoraSettings* AppSettings = nullptr;
std::function<void()> OnRequestSettingsSave;

Window* mainWindow = nullptr;
Toolbar* toolbar = nullptr;
Status* statusBar1 = nullptr;
Status* statusBar2 = nullptr;
Status* statusBar3 = nullptr;
PanelListing* ListingPanel = nullptr;
PanelSingle* SinglePanel = nullptr;

namespace {

// Called on every move and resize, so the settings always hold the last position and size.
bool onConfigure(GdkEventConfigure*) {
    int x = 0, y = 0, w = 0, h = 0;
    mainWindow->window->get_position(x, y);
    mainWindow->window->get_size(w, h);
    if (AppSettings) {
        // Taken because the settings object is guarded by a shared lock that other code also
        // takes.
        std::lock_guard<std::mutex> lock(util::SettingsLock());
        AppSettings->MainWindowX = x;
        AppSettings->MainWindowY = y;
        AppSettings->MainWindowW = w;
        AppSettings->MainWindowH = h;
    }
    // false lets the event go on to GTK's own handlers, which still have to lay the window out.
    return false;
}

}  // namespace

util::Error Create(const std::string& selectedBotID) {
    mainWindow = new Window();
    if (util::Error err = mainWindow->CreateWindow()) return err;

    // Every widget is styled from the one shared stylesheet.
    Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), util::GetCssProvider(),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

    toolbar = new Toolbar();
    mainWindow->AddToolbar(*toolbar);
    mainWindow->CreateContentBox();

    statusBar1 = new Status();
    statusBar2 = new Status();
    statusBar3 = new Status();
    // The second argument is the section index, which matches the cases of UpdateStatusBar. That
    // index, not the call order, decides where each section goes.
    mainWindow->AddStatus(*statusBar1, 0);
    mainWindow->AddStatus(*statusBar3, 2);
    mainWindow->AddStatus(*statusBar2, 1);

    ListingPanel = new PanelListing();
    SinglePanel = new PanelSingle();
    mainWindow->AddPanel(*ListingPanel, "Listing");
    mainWindow->AddPanel(*SinglePanel, "Single");

    mainWindow->SetIcon();
    mainWindow->window->set_default_size(200, 500);
    mainWindow->Show();
    // An agent found for the id opens its single page; a null agent shows the listing.
    SwitchPanel(agents::FindAgentByID(selectedBotID));
    mainWindow->window->signal_configure_event().connect(&onConfigure, false);
    return std::nullopt;
}

void Close() {
    auto closeNow = [] {
        if (mainWindow && mainWindow->window) mainWindow->window->close();
    };
    if (util::OnMainThread()) {
        closeNow();
    } else {
        // Widgets may be touched only on the main thread, so a close requested from a worker runs
        // there later.
        util::PostToMainLoop(closeNow);
    }
}

void SwitchPanel(agents::Agent* agent) {
    if (agent) {
        // Activated before it is shown, so the page already holds the agent when it appears.
        SinglePanel->Activate(agent);
        ListingPanel->Hide();
        toolbar->ShowBackButton();
        SinglePanel->Show();
        toolbar->ChangeConfigButton(false);
    } else {
        toolbar->ShowHomeButton();
        ListingPanel->Show();
        SinglePanel->Hide();
        toolbar->ChangeConfigButton(true);
    }
}

void UpdateStatusBar(const std::string& s, int section) {
    if (statusBar1 && statusBar2) {
        // s is captured by value because a posted call can run after the caller's string is gone.
        auto set = [s, section] {
            switch (section) {
                case 0:
                    statusBar1->SetText(s);
                    break;
                case 1:
                    statusBar2->SetText(s);
                    break;
                case 2:
                    statusBar3->SetText(s);
                    break;
                default:
                    break;
            }
        };
        if (util::OnMainThread()) {
            set();
        } else {
            util::PostToMainLoop(set);
        }
        return;
    }
    // Before the status sections exist, the message goes to standard output in a colour that
    // depends on the section. An unknown section is dropped in both paths.
    switch (section) {
        case 0:
            util::PrintPurple(s);
            break;
        case 1:
            util::PrintYellow(s);
            break;
        case 2:
            util::PrintBlue(s);
            break;
        default:
            break;
    }
}

Gtk::Window* MainGtkWindow() {
    // Null before Create has run.
    return mainWindow ? mainWindow->window : nullptr;
}

}  // namespace ui
