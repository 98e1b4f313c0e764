#pragma once
// The agent page: built from an agent's widget entries, one page per agent (per GlobalID), the
// first time the agent is opened, and kept as long as the page area with whatever the user
// left in it. The pages of every opened agent live side by side in one box; only the current
// agent's widgets are shown. Everything here runs on the main-loop thread; the worker reaches
// a page only through its PageFeed.
#include <gtkmm.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agents/agents.h"
#include "attach/attachment_set.h"
#include "attach/reader.h"
#include "ui/chat_entry.h"
#include "ui/chat_list.h"
#include "ui/chat_suggestions.h"
#include "ui/page_feed.h"

namespace ui {

class ConversationKeeper;

// Label of the submit button while the agent's reply is on its way (a click stops it), and
// once it has ended when the agent's file gives the button no title of its own.
inline constexpr const char* kStopLabel = "Stop";
inline constexpr const char* kSubmitLabel = "Submit";
// Status section 2 while the agent thinks, and once a reply shows.
inline constexpr const char* kThinkingStatus = "🤔 Thinking...";
inline constexpr const char* kReadyStatus = "🤖 READY";
// Status section 2 while a reply brings only the model's reasoning so far.
inline constexpr const char* kReasoningStatus = "💭 Thinking…";
// Status section 2 when the completion queue is full and a query stays in the entry; %zu is
// the number of queries waiting.
inline constexpr const char* kBusyStatus = "⏳ Busy: %zu queries are waiting";
// Status section 2 while a query taken back for editing waits in the query box.
inline constexpr const char* kEditingStatus = "✏️ Editing: sending makes a new version";
// Status section 2 when a query is sent while files attached to it are still being read.
inline constexpr const char* kReadingFilesStatus = "📎 Reading the attached files…";
// The status section the page writes to.
inline constexpr int kPageStatusSection = 2;

// The command word of a typed query: none unless it begins with "!"; otherwise the rest after
// exactly one "!", lower-cased and not trimmed ("!CLEAR" -> "clear", "!!clear" -> "!clear").
std::optional<std::string> BangCommandWord(const std::string& query);

// One built widget entry. Pointers name widgets and views owned by the page (or by the box the
// outer Widget is packed into); they live as long as the page.
struct VelWidget {
    // The outer widget packed into the page's box.
    Gtk::Widget* Widget = nullptr;
    // The entry's "memory" field exactly as written (may be empty, with or without "$").
    std::string MemoryName;
    Gtk::TextView* TextView = nullptr;       // "text" entries
    ui::ChatList* ChatList = nullptr;        // "chathistory" entries
    ui::ChatEntry* ChatEntry = nullptr;      // "chatentry" entries
    ChatSuggestions* Suggestions = nullptr;  // "suggestions" entries
    Gtk::ComboBoxText* Combo = nullptr;      // "dropdown" entries
    std::vector<std::string> Texts;          // the dropdown's shown texts, in order
    std::vector<std::string> Values;         // value i belongs to shown text i
};

// The widgets of one agent's page that submission and refreshing work on.
struct PrimaryWidgets {
    // The submit button: the last button built whose action is "submit".
    Gtk::Button* button = nullptr;
    // What the submit button reads once a reply has ended: its title in the agent's file, or
    // kSubmitLabel when the file names none.
    std::string SubmitLabel = kSubmitLabel;
    // The chat list and chat entry of the last "chathistory" / "chatentry" entries built.
    ui::ChatList* ChatList = nullptr;
    ui::ChatEntry* ChatEntry = nullptr;
    // From a submitted query until its reply has ended: Return then submits nothing.
    bool ReplyPending = false;
    // The query being edited (its chat ID): the next query sent is a new version of it. Empty
    // when none; forgotten when the query box is emptied or another conversation shows.
    std::string EditingQuery;
    // The files attached to the next query, and the reads of files still on their way to it.
    attach::AttachmentSet Attachments;
    std::vector<attach::ReadTicket> Reading;
    // A query sent with files stays in the query box, text and chips, until its reply begins
    // (its first text arrives) or ends well: then the box empties, unless the user has changed
    // it since. A reply that fails or is stopped before any text leaves both there, to be sent
    // again (to another model, say). SentWithFiles: that query's chat ID (empty: none);
    // SentUnchanged: the box still holds what was sent.
    std::string SentWithFiles;
    bool SentUnchanged = false;
};

class AgentPage {
  public:
    AgentPage() = default;
    ~AgentPage();
    AgentPage(const AgentPage&) = delete;
    AgentPage& operator=(const AgentPage&) = delete;

