// The agent page: showing an agent's page, sending its queries, the "!" commands, and drawing
// what the worker reports of reply pieces and changed memory.
#include "ui/agent_page.h"

#include <gdk/gdkkeysyms.h>

#include <cstdio>

#include "ui/conversation_keeper.h"
#include "ui/shell.h"
#include "ui/tool_consent.h"
#include "util/log.h"
#include "util/text.h"

namespace ui {

std::optional<std::string> BangCommandWord(const std::string& query) {
    if (!query.starts_with("!")) return std::nullopt;
    return util::LowerCase(std::string_view(query).substr(1));
}

// The agents' callbacks may outlive the page: their notifiers then do nothing.
AgentPage::~AgentPage() {
    resizeIdle_.disconnect();
    editIdle_.disconnect();
    *self_ = nullptr;
    for (auto& [id, primary] : PrimaryWidgets) {
        for (attach::ReadTicket ticket : primary.Reading) attach::CancelRead(ticket);
    }
}

Gtk::Box& AgentPage::Create() {
    // Files dropped anywhere on the page attach to the current agent's next query.
    if (!mainBoxReady_) {
        mainBoxReady_ = true;
        acceptDrops(mainBox, false);
    }
    return mainBox;
}

void AgentPage::Show() {
    if (!CurrentAgent) return;
    auto it = Widgets.find(CurrentAgent->Definition().GlobalID);
    if (it == Widgets.end()) return;
    for (VelWidget& w : it->second) {
        w.Widget->show_all();
        if (w.ChatList) w.ChatList->Show();
    }
}

void AgentPage::Hide() {
    for (auto& [id, list] : Widgets) {
        for (VelWidget& w : list) {
            w.Widget->hide();
            if (w.ChatList) w.ChatList->Hide();
        }
    }
}

PageFeed& AgentPage::feedOf(agents::Agent* agent) {
    std::unique_ptr<PageFeed>& feed = feeds_[agent];
    if (!feed) feed = std::make_unique<PageFeed>([this, agent] { onFeed(agent); });
    return *feed;
}

void AgentPage::Activate(agents::Agent* agent) {
    if (!agent) return;
    // The worker reads the notice under the agent's lock when a reply has changed memory.
    agent->SetMemoryChangedCallback(
        [notifier = feedOf(agent).MakeNotifier()](agents::Agent*, const std::string& name) {
            notifier.MemoryChanged(name);
        });
    CurrentAgent = agent;
    // An agent whose entries built nothing has no list, so its page is attempted again.
    if (!Widgets.contains(agent->Definition().GlobalID)) JsonToWidgets(&mainBox);
    // The first time: the agent's latest stored conversation comes back.
    if (Conversations) Conversations->Restore(agent);
    ui::PrimaryWidgets& primary = PrimaryWidgets[agent->Definition().GlobalID];
    if (primary.ChatList) primary.ChatList->Activate(agent);
    if (primary.ChatEntry) primary.ChatEntry->GrabFocus();
}

void AgentPage::FocusEntry() {
    ui::PrimaryWidgets* primary = currentPrimary();
    if (primary && primary->ChatEntry) primary->ChatEntry->GrabFocus();
}

void AgentPage::Resize() {
    if (PrimaryWidgets.empty()) return;
    int width = 0, height = 0;
    if (Gtk::Window* window = MainGtkWindow()) window->get_size(width, height);
    ui::PrimaryWidgets* primary = currentPrimary();
    if (primary && primary->ChatList) primary->ChatList->Resize(-1, height - 100);
}

void AgentPage::ForgetAgent(agents::Agent* agent) {
    if (!agent) return;
    // The text so far of a reply that was just stopped is written before the agent goes.
    if (Conversations) Conversations->Release(agent);
    agent->ClearCallbacks();
    // A wake-up still pending for the feed goes with it.
    feeds_.erase(agent);
    if (CurrentAgent == agent) CurrentAgent = nullptr;
    auto it = Widgets.find(agent->Definition().GlobalID);
    if (it != Widgets.end()) {
        for (VelWidget& w : it->second) {
            if (w.ChatList || w.ChatEntry || w.Suggestions) {
                // The chat views own their outer box: it leaves the page, they go below.
                if (Gtk::Container* parent = w.Widget->get_parent()) parent->remove(*w.Widget);
            } else {
                delete w.Widget;  // managed by the page's box; deleting takes it out
            }
            std::erase_if(chatLists_, [&](const auto& p) { return p.get() == w.ChatList; });
            std::erase_if(chatEntries_, [&](const auto& p) { return p.get() == w.ChatEntry; });
            std::erase_if(suggestions_, [&](const auto& p) { return p.get() == w.Suggestions; });
        }
        Widgets.erase(it);
    }
    if (auto primary = PrimaryWidgets.find(agent->Definition().GlobalID);
        primary != PrimaryWidgets.end()) {
        for (attach::ReadTicket ticket : primary->second.Reading) attach::CancelRead(ticket);
    }
    PrimaryWidgets.erase(agent->Definition().GlobalID);
}

ui::PrimaryWidgets* AgentPage::currentPrimary() {
    if (!CurrentAgent) return nullptr;
    auto it = PrimaryWidgets.find(CurrentAgent->Definition().GlobalID);
    return it == PrimaryWidgets.end() ? nullptr : &it->second;
}

bool AgentPage::OnKeyPress(Gtk::TextView* /*win*/, GdkEventKey* ev) {
    ui::PrimaryWidgets* primary = currentPrimary();
    if (ev && ev->keyval == GDK_KEY_Escape) {
        // Escape gives up an edit that waits in the query box, else stops the reply.
        if (primary && !primary->ReplyPending && !primary->EditingQuery.empty()) {
            if (primary->ChatEntry) primary->ChatEntry->ClearEntry();
            endEdit(*primary);
            // The files that came back with the query go with it.
            primary->Attachments.Clear();
            showChips(CurrentAgent->Definition().GlobalID);
            return true;
        }
        StopReply();
        return true;
    }
    // Up in an empty query box takes the newest query back for editing.
    const guint mods = ev ? ev->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SHIFT_MASK) : 0;
    if (ev && ev->keyval == GDK_KEY_Up && mods == 0 && primary && primary->ChatEntry &&
        !primary->ReplyPending && CurrentAgent && primary->ChatEntry->LatestQuery().empty()) {
        const std::vector<completion::Chat> chats = CurrentAgent->Chats();
        for (size_t i = chats.size(); i > 0; --i) {
            if (chats[i - 1].From != "user") continue;
            EditQuery(CurrentAgent, i - 1);
            return true;
        }
        return false;
    }
    // Backspace in an empty query box takes the last attached file off.
    if (ev && ev->keyval == GDK_KEY_BackSpace && mods == 0 && primary && primary->ChatEntry &&
        !primary->Attachments.Empty() && primary->ChatEntry->LatestQuery().empty()) {
        RemoveAttachment(CurrentAgent, primary->Attachments.Count() - 1);
        return true;
    }
    // Modifiers are not looked at: Shift+Return submits too. Keypad Enter is an ordinary key.
    if (!ev || ev->keyval != GDK_KEY_Return) return false;
    if (primary && primary->ReplyPending) return true;
    onBtnSubmitClick(primary ? primary->button : nullptr);
    return true;
}

