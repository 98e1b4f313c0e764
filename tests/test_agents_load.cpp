// Agent definition files: folder listing, reading rules, sections and rules, registry look-up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "agents/agents.h"
#include "agents/raw_json.h"
#include "output_capture.h"
#include "temp_dir.h"

namespace {

using agents::Agent;
using agents::AgentRule;

// VELMORA_FIXTURES is a build-time path, and the fixture folders sit under its agents subfolder.
const std::string fixtures = std::string(VELMORA_FIXTURES) + "/agents";

// Every test starts and ends with an empty registry (agents are owned by the registry).
class Registry : public ::testing::Test {
  protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    // Both lists are global, so clearing them before and after every test keeps one test's agents
    // and errors out of the next.
    static void clear() {
        agents::Agents.clear();
        agents::AgentFileErrors.clear();
    }
    // Names come back in registry order, which is load order, so tests can check the order files
    // were read in.
    static std::vector<std::string> loadedNames() {
        std::vector<std::string> names;
        for (const auto& a : agents::Agents) names.push_back(a->Definition().Name);
        return names;
    }
};

TEST_F(Registry, FoldersLoadEnabledJsonFilesInByteOrderOfNames) {
    struct Case {
        std::string folder;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        // Upper case sorts before lower case.
        {"order", {"D", "A", "B"}},
        // Only exactly ".json", never a folder; "enabled" must be JSON true (key in any case,
        // the last member naming it wins); anything not well-formed JSON is left out.
        {"mixed", {"capital-key", "plain"}},
        {"missing-folder", {}},
        {"order/a.json", {}},  // a file, not a folder
    };
    // LoadAgents appends to the registry, so each case clears it first. A missing folder, or a
    // path to a file, loads nothing and does not fail.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        clear();
        agents::LoadAgents(fixtures + "/" + c.folder);
        EXPECT_EQ(loadedNames(), c.names);
    }
}

// Files left out on purpose (not enabled) leave no line; each file left out because of an error
// leaves one red line per load (test_agent_files has the lines).
TEST_F(Registry, LoadingAppendsOnEveryCallAndSaysTheSameEachTime) {
    // OutputCapture takes standard output. The "order" folder holds only good, enabled files, so
    // loading it prints nothing.
    testsupport::OutputCapture first(STDOUT_FILENO);
    agents::LoadAgents(fixtures + "/order");
    EXPECT_EQ(first.Finish(), "");
    clear();
    testsupport::OutputCapture once(STDOUT_FILENO);
    agents::LoadAgents(fixtures + "/mixed");
    const std::string lines = once.Finish();
    testsupport::OutputCapture twice(STDOUT_FILENO);
    // The second load runs without clearing, and the registry then holds every name twice. Loading
    // adds to what is there and does not replace it.
    agents::LoadAgents(fixtures + "/mixed");
    const std::string again = twice.Finish();
    EXPECT_EQ(loadedNames(),
              (std::vector<std::string>{"capital-key", "plain", "capital-key", "plain"}));
    // The same red lines, numbered on.
    auto strip = [](const std::string& console) {
        std::string out;
        for (size_t at = 0; (at = console.find("\x1b[31m", at)) != std::string::npos; ++at)
            out += console.substr(at, console.find('\n', at) - at) + "\n";
        return out;
    };
    EXPECT_EQ(strip(again), strip(lines));
    // Count tallies the red escapes in the first load's output, and the mixed fixture is expected
    // to give nine.
    EXPECT_EQ(once.Count("\x1b[31m"), 9u) << lines;
    // Files skipped only for not being enabled must not be named at all.
    EXPECT_EQ(lines.find("disabled.json"), std::string::npos);
    EXPECT_EQ(lines.find("no_enabled.json"), std::string::npos);
    EXPECT_EQ(lines.find("null_enabled.json"), std::string::npos);
    EXPECT_EQ(lines.find("last_wins.json"), std::string::npos);
    agents::AgentFileErrors.clear();
}

