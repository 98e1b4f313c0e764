#pragma once
// The system keyring: a Secret Service on the session bus (GNOME Keyring, KeePassXC, KWallet's
// bridge) reached through libsecret. The API key of each service address is one item of the
// default collection, labelled "Velmora API key for <address>", under the schema
// io.github.velmora.Velmora.ApiKey with the address as its attribute "address".
//
// Every call blocks: it makes D-Bus round trips (each bounded by D-Bus's own time-out), starts
// the service when the bus can start it, and waits for the user while the keyring shows an
// unlock prompt. Call them off the main-loop thread (app::RunOnKeyringThread). Each call can
// be cut short through the calling thread's current GCancellable (g_cancellable_push_current),
// which the keyring thread cancels when it is stopped. Error texts come from libsecret and D-Bus
// and never hold the secret.
#include <string>

namespace platform {

enum class SecretStatus {
    Ok,           // stored, removed, or found (Secret holds it)
    NotFound,     // no item for the address
    Locked,       // the item or the collection stays locked: the user declined to unlock it
    Unavailable,  // no Secret Service answers (no session bus, or nothing serves the name)
    Failed,       // the service answered with an error
};

struct SecretResult {
    SecretStatus Status = SecretStatus::Failed;
    std::string Secret;  // what Lookup found
    std::string Error;   // why, for Locked, Unavailable and Failed
};

namespace keyring {

// The schema's name and the label of an address's item.
inline constexpr const char* SchemaName = "io.github.velmora.Velmora.ApiKey";
std::string LabelFor(const std::string& address);

// True when a Secret Service answers on the session bus and opens a session with us.
bool Available();
// Stores key as the address's item, replacing the one there. A locked collection is unlocked
// first (the keyring asks the user); declined, the result is Locked.
SecretResult Store(const std::string& address, const std::string& key);
// The address's key. A locked item is unlocked first (the keyring asks the user); declined,
// the result is Locked, so that "no key" and "a key the user would not unlock" stay apart.
SecretResult Lookup(const std::string& address);
// Removes the address's item; NotFound when there was none.
SecretResult Remove(const std::string& address);

}  // namespace keyring
}  // namespace platform
