// The request pipeline through the real completion service and a scripted service on
// 127.0.0.1: chat list updates, replies into memory, when-result and before-submit rules, the
// chain depth limit, and replies that fail.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agents/agents.h"
#include "child_process.h"
#include "completion/completion.h"
#include "fake_service.h"
#include "output_capture.h"
#include "util/log.h"
#include "util/util.h"

namespace {

using agents::Agent;
using completion::Chat;
using testsupport::ContentEvent;
using testsupport::DoneEvent;
using testsupport::Ending;
using testsupport::FakeService;
using testsupport::FinishEvent;
using testsupport::RoleEvent;
using testsupport::Script;
using testsupport::Step;
using testsupport::StreamScript;
using Messages = std::vector<std::pair<std::string, std::string>>;

constexpr auto patience = std::chrono::seconds(30);  // a guard against hangs, not a speed check

// Polls until pred holds; false after `patience`.
template <typename Pred>
bool waitFor(Pred pred) {
    return testsupport::WaitFor(pred, patience, std::chrono::milliseconds(2));
}

std::vector<Chat> chatsOf(Agent& agent) {
    return agent.Chats();
}

int64_t depthOf(Agent& agent) {
    return agent.ChainDepth();
}

// True when the chat list holds n entries and the last is complete.
bool settled(Agent& agent, size_t n) {
    auto chats = chatsOf(agent);
    return chats.size() == n && chats.back().IsEnd;
}

// Records every call of the agent's result callback with a copy of the chat list at that
// moment, and every memory-change notice with the cell's value read back in the handler.
class Recorder {
  public:
    explicit Recorder(Agent& agent) : agent_(agent) {
        agent.SetCallback([this](const std::string& id, Agent* a) {
            auto snapshot = chatsOf(*a);
            bool final = false;
            for (const Chat& c : snapshot) final = final || (c.ID == id && c.IsEnd);
            std::lock_guard<std::mutex> guard(lock_);
            finals_ += final ? 1 : 0;
            ids_.push_back(id);
            snapshots_.push_back(std::move(snapshot));
        });
        agent.SetMemoryChangedCallback([this](Agent* a, const std::string& name) {
            std::string value = a->GetFromMemory(name);
            std::lock_guard<std::mutex> guard(lock_);
            notices_.emplace_back(name, value);
        });
    }
    ~Recorder() { agent_.ClearCallbacks(); }
    std::vector<std::string> Ids() {
        std::lock_guard<std::mutex> guard(lock_);
        return ids_;
    }
    std::vector<std::vector<Chat>> Snapshots() {
        std::lock_guard<std::mutex> guard(lock_);
        return snapshots_;
    }
    // Result callbacks made for a final delivery. The callback comes after the when-result
    // rules, so by then every query they raise is queued.
    size_t Finals() {
        std::lock_guard<std::mutex> guard(lock_);
        return finals_;
    }
    std::vector<std::pair<std::string, std::string>> Notices() {
        std::lock_guard<std::mutex> guard(lock_);
        return notices_;
    }

