/*
 * Puts mesh wire bytes into broadcast Bitchat packets and, for an arriving packet, decides whether
 * it may enter the mesh. Data goes from the frame through tryDecode and opaqueBytes into the wire
 * decoder, then through range, content and identity rules, with the signature checked last. What
 * was worked out on the way is kept in the admitted object. Its later answers depend on a shared
 * Purpose that stays false once the admission test, the clock or the deadline has failed.
 */
#include "ulvox_transport/bitchat/bitchat_public_tunnel_packet.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_transport/area/area_flag.h"
#include "ulvox_transport/area/area_post.h"

namespace ulvox::bitchat {

namespace {

constexpr std::array<std::uint8_t, 4> kMagic{'U', 'L', 'X', 0x01};
constexpr int kPublicTunnelType = static_cast<int>(BitchatType::publicTunnel);

// A value of another kind gives nullopt, which compares unequal to 4, so a version of the wrong
// kind fails the same test as a wrong version.
std::optional<std::int64_t> integerOf(const Value& value) {
    if (const auto* number = value.integer()) return *number;
    return std::nullopt;
}

bool textOfLength(const Value& value, std::size_t maximum) {
    const auto* text = value.text();
    return text != nullptr && !text->empty() && text->size() <= maximum;
}

}  // namespace

// --- the envelope --------------------------------------------------------------

std::size_t BitchatPublicEnvelope::maximumFrameBytes(std::int64_t linkPacketLength) {
    // The comparisons stay signed until the result is known to be positive, so a negative length
    // gives 0 instead of wrapping. A link of 200 bytes leaves 174 for the frame; one of 26 leaves
    // 0, which makes v1 refuse whatever it is given.
    if (linkPacketLength >= static_cast<std::int64_t>(kMaximumPacket)) return kMaximumFrameBytes;
    if (linkPacketLength <= static_cast<std::int64_t>(kOverhead)) return 0;
    return static_cast<std::size_t>(linkPacketLength) - kOverhead;
}

BitchatPublicEnvelope BitchatPublicEnvelope::v1(std::int64_t linkPacketLength, ByteView frameBytes, int ttl,
                                                ByteView sender, std::int64_t timestampMilliseconds) {
    // A TTL of 0 can be written here, but verifyEnvelope does not admit such a packet because its
    // remaining hops come to 0.
    if (ttl < 0 || ttl > kMaximumTtl || frameBytes.empty() || frameBytes.size() > maximumFrameBytes(linkPacketLength)) {
        throw FormatError(kInvalidEnvelope);
    }
    Bytes payload(kMagic.begin(), kMagic.end());
    payload.insert(payload.end(), frameBytes.begin(), frameBytes.end());
    return BitchatPublicEnvelope(BitchatFrame::v1(payload, sender, timestampMilliseconds, ttl, kPublicTunnelType));
}

std::optional<BitchatPublicEnvelope> BitchatPublicEnvelope::tryDecode(const BitchatFrame& packet) {
    if (packet.bytes().size() > kMaximumPacket || packet.type() != kPublicTunnelType || packet.ttl() > kMaximumTtl ||
        packet.hasRecipient() || packet.hasSignature() || packet.isCompressed() || packet.isRsr()) {
        return std::nullopt;
    }
    const ByteView payload = packet.payloadSection();
    // The size test comes first so that std::equal does not read past a short payload. A payload
    // of just the magic is refused too, as it holds no frame.
    if (payload.size() <= kMagic.size() || !std::equal(kMagic.begin(), kMagic.end(), payload.begin())) {
        return std::nullopt;
    }
    return BitchatPublicEnvelope(packet);
}

// Needs no size check: the constructor is private, v1 puts the magic before non-empty bytes, and
// tryDecode refuses anything shorter.
ByteView BitchatPublicEnvelope::opaqueBytes() const { return m_frame.payloadSection().subspan(kMagic.size()); }

// --- admission ---------------------------------------------------------------------

bool BitchatPublicTunnelPacket::Purpose::current() {
    // m_checking is set only while m_test runs, so finding it set means the test called back in
    // here. That retires the purpose, and the outer call then also returns false because it
    // answers from m_retired, even if the test said yes.
    if (m_retired || m_checking) {
        m_retired = true;
        return false;
    }
    m_checking = true;
    bool holds = false;
    try {
        // An empty function or a test that throws counts as a refusal; swallowing the exception
        // also ensures that m_checking is cleared.
        holds = m_test && m_test();
    } catch (...) {
        holds = false;
    }
    m_checking = false;
    if (!holds) m_retired = true;
    return !m_retired;
}

struct BitchatPublicTunnelPacket::Fields {
    std::string id;
    std::string frameIdentity;
    std::int64_t remainingHops = 0;
    std::int64_t limit = 0;
    bool sos = false;
    ProtocolTime deadline;
    ProtocolTime lastSeen;
};

BitchatPublicTunnelPacket::BitchatPublicTunnelPacket(std::shared_ptr<Purpose> purpose, Clock clock, ValueMap wire,
                                                     Fields fields)
    : m_purpose(std::move(purpose)),
      m_clock(std::move(clock)),
      m_wire(std::move(wire)),
      m_id(std::move(fields.id)),
      m_frameIdentity(std::move(fields.frameIdentity)),
      m_remainingHops(fields.remainingHops),
      m_limit(fields.limit),
      m_sos(fields.sos),
      m_deadline(fields.deadline),
      m_lastSeen(fields.lastSeen) {}

std::shared_ptr<BitchatPublicTunnelPacket> BitchatPublicTunnelPacket::verifyEnvelope(std::function<bool()> admission,
                                                                                     std::int64_t nowMs,
                                                                                     const BitchatFrame& packet,
                                                                                     Clock clock, ProtocolTime now) {
    auto purpose = std::make_shared<Purpose>(std::move(admission));
    try {
        if (!purpose->current()) return nullptr;
        const auto envelope = BitchatPublicEnvelope::tryDecode(packet);
        if (!envelope) return nullptr;
        const std::uint64_t stamp = packet.timestampMilliseconds();
        // Adding the window on both sides avoids an unsigned underflow. With nowMs at 1,000,000,
        // stamps from 880,000 to 1,120,000 pass. A huge stamp is caught by the first comparison,
        // before the second one adds to it.
        if (nowMs < 0 || stamp > static_cast<std::uint64_t>(nowMs) + kClockWindowMilliseconds ||
            stamp + kClockWindowMilliseconds < static_cast<std::uint64_t>(nowMs)) {
            return nullptr;
        }
        ValueMap wire = MeshWire::decode(envelope->opaqueBytes());
        const Value bodyValue = parseJson(wire.get("body").asText());
        const ValueMap* bodyMap = bodyValue.map();
        if (bodyMap == nullptr) return nullptr;
        const ValueMap& body = *bodyMap;

        const auto version = integerOf(body.get("version"));
        const auto hops = integerOf(wire.get("hops"));
        // An absent hopLimit means the maximum, while one that is present but not an integer
        // becomes nullopt and is refused below.
        const auto hopLimit = wire.contains("hopLimit") ? integerOf(wire.get("hopLimit"))
                                                        : std::optional<std::int64_t>(MeshWire::kMaximumHops);
        const auto reach = integerOf(body.get("reach"));
        const auto lifetime = integerOf(body.get("lifetimeMs"));
        const auto remaining = integerOf(wire.get("remainingMs"));
        if (version != 4 || !textOfLength(body.get("id"), kMaximumIdLength) || !hops || *hops < 0 || !hopLimit ||
            *hopLimit < 1 || *hopLimit > MeshWire::kMaximumHops || !reach || (*reach != 1 && *reach != 3 && *reach != 7) ||
            !lifetime || *lifetime <= 0 || !remaining || *remaining <= 0 || *remaining > *lifetime) {
            return nullptr;
        }
        if (body.get("bulk").isTrue() || body.get("large").isTrue() || body.get("directOnly").isTrue() ||
            body.contains("areaVoice") || body.contains("voiceFastReach")) {
            return nullptr;
        }
        // With a limit of 3, 1 hop used and a TTL of 5, 2 hops remain. A TTL of 1 lowers that to
        // 1, and admissionBytes then reports 2 hops used.
        const std::int64_t limit = std::min(*hopLimit, *reach);
        const std::int64_t remainingHops = std::min<std::int64_t>(limit - *hops, packet.ttl());
        if (remainingHops <= 0) return nullptr;
        // The deadline is in protocol time, the scale m_clock is later compared on; the wall clock
        // serves only the freshness test above.
        const ProtocolTime deadline = now + std::chrono::milliseconds(*remaining);

        const ValueMap& profileMap = body.get("profile").asMap();
        const PeerProfile profile = PeerProfile::fromJson(profileMap);
        // The signature is verified against this identity, so the id must derive from it;
        // otherwise a valid signature would say nothing about the claimed id.
        if (!profile.identity || profile.id != MeshIdentity::publicId(*profile.identity)) return nullptr;

        const std::string& kind = body.get("kind").asText();
        if (kind == "public") {
            const AreaPost post = AreaPost::parse(body, now, deadline);
            if (post.voice) return nullptr;
        } else if (kind == "areaFlag") {
            const auto nonce = integerOf(body.get("nonce"));
            // The order matters: ack and nonce are checked before validWork reads them. A flag may
            // live for at most 21,600,000 ms, which is 6 hours.
            if (profileMap.size() != 3 || profileMap.get("name") != Value("Ulvoxen") ||
                !textOfLength(body.get("ack"), kMaximumIdLength) || !nonce || *nonce < 0 ||
                !AreaFlag::validWork(body.get("ack").asText(), profile.id, *nonce) ||
                *lifetime > kMaximumFlagLifetimeMs) {
                return nullptr;
            }
        } else {
            return nullptr;
        }

        // Asked on both sides of the signature check, so a withdrawn admission costs no
        // verification and one withdrawn during it does not get through.
        if (!purpose->current()) return nullptr;
        if (!MeshWire::verify(wire, *profile.identity)) return nullptr;
        if (!purpose->current()) return nullptr;

        Fields fields;
        fields.id = body.get("id").asText();
        // Must be read before wire is moved into the new object below.
        fields.frameIdentity = wire.get("_canonicalBody").asText() + "." + wire.get("signature").asText();
        fields.remainingHops = remainingHops;
        fields.limit = limit;
        fields.sos = kind == "public" && body.get("sos").isTrue();
        fields.deadline = deadline;
        fields.lastSeen = now;
        auto admitted = std::shared_ptr<BitchatPublicTunnelPacket>(
            new BitchatPublicTunnelPacket(purpose, std::move(clock), std::move(wire), std::move(fields)));
        // Reads the clock for the first time, so a packet whose deadline passed during the checks
        // is refused.
        if (!admitted->current()) return nullptr;
        return admitted;
    } catch (const FormatError&) {
        return nullptr;
    } catch (const TypeError&) {
        return nullptr;
    } catch (const std::out_of_range&) {
        return nullptr;
    }
}

bool BitchatPublicTunnelPacket::current() {
    if (!m_purpose->current()) return false;
    const ProtocolTime time = m_clock();
    // An unchanged clock is accepted, but the deadline itself already counts as passed. Retiring
    // the purpose makes this final even if the clock later recovers.
    if (time < m_lastSeen || m_deadline <= time) {
        m_purpose->retire();
        return false;
    }
    m_lastSeen = time;
    return true;
}

std::optional<Bytes> BitchatPublicTunnelPacket::admissionBytes() {
    // Has to come first: it moves m_lastSeen up to the present, from which the remaining time
    // below is computed.
    if (!current()) return std::nullopt;
    ValueMap copy = m_wire;
    copy.set("hopLimit", m_limit);
    // Hops are derived from what remains, so a TTL that cut the budget at arrival also shows in
    // the bytes. The changes go into a copy, so a later call starts again from the arrived wire.
    copy.set("hops", m_limit - m_remainingHops);
    copy.set("remainingMs",
             static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - m_lastSeen)
                                           .count()));
    return MeshWire::encode(copy);
}

}  // namespace ulvox::bitchat
