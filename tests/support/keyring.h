#pragma once
// Looking at and locking the test session's keyring (tests/support/keyring_session.sh) with
// libsecret directly, apart from the program's own keyring layer.
#include <libsecret/secret.h>

#include <future>
#include <map>
#include <string>
#include <vector>

#include "app/api_key.h"
#include "platform/secret_store.h"

namespace testsupport {

struct KeyringItem {
    std::string Label;
    std::map<std::string, std::string> Attributes;
    bool Locked = false;
};

// Every item of the program's schema whose "address" attribute is address, locked ones too.
inline std::vector<KeyringItem> KeyringItemsFor(const std::string& address) {
    std::vector<KeyringItem> out;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
    if (service == nullptr) return out;
    GHashTable* query = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(query, const_cast<char*>("address"), const_cast<char*>(address.c_str()));
    g_hash_table_insert(query, const_cast<char*>("xdg:schema"),
                        const_cast<char*>(platform::keyring::SchemaName));
    GList* items =
        secret_service_search_sync(service, nullptr, query, SECRET_SEARCH_ALL, nullptr, nullptr);
    for (GList* at = items; at != nullptr; at = at->next) {
        auto* item = static_cast<SecretItem*>(at->data);
        KeyringItem seen;
        gchar* label = secret_item_get_label(item);
        seen.Label = label ? label : "";
        g_free(label);
        GHashTable* attributes = secret_item_get_attributes(item);
        GHashTableIter iter;
        gpointer k = nullptr, v = nullptr;
        g_hash_table_iter_init(&iter, attributes);
        while (g_hash_table_iter_next(&iter, &k, &v))
            seen.Attributes[static_cast<const char*>(k)] = static_cast<const char*>(v);
        g_hash_table_unref(attributes);
        seen.Locked = secret_item_get_locked(item);
        out.push_back(seen);
    }
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(query);
    g_object_unref(service);
    return out;
}

// Locks the default collection, as a screen lock or the user's "Lock" would. The session's
// keyring has no display to ask on, so whatever asks to unlock it later is declined.
inline bool LockDefaultKeyring() {
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
    if (service == nullptr) return false;
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
    bool ok = false;
    if (collection != nullptr) {
        GList* objects = g_list_append(nullptr, collection);
        ok = secret_service_lock_sync(service, objects, nullptr, nullptr, nullptr) == 1;
        g_list_free(objects);
        g_object_unref(collection);
    }
    g_object_unref(service);
    return ok;
}

// Holds the program's keyring thread until Release (or the end of the scope), so that what
// waits behind it can be looked at.
class KeyringThreadHold {
  public:
    KeyringThreadHold() {
        std::shared_future<void> gate = gate_.get_future().share();
        app::RunOnKeyringThread([gate] { gate.wait(); });
    }
    ~KeyringThreadHold() { Release(); }
    KeyringThreadHold(const KeyringThreadHold&) = delete;
    KeyringThreadHold& operator=(const KeyringThreadHold&) = delete;
    void Release() {
        if (!released_) gate_.set_value();
        released_ = true;
    }

  private:
    std::promise<void> gate_;
    bool released_ = false;
};

}  // namespace testsupport
