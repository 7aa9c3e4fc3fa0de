// Feeds arbitrary bytes to what a Bitchat relay and the public tunnel read
// from a link. The first input byte picks the reader:
// - 0: the rest is a packet: the relay decision for a link count taken from
//   byte 1 (0 to 15) under the local peer id of eight 0x01 bytes, the
//   authentication checks at 1 760 000 000 000 ms, with and without the
//   sender's keys, and the link subset over that many links;
// - 1: the rest is a board post payload;
// - 2: the rest is a packet offered to the public tunnel's admission at
//   1 760 000 000 000 ms and the protocol time of that many milliseconds.
// Nothing may raise; a repeated copy differs in its TTL byte alone and never
// goes up; a subset never repeats or invents a link; an admitted frame has
// 1 to 7 hops left and re-enters the mesh still verifying with its author.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "ulvox_protocol/bitchat/bitchat_frame.h"
#include "ulvox_protocol/bitchat/bitchat_relay_policy.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/json.h"
#include "ulvox_transport/bitchat/bitchat_public_tunnel_packet.h"

namespace {

using ulvox::ByteView;
using ulvox::Bytes;
using namespace ulvox::bitchat;

constexpr std::int64_t kBitchatRelayFuzzNow = 1'760'000'000'000;

void bitchatRelayFuzzDecide(ByteView rest) {
    if (rest.empty()) return;
    const std::int64_t links = rest[0] & 0x0F;
    const auto frame = BitchatFrame::tryDecode(rest.subspan(1));
    if (!frame) return;
    const Bytes local(8, 0x01);
    const BitchatRelayDecision decision = BitchatRelayPolicy::decide(links, *frame, local);
    if (decision.relay) {
        if (frame->type() == 33 || frame->type() == 160 || frame->ttl() <= 1) __builtin_trap();
        if (decision.ttl < 1 || decision.ttl >= frame->ttl() || decision.ttl > 6) __builtin_trap();
        if (decision.minimumDelay < 8 || decision.maximumDelay > 220 || decision.minimumDelay > decision.maximumDelay) {
            __builtin_trap();
        }
        const Bytes copy = *decision.bytes();
        const ByteView original = frame->bytes();
        if (copy.size() != original.size()) __builtin_trap();
        for (std::size_t i = 0; i < copy.size(); ++i) {
            if (i != 2 && copy[i] != original[i]) __builtin_trap();
        }
        if (copy[2] != decision.ttl) __builtin_trap();
        const auto delay = decision.delay([](std::int64_t bound) { return bound / 2; });
        if (delay < decision.minimumDelay || delay > decision.maximumDelay) __builtin_trap();
    } else if (decision.bytes() || decision.minimumDelay != 0 || decision.maximumDelay != 0) {
        __builtin_trap();
    }

    using Check = BitchatRelayAuthenticationPolicy::Check;
    const Check check = BitchatRelayAuthenticationPolicy::classify(*frame, kBitchatRelayFuzzNow);
    if (check == Check::signature) {
        if (!BitchatRelayAuthenticationPolicy::signedType(frame->type()) || !frame->hasSignature()) __builtin_trap();
        (void)BitchatRelayAuthenticationPolicy::signatureHolds(*frame, std::nullopt);
        (void)BitchatRelayAuthenticationPolicy::signatureHolds(*frame, BitchatRelayKeys{Bytes(32, 0x21), Bytes(32, 0x22)});
    }
    if (frame->type() == 35 && check == Check::signature) __builtin_trap();

    std::vector<BitchatRelayCandidate> candidates;
    for (std::int64_t i = 0; i < links; ++i) {
        candidates.push_back({i % 3 != 0, "DEVICE-" + std::to_string(i)});
    }
    const std::string key = BitchatRelayPolicy::relayKey(*frame, frame->payloadSection());
    const auto chosen = BitchatRelayPolicy::select(candidates, *frame, key);
    const std::set<std::size_t> unique(chosen.begin(), chosen.end());
    if (unique.size() != chosen.size() || chosen.size() > candidates.size()) __builtin_trap();
    for (const auto index : chosen) {
        if (index >= candidates.size()) __builtin_trap();
    }
}

void bitchatRelayFuzzBoard(ByteView rest) {
    const bool valid = BitchatBoardPost::verify(rest);
    const auto message = BitchatBoardPost::signedMessage(rest);
    if (valid && !message) __builtin_trap();
    if (message && message->size() < 17) __builtin_trap();
}

void bitchatRelayFuzzAdmit(ByteView rest) {
    const auto frame = BitchatFrame::tryDecode(rest);
    if (!frame) return;
    const ulvox::ProtocolTime now{std::chrono::milliseconds(kBitchatRelayFuzzNow)};
    const auto packet = BitchatPublicTunnelPacket::verifyEnvelope([] { return true; }, kBitchatRelayFuzzNow, *frame,
                                                                  [now] { return now; }, now);
    if (!packet) return;
    if (!BitchatPublicEnvelope::tryDecode(*frame)) __builtin_trap();
    if (packet->remainingHops() < 1 || packet->remainingHops() > 7 || packet->remainingHops() > frame->ttl()) {
        __builtin_trap();
    }
    if (packet->deadline() <= now || packet->id().empty() || packet->id().size() > 128) __builtin_trap();
    const auto bytes = packet->admissionBytes();
    if (!bytes) __builtin_trap();
    const ulvox::ValueMap reentered = ulvox::MeshWire::decode(*bytes);
    const ulvox::ValueMap body = ulvox::MeshWire::body(reentered);
    const auto profile = ulvox::PeerProfile::fromJson(body.get("profile").asMap());
    if (!profile.identity || !ulvox::MeshWire::verify(reentered, *profile.identity)) __builtin_trap();
    const auto hops = reentered.get("hops").asInteger();
    const auto limit = reentered.get("hopLimit").asInteger();
    if (limit - hops != packet->remainingHops()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const ByteView rest(data + 1, size - 1);
    switch (data[0] % 3) {
    case 0: bitchatRelayFuzzDecide(rest); break;
    case 1: bitchatRelayFuzzBoard(rest); break;
    default: bitchatRelayFuzzAdmit(rest); break;
    }
    return 0;
}
