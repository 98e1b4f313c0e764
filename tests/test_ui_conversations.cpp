// Conversations kept in the store, with the real shell and real widgets on the test's X display,
// the real completion worker, a scripted service on 127.0.0.1 and a real SQLite file: what the
// page writes and when, what comes back when a page is first built, "!clear", "New
// conversation" and Ctrl+N, the "History" list (choose, delete, export), a store that refuses
// writes and a store that opens after the pages were built.
#include <gtest/gtest.h>
#include <gtkmm.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agents/agents.h"
#include "app/settings_record.h"
#include "completion/completion.h"
#include "fake_service.h"
#include "status_text.h"
#include "store/conversation_store.h"
#include "temp_dir.h"
#include "ui/agent_page.h"
#include "ui/chat_entry.h"
#include "ui/chat_list.h"
#include "ui/conversation_history.h"
#include "ui/conversation_keeper.h"
#include "ui/shell.h"
#include "ui/status.h"
#include "ui/toolbar.h"
#include "util/log.h"
#include "util/mainloop.h"

// Last: the X11 headers it pulls in define macros (Status) that clash with the program's names.
#include "gui_test.h"
#include "output_capture.h"

using namespace testsupport;
using completion::Chat;
namespace fs = std::filesystem;

namespace {

constexpr const char* kApiKey = "sk-conversations-test";
constexpr int kWaitMs = 20000;

// The store every test of the shell uses, and its clock (seconds; tests set it where the
// order of conversations matters).
std::atomic<int64_t> storeNow{1'700'000'000};
TempDir* storeFolder = nullptr;
store::ConversationStore* theStore = nullptr;

// Agents live to the end of the process, as in the program.
std::vector<std::unique_ptr<agents::Agent>> keptAgents;

constexpr const char* kChatPage = R"([
    {"type":"chathistory"},
    {"type":"chatentry"},
    {"type":"button","title":"Send","action":"submit"}])";

agents::Agent* NewAgent(const std::string& id) {
    const std::string json =
        R"({"name":"Ada","globalID":")" + id + R"(","enabled":true,"widgets":)" + kChatPage + "}";
    std::unique_ptr<agents::Agent> agent = agents::DecodeAgentFile("/agents/" + id + ".json", json);
    if (!agent) return nullptr;
    keptAgents.push_back(std::move(agent));
    return keptAgents.back().get();
}

// An agent in the registry (as one loaded from its file is), under its own name: what a
// search finds is mapped to its agent there.
agents::Agent* RegisteredAgent(const std::string& id, const std::string& name) {
    const std::string json = R"({"name":")" + name + R"(","globalID":")" + id +
                             R"(","enabled":true,"widgets":)" + kChatPage + "}";
    std::unique_ptr<agents::Agent> agent = agents::DecodeAgentFile("/agents/" + id + ".json", json);
    if (!agent) return nullptr;
    agents::Agents.push_back(std::move(agent));
    return agents::Agents.back().get();
}

ui::Shell& TheShell() {
    return *ui::TheShell();
}

ui::PrimaryWidgets& PrimaryOf(agents::Agent* agent) {
    return TheShell().agentPage.PrimaryWidgets[agent->Definition().GlobalID];
}

std::vector<Chat> ChatsOf(agents::Agent* agent) {
    return agent->Chats();
}

std::string TextOf(Gtk::TextView& view) {
    auto buffer = view.get_buffer();
    return buffer->get_text(buffer->begin(), buffer->end(), true);
}

std::vector<std::string> ItemTexts(ui::ChatList* list) {
    std::vector<std::string> texts;
    for (auto& item : list->ChatItems) texts.push_back(TextOf(item->textView));
    return texts;
}

using Messages = std::vector<std::pair<std::string, std::string>>;

// The conversation a request carried, role by role.
Messages MessagesOf(const RecordedRequest& request) {
    Messages out;
    auto body = nlohmann::json::parse(request.Body, nullptr, false);
    if (!body.is_object() || !body["messages"].is_array()) return out;
    for (const auto& m : body["messages"])
        out.emplace_back(m.value("role", ""), m.value("content", ""));
    return out;
}

void Click(Gtk::Widget& widget) {
    int x = 0, y = 0;
    ASSERT_TRUE(ScreenCenter(widget, x, y));
    ClickAt(x, y, 1);
}

// Waits until every request queued so far has been served.
bool DrainWorker() {
    auto done = std::make_shared<std::atomic<bool>>(false);
    Chat marker;
    marker.From = "user";
    marker.IsEnd = true;
    completion::RequestCompletion(marker, completion::ChatHistory{}, [done](const Chat& reply) {
        if (reply.IsEnd) done->store(true);
    });
    return PumpUntil([&] { return done->load(); }, kWaitMs);
}

Chat Entry(std::string id, std::string from, std::string text, bool isEnd = true) {
    Chat c;
    c.ID = std::move(id);
    c.From = std::move(from);
    c.UserText = text;
    c.FullText = std::move(text);
    c.Sequence = c.From == "user" ? 0 : 1;
    c.IsEnd = isEnd;
    return c;
}

// What the store holds of an entry (the live entry also carries its icon and destination).
Chat Stored(Chat c) {
    c.Icon.clear();
    c.ChainLevel.clear();
    c.ResultDestination.clear();
    return c;
}
std::vector<Chat> Stored(std::vector<Chat> chats) {
    for (Chat& c : chats) c = Stored(std::move(c));
    return chats;
}

// A conversation written straight into the store.
int64_t StoreConversation(store::ConversationStore& s, const std::string& agentId,
                          const std::vector<Chat>& entries) {
    store::IdResult made = s.NewConversation(agentId, entries.empty() ? "" : entries[0].UserText);
    EXPECT_FALSE(made.error);
    for (size_t i = 0; i < entries.size(); ++i)
        EXPECT_FALSE(s.SaveEntry(made.id, static_cast<int64_t>(i), entries[i]));
    return made.id;
}

std::vector<std::string> TitlesOf(const std::vector<store::ConversationInfo>& infos) {
    std::vector<std::string> titles;
    for (const auto& info : infos) titles.push_back(info.Title);
    return titles;
}

// Limits the size every file of the process may grow to, as a full disk would.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        oldHandler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit lim = saved_;
        lim.rlim_cur = bytes;
        ok_ = setrlimit(RLIMIT_FSIZE, &lim) == 0;
    }
    ~FileSizeLimit() { Lift(); }
    bool ok() const { return ok_; }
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

