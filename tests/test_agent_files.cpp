// Agent files as their writers meet them: where a file is not well-formed JSON, which members
// are skipped for their type (with their paths), the red lines on the console and in the log,
// and reading the folder again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agents/agent_check.h"
#include "agents/agents.h"
#include "agents/raw_json.h"
#include "output_capture.h"
#include "temp_dir.h"
#include "util/log.h"

namespace {

// Agent JSON fixtures under the build-configured VELMORA_FIXTURES root; the tests below read its
// broken and mixed subfolders.
const std::string fixtures = std::string(VELMORA_FIXTURES) + "/agents";

// "line L, column C: what" of the first syntax problem, or "well-formed".
std::string SyntaxReport(const std::string& text) {
    // FindJsonSyntaxError reports a byte offset; PositionAt turns it into a line and a column that
    // both start at 1 and count characters rather than bytes, as an editor shows them.
    std::optional<agents::JsonSyntaxError> error = agents::FindJsonSyntaxError(text);
    if (!error) return "well-formed";
    agents::TextPosition at = agents::PositionAt(text, error->Offset);
    return "line " + std::to_string(at.Line) + ", column " + std::to_string(at.Column) + ": " +
           error->What;
}

TEST(SyntaxErrors, SayWhereAndWhatInTheWordsOfTheFile) {
    struct Case {
        std::string text;
        std::string report;
    };
    const Case cases[] = {
        // A missing comma belongs right after the value it should follow, on that line.
        {"{\n  \"a\": 1\n  \"b\": 2\n}", "line 2, column 9: a ',' is missing after this member"},
        {"[1, 2 3]", "line 1, column 6: a ',' is missing after this element"},
        {"[\"a\"\n \"b\"]", "line 1, column 5: a ',' is missing after this element"},
        {"{\"a\": 1,}", "line 1, column 8: a ',' after the last member of an object"},
        {"[1,\n 2,\n]", "line 2, column 3: a ',' after the last element of an array"},
        {"{\"a\" 1}", "line 1, column 6: expected ':' after the member name, found '1'"},
        {"{\"a\": 1 ]", "line 1, column 9: ']' where the object needs '}'"},
        {"{\"a\": 1 x}", "line 1, column 9: expected ',' or '}' after a member, found 'x'"},
        {"{\"a\": [1}", "line 1, column 9: '}' where the array needs ']'"},
        // The end of the file is shown after its last character, not on a line of its own.
        {"{\"name\": \"x\",\n \"enabled\": true\n\n",
         "line 2, column 17: the file ends inside an object: a '}' is missing"},
        {"[1, [2]", "line 1, column 8: the file ends inside an array: a ']' is missing"},
        {"{\"a\":", "line 1, column 6: the file ends where a value should follow"},
        {"{\"a\": 1, ", "line 1, column 9: the file ends inside an object: a '}' is missing"},
        // Texts.
        {"{\"a\": \"open}", "line 1, column 7: this text is never closed: a '\"' is missing"},
        {"{\"a\": \"two\nlines\"}",
         "line 1, column 7: this text is not closed on its line: a '\"' is missing (a line "
         "break inside a text is written \\n)"},
        {"[\"a\tb\"]",
         "line 1, column 4: the control character 0x09 inside a text; write it as an escape such "
         "as \\t"},
        {"[\"C:\\temp\\x\"]",
         "line 1, column 10: '\\x' is no escape in JSON (a backslash itself is written \\\\)"},
        {"[\"\\u12g4\"]",
         "line 1, column 3: \\u in a text must be followed by four hexadecimal digits"},
        {"{'a': 1}", "line 1, column 2: a member name needs double quotes (\"), not single ones"},
        {"{a: 1}", "line 1, column 2: a member name needs double quotes"},
        {"{\"a\": 'b'}", "line 1, column 7: a text needs double quotes (\"), not single ones"},
        {"{\"a\": yes}",
         "line 1, column 7: unknown word 'yes': a text needs double quotes, and the only words "
         "are true, false and null"},
        {"{\"a\": tru}",
         "line 1, column 7: unknown word 'tru': a text needs double quotes, and the only words "
         "are true, false and null"},
        // Numbers, with the place of the number.
        {"[01]", "line 1, column 2: a number must not begin with 0 followed by more digits"},
        {"[1.]", "line 1, column 2: the '.' of a number must be followed by digits"},
        {"[1e+]", "line 1, column 2: the exponent of a number must have digits"},
        {"[-x]", "line 1, column 2: a '-' must be followed by digits"},
        {"[.5]", "line 1, column 2: expected a value, found '.'"},
        // Around the value.
        {"", "line 1, column 1: the file is empty"},
        {" \n\t", "line 1, column 1: the file is empty"},
        {"{} {}", "line 1, column 4: more text after the end of the JSON value: '{'"},
        {"{\"a\": 1} // note", "line 1, column 10: JSON has no comments"},
        {"{\"a\": 1, // note\n}", "line 1, column 10: JSON has no comments"},
        {"\xef\xbb\xbf{}",
         "line 1, column 1: the file begins with a byte order mark; save it as UTF-8 without one"},
        // Columns count characters: "é" and "日本" are one column each per character.
        {"{\"é\": \"日本\" \"x\": 1}", "line 1, column 11: a ',' is missing after this member"},
        {"{\"é\": \"\xff\"}",
         "line 1, column 8: a byte that is not UTF-8 (save the file as UTF-8)"},
        {std::string("{\"a\": \"\0\"}", 10),
         "line 1, column 8: a zero byte: this is not a text file"},
        {"{\"a\": [1, 2], \"b\": {\"c\": null}, \"d\": \"\\ud800\"}", "well-formed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SyntaxReport(c.text), c.report);
        EXPECT_EQ(agents::IsWellFormedJson(c.text), c.report == "well-formed");
    }
}

TEST(SyntaxErrors, TheMissingCommaOfTheFixtureIsOnLineSeven) {
    const std::string text = testsupport::ReadAll(fixtures + "/broken/missing_comma.json");
    // Asserting non-empty keeps a fixture that cannot be read from being reported as "the file is
    // empty".
    ASSERT_FALSE(text.empty());
    // A syntax error yields exactly one problem. DescribeAgentFileProblem adds the "Agent <name>:
    // " prefix and turns the problem's place in the text into line and column.
    const std::vector<agents::AgentFileProblem> problems = agents::CheckAgentFile(text);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].Type, agents::AgentFileProblem::Kind::Syntax);
    EXPECT_EQ(agents::DescribeAgentFileProblem("missing_comma.json", text, problems[0]),
              "Agent missing_comma.json: line 7, column 30: a ',' is missing after this element");
}

