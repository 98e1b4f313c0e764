#include "ui/conversation_keeper.h"

#include <glib.h>
#include <glibmm/main.h>

#include <cerrno>
#include <cstring>

#include "agents/agents.h"
#include "ui/shell.h"
#include "util/log.h"

namespace ui {

namespace {

// The style class that shows the notice section of the status row in red.
constexpr const char* kErrorStatusClass = "error_status";

// Equal in everything the store keeps of an entry.
bool sameStored(const completion::Chat& a, const completion::Chat& b) {
    return a.ID == b.ID && a.From == b.From && a.FullText == b.FullText &&
           a.UserText == b.UserText && a.Sequence == b.Sequence && a.IsEnd == b.IsEnd &&
           a.Stopped == b.Stopped && a.Failed == b.Failed && a.Reasoning == b.Reasoning;
}

// A conversation is titled by its first query as typed.
std::string titleOf(const std::vector<completion::Chat>& chats) {
    for (const completion::Chat& c : chats) {
        if (c.From == "user") return c.UserText.empty() ? c.FullText : c.UserText;
    }
    return chats.empty() ? std::string() : chats.front().FullText;
}

void showNotice(const std::string& text, bool error) {
    UpdateStatusBar(text, NoticeStatus);
    Shell* shell = TheShell();
    if (!shell) return;
    auto style = shell->noticeStatus.StatusBar.get_style_context();
    if (error) {
        style->add_class(kErrorStatusClass);
    } else {
        style->remove_class(kErrorStatusClass);
    }
}

}  // namespace

ConversationKeeper::~ConversationKeeper() {
    for (auto& [agent, kept] : kept_) kept.timer.disconnect();
}

store::OpenResult ConversationKeeper::OpenStore(const std::string& folder, store::Clock clock,
                                                const std::atomic<bool>* cancel) {
    // The conversations are the user's own: the folder is the owner's alone.
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
        store::OpenResult failed;
        failed.error = util::MakeError("mkdir " + folder + ": " + std::strerror(errno));
        return failed;
    }
    return store::ConversationStore::Open(folder, std::move(clock), cancel);
}

void ConversationKeeper::SetStore(std::shared_ptr<store::ConversationStore> store) {
    store_ = std::move(store);
    if (!store_) return;
    for (auto& [agent, kept] : kept_) {
        if (!kept.restored && Restore(agent)) {
            signal_chats_replaced.emit(agent);
            continue;
        }
        // Talking already (or started afresh): what the agent holds is a conversation of its own.
        kept.restored = true;
        flush(agent, true);
    }
}

ConversationKeeper::Kept& ConversationKeeper::keptOf(agents::Agent* agent) {
    return kept_[agent];
}

void ConversationKeeper::wantStore() {
    if (store_ || !openStore_) return;
    std::function<void()> open = std::move(openStore_);
    openStore_ = nullptr;
    open();
}

bool ConversationKeeper::Restore(agents::Agent* agent) {
    if (!agent) return false;
    Kept& kept = keptOf(agent);
    wantStore();
    if (kept.restored || !store_) return false;
    kept.restored = true;
    if (agent->ChatCount() != 0) return false;
    store::OptionalIdResult latest = store_->LatestConversation(agent->Definition().GlobalID);
    if (latest.error) {
        Report("Could not read the stored conversations", latest.error);
        return false;
    }
    if (!latest.id) return false;
    return !load(agent, kept, *latest.id);
}

util::Error ConversationKeeper::load(agents::Agent* agent, Kept& kept, int64_t conversationId) {
    store::EntriesResult entries = store_->LoadEntries(conversationId);
    if (entries.error) {
        Report("Could not load the conversation", entries.error);
        return entries.error;
    }
    recovered();
    forget(kept);
    kept.conversation = conversationId;
    for (size_t i = 0; i < entries.chats.size(); ++i)
        kept.written[entries.chats[i].ID] = {i, entries.chats[i]};
    // A reply that was still streaming when the program ended shows as stopped; the next
    // write of the conversation stores it so.
    for (completion::Chat& c : entries.chats) {
        if (c.IsEnd || c.From != "chatbot") continue;
        c.IsEnd = true;
        c.Stopped = true;
    }
    agent->ReplaceChats(std::move(entries.chats));
    return std::nullopt;
}

void ConversationKeeper::Save(agents::Agent* agent, const std::vector<completion::Chat>& chats) {
    if (!agent || !store_) return;
    write(agent, keptOf(agent), chats, false);
}

