#pragma once
// The shell of the user interface: the main window with its toolbar, status row and the two
// pages (the agent page under its conversation row), owned by one object that start-up builds after
// GTK is initialised. Everything here runs on the main-loop thread unless said otherwise.
#include <sigc++/sigc++.h>

#include <memory>
#include <string>

#include "app/settings_record.h"
#include "ui/agent_page.h"
#include "ui/conversation_history.h"
#include "ui/conversation_keeper.h"
#include "ui/listing_page.h"
#include "ui/page_bar.h"
#include "ui/status.h"
#include "ui/toolbar.h"
#include "ui/window.h"

namespace Gtk {
class Window;
}
namespace agents {
struct Agent;
}

namespace ui {

// The sections of the status row. The agent page reports its activity in the left-most one.
enum StatusSection { CornerStatus = 0, NoticeStatus = 1, ActivityStatus = 2 };

// Opens the display for GTK, once: later calls give the first answer. False when there is none.
bool OpenDisplay();
// The same, with a red line on the console when there is no display.
bool InitGtk();
// Brings the main window to the front with the keyboard focus, also from minimised or hidden
// (what a second start of the program asks for). Main-loop thread.
void PresentMainWindow();

class Shell {
  public:
    // Builds the whole shell and shows it, with the page of the agent selectedAgentID open
    // when it names a registered agent. settings is the settings record (guarded by
    // app::SettingsLock()); it outlives the shell.
    Shell(app::VelmoraSettings& settings, const std::string& selectedAgentID);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Shows the agent page for `agent`, or the listing page when it is null.
    void SwitchPanel(agents::Agent* agent);
    // Opens the agent's page and remembers the agent as the selected one in the settings
    // record (what a press on a tile does).
    void OpenAgent(agents::Agent* agent);
    // Sets the text of one status section.
    void SetStatus(const std::string& text, int section);
    // True while an agent's page is the one shown (not the listing).
    bool AgentPageShown() const { return agentPageShown_; }
    // Opens the settings dialog (the "Settings" item, Ctrl+,).
    void OpenSettings();
    // Reads the agents folder again ("Reload agents", F5): new files get tiles, removed ones
    // lose theirs, changed ones are rebuilt, unchanged agents keep their page, memory and chats.
    // An agent taken out has its reply stopped and its page torn down first; when it was
    // shown, the agent with its ID is shown again if there is one, else the listing.
    void ReloadAgents();
    // Opens the agents folder in the desktop's file manager ("Open agents folder").
    void OpenAgentsFolder();

    app::VelmoraSettings& Settings;
    // Asked for when the settings record should be written to its file.
    sigc::signal<void()> signal_save_settings;

    Window window;
    Toolbar toolbar;
    Status activityStatus;  // section 2: what the open agent is doing
    Status noticeStatus;    // section 1
    Status cornerStatus;    // section 0, at the right edge
    ListingPage listing;
    AgentPage agentPage;
    // The agents' conversations in the store; the row above the agent page and its
    // "History" list.
    ConversationKeeper conversations;
    AgentsBar agentsBar;
    ConversationBar conversationBar;
    // The "History" list, built when first asked for (it is never shown on the listing).
    ConversationHistory& History();

  private:
    void connectToolbar();
    void connectConversationBar();
    bool onConfigure(GdkEventConfigure* event);
    // The window's shortcuts, before the focused widget sees the key.
    bool onKeyPress(GdkEventKey* event);

    std::unique_ptr<ConversationHistory> history_;
    // True while an agent's page is the one shown.
    bool agentPageShown_ = false;
    std::string agentsFolder() const;
};

// The shell start-up built, or null before it exists (and after it is gone).
Shell* TheShell();

// Asks the main window to close, like the user closing it. Safe from any thread.
void Close();
// Shows the agent page for `agent`, or the listing page when it is null.
void SwitchPanel(agents::Agent* agent);
// Sets status section 0, 1 or 2. Before the shell exists it prints on the console; off the
// main-loop thread the work is posted to the main loop.
void UpdateStatusBar(const std::string& s, int section);
// Sets the notice section of the status row (section 1), red for an error. Main-loop thread.
void ShowNotice(const std::string& text, bool error);
// The GtkWindow of the main window, or null before the shell exists.
Gtk::Window* MainGtkWindow();

}  // namespace ui