// "path: what" of every problem the checker finds.
std::vector<std::string> Problems(const std::string& text) {
    // A problem with an empty Path, such as the top-level "expected an object" one, is shown
    // without the "path: " prefix.
    std::vector<std::string> out;
    for (const agents::AgentFileProblem& p : agents::CheckAgentFile(text))
        out.push_back(p.Path.empty() ? p.What : p.Path + ": " + p.What);
    return out;
}

TEST(TypeProblems, NameTheMemberByItsPath) {
    struct Case {
        std::string text;
        std::vector<std::string> problems;
    };
    // Paths join keys with dots and add zero-based indexes in brackets: widgets[2] is the third
    // element. Keys are matched without regard to case, so "ENABLED" and "Top_P" are still
    // checked. Whole-number members show a fraction or exponent literally (2.5, 1e400), and only
    // an all-digit literal past the range gets "(too large)". Number members flag 1e999 as too
    // large. Each repeat of a key is checked on its own.
    const Case cases[] = {
        {R"({"enabled": true, "name": 5, "image": false, "globalID": ["g"], "model": {}})",
         {"name: expected a text, found a number", "image: expected a text, found false",
          "globalID: expected a text, found an array", "model: expected a text, found an object"}},
        // Keys are shown as written, whatever their case.
        {R"({"ENABLED": "true", "History": "all"})",
         {"ENABLED: expected true or false, found a text",
          "History: expected a whole number, found a text"}},
        {R"({"history": 2.5, "HISTORY": 1e400, "history": 99999999999999999999})",
         {"history: expected a whole number, found 2.5",
          "HISTORY: expected a whole number, found 1e400",
          "history: expected a whole number, found 99999999999999999999 (too large)"}},
        // The instructions and sampling parameters sent with every query.
        {R"({"system": ["be brief"], "temperature": "0.2", "Top_P": true, "max_tokens": 0.5})",
         {"system: expected a text, found an array", "temperature: expected a number, found a text",
          "Top_P: expected a number, found true",
          "max_tokens: expected a whole number, found 0.5"}},
        {R"({"temperature": 1e999, "MAX_TOKENS": "256", "top_p": {}, "system": 1})",
         {"temperature: expected a number, found 1e999 (too large)",
          "MAX_TOKENS: expected a whole number, found a text",
          "top_p: expected a number, found an object", "system: expected a text, found a number"}},
        {R"({"system": "s", "temperature": 0, "top_p": -1.5e-1, "max_tokens": 4096})", {}},
        {R"({"widgets": [{"type": "label"}, {"type": "text"}, {"type": "button", "title": 7}]})",
         {"widgets[2].title: expected a text, found a number"}},
        {R"({"widgets": [{"type": "box", "contents": [{"type": "label"},
              {"type": "dropdown", "text": ["a", true], "values": "a", "primary": "yes"}]}]})",
         {"widgets[0].contents[1].text[1]: expected a text, found true",
          "widgets[0].contents[1].values: expected an array, found a text",
          "widgets[0].contents[1].primary: expected true or false, found a text"}},
        {R"({"widgets": ["chathistory", null, 3], "Widgets": {"type": "label"}})",
         {"widgets[0]: expected an object, found a text",
          "widgets[2]: expected an object, found a number",
          "Widgets: expected an array, found an object"}},
        {R"({"widgets": [{"type": "box", "contents": {"type": "label"}}]})",
         {"widgets[0].contents: expected an array, found an object"}},
        {R"({"memory": [5, {"Name": 7, "value": "v", "Size": "3", "DIRTY": 1, "Overflow": []}]})",
         {"memory[0]: expected an object, found a number",
          "memory[1].Name: expected a text, found a number",
          "memory[1].Size: expected a whole number, found a text",
          "memory[1].DIRTY: expected true or false, found a number",
          "memory[1].Overflow: expected a text, found an array"}},
        {R"({"goals": [{"Name": "g", "Description": 1}], "memory": {"Name": "x"}})",
         {"goals[0].Description: expected a text, found a number",
          "memory: expected an array, found an object"}},
        {R"({"before-submit": [{"if-is-set": "$a", "prepend-prompt": ["x"]}],
             "when-result": [{"run-query": "q", "chain-level": 1}, "run-query"],
             "after-submit": 3, "when-idle": [{"anything": true}]})",
         {"before-submit[0].prepend-prompt: expected a text, found an array",
          "when-result[0].chain-level: expected a text, found a number",
          "when-result[1]: expected an object, found a text",
          "after-submit: expected an array, found a number",
          "when-idle[0].anything: expected a text, found true"}},
        {R"({"name": "\ud800"})",
         {"name: this text holds a \\uD800 to \\uDFFF escape without its other half"}},
        // Null leaves a member as it was; members the program does not know are its own.
        {R"({"name": null, "enabled": null, "history": null, "system": null, "temperature": null,
             "top_p": null, "max_tokens": null, "widgets": [null, {"type": null,
             "values": ["a", null], "contents": null}], "memory": null, "goals": [null],
             "when-result": [{"run-query": null}], "comment": 5, "File": ["x"]})",
         {}},
        {R"([{"name": "x", "enabled": true}])",
         {"expected an object holding the agent's members, found an array"}},
        {"\n  \"agent\"", {"expected an object holding the agent's members, found a text"}},
    };
    // The whole vector is compared, so the order of the problems and their count matter as much as
    // their wording.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Problems(c.text), c.problems);
    }
}

