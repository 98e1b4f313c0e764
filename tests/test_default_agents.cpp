// The default agents shipped beside the program: every definition loads through the real
// loader, its page can be built and submitted, its rules do what the agent is for, and its
// picture is a 256x256 PNG. The assistant's follow-up chain runs through the real completion
// service against a scripted service on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agents/agents.h"
#include "completion/completion.h"
#include "fake_service.h"
#include "wait.h"

namespace {

namespace fs = std::filesystem;
using agents::Agent;
using agents::AgentWidget;

// The folder is joined to the build's source path at compile time, so the tests always read the
// definitions kept with the sources and need no working-directory setup.
const std::string kFolder = VELMORA_SOURCE_DIR "/default_agents";

// The registry is filled once, as at start-up; the agents live for the process.
class DefaultAgents : public ::testing::Test {
  protected:
    // Runs once before any test of the suite, so every test sees the same registry, including any
    // memory the assistant's chain test leaves behind.
    static void SetUpTestSuite() {
        // Cleared first so entries already in the process-wide registry cannot inflate the count
        // that the first test compares with the number of definition files.
        agents::Agents.clear();
        agents::LoadAgents(kFolder);
    }
    // Linear search by shown name; the first match wins if two definitions share a name.
    static Agent& byName(const std::string& name) {
        for (const auto& a : agents::Agents) {
            if (a->Definition().Name == name) return *a;
        }
        // A missing agent is a non-fatal failure, so the caller still needs a reference to work
        // on; a static empty agent serves every miss and lives for the process.
        ADD_FAILURE() << "no agent named " << name;
        static Agent none(std::make_shared<agents::AgentDefinition>());
        return none;
    }
};

// Every widget entry of a page in build order: an entry, then its contents.
void Flatten(const std::vector<std::string>& raws, std::vector<AgentWidget>& out) {
    // Pre-order walk: each entry is appended before its own contents are decoded, so a box holding
    // a label and a button yields box, label, button, and then the box's next sibling.
    for (const std::string& raw : raws) {
        out.push_back(agents::DecodeAgentWidget(raw));
        Flatten(out.back().Contents, out);
    }
}

std::vector<AgentWidget> WidgetsOf(const Agent& agent) {
    std::vector<AgentWidget> out;
    Flatten(agent.Definition().Widgets, out);
    return out;
}

// Width and height from a PNG's header, or 0x0 when the file is no PNG.
std::pair<uint32_t, uint32_t> PngSize(const std::string& path) {
    // A PNG opens with an 8-byte signature, then the first chunk's 4-byte length, its type "IHDR"
    // at offset 12, and width and height at offsets 16 and 20.
    std::ifstream in(path, std::ios::binary);
    unsigned char h[24] = {};
    in.read(reinterpret_cast<char*>(h), sizeof h);
    const unsigned char sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // A file shorter than the 24 header bytes leaves the stream failed, so it reads as no PNG
    // rather than as a size built from zeroed bytes.
    if (!in || !std::equal(sig, sig + 8, h) ||
        std::string(reinterpret_cast<char*>(h + 12), 4) != "IHDR") {
        return {0, 0};
    }
    // Big-endian read of four bytes: 00 00 01 00 gives 256.
    auto be = [&](int at) {
        return uint32_t(h[at]) << 24 | uint32_t(h[at + 1]) << 16 | uint32_t(h[at + 2]) << 8 |
               h[at + 3];
    };
    return {be(16), be(20)};
}

TEST_F(DefaultAgents, EveryDefinitionLoadsWithItsOwnPicture) {
    // Only files ending in .json count as definitions, so pictures and other files in the folder
    // are ignored.
    size_t definitions = 0;
    for (const auto& entry : fs::directory_iterator(kFolder))
        definitions += entry.path().extension() == ".json";
    ASSERT_EQ(agents::Agents.size(), definitions) << "a definition did not load";
    // At least three agents must load, so an empty or nearly empty folder cannot pass on matching
    // counts alone.
    ASSERT_GE(agents::Agents.size(), 3u);

    std::vector<std::string> names;
    std::set<std::string> ids, pictures;
    for (const auto& agent : agents::Agents) {
        const agents::AgentDefinition& a = agent->Definition();
        SCOPED_TRACE(a.File);
        names.push_back(a.Name);
        EXPECT_TRUE(a.Enabled);
        EXPECT_FALSE(a.GlobalID.empty());
        ids.insert(a.GlobalID);
        pictures.insert(a.Image);
        // The picture path is relative to the definition's own folder.
        EXPECT_EQ(PngSize(fs::path(a.Folder) / a.Image), (std::pair<uint32_t, uint32_t>{256, 256}));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Assistant", "Code Helper", "Translator",
                                               "Writing Helper"}))
        << "registry order is file-name order";
    EXPECT_EQ(ids.size(), agents::Agents.size()) << "identifiers are unique";
    EXPECT_EQ(pictures.size(), agents::Agents.size()) << "each agent has its own picture";
}

