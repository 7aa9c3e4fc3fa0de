// One private text or file on its way to one Bitchat peer over one peer
// channel: it encrypts itself on the channel, hands the ciphertext to the
// outbox's writer, learns whether the bytes really went out, and then matches
// that channel's delivered and read receipts to itself so that the outbox
// can commit each acknowledgement. It is valid only while the outbox wants
// it, the consent is still the accepted decision it was made under and the
// channel is current; once not current it never becomes current again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ulvox_transport/bitchat/bitchat_peer_channel.h"

namespace ulvox::bitchat {

enum class BitchatAcknowledged { pending, delivered, read };

// What a part needs of the private consent: the channel of the conversation
// and the accepted test captured from it, true while the consent stays in
// the accepted decision it was captured under.
struct BitchatOutgoingConsent {
    std::shared_ptr<BitchatPeerChannel> channel;
    std::function<bool()> accepted;
};

class BitchatOutgoingPart {
public:
    using OwnerTest = std::function<bool()>;
    // Records an acknowledgement; asks canCommit right before committing and
    // answers whether it committed.
    using ReceiptCommit = std::function<bool(bool read, const std::function<bool()>& canCommit)>;
    // The writer sends the ciphertext only if beforeDispatch, called right
    // before the bytes leave, answers true; live says whether the dispatch
    // still matters.
    using Writer = std::function<void(ByteView ciphertext, const std::function<bool()>& live,
                                      const std::function<bool()>& beforeDispatch)>;

    // A private text. The body and message id must make a valid private
    // message.
    static std::unique_ptr<BitchatOutgoingPart> text(ReceiptCommit commit, BitchatOutgoingConsent consent,
                                                     std::string body, OwnerTest owner, std::string messageId);
    // A prepared image made on this device: a JPEG of at most 448 by 448
    // pixels with at most 524288 bytes, named img_..._<uuid>.jpg. Its
    // message id is the stable media identity of its name between the two
    // ends of the channel, so the channel must be current.
    static std::unique_ptr<BitchatOutgoingPart> image(ReceiptCommit commit, BitchatOutgoingConsent consent,
                                                      OwnerTest owner, const BitchatFilePacket& packet);
    // A prepared voice note made on this device, at most 524288 bytes that
    // the voice inspection accepts, identified as an image is.
    static std::unique_ptr<BitchatOutgoingPart> voice(ReceiptCommit commit, BitchatOutgoingConsent consent,
                                                      OwnerTest owner, const BitchatFilePacket& packet);
    BitchatOutgoingPart(const BitchatOutgoingPart&) = delete;
    BitchatOutgoingPart& operator=(const BitchatOutgoingPart&) = delete;

    bool current();
    bool busy() const { return m_dispatching || m_receiving; }
    // Text parts.
    void dispatch(const Writer& writer);
    // File parts: the packet must be the one the part was made with.
    void dispatchFile(const BitchatFilePacket& packet, const Writer& writer);
    // Whether the receipt was committed.
    bool receive(const BitchatChannelEvent& event);
    // File parts: whether the peer retries file parts itself.
    bool supportsAutomaticRetry();
    void retire() { m_retired = true; }
    void close() { m_retired = true; }

    const std::string& messageId() const { return m_messageId; }
    BitchatAcknowledged acknowledged() const { return m_acknowledged; }
    bool dispatched() const { return m_dispatched; }
    bool isFile() const { return m_file.has_value(); }

private:
    struct FilePin {
        std::string fileName;
        std::string mimeType;
        std::size_t length = 0;
        std::string digest;
        std::optional<BitchatPeerState> peerState;
        std::uint64_t peerStateRevision = 0;
    };

    BitchatOutgoingPart(ReceiptCommit commit, BitchatOutgoingConsent consent, OwnerTest owner, std::string messageId);
    static std::unique_ptr<BitchatOutgoingPart> file(ReceiptCommit commit, BitchatOutgoingConsent consent,
                                                     OwnerTest owner, const BitchatFilePacket& packet,
                                                     std::string messageId);
    void check();
    bool kindTest();
    void runDispatch(const Writer& writer);

    std::shared_ptr<BitchatPeerChannel> m_channel;
    std::function<bool()> m_accepted;
    OwnerTest m_owner;
    ReceiptCommit m_commit;
    std::string m_messageId;
    std::string m_body;
    std::optional<FilePin> m_file;
    const BitchatFilePacket* m_held = nullptr;
    bool m_retired = false;
    bool m_checking = false;
    bool m_dispatching = false;
    bool m_receiving = false;
    bool m_dispatched = false;
    BitchatAcknowledged m_acknowledged = BitchatAcknowledged::pending;
};

}  // namespace ulvox::bitchat
