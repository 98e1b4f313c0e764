#pragma once
// The API key and the system keyring. When a Secret Service answers, the key of each service
// address is kept there (platform/secret_store.h) and settings.json's member stays empty;
// without one, or when the keyring stays locked because the user declined to unlock it, the
// file holds the key as it always has. The record's OpenAiApiKey is always the key in use for
// OpenAiBaseUrl; its ApiKeyPlace says where that key is kept.
//
// Keyring calls block (D-Bus round trips, unlock prompts that wait for the user), so they run on
// a thread of their own, one after another in the order asked. What the user interface needs
// from them comes back through the main loop's inbox (util/mainloop.h); the main loop never
// waits for the keyring.
#include <functional>
#include <string>

#include "app/settings_record.h"
#include "platform/secret_store.h"

namespace app {

// Runs job on the keyring thread (started on first use), after the jobs queued before it.
void RunOnKeyringThread(std::function<void()> job);
// Stops the keyring thread and joins it: a keyring call under way is cancelled, jobs still
// queued are dropped on the calling thread without being run. What the stopped jobs hand to the
// main loop waits in its inbox. A later RunOnKeyringThread starts a new thread.
void StopKeyringThread();

// Start-up's look at the keyring. Blocks: the keyring thread runs it (tests call it directly).
// - No Secret Service: the place becomes File; the file is used as it is.
// - A key in the file: it is stored in the keyring as the address's item; only once the
//   keyring has confirmed does the place become Keyring and save run, which writes the file
//   with the member empty. A refused store (the keyring stays locked, an error) leaves the
//   record and the file as they are, with the place File.
// - No key in the file: the keyring's key for the address, if it has one, becomes the
//   record's key (the file is not written).
// The record is only changed while the user has not saved another key or address meanwhile;
// a newer key is settled in its turn. Returns the place it left.
KeyPlace SettleApiKey(const std::function<void()>& save);

// Marks the record's place Checking and runs SettleApiKey(SaveSettings) on the keyring thread;
// done runs in the main loop afterwards.
void SettleApiKeyInBackground(std::function<void()> done);

// Keeps a key the user has saved for address (already the record's key, with the place
// Keyring) in the keyring; an empty key removes the address's item. When the keyring does not
// take the key, a red line says so, the place falls back to File and save runs, so that the
// file holds the key. done runs in the main loop afterwards, in either case.
void StoreApiKeyInBackground(std::string address, std::string key, std::function<void()> save,
                             std::function<void()> done);

// Looks up the keyring's key for address; done gets the result in the main loop.
void LookupApiKeyInBackground(std::string address,
                              std::function<void(const platform::SecretResult&)> done);

// Hands the record's key, address and model to the completion worker.
void ApplyServiceSettings();

}  // namespace app
