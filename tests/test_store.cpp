// The conversation store: real SQLite files in temporary folders.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <regex>
#include <thread>

#include "completion/tool_row.h"
#include "output_capture.h"
#include "store/conversation_store.h"
#include "temp_dir.h"
#include "util/colors.h"
#include "util/log.h"

using completion::Chat;
using store::ConversationInfo;
using store::ConversationStore;
using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

// A clock the test moves by hand, so that "newest first" does not hang on the wall clock.
struct FakeClock {
    // The counter sits behind a shared_ptr so that every clock handed out by clock() reads the
    // same value. Tests move time by writing *now, and the store sees the change at once. It
    // starts at 1000, which is why fresh conversations show 1000 as both their created and their
    // updated time.
    std::shared_ptr<int64_t> now = std::make_shared<int64_t>(1000);
    // The lambda holds its own copy of the shared_ptr, so the counter stays alive even if the
    // store outlives this FakeClock.
    store::Clock clock() const {
        auto n = now;
        return [n] { return *n; };
    }
};

// Opening must give no error and must not move a file aside; either failure is recorded without
// stopping the test. The store pointer may still be null, so callers check it with ASSERT_TRUE. An
// empty clock leaves the choice of time to the store. The streamed *r.error is only evaluated when
// the expectation fails, which is when the error holds a value.
std::unique_ptr<ConversationStore> OpenOk(const std::string& folder, store::Clock clock = {}) {
    store::OpenResult r = ConversationStore::Open(folder, std::move(clock));
    EXPECT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.movedAside, "");
    return std::move(r.store);
}

// Both FullText and UserText get the same text, so a plain query round-trips with either field.
// Tests that need the two to differ overwrite one of them afterwards.
Chat MakeChat(std::string id, std::string from, std::string text, int64_t sequence, bool isEnd) {
    Chat c;
    c.ID = std::move(id);
    c.From = std::move(from);
    c.FullText = text;
    c.UserText = text;
    c.Sequence = sequence;
    c.IsEnd = isEnd;
    return c;
}

// Runs SQL on a file through a connection of the test's own.
class RawDb {
  public:
    // This connection is separate from the store's, so what it reads is what the file on disk
    // holds. It does not go through the store's own connection or caches. sqlite3_open creates the
    // file when it does not exist yet.
    explicit RawDb(const std::string& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    }
    // sqlite3_close accepts a null handle, so a failed open still destroys cleanly.
    ~RawDb() { sqlite3_close(db_); }
    sqlite3* get() { return db_; }
    // sqlite3_exec runs every statement in the string in turn, so one call can build a whole
    // schema. A failure is a non-fatal expectation that quotes the SQL and SQLite's message, and
    // the message buffer is freed either way.
    void Exec(const std::string& sql) {
        char* msg = nullptr;
        int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
        EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (msg ? msg : "");
        sqlite3_free(msg);
    }
    // The first column of the first row, as text ("" when there is none).
    std::string Value(const std::string& sql) {
        // Only the first statement of the string is prepared. A prepare failure leaves st null,
        // and then the value stays empty.
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
        std::string out;
        if (st && sqlite3_step(st) == SQLITE_ROW) {
            const unsigned char* p = sqlite3_column_text(st, 0);
            // A NULL column yields a null pointer from sqlite3_column_text, and it is kept as an
            // empty string.
            if (p) out = reinterpret_cast<const char*>(p);
        }
        sqlite3_finalize(st);
        return out;
    }

  private:
    sqlite3* db_ = nullptr;
};

// A version-1 file as an earlier program left it, with one conversation of two entries.
void MakeVersion1File(const std::string& path) {
    // The tables come from the first migration step itself, so this file has exactly the version-1
    // layout. The INSERTs are positional and depend on that column order: conversations(id, agent,
    // title, created, updated), and entries with the eleven columns named in the version-4 insert
    // further down. The reply row has stopped = 1 and reasoning 'hmm'. The connection closes when
    // raw leaves scope, before any store opens the file.
    RawDb raw(path);
    raw.Exec(store::detail::MigrationSteps().at(0).sql);
    raw.Exec(
        "INSERT INTO conversations VALUES (7, 'agent-1', 'Old title', 100, 200);"
        "INSERT INTO entries VALUES (7, 0, 'q', 'user', 'Question', 'Question', 0, 1, 0, 0, '');"
        "INSERT INTO entries VALUES (7, 1, 'a', 'chatbot', 'Answer', '', 1, 1, 1, 0, 'hmm');");
}

// This mirrors MakeVersion1File's rows. final = 1 becomes IsEnd, the reply's stopped = 1 becomes
// Stopped, and its empty user_text and 'hmm' reasoning carry over. Conversation 7 must list with
// created 100 and updated 200, unchanged by the migration.
void ExpectVersion1Contents(ConversationStore& s) {
    store::EntriesResult e = s.LoadEntries(7);
    ASSERT_FALSE(e.error) << *e.error;
    Chat q = MakeChat("q", "user", "Question", 0, true);
    Chat a = MakeChat("a", "chatbot", "Answer", 1, true);
    a.UserText = "";
    a.Stopped = true;
    a.Reasoning = "hmm";
    EXPECT_EQ(e.chats, (std::vector<Chat>{q, a}));
    store::ListResult l = s.ListConversations("agent-1");
    ASSERT_FALSE(l.error);
    // ConversationInfo is compared whole: id, title, created, updated.
    EXPECT_EQ(l.conversations, (std::vector<ConversationInfo>{{7, "Old title", 100, 200}}));
}

// A conversation with a user query and a finished reply: the store works.
void ExpectWorks(ConversationStore& s) {
    // The agent "agent-x" keeps this probe apart from any "agent-1" data already in the file. The
    // damaged-file test relies on that when it later counts exactly one "agent-x" conversation.
    store::IdResult id = s.NewConversation("agent-x", "Works?");
    ASSERT_FALSE(id.error) << *id.error;
    Chat c = MakeChat("w", "user", "Works?", 0, true);
    // SaveEntry returns a util::Error that is empty on success, hence ASSERT_FALSE. The same
    // convention holds for DeleteEntry, DeleteConversation, SetShown and Checkpoint.
    ASSERT_FALSE(s.SaveEntry(id.id, 0, c));
    store::EntriesResult e = s.LoadEntries(id.id);
    ASSERT_FALSE(e.error);
    EXPECT_EQ(e.chats, std::vector<Chat>{c});
}

TEST(ConversationStore, CreatesTheFileInWalModeAndReopensWithTheSameContents) {
    TempDir dir;
    FakeClock clock;
    int64_t id = 0;
    Chat q = MakeChat("q1", "user", "What is 2+2?", 0, true);
    Chat a = MakeChat("a1", "chatbot", "4", 1, true);
    {
        auto s = OpenOk(dir.path(), clock.clock());
        ASSERT_TRUE(s);
        // The database file always sits directly in the folder given to Open, under a fixed name.
        EXPECT_EQ(s->Path(), dir / "velmora.db");
        // Only the first line of this query becomes the title, as checked at the end of the test.
        store::IdResult r = s->NewConversation("agent-1", "What is 2+2?\nPlease answer");
        ASSERT_FALSE(r.error);
        id = r.id;
        ASSERT_FALSE(s->SaveEntry(id, 0, q));
        ASSERT_FALSE(s->SaveEntry(id, 1, a));
    }
    {
        RawDb raw(dir / "velmora.db");
        // journal_mode = WAL is stored in the database file, so a new connection that sets nothing
        // still reports "wal".
        EXPECT_EQ(raw.Value("PRAGMA journal_mode"), "wal");
        // user_version holds the schema version. A freshly created file must already be at the
        // newest one.
        EXPECT_EQ(raw.Value("PRAGMA user_version"), std::to_string(store::kSchemaVersion));
    }
    auto s = OpenOk(dir.path(), clock.clock());
    ASSERT_TRUE(s);
    store::EntriesResult e = s->LoadEntries(id);
    ASSERT_FALSE(e.error);
    EXPECT_EQ(e.chats, (std::vector<Chat>{q, a}));
    store::ListResult l = s->ListConversations("agent-1");
    ASSERT_FALSE(l.error);
    // The title is the first line of what was given.
    EXPECT_EQ(l.conversations, (std::vector<ConversationInfo>{{id, "What is 2+2?", 1000, 1000}}));
}

// A failed reply asked for again leaves the conversation: that entry alone goes.
TEST(ConversationStore, DeleteEntryRemovesThatEntryAlone) {
    TempDir dir;
    auto s = OpenOk(dir.path());
    ASSERT_TRUE(s);
    store::IdResult one = s->NewConversation("agent-1", "q");
    store::IdResult two = s->NewConversation("agent-1", "q");
    ASSERT_FALSE(one.error || two.error);
    const std::vector<Chat> chats = {MakeChat("q", "user", "Q", 0, true),
                                     MakeChat("r", "chatbot", "half", 1, true),
                                     MakeChat("e", "system", "There was an error", 1, true)};
    for (int64_t id : {one.id, two.id}) {
        for (size_t i = 0; i < chats.size(); ++i)
            ASSERT_FALSE(s->SaveEntry(id, static_cast<int64_t>(i), chats[i]));
    }
    // Both deletions are scoped to conversation one. Conversation two holds the same chat IDs and
    // keeps all three entries, as the last line checks.
    EXPECT_FALSE(s->DeleteEntry(one.id, "e"));
    EXPECT_FALSE(s->DeleteEntry(one.id, "r"));
    // Gone already, or never there: nothing to do, and no error.
    EXPECT_FALSE(s->DeleteEntry(one.id, "r"));
    // Conversation 999 was never created. Deleting from it is a no-op and not an error.
    EXPECT_FALSE(s->DeleteEntry(999, "q"));
    EXPECT_EQ(s->LoadEntries(one.id).chats, std::vector<Chat>{chats[0]});
    EXPECT_EQ(s->LoadEntries(two.id).chats, chats);
}

