/*
 * Turns the messages that gatherings exchange into bytes or typed values and back again. Link
 * frames and application frames are maps packed by BinaryCodec, arrival controls are lists in
 * canonical CBOR, and parcel and delegation payloads are lists that sit under "payload" in an
 * application frame. The readers check the shape of a message before they hand out a value. An
 * unknown arrival kind or delegation step still reads, as `other`, and the accessors for its value
 * then turn it away. No state is shared between the calls.
 */
#include "ulvoxen_app/transport_service/gatherings/gathering_wire.h"

#include <utility>

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/errors.h"

namespace ulvox::transport {

namespace {

// These keys are wire format, so changing one breaks the exchange with peers that use the old
// text. "payload" has two uses: the selector text in a link frame, and the message list in an
// application frame.
constexpr const char* kTypeKey = "type";
constexpr const char* kSessionKey = "session";
constexpr const char* kDataKey = "data";
constexpr const char* kPayloadKey = "payload";

constexpr const char* kJoinFrame = "gatheringFrame";
constexpr const char* kResumeFrame = "gatheringResumeFrame";
constexpr const char* kRecoveryFrame = "gatheringRecoveryFrame";

// Written as the first item of each list here and compared by the readers, so raising it makes
// them refuse lists that start with 1.
constexpr std::int64_t kVersion = 1;

// A missing "type", one that is not text and an unknown name all give none. read() and
// isGatheringType() both decide through here, so a new frame type has to be added here and in
// typeName().
std::optional<GatheringLinkFrame::Kind> frameKind(const ValueMap& map) {
    const Value* type = map.find(kTypeKey);
    if (type == nullptr || type->text() == nullptr) return std::nullopt;
    const std::string& name = *type->text();
    if (name == kJoinFrame) return GatheringLinkFrame::Kind::join;
    if (name == kResumeFrame) return GatheringLinkFrame::Kind::resume;
    if (name == kRecoveryFrame) return GatheringLinkFrame::Kind::recovery;
    return std::nullopt;
}

// integer() is null for another sort of value, so the text "1" does not pass as a version.
bool versionOne(const Value& value) { return value.integer() != nullptr && *value.integer() == kVersion; }

// Capitals are refused, which leaves one spelling for each reference. With length 2, "ab" passes
// while "AB" and "abc" do not.
bool lowercaseHex(std::string_view text, std::size_t length) {
    if (text.size() != length) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Being noreturn, it lets callers use the checked pointers right after the test without another
// return path.
[[noreturn]] void refuseStep() { throw FormatError(kInvalidGatheringApprovalStep); }

}  // namespace

// --- link frames --------------------------------------------------------------------

bool GatheringLinkFrame::isSessionId(std::string_view text) {
    // The length is compared first, so the loop runs over 32 characters at most. The characters
    // '+', '/' and the padding '=' are refused.
    if (text.size() != kSessionIdLength) return false;
    for (const char c : text) {
        const bool allowed =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

bool GatheringLinkFrame::isGatheringType(const ValueMap& map) { return frameKind(map).has_value(); }

const char* GatheringLinkFrame::typeName(Kind kind) {
    switch (kind) {
        case Kind::join: return kJoinFrame;
        case Kind::resume: return kResumeFrame;
        case Kind::recovery: return kRecoveryFrame;
    }
    // The named kinds have returned by now; this serves a value outside the enum, so that the
    // function always returns a name.
    return kJoinFrame;
}

std::optional<GatheringLinkFrame> GatheringLinkFrame::read(const ValueMap& map) {
    const auto kind = frameKind(map);
    if (!kind) return std::nullopt;
    const bool route = *kind != Kind::join;
    // The exact count, together with the lookups below, leaves no room for an unknown key. A join
    // map of type, session and data counts 3; with a payload added it counts 4 and is refused.
    if (map.size() != (route ? 4U : 3U)) return std::nullopt;
    GatheringLinkFrame frame;
    frame.kind = *kind;
    if (route) {
        const Value* selector = map.find(kPayloadKey);
        // Just the length of the selector is checked here, so whether it names a known route is
        // left to the receiver.
        if (selector == nullptr || selector->text() == nullptr || selector->text()->size() != kSelectorLength) {
            return std::nullopt;
        }
        frame.selector = *selector->text();
    }
    const Value* session = map.find(kSessionKey);
    if (session == nullptr || session->text() == nullptr || !isSessionId(*session->text())) return std::nullopt;
    const Value* data = map.find(kDataKey);
    // The limit is inclusive: 12000 bytes are taken and 12001 are not. Empty data passes as well.
    if (data == nullptr || data->bytes() == nullptr || data->bytes()->size() > kMaxDataBytes) return std::nullopt;
    frame.session = *session->text();
    frame.data = *data->bytes();
    return frame;
}

ValueMap GatheringLinkFrame::toMap() const {
    ValueMap map;
    map.set(Value(kTypeKey), Value(typeName(kind)));
    map.set(Value(kSessionKey), Value(session));
    map.set(Value(kDataKey), Value(data));
    // A selector set on a join frame is left out, because a fourth entry would make read() refuse
    // the frame.
    if (routeFrame() && selector) map.set(Value(kPayloadKey), Value(*selector));
    return map;
}

Bytes GatheringLinkFrame::encode() const {
    return BinaryCodec::frame(BinaryFrameType::pairingExchange, BinaryCodec::encodeMap(toMap()));
}

bool GatheringLinkFrame::isSessionStart(ByteView bytes) {
    // Both parsing steps can throw FormatError, and here that is simply a no, so a caller can try
    // bytes of another format.
    try {
        const ParsedFrame frame = BinaryCodec::parse(bytes);
        if (frame.type != static_cast<int>(BinaryFrameType::sessionControl)) return false;
        const ValueMap map = BinaryCodec::decodeMap(frame.payload);
        const Value* type = map.find(kTypeKey);
        return type != nullptr && type->text() != nullptr && *type->text() == "commit";
    } catch (const FormatError&) {
        return false;
    }
}

bool gatheringLinkId(std::string_view linkId, bool bluetoothOnly) {
    // Bluetooth links pass whatever the flag says. "lan:x" passes by default and fails once
    // bluetoothOnly is true.
    if (linkId.starts_with("ble:")) return true;
    return !bluetoothOnly && linkId.starts_with("lan:");
}

// --- parcels ------------------------------------------------------------------------

GatheringParcelPayload GatheringParcelPayload::read(const Value& payload) {
    const Value::List* items = payload.list();
    // The size is tested before the items are indexed, and each pointer before it is dereferenced
    // below, so the order of these tests matters.
    if (items == nullptr || items->size() != 3 || !versionOne((*items)[0]) || (*items)[1].text() == nullptr ||
        (*items)[2].bytes() == nullptr) {
        throw FormatError(kInvalidGatheringParcel);
    }
    return GatheringParcelPayload{*(*items)[1].text(), *(*items)[2].bytes()};
}

Value GatheringParcelPayload::toValue() const { return Value(Value::List{Value(kVersion), Value(group), Value(bytes)}); }

Bytes gatheringData(std::string_view type, const std::string& group, const Bytes& bytes) {
    ValueMap map;
    map.set(Value(kTypeKey), Value(type));
    map.set(Value(kPayloadKey), GatheringParcelPayload{group, bytes}.toValue());
    return BinaryCodec::frame(BinaryFrameType::applicationFrame, BinaryCodec::encodeMap(map));
}

Bytes gatheringDelegationData(const GatheringDelegationMessage& message) {
    ValueMap map;
    map.set(Value(kTypeKey), Value(kGatheringDelegation));
    map.set(Value(kPayloadKey), message.toValue());
    return BinaryCodec::frame(BinaryFrameType::applicationFrame, BinaryCodec::encodeMap(map));
}

// --- arrival control ----------------------------------------------------------------

std::optional<GatheringArrivalControl> GatheringArrivalControl::read(ByteView bytes) {
    Value decoded;
    try {
        decoded = CanonicalCbor::decode(bytes);
    } catch (const FormatError&) {
        return std::nullopt;
    }
    const Value::List* items = decoded.list();
    if (items == nullptr || items->size() != 3 || !versionOne((*items)[0]) || (*items)[1].text() == nullptr) {
        return std::nullopt;
    }
    GatheringArrivalControl control;
    control.kindText = *(*items)[1].text();
    // The kind starts as `other`, and a text that matches none of these names leaves it so. The
    // packet is still returned, with kindText to tell what came.
    if (control.kindText == "intent") {
        control.kind = Kind::intent;
    } else if (control.kindText == "challenge") {
        control.kind = Kind::challenge;
    } else if (control.kindText == "confirmed") {
        control.kind = Kind::confirmed;
    }
    control.value = (*items)[2];
    return control;
}

Bytes GatheringArrivalControl::write(Kind kind, Value value) {
    const char* name = kind == Kind::intent ? "intent" : kind == Kind::challenge ? "challenge" : "confirmed";
    // For `other` the choice above falls through to "confirmed"; throwing before the encoding
    // keeps that name from being written.
    if (kind == Kind::other) throw ArgumentError("Unknown arrival control");
    return CanonicalCbor::encode(Value(Value::List{Value(kVersion), Value(name), std::move(value)}));
}

const Bytes* GatheringArrivalControl::objectBytes() const {
    // The pointer leads into this control's own value, so it must not be used after the control is
    // gone or changed.
    if (kind != Kind::intent && kind != Kind::challenge) return nullptr;
    return value.bytes();
}

std::optional<GatheringArrivalControl::Confirmation> GatheringArrivalControl::confirmation() const {
    if (kind != Kind::confirmed) return std::nullopt;
    const Value::List* items = value.list();
    if (items == nullptr || items->size() != 2 || (*items)[0].bytes() == nullptr || (*items)[1].text() == nullptr) {
        return std::nullopt;
    }
    return Confirmation{*(*items)[0].bytes(), *(*items)[1].text()};
}

// --- delegation ---------------------------------------------------------------------

GatheringDelegationMessage GatheringDelegationMessage::read(const Value& payload) {
    const Value::List* items = payload.list();
    if (items == nullptr || items->size() != 5 || !versionOne((*items)[0]) || (*items)[1].text() == nullptr ||
        (*items)[2].text() == nullptr || (*items)[3].text() == nullptr || !lowercaseHex(*(*items)[3].text(), 64)) {
        throw FormatError(kInvalidGatheringApproval);
    }
    GatheringDelegationMessage message;
    message.group = *(*items)[1].text();
    message.stepText = *(*items)[2].text();
    message.reference = *(*items)[3].text();
    message.value = (*items)[4];
    // A step text that matches none of the four keeps `other` without an error here; objectBytes()
    // and finish() refuse it later.
    for (const Step step : {Step::request, Step::challenge, Step::finish, Step::grant}) {
        if (message.stepText == stepName(step)) message.step = step;
    }
    return message;
}

GatheringDelegationMessage GatheringDelegationMessage::make(std::string group, Step step, std::string reference,
                                                            Value value) {
    if (step == Step::other) throw ArgumentError("Unknown gathering delegation step");
    GatheringDelegationMessage message;
    message.group = std::move(group);
    message.step = step;
    message.stepText = stepName(step);
    message.reference = std::move(reference);
    message.value = std::move(value);
    return message;
}

Value GatheringDelegationMessage::toValue() const {
    // Writes stepText and not the enum, so a message read with an unknown step is written back
    // with the same text.
    return Value(Value::List{Value(kVersion), Value(group), Value(stepText), Value(reference), value});
}

const char* GatheringDelegationMessage::stepName(Step step) {
    switch (step) {
        case Step::request: return "request";
        case Step::challenge: return "challenge";
        case Step::finish: return "finish";
        case Step::grant: return "grant";
        case Step::other: break;
    }
    return "";
}

const Bytes& GatheringDelegationMessage::objectBytes() const {
    // "finish" carries a list and is read by finish() instead. The reference returned below lives
    // as long as this message's value.
    if (step == Step::finish || step == Step::other || value.bytes() == nullptr) refuseStep();
    return *value.bytes();
}

GatheringDelegationMessage::Finish GatheringDelegationMessage::finish() const {
    const Value::List* items = value.list();
    // The step is tested along with the shape, so a list of the right form under another step is
    // refused too.
    if (step != Step::finish || items == nullptr || items->size() != 3 || (*items)[0].bytes() == nullptr ||
        (*items)[1].text() == nullptr || (*items)[2].text() == nullptr) {
        refuseStep();
    }
    return Finish{*(*items)[0].bytes(), *(*items)[1].text(), *(*items)[2].text()};
}

}  // namespace ulvox::transport
