// An agent's tool servers on the road of a query: the project's own test server started by an
// agent (as a program of its own, through a shell that leaves a mark of each start), the real
// completion worker and the scripted chat service on 127.0.0.1 asking for tool calls.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agents/agents.h"
#include "completion/completion.h"
#include "completion/tool_row.h"
#include "fake_service.h"
#include "mcp/agent_tools.h"
#include "output_capture.h"
#include "temp_dir.h"
#include "wait.h"

using nlohmann::json;
using namespace std::chrono_literals;
using testsupport::Script;
using testsupport::StreamScript;
using testsupport::ToolCallScript;

namespace {

bool gone(pid_t pid) {
    return pid > 0 && ::kill(pid, 0) == -1 && errno == ESRCH;
}

size_t linesIn(const std::string& path) {
    const std::string text = testsupport::ReadAll(path);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

class AgentTools : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        completion::SetApiKey("sk-tools-agent");
        completion::SetClientTimeouts({5000ms, 20000ms});
        completion::StartThread();  // once per process
    }

    void SetUp() override {
        completion::SetBaseUrl(service.BaseUrl());
        service.SetScript(StreamScript({"ok"}));
        marks = dir / "starts.txt";
    }

    // An agent whose server "calc" is the test server, run through sh so that every start
    // adds a line to the marks file first. more: further members of the entry.
    // mode: the test server's --mode (how it misbehaves).
    std::unique_ptr<agents::Agent> makeAgent(const std::string& id, const std::string& more = "",
                                             const std::string& mode = "") {
        const json entry = {{"command", "/bin/sh"},
                            {"args",
                             {"-c", "echo started >> \"$0\"; exec \"$1\" \"$2\"", marks,
                              std::string(MCP_TEST_SERVER), "--mode=" + mode}},
                            {"env", {{"API_TOKEN", "secret-value"}}}};
        std::string entryText = entry.dump();
        if (!more.empty()) entryText = entryText.substr(0, entryText.size() - 1) + "," + more + "}";
        const std::string file = R"({"name":")" + id + R"(","globalID":")" + id +
                                 R"(","enabled":true,"widgets":[],"mcpServers":{"calc":)" +
                                 entryText + "}}";
        auto agent = agents::DecodeAgentFile("/agents/" + id + ".json", file);
        EXPECT_NE(agent, nullptr) << file;
        return agent;
    }

    // Sends query for the chat list and waits for its final reply.
    bool ask(agents::Agent& agent, const std::string& query) {
        auto ended = std::make_shared<std::atomic<bool>>(false);
        agent.SetCallback([ended, &agent](const std::string& id, agents::Agent*) {
            for (const completion::Chat& c : agent.Chats())
                if (c.ID == id && c.From == "chatbot" && c.IsEnd) ended->store(true);
        });
        testsupport::OutputCapture quiet(STDOUT_FILENO);
        if (!agent.RequestCompletion(query, nullptr, "0", "#chatlist")) return false;
        const bool done = testsupport::WaitFor([&] { return ended->load(); }, 30s);
        quiet.Finish();
        agent.ClearCallbacks();
        return done;
    }

    std::vector<json> bodies() const {
        std::vector<json> out;
        for (const auto& r : service.Requests()) out.push_back(json::parse(r.Body));
        return out;
    }

    testsupport::FakeService service;
    testsupport::TempDir dir;
    std::string marks;
};

