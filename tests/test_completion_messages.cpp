// The conversation built for a request from the requester's chat history.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "completion/completion.h"

namespace {

using completion::Chat;
using completion::Message;

// Builds a finished history entry whose ID and both texts are derived from the given text, and
// whose Icon is empty only for a user entry.
Chat entry(const std::string& from, const std::string& text) {
    Chat c;
    c.ID = "id-" + text;
    c.UserText = text;
    c.FullText = text;
    c.From = from;
    c.Icon = from == "user" ? "" : from;
    c.IsEnd = true;
    c.ChainLevel = "0";
    c.ResultDestination = "#chatlist";
    return c;
}
Chat user(const std::string& t) {
    return entry("user", t);
}
Chat bot(const std::string& t) {
    return entry("chatbot", t);
}
Chat sys(const std::string& t) {
    return entry("system", t);
}

// The count is how many list entries the request may read; a count past the list's end reads to
// the end. A last read entry that is a user entry with the query's text is taken as the query's
// own entry and dropped, unless the destination is "$cell". System entries are left out, and
// chatbot entries become assistant messages.
TEST(BuildMessages, Cases) {
    struct Case {
        const char* name;
        std::vector<Chat> chats;
        size_t count;
        std::string text;
        std::string destination;
        std::vector<Message> expected;
    } cases[] = {
        {"FirstQueryIsSentOnce", {user("hi")}, 1, "hi", "#chatlist", {{"user", "hi"}}},
        {"EmptyDestinationMeansTheChatList", {user("hi")}, 1, "hi", "", {{"user", "hi"}}},
        {"RolesInListOrderWithoutSystemReplies",
         {user("a"), bot("A"), sys("There was an error: x"), user("b")},
         4,
         "b",
         "#chatlist",
         {{"user", "a"}, {"assistant", "A"}, {"user", "b"}}},
        {"MemoryQueryAppendsNoEntrySoTheLastOneIsKept",
         {user("x")},
         1,
         "x",
         "$cell",
         {{"user", "x"}, {"user", "x"}}},
        {"EntriesAfterTheCountAreNotRead",
         {user("a"), bot("A"), user("b"), bot("B")},
         3,
         "b",
         "#chatlist",
         {{"user", "a"}, {"assistant", "A"}, {"user", "b"}}},
        {"ListClearedSinceQueuedIsReadToItsEnd",
         {user("a")},
         5,
         "q",
         "#chatlist",
         {{"user", "a"}, {"user", "q"}}},
        {"LastUserEntryWithOtherTextIsKept",
         {user("a")},
         1,
         "b",
         "#chatlist",
         {{"user", "a"}, {"user", "b"}}},
        {"LastReplyWithTheSameTextIsKept",
         {bot("hi")},
         1,
         "hi",
         "#chatlist",
         {{"assistant", "hi"}, {"user", "hi"}}},
        {"NothingCounted", {user("a")}, 0, "q", "#chatlist", {{"user", "q"}}},
    };
    // In EntriesAfterTheCountAreNotRead only a, A and b are read. b is a user entry with the
    // query's text, so it is dropped and the query appended, which gives three messages.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex lock;
        completion::CompletionRequest req;
        req.Text = c.text;
        req.ResultDestination = c.destination;
        // Lock, list and count only: without the generation fields the history is read as it
        // stands.
        req.PastChats = {&lock, &c.chats, c.count};
        EXPECT_EQ(completion::BuildMessages(req), c.expected);
    }

    // Without PastChats only the query itself is sent.
    completion::CompletionRequest noHistory;
    noHistory.Text = "alone";
    EXPECT_EQ(completion::BuildMessages(noHistory), (std::vector<Message>{{"user", "alone"}}));
}

// A list forgotten after the request was queued (and filled again by a newer conversation)
// lends the request none of its entries.
TEST(BuildMessages, AForgottenListGivesNoHistory) {
    // The fourth field points at the list's generation and the fifth holds the generation seen
    // when the request was queued. Once they differ no entry is read, not even the one matching
    // the query, so only the query goes out.
    std::mutex lock;
    std::vector<Chat> chats = {user("old"), bot("OLD"), user("q")};
    uint64_t generation = 4;
    completion::CompletionRequest req;
    req.Text = "q";
    req.ResultDestination = "#chatlist";
    req.PastChats = {&lock, &chats, 3, &generation, 4};
    EXPECT_EQ(completion::BuildMessages(req),
              (std::vector<Message>{{"user", "old"}, {"assistant", "OLD"}, {"user", "q"}}));

    chats = {user("new conversation")};
    generation = 5;
    EXPECT_EQ(completion::BuildMessages(req), (std::vector<Message>{{"user", "q"}}));
}