TEST_F(Registry, OnlyRegularFilesOfAtMostFourMebibytesAreRead) {
    testsupport::TempDir dir;
    auto agentText = [](const std::string& name, size_t size) {
        std::string text = R"({"name": ")" + name + R"(", "enabled": true})";
        // Padding with spaces after the object keeps the JSON valid at the exact byte size asked
        // for. std::max leaves a size of 0 as the bare text.
        text.resize(std::max(size, text.size()), ' ');  // white space after the value
        return text;
    };
    testsupport::WriteFile(dir / "a-plain.json", agentText("plain", 0));
    // A file of exactly MaxAgentFileBytes bytes is read, while one byte more is left out.
    testsupport::WriteFile(dir / "b-at-limit.json",
                           agentText("at limit", agents::MaxAgentFileBytes));
    testsupport::WriteFile(dir / "c-too-big.json",
                           agentText("too big", agents::MaxAgentFileBytes + 1));
    testsupport::WriteFile(dir / "target.txt", agentText("linked", 0));
    // The link loads as "linked", so links to regular files are followed. Its target is not read
    // directly, because its name does not end in ".json".
    ASSERT_EQ(::symlink((dir / "target.txt").c_str(), (dir / "d-link.json").c_str()), 0);
    // A FIFO that nobody writes to: opening it for reading would wait for ever.
    ASSERT_EQ(::mkfifo((dir / "x.json").c_str(), 0600), 0);

    // Loading runs on another thread, so that a blocked read becomes a timeout instead of a hung
    // test.
    auto loading = std::async(std::launch::async, [&] { agents::LoadAgents(dir.path()); });
    if (loading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Let the stuck read finish before failing.
        int fd = ::open((dir / "x.json").c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
        // The loader captures dir by reference, so it must finish before the test leaves and the
        // folder goes away.
        loading.wait();
        FAIL() << "loading waited for a writer of the FIFO";
    }
    // The results come in name order (a, b, d), with the oversized file and the FIFO left out.
    EXPECT_EQ(loadedNames(), (std::vector<std::string>{"plain", "at limit", "linked"}));
}

TEST_F(Registry, FileAndFolderComeFromThePathAndTheAgentStartsReady) {
    // Despite the trailing slash, File is joined with a single slash and Folder has none.
    agents::LoadAgents(fixtures + "/full/");
    ASSERT_EQ(agents::Agents.size(), 2u);
    Agent& a = *agents::Agents[0];
    const agents::AgentDefinition& d = a.Definition();
    EXPECT_EQ(d.Name, "Helper");
    EXPECT_EQ(d.Image, "helper.png");
    EXPECT_EQ(d.GlobalID, "helper-1");
    EXPECT_TRUE(d.Enabled);
    // "File", "Folder", "ChainDepth", "Chats" and "Brain" in the file are not read.
    EXPECT_EQ(d.File, fixtures + "/full/helper.json");
    EXPECT_EQ(d.Folder, fixtures + "/full");
    // A newly loaded agent has depth 0, no chats and neither callback set.
    EXPECT_EQ(a.ChainDepth(), 0);
    EXPECT_TRUE(a.Chats().empty());
    EXPECT_FALSE(a.Callback());
    EXPECT_FALSE(a.MemoryChangedCallback());
    EXPECT_EQ(d.Brain.Memory.size(), 5u);
    // The agent's working memory starts with as many cells as the definition.
    EXPECT_EQ(a.MemoryCells().size(), 5u);
}

TEST_F(Registry, WidgetsAreKeptAsTheirExactText) {
    agents::LoadAgents(fixtures + "/full");
    ASSERT_EQ(agents::Agents.size(), 2u);
    const agents::AgentDefinition& a = agents::Agents[0]->Definition();
    // Each widget is kept as the exact text of its array element, spacing included, even when it
    // is not an object. It is decoded only on request.
    EXPECT_EQ(a.Widgets,
              (std::vector<std::string>{
                  R"({ "type": "label",  "title": "Hello" })",
                  R"({"type": "box", "contents": [ {"type": "text", "memory": "$topic"} ]})",
                  R"("not an object")"}));
    // Contents stays as raw element texts, so nested widgets are decoded by another call.
    agents::AgentWidget box = agents::DecodeAgentWidget(a.Widgets[1]);
    EXPECT_EQ(box.Type, "box");
    ASSERT_EQ(box.Contents.size(), 1u);
    EXPECT_EQ(agents::DecodeAgentWidget(box.Contents[0]).Memory, "$topic");
}

TEST_F(Registry, MemoryCellsAndGoalsFollowTheReadingRules) {
    agents::LoadAgents(fixtures + "/full");
    ASSERT_EQ(agents::Agents.size(), 2u);
    const auto& cells = agents::Agents[0]->Definition().Brain.Memory;
    ASSERT_EQ(cells.size(), 5u);
    // Lower-case keys match "Name" and "Value".
    EXPECT_EQ(cells[0].Name, "topic");
    EXPECT_EQ(cells[0].Value, "cats");
    // An element that is not an object gives an empty cell.
    EXPECT_EQ(cells[1].Name, "");
    EXPECT_EQ(cells[1].Value, "");
    EXPECT_EQ(cells[2].Name, "lang");
    EXPECT_EQ(cells[2].Value, "French");
    // These non-string fields of a cell are read as well: the size as an integer, the dirty flag
    // as a boolean and the overflow behaviour as text.
    EXPECT_EQ(cells[2].Size, 12);
    EXPECT_TRUE(cells[2].Dirty);
    EXPECT_EQ(cells[2].OverflowBehavior, "truncate");
    // Wrong types are skipped field by field; the rest of the entry is read.
    EXPECT_EQ(cells[3].Name, "");
    EXPECT_EQ(cells[3].Value, "kept");
    EXPECT_EQ(cells[3].Size, 0);
    EXPECT_FALSE(cells[3].Dirty);
    // A number too large for any integer is a wrong type, not a broken file.
    EXPECT_EQ(cells[4].Name, "huge");
    EXPECT_EQ(cells[4].Size, 0);

    // The second goal has an empty name, so a bad goal entry still takes its place in the list.
    const auto& goals = agents::Agents[0]->Definition().Brain.AgentGoals;
    ASSERT_EQ(goals.size(), 2u);
    EXPECT_EQ(goals[0].Name, "Help");
    EXPECT_EQ(goals[0].Description, "Answer questions");
    EXPECT_EQ(goals[1].Name, "");
}

TEST_F(Registry, AllFourRuleSectionsAreLoadedInFileOrder) {
    agents::LoadAgents(fixtures + "/full");
    ASSERT_EQ(agents::Agents.size(), 2u);
    const agents::AgentBrain& b = agents::Agents[0]->Definition().Brain;
    ASSERT_EQ(b.BeforeSubmission.size(), 2u);
    EXPECT_EQ(b.BeforeSubmission[0].CommandValue, " in $lang");
    // The second rule carries its answer target in the output-command fields, not the command
    // fields.
    EXPECT_EQ(b.BeforeSubmission[1].OutputCmdValue, "$ideas");
    ASSERT_EQ(b.AfterSubmission.size(), 1u);
    EXPECT_EQ(b.AfterSubmission[0].CommandValue, "after");
    ASSERT_EQ(b.WhenIdle.size(), 1u);
    EXPECT_EQ(b.WhenIdle[0].CommandKey, "run-query");
    // Elements that are not objects still give (empty) rules.
    ASSERT_EQ(b.OnResults.size(), 3u);
    EXPECT_EQ(b.OnResults[0].ChainLevel, "1");
    EXPECT_EQ(b.OnResults[1].CommandKey, "");
    EXPECT_EQ(b.OnResults[2].CommandKey, "");
}

TEST_F(Registry, SectionsThatAreNotArraysAreEmpty) {
    agents::LoadAgents(fixtures + "/full");
    ASSERT_EQ(agents::Agents.size(), 2u);
    // The second fixture agent gives non-array values for its sections, and each of those lists
    // ends up empty.
    const agents::AgentDefinition& a = agents::Agents[1]->Definition();
    EXPECT_EQ(a.Name, "Sections");
    EXPECT_TRUE(a.Widgets.empty());
    EXPECT_TRUE(a.Brain.Memory.empty());
    EXPECT_TRUE(a.Brain.AgentGoals.empty());
    EXPECT_TRUE(a.Brain.BeforeSubmission.empty());
    EXPECT_TRUE(a.Brain.OnResults.empty());
}

TEST_F(Registry, FindAgentByIdTakesTheFirstExactMatch) {
    const char* defs[] = {
        R"({"enabled": true, "name": "first", "globalID": "same"})",
        R"({"enabled": true, "name": "second", "globalID": "same"})",
        R"({"enabled": true, "name": "third", "globalID": "Other"})",
    };
    // Decoded agents are pushed straight into the registry, without going through folder loading.
    for (const char* d : defs) agents::Agents.push_back(agents::DecodeAgentFile("/a/x.json", d));
    ASSERT_NE(agents::FindAgentByID("same"), nullptr);
    // Two agents share "same", and the first one pushed wins. The match is case-sensitive, so
    // "other" finds nothing, and an empty ID finds nothing.
    EXPECT_EQ(agents::FindAgentByID("same")->Definition().Name, "first");
    EXPECT_EQ(agents::FindAgentByID("Other")->Definition().Name, "third");
    EXPECT_EQ(agents::FindAgentByID("other"), nullptr);
    EXPECT_EQ(agents::FindAgentByID(""), nullptr);
}

// Top-level reading rules, one definition text each.
TEST(DecodeAgentFile, TopLevelReadingRules) {
    struct Case {
        const char* text;
        bool loaded;
        const char* name;
        const char* image;
        const char* globalId;
    };
    const Case cases[] = {
        {R"({"enabled": true, "name": "n", "image": "i", "globalID": "g"})", true, "n", "i", "g"},
        {R"({"ENABLED": true, "NAME": "n", "Image": "i", "GLOBALID": "g"})", true, "n", "i", "g"},
        // Wrong types skipped one by one; null leaves the field empty.
        {R"({"enabled": true, "name": 5, "image": null, "globalID": ["g"]})", true, "", "", ""},
        // Later members win, whatever the case of their key.
        {R"({"enabled": true, "name": "a", "Name": "b"})", true, "b", "", ""},
        {R"({"enabled": true, "name": "a", "name": 3})", true, "a", "", ""},
        {R"({"enabled": true, "na\u006de": "escaped"})", true, "escaped", "", ""},
        {R"({"enabled": false, "name": "n"})", false, "", "", ""},
        {R"({"enabled": true, "name": "n",})", false, "", "", ""},
        {R"({"enabled": true, "name": 'n'})", false, "", "", ""},
        {R"({"enabled": true, "name": "n"} // note)", false, "", "", ""},
        {R"({"enabled": true, "size": 01})", false, "", "", ""},
        {"", false, "", "", ""},
        {"true", false, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto agent = agents::DecodeAgentFile("/defs/x.json", c.text);
        // ASSERT ends the case when loading does not match, because the checks below would use a
        // null agent.
        ASSERT_EQ(agent != nullptr, c.loaded);
        if (!agent) continue;
        EXPECT_EQ(agent->Definition().Name, c.name);
        EXPECT_EQ(agent->Definition().Image, c.image);
        EXPECT_EQ(agent->Definition().GlobalID, c.globalId);
        // Folder is the directory part of the given path.
        EXPECT_EQ(agent->Definition().Folder, "/defs");
    }
}

// Reads one rule list from raw element texts into a fresh vector.
std::vector<AgentRule> rulesOf(std::vector<std::string> raw) {
    std::vector<AgentRule> rules;
    agents::LoadRules(raw, rules);
    return rules;
}

TEST(LoadRules, KeysAreSortedIntoClassesByExactText) {
    struct Case {
        std::string raw;
        // The fields are listed in order as condition key and value, command key and value, output
        // key and value, then chain level.
        AgentRule want;  // condition, command, output, chain level
    };
    const Case cases[] = {
        {R"({"if-is-set": "$topic", "append-prompt": "more"})",
         {"if-is-set", "$topic", "append-prompt", "more", "", "", ""}},
        {R"({"chain-level": "1", "run-query": "q", "put-answer-in-memory": "$s", "if-chain-level-is-equal": "0"})",
         {"if-chain-level-is-equal", "0", "run-query", "q", "put-answer-in-memory", "$s", "1"}},
        {R"({"if-chain-level-is-equal": "0", "put-answer-in-memory": "$s", "run-query": "q", "chain-level": "1"})",
         {"if-chain-level-is-equal", "0", "run-query", "q", "put-answer-in-memory", "$s", "1"}},
        // Unknown keys keep their class by prefix; a case variant of a known key is a command.
        {R"({"if-never": "x", "put-elsewhere": "y"})",
         {"if-never", "x", "", "", "put-elsewhere", "y", ""}},
        {R"({"If-Is-Set": "$topic"})", {"", "", "If-Is-Set", "$topic", "", "", ""}},
        {R"({"Chain-Level": "2"})", {"", "", "Chain-Level", "2", "", "", ""}},
        // Of two keys of one class, the one later in the file wins, repeated keys included.
        {R"({"append-prompt": "a", "prepend-prompt": "b"})",
         {"", "", "prepend-prompt", "b", "", "", ""}},
        {R"({"append-prompt": "A", "prepend-prompt": "B", "append-prompt": "C"})",
         {"", "", "append-prompt", "C", "", "", ""}},
        // Values that are not strings leave their key out; the rest of the entry stays.
        {R"({"if-is-set": 5, "append-prompt": "kept", "chain-level": null, "put-answer-in-memory": {"a": "b"}, "run-query": ["q"], "x": true})",
         {"", "", "append-prompt", "kept", "", "", ""}},
        {R"({"append-prompt": "kept", "run-query": false})",
         {"", "", "append-prompt", "kept", "", "", ""}},
        {R"({"append-prompt": "line\nbreak \u00e9"})",
         {"", "", "append-prompt", "line\nbreak \xc3\xa9", "", "", ""}},
        // Elements that are not objects give empty rules.
        {R"("run-query")", {}},
        {"42", {}},
        {"null", {}},
        {R"([{"run-query": "q"}])", {}},
        {"{}", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        auto rules = rulesOf({c.raw});
        // Each raw element gives exactly one rule, including elements that are not objects.
        ASSERT_EQ(rules.size(), 1u);
        const AgentRule& r = rules[0];
        EXPECT_EQ(r.ConditionKey, c.want.ConditionKey);
        EXPECT_EQ(r.ConditionValue, c.want.ConditionValue);
        EXPECT_EQ(r.CommandKey, c.want.CommandKey);
        EXPECT_EQ(r.CommandValue, c.want.CommandValue);
        EXPECT_EQ(r.OutputCmdKey, c.want.OutputCmdKey);
        EXPECT_EQ(r.OutputCmdValue, c.want.OutputCmdValue);
        EXPECT_EQ(r.ChainLevel, c.want.ChainLevel);
    }
}

TEST(LoadRules, AppendsToTheTargetList) {
    std::vector<AgentRule> rules = rulesOf({R"({"run-query": "a"})"});
    // A second call adds to the list rather than replacing it, and "7" becomes an empty rule at
    // the end.
    agents::LoadRules({R"({"run-query": "b"})", "7"}, rules);
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0].CommandValue, "a");
    EXPECT_EQ(rules[1].CommandValue, "b");
    EXPECT_EQ(rules[2].CommandKey, "");
}

TEST(LoadMemoryAndGoals, MemoryIsReplacedGoalsAreAppended) {
    agents::AgentDefinition definition;
    // The old cell must disappear, while the old goal must stay at index 0.
    definition.Brain.Memory.push_back({"old", "value", 0, false, ""});
    definition.Brain.AgentGoals.push_back({"old goal", ""});
    agents::AgentFileSections al;
    al.Memory = {R"({"name": "n", "value": "v"})", "5"};
    al.Goals = {R"({"NAME": "g", "description": "d"})"};
    agents::LoadMemory(al, definition);
    agents::LoadGoals(al, definition);
    const agents::AgentBrain& brain = definition.Brain;
    ASSERT_EQ(brain.Memory.size(), 2u);
    EXPECT_EQ(brain.Memory[0].Name, "n");
    EXPECT_EQ(brain.Memory[0].Value, "v");
    // The non-object "5" still takes a slot, as an empty cell.
    EXPECT_EQ(brain.Memory[1].Name, "");
    EXPECT_EQ(brain.Memory[1].Value, "");
    ASSERT_EQ(brain.AgentGoals.size(), 2u);
    EXPECT_EQ(brain.AgentGoals[1].Name, "g");
    EXPECT_EQ(brain.AgentGoals[1].Description, "d");
}

TEST(DecodeAgentWidget, ReadsEveryKeyWithTheReadingRules) {
    // "Type" is matched whatever its case. Each nested element keeps its own text, without the
    // spaces around it.
    agents::AgentWidget w = agents::DecodeAgentWidget(
        R"({"Type": "DropDown", "title": "Pick", "size": "big", "primary": true, "action": "submit",
            "memory": "$lang", "values": ["fr", 3, "de"], "text": ["French", null, "German"],
            "contents": [ {"type": "label"} , 1 ]})");
    EXPECT_EQ(w.Type, "DropDown");
    EXPECT_EQ(w.Title, "Pick");
    EXPECT_EQ(w.Size, "big");
    EXPECT_TRUE(w.Primary);
    EXPECT_EQ(w.Action, "submit");
    EXPECT_EQ(w.Memory, "$lang");
    // An element of the wrong type keeps its position with an empty text.
    EXPECT_EQ(w.Values, (std::vector<std::string>{"fr", "", "de"}));
    EXPECT_EQ(w.Text, (std::vector<std::string>{"French", "", "German"}));
    EXPECT_EQ(w.Contents, (std::vector<std::string>{R"({"type": "label"})", "1"}));

    // A string "true" is not a boolean, so Primary stays false. Non-array "values" and "contents"
    // give empty lists, while "title" is still read.
    agents::AgentWidget wrong = agents::DecodeAgentWidget(
        R"({"type": 1, "title": "t", "primary": "true", "values": "x", "contents": {}})");
    EXPECT_EQ(wrong.Type, "");
    EXPECT_EQ(wrong.Title, "t");
    EXPECT_FALSE(wrong.Primary);
    EXPECT_TRUE(wrong.Values.empty());
    EXPECT_TRUE(wrong.Contents.empty());

    // Non-objects, empty text and broken text all give an empty widget, without failing.
    for (const char* notObject : {"\"label\"", "[]", "", "{broken"}) {
        SCOPED_TRACE(notObject);
        agents::AgentWidget empty = agents::DecodeAgentWidget(notObject);
        EXPECT_EQ(empty.Type, "");
        EXPECT_TRUE(empty.Contents.empty());
    }
}

