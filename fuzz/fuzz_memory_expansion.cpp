// Any bytes as a query (the first line) and an agent definition (the rest): memory expansion
// and the before-submit rules must neither crash nor hang, and never build more than one byte
// past the cap on the text of a query.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agents/agents.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const size_t line = bytes.find('\n');
    const std::string query(bytes.substr(0, line));
    const std::string_view definition =
        line == std::string_view::npos ? std::string_view() : bytes.substr(line + 1);
    auto decoded = agents::DecodeAgentDefinition("/fuzz/agents/input.json", definition);
    if (!decoded) return 0;
    // The decoded definition is shared read-only: trimmed on a copy of it.
    agents::AgentDefinition trimmed = *decoded;
    // Each cell costs up to one pass over a text of 1 MiB; under the sanitizers forty such
    // passes take seconds, which the short fuzz run would report as a hang. Twenty-four cells
    // still double a query past the cap.
    if (trimmed.Brain.Memory.size() > 24) trimmed.Brain.Memory.resize(24);
    // A "run-query" rule would queue a request with the completion service, which is not
    // running here; the pipeline's own bound on those is tested elsewhere.
    for (agents::AgentRule& rule : trimmed.Brain.BeforeSubmission) {
        if (rule.CommandKey == "run-query") rule.CommandKey.clear();
    }
    auto agent = std::make_unique<agents::Agent>(
        std::make_shared<const agents::AgentDefinition>(std::move(trimmed)));
    constexpr size_t limit = agents::MaxExpandedQueryBytes + 1;
    check(agent->ReplaceMemoryReferencesWithMemoryContent(query).size() <=
          std::max(limit, query.size()));
    agents::MemoryMap values;
    for (const agents::AgentMemory& cell : agent->Definition().Brain.Memory)
        values[cell.Name] = query;
    check(agent->ApplyBeforeSubmission(query, &values).size() <= std::max(limit, query.size()));
    return 0;
}
