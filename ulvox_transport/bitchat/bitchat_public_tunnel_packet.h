// The public tunnel's form on the Bitchat mesh: one signed public mesh frame
// (an area post, an SOS or an area flag) inside a broadcast Bitchat packet of
// type 160, so that devices of this system joined only by Bitchat devices
// still share the public area.
//
// BitchatPublicEnvelope writes and recognises the packet: version 1, no
// recipient, signature, compression or RSR, and a payload of "ULX" 0x01
// followed by the mesh wire bytes, at most 512 bytes in all.
//
// BitchatPublicTunnelPacket is an envelope admitted for the mesh router: the
// frame is fresh, public, within its hop and lifetime limits, authored by the
// identity of its profile and signed by it. It stays current only while the
// admission's test holds, the clock never goes back and the frame's deadline
// has not passed; its admission bytes re-enter the mesh with the hops it has
// used up and the time it has left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ulvox_protocol/bitchat/bitchat_frame.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/mesh/mesh_public_tunnel.h"

namespace ulvox::bitchat {

class BitchatPublicEnvelope {
public:
    static constexpr std::size_t kMaximumPacket = 512;
    // Header, sender and magic: what a packet adds to its frame.
    static constexpr std::size_t kOverhead = 26;
    static constexpr std::size_t kMaximumFrameBytes = kMaximumPacket - kOverhead;
    static constexpr int kMaximumTtl = 7;
    static constexpr const char* kInvalidEnvelope = "Invalid bounded Bitchat public envelope";

    // The frame bytes a link of that packet length can carry.
    static std::size_t maximumFrameBytes(std::int64_t linkPacketLength);

    // FormatError kInvalidEnvelope for a TTL outside 0..7, empty frame bytes
    // or more than the link can carry.
    static BitchatPublicEnvelope v1(std::int64_t linkPacketLength, ByteView frameBytes, int ttl, ByteView sender,
                                    std::int64_t timestampMilliseconds);
    static std::optional<BitchatPublicEnvelope> tryDecode(const BitchatFrame& packet);

    const BitchatFrame& frame() const { return m_frame; }
    // The mesh wire bytes after the magic.
    ByteView opaqueBytes() const;

private:
    explicit BitchatPublicEnvelope(BitchatFrame frame) : m_frame(std::move(frame)) {}
    BitchatFrame m_frame;
};

class BitchatPublicTunnelPacket final : public ulvox::BitchatPublicTunnelPacket {
public:
    static constexpr std::int64_t kClockWindowMilliseconds = 120000;
    static constexpr std::int64_t kMaximumFlagLifetimeMs = 21600000;
    static constexpr std::size_t kMaximumIdLength = 128;

    using Clock = std::function<ProtocolTime()>;

    // The admitted packet, or none. `admission` says whether the admission
    // may still go on (asked before and after the signature check and with
    // every later currency check); nowMs is the wall clock and `now` the
    // protocol time at arrival. Format, type and range errors of any step
    // refuse the packet; other errors propagate.
    static std::shared_ptr<BitchatPublicTunnelPacket> verifyEnvelope(std::function<bool()> admission,
                                                                     std::int64_t nowMs, const BitchatFrame& packet,
                                                                     Clock clock, ProtocolTime now);

    std::optional<Bytes> admissionBytes() override;
    bool current() override;
    ProtocolTime deadline() const override { return m_deadline; }

    const ValueMap& wire() const { return m_wire; }
    const std::string& id() const { return m_id; }
    // The canonical body, "." and the signature: the same signed frame, the same identity.
    const std::string& frameIdentity() const { return m_frameIdentity; }
    std::int64_t remainingHops() const { return m_remainingHops; }
    bool sos() const { return m_sos; }

    // The liveness of one admission: latches false, and a check that
    // re-enters itself counts as false.
    class Purpose {
    public:
        explicit Purpose(std::function<bool()> test) : m_test(std::move(test)) {}
        bool current();
        void retire() { m_retired = true; }

    private:
        std::function<bool()> m_test;
        bool m_retired = false;
        bool m_checking = false;
    };

private:
    struct Fields;
    BitchatPublicTunnelPacket(std::shared_ptr<Purpose> purpose, Clock clock, ValueMap wire, Fields fields);

    std::shared_ptr<Purpose> m_purpose;
    Clock m_clock;
    ValueMap m_wire;
    std::string m_id;
    std::string m_frameIdentity;
    std::int64_t m_remainingHops = 0;
    std::int64_t m_limit = 0;
    bool m_sos = false;
    ProtocolTime m_deadline;
    ProtocolTime m_lastSeen;
};

}  // namespace ulvox::bitchat