TEST(TypeProblems, AreShownWhereTheValueStands) {
    const std::string text =
        "{\n  \"enabled\": true,\n  \"widgets\": [\n    {\"type\": \"label\"},\n"
        "    {\"type\": \"button\", \"títle\": 1, \"title\": 7}\n  ]\n}\n";
    const std::vector<agents::AgentFileProblem> problems = agents::CheckAgentFile(text);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(agents::DescribeAgentFileProblem("a.json", text, problems[0]),
              "Agent a.json: line 5, column 45: widgets[1].title: expected a text, found a number");
}

// Each member's place, and what the loader makes of the file: a member of the wrong type is
// as if it were not there, the others are read.
TEST(TypeProblems, TheQueryParametersAreShownWhereTheyStandAndSkipped) {
    struct Case {
        std::string text;
        std::string line;
    };
    const Case cases[] = {
        {"{\n  \"enabled\": true,\n  \"system\": 42\n}",
         "Agent a.json: line 3, column 13: system: expected a text, found a number"},
        {"{\"enabled\": true,\n\t\"temperature\":  \"hot\"}",
         "Agent a.json: line 2, column 18: temperature: expected a number, found a text"},
        {"{\"enabled\": true, \"top_p\": [0.9]}",
         "Agent a.json: line 1, column 28: top_p: expected a number, found an array"},
        {"{\"enabled\": true,\n\n  \"max_tokens\": 1.5e3}",
         "Agent a.json: line 3, column 17: max_tokens: expected a whole number, found 1.5e3"},
        {"{\"enabled\": true, \"ëxtra\": 1,\n \"max_tokens\": false}",
         "Agent a.json: line 2, column 16: max_tokens: expected a whole number, found false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::vector<agents::AgentFileProblem> problems = agents::CheckAgentFile(c.text);
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_EQ(agents::DescribeAgentFileProblem("a.json", c.text, problems[0]), c.line);
        // Decoding still succeeds: the member of the wrong type is dropped, so System stays empty
        // and the optional parameters stay unset.
        auto definition = agents::DecodeAgentDefinition("/agents/a.json", c.text);
        ASSERT_NE(definition, nullptr);
        EXPECT_EQ(definition->System, "");
        EXPECT_FALSE(definition->Temperature || definition->TopP || definition->MaxTokens);
    }
    auto set = agents::DecodeAgentDefinition(
        "/agents/a.json", R"({"enabled": true, "system": "Hi $x", "temperature": 0,
                             "top_p": 0.5, "max_tokens": 12, "top_p": "x"})");
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->System, "Hi $x");
    // Temperature 0 is held as a set value, not treated as absent.
    EXPECT_EQ(set->Temperature, 0.0);
    // A later member of the wrong type leaves the earlier value, as null would.
    EXPECT_EQ(set->TopP, 0.5);
    EXPECT_EQ(set->MaxTokens, 12);
}