  private:
    Agent& agent_;
    std::mutex lock_;
    std::vector<std::string> ids_;
    size_t finals_ = 0;
    std::vector<std::vector<Chat>> snapshots_;
    std::vector<std::pair<std::string, std::string>> notices_;
};

// The values with runs of equal neighbours folded into one.
std::vector<std::string> distinct(const std::vector<std::string>& values) {
    std::vector<std::string> out;
    for (const auto& v : values) {
        if (out.empty() || out.back() != v) out.push_back(v);
    }
    return out;
}

Messages messagesOf(const testsupport::RecordedRequest& r) {
    Messages out;
    auto body = nlohmann::json::parse(r.Body, nullptr, false);
    if (!body.is_object() || !body.contains("messages")) return out;
    for (const auto& m : body["messages"]) {
        out.emplace_back(m.value("role", ""), m.value("content", ""));
    }
    return out;
}

class Pipeline : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        completion::SetApiKey("sk-agents-test");
        completion::SetClientTimeouts(
            {std::chrono::milliseconds(5000), std::chrono::milliseconds(20000)});
        completion::StartThread();  // once per process
    }

    void SetUp() override {
        // Written before any request of this test is queued; the queue orders it before the
        // worker's reads.
        completion::SetBaseUrl(service.BaseUrl());
        service.SetScript(StreamScript({"ok"}));
    }

    // Agents outlive the test: a reply still on its way must find its agent.
    Agent& makeAgent(const std::string& definition) {
        auto agent = agents::DecodeAgentFile("/agents/test.json", definition);
        EXPECT_NE(agent, nullptr) << definition;
        if (!agent) agent = std::make_unique<Agent>(std::make_shared<agents::AgentDefinition>());
        keep().push_back(std::move(agent));
        return *keep().back();
    }

    // Waits until every request queued so far has been served: one more request goes through
    // the queue, which the single worker serves in order.
    void drain() {
        struct State {
            std::mutex lock;
            std::condition_variable cv;
            bool done = false;
        };
        auto state = std::make_shared<State>();
        Chat marker;
        marker.FullText = drainText;
        marker.ResultDestination = "#drain";
        completion::RequestCompletion(marker, {}, [state](const Chat& reply) {
            if (!reply.IsEnd) return;
            std::lock_guard<std::mutex> lock(state->lock);
            state->done = true;
            state->cv.notify_all();
        });
        std::unique_lock<std::mutex> lock(state->lock);
        ASSERT_TRUE(state->cv.wait_for(lock, patience, [&] { return state->done; }));
    }

    // The requests the service received, without the drain markers.
    std::vector<testsupport::RecordedRequest> requests() {
        std::vector<testsupport::RecordedRequest> out;
        for (auto& r : service.Requests()) {
            Messages m = messagesOf(r);
            if (!m.empty() && m.back().second == drainText) continue;
            out.push_back(std::move(r));
        }
        return out;
    }

    // The last message (the query text) of every request.
    std::vector<std::string> queryTexts() {
        std::vector<std::string> out;
        for (const auto& r : requests()) {
            Messages m = messagesOf(r);
            out.push_back(m.empty() ? "" : m.back().second);
        }
        return out;
    }

    static std::vector<std::unique_ptr<Agent>>& keep() {
        static auto* agents = new std::vector<std::unique_ptr<Agent>>;
        return *agents;
    }

    static constexpr const char* drainText = "<drain>";
    FakeService service;
};

TEST_F(Pipeline, ATypedQueryAndItsStreamedReplyFillTheChatList) {
    Agent& agent = makeAgent(R"({"enabled": true, "name": "Plain"})");
    Recorder rec(agent);
    testsupport::OutputCapture log(STDERR_FILENO);
    service.PushScript(StreamScript({"Hel", "lo", " there"}));
    agents::MemoryMap values;
    agent.RequestCompletion("hi", &values, "0", "#chatlist");

    // The user's entry is in the list as soon as the call returns.
    auto chats = chatsOf(agent);
    ASSERT_GE(chats.size(), 1u);
    const Chat user = chats[0];
    EXPECT_TRUE(std::regex_match(
        user.ID,
        std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(user.UserText, "hi");
    EXPECT_EQ(user.FullText, "hi");
    EXPECT_EQ(user.From, "user");
    EXPECT_EQ(user.Icon, "");
    EXPECT_EQ(user.Sequence, 0);
    EXPECT_TRUE(user.IsEnd);
    EXPECT_EQ(user.ChainLevel, "0");
    EXPECT_EQ(user.ResultDestination, "#chatlist");

    ASSERT_TRUE(waitFor([&] { return settled(agent, 2); }));
    drain();
    chats = chatsOf(agent);
    ASSERT_EQ(chats.size(), 2u);
    EXPECT_EQ(chats[0], user);
    const Chat& reply = chats[1];
    EXPECT_NE(reply.ID, user.ID);
    EXPECT_EQ(reply.FullText, "Hello there");
    EXPECT_EQ(reply.UserText, "Hello there");
    EXPECT_EQ(reply.From, "chatbot");
    EXPECT_EQ(reply.ChainLevel, "0");
    EXPECT_EQ(reply.ResultDestination, "#chatlist");

    // A callback after every delivery, each after the entry was added or replaced in place.
    EXPECT_EQ(distinct(rec.Ids()), std::vector<std::string>{reply.ID});
    std::vector<std::string> texts;
    for (const auto& snapshot : rec.Snapshots()) {
        ASSERT_EQ(snapshot.size(), 2u);
        if (snapshot[1].FullText.empty()) continue;  // an event that carried no text
        texts.push_back(snapshot[1].FullText + (snapshot[1].IsEnd ? " (end)" : ""));
    }
    EXPECT_EQ(distinct(texts),
              (std::vector<std::string>{"Hel", "Hello", "Hello there", "Hello there (end)"}));

    auto seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Header("Authorization"), "Bearer sk-agents-test");
    EXPECT_EQ(messagesOf(seen[0]), (Messages{{"user", "hi"}}));
    EXPECT_EQ(log.Count("Requesting completion: hi"), 1u);
    EXPECT_TRUE(rec.Notices().empty());
}

TEST_F(Pipeline, AWhenResultQueryFillsAMemoryCellPieceByPiece) {
    Agent& agent = makeAgent(R"({"enabled": true,
        "memory": [{"Name": "suggestions", "Value": ""}],
        "when-result": [{"if-chain-level-is-equal": "0", "run-query": "suggest",
                         "put-answer-in-memory": "$suggestions", "chain-level": "1"}]})");
    Recorder rec(agent);
    testsupport::OutputCapture log(STDERR_FILENO);
    service.PushScript(StreamScript({"A"}));
    Script supporting;
    supporting.Chunks = {
        {RoleEvent()},           {ContentEvent("one\n")}, {ContentEvent("two\n"), {}, true},
        {ContentEvent("three")}, {FinishEvent()},         {DoneEvent()}};
    service.PushScript(supporting);

    agent.RequestCompletion("hi", nullptr, "0", "#chatlist");
    // The supporting reply's first piece is in the cell; the notice waits for the last.
    ASSERT_TRUE(waitFor([&] { return agent.GetFromMemory("suggestions") == "one\n"; }));
    EXPECT_TRUE(rec.Notices().empty());
    service.Release();
    ASSERT_TRUE(waitFor([&] { return !rec.Notices().empty(); }));
    drain();

    EXPECT_EQ(
        rec.Notices(),
        (std::vector<std::pair<std::string, std::string>>{{"suggestions", "one\ntwo\nthree"}}));
    EXPECT_TRUE(agent.MemoryCells()[0].Dirty);
    // The supporting query leaves no trace in the chat list and calls no result callback.
    auto chats = chatsOf(agent);
    ASSERT_EQ(chats.size(), 2u);
    EXPECT_EQ(chats[0].UserText, "hi");
    EXPECT_EQ(chats[1].FullText, "A");
    EXPECT_EQ(distinct(rec.Ids()), std::vector<std::string>{chats[1].ID});
    EXPECT_EQ(depthOf(agent), 1);

    // A query whose reply goes to memory sends the whole chat list and then its text.
    auto seen = requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(messagesOf(seen[1]),
              (Messages{{"user", "hi"}, {"assistant", "A"}, {"user", "suggest"}}));
    EXPECT_EQ(log.Count("Would run supporting query:\n suggest and put the result in $suggestions "
                        "at chain level 1"),
              1u);
}