void AgentPage::OnSubmitButton(Gtk::Button* button) {
    ui::PrimaryWidgets* primary = currentPrimary();
    if (primary && primary->ReplyPending) {
        StopReply();
        return;
    }
    onBtnSubmitClick(button);
}

void AgentPage::StopReply() {
    ui::PrimaryWidgets* primary = currentPrimary();
    if (!CurrentAgent || !primary || !primary->ReplyPending) return;
    // The stopped reply arrives as a final delivery, which ends the wait as usual.
    CurrentAgent->StopReply();
}

void AgentPage::onBtnSubmitClick(Gtk::Button* button) {
    agents::Agent* agent = CurrentAgent;
    ui::PrimaryWidgets* primary = currentPrimary();
    // A page without a chat entry has nothing to submit; one query at a time per agent.
    if (!agent || !primary || !primary->ChatEntry || primary->ReplyPending) return;

    agents::MemoryMap memoryValues = WidgetsToMemory();
    const std::string query = primary->ChatEntry->LatestQuery();
    if (query.starts_with("!") && HandleBangCommand(query)) return;
    // Files still being read would be left behind: the query waits for them.
    if (!primary->Reading.empty()) {
        UpdateStatusBar(kReadingFilesStatus, kPageStatusSection);
        return;
    }

    // The user answers for the agent's tool servers before its query goes; the query waits in
    // the entry meanwhile and is sent once every server has an answer.
    if (!SettleToolConsent(MainGtkWindow(), agent, [this, agent, button] {
            if (CurrentAgent == agent) onBtnSubmitClick(button);
        }))
        return;

    agent->SetCallback([notifier = feedOf(agent).MakeNotifier()](
                           const std::string&, agents::Agent*) { notifier.ReplyChanged(); });
    // An edited query becomes a new version of it.
    std::vector<attach::Attachment> files = primary->Attachments.Items();
    const bool withFiles = !files.empty();
    const bool queued =
        primary->EditingQuery.empty()
            ? agent->RequestCompletion(query, &memoryValues, "0", "#chatlist", std::move(files))
            : agent->EditQuery(primary->EditingQuery, query, &memoryValues, std::move(files));
    if (!queued) {
        // The queue is full: the query stays in the entry for the user to send again.
        showBusy();
        return;
    }
    primary->EditingQuery.clear();
    primary->SentWithFiles.clear();
    if (withFiles) {
        // The query and its files stay in the box until the reply has begun (see
        // PrimaryWidgets::SentWithFiles).
        const std::vector<completion::Chat> now = agent->Chats();
        for (size_t i = now.size(); i > 0; --i) {
            if (now[i - 1].From != "user") continue;
            primary->SentWithFiles = now[i - 1].ID;
            break;
        }
        primary->SentUnchanged = true;
    } else {
        primary->ChatEntry->ClearEntry();
    }
    waitForReply(agent, *primary, button);
}