// The tool servers of an agent: each member's place and type, and what the loader makes of
// the entries (a member of the wrong type is as if it were not there).
TEST(TypeProblems, TheToolServersAreShownWhereTheyStandAndSkipped) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    // mcpServers is an object keyed by server name, so those names enter the path after a dot, as
    // in mcpServers.files.env.TOKEN. A key keeps the case it was written in, as McpServers does in
    // the second case.
    const Case cases[] = {
        {"{\"enabled\": true,\n \"mcpServers\": [\"files\"]}",
         {"Agent a.json: line 2, column 16: mcpServers: expected an object, found an array"}},
        {"{\"enabled\": true, \"McpServers\": {\n  \"files\": \"npx server\",\n  \"web\": 3}}",
         {"Agent a.json: line 2, column 12: McpServers.files: expected an object, found a text",
          "Agent a.json: line 3, column 10: McpServers.web: expected an object, found a number"}},
        {"{\"enabled\": true, \"mcpServers\": {\"files\": {\n"
         "  \"command\": [\"npx\"],\n"
         "  \"args\": \"-y server\",\n"
         "  \"ARGS\": [\"-y\", 2],\n"
         "  \"env\": {\"TOKEN\": 42, \"LOG\": \"warn\"},\n"
         "  \"cwd\": false,\n"
         "  \"timeout\": \"20\",\n"
         "  \"Enabled\": \"yes\"}}}",
         {"Agent a.json: line 2, column 14: mcpServers.files.command: expected a text, found an "
          "array",
          "Agent a.json: line 3, column 11: mcpServers.files.args: expected an array, found a text",
          "Agent a.json: line 4, column 18: mcpServers.files.ARGS[1]: expected a text, found a "
          "number",
          "Agent a.json: line 5, column 20: mcpServers.files.env.TOKEN: expected a text, found a "
          "number",
          "Agent a.json: line 6, column 10: mcpServers.files.cwd: expected a text, found false",
          "Agent a.json: line 7, column 14: mcpServers.files.timeout: expected a number, found a "
          "text",
          "Agent a.json: line 8, column 14: mcpServers.files.Enabled: expected true or false, "
          "found a text"}},
        {"{\"enabled\": true, \"mcpServers\": {\"web\": {\"url\": 8080,\n"
         "  \"headers\": [\"Authorization: x\"]}}}",
         {"Agent a.json: line 1, column 49: mcpServers.web.url: expected a text, found a number",
          "Agent a.json: line 2, column 14: mcpServers.web.headers: expected an object, found an "
          "array"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> lines;
        for (const agents::AgentFileProblem& p : agents::CheckAgentFile(c.text))
            lines.push_back(agents::DescribeAgentFileProblem("a.json", c.text, p));
        EXPECT_EQ(lines, c.lines);
        // Every entry that survives has the default wherever its member was wrong: no working
        // directory, a 60-second timeout, enabled, no headers.
        auto definition = agents::DecodeAgentDefinition("/agents/a.json", c.text);
        ASSERT_NE(definition, nullptr);
        for (const mcp::ServerEntry& e : definition->McpServers) {
            SCOPED_TRACE(e.Name);
            EXPECT_TRUE(e.Cwd.empty());
            EXPECT_EQ(e.Timeout, std::chrono::seconds(60));
            EXPECT_TRUE(e.Enabled);
            EXPECT_TRUE(e.Headers.empty());
        }
    }
}

TEST(ToolServers, AreReadInFileOrderWithTheirDefaults) {
    const std::string text = R"({"enabled": true, "mcpServers": {
        "files": {"command": "npx", "args": ["-y", "server-filesystem", "/home/me"],
                  "env": {"LOG": "warn", "TOKEN": 5, "EMPTY": ""}, "cwd": "/home/me",
                  "timeout": 2.5},
        "web": {"URL": "https://tools.example.org/mcp", "Headers": {"Authorization": "Bearer t"},
                "enabled": false, "timeout": 0},
        "nothing": {"args": ["x"]},
        "off": null,
        "odd": "npx",
        "both": {"command": "./server", "url": "http://127.0.0.1:1/mcp", "timeout": -3},
        "files": {"command": "uvx", "args": ["files-server"], "timeout": "9"}
    }})";
    EXPECT_EQ(agents::CheckAgentFile(text).size(), 3u);  // TOKEN, odd and the timeout's text
    auto definition = agents::DecodeAgentDefinition("/agents/a.json", text);
    ASSERT_NE(definition, nullptr);
    const std::vector<mcp::ServerEntry>& servers = definition->McpServers;
    // Eight keys leave three entries. "nothing" holds only args, "off" is null and "odd" is not an
    // object, so none of the three is kept, while the second "files" replaces the first.
    ASSERT_EQ(servers.size(), 3u);

    // Of two entries with one name the later wins, in the earlier's place.
    EXPECT_EQ(servers[0].Name, "files");
    EXPECT_EQ(servers[0].Command, "uvx");
    EXPECT_EQ(servers[0].Args, std::vector<std::string>{"files-server"});
    // The later "files" entry has no env, and nothing is merged from the earlier one, so its
    // environment is empty.
    EXPECT_TRUE(servers[0].Env.empty());
    // "9" is a text, so the timeout member is dropped and the default stays.
    EXPECT_EQ(servers[0].Timeout, std::chrono::seconds(60));
    EXPECT_TRUE(servers[0].IsProgram());

    EXPECT_EQ(servers[1].Name, "web");
    EXPECT_FALSE(servers[1].IsProgram());
    // "URL" and "Headers" are matched without regard to case, like the agent's own members.
    EXPECT_EQ(servers[1].Url, "https://tools.example.org/mcp");
    EXPECT_EQ(servers[1].Headers,
              (std::map<std::string, std::string>{{"Authorization", "Bearer t"}}));
    EXPECT_FALSE(servers[1].Enabled);
    EXPECT_EQ(servers[1].Timeout, std::chrono::seconds(60));  // 0: the default

    EXPECT_EQ(servers[2].Name, "both");
    EXPECT_TRUE(servers[2].IsProgram());  // a command wins over an address
    // A negative timeout is not used either; the default stays.
    EXPECT_EQ(servers[2].Timeout, std::chrono::seconds(60));

    auto first = agents::DecodeAgentDefinition(
        "/agents/b.json", R"({"enabled": true, "mcpServers": {"files": {"command": "npx",
        "args": ["-y", "server-filesystem", "/home/me"], "env": {"LOG": "warn", "TOKEN": 5,
        "EMPTY": ""}, "cwd": "/home/me", "timeout": 2.5}}})");
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->McpServers.size(), 1u);
    const mcp::ServerEntry& files = first->McpServers[0];
    EXPECT_EQ(files.Args, (std::vector<std::string>{"-y", "server-filesystem", "/home/me"}));
    // TOKEN, holding a number, is dropped, while EMPTY is kept with its empty value. The map
    // orders the rest by name.
    EXPECT_EQ(files.Env, (std::map<std::string, std::string>{{"EMPTY", ""}, {"LOG", "warn"}}));
    EXPECT_EQ(files.Cwd, "/home/me");
    // Fractional seconds are kept: 2.5 becomes 2500 ms, not rounded to whole seconds.
    EXPECT_EQ(files.Timeout, std::chrono::milliseconds(2500));
    EXPECT_TRUE(files.Enabled);

    auto none = agents::DecodeAgentDefinition("/agents/c.json", R"({"enabled": true})");
    ASSERT_NE(none, nullptr);
    EXPECT_TRUE(none->McpServers.empty());
}

