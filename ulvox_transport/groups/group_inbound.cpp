/*
 * Reads typed fields out of a received group body, turning a missing or mistyped field into one
 * common FormatError, and checks a packet's signature.
 */
#include "ulvox_transport/groups/group_inbound.h"

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"

namespace ulvox {

// The reference points into the body, which must outlive it.
const std::string& groupBodyText(const ValueMap& body, std::string_view key) {
    const auto* text = body.get(key).text();
    if (text == nullptr) throw FormatError(kInvalidGroupPacket);
    return *text;
}

std::optional<std::string> optionalGroupBodyText(const ValueMap& body, std::string_view key) {
    const Value& value = body.get(key);
    // Null passes as absent; a number or map is still refused.
    if (value.isNull()) return std::nullopt;
    if (!value.isText()) throw FormatError(kInvalidGroupPacket);
    return *value.text();
}

std::int64_t groupBodyInteger(const ValueMap& body, std::string_view key) {
    const auto* integer = body.get(key).integer();
    if (integer == nullptr) throw FormatError(kInvalidGroupPacket);
    return *integer;
}

const ValueMap& groupBodyMap(const ValueMap& body, std::string_view key) {
    const auto* map = body.get(key).map();
    if (map == nullptr) throw FormatError(kInvalidGroupPacket);
    return *map;
}

// Verifies the received body text, not a re-encoding of the decoded map.
bool groupPacketSignedBy(const GroupInbound& packet, const PeerProfile& signer) {
    return signer.identity && MeshIdentity::verify(packet.bodyText, packet.signature, *signer.identity);
}

}  // namespace ulvox
