#include "ui/shell.h"

#include <gtk/gtk.h>
#include <gtkmm.h>

#include "agents/agents.h"
#include "platform/move_window.h"
#include "ui/inspect.h"
#include "ui/settings_dialog.h"
#include "ui/stylesheet.h"
#include "util/log.h"
#include "util/mainloop.h"

namespace ui {

namespace {

Shell* theShell = nullptr;

}  // namespace

bool InitGtk() {
    if (!gtk_init_check(nullptr, nullptr)) {
        util::PrintRed("Unable to initialise GTK:cannot open display");
        return false;
    }
    Gtk::Main::init_gtkmm_internals();
    return true;
}

Shell::Shell(app::VelmoraSettings& settings, const std::string& selectedAgentID)
    : Settings(settings) {
    theShell = this;
    // Every widget is styled from the one shared stylesheet.
    Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), GetCssProvider(),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    window.AddToolbar(toolbar);
    window.CreateContentBox();
    window.AddStatus(cornerStatus, 0);
    window.AddStatus(activityStatus, 2);
    window.AddStatus(noticeStatus, 1);
    window.AddPanel(listing.Create());
    // Slim: the page below keeps as much room as it can.
    window.AddPanel(conversationBar.box, 0);
    // The row above spaces the page from the toolbar.
    window.AddPanel(agentPage.Create(), 0);
    window.signal_resized.connect([this] { agentPage.Resize(); });
    agentPage.Conversations = &conversations;
    conversations.signal_chats_replaced.connect(
        [this](agents::Agent* agent) { agentPage.RedrawChats(agent); });
    listing.signal_agent_chosen.connect(sigc::mem_fun(*this, &Shell::OpenAgent));
    connectToolbar();
    connectConversationBar();

    window.SetIcon();
    window.window.set_default_size(200, 500);
    window.Show();
    SwitchPanel(agents::FindAgentByID(selectedAgentID));
    window.window.signal_configure_event().connect(sigc::mem_fun(*this, &Shell::onConfigure),
                                                   false);
    window.window.signal_key_press_event().connect(sigc::mem_fun(*this, &Shell::onKeyPress), false);
}

Shell::~Shell() {
    if (theShell == this) theShell = nullptr;
}

void Shell::connectConversationBar() {
    conversationBar.newConversation.signal_clicked().connect(
        [this] { agentPage.NewConversation(); });
    conversationBar.history.signal_clicked().connect(
        [this] { history.Open(conversationBar.history, agentPage.CurrentAgent); });
}

void Shell::connectToolbar() {
    toolbar.homeTb->signal_clicked().connect([this] { SwitchPanel(nullptr); });
    toolbar.backTb->signal_clicked().connect([this] { SwitchPanel(nullptr); });
    toolbar.settingsTB->signal_clicked().connect([this] {
        NewSettingsModal(&window.window, Settings, signal_save_settings.make_slot())
            ->dialog->show_all();
    });
    toolbar.inspectTB->signal_clicked().connect(
        [this] { ShowInspectWindow(&window.window, agentPage.CurrentAgent); });
    toolbar.downTb->signal_clicked().connect(&platform::MoveWindowToBottom);
    toolbar.rightTb->signal_clicked().connect(&platform::MoveWindowToRight);
}

bool Shell::onKeyPress(GdkEventKey* event) {
    const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
    if (modifiers != GDK_CONTROL_MASK || gdk_keyval_to_lower(event->keyval) != GDK_KEY_n)
        return false;
    // Only while an agent page is open, which is when the button shows.
    if (!conversationBar.box.get_visible() || !agentPage.CurrentAgent) return false;
    agentPage.NewConversation();
    return true;
}

bool Shell::onConfigure(GdkEventConfigure*) {
    int x = 0, y = 0, w = 0, h = 0;
    window.window.get_position(x, y);
    window.window.get_size(w, h);
    std::lock_guard<std::mutex> lock(app::SettingsLock());
    Settings.MainWindowX = x;
    Settings.MainWindowY = y;
    Settings.MainWindowW = w;
    Settings.MainWindowH = h;
    return false;
}

void Shell::SwitchPanel(agents::Agent* agent) {
    if (agent) {
        agentPage.Activate(agent);
        listing.Hide();
        toolbar.ShowBackButton();
        agentPage.Show();
        conversationBar.box.show_all();
        toolbar.ChangeConfigButton(false);
    } else {
        toolbar.ShowHomeButton();
        listing.Show();
        agentPage.Hide();
        conversationBar.box.hide();
        toolbar.ChangeConfigButton(true);
    }
}

void Shell::OpenAgent(agents::Agent* agent) {
    SwitchPanel(agent);
    if (!agent) return;
    std::lock_guard<std::mutex> lock(app::SettingsLock());
    Settings.SelectedAgentID = agent->GlobalID;
}

void Shell::SetStatus(const std::string& text, int section) {
    switch (section) {
        case CornerStatus:
            cornerStatus.SetText(text);
            break;
        case NoticeStatus:
            noticeStatus.SetText(text);
            break;
        case ActivityStatus:
            activityStatus.SetText(text);
            break;
        default:
            break;
    }
}

Shell* TheShell() {
    return theShell;
}

void Close() {
    auto closeNow = [] {
        if (theShell) theShell->window.window.close();
    };
    if (util::OnMainThread()) {
        closeNow();
    } else {
        util::PostToMainLoop(closeNow);
    }
}

void SwitchPanel(agents::Agent* agent) {
    if (theShell) theShell->SwitchPanel(agent);
}

namespace {

void setStatus(const std::string& s, int section) {
    if (theShell) {
        theShell->SetStatus(s, section);
        return;
    }
    // No window yet: the console shows it, coloured by section.
    switch (section) {
        case CornerStatus:
            util::PrintPurple(s);
            break;
        case NoticeStatus:
            util::PrintYellow(s);
            break;
        case ActivityStatus:
            util::PrintBlue(s);
            break;
        default:
            break;
    }
}

}  // namespace

void UpdateStatusBar(const std::string& s, int section) {
    // The shell is only read on the main loop: off it, the text is handed over there.
    if (util::OnMainThread()) {
        setStatus(s, section);
    } else {
        util::PostToMainLoop([s, section] { setStatus(s, section); });
    }
}

Gtk::Window* MainGtkWindow() {
    return theShell ? &theShell->window.window : nullptr;
}

}  // namespace ui
