#include "agents/agents.h"

namespace agents {

std::vector<std::unique_ptr<Agent>> Agents;

void Agent::Activate() {
    std::lock_guard<std::mutex> lock(Lock);
    Chats.clear();
}

Agent* FindAgentByID(const std::string& id) {
    for (const std::unique_ptr<Agent>& agent : Agents) {
        if (agent && agent->GlobalID == id) return agent.get();
    }
    return nullptr;
}

}  // namespace agents