// Every type in this set must appear on some page, and any type outside it fails, so the set must
// change whenever a widget type is added.
TEST_F(DefaultAgents, PagesUseEveryWidgetTypeAndCanEachSubmit) {
    const std::set<std::string> allTypes = {"box",      "text",      "label",       "button",
                                            "dropdown", "chatentry", "chathistory", "suggestions"};
    std::set<std::string> used;
    for (const auto& a : agents::Agents) {
        SCOPED_TRACE(a->Definition().Name);
        std::map<std::string, int> count;
        for (const AgentWidget& w : WidgetsOf(*a)) {
            EXPECT_TRUE(allTypes.count(w.Type)) << "unknown type " << w.Type;
            used.insert(w.Type);
            ++count[w.Type];
            if (w.Type == "button") {
                EXPECT_EQ(w.Action, "submit");
            }
            if (w.Type == "dropdown") {
                EXPECT_FALSE(w.Text.empty());
                EXPECT_EQ(w.Text.size(), w.Values.size()) << "every shown text has its value";
            }
            // Input widgets feed the cell of exactly their name; suggestions show theirs.
            if (w.Type == "text" || w.Type == "dropdown") {
                bool fed = false;
                // Text and dropdown widgets must match a memory cell name exactly.
                for (const auto& cell : a->Definition().Brain.Memory) fed |= cell.Name == w.Memory;
                EXPECT_TRUE(fed) << w.Type << " feeds no cell: " << w.Memory;
            }
            if (w.Type == "suggestions") {
                bool shown = false;
                for (const auto& cell : a->Definition().Brain.Memory)
                    shown |= a->CompareMemoryNames(w.Memory, cell.Name);
                EXPECT_TRUE(shown) << "suggestions show no cell: " << w.Memory;
            }
        }
        // Each page needs exactly one chat history, one chat entry and one submit button.
        EXPECT_EQ(count["chathistory"], 1);
        EXPECT_EQ(count["chatentry"], 1);
        EXPECT_EQ(count["button"], 1);
    }
    EXPECT_EQ(used, allTypes);
}

// What each agent's before-submit rules make of a query, with the values its widgets hand over.
TEST_F(DefaultAgents, BeforeSubmitRulesSpliceTheWidgetValuesIntoTheQuery) {
    struct Case {
        std::string agent;
        agents::MemoryMap values;
        std::vector<std::string> expected;
    };
    // Each expected fragment must appear somewhere in the prepared text; an empty list means the
    // query must pass through unchanged.
    const std::vector<Case> cases = {
        {"Translator", {{"lang", "Simplified Chinese"}}, {"into Simplified Chinese."}},
        {"Translator", {{"lang", "French"}}, {"into French.", "already in French"}},
        {"Writing Helper",
         {{"audience", "my hiking club"}, {"tone", "concise"}},
         {"for my hiking club in a concise tone"}},
        {"Code Helper",
         {{"language", "Rust"}},
         {"experienced Rust developer", "idiomatic Rust code"}},
        {"Assistant", {}, {}},
    };
    const std::string query = "Good morning, see you at nine";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.agent);
        Agent& a = byName(c.agent);
        // The rules receive the widget values as a map; the prepared text may add words before the
        // query but never after it.
        const std::string prepared = a.ApplyBeforeSubmission(query, &c.values);
        ASSERT_GE(prepared.size(), query.size());
        EXPECT_EQ(prepared.substr(prepared.size() - query.size()), query) << "the query comes last";
        for (const std::string& e : c.expected)
            EXPECT_NE(prepared.find(e), std::string::npos) << prepared;
        // No "$" reference to any of the agent's cells may be left unexpanded, whatever the cell's
        // name.
        for (const auto& cell : a.Definition().Brain.Memory) {
            EXPECT_EQ(prepared.find("$" + cell.Name), std::string::npos)
                << "unexpanded reference: " << prepared;
        }
        if (c.expected.empty()) {
            EXPECT_EQ(prepared, query);
        }
    }
}

