// One direction of Bitchat Noise encryption: ChaCha20-Poly1305 with a counter
// nonce. Unframed, it is a handshake's cipher state (the nonce is the counter
// and never travels). Framed, it is a transport cipher: each ciphertext
// carries its 32-bit nonce in front, and the receiver accepts nonces out of
// order within a window of 1024, because Bitchat packets cross a lossy,
// reordering mesh. Framed ciphers also carry private files, far larger than
// ordinary payloads.
//
// A cipher works only while its session's liveness test answers true. Only a
// ciphertext that authenticates and passes every check moves the counter and
// the window: a refusal, a replay or a forged tag consumes nothing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "ulvox_protocol/bytes.h"

namespace ulvox::bitchat {

// Whether the owning session still wants its ciphers; an exception counts as
// false.
using BitchatNoiseLiveness = std::function<bool()>;
// Throws when the ingress (or the private-file admission) that delivered a
// ciphertext is no longer current; its answer is not used.
using BitchatNoiseOriginCheck = std::function<void()>;

class BitchatNoiseCipher {
public:
    static constexpr std::uint64_t kMaxNonce = 4294967294;  // 2^32 - 2
    static constexpr std::uint64_t kReplayWindow = 1024;
    static constexpr std::size_t kNonceSize = 4;
    static constexpr std::size_t kMaxPlaintext = 65519;
    static constexpr std::size_t kMaxFramedCiphertext = 65539;
    static constexpr std::size_t kMaxUnframedCiphertext = 65535;
    static constexpr std::size_t kMaxPrivateFileCiphertext = 1179728;
    static constexpr std::size_t kMaxPrivateFilePlaintext = 1179708;
    static constexpr std::uint8_t kPrivateFileType = 0x20;

    // A key of another length than 32 bytes is a FormatError. The key bytes
    // are copied into wipeable memory.
    BitchatNoiseCipher(ByteView key, BitchatNoiseLiveness liveness, bool framed = true);
    ~BitchatNoiseCipher();
    BitchatNoiseCipher(const BitchatNoiseCipher&) = delete;
    BitchatNoiseCipher& operator=(const BitchatNoiseCipher&) = delete;

    // Framed: 4-byte big-endian nonce, ciphertext, tag. Unframed: ciphertext
    // and tag. Plaintexts of 65520 bytes or more are refused.
    Bytes encrypt(ByteView plaintext, ByteView aad = {});
    Bytes decrypt(ByteView ciphertext, ByteView aad = {}, const BitchatNoiseOriginCheck& originalIngress = {});
    // decrypt() with empty associated data that also admits private-file
    // ciphertexts (above the ordinary size, plaintext beginning 0x20) while
    // originalPrivateFile does not throw. Framed ciphers only.
    Bytes decryptWithPrivateFile(ByteView ciphertext, const BitchatNoiseOriginCheck& originalIngress,
                                 const BitchatNoiseOriginCheck& originalPrivateFile);
    // Encrypts the byte 0x20 followed by an encoded file packet, without the
    // ordinary plaintext limit. Framed ciphers only.
    Bytes encryptPrivateFile(ByteView encodedFilePacket);

    // Idempotent: refuses every later operation and wipes the key.
    void close();

    bool framed() const { return m_framed; }
    bool closed() const { return m_closed; }
    std::uint64_t counter() const { return m_counter; }
    std::optional<std::uint64_t> highestReceived() const { return m_highest; }

private:
    class Operation;
    // Lets the tests move the counter to the end of the nonce space, which
    // 2^32 encryptions would take too long to reach.
    friend struct BitchatNoiseCipherTestAccess;

    Bytes seal(ByteView plaintext, ByteView aad, bool privateFile);
    Bytes open(ByteView ciphertext, ByteView aad, const BitchatNoiseOriginCheck* ingress,
               const BitchatNoiseOriginCheck* privateFile);
    void check();
    void checkOrigins(const BitchatNoiseOriginCheck* ingress, const BitchatNoiseOriginCheck* privateFile,
                      bool markedFile);
    bool fresh(std::uint64_t nonce) const;
    void mark(std::uint64_t nonce);
    std::array<std::uint8_t, 12> aeadNonce(std::uint64_t counter) const;
    void destroyKey();

    bool m_framed;
    SecretBytes m_key;
    BitchatNoiseLiveness m_liveness;
    std::uint64_t m_counter = 0;
    std::optional<std::uint64_t> m_highest;
    // Bit i set: nonce (highest - i) was accepted.
    std::array<std::uint64_t, kReplayWindow / 64> m_window{};
    bool m_busy = false;
    bool m_closed = false;
    bool m_keyDestroyed = false;
};

}  // namespace ulvox::bitchat
