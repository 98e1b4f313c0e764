#pragma once
// Keeps each agent's conversation in the conversation store, so that it outlives the program.
//
// An agent has one current conversation: the one its chat list shows and its next query
// carries. When the agent's page is first built, its most recently updated stored conversation
// becomes its chat list. What the page draws is written back: a query and a reply that has
// ended at once, the text of a reply still streaming at most once per StreamingWriteInterval of
// its length (so that a crash loses at most that much of it; a long reply is rewritten whole
// each time, so it is written less often). Once a long reply has ended, the store's
// write-ahead log is emptied again. A new conversation gets its row in the
// store with its first written entry, so conversations without a query are not stored.
//
// Without a store (before it is open, or when it could not be opened) conversations live in
// memory only.
//
// The main loop never waits for a write: it queues a copy of what is to be written, and a
// writer thread of the keeper's own writes it (another process may hold the database's write
// lock for seconds). A newer version of an entry still queued replaces the older one. A write
// the store refuses gives a red line in the status row and on the console (handed to the main
// loop); the chat list stays as it is and the writer tries again after 1 s, 2 s, 4 s ... up to
// kLongestRetryWait. When the keeper goes (or its store is replaced), the writer writes what is
// queued, each write tried once more if need be, and is joined.
//
// Searches of every agent's conversations run on a search thread of the keeper's own (on the
// store's searching connection), newest query only: a query typed while another is searched
// waits for it, the ones typed in between are never searched, and the answers to any but the
// newest are dropped on their way to the main loop.
//
// Main-loop thread only (the writer and search threads are the keeper's own).
#include <sigc++/sigc++.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "completion/completion.h"
#include "store/conversation_store.h"
#include "util/error.h"

namespace agents {
struct Agent;
}

namespace ui {

class ConversationKeeper {
  public:
    static constexpr std::chrono::milliseconds kStreamingWriteInterval{1000};
    // Up to this many bytes a streaming reply is written once per kStreamingWriteInterval;
    // beyond it the interval grows with the text, up to kLongestStreamingWriteInterval.
    static constexpr size_t kShortReplyBytes = 64 * 1024;
    static constexpr std::chrono::milliseconds kLongestStreamingWriteInterval{10000};
    // After this much text has been written, the end of a reply empties the write-ahead log.
    static constexpr size_t kCheckpointAfterBytes = 1024 * 1024;
    // The longest a refused write waits before it is tried again.
    static constexpr std::chrono::milliseconds kLongestRetryWait{30000};

    // How long a streaming reply of textBytes waits between writes.
    static std::chrono::milliseconds StreamingWriteInterval(size_t textBytes);

    ConversationKeeper();
    ~ConversationKeeper();
    ConversationKeeper(const ConversationKeeper&) = delete;
    ConversationKeeper& operator=(const ConversationKeeper&) = delete;

    // Creates folder (mode 0700) when it is missing and opens the store in it (clock and
    // cancel: see store::ConversationStore::Open). Any thread.
    static store::OpenResult OpenStore(const std::string& folder, store::Clock clock = {},
                                       const std::atomic<bool>* cancel = nullptr);

    // Conversations are kept in store from now on (null: in memory only). An agent whose page
    // was built before gets its latest conversation now when its chat list is still empty;
    // otherwise what it holds is written as a new conversation.
    void SetStore(std::shared_ptr<store::ConversationStore> store);
    // While there is no store, the first wish for a conversation (a page built, its history
    // asked for) calls open once; it hands the store over with SetStore when it is open.
    void OpenStoreWhenWanted(std::function<void()> open) { openStore_ = std::move(open); }
    store::ConversationStore* Store() const { return store_.get(); }

    // The agent's page has been built: its latest stored conversation becomes its chat list,
    // once per agent. True when the chat list was replaced.
    bool Restore(agents::Agent* agent);
    // The agent's chat list as its page drew it: writes what is new or changed (see above).
    void Save(agents::Agent* agent, const std::vector<completion::Chat>& chats);
    // Queues whatever is not written yet, the text of streaming replies included (the writer
    // writes it, at the latest when the keeper goes).
    void FlushAll();

