// The agent's side of a query: preparing and queueing the request, and taking the reply back
// piece by piece into the chat list or a memory cell.
#include <algorithm>

#include "agents/agents.h"
#include "attach/user_content.h"
#include "completion/tool_row.h"
#include "mcp/agent_tools.h"
#include "util/log.h"
#include "util/util.h"

namespace agents {
namespace {

constexpr int64_t maxChainDepth = 6;

// A final chat-list entry with a new ID: a query ("user") or a fixed reply ("system").
completion::Chat finalEntry(const std::string& from, const std::string& shown,
                            const std::string& full, const std::string& chainLevel,
                            const std::string& resultDestination) {
    completion::Chat entry;
    entry.ID = util::NewUUID();
    entry.UserText = shown;
    entry.FullText = full;
    entry.From = from;
    entry.Icon = from == "system" ? "system" : "";
    entry.Sequence = from == "user" ? 0 : 1;
    entry.IsEnd = true;
    entry.ChainLevel = chainLevel;
    entry.ResultDestination = resultDestination;
    return entry;
}

}  // namespace

// A query that memory expansion and the before-submit rules made longer than
// MaxExpandedQueryBytes is not sent. A query for the chat list stays there with a system reply
// that says why, and the page is told as for any reply, so that it stops waiting; a query for
// a memory cell leaves the cell as it is.
bool Agent::refuseTooLong(const std::string& userQuery, const std::string& chainLevel,
                          const std::string& resultDestination) {
    util::Println(QueryTooLongReply);
    if (resultDestination.starts_with("$")) return true;
    // The text typed, not the expanded one: the entry is shown and sent as history later.
    completion::Chat entry =
        finalEntry("user", userQuery, userQuery, chainLevel, resultDestination);
    completion::Chat reply =
        finalEntry("system", QueryTooLongReply, QueryTooLongReply, chainLevel, resultDestination);
    FnCompletionComplete callback;
    {
        std::lock_guard<std::mutex> lock(lock_);
        chats_.push_back(std::move(entry));
        chats_.push_back(reply);
        callback = callback_;
    }
    if (callback) callback(reply.ID, this);
    return true;
}

bool Agent::queueRequest(const std::string& userQuery, const MemoryMap* memoryMap,
                         const std::string& chainLevel, const std::string& resultDestination,
                         bool supporting, std::vector<attach::Attachment> attachments) {
    if (!supporting) {
        // Only a query the user submits starts a new count. The chain level a rule claims for
        // its supporting query is the agent file's word, so it never resets the count: a
        // when-result rule at level "0" would otherwise raise queries on the user's key
        // without end.
        std::lock_guard<std::mutex> lock(lock_);
        chainDepth_ = 0;
    }
    util::Println("Requesting completion: ", userQuery);

    std::string fullQuery = ApplyBeforeSubmission(userQuery, memoryMap);
    if (fullQuery.size() > MaxExpandedQueryBytes)
        return refuseTooLong(userQuery, chainLevel, resultDestination);
    // The instructions see the cells as the query does, after its rules have run.
    completion::RequestExtras extras = requestExtras();
    if (extras.System.size() > MaxExpandedQueryBytes)
        return refuseTooLong(userQuery, chainLevel, resultDestination);

    completion::Chat entry =
        finalEntry("user", userQuery, fullQuery, chainLevel, resultDestination);
    if (!attachments.empty()) {
        // The files go after the query as its rules made it; the bubble shows it as typed.
        entry.FullText = attach::BuildUserContent(fullQuery, attachments).Text;
        entry.Attachments =
            std::make_shared<const std::vector<attach::Attachment>>(std::move(attachments));
    }

    size_t count = 0;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // A reply bound for memory leaves no trace in the chat list.
        if (!resultDestination.starts_with("$")) chats_.push_back(entry);
        count = chats_.size();
        generation = chatGeneration_;
    }
    const bool queued = send(entry, count, generation, std::move(extras));
    if (queued) return true;
    // Refused (the queue is full): the query leaves no trace in the chat list either.
    std::lock_guard<std::mutex> lock(lock_);
    std::erase_if(chats_, [&](const completion::Chat& c) { return c.ID == entry.ID; });
    return false;
}

completion::RequestExtras Agent::requestExtras() const {
    return {definition_->System.empty()
                ? std::string()
                : ReplaceMemoryReferencesWithMemoryContent(definition_->System),
            definition_->Temperature, definition_->TopP, definition_->MaxTokens};
}