// The title is everything before the first "\n", with a trailing "\r" also dropped. A query that
// starts with a newline gives an empty title, and so does an empty query.
TEST(ConversationStore, TitleIsTheFirstLine) {
    EXPECT_EQ(store::TitleFromQuery("one\ntwo"), "one");
    EXPECT_EQ(store::TitleFromQuery("one\r\ntwo"), "one");
    EXPECT_EQ(store::TitleFromQuery("single"), "single");
    EXPECT_EQ(store::TitleFromQuery("\nsecond"), "");
    EXPECT_EQ(store::TitleFromQuery(""), "");
}

// Attached files: kept once per content hash whichever entries name them, given back to the
// entries that name them (in order, under the names they were attached with), gone once no
// entry names them; a version-4 file takes them after its migration and keeps what it had.
TEST(ConversationStore, AttachedFilesAreKeptOncePerHashAndGoWithTheLastEntryNamingThem) {
    // Each attachment carries a real SHA-256 hex digest of its bytes, as the store keys files by
    // hash. g_compute_checksum_for_string is given the length explicitly, so embedded NUL bytes
    // are hashed too. The returned string belongs to the caller and is freed with g_free once
    // copied.
    auto file = [](const std::string& name, const std::string& bytes, attach::Kind kind) {
        attach::Attachment a;
        a.Type = kind;
        a.Name = name;
        a.Bytes = bytes;
        gchar* hex = g_compute_checksum_for_string(G_CHECKSUM_SHA256, bytes.data(),
                                                   static_cast<gssize>(bytes.size()));
        a.Sha256 = hex;
        g_free(hex);
        // Pictures and text files fill different fields. The round trip below checks both kinds,
        // so each kind's fields must survive storage.
        if (kind == attach::Kind::Picture) {
            a.MimeType = "image/png";
            a.DataUrl = "data:image/png;base64,AAAA";
            a.Width = a.OriginalWidth = 3;
            a.Height = a.OriginalHeight = 2;
            // The explicit length of 10 keeps the embedded NUL byte and everything after it. A
            // plain C-string constructor would stop at the NUL.
            a.Thumbnail = std::string("\x89PNG\0thumb", 10);
        } else {
            a.Text = bytes;
            a.Language = "python";
            a.Note = "read as Latin-1";
        }
        return a;
    };
    const attach::Attachment picture =
        file("shot.png", std::string("\x89PNG\r\n\0bytes", 12), attach::Kind::Picture);
    const attach::Attachment script = file("x.py", "x = 1\n", attach::Kind::Text);
    // Same bytes, same hash, different name. The store must keep one file row for both and
    // remember each entry's own name.
    attach::Attachment renamed = picture;
    renamed.Name = "again.png";

    TempDir dir;
    // A version-4 file with a conversation of its own.
    {
        RawDb raw(dir / "velmora.db");
        // Running steps up to version 4 only gives the file the layout of a version-4 program,
        // without the attachment tables. Each step is expected to set user_version itself.
        for (const store::MigrationStep& step : store::detail::MigrationSteps()) {
            if (step.version <= 4) raw.Exec(step.sql);
        }
        // The columns are named because later versions may add columns, which would make a
        // positional INSERT fail.
        raw.Exec(
            "INSERT INTO conversations (id, agent, title, created, updated) VALUES "
            "(3, 'agent-1', 'Old', 1, 2);"
            "INSERT INTO entries (conversation, position, chat_id, who, text, user_text, "
            "sequence, final, stopped, failed, reasoning) VALUES "
            "(3, 0, 'old', 'user', 'Old query', 'Old query', 0, 1, 0, 0, '');");
    }
    // Opening migrates the file to the current version. The old conversation 3 must survive that
    // migration.
    auto s = OpenOk(dir.path());
    ASSERT_TRUE(s);
    store::EntriesResult old = s->LoadEntries(3);
    ASSERT_FALSE(old.error);
    ASSERT_EQ(old.chats.size(), 1u);
    EXPECT_EQ(old.chats[0].FullText, "Old query");
    // An entry saved without files loads with a null Attachments pointer, not an empty vector.
    EXPECT_FALSE(old.chats[0].Attachments);

    Chat first = MakeChat("q1", "user", "Look", 0, true);
    first.Attachments = std::make_shared<const std::vector<attach::Attachment>>(
        std::vector<attach::Attachment>{picture, script});
    Chat second = MakeChat("q2", "user", "Again", 0, true);
    second.Attachments = std::make_shared<const std::vector<attach::Attachment>>(
        std::vector<attach::Attachment>{renamed});
    const int64_t one = s->NewConversation("agent-1", "Look").id;
    const int64_t two = s->NewConversation("agent-1", "Again").id;
    ASSERT_FALSE(s->SaveEntry(one, 0, first));
    // Saving the same entry again rewrites it in place. The counts below prove that neither the
    // files nor the links doubled.
    ASSERT_FALSE(s->SaveEntry(one, 0, first)) << "written again, nothing doubles";
    ASSERT_FALSE(s->SaveEntry(two, 0, second));
    {
        RawDb raw(dir / "velmora.db");
        // The migrated file ends at version 5.
        EXPECT_EQ(raw.Value("PRAGMA user_version"), "5");
        // There are two file rows, one per distinct hash. The renamed picture shares the picture's
        // hash.
        EXPECT_EQ(raw.Value("SELECT count(*) FROM attachments"), "2");
        // There are three links: two for the first entry's files and one for the second entry's
        // renamed picture.
        EXPECT_EQ(raw.Value("SELECT count(*) FROM entry_attachments"), "3");
    }
    // Files come back in the order they were attached, picture then script.
    store::EntriesResult loaded = s->LoadEntries(one);
    ASSERT_FALSE(loaded.error);
    ASSERT_EQ(loaded.chats.size(), 1u);
    ASSERT_TRUE(loaded.chats[0].Attachments);
    const std::vector<attach::Attachment>& back = *loaded.chats[0].Attachments;
    ASSERT_EQ(back.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const attach::Attachment& want = i == 0 ? picture : script;
        SCOPED_TRACE(want.Name);
        EXPECT_EQ(back[i].Type, want.Type);
        EXPECT_EQ(back[i].Name, want.Name);
        EXPECT_EQ(back[i].Bytes, want.Bytes);
        EXPECT_EQ(back[i].Sha256, want.Sha256);
        EXPECT_EQ(back[i].Text, want.Text);
        EXPECT_EQ(back[i].Language, want.Language);
        EXPECT_EQ(back[i].Note, want.Note);
        EXPECT_EQ(back[i].MimeType, want.MimeType);
        EXPECT_EQ(back[i].DataUrl, want.DataUrl);
        EXPECT_EQ(back[i].Width, want.Width);
        EXPECT_EQ(back[i].OriginalHeight, want.OriginalHeight);
        EXPECT_EQ(back[i].Thumbnail, want.Thumbnail);
    }
    store::EntriesResult again = s->LoadEntries(two);
    ASSERT_FALSE(again.error);
    ASSERT_TRUE(again.chats[0].Attachments);
    // The name belongs to the link, so the second conversation sees "again.png". The bytes come
    // from the single shared file row.
    EXPECT_EQ(again.chats[0].Attachments->at(0).Name, "again.png");
    EXPECT_EQ(again.chats[0].Attachments->at(0).Bytes, picture.Bytes);

    // The script goes with the only entry naming it; the picture stays while one names it.
    ASSERT_FALSE(s->DeleteEntry(one, "q1"));
    {
        RawDb raw(dir / "velmora.db");
        EXPECT_EQ(raw.Value("SELECT group_concat(sha256) FROM attachments"), picture.Sha256);
    }
    // Deleting a whole conversation also removes its links. The picture's last link goes, so both
    // tables end empty.
    ASSERT_FALSE(s->DeleteConversation(two));
    {
        RawDb raw(dir / "velmora.db");
        EXPECT_EQ(raw.Value("SELECT count(*) FROM attachments"), "0");
        EXPECT_EQ(raw.Value("SELECT count(*) FROM entry_attachments"), "0");
    }
}

// The Markdown export names each query's files: links into the folder given, each file once
// under a name unique there.
TEST(ConversationStoreExport, AttachedFilesAreLinkedIntoTheFolderOnceEach) {
    // The hashes here are short labels rather than real digests; MarkdownOf only compares them.
    // The bytes are derived from the hash, so each exported file shows which attachment it came
    // from.
    auto file = [](const std::string& name, const std::string& hash, attach::Kind kind) {
        attach::Attachment a;
        a.Type = kind;
        a.Name = name;
        a.Sha256 = hash;
        a.Bytes = "bytes of " + hash;
        return a;
    };
    Chat q1 = MakeChat("q1", "user", "Two files", 0, true);
    q1.Attachments = std::make_shared<const std::vector<attach::Attachment>>(
        std::vector<attach::Attachment>{file("a.png", "h1", attach::Kind::Picture),
                                        file("notes [1].txt", "h2", attach::Kind::Text)});
    Chat r1 = MakeChat("r1", "chatbot", "Seen", 1, true);
    Chat q2 = MakeChat("q2", "user", "Same name, other file; and the first again", 0, true);
    q2.Attachments = std::make_shared<const std::vector<attach::Attachment>>(
        std::vector<attach::Attachment>{file("a.png", "h3", attach::Kind::Picture),
                                        file("a.png", "h1", attach::Kind::Picture)});
    std::vector<store::ExportedFile> files;
    // Trace of the expected output. q1's a.png (h1) takes "chat/a.png". "notes [1].txt" has its
    // brackets escaped in the link text, but not inside the angle-bracketed target. In q2, a.png
    // with h3 finds "a.png" taken by another hash and becomes "a (2).png". The second a.png is h1
    // again and reuses "chat/a.png". Pictures use the "!" image form, text files a plain link, and
    // the reply's section has no files.
    EXPECT_EQ(store::MarkdownOf({q1, r1, q2}, "Ada", "chat", &files),
              "## You\n\nTwo files\n\n![a.png](<chat/a.png>)\n"
              "[notes \\[1\\].txt](<chat/notes [1].txt>)\n\n## Ada\n\nSeen\n\n"
              "## You\n\nSame name, other file; and the first again\n\n"
              "![a.png](<chat/a (2).png>)\n![a.png](<chat/a.png>)\n");
    // Each hash is listed once, in the order first seen, under its unique name. The repeated h1
    // adds nothing.
    EXPECT_EQ(files, (std::vector<store::ExportedFile>{{"a.png", "bytes of h1"},
                                                       {"notes [1].txt", "bytes of h2"},
                                                       {"a (2).png", "bytes of h3"}}));
    // Without a folder the files are named only.
    EXPECT_EQ(store::MarkdownOf({q1}, "Ada"), "## You\n\nTwo files\n\n📎 a.png\n📎 notes [1].txt\n");
}