// A connection of the test's own holding the database's write lock, as a second copy of the
// program in the middle of a write would.
class WriteLockHolder {
  public:
    explicit WriteLockHolder(const std::string& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
        held_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
        EXPECT_TRUE(held_) << sqlite3_errmsg(db_);
    }
    ~WriteLockHolder() {
        Release();
        sqlite3_close(db_);
    }
    void Release() {
        if (held_) {
            EXPECT_EQ(sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
        }
        held_ = false;
    }

  private:
    sqlite3* db_ = nullptr;
    bool held_ = false;
};

class ConversationsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        service = std::make_unique<FakeService>();
        completion::SetBaseUrl(service->BaseUrl());
        service->SetScript(StreamScript({"Fine", " thanks"}));
    }
    void TearDown() override {
        service->Release();
        EXPECT_TRUE(DrainWorker());
        service.reset();
        TheShell().SwitchPanel(nullptr);
        Settle();
    }

    agents::Agent* OpenNew(const std::string& id) {
        agents::Agent* agent = NewAgent(id);
        EXPECT_NE(agent, nullptr);
        if (!agent) return nullptr;
        TheShell().OpenAgent(agent);
        Settle();
        return agent;
    }

    // Types a query into the agent's entry, sends it with Return and waits for its reply to
    // end on the page.
    void Ask(agents::Agent* agent, const std::string& query) {
        ui::PrimaryWidgets& primary = PrimaryOf(agent);
        const size_t before = service->RequestCount();
        primary.ChatEntry->ClearEntry();
        primary.ChatEntry->AddToLatestQuery(query);
        PressKey(primary.ChatEntry->ChatEntryItem->textView, GDK_KEY_Return);
        ASSERT_TRUE(PumpUntil([&] { return service->RequestCount() > before; }, kWaitMs));
        ASSERT_TRUE(PumpUntil(
            [&] {
                std::vector<Chat> chats = ChatsOf(agent);
                return !primary.ReplyPending && !chats.empty() && chats.back().IsEnd &&
                       chats.back().From == "chatbot";
            },
            kWaitMs));
        Settle();
    }

    // The keeper's writer thread has written everything queued so far.
    static void WaitWritten(ui::ConversationKeeper& keeper = TheShell().conversations) {
        EXPECT_TRUE(PumpUntil([&] { return !keeper.WritesPending(); }, kWaitMs));
    }
    std::vector<store::ConversationInfo> ListOf(agents::Agent* agent) {
        WaitWritten();
        store::ListResult listed = theStore->ListConversations(agent->Definition().GlobalID);
        EXPECT_FALSE(listed.error);
        return listed.conversations;
    }
    std::vector<Chat> EntriesOf(int64_t id) {
        WaitWritten();
        store::EntriesResult loaded = theStore->LoadEntries(id);
        EXPECT_FALSE(loaded.error);
        return loaded.chats;
    }

    std::unique_ptr<FakeService> service;
};

TEST_F(ConversationsTest, QueriesAndRepliesAreStoredAsTheyEndAndClearingStartsANewConversation) {
    agents::Agent* agent = OpenNew("keep-1");
    ASSERT_NE(agent, nullptr);
    ui::ConversationKeeper& keeper = TheShell().conversations;
    ui::PrimaryWidgets& primary = PrimaryOf(agent);
    EXPECT_TRUE(ListOf(agent).empty()) << "opening a page stores nothing";

    ASSERT_NO_FATAL_FAILURE(Ask(agent, "first question\nsecond line"));
    std::vector<store::ConversationInfo> listed = ListOf(agent);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].Title, "first question");
    EXPECT_EQ(keeper.Current(agent), listed[0].Id);
    const int64_t first = listed[0].Id;
    EXPECT_EQ(EntriesOf(first), Stored(ChatsOf(agent)));
    ASSERT_EQ(EntriesOf(first).size(), 2u);
    EXPECT_TRUE(EntriesOf(first)[1].IsEnd);
    EXPECT_EQ(EntriesOf(first)[1].FullText, "Fine thanks");

    // "!clear": the page empties, the stored conversation stays as it was.
    primary.ChatEntry->ClearEntry();
    primary.ChatEntry->AddToLatestQuery("!clear");
    PressKey(primary.ChatEntry->ChatEntryItem->textView, GDK_KEY_Return);
    Settle();
    EXPECT_TRUE(primary.ChatList->ChatItems.empty());
    EXPECT_TRUE(ChatsOf(agent).empty());
    EXPECT_EQ(keeper.Current(agent), std::nullopt);
    EXPECT_EQ(ListOf(agent).size(), 1u);
    EXPECT_EQ(EntriesOf(first).size(), 2u);

    // "New conversation" with nothing asked stores no empty conversation.
    ASSERT_TRUE(TheShell().conversationBar.newConversation.get_visible());
    Click(TheShell().conversationBar.newConversation);
    Settle();
    EXPECT_EQ(ListOf(agent).size(), 1u);

    // The next query starts a conversation of its own, without the earlier one's history.
    primary.ChatEntry->ClearEntry();
    ASSERT_NO_FATAL_FAILURE(Ask(agent, "another topic"));
    EXPECT_EQ(MessagesOf(service->Requests().back()), (Messages{{"user", "another topic"}}));
    listed = ListOf(agent);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(TitlesOf(listed), (std::vector<std::string>{"another topic", "first question"}));
    EXPECT_EQ(EntriesOf(first).size(), 2u);
    const int64_t second = listed[0].Id;
    EXPECT_EQ(EntriesOf(second), Stored(ChatsOf(agent)));

    // Ctrl+N does what the button does, only on an agent page (where the row shows).
    TheShell().SwitchPanel(nullptr);
    Settle();
    EXPECT_FALSE(TheShell().conversationBar.box.get_visible());
    PressKey(TheShell().window.window, GDK_KEY_n, GDK_CONTROL_MASK);
    Settle();
    EXPECT_EQ(ChatsOf(agent).size(), 2u) << "Ctrl+N on the listing page starts nothing";
    TheShell().OpenAgent(agent);
    Settle();
    EXPECT_TRUE(TheShell().conversationBar.box.get_visible());
    PressKey(primary.ChatEntry->ChatEntryItem->textView, GDK_KEY_n, GDK_CONTROL_MASK);
    Settle();
    EXPECT_TRUE(ChatsOf(agent).empty());
    EXPECT_TRUE(primary.ChatList->ChatItems.empty());
    EXPECT_EQ(primary.ChatEntry->LatestQuery(), "") << "the key typed nothing";
    EXPECT_EQ(keeper.Current(agent), std::nullopt);
    EXPECT_EQ(ListOf(agent).size(), 2u);
    EXPECT_EQ(EntriesOf(second).size(), 2u);
}

