// The secrets of offline delivery (the private key of the device's
// deferred-prekey scope and per-message and per-file secrets), each kept
// under a name in a 73-byte wrapped slot file that the native shell stores
// ("storeDeferredPrekeyFile" and its siblings on "com.ulvoxen/native_utils"),
// wrapped under a key in the secure store
// ("ulvox_deferred_prekey_wrapping_key_v1"). A slot is the SHA-256 of the
// name's label, so names never leave this class, and the label is the
// associated data, so a file copied into another slot does not open.
//
// verifyAvailability makes the store usable and answers the scope
// fingerprint. Slot files that no key can unwrap are dropped only when the
// secure store confirms that the wrapping key is absent: a locked or
// unreachable store fails and erases nothing, so the secrets of offline
// delivery survive a locked keyring.
#pragma once

#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"

namespace ulvox {

class SecureKeyStore;

// What offline delivery needs of its secret storage.
class DeferredPrekeyStorage {
public:
    virtual ~DeferredPrekeyStorage() = default;
    virtual QCoro::Task<void> storeSecret(std::string name, SecretBytes secret) = 0;
    // None when no secret of that name is stored.
    virtual QCoro::Task<std::optional<SecretBytes>> readSecret(std::string name) = 0;
    virtual QCoro::Task<void> remove(std::string name) = 0;
    // Makes the storage usable; answers the fingerprint of the scope key.
    virtual QCoro::Task<std::string> verifyAvailability() = 0;
};

class AppleDeferredPrekeyVault : public DeferredPrekeyStorage {
public:
    static constexpr const char* kWrappingKeyEntry = "ulvox_deferred_prekey_wrapping_key_v1";
    static constexpr const char* kLabelPrefix = "ulvox/private/deferred-prekey-storage/v1:";
    static constexpr const char* kScopeName = "scope";

    AppleDeferredPrekeyVault(MethodChannel nativeUtils, SecureKeyStore& store)
        : m_nativeUtils(std::move(nativeUtils)), m_store(&store) {}

    // FormatError "Invalid vault key" unless the secret is 32 bytes; StateError
    // "Deferred wrapping key unavailable" without a wrapping key.
    QCoro::Task<void> storeSecret(std::string name, SecretBytes secret) override;
    // FormatError "Invalid stored prekey" for a file of another size or
    // version; AuthenticationError for one that does not open.
    QCoro::Task<std::optional<SecretBytes>> readSecret(std::string name) override;
    QCoro::Task<void> remove(std::string name) override;
    // StateError "Deferred key storage unavailable" when the native side
    // answers nothing; the secure store's failures pass unchanged.
    QCoro::Task<std::string> verifyAvailability() override;

    // Erases every slot file.
    static QCoro::Task<void> eraseFiles(MethodChannel nativeUtils);

    // The slot of a name: the lower-case hexadecimal SHA-256 of its label.
    static std::string slotOf(const std::string& name);

private:
    QCoro::Task<SecretBytes> readWrappingKey(bool create) const;

    MethodChannel m_nativeUtils;
    SecureKeyStore* m_store;
};

}  // namespace ulvox
