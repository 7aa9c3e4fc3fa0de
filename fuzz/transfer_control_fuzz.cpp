// Feeds arbitrary bytes to the reader of the private transfer control that
// a contact sends: the packed map, bounded before decoding, then classified.
// Only the protocol's own errors may come out; what reads as a request or a
// response holds the promises the channel relies on, and the channel's own
// writers read back as what they wrote.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_protocol/transfer_control_message.h"

namespace {

using ulvox::TransferControlReading;
using ulvox::TransferControlShape;
using ulvox::fuzz::require;

std::optional<TransferControlReading> controlReadOrNone(ulvox::ByteView bytes) {
    try {
        return ulvox::readTransferControlBytes(bytes);
    } catch (const ulvox::Error&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ulvox::ByteView bytes(data, size);
    const auto reading = controlReadOrNone(bytes);
    if (!reading) return 0;
    require(size <= ulvox::kTransferControlMaxBytes);
    if (reading->shape == TransferControlShape::request) {
        require(ulvox::isToken(reading->id));
        require(reading->method && ulvox::utf16Length(*reading->method) <= ulvox::kTransferControlMaxMethodLength);
        require(reading->body.has_value());
        const auto again =
            ulvox::readTransferControl(ulvox::transferControlRequest(reading->id, *reading->method, *reading->body));
        require(again.shape == TransferControlShape::request || again.shape == TransferControlShape::oversized);
        if (again.shape == TransferControlShape::request) require(again.body == reading->body);
    }
    if (reading->shape == TransferControlShape::response) {
        require(ulvox::isToken(reading->id));
        if (reading->retryAfterMs) {
            require(*reading->retryAfterMs >= 0 && *reading->retryAfterMs <= ulvox::kTransferControlMaxRetryAfterMs);
        }
        if (reading->method && reading->body) {
            const auto again = ulvox::readTransferControl(
                ulvox::transferControlResponse(reading->id, *reading->method, *reading->body, reading->retryAfterMs));
            require(again.shape == TransferControlShape::response || again.shape == TransferControlShape::oversized);
            if (again.shape == TransferControlShape::response) require(again.retryAfterMs == reading->retryAfterMs);
        }
    }
    return 0;
}