TEST_F(Pipeline, AtMostSixSupportingQueriesBetweenTwoUserQueries) {
    std::string rules;
    for (int i = 1; i <= 7; ++i) {
        if (i > 1) rules += ",";
        rules += R"({"if-chain-level-is-equal": "0", "run-query": "s)" + std::to_string(i) +
                 R"(", "put-answer-in-memory": "$sink", "chain-level": "1"})";
    }
    Agent& agent = makeAgent(R"({"enabled": true, "memory": [{"Name": "sink"}], "when-result": [)" +
                             rules + "]}");
    Recorder rec(agent);
    testsupport::OutputCapture log(STDERR_FILENO);
    const std::vector<std::string> sent = {"s1", "s2", "s3", "s4", "s5", "s6"};

    agent.RequestCompletion("first", nullptr, "0", "#chatlist");
    ASSERT_TRUE(waitFor([&] { return rec.Finals() == 1; }));
    drain();
    std::vector<std::string> want = {"first"};
    want.insert(want.end(), sent.begin(), sent.end());
    EXPECT_EQ(queryTexts(), want);
    EXPECT_EQ(depthOf(agent), 6);
    // The seventh is logged all the same.
    EXPECT_EQ(log.Count("Would run supporting query:"), 7u);
    EXPECT_EQ(log.Count("\n s7 and put the result in $sink at chain level 1"), 1u);

    // The next user query allows six more.
    agent.RequestCompletion("second", nullptr, "0", "#chatlist");
    ASSERT_TRUE(waitFor([&] { return rec.Finals() == 2; }));
    drain();
    want.push_back("second");
    want.insert(want.end(), sent.begin(), sent.end());
    EXPECT_EQ(queryTexts(), want);
    EXPECT_EQ(depthOf(agent), 6);
}

