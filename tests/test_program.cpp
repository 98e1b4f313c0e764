// The whole program as a user runs it: started with its own per-user folders on the test's X
// display, with openbox as the window manager, and closed like a user closes it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "app/settings.h"
#include "child_process.h"
#include "fake_service.h"
#include "store/conversation_store.h"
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
                {"XDG_DATA_HOME", root / "data"},
                {"XDG_STATE_HOME", root / "state"},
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
    EXPECT_TRUE(fs::is_directory(root / "state/velmora/logs"));
    EXPECT_TRUE(fs::is_directory(root / "data/velmora/db"));
    EXPECT_FALSE(fs::exists(root / "state/velmora/logs/velmora.log"))
        << "no log file without a settings file";
    size_t seeded = 0;
    for (const auto& e : fs::directory_iterator(root / "data/velmora/agents"))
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
    const std::string db = root / "data/velmora/db/velmora.db";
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
    WriteFile(root / "data/velmora/agents/kept.json",
              R"({"name": "Kept", "globalID": "kept-agent", "enabled": true, "widgets": []})");
    app::VelmoraSettings stored;
    stored.ConfigFolder = root / "config/velmora";
    stored.LogFolder = root / "state/velmora/logs";
    stored.DbFolder = root / "data/velmora/db";
    stored.AgentPath = root / "data/velmora/agents";
    stored.SelectedAgentID = "kept-agent";
    stored.OpenAiApiKey = "sk-test-do-not-show";
    stored.OpenAiBaseUrl = "http://127.0.0.1:9/v1";
    WriteFile(SettingsPath(), app::EncodeSettings(stored));

    ASSERT_TRUE(program.Start({VELMORA_BINARY}, Env(), root / "out.txt", root / "err.txt"));
    ASSERT_TRUE(WaitFor([&] { return !WindowId().empty(); }));
    ASSERT_EQ(std::system("wmctrl -c VELMORA"), 0);
    EXPECT_EQ(program.Wait(std::chrono::seconds(20)), 1);

    EXPECT_EQ(std::distance(fs::directory_iterator(root / "data/velmora/agents"),
                            fs::directory_iterator()),
              1);
    EXPECT_EQ(ReadAll(root / "err.txt").find("Selected agent: "), std::string::npos);
    app::VelmoraSettings s = ReadSettings();
    EXPECT_EQ(s.SelectedAgentID, "kept-agent");
    EXPECT_EQ(s.OpenAiApiKey, "sk-test-do-not-show");
    EXPECT_EQ(s.OpenAiBaseUrl, "http://127.0.0.1:9/v1");

    std::string log = ReadAll(root / "state/velmora/logs/velmora.log");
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
    stored.LogFolder = root / "state/velmora/logs";
    stored.DbFolder = root / "cache/blocker/db";
    stored.AgentPath = root / "data/velmora/agents";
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
    EXPECT_NE(ReadAll(root / "state/velmora/logs/velmora.log")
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

// ---- one instance per desktop session ----

// Whether a window's state (its _NET_WM_STATE) says it is minimised.
bool Minimised(const std::string& window) {
    return Capture("xprop -id " + window + " _NET_WM_STATE 2>&1").find("_NET_WM_STATE_HIDDEN") !=
           std::string::npos;
}

size_t CountLines(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// On a session bus the first start owns the application id: a second start hands over to it,
// which brings its window to the front wherever it was, and ends at once.
TEST_F(ProgramTest, ASecondStartPresentsTheFirstWindowAndEndsAtOnce) {
    const std::string address = "unix:path=" + root / "bus";
    ChildProcess bus;
    ASSERT_TRUE(bus.Start({"dbus-daemon", "--session", "--nofork", "--address=" + address}, {},
                          "/dev/null", root / "bus-err.txt"));
    ASSERT_TRUE(WaitFor([&] { return fs::exists(root / "bus"); }));
    auto env = Env();
    env["DBUS_SESSION_BUS_ADDRESS"] = address;
    env["NO_AT_BRIDGE"] = "1";
    ASSERT_TRUE(program.Start({VELMORA_BINARY}, env, root / "out.txt", root / "err.txt"));
    std::string first;
    ASSERT_TRUE(WaitFor([&] {
        first = WindowId();
        return !first.empty();
    })) << ReadAll(root / "err.txt");
    EXPECT_NE(Capture("dbus-send --bus=" + address +
                      " --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                      "org.freedesktop.DBus.NameHasOwner string:" VELMORA_APP_ID)
                  .find("boolean true"),
              std::string::npos)
        << "the first start owns the application id";

    struct Case {
        const char* how;
        std::string hide;  // a command that takes the window away
        bool minimised;
    } cases[] = {
        {"minimised", "xdotool windowminimize --sync " + first, true},
        {"hidden", "xdotool windowunmap --sync " + first, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        ASSERT_TRUE(WaitFor([&] { return WindowId() == first; }));
        Capture(c.hide);
        // Minimised, it has lost the focus; unmapped, it is nowhere on the screen (the window
        // manager may go on naming it the active one).
        ASSERT_TRUE(WaitFor([&] {
            if (!c.minimised) return WindowId().empty();
            return Minimised(first) &&
                   Capture("xdotool getactivewindow 2>/dev/null") != first + "\n";
        }));

        ChildProcess second;
        const std::string out2 = root / (std::string("second-out-") + c.how + ".txt");
        const std::string err2 = root / (std::string("second-err-") + c.how + ".txt");
        const auto startedAt = std::chrono::steady_clock::now();
        ASSERT_TRUE(second.Start({VELMORA_BINARY}, env, out2, err2));
        EXPECT_EQ(second.Wait(std::chrono::seconds(3)), 0) << ReadAll(err2);
        EXPECT_LE(std::chrono::steady_clock::now() - startedAt, std::chrono::seconds(3));

        // The first window is shown again, raised and focused, and it is the only one.
        EXPECT_TRUE(WaitFor([&] {
            return !Minimised(first) && WindowId() == first &&
                   Capture("xdotool getactivewindow 2>/dev/null") == first + "\n";
        })) << Capture("xprop -id " + first + " _NET_WM_STATE 2>&1");
        EXPECT_EQ(CountLines(Capture("xdotool search --onlyvisible --classname VELMORA")), 1u);
        EXPECT_EQ(CountLines(Capture("wmctrl -l | grep VELMORA")), 1u);
        const std::string said = ReadAll(out2) + ReadAll(err2);
        EXPECT_NE(said.find("Velmora is already running"), std::string::npos) << said;
        EXPECT_EQ(said.find("\x1b[31m"), std::string::npos) << said;
        // Nothing from GLib either (such as an application that did not unregister from D-Bus).
        EXPECT_EQ(said.find("WARNING **"), std::string::npos) << said;
        EXPECT_EQ(said.find("CRITICAL **"), std::string::npos) << said;
        EXPECT_TRUE(program.Running());
    }

    ASSERT_EQ(std::system("wmctrl -c VELMORA"), 0);
    EXPECT_EQ(program.Wait(std::chrono::seconds(20)), 1);
    EXPECT_EQ(ReadAll(root / "out.txt").find("\x1b[31m"), std::string::npos)
        << ReadAll(root / "out.txt");
}

// Without a session bus nothing owns the id: each start runs on its own, as it always did,
// and says nothing about it.
TEST_F(ProgramTest, WithoutASessionBusEachStartRunsOnItsOwn) {
    ChildProcess second;
    ASSERT_TRUE(program.Start({VELMORA_BINARY}, Env(), root / "out.txt", root / "err.txt"));
    ASSERT_TRUE(WaitFor([&] { return !WindowId().empty(); }));
    ASSERT_TRUE(second.Start({VELMORA_BINARY}, Env(), root / "out2.txt", root / "err2.txt"));
    EXPECT_TRUE(WaitFor([&] {
        return CountLines(Capture("xdotool search --onlyvisible --classname VELMORA")) == 2;
    }));
    // One window closed at a time: the other program goes on.
    ASSERT_EQ(std::system("wmctrl -c VELMORA"), 0);
    EXPECT_TRUE(WaitFor([&] { return !program.Running() || !second.Running(); }));
    EXPECT_TRUE(program.Running() || second.Running());
    ASSERT_EQ(std::system("wmctrl -c VELMORA"), 0);
    EXPECT_EQ(program.Wait(std::chrono::seconds(20)), 1);
    EXPECT_EQ(second.Wait(std::chrono::seconds(20)), 1);
    for (const char* file : {"out.txt", "out2.txt"})
        EXPECT_EQ(ReadAll(root / file).find("\x1b[31m"), std::string::npos) << ReadAll(root / file);
    for (const char* file : {"err.txt", "err2.txt"})
        EXPECT_EQ(ReadAll(root / file).find("GLib-GIO"), std::string::npos) << ReadAll(root / file);
}

// ---- the user's data out of the cache folder ----

// An earlier version's first start leaves an agent of the user's and a stored conversation
// under the cache folder; this version's first start moves both to the data folder, or, when
// it cannot, goes on using them where they are and says so in red. Either way the agent's page
// takes the conversation up again: the next query carries it.
TEST_F(ProgramTest, TheUsersAgentsAndConversationsLeaveTheCacheFolder) {
    FakeService service;
    service.SetScript(StreamScript({"Carried on."}));
    struct Case {
        const char* what;
        bool movable;
    } cases[] = {{"the data folder can be written", true},
                 {"the data folder cannot be written", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string oldAgents = dir / "cache/velmora/agents";
        const std::string oldDb = dir / "cache/velmora/db";
        // Nobody, root included, can make folders in /proc; another user cannot in a folder
        // of mode 0555.
        std::string dataHome = dir / "data";
        if (!c.movable) {
            if (::geteuid() == 0) {
                dataHome = "/proc/velmora-test-data";
            } else {
                fs::create_directories(dataHome);
                fs::permissions(dataHome, fs::perms::owner_read | fs::perms::owner_exec |
                                              fs::perms::group_read | fs::perms::group_exec |
                                              fs::perms::others_read | fs::perms::others_exec);
            }
        }
        const std::string newAgents = dataHome + "/velmora/agents";
        const std::string newDb = dataHome + "/velmora/db";

        app::VelmoraSettings stored;
        stored.ConfigFolder = dir / "config/velmora";
        stored.LogFolder = dir / "cache/velmora/logs";
        stored.DbFolder = oldDb;
        stored.AgentPath = oldAgents;
        stored.OpenAiApiKey = "sk-test-moving";
        stored.OpenAiBaseUrl = service.BaseUrl();
        WriteFile(dir / "config/velmora/settings.json", app::EncodeSettings(stored));
        WriteFile(oldAgents + "/mine.json",
                  R"({"name": "Mine", "globalID": "mine", "enabled": true, "widgets": [)"
                  R"({"type": "chathistory"}, {"type": "chatentry"}]})");
        {
            fs::create_directories(oldDb);
            store::OpenResult opened = store::ConversationStore::Open(oldDb);
            ASSERT_FALSE(opened.error) << *opened.error;
            store::IdResult id = opened.store->NewConversation("mine", "Earlier question");
            ASSERT_FALSE(id.error);
            completion::Chat asked{
                "q1", "Earlier question", "Earlier question", "user", "", 0, true,
                "0",  "#chatlist"};
            completion::Chat answered{
                "r1", "Earlier answer", "Earlier answer", "chatbot", "chatbot", 1, true,
                "0",  "#chatlist"};
            ASSERT_FALSE(opened.store->SaveEntry(id.id, 0, asked));
            ASSERT_FALSE(opened.store->SaveEntry(id.id, 1, answered));
        }
        const std::string dbBytes = ReadAll(oldDb + "/" + store::kDatabaseFileName);
        ASSERT_FALSE(dbBytes.empty());

        auto env = Env();
        for (auto& [k, v] : env) v = std::regex_replace(v, std::regex(root.path()), dir.path());
        env["XDG_DATA_HOME"] = dataHome;
        env["NO_AT_BRIDGE"] = "1";
        const std::string out = dir / "out.txt";
        const std::string err = dir / "err.txt";
        ChildProcess program;
        ASSERT_TRUE(program.Start({VELMORA_BINARY}, env, out, err));
        ASSERT_TRUE(WaitFor([&] { return !WindowId().empty(); })) << ReadAll(err);

        const std::string said = ReadAll(out);
        const std::string usedAgents = c.movable ? newAgents : oldAgents;
        const std::string usedDb = c.movable ? newDb : oldDb;
        if (c.movable) {
            EXPECT_NE(said.find("Moved your agents from " + oldAgents + " to " + newAgents +
                                " and your conversations from " + oldDb + " to " + newDb),
                      std::string::npos)
                << said;
            EXPECT_EQ(said.find("\x1b[31m"), std::string::npos) << said;
            EXPECT_FALSE(fs::exists(oldAgents));
            EXPECT_FALSE(fs::exists(oldDb));
        } else {
            EXPECT_NE(said.find("\x1b[31mYour agents could not be moved to " + newAgents),
                      std::string::npos)
                << said;
            EXPECT_NE(said.find("\x1b[31mYour conversations could not be moved to " + newDb),
                      std::string::npos)
                << said;
        }
        EXPECT_EQ(ReadAll(usedDb + "/" + store::kDatabaseFileName), dbBytes);
        app::VelmoraSettings named;
        EXPECT_FALSE(app::DecodeSettings(ReadAll(dir / "config/velmora/settings.json"), named));
        EXPECT_EQ(named.AgentPath, usedAgents);
        EXPECT_EQ(named.DbFolder, usedDb);

        // Return on the only tile opens the agent with the focus in its query box; its page
        // shows the stored conversation, and the next query carries it.
        ASSERT_TRUE(WaitFor(
            [&] {
                Capture("xdotool windowactivate --sync " + WindowId());
                Capture("xdotool key Return");
                return WaitFor(
                    [&] { return ReadAll(err).find("Selected agent: Mine") != std::string::npos; },
                    std::chrono::seconds(1));
            },
            std::chrono::seconds(20)))
            << ReadAll(err);
        const size_t before = service.RequestCount();
        Capture("xdotool type --delay 30 'And then?'");
        Capture("xdotool key Return");
        ASSERT_TRUE(service.WaitForRequests(before + 1, std::chrono::seconds(20)));
        const std::string body = service.Requests().back().Body;
        EXPECT_NE(body.find(R"({"role":"user","content":"Earlier question"},)"
                            R"({"role":"assistant","content":"Earlier answer"},)"
                            R"({"role":"user","content":"And then?"})"),
                  std::string::npos)
            << body;
        ASSERT_TRUE(
            WaitFor([&] { return ReadAll(out).find("Stream finished") != std::string::npos; }));

        ASSERT_EQ(std::system("wmctrl -c VELMORA"), 0);
        EXPECT_EQ(program.Wait(std::chrono::seconds(20)), 1);
        // Nothing lost: the old conversation and the new one's query and reply are stored.
        store::OpenResult reopened = store::ConversationStore::Open(usedDb);
        ASSERT_FALSE(reopened.error) << *reopened.error;
        store::OptionalIdResult latest = reopened.store->LatestConversation("mine");
        ASSERT_TRUE(latest.id.has_value());
        std::vector<std::string> texts;
        for (const completion::Chat& chat : reopened.store->LoadEntries(*latest.id).chats)
            texts.push_back(chat.From + ": " + chat.FullText);
        EXPECT_EQ(texts,
                  (std::vector<std::string>{"user: Earlier question", "chatbot: Earlier answer",
                                            "user: And then?", "chatbot: Carried on."}));
        EXPECT_TRUE(fs::exists(usedAgents + "/mine.json"));
        if (!c.movable && ::geteuid() != 0) fs::permissions(dataHome, fs::perms::owner_all);
    }
}

// ---- closing the window while work goes on in the background ----

// Whether the process `pid` has a file of this name open.
bool HasFileOpen(pid_t pid, const std::string& name) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code linkError;
        const fs::path target = fs::read_symlink(entry.path(), linkError);
        if (!linkError && target.filename() == name) return true;
    }
    return false;
}

// Holds a database file the way SQLite in another process holds it while it writes: a POSIX
// write lock over the pending, reserved and shared lock bytes. No reader gets in until it goes.
class ExclusiveDatabaseLock {
  public:
    explicit ExclusiveDatabaseLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR)) {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 0x40000000;  // SQLite's pending byte; the shared bytes follow it
        lock.l_len = 512;
        held_ = fd_ >= 0 && ::fcntl(fd_, F_SETLK, &lock) == 0;
    }
    ~ExclusiveDatabaseLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    ExclusiveDatabaseLock(const ExclusiveDatabaseLock&) = delete;
    ExclusiveDatabaseLock& operator=(const ExclusiveDatabaseLock&) = delete;
    bool Held() const { return held_; }

  private:
    int fd_;
    bool held_ = false;
};

TEST_F(ProgramTest, ClosingTheWindowDuringBackgroundWorkEndsTheProgramWithinTwoSeconds) {
    // Every answer of the service stops after its first piece and keeps the connection open:
    // a reply stream that never ends, and a model list that never comes.
    FakeService service;
    Script stalled;
    stalled.Chunks = {{RoleEvent()}, {ContentEvent("Half a reply")}};
    stalled.End = Ending::Stall;
    service.SetScript(stalled);

    enum class Work { Reply, ModelList, Keyring, StoreOpening };
    struct Case {
        const char* what;
        Work work;
    };
    const Case cases[] = {
        {"a reply streaming from a service that keeps the stream open", Work::Reply},
        {"the settings dialog fetching the model list from a service that stalls", Work::ModelList},
        {"a keyring that never answers a call", Work::Keyring},
        {"the conversation store waiting for another process's lock", Work::StoreOpening},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path dbFolder = dir / "data/velmora/db";
        app::VelmoraSettings stored;
        stored.ConfigFolder = dir / "config/velmora";
        stored.LogFolder = dir / "state/velmora/logs";
        stored.DbFolder = dbFolder;
        stored.AgentPath = dir / "data/velmora/agents";
        stored.OpenAiApiKey = "sk-test-closing";
        stored.OpenAiBaseUrl = service.BaseUrl();
        WriteFile(dir / "config/velmora/settings.json", app::EncodeSettings(stored));
        WriteFile(dir / "data/velmora/agents/asker.json",
                  R"({"name": "Asker", "globalID": "asker", "enabled": true, "widgets": [)"
                  R"({"type": "chathistory"}, {"type": "chatentry", "primary": true}]})");
        std::map<std::string, std::string> env = {
            {"XDG_CONFIG_HOME", dir / "config"},
            {"XDG_CACHE_HOME", dir / "cache"},
            {"XDG_DATA_HOME", dir / "data"},
            {"XDG_STATE_HOME", dir / "state"},
            {"HOME", dir.path()},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir / "no-bus"},
            {"NO_AT_BRIDGE", "1"}};
        const std::string log = dir / "state/velmora/logs/velmora.log";
        const std::string out = dir / "out.txt";

        // A session bus of the case's own where a Secret Service takes every call and never
        // answers.
        ChildProcess bus, keyring;
        if (c.work == Work::Keyring) {
            const std::string address = "unix:path=" + dir / "bus";
            ASSERT_TRUE(bus.Start({"dbus-daemon", "--session", "--nofork", "--address=" + address},
                                  {}, "/dev/null", dir / "bus-err.txt"));
            ASSERT_TRUE(WaitFor([&] { return fs::exists(dir / "bus"); }));
            env["DBUS_SESSION_BUS_ADDRESS"] = address;
            ASSERT_TRUE(keyring.Start({SILENT_SECRET_SERVICE},
                                      {{"DBUS_SESSION_BUS_ADDRESS", address}}, dir / "keyring.txt",
                                      dir / "keyring-err.txt"));
            ASSERT_TRUE(WaitFor([&] { return ReadAll(dir / "keyring.txt").find("ready") == 0; }))
                << ReadAll(dir / "keyring-err.txt");
        }
        // A store another process is writing to.
        std::unique_ptr<ExclusiveDatabaseLock> dbLock;
        if (c.work == Work::StoreOpening) {
            fs::create_directories(dbFolder);
            ASSERT_FALSE(store::ConversationStore::Open(dbFolder).error);
            dbLock = std::make_unique<ExclusiveDatabaseLock>(dbFolder / store::kDatabaseFileName);
            ASSERT_TRUE(dbLock->Held());
        }

        ChildProcess program;
        ASSERT_TRUE(program.Start({VELMORA_BINARY}, env, out, dir / "err.txt"));
        ASSERT_TRUE(WaitFor([&] { return !WindowId().empty(); }));
        auto activate = [&] { Capture("xdotool windowactivate --sync " + WindowId()); };
        const size_t requestsBefore = service.RequestCount();
        switch (c.work) {
            case Work::Reply:
                // Return on the first tile opens the agent with the focus in its query box.
                ASSERT_TRUE(WaitFor(
                    [&] {
                        activate();
                        Capture("xdotool key Return");
                        return WaitFor(
                            [&] {
                                return ReadAll(dir / "err.txt").find("Selected agent: Asker") !=
                                       std::string::npos;
                            },
                            std::chrono::seconds(1));
                    },
                    std::chrono::seconds(20)))
                    << ReadAll(dir / "err.txt");
                Capture("xdotool type --delay 30 'Tell me more'");
                Capture("xdotool key Return");
                // The first piece has arrived: the reply is streaming.
                ASSERT_TRUE(WaitFor([&] {
                    return ReadAll(out).find("Half a reply") != std::string::npos;
                })) << ReadAll(out);
                break;
            case Work::ModelList:
                ASSERT_TRUE(WaitFor(
                    [&] {
                        activate();
                        Capture("xdotool key ctrl+comma");
                        return service.WaitForRequests(requestsBefore + 1, std::chrono::seconds(1));
                    },
                    std::chrono::seconds(20)));
                ASSERT_EQ(service.Requests().back().Path, "/v1/models");
                break;
            case Work::Keyring:
                // Start-up asks the keyring once the window is up.
                ASSERT_TRUE(WaitFor([&] {
                    return ReadAll(dir / "keyring.txt").find("call ") != std::string::npos;
                })) << ReadAll(dir / "keyring.txt");
                break;
            case Work::StoreOpening:
                // The first sign of use opens the store, which waits for the lock.
                ASSERT_TRUE(WaitFor([&] {
                    MovePointerOver(WindowId());
                    return HasFileOpen(program.Pid(), store::kDatabaseFileName);
                }));
                break;
        }

        const auto closedAt = std::chrono::steady_clock::now();
        ASSERT_EQ(std::system("wmctrl -c VELMORA"), 0);
        const int status = program.Wait(std::chrono::seconds(60));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - closedAt);
        EXPECT_EQ(status, 1) << ReadAll(dir / "err.txt");
        EXPECT_LE(took.count(), 2000) << "ms from the close to the end";
        EXPECT_NE(ReadAll(log).find("Shut down complete."), std::string::npos) << ReadAll(log);

        if (c.work == Work::Reply) {
            // The store was closed on the way out: its write-ahead log was folded into the
            // file and removed. The reply so far was written before.
            EXPECT_FALSE(fs::exists(dbFolder / (std::string(store::kDatabaseFileName) + "-wal")));
            store::OpenResult opened = store::ConversationStore::Open(dbFolder);
            ASSERT_FALSE(opened.error) << *opened.error;
            store::OptionalIdResult latest = opened.store->LatestConversation("asker");
            ASSERT_TRUE(latest.id.has_value());
            std::vector<std::string> texts;
            for (const completion::Chat& chat : opened.store->LoadEntries(*latest.id).chats)
                texts.push_back(chat.From + ": " + chat.FullText);
            EXPECT_EQ(texts,
                      (std::vector<std::string>{"user: Tell me more", "chatbot: Half a reply"}));
        }
    }
}

}  // namespace
