// SecretServiceKeyStore: the secure key store on Linux, the desktop's Secret
// Service (GNOME Keyring, KWallet) through libsecret. Every item is stored
// in the default collection under this application's schema with two
// attributes: "application" (the store's application name) and "key" (the
// entry's name), so the store finds, lists and removes its own items only.
//
// A search that the service answered without an item is the only absence.
// A locked item or collection, a service that cannot be reached, and any
// refusal raise SecureKeyStoreUnavailable; the store never unlocks anything
// itself (that would prompt) and never reads a locked item as missing.
//
// Every call is a blocking D-Bus exchange, run on a pool thread and awaited.
#pragma once

#include <string>

#include "ulvoxen_app/storage/settings/secure_key_store.h"

namespace ulvox {

class SecretServiceKeyStore : public SecureKeyStore {
public:
    static constexpr const char* kSchemaName = "com.ulvoxen.SecureKeyStore";
    static constexpr const char* kDefaultApplication = "ulvoxen";

    // `application` tells this store's items from those of other profiles
    // (tests use a name of their own).
    explicit SecretServiceKeyStore(std::string application = kDefaultApplication);

    QCoro::Task<std::optional<SecretBytes>> read(std::string key) override;
    QCoro::Task<void> write(std::string key, SecretBytes value) override;
    QCoro::Task<bool> containsKey(std::string key) override;
    QCoro::Task<void> remove(std::string key) override;
    QCoro::Task<std::vector<std::string>> readAllNames() override;
    QCoro::Task<void> removeAll() override;

private:
    std::string m_application;
};

}  // namespace ulvox