TEST_F(DefaultAgents, TheAssistantAsksForThreeFollowUpsAtChainLevelOne) {
    Agent& a = byName("Assistant");
    // The assistant has exactly one result rule: only at chain level 0 does it run a follow-up
    // query at level 1 and store the answer in $suggestions, so the follow-up's own reply raises
    // no further query.
    ASSERT_EQ(a.Definition().Brain.OnResults.size(), 1u);
    const agents::AgentRule& rule = a.Definition().Brain.OnResults[0];
    EXPECT_EQ(rule.ConditionKey, "if-chain-level-is-equal");
    EXPECT_EQ(rule.ConditionValue, "0");
    EXPECT_EQ(rule.CommandKey, "run-query");
    EXPECT_NE(rule.CommandValue.find("three"), std::string::npos);
    EXPECT_NE(rule.CommandValue.find("one question per line"), std::string::npos);
    EXPECT_EQ(rule.OutputCmdKey, "put-answer-in-memory");
    EXPECT_EQ(rule.OutputCmdValue, "$suggestions");
    EXPECT_EQ(rule.ChainLevel, "1");
    for (const char* other : {"Translator", "Writing Helper", "Code Helper"}) {
        EXPECT_TRUE(byName(other).Definition().Brain.OnResults.empty())
            << other << " raises no supporting queries";
    }
}

// The assistant's whole chain: the user's reply streams into the chat list, then the
// follow-up query fills $suggestions with three lines and the page is notified once.
TEST_F(DefaultAgents, TheAssistantFillsItsSuggestionsThroughTheService) {
    // The service lives only for this test, so both the key and the base URL are set before the
    // process-wide worker is started.
    testsupport::FakeService service;
    completion::SetApiKey("sk-default-agents");
    completion::SetBaseUrl(service.BaseUrl());
    completion::StartThread();
    // Scripts are used in push order: the first answers the user's question, the second the
    // follow-up query.
    service.PushScript(testsupport::StreamScript({"Paris ", "is the capital", " of France."}));
    service.PushScript(testsupport::StreamScript(
        {"What about Lyon?\n", "How old is Paris?\n", "What should I see there?"}));

    Agent& a = byName("Assistant");
    std::mutex lock;
    std::vector<std::string> notices;
    // Memory-change notices can arrive on the worker thread, so the list is guarded.
    a.SetMemoryChangedCallback([&](Agent*, const std::string& name) {
        std::lock_guard<std::mutex> g(lock);
        notices.push_back(name);
    });
    agents::MemoryMap values;
    // Chain level "0" is the value the assistant's rule checks for, and "#chatlist" sends the
    // reply to the chat list.
    a.RequestCompletion("What is the capital of France?", &values, "0", "#chatlist");

    auto noticed = [&] {
        std::lock_guard<std::mutex> g(lock);
        return !notices.empty();
    };
    // The wait's own result is not checked; the assertion below checks the condition again after
    // the callback is removed.
    testsupport::WaitFor(noticed, std::chrono::seconds(30), std::chrono::milliseconds(5));
    // Removed before the locals it captures by reference go out of scope, so a late notice cannot
    // touch them.
    a.SetMemoryChangedCallback(nullptr);
    ASSERT_TRUE(noticed());
    {
        std::lock_guard<std::mutex> g(lock);
        EXPECT_EQ(notices, std::vector<std::string>{"suggestions"});
    }
    EXPECT_EQ(a.GetFromMemory("$suggestions"),
              "What about Lyon?\nHow old is Paris?\nWhat should I see there?");
    for (const AgentWidget& w : WidgetsOf(a)) {
        if (w.Type == "suggestions") {
            EXPECT_TRUE(a.CompareMemoryNames(w.Memory, "suggestions"));
        }
    }
    const std::vector<completion::Chat> chats = a.Chats();
    // Only the user's entry and the streamed reply are kept; the follow-up's answer goes to memory
    // alone.
    ASSERT_EQ(chats.size(), 2u) << "the follow-up query stays out of the chat list";
    EXPECT_EQ(chats[0].UserText, "What is the capital of France?");
    EXPECT_EQ(chats[1].UserText, "Paris is the capital of France.");
    ASSERT_EQ(service.RequestCount(), 2u);
    EXPECT_NE(service.Requests()[1].Body.find("one question per line"), std::string::npos);
    // Both go with the assistant's standing instructions first, and the follow-up query keeps
    // its three-line format as the last message.
    for (const auto& request : service.Requests()) {
        // Each request body is parsed as JSON; the first message must be the agent's system text,
        // which must not be empty.
        auto messages = nlohmann::json::parse(request.Body).at("messages");
        ASSERT_GE(messages.size(), 2u);
        EXPECT_EQ(messages.front().at("role"), "system");
        EXPECT_EQ(messages.front().at("content"), a.Definition().System);
        EXPECT_FALSE(a.Definition().System.empty());
    }
    // The follow-up's format instruction must be in its last message, where it is sent as the
    // newest query.
    EXPECT_NE(nlohmann::json::parse(service.Requests()[1].Body)
                  .at("messages")
                  .back()
                  .at("content")
                  .get<std::string>()
                  .find("one question per line"),
              std::string::npos);
}

}  // namespace
