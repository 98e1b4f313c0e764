#include "store/conversation_store.h"

#include <fcntl.h>
#include <glib.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>
#include <unordered_set>

#include "completion/tool_row.h"
#include "util/log.h"

namespace store {

namespace {

// Version 1: conversations and their chat entries. Texts are bound with their length, so
// quotes and NUL characters are kept exactly.
constexpr const char* kSchemaV1 = R"sql(
CREATE TABLE conversations (
    id INTEGER PRIMARY KEY,
    agent TEXT NOT NULL,
    title TEXT NOT NULL,
    created INTEGER NOT NULL,
    updated INTEGER NOT NULL
);
CREATE INDEX conversations_by_agent ON conversations (agent, updated);
CREATE TABLE entries (
    conversation INTEGER NOT NULL REFERENCES conversations (id) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    chat_id TEXT NOT NULL,
    who TEXT NOT NULL,
    text TEXT NOT NULL,
    user_text TEXT NOT NULL,
    sequence INTEGER NOT NULL,
    final INTEGER NOT NULL,
    stopped INTEGER NOT NULL,
    failed INTEGER NOT NULL,
    reasoning TEXT NOT NULL,
    UNIQUE (conversation, chat_id)
);
CREATE INDEX entries_by_position ON entries (conversation, position);
PRAGMA user_version = 1;
)sql";

// Version 2: the figures of a finished reply (completion::StatsToJson), NULL for every other
// entry and for entries written before.
constexpr const char* kSchemaV2 = R"sql(
ALTER TABLE entries ADD COLUMN stats TEXT;
PRAGMA user_version = 2;
)sql";

// Version 3: the full-text index of the entries as the chat list shows them (the text as typed
// or as shown, else the full text), kept by triggers, and filled from the entries there are.
// Accents are folded away, so "cafe" finds "café". The index keeps its own copy of the texts
// for its snippets, and indexes the first one, two and three letters of every word as well:
// the word being typed is searched as a prefix, and a short prefix would otherwise gather
// the entries of every word it begins.
std::string searchedText(const std::string& row) {
    return "coalesce(nullif(" + row + ".user_text, ''), " + row + ".text)";
}

const char* schemaV3() {
    static const std::string sql =
        "CREATE VIRTUAL TABLE entry_search USING fts5 (body, "
        "tokenize = 'unicode61 remove_diacritics 2', prefix = '1 2 3');\n"
        "CREATE TRIGGER entry_search_insert AFTER INSERT ON entries BEGIN\n"
        "  INSERT INTO entry_search (rowid, body) VALUES (new.rowid, " +
        searchedText("new") +
        ");\n"
        "END;\n"
        "CREATE TRIGGER entry_search_update AFTER UPDATE OF text, user_text ON entries BEGIN\n"
        "  DELETE FROM entry_search WHERE rowid = old.rowid;\n"
        "  INSERT INTO entry_search (rowid, body) VALUES (new.rowid, " +
        searchedText("new") +
        ");\n"
        "END;\n"
        "CREATE TRIGGER entry_search_delete AFTER DELETE ON entries BEGIN\n"
        "  DELETE FROM entry_search WHERE rowid = old.rowid;\n"
        "END;\n"
        "INSERT INTO entry_search (rowid, body) SELECT rowid, " +
        searchedText("entries") +
        " FROM entries;\n"
        "PRAGMA user_version = 3;\n";
    return sql.c_str();
}

// Version 4: versions. Each entry may name the entry it follows, and a conversation the entry
// its shown path goes through. An entry after the first that names none (every entry written
// before) follows the newest entry one place before it.
constexpr const char* kSchemaV4 = R"sql(
ALTER TABLE entries ADD COLUMN parent TEXT;
ALTER TABLE conversations ADD COLUMN shown TEXT;
PRAGMA user_version = 4;
)sql";

// Version 5: attached files. Each file is kept once, under the SHA-256 of its bytes, with what
// was read from it; each query names its files in order, under the names they were attached
// with.
constexpr const char* kSchemaV5 = R"sql(
CREATE TABLE attachments (
    sha256 TEXT PRIMARY KEY,
    kind INTEGER NOT NULL,
    bytes BLOB NOT NULL,
    text TEXT NOT NULL,
    note TEXT NOT NULL,
    pages INTEGER NOT NULL,
    pages_read INTEGER NOT NULL,
    mime TEXT NOT NULL,
    data_url TEXT NOT NULL,
    width INTEGER NOT NULL,
    height INTEGER NOT NULL,
    original_width INTEGER NOT NULL,
    original_height INTEGER NOT NULL,
    thumbnail BLOB NOT NULL
);
CREATE TABLE entry_attachments (
    conversation INTEGER NOT NULL REFERENCES conversations (id) ON DELETE CASCADE,
    chat_id TEXT NOT NULL,
    position INTEGER NOT NULL,
    name TEXT NOT NULL,
    language TEXT NOT NULL,
    sha256 TEXT NOT NULL,
    PRIMARY KEY (conversation, chat_id, position)
);
CREATE INDEX entry_attachments_by_file ON entry_attachments (sha256);
PRAGMA user_version = 5;
)sql";

// Files no query names any more.
constexpr const char* kDropUnusedFiles =
    "DELETE FROM attachments WHERE sha256 NOT IN (SELECT sha256 FROM entry_attachments)";

int64_t systemNow() {
    return static_cast<int64_t>(std::time(nullptr));
}

