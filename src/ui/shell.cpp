#include "ui/shell.h"

#include <gtk/gtk.h>
#include <gtkmm.h>

#include "agents/agents.h"
#include "platform/move_window.h"
#include "platform/present_window.h"
#include "ui/appearance.h"
#include "ui/inspect.h"
#include "ui/markdown/markdown_widgets.h"
#include "ui/open_uri.h"
#include "ui/settings_dialog.h"
#include "ui/shortcuts.h"
#include "ui/stylesheet.h"
#include "util/log.h"
#include "util/mainloop.h"

namespace ui {

namespace {

Shell* theShell = nullptr;
// The stylesheet's class of a status section that reports an error.
constexpr const char* kErrorStatusClass = "error_status";

}  // namespace

bool OpenDisplay() {
    // Asked once: start-up asks before it knows whether it is the only instance, and again
    // where it reports a missing display.
    static const bool opened = [] {
        if (!gtk_init_check(nullptr, nullptr)) return false;
        Gtk::Main::init_gtkmm_internals();
        return true;
    }();
    return opened;
}

bool InitGtk() {
    if (OpenDisplay()) return true;
    util::PrintRed("Unable to initialise GTK:cannot open display");
    return false;
}

void PresentMainWindow() {
    if (Gtk::Window* window = MainGtkWindow()) platform::PresentWindow(window->gobj());
}

Shell::Shell(app::VelmoraSettings& settings, const std::string& selectedAgentID)
    : Settings(settings) {
    theShell = this;
    // Every widget is styled from the one shared stylesheet.
    Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), GetCssProvider(),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // Light or dark as the desktop prefers, from the first frame on and while the program runs.
    FollowDesktopAppearance();
    window.AddToolbar(toolbar);
    window.CreateContentBox();
    window.AddStatus(cornerStatus, 0);
    window.AddStatus(activityStatus, 2);
    window.AddStatus(noticeStatus, 1);
    // The address of the link under the pointer in a reply, over what the page is doing.
    markdown::SetLinkAddressShower([this](const std::string& url) { activityStatus.SetHint(url); });
    window.AddPanel(agentsBar.box);
    window.AddPanel(listing.Create());
    // Slim: the page below keeps as much room as it can.
    window.AddPanel(conversationBar.box, 0);
    // The row above spaces the page from the toolbar.
    window.AddPanel(agentPage.Create(), 0);
    // Not within the window's size-allocate: a size changed there is never laid out.
    window.signal_resized.connect([this] { agentPage.ResizeWhenIdle(); });
    agentPage.Conversations = &conversations;
    conversations.signal_chats_replaced.connect(
        [this](agents::Agent* agent) { agentPage.RedrawChats(agent); });
    listing.signal_agent_chosen.connect(sigc::mem_fun(*this, &Shell::OpenAgent));
    connectToolbar();
    connectConversationBar();

    // The window's icon is set after the window's first frame (main.cpp): handing its five
    // sizes to the X server took a fifth of the time to that frame.
    window.window.set_default_size(200, 500);
    window.ShowContent();
    SwitchPanel(agents::FindAgentByID(selectedAgentID));
    // Mapped with only the shown panel in it: the hidden one is not measured or drawn.
    window.window.show();
    window.window.signal_configure_event().connect(sigc::mem_fun(*this, &Shell::onConfigure),
                                                   false);
    // Before the focused widget sees the key: the shortcuts work wherever the focus is.
    window.window.signal_key_press_event().connect(sigc::mem_fun(*this, &Shell::onKeyPress), false);
}

ConversationHistory& Shell::History() {
    if (!history_) history_ = std::make_unique<ConversationHistory>(conversations, agentPage);
    return *history_;
}

Shell::~Shell() {
    if (theShell == this) {
        theShell = nullptr;
        markdown::SetLinkAddressShower(nullptr);
        StopFollowingDesktopAppearance();
    }
}

void Shell::connectConversationBar() {
    conversationBar.newConversation.signal_clicked().connect(
        [this] { agentPage.NewConversation(); });
    conversationBar.history.signal_clicked().connect(
        [this] { History().Open(conversationBar.history, agentPage.CurrentAgent); });
}

void Shell::connectToolbar() {
    toolbar.homeTb->signal_clicked().connect([this] { SwitchPanel(nullptr); });
    toolbar.backTb->signal_clicked().connect([this] { SwitchPanel(nullptr); });
    toolbar.settingsTB->signal_clicked().connect([this] { OpenSettings(); });
    toolbar.inspectTB->signal_clicked().connect(
        [this] { ShowInspectWindow(&window.window, agentPage.CurrentAgent); });
    toolbar.downTb->signal_clicked().connect(&platform::MoveWindowToBottom);
    toolbar.rightTb->signal_clicked().connect(&platform::MoveWindowToRight);
    agentsBar.reload.signal_clicked().connect([this] { ReloadAgents(); });
    agentsBar.openFolder.signal_clicked().connect([this] { OpenAgentsFolder(); });
}

std::string Shell::agentsFolder() const {
    std::lock_guard<std::mutex> lock(app::SettingsLock());
    return Settings.AgentPath;
}

