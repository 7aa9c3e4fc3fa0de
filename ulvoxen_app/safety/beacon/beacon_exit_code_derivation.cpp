// The exit code's derivation: Argon2id from libsodium, on a worker thread.
#include "ulvoxen_app/safety/beacon/beacon_exit_code.h"

#include <sodium.h>

#include <memory>
#include <utility>

#include <QCoroFuture>
#include <QCoroTask>
#include <QtConcurrent/QtConcurrentRun>

#include "ulvox_protocol/crypto.h"

namespace ulvox::safety {

namespace {

// Copies typed digits into wipeable memory and wipes the text they came in.
SecretBytes takeSecret(std::string& text) {
    SecretBytes secret(asBytes(text));
    wipeText(text);
    return secret;
}

// Runs the derivation on a worker; the code's bytes stay in wipeable memory
// shared with the worker, so they are wiped whichever side ends last.
QCoro::Task<SecretBytes> deriveOnWorker(SecretBytes code, Bytes salt) {
    auto secret = std::make_shared<SecretBytes>(std::move(code));
    QFuture<std::shared_ptr<SecretBytes>> deriving = QtConcurrent::run([secret, salt = std::move(salt)] {
        auto digest = std::make_shared<SecretBytes>(deriveBeaconDigest(*secret, salt));
        secret->wipe();
        return digest;
    });
    const std::shared_ptr<SecretBytes> digest = co_await deriving;
    co_return std::move(*digest);
}

}  // namespace

SecretBytes deriveBeaconDigest(const SecretBytes& code, ByteView salt) {
    crypto::ensureInitialized();
    if (salt.size() != crypto_pwhash_SALTBYTES) throw StateError("Owner code derivation failed");
    SecretBytes out(kExitCodeDigestBytes);
    const int failed = crypto_pwhash(out.data(), out.size(), reinterpret_cast<const char*>(code.data()), code.size(),
                                     salt.data(), kExitCodePasses, kExitCodeMemoryKiB * 1024,
                                     crypto_pwhash_ALG_ARGON2ID13);
    if (failed != 0) throw StateError("Owner code derivation failed");
    return out;
}

QCoro::Task<BeaconExitCode> BeaconExitCode::create(std::string code) {
    const bool allowed = mayChoose(code);
    SecretBytes secret = takeSecret(code);
    if (!allowed) throw FormatError(kInvalidOwnerCode);
    // The salt passes through wipeable memory, which is gone once copied.
    SecretBytes drawn(kExitCodeSaltBytes);
    crypto::randomFill(drawn.span());
    Bytes salt(drawn.view().begin(), drawn.view().end());
    drawn.wipe();
    Bytes kept = salt;
    SecretBytes digest = co_await deriveOnWorker(std::move(secret), std::move(salt));
    co_return BeaconExitCode(std::move(kept), std::move(digest));
}

QCoro::Task<BeaconExitCode> BeaconExitCode::createWithSalt(std::string code, Bytes salt) {
    const bool allowed = mayChoose(code);
    SecretBytes secret = takeSecret(code);
    if (!allowed) throw FormatError(kInvalidOwnerCode);
    if (salt.size() != kExitCodeSaltBytes) throw ArgumentError("Invalid owner code salt");
    Bytes kept = salt;
    SecretBytes digest = co_await deriveOnWorker(std::move(secret), std::move(salt));
    co_return BeaconExitCode(std::move(kept), std::move(digest));
}

QCoro::Task<bool> BeaconExitCode::matches(std::string code) const {
    const bool wellFormed = validFormat(code);
    SecretBytes secret = takeSecret(code);
    if (!wellFormed) co_return false;
    // The stored digest is copied first: the caller may drop this code
    // while the worker runs.
    SecretBytes expected = m_digest.copy();
    SecretBytes derived = co_await deriveOnWorker(std::move(secret), m_salt);
    const bool same = sameBytes(derived.view(), expected.view());
    derived.wipe();
    expected.wipe();
    co_return same;
}

}  // namespace ulvox::safety
