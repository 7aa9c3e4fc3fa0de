// The deferred-prekey vault.
#include "ulvoxen_app/storage/keys/deferred_prekey_vault.h"

#include <QCoroTask>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/storage/keys/wrapped_secret.h"
#include "ulvoxen_app/storage/settings/secure_key_store.h"

namespace ulvox {
namespace {

// Keeps named 32-byte secrets as wrapped files on the native side, under one wrapping key held in
// the secure store. Only verifyAvailability creates that key; storing a secret, or opening a file
// that exists, throws while it is absent. A name becomes a label with two uses: its hash addresses
// the file, and the label itself is bound into the encryption.
constexpr const char* kDeferredWrappingKeyUnavailable = "Deferred wrapping key unavailable";

// The name "scope" gives "ulvox/private/deferred-prekey-storage/v1:scope". A changed prefix would
// move every slot and leave the existing files unopenable.
std::string deferredSlotLabel(const std::string& name) { return AppleDeferredPrekeyVault::kLabelPrefix + name; }

Value deferredSlotArguments(const std::string& slot) { return Value(ValueMap{{Value("slot"), Value(slot)}}); }

}  // namespace

std::string AppleDeferredPrekeyVault::slotOf(const std::string& name) {
    return hexEncode(crypto::sha256(asBytes(deferredSlotLabel(name))));
}

// With `create` false an absent entry throws. With `create` true a new key is stored and read back
// before use, because a secret wrapped under a key the store did not keep could never be opened
// again.
QCoro::Task<SecretBytes> AppleDeferredPrekeyVault::readWrappingKey(bool create) const {
    auto reading = m_store->read(kWrappingKeyEntry);
    auto value = co_await reading;
    if (!value && create) {
        auto checking = m_store->containsKey(kWrappingKeyEntry);
        // A read without a value does not prove absence. If the entry is still reported, writing
        // here could overwrite the key that existing slot files need.
        if (co_await checking) throw StateError(kDeferredWrappingKeyUnavailable);
        // Drawn in place: a temporary vector would be freed unwiped.
        SecretBytes random(WrappedSecret::kSecretSize);
        crypto::randomFill(random.span());
        SecretBytes text = base64EncodeSecret(random.view());
        random.wipe();
        auto writing = m_store->write(kWrappingKeyEntry, text.copy());
        co_await writing;
        auto confirming = m_store->read(kWrappingKeyEntry);
        auto confirmed = co_await confirming;
        if (!confirmed || !sameBytes(confirmed->view(), text.view())) {
            throw StateError("Deferred wrapping key was not confirmed");
        }
        // A fresh key goes through the same decoding below as a stored one.
        value = std::move(text);
    }
    if (!value) throw StateError(kDeferredWrappingKeyUnavailable);
    auto key = WrappedSecret::decodeWrappingKey(value->view());
    if (!key) throw FormatError("Invalid vault key");
    SecretBytes result = std::move(*key);
    co_return result;
}

// Both parameters are taken by value, so the coroutine owns them across its waits; the vault
// itself must outlive the task, since its members are used after the first one.
QCoro::Task<void> AppleDeferredPrekeyVault::storeSecret(std::string name, SecretBytes secret) {
    const auto label = deferredSlotLabel(name);
    if (secret.size() != WrappedSecret::kSecretSize) throw FormatError("Invalid vault key");
    auto reading = readWrappingKey(false);
    SecretBytes wrapping = co_await reading;
    Bytes file = WrappedSecret::wrap(wrapping.view(), secret.view(), asBytes(label));
    // Both clear values are wiped before the native call, so only wrapped bytes remain here while
    // it runs.
    wrapping.wipe();
    secret.wipe();
    Value arguments(ValueMap{{Value("slot"), Value(slotOf(name))}, {Value("bytes"), Value(std::move(file))}});
    auto storing = m_nativeUtils.invokeMethod("storeDeferredPrekeyFile", std::move(arguments));
    co_await storing;
}

QCoro::Task<std::optional<SecretBytes>> AppleDeferredPrekeyVault::readSecret(std::string name) {
    const auto label = deferredSlotLabel(name);
    auto reading = m_nativeUtils.invokeMethod("readDeferredPrekeyFile", deferredSlotArguments(slotOf(name)));
    const Value answer = co_await reading;
    // Answered before the wrapping key is asked for, so a secret that was never stored reads as
    // none even when no key exists.
    if (answer.isNull()) co_return std::nullopt;
    if (!answer.isBytes() || !WrappedSecret::wellFormed(answer.asBytes())) throw FormatError("Invalid stored prekey");
    auto keyReading = readWrappingKey(false);
    SecretBytes wrapping = co_await keyReading;
    std::optional<SecretBytes> secret = WrappedSecret::unwrap(wrapping.view(), answer.asBytes(), asBytes(label));
    co_return secret;
}

QCoro::Task<void> AppleDeferredPrekeyVault::remove(std::string name) {
    auto removing = m_nativeUtils.invokeMethod("removeDeferredPrekeyFile", deferredSlotArguments(slotOf(name)));
    co_await removing;
}

// The wrapping key entry is left in the secure store.
QCoro::Task<void> AppleDeferredPrekeyVault::eraseFiles(MethodChannel nativeUtils) {
    auto erasing = nativeUtils.invokeMethod("eraseDeferredPrekeyFiles");
    co_await erasing;
}

QCoro::Task<std::string> AppleDeferredPrekeyVault::verifyAvailability() {
    auto preparing = m_nativeUtils.invokeMethod("prepareDeferredPrekeyFiles");
    const Value prepared = co_await preparing;
    if (prepared.isNull()) throw StateError("Deferred key storage unavailable");
    // After any other non-null answer this check is skipped, and a missing key is simply created
    // below.
    if (prepared.isTrue()) {
        // Only the store's own answer that the key is absent drops the files;
        // a store that cannot answer raises here and nothing is erased.
        auto reading = m_store->read(kWrappingKeyEntry);
        const auto existing = co_await reading;
        if (!existing) {
            auto checking = m_store->containsKey(kWrappingKeyEntry);
            if (co_await checking) throw StateError(kDeferredWrappingKeyUnavailable);
            qCWarning(lcFileStorage) << "deferred prekey wrapping key is gone; its slot files are dropped";
            // The files must go before the new key is made: otherwise readSecret would find the
            // old scope file and fail to open it, instead of answering none.
            auto erasing = eraseFiles(m_nativeUtils);
            co_await erasing;
        }
    }
    {
        // This only ensures that the key exists; readSecret and storeSecret fetch it again
        // themselves.
        auto creating = readWrappingKey(true);
        SecretBytes created = co_await creating;
        created.wipe();
    }
    auto scopeReading = readSecret(kScopeName);
    auto scope = co_await scopeReading;
    std::optional<crypto::X25519KeyPair> pair;
    if (scope) {
        // Rebuilding the pair from the stored private key keeps the fingerprint the same from one
        // call to the next.
        pair.emplace(crypto::X25519KeyPair::fromPrivateKey(scope->view()));
        scope->wipe();
    } else {
        pair.emplace(crypto::X25519KeyPair::generate());
        // Stored before the fingerprint is returned, so no caller receives the fingerprint of a
        // key that failed to store.
        auto storing = storeSecret(kScopeName, pair->privateKey.copy());
        co_await storing;
    }
    std::string fingerprint = hexEncode(crypto::sha256(pair->publicKey));
    pair.reset();
    co_return fingerprint;
}

}  // namespace ulvox