void AgentPage::RegenerateReply(agents::Agent* agent) {
    if (!agent) return;
    auto it = PrimaryWidgets.find(agent->Definition().GlobalID);
    if (it == PrimaryWidgets.end() || it->second.ReplyPending) return;
    if (!SettleToolConsent(MainGtkWindow(), agent, [this, agent] { RegenerateReply(agent); }))
        return;
    agent->SetCallback([notifier = feedOf(agent).MakeNotifier()](
                           const std::string&, agents::Agent*) { notifier.ReplyChanged(); });
    if (!agent->RegenerateReply()) {
        // Nothing to ask again, or the queue is full.
        if (agent->ChatCount() != 0) showBusy();
        return;
    }
    waitForReply(agent, it->second, it->second.button);
}

void AgentPage::EditQuery(agents::Agent* agent, size_t index) {
    if (!agent) return;
    auto it = PrimaryWidgets.find(agent->Definition().GlobalID);
    if (it == PrimaryWidgets.end() || it->second.ReplyPending || !it->second.ChatEntry) return;
    const std::vector<completion::Chat> chats = agent->Chats();
    if (index >= chats.size() || chats[index].From != "user") return;
    ChatEntry& entry = *it->second.ChatEntry;
    entry.ClearEntry();
    // The text as typed; the rules run on it again when it is sent.
    entry.AddToLatestQuery(chats[index].UserText);
    it->second.EditingQuery = chats[index].ID;
    // Its files come back with it, to be sent with the new version.
    it->second.SentWithFiles.clear();
    it->second.Attachments.Clear();
    if (chats[index].Attachments) {
        for (const attach::Attachment& file : *chats[index].Attachments)
            (void)it->second.Attachments.Add(file);
    }
    showChips(agent->Definition().GlobalID);
    entry.GrabFocus();
    if (agent == CurrentAgent) UpdateStatusBar(kEditingStatus, kPageStatusSection);
}

