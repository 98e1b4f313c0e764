// Tool use against the scripted service on 127.0.0.1: the tools and calls on the wire, the
// rounds of a query, what the requester is told of each call, stopping a running call, and
// replies that ask for calls in ways a service should not.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "completion/completion.h"
#include "completion/tool_box.h"
#include "fake_service.h"
#include "output_capture.h"
#include "wait.h"

namespace {

using namespace std::chrono_literals;
using completion::Chat;
using completion::ToolCall;
using completion::ToolCallReport;
using completion::ToolOutcome;
using nlohmann::json;
using testsupport::DoneEvent;
using testsupport::FinishEvent;
using testsupport::RoleEvent;
using testsupport::Script;
using testsupport::ScriptedCall;
using testsupport::ToolArgumentsEvent;
using testsupport::ToolCallScript;
using testsupport::ToolCallsEvent;
using testsupport::ToolCallStartEvent;
using State = ToolCallReport::State;

// A tool box of plain functions, keeping every call it was asked to run.
class FunctionTools : public completion::ToolBox {
  public:
    using Fn = std::function<ToolOutcome(const ToolCall&, const std::atomic<bool>&)>;

    void Add(completion::ToolDefinition tool, Fn fn) {
        std::lock_guard<std::mutex> guard(lock_);
        fns_[tool.Name] = std::move(fn);
        tools_.push_back(std::move(tool));
    }
    std::vector<completion::ToolDefinition> Tools() override {
        std::lock_guard<std::mutex> guard(lock_);
        return tools_;
    }
    ToolOutcome Run(const ToolCall& call, const std::atomic<bool>& cancel) override {
        Fn fn;
        {
            std::lock_guard<std::mutex> guard(lock_);
            runs_.push_back(call);
            fn = fns_.at(call.Name);  // the worker runs only tools it was given
        }
        return fn(call, cancel);
    }
    std::vector<ToolCall> Runs() const {
        std::lock_guard<std::mutex> guard(lock_);
        return runs_;
    }

