#pragma once
// The tool servers of one agent and the tools a query of it offers the model. The servers are
// the agent's own: each enabled entry of its file gets one Client, started the first time a
// query of the agent wants its tools (on the worker thread, never the main loop) and kept
// running for the queries after, until the agent leaves the registry or the program quits
// (StopAll). A query offers only the servers the user has allowed: the caller says which, and
// nothing else is ever started.
#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "completion/tool_box.h"
#include "mcp/client.h"
#include "mcp/server_entry.h"
#include "mcp/tool_names.h"

namespace mcp {

class AgentToolBox;

// Made with std::make_shared only: the boxes it gives out keep it.
class AgentServers : public std::enable_shared_from_this<AgentServers> {
  public:
    // entries: the agent's servers; disabled ones are left out here.
    AgentServers(std::string agentId, const std::vector<ServerEntry>& entries,
                 ClientOptions options = {});
    // Stops every server (StopAll).
    ~AgentServers();
    AgentServers(const AgentServers&) = delete;
    AgentServers& operator=(const AgentServers&) = delete;

    const std::string& AgentId() const { return agentId_; }
    // The enabled entries, in file order; an index below is one of these.
    const std::vector<ServerEntry>& Entries() const { return entries_; }
    // The consent key of entry index (ConsentKey).
    std::string KeyOf(size_t index) const;

    // The tools of one query: the servers whose index is allowed (a shorter list counts the
    // rest as refused). Any thread.
    std::shared_ptr<AgentToolBox> BoxFor(std::vector<bool> allowed);

    // Marks every server as ending without waiting: a start or a listing under way gives up,
    // a query still under way gets its calls failed, and no later query starts one. Any
    // thread, at once.
    void CancelAll();
    // CancelAll, then ends the running servers. Any thread; waits for a start under way to
    // give up and for each server to end (up to a few seconds).
    void StopAll();
    bool Stopped() const;

    // Whether server index runs, and its program's id (0: none): for tests.
    bool Running(size_t index) const;
    pid_t Pid(size_t index) const;

  private:
    friend class AgentToolBox;
    // Makes server index run: starts it the first time, and again when it ended unless
    // mayRestart is false. Worker thread. The error says why it does not run.
    util::Error ensureRunning(size_t index, bool mayRestart, const std::atomic<bool>* cancel,
                              bool* restarted);

    const std::string agentId_;
    std::vector<ServerEntry> entries_;
    std::vector<std::unique_ptr<Client>> clients_;
    std::vector<bool> everStarted_;  // guarded by startLock_
    std::atomic<bool> stopped_{false};
    // One start or StopAll at a time: a server started while StopAll runs would be left over.
    mutable std::mutex startLock_;
    // The cancel flags of the boxes given out: StopAll sets them, so a start gives up at once.
    mutable std::mutex boxesLock_;
    std::vector<std::weak_ptr<std::atomic<bool>>> boxFlags_;
};

// The tools of one query (completion::ToolBox): each allowed server's tools under the names
// mcp::ToolNames gives them. A server that ended is started again once in the query.
class AgentToolBox : public completion::ToolBox {
  public:
    AgentToolBox(std::shared_ptr<AgentServers> servers, std::vector<bool> allowed,
                 std::shared_ptr<std::atomic<bool>> cancel);

    std::vector<completion::ToolDefinition> Tools() override;
    completion::ToolOutcome Run(const completion::ToolCall& call,
                                const std::atomic<bool>& cancel) override;

    // The server and tool behind a model's name given out by Tools(). Any thread.
    std::optional<ToolRef> Find(const std::string& name) const;
    // The user stopped the reply: a server being started gives up. Any thread.
    void Cancel() { cancel_->store(true); }

  private:
    bool allowed(size_t index) const { return index < allowed_.size() && allowed_[index]; }
    // Runs server index for this query (a restart at most once per query).
    util::Error running(size_t index);

    const std::shared_ptr<AgentServers> servers_;
    const std::vector<bool> allowed_;
    const std::shared_ptr<std::atomic<bool>> cancel_;
    mutable std::mutex lock_;  // guards everything below
    std::vector<bool> restarted_;
    // A name Tools() gave out: the index of its server, and the server's and tool's names.
    struct Offered {
        size_t Server = 0;
        ToolRef Ref;
    };
    std::map<std::string, Offered> byName_;
};

}  // namespace mcp
