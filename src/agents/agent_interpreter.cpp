// The rules: conditions, commands and the before-submit pass over a query.
#include <algorithm>

#include "agents/agents.h"

namespace agents {
namespace {

// first + second, stopping one byte past MaxExpandedQueryBytes like memory expansion does.
std::string joinCapped(const std::string& first, const std::string& second) {
    constexpr size_t limit = MaxExpandedQueryBytes + 1;
    std::string out(first, 0, std::min(first.size(), limit));
    out.append(second, 0, limit - out.size());
    return out;
}

}  // namespace

bool Agent::EvaluateCondition(const std::string& operation, const std::string& value1,
                              const std::string& value2) const {
    if (operation == "if-is-set") return !LookUpMemory(value1).empty();
    if (operation == "if-chain-level-is-equal") return value1 == value2;
    return false;
}

std::string Agent::ExecCommand(const AgentRule& command, const std::string& prompt,
                               const std::string& targetMemory,
                               const std::string& callerChainLevel) {
    if (command.CommandKey == "append-prompt") {
        return joinCapped(prompt, ReplaceMemoryReferencesWithMemoryContent(command.CommandValue));
    }
    if (command.CommandKey == "prepend-prompt") {
        return joinCapped(ReplaceMemoryReferencesWithMemoryContent(command.CommandValue), prompt);
    }
    if (command.CommandKey == "run-query" &&
        EvaluateCondition(command.ConditionKey, command.ConditionValue, callerChainLevel)) {
        RunSupportingQuery(command.CommandValue, targetMemory, command.ChainLevel);
    }
    return prompt;
}

std::string Agent::ApplyBeforeSubmission(const std::string& query, const MemoryMap* memoryMap) {
    ApplyMemory(memoryMap);
    std::string text = query;
    // The rules are part of the definition, which never changes: read without the lock.
    for (const AgentRule& rule : definition_->Brain.BeforeSubmission) {
        if (EvaluateCondition(rule.ConditionKey, rule.ConditionValue, "")) {
            text = ExecCommand(rule, text, "", "0");
        }
        // Too long to be sent: the rules after it would only copy it again.
        if (text.size() > MaxExpandedQueryBytes) break;
    }
    return text;
}

}  // namespace agents
