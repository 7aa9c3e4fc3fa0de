// What a Bitchat relay spends per received packet, against what it cannot
// avoid:
// - 10,000 signed 300-byte broadcasts through the relay decision, the
//   authentication (checks, then the signature with the sender's keys) and
//   the duplicate check with its key; the bound is the Ed25519 verification
//   of the same packets alone.
// - The public tunnel's admission of a 486-byte frame (envelope, checks of
//   the frame and its public post, signature); the bound is the mesh wire's
//   own decoding and verification of the same frame.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "bound_ratio.h"
#include "ulvox_protocol/bitchat/bitchat_frame.h"
#include "ulvox_protocol/bitchat/bitchat_records.h"
#include "ulvox_protocol/bitchat/bitchat_relay_policy.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/bitchat/bitchat_public_tunnel_packet.h"

namespace {

using ulvox::Bytes;
using namespace ulvox::bitchat;

constexpr std::int64_t kBenchNow = 1'760'000'000'000;

void bitchatRelayBroadcasts(benchmark::State& state) {
    const auto signer = ulvox::crypto::Ed25519KeyPair::fromSeed(Bytes(32, 0x22));
    const Bytes noise = ulvox::crypto::X25519KeyPair::fromPrivateKey(Bytes(32, 0x21)).publicKey;
    const Bytes sender = bitchatPeerId(noise);
    const Bytes local(8, 0x01);
    const BitchatRelayKeys keys{noise, signer.publicKey};
    std::vector<BitchatFrame> packets;
    for (int i = 0; i < 10000; ++i) {
        Bytes payload(214, static_cast<std::uint8_t>(i));
        payload[0] = static_cast<std::uint8_t>(i >> 8);
        // Foreign clients sign payloads of any size; this device signs only
        // short ones, so the signature is attached by hand.
        const BitchatFrame frame = BitchatFrame::v1(payload, sender, kBenchNow + i % 1000, 7, 2);
        const Bytes signature = ulvox::crypto::ed25519Sign(signer, frame.signaturePreimage());
        Bytes bytes(frame.bytes().begin(), frame.bytes().end());
        bytes[11] |= kBitchatFlagSignature;
        bytes.insert(bytes.end(), signature.begin(), signature.end());
        packets.push_back(*BitchatFrame::tryDecode(bytes));
    }
    if (packets.front().bytes().size() != 300 || !BitchatSigning::verify(packets.front(), signer.publicKey)) state.SkipWithError("unexpected packet size");
    auto ours = [&] {
        std::unordered_set<std::string> seen;
        std::size_t relayed = 0;
        for (const BitchatFrame& packet : packets) {
            const BitchatRelayDecision decision = BitchatRelayPolicy::decide(4, packet, local);
            if (!decision.relay) continue;
            if (BitchatRelayAuthenticationPolicy::classify(packet, kBenchNow) !=
                BitchatRelayAuthenticationPolicy::Check::signature) {
                continue;
            }
            if (!BitchatRelayAuthenticationPolicy::signatureHolds(packet, keys)) continue;
            const auto payload = BitchatPayload::tryDecode(packet);
            if (payload && seen.insert(BitchatRelayPolicy::relayKey(packet, *payload)).second) ++relayed;
        }
        if (relayed != packets.size()) std::abort();
        benchmark::DoNotOptimize(relayed);
    };
    auto bound = [&] {
        std::size_t valid = 0;
        for (const BitchatFrame& packet : packets) {
            const Bytes preimage = packet.signaturePreimage();
            if (ulvox::crypto::ed25519Verify(*packet.signature(), preimage, signer.publicKey)) ++valid;
        }
        if (valid != packets.size()) std::abort();
        benchmark::DoNotOptimize(valid);
    };
    ulvox::bench::runAgainstBound(state, ours, bound);
}
BENCHMARK(bitchatRelayBroadcasts)->Unit(benchmark::kMillisecond);

void bitchatPublicTunnelAdmission(benchmark::State& state) {
    const ulvox::MeshIdentity author = ulvox::MeshIdentity::fromPrivateSeeds(Bytes(32, 0x51), Bytes(32, 0x52));
    const ulvox::ValueMap profile{{"id", author.id()}, {"name", "Ana"}, {"identity", author.publicKeys()}};
    // A post whose text brings the wire form to exactly 486 bytes.
    Bytes wire;
    for (std::size_t text = 1; text < 400; ++text) {
        const ulvox::ValueMap body{{"version", 4},          {"kind", "public"}, {"id", "post-1"},
                                   {"profile", profile},    {"text", std::string(text, 'w')},
                                   {"alert", false},        {"reach", 7},       {"lifetimeMs", 3600000}};
        ulvox::ValueMap frame = ulvox::MeshWire::sign(body, author);
        frame.set("remainingMs", 600000);
        wire = ulvox::MeshWire::encode(frame);
        if (wire.size() >= 486) break;
    }
    if (wire.size() != 486) {
        state.SkipWithError("no post of 486 wire bytes");
        return;
    }
    const BitchatFrame packet = BitchatPublicEnvelope::v1(512, wire, 7, Bytes(8, 5), kBenchNow).frame();
    const ulvox::ProtocolTime now{std::chrono::milliseconds(kBenchNow)};
    auto ours = [&] {
        const auto admitted = BitchatPublicTunnelPacket::verifyEnvelope([] { return true; }, kBenchNow, packet,
                                                                        [now] { return now; }, now);
        if (!admitted) std::abort();
        benchmark::DoNotOptimize(admitted);
    };
    auto bound = [&] {
        const ulvox::ValueMap decoded = ulvox::MeshWire::decode(wire);
        if (!ulvox::MeshWire::verify(decoded, author.publicKeys())) std::abort();
        benchmark::DoNotOptimize(decoded);
    };
    ulvox::bench::runAgainstBound(state, ours, bound);
}
BENCHMARK(bitchatPublicTunnelAdmission);

}  // namespace
