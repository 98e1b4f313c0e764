#include "ui/conversation_keeper.h"

#include <glib.h>
#include <glibmm/main.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include "agents/agents.h"
#include "completion/tool_row.h"
#include "ui/shell.h"
#include "util/log.h"
#include "util/mainloop.h"

namespace ui {

namespace {

// Equal in everything the store keeps of an entry.
bool sameStored(const completion::Chat& a, const completion::Chat& b) {
    return a.ID == b.ID && a.From == b.From && a.FullText == b.FullText &&
           a.UserText == b.UserText && a.Sequence == b.Sequence && a.IsEnd == b.IsEnd &&
           a.Stopped == b.Stopped && a.Failed == b.Failed && a.Reasoning == b.Reasoning &&
           a.Stats == b.Stats && a.Attachments == b.Attachments;
}

// A conversation is titled by its first query as typed.
std::string titleOf(const std::vector<completion::Chat>& chats) {
    for (const completion::Chat& c : chats) {
        if (c.From == "user") return c.UserText.empty() ? c.FullText : c.UserText;
    }
    return chats.empty() ? std::string() : chats.front().FullText;
}

}  // namespace

std::chrono::milliseconds ConversationKeeper::StreamingWriteInterval(size_t textBytes) {
    if (textBytes <= kShortReplyBytes) return kStreamingWriteInterval;
    // Proportional: twice the text, twice the wait.
    const double factor = static_cast<double>(textBytes) / static_cast<double>(kShortReplyBytes);
    const auto grown = std::chrono::milliseconds(
        static_cast<int64_t>(factor * static_cast<double>(kStreamingWriteInterval.count())));
    return std::min(grown, kLongestStreamingWriteInterval);
}

struct ConversationKeeper::Row {
    std::string agentId;
    std::string title;
    // Set by the writer thread when it has made the row (or by the main loop for a loaded
    // conversation); 0 while there is none.
    std::atomic<int64_t> id{0};
    // Deleted: nothing more of it is written.
    std::atomic<bool> dropped{false};
};

// The keeper's writer thread and its queue.
class ConversationKeeper::Writer {
  public:
    // Called on the writer thread: a write was refused (error), or went through after refusals.
    using Reporter = std::function<void(const std::string& what, const util::Error& error)>;

    Writer(std::shared_ptr<store::ConversationStore> store, Reporter report)
        : store_(std::move(store)), report_(std::move(report)), thread_([this] { run(); }) {}

    // Writes what is queued (a refused write is tried once more) and joins the thread.
    ~Writer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Queues the entry; a version of it still queued is replaced, in its place in the queue.
    // parent: the ID of the entry it follows (empty: none).
    // markShown: the path through it is the one shown.
    void Save(const std::shared_ptr<Row>& row, int64_t position, const completion::Chat& chat,
              const std::string& parent, bool markShown) {
        {
            std::lock_guard lock(mutex_);
            for (Job& job : queue_) {
                if (job.row != row || job.chat.ID != chat.ID || job.removal || job.shown) continue;
                job.position = position;
                job.chat = chat;
                job.parent = parent;
                job.markShown = job.markShown || markShown;
                return;
            }
            Job job{row, position, chat};
            job.parent = parent;
            job.markShown = markShown;
            queue_.push_back(std::move(job));
        }
        wake_.notify_one();
    }
    // Remembers that the path through the entry chatId is shown; replaces such a note still
    // queued for the conversation.
    void Show(const std::shared_ptr<Row>& row, const std::string& chatId) {
        {
            std::lock_guard lock(mutex_);
            std::erase_if(queue_, [&](const Job& job) { return job.row == row && job.shown; });
            completion::Chat leaf;
            leaf.ID = chatId;
            Job job{row, 0, std::move(leaf)};
            job.shown = true;
            queue_.push_back(std::move(job));
        }
        wake_.notify_one();
    }
    // Removes the entry from the conversation: a version of it still queued is not written.
    void Remove(const std::shared_ptr<Row>& row, const std::string& chatId) {
        {
            std::lock_guard lock(mutex_);
            std::erase_if(queue_, [&](const Job& job) {
                return job.row == row && job.chat.ID == chatId && !job.shown;
            });
            completion::Chat gone;
            gone.ID = chatId;
            Job job{row, 0, std::move(gone)};
            job.removal = true;
            queue_.push_back(std::move(job));
        }
        wake_.notify_one();
    }
    void Checkpoint() {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back({nullptr, 0, {}, true, 0, false});
        }
        wake_.notify_one();
    }
    // Removes the conversation from the store: nothing more of it is written, queued or under
    // way, and it is deleted in its turn (tried again like a refused write).
    void Delete(int64_t conversationId) {
        {
            std::lock_guard lock(mutex_);
            auto of = [&](const std::shared_ptr<Row>& row) {
                return row && row->id == conversationId;
            };
            if (of(writing_)) writing_->dropped = true;
            for (Job& job : queue_)
                if (of(job.row)) job.row->dropped = true;
            std::erase_if(queue_, [&](const Job& job) { return of(job.row); });
            if (!deleting_.insert(conversationId).second) return;
            queue_.push_back({nullptr, 0, {}, false, conversationId, false});
        }
        wake_.notify_one();
    }
    // The conversation is being deleted: lists leave it out.
    bool Deleting(int64_t conversationId) const {
        std::lock_guard lock(mutex_);
        return deleting_.count(conversationId) != 0;
    }
    bool Pending() const {
        std::lock_guard lock(mutex_);
        return !queue_.empty() || writing_ || busy_;
    }

