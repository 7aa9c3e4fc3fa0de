/*
 * Builds one outgoing text, image or voice part bound to one peer channel, encrypts and hands it
 * to a writer, then matches the peer's receipts to it. A file part keeps only a pin of its packet
 * (name, type, length, digest), so dispatchFile must be given the packet again and compares it
 * before dispatch runs. Nearly every step passes through current(), which asks the owner, the
 * consent, the channel and the peer's file support; one failed test sets m_retired, and nothing
 * here clears it. Receipts count only after a dispatch and move the acknowledgement forward from
 * pending.
 */
#include "ulvox_transport/bitchat/bitchat_outgoing_part.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

#include "ulvox_protocol/bitchat/bitchat_media.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"

namespace ulvox::bitchat {
namespace {

constexpr const char* kPartRetired = "Original Bitchat outgoing part retired";
constexpr const char* kPartOwned = "Original Bitchat part still owned";
constexpr const char* kReceiptRetired = "Original Bitchat receipt retired";
// Inclusive, in bytes of content: 524288 passes and 524289 is refused.
constexpr std::size_t kPartContentLimit = 524288;
constexpr std::int64_t kPartImageSide = 448;

bool endsWithIgnoringCase(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    const auto tail = text.substr(text.size() - suffix.size());
    return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
        // tolower is undefined for negative values other than EOF, so a char above 127 has to go
        // through unsigned char first.
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
}

// The stable media identity of a file between the two ends of the channel,
// whose keys count only while it is current.
std::optional<std::string> stableMediaId(BitchatPeerChannel& channel, const BitchatFilePacket& packet) {
    if (!channel.current()) return std::nullopt;
    const auto remote = channel.remoteStatic();
    const auto local = channel.localStatic();
    if (!remote || !local) return std::nullopt;
    std::optional<std::string_view> name;
    if (packet.fileName()) name = *packet.fileName();
    return BitchatPrivateMediaIdentity::stableId(name, *remote, *local);
}

// The fields of a packet that a file part pins and compares.
std::string packetDigest(const BitchatFilePacket& packet) { return hexEncode(crypto::sha256(packet.content())); }

// Clears a running mark however the operation ends.
struct PartRunning {
    bool& flag;
    explicit PartRunning(bool& running) : flag(running) { flag = true; }
    // Runs during unwinding too, so an exception cannot leave the part marked as busy.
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
    // Both tests read the members, because the parameters have already been moved from.
    if (m_messageId.empty()) throw FormatError("An outgoing Bitchat UID must not be empty");
    if (!m_channel) throw ArgumentError("An outgoing Bitchat part needs its channel");
}

std::unique_ptr<BitchatOutgoingPart> BitchatOutgoingPart::text(ReceiptCommit commit, BitchatOutgoingConsent consent,
                                                               std::string body, OwnerTest owner,
                                                               std::string messageId) {
    std::unique_ptr<BitchatOutgoingPart> part(
        new BitchatOutgoingPart(std::move(commit), std::move(consent), std::move(owner), std::move(messageId)));
    (void)BitchatPrivateMessage::local(body, part->m_messageId);
    // Moved only now, since the check above still needs the body; a body it rejects by throwing
    // never yields a part.
    part->m_body = std::move(body);
    return part;
}

std::unique_ptr<BitchatOutgoingPart> BitchatOutgoingPart::image(ReceiptCommit commit,
                                                                BitchatOutgoingConsent consent, OwnerTest owner,
                                                                const BitchatFilePacket& packet) {
    // The constructor makes the same test, but stableMediaId dereferences the channel before any
    // part exists.
    if (!consent.channel) throw ArgumentError("An outgoing Bitchat part needs its channel");
    const std::string name = packet.fileName().value_or("");
    // The prefix is case-sensitive and the extension is not: "img_7.JPG" passes, "IMG_7.jpg" is
    // refused.
    if (!packet.local() || packet.content().size() > kPartContentLimit || !name.starts_with("img_") ||
        !(endsWithIgnoringCase(name, ".jpg") || endsWithIgnoringCase(name, ".jpeg"))) {
        throw FormatError("A local prepared Bitchat image is required");
    }
    const auto clip = BitchatImageClip::inspectFile(packet);
    // Each side is bounded separately: 448 by 448 passes, 449 by 10 does not.
    if (clip.mimeType() != "image/jpeg" || clip.width() > kPartImageSide || clip.height() > kPartImageSide) {
        throw FormatError("A prepared bounded JPEG is required");
    }
    // Must come before the return, which moves the consent and its channel away.
    auto id = stableMediaId(*consent.channel, packet);
    if (!id) throw FormatError("A stable original image identity is required");
    return file(std::move(commit), std::move(consent), std::move(owner), packet, std::move(*id));
}

std::unique_ptr<BitchatOutgoingPart> BitchatOutgoingPart::voice(ReceiptCommit commit,
                                                                BitchatOutgoingConsent consent, OwnerTest owner,
                                                                const BitchatFilePacket& packet) {
    if (!consent.channel) throw ArgumentError("An outgoing Bitchat part needs its channel");
    if (!packet.local() || packet.content().size() > kPartContentLimit) {
        throw FormatError("A local prepared Bitchat voice is required");
    }
    (void)BitchatVoiceClip::inspectFile(packet);
    // Unlike an image, a voice packet has no name rule here, so the identity may be derived
    // without a file name.
    auto id = stableMediaId(*consent.channel, packet);
    if (!id) throw FormatError("A stable original voice identity is required");
    return file(std::move(commit), std::move(consent), std::move(owner), packet, std::move(*id));
}

std::unique_ptr<BitchatOutgoingPart> BitchatOutgoingPart::file(ReceiptCommit commit, BitchatOutgoingConsent consent,
                                                               OwnerTest owner, const BitchatFilePacket& packet,
                                                               std::string messageId) {
    std::unique_ptr<BitchatOutgoingPart> part(
        new BitchatOutgoingPart(std::move(commit), std::move(consent), std::move(owner), std::move(messageId)));
    // The digest covers the content alone, so name, type and length are pinned beside it.
    FilePin pin{packet.fileName().value_or(""), packet.mimeType().value_or(""), packet.content().size(),
                packetDigest(packet), std::nullopt, 0};
    // With a channel that is no longer current the peer state stays empty, and kindTest then
    // refuses the part at its first check.
    if (part->m_channel->current()) {
        pin.peerState = part->m_channel->peerState();
        pin.peerStateRevision = part->m_channel->peerStateRevision();
    }
    part->m_file = std::move(pin);
    return part;
}

bool BitchatOutgoingPart::kindTest() {
    if (!m_file) return true;
    // The revision must equal the pinned one: after a change the part fails even if the new state
    // still accepts files.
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
    // Marks the check as running while foreign callbacks execute. If one of them calls back in,
    // the nested call retires the part, and the !m_retired tests between the callbacks make the
    // outer call fail as well.
    m_checking = true;
    bool passes = false;
    try {
        passes = m_owner && m_owner() && !m_retired && m_accepted && m_accepted() && !m_retired &&
                 m_channel->current() && !m_retired && kindTest() && !m_retired;
    } catch (...) {
        // A callback that throws counts as a refusal, and so retires the part.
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
    // peerState holds a value here because current() has just passed kindTest, which requires it
    // for a file.
    return (m_file->peerState->capabilities() & BitchatPeerState::kRetriesFiles) != 0;
}

void BitchatOutgoingPart::dispatch(const Writer& writer) {
    if (m_retired || m_dispatching) throw StateError(kPartOwned);
    // Set after the refusal above, so a nested dispatch that is refused does not clear the mark of
    // the one still running.
    PartRunning running(m_dispatching);
    check();
    runDispatch(writer);
    check();
}

void BitchatOutgoingPart::runDispatch(const Writer& writer) {
    // A part still pending may be dispatched again; once delivered or read it may not.
    if (m_acknowledged != BitchatAcknowledged::pending) throw StateError("Bitchat part already acknowledged");
    Bytes ciphertext;
    if (m_file) {
        if (m_held == nullptr) throw StateError("Original voice payload unavailable");
        ciphertext = m_channel->sendFile(m_held->encode(), [this] { return current(); });
    } else {
        ciphertext = m_channel->sendMessage(m_body, m_messageId);
    }
    // Tested again after encryption, so the writer gets no ciphertext for a part retired
    // meanwhile.
    check();
    bool live = true;
    bool sent = false;
    const std::function<bool()> liveness = [this, &live] { return live && current(); };
    // Grants one send per dispatch: the first call returns true if the part is current, a second
    // returns false. m_dispatched is set before the writer goes on, so a receipt arriving while it
    // is still sending is already accepted by receive.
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
    // Reached when the writer is empty, never asked beforeDispatch, or was refused by it.
    if (!sent) throw StateError("Original Bitchat writer did not dispatch");
}

void BitchatOutgoingPart::dispatchFile(const BitchatFilePacket& packet, const Writer& writer) {
    if (m_dispatching || m_retired) throw StateError("Original outgoing voice still owned");
    if (!m_file) throw StateError("Original voice payload unavailable");
    if (!packet.local() || packet.fileName().value_or("") != m_file->fileName ||
        packet.mimeType().value_or("") != m_file->mimeType || packet.content().size() != m_file->length ||
        packetDigest(packet) != m_file->digest) {
        throw FormatError("Original voice bytes changed");
    }
    // Borrowed from the caller for this call only; runDispatch reads it, and Forget resets it on
    // return or throw.
    m_held = &packet;
    struct Forget {
        const BitchatFilePacket*& held;
        ~Forget() { held = nullptr; }
    } forget{m_held};
    dispatch(writer);
}

bool BitchatOutgoingPart::receive(const BitchatChannelEvent& event) {
    // The part's own current() comes last because it can retire the part; a receipt for another
    // message or channel is turned away before that. An expired channel locks to null and never
    // equals m_channel, which the constructor requires to be set.
    if (!event.receipt || event.channel.lock() != m_channel || event.receipt->messageId() != m_messageId ||
        !m_dispatched || !event.current() || !current()) {
        return false;
    }
    const bool read = event.receipt->kind() == BitchatReceiptKind::read;
    // Pending takes delivered or read, delivered takes only read, and read takes nothing. So after
    // read, a late delivered receipt or a second read returns false without reaching the commit.
    const bool wanted =
        read ? m_acknowledged != BitchatAcknowledged::read : m_acknowledged == BitchatAcknowledged::pending;
    if (!wanted) return false;
    if (m_retired || m_receiving) throw StateError(kPartOwned);
    PartRunning running(m_receiving);
    check();
    // The part is tested on both sides of the channel, so a retirement during the channel's own
    // test still counts.
    const auto allCurrent = [this] { return current() && m_channel->current() && current(); };
    if (!allCurrent()) throw StateError(kReceiptRetired);
    // With no commit, or one returning false, the acknowledgement stays as it was and the same
    // receipt can be tried again.
    const bool committed = m_commit && m_commit(read, allCurrent);
    // Tested before the result is recorded: if ownership was lost during the commit, this throws
    // and m_acknowledged stays unchanged.
    if (!allCurrent()) throw StateError(kReceiptRetired);
    if (committed) m_acknowledged = read ? BitchatAcknowledged::read : BitchatAcknowledged::delivered;
    check();
    return committed;
}

}  // namespace ulvox::bitchat