// A failed reply asked for again leaves the store with its error: the stored conversation is
// what the page shows, the new reply's figures included.
TEST_F(ConversationsTest, ARetriedReplyTakesThePlaceOfTheFailedOneInTheStore) {
    agents::Agent* agent = OpenNew("keep-retry");
    ASSERT_NE(agent, nullptr);
    ui::PrimaryWidgets& primary = PrimaryOf(agent);
    ASSERT_NO_FATAL_FAILURE(Ask(agent, "one"));
    Script cut = StreamScript({"first ", "second"});
    cut.Chunks.resize(3);  // the role event and two pieces, then the connection drops
    cut.End = testsupport::Ending::Drop;
    service->PushScript(cut);
    primary.ChatEntry->ClearEntry();
    primary.ChatEntry->AddToLatestQuery("two");
    PressKey(primary.ChatEntry->ChatEntryItem->textView, GDK_KEY_Return);
    ASSERT_TRUE(
        PumpUntil([&] { return ChatsOf(agent).size() == 5 && !primary.ReplyPending; }, kWaitMs));
    Settle();
    std::vector<store::ConversationInfo> listed = ListOf(agent);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(EntriesOf(listed[0].Id).size(), 5u);

    ui::ChatItem& failed = *primary.ChatList->ChatItems.back();
    ASSERT_TRUE(failed.retryButton.get_mapped());
    Click(failed.retryButton);
    ASSERT_TRUE(PumpUntil(
        [&] {
            std::vector<Chat> chats = ChatsOf(agent);
            return chats.size() == 4 && chats.back().IsEnd && !primary.ReplyPending;
        },
        kWaitMs));
    Settle();
    const std::vector<Chat> chats = ChatsOf(agent);
    EXPECT_EQ(chats.back().FullText, "Fine thanks");
    ASSERT_TRUE(chats.back().Stats);
    EXPECT_EQ(EntriesOf(listed[0].Id), Stored(chats));
}

TEST_F(ConversationsTest, TheLatestConversationComesBackWhenThePageIsFirstBuilt) {
    const std::string id = "restore-1";
    storeNow = 1'700'000'100;
    const int64_t older = StoreConversation(*theStore, id, {Entry("o1", "user", "Old times")});
    storeNow = 1'700'000'200;
    // The reply the program was writing when it ended is not final.
    const std::vector<Chat> latest = {
        Entry("q1", "user", "What is two plus two?"), Entry("r1", "chatbot", "Four."),
        Entry("q2", "user", "And three?"), Entry("r2", "chatbot", "Fi", false)};
    const int64_t current = StoreConversation(*theStore, id, latest);
    StoreConversation(*theStore, "someone-else", {Entry("x1", "user", "Not yours")});

    agents::Agent* agent = OpenNew(id);
    ASSERT_NE(agent, nullptr);
    ui::PrimaryWidgets& primary = PrimaryOf(agent);
    EXPECT_EQ(ItemTexts(primary.ChatList),
              (std::vector<std::string>{"What is two plus two?", "Four.", "And three?", "Fi"}));
    EXPECT_EQ(TheShell().conversations.Current(agent), current);
    // The cut-off reply shows as stopped.
    ui::ChatItem& cut = *primary.ChatList->ChatItems.back();
    EXPECT_EQ(cut.mark.get_text(), "stopped");
    EXPECT_TRUE(cut.mark.get_visible());
    std::vector<Chat> chats = ChatsOf(agent);
    ASSERT_EQ(chats.size(), 4u);
    EXPECT_TRUE(chats[3].IsEnd && chats[3].Stopped);
    // The whole conversation is in view, not squeezed behind a scrollbar.
    int minimum = 0, natural = 0;
    primary.ChatList->box.get_preferred_height(minimum, natural);
    EXPECT_GE(primary.ChatList->scroller.get_allocated_height(), natural);

    // The next query carries the conversation as if the program had never stopped.
    storeNow = 1'700'000'300;
    ASSERT_NO_FATAL_FAILURE(Ask(agent, "And five?"));
    EXPECT_EQ(MessagesOf(service->Requests().back()), (Messages{{"user", "What is two plus two?"},
                                                                {"assistant", "Four."},
                                                                {"user", "And three?"},
                                                                {"assistant", "Fi"},
                                                                {"user", "And five?"}}));
    // It continues the same stored conversation, which now also holds the cut-off reply as
    // stopped.
    std::vector<store::ConversationInfo> listed = ListOf(agent);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].Id, current);
    EXPECT_EQ(listed[0].Updated, 1'700'000'300);
    EXPECT_EQ(listed[1].Id, older);
    std::vector<Chat> stored = EntriesOf(current);
    ASSERT_EQ(stored.size(), 6u);
    EXPECT_EQ(stored, Stored(ChatsOf(agent)));
    EXPECT_TRUE(stored[3].IsEnd && stored[3].Stopped);
    EXPECT_EQ(EntriesOf(older).size(), 1u);
}

TEST_F(ConversationsTest, AStreamingReplyIsWrittenAtMostOnceASecondAndWhollyWhenItEnds) {
    agents::Agent* agent = OpenNew("stream-1");
    ASSERT_NE(agent, nullptr);
    ui::PrimaryWidgets& primary = PrimaryOf(agent);

    // Fifteen pieces 100 ms apart, then a pause that lasts until the test opens the gate,
    // then the last piece.
    Script script = StreamScript({});
    std::vector<Step> pieces;
    std::string shownBeforeGate;
    for (int i = 0; i < 15; ++i) {
        char piece[8];
        std::snprintf(piece, sizeof piece, "p%02d ", i);
        shownBeforeGate += piece;
        pieces.push_back({ContentEvent(piece), std::chrono::milliseconds(100)});
    }
    pieces.push_back({ContentEvent("end"), {}, true});
    script.Chunks.insert(script.Chunks.begin() + 1, pieces.begin(), pieces.end());
    service->PushScript(script);

    primary.ChatEntry->AddToLatestQuery("tell me slowly");
    PressKey(primary.ChatEntry->ChatEntryItem->textView, GDK_KEY_Return);

    // Every version of the reply the store held, sampled every few milliseconds.
    std::vector<std::string> storedVersions;
    std::optional<std::chrono::steady_clock::time_point> firstStoredAt;
    std::optional<int64_t> id;
    auto sample = [&] {
        if (!id) id = TheShell().conversations.Current(agent);
        if (!id) return;
        std::vector<Chat> stored = EntriesOf(*id);
        if (stored.size() < 2) return;
        EXPECT_FALSE(stored[1].IsEnd) << "the reply has not ended";
        if (!firstStoredAt) firstStoredAt = std::chrono::steady_clock::now();
        if (storedVersions.empty() || storedVersions.back() != stored[1].FullText)
            storedVersions.push_back(stored[1].FullText);
    };
    ASSERT_TRUE(PumpUntil(
        [&] {
            sample();
            std::vector<Chat> chats = ChatsOf(agent);
            return chats.size() == 2 && chats[1].FullText == shownBeforeGate;
        },
        kWaitMs));
    const auto shownAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(firstStoredAt.has_value());
    // With no further piece coming, what is on screen reaches the store within the second.
    ASSERT_TRUE(PumpUntil(
        [&] {
            sample();
            return !storedVersions.empty() && storedVersions.back() == shownBeforeGate;
        },
        3000));
    EXPECT_LE(std::chrono::steady_clock::now() - shownAt, std::chrono::milliseconds(1500));
    // One write when the reply began, then at most one per second (the last one after the
    // last piece), each a prefix of the next: far fewer than the pieces the page drew.
    const auto streamed =
        std::chrono::duration_cast<std::chrono::milliseconds>(shownAt - *firstStoredAt);
    EXPECT_GE(storedVersions.size(), 2u);
    EXPECT_LE(storedVersions.size(), 2u + static_cast<size_t>(streamed.count() / 1000))
        << streamed.count() << " ms";
    EXPECT_LT(storedVersions.size(), 8u);
    for (size_t i = 1; i < storedVersions.size(); ++i)
        EXPECT_TRUE(storedVersions[i].starts_with(storedVersions[i - 1]));

    // The end is written at once, whole.
    service->Release();
    ASSERT_TRUE(PumpUntil([&] { return !primary.ReplyPending; }, kWaitMs));
    std::vector<Chat> stored = EntriesOf(*id);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_TRUE(stored[1].IsEnd);
    EXPECT_EQ(stored[1].FullText, shownBeforeGate + "end");
}