  private:
    struct Job {
        std::shared_ptr<Row> row;
        int64_t position = 0;
        completion::Chat chat;
        bool checkpoint = false;
        // Not 0: the conversation to delete.
        int64_t deletion = 0;
        // Tried once after the stop was asked for: a second refusal drops it.
        bool triedStopping = false;
        // The entry chat.ID of row is to be removed.
        bool removal = false;
        // The path through the entry chat.ID of row is the one shown.
        bool shown = false;
        // The entry a saved entry follows, and whether the path through it is the one shown.
        std::string parent{};
        bool markShown = false;
    };

    util::Error perform(const Job& job) {
        if (job.checkpoint) return store_->Checkpoint();
        if (job.deletion != 0) return store_->DeleteConversation(job.deletion);
        Row& row = *job.row;
        if (row.dropped) return std::nullopt;
        // A conversation without its row has nothing stored to remove.
        if (job.removal)
            return row.id == 0 ? std::nullopt : store_->DeleteEntry(row.id, job.chat.ID);
        if (job.shown) return row.id == 0 ? std::nullopt : store_->SetShown(row.id, job.chat.ID);
        int64_t id = row.id;
        if (id == 0) {
            store::IdResult made = store_->NewConversation(row.agentId, row.title);
            if (made.error) return made.error;
            id = made.id;
            row.id = id;
        }
        return store_->SaveEntry(id, job.position, job.chat, job.parent, job.markShown);
    }

    void run() {
        std::unique_lock lock(mutex_);
        int failures = 0;
        while (true) {
            if (queue_.empty()) {
                if (stopping_) return;
                wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                continue;
            }
            Job job = std::move(queue_.front());
            queue_.pop_front();
            job.triedStopping = job.triedStopping || stopping_;
            writing_ = job.row;
            busy_ = job.checkpoint || job.deletion != 0;
            lock.unlock();
            const util::Error error = perform(job);
            lock.lock();
            writing_.reset();
            busy_ = false;
            const char* what = job.checkpoint      ? "Could not tidy the store"
                               : job.deletion != 0 ? "Could not delete the conversation"
                                                   : "Could not save the conversation";
            // A deletion given up on the way out leaves the conversation listed again.
            if (job.deletion != 0 && (!error || job.triedStopping)) deleting_.erase(job.deletion);
            if (!error || (job.row && job.row->dropped)) {
                if (failures != 0 && !error) {
                    failures = 0;
                    lock.unlock();
                    report_(what, std::nullopt);
                    lock.lock();
                }
                continue;
            }
            // Refused. A checkpoint is not worth a retry; an entry is tried again later, unless
            // a newer version of it is queued already or it was tried since the stop began.
            const bool newer =
                job.row && std::any_of(queue_.begin(), queue_.end(), [&](const Job& j) {
                    return j.row == job.row && j.chat.ID == job.chat.ID && j.shown == job.shown;
                });
            if (!job.checkpoint && !newer && !job.triedStopping) {
                queue_.push_front(std::move(job));
            } else if (job.triedStopping && !job.checkpoint) {
                // The main loop has gone: the console is the only place left to say it.
                util::PrintRed(std::string(what) + " (given up on the way out): " + *error);
            }
            ++failures;
            lock.unlock();
            report_(what, error);
            lock.lock();
            if (stopping_) continue;
            // 1 s, 2 s, 4 s ... (new versions may be queued meanwhile; they replace the old).
            const auto wait = std::min<std::chrono::milliseconds>(
                kStreamingWriteInterval * (int64_t{1} << std::min(failures - 1, 16)),
                kLongestRetryWait);
            wake_.wait_for(lock, wait, [&] { return stopping_; });
        }
    }