TEST(ConversationStoreMigration, FromAnEmptyFileAndFromAVersion1File) {
    {
        TempDir dir;
        WriteFile(dir / "velmora.db", "");
        // An empty file is taken as a new database, not a damaged one. OpenOk also checks that
        // nothing was moved aside.
        auto s = OpenOk(dir.path());
        ASSERT_TRUE(s);
        ExpectWorks(*s);
        // The store is closed before the raw connection reads the version.
        s.reset();
        RawDb raw(dir / "velmora.db");
        EXPECT_EQ(raw.Value("PRAGMA user_version"), std::to_string(store::kSchemaVersion));
    }
    {
        TempDir dir;
        MakeVersion1File(dir / "velmora.db");
        auto s = OpenOk(dir.path());
        ASSERT_TRUE(s);
        // The version-1 data must read the same after migrating all the way to the current schema.
        ExpectVersion1Contents(*s);
        ExpectWorks(*s);
    }
}

// A reply's figures are kept with it; a file written before them keeps its entries, which come
// back without figures, and takes figures for new replies.
TEST(ConversationStoreMigration, AVersion1FileKeepsItsEntriesAndTakesReplyFigures) {
    TempDir dir;
    MakeVersion1File(dir / "velmora.db");
    Chat reply = MakeChat("r", "chatbot", "Fresh answer", 2, true);
    // The two replies' figures differ in every field, including the boolean, so a field swapped or
    // dropped in storage would show in the comparison.
    reply.Stats = completion::ReplyStats{412, false, 400, 10842};
    Chat estimated = MakeChat("e", "chatbot", "Guess", 3, true);
    estimated.Stats = completion::ReplyStats{410, true, 1250, 0};
    {
        auto s = OpenOk(dir.path());
        ASSERT_TRUE(s);
        ExpectVersion1Contents(*s);
        ASSERT_FALSE(s->SaveEntry(7, 2, reply));
        ASSERT_FALSE(s->SaveEntry(7, 3, estimated));
    }
    {
        RawDb raw(dir / "velmora.db");
        EXPECT_EQ(raw.Value("PRAGMA user_version"), std::to_string(store::kSchemaVersion));
        // Exactly the two pre-migration entries lack figures. Both new replies were stored with
        // theirs.
        EXPECT_EQ(raw.Value("SELECT count(*) FROM entries WHERE stats IS NULL"), "2");
        // A value this program cannot read is no figure, not a failure.
        raw.Exec(
            "INSERT INTO entries (conversation, position, chat_id, who, text, user_text, "
            "sequence, final, stopped, failed, reasoning, stats) VALUES (7, 4, 'x', 'chatbot', "
            "'X', 'X', 1, 1, 0, 0, '', '{\"tokens\": \"many\"}')");
    }
    auto s = OpenOk(dir.path());
    ASSERT_TRUE(s);
    store::EntriesResult e = s->LoadEntries(7);
    ASSERT_FALSE(e.error) << *e.error;
    // Five entries in all: the two old ones, the two new replies, and the raw row.
    ASSERT_EQ(e.chats.size(), 5u);
    EXPECT_FALSE(e.chats[0].Stats || e.chats[1].Stats);
    // Whole-Chat equality proves every figure came back as written.
    EXPECT_EQ(e.chats[2], reply);
    EXPECT_EQ(e.chats[3], estimated);
    EXPECT_EQ(e.chats[4].FullText, "X");
    EXPECT_FALSE(e.chats[4].Stats);
}

TEST(ConversationStoreMigration, ANextStepRunsOnceAndAFailingStepChangesNothing) {
    // A copy of the real first step. The cases below pair it with a made-up version-2 step.
    const store::MigrationStep v1 = store::detail::MigrationSteps().at(0);
    struct Case {
        const char* name;
        store::MigrationStep next;
        // ok says whether Migrate should succeed and leave the file at version 2.
        bool ok;
    } cases[] = {
        {"adds a column",
         {2,
          "ALTER TABLE conversations ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0;"
          "PRAGMA user_version = 2;"},
         true},
        {"fails half-way",
         {2,
          "ALTER TABLE conversations ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0;"
          "INSERT INTO no_such_table VALUES (1);"
          "PRAGMA user_version = 2;"},
         false},
        {"forgets its number",
         {2, "ALTER TABLE conversations ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0;"},
         false},
    };
    // Each case needs a file of its own, since a successful step changes the schema for good.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        MakeVersion1File(dir / "velmora.db");
        RawDb raw(dir / "velmora.db");
        // Migrate is called directly on the test's connection with a custom step list. The result
        // is an empty Error on success.
        util::Error err = store::detail::Migrate(raw.get(), {v1, c.next});
        EXPECT_EQ(!err, c.ok) << (err ? *err : "");
        // Both failing cases must leave the file at version 1. That includes the case whose ALTER
        // had already run before the failing INSERT, so a step's statements are rolled back as a
        // whole.
        EXPECT_EQ(raw.Value("PRAGMA user_version"), c.ok ? "2" : "1");
        // The pinned column exists only after success. A step that never set user_version also
        // leaves no column behind.
        EXPECT_EQ(raw.Value("SELECT count(*) FROM pragma_table_info('conversations') "
                            "WHERE name = 'pinned'"),
                  c.ok ? "1" : "0");
        // The entries are untouched in every case, and in position order.
        EXPECT_EQ(raw.Value("SELECT group_concat(chat_id) FROM "
                            "(SELECT chat_id FROM entries ORDER BY position)"),
                  "q,a");
        if (c.ok) {
            // Already there: nothing runs again.
            EXPECT_FALSE(store::detail::Migrate(raw.get(), {v1, c.next}));
            EXPECT_EQ(raw.Value("PRAGMA user_version"), "2");
            // A program that knows version 1 only refuses the file.
            EXPECT_TRUE(store::detail::Migrate(raw.get(), {v1}));
        }
    }
}

std::string RandomBytes(size_t n) {
    // The fixed seed makes the bytes the same on every run. Two calls with the same n return
    // identical strings.
    std::mt19937 gen(42);
    std::string out(n, '\0');
    // Only the low eight bits of each generated number are kept, one byte per character.
    for (char& ch : out) ch = static_cast<char>(gen() & 0xff);
    return out;
}

// A file with enough entries to span many pages.
void MakeBigFile(const std::string& folder) {
    auto s = OpenOk(folder);
    ASSERT_TRUE(s);
    store::IdResult id = s->NewConversation("agent-1", "Big");
    ASSERT_FALSE(id.error);
    // 200 entries of 3000 characters make roughly 600 KB, so the file spans many pages. The letter
    // cycles through the alphabet by i % 26.
    for (int i = 0; i < 200; ++i) {
        Chat c =
            MakeChat("c" + std::to_string(i), "chatbot", std::string(3000, 'a' + i % 26), i, true);
        ASSERT_FALSE(s->SaveEntry(id.id, i, c));
    }
}

// The logger is reset before and after each test. A log file opened by one test therefore does not
// leak into the next.
class ConversationStoreFaults : public ::testing::Test {
  protected:
    void SetUp() override { util::ResetLoggerForTest(); }
    void TearDown() override { util::ResetLoggerForTest(); }
};

