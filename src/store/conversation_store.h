#pragma once
// Every agent's conversations kept in SQLite, in <DbFolder>/velmora.db, so that they outlive
// the program.
//
// The file is opened in WAL mode with synchronous=NORMAL: a power cut may lose the last
// transactions but never damages the file, and readers do not wait for the writer. Its
// PRAGMA user_version holds the schema number; opening runs the migration steps from that
// number up to kSchemaVersion, one transaction each.
//
// A file that is damaged (not a database, or PRAGMA quick_check not "ok") is moved aside as
// velmora.db.broken-YYYYMMDD-HHMMSS (with its -wal and -shm files), a red line on the console
// and in the log says so, and a fresh file is made: the program keeps working and the old data
// stays on disk for whoever wants to rescue it. A file that a newer program wrote
// (user_version above kSchemaVersion; that program may be running) is neither moved nor
// written: opening gives an error that says so, and the conversations stay in memory.
//
// The folder is made the owner's alone (0700) at every opening, and a new file is created
// 0600 (its -wal and -shm take its permissions).
//
// Every operation returns its failure as a value (util::Error); nothing throws across this
// interface. A write that the disk refuses (read-only folder, full disk) gives an error and
// leaves the store usable.
//
// Every entry's text is also in a full-text index (FTS5, table entry_search, one row per
// entry under the entry's rowid) that triggers on the entries table keep up to date, so that
// whatever writes an entry, the index follows within the same transaction.
//
// Thread-safety: the store has three connections, one that writes, one that reads and one that
// searches, each opened with SQLITE_OPEN_FULLMUTEX and each behind a mutex of its own held for
// the whole call, so one store may be used from any thread (start-up reads it, the main thread
// reads it, the conversation keeper's writer thread writes it and its search thread searches
// it). A write waiting for another process's lock does not hold up the reads: in WAL mode
// readers do not wait for writers.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "completion/chat_versions.h"
#include "completion/completion.h"
#include "util/error.h"

struct sqlite3;

namespace store {

// One schema step: the SQL that takes a file from version-1 to version (it ends by setting
// PRAGMA user_version to version).
struct MigrationStep {
    int version = 0;
    const char* sql = "";
};

// The schema this program writes. Opening a file of a lower number migrates it up.
inline constexpr int kSchemaVersion = 5;

// The file name inside the database folder.
inline constexpr const char* kDatabaseFileName = "velmora.db";

// The size the write-ahead log is cut back to after a checkpoint has emptied it (a streaming
// reply rewritten whole would otherwise leave it at the size of its largest transaction).
inline constexpr int64_t kJournalSizeLimit = 4 * 1024 * 1024;

// Seconds since the Unix epoch; the store asks it for created and updated times.
using Clock = std::function<int64_t()>;

struct ConversationInfo {
    int64_t Id = 0;
    std::string Title;
    int64_t Created = 0;
    int64_t Updated = 0;

    bool operator==(const ConversationInfo&) const = default;
};

class ConversationStore;

struct OpenResult {
    std::unique_ptr<ConversationStore> store;
    util::Error error;
    // The path a damaged file was moved to; empty when none was.
    std::string movedAside;
};

struct IdResult {
    int64_t id = 0;
    util::Error error;
};

struct OptionalIdResult {
    std::optional<int64_t> id;
    util::Error error;
};

struct ListResult {
    std::vector<ConversationInfo> conversations;
    util::Error error;
};

struct EntriesResult {
    // The shown path of the conversation.
    std::vector<completion::Chat> chats;
    util::Error error;
    // The entries off that path (earlier or other versions), and the places of the shown
    // entries in the order of first writing (see completion::ChatVersions::Reset).
    std::vector<completion::HiddenChat> hidden{};
    std::unordered_map<std::string, int64_t> shownOrder{};
};

struct TextResult {
    std::string text;
    util::Error error;
};

// Where the words searched for are in a search hit's snippet: kMarkStart before each run of
// them, kMarkEnd after it (control characters that typed or replied text does not hold).
inline constexpr char kMarkStart = '\x01';
inline constexpr char kMarkEnd = '\x02';

// One conversation a search found, with the entry where it found the words.
struct SearchHit {
    int64_t Conversation = 0;
    // The agent's GlobalID.
    std::string Agent;
    std::string Title;
    int64_t Updated = 0;
    // The entry found: its position and chat ID.
    int64_t Position = 0;
    std::string ChatId;
    // Up to a few words either side of the words found, on one line, the words marked with
    // kMarkStart and kMarkEnd; "…" where the entry's text goes on.
    std::string Snippet;

    bool operator==(const SearchHit&) const = default;
};

struct SearchResult {
    std::vector<SearchHit> hits;
    util::Error error;
};

// The conversations a search lists at most.
inline constexpr size_t kSearchLimit = 50;

// The full-text expression for what was typed: every word (a run of characters between
// white space that holds a letter or a digit) as a quoted string, so that quotes, "*", "-",
// parentheses, NEAR, AND/OR/NOT and "column:" filters are plain text; the last word matches
// as a prefix (the user may still be typing it). Empty when there is no word.
std::string MatchExpression(std::string_view query);

// A hit's snippet as Pango markup: the marked words in bold, everything else escaped, line
// breaks as spaces, invalid UTF-8 replaced.
std::string SnippetMarkup(std::string_view snippet);

// The first line of a query (without a trailing carriage return): a conversation's title.
std::string TitleFromQuery(std::string_view query);

// A file an export writes beside its Markdown: its name inside the export's folder, and its
// bytes.
struct ExportedFile {
    std::string Name;
    std::string Bytes;