    std::shared_ptr<store::ConversationStore> store_;
    Reporter report_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    // The conversation of the write under way, if any.
    std::shared_ptr<Row> writing_;
    // A checkpoint or a deletion is under way.
    bool busy_ = false;
    // Conversations queued for deletion or being deleted.
    std::set<int64_t> deleting_;
    bool stopping_ = false;
    // Last: started once everything above is ready.
    std::thread thread_;
};

// The keeper's search thread: searches the newest query asked for, one at a time.
class ConversationKeeper::Searcher {
  public:
    // Called on the search thread with a search's number and answer.
    using Reporter = std::function<void(uint64_t number, store::SearchResult result)>;

    Searcher(std::shared_ptr<store::ConversationStore> store, Reporter report)
        : store_(std::move(store)), report_(std::move(report)), thread_([this] { run(); }) {}

    // A search under way ends first (it takes milliseconds); one still queued is dropped.
    ~Searcher() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    Searcher(const Searcher&) = delete;
    Searcher& operator=(const Searcher&) = delete;

    // Replaces the query waiting, if any.
    void Search(uint64_t number, std::string query) {
        {
            std::lock_guard lock(mutex_);
            waiting_ = {number, std::move(query)};
        }
        wake_.notify_one();
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            wake_.wait(lock, [&] { return stopping_ || waiting_.has_value(); });
            if (stopping_) return;
            auto [number, query] = std::move(*waiting_);
            waiting_.reset();
            lock.unlock();
            report_(number, store_->Search(query));
            lock.lock();
        }
    }

    std::shared_ptr<store::ConversationStore> store_;
    Reporter report_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<std::pair<uint64_t, std::string>> waiting_;
    bool stopping_ = false;
    // Last: started once everything above is ready.
    std::thread thread_;
};

ConversationKeeper::ConversationKeeper() = default;

