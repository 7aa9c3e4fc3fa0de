/*
 * Wraps sealed private bytes in a recipient-addressed frame and unwraps them again in two separate
 * steps. Sending checks the route, seals the inner bytes against the route text, then puts the
 * sequence number in front of the result. Receiving first uses tryDecode, which needs no keys and
 * copies ids, timestamp, sequence and sealed bytes out of the frame. Then open rebuilds the same
 * route text from those copies and hands it to the sealed layer. Both directions must therefore
 * produce the text byte for byte alike, or nothing opens.
 */
#include "ulvox_protocol/bitchat/bitchat_private_tunnel_packet.h"

#include <algorithm>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/private_sealed_packet.h"

namespace ulvox::bitchat {
namespace {

constexpr const char* kInvalidTunnelRoute = "Invalid private tunnel route";
constexpr const char* kTunnelFrameTooLarge = "Private tunnel frame too large";
// Must equal the text of the sealed layer's size error exactly, because seal tells that refusal
// from other argument errors by comparing the message.
constexpr const char* kTunnelSealedTooLarge = "Sealed packet too large";
constexpr int kTunnelMaxReceivedTtl = 7;

// An empty id would also count as broadcast, so seal checks the id sizes before it calls this.
bool isBitchatBroadcastId(ByteView id) {
    return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0xFF; });
}

// The four-iterator form compares lengths too, so ids of different sizes are unequal instead of
// being read past the end.
bool sameBitchatId(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

}  // namespace

std::string BitchatPrivateTunnelPacket::routeBinding(ByteView senderId, ByteView recipientId,
                                                     std::uint64_t timestampMilliseconds, std::uint64_t sequence) {
    // The colon is not in the base64url alphabet, so the fields cannot run into each other. Sender
    // comes before recipient, so a reply over the same pair has a different text. Timestamp 1000
    // and sequence 5 end the text with ":1000:5".
    return "bitchat/v1:" + base64UrlEncode(senderId, true) + ":" + base64UrlEncode(recipientId, true) + ":" +
           std::to_string(timestampMilliseconds) + ":" + std::to_string(sequence);
}

BitchatFrame BitchatPrivateTunnelPacket::seal(std::int64_t sequence, ByteView recipientId,
                                              const MeshIdentity& signingIdentity, ByteView innerBytes,
                                              const PeerProfile& recipientProfile, const PeerProfile& senderProfile,
                                              ByteView senderId, std::int64_t timestampMilliseconds,
                                              std::string_view senderAlias) {
    // The sign checks must come before the casts below, which would turn a negative number into a
    // huge unsigned one. The size checks come first because the id comparisons after them rely on
    // real ids.
    if (senderId.size() != kBitchatPeerIdSize || recipientId.size() != kBitchatPeerIdSize ||
        sameBitchatId(senderId, recipientId) || isBitchatBroadcastId(recipientId) || timestampMilliseconds < 0 ||
        sequence < 0 || sequence > kMaxSequence || innerBytes.size() > kMaxInnerBytes) {
        throw FormatError(kInvalidTunnelRoute);
    }
    const auto timestamp = static_cast<std::uint64_t>(timestampMilliseconds);
    const auto number = static_cast<std::uint64_t>(sequence);
    const std::string binding = routeBinding(senderId, recipientId, timestamp, number);
    Bytes sealed;
    try {
        sealed = PrivateSealedPacket::sealForTunnel(binding, signingIdentity, innerBytes, recipientProfile,
                                                    senderProfile, senderAlias);
    } catch (const ArgumentError& error) {
        // The sealed layer's own bound is the receivers' bound: what it
        // refuses would have been dropped by every receiver.
        if (std::string_view(error.what()) != kTunnelSealedTooLarge) throw;
        // A size refusal becomes the same FormatError as the two later size checks, so callers see
        // one error for every oversized tunnel frame. Other argument errors leave unchanged.
        throw FormatError(kTunnelFrameTooLarge);
    }
    // With the 4 sequence bytes counted, at most 16444 sealed bytes fit.
    if (kSequenceBytes + sealed.size() > kMaxPayload) throw FormatError(kTunnelFrameTooLarge);
    Bytes payload;
    payload.reserve(kSequenceBytes + sealed.size());
    // Writes the highest byte first: sequence 258 becomes 00 00 01 02. tryDecode reads it back in
    // that order.
    for (int shift = 24; shift >= 0; shift -= 8) payload.push_back(static_cast<std::uint8_t>(number >> shift));
    payload.insert(payload.end(), sealed.begin(), sealed.end());
    BitchatFrame::V1Options options;
    options.recipient = Bytes(recipientId.begin(), recipientId.end());
    BitchatFrame frame = BitchatFrame::v1(payload, senderId, timestampMilliseconds, kSendTtl,
                                          static_cast<int>(BitchatType::noiseEncrypted), std::move(options));
    if (frame.bytes().size() > kMaxFrameBytes) throw FormatError(kTunnelFrameTooLarge);
    return frame;
}

