// The tool names offered to a model, tool results as the model reads them, and the consent
// key of a tool server entry.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "mcp/server_entry.h"
#include "mcp/tool_names.h"
#include "mcp/tool_result.h"

using nlohmann::json;

namespace {

// Every generated name must match this pattern: one to 64 ASCII letters, digits, underscores or
// hyphens. Both ToolNames tests check each name against it.
const std::regex kChatServiceName("^[A-Za-z0-9_-]{1,64}$");

TEST(ToolNames, FollowTheChatServicesRulesAndLeadBack) {
    const std::string long40(40, 'l');
    const std::vector<mcp::ToolRef> tools = {
        {"files", "read_file"},
        {"my files", "read.file"},        // odd characters
        {"my.files", "read-file"},        // differs from the one above
        {"héllo wörld", "ünïcode→tool"},  // one "_" per character, not per byte
        {long40, long40},                 // cut at 64
        {long40, long40 + "x"},           // the same first 64 characters
        {long40, long40 + "y"},           // and again
        {"a", "b_2"},                     // the name a clash would give, taken first
        {"a", "b"},
        {"a", "b"},  // the same tool twice
        {"", ""},
    };
    // Names are made in one pass over the list, so a name taken by an earlier entry decides the
    // suffix of a later one.
    const mcp::ToolNames names(tools);
    // Server and tool are joined by "__", and each character outside the pattern becomes one "_".
    // So "héllo wörld" and "ünïcode→tool" give "h_llo_w_rld" + "__" + "_n_code_tool". The
    // 82-character long pair is cut to 64. A clash keeps 62 characters and adds "_2", then "_3".
    // The second {"a","b"} skips "_2", which "a__b_2" already holds, and gets "_3".
    const std::vector<std::string> expected = {
        "files__read_file",
        "my_files__read_file",
        "my_files__read-file",
        "h_llo_w_rld___n_code_tool",
        (long40 + "__" + long40).substr(0, 64),
        (long40 + "__" + long40).substr(0, 62) + "_2",
        (long40 + "__" + long40).substr(0, 62) + "_3",
        "a__b_2",
        "a__b",
        "a__b_3",
        "__",
    };
    // Names() is in input order, one name for each ToolRef.
    EXPECT_EQ(names.Names(), expected);
    std::set<std::string> distinct(names.Names().begin(), names.Names().end());
    // As many distinct names as refs, so even the two identical {"a","b"} refs are told apart.
    EXPECT_EQ(distinct.size(), tools.size());
    for (size_t i = 0; i < tools.size(); ++i) {
        SCOPED_TRACE(names.NameOf(i));
        EXPECT_TRUE(std::regex_match(names.NameOf(i), kChatServiceName));
        // Find leads each name back to the ref at its own index, the duplicate included.
        EXPECT_EQ(names.Find(names.NameOf(i)), tools[i]);
    }
    // A name that was never made finds nothing. The empty string finds nothing because the empty
    // ref was named "__".
    EXPECT_FALSE(names.Find("files__write_file"));
    EXPECT_FALSE(names.Find(""));
}

TEST(ToolNames, ClashesAmongManyStayWithin64) {
    // With 120 clashes the suffix grows to "_120", four characters. The cut base shrinks to 60
    // characters so the name stays at 64.
    std::vector<mcp::ToolRef> tools(120, {std::string(70, 's'), "t"});
    const mcp::ToolNames names(tools);
    std::set<std::string> distinct;
    for (const std::string& n : names.Names()) {
        EXPECT_TRUE(std::regex_match(n, kChatServiceName)) << n;
        distinct.insert(n);
    }
    EXPECT_EQ(distinct.size(), tools.size());
    EXPECT_EQ(names.NameOf(119), std::string(60, 's') + "_120");
}

// Builds one text part of a tool result's content array.
json text(const std::string& t) {
    return {{"type", "text"}, {"text", t}};
}

TEST(ToolResults, TextIsJoinedAndOtherPartsDescribedInOneLine) {
    struct Case {
        json result;
        std::string text;
        bool isError;
    };
    // Sizes come from the decoded data. 1640 base64 characters decode to 1230 bytes, about 1.2
    // KiB, and "AAA=" decodes to 2 bytes. Empty content falls back to compact structuredContent.
    // An unknown part type is shown in brackets, and a part that is not an object is named as
    // unknown. A result that is not an object counts as an error.
    const Case cases[] = {
        {{{"content", {text("one"), text("two")}}}, "one\ntwo", false},
        {{{"content",
           {text("see:"),
            {{"type", "image"}, {"mimeType", "image/png"}, {"data", std::string(1640, 'A')}}}}},
         "see:\n[image: image/png, 1.2 KiB]",
         false},
        {{{"content", {{{"type", "audio"}, {"mimeType", "audio/wav"}, {"data", "AAA="}}}}},
         "[audio: audio/wav, 2 bytes]",
         false},
        {{{"content",
           {{{"type", "resource_link"}, {"uri", "file:///notes/a.md"}, {"name", "a"}},
            {{"type", "resource"}, {"resource", {{"uri", "file:///b.txt"}, {"text", "inside"}}}}}}},
         "[resource: file:///notes/a.md]\n[resource: file:///b.txt]",
         false},
        {{{"content", {text("no such file")}}, {"isError", true}}, "no such file", true},
        {{{"content", json::array()}, {"structuredContent", {{"sum", 5}}}}, R"({"sum":5})", false},
        {{{"content", {{{"type", "hologram"}}, 7}}},
         "[hologram]\n[content of an unknown kind]",
         false},
        {json::array(), "[the tool server answered with no result object]", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result.dump());
        const mcp::ToolResultText got = mcp::FormatToolResult(c.result);
        EXPECT_EQ(got.Text, c.text);
        EXPECT_EQ(got.IsError, c.isError);
    }
}

TEST(ToolResults, AreCutAt256KiBWithANote) {
    // MaxToolResultBytes is the 256 KiB the note names.
    const size_t limit = mcp::MaxToolResultBytes;
    // Exactly the limit: kept whole.
    EXPECT_EQ(mcp::FormatToolResult({{"content", {text(std::string(limit, 'a'))}}}).Text,
              std::string(limit, 'a'));
    // Beyond it: cut, with the note; a three-byte character across the limit is not split.
    const std::string big = std::string(limit - 1, 'a') + "€" + std::string(100000, 'b');
    const mcp::ToolResultText cut =
        mcp::FormatToolResult({{"content", {text(big)}}, {"isError", true}});
    EXPECT_TRUE(cut.IsError);
    const std::string note =
        "\n[the tool's result was cut at 256 KiB: 97.7 KiB more were left out]";
    // What is kept is exactly limit - 1 bytes, followed directly by the note.
    ASSERT_EQ(cut.Text.size(), limit - 1 + note.size());
    EXPECT_EQ(cut.Text.substr(0, limit - 1), std::string(limit - 1, 'a'));
    EXPECT_EQ(cut.Text.substr(limit - 1), note);
}

// A program with arguments, a folder and a secret in its environment.
mcp::ServerEntry FilesServer() {
    mcp::ServerEntry entry;
    entry.Name = "files";
    entry.Command = "npx";
    entry.Args = {"-y", "server-filesystem", "/home/me"};
    // The TOKEN value lets the key be searched for it. The LOG value "warn" does the same for an
    // ordinary value.
    entry.Env = {{"LOG", "warn"}, {"TOKEN", "ghp_secretvalue42"}};
    entry.Cwd = "/home/me";
    return entry;
}

TEST(ConsentKey, ChangesWithEveryPartOfTheEntryThatDecidesWhatRuns) {
    const mcp::ServerEntry base = FilesServer();
    const std::string key = mcp::ConsentKey("my.agent", base);
    // The same agent and entry always give the same key.
    EXPECT_EQ(mcp::ConsentKey("my.agent", base), key);
    // The key is stored in settings.json: it names the variables but holds no value.
    EXPECT_NE(key.find("\"TOKEN\""), std::string::npos) << key;
    EXPECT_EQ(key.find("ghp_secretvalue42"), std::string::npos) << key;
    EXPECT_EQ(key.find("warn"), std::string::npos) << key;

    // What does not decide what runs leaves the key alone.
    mcp::ServerEntry same = base;
    // Timeout and Enabled change nothing about what is started.
    same.Timeout = std::chrono::seconds(5);
    same.Enabled = false;
    EXPECT_EQ(mcp::ConsentKey("my.agent", same), key);

    std::vector<std::pair<std::string, mcp::ServerEntry>> changed;
    // Each case copies base, applies a single change and keeps it under a label for SCOPED_TRACE.
    auto with = [&](const std::string& what, auto change) {
        mcp::ServerEntry e = base;
        change(e);
        changed.push_back({what, e});
    };
    with("name", [](mcp::ServerEntry& e) { e.Name = "files2"; });
    with("command", [](mcp::ServerEntry& e) { e.Command = "/usr/bin/npx"; });
    with("an argument", [](mcp::ServerEntry& e) { e.Args[2] = "/"; });
    // The same words split into different arguments must change the key, so argument boundaries
    // are part of it.
    with("arguments split otherwise", [](mcp::ServerEntry& e) {
        e.Args = {"-y server-filesystem", "/home/me"};
    });
    with("an added argument", [](mcp::ServerEntry& e) { e.Args.push_back("--write"); });
    with("an environment value", [](mcp::ServerEntry& e) { e.Env["LOG"] = "debug"; });
    // Swapping the two values changes the key, so each value is bound to its name and not merely
    // collected.
    with("values swapped between names",
         [](mcp::ServerEntry& e) { std::swap(e.Env["LOG"], e.Env["TOKEN"]); });
    with("an environment name", [](mcp::ServerEntry& e) {
        e.Env.erase("TOKEN");
        e.Env["TOKEN2"] = "ghp_secretvalue42";
    });
    with("an added variable", [](mcp::ServerEntry& e) { e.Env["LD_PRELOAD"] = "/tmp/x.so"; });
    with("the folder", [](mcp::ServerEntry& e) { e.Cwd = "/"; });
    with("an address", [](mcp::ServerEntry& e) { e.Url = "https://example.org/mcp"; });
    std::set<std::string> keys{key};
    for (const auto& [what, entry] : changed) {
        SCOPED_TRACE(what);
        const std::string k = mcp::ConsentKey("my.agent", entry);
        EXPECT_NE(k, key);
        // The set starts with the base key, so insert().second proves each change differs from
        // base and from every other change.
        EXPECT_TRUE(keys.insert(k).second);
    }
    // The agent id is part of the key as well.
    EXPECT_NE(mcp::ConsentKey("other.agent", base), key);
}

TEST(ConsentKey, ReadsBackAsTheAgentAndWhatRuns) {
    mcp::ServerEntry entry = FilesServer();
    // A Url is set so that it too can be seen coming back.
    entry.Url = "http://127.0.0.1:9/mcp";
    const std::optional<mcp::ConsentKeyParts> read =
        mcp::ReadConsentKey(mcp::ConsentKey("my.agent", entry));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->AgentId, "my.agent");
    EXPECT_EQ(read->Entry.Name, "files");
    EXPECT_EQ(read->Entry.Command, "npx");
    EXPECT_EQ(read->Entry.Args, entry.Args);
    EXPECT_EQ(read->Entry.Cwd, "/home/me");
    EXPECT_EQ(read->Entry.Url, "http://127.0.0.1:9/mcp");
    // The names come back; a value only as its digest.
    ASSERT_EQ(read->Entry.Env.size(), 2u);
    EXPECT_TRUE(read->Entry.Env.contains("LOG"));
    // A value returns only in digested form, never as the stored value.
    EXPECT_NE(read->Entry.Env.at("TOKEN"), "ghp_secretvalue42");

    // Empty text, text that is not JSON, an empty array, another leading tag, and lists holding a
    // number or a nested list where the shown keys have empty lists are all rejected.
    for (const std::string bad :
         {"", "not json", "[]", R"(["mcp-consent-2","a","b","c",[],[],"",""])",
          R"(["mcp-consent-1","a","b","c",[1],[],"",""])",
          R"(["mcp-consent-1","a","b","c",[],[[2]],"",""])"})
        EXPECT_FALSE(mcp::ReadConsentKey(bad)) << bad;
}

}  // namespace