    // Returns the page area's box (owned by the page).
    Gtk::Box& Create();
    // Hides the widgets of every agent's page.
    void Hide();
    // Shows the widgets of the current agent's page.
    void Show();
    // Makes agent current, builds its page the first time, refreshes its chat list and gives
    // its chat entry the focus. Hooks the agent's memory-change notice to its page.
    void Activate(agents::Agent* agent);
    // Fits the current agent's chat list to the main window.
    void Resize();
    // Resize() once the main loop is idle (at most one pending). What changes sizes while
    // GTK lays the window out (its size-allocate) must wait for this: a resize asked for
    // then is lost, and what changes next on the page is never laid out.
    void ResizeWhenIdle();
    // Gives the current agent's chat entry the keyboard focus, if the page has one.
    void FocusEntry();
    // Lets go of an agent that leaves the registry: unhooks its callbacks, drops its feed and
    // tears down its page (the page of its GlobalID). Stop its reply first.
    void ForgetAgent(agents::Agent* agent);

    // ---- widget builder (ui/agent_page_builder.cpp) ----
    // Builds the current agent's page into parent: every widget entry in file order.
    void JsonToWidgets(Gtk::Box* parent);
    // Builds one widget entry (raw JSON text) into parentWidget, then its contents after it
    // into the same box: the page is one flat column in depth-first order. depth is the
    // entry's nesting level (1 for an entry of the agent's widget list); contents nested
    // deeper than kMaxWidgetDepth are skipped.
    void AddWidget(std::string_view widget, Gtk::Box* parentWidget, int depth = 1);
    static constexpr int kMaxWidgetDepth = 64;
    // The widgets of one decoded entry for the current agent, or none for an unknown type.
    std::optional<VelWidget> AgentWidgetToGTK(const agents::AgentWidget& childWidget);
    // The values of the current agent's text and dropdown widgets by memory name; a later
    // widget with the same name wins.
    agents::MemoryMap WidgetsToMemory();

    // ---- attachments (ui/agent_page_attach.cpp) ----
    // The Attach button and Ctrl+Shift+A: a file chooser for several files, attached to
    // agent's next query. Nothing while agent's page has no query box.
    void ChooseFiles(agents::Agent* agent);
    // Reads each file of paths off the main loop (attach::ReadAsync) and attaches it to agent's
    // next query; a file refused gets its line in the status row.
    void AttachFiles(agents::Agent* agent, const std::vector<std::string>& paths);
    // The same for a picture's bytes (a pasted one); convert: in a format that is made a PNG
    // first.
    void AttachPicture(agents::Agent* agent, const std::string& name, std::string bytes,
                       bool convert);
    // Takes file index off agent's next query.
    void RemoveAttachment(agents::Agent* agent, size_t index);
    // The paths of the local files (file:// without a host, or localhost) a text/uri-list
    // names; each other address goes to *others.
    static std::vector<std::string> LocalFiles(const std::string& uriList,
                                               std::vector<std::string>* others);
    // The file chooser while it is open.
    std::unique_ptr<Gtk::FileChooserDialog> FileChooser;

    // ---- handlers ----
    // Key handler of the chat entry: Return (with or without Shift) submits, unless the
    // agent's reply is still being written; true = consumed.
    bool OnKeyPress(Gtk::TextView* win, GdkEventKey* ev);
    // Sends the entry's text to the current agent (or runs a "!" command), unless its reply
    // is still being written. button may be null.
    void onBtnSubmitClick(Gtk::Button* button);
    // The submit button: stops the reply being written, or else submits.
    void OnSubmitButton(Gtk::Button* button);
    // Stops the current agent's reply being written, if any (what Escape on the page does).
    void StopReply();
    // The Retry button under a reply of agent's page that ended in an error: asks for that
    // reply again with the same history (agents::Agent::RetryReply), as a submitted query
    // would be waited for.
    void RetryReply(agents::Agent* agent);
    // The Regenerate button under the newest reply (and Ctrl+R): asks for another reply to the
    // newest query; the reply there was stays as a version (agents::Agent::RegenerateReply).
    void RegenerateReply(agents::Agent* agent);
    // The Edit button under the query at index of agent's chat list (and Up in an empty query
    // box, for the newest query): its text goes back into the query box, and the next query
    // sent from there becomes a new version of it (agents::Agent::EditQuery). Nothing while
    // a reply is on its way.
    void EditQuery(agents::Agent* agent, size_t index);
    // "‹" and "›" beside an entry: shows version number of the entry at index.
    void ShowVersion(agents::Agent* agent, size_t index, size_t number);
    // Runs "!clear" or "!lorem"; false when command is no command of the page.
    bool HandleBangCommand(const std::string& command);
    // Starts a new conversation with the current agent (what "!clear" does): the chat list
    // empties and the next query goes without history; a stored conversation stays stored.
    void NewConversation();
    // A clicked suggestion: appended to the entry, then submitted.
    void OnChatSuggestionsLabelClick(const std::string& str);
    // Renders a copy of the current agent's chats in its chat list.
    void UpdateChats();
    // The same for agent's page, whichever page is shown.
    void RedrawChats(agents::Agent* agent);

