/*
 * Fills the signed sealed payload layer from peer profiles and unpacks its results, holding no
 * state of its own. The seal and open pair handles whole frames under the private-packet context,
 * with the sender found through a caller's lookup. The tunnel pair binds to a route text instead,
 * accepts one expected contact, and converts between the layer's base64 map and a flat byte
 * packet. In both pairs the sender's keys come from the receiver's own records, through a lookup
 * the layer calls with an identifier.
 */
#include "ulvox_protocol/private_sealed_packet.h"

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/sealed_payload.h"

namespace ulvox {
namespace {

// openForTunnel splits a packet here: bytes 0 to 31 are the key, the rest is the sealed data.
constexpr std::size_t kEphemeralKeySize = 32;
constexpr std::size_t kSealedAliasLength = 64;

// The reduced profile the tunnel forms work with: who the contact is and
// which keys are on record, nothing it merely announced.
PeerProfile snapshotContact(const PeerProfile& profile) {
    PeerProfile snapshot;
    snapshot.id = profile.id;
    snapshot.name = profile.name;
    snapshot.identity = profile.identity;
    return snapshot;
}

// Must run before addressee.identity is dereferenced, which the seal calls do unconditionally.
void requireIdentities(const PeerProfile& addressee, const PeerProfile& own) {
    if (!addressee.identity || !own.identity) throw FormatError("Missing private identity");
}

}  // namespace

bool PrivateSealedPacket::isDiscoveryAlias(std::string_view text) {
    if (text.size() != kSealedAliasLength) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

Bytes PrivateSealedPacket::seal(const MeshIdentity& sender, ByteView payload, const PeerProfile& addressee,
                                const PeerProfile& own, std::string_view discoveryAlias) {
    requireIdentities(addressee, own);
    return SignedSealedPayload::privatePackets().sealFrame(sender, payload, addressee.id, *addressee.identity,
                                                           own.toJson(), discoveryAlias);
}

std::pair<Bytes, PeerProfile> PrivateSealedPacket::open(const ContactLookup& lookup, const MeshIdentity& receiver,
                                                        ByteView frame, std::string_view receiverId,
                                                        std::string_view expectedDiscovery) {
    const SignedSealedPayload::SenderLookup<PeerProfile> senders =
        [&lookup](const std::string& id) -> std::optional<KnownSender<PeerProfile>> {
        std::optional<PeerProfile> contact = lookup(id);
        // A contact on record without keys is treated like an unknown one, since there is nothing
        // to check its signature against.
        if (!contact || !contact->identity) return std::nullopt;
        // Copied before the move: the braces below are evaluated left to right, so reading the
        // keys there would read an already moved-from profile.
        ValueMap keys = *contact->identity;
        return KnownSender<PeerProfile>{std::move(*contact), std::move(keys)};
    };
    return SignedSealedPayload::privatePackets().openFrame<PeerProfile>(senders, receiver, frame, receiverId,
                                                                        expectedDiscovery);
}

Bytes PrivateSealedPacket::sealForTunnel(std::string_view binding, const MeshIdentity& sender, ByteView payload,
                                         const PeerProfile& addressee, const PeerProfile& own,
                                         std::string_view discoveryAlias) {
    // openForTunnel refuses an alias of another form, so one is stopped here before it is sealed
    // into a packet the receiver could not open.
    if (!isDiscoveryAlias(discoveryAlias)) throw FormatError("Invalid private discovery alias");
    const PeerProfile snapshot = snapshotContact(addressee);
    requireIdentities(snapshot, own);
    const ValueMap sealed = SignedSealedPayload::tunnel(binding).seal(sender, payload, snapshot.id, *snapshot.identity,
                                                                      own.toJson(), discoveryAlias);
    return concat({base64Decode(sealed.get("key").asText()), base64Decode(sealed.get("data").asText())});
}

Bytes PrivateSealedPacket::openForTunnel(std::string_view binding, const MeshIdentity& receiver,
                                         const PeerProfile& expected, ByteView packet, std::string_view receiverId) {
    // Checked before the split below, which needs at least 32 bytes; the minimum of 60 leaves 28
    // or more for the data part.
    if (packet.size() < kMinTunnelPacket || packet.size() > kMaxTunnelPacket) {
        throw FormatError("Invalid private tunnel ciphertext");
    }
    const PeerProfile snapshot = snapshotContact(expected);
    const ValueMap sealed{{"key", base64Encode(packet.first(kEphemeralKeySize))},
                          {"data", base64Encode(packet.subspan(kEphemeralKeySize))}};
    // The alias only has to look like one: the tunnel's own binding already
    // says which contact is at the other end.
    const SignedSealedPayload::DiscoveryCheck anyAlias = [](const Value& discovery) {
        const auto* text = discovery.text();
        return text != nullptr && isDiscoveryAlias(*text);
    };
    const SignedSealedPayload::SenderLookup<PeerProfile> onlyExpected =
        [&snapshot](const std::string& id) -> std::optional<KnownSender<PeerProfile>> {
        // An identifier other than the expected one yields no keys, even if it belongs to another
        // contact of the receiver.
        if (id != snapshot.id || !snapshot.identity) return std::nullopt;
        return KnownSender<PeerProfile>{snapshot, *snapshot.identity};
    };
    return SignedSealedPayload::tunnel(binding)
        .open<PeerProfile>(anyAlias, onlyExpected, receiver, receiverId, sealed)
        .first;
}

}  // namespace ulvox
