/*
 * Builds an agent from its shared definition and keeps its changing state (chat list, hidden reply
 * versions, memory cells, callbacks, chain depth) behind one mutex, each accessor locking only for
 * its own read or write. Readers get copies, so a caller can use them, or call a returned
 * callback, once the lock is gone. ReplaceChats moves the chat generation, by which queued
 * requests and late replies learn their list is gone.
 */
#include "agents/agents.h"

namespace agents {

std::vector<std::unique_ptr<Agent>> Agents;

Agent::Agent(std::shared_ptr<const AgentDefinition> definition)
    : definition_(definition ? std::move(definition) : std::make_shared<const AgentDefinition>()) {
    // cells_ holds one entry per declared cell in declaration order: index i is cell i of the
    // definition, which every memory read and write relies on.
    cells_.reserve(definition_->Brain.Memory.size());
    for (const AgentMemory& cell : definition_->Brain.Memory)
        cells_.push_back({cell.Value, cell.Dirty});
}

void Agent::Activate() {
    std::lock_guard<std::mutex> lock(lock_);
    // Only the list is emptied; the generation and hidden versions stay as they were.
    chats_.clear();
}

std::vector<completion::Chat> Agent::Chats() const {
    std::lock_guard<std::mutex> lock(lock_);
    return chats_;
}

size_t Agent::ChatCount() const {
    std::lock_guard<std::mutex> lock(lock_);
    return chats_.size();
}

uint64_t Agent::ChatGeneration() const {
    std::lock_guard<std::mutex> lock(lock_);
    return chatGeneration_;
}

void Agent::ForgetChats() {
    ReplaceChats({});
}

void Agent::ReplaceChats(std::vector<completion::Chat> chats,
                         std::vector<completion::HiddenChat> hidden,
                         std::unordered_map<std::string, int64_t> shownOrder) {
    std::lock_guard<std::mutex> lock(lock_);
    chats_ = std::move(chats);
    versions_.Reset(std::move(hidden), std::move(shownOrder));
    // A request queued earlier carries the old generation: its worker treats the history as
    // forgotten and its reply stays out of the new list.
    ++chatGeneration_;
}

std::vector<completion::HiddenChat> Agent::HiddenChats() const {
    std::lock_guard<std::mutex> lock(lock_);
    return versions_.Hidden();
}

bool Agent::HasHiddenChat(const std::string& id) const {
    std::lock_guard<std::mutex> lock(lock_);
    return versions_.IsHidden(id);
}

size_t Agent::HiddenChatCount() const {
    std::lock_guard<std::mutex> lock(lock_);
    return versions_.HiddenCount();
}

std::vector<completion::VersionMark> Agent::VersionMarks(
    const std::vector<completion::Chat>& shown) const {
    std::lock_guard<std::mutex> lock(lock_);
    return versions_.Marks(shown);
}

bool Agent::ShowVersion(size_t index, size_t number) {
    std::lock_guard<std::mutex> lock(lock_);
    return versions_.ShowVersion(chats_, index, number);
}

bool Agent::RevealChat(const std::string& id) {
    std::lock_guard<std::mutex> lock(lock_);
    return versions_.Reveal(chats_, id);
}

FnCompletionComplete Agent::Callback() const {
    std::lock_guard<std::mutex> lock(lock_);
    return callback_;
}

FnMemoryChanged Agent::MemoryChangedCallback() const {
    std::lock_guard<std::mutex> lock(lock_);
    return memoryChangedCallback_;
}

// The callback replaced goes after the lock is released (it leaves with the parameter): what
// it captured may take locks of its own as it is destroyed.
void Agent::SetCallback(FnCompletionComplete callback) {
    std::lock_guard<std::mutex> lock(lock_);
    callback_.swap(callback);
}

void Agent::SetMemoryChangedCallback(FnMemoryChanged callback) {
    std::lock_guard<std::mutex> lock(lock_);
    memoryChangedCallback_.swap(callback);
}

void Agent::ClearCallbacks() {
    // Declared before the lock guard, so the old callbacks are destroyed after the lock is
    // released, as in SetCallback.
    FnCompletionComplete callback;
    FnMemoryChanged memoryChanged;
    std::lock_guard<std::mutex> lock(lock_);
    callback_.swap(callback);
    memoryChangedCallback_.swap(memoryChanged);
}

int64_t Agent::ChainDepth() const {
    std::lock_guard<std::mutex> lock(lock_);
    return chainDepth_;
}

Agent* FindAgentByID(const std::string& id) {
    for (const std::unique_ptr<Agent>& agent : Agents) {
        // The first agent in list order with that ID wins; empty slots are skipped, and no match
        // gives nullptr.
        if (agent && agent->Definition().GlobalID == id) return agent.get();
    }
    return nullptr;
}

}  // namespace agents
