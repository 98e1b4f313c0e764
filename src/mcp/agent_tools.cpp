/*
 * Ties one agent's enabled tool-server entries to one Client each, and hands out per-query boxes
 * that reach only the servers marked allowed. Every box goes through AgentServers::ensureRunning
 * before it lists or calls, and that method holds startLock_, so a start and StopAll never
 * overlap. Each box carries its own cancel flag, which AgentServers keeps only weakly so that
 * CancelAll can raise every live one. Tools() rebuilds the box's name table, and Run() and Find()
 * resolve a model's name only through the table from the latest Tools() call.
 */
#include "mcp/agent_tools.h"

#include "mcp/tool_result.h"
#include "util/json_read.h"
#include "util/log.h"

namespace mcp {
namespace {

// Prefix for red lines and errors that names both the entry and its agent, so one line identifies
// the server among every agent's servers.
std::string serverLabel(const std::string& agentId, const ServerEntry& entry) {
    return "Tool server \"" + entry.Name + "\" of agent " + agentId;
}

// The model sees the server's schema as it came; a schema that does not survive the trip
// between the two JSON flavours is sent as none (an object without properties).
util::Json schemaOf(const Tool& tool) {
    // Dumping with the replace handler turns invalid UTF-8 into replacement characters instead of
    // throwing; the text is then parsed again as util::Json, and a failed parse or a non-object
    // result falls back to a default util::Json.
    std::optional<util::Json> schema = util::ParseJson(
        tool.InputSchema.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return schema && schema->is_object() ? *schema : util::Json();
}

}  // namespace

AgentServers::AgentServers(std::string agentId, const std::vector<ServerEntry>& entries,
                           ClientOptions options)
    : agentId_(std::move(agentId)) {
    for (const ServerEntry& entry : entries) {
        // Disabled entries get no Client, so entries_ and clients_ share indices that count only
        // enabled entries.
        if (!entry.Enabled) continue;
        entries_.push_back(entry);
        clients_.push_back(std::make_unique<Client>(entry, options));
    }
    // One flag per kept entry, all false at first: ensureRunning uses it to tell a first start
    // from a restart.
    everStarted_.assign(entries_.size(), false);
}

AgentServers::~AgentServers() {
    // Boxes hold a shared_ptr to this object, so this runs only after every box given out is gone.
    StopAll();
}

std::string AgentServers::KeyOf(size_t index) const {
    return ConsentKey(agentId_, entries_.at(index));
}

std::shared_ptr<AgentToolBox> AgentServers::BoxFor(std::vector<bool> allowed) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard<std::mutex> guard(boxesLock_);
        // A box's flag dies with its box, so pruning here keeps the list from growing by one entry
        // per query.
        std::erase_if(boxFlags_, [](const auto& w) { return w.expired(); });
        boxFlags_.push_back(flag);
        // This is checked under the lock that CancelAll takes for its walk, and CancelAll sets
        // stopped_ before it walks, so a box made during or after CancelAll either starts
        // cancelled or is already in the list when the walk reaches it.
        if (stopped_) flag->store(true);
    }
    // shared_from_this needs this object to be owned by a shared_ptr already.
    return std::make_shared<AgentToolBox>(shared_from_this(), std::move(allowed), std::move(flag));
}

void AgentServers::CancelAll() {
    stopped_ = true;
    std::lock_guard<std::mutex> guard(boxesLock_);
    for (const auto& w : boxFlags_)
        if (auto flag = w.lock()) flag->store(true);
}

void AgentServers::StopAll() {
    CancelAll();
    // Waits here for any ensureRunning under way, whose box flag CancelAll has just raised, so no
    // server is started after this loop has stopped the clients.
    std::lock_guard<std::mutex> guard(startLock_);
    for (auto& client : clients_) client->Stop();
}

bool AgentServers::Stopped() const {
    return stopped_;
}

bool AgentServers::Running(size_t index) const {
    return index < clients_.size() && clients_[index]->Running();
}

pid_t AgentServers::Pid(size_t index) const {
    return index < clients_.size() ? clients_[index]->Pid() : 0;
}