    // The agent leaves the registry (its file was removed or changed): what is not written of
    // its chats is written now, and the keeper lets go of it. A new agent with the same
    // GlobalID takes up the stored conversation when its page is built.
    void Release(agents::Agent* agent);
    // The agent starts a new conversation; the current one is written out and stays stored.
    // The caller empties the agent's chat list.
    void StartNew(agents::Agent* agent);
    // The agent's stored conversations, most recently updated first.
    store::ListResult List(agents::Agent* agent);
    // Makes a stored conversation the agent's current one: its entries become the chat list.
    util::Error Choose(agents::Agent* agent, int64_t conversationId);
    // Removes a stored conversation: the writer deletes it in its turn (a refusal gives the red
    // line and is tried again like a write), and lists leave it out from now on. When it is the
    // current one, the agent starts afresh with an empty chat list at once.
    util::Error Delete(agents::Agent* agent, int64_t conversationId);
    // The stored conversation as Markdown, under the agent's name.
    // Attached files as store::MarkdownOf writes them, with filesFolder and files.
    store::TextResult Export(agents::Agent* agent, int64_t conversationId,
                             const std::string& filesFolder = "",
                             std::vector<store::ExportedFile>* files = nullptr);
    // The agent's current stored conversation; none while it has no row yet (the writer makes
    // it with the conversation's first write).
    std::optional<int64_t> Current(agents::Agent* agent) const;
    // Writes are queued or being written.
    bool WritesPending() const;

    // Called on the main loop with a search's answer.
    using FnSearched = std::function<void(const store::SearchResult&)>;
    // Searches every agent's stored conversations for query's words (store::ConversationStore::
    // Search) on the search thread; done gets the answer on the main loop, without the
    // conversations being deleted, unless another search was asked for (or CancelSearch called)
    // before it came: then it is dropped. Without a store, done gets an error at once.
    void Search(const std::string& query, FnSearched done);
    // The answer of the search under way, if any, is dropped.
    void CancelSearch();
    // A search is queued or under way whose answer is still wanted.
    bool SearchPending() const { return searchDone_ != nullptr; }

    // A failed store operation (or export): one red line in the status row and on the console
    // per run of failures.
    void Report(const std::string& what, const util::Error& error);

    // The keeper replaced an agent's chat list (a conversation restored after the page was
    // built, or the current one deleted): its page redraws it.
    sigc::signal<void(agents::Agent*)> signal_chats_replaced;

  private:
    // The conversation's row in the store, shared with the writer thread.
    struct Row;
    class Writer;
    class Searcher;
    using Clock = std::chrono::steady_clock;
    struct Kept {
        // Looked up in the store (or found already talking); Restore does nothing more.
        bool restored = false;
        // The current conversation once something of it is queued or it was loaded.
        std::shared_ptr<Row> conversation;
        // Chat ID -> the entry as last written, with its position.
        std::unordered_map<std::string, std::pair<size_t, completion::Chat>> written;
        // The entry the shown path goes through, as last noted in the store.
        std::string shown;
        Clock::time_point lastStreamingWrite{};
        sigc::connection timer;
    };

    Kept& keptOf(agents::Agent* agent);
    // No store yet: asks for it (once).
    void wantStore();
    // Loads a stored conversation into the agent's chat list.
    util::Error load(agents::Agent* agent, Kept& kept, int64_t conversationId);
    // Writes what is not written of the agent's chats; `force` writes streaming text too.
    void write(agents::Agent* agent, Kept& kept, const std::vector<completion::Chat>& chats,
               bool force);
    // Writes what is not written of the agent's current chat list.
    void flush(agents::Agent* agent, bool force);
    void forget(Kept& kept);
    // A store operation went through after failures: the notice goes.
    void recovered();

    // The writer's reports on the main loop: a refused write, or writes going through again.
    void written(const std::string& what, const util::Error& error);
    // The search thread's answer to search number, on the main loop.
    void searched(uint64_t number, store::SearchResult result);

    std::shared_ptr<store::ConversationStore> store_;
    std::unique_ptr<Writer> writer_;
    std::unique_ptr<Searcher> searcher_;
    // The newest search asked for, its words, and who wants its answer (null: nobody).
    uint64_t searchNumber_ = 0;
    std::string searchQuery_;
    FnSearched searchDone_;
    // Lets the reports handed to the main loop know whether the keeper is still there.
    std::shared_ptr<ConversationKeeper*> self_ = std::make_shared<ConversationKeeper*>(this);
    std::function<void()> openStore_;
    std::unordered_map<agents::Agent*, Kept> kept_;
    // The last failure reported; empty while the store does what it is asked.
    std::string failure_;
    // Text written since the write-ahead log was last emptied.
    size_t writtenSinceCheckpoint_ = 0;
};

}  // namespace ui
