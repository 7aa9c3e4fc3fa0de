// The Bitchat private tunnel on a 1 KiB text: the inner application frame,
// the signed seal bound to the route and the tunnel packet written, then the
// received write decoded as a Bitchat packet and a tunnel packet and opened;
// against the bound of the signed sealed payload's own seal and open of the
// same inner bytes, which the tunnel cannot avoid.
#include <benchmark/benchmark.h>

#include <string>

#include "bound_ratio.h"
#include "ulvox_protocol/bitchat/bitchat_private_tunnel_packet.h"
#include "ulvox_protocol/mesh/private_application.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/sealed_payload.h"

namespace {

using ulvox::Bytes;
using ulvox::MeshIdentity;
using ulvox::PeerProfile;
using ulvox::bitchat::BitchatFrame;
using ulvox::bitchat::BitchatPrivateTunnelPacket;

PeerProfile benchProfileOf(const MeshIdentity& identity, const char* name) {
    PeerProfile profile;
    profile.id = identity.id();
    profile.name = name;
    profile.identity = identity.publicKeys();
    return profile;
}

void bitchatTunnelRoundTrip(benchmark::State& state) {
    const MeshIdentity ana = MeshIdentity::create();
    const MeshIdentity ben = MeshIdentity::create();
    const PeerProfile anaProfile = benchProfileOf(ana, "Ana");
    const PeerProfile benProfile = benchProfileOf(ben, "Ben");
    const Bytes anaId{1, 1, 1, 1, 1, 1, 1, 1};
    const Bytes benId{2, 2, 2, 2, 2, 2, 2, 2};
    const std::string alias(64, 'a');
    const std::int64_t now = 1'760'000'000'000;
    const std::string text =
        R"({"type":"text","payload":{"messageType":"text","text":")" + std::string(1024, 'x') + R"("}})";
    const auto live = [] { return true; };
    std::int64_t sequence = 0;
    auto ours = [&] {
        const Bytes inner = ulvox::encodeApplicationEnvelope(text);
        const BitchatFrame frame =
            BitchatPrivateTunnelPacket::seal(++sequence, benId, ana, inner, benProfile, anaProfile, anaId, now, alias);
        const auto received = BitchatFrame::tryDecode(frame.bytes());
        const auto packet = BitchatPrivateTunnelPacket::tryDecode(*received, benId, now);
        auto opened = packet->open(live, ben, anaProfile, ben.id());
        benchmark::DoNotOptimize(opened);
    };
    const Bytes inner = ulvox::encodeApplicationEnvelope(text);
    const std::string binding = BitchatPrivateTunnelPacket::routeBinding(anaId, benId, now, 1);
    const ulvox::SignedSealedPayload sealer = ulvox::SignedSealedPayload::tunnel(binding);
    const ulvox::SignedSealedPayload::DiscoveryCheck anyAlias = [](const ulvox::Value&) { return true; };
    const ulvox::SignedSealedPayload::SenderLookup<PeerProfile> lookup =
        [&](const std::string&) -> std::optional<ulvox::KnownSender<PeerProfile>> {
        return ulvox::KnownSender<PeerProfile>{anaProfile, *anaProfile.identity};
    };
    auto bound = [&] {
        const ulvox::ValueMap sealed =
            sealer.seal(ana, inner, ben.id(), *benProfile.identity, anaProfile.toJson(), alias);
        auto opened = sealer.open<PeerProfile>(anyAlias, lookup, ben, ben.id(), sealed);
        benchmark::DoNotOptimize(opened);
    };
    ulvox::bench::runAgainstBound(state, ours, bound);
}
BENCHMARK(bitchatTunnelRoundTrip);

}  // namespace
