#pragma once
// A client of one tool server (the Model Context Protocol, JSON-RPC 2.0 over a program's
// standard input and output or over Streamable HTTP). Every call blocks the thread that makes
// it (a worker's, never the main loop's) until the answer, its time limit, or its cancel flag;
// the flag can be set from any thread. Nothing here starts a program by itself: Start() is the
// owner's explicit step, taken only once the user has allowed the entry (ConsentKey).
//
// A server that misbehaves is ended at once with one red line naming it, and every call
// waiting on it returns that line as its error: an output line longer than 8 MiB, a line that
// is not JSON or no JSON-RPC message, an answer to a request it was never sent, more than 1,000
// notifications while a call waits for its answer, or a message of ours it stops reading
// halfway (its input would hold half a message). Requests from the server get "Method
// not found" (ping gets its empty answer): this client offers no sampling, elicitation or roots.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/server_entry.h"
#include "util/error.h"

namespace mcp {

class ServerProcess;
class HttpChannel;

// The revision this client speaks first, and every revision it accepts from a server.
inline constexpr const char* ProtocolVersion = "2025-06-18";
inline constexpr const char* SupportedProtocolVersions[] = {"2025-06-18", "2025-03-26",
                                                            "2024-11-05"};

struct ClientOptions {
    std::chrono::milliseconds InitializeTimeout{30000};
    // More notifications than this while a call waits end the server.
    size_t MaxNotificationsPerCall = 1000;
};

struct Tool {
    std::string Name;
    std::string Title;
    std::string Description;
    nlohmann::json InputSchema = nlohmann::json::object();
};

struct ToolList {
    std::vector<Tool> Tools;
    util::Error Error;
};

struct CallOutcome {
    nlohmann::json Result;  // the tools/call result (FormatToolResult makes the model's text)
    util::Error Error;      // the call failed (Cancelled: "cancelled")
    bool Cancelled = false;
};

class Client {
  public:
    explicit Client(ServerEntry entry, ClientOptions options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const ServerEntry& Entry() const { return entry_; }

    // Starts the program (or opens the session) and initializes it: initialize, then
    // notifications/initialized. A running server is stopped first, so this is also the way
    // to start a server again after it ended. Not while another call is under way.
    util::Error Start(const std::atomic<bool>* cancel = nullptr);
    // Ends the server (the program as ServerProcess::Stop, or the HTTP session). Calls still
    // waiting return at once. Any thread; does nothing when not started.
    void Stop();

    // True between a successful Start and the server's end (it died, misbehaved or was
    // stopped). Failure() then says why.
    bool Running() const;
    std::string Failure() const;
    // The protocol revision agreed at initialize.
    std::string NegotiatedVersion() const;
    // The program's process id (0 for an HTTP server or none running): for tests.
    pid_t Pid() const;

    // Lists the server's tools, following nextCursor through every page.
    ToolList ListTools(const std::atomic<bool>* cancel = nullptr);
    // The tools listed last, listed again first when none were or when the server said its
    // list changed (notifications/tools/list_changed) since.
    ToolList Tools(const std::atomic<bool>* cancel = nullptr);
    // The server said its list changed since it was last listed. (An HTTP server can say so
    // only in the answer to one of our messages: no stream of its own is opened.)
    bool ToolsChanged() const;

    // Calls a tool by the server's own name with the given arguments (an object), within the
    // entry's timeout. Cancelled: returns promptly with Cancelled set, and the server is sent
    // notifications/cancelled with the request's id.
    CallOutcome CallTool(const std::string& name, const nlohmann::json& arguments,
                         const std::atomic<bool>* cancel = nullptr);

  private:
    struct Reply {
        nlohmann::json Message;
        util::Error Error;
        bool Cancelled = false;
    };
    Reply request(const std::string& method, nlohmann::json params,
                  std::chrono::milliseconds timeout, const std::atomic<bool>* cancel,
                  bool fatalTimeout);
    // Sends one message; *whole (when given) tells whether all of it went out.
    util::Error send(const nlohmann::json& message, std::chrono::steady_clock::time_point deadline,
                     const std::function<bool()>& stopped, bool* whole = nullptr);
    util::Error notify(const std::string& method, nlohmann::json params,
                       std::chrono::milliseconds limit);
    util::Error handle(std::string_view text);
    void answerServerRequest(const nlohmann::json& id, const std::string& method);
    void fail(const std::string& why);
    std::string who() const;

    const ServerEntry entry_;
    const ClientOptions options_;
    std::unique_ptr<ServerProcess> process_;
    std::unique_ptr<HttpChannel> channel_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex stopLock_;  // one Start or Stop of the program or session at a time

    mutable std::mutex lock_;  // guards everything below
    std::condition_variable answered_;
    bool running_ = false;
    std::string failure_;
    std::string version_;
    int64_t nextId_ = 1;
    std::map<int64_t, std::unique_ptr<nlohmann::json>> pending_;  // null until answered
    std::set<int64_t> abandoned_;  // cancelled or timed out: a late answer is dropped
    std::deque<int64_t> abandonedOrder_;
    size_t notifications_ = 0;  // since a call last began waiting
    bool toolsChanged_ = false;
    bool toolsListed_ = false;
    std::vector<Tool> tools_;
};

}  // namespace mcp