TEST_F(ConversationsTest, TheHistoryListsConversationsNewestFirstAndChoosesDeletesAndExports) {
    const std::string id = "history-1";
    storeNow = 1'700'001'000;
    const int64_t alpha = StoreConversation(
        *theStore, id, {Entry("a1", "user", "alpha"), Entry("a2", "chatbot", "Alpha reply")});
    storeNow = 1'700'002'000;
    const int64_t beta = StoreConversation(
        *theStore, id,
        {Entry("b1", "user", "beta/plans"), Entry("b2", "chatbot", "Beta\nreply\n")});
    storeNow = 1'700'003'000;
    const int64_t gamma = StoreConversation(
        *theStore, id, {Entry("g1", "user", "gamma"), Entry("g2", "chatbot", "Gamma reply")});

    agents::Agent* agent = OpenNew(id);
    ASSERT_NE(agent, nullptr);
    ui::PrimaryWidgets& primary = PrimaryOf(agent);
    ui::ConversationHistory& history = TheShell().History();
    EXPECT_EQ(ItemTexts(primary.ChatList), (std::vector<std::string>{"gamma", "Gamma reply"}));

    // The toolbar's "History" opens the list under it: newest first, with dates; the current
    // conversation is the selected row.
    ASSERT_TRUE(TheShell().conversationBar.history.get_visible());
    Click(TheShell().conversationBar.history);
    ASSERT_TRUE(PumpUntil([&] { return history.popover.get_visible(); }));
    Settle();
    ASSERT_EQ(history.Rows.size(), 3u);
    std::vector<std::string> titles, dates;
    for (const auto& row : history.Rows) {
        titles.push_back(row.TitleLabel->get_text());
        dates.push_back(row.DateLabel->get_text());
        EXPECT_TRUE(row.Widget->get_mapped());
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"gamma", "beta/plans", "alpha"}));
    // (The test runs with TZ=UTC.)
    EXPECT_EQ(dates, (std::vector<std::string>{"2023-11-14 23:03", "2023-11-14 22:46",
                                               "2023-11-14 22:30"}));
    EXPECT_EQ(history.list.get_selected_row(), history.Rows[0].Widget);

    // Choosing "beta" shows it and the next query carries it.
    Click(*history.Rows[1].TitleLabel);
    ASSERT_TRUE(PumpUntil([&] { return !history.popover.get_visible(); }));
    Settle();
    // (The reply is shown rendered from Markdown: its paragraph's last line break goes.)
    EXPECT_EQ(ItemTexts(primary.ChatList), (std::vector<std::string>{"beta/plans", "Beta\nreply"}));
    EXPECT_EQ(TheShell().conversations.Current(agent), beta);
    storeNow = 1'700'004'000;
    ASSERT_NO_FATAL_FAILURE(Ask(agent, "more on beta"));
    EXPECT_EQ(MessagesOf(service->Requests().back()), (Messages{{"user", "beta/plans"},
                                                                {"assistant", "Beta\nreply\n"},
                                                                {"user", "more on beta"}}));
    EXPECT_EQ(EntriesOf(beta).size(), 4u);
    EXPECT_EQ(EntriesOf(gamma).size(), 2u) << "the conversation left is kept as it was";

    // Now "beta" is the newest.
    Click(TheShell().conversationBar.history);
    ASSERT_TRUE(PumpUntil([&] { return history.popover.get_visible(); }));
    Settle();
    ASSERT_EQ(history.Rows.size(), 3u);
    EXPECT_EQ(history.Rows[0].Id, beta);
    EXPECT_EQ(history.Rows[1].Id, gamma);
    EXPECT_EQ(history.Rows[2].Id, alpha);

    // Delete asks first: "Cancel" keeps the conversation ...
    auto openHistory = [&] {
        Click(TheShell().conversationBar.history);
        ASSERT_TRUE(PumpUntil([&] { return history.popover.get_visible(); }));
        Settle();
    };
    auto askToDelete = [&](size_t row) {
        Click(*history.Rows[row].DeleteButton);
        ASSERT_TRUE(PumpUntil(
            [&] { return history.ConfirmDialog && history.ConfirmDialog->get_visible(); }));
        EXPECT_TRUE(PumpUntil([&] { return !history.popover.get_visible(); }));
    };
    ASSERT_NO_FATAL_FAILURE(askToDelete(2));
    history.ConfirmDialog->response(Gtk::RESPONSE_CANCEL);
    Settle();
    EXPECT_FALSE(history.ConfirmDialog);
    EXPECT_EQ(ListOf(agent).size(), 3u);
    // ... "Delete" deletes it.
    ASSERT_NO_FATAL_FAILURE(openHistory());
    ASSERT_EQ(history.Rows.size(), 3u);
    ASSERT_NO_FATAL_FAILURE(askToDelete(2));
    history.ConfirmDialog->response(ui::ConversationHistory::kDeleteResponse);
    Settle();
    EXPECT_FALSE(history.ConfirmDialog);
    // Left out of the list at once, gone from the store once the writer has had its turn.
    EXPECT_EQ(ListOf(agent).size(), 2u);
    WaitWritten();
    EXPECT_TRUE(EntriesOf(alpha).empty());
    EXPECT_EQ(ListOf(agent).size(), 2u);
    EXPECT_EQ(ItemTexts(primary.ChatList).size(), 4u) << "the page still shows beta";
    ASSERT_NO_FATAL_FAILURE(openHistory());
    ASSERT_EQ(history.Rows.size(), 2u);
    EXPECT_EQ(history.Rows[0].Id, beta);
    EXPECT_EQ(history.Rows[1].Id, gamma);

    // Export: the file name comes from the title, the file holds the Markdown exactly.
    TempDir exports;
    Click(*history.Rows[0].ExportButton);
    // (The file chooser stays busy for a while, reading folders: no waiting for it to settle.)
    ASSERT_TRUE(
        PumpUntil([&] { return history.ExportDialog && history.ExportDialog->get_visible(); }));
    EXPECT_EQ(history.ExportDialog->get_current_name(), "beta-plans.md");
    EXPECT_TRUE(history.ExportDialog->get_do_overwrite_confirmation());
    EXPECT_EQ(history.ExportDialog->get_action(), Gtk::FILE_CHOOSER_ACTION_SAVE);
    const std::string target = exports / "beta-plans.md";
    WriteFile(target, "an older file");
    ASSERT_TRUE(history.ExportDialog->set_filename(target));
    ASSERT_TRUE(PumpUntil([&] { return history.ExportDialog->get_filename() == target; }));
    // "Save" over a file that exists asks first (the file chooser's own question, which runs
    // until it is answered): it is answered "Replace" as soon as it shows.
    std::string question;
    Gtk::Window* chooser = history.ExportDialog.get();
    sigc::connection answer = Glib::signal_timeout().connect(
        [&] {
            for (Gtk::Window* top : Gtk::Window::list_toplevels()) {
                auto* asked = dynamic_cast<Gtk::MessageDialog*>(top);
                if (!asked || !asked->get_visible() || asked->get_transient_for() != chooser)
                    continue;
                question = asked->property_text().get_value();
                asked->response(Gtk::RESPONSE_ACCEPT);
                return false;
            }
            return true;
        },
        50);
    history.ExportDialog->response(ui::ConversationHistory::kSaveResponse);
    EXPECT_TRUE(PumpUntil([&] { return !history.ExportDialog; }));
    answer.disconnect();
    Settle();
    EXPECT_NE(question.find("already exists"), std::string::npos) << question;
    EXPECT_EQ(ReadAll(target),
              "## You\n\nbeta/plans\n\n## Ada\n\nBeta\nreply\n\n## You\n\nmore on beta\n\n"
              "## Ada\n\nFine thanks\n");

    // Deleting the current conversation empties the page; the next query starts afresh.
    ASSERT_NO_FATAL_FAILURE(openHistory());
    ASSERT_EQ(history.Rows[0].Id, beta);
    ASSERT_NO_FATAL_FAILURE(askToDelete(0));
    history.ConfirmDialog->response(ui::ConversationHistory::kDeleteResponse);
    Settle();
    EXPECT_TRUE(ChatsOf(agent).empty());
    EXPECT_TRUE(primary.ChatList->ChatItems.empty());
    EXPECT_EQ(TheShell().conversations.Current(agent), std::nullopt);
    EXPECT_EQ(TitlesOf(ListOf(agent)), (std::vector<std::string>{"gamma"}));
    ASSERT_NO_FATAL_FAILURE(Ask(agent, "fresh start"));
    EXPECT_EQ(MessagesOf(service->Requests().back()), (Messages{{"user", "fresh start"}}));
    EXPECT_EQ(TitlesOf(ListOf(agent)), (std::vector<std::string>{"fresh start", "gamma"}));
}