TEST_F(Pipeline, ASupportingQueryCannotRestartTheCountWhateverItsLevel) {
    // Each reply in the chat list raises the next query while $go is set, at the level the
    // rule claims. Whatever that level, one user query is followed by six supporting queries
    // at most; the next user query starts a new count.
    for (const char* level : {"0", "1", ""}) {
        SCOPED_TRACE(std::string("chain level \"") + level + "\"");
        FakeService fresh;
        completion::SetBaseUrl(fresh.BaseUrl());
        fresh.SetScript(StreamScript({"r"}));
        Agent& agent = makeAgent(std::string(R"({"enabled": true,
            "memory": [{"Name": "go", "Value": "yes"}],
            "when-result": [{"if-is-set": "$go", "run-query": "again", "chain-level": ")") +
                                 level + R"("}]})");
        Recorder rec(agent);
        testsupport::OutputCapture log(STDERR_FILENO);
        auto sent = [&] {
            std::vector<std::string> texts;
            for (const auto& r : fresh.Requests()) {
                Messages m = messagesOf(r);
                if (!m.empty() && m.back().second != drainText) texts.push_back(m.back().second);
            }
            return texts;
        };

        agent.RequestCompletion("start", nullptr, "0", "#chatlist");
        // The seventh reply's rule is refused before its result callback is made.
        ASSERT_TRUE(waitFor([&] { return rec.Finals() == 7; })) << sent().size();
        drain();
        drain();
        std::vector<std::string> want = {"start"};
        want.insert(want.end(), 6, "again");
        EXPECT_EQ(sent(), want);
        EXPECT_EQ(depthOf(agent), 6);
        EXPECT_EQ(chatsOf(agent).size(), 14u);
        // The seventh rule's query is logged all the same, and refused.
        EXPECT_EQ(log.Count("Would run supporting query:"), 7u);

        agent.RequestCompletion("next", nullptr, "0", "#chatlist");
        ASSERT_TRUE(waitFor([&] { return rec.Finals() == 14; }));
        drain();
        drain();
        want.push_back("next");
        want.insert(want.end(), 6, "again");
        EXPECT_EQ(sent(), want);
        EXPECT_EQ(depthOf(agent), 6);
    }
}

TEST_F(Pipeline, BeforeSubmitRulesRewriteEveryQuery) {
    Agent& agent = makeAgent(R"({"enabled": true,
        "memory": [{"Name": "topic"}, {"Name": "out"}],
        "before-submit": [{"if-is-set": "$topic", "prepend-prompt": "A"},
                          {"if-is-set": "$topic", "prepend-prompt": "B"}],
        "when-result": [{"if-chain-level-is-equal": "0", "run-query": "s",
                         "put-answer-in-memory": "$out", "chain-level": "1"}]})");
    // No result callback: the chat list is kept up to date all the same.
    agents::MemoryMap values{{"topic", "cats"}};
    agent.RequestCompletion("q", &values, "0", "#chatlist");
    auto chats = chatsOf(agent);
    ASSERT_GE(chats.size(), 1u);
    EXPECT_EQ(chats[0].UserText, "q");
    EXPECT_EQ(chats[0].FullText, "BAq");

    ASSERT_TRUE(waitFor([&] { return agent.GetFromMemory("$out") == "ok"; }));
    drain();
    auto seen = requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(messagesOf(seen[0]), (Messages{{"user", "BAq"}}));
    EXPECT_EQ(messagesOf(seen[1]),
              (Messages{{"user", "BAq"}, {"assistant", "ok"}, {"user", "BAs"}}));
    EXPECT_EQ(chatsOf(agent).size(), 2u);
}

TEST_F(Pipeline, InstructionsAndSamplingParametersGoOnlyWithTheAgentThatSetsThem) {
    Agent& tuned = makeAgent(R"({"enabled": true,
        "system": "Answer in $language. Be brief.", "temperature": 0.25, "TOP_P": 0.9,
        "max_tokens": 256,
        "memory": [{"Name": "language", "Value": "English"}, {"Name": "out"}],
        "when-result": [{"if-chain-level-is-equal": "0", "run-query": "s",
                         "put-answer-in-memory": "$out", "chain-level": "1"}]})");
    Agent& plain = makeAgent(R"({"enabled": true, "system": null, "temperature": null})");
    agents::MemoryMap values{{"language", "French"}};
    tuned.RequestCompletion("q", &values, "0", "#chatlist");
    ASSERT_TRUE(waitFor([&] { return tuned.GetFromMemory("$out") == "ok"; }));
    plain.RequestCompletion("p", &values, "0", "#chatlist");
    ASSERT_TRUE(waitFor([&] { return settled(plain, 2); }));
    drain();

    auto seen = requests();
    ASSERT_EQ(seen.size(), 3u);
    // The instructions come first, with the cell's value at the time of the query, in the
    // supporting query too, before the history.
    const std::pair<std::string, std::string> system{"system", "Answer in French. Be brief."};
    EXPECT_EQ(messagesOf(seen[0]), (Messages{system, {"user", "q"}}));
    EXPECT_EQ(messagesOf(seen[1]),
              (Messages{system, {"user", "q"}, {"assistant", "ok"}, {"user", "s"}}));
    EXPECT_EQ(messagesOf(seen[2]), (Messages{{"user", "p"}}));
    for (size_t i = 0; i < 2; ++i) {
        auto body = nlohmann::json::parse(seen[i].Body);
        EXPECT_EQ(body.at("temperature"), 0.25);
        EXPECT_EQ(body.at("top_p"), 0.9);
        EXPECT_EQ(body.at("max_tokens"), 256);
        EXPECT_TRUE(body.at("max_tokens").is_number_integer());
        EXPECT_EQ(body.at("stream"), true);
    }
    // Nothing set, nothing sent: the service's own defaults hold.
    auto body = nlohmann::json::parse(seen[2].Body);
    for (const char* name : {"temperature", "top_p", "max_tokens"})
        EXPECT_FALSE(body.contains(name)) << name;
}