// A prepared statement, finalized when it goes out of scope.
class Statement {
  public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    int prepareCode() const { return rc_; }
    util::Error prepareError() const {
        if (rc_ == SQLITE_OK) return std::nullopt;
        return util::MakeError(std::string("database: ") + sqlite3_errmsg(db_));
    }

    void bind(int index, std::string_view text) {
        // SQLITE_TRANSIENT: SQLite copies the bytes, so the caller's string may go.
        sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    void bind(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
    void bindNull(int index) { sqlite3_bind_null(stmt_, index); }
    // The bytes must stay as they are until the statement has run.
    void bindBlob(int index, std::string_view bytes) {
        sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_STATIC);
    }
    // Ready to step again, with the same bindings.
    void reset() { sqlite3_reset(stmt_); }
    sqlite3_stmt* get() { return stmt_; }

    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return sqlite3_step(stmt_); }

    int64_t integer(int column) { return sqlite3_column_int64(stmt_, column); }
    std::string text(int column) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        // Bytes after the text call: the length counts embedded NULs.
        int n = sqlite3_column_bytes(stmt_, column);
        return p ? std::string(p, static_cast<size_t>(n)) : std::string();
    }

    std::string blob(int column) {
        const void* p = sqlite3_column_blob(stmt_, column);
        int n = sqlite3_column_bytes(stmt_, column);
        return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
    }

  private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_OK;
};

util::Error dbError(sqlite3* db, std::string_view what) {
    return util::MakeError("database: " + std::string(what) + ": " + sqlite3_errmsg(db));
}

util::Error exec(sqlite3* db, const char* sql, std::string_view what) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return dbError(db, what);
    return std::nullopt;
}

// Rolls back unless committed: every early return inside a transaction leaves the file as it
// was.
class Transaction {
  public:
    explicit Transaction(sqlite3* db) : db_(db) {
        // IMMEDIATE takes the write lock at once, so the transaction cannot fail half-way for
        // want of it.
        error_ = exec(db, "BEGIN IMMEDIATE", "begin");
        open_ = !error_;
    }
    ~Transaction() {
        if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    const util::Error& error() const { return error_; }
    util::Error commit() {
        if (util::Error err = exec(db_, "COMMIT", "commit")) return err;
        open_ = false;
        return std::nullopt;
    }

  private:
    sqlite3* db_;
    util::Error error_;
    bool open_ = false;
};

bool isDamageCode(int rc) {
    int primary = rc & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

int readUserVersion(sqlite3* db, int* version) {
    Statement st(db, "PRAGMA user_version");
    if (st.prepareCode() != SQLITE_OK) return st.prepareCode();
    int rc = st.step();
    if (rc != SQLITE_ROW) return rc;
    *version = static_cast<int>(st.integer(0));
    return SQLITE_OK;
}

// What opening one file gave.
struct Attempt {
    sqlite3* db = nullptr;
    util::Error error;
    // Set when the file is damaged: it is to be moved aside (db is closed).
    std::string brokenReason;
    // Set when a newer program wrote the file: its schema version (db is closed).
    int newerVersion = 0;
};

// How long the store waits for another process's lock (a second copy of the program holding
// the write lock for a moment).
constexpr int kBusyMs = 2000;
// While opening, the wait is made in steps this long, so that a cancel is seen at once.
constexpr int kBusyStepMs = 10;

int waitWhileOpening(void* cancel, int count) {
    if (static_cast<const std::atomic<bool>*>(cancel)->load()) return 0;
    if (count * kBusyStepMs >= kBusyMs) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(kBusyStepMs));
    return 1;
}

// Called every few thousand steps of a statement (the check of a large file): a cancel
// interrupts it.
int cancelledWhileOpening(void* cancel) {
    return static_cast<const std::atomic<bool>*>(cancel)->load() ? 1 : 0;
}

Attempt attemptOpen(const std::string& path, const std::atomic<bool>* cancel) {
    Attempt a;
    // A new file is the owner's alone from the start: SQLite gives its -wal and -shm files the
    // main file's permissions. An existing file is not touched here.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    // detail: what went wrong, when SQLite's own message does not tell it.
    auto fail = [&](int code, std::string_view what, std::string detail = {}) {
        std::string message = !detail.empty() ? detail
                              : db            ? sqlite3_errmsg(db)
                                              : sqlite3_errstr(code);
        if (isDamageCode(code)) {
            a.brokenReason = std::string(what) + ": " + message;
        } else {
            a.error =
                util::MakeError("database " + path + ": " + std::string(what) + ": " + message);
        }
        sqlite3_close_v2(db);
        return a;
    };
    if (rc != SQLITE_OK) return fail(rc, "open");
    sqlite3_extended_result_codes(db, 1);
    // Another process (a second copy of the program) may hold the write lock for a moment.
    void* cancelData = const_cast<std::atomic<bool>*>(cancel);
    if (cancel) {
        sqlite3_busy_handler(db, waitWhileOpening, cancelData);
        sqlite3_progress_handler(db, 4096, cancelledWhileOpening, cancelData);
    } else {
        sqlite3_busy_timeout(db, kBusyMs);
    }

    // The first statement that reads the file: a file of random bytes fails here. A newer
    // file is recognised before anything in it changes (such as its journal mode).
    int version = 0;
    rc = readUserVersion(db, &version);
    if (rc != SQLITE_OK) return fail(rc, "schema version");
    if (version > kSchemaVersion) {
        // The newer program may be running: its -wal stays as it is, not folded into the file.
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_close_v2(db);
        a.newerVersion = version;
        return a;
    }
    {
        Statement st(db, "PRAGMA journal_mode = WAL");
        rc = st.prepareCode();
        if (rc == SQLITE_OK) rc = st.step();
        if (rc != SQLITE_ROW) return fail(rc, "journal mode");
        if (st.text(0) != "wal")
            return fail(SQLITE_ERROR, "journal mode", "not WAL: " + st.text(0));
    }
    {
        Statement st(db, "PRAGMA quick_check");
        rc = st.prepareCode();
        if (rc == SQLITE_OK) rc = st.step();
        if (rc != SQLITE_ROW) return fail(rc, "quick check");
        std::string verdict = st.text(0);
        if (verdict != "ok") return fail(SQLITE_CORRUPT, "quick check", verdict);
    }
    if (util::Error err = exec(db, "PRAGMA synchronous = NORMAL", "synchronous")) {
        a.error = err;
        sqlite3_close_v2(db);
        return a;
    }
    if (util::Error err = exec(db, "PRAGMA foreign_keys = ON", "foreign keys")) {
        a.error = err;
        sqlite3_close_v2(db);
        return a;
    }
    if (util::Error err = detail::Migrate(db, detail::MigrationSteps())) {
        a.error = util::MakeError(path + ": " + *err);
        sqlite3_close_v2(db);
        return a;
    }
    if (cancel) {
        // The flag is the opener's: the open store no longer looks at it.
        sqlite3_progress_handler(db, 0, nullptr, nullptr);
        sqlite3_busy_timeout(db, kBusyMs);
    }
    a.db = db;
    return a;
}

std::string timestamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
    return buf;
}