  private:
    mutable std::mutex lock_;
    std::vector<completion::ToolDefinition> tools_;
    std::map<std::string, Fn> fns_;
    std::vector<ToolCall> runs_;
};

const json weatherSchema = {
    {"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}, {"required", {"city"}}};

// A box with "weather" (answers from its arguments), "clock" (no schema) and the failing
// "broken" and "thrower".
std::shared_ptr<FunctionTools> standardTools() {
    auto tools = std::make_shared<FunctionTools>();
    tools->Add({"weather", "The weather in a city", weatherSchema},
               [](const ToolCall& call, const std::atomic<bool>&) {
                   auto args = json::parse(call.Arguments);
                   return ToolOutcome{"sunny in " + args.value("city", std::string("?"))};
               });
    tools->Add({"clock", "The time", nullptr},
               [](const ToolCall&, const std::atomic<bool>&) { return ToolOutcome{"12:00"}; });
    tools->Add({"broken", "Always fails", nullptr}, [](const ToolCall&, const std::atomic<bool>&) {
        return ToolOutcome{"disk full", true};
    });
    tools->Add({"huge", "Answers at length", nullptr},
               [](const ToolCall&, const std::atomic<bool>&) {
                   return ToolOutcome{std::string((1 << 20) + 100, 'z')};
               });
    tools->Add({"thrower", "Throws", nullptr},
               [](const ToolCall&, const std::atomic<bool>&) -> ToolOutcome {
                   throw std::runtime_error("bad state");
               });
    return tools;
}

// What a served query gave the requester.
struct Served {
    std::vector<Chat> deliveries;
    std::vector<ToolCallReport> reports;

    const Chat* Final() const {
        for (const Chat& c : deliveries)
            if (c.IsEnd && c.From == "chatbot") return &c;
        return nullptr;
    }
    size_t Ends() const {
        size_t n = 0;
        for (const Chat& c : deliveries) n += c.IsEnd;
        return n;
    }
};

class ToolsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        completion::SetApiKey("sk-test-key");
        completion::SetBaseUrl(service.BaseUrl());
        completion::SetClientTimeouts({5000ms, 10000ms});
        // A later round answers in text unless a test pushes more.
        service.SetScript(testsupport::StreamScript({"ok"}));
    }

    completion::CompletionRequest request(std::shared_ptr<completion::ToolBox> box, Served& out) {
        completion::CompletionRequest req;
        req.Text = "hi";
        req.User = "user";
        req.ID = "reply-1";
        req.ChainLevel = "0";
        req.ResultDestination = "#chatlist";
        req.Callback = [&out](const Chat& c) { out.deliveries.push_back(c); };
        req.Tools = {std::move(box), [&out](const ToolCallReport& r) { out.reports.push_back(r); }};
        return req;
    }

    Served serve(std::shared_ptr<completion::ToolBox> box) {
        Served out;
        testsupport::OutputCapture quiet(STDOUT_FILENO);
        completion::ServeRequest(request(std::move(box), out));
        quiet.Finish();
        return out;
    }

    std::vector<json> bodies() const {
        std::vector<json> out;
        for (const auto& r : service.Requests()) out.push_back(json::parse(r.Body));
        return out;
    }

    testsupport::FakeService service;
};

json toolsSent() {
    auto fn = [](const char* name, const char* description, json parameters) {
        return json{{"type", "function"},
                    {"function",
                     {{"name", name}, {"description", description}, {"parameters", parameters}}}};
    };
    const json empty = {{"type", "object"}, {"properties", json::object()}};
    return json::array({fn("weather", "The weather in a city", weatherSchema),
                        fn("clock", "The time", empty), fn("broken", "Always fails", empty),
                        fn("huge", "Answers at length", empty), fn("thrower", "Throws", empty)});
}

json callSent(const std::string& id, const std::string& name, const std::string& arguments) {
    return {
        {"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
}

json toolMessage(const std::string& id, const std::string& content) {
    return {{"role", "tool"}, {"tool_call_id", id}, {"content", content}};
}

// Two rounds: the model says a few words and asks for the weather with its arguments in
// fragments; the result goes back and it answers. Both bodies carry exactly the tools, the
// second the assistant's call and the tool's result; the requester sees one reply with both
// rounds' text and figures over both rounds, and a row for the call.
TEST_F(ToolsTest, TwoRoundsCarryTheToolsTheCallAndItsResult) {
    Script first = ToolCallScript({{"call_w", "weather", {"{\"ci", "ty\": \"Os", "lo\"}"}}},
                                  {"Let me ", "look."});
    first.Chunks.insert(first.Chunks.end() - 1, {testsupport::UsageEvent(7)});
    Script second = testsupport::StreamScript({"It is ", "sunny."});
    second.Chunks.insert(second.Chunks.end() - 1, {testsupport::UsageEvent(5)});
    service.PushScript(first);
    service.PushScript(second);
    auto tools = standardTools();

    Served r = serve(tools);

    auto sent = bodies();
    ASSERT_EQ(sent.size(), 2u);
    for (const json& body : sent) {
        EXPECT_EQ(body["tools"], toolsSent());
        EXPECT_FALSE(body.contains("tool_choice"));
    }
    EXPECT_EQ(sent[0]["messages"], json::parse(R"([{"role":"user","content":"hi"}])"));
    json expected =
        json::array({{{"role", "user"}, {"content", "hi"}},
                     {{"role", "assistant"},
                      {"content", "Let me look."},
                      {"tool_calls", {callSent("call_w", "weather", "{\"city\": \"Oslo\"}")}}},
                     toolMessage("call_w", "sunny in Oslo")});
    EXPECT_EQ(sent[1]["messages"], expected);

    EXPECT_EQ(tools->Runs(),
              (std::vector<ToolCall>{{"call_w", "weather", "{\"city\": \"Oslo\"}"}}));
    ASSERT_EQ(r.reports.size(), 2u);
    EXPECT_EQ(r.reports[0],
              (ToolCallReport{"reply-1", 1, 0, tools->Runs()[0], State::Running, ""}));
    EXPECT_EQ(r.reports[1],
              (ToolCallReport{"reply-1", 1, 0, tools->Runs()[0], State::Done, "sunny in Oslo"}));

    EXPECT_EQ(r.Ends(), 1u);
    const Chat* reply = r.Final();
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->FullText, "Let me look.\n\nIt is sunny.");
    EXPECT_FALSE(reply->Failed || reply->Stopped);
    ASSERT_TRUE(reply->Stats);
    EXPECT_EQ(reply->Stats->Tokens, 12);
    EXPECT_FALSE(reply->Stats->Estimated);
}

// Several calls in one reply, their fragments interleaved and numbered out of order of
// arrival: they run in index order, the assistant message without text has null content, and
// one tool message per call follows, in the same order.
TEST_F(ToolsTest, ParallelCallsOfOneReplyRunInIndexOrder) {
    Script first;
    first.Chunks = {{RoleEvent()},
                    {ToolCallStartEvent(1, "call_b", "clock")},
                    {ToolCallStartEvent(0, "call_a", "weather")},
                    {ToolArgumentsEvent(0, "{\"city\":")},
                    {ToolArgumentsEvent(1, "{}")},
                    {ToolArgumentsEvent(0, "\"Rome\"}")},
                    {ToolCallStartEvent(2, "call_c", "weather")},
                    {ToolArgumentsEvent(2, "{\"city\":\"Lima\"}")},
                    {FinishEvent("tool_calls")},
                    {DoneEvent()}};
    service.PushScript(first);
    auto tools = standardTools();

    Served r = serve(tools);

    std::vector<ToolCall> runs = {{"call_a", "weather", "{\"city\":\"Rome\"}"},
                                  {"call_b", "clock", "{}"},
                                  {"call_c", "weather", "{\"city\":\"Lima\"}"}};
    EXPECT_EQ(tools->Runs(), runs);
    auto sent = bodies();
    ASSERT_EQ(sent.size(), 2u);
    json expected = json::array(
        {{{"role", "user"}, {"content", "hi"}},
         {{"role", "assistant"},
          {"content", nullptr},
          {"tool_calls",
           {callSent("call_a", "weather", runs[0].Arguments), callSent("call_b", "clock", "{}"),
            callSent("call_c", "weather", runs[2].Arguments)}}},
         toolMessage("call_a", "sunny in Rome"),
         toolMessage("call_b", "12:00"),
         toolMessage("call_c", "sunny in Lima")});
    EXPECT_EQ(sent[1]["messages"], expected);
    std::vector<std::pair<size_t, State>> rows;
    for (const auto& report : r.reports) rows.emplace_back(report.Index, report.Status);
    EXPECT_EQ(rows, (std::vector<std::pair<size_t, State>>{{0, State::Running},
                                                           {0, State::Done},
                                                           {1, State::Running},
                                                           {1, State::Done},
                                                           {2, State::Running},
                                                           {2, State::Done}}));
    ASSERT_NE(r.Final(), nullptr);
    EXPECT_EQ(r.Final()->FullText, "ok");
}

// Calls that cannot be run or fail give the model an error as their result and the requester
// a failed row saying the same; the query goes on to its answer. Calls that are refused are
// never run nor reported running.
TEST_F(ToolsTest, UnknownToolsBadArgumentsAndFailuresAreToldAndTheQueryGoesOn) {
    service.PushScript(ToolCallScript({{"c1", "nosuch", {"{}"}},
                                       {"c2", "broken", {"{}"}},
                                       {"c3", "weather", {"{\"city\": \"Os"}},
                                       {"c4", "weather", {"[1,2]"}},
                                       {"c5", "thrower", {}},
                                       {"c6", "weather", {"{\"city\":\"Bergen\"}"}},
                                       {"c7", "huge", {"{}"}}}));
    auto tools = standardTools();

    Served r = serve(tools);

    struct Expected {
        std::string id;
        State state;
        std::string says;  // a part of the result and of the row
    };
    const std::vector<Expected> expected = {
        {"c1", State::Failed, "Error: there is no tool named \"nosuch\""},
        {"c2", State::Failed, "Error: the tool \"broken\" failed: disk full"},
        {"c3", State::Failed,
         "Error: the arguments for \"weather\" are not a JSON object (invalid JSON"},
        {"c4", State::Failed, "Error: the arguments for \"weather\" are not a JSON object"},
        {"c5", State::Failed, "Error: the tool \"thrower\" failed: bad state"},
        {"c6", State::Done, "sunny in Bergen"},
        // A long result is cut to 1 MiB, and the model told so.
        {"c7", State::Done, std::string(1000, 'z') + "\n[the result was cut"},
    };
    auto sent = bodies();
    ASSERT_EQ(sent.size(), 2u);
    const json& messages = sent[1]["messages"];
    ASSERT_EQ(messages.size(), 2 + expected.size());
    std::map<std::string, const ToolCallReport*> last;
    std::vector<std::string> running;
    for (const auto& report : r.reports) {
        last[report.Call.ID] = &report;
        if (report.Status == State::Running) running.push_back(report.Call.ID);
    }
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        const json& message = messages[2 + i];
        EXPECT_EQ(message["tool_call_id"], expected[i].id);
        EXPECT_NE(message["content"].get<std::string>().find(expected[i].says), std::string::npos)
            << message["content"];
        ASSERT_TRUE(last.count(expected[i].id));
        const ToolCallReport& report = *last[expected[i].id];
        EXPECT_EQ(report.Status, expected[i].state);
        EXPECT_EQ(report.Text, message["content"]);
        EXPECT_LE(report.Text.size(), completion::MaxToolResultBytes + 100);
    }
    // The unknown tool and the arguments that are no object were never run.
    EXPECT_EQ(running, (std::vector<std::string>{"c2", "c5", "c6", "c7"}));
    EXPECT_EQ(tools->Runs().size(), 4u);
    // A call without arguments at all is a call with none: {}.
    EXPECT_EQ(messages[1]["tool_calls"][4]["function"]["arguments"], "{}");
    ASSERT_NE(r.Final(), nullptr);
    EXPECT_EQ(r.Final()->FullText, "ok");
    EXPECT_FALSE(r.Final()->Failed);
}

// A model that keeps asking: eight rounds are run, then it is asked once more with
// "tool_choice":"none"; a call in that reply is not run but reported failed, and the reply ends
// normally.
TEST_F(ToolsTest, AQueryTakesAtMostEightRoundsOfCalls) {
    service.SetScript(ToolCallScript({{"", "clock", {"{}"}}}, {"again"}));
    auto tools = standardTools();

    Served r = serve(tools);

    auto sent = bodies();
    ASSERT_EQ(sent.size(), static_cast<size_t>(completion::MaxToolRounds) + 1);
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i]["tools"], toolsSent());
        EXPECT_EQ(sent[i].contains("tool_choice"), i == sent.size() - 1);
        EXPECT_EQ(sent[i]["messages"].size(), 1 + 2 * i);
    }
    EXPECT_EQ(sent.back()["tool_choice"], "none");
    // Ids made up for calls without one differ from round to round.
    EXPECT_EQ(sent.back()["messages"][2]["tool_call_id"], "call_1_0");
    EXPECT_EQ(sent.back()["messages"][16]["tool_call_id"], "call_8_0");
    EXPECT_EQ(tools->Runs().size(), static_cast<size_t>(completion::MaxToolRounds));
    ASSERT_FALSE(r.reports.empty());
    EXPECT_EQ(r.reports.back().Status, State::Failed);
    EXPECT_EQ(r.reports.back().Round, completion::MaxToolRounds + 1);
    EXPECT_NE(r.reports.back().Text.find("at most 8 rounds"), std::string::npos);
    EXPECT_EQ(r.Ends(), 1u);
    ASSERT_NE(r.Final(), nullptr);
    EXPECT_FALSE(r.Final()->Failed);
    EXPECT_EQ(r.Final()->FullText.find("again\n\nagain"), 0u);
}