// Which chat lists end in a reply that can be asked for again: the newest query followed only
// by a reply that broke off and errors, the last one final.
TEST(Retry, OnlyAReplyThatEndedInAnErrorCanBeAskedAgain) {
    auto chat = [](const char* from, const std::string& text, bool isEnd = true,
                   bool failed = false, bool stopped = false) {
        Chat c;
        c.From = from;
        c.FullText = c.UserText = text;
        c.IsEnd = isEnd;
        c.Failed = failed;
        c.Stopped = stopped;
        return c;
    };
    const Chat q = chat("user", "q");
    const Chat ok = chat("chatbot", "fine");
    const Chat error = chat("system", "There was an error: boom");
    const Chat broken = chat("chatbot", "half", true, true);
    struct Case {
        const char* name;
        std::vector<Chat> chats;
        std::optional<size_t> query;
    } cases[] = {
        {"an error in place of the reply", {q, ok, q, error}, 2},
        {"a reply cut part-way and its error", {q, broken, error}, 0},
        {"a reply that ended normally", {q, ok}, std::nullopt},
        {"a stopped reply", {q, chat("chatbot", "so far", true, false, true)}, std::nullopt},
        {"a query still waiting", {q, ok, q}, std::nullopt},
        {"a reply still streaming", {q, chat("chatbot", "so", false)}, std::nullopt},
        {"a query refused as too long",
         {q, chat("system", agents::QueryTooLongReply)},
         std::nullopt},
        {"an error without a query", {error}, std::nullopt},
        {"nothing", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(agents::RetryableQuery(c.chats), c.query);
    }
}

// Asked again, the query goes as it was sent the first time (its rules are not run again),
// with the same history, and the failed reply and its error leave the chat list.
TEST_F(Pipeline, ARetrySendsTheSameConversationAndTheNewReplyReplacesTheFailedOne) {
    Agent& agent = makeAgent(R"({"enabled": true, "memory": [{"Name": "n", "Value": "1"}],
        "before-submit": [{"if-is-set": "$n", "prepend-prompt": "P$n "}]})");
    agents::MemoryMap values;
    agent.RequestCompletion("a", &values, "0", "#chatlist");
    ASSERT_TRUE(waitFor([&] { return settled(agent, 2); }));
    Script cut = StreamScript({"half"});
    cut.Chunks.resize(2);
    cut.End = testsupport::Ending::Drop;
    service.PushScript(cut);
    agent.RequestCompletion("b", &values, "0", "#chatlist");
    ASSERT_TRUE(waitFor([&] { return chatsOf(agent).size() == 5 && chatsOf(agent)[4].IsEnd; }));
    ASSERT_TRUE(agent.RetryReply());
    // The failed reply and its error are gone at once; the query stays.
    EXPECT_EQ(chatsOf(agent).size(), 3u);
    EXPECT_EQ(chatsOf(agent)[2].FullText, "P1 b");
    ASSERT_TRUE(waitFor([&] { return settled(agent, 4); }));
    drain();
    auto chats = chatsOf(agent);
    ASSERT_EQ(chats.size(), 4u);
    EXPECT_EQ(chats[3].FullText, "ok");
    EXPECT_FALSE(chats[3].Failed);
    auto seen = requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(messagesOf(seen[2]), messagesOf(seen[1]));
    EXPECT_EQ(messagesOf(seen[2]).back().second, "P1 b");
    // A reply that ended well is not asked again.
    EXPECT_FALSE(agent.RetryReply());
    drain();
    EXPECT_EQ(requests().size(), 3u);
}

