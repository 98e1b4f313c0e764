// The API key and the system keyring, against a real gnome-keyring in a D-Bus session of the
// test's own (tests/support/keyring_session.sh), and without any Secret Service: the keyring
// layer, the move of a key out of an older settings file, the key of the current address read
// at start, and the key reaching a local service in the Authorization header.
//
// The suites run in different sessions (see tests/keyring.cmake): WithKeyring.* each in a
// fresh keyring session of its own, NoSecretService.* with no session bus at all or with a bus
// address where nothing listens.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "app/api_key.h"
#include "app/settings.h"
#include "completion/completion.h"
#include "fake_service.h"
#include "keyring.h"
#include "output_capture.h"
#include "platform/secret_store.h"
#include "temp_dir.h"
#include "util/log.h"
#include "util/mainloop.h"

using namespace testsupport;
namespace fs = std::filesystem;
namespace keyring = platform::keyring;
using platform::SecretStatus;

namespace {

// Runs the default main context (where the keyring thread's answers arrive) until pred holds.
template <typename Pred>
bool PumpMainContextUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (pred()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Settings as an older version wrote them: the key in the file, no member this version added.
std::string olderSettingsFile(const std::string& key, const std::string& address) {
    return "{\n \"ClientID\": \"older\",\n \"OpenAiApiKey\": \"" + key +
           "\",\n \"OpenAiModel\": \"llama3.1:8b\",\n \"MainWindowW\": 640,\n"
           " \"OpenAiBaseUrl\": \"" +
           address + "\"\n}";
}

class ApiKeyTest : public ::testing::Test {
  protected:
    // Where the keyring thread's answers arrive (the test's thread runs the main context).
    util::MainLoopInbox inbox;

    void SetUp() override {
        std::lock_guard<std::mutex> lock(app::SettingsLock());
        app::AppSettings = app::VelmoraSettings{};
        app::AppSettings.ConfigFolder = dir.path();
    }

    // Reads a settings file over the record, as start-up does.
    void LoadFile(const std::string& text) {
        WriteFile(SettingsFile(), text);
        std::lock_guard<std::mutex> lock(app::SettingsLock());
        ASSERT_FALSE(app::DecodeSettings(text, app::AppSettings));
    }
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
    app::VelmoraSettings FileSettings() const {
        app::VelmoraSettings s;
        EXPECT_FALSE(app::DecodeSettings(ReadAll(SettingsFile()), s));
        return s;
    }
    // What a request the completion worker serves now carries as its Authorization header.
    static std::string AuthorizationSent() {
        FakeService service;
        service.SetScript(StreamScript({"ok"}));
        completion::ServiceSettings current = completion::CurrentService();
        current.BaseUrl = service.BaseUrl();
        completion::SetService(current);
        completion::CompletionRequest request;
        request.Text = "hello";
        request.Callback = [](const completion::Chat&) {};
        completion::ServeRequest(request);
        auto seen = service.Requests();
        if (seen.size() != 1) return "<no request>";
        return seen[0].HasHeader("Authorization") ? seen[0].Header("Authorization")
                                                  : "<no Authorization>";
    }

    TempDir dir;
};

class WithKeyring : public ApiKeyTest {
  protected:
    void SetUp() override {
        ApiKeyTest::SetUp();
        ASSERT_TRUE(keyring::Available()) << "the test session's gnome-keyring does not answer";
    }
};

TEST_F(WithKeyring, EachAddressHasOneLabelledItemThatAStoreReplaces) {
    struct Case {
        std::string address;
        std::string key;
    };
    // Addresses that differ only slightly are different services; keys keep every byte.
    const Case cases[] = {
        {"https://api.openai.com/v1", "sk-openai-1234"},
        {"https://api.openai.com/v1/", "sk-trailing-slash"},
        {"http://127.0.0.1:8080/v1", " spaces at both ends "},
        {"http://[::1]:11434/v1", "ключ-🔑-\"quoted\"\\"},
        {"https://llm.example.com/v1?team=a&b=c", std::string(4096, 'k')},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(keyring::Store(c.address, c.key).Status, SecretStatus::Ok) << c.address;
    }
    for (const Case& c : cases) {
        platform::SecretResult found = keyring::Lookup(c.address);
        EXPECT_EQ(found.Status, SecretStatus::Ok) << c.address;
        EXPECT_EQ(found.Secret, c.key) << c.address;
        std::vector<KeyringItem> items = KeyringItemsFor(c.address);
        ASSERT_EQ(items.size(), 1u) << c.address;
        EXPECT_EQ(items[0].Label, "Velmora API key for " + c.address);
        EXPECT_EQ(items[0].Attributes["address"], c.address);
        EXPECT_EQ(items[0].Attributes["xdg:schema"], "io.github.velmora.Velmora.ApiKey");
    }

    // Storing again replaces the address's item; the others stay as they were.
    ASSERT_EQ(keyring::Store(cases[0].address, "sk-replaced").Status, SecretStatus::Ok);
    EXPECT_EQ(KeyringItemsFor(cases[0].address).size(), 1u);
    EXPECT_EQ(keyring::Lookup(cases[0].address).Secret, "sk-replaced");
    EXPECT_EQ(keyring::Lookup(cases[1].address).Secret, cases[1].key);

    EXPECT_EQ(keyring::Remove(cases[0].address).Status, SecretStatus::Ok);
    EXPECT_EQ(keyring::Lookup(cases[0].address).Status, SecretStatus::NotFound);
    EXPECT_EQ(keyring::Remove(cases[0].address).Status, SecretStatus::NotFound);
    EXPECT_EQ(keyring::Lookup("https://never.stored/v1").Status, SecretStatus::NotFound);
    EXPECT_EQ(keyring::Lookup(cases[1].address).Secret, cases[1].key);
}

TEST_F(WithKeyring, ALockedKeyringTheUserDoesNotUnlockIsToldApartFromNoKey) {
    ASSERT_EQ(keyring::Store("https://api.openai.com/v1", "sk-behind-the-lock").Status,
              SecretStatus::Ok);
    ASSERT_TRUE(LockDefaultKeyring());
    // The unlock prompt cannot show (the session has no display): the user declined.
    platform::SecretResult found = keyring::Lookup("https://api.openai.com/v1");
    EXPECT_EQ(found.Status, SecretStatus::Locked);
    EXPECT_EQ(found.Secret, "");
    EXPECT_EQ(keyring::Lookup("https://other.example/v1").Status, SecretStatus::NotFound);
    platform::SecretResult stored = keyring::Store("https://other.example/v1", "sk-new");
    EXPECT_EQ(stored.Status, SecretStatus::Locked) << stored.Error;
    EXPECT_FALSE(stored.Error.empty());
}

TEST_F(WithKeyring, AKeyInAnOlderSettingsFileMovesIntoTheKeyringBeforeTheFileLosesIt) {
    const std::string key = "sk-older-file-5e4d3c2b1a";
    const std::string address = "https://api.openai.com/v1";
    LoadFile(olderSettingsFile(key, address));
    fs::create_directories(dir / "logs");
    util::CreateLog(dir / "logs");

    int saves = 0;
    std::string keyringAtSave;
    std::string streams;
    app::KeyPlace place;
    {
        OutputCapture out(STDOUT_FILENO);
        OutputCapture err(STDERR_FILENO);
        place = app::SettleApiKey([&] {
            ++saves;
            keyringAtSave = keyring::Lookup(address).Secret;
            app::SaveSettings();
        });
        streams = out.Text() + err.Text();
    }
    EXPECT_EQ(place, app::KeyPlace::Keyring);
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(keyringAtSave, key) << "the keyring held the key before the file was written";
    EXPECT_EQ(keyring::Lookup(address).Secret, key);

    app::VelmoraSettings file = FileSettings();
    EXPECT_EQ(file.OpenAiApiKey, "") << "the file's member is emptied";
    EXPECT_EQ(file.OpenAiModel, "llama3.1:8b") << "the other members are kept";
    EXPECT_EQ(file.OpenAiBaseUrl, address);
    EXPECT_EQ(file.MainWindowW, 640);
    EXPECT_EQ(file.ClientID, "older");
    EXPECT_EQ(Record().OpenAiApiKey, key) << "the key stays in use";
    EXPECT_EQ(Record().ApiKeyPlace, app::KeyPlace::Keyring);

    // Later saves keep the member empty.
    app::SaveSettings();
    EXPECT_EQ(FileSettings().OpenAiApiKey, "");

    // The next start finds the key in the keyring and writes nothing.
    LoadFile(ReadAll(SettingsFile()));
    {
        std::lock_guard<std::mutex> lock(app::SettingsLock());
        app::AppSettings.OpenAiApiKey.clear();
        app::AppSettings.ApiKeyPlace = app::KeyPlace::File;
    }
    saves = 0;
    EXPECT_EQ(app::SettleApiKey([&] { ++saves; }), app::KeyPlace::Keyring);
    EXPECT_EQ(saves, 0);
    EXPECT_EQ(Record().OpenAiApiKey, key);
    util::ResetLoggerForTest();

    const std::string log = ReadAll(dir / "logs/velmora.log");
    EXPECT_NE(log.find("moved from settings.json into the system keyring"), std::string::npos)
        << log;
    EXPECT_NE(log.find("read from the system keyring"), std::string::npos) << log;
    EXPECT_EQ(log.find(key), std::string::npos) << "the log holds the key";
    EXPECT_EQ(streams.find(key), std::string::npos) << "the console holds the key";
}

TEST_F(WithKeyring, ALockedKeyringLeavesTheKeyInTheFileUntouched) {
    const std::string text = olderSettingsFile("sk-stays-in-the-file", "https://api.openai.com/v1");
    LoadFile(text);
    ASSERT_TRUE(LockDefaultKeyring());
    int saves = 0;
    EXPECT_EQ(app::SettleApiKey([&] { ++saves; }), app::KeyPlace::File);
    EXPECT_EQ(saves, 0);
    EXPECT_EQ(ReadAll(SettingsFile()), text) << "the file is not written";
    EXPECT_EQ(Record().OpenAiApiKey, "sk-stays-in-the-file");
    EXPECT_EQ(Record().ApiKeyPlace, app::KeyPlace::File);
    // Saved as today: the key is written.
    app::SaveSettings();
    EXPECT_EQ(FileSettings().OpenAiApiKey, "sk-stays-in-the-file");
    EXPECT_TRUE(KeyringItemsFor("https://api.openai.com/v1").empty());
}

TEST_F(WithKeyring, StartUpReadsTheKeyOfTheCurrentAddress) {
    ASSERT_EQ(keyring::Store("https://api.openai.com/v1", "sk-openai").Status, SecretStatus::Ok);
    ASSERT_EQ(keyring::Store("http://127.0.0.1:8080/v1", "sk-local").Status, SecretStatus::Ok);
    struct Case {
        std::string address;
        std::string key;  // what the record holds afterwards
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080/v1", "sk-local"},
        {"https://api.openai.com/v1", "sk-openai"},
        {"https://no-key.example/v1", ""},
    };
    for (const Case& c : cases) {
        SetRecord("", c.address);
        int saves = 0;
        // An address without a key still leaves the keyring as the place for one.
        EXPECT_EQ(app::SettleApiKey([&] { ++saves; }), app::KeyPlace::Keyring) << c.address;
        EXPECT_EQ(saves, 0) << c.address;
        EXPECT_EQ(Record().OpenAiApiKey, c.key) << c.address;
    }
    EXPECT_TRUE(KeyringItemsFor("https://no-key.example/v1").empty()) << "nothing was stored";
}

TEST_F(WithKeyring, TheKeyFromTheKeyringReachesTheServiceInTheAuthorizationHeader) {
    const std::string address = "http://127.0.0.1:9/v1";
    ASSERT_EQ(keyring::Store(address, "sk-from-the-keyring").Status, SecretStatus::Ok);
    LoadFile(olderSettingsFile("", address));
    app::ApplyServiceSettings();
    // A service on this machine takes requests without a key.
    EXPECT_EQ(AuthorizationSent(), "<no Authorization>")
        << "no key before the keyring has answered";

    // Start-up's road: the keyring thread asks, the main loop hands the key on. The file keeps
    // what it holds while the keyring is being asked.
    bool done = false;
    {
        KeyringThreadHold hold;
        app::SettleApiKeyInBackground([&] {
            app::ApplyServiceSettings();
            done = true;
        });
        EXPECT_EQ(Record().ApiKeyPlace, app::KeyPlace::Checking);
    }
    ASSERT_TRUE(PumpMainContextUntil([&] { return done; }));
    EXPECT_EQ(Record().ApiKeyPlace, app::KeyPlace::Keyring);
    EXPECT_EQ(AuthorizationSent(), "Bearer sk-from-the-keyring");
}

TEST_F(WithKeyring, AKeyInTheFileWhileCheckingIsWrittenUntilTheKeyringHasIt) {
    LoadFile(olderSettingsFile("sk-written-meanwhile", "https://api.openai.com/v1"));
    bool done = false;
    {
        KeyringThreadHold hold;
        app::SettleApiKeyInBackground([&] { done = true; });
        app::SaveSettings();
        EXPECT_EQ(FileSettings().OpenAiApiKey, "sk-written-meanwhile");
    }
    ASSERT_TRUE(PumpMainContextUntil([&] { return done; }));
    EXPECT_EQ(FileSettings().OpenAiApiKey, "");
    EXPECT_EQ(keyring::Lookup("https://api.openai.com/v1").Secret, "sk-written-meanwhile");
}

// ---- without any Secret Service ----

using NoSecretService = ApiKeyTest;

TEST_F(NoSecretService, TheFileKeepsTheKeyAndRequestsCarryIt) {
    EXPECT_FALSE(keyring::Available());
    for (const platform::SecretResult& r :
         {keyring::Store("https://api.openai.com/v1", "sk-nowhere"),
          keyring::Lookup("https://api.openai.com/v1"),
          keyring::Remove("https://api.openai.com/v1")}) {
        EXPECT_EQ(r.Status, SecretStatus::Unavailable);
        EXPECT_FALSE(r.Error.empty());
        EXPECT_EQ(r.Error.find("sk-nowhere"), std::string::npos);
    }

    const std::string text = olderSettingsFile("sk-file-only", "http://127.0.0.1:9/v1");
    LoadFile(text);
    int saves = 0;
    bool done = false;
    app::SettleApiKeyInBackground([&] { done = true; });
    ASSERT_TRUE(PumpMainContextUntil([&] { return done; }));
    EXPECT_EQ(Record().ApiKeyPlace, app::KeyPlace::File);
    EXPECT_EQ(app::SettleApiKey([&] { ++saves; }), app::KeyPlace::File);
    EXPECT_EQ(saves, 0);
    EXPECT_EQ(ReadAll(SettingsFile()), text);
    EXPECT_EQ(Record().OpenAiApiKey, "sk-file-only");
    app::SaveSettings();
    EXPECT_EQ(FileSettings().OpenAiApiKey, "sk-file-only");

    app::ApplyServiceSettings();
    EXPECT_EQ(AuthorizationSent(), "Bearer sk-file-only");
}

}  // namespace