// A later round that fails: the text of the rounds before stays as the reply, marked failed,
// and the error follows as an entry of its own.
TEST_F(ToolsTest, ALaterRoundThatFailsKeepsTheTextBefore) {
    service.PushScript(ToolCallScript({{"c1", "clock", {"{}"}}}, {"Checking."}));
    Script refused;
    refused.Status = 500;
    refused.Chunks = {{testsupport::ErrorObject("overloaded")}};
    refused.ContentType = "application/json";
    service.PushScript(refused);

    Served r = serve(standardTools());

    ASSERT_EQ(service.RequestCount(), 2u);
    ASSERT_GE(r.deliveries.size(), 2u);
    const Chat& reply = r.deliveries[r.deliveries.size() - 2];
    EXPECT_EQ(reply.From, "chatbot");
    EXPECT_TRUE(reply.IsEnd && reply.Failed);
    EXPECT_EQ(reply.FullText, "Checking.");
    const Chat& error = r.deliveries.back();
    EXPECT_EQ(error.From, "system");
    EXPECT_EQ(error.ID, "reply-1-error");
    EXPECT_NE(error.FullText.find("status code: 500, message: overloaded"), std::string::npos)
        << error.FullText;
}

// Without tools, and with a box that offers none, the body is exactly as it always was, and a
// reply that asks for calls anyway just ends.
TEST_F(ToolsTest, WithoutToolsTheBodyIsUnchangedAndCallsAreIgnored) {
    service.SetScript(ToolCallScript({{"c1", "clock", {"{}"}}}, {"text"}));
    Served none = serve(nullptr);
    Served empty = serve(std::make_shared<FunctionTools>());

    auto requests = service.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& req : requests) {
        EXPECT_EQ(req.Body, R"({"model":"gpt-3.5-turbo","messages":[)"
                            R"({"role":"user","content":"hi"}],"stream":true,)"
                            R"("stream_options":{"include_usage":true}})");
    }
    for (const Served* r : {&none, &empty}) {
        ASSERT_NE(r->Final(), nullptr);
        EXPECT_EQ(r->Final()->FullText, "text");
        EXPECT_FALSE(r->Final()->Failed);
        EXPECT_TRUE(r->reports.empty());
    }
}