TEST_F(Pipeline, AQueryTooLongAfterExpansionIsNotSentAndTheChatListSaysWhy) {
    // Forty cells with an empty name and the value "$$" double the text forty times; the
    // before-submit rule appends one more "$" to expand.
    std::string cells;
    for (int i = 0; i < 40; ++i)
        cells += std::string(i ? "," : "") + R"({"Name": "", "Value": "$$"})";
    Agent& agent = makeAgent(R"({"enabled": true, "memory": [)" + cells + R"(],
        "before-submit": [{"if-is-set": "$", "append-prompt": "$"}]})");
    Recorder rec(agent);
    testsupport::OutputCapture log(STDERR_FILENO);

    EXPECT_TRUE(agent.RequestCompletion("go", nullptr, "0", "#chatlist"));
    auto chats = chatsOf(agent);
    ASSERT_EQ(chats.size(), 2u);
    EXPECT_EQ(chats[0].From, "user");
    EXPECT_EQ(chats[0].UserText, "go");
    EXPECT_EQ(chats[1].From, "system");
    EXPECT_EQ(chats[1].FullText, "The query is too long after its memory was filled in.");
    EXPECT_TRUE(chats[1].IsEnd);
    EXPECT_EQ(chats[1].ResultDestination, "#chatlist");
    // The page is told, as for any final reply, so that it stops waiting.
    EXPECT_EQ(rec.Ids(), std::vector<std::string>{chats[1].ID});

    // A supporting query bound for memory is refused too, and leaves the cell as it is.
    agent.RunSupportingQuery("more $", "$", "1");
    drain();
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(chatsOf(agent).size(), 2u);
    EXPECT_EQ(agent.GetFromMemory("$"), "$$");
    EXPECT_EQ(log.Count("The query is too long after its memory was filled in."), 2u);
}

TEST_F(Pipeline, NestedBeforeSubmitQueriesStayWithinTheLimit) {
    // A before-submit "run-query" rule applies to the supporting queries it raises too; without
    // a bound this never ends, whatever the rule's chain level.
    for (const char* level : {"", "1", "0"}) {
        SCOPED_TRACE(std::string("chain level \"") + level + "\"");
        FakeService fresh;
        completion::SetBaseUrl(fresh.BaseUrl());
        fresh.SetScript(StreamScript({"r"}));
        Agent& agent = makeAgent(std::string(R"({"enabled": true,
            "memory": [{"Name": "topic", "Value": "cats"}],
            "before-submit": [{"if-is-set": "$topic", "run-query": "nested", "chain-level": ")") +
                                 level + R"("}]})");
        testsupport::OutputCapture log(STDERR_FILENO);
        agent.RequestCompletion("q", nullptr, "0", "#chatlist");

        // Six supporting entries precede the user's own, which is queued last. (Replies to the
        // first of them may already be there.)
        std::vector<Chat> entries;
        for (const Chat& c : chatsOf(agent)) {
            if (c.From == "user") entries.push_back(c);
        }
        ASSERT_EQ(entries.size(), 7u);
        for (size_t i = 0; i < 6; ++i) {
            EXPECT_EQ(entries[i].UserText, "nested");
            EXPECT_EQ(entries[i].ChainLevel, level);
        }
        EXPECT_EQ(entries[6].UserText, "q");
        EXPECT_EQ(depthOf(agent), 6);
        EXPECT_EQ(log.Count("Would run supporting query:"), 7u);

        ASSERT_TRUE(waitFor([&] { return settled(agent, 14); }));
        drain();
        std::vector<std::string> texts;
        for (const auto& r : fresh.Requests()) {
            Messages m = messagesOf(r);
            if (!m.empty() && m.back().second != drainText) texts.push_back(m.back().second);
        }
        std::vector<std::string> want(6, "nested");
        want.push_back("q");
        EXPECT_EQ(texts, want);
        // Their replies are shown in the chat list.
        size_t replies = 0;
        for (const Chat& c : chatsOf(agent)) {
            if (c.From == "chatbot" && c.FullText == "r") ++replies;
        }
        EXPECT_EQ(replies, 7u);
    }
}

