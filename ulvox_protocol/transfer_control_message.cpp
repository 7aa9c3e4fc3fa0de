/*
 * Builds transfer control requests and responses as nested maps and sorts received maps into the
 * shapes the channel acts on. Both builders go through one envelope, and the readers share one
 * header test that must pass before they dereference any header field. Classifying a decoded map
 * reports problems as a shape, while the size check and the reader of packed bytes throw. The
 * tunnel test is a separate, stricter filter that does not measure size.
 */
#include "ulvox_protocol/transfer_control_message.h"

#include <algorithm>
#include <array>
#include <utility>

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"

namespace ulvox {

namespace {

// Writes the id twice, as the payload's timestamp and as the first fastLane entry;
// isTunnelTransferControl later requires the two to match. The control entries follow in the order
// given. They are appended without a duplicate check, so control must not bring its own "id".
ValueMap controlEnvelope(const char* type, const std::string& id, ValueMap control) {
    ValueMap fastLane;
    fastLane.append("id", id);
    for (auto& [key, value] : control) fastLane.append(std::move(key), std::move(value));
    return ValueMap{{"type", type}, {"payload", ValueMap{{"timestamp", id}}}, {"fastLane", std::move(fastLane)}};
}

// Gives a copy of the map, or nothing when the value is not a map or has a key that is not text.
// An empty map passes.
std::optional<ValueMap> textKeyedMap(const Value& value) {
    const ValueMap* map = value.map();
    if (map == nullptr) return std::nullopt;
    const bool textKeys =
        std::all_of(map->begin(), map->end(), [](const ValueMap::Entry& entry) { return entry.first.isText(); });
    if (!textKeys) return std::nullopt;
    return *map;
}

// Turns the thrown size refusal into a plain answer, so that readTransferControl can report an
// oversized map instead of throwing.
bool fitsSize(const ValueMap& map) {
    try {
        checkTransferControlSize(map);
        return true;
    } catch (const Error&) {
        return false;
    }
}

// The version must be stored as an integer: a real 1.0 is not accepted. Once this returns true,
// callers may dereference the map and its text id without further checks.
bool isControlHeader(const Value& control) {
    const ValueMap* fastLane = control.map();
    if (fastLane == nullptr) return false;
    const std::int64_t* version = fastLane->get("version").integer();
    const std::string* id = fastLane->get("id").text();
    return version != nullptr && *version == kTransferControlVersion && id != nullptr && isToken(*id);
}

}  // namespace

ValueMap transferControlRequest(const std::string& id, const std::string& method, ValueMap body) {
    return controlEnvelope(
        "ping", id,
        ValueMap{
            {"version", kTransferControlVersion}, {"kind", "request"}, {"method", method}, {"body", std::move(body)}});
}

ValueMap transferControlResponse(const std::string& id, const std::string& method, ValueMap body,
                                 std::optional<std::int64_t> retryAfterMs) {
    ValueMap control{
        {"version", kTransferControlVersion}, {"kind", "response"}, {"method", method}, {"body", std::move(body)}};
    if (retryAfterMs) control.append("retryAfterMs", *retryAfterMs);
    return controlEnvelope("pong", id, std::move(control));
}

void checkTransferControlSize(const ValueMap& map) {
    Bytes packed;
    try {
        packed = BinaryCodec::encodeMap(map);
    } catch (const Error&) {
        throw FormatError(kOversizedTransferControl);
    }
    // The limit is inclusive: 6144 packed bytes pass and 6145 throw.
    if (packed.size() > kTransferControlMaxBytes) throw FormatError(kOversizedTransferControl);
}

TransferControlReading readTransferControl(const ValueMap& map) {
    TransferControlReading reading;
    const std::string* type = map.get("type").text();
    const Value* control = map.find("fastLane");
    // Without a fastLane entry only a pong with a text timestamp means anything here. An entry
    // that holds null is still found, so such a map goes on to the header test and fails it.
    if (control == nullptr) {
        const ValueMap* payload = map.get("payload").map();
        const std::string* timestamp = payload == nullptr ? nullptr : payload->get("timestamp").text();
        if (type != nullptr && *type == "pong" && timestamp != nullptr) {
            reading.shape = TransferControlShape::plainPong;
            reading.id = *timestamp;
        }
        return reading;
    }
    if (!isControlHeader(*control)) return reading;
    const ValueMap& fastLane = *control->map();
    // Set before the size is measured, so an oversized reading still names its exchange, with
    // method and body left empty.
    reading.id = *fastLane.get("id").text();
    if (!fitsSize(map)) {
        reading.shape = TransferControlShape::oversized;
        return reading;
    }
    const std::string* kind = fastLane.get("kind").text();
    const Value* method = fastLane.find("method");
    reading.body = textKeyedMap(fastLane.get("body"));
    if (method != nullptr && method->text() != nullptr) reading.method = *method->text();
    // Kept apart from method: a peer that sends the number 7 as method leaves method empty but
    // methodPresent true.
    reading.methodPresent = method != nullptr;
    // A response keeps its shape even when body or method is missing or of the wrong kind; the
    // empty fields tell the caller.
    if (kind != nullptr && *kind == "response" && type != nullptr && *type == "pong") {
        reading.shape = TransferControlShape::response;
        const std::int64_t* retry = fastLane.get("retryAfterMs").integer();
        // 60000 is kept, while 60001 or -1 leaves the field empty without changing the shape.
        if (retry != nullptr && *retry >= 0 && *retry <= kTransferControlMaxRetryAfterMs) reading.retryAfterMs = *retry;
        return reading;
    }
    // A request has to be complete. A method of length 65, a body with a non-text key or kind
    // "request" under type "pong" all end as ignored.
    const bool requestShape = kind != nullptr && *kind == "request" && type != nullptr && *type == "ping" &&
                              reading.method && utf16Length(*reading.method) <= kTransferControlMaxMethodLength &&
                              reading.body;
    reading.shape = requestShape ? TransferControlShape::request : TransferControlShape::ignored;
    return reading;
}

bool isTunnelTransferControl(const ValueMap& map) {
    static constexpr std::array<std::string_view, 4> kTunnelMethods = {"capabilities", "fileInventory", "fileReady",
                                                                       "fileCancel"};
    const Value* control = map.find("fastLane");
    if (control == nullptr || !isControlHeader(*control)) return false;
    const ValueMap& fastLane = *control->map();
    const std::string& id = *fastLane.get("id").text();
    const ValueMap* payload = map.get("payload").map();
    // The timestamp must be the payload's only entry, so nothing else can cross the tunnel beside
    // it.
    if (payload == nullptr || payload->size() != 1) return false;
    const std::string* timestamp = payload->get("timestamp").text();
    if (timestamp == nullptr || *timestamp != id) return false;
    // Any map will do as body here; its keys are not examined.
    if (fastLane.get("body").map() == nullptr) return false;
    const std::string* method = fastLane.get("method").text();
    if (method == nullptr || std::find(kTunnelMethods.begin(), kTunnelMethods.end(), *method) == kTunnelMethods.end()) {
        return false;
    }
    const std::string* kind = fastLane.get("kind").text();
    const std::string* type = map.get("type").text();
    if (kind == nullptr || type == nullptr) return false;
    return (*kind == "request" && *type == "ping") || (*kind == "response" && *type == "pong");
}

TransferControlReading readTransferControlBytes(ByteView bytes) {
    // Throws where readTransferControl would return the oversized shape, and spares the decoding
    // of input that is too long.
    if (bytes.size() > kTransferControlMaxBytes) throw FormatError(kOversizedTransferControl);
    return readTransferControl(BinaryCodec::decodeMap(bytes));
}

}  // namespace ulvox
