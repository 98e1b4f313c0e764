// The settings file, the per-user folders and the seeding of the default agents.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <set>

#include "app/settings.h"
#include "output_capture.h"
#include "temp_dir.h"
#include "util/log.h"
#include "util/util.h"

using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

// Fills every field but TaskTypesFolder with a value that tests the writer: a negative coordinate,
// a height beyond the exact range of a double, a key whose characters need escaping and a client
// id in mixed case.
app::VelmoraSettings Sample() {
    app::VelmoraSettings s;
    s.SelectedAgentID = "assistant-1";
    s.ListenAddress = "127.0.0.1";
    s.ClientID = "AbC23";
    s.ConfigFolder = "/home/u/.config/velmora";
    s.LogFolder = "/home/u/.cache/velmora/logs";
    s.DbFolder = "/home/u/.cache/velmora/db";
    s.OpenAiApiKey = "sk-<key>&\"\\\n";
    s.OpenAiModel = "GPT-4";
    s.MainWindowX = -5;
    s.MainWindowY = 40;
    s.MainWindowW = 640;
    // 9007199254740993 is 2^53 + 1, which no double can hold exactly, so the exact digits expected
    // in the written form show the number never passes through floating point.
    s.MainWindowH = 9007199254740993;
    s.AgentPath = "/home/u/.cache/velmora/agents";
    s.OpenAiBaseUrl = "http://127.0.0.1:8080/v1";
    return s;
}

// Compares two records through their encoded text, so every field the encoder writes counts,
// ToolServers included when it is not empty, without needing an equality operator on the record.
bool SameRecord(const app::VelmoraSettings& a, const app::VelmoraSettings& b) {
    return app::EncodeSettings(a) == app::EncodeSettings(b);
}

// The expected text fixes the layout exactly: one space of indent, the fields in this fixed order,
// no trailing newline, and TaskTypesFolder written as an empty string even though Sample never
// sets it.
TEST(SettingsFile, WrittenFormIsExact) {
    const std::string want =
        "{\n"
        " \"SelectedAgentID\": \"assistant-1\",\n"
        " \"ListenAddress\": \"127.0.0.1\",\n"
        " \"ClientID\": \"AbC23\",\n"
        " \"ConfigFolder\": \"/home/u/.config/velmora\",\n"
        " \"TaskTypesFolder\": \"\",\n"
        " \"LogFolder\": \"/home/u/.cache/velmora/logs\",\n"
        " \"DbFolder\": \"/home/u/.cache/velmora/db\",\n"
        " \"OpenAiApiKey\": \"sk-\\u003ckey\\u003e\\u0026\\\"\\\\\\n\",\n"
        " \"OpenAiModel\": \"GPT-4\",\n"
        " \"MainWindowX\": -5,\n"
        " \"MainWindowY\": 40,\n"
        " \"MainWindowW\": 640,\n"
        " \"MainWindowH\": 9007199254740993,\n"
        " \"AgentPath\": \"/home/u/.cache/velmora/agents\",\n"
        " \"OpenAiBaseUrl\": \"http://127.0.0.1:8080/v1\"\n"
        "}";
    EXPECT_EQ(app::EncodeSettings(Sample()), want);
}

TEST(SettingsFile, RoundTripKeepsEveryField) {
    app::VelmoraSettings s = Sample();
    // Multi-byte UTF-8 and a control byte must both survive a write followed by a read.
    s.SelectedAgentID = "ünïcode ✓ \x01";
    app::VelmoraSettings back;
    // DecodeSettings returns a util::Error that converts to false when reading succeeded, so
    // EXPECT_FALSE checks that there was no error.
    EXPECT_FALSE(app::DecodeSettings(app::EncodeSettings(s), back));
    // On a mismatch the decoded record is printed in its written form.
    EXPECT_TRUE(SameRecord(s, back)) << app::EncodeSettings(back);
}

// The answers about agents' tool servers follow the fields as one more member, written only
// when there are any (a file of an earlier version reads as before and is written as before);
// a key keeps every character of the consent key it is, and answers of another type are
// skipped one by one.
TEST(SettingsFile, ToolServerAnswersFollowTheFieldsAndOlderFilesReadAsBefore) {
    app::VelmoraSettings s = Sample();
    // The form without tool server answers, ending in a newline and a closing brace.
    const std::string before = app::EncodeSettings(s);
    s.ToolServers["[\"mcp-consent-1\",\"a<b>\",\"calc\"]"] = true;
    s.ToolServers["[\"mcp-consent-1\",\"z\",\"web\"]"] = false;
    const std::string text = app::EncodeSettings(s);
    // Dropping the last two characters ("\n}") of the older form leaves everything up to the last
    // field's value, which must be unchanged: the answers only add a comma and one member after
    // it.
    EXPECT_EQ(text.substr(0, before.size() - 2), before.substr(0, before.size() - 2));
    // The answers are a nested object indented one more space, one member per answer holding true
    // or false.
    EXPECT_TRUE(text.ends_with(
        "\"http://127.0.0.1:8080/v1\",\n"
        " \"ToolServers\": {\n"
        "  \"[\\\"mcp-consent-1\\\",\\\"a\\u003cb\\u003e\\\",\\\"calc\\\"]\": true,\n"
        "  \"[\\\"mcp-consent-1\\\",\\\"z\\\",\\\"web\\\"]\": false\n"
        " }\n"
        "}"))
        << text;
    app::VelmoraSettings back;
    EXPECT_FALSE(app::DecodeSettings(text, back));
    EXPECT_EQ(back.ToolServers, s.ToolServers);

    app::VelmoraSettings older;
    // A file with no ToolServers member reads to an empty map and re-encodes to the very same
    // text, so the member is left out whenever there are no answers.
    EXPECT_FALSE(app::DecodeSettings(before, older));
    EXPECT_TRUE(older.ToolServers.empty());
    EXPECT_EQ(app::EncodeSettings(older), before);

    app::VelmoraSettings mixed;
    // The member name is matched without regard to case; "yes" and null are not booleans and are
    // dropped one by one with no error, leaving k1 and k3.
    EXPECT_FALSE(app::DecodeSettings(
        R"({"toolservers": {"k1": true, "k2": "yes", "k3": false, "k4": null}})", mixed));
    EXPECT_EQ(mixed.ToolServers, (std::map<std::string, bool>{{"k1", true}, {"k3", false}}));
    app::VelmoraSettings wrong;
    // A whole member of the wrong kind is an error, named in the spelling the file writes, yet
    // members after it, such as OpenAiModel, are still read.
    EXPECT_EQ(app::DecodeSettings(R"({"ToolServers": ["k1"], "OpenAiModel": "m"})", wrong),
              util::Error("wrong type for ToolServers"));
    EXPECT_EQ(wrong.OpenAiModel, "m");
}