util::Error AgentServers::ensureRunning(size_t index, bool mayRestart,
                                        const std::atomic<bool>* cancel, bool* restarted) {
    std::lock_guard<std::mutex> guard(startLock_);
    const std::string who = serverLabel(agentId_, entries_[index]);
    // Checked under startLock_, so once StopAll has passed through the lock, nothing starts again.
    if (stopped_) return who + " was stopped";
    Client& client = *clients_[index];
    if (client.Running()) return std::nullopt;
    // Example: a fresh box finds the server never started, so it starts and sets the box's
    // restarted_; if the server dies later in the same query, mayRestart is false and the call
    // gets "is not running" plus the client's Failure() text; the next query's box may restart it.
    if (everStarted_[index] && !mayRestart) {
        const std::string why = client.Failure();
        return who + " is not running" + (why.empty() ? "" : ": " + why);
    }
    // Both are set before Start, so a start that fails still counts as this query's one restart.
    everStarted_[index] = true;
    *restarted = true;
    if (util::Error e = client.Start(cancel)) return who + " could not start: " + *e;
    return std::nullopt;
}

AgentToolBox::AgentToolBox(std::shared_ptr<AgentServers> servers, std::vector<bool> allowed,
                           std::shared_ptr<std::atomic<bool>> cancel)
    : servers_(std::move(servers)), allowed_(std::move(allowed)), cancel_(std::move(cancel)) {
    restarted_.assign(servers_->Entries().size(), false);
}

util::Error AgentToolBox::running(size_t index) {
    // Copied under lock_ and released before ensureRunning, which can block for a whole
    // initialize, so Find and Run lookups are not held up meanwhile.
    bool mayRestart = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        mayRestart = !restarted_[index];
    }
    bool restarted = false;
    // The box's own flag: the user's Stop and quitting both set it.
    util::Error e = servers_->ensureRunning(index, mayRestart, cancel_.get(), &restarted);
    if (restarted) {
        std::lock_guard<std::mutex> guard(lock_);
        restarted_[index] = true;
    }
    return e;
}

std::vector<completion::ToolDefinition> AgentToolBox::Tools() {
    std::vector<ToolRef> refs;
    std::vector<std::pair<size_t, Tool>> found;
    const std::vector<ServerEntry>& entries = servers_->Entries();
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!allowed(i)) continue;
        if (util::Error e = running(i)) {
            // A cancelled query prints no red line for the failures its cancel causes.
            if (!cancel_->load()) util::PrintRed(*e);
            continue;
        }
        // Client::Tools returns its cached list unless it has never listed or the server announced
        // a change.
        ToolList list = servers_->clients_[i]->Tools(cancel_.get());
        if (list.Error) {
            if (!cancel_->load())
                util::PrintRed(serverLabel(servers_->AgentId(), entries[i]) +
                               " did not list its tools: " + *list.Error);
            continue;
        }
        for (Tool& tool : list.Tools) {
            refs.push_back({entries[i].Name, tool.Name});
            found.emplace_back(i, std::move(tool));
        }
    }
    // refs and found are filled in step, so NameOf(k) is the name for found[k].
    const ToolNames names(refs);
    std::vector<completion::ToolDefinition> tools;
    // lock_ is taken only after all server I/O, and byName_ is cleared and refilled under it, so a
    // concurrent Run sees either the old table or the new one.
    std::lock_guard<std::mutex> guard(lock_);
    byName_.clear();
    for (size_t k = 0; k < found.size(); ++k) {
        const Tool& tool = found[k].second;
        const std::string& name = names.NameOf(k);
        tools.push_back(
            {name, tool.Description.empty() ? tool.Title : tool.Description, schemaOf(tool)});
        byName_[name] = {found[k].first, refs[k]};
    }
    return tools;
}

completion::ToolOutcome AgentToolBox::Run(const completion::ToolCall& call,
                                          const std::atomic<bool>& cancel) {
    size_t index = 0;
    std::string tool;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = byName_.find(call.Name);
        if (it == byName_.end()) return {"There is no tool named \"" + call.Name + "\".", true};
        index = it->second.Server;
        tool = it->second.Ref.Tool;
    }
    // Parsed without exceptions: malformed or non-object arguments, such as "" or "[1,2]", become
    // an empty object.
    nlohmann::json arguments = nlohmann::json::parse(call.Arguments, nullptr, false);
    if (!arguments.is_object()) arguments = nlohmann::json::object();
    // The server may have ended since Tools(); this is the query's chance to restart it, if it has
    // not used it already.
    if (util::Error e = running(index)) return {*e, true};
    CallOutcome out = servers_->clients_[index]->CallTool(tool, arguments, &cancel);
    if (out.Cancelled) return {"The call was cancelled.", true};
    if (out.Error) return {*out.Error, true};
    ToolResultText text = FormatToolResult(out.Result);
    // FormatToolResult's IsError passes on a failure the tool itself reported.
    return {std::move(text.Text), text.IsError};
}

std::optional<ToolRef> AgentToolBox::Find(const std::string& name) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = byName_.find(name);
    if (it == byName_.end()) return std::nullopt;
    return it->second.Ref;
}

}  // namespace mcp