// The history is read under the requester's lock while the requester clears and refills its
// list (the "!clear" command); the sanitizers see a missing lock as a race.
TEST(BuildMessages, ReadsUnderTheRequestersLockWhileTheListChanges) {
    // Under the lock the requester alternately clears the list and fills it with 40 entries, so
    // the list holds either 0 or 40. With a count of 30 a read gives either just the query or 30
    // entries plus the query. The 30th entry is a chatbot reply, so it is never dropped as the
    // query's own.
    std::mutex lock;
    std::vector<Chat> chats;
    std::atomic<bool> stop{false};
    std::thread requester([&] {
        for (int round = 0; !stop.load(); ++round) {
            std::lock_guard<std::mutex> guard(lock);
            if (round % 2 == 0) {
                chats.clear();
            } else {
                for (int i = 0; i < 40; ++i) chats.push_back(i % 2 ? bot("r") : user("q"));
            }
        }
    });
    completion::CompletionRequest req;
    req.Text = "now";
    req.PastChats = {&lock, &chats, 30};
    bool sawEmpty = false, sawFull = false;
    // Keeps reading until both shapes have been seen, up to a million reads.
    for (int i = 0; i < 1000000 && !(sawEmpty && sawFull); ++i) {
        std::vector<Message> messages = completion::BuildMessages(req);
        ASSERT_TRUE(messages.size() == 1 || messages.size() == 31) << messages.size();
        ASSERT_EQ(messages.back(), (Message{"user", "now"}));
        (messages.size() == 1 ? sawEmpty : sawFull) = true;
    }
    EXPECT_TRUE(sawEmpty && sawFull);
    // The requester stops only after the checks, so the list keeps changing during every read.
    stop = true;
    requester.join();
}

// Only the newest history within the budget goes out, oldest dropped first; the query itself
// is always sent whole, and reasoning never.
TEST(BuildMessages, HistoryBudget) {
    // 120 entries, alternating from q0, a0 up to q59, a59.
    std::vector<Chat> sixty;
    for (int i = 0; i < 60; ++i) {
        sixty.push_back(user("q" + std::to_string(i)));
        sixty.push_back(bot("a" + std::to_string(i)));
    }
    Chat thinking = bot("answer");
    thinking.Reasoning = "secret chain of thought";
    const std::string big(40 * 1024, 'b');
    struct Case {
        const char* name;
        std::vector<Chat> chats;
        int64_t own;  // the requester's own number (-1: the default)
        size_t historyMessages;
        std::string oldestSent;  // the first history message sent
    } cases[] = {
        {"at most forty messages by default", sixty, -1, 40, "q40"},
        {"an agent's own number", sixty, 3, 3, "a58"},
        {"none at all", sixty, 0, 0, ""},
        {"at most 64 KiB of text", {user(big), bot(big), user("small"), bot("tail")}, -1, 3, big},
        {"reasoning stays home", {user("why?"), thinking}, -1, 2, "why?"},
    };
    // By default the newest 40 entries run from q40 to a59, and with 3 they are a58, q59 and a59.
    // In the size case tail, small and the 40 KiB reply fit in 64 KiB, but the 40 KiB entry before
    // them would not, so the oldest message sent is the reply.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex lock;
        completion::CompletionRequest req;
        req.Text = std::string(100 * 1024, 'q');  // larger than the budget: still sent whole
        req.ResultDestination = "$cell";          // no own entry in the list
        // -1 keeps the default limit of 40 messages.
        req.HistoryMessages = c.own;
        req.PastChats = {&lock, &c.chats, c.chats.size()};
        std::vector<Message> m = completion::BuildMessages(req);
        ASSERT_EQ(m.size(), c.historyMessages + 1);
        EXPECT_EQ(m.back().Content, req.Text);
        if (c.historyMessages > 0) {
            EXPECT_EQ(m.front().Content, c.oldestSent);
        }
        // No message may carry the reasoning text set on the reply.
        for (const Message& msg : m) EXPECT_EQ(msg.Content.find("secret"), std::string::npos);
    }
}

// The cases pass the chosen model, then the agent's own model. A non-empty own model wins.
// Otherwise the chosen one is sent, unless it is empty or one of the GPT-2, GPT-3 and GPT-4
// labels, which fall back to the default.
TEST(ModelFor, TheAgentsModelThenTheChosenOneThenTheDefault) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"", "", "gpt-3.5-turbo"},
        {"GPT-4", "", "gpt-3.5-turbo"},  // labels earlier versions stored but never sent
        {"GPT-3", "", "gpt-3.5-turbo"},
        {"GPT-2", "", "gpt-3.5-turbo"},
        {"llama3.1:8b", "", "llama3.1:8b"},
        {"/models/qwen.gguf", "", "/models/qwen.gguf"},
        {"llama3.1:8b", "deepseek-r1", "deepseek-r1"},
        {"GPT-4", "gpt-4o", "gpt-4o"},
    };
    for (const auto& [chosen, own, sent] : cases) {
        EXPECT_EQ(completion::ModelFor(chosen, own), sent) << chosen << " / " << own;
    }
}

}  // namespace