TEST(SettingsFile, InvalidUtf8IsReplacedNotThrown) {
    app::VelmoraSettings s;
    // The byte 0xff can never occur in UTF-8.
    s.OpenAiModel = "bad\xff";
    std::string text = app::EncodeSettings(s);
    EXPECT_NE(text.find("\"bad\\ufffd\""), std::string::npos);
    app::VelmoraSettings back;
    EXPECT_FALSE(app::DecodeSettings(text, back));
    // Read back, the escape becomes the three UTF-8 bytes of U+FFFD, so the bad byte is lost but
    // the rest of the text is kept.
    EXPECT_EQ(back.OpenAiModel, "bad\xef\xbf\xbd");
}

TEST(SettingsFile, ReadingRules) {
    // Each case gives the file text, whether an error is expected, and a check run on the record
    // afterwards.
    struct Case {
        const char* name;
        const char* text;
        bool wantError;
        std::function<void(const app::VelmoraSettings&)> check;
    };
    const std::vector<Case> cases = {
        {"keys match without regard to case",
         R"({"openaiapikey": "k1", "MAINWINDOWW": 7, "ShowUI": true})", false,
         [](const auto& s) {
             // ShowUI is no field of the record: an unknown member is skipped without an error,
             // while the case-folded keys are read.
             EXPECT_EQ(s.OpenAiApiKey, "k1");
             EXPECT_EQ(s.MainWindowW, 7);
         }},
        {"an exact key is matched first, later members win",
         R"({"OpenAiModel": "exact", "openaimodel": "folded"})", false,
         [](const auto& s) { EXPECT_EQ(s.OpenAiModel, "folded"); }},
        {"null leaves the field", R"({"OpenAiModel": null, "ListenAddress": null})", false,
         [](const auto& s) {
             // Both members were null, so the values preset by the loop below survive.
             EXPECT_EQ(s.OpenAiModel, "default-model");
             EXPECT_EQ(s.ListenAddress, "127.0.0.1");
         }},
        {"a wrong type leaves that field and takes the others",
         R"({"MainWindowX": "ten", "OpenAiModel": "m", "MainWindowY": 1.5, "MainWindowW": 3})",
         true,
         [](const auto& s) {
             // "ten" and 1.5 are not integers, so X and Y keep their presets 11 and 12 while W
             // takes 3 and OpenAiModel its text.
             EXPECT_EQ(s.MainWindowX, 11);
             EXPECT_EQ(s.MainWindowY, 12);
             EXPECT_EQ(s.MainWindowW, 3);
             EXPECT_EQ(s.OpenAiModel, "m");
         }},
        {"a number for a text is a wrong type", R"({"OpenAiApiKey": 5, "ClientID": "c"})", true,
         [](const auto& s) {
             // The key keeps its empty default, while ClientID after it is still read.
             EXPECT_EQ(s.OpenAiApiKey, "");
             EXPECT_EQ(s.ClientID, "c");
         }},
        {"a stray byte that is not UTF-8 loses nothing",
         "{\"OpenAiModel\": \"caf\xe9\", \"OpenAiApiKey\": \"k2\"}", false,
         [](const auto& s) {
             // 0xe9 alone is not valid UTF-8; it becomes U+FFFD and the member after it is still
             // read.
             EXPECT_EQ(s.OpenAiModel, "caf\xef\xbf\xbd");
             EXPECT_EQ(s.OpenAiApiKey, "k2");
         }},
        {"only the first JSON value counts",
         "{\"OpenAiModel\": \"first\"}\n{\"OpenAiModel\": \"second\"}", false,
         [](const auto& s) { EXPECT_EQ(s.OpenAiModel, "first"); }},
        {"a file that is not JSON changes nothing", R"({"OpenAiModel": "half")", true,
         [](const auto& s) { EXPECT_EQ(s.OpenAiModel, "default-model"); }},
        {"an array is no settings record", R"(["OpenAiModel"])", true,
         [](const auto& s) { EXPECT_EQ(s.OpenAiModel, "default-model"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app::VelmoraSettings s;
        s.ListenAddress = "127.0.0.1";
        s.OpenAiModel = "default-model";
        s.MainWindowX = 11;
        s.MainWindowY = 12;
        // Text after a complete first object is ignored without error, while a truncated object or
        // a top-level array yields an error and leaves every preset as it was, as the last three
        // cases show.
        util::Error err = app::DecodeSettings(c.text, s);
        // The error is an optional text: it converts to true when set, and its message is shown on
        // a mismatch.
        EXPECT_EQ(static_cast<bool>(err), c.wantError) << (err ? *err : "");
        c.check(s);
    }
}

// Only the first misread member is named, in the file's order rather than the written order:
// OpenAiApiKey is written before MainWindowY, yet MainWindowY, met first in the file, is named,
// spelled as the encoder writes it, not as the file has it.
TEST(SettingsFile, ErrorNamesTheFirstMisreadFieldAsTheFileWritesIt) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"mainwindowy": "x", "OpenAiApiKey": 5})", "wrong type for MainWindowY"},
        {R"({"TASKTYPESFOLDER": [], "MainWindowH": 1.5})", "wrong type for TaskTypesFolder"},
        {R"({"OpenAiBaseUrl": true})", "wrong type for OpenAiBaseUrl"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        app::VelmoraSettings s;
        // util::Error compares equal to a std::optional<std::string> holding the same message.
        EXPECT_EQ(app::DecodeSettings(c.text, s), std::optional<std::string>(c.error));
    }
}