// Two rounds through an allowed server: the first request lists every tool of the server under
// "calc__<tool>", the model's call runs on the server, its result goes back as the tool
// message, and the chat list holds the call's row before the reply. The row is never sent back:
// the next query's history has the query and the reply only. The server stays up between
// queries (started once).
TEST_F(AgentTools, ATwoRoundQueryRunsTheCallOnTheAgentsServer) {
    auto agent = makeAgent("tools.two");
    ASSERT_TRUE(agent);
    ASSERT_TRUE(agent->ToolServers());
    EXPECT_EQ(linesIn(marks), 0u) << "loading an agent starts nothing";
    agent->SetAllowedToolServers({true});
    service.PushScript(
        ToolCallScript({{"call_a", "calc__add", {"{\"a\": 2,", " \"b\": 3}"}}}, {"Adding."}));
    service.PushScript(StreamScript({"It is ", "5."}));

    ASSERT_TRUE(ask(*agent, "What is 2 + 3?"));

    std::vector<json> sent = bodies();
    ASSERT_EQ(sent.size(), 2u);
    std::vector<std::string> names;
    for (const json& t : sent[0]["tools"]) names.push_back(t["function"]["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"calc__echo", "calc__add", "calc__slow",
                                               "calc__cancelled", "calc__image", "calc__huge",
                                               "calc__ask", "calc__change_tools", "calc__pids",
                                               "calc__seen", "calc__where"}));
    EXPECT_EQ(sent[0]["tools"][1]["function"]["description"], "the add tool");
    EXPECT_EQ(sent[0]["tools"][1]["function"]["parameters"], json({{"type", "object"}}));
    const json& messages = sent[1]["messages"];
    ASSERT_EQ(messages.size(), 3u) << messages.dump();
    EXPECT_EQ(messages[1]["role"], "assistant");
    EXPECT_EQ(messages[1]["tool_calls"][0]["id"], "call_a");
    EXPECT_EQ(messages[1]["tool_calls"][0]["function"]["name"], "calc__add");
    EXPECT_EQ(messages[1]["tool_calls"][0]["function"]["arguments"], "{\"a\": 2, \"b\": 3}");
    EXPECT_EQ(messages[2], json({{"role", "tool"}, {"tool_call_id", "call_a"}, {"content", "5"}}));
    EXPECT_TRUE(sent[1].contains("tools"));

    const std::vector<completion::Chat> chats = agent->Chats();
    ASSERT_EQ(chats.size(), 3u);
    EXPECT_EQ(chats[0].From, "user");
    EXPECT_EQ(chats[1].From, "tool");
    EXPECT_EQ(chats[2].From, "chatbot");
    EXPECT_EQ(chats[2].FullText, "Adding.\n\nIt is 5.");
    EXPECT_EQ(chats[1].ID, chats[2].ID + "-tool-1-0");
    EXPECT_TRUE(chats[1].IsEnd);
    EXPECT_FALSE(chats[1].Failed);
    const auto row = completion::ReadToolRow(chats[1]);
    ASSERT_TRUE(row);
    EXPECT_EQ(*row, (completion::ToolRow{"calc", "add", "calc__add", "{\"a\": 2, \"b\": 3}", "done",
                                         "5"}));
    EXPECT_EQ(chats[1].UserText, "🔧 calc › add");

    const pid_t pid = agent->ToolServers()->Pid(0);
    EXPECT_GT(pid, 0);
    ASSERT_TRUE(ask(*agent, "And 3 + 4?"));
    sent = bodies();
    ASSERT_EQ(sent.size(), 3u);
    std::vector<std::pair<std::string, std::string>> history;
    for (const json& m : sent[2]["messages"])
        history.emplace_back(m["role"], m["content"].is_string() ? m["content"] : "");
    EXPECT_EQ(history, (std::vector<std::pair<std::string, std::string>>{
                           {"user", "What is 2 + 3?"},
                           {"assistant", "Adding.\n\nIt is 5."},
                           {"user", "And 3 + 4?"}}));
    EXPECT_EQ(agent->ToolServers()->Pid(0), pid);
    EXPECT_EQ(linesIn(marks), 1u);

    agents::RetireAgent(std::move(agent));
    EXPECT_TRUE(testsupport::WaitFor([&] { return gone(pid); }, 10s))
        << "a retired agent's server is ended";
}

// Refused (or not answered yet): the query goes exactly as an agent's without servers (no
// "tools" member) and nothing is started.
TEST_F(AgentTools, ARefusedServerIsNeitherStartedNorOffered) {
    for (const std::vector<bool>& allowed : {std::vector<bool>{}, std::vector<bool>{false}}) {
        SCOPED_TRACE(allowed.size());
        const size_t before = service.RequestCount();
        auto agent = makeAgent("tools.refused");
        ASSERT_TRUE(agent);
        agent->SetAllowedToolServers(allowed);
        ASSERT_TRUE(ask(*agent, "Hello"));
        const std::vector<json> sent = bodies();
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_FALSE(sent.back().contains("tools")) << sent.back().dump();
        EXPECT_FALSE(sent.back().contains("tool_choice"));
        EXPECT_EQ(agent->ToolServers()->Pid(0), 0);
        EXPECT_EQ(linesIn(marks), 0u);
        agents::RetireAgent(std::move(agent));
    }
}

