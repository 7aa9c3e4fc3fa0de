/*
 * Converts an envelope to a two-key map and on to JSON text, and back again. The text forms go
 * through the map forms, so the refusal of contact cards and the shape checks sit in toMap and
 * fromMap and hold for both.
 */
#include "ulvoxen_app/model/message_envelope.h"

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"

namespace ulvox {

namespace {

constexpr const char* kInvalidEnvelope = "Invalid message envelope";

}  // namespace

ValueMap MessageEnvelope::toMap() const {
    if (type == MessageType::contactCard) throw FormatError("Contact cards require a dedicated channel");
    return ValueMap{{Value("type"), Value(messageTypeName(type))}, {Value("payload"), Value(payload)}};
}

std::string MessageEnvelope::toJson() const { return toJsonText(Value(toMap())); }

MessageEnvelope MessageEnvelope::fromMap(const Value& map) {
    const auto* entries = map.map();
    if (entries == nullptr) throw FormatError(kInvalidEnvelope);
    const auto* typeName = entries->get("type").text();
    const auto* payload = entries->get("payload").map();
    if (typeName == nullptr || payload == nullptr) throw FormatError(kInvalidEnvelope);
    for (const auto& [key, value] : *payload) {
        if (!key.isText()) throw FormatError(kInvalidEnvelope);
    }
    // Runs after the shape checks, so a map with both a bad payload and an unknown type reports
    // the envelope error and not the type error.
    const auto type = messageTypeFromName(*typeName);
    if (!type || *type == MessageType::contactCard) throw FormatError("Invalid message type");
    return MessageEnvelope{*type, *payload};
}

MessageEnvelope MessageEnvelope::fromJson(std::string_view text) {
    try {
        return fromMap(parseJson(text));
    } catch (const Error&) {
        throw FormatError(kInvalidEnvelope);
    }
}

}  // namespace ulvox
