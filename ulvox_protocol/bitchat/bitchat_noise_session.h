// The handshake of one Bitchat private session between two personas:
// Noise_XX_25519_ChaChaPoly_SHA256 with an empty prologue and empty payloads,
// exactly as the Noise Protocol Framework defines it, so that the device
// interoperates with other Bitchat implementations. Three handshake messages
// (32, 96 and 64 bytes as written) give two framed transport ciphers and the
// peer's authenticated static key.
//
// The session borrows the persona's static key pair and a fresh ephemeral
// key pair from its owner, which destroys them; it never does. Any failure
// inside a step closes the session for good: the owner starts a new attempt
// with a new session.
#pragma once

#include <memory>
#include <optional>

#include "ulvox_protocol/bitchat/bitchat_noise_cipher.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/noise_symmetric_state.h"

namespace ulvox::bitchat {

class BitchatNoiseSession {
public:
    static constexpr std::size_t kMaxHandshakeMessage = 65535;

    // The liveness callback says whether the owner still wants the session;
    // an exception counts as false. Both key pairs must outlive the session.
    BitchatNoiseSession(BitchatNoiseLiveness liveness, std::shared_ptr<const crypto::X25519KeyPair> ephemeralKeyPair,
                        bool initiator, std::shared_ptr<const crypto::X25519KeyPair> staticKeyPair);
    ~BitchatNoiseSession();
    BitchatNoiseSession(const BitchatNoiseSession&) = delete;
    BitchatNoiseSession& operator=(const BitchatNoiseSession&) = delete;

    // The next handshake message, with an empty payload.
    Bytes writeMessage();
    // Consumes the peer's next handshake message and returns its payload.
    Bytes readMessage(ByteView message);

    // Live, not completed, and this side's turn.
    bool expectsWrite();
    // Live, completed and not inside an operation.
    bool complete();
    // Each given only while complete(). The ciphers stay the session's and
    // stop working as soon as the session is no longer live.
    BitchatNoiseCipher* sendCipher();
    BitchatNoiseCipher* receiveCipher();
    std::optional<Bytes> localStatic();
    // A copy the caller may keep.
    std::optional<Bytes> remoteStatic();

    // Idempotent: closes both ciphers and the symmetric state, replaces the
    // handshake hash with zeros and forgets the keys learnt.
    void close();

    // A session carries at most one peer channel in its life. The binder
    // claims it first (false when the session was ever claimed and not
    // given back), then either confirms the claim for good or, when binding
    // failed, gives it back so that a later bind sees the real fault again.
    bool claimChannel();
    void confirmChannelClaim();
    void abandonChannelClaim();

    bool initiator() const { return m_initiator; }
    bool closed() const { return m_closed; }
    int messageIndex() const { return m_messageIndex; }

private:
    bool live();
    void checkLive();
    template <typename Step>
    Bytes run(Step&& step);
    Bytes write();
    Bytes read(ByteView message);
    void mixDh(const crypto::X25519KeyPair& own, ByteView remotePublicKey);
    const Bytes& publicKeyOf(const crypto::X25519KeyPair& pair);
    void advance();
    void tearDown();

    bool m_initiator;
    std::shared_ptr<const crypto::X25519KeyPair> m_static;
    std::shared_ptr<const crypto::X25519KeyPair> m_ephemeral;
    BitchatNoiseLiveness m_liveness;
    NoiseSymmetricState m_symmetric;
    int m_messageIndex = 0;
    bool m_completed = false;
    bool m_closed = false;
    bool m_tornDown = false;
    bool m_busy = false;
    enum class ChannelClaim { none, binding, bound };
    ChannelClaim m_channelClaim = ChannelClaim::none;
    std::optional<Bytes> m_remoteEphemeral;
    std::optional<Bytes> m_remoteStatic;
    std::optional<Bytes> m_localStatic;
    std::unique_ptr<BitchatNoiseCipher> m_sendCipher;
    std::unique_ptr<BitchatNoiseCipher> m_receiveCipher;
};

}  // namespace ulvox::bitchat