// A server that died is started again by the next query, once: the new program answers the
// call. A call that outlasts the entry's timeout fails, the model is told, the row says so,
// and the reply goes on.
TEST_F(AgentTools, ADeadServerStartsAgainAndASlowCallFailsWithinItsTimeout) {
    auto agent = makeAgent("tools.restart", R"("timeout": 0.5)");
    ASSERT_TRUE(agent);
    agent->SetAllowedToolServers({true});
    ASSERT_TRUE(ask(*agent, "first"));
    const pid_t first = agent->ToolServers()->Pid(0);
    ASSERT_GT(first, 0);
    ::kill(first, SIGKILL);
    ASSERT_TRUE(testsupport::WaitFor([&] { return !agent->ToolServers()->Running(0); }, 10s));

    service.PushScript(ToolCallScript({{"call_e", "calc__echo", {"{\"text\": \"back\"}"}},
                                       {"call_s", "calc__slow", {"{\"seconds\": 5}"}}}));
    service.PushScript(StreamScript({"Done."}));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(ask(*agent, "second"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(linesIn(marks), 2u) << "started again once";
    const pid_t second = agent->ToolServers()->Pid(0);
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);

    const std::vector<json> sent = bodies();
    const json& messages = sent.back()["messages"];
    ASSERT_GE(messages.size(), 2u);
    const json& echo = messages[messages.size() - 2];
    const json& slow = messages[messages.size() - 1];
    EXPECT_EQ(echo["content"], "back");
    EXPECT_EQ(slow["tool_call_id"], "call_s");
    EXPECT_NE(slow["content"].get<std::string>().find("did not answer tools/call within"),
              std::string::npos)
        << slow.dump();

    std::vector<completion::ToolRow> rows;
    for (const completion::Chat& c : agent->Chats())
        if (auto row = completion::ReadToolRow(c)) rows.push_back(*row);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].State, "done");
    EXPECT_EQ(rows[1].State, "failed");
    EXPECT_EQ(rows[1].Tool, "slow");

    agents::Agents.push_back(std::move(agent));
    agents::StopAllToolServers();
    EXPECT_TRUE(testsupport::WaitFor([&] { return gone(second); }, 10s))
        << "quitting ends every agent's server";
    // Stopped for good: a later query starts nothing and offers no tools.
    agents::Agent& kept = *agents::Agents.back();
    ASSERT_TRUE(ask(kept, "third"));
    EXPECT_FALSE(bodies().back().contains("tools"));
    EXPECT_EQ(linesIn(marks), 2u);
    agents::RetireAgent(std::move(agents::Agents.back()));
    agents::Agents.pop_back();
}

// Quitting and reloading never wait on a server: a server that never answers its start holds
// the query only until the program cancels it (not for the start's own time limit), and
// retiring an agent whose server ignores SIGTERM returns at once while the server is ended on
// a thread of its own, which quitting waits for.
TEST_F(AgentTools, QuittingAndReloadingDoNotWaitForAServerThatHangs) {
    auto silent = makeAgent("tools.silent", "", "silent-init");
    ASSERT_TRUE(silent);
    silent->SetAllowedToolServers({true});
    auto ended = std::make_shared<std::atomic<bool>>(false);
    agents::Agent* raw = silent.get();
    silent->SetCallback([ended, raw](const std::string& id, agents::Agent*) {
        for (const completion::Chat& c : raw->Chats())
            if (c.ID == id && c.From == "chatbot" && c.IsEnd) ended->store(true);
    });
    agents::Agents.push_back(std::move(silent));
    testsupport::OutputCapture quiet(STDOUT_FILENO);
    ASSERT_TRUE(raw->RequestCompletion("hello", nullptr, "0", "#chatlist"));
    // Started, and now waiting for an answer to initialize that never comes.
    ASSERT_TRUE(testsupport::WaitFor([&] { return linesIn(marks) == 1; }, 10s));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(ended->load());
    const auto cancelled = std::chrono::steady_clock::now();
    agents::CancelAllToolServers();
    EXPECT_TRUE(testsupport::WaitFor([&] { return ended->load(); }, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 10s);
    quiet.Finish();
    raw->ClearCallbacks();

    auto stubborn = makeAgent("tools.stubborn", "", "ignore-term");
    ASSERT_TRUE(stubborn);
    stubborn->SetAllowedToolServers({true});
    ASSERT_TRUE(ask(*stubborn, "start it"));
    const pid_t pid = stubborn->ToolServers()->Pid(0);
    ASSERT_GT(pid, 0);
    const auto retired = std::chrono::steady_clock::now();
    agents::RetireAgent(std::move(stubborn));
    EXPECT_LT(std::chrono::steady_clock::now() - retired, 500ms) << "the window never waits";
    EXPECT_FALSE(gone(pid)) << "still ending, on its own thread";
    agents::StopAllToolServers();
    EXPECT_TRUE(gone(pid)) << "quitting waited for it to end";

    agents::RetireAgent(std::move(agents::Agents.back()));
    agents::Agents.pop_back();
}

}  // namespace