void Shell::ReloadAgents() {
    agents::Agent* shown = agentPageShown_ ? agentPage.CurrentAgent : nullptr;
    const std::string shownID = shown ? shown->Definition().GlobalID : std::string();
    std::vector<std::unique_ptr<agents::Agent>> removed = agents::ReloadAgents(agentsFolder());
    bool shownRemoved = false;
    for (std::unique_ptr<agents::Agent>& agent : removed) {
        // Its reply is stopped before its page goes: nothing is drawn into a page torn down.
        agent->StopReply();
        agentPage.ForgetAgent(agent.get());
        shownRemoved = shownRemoved || agent.get() == shown;
    }
    listing.ReloadBots();
    // The old tiles went with the focus they held: on the listing it starts on the first one.
    if (!agentPageShown_) listing.FocusTile(nullptr);
    if (shownRemoved) {
        // Its reply, if one was coming, was stopped with it.
        SetStatus(kReadyStatus, ActivityStatus);
        SwitchPanel(agents::FindAgentByID(shownID));
    }
    for (std::unique_ptr<agents::Agent>& agent : removed) agents::RetireAgent(std::move(agent));

    const size_t loaded = agents::Agents.size();
    const size_t left = agents::AgentFileErrors.size();
    std::string text = "Agents reloaded: " + std::to_string(loaded) + " loaded";
    if (left > 0) text += ", " + std::to_string(left) + " with errors";
    util::PrintVel(text);
    SetStatus(text, NoticeStatus);
}

void Shell::OpenAgentsFolder() {
    OpenUri(&window.window, FileUri(agentsFolder()));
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

void Shell::OpenSettings() {
    NewSettingsModal(&window.window, Settings, signal_save_settings.make_slot())
        ->dialog->show_all();
}

bool Shell::onKeyPress(GdkEventKey* event) {
    if (!event) return false;
    std::optional<Shortcut> shortcut = ShortcutFor(event->keyval, event->state);
    if (!shortcut) return false;
    const bool onAgentPage = agentPageShown_ && agentPage.CurrentAgent;
    switch (*shortcut) {
        case Shortcut::Settings:
            OpenSettings();
            return true;
        case Shortcut::Back:
            if (!onAgentPage) return false;
            SwitchPanel(nullptr);
            return true;
        case Shortcut::FocusEntry:
            if (!onAgentPage) return false;
            agentPage.FocusEntry();
            return true;
        case Shortcut::Quit:
            Close();
            return true;
        case Shortcut::NewConversation:
            if (!onAgentPage) return false;
            agentPage.NewConversation();
            return true;
        case Shortcut::Search:
            if (!onAgentPage) return false;
            History().OpenSearch(conversationBar.history, agentPage.CurrentAgent);
            return true;
        case Shortcut::Regenerate:
            if (!onAgentPage) return false;
            agentPage.RegenerateReply(agentPage.CurrentAgent);
            return true;
        case Shortcut::AttachFiles:
            if (!onAgentPage) return false;
            agentPage.ChooseFiles(agentPage.CurrentAgent);
            return true;
        case Shortcut::ReloadAgents:
            ReloadAgents();
            return true;
        case Shortcut::FocusToolbar:
            return toolbar.FocusFirstItem();
        case Shortcut::ShowShortcuts:
            ShowShortcutsWindow(window.window);
            return true;
    }
    return false;
}

void Shell::SwitchPanel(agents::Agent* agent) {
    if (agent) {
        agentPage.Activate(agent);
        listing.Hide();
        toolbar.ShowBackButton();
        agentPage.Show();
        conversationBar.box.show_all();
        agentsBar.box.hide();
        toolbar.ChangeConfigButton(false);
        agentPageShown_ = true;
        // Only a shown widget takes the focus: the query box gets it once the page shows.
        agentPage.FocusEntry();
    } else {
        agents::Agent* left = agentPageShown_ ? agentPage.CurrentAgent : nullptr;
        agentPageShown_ = false;
        toolbar.ShowHomeButton();
        listing.Show();
        agentPage.Hide();
        conversationBar.box.hide();
        agentsBar.box.show_all();
        toolbar.ChangeConfigButton(true);
        // Back on the listing, the tile of the agent just left has the focus (the first tile
        // when none was open).
        listing.FocusTile(left);
    }
}

void Shell::OpenAgent(agents::Agent* agent) {
    SwitchPanel(agent);
    if (!agent) return;
    std::lock_guard<std::mutex> lock(app::SettingsLock());
    Settings.SelectedAgentID = agent->Definition().GlobalID;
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
        util::ToMainLoop(closeNow);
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
        util::ToMainLoop([s, section] { setStatus(s, section); });
    }
}

void ShowNotice(const std::string& text, bool error) {
    UpdateStatusBar(text, NoticeStatus);
    if (!theShell) return;
    auto style = theShell->noticeStatus.StatusBar.get_style_context();
    if (error) {
        style->add_class(kErrorStatusClass);
    } else {
        style->remove_class(kErrorStatusClass);
    }
}

Gtk::Window* MainGtkWindow() {
    return theShell ? &theShell->window.window : nullptr;
}

}  // namespace ui
