// The Noise XX handshake (Noise_XX_25519_ChaChaPoly_SHA256) that mutually
// authenticates two devices' static X25519 keys, and NoiseCipher, the
// ChaCha20-Poly1305 cipher state it uses during the handshake and hands out,
// one per direction, once the handshake is complete.
//
// Both types are single-use state machines: a call out of turn or any failure
// destroys the state, which then refuses every later call; key material is
// wiped as soon as it has served.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/noise_symmetric_state.h"

namespace ulvox {

// A ChaCha20-Poly1305 key with its 64-bit nonce counter. Nonces are 4 zero
// bytes followed by the counter in little-endian order.
class NoiseCipher {
public:
    // Largest plaintext a record may carry: 65535 bytes with the tag.
    static constexpr std::size_t kMaxPlaintext = 65519;
    static constexpr std::size_t kMaxCiphertext = 65535;

    explicit NoiseCipher(SecretBytes key);
    NoiseCipher(const NoiseCipher&) = delete;
    NoiseCipher& operator=(const NoiseCipher&) = delete;

    // Returns ciphertext followed by the 16-byte tag, then advances the counter.
    Bytes encrypt(ByteView plaintext, ByteView aad = {});
    // The same in place: `record` holds the plaintext followed by 16 bytes of
    // room for the tag, and ends up holding ciphertext and tag.
    void encryptInPlace(std::span<std::uint8_t> record);
    // An explicit nonce replaces the counter before decrypting; on success the
    // counter is one past the nonce used.
    Bytes decrypt(ByteView ciphertextAndTag, ByteView aad = {}, std::optional<std::int64_t> nonce = std::nullopt);
    // decrypt() with the counter's nonce into `plaintext`, whose storage is
    // reused from one record to the next.
    void decryptInto(Bytes& plaintext, ByteView ciphertextAndTag);
    // Wipes the key; every later call fails.
    void destroy();
    bool destroyed() const { return m_destroyed; }
    std::uint64_t counter() const { return m_counter; }

private:
    friend class NoiseSymmetricState;
    class Operation;

    // Takes a new key in the existing holder with the counter back at 0, so
    // the handshake does not allocate a guarded buffer for every mixKey.
    void rekey(ByteView key);
    std::array<std::uint8_t, 12> nonceBytes() const;

    SecretBytes m_key;
    std::uint64_t m_counter = 0;
    bool m_busy = false;
    bool m_destroyed = false;
};

class NoiseXX {
public:
    static constexpr std::size_t kMaxMessage = 65535;

    // Without an ephemeral key pair a fresh one is generated. The static key
    // pair is copied.
    static std::unique_ptr<NoiseXX> create(std::optional<crypto::X25519KeyPair> ephemeralKeyPair, bool initiator,
                                           ByteView prologue, const crypto::X25519KeyPair& staticKeyPair);
    ~NoiseXX();
    NoiseXX(const NoiseXX&) = delete;
    NoiseXX& operator=(const NoiseXX&) = delete;

    // The next handshake message, with the empty payload the protocol sends.
    Bytes writeMessage();
    // Reads the peer's next handshake message and returns its payload.
    Bytes readMessage(ByteView message);
    // writeMessage with a payload; the protocol itself never sends one.
    Bytes writeMessageWithPayload(ByteView payload);

    // The handshake hash; final once complete, and readable after destroy.
    Bytes handshakeHash() const;
    bool initiator() const { return m_initiator; }
    int messageIndex() const { return m_messageIndex; }
    bool isComplete() const { return m_messageIndex == 3; }
    bool destroyed() const { return m_destroyed; }
    const std::optional<Bytes>& remoteStatic() const { return m_remoteStatic; }
    const std::optional<Bytes>& remoteEphemeral() const { return m_remoteEphemeral; }
    // Null until the handshake is complete. The ciphers stay owned by this
    // state, so destroy() also destroys them.
    NoiseCipher* sendCipher() { return m_sendCipher.get(); }
    NoiseCipher* receiveCipher() { return m_receiveCipher.get(); }

    // Destroys the symmetric state and both ciphers, wipes the local private
    // keys and forgets the remote ephemeral key.
    void destroy();

private:
    class Operation;

    NoiseXX(crypto::X25519KeyPair ephemeralKeyPair, bool initiator, ByteView prologue,
            crypto::X25519KeyPair staticKeyPair);

    Bytes write(ByteView payload);
    Bytes read(ByteView message);
    void advance();

    bool m_initiator;
    crypto::X25519KeyPair m_staticKeyPair;
    crypto::X25519KeyPair m_ephemeralKeyPair;
    std::unique_ptr<NoiseSymmetricState> m_symmetric;
    std::optional<Bytes> m_remoteStatic;
    std::optional<Bytes> m_remoteEphemeral;
    int m_messageIndex = 0;
    bool m_busy = false;
    bool m_destroyed = false;
    std::unique_ptr<NoiseCipher> m_sendCipher;
    std::unique_ptr<NoiseCipher> m_receiveCipher;
};

}  // namespace ulvox
