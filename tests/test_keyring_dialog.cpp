// The API key in the system keyring as the user meets it: the settings dialog with real widgets
// against a real gnome-keyring in a D-Bus session of the test's own
// (tests/support/keyring_session.sh), the whole program moving a key out of its settings file,
// and the dialog with no Secret Service at all.
//
// The suites run in different sessions (see tests/keyring.cmake): KeyringDialog.* and
// KeyringProgram.* each in a fresh keyring session, NoSecretService.* without a session bus.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "app/api_key.h"
#include "app/settings.h"
#include "child_process.h"
#include "keyring.h"
#include "output_capture.h"
#include "platform/secret_store.h"
#include "temp_dir.h"
#include "ui/settings_dialog.h"
#include "util/log.h"
#include "util/mainloop.h"
#include "widget_tree.h"
// Last: the X11 headers define names such as Status.
#include "gui_test.h"

using namespace testsupport;
namespace fs = std::filesystem;
namespace keyring = platform::keyring;
using platform::SecretStatus;

namespace {

// The exact texts of keyPlaceLabel; Note compares against them, and a hidden label never matches
// them.
const std::string inKeyring = "Stored in the system keyring";
const std::string inFile = "Stored in settings.json (no keyring available)";
const std::string checking = "Looking for the system keyring…";

// Waits until the keyring thread has done everything asked of it so far, then lets the main
// loop run what it sent back.
void DrainKeyringThread() {
    // Shared so the flag stays alive if the keyring thread runs the marker task after this
    // function has timed out and returned. The marker is queued last, so its flag is set only once
    // the earlier tasks have run.
    auto done = std::make_shared<std::atomic<bool>>(false);
    app::RunOnKeyringThread([done] { *done = true; });
    EXPECT_TRUE(PumpUntil([&] { return done->load(); }, 20000)) << "the keyring thread is stuck";
    Settle();
}

class KeyringDialogTest : public ::testing::Test {
  protected:
    // Every test starts from default settings whose ConfigFolder is the temp dir, so settings.json
    // is written there. The lock is the one Record and SetRecord take.
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lock(app::SettingsLock());
            app::AppSettings = app::VelmoraSettings{};
            app::AppSettings.ConfigFolder = dir.path();
        }
        // Counts every save the dialog asks for before passing it on to
        // app::OnRequestSettingsSave. A test on a key the keyring refused expects two.
        requestSave = [this] {
            ++saves;
            app::OnRequestSettingsSave();
        };
    }
    // Draining afterwards keeps keyring work queued by one test from landing in the next test's
    // settings.
    void TearDown() override {
        for (Gtk::Window* w : Gtk::Window::list_toplevels()) {
            if (w->get_title() == "Settings") w->hide();
        }
        DrainKeyringThread();
    }

    ui::SettingsModal* Open() {
        ui::SettingsModal* modal =
            ui::NewSettingsModal(nullptr, app::AppSettings, sigc::slot<void()>(requestSave));
        EXPECT_TRUE(ShowAndWait(*modal->dialog));
        return modal;
    }
    // Presses "Save" like the user; the modal is gone afterwards.
    void PressSave(ui::SettingsModal* modal) {
        // Finds the button labelled "Save"; if several have that label, the last one found is
        // pressed.
        Gtk::Button* save = nullptr;
        for (Gtk::Button* b : FindAll<Gtk::Button>(*modal->dialog)) {
            if (b->get_label() == "Save") save = b;
        }
        ASSERT_NE(save, nullptr);
        save->clicked();
        Settle();
    }
    static std::string Note(Gtk::Label* label) {
        // Gives "<hidden>" for a label that is not visible or not mapped.
        if (!label->get_visible() || !label->get_mapped()) return "<hidden>";
        return label->get_text();
    }
    // Reads the entry text even while it is masked.
    static std::string KeyShown(ui::SettingsModal* modal) { return modal->apiKeyEntry->get_text(); }

    void SetRecord(const std::string& key, const std::string& address) {
        std::lock_guard<std::mutex> lock(app::SettingsLock());
        app::AppSettings.OpenAiApiKey = key;
        app::AppSettings.OpenAiBaseUrl = address;
    }
    app::VelmoraSettings Record() {
        std::lock_guard<std::mutex> lock(app::SettingsLock());
        return app::AppSettings;
    }
    std::string SettingsFile() const { return dir / "settings.json"; }
    // A true result from DecodeSettings means a failure here, so the expectation is false.
    app::VelmoraSettings FileSettings() const {
        app::VelmoraSettings s;
        EXPECT_FALSE(app::DecodeSettings(ReadAll(SettingsFile()), s));
        return s;
    }
    // Start-up's look at the keyring, done before the dialog opens.
    app::KeyPlace SettleKeyring() { return app::SettleApiKey(&app::SaveSettings); }

    TempDir dir;
    int saves = 0;
    std::function<void()> requestSave;
};

