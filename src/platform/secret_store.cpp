/*
 * Stores, finds and removes one secret per address in the Secret Service through libsecret's
 * blocking calls. Each public call first goes through connect, which returns the shared service
 * with a session open or fills in an Unavailable result. It then builds the address's attribute
 * table under one fixed schema. Errors from the calls pass through failure, which sorts them into
 * Locked, Unavailable or Failed. unique_ptr types with matching deleters hold the GLib objects, so
 * an early return releases what was taken.
 */
#include "platform/secret_store.h"

#include <libsecret/secret.h>

#include <memory>

namespace platform::keyring {

namespace {

// Deleters that let unique_ptr release each GLib or libsecret type with its own free or unref
// call.
struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct TableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// The items' schema: one string attribute, the service address.
const SecretSchema* apiKeySchema() {
    // Built once, on first use; the value-initialised struct leaves every later attribute slot
    // empty, which ends the attribute list after "address".
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = SchemaName;
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"address", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// The attributes of the item for `address`, as libsecret's own builder makes them.
TablePtr attributesFor(const std::string& address) {
    // The table owns copies of both the key and the value, and frees them with g_free when the
    // TablePtr drops it.
    GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(table, g_strdup("address"), g_strdup(address.c_str()));
    return TablePtr(table);
}

// What went wrong, as a result: a locked collection or item, a service that is gone, or any
// other answer.
SecretResult failure(ErrorPtr error) {
    SecretResult r;
    r.Status = SecretStatus::Failed;
    // The message is copied into the result before error is released at return.
    r.Error = error ? error->message : "unknown error";
    if (!error) return r;
    // Example: a D-Bus error saying the service name has no owner gives Unavailable, while an
    // error of any domain or code not listed here stays Failed.
    if (g_error_matches(error.get(), SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
        r.Status = SecretStatus::Locked;
    } else if (g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
               g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
               g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED) ||
               g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CLOSED)) {
        r.Status = SecretStatus::Unavailable;
    }
    return r;
}

// The shared connection to the service, with a session open for moving secrets; null and
// the reason when no service answers.
ServicePtr connect(SecretResult& why) {
    GError* raw = nullptr;
    // The wait can be cut short through the GCancellable that the calling thread pushed as
    // current; with none pushed, the call runs without one.
    SecretService* service =
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, g_cancellable_get_current(), &raw);
    ErrorPtr error(raw);
    if (service != nullptr && !error) return ServicePtr(service);
    // A service handed back together with an error is released, and the call counts as finding no
    // service.
    if (service != nullptr) g_object_unref(service);
    why.Status = SecretStatus::Unavailable;
    why.Error = error ? error->message : "no Secret Service";
    return nullptr;
}

}  // namespace

std::string LabelFor(const std::string& address) {
    return "Velmora API key for " + address;
}

bool Available() {
    SecretResult why;
    // The connection taken for the check is released on return.
    return connect(why) != nullptr;
}

SecretResult Store(const std::string& address, const std::string& key) {
    SecretResult r;
    ServicePtr service = connect(r);
    if (!service) return r;
    // The explicit size keeps any bytes after an embedded NUL.
    ValuePtr value(secret_value_new(key.data(), static_cast<gssize>(key.size()), "text/plain"));
    TablePtr attributes = attributesFor(address);
    GError* raw = nullptr;
    const std::string label = LabelFor(address);
    // On a false return, raw holds the error, which failure sorts into Locked, Unavailable or
    // Failed.
    if (!secret_service_store_sync(service.get(), apiKeySchema(), attributes.get(),
                                   SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                                   g_cancellable_get_current(), &raw)) {
        return failure(ErrorPtr(raw));
    }
    r.Status = SecretStatus::Ok;
    return r;
}

SecretResult Lookup(const std::string& address) {
    SecretResult r;
    ServicePtr service = connect(r);
    if (!service) return r;
    TablePtr attributes = attributesFor(address);
    GError* raw = nullptr;
    // Every matching item, locked ones too: those the keyring could not unlock (the user
    // declined) come back still locked, which tells them from "no item".
    const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                      SECRET_SEARCH_LOAD_SECRETS);
    GList* items = secret_service_search_sync(service.get(), apiKeySchema(), attributes.get(),
                                              flags, g_cancellable_get_current(), &raw);
    // The error is judged by raw rather than by items, since an empty list also stands for no
    // match.
    if (raw != nullptr) return failure(ErrorPtr(raw));

    bool sawLocked = false;
    SecretItem* newest = nullptr;
    ValuePtr newestValue;
    for (GList* at = items; at != nullptr; at = at->next) {
        auto* item = static_cast<SecretItem*>(at->data);
        // Items still locked after the unlock attempt give no value; they only count toward a
        // Locked answer.
        if (secret_item_get_locked(item)) {
            sawLocked = true;
            continue;
        }
        // The secret comes back as a reference of our own; it is released when value leaves scope,
        // unless it is moved into newestValue.
        ValuePtr value(secret_item_get_secret(item));
        if (!value) continue;
        // Two collections may each hold one: the one changed last wins.
        if (newest == nullptr ||
            secret_item_get_modified(item) > secret_item_get_modified(newest)) {
            // On a tie in modification time, the item found first stays; the value it replaces is
            // released by the move assignment.
            newest = item;
            newestValue = std::move(value);
        }
    }
    // An unlocked value wins over any number of locked items; Locked is reported only when no
    // value was read, and NotFound when no item gave a value and none was locked.
    if (newestValue) {
        gsize length = 0;
        const gchar* bytes = secret_value_get(newestValue.get(), &length);
        r.Status = SecretStatus::Ok;
        // Assigned with its length, so a secret holding NUL bytes comes back whole.
        r.Secret.assign(bytes, length);
    } else if (sawLocked) {
        r.Status = SecretStatus::Locked;
        r.Error = "the keyring stays locked";
    } else {
        r.Status = SecretStatus::NotFound;
    }
    // Each item in the list is unreferenced here, after the loop has taken the value it needs.
    g_list_free_full(items, g_object_unref);
    return r;
}

SecretResult Remove(const std::string& address) {
    SecretResult r;
    ServicePtr service = connect(r);
    if (!service) return r;
    TablePtr attributes = attributesFor(address);
    GError* raw = nullptr;
    const bool removed = secret_service_clear_sync(service.get(), apiKeySchema(), attributes.get(),
                                                   g_cancellable_get_current(), &raw);
    // A clear that matched nothing returns false with no error; that becomes NotFound rather than
    // a failure.
    if (raw != nullptr) return failure(ErrorPtr(raw));
    r.Status = removed ? SecretStatus::Ok : SecretStatus::NotFound;
    return r;
}

}  // namespace platform::keyring
