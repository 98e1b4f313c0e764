// The tool server client against the project's own test server (tests/support/
// mcp_test_server.cpp): over standard I/O as a program of its own and over HTTP on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "child_process.h"
#include "mcp/client.h"
#include "mcp/tool_result.h"
#include "output_capture.h"
#include "temp_dir.h"
#include "wait.h"

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

mcp::ServerEntry program(const std::string& name, std::vector<std::string> args = {}) {
    mcp::ServerEntry e;
    e.Name = name;
    e.Command = MCP_TEST_SERVER;
    e.Args = std::move(args);
    e.Timeout = 20s;
    return e;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// True when no process has the id any more (it was reaped, not left a zombie).
bool gone(pid_t pid) {
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

std::string textOf(const mcp::CallOutcome& call) {
    return mcp::FormatToolResult(call.Result).Text;
}

std::vector<std::string> namesOf(const mcp::ToolList& list) {
    std::vector<std::string> out;
    for (const mcp::Tool& t : list.Tools) out.push_back(t.Name);
    return out;
}

const std::vector<std::string> kAllTools = {"echo",  "add",  "slow", "cancelled",
                                            "image", "huge", "ask",  "change_tools",
                                            "pids",  "seen", "where"};

// The test server in HTTP mode, as a program of its own; its address once it said its port.
class HttpServer {
  public:
    explicit HttpServer(std::vector<std::string> args = {}) {
        std::vector<std::string> argv{MCP_TEST_SERVER, "--http"};
        argv.insert(argv.end(), args.begin(), args.end());
        started_ = process_.Start(argv, {}, dir_ / "out.txt");
        testsupport::WaitFor([&] {
            const std::string out = testsupport::ReadAll(dir_ / "out.txt");
            const size_t at = out.find("PORT ");
            if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
            url_ = "http://127.0.0.1:" + out.substr(at + 5, out.find('\n', at) - at - 5) + "/mcp";
            return true;
        });
    }
    mcp::ServerEntry Entry(const std::string& name) const {
        mcp::ServerEntry e;
        e.Name = name;
        e.Url = url_;
        e.Timeout = 20s;
        return e;
    }
    bool Ready() const { return started_ && !url_.empty(); }

  private:
    testsupport::TempDir dir_;
    testsupport::ChildProcess process_;
    bool started_ = false;
    std::string url_;
};

// Each misbehaviour ends the server with one red line naming it, returned by the call that
// met it, without a hang; the program is gone after Stop().
TEST(HostileServers, EndWithAClearLineAndNoHang) {
    struct Case {
        std::string mode;
        bool atStart;  // met by initialize rather than tools/list
        std::string line;
    };
    const Case cases[] = {
        {"--mode=silent-init", true, "tool server \"h\" did not answer initialize within 0.5 s"},
        {"--mode=no-line-end", false, "tool server \"h\" wrote a line longer than 8 MiB"},
        {"--mode=bad-json", false,
         "tool server \"h\" wrote something that is not JSON: {this is not json"},
        {"--mode=unknown-id", false,
         "tool server \"h\" answered a request it was never sent (id 987654)"},
        {"--mode=flood", false,
         "tool server \"h\" sent more than 1000 notifications while a call waited"},
        {"--mode=die", false, "tool server \"h\" ended with status 3"},
        {"--version=2099-01-01", true,
         "tool server \"h\" answered initialize with protocol revision \"2099-01-01\", which "
         "this program does not speak (it speaks 2025-06-18, 2025-03-26 and 2024-11-05)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        testsupport::OutputCapture log(STDERR_FILENO);
        mcp::ClientOptions options;
        options.InitializeTimeout = 500ms;
        mcp::Client client(program("h", {c.mode}), options);
        const auto start = Clock::now();
        util::Error error = client.Start();
        pid_t pid = 0;
        if (!c.atStart) {
            ASSERT_EQ(error, std::nullopt);
            pid = client.Pid();
            error = client.ListTools().Error;
        }
        EXPECT_LT(secondsSince(start), 10.0);
        EXPECT_EQ(error, c.line);
        EXPECT_FALSE(client.Running());
        EXPECT_EQ(client.Failure(), c.line);
        // A later call gets the same line at once.
        EXPECT_EQ(client.CallTool("echo", {{"text", "x"}}).Error, c.line);
        client.Stop();
        std::string capitalised = c.line;
        capitalised[0] = 'T';
        EXPECT_EQ(log.Count(capitalised), 1u) << log.Text();
        if (pid > 0) {
            EXPECT_TRUE(gone(pid));
        }
    }
}

TEST(StdioServer, ListsEveryPageAndAgainAfterTheListChanged) {
    mcp::Client client(program("s", {"--page-size=3"}));
    ASSERT_EQ(client.Start(), std::nullopt);
    EXPECT_EQ(client.NegotiatedVersion(), "2025-06-18");
    mcp::ToolList list = client.Tools();
    ASSERT_EQ(list.Error, std::nullopt);
    EXPECT_EQ(namesOf(list), kAllTools);
    EXPECT_EQ(list.Tools[0].Description, "the echo tool");
    EXPECT_EQ(list.Tools[0].InputSchema, json({{"type", "object"}}));
    EXPECT_FALSE(client.ToolsChanged());

    EXPECT_EQ(textOf(client.CallTool("change_tools", json::object())), "changed");
    EXPECT_TRUE(testsupport::WaitFor([&] { return client.ToolsChanged(); }));
    list = client.Tools();
    ASSERT_EQ(list.Error, std::nullopt);
    std::vector<std::string> more = kAllTools;
    more.push_back("extra");
    EXPECT_EQ(namesOf(list), more);
    EXPECT_FALSE(client.ToolsChanged());
}

TEST(StdioServer, CallsToolsInItsFolderWithItsEnvironment) {
    testsupport::TempDir dir;
    mcp::ServerEntry entry = program("s");
    entry.Env = {{"VELMORA_TEST_VALUE", "a value; $(not run)"}};
    entry.Cwd = dir.path();
    mcp::Client client(entry);
    ASSERT_EQ(client.Start(), std::nullopt);

    EXPECT_EQ(textOf(client.CallTool("echo", {{"text", "héllo\nworld"}})), "héllo\nworld");
    EXPECT_EQ(textOf(client.CallTool("add", {{"a", 2}, {"b", 40}})), "42");
    EXPECT_EQ(textOf(client.CallTool("image", json::object())),
              "[image: image/png, 1.2 KiB]\na picture");
    const json where =
        json::parse(textOf(client.CallTool("where", {{"name", "VELMORA_TEST_VALUE"}})));
    EXPECT_EQ(where["value"], "a value; $(not run)");
    EXPECT_EQ(where["cwd"], std::filesystem::canonical(dir.path()).string());
    // The program's own environment goes along too.
    EXPECT_EQ(json::parse(textOf(client.CallTool("where", {{"name", "PATH"}})))["value"],
              std::getenv("PATH"));

    const mcp::CallOutcome unknown = client.CallTool("nope", json::object());
    EXPECT_EQ(unknown.Error, "tool server \"s\" refused tools/call: no such tool (-32602)");
    EXPECT_TRUE(client.Running());

    // A result of 3 MiB arrives whole and is cut for the model.
    const mcp::CallOutcome huge = client.CallTool("huge", {{"bytes", 3 << 20}});
    ASSERT_EQ(huge.Error, std::nullopt);
    EXPECT_EQ(huge.Result["content"][0]["text"].get<std::string>().size(), 3u << 20);
    EXPECT_TRUE(textOf(huge).ends_with("more were left out]"));
}

// The answers the server got to sampling/createMessage, elicitation/create, roots/list, ping
// and x/unknown, in that order.
void expectMethodNotFoundButPing(const mcp::CallOutcome& asked, const std::string& idPrefix) {
    ASSERT_EQ(asked.Error, std::nullopt);
    const json answers = json::parse(textOf(asked));
    ASSERT_EQ(answers.size(), 5u);
    for (size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(answers[i]["jsonrpc"], "2.0");
        EXPECT_EQ(answers[i]["id"], idPrefix + std::to_string(i));
        if (i == 3) {
            EXPECT_EQ(answers[i]["result"], json::object());
            EXPECT_FALSE(answers[i].contains("error"));
        } else {
            EXPECT_EQ(answers[i]["error"],
                      json({{"code", -32601}, {"message", "Method not found"}}));
            EXPECT_FALSE(answers[i].contains("result"));
        }
    }
}

TEST(StdioServer, RequestsFromTheServerGetMethodNotFound) {
    mcp::Client client(program("s"));
    ASSERT_EQ(client.Start(), std::nullopt);
    expectMethodNotFoundButPing(client.CallTool("ask", json::object()), "s");
    EXPECT_TRUE(client.Running());
}

// Cancelling a slow call returns at once and tells the server which request it was; a call
// that takes longer than the entry's timeout ends the same way. The server stays usable.
void cancelAndTimeOut(mcp::Client& client) {
    std::atomic<bool> cancel{false};
    mcp::CallOutcome outcome;
    Clock::time_point cancelledAt;
    std::thread call([&] { outcome = client.CallTool("slow", {{"seconds", 30}}, &cancel); });
    std::this_thread::sleep_for(300ms);
    cancelledAt = Clock::now();
    cancel = true;
    call.join();
    EXPECT_LT(secondsSince(cancelledAt), 1.5);
    EXPECT_TRUE(outcome.Cancelled);
    EXPECT_EQ(outcome.Error, "cancelled");
    json cancelled;
    ASSERT_TRUE(testsupport::WaitFor([&] {
        cancelled = json::parse(textOf(client.CallTool("cancelled", json::object())));
        return cancelled.size() == 1;
    }));
    EXPECT_TRUE(cancelled[0].is_number_integer());

    const auto start = Clock::now();
    const mcp::CallOutcome late = client.CallTool("slow", {{"seconds", 30}});
    EXPECT_LT(secondsSince(start), 3.0);
    EXPECT_FALSE(late.Cancelled);
    EXPECT_EQ(late.Error,
              "tool server \"" + client.Entry().Name + "\" did not answer tools/call within 0.8 s");
    ASSERT_TRUE(testsupport::WaitFor([&] {
        cancelled = json::parse(textOf(client.CallTool("cancelled", json::object())));
        return cancelled.size() == 2;
    }));
    EXPECT_NE(cancelled[0], cancelled[1]);
    EXPECT_TRUE(client.Running());
    EXPECT_EQ(textOf(client.CallTool("echo", {{"text", "still here"}})), "still here");
}

TEST(StdioServer, CancelAndTimeOutReturnPromptlyAndTellTheServer) {
    mcp::ServerEntry entry = program("s");
    entry.Timeout = 800ms;
    mcp::Client client(entry);
    ASSERT_EQ(client.Start(), std::nullopt);
    cancelAndTimeOut(client);
}

// A message the server takes only in part leaves half a message in its input: the server is
// ended, at the call's time limit or at once when the call is cancelled.
TEST(StdioServer, AServerThatStopsReadingCannotHoldACallPastItsTime) {
    const std::string line = "tool server \"deaf\" did not read a whole message in time";
    const json big = {{"text", std::string(4 << 20, 'z')}};  // more than the pipe holds
    mcp::ServerEntry entry = program("deaf", {"--mode=deaf"});
    entry.Timeout = 800ms;
    mcp::Client client(entry);
    testsupport::OutputCapture log(STDERR_FILENO);
    ASSERT_EQ(client.Start(), std::nullopt);
    pid_t pid = client.Pid();
    auto start = Clock::now();
    EXPECT_EQ(client.CallTool("echo", big).Error, line);
    EXPECT_GE(secondsSince(start), 0.7);
    // Its limit, not the default minute (a busy machine or a sanitizer build takes longer).
    EXPECT_LT(secondsSince(start), 10.0);
    EXPECT_FALSE(client.Running());
    EXPECT_EQ(log.Count("Tool server \"deaf\" did not read a whole message in time"), 1u);

    // Started again, the old process is gone.
    ASSERT_EQ(client.Start(), std::nullopt);
    EXPECT_TRUE(gone(pid));
    client.Stop();

    // Cancelled: ended at once, long before the call's own limit (a slow machine or a
    // sanitizer build still ends it within a second or so).
    mcp::ServerEntry patient = entry;
    patient.Timeout = 30s;
    mcp::Client second(patient);
    ASSERT_EQ(second.Start(), std::nullopt);
    pid = second.Pid();
    std::atomic<bool> cancel{false};
    mcp::CallOutcome call;
    std::thread caller([&] { call = second.CallTool("echo", big, &cancel); });
    std::this_thread::sleep_for(300ms);
    start = Clock::now();
    cancel = true;
    caller.join();
    EXPECT_LT(secondsSince(start), 2.0);
    EXPECT_TRUE(call.Cancelled);
    EXPECT_FALSE(second.Running());
    EXPECT_EQ(second.Failure(), line);
    second.Stop();
    EXPECT_TRUE(gone(pid));
}

TEST(StdioServer, StopFromAnotherThreadEndsAWaitingCall) {
    mcp::Client client(program("s"));
    ASSERT_EQ(client.Start(), std::nullopt);
    const pid_t pid = client.Pid();
    mcp::CallOutcome outcome;
    std::thread call([&] { outcome = client.CallTool("slow", {{"seconds", 30}}); });
    std::this_thread::sleep_for(200ms);
    const auto start = Clock::now();
    client.Stop();
    call.join();
    EXPECT_LT(secondsSince(start), 2.0);
    EXPECT_EQ(outcome.Error, "tool server \"s\" was stopped");
    EXPECT_TRUE(gone(pid));
}

TEST(Stopping, LeavesNoProcessBehind) {
    // A server that ignores SIGTERM and the end of its input gets SIGKILL after two seconds.
    {
        mcp::Client client(program("stubborn", {"--mode=ignore-term"}));
        ASSERT_EQ(client.Start(), std::nullopt);
        const pid_t pid = client.Pid();
        ASSERT_FALSE(gone(pid));
        const auto start = Clock::now();
        client.Stop();
        EXPECT_GE(secondsSince(start), 2.0);
        EXPECT_LT(secondsSince(start), 5.0);
        EXPECT_TRUE(gone(pid));
        EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // reaped already
        EXPECT_EQ(client.Pid(), 0);
    }
    // Whatever the server started in its process group goes too, also when it holds the pipes.
    {
        mcp::Client client(program("parent", {"--mode=fork-child"}));
        ASSERT_EQ(client.Start(), std::nullopt);
        const json pids = json::parse(textOf(client.CallTool("pids", json::object())));
        const pid_t pid = pids["pid"], child = pids["child"];
        ASSERT_GT(child, 0);
        EXPECT_EQ(pid, client.Pid());
        EXPECT_FALSE(gone(child));
        const auto start = Clock::now();
        client.Stop();
        EXPECT_LT(secondsSince(start), 1.5);  // it ends when its input ends
        EXPECT_TRUE(gone(pid));
        // The child, now the system's, is reaped by it.
        EXPECT_TRUE(testsupport::WaitFor([&] { return gone(child); }, 5s));
    }
    // A client going out of scope stops its server as Stop() does.
    pid_t pid = 0;
    {
        mcp::Client client(program("scoped"));
        ASSERT_EQ(client.Start(), std::nullopt);
        pid = client.Pid();
    }
    EXPECT_TRUE(gone(pid));
}

TEST(Stopping, ADeadServerIsSeenAndCanBeStartedAgain) {
    mcp::Client client(program("d", {"--mode=die"}));
    ASSERT_EQ(client.Start(), std::nullopt);
    const pid_t first = client.Pid();
    EXPECT_EQ(client.ListTools().Error, "tool server \"d\" ended with status 3");
    EXPECT_FALSE(client.Running());
    ASSERT_EQ(client.Start(), std::nullopt);
    EXPECT_TRUE(gone(first));
    EXPECT_NE(client.Pid(), first);
    EXPECT_TRUE(client.Running());
    EXPECT_EQ(client.Failure(), "");
    EXPECT_EQ(textOf(client.CallTool("echo", {{"text", "again"}})), "again");

    // This run of the server dies at its first listing too.
    EXPECT_EQ(client.ListTools().Error, "tool server \"d\" ended with status 3");
    mcp::ServerEntry nowhere;
    nowhere.Name = "m";
    nowhere.Command = "/nonexistent/velmora-tool-server";
    mcp::Client missing(nowhere);
    EXPECT_EQ(missing.Start(),
              "cannot start tool server \"m\" (/nonexistent/velmora-tool-server): No such file "
              "or directory");
    EXPECT_FALSE(missing.Running());
}

TEST(Stopping, ErrorOutputGoesToTheLogUpTo64KiB) {
    testsupport::OutputCapture log(STDERR_FILENO);
    {
        mcp::Client client(program("noisy", {"--mode=stderr-flood"}));
        ASSERT_EQ(client.Start(), std::nullopt);
        EXPECT_EQ(client.ListTools().Error, std::nullopt);
        client.Stop();
    }
    const std::string text = log.Finish();
    const std::string line = "Tool server \"noisy\": " + std::string(99, 'e') + "\n";
    const size_t lines = log.Count(line);
    // 99 bytes a line (its end not counted): 661 lines fill 64 KiB; the server wrote 10,240.
    EXPECT_EQ(lines, 661u);
    EXPECT_EQ(log.Count("Tool server \"noisy\": the rest of its error output is left out (more "
                        "than 64 KiB)"),
              1u);
}

TEST(Versions, AnOlderRevisionTheServerChoosesIsAccepted) {
    mcp::Client client(program("old", {"--version=2025-03-26"}));
    ASSERT_EQ(client.Start(), std::nullopt);
    EXPECT_EQ(client.NegotiatedVersion(), "2025-03-26");
    EXPECT_EQ(textOf(client.CallTool("echo", {{"text", "ok"}})), "ok");
}

TEST(HttpServer, KeepsTheSessionAndAnswersAsTheStdioServerDoes) {
    HttpServer server({"--page-size=4"});
    ASSERT_TRUE(server.Ready());
    mcp::Client client(server.Entry("web"));
    ASSERT_EQ(client.Start(), std::nullopt);
    EXPECT_EQ(client.Pid(), 0);
    EXPECT_EQ(client.NegotiatedVersion(), "2025-06-18");
    // The server refuses any message without the session id it gave at initialize.
    const json seen = json::parse(textOf(client.CallTool("seen", json::object())));
    EXPECT_EQ(seen, json({{"session", "session-1"}, {"version", "2025-06-18"}}));
    const mcp::ToolList list = client.ListTools();
    ASSERT_EQ(list.Error, std::nullopt);
    EXPECT_EQ(namesOf(list), kAllTools);
    // Calls are answered as event streams, a notification before the answer.
    EXPECT_EQ(textOf(client.CallTool("add", {{"a", 1}, {"b", 2}})), "3");
    expectMethodNotFoundButPing(client.CallTool("ask", json::object()), "h");

    // Started again: a new session.
    ASSERT_EQ(client.Start(), std::nullopt);
    EXPECT_EQ(json::parse(textOf(client.CallTool("seen", json::object())))["session"], "session-2");
}

TEST(HttpServer, CancelAndTimeOutReturnPromptlyAndTellTheServer) {
    HttpServer server;
    ASSERT_TRUE(server.Ready());
    mcp::ServerEntry entry = server.Entry("web");
    entry.Timeout = 800ms;
    mcp::Client client(entry);
    ASSERT_EQ(client.Start(), std::nullopt);
    cancelAndTimeOut(client);
}

TEST(HttpServer, MisbehaviourEndsTheSessionWithAClearLine) {
    struct Case {
        std::string mode;
        std::string line;
    };
    const Case cases[] = {
        {"--mode=bad-json",
         "tool server \"web\" wrote something that is not JSON: {this is not json"},
        {"--mode=unknown-id",
         "tool server \"web\" answered a request it was never sent (id 987654)"},
        {"--mode=huge-event", "tool server \"web\" sent a message longer than 8 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        HttpServer server({c.mode});
        ASSERT_TRUE(server.Ready());
        testsupport::OutputCapture log(STDERR_FILENO);
        mcp::Client client(server.Entry("web"));
        ASSERT_EQ(client.Start(), std::nullopt);
        const auto start = Clock::now();
        EXPECT_EQ(client.ListTools().Error, c.line);
        EXPECT_LT(secondsSince(start), 10.0);
        EXPECT_FALSE(client.Running());
        EXPECT_EQ(client.CallTool("echo", {{"text", "x"}}).Error, c.line);
        std::string capitalised = c.line;
        capitalised[0] = 'T';
        EXPECT_EQ(log.Count(capitalised), 1u);
        // Started again, it works until it misbehaves again.
        ASSERT_EQ(client.Start(), std::nullopt);
        EXPECT_EQ(textOf(client.CallTool("echo", {{"text", "again"}})), "again");
    }
}

TEST(HttpServer, AnAddressNobodyServesGivesAClearLine) {
    mcp::ServerEntry entry;
    entry.Name = "nobody";
    entry.Url = "http://127.0.0.1:1/mcp";
    mcp::Client client(entry);
    const util::Error error = client.Start();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("tool server \"nobody\": ")) << *error;
    EXPECT_FALSE(client.Running());
}

}  // namespace