// Moves path (and its -wal and -shm files) to path.broken-<time>; a second one in the same
// second gets a "-2", "-3"... suffix. Returns the new name of the main file.
TextResult moveAside(const std::string& path) {
    namespace fs = std::filesystem;
    std::string base = path + ".broken-" + timestamp();
    std::string target = base;
    std::error_code ec;
    for (int n = 2; fs::exists(fs::symlink_status(target, ec)); ++n) {
        if (n > 1000) return {"", util::MakeError("database: no free name beside " + path)};
        target = base + "-" + std::to_string(n);
    }
    fs::rename(path, target, ec);
    if (ec) return {"", util::MakeError("database: cannot move " + path + ": " + ec.message())};
    for (const char* suffix : {"-wal", "-shm"}) {
        std::string side = path + suffix;
        if (!fs::exists(fs::symlink_status(side, ec))) continue;
        fs::rename(side, target + suffix, ec);
        // The main file is gone already; a stale -wal left behind would be replayed into the
        // fresh file, so remove it instead.
        if (ec) fs::remove(side, ec);
    }
    return {target, std::nullopt};
}

}  // namespace

std::string TitleFromQuery(std::string_view query) {
    std::string_view line = query.substr(0, query.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    return std::string(line);
}

namespace detail {

const std::vector<MigrationStep>& MigrationSteps() {
    static const std::vector<MigrationStep> steps = {
        {1, kSchemaV1}, {2, kSchemaV2}, {3, schemaV3()}, {4, kSchemaV4}, {5, kSchemaV5}};
    return steps;
}

util::Error Migrate(sqlite3* db, const std::vector<MigrationStep>& steps) {
    int version = 0;
    if (readUserVersion(db, &version) != SQLITE_OK) return dbError(db, "schema version");
    int last = steps.empty() ? 0 : steps.back().version;
    if (version > last) {
        return util::MakeError("database: schema version " + std::to_string(version) +
                               " is newer than " + std::to_string(last));
    }
    for (const MigrationStep& step : steps) {
        if (step.version <= version) continue;
        Transaction tx(db);
        if (tx.error()) return tx.error();
        if (util::Error err =
                exec(db, step.sql, "migration to version " + std::to_string(step.version))) {
            return err;
        }
        int reached = 0;
        if (readUserVersion(db, &reached) != SQLITE_OK) return dbError(db, "schema version");
        // A step that forgets to set its number would run again at every start.
        if (reached != step.version) {
            return util::MakeError("database: migration to version " +
                                   std::to_string(step.version) + " left version " +
                                   std::to_string(reached));
        }
        if (util::Error err = tx.commit()) return err;
        version = step.version;
    }
    return std::nullopt;
}

}  // namespace detail

OpenResult ConversationStore::Open(const std::string& folder, Clock clock,
                                   const std::atomic<bool>* cancel) {
    OpenResult result;
    std::string path = folder + "/" + kDatabaseFileName;
    if (!clock) clock = systemNow;
    // The conversations are the user's own: so is the folder, also one an earlier version made
    // readable by others. The owner's own permissions stay as they are (a read-only folder is
    // not made writable).
    struct stat folderStat {};
    if (::stat(folder.c_str(), &folderStat) == 0 && (folderStat.st_mode & 077) != 0 &&
        ::chmod(folder.c_str(), folderStat.st_mode & 0700) != 0) {
        util::Log("chmod " + folder + ": " + std::strerror(errno));
    }
    // After a downgrade, or beside a newer copy still running: that program's file is its own.
    auto newer = [&](int version) {
        result.error = util::MakeError("database " + path +
                                       ": written by a newer version of Velmora (schema version " +
                                       std::to_string(version) + "); the file is left as it is");
        return std::move(result);
    };
    Attempt a = attemptOpen(path, cancel);
    if (a.newerVersion > 0) return newer(a.newerVersion);
    if (!a.brokenReason.empty()) {
        TextResult moved = moveAside(path);
        if (moved.error) {
            result.error = util::MakeError(*moved.error + " (" + a.brokenReason + ")");
            return result;
        }
        result.movedAside = moved.text;
        util::PrintRed("The conversation database " + path + " could not be used (" +
                       a.brokenReason + "); it was moved to " + moved.text +
                       " and a new one was started");
        a = attemptOpen(path, cancel);
        if (a.newerVersion > 0) return newer(a.newerVersion);
        if (!a.brokenReason.empty()) {
            result.error = util::MakeError("database " + path + ": " + a.brokenReason);
            return result;
        }
    }
    if (a.error) {
        result.error = a.error;
        return result;
    }
    result.store.reset(new ConversationStore(a.db, path, std::move(clock)));
    return result;
}

ConversationStore::ConversationStore(sqlite3* db, std::string path, Clock clock)
    : db_(db), path_(std::move(path)), clock_(std::move(clock)) {
    // Only a size: setting it cannot fail in a way that matters; the log just stays larger.
    const std::string limit = "PRAGMA journal_size_limit = " + std::to_string(kJournalSizeLimit);
    sqlite3_exec(db_, limit.c_str(), nullptr, nullptr, nullptr);
    // Reads get a connection of their own, so that they never wait behind a write that waits
    // for another process's lock.
    sqlite3* reader = nullptr;
    if (sqlite3_open_v2(path_.c_str(), &reader, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) == SQLITE_OK) {
        sqlite3_extended_result_codes(reader, 1);
        sqlite3_busy_timeout(reader, kBusyMs);
        reader_ = reader;
    } else {
        util::PrintRed(
            "The conversation database " + path_ +
            " has no reading connection; reads wait for writes: " + sqlite3_errmsg(reader));
        sqlite3_close_v2(reader);
    }
}

ConversationStore::~ConversationStore() {
    // close_v2 also works with statements left open; there are none, every Statement
    // finalizes its own.
    sqlite3_close_v2(searcher_);
    sqlite3_close_v2(reader_);
    sqlite3_close_v2(db_);
}

IdResult ConversationStore::NewConversation(const std::string& agentId, std::string_view title) {
    std::lock_guard lock(mutex_);
    Statement st(db_,
                 "INSERT INTO conversations (agent, title, created, updated) "
                 "VALUES (?1, ?2, ?3, ?3)");
    if (util::Error err = st.prepareError()) return {0, err};
    st.bind(1, agentId);
    st.bind(2, TitleFromQuery(title));
    st.bind(3, clock_());
    if (st.step() != SQLITE_DONE) return {0, dbError(db_, "new conversation")};
    return {sqlite3_last_insert_rowid(db_), std::nullopt};
}

OptionalIdResult ConversationStore::LatestConversation(const std::string& agentId) {
    // The reading connection when there is one, else the writing one.
    std::unique_lock lock = reader_ ? std::unique_lock(readMutex_) : std::unique_lock(mutex_);
    sqlite3* db = reader_ ? reader_ : db_;
    Statement st(db,
                 "SELECT id FROM conversations WHERE agent = ?1 "
                 "ORDER BY updated DESC, created DESC, id DESC LIMIT 1");
    if (util::Error err = st.prepareError()) return {std::nullopt, err};
    st.bind(1, agentId);
    int rc = st.step();
    if (rc == SQLITE_ROW) return {st.integer(0), std::nullopt};
    if (rc == SQLITE_DONE) return {std::nullopt, std::nullopt};
    return {std::nullopt, dbError(db, "latest conversation")};
}

ListResult ConversationStore::ListConversations(const std::string& agentId) {
    // The reading connection when there is one, else the writing one.
    std::unique_lock lock = reader_ ? std::unique_lock(readMutex_) : std::unique_lock(mutex_);
    sqlite3* db = reader_ ? reader_ : db_;
    ListResult result;
    Statement st(db,
                 "SELECT id, title, created, updated FROM conversations WHERE agent = ?1 "
                 "ORDER BY updated DESC, created DESC, id DESC");
    if (util::Error err = st.prepareError()) return {{}, err};
    st.bind(1, agentId);
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        result.conversations.push_back({st.integer(0), st.text(1), st.integer(2), st.integer(3)});
    }
    if (rc != SQLITE_DONE) return {{}, dbError(db, "list conversations")};
    return result;
}

