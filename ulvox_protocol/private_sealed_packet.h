// PrivateSealedPacket: a private packet between two contacts when no secure
// session carries it. Over the mesh it is a signed sealed frame filled from
// peer profiles (the sender's profile in "from", the addressee's identifier
// in "to", the addressee's keys as sealing target); inside foreign carriers
// it is the bare sealed bytes, bound to the carrier's route by a tunnel
// binding text so that a packet made for one route opens on no other.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/peer_profile.h"

namespace ulvox {

class MeshIdentity;

class PrivateSealedPacket {
public:
    // Ephemeral key, nonce and tag around a sealed plaintext of 0 to 16384
    // bytes.
    static constexpr std::size_t kMinTunnelPacket = 60;
    static constexpr std::size_t kMaxTunnelPacket = 16444;

    // The contact book's profile of an identifier, when it knows one.
    using ContactLookup = std::function<std::optional<PeerProfile>(const std::string& id)>;

    // A signed sealed frame (type 9). FormatError "Missing private identity"
    // when either profile has no public-key map.
    static Bytes seal(const MeshIdentity& sender, ByteView payload, const PeerProfile& addressee,
                      const PeerProfile& own, std::string_view discoveryAlias);

    // Opens a frame from a contact that the lookup knows with the keys the
    // packet was signed with, addressed to receiverId under the alias the
    // receiver expects of that sender. Returns the payload and the contact's
    // profile as the lookup gave it.
    static std::pair<Bytes, PeerProfile> open(const ContactLookup& lookup, const MeshIdentity& receiver,
                                              ByteView frame, std::string_view receiverId,
                                              std::string_view expectedDiscovery);

    // The ephemeral key followed by the sealed bytes. FormatError "Invalid
    // private discovery alias" unless the alias is 64 lower-case hex digits,
    // "Missing private identity" as for seal.
    static Bytes sealForTunnel(std::string_view binding, const MeshIdentity& sender, ByteView payload,
                               const PeerProfile& addressee, const PeerProfile& own, std::string_view discoveryAlias);

    // Opens a tunnel packet that only the expected contact, with the keys on
    // record, can have sealed. FormatError "Invalid private tunnel
    // ciphertext" for a packet outside 60 to 16444 bytes.
    static Bytes openForTunnel(std::string_view binding, const MeshIdentity& receiver, const PeerProfile& expected,
                               ByteView packet, std::string_view receiverId);

    // Whether text has the form of a discovery alias: ^[0-9a-f]{64}$.
    static bool isDiscoveryAlias(std::string_view text);
};

}  // namespace ulvox