void AgentPage::endEdit(ui::PrimaryWidgets& primary) {
    primary.EditingQuery.clear();
    if (&primary == currentPrimary()) UpdateStatusBar(kReadyStatus, kPageStatusSection);
}

void AgentPage::ShowVersion(agents::Agent* agent, size_t index, size_t number) {
    if (!agent) return;
    auto it = PrimaryWidgets.find(agent->Definition().GlobalID);
    if (it == PrimaryWidgets.end() || it->second.ReplyPending) return;
    if (agent->ShowVersion(index, number)) refreshChats(agent);
}

void AgentPage::RetryReply(agents::Agent* agent) {
    if (!agent) return;
    auto it = PrimaryWidgets.find(agent->Definition().GlobalID);
    if (it == PrimaryWidgets.end() || it->second.ReplyPending) return;
    if (!SettleToolConsent(MainGtkWindow(), agent, [this, agent] { RetryReply(agent); })) return;
    agent->SetCallback([notifier = feedOf(agent).MakeNotifier()](
                           const std::string&, agents::Agent*) { notifier.ReplyChanged(); });
    if (!agent->RetryReply()) {
        showBusy();
        return;
    }
    waitForReply(agent, it->second, it->second.button);
}

void AgentPage::showBusy() {
    char busy[96];
    std::snprintf(busy, sizeof busy, kBusyStatus, completion::QueuedRequests());
    UpdateStatusBar(busy, kPageStatusSection);
}

void AgentPage::waitForReply(agents::Agent* agent, ui::PrimaryWidgets& primary,
                             Gtk::Button* button) {
    primary.ReplyPending = true;
    if (button) {
        button->set_label(kStopLabel);
        button->set_sensitive(true);
    }
    UpdateStatusBar(kThinkingStatus, kPageStatusSection);
    refreshChats(agent);
}

bool AgentPage::HandleBangCommand(const std::string& command) {
    const std::optional<std::string> word = BangCommandWord(command);
    if (!word) return false;
    ui::PrimaryWidgets* primary = currentPrimary();
    ui::ChatList* list = primary ? primary->ChatList : nullptr;
    if (*word == "clear") {
        NewConversation();
        return true;
    }
    if (*word == "lorem") {
        if (list) list->AddLoremIpsum();
        return true;
    }
    return false;
}

void AgentPage::NewConversation() {
    if (!CurrentAgent) return;
    // What the old conversation holds is written before the chat list goes.
    if (Conversations) Conversations->StartNew(CurrentAgent);
    ui::PrimaryWidgets* primary = currentPrimary();
    if (primary && primary->ChatList) primary->ChatList->Clear();
    // Earlier chats are no longer sent with new queries.
    CurrentAgent->ForgetChats();
}

void AgentPage::OnChatSuggestionsLabelClick(const std::string& str) {
    ui::PrimaryWidgets* primary = currentPrimary();
    if (!primary) return;
    if (primary->ChatEntry) primary->ChatEntry->AddToLatestQuery(str);
    onBtnSubmitClick(primary->button);
}

void AgentPage::UpdateChats() {
    refreshChats(CurrentAgent);
}

void AgentPage::RedrawChats(agents::Agent* agent) {
    refreshChats(agent);
}