// Activate drops every chat the agent held.
TEST(Activate, EmptiesTheChatList) {
    Agent agent(std::make_shared<agents::AgentDefinition>());
    completion::Chat chat;
    chat.ID = "x";
    agent.ReplaceChats({chat});
    ASSERT_EQ(agent.ChatCount(), 1u);
    agent.Activate();
    EXPECT_TRUE(agent.Chats().empty());
}

// The well-formedness check is what decides whether a file is read at all.
TEST(IsWellFormedJson, FollowsTheJsonGrammar) {
    // Only the grammar is checked. A lone surrogate escape and the out-of-range number 1e400 pass.
    // A byte-order mark, invalid UTF-8, a raw tab inside a string, unbalanced brackets and text
    // that is only whitespace all fail.
    const std::pair<const char*, bool> cases[] = {
        {"{}", true},
        {" \t\r\n[1, -0.5e+3, true, false, null, \"\\u00e9\\n\", {\"a\": []}] ", true},
        {"\"\\ud800\"", true},  // an escape the grammar allows
        {"1e400", true},
        {"[1,]", false},
        {"{\"a\" 1}", false},
        {"{\"a\":1,}", false},
        {"{,}", false},
        {"[01]", false},
        {"[1.]", false},
        {"[.5]", false},
        {"[+1]", false},
        {"[1e]", false},
        {"[\"a\\x\"]", false},
        {"[\"tab\there\"]", false},
        {"[\"\\u12g4\"]", false},
        {"[tru]", false},
        {"[nul]", false},
        {"{} {}", false},
        {"\xef\xbb\xbf{}", false},
        {"[\"\xc3\"]", false},
        {"[[[[[[]]]]]", false},
        {"", false},
        {"   ", false},
    };
    for (const auto& [text, ok] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(agents::IsWellFormedJson(text), ok);
    }
    // 100000 opening brackets with no closing ones fail. Once balanced, the same depth passes, so
    // depth alone does not reject the text at this size.
    std::string deep(100000, '[');
    EXPECT_FALSE(agents::IsWellFormedJson(deep));
    deep += std::string(100000, ']');
    EXPECT_TRUE(agents::IsWellFormedJson(deep));
}

}  // namespace