ConversationKeeper::~ConversationKeeper() {
    searcher_.reset();
    for (auto& [agent, kept] : kept_) kept.timer.disconnect();
    // What is queued is written before the store may close.
    writer_.reset();
    *self_ = nullptr;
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
    // What was queued for the store before goes there first.
    writer_.reset();
    searcher_.reset();
    store_ = std::move(store);
    if (!store_) {
        // A search still waiting for its answer gets one.
        if (searchDone_) Search(searchQuery_, std::move(searchDone_));
        return;
    }
    searcher_ = std::make_unique<Searcher>(
        store_, [self = self_](uint64_t number, store::SearchResult result) {
            util::ToMainLoop([self, number, result = std::move(result)] {
                if (*self) (*self)->searched(number, result);
            });
        });
    // A search the old searcher may have dropped is searched in the new store.
    if (searchDone_) searcher_->Search(++searchNumber_, searchQuery_);
    writer_ = std::make_unique<Writer>(
        store_, [self = self_](const std::string& what, const util::Error& error) {
            util::ToMainLoop([self, what, error] {
                if (*self) (*self)->written(what, error);
            });
        });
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
    // The conversation shown already: its newest entries may still be queued, so what the
    // agent holds is what the store will.
    if (Current(agent) == conversationId) return std::nullopt;
    store::EntriesResult entries = store_->LoadEntries(conversationId);
    if (entries.error) {
        Report("Could not load the conversation", entries.error);
        return entries.error;
    }
    forget(kept);
    kept.conversation = std::make_shared<Row>();
    kept.conversation->agentId = agent->Definition().GlobalID;
    kept.conversation->id = conversationId;
    for (size_t i = 0; i < entries.chats.size(); ++i)
        kept.written[entries.chats[i].ID] = {i, entries.chats[i]};
    // The other versions are written too, each at its place on its path (an entry is made after
    // the entry it follows, so that one's place is known by then).
    for (const completion::HiddenChat& h : entries.hidden) {
        auto parent = kept.written.find(h.Parent);
        const size_t position = parent == kept.written.end() ? 0 : parent->second.first + 1;
        kept.written[h.Entry.ID] = {position, h.Entry};
    }
    if (!entries.chats.empty()) kept.shown = entries.chats.back().ID;
    // A reply that was still streaming when the program ended shows as stopped; the next
    // write of the conversation stores it so.
    for (completion::Chat& c : entries.chats) {
        if (c.IsEnd || (c.From != "chatbot" && c.From != completion::ToolRowFrom)) continue;
        c.IsEnd = true;
        c.Stopped = true;
    }
    agent->ReplaceChats(std::move(entries.chats), std::move(entries.hidden),
                        std::move(entries.shownOrder));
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
    const auto sinceStreamingWrite = now - kept.lastStreamingWrite;
    // The longest wait any held-back reply asks for.
    std::chrono::milliseconds heldBackInterval{0};
    bool heldBack = false;
    bool wroteStreaming = false;
    bool wroteEnd = false;
    // How many entries written before are still in the list.
    size_t present = 0;
    std::vector<size_t> toSave;
    for (size_t i = 0; i < chats.size(); ++i) {
        const completion::Chat& chat = chats[i];
        auto it = kept.written.find(chat.ID);
        if (it != kept.written.end()) ++present;
        if (it != kept.written.end() && it->second.first == i &&
            sameStored(it->second.second, chat))
            continue;
        const size_t bytes = chat.FullText.size() + chat.Reasoning.size() + chat.UserText.size();
        if (!chat.IsEnd && !force) {
            const std::chrono::milliseconds interval = StreamingWriteInterval(bytes);
            if (sinceStreamingWrite < interval) {
                heldBack = true;
                heldBackInterval = std::max(heldBackInterval, interval);
                continue;
            }
        }
        if (!kept.conversation) {
            // The writer makes the row with the first entry it writes.
            kept.conversation = std::make_shared<Row>();
            kept.conversation->agentId = agent->Definition().GlobalID;
            kept.conversation->title = titleOf(chats);
        }
        // Queued below, once it is known which of them ends the shown path.
        toSave.push_back(i);
        if (it == kept.written.end()) ++present;
        kept.written[chat.ID] = {i, chat};
        writtenSinceCheckpoint_ += bytes;
        wroteStreaming = wroteStreaming || !chat.IsEnd;
        // A reply has ended (a query ends as it is sent; its reply is still to come).
        wroteEnd = wroteEnd || (chat.IsEnd && chat.From != "user");
    }
    // The path shown is the one through its last written entry: noted with that entry's write
    // when it is written now, else on its own when it changed (another version shows).
    std::string leaf;
    for (size_t i = chats.size(); i > 0; --i) {
        if (!kept.written.contains(chats[i - 1].ID)) continue;
        leaf = chats[i - 1].ID;
        break;
    }
    const bool newLeaf = !leaf.empty() && leaf != kept.shown;
    for (size_t i : toSave) {
        // Queued is as good as written: the writer keeps trying until it is.
        writer_->Save(kept.conversation, static_cast<int64_t>(i), chats[i],
                      i == 0 ? std::string() : chats[i - 1].ID, newLeaf && chats[i].ID == leaf);
    }
    if (newLeaf && kept.conversation) {
        if (toSave.empty() || chats[toSave.back()].ID != leaf)
            writer_->Show(kept.conversation, leaf);
        kept.shown = leaf;
    }
    // Entries that left the list (a failed reply asked for again) leave the store too; other
    // versions stay. Every other version was written when it showed, so only a count beyond
    // them means an entry left; a streaming reply's pieces never look further.
    if (present + agent->HiddenChatCount() < kept.written.size() && kept.conversation) {
        const std::vector<completion::HiddenChat> hidden = agent->HiddenChats();
        std::unordered_set<std::string_view> ids;
        for (const completion::Chat& chat : chats) ids.insert(chat.ID);
        for (const completion::HiddenChat& h : hidden) ids.insert(h.Entry.ID);
        for (auto it = kept.written.begin(); it != kept.written.end();) {
            if (ids.contains(it->first)) {
                ++it;
                continue;
            }
            writer_->Remove(kept.conversation, it->first);
            it = kept.written.erase(it);
        }
    }
    if (wroteEnd && writtenSinceCheckpoint_ >= kCheckpointAfterBytes) {
        writtenSinceCheckpoint_ = 0;
        writer_->Checkpoint();
    }
    if (wroteStreaming) kept.lastStreamingWrite = now;
    if (!heldBack || kept.timer.connected()) return;
    // The newest text is written when the interval is up, also when no further piece comes.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(kept.lastStreamingWrite +
                                                                   heldBackInterval - now);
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
    kept.shown.clear();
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
    std::erase_if(listed.conversations,
                  [&](const store::ConversationInfo& c) { return writer_->Deleting(c.Id); });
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
    // Deleted by the writer, after which queued writes of it could not bring it back; a
    // refusal shows as a red line.
    writer_->Delete(conversationId);
    Kept& kept = keptOf(agent);
    if (Current(agent) != conversationId) return std::nullopt;
    // Nothing of it may be written again: the agent starts afresh.
    forget(kept);
    kept.restored = true;
    agent->ForgetChats();
    signal_chats_replaced.emit(agent);
    return std::nullopt;
}

