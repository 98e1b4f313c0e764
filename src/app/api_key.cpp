#include "app/api_key.h"

#include <glib.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "app/settings.h"
#include "completion/completion.h"
#include "util/log.h"

namespace app {

namespace {

using platform::SecretResult;
using platform::SecretStatus;
namespace keyring = platform::keyring;

// The keyring thread's queue. Like the thread that waits on it, it lives in static storage and
// is never destroyed: the thread may still wait on it while the process runs its exit handlers.
struct KeyringQueue {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool started = false;
};

KeyringQueue& keyringQueue() {
    alignas(KeyringQueue) static unsigned char storage[sizeof(KeyringQueue)];
    static KeyringQueue* queue = std::construct_at(reinterpret_cast<KeyringQueue*>(storage));
    return *queue;
}

[[noreturn]] void serveKeyringJobs() {
    KeyringQueue& q = keyringQueue();
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> guard(q.lock);
            q.wake.wait(guard, [&] { return !q.jobs.empty(); });
            job = std::move(q.jobs.front());
            q.jobs.pop_front();
        }
        job();
    }
}

// What the keyring thread hands to the main loop: a queue under a std::mutex, which
// ThreadSanitizer sees (GLib's main-context lock it does not), and a bare wake-up through an
// idle source that carries no data of ours.
struct MainLoopInbox {
    std::mutex lock;
    std::deque<std::function<void()>> pending;
};

MainLoopInbox& mainLoopInbox() {
    alignas(MainLoopInbox) static unsigned char storage[sizeof(MainLoopInbox)];
    static MainLoopInbox* inbox = std::construct_at(reinterpret_cast<MainLoopInbox*>(storage));
    return *inbox;
}

gboolean runInbox(gpointer) {
    std::deque<std::function<void()>> ready;
    {
        std::lock_guard<std::mutex> guard(mainLoopInbox().lock);
        ready.swap(mainLoopInbox().pending);
    }
    for (std::function<void()>& fn : ready) fn();
    return G_SOURCE_REMOVE;
}

// Runs fn in the main loop, after what was handed over before it. Any thread.
void toMainLoop(std::function<void()> fn) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(mainLoopInbox().lock);
        wake = mainLoopInbox().pending.empty();  // else a wake-up is on its way
        mainLoopInbox().pending.push_back(std::move(fn));
    }
    if (wake) g_idle_add(runInbox, nullptr);
}

// What the main loop is to run once a keyring job is done. The callbacks may hold the user
// interface's slots, which are only ever copied, called and dropped in the main loop: the
// keyring thread holds them only through this box, and hands its one reference on to the main
// loop instead of dropping it.
template <typename Fn>
struct MainLoopBox {
    Fn fn;
};

bool sameKeyAndAddress(const std::string& address, const std::string& key) {
    return AppSettings.OpenAiBaseUrl == address && AppSettings.OpenAiApiKey == key;
}

}  // namespace

void RunOnKeyringThread(std::function<void()> job) {
    KeyringQueue& q = keyringQueue();
    std::lock_guard<std::mutex> guard(q.lock);
    q.jobs.push_back(std::move(job));
    if (!q.started) {
        q.started = true;
        std::thread(serveKeyringJobs).detach();
    }
    q.wake.notify_one();
}

