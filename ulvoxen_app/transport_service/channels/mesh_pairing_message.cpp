/*
 * Builds, reads and writes pairing messages. The two factories fill a message, which encode packs
 * through toMap into a binary frame; on the way in, read turns a decoded map back into a message
 * or gives none. toMap and read share their key names, so a change to one must be matched in the
 * other. isSessionCommit stands apart: it looks into raw session-control frames, not pairing
 * frames.
 */
#include "ulvoxen_app/transport_service/channels/mesh_pairing_message.h"

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/errors.h"

namespace ulvox::transport {

namespace {

constexpr const char* kPairingTypeKey = "type";
constexpr const char* kPairingVerificationOnlyKey = "verificationOnly";
constexpr const char* kPairingInPersonKey = "inPerson";
constexpr const char* kPairingSessionKey = "session";
constexpr const char* kPairingDataKey = "data";
constexpr const char* kPairingInvite = "invite";
constexpr const char* kPairingFrame = "frame";

}  // namespace

MeshPairingMessage MeshPairingMessage::invite(bool verificationOnly) {
    MeshPairingMessage message;
    message.kind = Kind::invite;
    message.verificationOnly = verificationOnly;
    return message;
}

// No limit is applied here: the caller must pass a session id of 1 to 64 bytes and at most 12000
// data bytes, or read on the other side drops the message. inPerson keeps its default of false.
MeshPairingMessage MeshPairingMessage::frame(std::string session, Bytes data, bool verificationOnly) {
    MeshPairingMessage message;
    message.kind = Kind::frame;
    message.verificationOnly = verificationOnly;
    message.session = std::move(session);
    message.data = std::move(data);
    return message;
}

std::optional<MeshPairingMessage> MeshPairingMessage::read(const ValueMap& map) {
    const Value* type = map.find(kPairingTypeKey);
    if (type == nullptr || type->text() == nullptr) return std::nullopt;
    MeshPairingMessage message;
    message.verificationOnly = map.get(kPairingVerificationOnlyKey).isTrue();
    message.inPerson = map.get(kPairingInPersonKey).isTrue();
    // An invite returns before the session and data checks, so those keys are ignored and both
    // fields stay empty.
    if (*type->text() == kPairingInvite) {
        message.kind = Kind::invite;
        return message;
    }
    if (*type->text() != kPairingFrame) return std::nullopt;
    message.kind = Kind::frame;
    const Value* session = map.find(kPairingSessionKey);
    const Value* data = map.find(kPairingDataKey);
    // The limits themselves are allowed: a 64-byte id passes, a 65-byte one is dropped. An empty
    // id is dropped too, while empty data passes the check below.
    if (session == nullptr || session->text() == nullptr || session->text()->empty() ||
        session->text()->size() > kMaxSessionIdLength) {
        return std::nullopt;
    }
    if (data == nullptr || data->bytes() == nullptr || data->bytes()->size() > kMaxDataBytes) return std::nullopt;
    message.session = *session->text();
    message.data = *data->bytes();
    return message;
}

ValueMap MeshPairingMessage::toMap() const {
    ValueMap map;
    map.set(Value(kPairingTypeKey), Value(kind == Kind::invite ? kPairingInvite : kPairingFrame));
    map.set(Value(kPairingVerificationOnlyKey), Value(verificationOnly));
    if (inPerson) map.set(Value(kPairingInPersonKey), Value(true));
    if (kind == Kind::frame) {
        map.set(Value(kPairingSessionKey), Value(session));
        map.set(Value(kPairingDataKey), Value(data));
    }
    return map;
}

Bytes MeshPairingMessage::encode() const {
    return BinaryCodec::frame(BinaryFrameType::pairingExchange, BinaryCodec::encodeMap(toMap()));
}

bool MeshPairingMessage::isSessionCommit(ByteView bytes) {
    try {
        const ParsedFrame frame = BinaryCodec::parse(bytes);
        // Tested before the payload is decoded, so a pairing frame answers false without its map
        // being looked at.
        if (frame.type != static_cast<int>(BinaryFrameType::sessionControl)) return false;
        const ValueMap map = BinaryCodec::decodeMap(frame.payload);
        const Value* type = map.find(kPairingTypeKey);
        return type != nullptr && type->text() != nullptr && *type->text() == "commit";
    } catch (const FormatError&) {
        return false;
    }
}

}  // namespace ulvox::transport