TEST(TypeProblems, TheDefaultAgentsHaveNone) {
    const std::string folder = std::string(VELMORA_SOURCE_DIR) + "/default_agents";
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() != ".json") continue;
        ++files;
        SCOPED_TRACE(entry.path().string());
        EXPECT_EQ(Problems(testsupport::ReadAll(entry.path())), std::vector<std::string>{});
    }
    // The count pins the number of shipped agent files, so adding or removing one fails here until
    // this number is changed.
    EXPECT_EQ(files, 4u);
}

// Agents and AgentFileErrors are globals shared by every test; clearing them before and after each
// test keeps one test's agents and errors from reaching the next.
class FolderTest : public ::testing::Test {
  protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        agents::Agents.clear();
        agents::AgentFileErrors.clear();
    }
    static std::vector<std::string> names() {
        std::vector<std::string> out;
        // Definition names in the order the loader put the agents in.
        for (const auto& a : agents::Agents) out.push_back(a->Definition().Name);
        return out;
    }
    static std::vector<std::string> errors() {
        std::vector<std::string> out;
        for (const auto& e : agents::AgentFileErrors) out.push_back(e.Message);
        return out;
    }
};

// The console lines of PrintRed: the number and time prefix left out, the colour kept.
std::vector<std::string> RedLines(const std::string& console) {
    std::vector<std::string> out;
    size_t at = 0;
    // Each red line starts with the red escape code and ends at the reset code; only the text
    // between them is kept.
    while ((at = console.find("\x1b[31m", at)) != std::string::npos) {
        const size_t end = console.find("\x1b[0m", at);
        // at + 5 skips the five characters of "\x1b[31m" itself.
        out.push_back(console.substr(at + 5, end - at - 5));
        at = end;
    }
    return out;
}

