// The road of one query through the whole program: the real velmora binary on the test's X
// display with openbox, its own per-user folders, and a scripted chat-completions service on
// 127.0.0.1 (a helper program that records what it receives). The test opens the assistant by
// clicking its tile, types a query, presses Return, watches the reply and the follow-up
// suggestions arrive, clicks a suggestion and closes the window as a user would.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

using namespace testsupport;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr const char* kApiKey = "sk-e2e-road-key";
// Where the pictures of the first row of tiles sit below the top of the window (tried in turn,
// all inside the first row's cards, so that a change of the toolbar's height costs a retry and
// never opens a neighbour), and the height of a row of tiles with its spacing.
constexpr int kFirstTileYs[] = {160, 130, 190, 110, 210};
constexpr int kTileRowStep = 164;
constexpr const char* kQuery = "What is Velmora?";
const std::vector<std::string> kReply = {"Velmora is a desktop assistant ",
                                         "that hosts AI agents. ", "Pick one, ask, and watch ",
                                         "the answer stream in."};
const std::vector<std::string> kIdeas = {"What can agents do?\n", "How do rules work?\n",
                                         "Can I add my own agent?"};

std::string ProgramFolder() {
    return fs::path(VELMORA_PROGRAM).parent_path().string();
}

// The program's tiles follow the enabled definitions in byte order of their file names.
std::optional<size_t> TileIndexOf(const std::string& fileName) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fs::path(ProgramFolder()) / "default_agents")) {
        if (e.path().extension() == ".json") names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    size_t index = 0;
    for (const std::string& name : names) {
        Json def =
            Json::parse(ReadAll(ProgramFolder() + "/default_agents/" + name), nullptr, false);
        if (!def.is_object() || def.value("enabled", false) != true) continue;
        if (name == fileName) return index;
        ++index;
    }
    return std::nullopt;
}

Json AssistantDefinition() {
    return Json::parse(ReadAll(ProgramFolder() + "/default_agents/assistant.json"), nullptr, false);
}

struct Geometry {
    int X = 0, Y = 0, Width = 0, Height = 0;
};

std::optional<Geometry> WindowGeometry(const std::string& id) {
    const std::string out = Capture("xdotool getwindowgeometry --shell " + id + " 2>/dev/null");
    Geometry g;
    std::smatch m;
    auto field = [&](const char* name, int& value) {
        std::regex re(std::string(name) + "=(-?[0-9]+)");
        if (!std::regex_search(out, m, re)) return false;
        value = std::stoi(m[1].str());
        return true;
    };
    if (!field("X", g.X) || !field("Y", g.Y) || !field("WIDTH", g.Width) ||
        !field("HEIGHT", g.Height))
        return std::nullopt;
    return g;
}

// A screenshot of the whole screen, decoded from ImageMagick's binary PPM.
struct Screen {
    int Width = 0, Height = 0;
    std::string Pixels;  // RGB, row by row

    bool Load() {
        const std::string ppm = Capture("import -window root -depth 8 ppm:- 2>/dev/null");
        size_t at = 0;
        auto token = [&]() {
            for (;;) {
                while (at < ppm.size() && std::isspace(static_cast<unsigned char>(ppm[at]))) ++at;
                if (at < ppm.size() && ppm[at] == '#') {
                    while (at < ppm.size() && ppm[at] != '\n') ++at;
                    continue;
                }
                break;
            }
            size_t start = at;
            while (at < ppm.size() && !std::isspace(static_cast<unsigned char>(ppm[at]))) ++at;
            return ppm.substr(start, at - start);
        };
        if (token() != "P6") return false;
        Width = std::stoi(token());
        Height = std::stoi(token());
        if (token() != "255") return false;
        ++at;  // the one blank before the pixels
        Pixels = ppm.substr(at);
        return Pixels.size() >= static_cast<size_t>(Width) * Height * 3;
    }
    bool Near(int x, int y, int r, int g, int b, int tolerance) const {
        const size_t i = (static_cast<size_t>(y) * Width + x) * 3;
        auto channel = [&](size_t k) { return static_cast<unsigned char>(Pixels[i + k]); };
        return std::abs(channel(0) - r) <= tolerance && std::abs(channel(1) - g) <= tolerance &&
               std::abs(channel(2) - b) <= tolerance;
    }
};