TEST_F(ConversationStoreFaults, ADamagedFileIsMovedAsideAndAFreshOneWorks) {
    struct Case {
        const char* name;
        // make builds the damaged file in the given folder before the store opens it.
        std::function<void(const std::string& folder)> make;
        // What the console line gives as the reason.
        const char* reason;
    } cases[] = {
        {"random bytes",
         [](const std::string& folder) { WriteFile(folder + "/velmora.db", RandomBytes(8192)); },
         "file is not a database"},
        {"random bytes after a database header",
         [](const std::string& folder) {
             // The 16-byte string includes its trailing NUL, so the file begins with the exact
             // header SQLite checks. Only what follows is noise.
             WriteFile(folder + "/velmora.db",
                       std::string("SQLite format 3\0", 16) + RandomBytes(8192));
         },
         "file is not a database"},
        {"truncated",
         [](const std::string& folder) {
             MakeBigFile(folder);
             std::string db = folder + "/velmora.db";
             // After the store closes, all pages must be in the main file. Otherwise halving it
             // might leave the database whole through the -wal, and the damage would not show.
             ASSERT_FALSE(fs::exists(db + "-wal") && fs::file_size(db + "-wal") > 0);
             // Cutting the file in half removes pages the header still counts.
             fs::resize_file(db, fs::file_size(db) / 2);
         },
         "database disk image is malformed"},
        {"pages in the middle overwritten",
         [](const std::string& folder) {
             // The first page, which opening reads, stays sound: the quick check finds it.
             MakeBigFile(folder);
             std::string db = folder + "/velmora.db";
             std::string bytes = ReadAll(db);
             // The file must be over 40000 bytes, so the noise, written from the middle on, stays
             // away from the first page.
             ASSERT_GT(bytes.size(), 40000u);
             std::string noise = RandomBytes(16384);
             // 16384 random bytes replace what starts at the halfway point.
             bytes.replace(bytes.size() / 2, noise.size(), noise);
             WriteFile(db, bytes);
         },
         "quick check"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        TempDir logDir;
        c.make(dir.path());
        // An ASSERT inside make only returns from the lambda. Checking here stops the test instead
        // of opening a file that was never properly built.
        if (testing::Test::HasFatalFailure()) return;
        // The old file and its -wal are read before Open, so the moved copies can be compared byte
        // for byte.
        const std::string before = ReadAll(dir / "velmora.db");
        const bool hadWal = fs::exists(dir / "velmora.db-wal");
        const std::string walBefore = ReadAll(dir / "velmora.db-wal");
        // The log goes to its own temporary folder and the console is captured. Both are checked
        // for the line that tells where the file went.
        util::CreateLog(logDir.path());
        testsupport::OutputCapture out;
        store::OpenResult r = ConversationStore::Open(dir.path());
        // The console capture is finished before the log file is closed, so both hold what Open
        // wrote.
        std::string console = out.Finish();
        util::CloseLogFile();
        // A damaged file is not an error for the caller. Open moves it aside and returns a working
        // store.
        ASSERT_FALSE(r.error) << *r.error;
        ASSERT_TRUE(r.store);

        // The old file, byte for byte, under its dated name.
        EXPECT_TRUE(std::regex_match(
            r.movedAside, std::regex(".*/velmora\\.db\\.broken-[0-9]{8}-[0-9]{6}(-[0-9]+)?")))
            << r.movedAside;
        EXPECT_EQ(ReadAll(r.movedAside), before);
        if (hadWal) {
            // A -wal that existed moves along with the file, under the same name plus "-wal".
            EXPECT_EQ(ReadAll(r.movedAside + "-wal"), walBefore);
        }

        // One red console line and a log line tell where it went.
        std::string expected = "moved to " + r.movedAside;
        // The console line must carry the red colour code from util::colors, the new path, and the
        // SQLite reason the case names.
        EXPECT_NE(console.find(std::string(util::Red)), std::string::npos) << console;
        EXPECT_NE(console.find(expected), std::string::npos) << console;
        EXPECT_NE(console.find(c.reason), std::string::npos) << console;
        EXPECT_NE(ReadAll(logDir / "velmora.log").find(expected), std::string::npos);

        // Nothing of the old file shows through in the fresh one.
        EXPECT_EQ(r.store->LatestConversation("agent-1").id, std::nullopt);
        ExpectWorks(*r.store);
        r.store.reset();
        // The fresh file is a sound one: it opens again without being moved.
        auto again = OpenOk(dir.path());
        ASSERT_TRUE(again);
        EXPECT_EQ(again->ListConversations("agent-x").conversations.size(), 1u);
    }
}

// A file a newer program wrote is that program's: after a downgrade, or beside a newer copy
// still running. It stays where it is, unchanged, and the conversations stay in memory.
TEST_F(ConversationStoreFaults, ANewerVersionsFileIsLeftAsItIs) {
    // One above the newest version this program knows, so Open must refuse the file rather than
    // migrate it.
    const int newer = store::kSchemaVersion + 1;
    const std::string setVersion = "PRAGMA user_version = " + std::to_string(newer);
    struct Case {
        const char* name;
        // Makes the file; returns the newer program's connection when it is still running.
        std::function<std::unique_ptr<RawDb>(const std::string& folder)> make;
    } cases[] = {
        {"closed",
         [&](const std::string& folder) {
             // The connection's default journal mode leaves no -wal behind, so this case checks
             // the main file alone.
             RawDb raw(folder + "/velmora.db");
             raw.Exec("CREATE TABLE future (x); INSERT INTO future VALUES ('kept');" + setVersion);
             return std::unique_ptr<RawDb>();
         }},
        {"ended without closing, its last writes still in the -wal",
         [&](const std::string& folder) {
             // The files are copied while its connection is open.
             TempDir elsewhere;
             RawDb raw(elsewhere / "velmora.db");
             // With automatic checkpoints off, every write stays in the -wal. Copying the three
             // files while the connection is still open gives a folder as a program would leave it
             // if it ended without closing.
             raw.Exec(
                 "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                 "CREATE TABLE future (x); INSERT INTO future VALUES ('kept');" +
                 setVersion);
             for (const char* name : {"velmora.db", "velmora.db-wal", "velmora.db-shm"})
                 fs::copy_file(elsewhere / name, folder + "/" + name);
             return std::unique_ptr<RawDb>();
         }},
        {"still running",
         [&](const std::string& folder) {
             // The connection is kept open for the whole case, as another copy of the program
             // would hold it.
             auto raw = std::make_unique<RawDb>(folder + "/velmora.db");
             raw->Exec(
                 "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                 "CREATE TABLE future (x); INSERT INTO future VALUES ('kept');" +
                 setVersion);
             return raw;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::unique_ptr<RawDb> running = c.make(dir.path());
        const std::string db = dir / "velmora.db";
        const std::string before = ReadAll(db);
        // The modification time catches a write even when it changed no bytes.
        const auto mtimeBefore = fs::last_write_time(db);
        const bool hadWal = fs::exists(db + "-wal");
        const std::string walBefore = ReadAll(db + "-wal");

        store::OpenResult r = ConversationStore::Open(dir.path());
        // Unlike a damaged file, a newer file is an error for the caller, with no store and
        // nothing moved aside.
        ASSERT_TRUE(r.error);
        EXPECT_EQ(*r.error, "database " + db +
                                ": written by a newer version of Velmora (schema "
                                "version " +
                                std::to_string(newer) + "); the file is left as it is");
        EXPECT_FALSE(r.store);
        EXPECT_EQ(r.movedAside, "");

        // Nothing moved, nothing written.
        std::vector<std::string> names;
        // The folder must hold exactly what make left: no moved-aside copy and no -wal or -shm
        // that Open itself created.
        for (const auto& entry : fs::directory_iterator(dir.path()))
            names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        std::vector<std::string> expected = {"velmora.db"};
        // The two WAL cases also have their -wal and -shm, and these must stay.
        if (hadWal) expected = {"velmora.db", "velmora.db-shm", "velmora.db-wal"};
        EXPECT_EQ(names, expected);
        EXPECT_EQ(ReadAll(db), before);
        EXPECT_EQ(fs::last_write_time(db), mtimeBefore);
        if (hadWal) {
            EXPECT_EQ(ReadAll(db + "-wal"), walBefore);
        }

        // The newer program's data is all there, for it and for anyone who reads the file.
        if (running) {
            EXPECT_EQ(running->Value("SELECT x FROM future"), "kept");
            running->Exec("INSERT INTO future VALUES ('after')");
            EXPECT_EQ(running->Value("SELECT count(*) FROM future"), "2");
        }
        // The running connection is closed before a new raw connection checks that the version and
        // the data are intact.
        running.reset();
        RawDb raw(db);
        EXPECT_EQ(raw.Value("PRAGMA user_version"), std::to_string(newer));
        EXPECT_EQ(raw.Value("SELECT x FROM future LIMIT 1"), "kept");
    }
}

// The conversations are the owner's alone: the folder (also one an earlier version left open
// to others) and the database with its -wal and -shm, a new one and the fresh one made after
// a damaged file was moved aside.
TEST_F(ConversationStoreFaults, TheFolderAndTheFilesAreTheOwnersAlone) {
    struct Case {
        const char* name;
        std::function<void(const std::string& folder)> make;
    } cases[] = {
        {"a new file", [](const std::string&) {}},
        {"after a damaged file",
         [](const std::string& folder) { WriteFile(folder + "/velmora.db", RandomBytes(4096)); }},
    };
    // What a desktop session's usual umask would give otherwise.
    const mode_t savedMask = ::umask(022);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The folder starts readable by others, as an earlier version might have left it. Open
        // must narrow it to 0700.
        fs::permissions(dir.path(), fs::perms(0755));
        c.make(dir.path());
        // This swallows the console line the damaged case prints.
        testsupport::OutputCapture quiet;
        store::OpenResult r = ConversationStore::Open(dir.path());
        ASSERT_FALSE(r.error) << *r.error;
        ASSERT_TRUE(r.store);
        ExpectWorks(*r.store);
        // Only the permission bits are compared: 0700 for the folder.
        EXPECT_EQ(fs::status(dir.path()).permissions() & fs::perms::mask, fs::perms(0700));
        // All three files must exist while the store is open, and each must be 0600 in both cases,
        // including the fresh file made after moving the damaged one aside.
        for (const char* name : {"velmora.db", "velmora.db-wal", "velmora.db-shm"}) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(fs::exists(dir / name));
            EXPECT_EQ(fs::status(dir / name).permissions() & fs::perms::mask, fs::perms(0600));
        }
    }
    ::umask(savedMask);
}

TEST_F(ConversationStoreFaults, TwoDamagedFilesInOneSecondGetTwoNames) {
    TempDir dir;
    testsupport::OutputCapture out;
    WriteFile(dir / "velmora.db", RandomBytes(4096));
    store::OpenResult first = ConversationStore::Open(dir.path());
    ASSERT_FALSE(first.error);
    // The first store is closed before its fresh file is overwritten with new noise.
    first.store.reset();
    WriteFile(dir / "velmora.db", RandomBytes(5000));
    store::OpenResult second = ConversationStore::Open(dir.path());
    ASSERT_FALSE(second.error);
    // Both files are moved aside within the same second, so the second name needs the numeric
    // suffix to be distinct.
    EXPECT_NE(first.movedAside, second.movedAside);
    // The sizes, 4096 and 5000, show that each moved file is the one written for it.
    EXPECT_EQ(ReadAll(first.movedAside).size(), 4096u);
    EXPECT_EQ(ReadAll(second.movedAside).size(), 5000u);
}

TEST_F(ConversationStoreFaults, AFolderThatCannotHoldTheFileIsAnErrorValue) {
    {
        SCOPED_TRACE("velmora.db is a folder");
        TempDir dir;
        // A directory in place of the database file cannot be opened. Open reports an error and
        // leaves the directory where it is.
        fs::create_directory(dir / "velmora.db");
        store::OpenResult r = ConversationStore::Open(dir.path());
        EXPECT_TRUE(r.error);
        EXPECT_FALSE(r.store);
        EXPECT_TRUE(fs::is_directory(dir / "velmora.db"));
    }
    {
        SCOPED_TRACE("no such folder");
        TempDir dir;
        // The folder does not exist, and Open must return an error value rather than a store.
        store::OpenResult r = ConversationStore::Open(dir / "missing");
        EXPECT_TRUE(r.error);
        EXPECT_FALSE(r.store);
    }
}

TEST_F(ConversationStoreFaults, AReadOnlyFolderIsAnErrorValue) {
    {
        // Root writes into a read-only folder all the same; the write-refused case below
        // covers root through a file size limit instead.
        if (::geteuid() == 0) {
            // For root, write permission checks do not apply, so this case would not fail. The
            // file-size test covers root instead.
            GTEST_SKIP() << "running as root, where a read-only folder stays writable";
        }
        TempDir dir;
        // Owner read and execute only: the folder can be listed but nothing can be created in it.
        fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
        store::OpenResult r = ConversationStore::Open(dir.path());
        // Write permission is restored before any check, so TempDir can remove the folder whatever
        // the checks find.
        fs::permissions(dir.path(), fs::perms::owner_all);
        EXPECT_TRUE(r.error);
        EXPECT_FALSE(r.store);
    }
}

// Writes past a file size limit fail as they do on a full disk (EFBIG instead of ENOSPC), for
// root too. The limit is the process's own, lifted before the test ends.
class FileSizeLimit {
  public:
    // SIGXFSZ is ignored so that a write past the limit fails with EFBIG instead of ending the
    // process. Only the soft limit changes, and ok() reports whether setrlimit accepted it.
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        oldHandler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit lim = saved_;
        lim.rlim_cur = bytes;
        ok_ = setrlimit(RLIMIT_FSIZE, &lim) == 0;
    }
    ~FileSizeLimit() { Lift(); }
    bool ok() const { return ok_; }
    // Lift restores the saved limit and the old signal handler once. The destructor's later call
    // then does nothing.
    void Lift() {
        if (lifted_) return;
        lifted_ = true;
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, oldHandler_);
    }

  private:
    rlimit saved_{};
    sighandler_t oldHandler_ = SIG_DFL;
    bool ok_ = false;
    bool lifted_ = false;
};

