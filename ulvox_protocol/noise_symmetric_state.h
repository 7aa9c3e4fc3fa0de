// The Noise SymmetricState of Noise_XX_25519_ChaChaPoly_SHA256: the chaining
// key, the handshake hash and the handshake cipher, with the MixHash, MixKey,
// EncryptAndHash, DecryptAndHash and Split steps of the Noise specification.
// Every Noise handshake of the code base (the own sessions and Bitchat's)
// runs on this one state, so that the cacophony vectors check all of them.
#pragma once

#include <memory>
#include <string_view>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/crypto.h"

namespace ulvox {

class NoiseCipher;

class NoiseSymmetricState {
public:
    static constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
    static constexpr std::size_t kHashLength = 32;

    explicit NoiseSymmetricState(ByteView prologue);
    ~NoiseSymmetricState();
    NoiseSymmetricState(const NoiseSymmetricState&) = delete;
    NoiseSymmetricState& operator=(const NoiseSymmetricState&) = delete;

    const Bytes& hash() const { return m_hash; }

    void mixHash(ByteView data);
    // The previous chaining key and handshake key are overwritten in place by
    // the new ones, and the HKDF output is wiped once taken.
    void mixKey(ByteView input);
    // X25519 of the own private key and the remote public key, then mixKey.
    // An all-zero shared secret (a low-order remote key) throws a FormatError
    // with the caller's message; the secret is wiped on every path.
    void mixDh(const crypto::X25519KeyPair& own, ByteView remotePublicKey, const char* allZeroMessage);
    Bytes encryptAndHash(ByteView plaintext);
    Bytes decryptAndHash(ByteView ciphertext);
    // The two transport keys, the first and the last 32 bytes of one holder.
    SecretBytes split() const;

    // Wipes the chaining key and destroys the handshake cipher; the hash
    // stays readable.
    void destroy();
    // Replaces the hash with zeros, for owners that must not keep it.
    void wipeHash();

private:
    SecretBytes m_chainingKey;
    Bytes m_hash;
    std::unique_ptr<NoiseCipher> m_cipher;
};

}  // namespace ulvox
