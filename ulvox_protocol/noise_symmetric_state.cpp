/*
 * Keeps the running secrets of one handshake: a hash over everything exchanged, and a chaining key
 * from which each DH result derives the next cipher key. Until the first mixKey there is no
 * cipher, and payloads pass through unencrypted but still hashed. Both sides must make the same
 * calls in the same order, because the current hash is the associated data of every encryption and
 * a single difference makes decryption fail.
 */
#include "ulvox_protocol/noise_symmetric_state.h"

#include <cstring>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/noise_xx.h"

namespace ulvox {
namespace {

// HKDF-SHA256 salted with the chaining key, empty info and 64 bytes out: the
// Noise HKDF with two outputs, the first 32 bytes and the last 32 bytes.
SecretBytes noiseHkdf(const SecretBytes& chainingKey, ByteView input) {
    return crypto::hkdfSha256(input, chainingKey.view(), {}, 2 * NoiseSymmetricState::kHashLength);
}

}  // namespace

NoiseSymmetricState::NoiseSymmetricState(ByteView prologue) : m_chainingKey(kHashLength) {
    // The name is exactly 32 bytes long, so it fills the hash without padding and is not hashed
    // itself.
    if (kProtocolName.size() <= kHashLength) {
        m_hash.assign(kHashLength, 0);
        std::memcpy(m_hash.data(), kProtocolName.data(), kProtocolName.size());
    } else {
        m_hash = crypto::sha256(asBytes(kProtocolName));
    }
    // Copied before the prologue is mixed in: the prologue changes the hash only, and a mismatch
    // between the sides shows up at the first authenticated decryption.
    std::memcpy(m_chainingKey.data(), m_hash.data(), kHashLength);
    mixHash(prologue);
}

// Defined here because the header only forward-declares NoiseCipher, and unique_ptr needs the
// complete type to delete it.
NoiseSymmetricState::~NoiseSymmetricState() = default;

void NoiseSymmetricState::mixHash(ByteView data) { m_hash = crypto::sha256(concat({m_hash, data})); }

void NoiseSymmetricState::mixKey(ByteView input) {
    if (m_chainingKey.size() != kHashLength) throw StateError("Noise state unavailable");
    SecretBytes output = noiseHkdf(m_chainingKey, input);
    // A view into output, not a copy, so output may be wiped only after the cipher has taken the
    // key.
    const ByteView key = output.view().subspan(kHashLength, crypto::kKeySize);
    std::memcpy(m_chainingKey.data(), output.data(), kHashLength);
    if (m_cipher) {
        m_cipher->rekey(key);
    } else {
        m_cipher = std::make_unique<NoiseCipher>(SecretBytes(key));
    }
    output.wipe();
}

void NoiseSymmetricState::mixDh(const crypto::X25519KeyPair& own, ByteView remotePublicKey,
                                const char* allZeroMessage) {
    // The holder wipes the shared secret on every path out of here.
    SecretBytes shared = crypto::x25519(own.privateKey.view(), remotePublicKey);
    if (crypto::isAllZero(shared.view())) throw FormatError(allZeroMessage);
    mixKey(shared.view());
    shared.wipe();
}

Bytes NoiseSymmetricState::encryptAndHash(ByteView plaintext) {
    // The hash must still be the one from before this message here; the ciphertext is mixed in
    // afterwards.
    Bytes ciphertext = m_cipher ? m_cipher->encrypt(plaintext, m_hash) : Bytes(plaintext.begin(), plaintext.end());
    mixHash(ciphertext);
    return ciphertext;
}

Bytes NoiseSymmetricState::decryptAndHash(ByteView ciphertext) {
    Bytes plaintext = m_cipher ? m_cipher->decrypt(ciphertext, m_hash) : Bytes(ciphertext.begin(), ciphertext.end());
    // Mixes in the ciphertext, as encryptAndHash does, so that both sides reach the same hash.
    mixHash(ciphertext);
    return plaintext;
}

SecretBytes NoiseSymmetricState::split() const { return noiseHkdf(m_chainingKey, {}); }

void NoiseSymmetricState::destroy() {
    if (m_cipher) m_cipher->destroy();
    m_chainingKey.wipe();
}

void NoiseSymmetricState::wipeHash() { m_hash.assign(kHashLength, 0); }

}  // namespace ulvox