TEST_F(ConversationStoreFaults, AWriteTheDiskRefusesIsAnErrorAndTheStoreWorksOn) {
    TempDir dir;
    auto s = OpenOk(dir.path());
    ASSERT_TRUE(s);
    store::IdResult id = s->NewConversation("agent-1", "Kept");
    ASSERT_FALSE(id.error);
    Chat kept = MakeChat("k", "user", "kept", 0, true);
    // This entry is saved before the limit, so it must survive the failed writes that follow.
    ASSERT_FALSE(s->SaveEntry(id.id, 0, kept));
    {
        // Far below what the write-ahead log already holds: every write must grow a file
        // past it.
        FileSizeLimit limit(512);
        ASSERT_TRUE(limit.ok());
        // 200000 characters is far past the 512-byte limit, so the write must grow a file past it
        // and fail.
        Chat big = MakeChat("b", "chatbot", std::string(200000, 'x'), 1, false);
        util::Error saveErr = s->SaveEntry(id.id, 1, big);
        // A 200000-character title makes NewConversation fail as well, so no conversation row is
        // added.
        store::IdResult newErr = s->NewConversation("agent-1", std::string(200000, 't'));
        // The limit is lifted before any expectation, so nothing else the test writes meets it.
        limit.Lift();
        EXPECT_TRUE(saveErr);
        EXPECT_TRUE(newErr.error);
    }
    // Nothing half-written, and the store writes again once the disk has room.
    store::EntriesResult e = s->LoadEntries(id.id);
    ASSERT_FALSE(e.error) << *e.error;
    // The failed save left no partial entry: only the kept one loads.
    EXPECT_EQ(e.chats, std::vector<Chat>{kept});
    // Still one conversation, so the failed NewConversation added no row.
    EXPECT_EQ(s->ListConversations("agent-1").conversations.size(), 1u);
    ExpectWorks(*s);
}

TEST(ConversationStore, SavesUpdatesAndLoadsEntriesInPositionOrder) {
    TempDir dir;
    FakeClock clock;
    auto s = OpenOk(dir.path(), clock.clock());
    ASSERT_TRUE(s);
    store::IdResult id = s->NewConversation("agent-1", "Hi");
    ASSERT_FALSE(id.error);

    Chat query = MakeChat("q", "user", "Hi", 0, true);
    Chat note = MakeChat("n", "system", "A note", 2, true);
    // Out of order on purpose: positions, not saving order, decide.
    ASSERT_FALSE(s->SaveEntry(id.id, 2, note));
    ASSERT_FALSE(s->SaveEntry(id.id, 0, query));

    // A streaming reply, saved as it grows and once more when it ends.
    Chat reply = MakeChat("r", "chatbot", "Hel", 1, false);
    reply.UserText = "";
    *clock.now = 1100;
    ASSERT_FALSE(s->SaveEntry(id.id, 1, reply));
    // The unfinished reply loads between the query and the note, with IsEnd still false.
    EXPECT_EQ(s->LoadEntries(id.id).chats, (std::vector<Chat>{query, reply, note}));

    reply.FullText = "Hello there";
    reply.Reasoning = "greet back";
    reply.IsEnd = true;
    reply.Stopped = true;
    reply.Failed = true;
    // Every field of the entry changes. Saving again at position 1 under the same chat ID replaces
    // the stored entry whole, as the equality below shows.
    reply.Sequence = 5;
    *clock.now = 1200;
    ASSERT_FALSE(s->SaveEntry(id.id, 1, reply));
    store::EntriesResult e = s->LoadEntries(id.id);
    ASSERT_FALSE(e.error);
    EXPECT_EQ(e.chats, (std::vector<Chat>{query, reply, note}));
    // created stays 1000, and updated is the time of the last save, 1200.
    EXPECT_EQ(s->ListConversations("agent-1").conversations,
              (std::vector<ConversationInfo>{{id.id, "Hi", 1000, 1200}}));

    // A chat ID is per conversation: the same ID elsewhere is another entry.
    store::IdResult other = s->NewConversation("agent-1", "Other");
    // The same chat ID "q" in another conversation is a separate entry. The first conversation
    // keeps its three.
    ASSERT_FALSE(s->SaveEntry(other.id, 0, query));
    EXPECT_EQ(s->LoadEntries(id.id).chats.size(), 3u);
    EXPECT_EQ(s->LoadEntries(other.id).chats, std::vector<Chat>{query});

    // An unknown conversation takes nothing.
    EXPECT_TRUE(s->SaveEntry(other.id + 100, 0, query));
    EXPECT_EQ(s->LoadEntries(other.id + 100).chats, std::vector<Chat>{});
    EXPECT_FALSE(s->LoadEntries(other.id + 100).error);
}

TEST(ConversationStore, ListsEachAgentsConversationsNewestFirst) {
    TempDir dir;
    FakeClock clock;
    auto s = OpenOk(dir.path(), clock.clock());
    ASSERT_TRUE(s);
    // An agent with no conversations has no latest one, and that is not an error.
    EXPECT_EQ(s->LatestConversation("agent-1").id, std::nullopt);
    EXPECT_FALSE(s->LatestConversation("agent-1").error);

    int64_t a = s->NewConversation("agent-1", "First").id;
    *clock.now = 1010;
    int64_t b = s->NewConversation("agent-1", "Second").id;
    *clock.now = 1020;
    int64_t other = s->NewConversation("agent-2", "Elsewhere").id;
    // Same second as b: the one made later comes first.
    *clock.now = 1010;
    int64_t c = s->NewConversation("agent-1", "Third").id;

    EXPECT_EQ(s->ListConversations("agent-1").conversations,
              (std::vector<ConversationInfo>{
                  {c, "Third", 1010, 1010}, {b, "Second", 1010, 1010}, {a, "First", 1000, 1000}}));
    EXPECT_EQ(s->LatestConversation("agent-1").id, c);
    EXPECT_EQ(s->LatestConversation("agent-2").id, other);

    // A new entry brings the oldest one to the top.
    *clock.now = 1030;
    ASSERT_FALSE(s->SaveEntry(a, 0, MakeChat("x", "user", "again", 0, true)));
    store::ListResult l = s->ListConversations("agent-1");
    ASSERT_EQ(l.conversations.size(), 3u);
    EXPECT_EQ(l.conversations[0], (ConversationInfo{a, "First", 1000, 1030}));
    EXPECT_EQ(l.conversations[1].Id, c);
    EXPECT_EQ(l.conversations[2].Id, b);
    EXPECT_EQ(s->LatestConversation("agent-1").id, a);
    // An unknown agent gets an empty list.
    EXPECT_EQ(s->ListConversations("agent-3").conversations, std::vector<ConversationInfo>{});
}

TEST(ConversationStore, DeletesAConversationWithItsEntriesOnly) {
    TempDir dir;
    auto s = OpenOk(dir.path());
    ASSERT_TRUE(s);
    int64_t gone = s->NewConversation("agent-1", "Gone").id;
    int64_t kept = s->NewConversation("agent-1", "Kept").id;
    for (int i = 0; i < 3; ++i) {
        Chat c = MakeChat("e" + std::to_string(i), "user", "text", i, true);
        ASSERT_FALSE(s->SaveEntry(gone, i, c));
        ASSERT_FALSE(s->SaveEntry(kept, i, c));
    }
    ASSERT_FALSE(s->DeleteConversation(gone));
    EXPECT_EQ(s->LoadEntries(gone).chats, std::vector<Chat>{});
    EXPECT_EQ(s->LoadEntries(kept).chats.size(), 3u);
    store::ListResult l = s->ListConversations("agent-1");
    ASSERT_EQ(l.conversations.size(), 1u);
    EXPECT_EQ(l.conversations[0].Id, kept);
    // Gone means gone: no entry rows are left behind, and it takes no new ones.
    {
        RawDb raw(dir / "velmora.db");
        // The raw connection confirms that the deleted conversation's entries are gone from disk,
        // not just hidden.
        EXPECT_EQ(
            raw.Value("SELECT count(*) FROM entries WHERE conversation = " + std::to_string(gone)),
            "0");
    }
    // A deleted conversation takes no new entries: SaveEntry returns an error.
    EXPECT_TRUE(s->SaveEntry(gone, 0, MakeChat("late", "chatbot", "late", 9, true)));
    // Deleting it again is no error.
    EXPECT_FALSE(s->DeleteConversation(gone));
}