void ConversationKeeper::write(agents::Agent* agent, Kept& kept,
                               const std::vector<completion::Chat>& chats, bool force) {
    if (!store_) return;
    const Clock::time_point now = Clock::now();
    const bool streamingDue = force || now - kept.lastStreamingWrite >= kStreamingWriteInterval;
    bool heldBack = false;
    bool wroteStreaming = false;
    for (size_t i = 0; i < chats.size(); ++i) {
        const completion::Chat& chat = chats[i];
        auto it = kept.written.find(chat.ID);
        if (it != kept.written.end() && it->second.first == i &&
            sameStored(it->second.second, chat))
            continue;
        if (!chat.IsEnd && !streamingDue) {
            heldBack = true;
            continue;
        }
        if (!kept.conversation) {
            store::IdResult made =
                store_->NewConversation(agent->Definition().GlobalID, titleOf(chats));
            if (made.error) {
                Report("Could not save the conversation", made.error);
                return;
            }
            kept.conversation = made.id;
        }
        if (util::Error err =
                store_->SaveEntry(*kept.conversation, static_cast<int64_t>(i), chat)) {
            Report("Could not save the conversation", err);
            return;
        }
        recovered();
        kept.written[chat.ID] = {i, chat};
        wroteStreaming = wroteStreaming || !chat.IsEnd;
    }
    if (wroteStreaming) kept.lastStreamingWrite = now;
    if (!heldBack || kept.timer.connected()) return;
    // The newest text is written when the interval is up, also when no further piece comes.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(kept.lastStreamingWrite +
                                                                   kStreamingWriteInterval - now);
    kept.timer = Glib::signal_timeout().connect(
        [this, agent] {
            // Done with this wake-up: a later piece may ask for the next one.
            keptOf(agent).timer.disconnect();
            flush(agent, true);
            return false;
        },
        static_cast<unsigned>(std::max<int64_t>(1, wait.count())));
}

void ConversationKeeper::flush(agents::Agent* agent, bool force) {
    if (!store_) return;
    Kept& kept = keptOf(agent);
    write(agent, kept, agent->Chats(), force);
}

void ConversationKeeper::FlushAll() {
    for (auto& [agent, kept] : kept_) flush(agent, true);
}

void ConversationKeeper::forget(Kept& kept) {
    kept.timer.disconnect();
    kept.conversation.reset();
    kept.written.clear();
    kept.lastStreamingWrite = {};
}

void ConversationKeeper::Release(agents::Agent* agent) {
    auto it = kept_.find(agent);
    if (it == kept_.end()) return;
    flush(agent, true);
    forget(it->second);
    kept_.erase(it);
}

void ConversationKeeper::StartNew(agents::Agent* agent) {
    if (!agent) return;
    Kept& kept = keptOf(agent);
    kept.restored = true;
    flush(agent, true);
    forget(kept);
}

store::ListResult ConversationKeeper::List(agents::Agent* agent) {
    wantStore();
    if (!agent || !store_) return {{}, util::MakeError("conversations are not being kept")};
    store::ListResult listed = store_->ListConversations(agent->Definition().GlobalID);
    if (listed.error) Report("Could not read the stored conversations", listed.error);
    return listed;
}

util::Error ConversationKeeper::Choose(agents::Agent* agent, int64_t conversationId) {
    if (!agent || !store_) return util::MakeError("conversations are not being kept");
    Kept& kept = keptOf(agent);
    kept.restored = true;
    flush(agent, true);
    return load(agent, kept, conversationId);
}

util::Error ConversationKeeper::Delete(agents::Agent* agent, int64_t conversationId) {
    if (!agent || !store_) return util::MakeError("conversations are not being kept");
    if (util::Error err = store_->DeleteConversation(conversationId)) {
        Report("Could not delete the conversation", err);
        return err;
    }
    Kept& kept = keptOf(agent);
    if (kept.conversation != conversationId) return std::nullopt;
    // Nothing of it may be written again: the agent starts afresh.
    forget(kept);
    kept.restored = true;
    agent->ForgetChats();
    signal_chats_replaced.emit(agent);
    return std::nullopt;
}

store::TextResult ConversationKeeper::Export(agents::Agent* agent, int64_t conversationId) {
    if (!agent || !store_) return {"", util::MakeError("conversations are not being kept")};
    Kept& kept = keptOf(agent);
    // The current conversation is exported with the text that has not been written yet.
    if (kept.conversation == conversationId) flush(agent, true);
    store::TextResult text = store_->ExportMarkdown(conversationId, agent->Definition().Name);
    if (text.error) Report("Could not export the conversation", text.error);
    return text;
}

std::optional<int64_t> ConversationKeeper::Current(agents::Agent* agent) const {
    auto it = kept_.find(agent);
    return it == kept_.end() ? std::nullopt : it->second.conversation;
}

void ConversationKeeper::Report(const std::string& what, const util::Error& error) {
    const std::string line = what + ": " + error.value_or("unknown error");
    if (line == failure_) return;
    failure_ = line;
    util::PrintRed(line);
    showNotice("⚠ " + line, true);
}

void ConversationKeeper::recovered() {
    if (failure_.empty()) return;
    failure_.clear();
    showNotice("", false);
}

}  // namespace ui