// Stop while a tool runs: the tool sees its cancel flag and returns, no further round is
// asked, and the reply ends stopped with the text so far. Through the worker and StopRequests,
// as the page does it.
TEST_F(ToolsTest, StopCancelsTheRunningCallAndEndsTheReply) {
    std::atomic<bool> sawCancel{false};
    std::atomic<bool> running{false};
    auto tools = std::make_shared<FunctionTools>();
    tools->Add({"slow", "Waits", nullptr}, [&](const ToolCall&, const std::atomic<bool>& cancel) {
        running = true;
        // Far longer than the test waits: only the flag ends it.
        for (int i = 0; i < 6000 && !cancel.load(); ++i) std::this_thread::sleep_for(10ms);
        sawCancel = cancel.load();
        return ToolOutcome{"late"};
    });
    service.PushScript(ToolCallScript({{"c1", "slow", {"{}"}}, {"c2", "slow", {"{}"}}}, {"Wait."}));

    std::mutex lock;
    std::vector<Chat> deliveries;
    std::vector<ToolCallReport> reports;
    int owner = 0;
    completion::StartThread();
    Chat query;
    query.FullText = "hi";
    query.ChainLevel = "0";
    ASSERT_TRUE(completion::RequestCompletion(query, {},
                                              [&](const Chat& c) {
                                                  std::lock_guard<std::mutex> guard(lock);
                                                  deliveries.push_back(c);
                                              },
                                              &owner, "", -1, {},
                                              {tools, [&](const ToolCallReport& r) {
                                                   std::lock_guard<std::mutex> guard(lock);
                                                   reports.push_back(r);
                                               }}));
    ASSERT_TRUE(testsupport::WaitFor([&] { return running.load(); }, 20s));
    const auto stopped = std::chrono::steady_clock::now();
    completion::StopRequests(&owner);
    ASSERT_TRUE(testsupport::WaitFor(
        [&] {
            std::lock_guard<std::mutex> guard(lock);
            return !deliveries.empty() && deliveries.back().IsEnd;
        },
        20s));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
    completion::StopThread();

    EXPECT_TRUE(sawCancel);
    EXPECT_EQ(tools->Runs().size(), 1u) << "the second call never started";
    EXPECT_EQ(service.RequestCount(), 1u) << "no round after the stop";
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_TRUE(deliveries.back().Stopped);
    EXPECT_EQ(deliveries.back().FullText, "Wait.");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].Status, State::Failed);
    EXPECT_NE(reports[1].Text.find("stopped"), std::string::npos);
}