namespace {

// The kind of a file as the store numbers it, and back.
int64_t kindNumber(attach::Kind kind) {
    return kind == attach::Kind::Picture ? 2 : kind == attach::Kind::Pdf ? 1 : 0;
}
attach::Kind kindOf(int64_t number) {
    return number == 2   ? attach::Kind::Picture
           : number == 1 ? attach::Kind::Pdf
                         : attach::Kind::Text;
}

// Gives each entry of the conversation the files its query names.
util::Error loadAttachments(sqlite3* db, int64_t conversationId,
                            std::vector<completion::HiddenChat>& entries) {
    Statement st(db,
                 "SELECT e.chat_id, e.name, e.language, a.sha256, a.kind, a.bytes, a.text, "
                 "a.note, a.pages, a.pages_read, a.mime, a.data_url, a.width, a.height, "
                 "a.original_width, a.original_height, a.thumbnail "
                 "FROM entry_attachments AS e JOIN attachments AS a ON a.sha256 = e.sha256 "
                 "WHERE e.conversation = ?1 ORDER BY e.chat_id, e.position");
    if (util::Error err = st.prepareError()) return err;
    st.bind(1, conversationId);
    std::unordered_map<std::string, std::vector<attach::Attachment>> files;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        attach::Attachment a;
        a.Name = st.text(1);
        a.Language = st.text(2);
        a.Sha256 = st.text(3);
        a.Type = kindOf(st.integer(4));
        a.Bytes = st.blob(5);
        a.Text = st.text(6);
        a.Note = st.text(7);
        a.Pages = static_cast<int>(st.integer(8));
        a.PagesRead = static_cast<int>(st.integer(9));
        a.MimeType = st.text(10);
        a.DataUrl = st.text(11);
        a.Width = static_cast<int>(st.integer(12));
        a.Height = static_cast<int>(st.integer(13));
        a.OriginalWidth = static_cast<int>(st.integer(14));
        a.OriginalHeight = static_cast<int>(st.integer(15));
        a.Thumbnail = st.blob(16);
        files[st.text(0)].push_back(std::move(a));
    }
    if (rc != SQLITE_DONE) return dbError(db, "load attached files");
    for (completion::HiddenChat& h : entries) {
        auto it = files.find(h.Entry.ID);
        if (it == files.end()) continue;
        h.Entry.Attachments =
            std::make_shared<const std::vector<attach::Attachment>>(std::move(it->second));
    }
    return std::nullopt;
}