TEST_F(FolderTest, EveryBrokenFileGetsOneRedLineAndAnErrorAndTheRestLoads) {
    testsupport::TempDir logDir;
    // The log goes into its own temporary folder so the test can read it back at the end.
    ASSERT_FALSE(util::TryCreateLog(logDir.path()));
    testsupport::OutputCapture console(STDOUT_FILENO);
    agents::LoadAgents(fixtures + "/mixed");
    const std::string printed = console.Finish();
    // Closing the log before reading it lets ReadAll see every line written during the load.
    util::CloseLogFile();
    util::ResetLoggerForTest();

    // Left out on purpose, silently: not enabled, "enabled" false or null, or a later
    // "ENABLED": false.
    EXPECT_EQ(names(), (std::vector<std::string>{"capital-key", "plain"}));
    // One entry per broken file, in file-name order, and the same list is expected in errors(), on
    // the console in red and in the log. A wrong type for "enabled" makes the whole file an error,
    // unlike the skipped members in the next test.
    const std::vector<std::string> want = {
        "Agent bad_utf8.json: line 1, column 20: a byte that is not UTF-8 (save the file as "
        "UTF-8)",
        "Agent byte_order_mark.json: line 1, column 1: the file begins with a byte order mark; "
        "save it as UTF-8 without one",
        "Agent empty.json: line 1, column 1: the file is empty",
        "Agent garbage_after.json: line 1, column 44: more text after the end of the JSON value: "
        "'{'",
        "Agent number_one.json: line 1, column 35: enabled: expected true or false, found a "
        "number",
        "Agent string_true.json: line 1, column 36: enabled: expected true or false, found a "
        "text",
        "Agent top_level_array.json: line 1, column 1: expected an object holding the agent's "
        "members, found an array",
        "Agent trailing_comma.json: line 1, column 43: a ',' after the last member of an object",
        "Agent unclosed.json: line 1, column 37: the file ends inside an object: a '}' is "
        "missing",
    };
    EXPECT_EQ(errors(), want);
    EXPECT_EQ(RedLines(printed), want) << printed;
    ASSERT_EQ(agents::AgentFileErrors.size(), want.size());
    // File holds the full path, while the message names only the file.
    EXPECT_EQ(agents::AgentFileErrors[0].File, fixtures + "/mixed/bad_utf8.json");

    // Each line once in the log as well.
    const std::string log = testsupport::ReadAll(logDir / "velmora.log");
    for (const std::string& line : want) {
        SCOPED_TRACE(line);
        const size_t first = log.find(line);
        ASSERT_NE(first, std::string::npos) << log;
        // Searching again from one byte past the first hit finds any second copy of the line.
        EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "once";
    }
}

