// Feeds arbitrary bytes to the readers of private packets that travel
// without a secure session: the signed sealed frame over the mesh, and the
// bare tunnel packet inside foreign carriers. The receiver and its one
// contact are fixed identities, so committed seeds made between them open.
//
// Input: the first byte picks the reader (even: mesh frame, odd: tunnel
// packet), the rest is the packet. Only the protocol's own errors may come
// out. What opens comes from the contact, opens for no other receiver (and
// a tunnel packet on no other route), and its payload sealed again opens to
// itself.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/private_sealed_packet.h"

namespace {

using ulvox::Bytes;
using ulvox::ByteView;
using ulvox::PeerProfile;
using ulvox::PrivateSealedPacket;
using ulvox::fuzz::fuzzIdentity;
using ulvox::fuzz::FuzzParty;
using ulvox::fuzz::require;

constexpr const char* kPrivateAlias = "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1";
constexpr const char* kPrivateRoute = "fuzz-route";
constexpr const char* kOtherPrivateRoute = "fuzz-route-2";
// Leaves room for the sender's profile and the signature in a sealed packet.
constexpr std::size_t kPrivateResealLimit = 15000;

PeerProfile privateProfileOf(FuzzParty party, const char* name) {
    PeerProfile profile;
    profile.id = fuzzIdentity(party).id();
    profile.name = name;
    profile.identity = fuzzIdentity(party).publicKeys();
    return profile;
}

std::optional<PeerProfile> privateContacts(const std::string& id) {
    if (id != fuzzIdentity(FuzzParty::alice).id()) return std::nullopt;
    return privateProfileOf(FuzzParty::alice, "alice");
}

std::optional<Bytes> openPrivateFrame(FuzzParty receiver, ByteView frame) {
    try {
        auto [payload, contact] = PrivateSealedPacket::open(&privateContacts, fuzzIdentity(receiver), frame,
                                                            fuzzIdentity(receiver).id(), kPrivateAlias);
        require(contact == privateProfileOf(FuzzParty::alice, "alice"));
        return std::move(payload);
    } catch (const ulvox::Error&) {
        return std::nullopt;
    }
}

std::optional<Bytes> openTunnelPacket(FuzzParty receiver, const char* route, ByteView packet) {
    try {
        return PrivateSealedPacket::openForTunnel(route, fuzzIdentity(receiver),
                                                  privateProfileOf(FuzzParty::alice, "alice"), packet,
                                                  fuzzIdentity(receiver).id());
    } catch (const ulvox::Error&) {
        return std::nullopt;
    }
}

void readPrivateFrame(ByteView frame) {
    const auto payload = openPrivateFrame(FuzzParty::bob, frame);
    if (!payload) return;
    require(!openPrivateFrame(FuzzParty::mallory, frame));
    if (payload->size() > kPrivateResealLimit) return;
    const Bytes again =
        PrivateSealedPacket::seal(fuzzIdentity(FuzzParty::alice), *payload, privateProfileOf(FuzzParty::bob, "bob"),
                                  privateProfileOf(FuzzParty::alice, "alice"), kPrivateAlias);
    require(openPrivateFrame(FuzzParty::bob, again) == payload);
}

void readTunnelPacket(ByteView packet) {
    const auto payload = openTunnelPacket(FuzzParty::bob, kPrivateRoute, packet);
    if (!payload) return;
    require(packet.size() >= PrivateSealedPacket::kMinTunnelPacket &&
            packet.size() <= PrivateSealedPacket::kMaxTunnelPacket);
    require(!openTunnelPacket(FuzzParty::mallory, kPrivateRoute, packet));
    require(!openTunnelPacket(FuzzParty::bob, kOtherPrivateRoute, packet));
    if (payload->size() > kPrivateResealLimit) return;
    const Bytes again = PrivateSealedPacket::sealForTunnel(kPrivateRoute, fuzzIdentity(FuzzParty::alice), *payload,
                                                           privateProfileOf(FuzzParty::bob, "bob"),
                                                           privateProfileOf(FuzzParty::alice, "alice"), kPrivateAlias);
    require(openTunnelPacket(FuzzParty::bob, kPrivateRoute, again) == payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const ByteView packet(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        readPrivateFrame(packet);
    } else {
        readTunnelPacket(packet);
    }
    return 0;
}