// The colour the stylesheet gives suggestion labels (".blue_label { color: ... }"), resolved
// through its @define-color names.
std::optional<std::array<int, 3>> SuggestionColour() {
    const std::string css = ReadAll(ProgramFolder() + "/ui/ui.css");
    std::smatch m;
    if (!std::regex_search(css, m, std::regex(R"(\.blue_label\s*\{[^}]*?color:\s*([^;]+);)")))
        return std::nullopt;
    std::string value = m[1].str();
    if (value.starts_with("@")) {
        std::regex define("@define-color\\s+" + value.substr(1) + "\\s+([^;]+);");
        if (!std::regex_search(css, m, define)) return std::nullopt;
        value = m[1].str();
    }
    if (!std::regex_match(value, m,
                          std::regex(R"(#([0-9a-fA-F]{2})([0-9a-fA-F]{2})([0-9a-fA-F]{2}))")))
        return std::nullopt;
    return std::array<int, 3>{std::stoi(m[1].str(), nullptr, 16),
                              std::stoi(m[2].str(), nullptr, 16),
                              std::stoi(m[3].str(), nullptr, 16)};
}

// The centre of the first suggestion label inside the window: the topmost run of rows holding
// pixels of the suggestion colour that is as wide as a line of text (small pictures of a
// similar blue, such as a toolbar icon, are passed over).
std::optional<std::pair<int, int>> FirstSuggestion(const Screen& screen, const Geometry& g,
                                                   const std::array<int, 3>& colour) {
    const int yEnd = std::min(screen.Height, g.Y + g.Height);
    const int xEnd = std::min(screen.Width, g.X + g.Width);
    int top = -1, bottom = -1, left = 0, right = 0;
    for (int y = std::max(0, g.Y); y <= yEnd; ++y) {
        int rowLeft = xEnd, rowRight = -1;
        for (int x = std::max(0, g.X); y < yEnd && x < xEnd; ++x) {
            if (!screen.Near(x, y, colour[0], colour[1], colour[2], 40)) continue;
            rowLeft = std::min(rowLeft, x);
            rowRight = std::max(rowRight, x);
        }
        if (rowRight >= 0) {
            if (top < 0) {
                top = y;
                left = rowLeft;
                right = rowRight;
            }
            bottom = y;
            left = std::min(left, rowLeft);
            right = std::max(right, rowRight);
            continue;
        }
        if (top < 0 || y - bottom <= 2) continue;
        // The end of a run of rows: a label is a line of text, wider than it is high.
        if (right - left >= 40 && bottom - top >= 5)
            return std::make_pair((left + right) / 2, (top + bottom) / 2);
        top = -1;
    }
    return std::nullopt;
}

// The last user message a recorded request carried.
std::string QueryOf(const Json& request) {
    Json body = Json::parse(request.value("body", ""), nullptr, false);
    if (!body.is_object() || !body["messages"].is_array() || body["messages"].empty()) return "";
    return body["messages"].back().value("content", "");
}

class PageRoadTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        windowManager = new ChildProcess();
        windowManager->Start({"openbox", "--sm-disable"}, {}, "/dev/null", "/dev/null");
        WaitFor(
            [] { return Capture("wmctrl -m 2>/dev/null").find("Openbox") != std::string::npos; },
            std::chrono::seconds(10));
    }
    static void TearDownTestSuite() {
        delete windowManager;
        windowManager = nullptr;
    }

    Json Requests() const {
        Json all = Json::parse(ReadAll(root / "requests.json"), nullptr, false);
        return all.is_array() ? all : Json::array();
    }
    bool WaitForRequests(size_t n) {
        return WaitFor([&] { return Requests().size() >= n; }, std::chrono::seconds(30));
    }
    std::string Out() const { return ReadAll(root / "stdout.txt"); }
    std::string Err() const { return ReadAll(root / "stderr.txt"); }
    std::string WindowId() const {
        const std::string out =
            Capture("xdotool search --onlyvisible --classname VELMORA 2>/dev/null");
        return out.substr(0, out.find('\n'));
    }

    static ChildProcess* windowManager;
    TempDir root;
    ChildProcess service;
    ChildProcess program;
};

