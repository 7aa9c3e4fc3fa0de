// The private application payloads of the mesh: an envelope text made into
// the bytes that travel inside sessions and sealed packets, the notice that
// tells a sender its Noise session is gone, and the first look the mesh
// receive path takes at a delivered frame before anything is opened.
//
// Everything here reads bytes a peer chose: each reader refuses bad input
// with a FormatError and allocates no more than the input's own size.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

inline constexpr const char* kGroupEnvelopePrefix = "GROUP:";
inline constexpr std::size_t kGroupEnvelopePrefixSize = 6;
// Mesh Noise sessions name their datagrams with tokens of this length.
inline constexpr std::size_t kMeshNoiseTokenLength = 32;
inline constexpr const char* kInvalidApplicationEnvelope = "Invalid application envelope";
inline constexpr const char* kInvalidNoiseLossNotice = "Invalid Noise session loss notice";

// "GROUP:" followed by the JSON text of the group envelope.
bool isGroupEnvelope(std::string_view text);

// A group envelope travels as its own UTF-8 bytes, prefix included; any
// other envelope as an application frame (type 6) of its JSON object.
// FormatError "Invalid JSON" for text that does not parse, "Invalid
// application envelope" for JSON that is no object; the binary codec's
// errors for a map it cannot pack.
Bytes encodeApplicationEnvelope(std::string_view text);
// The same frame from an envelope object already parsed; "Invalid
// application envelope" for a key that is not text.
Bytes encodeApplicationEnvelope(const ValueMap& envelope);

// The JSON object of an ordinary envelope text; none for anything else (a
// group envelope, broken JSON, another JSON value).
std::optional<ValueMap> decodeEnvelopeObject(std::string_view text);

// The map of an application frame (type 6). FormatError from the codec for a
// bad frame or map, "Invalid application envelope" for another frame type.
ValueMap decodeApplicationFrame(ByteView bytes, bool fileSegmentsAsBytes = false);

// The application a deferred (prekey-sealed) packet carried, once opened.
struct DeferredApplication {
    static constexpr const char* kInvalid = "Invalid protected private application";
    static constexpr std::size_t kMaxUniqueIdLength = 128;

    // The application frame's map.
    ValueMap map;
    // Its payload's "uniqueId".
    std::string uniqueId;

    // Reads an opened packet: an application frame whose map has a payload
    // map with a "uniqueId" of 1 to 128 UTF-16 units, and, unless the packet
    // offers a file, the "type" "text" or "chat" and a plain text payload
    // (isPlainText). FormatError kInvalid for anything else.
    static DeferredApplication read(ByteView application, bool fileOffer);
    // Whether a payload is a plain text deferred delivery may carry: a
    // "messageType" "text" or "chat", a text "message", and no location,
    // arrival, SOS or SOS update.
    static bool isPlainText(const ValueMap& payload);
};

// Tells a peer that the mesh Noise session it used is unknown here, so it
// opens a new one: {"type": "noiseSessionLost", "session": token}.
struct NoiseSessionLostNotice {
    static constexpr const char* kType = "noiseSessionLost";

    std::string session;

    // The application frame of the notice.
    Bytes write() const;
    // From a decoded application map of that type. FormatError "Invalid
    // Noise session loss notice" unless "session" is a text of 1 to 64
    // characters.
    static NoiseSessionLostNotice read(const ValueMap& map);

    bool operator==(const NoiseSessionLostNotice&) const = default;
};

// What the mesh receive path needs to know of a delivered payload before it
// decides how to open it.
struct MeshDeliveryFrame {
    int type = 0;
    // The map of a pairing or gathering exchange (type 7); empty otherwise.
    ValueMap exchange;
    // The "type" of that map when it is a text.
    std::string exchangeType;
    // The session token of a Noise datagram (type 8).
    std::string datagramSession;

    bool isGatheringExchange() const;
    bool isPairingExchange() const { return type == 7 && !isGatheringExchange(); }

    // The binary codec's FormatError for a bad header, version or length;
    // for types 7 and 8 also the errors of their maps.
    static MeshDeliveryFrame read(ByteView bytes);
};

}  // namespace ulvox