TEST_F(ConversationsTest, SearchingFindsEveryAgentsConversationsAndOpensTheOneChosen) {
    agents::Agent* mine = RegisteredAgent("search-mine", "Ada");
    agents::Agent* other = RegisteredAgent("search-other", "Grace <3");
    ASSERT_TRUE(mine && other);
    // The other agent's conversation is long: its page opens on the newest entries, and the
    // one with the words is far above them.
    std::vector<Chat> longOne;
    for (int i = 0; i < 90; ++i) {
        const bool query = i % 2 == 0;
        const std::string text = i == 5 ? "Winds: the <zephyr> & the mistral\nblow"
                                        : "filler entry " + std::to_string(i);
        longOne.push_back(Entry("l" + std::to_string(i), query ? "user" : "chatbot", text));
    }
    longOne[0].UserText = longOne[0].FullText = "Weather talk";
    storeNow = 1'700'010'000;
    const int64_t weather = StoreConversation(*theStore, "search-other", longOne);
    storeNow = 1'700'020'000;
    const int64_t mineFound = StoreConversation(
        *theStore, "search-mine",
        {Entry("m1", "user", "Zephyrs and other winds"), Entry("m2", "chatbot", "A reply")});
    StoreConversation(*theStore, "search-mine", {Entry("n1", "user", "Nothing to see")});

    TheShell().OpenAgent(mine);
    Settle();
    ui::ConversationHistory& history = TheShell().History();
    // Ctrl+F on the page opens History with the focus in the search.
    PressKey(TheShell().window.window, GDK_KEY_f, GDK_CONTROL_MASK);
    ASSERT_TRUE(PumpUntil([&] { return history.popover.get_visible(); }));
    Settle();
    EXPECT_EQ(history.search.get_accessible()->get_name(), "Search conversations");
    EXPECT_TRUE(history.search.has_focus());
    EXPECT_TRUE(history.scroller.get_visible());
    EXPECT_FALSE(history.resultScroller.get_visible());

    // Typed key by key: the results come as the words are typed, for the words typed last.
    for (guint key : {GDK_KEY_z, GDK_KEY_e, GDK_KEY_p, GDK_KEY_h}) PressKey(history.search, key);
    EXPECT_EQ(history.search.get_text(), "zeph");
    ASSERT_TRUE(PumpUntil([&] { return history.ResultsQuery == "zeph"; }, kWaitMs));
    Settle();
    EXPECT_FALSE(history.scroller.get_visible());
    EXPECT_TRUE(history.resultScroller.get_visible());
    ASSERT_EQ(history.Results.size(), 2u);
    std::vector<std::string> agentNames, titles, dates;
    for (const auto& result : history.Results) {
        agentNames.push_back(result.AgentLabel->get_text());
        titles.push_back(result.TitleLabel->get_text());
        dates.push_back(result.DateLabel->get_text());
        EXPECT_TRUE(result.Widget->get_mapped());
    }
    // Newest found first, across agents. (The test runs with TZ=UTC.)
    EXPECT_EQ(agentNames, (std::vector<std::string>{"Ada", "Grace <3"}));
    EXPECT_EQ(titles, (std::vector<std::string>{"Zephyrs and other winds", "Weather talk"}));
    EXPECT_EQ(dates, (std::vector<std::string>{"2023-11-15 03:46", "2023-11-15 01:00"}));
    EXPECT_EQ(history.Results[1].Hit.Conversation, weather);
    EXPECT_EQ(history.Results[0].Hit.Conversation, mineFound);
    // The words found are bold, the rest of the text shows as written, on one line.
    EXPECT_EQ(history.Results[1].SnippetLabel->get_label(),
              "Winds: the &lt;<b>zephyr</b>&gt; &amp; the mistral blow");
    EXPECT_EQ(history.Results[1].SnippetLabel->get_text(),
              "Winds: the <zephyr> & the mistral blow");
    EXPECT_EQ(history.Results[0].SnippetLabel->get_text(), "Zephyrs and other winds");

    // Words that are nowhere: the list says so. Quotes and operators are plain text.
    history.search.set_text("zephyr \"NEAR(");
    ASSERT_TRUE(PumpUntil([&] { return history.ResultsQuery == "zephyr \"NEAR("; }, kWaitMs));
    EXPECT_TRUE(history.Results.empty());
    EXPECT_TRUE(history.resultPlaceholder.get_mapped());
    EXPECT_EQ(history.resultPlaceholder.get_text(), "No conversation holds these words");
    // An emptied search shows the conversations again.
    history.search.set_text("");
    ASSERT_TRUE(PumpUntil([&] { return history.scroller.get_visible(); }, kWaitMs));
    EXPECT_FALSE(history.resultScroller.get_visible());
    ASSERT_EQ(history.Rows.size(), 2u);

    // Choosing the other agent's conversation opens its page on it, at the entry found.
    history.search.set_text("mistral");
    ASSERT_TRUE(PumpUntil([&] { return history.ResultsQuery == "mistral"; }, kWaitMs));
    Settle();
    ASSERT_EQ(history.Results.size(), 1u);
    Click(*history.Results[0].TitleLabel);
    ASSERT_TRUE(PumpUntil([&] { return !history.popover.get_visible(); }));
    EXPECT_EQ(TheShell().agentPage.CurrentAgent, other);
    EXPECT_TRUE(TheShell().AgentPageShown());
    EXPECT_EQ(TheShell().conversations.Current(other), weather);
    ui::ChatList* list = PrimaryOf(other).ChatList;
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->ChatItems.size(), longOne.size());
    ASSERT_TRUE(list->ChatItems[5]);
    Settle(400);
    ui::ChatItem& found = *list->ChatItems[5];
    EXPECT_EQ(TextOf(found.textView), "Winds: the <zephyr> & the mistral\nblow");
    int x = 0, y = 0;
    ASSERT_TRUE(found.box.translate_coordinates(list->box, 0, 0, x, y));
    auto vadj = list->scroller.get_vadjustment();
    EXPECT_GT(vadj->get_upper() - vadj->get_page_size(), 0.0) << "the list is scrollable";
    EXPECT_LE(vadj->get_value(), y);
    EXPECT_LT(y, vadj->get_value() + vadj->get_page_size())
        << "the entry found is in view; the view is at " << vadj->get_value();
    EXPECT_LT(vadj->get_value(), vadj->get_upper() - vadj->get_page_size() - 1)
        << "not at the newest entries";
}

