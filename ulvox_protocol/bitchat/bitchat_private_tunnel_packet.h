// BitchatPrivateTunnelPacket: the device's own sealed private bytes carried
// to a contact inside a Bitchat packet (version 1, type 17, recipient only,
// no signature, no compression). The payload is a 4-byte big-endian
// sequence number followed by a signed sealed payload whose labels carry the
// route binding (both 8-byte Bitchat ids, the timestamp and the sequence),
// so sealed bytes made for one route and moment open on no other.
//
// The sender refuses what every receiver would drop: a payload over 16448
// bytes fails at seal time instead of being written and lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/bitchat/bitchat_frame.h"
#include "ulvox_protocol/bytes.h"

namespace ulvox {

class MeshIdentity;
struct PeerProfile;

namespace bitchat {

class BitchatPrivateTunnelPacket {
public:
    static constexpr int kSendTtl = 7;
    static constexpr std::size_t kMaxInnerBytes = 23552;
    static constexpr std::size_t kMaxFrameBytes = 23552;
    static constexpr std::size_t kMinPayload = 64;
    static constexpr std::size_t kMaxPayload = 16448;
    static constexpr std::size_t kSequenceBytes = 4;
    static constexpr std::int64_t kMaxSequence = 4294967294;
    static constexpr std::int64_t kClockWindowMilliseconds = 120000;

    // The Bitchat packet of the tunnel. FormatError "Invalid private tunnel
    // route" for ids not of 8 bytes, equal ids, the broadcast recipient, a
    // timestamp or sequence out of range or inner bytes over 23552; "Invalid
    // private discovery alias" and "Missing private identity" from sealing;
    // "Private tunnel frame too large" when the sealed bytes or the packet
    // would exceed what receivers accept.
    static BitchatFrame seal(std::int64_t sequence, ByteView recipientId, const MeshIdentity& signingIdentity,
                             ByteView innerBytes, const PeerProfile& recipientProfile, const PeerProfile& senderProfile,
                             ByteView senderId, std::int64_t timestampMilliseconds, std::string_view senderAlias);

    // The tunnel packet a received frame holds for this device: none unless
    // it has the tunnel's form, is addressed to ownId and not from it, lies
    // within 120 seconds of now either way and has a payload of 64 to 16448
    // bytes in a packet of at most 23552.
    static std::optional<BitchatPrivateTunnelPacket> tryDecode(const BitchatFrame& frame, ByteView ownId,
                                                               std::int64_t nowMilliseconds);

    // The inner bytes, when only the expected contact can have sealed them
    // for ownIdentifier on this route; none for format, argument, type or
    // authentication failures, or when live answers false before or after.
    std::optional<Bytes> open(const std::function<bool()>& live, const MeshIdentity& identity,
                              const PeerProfile& senderProfile, std::string_view ownIdentifier) const;

    // The text both labels of the sealed payload are bound to.
    static std::string routeBinding(ByteView senderId, ByteView recipientId, std::uint64_t timestampMilliseconds,
                                    std::uint64_t sequence);

    const Bytes& sender() const { return m_sender; }
    const Bytes& recipient() const { return m_recipient; }
    std::uint64_t timestampMilliseconds() const { return m_timestamp; }
    std::uint32_t sequence() const { return m_sequence; }
    const Bytes& sealed() const { return m_sealed; }
    std::string binding() const { return routeBinding(m_sender, m_recipient, m_timestamp, m_sequence); }

private:
    Bytes m_sender;
    Bytes m_recipient;
    std::uint64_t m_timestamp = 0;
    std::uint32_t m_sequence = 0;
    Bytes m_sealed;
};

}  // namespace bitchat
}  // namespace ulvox