// Writes the query's files (each file once in the store) and the list of them.
util::Error saveAttachments(sqlite3* db, int64_t conversationId, const completion::Chat& chat) {
    {
        Statement clear(db,
                        "DELETE FROM entry_attachments WHERE conversation = ?1 AND chat_id = ?2");
        if (util::Error err = clear.prepareError()) return err;
        clear.bind(1, conversationId);
        clear.bind(2, chat.ID);
        if (clear.step() != SQLITE_DONE) return dbError(db, "save attached files");
    }
    if (!chat.Attachments || chat.Attachments->empty()) return std::nullopt;
    Statement known(db, "SELECT 1 FROM attachments WHERE sha256 = ?1");
    Statement file(db,
                   "INSERT INTO attachments (sha256, kind, bytes, text, note, pages, pages_read, "
                   "mime, data_url, width, height, original_width, original_height, thumbnail) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
    Statement named(db,
                    "INSERT INTO entry_attachments (conversation, chat_id, position, name, "
                    "language, sha256) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    for (Statement* st : {&known, &file, &named}) {
        if (util::Error err = st->prepareError()) return err;
    }
    int64_t position = 0;
    for (const attach::Attachment& a : *chat.Attachments) {
        known.reset();
        known.bind(1, a.Sha256);
        const int rc = known.step();
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return dbError(db, "save attached files");
        if (rc == SQLITE_DONE) {
            file.reset();
            file.bind(1, a.Sha256);
            file.bind(2, kindNumber(a.Type));
            file.bindBlob(3, a.Bytes);
            file.bind(4, a.Text);
            file.bind(5, a.Note);
            file.bind(6, int64_t{a.Pages});
            file.bind(7, int64_t{a.PagesRead});
            file.bind(8, a.MimeType);
            file.bind(9, a.DataUrl);
            file.bind(10, int64_t{a.Width});
            file.bind(11, int64_t{a.Height});
            file.bind(12, int64_t{a.OriginalWidth});
            file.bind(13, int64_t{a.OriginalHeight});
            file.bindBlob(14, a.Thumbnail);
            if (file.step() != SQLITE_DONE) return dbError(db, "save attached files");
        }
        named.reset();
        named.bind(1, conversationId);
        named.bind(2, chat.ID);
        named.bind(3, position++);
        named.bind(4, a.Name);
        named.bind(5, a.Language);
        named.bind(6, a.Sha256);
        if (named.step() != SQLITE_DONE) return dbError(db, "save attached files");
    }
    return std::nullopt;
}

}  // namespace

EntriesResult ConversationStore::LoadEntries(int64_t conversationId) {
    // The reading connection when there is one, else the writing one.
    std::unique_lock lock = reader_ ? std::unique_lock(readMutex_) : std::unique_lock(mutex_);
    sqlite3* db = reader_ ? reader_ : db_;
    std::string shown;
    {
        Statement st(db, "SELECT shown FROM conversations WHERE id = ?1");
        if (util::Error err = st.prepareError()) return {{}, err};
        st.bind(1, conversationId);
        const int rc = st.step();
        if (rc == SQLITE_ROW) shown = st.text(0);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return {{}, dbError(db, "load entries")};
    }
    std::vector<completion::HiddenChat> entries;
    Statement st(db,
                 "SELECT chat_id, who, text, user_text, sequence, final, stopped, failed, "
                 "reasoning, stats, parent, rowid, position FROM entries "
                 "WHERE conversation = ?1 ORDER BY rowid");
    if (util::Error err = st.prepareError()) return {{}, err};
    st.bind(1, conversationId);
    int rc;
    std::vector<int64_t> positions;
    while ((rc = st.step()) == SQLITE_ROW) {
        completion::HiddenChat h;
        completion::Chat& c = h.Entry;
        c.ID = st.text(0);
        c.From = st.text(1);
        c.FullText = st.text(2);
        c.UserText = st.text(3);
        c.Sequence = st.integer(4);
        c.IsEnd = st.integer(5) != 0;
        c.Stopped = st.integer(6) != 0;
        c.Failed = st.integer(7) != 0;
        c.Reasoning = st.text(8);
        c.Stats = completion::StatsFromJson(st.text(9));
        h.Parent = st.text(10);
        h.Order = st.integer(11);
        positions.push_back(st.integer(12));
        entries.push_back(std::move(h));
    }
    if (rc != SQLITE_DONE) return {{}, dbError(db, "load entries")};
    if (util::Error err = loadAttachments(db, conversationId, entries)) return {{}, err};
    lock.unlock();
    // Entries that name no parent follow the newest entry one place before them.
    std::unordered_map<int64_t, std::string> newestAt;
    for (size_t k = 0; k < entries.size(); ++k) newestAt[positions[k]] = entries[k].Entry.ID;
    for (size_t k = 0; k < entries.size(); ++k) {
        if (!entries[k].Parent.empty() || positions[k] <= 0) continue;
        auto it = newestAt.find(positions[k] - 1);
        if (it != newestAt.end() && it->second != entries[k].Entry.ID)
            entries[k].Parent = it->second;
    }
    completion::SplitResult split = completion::SplitConversation(std::move(entries), shown);
    EntriesResult result;
    result.chats = std::move(split.shown);
    result.hidden = std::move(split.hidden);
    result.shownOrder = std::move(split.shownOrder);
    return result;
}