bool Agent::send(const completion::Chat& entry, size_t count, uint64_t generation,
                 completion::RequestExtras extras) {
    // The worker reads the history when it serves the request, under this agent's lock: the
    // first `count` entries, unless the list has been forgotten since (the generation moved).
    const completion::ChatHistory history{&lock_, &chats_, count, &chatGeneration_, generation};
    auto callback = [this, generation](const completion::Chat& reply) {
        OnCompletionResultAvailable(reply, generation);
    };
    // Only the chat list's queries use tools; a query for a memory cell (a rule's) goes as
    // it always did, and so does every query of an agent without servers.
    if (!servers_ || entry.ResultDestination.starts_with("$"))
        return completion::RequestCompletion(entry, history, std::move(callback), this,
                                             definition_->Model, definition_->HistoryMessages,
                                             std::move(extras));
    return completion::RequestCompletion(
        entry, history, std::move(callback), this, definition_->Model, definition_->HistoryMessages,
        std::move(extras), requestTools(generation, entry.ChainLevel));
}

void Agent::SetAllowedToolServers(std::vector<bool> allowed) {
    std::lock_guard<std::mutex> lock(lock_);
    allowedServers_ = std::move(allowed);
}

void Agent::StopToolServers() {
    if (servers_) servers_->StopAll();
}

completion::RequestTools Agent::requestTools(uint64_t generation, const std::string& chainLevel) {
    std::shared_ptr<mcp::AgentToolBox> box;
    {
        std::lock_guard<std::mutex> lock(lock_);
        box = servers_->BoxFor(allowedServers_);
        lastBox_ = box;
    }
    // The box outlives the request's calls; the report callback holds it weakly (the box
    // holds nothing of the agent).
    std::weak_ptr<mcp::AgentToolBox> weak = box;
    return {box, [this, generation, chainLevel, weak](const completion::ToolCallReport& report) {
                if (std::shared_ptr<mcp::AgentToolBox> b = weak.lock())
                    onToolCall(report, generation, chainLevel, *b);
            }};
}

void Agent::onToolCall(const completion::ToolCallReport& report, uint64_t generation,
                       const std::string& chainLevel, const mcp::AgentToolBox& box) {
    const std::optional<mcp::ToolRef> ref = box.Find(report.Call.Name);
    completion::Chat row = completion::ToolRowChat(report, ref ? ref->Server : std::string(),
                                                   ref ? ref->Tool : std::string());
    row.ChainLevel = chainLevel;
    row.ResultDestination = "#chatlist";
    if (report.Status == completion::ToolCallReport::State::Failed)
        util::PrintRed("Tool call " + row.UserText + " failed: " + report.Text);
    FnCompletionComplete callback;
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (generation != chatGeneration_) return;
        auto same = std::find_if(chats_.begin(), chats_.end(),
                                 [&](const completion::Chat& c) { return c.ID == row.ID; });
        if (same != chats_.end()) {
            *same = row;
        } else {
            // Before the reply the calls belong to, when it shows already: the reply's text of
            // every round stays one entry, after the calls it used.
            auto reply = std::find_if(chats_.begin(), chats_.end(), [&](const completion::Chat& c) {
                return c.ID == report.ReplyID;
            });
            chats_.insert(reply, row);
        }
        callback = callback_;
    }
    if (callback) callback(row.ID, this);
}

std::optional<size_t> RetryableQuery(const std::vector<completion::Chat>& chats) {
    size_t query = chats.size();
    while (query > 0 && chats[query - 1].From != "user") --query;
    if (query == 0 || query == chats.size() || !chats.back().IsEnd) return std::nullopt;
    bool failed = false;
    for (size_t i = query; i < chats.size(); ++i) {
        const completion::Chat& c = chats[i];
        const bool error = c.From == "system" && c.FullText != QueryTooLongReply;
        const bool brokenOff = c.From == "chatbot" && c.Failed;
        // The calls of the reply go with it when it is asked for again.
        const bool toolRow = c.From == completion::ToolRowFrom;
        if (!error && !brokenOff && !toolRow) return std::nullopt;
        failed = failed || error || brokenOff;
    }
    if (!failed) return std::nullopt;
    return query - 1;
}

bool Agent::RetryReply() {
    completion::RequestExtras extras = requestExtras();
    if (extras.System.size() > MaxExpandedQueryBytes) return false;
    completion::Chat entry;
    std::vector<completion::Chat> replaced;
    size_t count = 0;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(lock_);
        const std::optional<size_t> query = RetryableQuery(chats_);
        if (!query) return false;
        entry = chats_[*query];
        count = *query + 1;
        replaced.assign(chats_.begin() + static_cast<std::ptrdiff_t>(count), chats_.end());
        chats_.resize(count);
        generation = chatGeneration_;
        chainDepth_ = 0;
    }
    util::Println("Requesting completion again: ", entry.UserText);
    // The query as it was sent (its rules ran then): the entry's full text.
    if (send(entry, count, generation, std::move(extras))) return true;
    std::lock_guard<std::mutex> lock(lock_);
    if (generation == chatGeneration_ && chats_.size() == count)
        chats_.insert(chats_.end(), replaced.begin(), replaced.end());
    return false;
}