TEST_F(Pipeline, ASecondQueryWhileTheFirstReplyStreams) {
    Agent& agent = makeAgent(R"({"enabled": true})");
    Recorder rec(agent);
    Script first;
    first.Chunks = {{RoleEvent()},
                    {ContentEvent("a")},
                    {ContentEvent("b"), {}, true},
                    {FinishEvent()},
                    {DoneEvent()}};
    service.PushScript(first);
    service.PushScript(StreamScript({"c"}));

    agent.RequestCompletion("first", nullptr, "0", "#chatlist");
    ASSERT_TRUE(waitFor([&] {
        auto chats = chatsOf(agent);
        return chats.size() == 2 && chats[1].FullText == "a";
    }));
    const std::string firstReply = chatsOf(agent)[1].ID;
    agent.RequestCompletion("second", nullptr, "0", "#chatlist");
    auto chats = chatsOf(agent);
    ASSERT_EQ(chats.size(), 3u);
    EXPECT_EQ(chats[2].UserText, "second");
    EXPECT_FALSE(chats[1].IsEnd);

    service.Release();
    ASSERT_TRUE(waitFor([&] { return settled(agent, 4); }));
    drain();
    chats = chatsOf(agent);
    ASSERT_EQ(chats.size(), 4u);
    // The first reply grew in place; the second was appended after the second entry.
    EXPECT_EQ(chats[1].ID, firstReply);
    EXPECT_EQ(chats[1].FullText, "ab");
    EXPECT_TRUE(chats[1].IsEnd);
    EXPECT_EQ(chats[3].FullText, "c");
    EXPECT_NE(chats[3].ID, firstReply);
    EXPECT_EQ(distinct(rec.Ids()), (std::vector<std::string>{firstReply, chats[3].ID}));
    // The second prompt holds the first reply as it was when the worker took the request up.
    auto seen = requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(messagesOf(seen[1]),
              (Messages{{"user", "first"}, {"assistant", "ab"}, {"user", "second"}}));
}

TEST_F(Pipeline, AReplyStillStreamingWhenTheChatsAreForgottenStaysOut) {
    Agent& agent = makeAgent(R"({"enabled": true,
        "when-result": [{"if-chain-level-is-equal": "0", "run-query": "more", "chain-level": "1"}]})");
    Recorder rec(agent);
    Script first;
    first.Chunks = {{RoleEvent()},
                    {ContentEvent("a")},
                    {ContentEvent("b"), {}, true},
                    {FinishEvent()},
                    {DoneEvent()}};
    service.PushScript(first);

    agent.RequestCompletion("old question", nullptr, "0", "#chatlist");
    ASSERT_TRUE(waitFor([&] {
        auto chats = chatsOf(agent);
        return chats.size() == 2 && chats[1].FullText == "a";
    }));
    const std::string oldReply = chatsOf(agent)[1].ID;
    agent.ForgetChats();
    service.Release();
    // The old reply's remaining pieces still reach the page, but not the chat list, and its
    // final piece raises no supporting query.
    ASSERT_TRUE(waitFor([&] {
        auto ids = rec.Ids();
        return std::count(ids.begin(), ids.end(), oldReply) >= 3;
    }));
    drain();
    EXPECT_TRUE(chatsOf(agent).empty());
    EXPECT_EQ(requests().size(), 1u) << "no supporting query for the forgotten reply";

    service.PushScript(StreamScript({"fresh"}));
    agent.RequestCompletion("new question", nullptr, "0", "#chatlist");
    ASSERT_TRUE(waitFor([&] {
        auto chats = chatsOf(agent);
        return chats.size() >= 2 && chats[1].IsEnd;
    }));
    drain();
    auto chats = chatsOf(agent);
    ASSERT_GE(chats.size(), 2u);
    EXPECT_EQ(chats[0].UserText, "new question");
    EXPECT_EQ(chats[1].FullText, "fresh");
    auto seen = requests();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(messagesOf(seen[1]), (Messages{{"user", "new question"}})) << "a new conversation";
}

TEST_F(Pipeline, AConversationTakenUpAgainIsCarriedByTheNextQueryAndTheOldReplyStaysOut) {
    Agent& agent = makeAgent(R"({"enabled": true})");
    Recorder rec(agent);
    Script slow;
    slow.Chunks = {{RoleEvent()},
                   {ContentEvent("half")},
                   {ContentEvent(" more"), {}, true},
                   {FinishEvent()},
                   {DoneEvent()}};
    service.PushScript(slow);
    agent.RequestCompletion("the old question", nullptr, "0", "#chatlist");
    ASSERT_TRUE(waitFor([&] {
        auto chats = chatsOf(agent);
        return chats.size() == 2 && chats[1].FullText == "half";
    }));

    // A stored conversation comes back while that reply still streams: a query, its reply
    // and a system entry, as they were kept.
    auto entry = [](std::string id, std::string from, std::string text) {
        Chat c;
        c.ID = std::move(id);
        c.From = std::move(from);
        c.UserText = text;
        c.FullText = std::move(text);
        c.IsEnd = true;
        return c;
    };
    const std::vector<Chat> stored = {entry("q1", "user", "Who wrote it?"),
                                      entry("r1", "chatbot", "Ada did."),
                                      entry("s1", "system", "There was an error: none")};
    agent.ReplaceChats(stored);
    service.Release();
    drain();
    EXPECT_EQ(chatsOf(agent), stored) << "the old reply's last pieces stay out";

    service.PushScript(StreamScript({"Yes."}));
    agent.RequestCompletion("Really?", nullptr, "0", "#chatlist");
    ASSERT_TRUE(waitFor([&] { return settled(agent, 5); }));
    auto seen = requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(
        messagesOf(seen[1]),
        (Messages{{"user", "Who wrote it?"}, {"assistant", "Ada did."}, {"user", "Really?"}}));
    // The reply's last call of the recorder may still be running: it ends before the recorder.
    drain();
}

