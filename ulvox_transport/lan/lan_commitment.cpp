// The first frame of a LAN connection.
#include "ulvox_transport/lan/lan_commitment.h"

#include "ulvox_protocol/binary_codec.h"

namespace ulvox {

// Tells whether a connection's first frame is a LAN commitment and takes out its admission and
// hash. Bytes that isBinary turns down give none before parse could raise a format error; a
// missing hash still counts and comes back as a null Value.
std::optional<LanCommitment> readLanCommitment(const FrameLinkItem& item) {
    const auto* bytes = std::get_if<Bytes>(&item);
    if (!bytes || !BinaryCodec::isBinary(*bytes)) return std::nullopt;
    const auto parsed = BinaryCodec::parse(*bytes);
    if (parsed.type != static_cast<int>(BinaryFrameType::sessionControl)) return std::nullopt;
    const auto control = BinaryCodec::decodeMap(parsed.payload);
    const auto* type = control.find("type");
    const auto* admission = control.find("lanAdmission");
    if (!type || !type->text() || *type->text() != "commit" || !admission || !admission->map()) return std::nullopt;
    const auto* hash = control.find("hash");
    return LanCommitment{*admission->map(), hash ? *hash : Value()};
}

}  // namespace ulvox