TEST_F(ConversationsTest, OnlyTheAnswerToTheNewestSearchArrives) {
    ui::ConversationKeeper& keeper = TheShell().conversations;
    StoreConversation(*theStore, "search-newest", {Entry("s1", "user", "kestrel falcon")});
    // Asked one after the other faster than they are answered: the first answer is dropped.
    std::vector<std::string> answered;
    keeper.Search("kestrel", [&](const store::SearchResult&) { answered.push_back("kestrel"); });
    keeper.Search("falcon", [&](const store::SearchResult& r) {
        answered.push_back("falcon " + std::to_string(r.hits.size()));
    });
    ASSERT_TRUE(PumpUntil([&] { return !keeper.SearchPending(); }, kWaitMs));
    Settle(200);
    EXPECT_EQ(answered, (std::vector<std::string>{"falcon 1"}));
    // A cancelled search answers nobody.
    keeper.Search("kestrel", [&](const store::SearchResult&) { answered.push_back("late"); });
    keeper.CancelSearch();
    Settle(200);
    EXPECT_EQ(answered, (std::vector<std::string>{"falcon 1"}));
}

TEST(ConversationKeeperInterval, ALongerStreamingReplyWaitsLongerBetweenWrites) {
    using std::chrono::milliseconds;
    using ui::ConversationKeeper;
    struct Case {
        size_t bytes;
        milliseconds interval;
    } cases[] = {
        {0, milliseconds(1000)},           {64 * 1024, milliseconds(1000)},
        {128 * 1024, milliseconds(2000)},  {320 * 1024, milliseconds(5000)},
        {640 * 1024, milliseconds(10000)}, {16 * 1024 * 1024, milliseconds(10000)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ConversationKeeper::StreamingWriteInterval(c.bytes), c.interval) << c.bytes;
}

TEST_F(ConversationsTest, ALongStreamingReplyIsWrittenLessOftenAndTheLogShrinksWhenItEnds) {
    ui::ConversationKeeper& keeper = TheShell().conversations;
    const std::string wal = theStore->Path() + "-wal";
    // The same stream of pieces over the same time, once after a short start and once after
    // a start of several megabytes; the store counts the entries it writes.
    struct Run {
        const char* id;
        size_t startBytes;
        uint64_t writes = 0;
    } runs[] = {{"interval-short", 10}, {"interval-long", 5 * 1024 * 1024}};
    for (Run& run : runs) {
        agents::Agent* agent = NewAgent(run.id);
        ASSERT_NE(agent, nullptr);
        std::vector<Chat> chats = {Entry("q", "user", "go on"),
                                   Entry("r", "chatbot", std::string(run.startBytes, 'x'), false)};
        const uint64_t before = theStore->EntryWrites();
        for (int piece = 0; piece < 25; ++piece) {
            chats[1].FullText += "piece ";
            agent->ReplaceChats(chats);
            keeper.Save(agent, chats);
            PumpUntil([] { return false; }, 100);
        }
        WaitWritten();
        run.writes = theStore->EntryWrites() - before;
        if (run.startBytes > static_cast<size_t>(store::kJournalSizeLimit)) {
            // The reply written whole left a log larger than the limit behind it.
            EXPECT_GT(static_cast<int64_t>(fs::file_size(wal)), store::kJournalSizeLimit);
        }
        // The end is written at once.
        chats[1].IsEnd = true;
        agent->ReplaceChats(chats);
        keeper.Save(agent, chats);
        WaitWritten();
        std::optional<int64_t> id = keeper.Current(agent);
        ASSERT_TRUE(id.has_value());
        EXPECT_EQ(EntriesOf(*id), Stored(chats));
        EXPECT_LE(static_cast<int64_t>(fs::file_size(wal)), store::kJournalSizeLimit) << run.id;
    }
    // 2.5 s of pieces: the short reply is written when it starts and about once a second; the
    // long one when it starts and then not again before its end.
    EXPECT_GE(runs[0].writes, 3u);
    EXPECT_LT(runs[1].writes, runs[0].writes);
    EXPECT_EQ(runs[1].writes, 2u) << "the query and the reply's start";
}

TEST_F(ConversationsTest, AWriteTheStoreRefusesShowsARedLineAndNothingOnScreenIsLost) {
    agents::Agent* agent = OpenNew("refused-1");
    ASSERT_NE(agent, nullptr);
    ui::PrimaryWidgets& primary = PrimaryOf(agent);
    ui::Status& notice = TheShell().noticeStatus;

    // Another agent's long conversation grows the write-ahead log past the limit below, so
    // that every further write must grow it beyond the limit.
    StoreConversation(*theStore, "filler", {Entry("f1", "user", std::string(40000, 'f'))});
    const uintmax_t walBytes = fs::file_size(theStore->Path() + "-wal");
    ASSERT_GT(walBytes, 16384u);
    {
        OutputCapture out(STDOUT_FILENO);
        FileSizeLimit limit(16384);
        ASSERT_TRUE(limit.ok());
        ASSERT_NO_FATAL_FAILURE(Ask(agent, "will this be kept?"));
        // The writer thread's refusal reaches the status row through the main loop; it keeps
        // trying, a second later, then two ...
        ASSERT_TRUE(PumpUntil(
            [&] {
                return testsupport::StatusText(notice).rfind(
                           "⚠ Could not save the conversation: database", 0) == 0;
            },
            kWaitMs))
            << testsupport::StatusText(notice);
        EXPECT_TRUE(notice.StatusBar.get_style_context()->has_class("error_status"));
        EXPECT_EQ(ItemTexts(primary.ChatList),
                  (std::vector<std::string>{"will this be kept?", "Fine thanks"}));
        EXPECT_TRUE(
            theStore->ListConversations(agent->Definition().GlobalID).conversations.empty());
        EXPECT_TRUE(TheShell().conversations.WritesPending()) << "nothing is given up";
        PumpUntil([] { return false; }, 1500);
        limit.Lift();
        const std::string console = out.Finish();
        EXPECT_NE(console.find("\x1b[31mCould not save the conversation: database"),
                  std::string::npos)
            << console;
        EXPECT_EQ(out.Count("Could not save the conversation"), 1u)
            << "one line per run of failures";
    }

    // Once the disk has room again, the writer's next try writes everything the page holds,
    // without a further change, and the notice goes.
    std::vector<store::ConversationInfo> listed = ListOf(agent);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(EntriesOf(listed[0].Id), Stored(ChatsOf(agent)));
    EXPECT_TRUE(PumpUntil([&] { return testsupport::StatusText(notice).empty(); }, kWaitMs));
    ASSERT_NO_FATAL_FAILURE(Ask(agent, "and now?"));
    listed = ListOf(agent);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].Title, "will this be kept?");
    EXPECT_EQ(EntriesOf(listed[0].Id), Stored(ChatsOf(agent)));
    EXPECT_EQ(EntriesOf(listed[0].Id).size(), 4u);
    EXPECT_EQ(testsupport::StatusText(notice), "");
    EXPECT_FALSE(notice.StatusBar.get_style_context()->has_class("error_status"));
}

