// The secure key store over libsecret.
#include "ulvoxen_app/platform/secret_service/secret_service_key_store.h"

#include <libsecret/secret.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/kernel/platform/background_work.h"

namespace ulvox {
namespace {

// With SECRET_SCHEMA_NONE the schema name takes part in matching, so changing the name would put
// entries already stored out of reach. The null name ends the attribute list. The schema is static
// because calls pass it by address.
const SecretSchema& secretStoreSchema() {
    static const SecretSchema schema = {
        SecretServiceKeyStore::kSchemaName,
        SECRET_SCHEMA_NONE,
        {
            {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return schema;
}

// Owners of the GLib objects one call uses.
struct SecretStoreUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using SecretServicePtr = std::unique_ptr<SecretService, SecretStoreUnref>;
using SecretCollectionPtr = std::unique_ptr<SecretCollection, SecretStoreUnref>;

// A GHashTable is no GObject and must not go to g_object_unref; SecretValue below has its own
// release function for the same reason.
struct SecretStoreHashUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using SecretAttributes = std::unique_ptr<GHashTable, SecretStoreHashUnref>;

struct SecretStoreValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretStoreValueUnref>;

// The items a search answered, released with the list.
class SecretItems {
public:
    // Takes over the list and the reference held on each item; copying is forbidden because two
    // owners would release them twice.
    explicit SecretItems(GList* items) : m_items(items) {}
    SecretItems(const SecretItems&) = delete;
    SecretItems& operator=(const SecretItems&) = delete;
    ~SecretItems() { g_list_free_full(m_items, g_object_unref); }

    // GLib's empty list is the null pointer.
    bool empty() const { return m_items == nullptr; }
    template <typename Visit>
    void each(Visit visit) const {
        // A visitor can end the walk early only by throwing; the destructor then still releases
        // the whole list.
        for (GList* node = m_items; node != nullptr; node = node->next) visit(static_cast<SecretItem*>(node->data));
    }

private:
    GList* m_items;
};

// Every failure of the service is unavailability; its own words go to the
// log only.
[[noreturn]] void secretStoreRefused(const char* operation, GError* error) {
    // The message belongs to the error, so it is logged before the error is freed. This function
    // takes ownership, and callers must not touch the error afterwards.
    qCWarning(lcPlatform) << "secret service" << operation << "failed:" << (error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
    throw SecureKeyStoreUnavailable();
}

// Runs one job of the store on its pool thread inside a main context of its
// own, pushed as the thread's default for the whole job and drained on the
// thread before the job ends. GDBus and libsecret hand their callbacks (the
// replies' and the proxies' last references among them) to the context that
// was the thread's default when the call began; without one of its own that
// is the global default context, which only the main thread runs, and not
// necessarily before the process ends, so what they hold was left behind.
template <typename Job>
auto inOwnMainContext(Job job) {
    struct OwnMainContext {
        GMainContext* context = g_main_context_new();
        OwnMainContext() { g_main_context_push_thread_default(context); }
        OwnMainContext(const OwnMainContext&) = delete;
        OwnMainContext& operator=(const OwnMainContext&) = delete;
        ~OwnMainContext() {
            // FALSE keeps the iteration from blocking: the loop ends as soon as nothing is ready.
            // It has to run before the pop, while this context is still the thread's default.
            while (g_main_context_iteration(context, FALSE)) {
            }
            g_main_context_pop_thread_default(context);
            g_main_context_unref(context);
        }
    };
    // The job's own locals, such as the service and the items, are released inside job(), before
    // this object's destructor drains what their release queued. The same order holds when the job
    // throws.
    const OwnMainContext own;
    return job();
}

SecretServicePtr connectSecretService() {
    GError* error = nullptr;
    // Blocks the calling thread, so it belongs inside a background job. Opening the session here
    // prepares the transfer of secrets for the calls that follow.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (service == nullptr) secretStoreRefused("connect", error);
    return SecretServicePtr(service);
}

// A null key leaves the "key" attribute out, which widens the search from one entry to all entries
// of the application. The table frees names and values with g_free, so each must be a g_strdup
// copy.
SecretAttributes secretStoreAttributes(const std::string& application, const std::string* key) {
    SecretAttributes attributes(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(attributes.get(), g_strdup("application"), g_strdup(application.c_str()));
    if (key != nullptr) g_hash_table_insert(attributes.get(), g_strdup("key"), g_strdup(key->c_str()));
    return attributes;
}

// Unlocked items come with their secrets; locked ones never get unlocked here.
SecretItems searchSecretItems(SecretService* service, const SecretAttributes& attributes, bool loadSecrets) {
    GError* error = nullptr;
    // Without SECRET_SEARCH_ALL the service would answer one match only, and a removal could leave
    // others behind.
    const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL |
                                                      (loadSecrets ? SECRET_SEARCH_LOAD_SECRETS : SECRET_SEARCH_NONE));
    GList* items = secret_service_search_sync(service, &secretStoreSchema(), attributes.get(), flags, nullptr, &error);
    // A null list without an error simply means no match, so the error alone decides whether the
    // search failed.
    if (error != nullptr) secretStoreRefused("search", error);
    return SecretItems(items);
}

// One locked item refuses the whole operation, even when others are unlocked; an empty list
// passes.
void requireUnlocked(const SecretItems& items) {
    items.each([](SecretItem* item) {
        if (secret_item_get_locked(item)) {
            qCWarning(lcPlatform) << "secret service item is locked";
            throw SecureKeyStoreUnavailable();
        }
    });
}

void deleteSecretItems(const SecretItems& items) {
    // All items are checked before the first is deleted, so a locked one stops the operation while
    // everything is still there. With no items nothing happens, and removing an absent key
    // succeeds.
    requireUnlocked(items);
    items.each([](SecretItem* item) {
        GError* error = nullptr;
        if (!secret_item_delete_sync(item, nullptr, &error)) secretStoreRefused("delete", error);
    });
}

std::optional<SecretBytes> readSecretItem(const std::string& application, const std::string& key) {
    const auto service = connectSecretService();
    const auto items = searchSecretItems(service.get(), secretStoreAttributes(application, &key), true);
    // Absence is settled before the lock check: none means that no item matches, while a locked
    // match throws.
    if (items.empty()) return std::nullopt;
    requireUnlocked(items);
    std::optional<SecretBytes> found;
    items.each([&found](SecretItem* item) {
        // The first item supplies the result; each() cannot stop, so the remaining ones are passed
        // over.
        if (found) return;
        SecretValuePtr value(secret_item_get_secret(item));
        // An unlocked item whose secret did not come is a refusal, not absence.
        if (!value) throw SecureKeyStoreUnavailable();
        gsize length = 0;
        // The bytes belong to `value` and are valid only while it lives. The length comes
        // separately, so a secret may contain zero bytes.
        const gchar* bytes = secret_value_get(value.get(), &length);
        found.emplace(ByteView(reinterpret_cast<const std::uint8_t*>(bytes), length));
    });
    return found;
}

void writeSecretItem(const std::string& application, const std::string& key, const SecretBytes& secret) {
    const auto service = connectSecretService();
    GError* error = nullptr;
    // Writing into a locked or missing default collection would ask the user
    // through a prompt; the store refuses instead.
    SecretCollectionPtr collection(secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, nullptr, &error));
    if (error != nullptr) secretStoreRefused("open collection", error);
    // A null collection without an error means that no collection has the default alias.
    if (!collection || secret_collection_get_locked(collection.get())) {
        qCWarning(lcPlatform) << "secret service default collection is locked or missing";
        throw SecureKeyStoreUnavailable();
    }
    const auto attributes = secretStoreAttributes(application, &key);
    // The size is passed explicitly because a negative length would make libsecret stop at the
    // first zero byte.
    SecretValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                          static_cast<gssize>(secret.size()), "text/plain"));
    const std::string label = application + " " + key;
    // With SECRET_ITEM_CREATE_REPLACE an item with the same attributes is overwritten, so writing
    // a key twice leaves one item. Lookups go by the attributes; the label, "app k" for
    // application "app" and key "k", is only for display.
    SecretItem* item = secret_item_create_sync(collection.get(), &secretStoreSchema(), attributes.get(), label.c_str(),
                                               value.get(), SECRET_ITEM_CREATE_REPLACE, nullptr, &error);
    if (item == nullptr) secretStoreRefused("write", error);
    // Drops the local reference only; the stored item stays.
    g_object_unref(item);
}

std::vector<std::string> readSecretNames(const std::string& application) {
    const auto service = connectSecretService();
    // Attributes can be read from locked items too, so there is no lock check and no secret is
    // loaded: a listed name may still be refused by read().
    const auto items = searchSecretItems(service.get(), secretStoreAttributes(application, nullptr), false);
    std::vector<std::string> names;
    items.each([&names](SecretItem* item) {
        SecretAttributes attributes(secret_item_get_attributes(item));
        const auto* name = static_cast<const gchar*>(g_hash_table_lookup(attributes.get(), "key"));
        // An item without the attribute is listed as an empty name, so the list has one element
        // for each item found.
        names.emplace_back(name != nullptr ? name : "");
    });
    return names;
}

}  // namespace

SecretServiceKeyStore::SecretServiceKeyStore(std::string application) : m_application(std::move(application)) {}

QCoro::Task<std::optional<SecretBytes>> SecretServiceKeyStore::read(std::string key) {
    // The job holds copies of the application name and the key instead of `this`, so it does not
    // depend on the store while it runs on the pool thread.
    auto job = runInBackgroundFor("secret store read", [application = m_application, key = std::move(key)] {
        // Capturing by reference is fine here because inOwnMainContext() runs the inner job before
        // it returns.
        return inOwnMainContext([&] { return readSecretItem(application, key); });
    });
    std::optional<SecretBytes> value = co_await job;
    co_return value;
}

QCoro::Task<void> SecretServiceKeyStore::write(std::string key, SecretBytes value) {
    // The shared pointer lets the job be copied without making further copies of the secret
    // itself.
    auto secret = std::make_shared<SecretBytes>(std::move(value));
    auto job = runInBackground("secret store write", [application = m_application, key = std::move(key), secret] {
        inOwnMainContext([&] { writeSecretItem(application, key, *secret); });
    });
    co_await job;
}

QCoro::Task<bool> SecretServiceKeyStore::containsKey(std::string key) {
    auto job = runInBackgroundFor("secret store lookup", [application = m_application, key = std::move(key)] {
        return inOwnMainContext([&] {
            const auto service = connectSecretService();
            // Needs no secret and does not check for locks: a locked item counts as present,
            // although read() would throw for it.
            return !searchSecretItems(service.get(), secretStoreAttributes(application, &key), false).empty();
        });
    });
    const bool found = co_await job;
    co_return found;
}

QCoro::Task<void> SecretServiceKeyStore::remove(std::string key) {
    auto job = runInBackground("secret store remove", [application = m_application, key = std::move(key)] {
        inOwnMainContext([&] {
            const auto service = connectSecretService();
            // The search result is a temporary that lives until the end of this statement, so the
            // items stay valid throughout the deletion.
            deleteSecretItems(searchSecretItems(service.get(), secretStoreAttributes(application, &key), false));
        });
    });
    co_await job;
}

QCoro::Task<std::vector<std::string>> SecretServiceKeyStore::readAllNames() {
    auto job = runInBackgroundFor("secret store list", [application = m_application] {
        return inOwnMainContext([&] { return readSecretNames(application); });
    });
    auto names = co_await job;
    co_return names;
}

QCoro::Task<void> SecretServiceKeyStore::removeAll() {
    auto job = runInBackground("secret store clear", [application = m_application] {
        inOwnMainContext([&] {
            const auto service = connectSecretService();
            // The null key selects every item of this application under the schema; entries of
            // other applications do not match.
            deleteSecretItems(searchSecretItems(service.get(), secretStoreAttributes(application, nullptr), false));
        });
    });
    co_await job;
}

}  // namespace ulvox