class KeyringDialog : public KeyringDialogTest {
  protected:
    void SetUp() override {
        KeyringDialogTest::SetUp();
        // ASSERT in SetUp skips the test body when the keyring is not there.
        ASSERT_TRUE(keyring::Available()) << "the test session's gnome-keyring does not answer";
    }
};

TEST_F(KeyringDialog, AKeyTypedInTheDialogLandsInTheKeyringAndNotInTheFile) {
    const std::string address = "https://api.openai.com/v1";
    const std::string typed = "sk-typed-into-the-dialog-7c6b5a";
    SetRecord("", address);
    ASSERT_EQ(SettleKeyring(), app::KeyPlace::Keyring);
    fs::create_directories(dir / "logs");
    // The log goes into the temp dir so its contents can be searched for the key at the end.
    util::CreateLog(dir / "logs");

    std::string streams;
    {
        OutputCapture out(STDOUT_FILENO);
        OutputCapture err(STDERR_FILENO);
        ui::SettingsModal* modal = Open();
        EXPECT_EQ(Note(modal->keyPlaceLabel), inKeyring);
        EXPECT_EQ(KeyShown(modal), "");
        modal->apiKeyEntry->set_text(typed);
        PressSave(modal);
        DrainKeyringThread();

        EXPECT_EQ(saves, 1);
        EXPECT_EQ(keyring::Lookup(address).Secret, typed);
        // The whole file text is searched, not just the key member.
        EXPECT_EQ(ReadAll(SettingsFile()).find(typed), std::string::npos)
            << "the file never held the key";
        EXPECT_EQ(FileSettings().OpenAiApiKey, "");
        EXPECT_EQ(FileSettings().OpenAiBaseUrl, address) << "the rest is saved as always";
        EXPECT_EQ(Record().OpenAiApiKey, typed) << "the key is in use at once";

        // A new dialog shows the key, masked, and where it is kept.
        modal = Open();
        EXPECT_EQ(Note(modal->keyPlaceLabel), inKeyring);
        EXPECT_EQ(KeyShown(modal), typed);
        EXPECT_FALSE(modal->apiKeyEntry->get_visibility());

        // Emptied and saved: the address's item goes.
        modal->apiKeyEntry->set_text("");
        PressSave(modal);
        DrainKeyringThread();
        EXPECT_EQ(keyring::Lookup(address).Status, SecretStatus::NotFound);
        EXPECT_EQ(FileSettings().OpenAiApiKey, "");
        // Read inside the block, while both captures are still alive.
        streams = out.Text() + err.Text();
    }
    // The logger is reset before the log file is read.
    util::ResetLoggerForTest();
    const std::string log = ReadAll(dir / "logs/velmora.log");
    EXPECT_NE(log.find("Save button clicked"), std::string::npos) << "the log was written";
    EXPECT_EQ(log.find(typed), std::string::npos) << "the log holds the key";
    EXPECT_EQ(streams.find(typed), std::string::npos) << "the console holds the key";
}