util::Error ConversationStore::SaveEntry(int64_t conversationId, int64_t position,
                                         const completion::Chat& chat,
                                         const std::optional<std::string>& parent, bool markShown) {
    std::lock_guard lock(mutex_);
    Transaction tx(db_);
    if (tx.error()) return tx.error();
    {
        Statement touch(db_, markShown
                                 ? "UPDATE conversations SET updated = ?1, shown = ?3 WHERE id = ?2"
                                 : "UPDATE conversations SET updated = ?1 WHERE id = ?2");
        if (util::Error err = touch.prepareError()) return err;
        touch.bind(1, clock_());
        touch.bind(2, conversationId);
        if (markShown) touch.bind(3, chat.ID);
        if (touch.step() != SQLITE_DONE) return dbError(db_, "save entry");
        if (sqlite3_changes(db_) != 1) {
            return util::MakeError("database: no conversation " + std::to_string(conversationId));
        }
    }
    {
        Statement st(db_,
                     "INSERT INTO entries (conversation, position, chat_id, who, text, "
                     "user_text, sequence, final, stopped, failed, reasoning, stats, parent) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, nullif(?13, '')) "
                     "ON CONFLICT (conversation, chat_id) DO UPDATE SET "
                     "position = excluded.position, who = excluded.who, text = excluded.text, "
                     "user_text = excluded.user_text, sequence = excluded.sequence, "
                     "final = excluded.final, stopped = excluded.stopped, "
                     "failed = excluded.failed, reasoning = excluded.reasoning, "
                     "stats = excluded.stats, parent = excluded.parent");
        if (util::Error err = st.prepareError()) return err;
        st.bind(1, conversationId);
        st.bind(2, position);
        st.bind(3, chat.ID);
        st.bind(4, chat.From);
        st.bind(5, chat.FullText);
        st.bind(6, chat.UserText);
        st.bind(7, chat.Sequence);
        st.bind(8, int64_t{chat.IsEnd});
        st.bind(9, int64_t{chat.Stopped});
        st.bind(10, int64_t{chat.Failed});
        st.bind(11, chat.Reasoning);
        if (chat.Stats) {
            st.bind(12, completion::StatsToJson(*chat.Stats));
        } else {
            st.bindNull(12);
        }
        st.bind(13, parent.value_or(std::string()));
        if (st.step() != SQLITE_DONE) return dbError(db_, "save entry");
    }
    // A query's files are written with it (it is written again only when it changed); the list
    // it had before goes first.
    if (chat.From == "user") {
        if (util::Error err = saveAttachments(db_, conversationId, chat)) return err;
    }
    if (util::Error err = tx.commit()) return err;
    entryWrites_.fetch_add(1);
    return std::nullopt;
}

util::Error ConversationStore::SetShown(int64_t conversationId, const std::string& chatId) {
    std::lock_guard lock(mutex_);
    Statement st(db_, "UPDATE conversations SET shown = ?1 WHERE id = ?2");
    if (util::Error err = st.prepareError()) return err;
    st.bind(1, chatId);
    st.bind(2, conversationId);
    if (st.step() != SQLITE_DONE) return dbError(db_, "remember the shown version");
    return std::nullopt;
}

util::Error ConversationStore::Checkpoint() {
    std::lock_guard lock(mutex_);
    int logFrames = 0;
    int copied = 0;
    int rc =
        sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logFrames, &copied);
    // Busy: another connection reads or writes the log; the next checkpoint gets it.
    if (rc == SQLITE_OK || (rc & 0xff) == SQLITE_BUSY) return std::nullopt;
    return dbError(db_, "checkpoint");
}

util::Error ConversationStore::DeleteConversation(int64_t conversationId) {
    std::lock_guard lock(mutex_);
    Transaction tx(db_);
    if (tx.error()) return tx.error();
    // The entries are deleted by hand as well as by the cascade, so that a file opened
    // without foreign keys on keeps no orphans either.
    for (const char* sql : {"DELETE FROM entry_attachments WHERE conversation = ?1",
                            "DELETE FROM entries WHERE conversation = ?1",
                            "DELETE FROM conversations WHERE id = ?1"}) {
        Statement st(db_, sql);
        if (util::Error err = st.prepareError()) return err;
        st.bind(1, conversationId);
        if (st.step() != SQLITE_DONE) return dbError(db_, "delete conversation");
    }
    if (util::Error err = exec(db_, kDropUnusedFiles, "delete conversation")) return err;
    return tx.commit();
}

