// Rules that need no completion service: conditions and the before-submit rewriting of a query.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agents/agents.h"

namespace {

using agents::Agent;
using agents::AgentRule;

// Builds a rule from its condition and command pairs only, leaving the output command and the
// chain level at their defaults.
AgentRule rule(std::string conditionKey, std::string conditionValue, std::string commandKey,
               std::string commandValue) {
    AgentRule r;
    r.ConditionKey = std::move(conditionKey);
    r.ConditionValue = std::move(conditionValue);
    r.CommandKey = std::move(commandKey);
    r.CommandValue = std::move(commandValue);
    return r;
}

// Sets only the name and value of a memory cell, so every other field keeps its default.
agents::AgentMemory cell(std::string name, std::string value) {
    agents::AgentMemory c;
    c.Name = std::move(name);
    c.Value = std::move(value);
    return c;
}

// Each test agent gets its own read-only definition, holding the given starting memory and
// before-submission rules.
std::shared_ptr<const agents::AgentDefinition> definition(
    std::vector<agents::AgentMemory> cells, std::vector<AgentRule> beforeSubmission = {}) {
    auto d = std::make_shared<agents::AgentDefinition>();
    d->Brain.Memory = std::move(cells);
    d->Brain.BeforeSubmission = std::move(beforeSubmission);
    return d;
}

// "$TOPIC" finding the cell "topic" shows that lookups ignore case, while operation names must
// match exactly. The pair "1"/"01" failing shows that chain levels are compared as text, not as
// numbers.
TEST(EvaluateCondition, OnlyTheTwoKnownConditionsCanHold) {
    Agent agent(definition({cell("topic", "cats"), cell("empty", "")}));
    struct Case {
        std::string operation, value1, value2;
        bool holds;
    };
    const Case cases[] = {
        {"if-is-set", "$topic", "", true},
        {"if-is-set", "$TOPIC", "", true},
        {"if-is-set", "topic", "", false},  // a reference needs its "$"
        {"if-is-set", "$empty", "", false},
        {"if-is-set", "$missing", "", false},
        {"if-chain-level-is-equal", "0", "0", true},
        {"if-chain-level-is-equal", "", "", true},
        {"if-chain-level-is-equal", "0", "", false},
        {"if-chain-level-is-equal", "1", "01", false},
        {"If-Is-Set", "$topic", "", false},
        {"if-never", "$topic", "", false},
        {"", "", "", false},
    };
    // SCOPED_TRACE names the failing case, since every case shares one EXPECT line.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation + " " + c.value1 + " / " + c.value2);
        EXPECT_EQ(agent.EvaluateCondition(c.operation, c.value1, c.value2), c.holds);
    }
}

// Each rule works on the text left by the one before it. Prepending "A" to "q" gives "Aq", and
// prepending "B" to that gives "BAq".
TEST(ApplyBeforeSubmission, RulesRewriteTheQueryInListOrder) {
    struct Case {
        const char* what;
        std::vector<AgentRule> rules;
        std::string want;
    };
    const Case cases[] = {
        {"prepend A then B",
         {rule("if-is-set", "$topic", "prepend-prompt", "A"),
          rule("if-is-set", "$topic", "prepend-prompt", "B")},
         "BAq"},
        {"append with a reference",
         {rule("if-is-set", "$topic", "append-prompt", " in $lang")},
         "q in French"},
        {"no condition never runs", {rule("", "", "append-prompt", "!")}, "q"},
        {"chain level 0 never holds here",
         {rule("if-chain-level-is-equal", "0", "append-prompt", "!")},
         "q"},
        {"empty chain level always holds",
         {rule("if-chain-level-is-equal", "", "append-prompt", "!")},
         "q!"},
        {"unset cell", {rule("if-is-set", "$mood", "append-prompt", "!")}, "q"},
        {"unknown command", {rule("if-is-set", "$topic", "replace-prompt", "x")}, "q"},
        {"command keys are exact", {rule("if-is-set", "$topic", "Append-Prompt", "x")}, "q"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new agent is built for each case, so no memory written by one case reaches the next.
        Agent agent(definition({cell("topic", "cats"), cell("lang", "English"), cell("mood", "")},
                               c.rules));
        // The page's values reach memory before the rules test and expand it.
        agents::MemoryMap values{{"lang", "French"}};
        // "French" comes from the values map and overrides the cell's "English". A level rule of
        // "0" fails and an empty one holds, just as in the "0"/"" and ""/"" cases of
        // EvaluateCondition.
        EXPECT_EQ(agent.ApplyBeforeSubmission("q", &values), c.want);
    }
}

TEST(ExecCommand, PromptCommandsExpandTheirValue) {
    Agent agent(definition({cell("name", "Ada")}));
    // A "$name" reference in the command value is expanded before it is joined to the text.
    EXPECT_EQ(agent.ExecCommand(rule("", "", "append-prompt", ", $name"), "hi", "", "0"),
              "hi, Ada");
    EXPECT_EQ(agent.ExecCommand(rule("", "", "prepend-prompt", "$name: "), "hi", "", "0"),
              "Ada: hi");
    // A rule with no command key returns the text unchanged.
    EXPECT_EQ(agent.ExecCommand(rule("", "", "", ""), "hi", "", "0"), "hi");
    // A run-query whose condition does not hold leaves the text and raises nothing.
    EXPECT_EQ(
        agent.ExecCommand(rule("if-chain-level-is-equal", "1", "run-query", "q"), "hi", "", "0"),
        "hi");
    // A depth still at 0 shows that the run-query whose condition failed started no chain.
    EXPECT_EQ(agent.ChainDepth(), 0);
}

}  // namespace