TEST(ShortId, Base57OfARandomUuid) {
    std::set<std::string> seen;
    int full = 0;
    for (int i = 0; i < 200; ++i) {
        std::string id = app::NewShortID();
        // The pattern allows the 57 characters left from digits and Latin letters after dropping
        // 0, 1, I, O and l; 22 base-57 digits cover 128 bits, since 57^22 exceeds 2^128.
        EXPECT_TRUE(std::regex_match(id, std::regex("[2-9A-HJ-NP-Za-km-z]{1,22}"))) << id;
        // Shorter ids pass the pattern, but more than 150 of the 200 must have all 22 characters.
        full += id.size() == 22;
        seen.insert(id);
    }
    // All 200 ids must differ.
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_GT(full, 150);
}

// Gives each test a fresh temporary root with a program folder, root/opt/velmora/bin, to seed
// default agents from; the per-user base folders lie under root too.
class FoldersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The logger is reset on both sides of every test so a log file opened by one test is not
        // written to by the next.
        util::ResetLoggerForTest();
        program = root / "opt/velmora/bin";
        fs::create_directories(program);
    }
    void TearDown() override { util::ResetLoggerForTest(); }

    void MakeDefaultAgents(const std::string& folder) {
        // Only assistant.json and assistant.png are expected to be copied; the upper-case
        // extension, the .txt, the .json.bak and the folder named folder.json must all be left
        // behind, as the first test checks.
        WriteFile(folder + "/assistant.json", "{}");
        WriteFile(folder + "/assistant.png", "png");
        WriteFile(folder + "/UPPER.JSON", "{}");
        WriteFile(folder + "/notes.txt", "x");
        WriteFile(folder + "/double.json.bak", "x");
        fs::create_directories(folder + "/folder.json");
    }
    // The per-user base folders, each of its own.
    app::BaseFolders Bases() const {
        // The order is configuration, data, state, cache: the first test finds the config folder
        // under config, logs under state, and the database and agents under data.
        return {root / "config", root / "data", root / "state", root / "cache"};
    }
    std::set<std::string> Names(const std::string& folder) {
        // Lists only the direct entries of the folder; std::filesystem::directory_iterator throws
        // if the folder is missing.
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(folder))
            names.insert(e.path().filename().string());
        return names;
    }

    TempDir root;
    std::string program;
};

TEST_F(FoldersTest, FirstStartCreatesFoldersAndSeedsFromBesideTheProgram) {
    MakeDefaultAgents(program + "/default_agents");
    testsupport::OutputCapture stdoutCapture(STDOUT_FILENO);
    // The call fills AppSettings from the bases, creates the folders and copies the default
    // agents; its copy messages go to stdout.
    app::LoadDefaultSettingsFrom(Bases(), program);
    std::string out = stdoutCapture.Finish();

    const app::VelmoraSettings& s = app::AppSettings;
    EXPECT_EQ(s.ConfigFolder, root / "config/velmora");
    EXPECT_EQ(s.LogFolder, root / "state/velmora/logs");
    EXPECT_EQ(s.DbFolder, root / "data/velmora/db");
    EXPECT_EQ(s.AgentPath, root / "data/velmora/agents");
    EXPECT_EQ(s.ListenAddress, "127.0.0.1");
    EXPECT_EQ(s.OpenAiBaseUrl, "https://api.openai.com/v1");
    // A client id is made on first start; only its presence is checked.
    EXPECT_FALSE(s.ClientID.empty());
    // All four folders named in the record are created on first start.
    for (const auto& f : {s.ConfigFolder, s.LogFolder, s.DbFolder, s.AgentPath})
        EXPECT_TRUE(fs::is_directory(f)) << f;
    // The stored conversations are the owner's alone.
    EXPECT_EQ(fs::status(s.DbFolder).permissions() & fs::perms::all, fs::perms::owner_all);
    // Only the two lower-case files survive the copy; see MakeDefaultAgents.
    EXPECT_EQ(Names(s.AgentPath), (std::set<std::string>{"assistant.json", "assistant.png"}));
    // One line per copied file with its size: "{}" is 2 bytes and "png" 3, in that order.
    EXPECT_EQ(out, "Bytes Written: 2\nBytes Written: 3\n");
}