    agents::Agent* CurrentAgent = nullptr;
    Gtk::Box mainBox{Gtk::ORIENTATION_VERTICAL, 0};
    // GlobalID -> the built widgets of that agent's page, in build order.
    std::unordered_map<std::string, std::vector<VelWidget>> Widgets;
    std::unordered_map<std::string, ui::PrimaryWidgets> PrimaryWidgets;
    // Keeps the agents' conversations in the store; null: in memory only.
    ConversationKeeper* Conversations = nullptr;

  private:
    // The current agent's record, or null.
    ui::PrimaryWidgets* currentPrimary();
    // The feed of agent's page, made with the page.
    PageFeed& feedOf(agents::Agent* agent);
    // A wake-up of agent's feed: draws what the worker recorded for that agent.
    void onFeed(agents::Agent* agent);
    // Redraws agent's chat list; true while its reply so far is only reasoning.
    bool refreshChats(agents::Agent* agent);
    void handleMemoryChanged(agents::Agent* agent, const std::string& memoryName);
    // A red line in the status row for each tool call of the reply under way that failed
    // (chats up to newest: the reply and its query), once per call.
    void reportFailedCalls(const std::vector<completion::Chat>& chats, size_t newest);
    std::set<std::string> failedCallsShown_;
    // Status section 2 says that the completion queue is full.
    void showBusy();
    // A query or a retry of agent's page was queued: the page waits for its reply, button
    // (may be null) says Stop.
    void waitForReply(agents::Agent* agent, ui::PrimaryWidgets& primary, Gtk::Button* button);
    // The query being edited is not any more: the query box says so no longer.
    void endEdit(ui::PrimaryWidgets& primary);
    // Attachments: a read has ended for the page of id.
    void attached(const std::string& id, attach::ReadTicket ticket, attach::ReadResult result);
    // Shows the chips of the page of id as its set holds them.
    void showChips(const std::string& id);
    // A file refused: its line in the status row.
    void refuseFile(const std::string& line);
    // Ctrl+V (any paste) in the query box of id: files and pictures on the clipboard attach,
    // anything else is pasted as text.
    void pasteInto(const std::string& id);
    // Hooks pasteInto to every paste into view (Ctrl+V, Shift+Insert, the context menu).
    void catchPastes(Gtk::TextView& view, const std::string& id);
    // Drops of text/uri-list on widget attach the local files they name to the current agent.
    // ownTargets: the widget takes drops of its own (a text view); file lists go first.
    void acceptDrops(Gtk::Widget& widget, bool ownTargets);
    void dropped(const std::string& uriList);
    // Empties the box of a query sent with files once its reply has begun or ended well.
    void settleSentFiles(ui::PrimaryWidgets& primary, const std::vector<completion::Chat>& chats);
    // Lets the page's callbacks on the main loop know whether it is still there.
    std::shared_ptr<AgentPage*> self_ = std::make_shared<AgentPage*>(this);
    int pastedPictures_ = 0;
    bool mainBoxReady_ = false;
    sigc::connection resizeIdle_;
    sigc::connection editIdle_;
    // The feed of each agent whose page was built.
    std::unordered_map<agents::Agent*, std::unique_ptr<PageFeed>> feeds_;
    // The chat views of every page; declared last so that they go before anything else.
    std::vector<std::unique_ptr<ui::ChatList>> chatLists_;
    std::vector<std::unique_ptr<ui::ChatEntry>> chatEntries_;
    std::vector<std::unique_ptr<ChatSuggestions>> suggestions_;
    // Set once a page build has said that it skipped contents nested too deep.
    bool nestingReported_ = false;
};

}  // namespace ui