TEST_F(FolderTest, SkippedMembersOfAnAgentThatLoadsGetALineEachAndNoError) {
    testsupport::TempDir dir;
    // Copying the one fixture into a fresh folder means only that file is loaded.
    std::filesystem::copy_file(fixtures + "/broken/wrong_types.json", dir / "wrong_types.json");
    testsupport::OutputCapture console(STDOUT_FILENO);
    agents::LoadAgents(dir.path());
    const std::string printed = console.Finish();
    EXPECT_EQ(names(), std::vector<std::string>{"Wrong types"});
    // The agent loads, so its skipped members are reported only as red lines, not as file errors.
    EXPECT_TRUE(errors().empty());
    EXPECT_EQ(RedLines(printed),
              (std::vector<std::string>{
                  "Agent wrong_types.json: line 8, column 34: widgets[2].title: expected a text, "
                  "found a number",
                  "Agent wrong_types.json: line 11, column 49: memory[0].Size: expected a whole "
                  "number, found a text"}))
        << printed;
}

TEST_F(FolderTest, AFileThatCannotBeReadIsAnErrorToo) {
    testsupport::TempDir dir;
    // One byte over MaxAgentFileBytes is enough to be refused.
    testsupport::WriteFile(dir / "big.json", std::string(agents::MaxAgentFileBytes + 1, ' '));
    // The link points to a name that does not exist, so opening dangling.json fails with the
    // system's "No such file or directory" message.
    ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling.json").c_str()), 0);
    testsupport::OutputCapture console(STDOUT_FILENO);
    agents::LoadAgents(dir.path());
    // The console output is dropped; only the recorded errors are checked.
    console.Finish();
    EXPECT_TRUE(names().empty());
    EXPECT_EQ(errors(), (std::vector<std::string>{
                            "Agent big.json: read " + dir / "big.json" + ": larger than " +
                                std::to_string(agents::MaxAgentFileBytes) + " bytes",
                            "Agent dangling.json: open " + dir / "dangling.json" +
                                ": No such file or directory"}));
}

// A minimal enabled agent. AgentText("A") gives {"name": "A", "globalID": "id-A", "enabled":
// true}, and `more` is pasted before the closing brace, so it must begin with a comma.
std::string AgentText(const std::string& name, const std::string& more = "") {
    return R"({"name": ")" + name + R"(", "globalID": "id-)" + name + R"(", "enabled": true)" +
           more + "}";
}

