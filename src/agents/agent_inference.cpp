// The agent's side of a query: preparing and queueing the request, and taking the reply back
// piece by piece into the chat list or a memory cell.
#include "agents/agents.h"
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

// A query that memory expansion and the before-submit rules made longer than
// MaxExpandedQueryBytes is not sent. A query for the chat list stays there with a system reply
// that says why, and the page is told as for any reply, so that it stops waiting; a query for
// a memory cell leaves the cell as it is.
bool refuseTooLong(Agent& agent, const std::string& userQuery, const std::string& chainLevel,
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
        std::lock_guard<std::mutex> lock(agent.Lock);
        agent.Chats.push_back(std::move(entry));
        agent.Chats.push_back(reply);
        callback = agent.Callback;
    }
    if (callback) callback(reply.ID, &agent);
    return true;
}

// supporting: raised by RunSupportingQuery, which has already counted it against the depth.
bool request(Agent& agent, const std::string& userQuery, const MemoryMap* memoryMap,
             const std::string& chainLevel, const std::string& resultDestination, bool supporting) {
    if (!supporting) {
        // Only a query the user submits starts a new count. The chain level a rule claims for
        // its supporting query is the agent file's word, so it never resets the count: a
        // when-result rule at level "0" would otherwise raise queries on the user's key
        // without end.
        std::lock_guard<std::mutex> lock(agent.Lock);
        agent.ChainDepth = 0;
    }
    util::Println("Requesting completion: ", userQuery);

    std::string fullQuery = agent.ApplyBeforeSubmission(userQuery, memoryMap);
    if (fullQuery.size() > MaxExpandedQueryBytes)
        return refuseTooLong(agent, userQuery, chainLevel, resultDestination);

    completion::Chat entry =
        finalEntry("user", userQuery, fullQuery, chainLevel, resultDestination);

    size_t count = 0;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(agent.Lock);
        // A reply bound for memory leaves no trace in the chat list.
        if (!resultDestination.starts_with("$")) agent.Chats.push_back(entry);
        count = agent.Chats.size();
        generation = agent.ChatGeneration;
    }
    Agent* self = &agent;
    const bool queued = completion::RequestCompletion(
        entry,
        completion::ChatHistory{&agent.Lock, &agent.Chats, count, &agent.ChatGeneration,
                                generation},
        [self, generation](const completion::Chat& reply) {
            self->OnCompletionResultAvailable(reply, generation);
        },
        self, agent.Model, agent.HistoryMessages);
    if (queued) return true;
    // Refused (the queue is full): the query leaves no trace in the chat list either.
    std::lock_guard<std::mutex> lock(agent.Lock);
    std::erase_if(agent.Chats, [&](const completion::Chat& c) { return c.ID == entry.ID; });
    return false;
}

}  // namespace

void Agent::StopReply() {
    completion::StopRequests(this);
}

void Agent::ForgetChats() {
    ReplaceChats({});
}

void Agent::ReplaceChats(std::vector<completion::Chat> chats) {
    std::lock_guard<std::mutex> lock(Lock);
    Chats = std::move(chats);
    ++ChatGeneration;
}

bool Agent::RequestCompletion(const std::string& userQuery, const MemoryMap* memoryMap,
                              const std::string& ChainLevel, const std::string& ResultDestination) {
    return request(*this, userQuery, memoryMap, ChainLevel, ResultDestination, false);
}

void Agent::RunSupportingQuery(const std::string& query, const std::string& target_memory,
                               const std::string& this_query_chain_level) {
    util::Println("Would run supporting query:\n ", query, " and put the result in ", target_memory,
                  " at chain level ", this_query_chain_level);
    {
        std::lock_guard<std::mutex> lock(Lock);
        if (ChainDepth >= maxChainDepth) return;
        // Counted before it is prepared: its own before-submit rules may raise further
        // supporting queries, and those must see it.
        ++ChainDepth;
    }
    request(*this, query, nullptr, this_query_chain_level, target_memory, true);
}

void Agent::OnCompletionResultAvailable(const completion::Chat& result) {
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(Lock);
        generation = ChatGeneration;
    }
    OnCompletionResultAvailable(result, generation);
}

void Agent::OnCompletionResultAvailable(const completion::Chat& result, uint64_t generation) {
    if (result.ID.empty()) util::Println("WARNING: result.ID is empty");
    if (result.ResultDestination.starts_with("$")) {
        SetToMemory(result.ResultDestination, result.FullText, result.IsEnd);
        return;
    }
    bool replaced = false;
    {
        std::lock_guard<std::mutex> lock(Lock);
        // A reply to a conversation the user has cleared stays out of the new one; the page is
        // still told, so that it can finish waiting for it.
        if (generation == ChatGeneration) {
            for (completion::Chat& chat : Chats) {
                if (chat.ID != result.ID) continue;
                chat = result;
                replaced = true;
                break;
            }
            if (!replaced) Chats.push_back(result);
        }
    }
    // Rules follow a reply that ended normally. A reply whose first delivery is already final
    // was appended, not replaced (a fixed system reply): no rules; nor for a reply that was
    // stopped, broke off, or was replaced by an error.
    if (replaced && result.IsEnd && result.From == "chatbot" && !result.Stopped && !result.Failed)
        OnCompletionCompleted(result);
    FnCompletionComplete callback;
    {
        std::lock_guard<std::mutex> lock(Lock);
        callback = Callback;
    }
    if (callback) callback(result.ID, this);
}

void Agent::OnCompletionCompleted(const completion::Chat& result) {
    for (const AgentRule& rule : Brain->OnResults) {
        std::string target =
            rule.OutputCmdKey == "put-answer-in-memory" ? rule.OutputCmdValue : std::string();
        ExecCommand(rule, "", target, result.ChainLevel);
    }
}

}  // namespace agents
