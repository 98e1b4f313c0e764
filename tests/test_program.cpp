// The whole program as a user runs it: started with its own per-user folders on the test's X
// display, with openbox as the window manager, and closed like a user closes it.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "app/settings.h"
#include "child_process.h"
#include "temp_dir.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

class ProgramTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        windowManager = new ChildProcess();
        windowManager->Start({"openbox", "--sm-disable"}, {}, "/dev/null", "/dev/null");
        // openbox is ready once it has claimed the screen.
        WaitFor(
            [] { return Capture("wmctrl -m 2>/dev/null").find("Openbox") != std::string::npos; },
            std::chrono::seconds(10));
    }
    static void TearDownTestSuite() {
        delete windowManager;
        windowManager = nullptr;
    }

    // No session bus (an address where nothing listens): the program keeps the key in its
    // settings file, as without a keyring, and the user's own keyring is never reached.
    std::map<std::string, std::string> Env() const {
        return {{"XDG_CONFIG_HOME", root / "config"},
                {"XDG_CACHE_HOME", root / "cache"},
                {"HOME", root.path()},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + root / "no-bus"}};
    }
    std::string SettingsPath() const { return root / "config/velmora/settings.json"; }
    app::VelmoraSettings ReadSettings() const {
        app::VelmoraSettings s;
        EXPECT_FALSE(app::DecodeSettings(ReadAll(SettingsPath()), s));
        return s;
    }
    std::string WindowId() const {
        std::string out = Capture("xdotool search --onlyvisible --classname VELMORA 2>/dev/null");
        return out.substr(0, out.find('\n'));
    }
    // Moves the pointer to two places inside the window (so that it moves over it wherever
    // it was).
    static void MovePointerOver(const std::string& window) {
        ASSERT_FALSE(window.empty());
        for (const char* at : {" 60 60", " 90 90"})
            ASSERT_EQ(std::system(("xdotool mousemove --window " + window + at).c_str()), 0);
    }

    static ChildProcess* windowManager;
    TempDir root;
    ChildProcess program;
};

ChildProcess* ProgramTest::windowManager = nullptr;

TEST_F(ProgramTest, FirstStartShowsTheWindowAndClosingEndsWithStatusOne) {
    ASSERT_TRUE(program.Start({VELMORA_BINARY}, Env(), root / "out.txt", root / "err.txt"));

    // About a quarter of a second after start the start task writes the defaults.
    ASSERT_TRUE(WaitFor([&] { return fs::exists(SettingsPath()); })) << ReadAll(root / "err.txt");
    EXPECT_TRUE(fs::is_directory(root / "cache/velmora/logs"));
    EXPECT_TRUE(fs::is_directory(root / "cache/velmora/db"));
    EXPECT_FALSE(fs::exists(root / "cache/velmora/logs/velmora.log"))
        << "no log file without a settings file";
    size_t seeded = 0;
    for (const auto& e : fs::directory_iterator(root / "cache/velmora/agents"))
        seeded += e.path().extension() == ".json";
    EXPECT_GE(seeded, 1u) << "the default agents are copied at a first start";

    ASSERT_TRUE(WaitFor([&] { return !WindowId().empty(); }))
        << "the window tool finds the window by class";
    // The window manager reparents the window just after it is mapped, and a search made
    // meanwhile can come back empty: ask again until one id answers with its geometry.
    std::string geometry;
    EXPECT_TRUE(WaitFor([&] {
        std::string id = WindowId();
        if (id.empty()) return false;
        geometry = Capture("xdotool getwindowgeometry " + id + " 2>&1");
        return geometry.find("Geometry:") != std::string::npos;
    })) << geometry;
    EXPECT_NE(geometry.find("x500"), std::string::npos) << geometry;
    // The window's icon, at each size it is compiled in at, comes right after its first frame.
    std::string icon;
    EXPECT_TRUE(WaitFor([&] {
        icon = Capture("xprop -id " + WindowId() + " _NET_WM_ICON 2>&1");
        return icon.find("Icon (128 x 128)") != std::string::npos;
    })) << icon.substr(0, 200);
    for (const char* size : {"16 x 16", "32 x 32", "48 x 48", "64 x 64"})
        EXPECT_NE(icon.find(std::string("Icon (") + size + ")"), std::string::npos) << size;

    // Left alone (its tiles long drawn), the program has not opened its conversation store;
    // the pointer moving over the window opens it.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::string db = root / "cache/velmora/db/velmora.db";
    EXPECT_FALSE(fs::exists(db));
    MovePointerOver(WindowId());
    EXPECT_TRUE(WaitFor([&] { return fs::exists(db); }));

    ASSERT_EQ(std::system("wmctrl -c VELMORA"), 0);
    EXPECT_EQ(program.Wait(std::chrono::seconds(20)), 1);

    std::string out = ReadAll(root / "out.txt");
    EXPECT_EQ(out.rfind("Starting velmora\n", 0), 0u) << out;
    EXPECT_NE(out.find("\x1b[34m🤖 READY\x1b[0m"), std::string::npos) << out;
    std::string err = ReadAll(root / "err.txt");
    EXPECT_NE(err.find("Loading settings from "), std::string::npos)
        << "without a log file the logger writes to stderr";
    EXPECT_NE(err.find("Shut down complete."), std::string::npos) << err;

    app::VelmoraSettings s = ReadSettings();
    EXPECT_GT(s.MainWindowW, 0);
    EXPECT_EQ(s.MainWindowH, 500);
    EXPECT_EQ(s.ConfigFolder, root / "config/velmora");
}