TEST_F(KeyringDialog, ChangingTheAddressLooksUpThatAddressesKey) {
    const std::string openai = "https://api.openai.com/v1";
    const std::string local = "http://127.0.0.1:8080/v1";
    ASSERT_EQ(keyring::Store(openai, "sk-openai").Status, SecretStatus::Ok);
    ASSERT_EQ(keyring::Store(local, "sk-local").Status, SecretStatus::Ok);
    SetRecord("", openai);
    ASSERT_EQ(SettleKeyring(), app::KeyPlace::Keyring);

    ui::SettingsModal* modal = Open();
    EXPECT_EQ(KeyShown(modal), "sk-openai");
    struct Step {
        // A failure message prints only the key's length, never the key.
        std::string address;
        std::string key;  // what the entry shows once the keyring has answered
    };
    const Step steps[] = {
        {local, "sk-local"},
        {"https://no-key.example/v1", ""},
        {openai, "sk-openai"},
    };
    for (const Step& s : steps) {
        modal->baseUrlEntry->set_text(s.address);
        EXPECT_TRUE(PumpUntil([&] { return KeyShown(modal) == s.key; }, 10000))
            << s.address << " shows " << KeyShown(modal).size() << " characters";
    }

    // A key the user typed is never replaced by a lookup.
    modal->apiKeyEntry->set_text("sk-typed");
    modal->baseUrlEntry->set_text(local);
    // The predicate never holds, so this only pumps for the full 700, past the pause before a
    // lookup. The drain then lets any lookup that started come back first.
    PumpUntil([] { return false; }, 700);  // past the pause that starts a lookup
    DrainKeyringThread();
    EXPECT_EQ(KeyShown(modal), "sk-typed");

    // Saved: the typed key becomes the new address's item; the other address keeps its own.
    PressSave(modal);
    DrainKeyringThread();
    EXPECT_EQ(keyring::Lookup(local).Secret, "sk-typed");
    EXPECT_EQ(keyring::Lookup(openai).Secret, "sk-openai");
    EXPECT_EQ(Record().OpenAiBaseUrl, local);
    EXPECT_EQ(FileSettings().OpenAiApiKey, "");
}

TEST_F(KeyringDialog, AnOpenDialogFollowsStartUpsLookAtTheKeyring) {
    const std::string address = "https://api.openai.com/v1";
    ASSERT_EQ(keyring::Store(address, "sk-found-at-start").Status, SecretStatus::Ok);
    SetRecord("", address);
    ui::SettingsModal* untouched = nullptr;
    ui::SettingsModal* typedInto = nullptr;
    {
        // While `hold` is alive both dialogs must still show the checking note and an empty key.
        // The typing happens inside this block, before any answer comes back.
        KeyringThreadHold hold;
        // UpdateSettingsDialogs is the callback that brings dialogs that are already open up to
        // date with the result.
        app::SettleApiKeyInBackground(&ui::UpdateSettingsDialogs);
        untouched = Open();
        typedInto = Open();
        for (ui::SettingsModal* m : {untouched, typedInto}) {
            EXPECT_EQ(Note(m->keyPlaceLabel), checking);
            EXPECT_EQ(KeyShown(m), "");
        }
        typedInto->apiKeyEntry->set_text("sk-typed-meanwhile");
    }
    // Waits until the answer reaches the untouched dialog. The dialog the user typed into gets the
    // new note but keeps the typed key.
    ASSERT_TRUE(PumpUntil([&] { return Note(untouched->keyPlaceLabel) == inKeyring; }, 20000))
        << Note(untouched->keyPlaceLabel);
    EXPECT_EQ(KeyShown(untouched), "sk-found-at-start");
    EXPECT_EQ(Note(typedInto->keyPlaceLabel), inKeyring);
    EXPECT_EQ(KeyShown(typedInto), "sk-typed-meanwhile") << "what the user typed stays";
}

