// The private transfer control's wire form: one request/response exchange
// between two contacts, carried as an application map inside their private
// path. A request is {"type": "ping", "payload": {"timestamp": id},
// "fastLane": {"id", "version", "kind", "method", "body"}}; its response is
// the same under "pong", with "retryAfterMs" in a refusal. The reader
// classifies a received map the way the channel acts on it: not control at
// all, a bare pong, a control map dropped for its size, a response, a
// request, or a control map taken and ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/value.h"

namespace ulvox {

inline constexpr std::size_t kTransferControlMaxBytes = 6144;
inline constexpr std::size_t kTransferControlMaxMethodLength = 64;
inline constexpr std::int64_t kTransferControlMaxRetryAfterMs = 60000;
inline constexpr std::int64_t kTransferControlVersion = 1;
inline constexpr const char* kOversizedTransferControl = "Oversized private transfer control";

// What a received map is, for the channel.
enum class TransferControlShape : std::uint8_t {
    // Not transfer control: the caller handles the map otherwise.
    notControl,
    // A pong without a control part; `id` names the request it ends.
    plainPong,
    // A control map past 6144 encoded bytes: taken and dropped.
    oversized,
    response,
    request,
    // A valid control header of another kind: taken and ignored.
    ignored,
};

struct TransferControlReading {
    TransferControlShape shape = TransferControlShape::notControl;
    std::string id;
    // Request: always set. Response: set when the peer wrote a text method.
    std::optional<std::string> method;
    // Response: the peer wrote a "method" of any kind.
    bool methodPresent = false;
    // Set when "body" is a map whose keys are all texts.
    std::optional<ValueMap> body;
    // Response: set only for an integer from 0 to 60000.
    std::optional<std::int64_t> retryAfterMs;
};

// The request and response maps, keys in wire order.
ValueMap transferControlRequest(const std::string& id, const std::string& method, ValueMap body);
ValueMap transferControlResponse(const std::string& id, const std::string& method, ValueMap body,
                                 std::optional<std::int64_t> retryAfterMs = std::nullopt);

// FormatError "Oversized private transfer control" when the map's packed
// form is longer than 6144 bytes or cannot be packed at all.
void checkTransferControlSize(const ValueMap& map);

TransferControlReading readTransferControl(const ValueMap& map);

// Whether the map may cross the Bitchat private tunnel as transfer control:
// a request or response of the file methods whose payload names its id
// alone.
bool isTunnelTransferControl(const ValueMap& map);

// Reads packed bytes from a peer: refused with the size error before
// decoding when longer than 6144 bytes, then decoded with the packed map's
// own limits and classified.
TransferControlReading readTransferControlBytes(ByteView bytes);

}  // namespace ulvox