TEST_F(Pipeline, WhenResultRulesRunOnlyForAReplyThatEndedNormally) {
    Script failing;
    failing.Status = 500;
    failing.ContentType = "application/json";
    failing.Chunks = {{testsupport::ErrorObject("boom")}};
    Script empty;  // ends before any event
    empty.Chunks = {{DoneEvent()}};
    Script cut;
    cut.Chunks = {{RoleEvent()}, {ContentEvent("par")}};
    cut.End = Ending::Drop;
    struct Case {
        const char* what;
        Script script;
        std::string finalFrom;
        std::string finalText;  // prefix
        size_t finalDeliveries;
        size_t supporting;
        size_t entries;  // in the chat list: the query, the reply and any error entry
    };
    const Case cases[] = {
        // An error reply is appended already final: no rules run.
        {"error status", failing, "system", "There was an error: ", 1, 0, 2},
        {"stream without events", empty, "chatbot", "", 1, 0, 2},
        // The text so far stays as the reply, marked failed, and the error follows as an entry
        // of its own; a reply that broke off runs no rules.
        {"stream cut part-way", cut, "system", "There was an error: ", 2, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeService fresh;
        completion::SetBaseUrl(fresh.BaseUrl());
        fresh.SetScript(StreamScript({"ok"}));
        fresh.PushScript(c.script);
        Agent& agent = makeAgent(R"({"enabled": true, "memory": [{"Name": "sink"}],
            "when-result": [{"if-chain-level-is-equal": "0", "run-query": "support",
                             "put-answer-in-memory": "$sink", "chain-level": "1"}]})");
        Recorder rec(agent);
        agent.RequestCompletion("hi", nullptr, "0", "#chatlist");
        ASSERT_TRUE(waitFor([&] { return rec.Finals() == c.finalDeliveries; }));
        drain();
        auto chats = chatsOf(agent);
        ASSERT_EQ(chats.size(), c.entries);
        EXPECT_TRUE(chats.back().IsEnd);
        EXPECT_EQ(chats.back().From, c.finalFrom);
        EXPECT_TRUE(chats.back().FullText.starts_with(c.finalText)) << chats.back().FullText;
        if (c.entries == 3) {
            EXPECT_EQ(chats[1].From, "chatbot");
            EXPECT_EQ(chats[1].FullText, "par");
            EXPECT_TRUE(chats[1].IsEnd && chats[1].Failed);
            EXPECT_NE(chats[2].ID, chats[1].ID);
        }
        EXPECT_EQ(rec.Finals(), c.finalDeliveries);
        size_t supporting = 0;
        for (const auto& r : fresh.Requests()) {
            Messages m = messagesOf(r);
            if (!m.empty() && m.back().second == "support") ++supporting;
        }
        EXPECT_EQ(supporting, c.supporting);
    }
}

// Deliveries handed to the agent directly, without the service.
TEST(Deliveries, WithoutIdOrMatchingCellAreHandledQuietly) {
    auto made = agents::DecodeAgentFile(
        "/agents/test.json", R"({"enabled": true, "memory": [{"Name": "cell", "Value": "v"}]})");
    ASSERT_NE(made, nullptr);
    Agent& agent = *made;
    Recorder rec(agent);
    testsupport::OutputCapture log(STDERR_FILENO);
    Chat piece;
    piece.From = "chatbot";
    piece.FullText = "x";
    piece.ResultDestination = "#chatlist";
    agent.OnCompletionResultAvailable(piece);
    piece.FullText = "xy";
    agent.OnCompletionResultAvailable(piece);
    EXPECT_EQ(log.Count("WARNING: result.ID is empty"), 2u);
    auto chats = chatsOf(agent);
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0].FullText, "xy");
    EXPECT_EQ(rec.Ids(), (std::vector<std::string>{"", ""}));

    // A reply for a cell that does not exist is dropped.
    piece.ID = "r";
    piece.ResultDestination = "$nocell";
    piece.IsEnd = true;
    agent.OnCompletionResultAvailable(piece);
    EXPECT_EQ(agent.GetFromMemory("cell"), "v");
    EXPECT_EQ(chatsOf(agent).size(), 1u);
    EXPECT_TRUE(rec.Notices().empty());
    EXPECT_EQ(rec.Ids().size(), 2u);
}

}  // namespace
