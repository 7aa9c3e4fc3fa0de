/*
 * Sorts a direct packet into text or binary and then by frame type; the reader parses the frame
 * again and checks the type itself, so it does not depend on an earlier classification.
 */
#include "ulvoxen_app/transport_service/core/direct_packet_form.h"

#include <string_view>

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"

namespace ulvox::transport {

DirectPacketForm classifyDirectPacket(ByteView packet) {
    if (!BinaryCodec::isBinary(packet)) {
        const std::string_view text(reinterpret_cast<const char*>(packet.data()), packet.size());
        // Checked before the prefix, so "GROUP:" followed by broken bytes is still refused.
        if (!isValidUtf8(text)) throw FormatError("Invalid UTF-8");
        if (!text.starts_with("GROUP:")) throw FormatError("Invalid direct application packet");
        return DirectPacketForm::group;
    }
    const int type = BinaryCodec::parse(packet).type;
    if (type == static_cast<int>(BinaryFrameType::meshEnvelope) ||
        type >= static_cast<int>(BinaryFrameType::signedSealed)) {
        return DirectPacketForm::mesh;
    }
    // Also the answer for any other type below signedSealed; readDirectApplicationFrame turns away
    // those that are not application frames.
    return DirectPacketForm::application;
}

ValueMap readDirectApplicationFrame(ByteView packet) {
    const ParsedFrame frame = BinaryCodec::parse(packet);
    if (frame.type != static_cast<int>(BinaryFrameType::applicationFrame)) {
        throw FormatError("Invalid direct application frame");
    }
    return BinaryCodec::decodeMap(frame.payload, true);
}

}  // namespace ulvox::transport
