#include "ulvox_transport/bitchat/bitchat_outgoing_part.h"

#include <utility>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"

namespace ulvox::bitchat {
namespace {

constexpr const char* kPartRetired = "Original Bitchat outgoing part retired";
constexpr const char* kPartOwned = "Original Bitchat part still owned";
constexpr const char* kReceiptRetired = "Original Bitchat receipt retired";

// Clears a running mark however the operation ends.
struct PartRunning {
    bool& flag;
    explicit PartRunning(bool& running) : flag(running) { flag = true; }
    ~PartRunning() { flag = false; }
    PartRunning(const PartRunning&) = delete;
    PartRunning& operator=(const PartRunning&) = delete;
};

}  // namespace

BitchatOutgoingPart::BitchatOutgoingPart(ReceiptCommit commit, BitchatOutgoingConsent consent, OwnerTest owner,
                                         std::string messageId)
    : m_channel(std::move(consent.channel)),
      m_accepted(std::move(consent.accepted)),
      m_owner(std::move(owner)),
      m_commit(std::move(commit)),
      m_messageId(std::move(messageId)) {
    if (m_messageId.empty()) throw FormatError("An outgoing Bitchat UID must not be empty");
    if (!m_channel) throw ArgumentError("An outgoing Bitchat part needs its channel");
}

std::unique_ptr<BitchatOutgoingPart> BitchatOutgoingPart::text(ReceiptCommit commit, BitchatOutgoingConsent consent,
                                                               std::string body, OwnerTest owner,
                                                               std::string messageId) {
    std::unique_ptr<BitchatOutgoingPart> part(
        new BitchatOutgoingPart(std::move(commit), std::move(consent), std::move(owner), std::move(messageId)));
    (void)BitchatPrivateMessage::local(body, part->m_messageId);
    part->m_body = std::move(body);
    return part;
}

std::unique_ptr<BitchatOutgoingPart> BitchatOutgoingPart::file(ReceiptCommit commit, BitchatOutgoingConsent consent,
                                                               OwnerTest owner, const BitchatOutgoingFilePacket& packet,
                                                               std::string messageId) {
    std::unique_ptr<BitchatOutgoingPart> part(
        new BitchatOutgoingPart(std::move(commit), std::move(consent), std::move(owner), std::move(messageId)));
    FilePin pin{packet.fileName,       packet.mimeType,
                packet.content.size(), hexEncode(crypto::sha256(packet.content)),
                std::nullopt,          0};
    if (part->m_channel->current()) {
        pin.peerState = part->m_channel->peerState();
        pin.peerStateRevision = part->m_channel->peerStateRevision();
    }
    part->m_file = std::move(pin);
    return part;
}

bool BitchatOutgoingPart::kindTest() {
    if (!m_file) return true;
    return m_file->peerState && m_channel->peerStateRevision() == m_file->peerStateRevision &&
           (m_file->peerState->capabilities() & BitchatPeerState::kAcceptsFiles) != 0;
}

bool BitchatOutgoingPart::current() {
    if (m_retired) return false;
    if (m_checking) {
        // A check entered again from inside its own callbacks.
        m_retired = true;
        return false;
    }
    m_checking = true;
    bool passes = false;
    try {
        passes = m_owner && m_owner() && !m_retired && m_accepted && m_accepted() && !m_retired &&
                 m_channel->current() && !m_retired && kindTest() && !m_retired;
    } catch (...) {
        passes = false;
    }
    m_checking = false;
    if (!passes) m_retired = true;
    return passes;
}

void BitchatOutgoingPart::check() {
    if (!current()) throw StateError(kPartRetired);
}

bool BitchatOutgoingPart::supportsAutomaticRetry() {
    if (!m_file || !current()) return false;
    return (m_file->peerState->capabilities() & BitchatPeerState::kRetriesFiles) != 0;
}

void BitchatOutgoingPart::dispatch(const Writer& writer) {
    if (m_retired || m_dispatching) throw StateError(kPartOwned);
    PartRunning running(m_dispatching);
    check();
    runDispatch(writer);
    check();
}

void BitchatOutgoingPart::runDispatch(const Writer& writer) {
    if (m_acknowledged != BitchatAcknowledged::pending) throw StateError("Bitchat part already acknowledged");
    Bytes ciphertext;
    if (m_file) {
        if (m_held == nullptr) throw StateError("Original voice payload unavailable");
        ciphertext = m_channel->sendFile(m_held->encoded, [this] { return current(); });
    } else {
        ciphertext = m_channel->sendMessage(m_body, m_messageId);
    }
    check();
    bool live = true;
    bool sent = false;
    const std::function<bool()> liveness = [this, &live] { return live && current(); };
    const std::function<bool()> beforeDispatch = [this, &live, &sent] {
        if (sent || !live || !current()) return false;
        sent = true;
        m_dispatched = true;
        return true;
    };
    try {
        if (writer) writer(ciphertext, liveness, beforeDispatch);
        live = false;
        check();
    } catch (...) {
        live = false;
        throw;
    }
    if (!sent) throw StateError("Original Bitchat writer did not dispatch");
}

void BitchatOutgoingPart::dispatchFile(const BitchatOutgoingFilePacket& packet, const Writer& writer) {
    if (m_dispatching || m_retired) throw StateError("Original outgoing voice still owned");
    if (!m_file) throw StateError("Original voice payload unavailable");
    if (!packet.local || packet.fileName != m_file->fileName || packet.mimeType != m_file->mimeType ||
        packet.content.size() != m_file->length || hexEncode(crypto::sha256(packet.content)) != m_file->digest) {
        throw FormatError("Original voice bytes changed");
    }
    m_held = &packet;
    struct Forget {
        const BitchatOutgoingFilePacket*& held;
        ~Forget() { held = nullptr; }
    } forget{m_held};
    dispatch(writer);
}

bool BitchatOutgoingPart::receive(const BitchatChannelEvent& event) {
    if (!event.receipt || event.channel.lock() != m_channel || event.receipt->messageId() != m_messageId ||
        !m_dispatched || !event.current() || !current()) {
        return false;
    }
    const bool read = event.receipt->kind() == BitchatReceiptKind::read;
    const bool wanted =
        read ? m_acknowledged != BitchatAcknowledged::read : m_acknowledged == BitchatAcknowledged::pending;
    if (!wanted) return false;
    if (m_retired || m_receiving) throw StateError(kPartOwned);
    PartRunning running(m_receiving);
    check();
    const auto allCurrent = [this] { return current() && m_channel->current() && current(); };
    if (!allCurrent()) throw StateError(kReceiptRetired);
    const bool committed = m_commit && m_commit(read, allCurrent);
    if (!allCurrent()) throw StateError(kReceiptRetired);
    if (committed) m_acknowledged = read ? BitchatAcknowledged::read : BitchatAcknowledged::delivered;
    check();
    return committed;
}

}  // namespace ulvox::bitchat