TEST_F(ProgramTest, SecondStartLogsAndKeepsTheSelectedAgent) {
    fs::create_directories(root / "config/velmora");
    // Present, so never seeded again; its one agent is the stored selected agent.
    WriteFile(root / "cache/velmora/agents/kept.json",
              R"({"name": "Kept", "globalID": "kept-agent", "enabled": true, "widgets": []})");
    app::VelmoraSettings stored;
    stored.ConfigFolder = root / "config/velmora";
    stored.LogFolder = root / "cache/velmora/logs";
    stored.DbFolder = root / "cache/velmora/db";
    stored.AgentPath = root / "cache/velmora/agents";
    stored.SelectedAgentID = "kept-agent";
    stored.OpenAiApiKey = "sk-test-do-not-show";
    stored.OpenAiBaseUrl = "http://127.0.0.1:9/v1";
    WriteFile(SettingsPath(), app::EncodeSettings(stored));

    ASSERT_TRUE(program.Start({VELMORA_BINARY}, Env(), root / "out.txt", root / "err.txt"));
    ASSERT_TRUE(WaitFor([&] { return !WindowId().empty(); }));
    ASSERT_EQ(std::system("wmctrl -c VELMORA"), 0);
    EXPECT_EQ(program.Wait(std::chrono::seconds(20)), 1);

    EXPECT_EQ(std::distance(fs::directory_iterator(root / "cache/velmora/agents"),
                            fs::directory_iterator()),
              1);
    EXPECT_EQ(ReadAll(root / "err.txt").find("Selected agent: "), std::string::npos);
    app::VelmoraSettings s = ReadSettings();
    EXPECT_EQ(s.SelectedAgentID, "kept-agent");
    EXPECT_EQ(s.OpenAiApiKey, "sk-test-do-not-show");
    EXPECT_EQ(s.OpenAiBaseUrl, "http://127.0.0.1:9/v1");

    std::string log = ReadAll(root / "cache/velmora/logs/velmora.log");
    EXPECT_NE(log.find("Starting velmora..."), std::string::npos) << log;
    EXPECT_NE(log.find("Shutting down velmora..."), std::string::npos);
    std::string everything = log + ReadAll(root / "out.txt") + ReadAll(root / "err.txt");
    EXPECT_EQ(everything.find("sk-test-do-not-show"), std::string::npos)
        << "the key is never printed or logged";
}

TEST_F(ProgramTest, AStoreThatCannotBeOpenedLeavesConversationsInMemoryWithARedLine) {
    // The database folder the settings name lies under a plain file: it cannot be made.
    WriteFile(root / "cache/blocker", "not a folder");
    app::VelmoraSettings stored;
    stored.ConfigFolder = root / "config/velmora";
    stored.LogFolder = root / "cache/velmora/logs";
    stored.DbFolder = root / "cache/blocker/db";
    stored.AgentPath = root / "cache/velmora/agents";
    WriteFile(SettingsPath(), app::EncodeSettings(stored));

    ASSERT_TRUE(program.Start({VELMORA_BINARY}, Env(), root / "out.txt", root / "err.txt"));
    ASSERT_TRUE(WaitFor([&] { return !WindowId().empty(); }));
    // The store is opened at the first sign of use.
    MovePointerOver(WindowId());
    EXPECT_TRUE(WaitFor([&] {
        return ReadAll(root / "out.txt")
                   .find("\x1b[31mConversations are kept in memory only: mkdir " +
                         (root / "cache/blocker/db")) != std::string::npos;
    })) << ReadAll(root / "out.txt");
    // The program works on and ends as usual.
    ASSERT_EQ(std::system("wmctrl -c VELMORA"), 0);
    EXPECT_EQ(program.Wait(std::chrono::seconds(20)), 1);
    EXPECT_NE(ReadAll(root / "cache/velmora/logs/velmora.log")
                  .find("Conversations are kept in memory only"),
              std::string::npos);
    EXPECT_EQ(ReadAll(root / "cache/blocker"), "not a folder");
}

TEST_F(ProgramTest, WithoutADisplayTheProgramSaysSoAndEndsWithStatusZero) {
    auto env = Env();
    env["DISPLAY"] = "";
    env["WAYLAND_DISPLAY"] = "";
    ASSERT_TRUE(program.Start({VELMORA_BINARY}, env, root / "out.txt", root / "err.txt"));
    EXPECT_EQ(program.Wait(std::chrono::seconds(20)), 0);
    std::string out = ReadAll(root / "out.txt");
    EXPECT_NE(out.find("\x1b[31mUnable to initialise GTK:"), std::string::npos) << out;
    EXPECT_NE(
        out.find(
            "\x1b[31mVelmora needs a graphical desktop: no display could be opened. The settings "
            "are kept in " +
            SettingsPath()),
        std::string::npos)
        << out;
    EXPECT_TRUE(fs::exists(SettingsPath())) << "the settings are saved before the program ends";
}

}  // namespace