TEST_F(FoldersTest, AgentsTwoLevelsUpArePreferred) {
    MakeDefaultAgents(program + "/default_agents");
    // root/opt is two levels above the program folder; an agents/agents folder there wins over
    // default_agents beside the program, so only dev.json lands in the agents folder.
    WriteFile(root / "opt/agents/agents/dev.json", "{\"dev\": true}");
    testsupport::OutputCapture stdoutCapture(STDOUT_FILENO);
    app::LoadDefaultSettingsFrom(Bases(), program);
    stdoutCapture.Stop();
    EXPECT_EQ(Names(app::AppSettings.AgentPath), (std::set<std::string>{"dev.json"}));
}

TEST_F(FoldersTest, AnExistingAgentsFolderIsNeverSeededAgain) {
    MakeDefaultAgents(program + "/default_agents");
    // The agents folder exists already, empty.
    fs::create_directories(root / "data/velmora/agents");
    app::LoadDefaultSettingsFrom(Bases(), program);
    // Seeding happens only when the folder is absent, so it stays empty even though default_agents
    // holds files.
    EXPECT_TRUE(Names(app::AppSettings.AgentPath).empty());
}

TEST_F(FoldersTest, NoSourceLeavesTheAgentsFolderMissing) {
    // No default_agents folder exists anywhere.
    testsupport::OutputCapture stderrCapture(STDERR_FILENO);
    app::LoadDefaultSettingsFrom(Bases(), program);
    std::string err = stderrCapture.Finish();
    // With nothing to copy the agents folder is not even created, and the message on stderr names
    // default_agents.
    EXPECT_FALSE(fs::exists(app::AppSettings.AgentPath));
    EXPECT_NE(err.find("default_agents"), std::string::npos) << err;
}

TEST_F(FoldersTest, AnInstalledProgramSeedsFromTheDataFolder) {
    const std::string data = root / "usr/share/velmora";
    MakeDefaultAgents(data + "/default_agents");
    testsupport::OutputCapture stdoutCapture(STDOUT_FILENO);
    // The third argument is the installed data folder; with no default_agents beside the program,
    // the copy comes from there.
    app::LoadDefaultSettingsFrom(Bases(), program, data);
    stdoutCapture.Stop();
    EXPECT_EQ(Names(app::AppSettings.AgentPath),
              (std::set<std::string>{"assistant.json", "assistant.png"}));
}

TEST_F(FoldersTest, DefaultAgentsBesideTheProgramWinOverTheDataFolder) {
    const std::string data = root / "usr/share/velmora";
    MakeDefaultAgents(data + "/default_agents");
    // The program's folder holds only built.json, yet it wins over the data folder's fuller set.
    WriteFile(program + "/default_agents/built.json", "{}");
    testsupport::OutputCapture stdoutCapture(STDOUT_FILENO);
    app::LoadDefaultSettingsFrom(Bases(), program, data);
    stdoutCapture.Stop();
    EXPECT_EQ(Names(app::AppSettings.AgentPath), (std::set<std::string>{"built.json"}));
}

TEST_F(FoldersTest, AMissingDataFolderTooLeavesTheAgentsFolderMissing) {
    testsupport::OutputCapture stderrCapture(STDERR_FILENO);
    // A data folder that does not exist is treated like no source at all.
    app::LoadDefaultSettingsFrom(Bases(), program, root / "nowhere");
    std::string err = stderrCapture.Finish();
    EXPECT_FALSE(fs::exists(app::AppSettings.AgentPath));
    EXPECT_NE(err.find("default_agents"), std::string::npos) << err;
}

TEST(InstalledDataFolder, IsTheConfiguredShareFolder) {
    // The build passes CMAKE_INSTALL_FULL_DATADIR/velmora; an installed program relies on it.
    const std::string data = app::InstalledDataFolder();
    // ASSERT stops the test here, since filename and is_absolute would tell nothing on an empty
    // path.
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(fs::path(data).filename(), "velmora");
    EXPECT_TRUE(fs::path(data).is_absolute()) << data;
}

TEST_F(FoldersTest, EmptyBaseFoldersGiveRelativePaths) {
    // The working folder is switched to root only around the call, so relative folders land under
    // root and later tests see the old working folder again.
    fs::path old = fs::current_path();
    fs::current_path(root.path());
    app::LoadDefaultSettingsFrom({}, program);
    fs::current_path(old);
    // With empty bases the folder names are relative: velmora, velmora/logs and so on.
    EXPECT_EQ(app::AppSettings.ConfigFolder, "velmora");
    EXPECT_EQ(app::AppSettings.LogFolder, "velmora/logs");
    // The database folder was created relative to root, the working folder during the call.
    EXPECT_TRUE(fs::is_directory(root / "velmora/db"));
}

// The state base is /proc and the cache base empty; creating the log folder fails, and the process
// exits with code 1 and a message naming the mkdir that failed.
TEST_F(FoldersTest, AnUncreatableStateFolderEndsTheProcess) {
    // Nobody, root included, can make folders in /proc.
    EXPECT_EXIT(
        app::LoadDefaultSettingsFrom({root / "config", root / "data", "/proc", ""}, program),
        ::testing::ExitedWithCode(1), "mkdir /proc/velmora");
}

