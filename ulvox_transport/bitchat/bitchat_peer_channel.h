// The encrypted private channel to one remote Bitchat peer over one
// completed Noise session. It turns private messages, receipts, peer states
// and private files into framed transport ciphertexts and received
// ciphertexts back into events; it never touches the radio (every send
// returns the bytes the caller puts into a Bitchat packet).
//
// A session gets at most one channel in its life: binding claims the
// session, and only after proving that the remote static key belongs to the
// expected peer id. One send and one receive may run at a time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/bitchat/bitchat_noise_session.h"
#include "ulvox_protocol/bitchat/bitchat_records.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/errors.h"

namespace ulvox::bitchat {

// The remote static key hashes to another peer id than the one expected:
// the Noise peer does not retry such a peer as it retries other failures.
class BitchatPeerIdentityMismatch : public FormatError {
public:
    BitchatPeerIdentityMismatch() : FormatError(kMessage) {}
    static constexpr const char* kMessage = "Bitchat peer ID does not match Noise";
};

class BitchatPeerChannel;

// A received private file: the file packet decoded from behind the 0x20
// byte and its local id, "local-" and the SHA-256 of the whole ciphertext as
// received, in lower-case hexadecimal.
struct BitchatChannelFile {
    BitchatFilePacket packet;
    std::string localFileId;
};

// What a received ciphertext gave: exactly one of message, receipt, file.
struct BitchatChannelEvent {
    std::weak_ptr<BitchatPeerChannel> channel;
    std::optional<BitchatPrivateMessage> message;
    std::optional<BitchatReceipt> receipt;
    std::optional<BitchatChannelFile> file;

    // True while the channel that produced the event is current.
    bool current() const;
};

class BitchatPeerChannel : public std::enable_shared_from_this<BitchatPeerChannel> {
public:
    // Whether the owner still wants this channel; an exception closes it.
    using Currency = std::function<bool()>;
    // Whether an ingress or a private file may still go on; an exception
    // counts as false.
    using Gate = std::function<bool()>;

    static std::shared_ptr<BitchatPeerChannel> bind(Currency currency, ByteView expectedPeerId,
                                                    std::shared_ptr<BitchatNoiseSession> session);
    ~BitchatPeerChannel();
    BitchatPeerChannel(const BitchatPeerChannel&) = delete;
    BitchatPeerChannel& operator=(const BitchatPeerChannel&) = delete;

    bool current();

    Bytes sendMessage(std::string_view body, std::string_view messageId);
    Bytes sendReceipt(BitchatReceiptKind kind, std::string_view messageId);
    Bytes sendPeerState(std::uint64_t capabilities, ByteView signingKey);
    // The encoded file packet goes only while the gate answers true and the
    // peer announced bit 0x100.
    Bytes sendFile(ByteView encodedFilePacket, const Gate& privateFile);
    // Nothing for a peer state (kept on the channel once the receive has
    // passed its last check), an undecodable record or file packet, or an
    // unknown type. Without a private-file gate files are not admitted.
    std::optional<BitchatChannelEvent> receive(ByteView ciphertext, const Gate& ingress,
                                               const Gate* privateFile = nullptr);

    // Idempotent: forgets the peer state and closes the session with both
    // ciphers.
    void close();

    const Bytes& peerId() const { return m_peerId; }
    // Given only while the channel is current.
    std::optional<BitchatPeerState> peerState();
    // Counts the peer states the channel committed, so that a holder can
    // tell the very state it captured from a later one with the same bits.
    std::uint64_t peerStateRevision() const { return m_peerStateRevision; }
    std::optional<Bytes> remoteStatic();
    std::optional<Bytes> localStatic();
    bool closed() const { return m_closed; }

private:
    BitchatPeerChannel(Currency currency, Bytes peerId, Bytes remoteStatic, Bytes localStatic,
                       std::shared_ptr<BitchatNoiseSession> session, BitchatNoiseCipher& send,
                       BitchatNoiseCipher& receive);

    void check();
    void checkIngress(const Gate& ingress);
    void checkPrivateFile(const Gate& privateFile);
    template <typename Body>
    Bytes send(Body&& body, const std::function<void()>& operationCheck);

    Currency m_currency;
    Bytes m_peerId;
    Bytes m_remoteStatic;
    Bytes m_localStatic;
    std::shared_ptr<BitchatNoiseSession> m_session;
    BitchatNoiseCipher& m_send;
    BitchatNoiseCipher& m_receive;
    std::optional<BitchatPeerState> m_peerState;
    std::uint64_t m_peerStateRevision = 0;
    bool m_closed = false;
    bool m_sending = false;
    bool m_receiving = false;
};

}  // namespace ulvox::bitchat
