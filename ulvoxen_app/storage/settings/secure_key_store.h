// SecureKeyStore: the platform's store of small secrets (the Secret Service
// on Linux, platform/secret_service/). Values are secret text held in
// wipeable memory as UTF-8 bytes. The entries stay on this device and are
// readable only after the first unlock of the session; every entry carries
// the application's mark, so the store can list and remove its own entries
// without touching anyone else's.
//
// Absence is only ever an answer of the store itself: read() answers none
// only when the store confirmed that no such entry exists. A store that is
// locked, unreachable or refusing raises SecureKeyStoreUnavailable from
// every operation, so that no caller takes a locked secret for a missing one
// and creates, replaces or erases anything because of it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {

// The store could not answer: locked, unreachable or refusing. The detail
// (the store's own words) goes to the log, never into the message.
class SecureKeyStoreUnavailable : public StateError {
public:
    SecureKeyStoreUnavailable() : StateError(kMessage) {}
    static constexpr const char* kMessage = "Secure key store is unavailable";
};

class SecureKeyStore {
public:
    virtual ~SecureKeyStore() = default;
    // The entry's value, or none when the store answers that it has none.
    virtual QCoro::Task<std::optional<SecretBytes>> read(std::string key) = 0;
    virtual QCoro::Task<void> write(std::string key, SecretBytes value) = 0;
    // Whether an entry exists, even one that cannot be read now.
    virtual QCoro::Task<bool> containsKey(std::string key) = 0;
    // Removes one entry; an absent entry is no error.
    virtual QCoro::Task<void> remove(std::string key) = 0;
    // The names of every entry of this application.
    virtual QCoro::Task<std::vector<std::string>> readAllNames() = 0;
    // Removes every entry of this application.
    virtual QCoro::Task<void> removeAll() = 0;
};

}  // namespace ulvox