TEST_F(KeyringDialog, AKeyTheKeyringDoesNotTakeIsKeptInTheFile) {
    const std::string address = "https://api.openai.com/v1";
    SetRecord("", address);
    ASSERT_EQ(SettleKeyring(), app::KeyPlace::Keyring);
    // Locked since start-up; its unlock prompt is declined (the session has no display).
    ASSERT_TRUE(LockDefaultKeyring());

    std::string out;
    {
        OutputCapture capture(STDOUT_FILENO);
        ui::SettingsModal* modal = Open();
        modal->apiKeyEntry->set_text("sk-refused-by-the-keyring");
        PressSave(modal);
        DrainKeyringThread();
        out = capture.Text();
    }
    EXPECT_EQ(saves, 2) << "saved once with the member empty, then again with the key";
    EXPECT_EQ(FileSettings().OpenAiApiKey, "sk-refused-by-the-keyring");
    // After the refusal, the place recorded in memory is File, and a new dialog shows the file
    // note and the key.
    EXPECT_EQ(Record().ApiKeyPlace, app::KeyPlace::File);
    EXPECT_NE(out.find("The system keyring did not take the API key"), std::string::npos) << out;
    EXPECT_EQ(out.find("sk-refused-by-the-keyring"), std::string::npos);
    ui::SettingsModal* modal = Open();
    EXPECT_EQ(Note(modal->keyPlaceLabel), inFile);
    EXPECT_EQ(KeyShown(modal), "sk-refused-by-the-keyring");
}

// ---- the whole program ----

class KeyringProgram : public ::testing::Test {
  protected:
    // One window manager for the whole suite. wmctrl, used by RunUntil to close the program, needs
    // an EWMH window manager; this waits until `wmctrl -m` names Openbox.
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

    std::map<std::string, std::string> Env() const {
        // Points every XDG folder and HOME into the temp root, so the program's settings, logs and
        // data all land there.
        return {{"XDG_CONFIG_HOME", root / "config"},
                {"XDG_CACHE_HOME", root / "cache"},
                {"XDG_DATA_HOME", root / "data"},
                {"XDG_STATE_HOME", root / "state"},
                {"HOME", root.path()}};
    }
    std::string SettingsPath() const { return root / "config/velmora/settings.json"; }
    std::string FileKey() const {
        app::VelmoraSettings s;
        // The preset means a file that fails to decode reads as "<unreadable>", never as an empty
        // key.
        s.OpenAiApiKey = "<unreadable>";
        if (app::DecodeSettings(ReadAll(SettingsPath()), s)) return "<unreadable>";
        return s.OpenAiApiKey;
    }
    // Starts the program, waits for its window and what must hold, then closes it.
    void RunUntil(const std::function<bool()>& pred, const std::string& what) {
        // Runs the program once, with output to files under root. It waits for the predicate, then
        // for a visible window of class VELMORA, closes it with wmctrl and expects exit status 1.
        // Both streams are added to `everything`.
        ASSERT_TRUE(program.Start({VELMORA_BINARY}, Env(), root / "out.txt", root / "err.txt"));
        EXPECT_TRUE(WaitFor([&] { return pred(); }, std::chrono::seconds(20)))
            << what << "\n"
            << ReadAll(root / "err.txt");
        ASSERT_TRUE(WaitFor([] {
            return !Capture("xdotool search --onlyvisible --classname VELMORA 2>/dev/null").empty();
        }));
        ASSERT_EQ(std::system("wmctrl -c VELMORA"), 0);
        EXPECT_EQ(program.Wait(std::chrono::seconds(20)), 1);
        everything += ReadAll(root / "out.txt") + ReadAll(root / "err.txt");
    }

