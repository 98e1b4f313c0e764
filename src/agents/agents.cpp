#include "agents/agents.h"

namespace agents {

std::vector<Agent*> Agents;

util::Error Agent::Activate() {
    std::lock_guard<std::mutex> lock(Lock);
    Chats.clear();
    return std::nullopt;
}

Agent* FindAgentByID(const std::string& id) {
    for (Agent* agent : Agents) {
        if (agent->GlobalID == id) return agent;
    }
    return nullptr;
}

}  // namespace agents