ChildProcess* PageRoadTest::windowManager = nullptr;

TEST_F(PageRoadTest, AQueryTravelsTheWholeRoadAndASuggestionAsksTheNext) {
    // The service: the answer, the follow-up ideas, then the same again for the next query.
    Json script = {
        {"replies", {kReply, kIdeas, {"Agents answer."}, {"One?\n", "Two?\n", "Three?"}}},
        {"default", {"ok"}}};
    WriteFile(root / "script.json", script.dump());
    ASSERT_TRUE(service.Start({VELMORA_FAKE_SERVICE, root / "requests.json", root / "script.json"},
                              {}, root / "service.txt", root / "service-err.txt"));
    std::smatch port;
    std::string announced;
    ASSERT_TRUE(WaitFor([&] {
        announced = ReadAll(root / "service.txt");
        return std::regex_search(announced, port, std::regex("PORT ([0-9]+)\n"));
    })) << ReadAll(root / "service-err.txt");

    // A first start with a settings file that holds the key and the service's address.
    const std::string baseUrl = "http://127.0.0.1:" + port[1].str() + "/v1";
    WriteFile(root / "config/velmora/settings.json",
              Json{{"OpenAiApiKey", kApiKey}, {"OpenAiBaseUrl", baseUrl}}.dump(1));
    ASSERT_TRUE(program.Start({VELMORA_PROGRAM},
                              {{"XDG_CONFIG_HOME", root / "config"},
                               {"XDG_CACHE_HOME", root / "cache"},
                               {"HOME", root.path()}},
                              root / "stdout.txt", root / "stderr.txt"));
    std::string id;
    ASSERT_TRUE(WaitFor([&] { return !(id = WindowId()).empty(); }, std::chrono::seconds(30)))
        << Err();

    // Open the assistant: its tile, counted row by row, three to a line. The tiles appear once
    // the agents are loaded, so the click is repeated until a tile answers.
    std::optional<size_t> tile = TileIndexOf("assistant.json");
    ASSERT_TRUE(tile);
    const int column = static_cast<int>(*tile % 3), row = static_cast<int>(*tile / 3);
    size_t attempt = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            std::optional<Geometry> g = WindowGeometry(id);
            if (!g) return false;
            // Tiles sit in three equal columns between margins of 20 pixels, below the toolbar.
            const int cell = (g->Width - 40) / 3;
            const int x = g->X + 20 + column * cell + cell / 2;
            const int firstY = kFirstTileYs[attempt++ % std::size(kFirstTileYs)];
            const int y = g->Y + firstY + row * kTileRowStep;
            Capture("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y) +
                    " click 1");
            return WaitFor([&] { return Err().find("Selected agent: ") != std::string::npos; },
                           std::chrono::milliseconds(700));
        },
        std::chrono::seconds(30)))
        << Err();
    ASSERT_NE(Err().find("Selected agent: Assistant\n"), std::string::npos) << Err();

    // Ask. The page gave its chat entry the keyboard focus.
    Capture(std::string("xdotool type --delay 30 '") + kQuery + "'");
    Capture("xdotool key Return");

    ASSERT_TRUE(WaitForRequests(1)) << Err();
    Json first = Requests()[0];
    EXPECT_EQ(first.value("method", ""), "POST");
    EXPECT_EQ(first.value("path", ""), "/v1/chat/completions");
    Json headers = first["headers"];
    EXPECT_EQ(headers.value("Authorization", ""), std::string("Bearer ") + kApiKey);
    EXPECT_EQ(headers.value("Content-Type", ""), "application/json");
    EXPECT_EQ(headers.value("Accept", ""), "text/event-stream");
    EXPECT_EQ(QueryOf(first), kQuery);
    Json body = Json::parse(first.value("body", ""), nullptr, false);
    EXPECT_EQ(body.value("stream", false), true);

    // The pieces are echoed as they stream in.
    std::string echoed;
    for (const std::string& piece : kReply) echoed += piece + "\n";
    ASSERT_TRUE(WaitFor([&] {
        return Out().find(echoed) != std::string::npos &&
               Out().find("\nStream finished\n") != std::string::npos;
    })) << Out();

    // The when-result rule asks for follow-up ideas into memory ...
    ASSERT_TRUE(WaitForRequests(2));
    std::string ideasPrompt;
    const Json assistant = AssistantDefinition();
    for (const Json& rule : assistant["when-result"]) {
        if (rule.value("put-answer-in-memory", "") == "$suggestions")
            ideasPrompt = rule.value("run-query", "");
    }
    ASSERT_FALSE(ideasPrompt.empty());
    EXPECT_EQ(QueryOf(Requests()[1]), ideasPrompt);

    // ... and the page refills its suggestion labels from the changed cell.
    ASSERT_TRUE(WaitFor([&] {
        return Err().find(
                   "Memory changed: suggestions\nMemory value: What can agents do?\n"
                   "How do rules work?\nCan I add my own agent?") != std::string::npos;
    })) << Err();
    EXPECT_NE(Err().find("Found widget with memory name: suggestions"), std::string::npos);

    // The labels on screen, found by their colour. The reply and the labels are refreshed by
    // separate main-loop work, so the page may still move: a position counts once two looks a
    // second apart agree.
    std::optional<std::array<int, 3>> colour = SuggestionColour();
    ASSERT_TRUE(colour) << "no colour for .blue_label in ui/ui.css";
    auto findSuggestion = [&]() -> std::optional<std::pair<int, int>> {
        Screen screen;
        std::optional<Geometry> g = WindowGeometry(id);
        if (!screen.Load() || !g) return std::nullopt;
        return FirstSuggestion(screen, *g, *colour);
    };
    std::optional<std::pair<int, int>> suggestion;
    const bool shown = WaitFor([&] {
        std::optional<std::pair<int, int>> before = findSuggestion();
        if (!before) return false;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        suggestion = findSuggestion();
        return suggestion == before;
    });

    // The answered page, kept with the build (also when the labels were not found).
    const fs::path artifacts = fs::path(VELMORA_BINARY_DIR) / "tests" / "artifacts";
    fs::create_directories(artifacts);
    Capture("import -window root " + (artifacts / "agent_page.png").string());
    EXPECT_TRUE(fs::exists(artifacts / "agent_page.png"));
    // The window alone, cut from the dark screen around it.
    Capture("convert " + (artifacts / "agent_page.png").string() + " -trim +repage " +
            (artifacts / "agent_page_window.png").string());
    ASSERT_TRUE(shown) << "no suggestion label on screen";

    // A suggestion is the next query. Should the page still have moved, the click lands on
    // text or space and is made again where the label is now.
    ASSERT_TRUE(WaitFor(
        [&] {
            if (!(suggestion = findSuggestion())) return false;
            Capture("xdotool mousemove --sync " + std::to_string(suggestion->first) + " " +
                    std::to_string(suggestion->second) + " click 1");
            return WaitFor([&] { return Requests().size() >= 3; }, std::chrono::seconds(5));
        },
        std::chrono::seconds(30)))
        << Err();
    EXPECT_EQ(QueryOf(Requests()[2]), "What can agents do?");
    // It continues the conversation.
    EXPECT_NE(Requests()[2].value("body", "").find(kQuery), std::string::npos);
    EXPECT_TRUE(WaitForRequests(4));

    // Closing the window ends the program with status 1.
    Capture("wmctrl -c VELMORA");
    EXPECT_EQ(program.Wait(std::chrono::seconds(30)), 1) << Err();
    EXPECT_EQ(Out().find(kApiKey), std::string::npos) << "the key is never printed";
    EXPECT_EQ(Err().find(kApiKey), std::string::npos) << "the key is never printed";
    const std::string log = ReadAll(root / "cache/velmora/logs/velmora.log");
    EXPECT_NE(log.find("Requesting completion: What can agents do?"), std::string::npos) << log;
    EXPECT_EQ(log.find(kApiKey), std::string::npos) << "the key is never logged";
}

}  // namespace