TEST_F(ConversationsTest, WhileAnotherWriterHoldsTheDatabaseTheWindowDoesNotWaitForIt) {
    using namespace std::chrono;
    TempDir folder;
    store::OpenResult opened = ui::ConversationKeeper::OpenStore(folder / "held");
    ASSERT_FALSE(opened.error) << *opened.error;
    std::shared_ptr<store::ConversationStore> held = std::move(opened.store);
    const int64_t older = StoreConversation(*held, "held-1", {Entry("o1", "user", "before")});
    ui::ConversationKeeper keeper;
    keeper.SetStore(held);
    agents::Agent* agent = NewAgent("held-1");
    ASSERT_NE(agent, nullptr);
    ui::Status& notice = TheShell().noticeStatus;

    std::vector<Chat> chats = {Entry("q", "user", "hold on"), Entry("r", "chatbot", "", false)};
    // The longest any call of the main loop took: the store waits up to 2 s for a lock.
    steady_clock::duration longest{};
    auto timed = [&](auto&& call) {
        const auto start = steady_clock::now();
        call();
        longest = std::max(longest, steady_clock::now() - start);
    };
    auto refresh = [&] {
        chats[1].FullText += "piece ";
        agent->ReplaceChats(chats);
        timed([&] { keeper.Save(agent, chats); });
    };
    {
        WriteLockHolder other(held->Path());
        const uint64_t writesBefore = held->EntryWrites();
        // The reply streams on until the writer has been refused (after its 2 s wait), and on.
        ASSERT_TRUE(PumpUntil(
            [&] {
                refresh();
                PumpUntil([] { return false; }, 50);
                return testsupport::StatusText(notice).rfind("⚠ Could not save the conversation",
                                                             0) == 0;
            },
            kWaitMs))
            << testsupport::StatusText(notice);
        for (int piece = 0; piece < 10; ++piece) {
            refresh();
            PumpUntil([] { return false; }, 50);
        }
        chats[1].IsEnd = true;
        agent->ReplaceChats(chats);
        timed([&] { keeper.Save(agent, chats); });
        // What the window reads does not wait behind the writer either.
        timed([&] {
            store::ListResult listed = keeper.List(agent);
            EXPECT_FALSE(listed.error);
            EXPECT_EQ(listed.conversations.size(), 1u);
        });
        timed([&] { EXPECT_EQ(held->LoadEntries(older).chats.size(), 1u); });
        // Deleting a conversation does not wait either; the list leaves it out at once.
        timed([&] { EXPECT_FALSE(keeper.Delete(agent, older)); });
        timed([&] { EXPECT_TRUE(keeper.List(agent).conversations.empty()); });
        // Still held: nothing is written, nothing is given up.
        EXPECT_EQ(held->EntryWrites(), writesBefore);
        EXPECT_EQ(held->LoadEntries(older).chats.size(), 1u);
        EXPECT_TRUE(keeper.WritesPending());
        EXPECT_EQ(keeper.Current(agent), std::nullopt);
    }
    EXPECT_LT(longest, milliseconds(1000)) << duration_cast<milliseconds>(longest).count();

    // The lock is gone: the writer's next try writes the whole reply as it ended.
    WaitWritten(keeper);
    const std::optional<int64_t> id = keeper.Current(agent);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(held->LoadEntries(*id).chats, Stored(chats));
    // ... and the deletion has gone through.
    EXPECT_TRUE(held->LoadEntries(older).chats.empty());
    store::ListResult listed = held->ListConversations("held-1");
    ASSERT_EQ(listed.conversations.size(), 1u);
    EXPECT_EQ(listed.conversations[0].Id, *id);
    EXPECT_TRUE(PumpUntil([&] { return testsupport::StatusText(notice).empty(); }, kWaitMs));
}

