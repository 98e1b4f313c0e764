// Any bytes as an agent definition file: decoding must neither crash, hang nor leak, and the
// well-formedness check that decides whether a file is read must agree with a full parser.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_check.h"
#include "agents/agents.h"
#include "agents/raw_json.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void decodeWidgetTree(const std::string& raw, int depth) {
    agents::AgentWidget w = agents::DecodeAgentWidget(raw);
    if (depth == 0) return;
    for (const std::string& child : w.Contents) {
        check(agents::IsWellFormedJson(child));
        decodeWidgetTree(child, depth - 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // nlohmann accepts a leading byte order mark and stops reading at a NUL byte, neither of
    // which is JSON; everything else it accepts must be well-formed for the loader too.
    bool bom = bytes.starts_with("\xef\xbb\xbf");
    bool nul = bytes.find('\0') != std::string_view::npos;
    if (!bom && !nul && nlohmann::json::accept(bytes)) check(agents::IsWellFormedJson(bytes));

    // What the writer of the file is told: a syntax problem exactly when it is not well-formed,
    // and every problem at a place inside the file.
    const std::vector<agents::AgentFileProblem> problems = agents::CheckAgentFile(bytes);
    const bool syntax =
        !problems.empty() && problems[0].Type == agents::AgentFileProblem::Kind::Syntax;
    check(syntax == !agents::IsWellFormedJson(bytes));
    for (const agents::AgentFileProblem& p : problems) {
        check(p.Offset <= bytes.size());
        agents::DescribeAgentFileProblem("input.json", bytes, p);
    }

    if (auto agent = agents::DecodeAgentFile("/fuzz/agents/input.json", bytes)) {
        check(agents::IsWellFormedJson(bytes));
        // Raw texts are exact sub-texts of a well-formed file, so each is well-formed itself.
        for (const std::string& raw : agent->Definition().Widgets) {
            check(agents::IsWellFormedJson(raw));
            decodeWidgetTree(raw, 4);
        }
        // The decoded memory and rules feed the memory operations.
        std::string query(bytes.substr(0, 256));
        agent->ReplaceMemoryReferencesWithMemoryContent(query);
        for (const agents::AgentMemory& cell : agent->Definition().Brain.Memory) {
            agent->GetFromMemory(cell.Name);
            agent->LookUpMemory("$" + cell.Name);
            agent->SetToMemory(cell.Name, query, true);
        }
        for (const agents::AgentRule& rule : agent->Definition().Brain.BeforeSubmission) {
            if (rule.CommandKey != "run-query") agent->ExecCommand(rule, query, "", "0");
        }
    }

    // The same bytes as one widget entry and as one rule entry.
    std::string text(bytes);
    agents::DecodeAgentWidget(text);
    std::vector<agents::AgentRule> rules;
    agents::LoadRules({text}, rules);
    check(rules.size() == 1);
    return 0;
}