util::Error ConversationStore::DeleteEntry(int64_t conversationId, const std::string& chatId) {
    std::lock_guard lock(mutex_);
    Transaction tx(db_);
    if (tx.error()) return tx.error();
    for (const char* sql :
         {"DELETE FROM entry_attachments WHERE conversation = ?1 AND chat_id = ?2",
          "DELETE FROM entries WHERE conversation = ?1 AND chat_id = ?2"}) {
        Statement st(db_, sql);
        if (util::Error err = st.prepareError()) return err;
        st.bind(1, conversationId);
        st.bind(2, chatId);
        if (st.step() != SQLITE_DONE) return dbError(db_, "delete entry");
    }
    if (util::Error err = exec(db_, kDropUnusedFiles, "delete entry")) return err;
    return tx.commit();
}

TextResult ConversationStore::ExportMarkdown(int64_t conversationId, const std::string& agentName,
                                             const std::string& filesFolder,
                                             std::vector<ExportedFile>* files) {
    EntriesResult entries = LoadEntries(conversationId);
    if (entries.error) return {"", entries.error};
    return {MarkdownOf(entries.chats, agentName, filesFolder, files), std::nullopt};
}

SearchResult ConversationStore::Search(std::string_view query, size_t limit) {
    const std::string match = MatchExpression(query);
    if (match.empty() || limit == 0) return {};
    std::lock_guard lock(searchMutex_);
    if (!searcher_) {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX,
                            nullptr) != SQLITE_OK) {
            util::Error err = dbError(db, "search");
            sqlite3_close_v2(db);
            return {{}, err};
        }
        sqlite3_extended_result_codes(db, 1);
        sqlite3_busy_timeout(db, kBusyMs);
        // True the first time a search meets a conversation: only then is a snippet made.
        auto firstOfConversation = [](sqlite3_context* context, int, sqlite3_value** args) {
            auto* seen = static_cast<std::unordered_set<int64_t>*>(sqlite3_user_data(context));
            sqlite3_result_int(context, seen->insert(sqlite3_value_int64(args[0])).second);
        };
        if (sqlite3_create_function_v2(db, "first_of_conversation", 1, SQLITE_UTF8, &searchSeen_,
                                       firstOfConversation, nullptr, nullptr,
                                       nullptr) != SQLITE_OK) {
            util::Error err = dbError(db, "search");
            sqlite3_close_v2(db);
            return {{}, err};
        }
        searcher_ = db;
    }
    sqlite3* db = searcher_;
    searchSeen_.clear();
    // One snapshot for both statements: a conversation deleted in between is not half found.
    if (util::Error err = exec(db, "BEGIN", "search")) return {{}, err};
    struct EndRead {
        sqlite3* db;
        ~EndRead() { sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); }
    } endRead{db};

    // Newest entries first, straight from the index's own order: the first entry found of a
    // conversation is its newest, the only one of it whose snippet is made, and the scan stops
    // once there are enough conversations, so a word found in every entry costs little more
    // than a rare one. The words are matched once for the whole search.
    Statement found(db,
                    "SELECT e.conversation, e.position, e.chat_id, "
                    "CASE WHEN first_of_conversation(e.conversation) "
                    "THEN snippet(entry_search, 0, ?2, ?3, '…', 12) END "
                    "FROM entry_search AS f JOIN entries AS e ON e.rowid = f.rowid "
                    "WHERE entry_search MATCH ?1 ORDER BY f.rowid DESC");
    if (util::Error err = found.prepareError()) return {{}, err};
    found.bind(1, match);
    found.bind(2, std::string_view(&kMarkStart, 1));
    found.bind(3, std::string_view(&kMarkEnd, 1));
    SearchResult result;
    int rc = SQLITE_DONE;
    while (result.hits.size() < limit && (rc = found.step()) == SQLITE_ROW) {
        if (sqlite3_column_type(found.get(), 3) == SQLITE_NULL) continue;
        SearchHit hit;
        hit.Conversation = found.integer(0);
        hit.Position = found.integer(1);
        hit.ChatId = found.text(2);
        hit.Snippet = found.text(3);
        result.hits.push_back(std::move(hit));
    }
    if (result.hits.size() < limit && rc != SQLITE_DONE) return {{}, dbError(db, "search")};

    Statement conversation(db, "SELECT agent, title, updated FROM conversations WHERE id = ?1");
    if (util::Error err = conversation.prepareError()) return {{}, err};
    for (SearchHit& hit : result.hits) {
        conversation.reset();
        conversation.bind(1, hit.Conversation);
        rc = conversation.step();
        if (rc != SQLITE_ROW) return {{}, dbError(db, "search")};
        hit.Agent = conversation.text(0);
        hit.Title = conversation.text(1);
        hit.Updated = conversation.integer(2);
    }
    return result;
}