class SaveTest : public FoldersTest {
  protected:
    // Each save test starts after a first start, so the config folder exists and path names the
    // settings file in it.
    void SetUp() override {
        FoldersTest::SetUp();
        app::LoadDefaultSettingsFrom(Bases(), program);
        path = app::AppSettings.ConfigFolder + "/settings.json";
    }
    void TearDown() override {
        // The hook is cleared after every test so a test that stops saves cannot affect later
        // ones.
        app::testing::BeforeRename = nullptr;
        FoldersTest::TearDown();
    }
    std::string path;
};

TEST_F(SaveTest, SaveWritesTheRecordOwnerOnly) {
    // The old file is readable by others and holds text that is not a record.
    WriteFile(path, "old");
    ::chmod(path.c_str(), 0644);
    {
        // AppSettings is changed only under SettingsLock; the scope ends before SaveSettings runs.
        std::lock_guard<std::mutex> lock(app::SettingsLock());
        app::AppSettings.OpenAiApiKey = "secret";
    }
    app::SaveSettings();
    EXPECT_EQ(ReadAll(path), app::EncodeSettings(app::AppSettings));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The saved file is readable and writable by its owner alone, even though the old file was
    // 0644.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary or backup file is left beside the settings file.
    EXPECT_EQ(Names(app::AppSettings.ConfigFolder), (std::set<std::string>{"settings.json"}));
}

TEST_F(SaveTest, ASaveStoppedBeforeTheRenameLeavesTheOldFileWhole) {
    // A first full save gives a known good file.
    app::SaveSettings();
    const std::string before = ReadAll(path);
    {
        std::lock_guard<std::mutex> lock(app::SettingsLock());
        app::AppSettings.OpenAiModel = "changed";
    }
    // A hook returning false stops the save at the rename step.
    app::testing::BeforeRename = [] { return false; };
    app::SaveSettings();
    // The old contents are kept in full; the change to OpenAiModel never reaches disk.
    EXPECT_EQ(ReadAll(path), before);
}

TEST_F(SaveTest, AnUnwritableFolderIsLoggedAndChangesNothing) {
    {
        std::lock_guard<std::mutex> lock(app::SettingsLock());
        // Only the record is changed; nothing is created on disk.
        app::AppSettings.ConfigFolder = root / "no/such/folder";
    }
    testsupport::OutputCapture stderrCapture(STDERR_FILENO);
    app::SaveSettings();
    std::string err = stderrCapture.Finish();
    // The failure is only logged; SaveSettings returns normally.
    EXPECT_NE(err.find("Error while writing:"), std::string::npos) << err;
    // The save does not create missing parent folders.
    EXPECT_FALSE(fs::exists(root / "no"));
}