// Replies that ask for calls in ways no service should. Each case is the first round's
// events; a later round answers "ok".
struct HostileCase {
    const char* name;
    std::vector<std::string> events;
    std::string replyError;  // the error the requester is shown (the query ends), or ""
    std::vector<ToolCall> runs;
    std::string toolResult;  // a part of the first tool message's content, or ""
    std::optional<std::string> sentArguments{};  // the first call's arguments sent back
};

std::vector<std::string> manyCalls(int n) {
    std::vector<std::string> events;
    for (int i = 0; i < n; ++i) {
        events.push_back(ToolCallsEvent(R"([{"id":"c)" + std::to_string(i) +
                                        R"(","function":{"name":"clock","arguments":"{}"}}])"));
    }
    return events;
}

std::vector<std::string> hugeArguments() {
    std::vector<std::string> events = {ToolCallStartEvent(0, "c1", "weather"),
                                       ToolArgumentsEvent(0, "{\"city\":\"")};
    std::string block(64 * 1024, 'x');
    for (int i = 0; i < 17; ++i) events.push_back(ToolArgumentsEvent(0, block));
    events.push_back(ToolArgumentsEvent(0, "\"}"));
    return events;
}

TEST_F(ToolsTest, HostileCallStreams) {
    const std::vector<HostileCase> cases = {
        {"index beyond the limit",
         {ToolCallStartEvent(128, "c1", "clock")},
         "the service numbered a tool call 128; a reply may make at most 128",
         {},
         ""},
        {"negative index",
         {ToolCallStartEvent(-1, "c1", "clock")},
         "the service numbered a tool call -1",
         {},
         ""},
        {"far too many calls without indexes",
         manyCalls(200),
         "the service asked for more than 128 tool calls in one reply",
         {},
         ""},
        {"calls without indexes told apart by their ids",
         manyCalls(2),
         "",
         {{"c0", "clock", "{}"}, {"c1", "clock", "{}"}},
         "12:00"},
        {"no id: one is made up",
         {ToolCallsEvent(R"([{"index":0,"function":{"name":"clock","arguments":"{}"}}])")},
         "",
         {{"call_1_0", "clock", "{}"}},
         "12:00"},
        {"arguments as an object rather than its text",
         {ToolCallsEvent(
             R"([{"index":0,"id":"c1","function":{"name":"weather","arguments":{"city":"Oslo"}}}])")},
         "",
         {{"c1", "weather", R"({"city":"Oslo"})"}},
         "sunny in Oslo"},
        {"arguments that never become JSON",
         {ToolCallStartEvent(0, "c1", "weather"), ToolArgumentsEvent(0, "{\"city\": \"Os"),
          ToolArgumentsEvent(0, "lo")},
         "",
         {},
         "are not a JSON object (invalid JSON: unterminated text",
         "{\"city\": \"Oslo"},
        {"arguments beyond 1 MiB",
         hugeArguments(),
         "",
         {},
         "are longer than 1 MiB; the tool was not run",
         "{}"},
        {"tool_calls not a list",
         {ToolCallsEvent(R"({"index":0})")},
         "\"tool_calls\" is not a list",
         {},
         ""},
        {"a name of the wrong type",
         {ToolCallsEvent(R"([{"index":0,"id":"c1","function":{"name":7}}])")},
         "\"name\" is not a text",
         {},
         ""},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::FakeService fake;
        completion::SetBaseUrl(fake.BaseUrl());
        fake.SetScript(testsupport::StreamScript({"ok"}));
        Script first;
        first.Chunks.push_back({RoleEvent()});
        for (const auto& e : c.events) first.Chunks.push_back({e});
        first.Chunks.push_back({FinishEvent("tool_calls")});
        first.Chunks.push_back({DoneEvent()});
        fake.PushScript(first);
        auto tools = standardTools();

        Served r = serve(tools);

        EXPECT_EQ(tools->Runs(), c.runs);
        auto requests = fake.Requests();
        if (!c.replyError.empty()) {
            EXPECT_EQ(requests.size(), 1u);
            ASSERT_FALSE(r.deliveries.empty());
            EXPECT_EQ(r.deliveries.back().From, "system");
            EXPECT_NE(r.deliveries.back().FullText.find(c.replyError), std::string::npos)
                << r.deliveries.back().FullText;
            EXPECT_TRUE(r.reports.empty());
            continue;
        }
        ASSERT_EQ(requests.size(), 2u);
        json messages = json::parse(requests[1].Body)["messages"];
        EXPECT_NE(messages[2]["content"].get<std::string>().find(c.toolResult), std::string::npos)
            << messages[2]["content"];
        EXPECT_EQ(messages[2]["tool_call_id"], messages[1]["tool_calls"][0]["id"]);
        if (c.sentArguments) {
            EXPECT_EQ(messages[1]["tool_calls"][0]["function"]["arguments"], *c.sentArguments);
        }
        ASSERT_NE(r.Final(), nullptr);
        EXPECT_EQ(r.Final()->FullText, "ok");
    }
    completion::SetBaseUrl(service.BaseUrl());
}

}  // namespace