TEST(ConversationStore, ExportsMarkdownWithUserAndAgentSections) {
    TempDir dir;
    auto s = OpenOk(dir.path());
    ASSERT_TRUE(s);
    int64_t id = s->NewConversation("agent-1", "Hello").id;
    // For a user entry the export writes UserText ("Hello"), not the expanded FullText.
    Chat query = MakeChat("1", "user", "expanded text", 0, true);
    query.UserText = "Hello";
    Chat refusal = MakeChat("2", "system", "The query is too long", 1, true);
    Chat reply = MakeChat("3", "chatbot", "Hi there\n\n", 2, true);
    reply.UserText = "";
    reply.Reasoning = "not exported";
    Chat second = MakeChat("4", "user", "Two\nlines", 3, true);
    Chat answer = MakeChat("5", "chatbot", "Done", 4, true);
    // Each entry is saved at its sequence number, so positions run 0 to 4.
    for (const Chat& c : {query, refusal, reply, second, answer})
        ASSERT_FALSE(s->SaveEntry(id, c.Sequence, c));

    store::TextResult md = s->ExportMarkdown(id, "Ada");
    ASSERT_FALSE(md.error);
    // Trace of the expected output. The system refusal is left out. The reply's trailing blank
    // lines shrink to the usual single blank line. Reasoning is not written. Each agent section is
    // headed by the name given, and the text ends with one newline.
    EXPECT_EQ(md.text,
              "## You\n\nHello\n\n"
              "## Ada\n\nHi there\n\n"
              "## You\n\nTwo\nlines\n\n"
              "## Ada\n\nDone\n");

    int64_t empty = s->NewConversation("agent-1", "Empty").id;
    ASSERT_FALSE(s->SaveEntry(empty, 0, refusal));
    // A conversation holding only a system entry exports as empty text.
    EXPECT_EQ(s->ExportMarkdown(empty, "Ada").text, "");
}

// A tool call's row is an entry like any other: it comes back exactly as it was written, on
// the shown path between its query and its reply, and the export gives it a small section of
// its own.
TEST(ConversationStore, AToolCallsRowIsStoredRestoredAndExported) {
    TempDir dir;
    auto s = OpenOk(dir.path());
    ASSERT_TRUE(s);
    const int64_t id = s->NewConversation("agent-1", "Sum").id;
    Chat query = MakeChat("q", "user", "What is 2 + 3?", 0, true);
    completion::ToolCallReport report;
    report.ReplyID = "r";
    // The call is its ID, its full tool name and its JSON arguments. The row's text is built from
    // these by ToolRowChat.
    report.Call = {"call_a", "calc__add", "{\"a\": 2, \"b\": 3}"};
    report.Status = completion::ToolCallReport::State::Failed;
    report.Text = "calc did not answer tools/call within 1 s";
    Chat row = completion::ToolRowChat(report, "calc", "add");
    Chat reply = MakeChat("r", "chatbot", "I could not add them.", 1, true);
    ASSERT_FALSE(s->SaveEntry(id, 0, query));
    // The fourth argument names the entry this one follows. The shown path is therefore q, then
    // the tool row, then the reply.
    ASSERT_FALSE(s->SaveEntry(id, 1, row, std::string("q")));
    ASSERT_FALSE(s->SaveEntry(id, 2, reply, std::string(row.ID), true));

    store::EntriesResult loaded = s->LoadEntries(id);
    ASSERT_FALSE(loaded.error);
    ASSERT_EQ(loaded.chats.size(), 3u);
    // No entry has another version, so nothing comes back hidden.
    EXPECT_TRUE(loaded.hidden.empty());
    Chat stored = row;
    stored.Icon.clear();  // the look is the list's, not the store's
    EXPECT_EQ(loaded.chats[1], stored);
    // ReadToolRow parses the stored row back into its parts, so the row alone is enough to rebuild
    // what the list shows.
    const auto back = completion::ReadToolRow(loaded.chats[1]);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, (completion::ToolRow{"calc", "add", "calc__add", "{\"a\": 2, \"b\": 3}",
                                          "failed", "calc did not answer tools/call within 1 s"}));
    EXPECT_TRUE(loaded.chats[1].Failed);

    store::TextResult md = s->ExportMarkdown(id, "Ada");
    ASSERT_FALSE(md.error);
    // The tool row becomes a level-three heading with server, tool and status. Its arguments go in
    // a json fence and its error text in a plain fence. The user and agent sections are as usual.
    EXPECT_EQ(md.text,
              "## You\n\nWhat is 2 + 3?\n\n"
              "### 🔧 calc › add (failed)\n\nArguments:\n\n```json\n{\"a\": 2, \"b\": 3}\n```\n"
              "\nError:\n\n```\ncalc did not answer tools/call within 1 s\n```\n\n"
              "## Ada\n\nI could not add them.\n");
}

TEST(ConversationStore, TextsWithQuotesAndNulsRoundTripExactly) {
    TempDir dir;
    using namespace std::string_literals;
    // The s suffix keeps the embedded NUL bytes that a C-string literal would end at. The string
    // mixes quotes, SQL and parameter-like text, which must be stored as data.
    const std::string nasty =
        "it's \"quoted\"; DROP TABLE entries; --\0after"s + "\0"s + "\xe2\x9c\x93 ?1 ?2 '";
    // The check proves that both NULs survived into the string.
    ASSERT_EQ(std::count(nasty.begin(), nasty.end(), '\0'), 2);
    const std::string agent = "agent'); DELETE FROM conversations; --\0x"s;
    int64_t id = 0;
    Chat c;
    // The NUL is written "\000" so that the '1' after it is not taken into the octal escape.
    c.ID = "id'\"\0001"s;
    c.From = "chatbot";
    c.FullText = nasty + "full";
    c.UserText = nasty + "user";
    c.Reasoning = nasty + "reasoning";
    // A negative sequence must round-trip unchanged.
    c.Sequence = -3;
    {
        auto s = OpenOk(dir.path());
        ASSERT_TRUE(s);
        id = s->NewConversation(agent, nasty).id;
        ASSERT_FALSE(s->SaveEntry(id, 0, c));
        // An agent ID that differs only after the NUL is another agent.
        EXPECT_EQ(s->LatestConversation(agent.substr(0, agent.size() - 1)).id, std::nullopt);
    }
    auto s = OpenOk(dir.path());
    ASSERT_TRUE(s);
    store::ListResult l = s->ListConversations(agent);
    ASSERT_EQ(l.conversations.size(), 1u);
    // nasty contains no newline, so the whole string becomes the title.
    EXPECT_EQ(l.conversations[0].Title, nasty);
    EXPECT_EQ(s->LoadEntries(id).chats, std::vector<Chat>{c});
}

TEST(ConversationStore, WritersAndReadersOnSeveralThreads) {
    TempDir dir;
    auto s = OpenOk(dir.path());
    ASSERT_TRUE(s);
    constexpr int kThreads = 3;
    constexpr int kEntries = 40;
    std::vector<int64_t> ids;
    for (int t = 0; t < kThreads; ++t) ids.push_back(s->NewConversation("agent-1", "T").id);
    std::vector<std::thread> threads;
    // There is one error slot per writer, one for the reader and one for the searcher. Each thread
    // writes only its own slot, and each loop stops at its first error.
    std::vector<util::Error> errors(kThreads + 2);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEntries && !errors[t]; ++i) {
                Chat c = MakeChat("c" + std::to_string(i), "user", std::to_string(i), i, true);
                errors[t] = s->SaveEntry(ids[t], i, c);
            }
        });
    }
    // This reader lists and loads while the writers run. A failing list skips the load.
    threads.emplace_back([&] {
        for (int i = 0; i < kEntries && !errors[kThreads]; ++i) {
            errors[kThreads] = s->ListConversations("agent-1").error;
            if (!errors[kThreads]) errors[kThreads] = s->LoadEntries(ids[0]).error;
        }
    });
    // Searches on their own connection while the index changes under them.
    threads.emplace_back([&] {
        for (int i = 0; i < kEntries && !errors[kThreads + 1]; ++i)
            errors[kThreads + 1] = s->Search(std::to_string(i)).error;
    });
    for (std::thread& th : threads) th.join();
    // The streamed *err is only evaluated when a slot holds an error.
    for (const util::Error& err : errors) EXPECT_FALSE(err) << *err;
    store::SearchResult last = s->Search("39");
    ASSERT_FALSE(last.error);
    // The texts run from "0" to "39", and only each writer's last entry has a word starting with
    // "39". That gives one hit per conversation, three in all.
    EXPECT_EQ(last.hits.size(), static_cast<size_t>(kThreads));
    for (int64_t id : ids) {
        std::vector<Chat> chats = s->LoadEntries(id).chats;
        ASSERT_EQ(chats.size(), static_cast<size_t>(kEntries));
        // Every writer's 40 entries are there, in position order.
        for (int i = 0; i < kEntries; ++i) EXPECT_EQ(chats[i].FullText, std::to_string(i));
    }
}