// The per-user folders are looked up once per process, so LoadSettings runs in a child process
// with its own XDG folders.
TEST(LoadSettingsTest, ReadsTheFileOverTheDefaultsAndOpensTheLog) {
    TempDir root;
    app::VelmoraSettings stored = Sample();
    // A log folder other than the default, so the test shows that the file's value is used for the
    // log.
    stored.LogFolder = root / "elsewhere-logs";
    stored.OpenAiModel = "GPT-2";
    fs::create_directories(stored.LogFolder);
    // The file is written before the child starts, at the place XDG_CONFIG_HOME will give.
    WriteFile(root / "config/velmora/settings.json", app::EncodeSettings(stored));
    // The child exits through std::_Exit so no destructor or exit handler can change the code; 3
    // marks a failed check, apart from the code 1 the loader uses for fatal errors, and stderr
    // must show the loading message.
    EXPECT_EXIT(
        {
            ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
            ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
            ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
            ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
            std::string path = app::LoadSettings();
            util::Log("after load");
            bool ok = path == root / "config/velmora/settings.json" &&
                      app::AppSettings.OpenAiModel == "GPT-2" &&
                      app::AppSettings.ClientID == "AbC23" &&
                      ReadAll(stored.LogFolder + "/velmora.log").find("after load") !=
                          std::string::npos &&
                      fs::is_directory(root / "data/velmora/db");
            std::_Exit(ok ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "Loading settings from ");
}

TEST(LoadSettingsTest, WithoutAFileTheDefaultsStayAndNoLogIsOpened) {
    TempDir root;
    // Without a settings file the default log file is never created, and AgentPath keeps its
    // default under data.
    EXPECT_EXIT(
        {
            ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
            ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
            ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
            ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
            app::LoadSettings();
            bool ok = !fs::exists(root / "state/velmora/logs/velmora.log") &&
                      app::AppSettings.AgentPath == root / "data/velmora/agents";
            std::_Exit(ok ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "Loading settings from ");
}

// Runs body in a child process with its own XDG folders under root (the per-user folders are
// looked up once per process); body returns an empty text on success or what went wrong.
void InChild(const TempDir& root, const std::function<std::string()>& body) {
    // The empty pattern matches any stderr, so only the exit code decides; a failure text goes to
    // stderr so it shows in the death test's report, and the child's changes to AppSettings and
    // the environment never reach the test process.
    EXPECT_EXIT(
        {
            ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
            ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
            ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
            ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
            std::string failure = body();
            if (!failure.empty()) std::fprintf(stderr, "CHILD FAILED: %s\n", failure.c_str());
            std::_Exit(failure.empty() ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

std::vector<std::string> BrokenCopies(const std::string& folder) {
    // Every entry but settings.json counts as a kept copy.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name != "settings.json") out.push_back(name);
    }
    return out;
}

TEST(LoadSettingsTest, AFileThatCannotBeReadIsKeptBesideItBeforeASaveReplacesIt) {
    // A syntax error, a field of the wrong type and a top-level array all count as a file that
    // cannot be read.
    const char* texts[] = {
        R"({"OpenAiApiKey":"sk-1",})",                       // one stray comma
        R"({"OpenAiApiKey":"sk-1", "MainWindowX": "ten"})",  // a wrong type
        R"(["sk-1"])",                                       // no settings record
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        TempDir root;
        const std::string folder = root / "config/velmora";
        WriteFile(folder + "/settings.json", text);
        InChild(root, [&]() -> std::string {
            testsupport::OutputCapture console(STDOUT_FILENO);
            app::LoadSettings();
            app::SaveSettings();
            app::SaveSettings();  // one copy, however often the file is saved
            const std::string out = console.Finish();
            std::vector<std::string> copies = BrokenCopies(folder);
            if (copies.size() != 1) return "copies: " + std::to_string(copies.size());
            const std::string copy = folder + "/" + copies[0];
            // The copy's name is settings.json.broken- followed by eight digits, a dash and six
            // digits.
            if (!std::regex_match(copies[0], std::regex(R"(settings\.json\.broken-\d{8}-\d{6})")))
                return "name " + copies[0];
            // The copy holds the file's bytes unchanged.
            if (ReadAll(copy) != text) return "the copy holds something else";
            struct stat st {};
            // The copy is its owner's alone, mode 0600.
            if (::stat(copy.c_str(), &st) != 0 || (st.st_mode & 0777) != 0600) return "mode";
            app::VelmoraSettings saved;
            // The saved file must read without error: the broken text was replaced by a full
            // record.
            if (app::DecodeSettings(ReadAll(folder + "/settings.json"), saved))
                return "the saved file is not whole";
            const std::string line = "The settings file could not be read; it is kept as " + copy;
            // The notice is printed in red (the ANSI sequence ESC [31m) and written to the log in
            // the same words.
            if (out.find(std::string("\x1b[31m") + line) == std::string::npos)
                return "console: " + out;
            const std::string log = ReadAll(root / "state/velmora/logs/velmora.log");
            if (log.find(line) == std::string::npos) return "log: " + log;
            // The key sk-1 from the broken file must appear neither on the console nor in the log.
            if ((out + log).find("sk-1") != std::string::npos) return "the key was shown";
            return "";
        });
    }
}

TEST(LoadSettingsTest, AFileThatCannotBeOpenedIsNeverReplaced) {
    TempDir root;
    const std::string folder = root / "config/velmora";
    fs::create_directories(folder);
    // A link to itself cannot be opened, whoever runs the test (root reads a 0000 file).
    ASSERT_EQ(::symlink("settings.json", (folder + "/settings.json").c_str()), 0);
    InChild(root, [&]() -> std::string {
        testsupport::OutputCapture console(STDOUT_FILENO);
        // The load cannot open the file, so the save that follows must leave it untouched.
        app::LoadSettings();
        app::SaveSettings();
        const std::string out = console.Finish();
        std::error_code ec;
        // The error_code overload keeps is_symlink from throwing.
        if (!fs::is_symlink(folder + "/settings.json", ec)) return "the file was replaced";
        // No broken copy is made of a file that could not be opened.
        if (BrokenCopies(folder).size() != 0) return "a copy was made";
        // The red line names the failed open and the path.
        if (out.find("\x1b[31mThe settings file cannot be read; it will not be replaced: open " +
                     folder + "/settings.json") == std::string::npos)
            return "console: " + out;
        return "";
    });
}

TEST(LoadSettingsTest, ALogFolderThatCannotBeOpenedFallsBackToTheDefault) {
    struct Case {
        const char* what;
        std::string logFolder;
    };
    TempDir root;
    // Three bad log folders: one missing, one under /proc where no folder can be made, and one
    // whose path holds U+FFFD, as a path with a stray byte would after a write and a read.
    const Case cases[] = {
        {"missing", root / "no/such/folder"},
        {"not writable", "/proc/velmora-logs"},
        {"a home path written back as U+FFFD", "/home/caf\xef\xbf\xbd/.cache/velmora/logs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Config and state are cleared for each case so files from the previous child do not
        // count.
        fs::remove_all(root / "config");
        fs::remove_all(root / "state");
        app::VelmoraSettings stored = Sample();
        stored.LogFolder = c.logFolder;
        WriteFile(root / "config/velmora/settings.json", app::EncodeSettings(stored));
        InChild(root, [&]() -> std::string {
            testsupport::OutputCapture console(STDOUT_FILENO);
            app::LoadSettings();
            util::Log("after load");
            const std::string out = console.Finish();
            // The fallback log is the default one under state, and it receives later lines.
            const std::string log = ReadAll(root / "state/velmora/logs/velmora.log");
            if (log.find("after load") == std::string::npos) return "log: " + log;
            const std::string warning =
                "The log folder cannot be used (open " + c.logFolder + "/velmora.log: ";
            if (out.find("\x1b[31m" + warning) == std::string::npos) return "console: " + out;
            if (log.find(warning) == std::string::npos) return "log: " + log;
            // The fallback only affects where this run logs; the record keeps the folder named in
            // the file.
            if (app::AppSettings.LogFolder != c.logFolder) return "the setting was changed";
            return "";
        });
    }

    // Only when the default folder fails too is it fatal.
    fs::remove_all(root / "state");
    fs::create_directories(root / "state/velmora");
    // A regular file named logs sits where the default log folder would go; the settings file of
    // the last case still names the U+FFFD folder, so both the stored and the default folder fail
    // and the child must exit with 1.
    WriteFile(root / "state/velmora/logs", "a file where the folder should be");
    EXPECT_EXIT(
        {
            ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
            ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
            ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
            ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
            app::LoadSettings();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), "open .*/state/velmora/logs/velmora.log");
}

// Left by an earlier version under the cache folder: an agent of the user's and the
// conversation store with its write-ahead files.
// The sample record, its configuration and log folders under root.
app::VelmoraSettings SampleIn(const TempDir& root) {
    app::VelmoraSettings s = Sample();
    s.ConfigFolder = root / "config/velmora";
    s.LogFolder = root / "state/velmora/logs";
    return s;
}

// The log is placed under cache too; the tests below check only where the agents and the database
// end up.
void MakeOldLayout(const TempDir& root) {
    WriteFile(root / "cache/velmora/agents/mine.json", R"({"name": "Mine"})");
    WriteFile(root / "cache/velmora/db/velmora.db", "database");
    WriteFile(root / "cache/velmora/db/velmora.db-wal", "wal");
    WriteFile(root / "cache/velmora/db/velmora.db-shm", "shm");
    WriteFile(root / "cache/velmora/logs/velmora.log", "old log");
}

// The agents and conversations an earlier version kept in the cache folder move to the data
// folder when the settings name the old default places or none, and the settings file then
// names the new ones.
TEST(LoadSettingsTest, TheUsersDataMovesOutOfTheCacheFolder) {
    struct Case {
        const char* what;
        bool settingsFile;  // else: none at all
        // Whether the file names the cache folders or leaves the three folder members out.
        bool namesOldPlaces;
    } cases[] = {
        {"the settings name the old places", true, true},
        {"the settings name no folders", true, false},
        {"no settings file", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir root;
        MakeOldLayout(root);
        const std::string settings = root / "config/velmora/settings.json";
        if (c.settingsFile) {
            app::VelmoraSettings stored = SampleIn(root);
            // In the cases that name no folders, the three members are written empty and then
            // stripped below.
            stored.LogFolder = c.namesOldPlaces ? root / "cache/velmora/logs" : "";
            stored.DbFolder = c.namesOldPlaces ? root / "cache/velmora/db" : "";
            stored.AgentPath = c.namesOldPlaces ? root / "cache/velmora/agents" : "";
            std::string text = app::EncodeSettings(stored);
            // Members left out, as in a file of an earlier version that lacked them.
            if (!c.namesOldPlaces)
                text = std::regex_replace(
                    text, std::regex(R"re( "(LogFolder|DbFolder|AgentPath)": "",\n)re"), "");
            WriteFile(settings, text);
        }
        InChild(root, [&]() -> std::string {
            testsupport::OutputCapture console(STDOUT_FILENO);
            app::LoadSettings();
            const std::string out = console.Finish();
            const std::string agents = root / "data/velmora/agents";
            const std::string db = root / "data/velmora/db";
            // In every case the record ends up with the data and state defaults.
            if (app::AppSettings.AgentPath != agents || app::AppSettings.DbFolder != db ||
                app::AppSettings.LogFolder != root / "state/velmora/logs")
                return "record: " + app::AppSettings.AgentPath + " " + app::AppSettings.DbFolder;
            if (ReadAll(agents + "/mine.json") != R"({"name": "Mine"})") return "agent";
            // Only the user's own agent: the folder was there, so nothing was seeded.
            if (std::distance(fs::directory_iterator(agents), fs::directory_iterator()) != 1)
                return "agents folder holds more";
            // The write-ahead files move with the database.
            if (ReadAll(db + "/velmora.db") != "database" ||
                ReadAll(db + "/velmora.db-wal") != "wal" ||
                ReadAll(db + "/velmora.db-shm") != "shm")
                return "database";
            // The old folders themselves are gone, not only emptied.
            if (fs::exists(root / "cache/velmora/agents") || fs::exists(root / "cache/velmora/db"))
                return "left behind";
            const std::string line = "Moved your agents from " + (root / "cache/velmora/agents") +
                                     " to " + agents + " and your conversations from " +
                                     (root / "cache/velmora/db") + " to " + db;
            // The move is reported on the console in one uncoloured line; a red line would mark a
            // failure.
            if (out.find(line + "\n") == std::string::npos) return "console: " + out;
            if (out.find("\x1b[31m") != std::string::npos) return "a red line: " + out;
            const app::DataMoveNotice notice = app::TakeDataMoveNotice();
            // The same sentence is handed on as the data move notice, marked as not failed.
            if (notice.Text != line || notice.Failed) return "notice: " + notice.Text;
            // With no settings file to begin with, the move must not create one.
            if (!c.settingsFile) return fs::exists(settings) ? "a settings file was made" : "";
            app::VelmoraSettings saved;
            // The rewritten file reads without error and names the new folders.
            if (app::DecodeSettings(ReadAll(settings), saved)) return "settings file";
            if (saved.AgentPath != agents || saved.DbFolder != db ||
                saved.LogFolder != root / "state/velmora/logs")
                return "the settings file names " + saved.AgentPath + " " + saved.DbFolder;
            // The key with its escaped characters must survive the rewrite.
            if (saved.OpenAiApiKey != Sample().OpenAiApiKey) return "the key was lost";
            return "";
        });
    }
}

// Folders set by hand never move, a data folder already there is not overwritten, and a move
// that fails leaves the data where it was, in use, with a red line.
TEST(LoadSettingsTest, DataThatCannotOrMustNotMoveStaysInUseWhereItIs) {
    {
        SCOPED_TRACE("set by hand");
        TempDir root;
        MakeOldLayout(root);
        WriteFile(root / "own/agents/own.json", "{}");
        app::VelmoraSettings stored = SampleIn(root);
        // AgentPath names a folder of the user's own, so it must stay; DbFolder names the old
        // default and so still moves.
        stored.AgentPath = root / "own/agents";
        stored.DbFolder = root / "cache/velmora/db";
        WriteFile(root / "config/velmora/settings.json", app::EncodeSettings(stored));
        InChild(root, [&]() -> std::string {
            testsupport::OutputCapture console(STDOUT_FILENO);
            app::LoadSettings();
            console.Finish();
            if (app::AppSettings.AgentPath != root / "own/agents") return "agents path";
            if (!fs::exists(root / "own/agents/own.json")) return "own agents moved";
            // The old default agents folder is not the one in use: it stays untouched.
            if (!fs::exists(root / "cache/velmora/agents/mine.json")) return "cache agents moved";
            // The database, named at its old default place, moves to data even though the agents
            // folder does not.
            if (app::AppSettings.DbFolder != root / "data/velmora/db") return "db not moved";
            return "";
        });
    }
    {
        SCOPED_TRACE("the data folder is there already");
        TempDir root;
        MakeOldLayout(root);
        // A database already at the new place blocks the move.
        WriteFile(root / "data/velmora/db/velmora.db", "newer");
        app::VelmoraSettings stored = SampleIn(root);
        stored.DbFolder = root / "cache/velmora/db";
        WriteFile(root / "config/velmora/settings.json", app::EncodeSettings(stored));
        InChild(root, [&]() -> std::string {
            testsupport::OutputCapture console(STDOUT_FILENO);
            app::LoadSettings();
            console.Finish();
            // The record keeps the cache folder, so the old database stays in use.
            if (app::AppSettings.DbFolder != root / "cache/velmora/db") return "db path";
            if (ReadAll(root / "data/velmora/db/velmora.db") != "newer") return "overwritten";
            if (ReadAll(root / "cache/velmora/db/velmora.db") != "database") return "old db";
            return "";
        });
    }
    {
        SCOPED_TRACE("the move fails");
        TempDir root;
        MakeOldLayout(root);
        app::VelmoraSettings stored = SampleIn(root);
        stored.DbFolder = root / "cache/velmora/db";
        stored.AgentPath = root / "cache/velmora/agents";
        WriteFile(root / "config/velmora/settings.json", app::EncodeSettings(stored));
        const std::string before = ReadAll(root / "config/velmora/settings.json");
        InChild(root, [&]() -> std::string {
            // Nobody, root included, can make folders in /proc.
            ::setenv("XDG_DATA_HOME", "/proc/velmora-test-data", 1);
            testsupport::OutputCapture console(STDOUT_FILENO);
            // XDG_DATA_HOME is set again in the child, after InChild's own setting and before the
            // first lookup, so the new data folder lies under /proc.
            app::LoadSettings();
            const std::string out = console.Finish();
            // After the failed move the record still names the cache folders.
            if (app::AppSettings.AgentPath != root / "cache/velmora/agents" ||
                app::AppSettings.DbFolder != root / "cache/velmora/db")
                return "record: " + app::AppSettings.AgentPath;
            if (ReadAll(root / "cache/velmora/db/velmora.db-wal") != "wal") return "db";
            if (ReadAll(root / "cache/velmora/agents/mine.json").empty()) return "agent";
            // The red line names the target, the failed create of its parent and the reason, then
            // says where the data stay.
            const std::string red =
                "\x1b[31mYour agents could not be moved to "
                "/proc/velmora-test-data/velmora/agents (create "
                "/proc/velmora-test-data/velmora: ";
            if (out.find(red) == std::string::npos) return "console: " + out;
            if (out.find("they stay in " + (root / "cache/velmora/db")) == std::string::npos)
                return "console: " + out;
            // The notice is marked as failed.
            if (!app::TakeDataMoveNotice().Failed) return "notice";
            // Nothing is written back to the settings file.
            if (ReadAll(root / "config/velmora/settings.json") != before)
                return "the settings file was changed";
            return "";
        });
    }
}

TEST(LoadSettingsTest, TheConfigFolderAndTheLogAreTheOwnersAlone) {
    TempDir root;
    // Left by an earlier version: a readable folder and log.
    fs::create_directories(root / "config/velmora");
    ::chmod((root / "config/velmora").c_str(), 0755);
    app::VelmoraSettings stored = Sample();
    stored.LogFolder = root / "state/velmora/logs";
    WriteFile(root / "config/velmora/settings.json", app::EncodeSettings(stored));
    InChild(root, [&]() -> std::string {
        app::LoadSettings();
        // A line is logged so the log file exists when its mode is checked.
        util::Log("a query");
        struct stat st {};
        if (::stat((root / "config/velmora").c_str(), &st) != 0 || (st.st_mode & 0777) != 0700)
            return "config folder mode";
        // The log file is created with mode 0600.
        if (::stat((root / "state/velmora/logs/velmora.log").c_str(), &st) != 0 ||
            (st.st_mode & 0777) != 0600)
            return "log mode";
        return "";
    });

    TempDir fresh;
    // A config folder made fresh by LoadDefaultSettings is 0700 too.
    InChild(fresh, [&]() -> std::string {
        app::LoadDefaultSettings();
        struct stat st {};
        if (::stat((fresh / "config/velmora").c_str(), &st) != 0 || (st.st_mode & 0777) != 0700)
            return "a new config folder's mode";
        return "";
    });
}

}  // namespace
