/*
 * Converts envelopes to and from application frames, and reads delivered payloads far enough to
 * choose how to open them. BinaryCodec parses the frame header first, and the type it reports
 * decides whether the payload is decoded as a map. The readers then check fields by pointer and
 * copy them out only once they have passed. DeferredApplication builds on decodeApplicationFrame
 * and adds its own content rules on top.
 */
#include "ulvox_protocol/mesh/private_application.h"

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/session/session_datagram.h"

namespace ulvox {

namespace {

// Compared with the string's size in bytes, so a token of 64 bytes passes and one of 65 is
// refused.
constexpr std::size_t kMaximumNoiseLossSession = 64;

}  // namespace

bool isGroupEnvelope(std::string_view text) { return text.starts_with(kGroupEnvelopePrefix); }

Bytes encodeApplicationEnvelope(std::string_view text) {
    // Must come before the parse, because the prefix is not JSON and parseJson would refuse it.
    // The text after the prefix is not checked here.
    if (isGroupEnvelope(text)) return Bytes(text.begin(), text.end());
    const Value decoded = parseJson(text);
    const ValueMap* map = decoded.map();
    if (map == nullptr) throw FormatError(kInvalidApplicationEnvelope);
    return encodeApplicationEnvelope(*map);
}

Bytes encodeApplicationEnvelope(const ValueMap& envelope) {
    // Looks at the outermost keys only; nested maps are left to the codec.
    for (const auto& [key, value] : envelope.entries()) {
        (void)value;
        if (!key.isText()) throw FormatError(kInvalidApplicationEnvelope);
    }
    return BinaryCodec::frameMap(BinaryFrameType::applicationFrame, envelope);
}

std::optional<ValueMap> decodeEnvelopeObject(std::string_view text) {
    if (isGroupEnvelope(text)) return std::nullopt;
    // Broken JSON and JSON of another kind, such as [1], both end as an empty result, so a caller
    // cannot tell them apart.
    try {
        Value decoded = parseJson(text);
        if (ValueMap* map = decoded.map()) return std::move(*map);
    } catch (const Error&) {
    }
    return std::nullopt;
}

ValueMap decodeApplicationFrame(ByteView bytes, bool fileSegmentsAsBytes) {
    const ParsedFrame frame = BinaryCodec::parse(bytes);
    if (frame.type != static_cast<int>(BinaryFrameType::applicationFrame)) {
        throw FormatError(kInvalidApplicationEnvelope);
    }
    return BinaryCodec::decodeMap(frame.payload, fileSegmentsAsBytes);
}

Bytes NoiseSessionLostNotice::write() const {
    const ValueMap map{{"type", kType}, {"session", session}};
    return BinaryCodec::frameMap(BinaryFrameType::applicationFrame, map);
}

NoiseSessionLostNotice NoiseSessionLostNotice::read(const ValueMap& map) {
    const Value* type = map.find("type");
    const Value* session = map.find("session");
    // The order matters: each null check stands before the dereference that relies on it.
    if (type == nullptr || type->text() == nullptr || *type->text() != kType || session == nullptr ||
        session->text() == nullptr || session->text()->empty() ||
        session->text()->size() > kMaximumNoiseLossSession) {
        throw FormatError(kInvalidNoiseLossNotice);
    }
    return NoiseSessionLostNotice{*session->text()};
}

bool MeshDeliveryFrame::isGatheringExchange() const {
    return type == static_cast<int>(BinaryFrameType::pairingExchange) &&
           (exchangeType == "gatheringFrame" || exchangeType == "gatheringResumeFrame" ||
            exchangeType == "gatheringRecoveryFrame");
}

MeshDeliveryFrame MeshDeliveryFrame::read(ByteView bytes) {
    const ParsedFrame parsed = BinaryCodec::parse(bytes);
    MeshDeliveryFrame frame;
    frame.type = parsed.type;
    if (parsed.type == static_cast<int>(BinaryFrameType::pairingExchange)) {
        frame.exchange = BinaryCodec::decodeMap(parsed.payload);
        // A missing or non-text type is no error: exchangeType stays empty, and the frame then
        // counts as a pairing exchange.
        if (const Value* type = frame.exchange.find("type"); type != nullptr && type->text() != nullptr) {
            frame.exchangeType = *type->text();
        }
    } else if (parsed.type == static_cast<int>(BinaryFrameType::sessionDatagram)) {
        // A datagram that does not read names no session: it matches none,
        // and its own session refuses it should it ever be handed one.
        try {
            // Takes the whole frame, header included, not parsed.payload.
            frame.datagramSession = SessionDatagram::read(bytes).session;
        } catch (const Error&) {
        }
    }
    return frame;
}

namespace {

bool isTextType(const Value& type) {
    const std::string* text = type.text();
    return text != nullptr && (*text == "text" || *text == "chat");
}

}  // namespace

DeferredApplication DeferredApplication::read(ByteView application, bool fileOffer) {
    DeferredApplication read;
    try {
        read.map = decodeApplicationFrame(application);
    } catch (const FormatError&) {
        throw FormatError(kInvalid);
    }
    const ValueMap* payload = read.map.get("payload").map();
    // A missing payload leaves id null, so the next check throws before payload is dereferenced
    // further down.
    const std::string* id = payload == nullptr ? nullptr : payload->get("uniqueId").text();
    // Counted in UTF-16 units, not bytes: an emoji outside the basic plane takes two, so 64 of
    // them reach the limit of 128.
    if (id == nullptr || id->empty() || utf16Length(*id) > kMaxUniqueIdLength) throw FormatError(kInvalid);
    // A file offer skips both content checks, but its uniqueId has already been checked above.
    if (!fileOffer && (!isTextType(read.map.get("type")) || !isPlainText(*payload))) throw FormatError(kInvalid);
    read.uniqueId = *id;
    return read;
}

bool DeferredApplication::isPlainText(const ValueMap& payload) {
    if (!isTextType(payload.get("messageType")) || !payload.get("message").isText()) return false;
    // For three of these keys mere presence refuses the payload, while sos refuses only when true,
    // so "sos": false still passes.
    return !payload.contains("location") && !payload.contains("arrival") && !payload.get("sos").isTrue() &&
           !payload.contains("sosUpdate");
}

}  // namespace ulvox