    static ChildProcess* windowManager;
    TempDir root;
    ChildProcess program;
    std::string everything;  // the standard streams of every run
};

ChildProcess* KeyringProgram::windowManager = nullptr;

TEST_F(KeyringProgram, TheFilesKeyMovesIntoTheKeyringAndTheNextStartReadsItBack) {
    ASSERT_TRUE(keyring::Available()) << "the test session's gnome-keyring does not answer";
    const std::string key = "sk-program-moves-this-3f2e1d";
    const std::string address = "http://127.0.0.1:9/v1";
    app::VelmoraSettings stored;
    // The folders match the ones under Env's XDG paths, so the program starts with this file and
    // these locations.
    stored.ConfigFolder = root / "config/velmora";
    stored.LogFolder = root / "state/velmora/logs";
    stored.AgentPath = root / "data/velmora/agents";
    stored.OpenAiApiKey = key;
    stored.OpenAiBaseUrl = address;
    stored.OpenAiModel = "kept-model";
    WriteFile(SettingsPath(), app::EncodeSettings(stored));

    // The first start moves the key: the member is emptied while the other members stay.
    RunUntil([&] { return FileKey().empty(); }, "the file's member is emptied");
    EXPECT_EQ(keyring::Lookup(address).Secret, key);
    EXPECT_EQ(FileKey(), "") << "shutdown's save keeps it empty";
    app::VelmoraSettings s;
    EXPECT_FALSE(app::DecodeSettings(ReadAll(SettingsPath()), s));
    EXPECT_EQ(s.OpenAiModel, "kept-model");
    EXPECT_EQ(s.OpenAiBaseUrl, address);

    const std::string logPath = root / "state/velmora/logs/velmora.log";
    // The second start must find the key in the keyring. The log then checked has been written by
    // both starts, which is where the line about the move is expected.
    RunUntil(
        [&] {
            const std::string log = ReadAll(logPath);
            return log.find("read from the system keyring") != std::string::npos;
        },
        "the second start reads the key from the keyring");
    EXPECT_EQ(FileKey(), "");
    const std::string log = ReadAll(logPath);
    EXPECT_NE(log.find("moved from settings.json into the system keyring"), std::string::npos)
        << log;
    // Searches the log together with the streams of both runs.
    EXPECT_EQ((log + everything).find(key), std::string::npos)
        << "the key is never printed or logged";
}

// ---- without any Secret Service ----

using NoSecretService = KeyringDialogTest;

TEST_F(NoSecretService, TheDialogSaysTheFileKeepsTheKeyAndSaveWritesIt) {
    // No session bus in this suite, so settling the key must report the file as its place.
    SetRecord("sk-in-the-file", "https://api.openai.com/v1");
    ASSERT_EQ(SettleKeyring(), app::KeyPlace::File);
    ui::SettingsModal* modal = Open();
    EXPECT_EQ(Note(modal->keyPlaceLabel), inFile);
    EXPECT_EQ(KeyShown(modal), "sk-in-the-file");

    // No keyring to ask: another address leaves the key as it is.
    modal->baseUrlEntry->set_text("http://127.0.0.1:8080/v1");
    // As in the keyring tests, this pumps past the lookup pause. Here no lookup may change the
    // key.
    PumpUntil([] { return false; }, 700);
    DrainKeyringThread();
    EXPECT_EQ(KeyShown(modal), "sk-in-the-file");

    modal->apiKeyEntry->set_text("sk-new-in-the-file");
    PressSave(modal);
    DrainKeyringThread();
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(FileSettings().OpenAiApiKey, "sk-new-in-the-file");
    EXPECT_EQ(Record().ApiKeyPlace, app::KeyPlace::File);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    InitGtk(argc, argv);
    // Marks this thread as the main thread before any test runs.
    util::SetMainThread();
    // What other threads hand to the main loop arrives through its inbox.
    util::MainLoopInbox inbox;
    return RUN_ALL_TESTS();
}