TEST(ConversationStore, ACheckpointCutsTheLogOfALongReplyBackToTheLimit) {
    TempDir dir;
    auto s = OpenOk(dir.path());
    ASSERT_TRUE(s);
    const std::string wal = s->Path() + "-wal";
    int64_t id = s->NewConversation("agent-1", "long").id;
    ASSERT_FALSE(s->SaveEntry(id, 0, MakeChat("q", "user", "tell me everything", 0, true)));
    // EntryWrites counts the entry writes that succeeded. The count is compared from here on.
    const uint64_t writesBefore = s->EntryWrites();
    // A reply rewritten whole as it grows, then once more when it ends.
    std::string text;
    for (int step = 1; step <= 3; ++step) {
        // Each step appends 2 MiB, so the third and final write stores 6 MiB. Only the third write
        // marks the reply as ended.
        text += std::string(2 * 1024 * 1024, static_cast<char>('a' + step));
        ASSERT_FALSE(s->SaveEntry(id, 1, MakeChat("r", "chatbot", text, 1, step == 3)));
    }
    // Three rewrites of the same entry count as three writes.
    EXPECT_EQ(s->EntryWrites(), writesBefore + 3);
    // The last transaction alone is larger than the limit, so the log is too.
    ASSERT_GT(static_cast<int64_t>(fs::file_size(wal)), store::kJournalSizeLimit);

    // Checkpoint copies the log into the database file and cuts the -wal back to at most
    // kJournalSizeLimit bytes.
    EXPECT_FALSE(s->Checkpoint());
    EXPECT_LE(static_cast<int64_t>(fs::file_size(wal)), store::kJournalSizeLimit);
    // Everything is in the file: a connection of the test's own, reading it, sees the reply.
    RawDb raw(s->Path());
    // The text is single-byte characters, so SQLite's length() equals the string's size.
    EXPECT_EQ(raw.Value("SELECT length(text) FROM entries WHERE chat_id = 'r'"),
              std::to_string(text.size()));
    std::vector<Chat> chats = s->LoadEntries(id).chats;
    ASSERT_EQ(chats.size(), 2u);
    EXPECT_EQ(chats[1].FullText, text);
    EXPECT_TRUE(chats[1].IsEnd);
    // A refused write is not counted.
    EXPECT_TRUE(s->SaveEntry(id + 100, 0, MakeChat("x", "user", "x", 0, true)));
    EXPECT_EQ(s->EntryWrites(), writesBefore + 3);
}

}  // namespace

// Three conversations of two agents, written in this order (the newest entry is C's).
struct SearchFixture {
    // The members are destroyed in reverse order, so the store closes before the temporary folder
    // is removed. The clock also outlives the store that reads it.
    TempDir dir;
    FakeClock clock;
    std::unique_ptr<ConversationStore> s;
    int64_t a = 0, b = 0, c = 0;

    // If opening fails, s is null and the IDs stay 0. Each test checks f.s first.
    SearchFixture() {
        s = OpenOk(dir.path(), clock.clock());
        if (!s) return;
        // Write moves the clock one tick before each conversation. a is written at 1001, b at 1002
        // and c at 1003, so c holds the newest entries.
        a = Write("agent-1",
                  {MakeChat("a1", "user", "How do I bake sourdough bread?", 0, true),
                   MakeChat("a2", "chatbot", "Mix flour, water and a starter; bake at 240 °C.", 1,
                            true)});
        b = Write("agent-1", {MakeChat("b1", "user", "Plans for the café", 0, true),
                              MakeChat("b2", "chatbot",
                                       "Bring the \"blue\" folder (NEAR the door).", 1, true)});
        Chat notice = MakeChat("c3", "system", "Error: secretword rejected", 1, true);
        c = Write(
            "agent-2",
            {MakeChat("c1", "user", "title: report draft", 0, true),
             MakeChat("c2", "chatbot", "The report -- due Friday * urgent", 1, true), notice});
    }
    // The title comes from the first chat's UserText.
    int64_t Write(const std::string& agent, const std::vector<Chat>& chats) {
        ++*clock.now;
        store::IdResult made = s->NewConversation(agent, chats[0].UserText);
        EXPECT_FALSE(made.error);
        for (size_t i = 0; i < chats.size(); ++i)
            EXPECT_FALSE(s->SaveEntry(made.id, static_cast<int64_t>(i), chats[i]));
        return made.id;
    }
    // Found reduces a search to the conversation IDs of its hits, in the order the store ranks
    // them.
    std::vector<int64_t> Found(const std::string& query) {
        store::SearchResult r = s->Search(query);
        EXPECT_FALSE(r.error) << query << ": " << *r.error;
        std::vector<int64_t> ids;
        for (const store::SearchHit& hit : r.hits) ids.push_back(hit.Conversation);
        return ids;
    }
};

TEST(ConversationStoreSearch, FindsTypedWordsInEveryAgentsConversations) {
    SearchFixture f;
    ASSERT_TRUE(f.s);
    using Ids = std::vector<int64_t>;
    // A few traced cases. "the" matches c ("The report") and b ("the café"), and c comes first
    // because its entries are newer. "AND" finds a through "water and a", since operators are
    // plain words. "flour OR bread" finds nothing, because a has no word "or". "-friday" finds c
    // as plain "friday".
    const struct Case {
        const char* query;
        Ids expected;
    } cases[] = {
        // Words, in any case and order, all of them needed.
        {"sourdough", {f.a}},
        {"BREAD Sourdough", {f.a}},
        {"sourdough door", {}},
        // The last word is a prefix (still being typed); the others are whole words.
        {"sour", {f.a}},
        {"sourdough bre", {f.a}},
        {"sour bread", {}},
        // Accents do not matter.
        {"cafe", {f.b}},
        {"CAFÉ plans", {f.b}},
        // Another agent's conversation; several conversations, newest entry found first.
        {"report", {f.c}},
        {"the", {f.c, f.b}},
        // Characters of the search syntax are plain text.
        {"title: report", {f.c}},
        {"title:report", {f.c}},
        {"\"blue\"", {f.b}},
        {"\"sourdough", {f.a}},
        {"sourdough\"", {f.a}},
        {"blue NEAR door", {f.b}},
        {"NEAR(blue door)", {}},
        {"(flour water)", {f.a}},
        {"-friday", {f.c}},
        {"report -- urgent", {f.c}},
        {"bake*", {f.a}},
        {"AND", {f.a}},
        {"flour OR bread", {}},
        {"^mix", {f.a}},
        {"{body}: mix", {}},
        {"body:mix", {}},
        {"due + friday", {f.c}},
        // Nothing to search for, or nothing found.
        {"", {}},
        {"   ", {}},
        {"*", {}},
        {"\" ( ) - * :", {}},
        {"secretword", {f.c}},  // a notice of the program's own, as the page shows it
        {"zebra", {}},
    };
    // The query is printed with each failing case.
    for (const Case& c : cases) EXPECT_EQ(f.Found(c.query), c.expected) << "query: " << c.query;
}

TEST(ConversationStoreSearch, AHitTellsTheAgentTitleDateEntryAndTheWordsInContext) {
    SearchFixture f;
    ASSERT_TRUE(f.s);
    // "cafe" matches "café" with its accent, and the snippet keeps the accented word as written.
    store::SearchResult r = f.s->Search("cafe");
    ASSERT_FALSE(r.error);
    // Matched words are wrapped in the single characters kMarkStart and kMarkEnd.
    const std::string m(1, store::kMarkStart), e(1, store::kMarkEnd);
    // The hit gives the conversation, its agent and title, 1002 (the fake clock value when b was
    // written), position 0, the chat ID "b1", and the marked snippet.
    EXPECT_EQ(r.hits, (std::vector<store::SearchHit>{{f.b, "agent-1", "Plans for the café", 1002, 0,
                                                      "b1", "Plans for the " + m + "café" + e}}));
    // A long reply: a few words either side, the entry found is the newest of its conversation.
    std::string longText;
    // Forty filler words on each side of "needle in the middle" make the text too long for a full
    // snippet.
    for (int i = 0; i < 40; ++i) longText += "filler" + std::to_string(i) + " ";
    longText += "needle in the middle ";
    for (int i = 40; i < 80; ++i) longText += "filler" + std::to_string(i) + " ";
    // "a needle?" also contains "needle" but no word starting with "midd", so only a4 matches. It
    // is reported at position 3.
    ASSERT_FALSE(f.s->SaveEntry(f.a, 2, MakeChat("a3", "user", "a needle?", 0, true)));
    ASSERT_FALSE(f.s->SaveEntry(f.a, 3, MakeChat("a4", "chatbot", longText, 1, true)));
    r = f.s->Search("needle midd");
    ASSERT_FALSE(r.error);
    ASSERT_EQ(r.hits.size(), 1u);
    EXPECT_EQ(r.hits[0].ChatId, "a4");
    EXPECT_EQ(r.hits[0].Position, 3);
    // The first mark in the snippet is where the highlighted "needle … middle" run begins.
    EXPECT_EQ(r.hits[0].Snippet.find(m + "needle" + e + " in the " + m + "middle" + e),
              r.hits[0].Snippet.find(m))
        << r.hits[0].Snippet;
    // The snippet is cut on both sides, so it starts and ends with an ellipsis and stays under 160
    // bytes.
    EXPECT_TRUE(r.hits[0].Snippet.starts_with("…")) << r.hits[0].Snippet;
    EXPECT_TRUE(r.hits[0].Snippet.ends_with("…")) << r.hits[0].Snippet;
    EXPECT_LT(r.hits[0].Snippet.size(), 160u);
}

TEST(ConversationStoreSearch, TheIndexFollowsRewrittenAndDeletedEntries) {
    SearchFixture f;
    ASSERT_TRUE(f.s);
    // A streaming reply written again as it grows: its old text is no longer found.
    ASSERT_FALSE(f.s->SaveEntry(f.c, 1, MakeChat("c2", "chatbot", "Partial answ", 1, false)));
    // "report" still occurs in c1's title query, but "urgent" was only in c2's old text. The
    // rewrite replaced that text in the index, so both words no longer meet.
    EXPECT_EQ(f.Found("report urgent"), std::vector<int64_t>{});
    EXPECT_EQ(f.Found("partial"), std::vector<int64_t>{f.c});
    ASSERT_FALSE(
        f.s->SaveEntry(f.c, 1, MakeChat("c2", "chatbot", "Partial answer, complete", 1, true)));
    EXPECT_EQ(f.Found("answer complete"), std::vector<int64_t>{f.c});
    // An entry is searched as shown (a query as typed), not as a rule rewrote it.
    Chat rewritten = MakeChat("c4", "user", "", 0, true);
    rewritten.UserText = "typed words";
    rewritten.FullText = "rewritten words";
    ASSERT_FALSE(f.s->SaveEntry(f.c, 3, rewritten));
    EXPECT_EQ(f.Found("typed"), std::vector<int64_t>{f.c});
    EXPECT_EQ(f.Found("rewritten"), std::vector<int64_t>{});
    // A deleted conversation is not found.
    ASSERT_FALSE(f.s->DeleteConversation(f.b));
    // Deleting b removes its entries from the index. a is still found.
    EXPECT_EQ(f.Found("cafe"), std::vector<int64_t>{});
    EXPECT_EQ(f.Found("sourdough"), std::vector<int64_t>{f.a});
}

