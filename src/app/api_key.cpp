#include "app/api_key.h"

#include <gio/gio.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "app/settings.h"
#include "completion/completion.h"
#include "util/log.h"
#include "util/mainloop.h"

namespace app {

namespace {

using platform::SecretResult;
using platform::SecretStatus;
namespace keyring = platform::keyring;

// One run of the keyring thread: its queue and the cancellable its keyring calls use.
struct KeyringRun {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    GCancellable* cancellable = g_cancellable_new();
    ~KeyringRun() { g_object_unref(cancellable); }
};

// The keyring thread's owner. Never destroyed: a test program may end with the thread still
// waiting for jobs, and its destructor must not meet a joinable thread.
struct KeyringOwner {
    std::mutex lock;
    std::shared_ptr<KeyringRun> run;
    std::thread thread;
};

KeyringOwner& keyringOwner() {
    static KeyringOwner* const owner = new KeyringOwner;
    return *owner;
}

void serveKeyringJobs(std::shared_ptr<KeyringRun> run) {
    // The keyring layer takes the thread's current cancellable for its calls
    // (platform/secret_store.h), so that stopping the thread cuts a call the keyring leaves
    // unanswered.
    g_cancellable_push_current(run->cancellable);
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> guard(run->lock);
            run->wake.wait(guard, [&] { return run->stopping || !run->jobs.empty(); });
            if (run->stopping) break;
            job = std::move(run->jobs.front());
            run->jobs.pop_front();
        }
        job();
    }
    g_cancellable_pop_current(run->cancellable);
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
    KeyringOwner& owner = keyringOwner();
    std::lock_guard<std::mutex> guard(owner.lock);
    if (!owner.run) {
        owner.run = std::make_shared<KeyringRun>();
        owner.thread = std::thread(serveKeyringJobs, owner.run);
    }
    {
        std::lock_guard<std::mutex> runGuard(owner.run->lock);
        owner.run->jobs.push_back(std::move(job));
    }
    owner.run->wake.notify_one();
}

void StopKeyringThread() {
    std::shared_ptr<KeyringRun> run;
    std::thread thread;
    std::deque<std::function<void()>> dropped;
    {
        KeyringOwner& owner = keyringOwner();
        std::lock_guard<std::mutex> guard(owner.lock);
        run = std::move(owner.run);
        thread = std::move(owner.thread);
        if (!run) return;
        std::lock_guard<std::mutex> runGuard(run->lock);
        run->stopping = true;
        dropped.swap(run->jobs);
    }
    g_cancellable_cancel(run->cancellable);
    run->wake.notify_one();
    thread.join();
    // Their callbacks belong to the caller's thread; they go here, not on the keyring thread.
    dropped.clear();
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
        util::ToMainLoop([box = std::move(box)] {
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
        util::ToMainLoop([box = std::move(box), address, key, ok, error = r.Error] {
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
        util::ToMainLoop([box = std::move(box), found = std::move(found)] {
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