store::TextResult ConversationKeeper::Export(agents::Agent* agent, int64_t conversationId,
                                             const std::string& filesFolder,
                                             std::vector<store::ExportedFile>* files) {
    if (!agent || !store_) return {"", util::MakeError("conversations are not being kept")};
    // The current conversation is exported as the agent holds it, with what is not written yet.
    if (Current(agent) == conversationId)
        return {store::MarkdownOf(agent->Chats(), agent->Definition().Name, filesFolder, files),
                std::nullopt};
    store::TextResult text =
        store_->ExportMarkdown(conversationId, agent->Definition().Name, filesFolder, files);
    if (text.error) Report("Could not export the conversation", text.error);
    return text;
}

std::optional<int64_t> ConversationKeeper::Current(agents::Agent* agent) const {
    auto it = kept_.find(agent);
    if (it == kept_.end() || !it->second.conversation) return std::nullopt;
    const int64_t id = it->second.conversation->id;
    return id == 0 ? std::nullopt : std::optional<int64_t>(id);
}

bool ConversationKeeper::WritesPending() const {
    return writer_ && writer_->Pending();
}

void ConversationKeeper::Search(const std::string& query, FnSearched done) {
    wantStore();
    ++searchNumber_;
    if (!store_ || !searcher_) {
        searchDone_ = nullptr;
        if (done) done({{}, util::MakeError("conversations are not being kept")});
        return;
    }
    searchDone_ = std::move(done);
    searchQuery_ = query;
    searcher_->Search(searchNumber_, query);
}

void ConversationKeeper::CancelSearch() {
    ++searchNumber_;
    searchDone_ = nullptr;
}

void ConversationKeeper::searched(uint64_t number, store::SearchResult result) {
    // An answer to a query typed over since, or no longer wanted.
    if (number != searchNumber_ || !searchDone_) return;
    FnSearched done = std::move(searchDone_);
    searchDone_ = nullptr;
    if (result.error) Report("Could not search the conversations", result.error);
    if (writer_) {
        std::erase_if(result.hits, [&](const store::SearchHit& hit) {
            return writer_->Deleting(hit.Conversation);
        });
    }
    done(result);
}

void ConversationKeeper::written(const std::string& what, const util::Error& error) {
    if (error) {
        Report(what, error);
    } else {
        recovered();
    }
}

void ConversationKeeper::Report(const std::string& what, const util::Error& error) {
    const std::string line = what + ": " + error.value_or("unknown error");
    if (line == failure_) return;
    failure_ = line;
    util::PrintRed(line);
    ShowNotice("⚠ " + line, true);
}

void ConversationKeeper::recovered() {
    if (failure_.empty()) return;
    failure_.clear();
    ShowNotice("", false);
}

}  // namespace ui