TEST(ConversationStoreSearch, ManyHitsAreCutAtTheLimitOneLinePerConversation) {
    TempDir dir;
    auto s = OpenOk(dir.path());
    ASSERT_TRUE(s);
    std::vector<int64_t> ids;
    for (int k = 0; k < 60; ++k) {
        // 60 conversations spread over three agents. Every entry contains "common", so every
        // conversation matches.
        ids.push_back(s->NewConversation("agent-" + std::to_string(k % 3), "common").id);
        for (int i = 0; i < 3; ++i) {
            Chat c = MakeChat("e" + std::to_string(i), i % 2 ? "chatbot" : "user",
                              "common word " + std::to_string(i), i % 2, true);
            ASSERT_FALSE(s->SaveEntry(ids.back(), i, c));
        }
    }
    store::SearchResult r = s->Search("common");
    ASSERT_FALSE(r.error);
    // The hit count stops at kSearchLimit, with one hit per conversation.
    ASSERT_EQ(r.hits.size(), store::kSearchLimit);
    for (size_t n = 0; n < r.hits.size(); ++n) {
        // The newest conversations come first, so hit n is the conversation created n-th from
        // last. Its hit is e2, the last entry written in it.
        EXPECT_EQ(r.hits[n].Conversation, ids[ids.size() - 1 - n]);
        EXPECT_EQ(r.hits[n].ChatId, "e2");  // the newest entry found of each
    }
    // The second argument sets a smaller limit.
    EXPECT_EQ(s->Search("common", 5).hits.size(), 5u);
}

TEST(ConversationStoreSearch, AVersion1FileGetsTheIndexAndFindsItsOldEntries) {
    TempDir dir;
    MakeVersion1File(dir / "velmora.db");
    auto s = OpenOk(dir.path());
    ASSERT_TRUE(s);
    {
        RawDb raw(dir / "velmora.db");
        EXPECT_EQ(raw.Value("PRAGMA user_version"), std::to_string(store::kSchemaVersion));
        // The migration fills the index from the two existing entries.
        EXPECT_EQ(raw.Value("SELECT count(*) FROM entry_search"), "2");
    }
    ExpectVersion1Contents(*s);
    store::SearchResult r = s->Search("question");
    ASSERT_FALSE(r.error) << *r.error;
    const std::string m(1, store::kMarkStart), e(1, store::kMarkEnd);
    // The hit date 200 is conversation 7's updated time from the version-1 rows. The title stays
    // "Old title".
    EXPECT_EQ(r.hits, (std::vector<store::SearchHit>{
                          {7, "agent-1", "Old title", 200, 0, "q", m + "Question" + e}}));
    // The reply was stored with its text only.
    r = s->Search("answ");
    ASSERT_FALSE(r.error);
    ASSERT_EQ(r.hits.size(), 1u);
    EXPECT_EQ(r.hits[0].ChatId, "a");
    // What is written after the migration is found too.
    ASSERT_FALSE(s->SaveEntry(7, 2, MakeChat("n", "user", "Newer question", 0, true)));
    r = s->Search("question");
    ASSERT_FALSE(r.error);
    ASSERT_EQ(r.hits.size(), 1u);
    EXPECT_EQ(r.hits[0].ChatId, "n");
}

// Trace. Each word is put in double quotes, and any quote inside a word is doubled: `"hi"` becomes
// `"""hi"""`. Only the last word gets "*", so it matches as a prefix. Words made up only of syntax
// characters are dropped, and a query with none left gives an empty expression. In the last case
// only the first word remains.
TEST(ConversationStoreSearch, TheMatchExpressionQuotesEveryWord) {
    const struct Case {
        const char* query;
        const char* expected;
    } cases[] = {
        {"hello", "\"hello\"*"},
        {"  two   words ", "\"two\" \"words\"*"},
        {"say \"hi\"", "\"say\" \"\"\"hi\"\"\"*"},
        {"title: x", "\"title:\" \"x\"*"},
        {"a* -b NEAR(c", "\"a*\" \"-b\" \"NEAR(c\"*"},
        {"- * ( ) \"", ""},
        {"", ""},
        {"caf\xc3\xa9 \xff", "\"caf\xc3\xa9\"*"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(store::MatchExpression(c.query), c.expected) << "query: " << c.query;
}

// Markup that a markup parser (as Pango's) takes.
bool WellFormedMarkup(const std::string& markup) {
    // A parser with every callback null only checks that the text is well formed.
    static const GMarkupParser ignore{};
    GMarkupParseContext* context =
        g_markup_parse_context_new(&ignore, GMarkupParseFlags{}, nullptr, nullptr);
    // The wrapping element gives GMarkup the single root element it needs.
    const std::string document = "<m>" + markup + "</m>";
    GError* error = nullptr;
    // end_parse is what reports an element left open at the end.
    const bool ok = g_markup_parse_context_parse(context, document.data(),
                                                 static_cast<gssize>(document.size()), &error) &&
                    g_markup_parse_context_end_parse(context, &error);
    g_clear_error(&error);
    g_markup_parse_context_free(context);
    return ok;
}

TEST(ConversationStoreSearch, SnippetMarkupBoldsTheWordsAndEscapesTheRest) {
    const std::string m(1, store::kMarkStart), e(1, store::kMarkEnd);
    const struct Case {
        std::string snippet;
        std::string expected;
    } cases[] = {
        {"a " + m + "word" + e + " here", "a <b>word</b> here"},
        {"<b>" + m + "x&y" + e + "</b>", "&lt;b&gt;<b>x&amp;y</b>&lt;/b&gt;"},
        {"line\none\ttab", "line one tab"},
        {m + "open", "<b>open</b>"},
        {"stray" + e + " end", "stray end"},
        {"bell\x07 \xff", "bell \xef\xbf\xbd"},
    };
    for (const Case& c : cases) {
        const std::string markup = store::SnippetMarkup(c.snippet);
        EXPECT_EQ(markup, c.expected);
        // Each result must also parse as markup, not just match its string.
        EXPECT_TRUE(WellFormedMarkup(markup)) << markup;
    }
}

// Every version is kept: the shown path comes back as it was noted, the other versions come
// back hidden with the entry each follows, and a path whose end has no note goes through the
// deepest, newest entry.
TEST(ConversationStoreVersions, TheShownPathAndEveryOtherVersionComeBack) {
    TempDir dir;
    auto s = OpenOk(dir.path());
    ASSERT_TRUE(s);
    store::IdResult id = s->NewConversation("agent-1", "Hi");
    ASSERT_FALSE(id.error);
    Chat q = MakeChat("q", "user", "Hi", 0, true);
    Chat r1 = MakeChat("r1", "chatbot", "Hello", 1, true);
    Chat r2 = MakeChat("r2", "chatbot", "Hey", 1, true);
    Chat q2 = MakeChat("q2", "user", "More", 0, true);
    Chat r3 = MakeChat("r3", "chatbot", "Sure", 1, true);
    // The fourth argument names the entry each one follows. This builds the chain q, r1, q2, r3.
    ASSERT_FALSE(s->SaveEntry(id.id, 0, q, "", true));
    ASSERT_FALSE(s->SaveEntry(id.id, 1, r1, "q", true));
    ASSERT_FALSE(s->SaveEntry(id.id, 2, q2, "r1", true));
    ASSERT_FALSE(s->SaveEntry(id.id, 3, r3, "q2", true));
    // Regenerated: r2 is the newest version of q's reply, and shown.
    ASSERT_FALSE(s->SaveEntry(id.id, 1, r2, "q", true));
    store::EntriesResult e = s->LoadEntries(id.id);
    ASSERT_FALSE(e.error) << *e.error;
    // The shown path ends at r2, which nothing follows.
    EXPECT_EQ(e.chats, (std::vector<Chat>{q, r2}));
    // The other versions come back hidden in position order: r1 after q, q2 after r1, r3 after q2.
    ASSERT_EQ(e.hidden.size(), 3u);
    EXPECT_EQ(e.hidden[0].Entry, r1);
    EXPECT_EQ(e.hidden[0].Parent, "q");
    EXPECT_EQ(e.hidden[1].Parent, "r1");
    EXPECT_EQ(e.hidden[2].Parent, "q2");

    // The first version shown again: the path goes on through what followed it.
    ASSERT_FALSE(s->SetShown(id.id, "r1"));
    // Showing r1 again makes the path run on through q2 and r3.
    EXPECT_EQ(s->LoadEntries(id.id).chats, (std::vector<Chat>{q, r1, q2, r3}));
    // The Markdown export writes the shown path only.
    store::TextResult md = s->ExportMarkdown(id.id, "Ada");
    EXPECT_EQ(md.text, "## You\n\nHi\n\n## Ada\n\nHello\n\n## You\n\nMore\n\n## Ada\n\nSure\n");
    // A note naming an entry that is not there (or none) falls back to the deepest, newest.
    ASSERT_FALSE(s->SetShown(id.id, "gone"));
    // "gone" names no entry, so the path falls back to the deepest, newest one. The branch through
    // r1 is four entries deep against two through r2, so it wins.
    EXPECT_EQ(s->LoadEntries(id.id).chats, (std::vector<Chat>{q, r1, q2, r3}));
    // Search finds words in versions that are not shown.
    store::SearchResult found = s->Search("hey");
    // r2 is not on the shown path, yet search still finds it.
    ASSERT_EQ(found.hits.size(), 1u);
    EXPECT_EQ(found.hits[0].ChatId, "r2");
}