KeyPlace SettleApiKey(const std::function<void()>& save) {
    if (!keyring::Available()) {
        {
            std::lock_guard<std::mutex> lock(SettingsLock());
            AppSettings.ApiKeyPlace = KeyPlace::File;
        }
        util::Log("No system keyring answers; the API key stays in settings.json");
        return KeyPlace::File;
    }
    // A key or address the user saves while the keyring is being asked is settled in its turn;
    // the number of turns is bounded so that a user typing fast cannot keep this going.
    for (int turn = 0; turn < 4; ++turn) {
        std::string address, key;
        {
            std::lock_guard<std::mutex> lock(SettingsLock());
            address = AppSettings.OpenAiBaseUrl;
            key = AppSettings.OpenAiApiKey;
        }
        if (!key.empty()) {
            const SecretResult stored = keyring::Store(address, key);
            const bool ok = stored.Status == SecretStatus::Ok;
            {
                std::lock_guard<std::mutex> lock(SettingsLock());
                if (!sameKeyAndAddress(address, key)) continue;
                AppSettings.ApiKeyPlace = ok ? KeyPlace::Keyring : KeyPlace::File;
            }
            if (!ok) {
                util::Log("The system keyring did not take the API key (" + stored.Error +
                          "); it stays in settings.json");
                return KeyPlace::File;
            }
            // Only now, with the keyring holding it, does the file lose it.
            if (save) save();
            util::Log("The API key was moved from settings.json into the system keyring");
            return KeyPlace::Keyring;
        }

        const SecretResult found = keyring::Lookup(address);
        KeyPlace place = KeyPlace::File;
        {
            std::lock_guard<std::mutex> lock(SettingsLock());
            if (!sameKeyAndAddress(address, key)) continue;
            if (found.Status == SecretStatus::Ok) {
                AppSettings.OpenAiApiKey = found.Secret;
                place = KeyPlace::Keyring;
            } else if (found.Status == SecretStatus::NotFound) {
                place = KeyPlace::Keyring;  // a key entered later goes there
            }
            AppSettings.ApiKeyPlace = place;
        }
        if (found.Status == SecretStatus::Ok) {
            util::Log("The API key was read from the system keyring");
        } else if (place == KeyPlace::File) {
            util::Log("The system keyring could not be read (" + found.Error +
                      "); the API key stays in settings.json");
        }
        return place;
    }
    std::lock_guard<std::mutex> lock(SettingsLock());
    AppSettings.ApiKeyPlace = KeyPlace::File;
    return KeyPlace::File;
}

void SettleApiKeyInBackground(std::function<void()> done) {
    {
        std::lock_guard<std::mutex> lock(SettingsLock());
        AppSettings.ApiKeyPlace = KeyPlace::Checking;
    }
    auto box = std::make_shared<MainLoopBox<std::function<void()>>>();
    box->fn = std::move(done);
    RunOnKeyringThread([box]() mutable {
        SettleApiKey(&SaveSettings);
        toMainLoop([box = std::move(box)] {
            if (box->fn) box->fn();
        });
    });
}

void StoreApiKeyInBackground(std::string address, std::string key, std::function<void()> save,
                             std::function<void()> done) {
    struct Callbacks {
        std::function<void()> save;
        std::function<void()> done;
    };
    auto box = std::make_shared<MainLoopBox<Callbacks>>();
    box->fn = {std::move(save), std::move(done)};
    RunOnKeyringThread([address = std::move(address), key = std::move(key), box]() mutable {
        const SecretResult r =
            key.empty() ? keyring::Remove(address) : keyring::Store(address, key);
        const bool ok =
            r.Status == SecretStatus::Ok || (key.empty() && r.Status == SecretStatus::NotFound);
        toMainLoop([box = std::move(box), address, key, ok, error = r.Error] {
            if (!ok && key.empty()) {
                util::PrintRed("The API key could not be removed from the system keyring: " +
                               error);
            } else if (!ok) {
                bool fallBack = false;
                {
                    std::lock_guard<std::mutex> lock(SettingsLock());
                    fallBack = sameKeyAndAddress(address, key) &&
                               AppSettings.ApiKeyPlace == KeyPlace::Keyring;
                    if (fallBack) AppSettings.ApiKeyPlace = KeyPlace::File;
                }
                if (fallBack) {
                    util::PrintRed("The system keyring did not take the API key (" + error +
                                   "); it is kept in settings.json");
                    if (box->fn.save) box->fn.save();
                }
            }
            if (box->fn.done) box->fn.done();
        });
    });
}

void LookupApiKeyInBackground(std::string address,
                              std::function<void(const platform::SecretResult&)> done) {
    auto box = std::make_shared<MainLoopBox<std::function<void(const SecretResult&)>>>();
    box->fn = std::move(done);
    RunOnKeyringThread([address = std::move(address), box]() mutable {
        SecretResult found = keyring::Lookup(address);
        toMainLoop([box = std::move(box), found = std::move(found)] {
            if (box->fn) box->fn(found);
        });
    });
}

void ApplyServiceSettings() {
    std::lock_guard<std::mutex> lock(SettingsLock());
    completion::SetService(
        {AppSettings.OpenAiApiKey, AppSettings.OpenAiBaseUrl, AppSettings.OpenAiModel});
}

}  // namespace app