std::string MatchExpression(std::string_view query) {
    gchar* valid = g_utf8_make_valid(query.data(), static_cast<gssize>(query.size()));
    std::vector<std::string> words;
    std::string word;
    bool wordy = false;
    auto endWord = [&] {
        if (wordy) words.push_back(std::move(word));
        word.clear();
        wordy = false;
    };
    for (const gchar* p = valid; *p; p = g_utf8_next_char(p)) {
        const gunichar ch = g_utf8_get_char(p);
        if (g_unichar_isspace(ch)) {
            endWord();
            continue;
        }
        // Only letters and digits make words in the index; a "word" of punctuation alone
        // would find nothing.
        wordy = wordy || g_unichar_isalnum(ch);
        word.append(p, static_cast<size_t>(g_utf8_next_char(p) - p));
    }
    endWord();
    g_free(valid);
    std::string expression;
    for (const std::string& w : words) {
        if (!expression.empty()) expression += ' ';
        // An FTS5 string: in double quotes, a quote inside doubled. Inside it, everything is
        // text to be split into words the way the index splits the entries.
        expression += '"';
        for (char ch : w) {
            if (ch == '"') expression += '"';
            expression += ch;
        }
        expression += '"';
    }
    if (!expression.empty()) expression += '*';
    return expression;
}

std::string SnippetMarkup(std::string_view snippet) {
    gchar* valid = g_utf8_make_valid(snippet.data(), static_cast<gssize>(snippet.size()));
    std::string out;
    std::string run;
    auto endRun = [&] {
        gchar* escaped = g_markup_escape_text(run.data(), static_cast<gssize>(run.size()));
        out += escaped;
        g_free(escaped);
        run.clear();
    };
    bool bold = false;
    for (const gchar* p = valid; *p; ++p) {
        const char ch = *p;
        if (ch == kMarkStart || ch == kMarkEnd) {
            endRun();
            if (bold != (ch == kMarkStart)) out += bold ? "</b>" : "<b>";
            bold = ch == kMarkStart;
        } else if (ch == '\n' || ch == '\r' || ch == '\t') {
            run += ' ';
        } else if (static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f) {
            // Other control characters are not allowed in markup at all.
            run += ch;
        }
    }
    endRun();
    if (bold) out += "</b>";
    g_free(valid);
    return out;
}

namespace {

// A file's name as one part of a path.
std::string exportPart(const std::string& name) {
    std::string out;
    for (char c : name)
        out += c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 ? '_' : c;
    while (!out.empty() && (out.front() == '.' || out.front() == ' ')) out.erase(0, 1);
    return out.empty() ? std::string("attachment") : out;
}

// name with " (n)" before its extension.
std::string numbered(const std::string& name, int n) {
    const size_t dot = name.rfind('.');
    const std::string suffix = " (" + std::to_string(n) + ")";
    if (dot == std::string::npos || dot == 0) return name + suffix;
    return name.substr(0, dot) + suffix + name.substr(dot);
}

// A link destination in angle brackets: what would end it is escaped.
std::string linkTarget(const std::string& folder, const std::string& name) {
    std::string out = "<";
    for (char c : folder + "/" + name) {
        if (c == '<') {
            out += "%3C";
        } else if (c == '>') {
            out += "%3E";
        } else {
            out += c;
        }
    }
    return out + ">";
}

// Link text: brackets would end it.
std::string linkText(const std::string& name) {
    std::string out;
    for (char c : name) {
        if (c == '[' || c == ']' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

std::string MarkdownOf(const std::vector<completion::Chat>& chats, const std::string& agentName,
                       const std::string& filesFolder, std::vector<ExportedFile>* files) {
    // Name in the folder -> the hash of the file written under it.
    std::unordered_map<std::string, std::string> taken;
    // Hash and name attached -> the name in the folder.
    std::unordered_map<std::string, std::string> written;
    auto folderName = [&](const attach::Attachment& a) {
        const std::string key = a.Sha256 + "/" + a.Name;
        if (auto it = written.find(key); it != written.end()) return it->second;
        const std::string base = exportPart(a.Name);
        std::string name = base;
        for (int n = 2; taken.contains(name) && taken[name] != a.Sha256; ++n)
            name = numbered(base, n);
        const bool fresh = !taken.contains(name);
        taken[name] = a.Sha256;
        written[key] = name;
        if (fresh && files) files->push_back({name, a.Bytes});
        return name;
    };
    std::string out;
    for (const completion::Chat& c : chats) {
        std::string_view heading;
        std::string_view text;
        if (c.From == "user") {
            heading = "You";
            text = c.UserText.empty() ? c.FullText : c.UserText;
        } else if (c.From == "chatbot") {
            heading = agentName;
            text = c.FullText;
        } else if (const std::optional<completion::ToolRow> row = completion::ReadToolRow(c)) {
            // A call of the reply that follows: its own small section.
            if (!out.empty()) out += "\n";
            out += "### " + completion::ToolRowMarkdown(*row);
            continue;
        } else {
            continue;
        }
        while (text.ends_with('\n') || text.ends_with('\r')) text.remove_suffix(1);
        if (!out.empty()) out += "\n";
        out += "## ";
        out += heading;
        out += "\n\n";
        out += text;
        out += "\n";
        if (c.From != "user" || !c.Attachments || c.Attachments->empty()) continue;
        out += "\n";
        for (const attach::Attachment& a : *c.Attachments) {
            if (filesFolder.empty()) {
                out += "📎 " + a.Name + "\n";
                continue;
            }
            const std::string name = folderName(a);
            out += a.Type == attach::Kind::Picture ? "![" : "[";
            out += linkText(a.Name) + "](" + linkTarget(filesFolder, name) + ")\n";
        }
    }
    return out;
}

}  // namespace store
