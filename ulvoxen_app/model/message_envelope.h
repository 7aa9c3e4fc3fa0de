// MessageEnvelope: the typed wrapper in which private messaging sends an
// application payload (a message, an acknowledgement, a ping) inside a
// secure session, as the JSON text {"type": <message type name>,
// "payload": {...}}. Contact cards never travel in an envelope: they have a
// channel of their own.
#pragma once

#include <string>
#include <string_view>

#include "ulvox_protocol/value.h"
#include "ulvoxen_app/model/message.h"

namespace ulvox {

struct MessageEnvelope {
    MessageType type = MessageType::text;
    ValueMap payload;

    // {"type", "payload"} as a map, and as compact JSON text. FormatError
    // "Contact cards require a dedicated channel" for a contact-card
    // envelope.
    ValueMap toMap() const;
    std::string toJson() const;
    // From a decoded map: "type" a text and "payload" a map with text keys,
    // else FormatError "Invalid message envelope"; a type that names no
    // message type (contactCard names none) is "Invalid message type".
    static MessageEnvelope fromMap(const Value& map);
    // From JSON text: every failure, a type naming nothing included, is
    // FormatError "Invalid message envelope".
    static MessageEnvelope fromJson(std::string_view text);
};

}  // namespace ulvox