bool Agent::RegenerateReply() {
    completion::RequestExtras extras = requestExtras();
    if (extras.System.size() > MaxExpandedQueryBytes) return false;
    completion::Chat entry;
    std::string replaced;
    size_t count = 0;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(lock_);
        size_t query = chats_.size();
        while (query > 0 && chats_[query - 1].From != "user") --query;
        if (query == 0) return false;
        entry = chats_[query - 1];
        count = query;
        if (count < chats_.size()) replaced = chats_[count].ID;
        versions_.HideFrom(chats_, count);
        generation = chatGeneration_;
        chainDepth_ = 0;
    }
    util::Println("Requesting completion again: ", entry.UserText);
    // The query as it was sent (its rules ran then): the entry's full text.
    if (send(entry, count, generation, std::move(extras))) return true;
    std::lock_guard<std::mutex> lock(lock_);
    if (generation == chatGeneration_ && !replaced.empty()) versions_.Reveal(chats_, replaced);
    return false;
}

bool Agent::EditQuery(const std::string& id, const std::string& query, const MemoryMap* memoryMap,
                      std::vector<attach::Attachment> attachments) {
    bool shown = false;
    {
        std::lock_guard<std::mutex> lock(lock_);
        auto it = std::find_if(chats_.begin(), chats_.end(),
                               [&](const completion::Chat& c) { return c.ID == id; });
        shown = it != chats_.end() && it->From == "user";
        if (shown) versions_.HideFrom(chats_, static_cast<size_t>(it - chats_.begin()));
    }
    if (!shown)
        return RequestCompletion(query, memoryMap, "0", "#chatlist", std::move(attachments));
    if (queueRequest(query, memoryMap, "0", "#chatlist", false, std::move(attachments)))
        return true;
    // Refused: the query and what followed it come back.
    std::lock_guard<std::mutex> lock(lock_);
    versions_.Reveal(chats_, id);
    return false;
}

void Agent::StopReply() {
    std::shared_ptr<mcp::AgentToolBox> box;
    {
        std::lock_guard<std::mutex> lock(lock_);
        box = lastBox_.lock();
    }
    // A server still starting for the reply gives up with it.
    if (box) box->Cancel();
    completion::StopRequests(this);
}

bool Agent::RequestCompletion(const std::string& userQuery, const MemoryMap* memoryMap,
                              const std::string& chainLevel, const std::string& resultDestination,
                              std::vector<attach::Attachment> attachments) {
    return queueRequest(userQuery, memoryMap, chainLevel, resultDestination, false,
                        std::move(attachments));
}

void Agent::RunSupportingQuery(const std::string& query, const std::string& targetMemory,
                               const std::string& thisQueryChainLevel) {
    util::Println("Would run supporting query:\n ", query, " and put the result in ", targetMemory,
                  " at chain level ", thisQueryChainLevel);
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (chainDepth_ >= maxChainDepth) return;
        // Counted before it is prepared: its own before-submit rules may raise further
        // supporting queries, and those must see it.
        ++chainDepth_;
    }
    queueRequest(query, nullptr, thisQueryChainLevel, targetMemory, true);
}

void Agent::OnCompletionResultAvailable(const completion::Chat& result) {
    OnCompletionResultAvailable(result, ChatGeneration());
}

void Agent::OnCompletionResultAvailable(const completion::Chat& result, uint64_t generation) {
    if (result.ID.empty()) util::Println("WARNING: result.ID is empty");
    if (result.ResultDestination.starts_with("$")) {
        SetToMemory(result.ResultDestination, result.FullText, result.IsEnd);
        return;
    }
    bool replaced = false;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // A reply to a conversation the user has cleared stays out of the new one; the page is
        // still told, so that it can finish waiting for it.
        if (generation == chatGeneration_) {
            for (completion::Chat& chat : chats_) {
                if (chat.ID != result.ID) continue;
                chat = result;
                replaced = true;
                break;
            }
            if (!replaced) chats_.push_back(result);
        }
    }
    // Rules follow a reply that ended normally. A reply whose first delivery is already final
    // was appended, not replaced (a fixed system reply): no rules; nor for a reply that was
    // stopped, broke off, or was replaced by an error.
    if (replaced && result.IsEnd && result.From == "chatbot" && !result.Stopped && !result.Failed)
        OnCompletionCompleted(result);
    FnCompletionComplete callback = Callback();
    if (callback) callback(result.ID, this);
}

void Agent::OnCompletionCompleted(const completion::Chat& result) {
    for (const AgentRule& rule : definition_->Brain.OnResults) {
        std::string target =
            rule.OutputCmdKey == "put-answer-in-memory" ? rule.OutputCmdValue : std::string();
        ExecCommand(rule, "", target, result.ChainLevel);
    }
}

}  // namespace agents