TEST_F(FolderTest, ReloadKeepsUnchangedAgentsAndRebuildsTheRest) {
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / "a.json", AgentText("A"));
    const std::string bText = AgentText("B", R"(, "memory": [{"Name": "topic"}])");
    testsupport::WriteFile(dir / "b.json", bText);
    testsupport::WriteFile(dir / "c.json", AgentText("C"));
    // "{" alone is unclosed, which gives the single load error asserted below.
    testsupport::WriteFile(dir / "d.json", "{");
    // Captured through both loads, so the red lines for d.json and e.json stay off the console.
    testsupport::OutputCapture quiet(STDOUT_FILENO);
    agents::LoadAgents(dir.path());
    ASSERT_EQ(names(), (std::vector<std::string>{"A", "B", "C"}));
    ASSERT_EQ(agents::AgentFileErrors.size(), 1u);
    agents::Agent* a = agents::Agents[0].get();
    agents::Agent* b = agents::Agents[1].get();
    agents::Agent* c = agents::Agents[2].get();
    completion::Chat chat;
    chat.ID = "kept";
    chat.From = "user";
    // B gets a chat and a memory value so the reload can be seen to keep an unchanged agent's
    // state.
    b->ReplaceChats({chat});
    b->SetToMemory("topic", "set while running", true);
    bool called = false;
    // The flag shows afterwards whether the retired A still calls back.
    a->SetCallback([&](const std::string&, agents::Agent*) { called = true; });
    // Whoever holds a definition keeps it as it was read, whatever a reload does.
    const std::shared_ptr<const agents::AgentDefinition> aDefinition = a->SharedDefinition();
    const std::shared_ptr<const agents::AgentDefinition> bDefinition = b->SharedDefinition();

    // A changed, B only touched (same bytes), C removed, D repaired, E broken, F added.
    testsupport::WriteFile(dir / "a.json", AgentText("A2"));
    // Rewritten with the same bytes: B must still count as unchanged.
    testsupport::WriteFile(dir / "b.json", bText);
    std::filesystem::remove(dir / "c.json");
    testsupport::WriteFile(dir / "d.json", AgentText("D"));
    testsupport::WriteFile(dir / "e.json", "[1,]");
    testsupport::WriteFile(dir / "f.json", AgentText("F"));
    // The agents taken out are handed back, not destroyed, so the caller can retire them.
    std::vector<std::unique_ptr<agents::Agent>> removed = agents::ReloadAgents(dir.path());
    quiet.Finish();

    // D, now repaired, and F, added, join in file-name order, and C is gone.
    EXPECT_EQ(names(), (std::vector<std::string>{"A2", "B", "D", "F"}));
    EXPECT_EQ(agents::Agents[1].get(), b) << "unchanged: the same agent";
    EXPECT_EQ(b->SharedDefinition(), bDefinition) << "and the same definition";
    ASSERT_EQ(b->Chats().size(), 1u);
    EXPECT_EQ(b->Chats()[0].ID, "kept");
    EXPECT_EQ(b->GetFromMemory("topic"), "set while running");
    // A's file changed, so A is replaced by a new object rather than updated in place.
    EXPECT_NE(agents::Agents[0].get(), a) << "changed: a new agent";
    EXPECT_EQ(agents::Agents[0]->Definition().Name, "A2");
    EXPECT_EQ(aDefinition->Name, "A") << "the old definition is not rewritten";
    EXPECT_EQ(a->SharedDefinition(), aDefinition);
    // removed holds the replaced A and the deleted C, in that order; unchanged B is not among
    // them.
    ASSERT_EQ(removed.size(), 2u);
    EXPECT_EQ(removed[0].get(), a);
    EXPECT_EQ(removed[1].get(), c);
    // Only e.json's error is left: d.json's earlier error is gone with the repair.
    EXPECT_EQ(errors(), std::vector<std::string>{
                            "Agent e.json: line 1, column 3: a ',' after the last element of an "
                            "array"});

    // A retired agent is inert: no callbacks, no chats, but still a valid record.
    agents::RetireAgent(std::move(removed[0]));
    EXPECT_FALSE(a->Callback());
    EXPECT_TRUE(a->Chats().empty());
    completion::Chat late;
    late.ID = "late";
    late.From = "chatbot";
    late.IsEnd = true;
    // A late final reply sent to the retired agent must neither reach the callback nor be stored.
    a->OnCompletionResultAvailable(late, 0);
    EXPECT_FALSE(called);
    EXPECT_TRUE(a->Chats().empty()) << "a reply of the old conversation stays out";
    // C is retired as well, so no removed agent is left unretired.
    agents::RetireAgent(std::move(removed[1]));

    // Nothing changed: nothing is taken out, every agent stays.
    std::vector<agents::Agent*> before;
    for (const auto& agent : agents::Agents) before.push_back(agent.get());
    testsupport::OutputCapture again(STDOUT_FILENO);
    EXPECT_TRUE(agents::ReloadAgents(dir.path()).empty());
    again.Finish();
    std::vector<agents::Agent*> after;
    for (const auto& agent : agents::Agents) after.push_back(agent.get());
    // The same objects in the same order: a reload with no file changed rebuilds nothing.
    EXPECT_EQ(after, before);
    EXPECT_EQ(errors().size(), 1u) << "errors are replaced, not added";

    // A folder that has gone takes every agent out.
    std::filesystem::remove_all(dir.path());
    // All four remaining agents (A2, B, D, F) come back as removed, and the error list is emptied
    // as well.
    EXPECT_EQ(agents::ReloadAgents(dir.path()).size(), 4u);
    EXPECT_TRUE(agents::Agents.empty());
    EXPECT_TRUE(agents::AgentFileErrors.empty());
}

}  // namespace