    bool operator==(const ExportedFile&) const = default;
};

// The chats as Markdown, under the agent's name (see ConversationStore::ExportMarkdown). A
// query's attached files follow its text, one line each: with filesFolder, a link into that
// folder (a picture as an image, "![name](<folder/name>)", another file "[name](<folder/name>)");
// without, "📎 name". *files (when given) gets every file linked, once, under a name unique in
// the folder (a second file of the same name and other bytes becomes "name (2).ext").
std::string MarkdownOf(const std::vector<completion::Chat>& chats, const std::string& agentName,
                       const std::string& filesFolder = "",
                       std::vector<ExportedFile>* files = nullptr);

class ConversationStore {
  public:
    // Opens or creates <folder>/velmora.db (the folder must exist). clock defaults to the
    // system clock. Once *cancel (when given) is set, the opening gives up within a few
    // milliseconds, also while it waits for another process's lock or checks a large file,
    // and returns an error.
    static OpenResult Open(const std::string& folder, Clock clock = {},
                           const std::atomic<bool>* cancel = nullptr);

    ~ConversationStore();
    ConversationStore(const ConversationStore&) = delete;
    ConversationStore& operator=(const ConversationStore&) = delete;

    // A new, empty conversation of the agent. Only the title's first line is kept.
    IdResult NewConversation(const std::string& agentId, std::string_view title);
    // The agent's most recently updated conversation, if it has any.
    OptionalIdResult LatestConversation(const std::string& agentId);
    // The agent's conversations, most recently updated first (ties: newest created first).
    ListResult ListConversations(const std::string& agentId);
    // The conversation's entries (none for an unknown id): its shown path (see
    // completion::SplitConversation; the path through the entry SetShown named last, else
    // through the deepest, newest entry) and the entries off it. Icon, ChainLevel and
    // ResultDestination are not kept (they belong to the live request and to the agent's look)
    // and come back empty.
    EntriesResult LoadEntries(int64_t conversationId);
    // Inserts the entry, or updates the one with the same chat ID in that conversation (a
    // streaming reply is saved again as it grows, and once more when it ends), and sets the
    // conversation's updated time; one short transaction. An unknown conversation is an error.
    // position is the entry's place on its path; parent the ID of the entry it follows. An
    // entry after the first without a parent follows the newest entry at position - 1.
    // markShown: the path through it is the one shown (as SetShown notes, in the same
    // transaction).
    util::Error SaveEntry(int64_t conversationId, int64_t position, const completion::Chat& chat,
                          const std::optional<std::string>& parent = std::nullopt,
                          bool markShown = false);
    // Remembers which path of the conversation is shown: the one through the entry chatId.
    // Does not count as an update of the conversation. An unknown conversation is not an error.
    util::Error SetShown(int64_t conversationId, const std::string& chatId);
    // Removes the entry with that chat ID (a failed reply asked for again). Neither an unknown
    // conversation nor an unknown entry is an error.
    util::Error DeleteEntry(int64_t conversationId, const std::string& chatId);
    // Removes the conversation and its entries. An unknown id is not an error (it is gone).
    util::Error DeleteConversation(int64_t conversationId);
    // The conversation as Markdown. Each user entry and chatbot reply, in order, is a section
    // "## You" (user; the text typed) or "## <agentName>" (chatbot; the full reply), then a
    // blank line, the text without trailing line breaks and a line break; sections are
    // separated by a blank line. System entries are left out. A tool call's row is a section
    // "### 🔧 <server> › <tool> (<state>)" with its arguments and result in fenced blocks
    // (completion::ToolRowMarkdown). Example:
    //   "## You\n\nHello\n\n## Ada\n\nHi there\n"
    // A conversation without such entries gives "".
    // Attached files as MarkdownOf writes them, with filesFolder and files.
    TextResult ExportMarkdown(int64_t conversationId, const std::string& agentName,
                              const std::string& filesFolder = "",
                              std::vector<ExportedFile>* files = nullptr);
    // Every agent's conversations that hold all of query's words (see MatchExpression) in an
    // entry's text as the chat list shows it, at most limit of them: the one with
    // the most recently written entry found first, each with its most recently written entry
    // found. Words are found without regard to case and accents. Runs on a connection of its
    // own (opened read-only at the first search), so neither the writes nor the other reads
    // wait for it; one search at a time.
    SearchResult Search(std::string_view query, size_t limit = kSearchLimit);

    // Copies what the write-ahead log holds into the file and empties the log (a long reply
    // has just been written: the log need not stay that large). Readers that are still using
    // the log leave it as it is for now; that is not an error.
    util::Error Checkpoint();

    // The database file's path.
    const std::string& Path() const { return path_; }
    // Entries written (SaveEntry calls that went through) since the store was opened.
    uint64_t EntryWrites() const { return entryWrites_.load(); }

  private:
    ConversationStore(sqlite3* db, std::string path, Clock clock);

    // The writing connection.
    std::mutex mutex_;
    sqlite3* db_ = nullptr;
    // The reading connection; the writing one reads too when it could not be opened.
    std::mutex readMutex_;
    sqlite3* reader_ = nullptr;
    // The searching connection, opened by the first search.
    std::mutex searchMutex_;
    sqlite3* searcher_ = nullptr;
    // The conversations the search under way has met.
    std::unordered_set<int64_t> searchSeen_;
    std::string path_;
    Clock clock_;
    std::atomic<uint64_t> entryWrites_{0};
};

namespace detail {
// The steps this program knows, in order; kSchemaVersion is the last one's version.
const std::vector<MigrationStep>& MigrationSteps();
// Runs every step above the file's user_version, each in its own transaction; a failing step
// leaves the file at the version before it. A file above the last step is an error.
util::Error Migrate(sqlite3* db, const std::vector<MigrationStep>& steps);
}  // namespace detail

}  // namespace store
