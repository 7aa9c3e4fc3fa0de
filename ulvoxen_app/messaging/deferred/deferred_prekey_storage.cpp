/*
 * Converts between a key pair and the secret the vault stores, so callers handle X25519 pairs
 * while just the private half is kept.
 */
#include "ulvoxen_app/messaging/deferred/deferred_prekey_storage.h"

#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvoxen_app/storage/keys/deferred_prekey_vault.h"

namespace ulvox {

QCoro::Task<std::optional<crypto::X25519KeyPair>> readDeferredPrekey(DeferredPrekeyStorage& vault, std::string name) {
    auto reading = vault.readSecret(std::move(name));
    std::optional<SecretBytes> secret = co_await reading;
    if (!secret) co_return std::nullopt;
    std::optional<crypto::X25519KeyPair> pair;
    // Holds the error until after the wipe: fromPrivateKey may throw on a secret of the wrong
    // size, and letting that exception out at once would skip wiping the private key.
    std::exception_ptr failure;
    try {
        pair = crypto::X25519KeyPair::fromPrivateKey(secret->view());
    } catch (...) {
        failure = std::current_exception();
    }
    secret->wipe();
    if (failure) std::rethrow_exception(failure);
    co_return pair;
}

QCoro::Task<void> storeDeferredPrekey(DeferredPrekeyStorage& vault, std::string name,
                                      const crypto::X25519KeyPair& keyPair) {
    // The vault takes its own copy; this one is wiped when the call ends,
    // whatever its outcome.
    auto storing = vault.storeSecret(std::move(name), keyPair.privateKey.copy());
    co_await storing;
}

}  // namespace ulvox