std::optional<BitchatPrivateTunnelPacket> BitchatPrivateTunnelPacket::tryDecode(const BitchatFrame& frame,
                                                                                ByteView ownId,
                                                                                std::int64_t nowMilliseconds) {
    // The flags must equal the recipient flag exactly, so a frame with any further flag set is
    // refused rather than partly understood.
    if (frame.version() != 1 || frame.type() != static_cast<int>(BitchatType::noiseEncrypted) ||
        frame.flags() != kBitchatFlagRecipient || frame.ttl() < 1 || frame.ttl() > kTunnelMaxReceivedTtl ||
        frame.bytes().size() > kMaxFrameBytes || ownId.size() != kBitchatPeerIdSize) {
        return std::nullopt;
    }
    const std::optional<ByteView> to = frame.recipient();
    const ByteView from = frame.sender();
    if (!to || !sameBitchatId(*to, ownId) || sameBitchatId(from, ownId)) return std::nullopt;
    const std::uint64_t timestamp = frame.timestampMilliseconds();
    // A negative clock must be refused before the cast, which would wrap it to a time far in the
    // future.
    if (nowMilliseconds < 0) return std::nullopt;
    const auto now = static_cast<std::uint64_t>(nowMilliseconds);
    // Subtracts the smaller from the larger, since an unsigned difference would wrap for a sender
    // whose clock runs ahead. A gap of 120000 passes and 120001 does not.
    const std::uint64_t distance = timestamp > now ? timestamp - now : now - timestamp;
    if (distance > static_cast<std::uint64_t>(kClockWindowMilliseconds)) return std::nullopt;
    const ByteView payload = frame.payloadSection();
    // The lower bound also guarantees that the 4 sequence bytes read below exist.
    if (payload.size() < kMinPayload || payload.size() > kMaxPayload) return std::nullopt;
    std::uint64_t sequence = 0;
    for (std::size_t i = 0; i < kSequenceBytes; ++i) sequence = (sequence << 8) | payload[i];
    // Four bytes can exceed the limit by one value alone, 4294967295, which seal refuses to send
    // as well.
    if (sequence > static_cast<std::uint64_t>(kMaxSequence)) return std::nullopt;
    BitchatPrivateTunnelPacket packet;
    // The fields are copied, so the packet stays usable after the frame is gone.
    packet.m_sender.assign(from.begin(), from.end());
    packet.m_recipient.assign(to->begin(), to->end());
    packet.m_timestamp = timestamp;
    packet.m_sequence = static_cast<std::uint32_t>(sequence);
    packet.m_sealed.assign(payload.begin() + kSequenceBytes, payload.end());
    return packet;
}

std::optional<Bytes> BitchatPrivateTunnelPacket::open(const std::function<bool()>& live, const MeshIdentity& identity,
                                                      const PeerProfile& senderProfile,
                                                      std::string_view ownIdentifier) const {
    // An empty function is refused first, since calling it would throw std::bad_function_call.
    if (!live || !live()) return std::nullopt;
    std::optional<Bytes> inner;
    try {
        // The sealed layer checks against the route text rebuilt from this packet's own fields, so
        // a changed id, timestamp or sequence gives a text other than the one sealed. Exception
        // types not caught below still reach the caller.
        inner = PrivateSealedPacket::openForTunnel(binding(), identity, senderProfile, m_sealed, ownIdentifier);
    } catch (const FormatError&) {
        return std::nullopt;
    } catch (const ArgumentError&) {
        return std::nullopt;
    } catch (const TypeError&) {
        return std::nullopt;
    } catch (const AuthenticationError&) {
        return std::nullopt;
    }
    // The answer may have changed while the bytes were being opened, so a result that arrives too
    // late is dropped.
    if (!live()) return std::nullopt;
    return inner;
}

}  // namespace ulvox::bitchat