TEST_F(ConversationsTest, WritesStillQueuedWhenTheKeeperGoesAreWrittenBeforeTheStoreCloses) {
    TempDir folder;
    store::OpenResult opened = ui::ConversationKeeper::OpenStore(folder / "quit");
    ASSERT_FALSE(opened.error) << *opened.error;
    const std::string path = opened.store->Path();
    agents::Agent* agent = NewAgent("quit-1");
    ASSERT_NE(agent, nullptr);
    std::vector<Chat> chats = {Entry("q", "user", "bye"), Entry("r", "chatbot", "half a", false)};
    {
        // The keeper holds the store's only reference, as the program's shell does.
        ui::ConversationKeeper keeper;
        keeper.SetStore(std::move(opened.store));
        WriteLockHolder other(path);
        agent->ReplaceChats(chats);
        keeper.Save(agent, chats);
        // Held back (once a second), then queued by the flush at the end of the program.
        chats[1].FullText += " reply";
        agent->ReplaceChats(chats);
        keeper.Save(agent, chats);
        keeper.FlushAll();
        EXPECT_TRUE(keeper.WritesPending());
        other.Release();
        // The keeper goes at once, before its writer's next try.
    }
    store::OpenResult reopened = store::ConversationStore::Open(folder / "quit");
    ASSERT_FALSE(reopened.error) << *reopened.error;
    store::OptionalIdResult latest = reopened.store->LatestConversation("quit-1");
    ASSERT_TRUE(latest.id.has_value());
    EXPECT_EQ(reopened.store->LoadEntries(*latest.id).chats, Stored(chats));
}

// A keeper and page of their own: the store arrives after the pages were built, as it does
// when the program opens a large file on its own thread.
TEST_F(ConversationsTest, AStoreThatOpensLateRestoresEmptyPagesAndKeepsWhatIsOnScreen) {
    TempDir folder;
    store::OpenResult opened = ui::ConversationKeeper::OpenStore(folder / "late/db");
    ASSERT_FALSE(opened.error) << *opened.error;
    EXPECT_EQ(fs::status(folder / "late/db").permissions() & fs::perms::all, fs::perms::owner_all);
    std::shared_ptr<store::ConversationStore> late = std::move(opened.store);
    const int64_t waiting = StoreConversation(
        *late, "late-quiet", {Entry("w1", "user", "Remember me?"), Entry("w2", "chatbot", "Yes.")});
    const int64_t earlier =
        StoreConversation(*late, "late-talking", {Entry("e1", "user", "An earlier talk")});

    ui::ConversationKeeper keeper;
    ui::AgentPage page;
    page.Conversations = &keeper;
    keeper.signal_chats_replaced.connect([&](agents::Agent* a) { page.RedrawChats(a); });
    Gtk::Window window;
    window.set_default_size(480, 640);
    window.add(page.Create());
    ShowAndWait(window);

    agents::Agent* quiet = NewAgent("late-quiet");
    agents::Agent* talking = NewAgent("late-talking");
    ASSERT_TRUE(quiet && talking);
    page.Activate(quiet);
    page.Show();
    Settle();
    EXPECT_TRUE(page.PrimaryWidgets[quiet->Definition().GlobalID].ChatList->ChatItems.empty());
    page.Hide();
    page.Activate(talking);
    page.Show();
    Settle();
    ui::PrimaryWidgets& primary = page.PrimaryWidgets[talking->Definition().GlobalID];
    primary.ChatEntry->AddToLatestQuery("said before the store opened");
    PressKey(primary.ChatEntry->ChatEntryItem->textView, GDK_KEY_Return);
    ASSERT_TRUE(PumpUntil([&] { return !primary.ReplyPending; }, kWaitMs));
    Settle();

    keeper.SetStore(late);
    Settle();
    WaitWritten(keeper);
    // The quiet agent's page shows its latest conversation now.
    EXPECT_EQ(ItemTexts(page.PrimaryWidgets[quiet->Definition().GlobalID].ChatList),
              (std::vector<std::string>{"Remember me?", "Yes."}));
    EXPECT_EQ(keeper.Current(quiet), waiting);
    // The other one keeps talking; what it said is a conversation of its own.
    EXPECT_EQ(ItemTexts(primary.ChatList),
              (std::vector<std::string>{"said before the store opened", "Fine thanks"}));
    std::vector<store::ConversationInfo> listed =
        late->ListConversations("late-talking").conversations;
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1].Id, earlier);
    EXPECT_EQ(listed[0].Title, "said before the store opened");
    EXPECT_EQ(late->LoadEntries(listed[0].Id).chats, Stored(ChatsOf(talking)));
    EXPECT_EQ(late->LoadEntries(earlier).chats.size(), 1u);

    // A folder that cannot be made gives an error, and the keeper works on without a store.
    WriteFile(folder / "not-a-folder", "x");
    store::OpenResult failed = ui::ConversationKeeper::OpenStore(folder / "not-a-folder/db");
    EXPECT_TRUE(failed.error);
    EXPECT_FALSE(failed.store);
    window.remove();
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    InitGtk(argc, argv);
    util::SetMainThread();
    // What other threads hand to the main loop arrives through its inbox.
    util::MainLoopInbox inbox;
    // The history list's dates are local times.
    setenv("TZ", "UTC", 1);
    tzset();

    static TempDir folder;
    storeFolder = &folder;
    store::OpenResult opened =
        ui::ConversationKeeper::OpenStore(folder / "db", [] { return storeNow.load(); });
    if (opened.error) {
        std::fprintf(stderr, "cannot open the store: %s\n", opened.error->c_str());
        return 1;
    }
    theStore = opened.store.get();

    // The real shell: window, toolbar, status row, listing page and the agent page.
    static app::VelmoraSettings settings;
    static ui::Shell shell(settings, "");
    shell.conversations.SetStore(std::move(opened.store));
    // Wide enough for every toolbar item (a narrower toolbar moves some into its menu).
    shell.window.window.resize(640, 700);
    ShowAndWait(*ui::MainGtkWindow());
    completion::SetApiKey(kApiKey);
    completion::StartThread();

    int rc = RUN_ALL_TESTS();
    util::ExitProcess(rc);
}