bool AgentPage::refreshChats(agents::Agent* agent) {
    if (!agent) return false;
    auto it = PrimaryWidgets.find(agent->Definition().GlobalID);
    if (it == PrimaryWidgets.end()) return false;
    const std::vector<completion::Chat> chats = agent->Chats();
    if (Conversations) Conversations->Save(agent, chats);
    // The reply has ended once the newest entry is a final one that is not the query; the rows
    // of its tool calls come before it and do not count.
    size_t newest = chats.size();
    while (newest > 0 && chats[newest - 1].From == completion::ToolRowFrom) --newest;
    if (it->second.ReplyPending) reportFailedCalls(chats, newest);
    it->second.ReplyPending = it->second.ReplyPending && newest > 0 &&
                              !(chats[newest - 1].IsEnd && chats[newest - 1].From != "user");
    settleSentFiles(it->second, chats);
    const bool reasoningOnly = it->second.ReplyPending && chats[newest - 1].From == "chatbot" &&
                               chats[newest - 1].FullText.empty() &&
                               !chats[newest - 1].Reasoning.empty();
    if (!it->second.ChatList) return reasoningOnly;
    // Drawn by the next frame; the list is fitted to the window once the loop is idle.
    it->second.ChatList->UpdateChat(chats, agent->VersionMarks(chats));
    ResizeWhenIdle();
    return reasoningOnly;
}

void AgentPage::reportFailedCalls(const std::vector<completion::Chat>& chats, size_t newest) {
    // Only the calls of the reply under way: the rows since its query.
    size_t query = newest;
    while (query > 0 && chats[query - 1].From != "user") --query;
    for (size_t i = query; i < chats.size(); ++i) {
        const completion::Chat& c = chats[i];
        if (c.From != completion::ToolRowFrom || !c.Failed) continue;
        if (!failedCallsShown_.insert(c.ID).second) continue;
        const std::optional<completion::ToolRow> row = completion::ReadToolRow(c);
        if (!row) continue;
        ShowNotice(completion::ToolRowTitle(*row) + " failed: " + row->Result, true);
    }
}

void AgentPage::ResizeWhenIdle() {
    if (resizeIdle_.connected()) return;
    resizeIdle_ = Glib::signal_idle().connect([this] {
        Resize();
        return false;
    });
}

void AgentPage::onFeed(agents::Agent* agent) {
    PageFeed::Changes changes = feedOf(agent).Take();
    if (changes.Reply) {
        // The page of the agent whose reply it is, whichever page is shown.
        const bool reasoningOnly = refreshChats(agent);
        auto it = PrimaryWidgets.find(agent->Definition().GlobalID);
        if (it != PrimaryWidgets.end() && it->second.button) {
            // Every piece arrives here: GTK rebuilds a button's label even when the text is
            // the same, so the button is only touched when it shows something else.
            Gtk::Button* button = it->second.button;
            const std::string label =
                it->second.ReplyPending ? std::string(kStopLabel) : it->second.SubmitLabel;
            if (button->get_label() != label) button->set_label(label);
            if (!button->get_sensitive()) button->set_sensitive(true);
        }
        UpdateStatusBar(reasoningOnly ? kReasoningStatus : kReadyStatus, kPageStatusSection);
    }
    for (const std::string& name : changes.MemoryNames) handleMemoryChanged(agent, name);
}

void AgentPage::handleMemoryChanged(agents::Agent* agent, const std::string& memoryName) {
    // Names and values come from the agent file and the service: written escaped.
    util::WriteConsole(stderr, "Memory changed: " + memoryName + "\n");
    const std::string memoryValue = agent->GetFromMemory(memoryName);
    util::WriteConsole(stderr, "Memory value: " + memoryValue);
    auto it = Widgets.find(agent->Definition().GlobalID);
    if (it != Widgets.end()) {
        for (VelWidget& w : it->second) {
            if (!agent->CompareMemoryNames(w.MemoryName, memoryName)) continue;
            util::WriteConsole(stderr, "Found widget with memory name: " + memoryName);
            if (!w.Suggestions) continue;
            // Refilling shows the labels; a page that is not on screen stays hidden.
            const bool onScreen = w.Widget->get_visible();
            w.Suggestions->SetData(memoryValue);
            if (!onScreen) w.Widget->hide();
        }
    }
}

}  // namespace ui
