// Feeds arbitrary bytes to the committed channel's reader, as they arrive on
// its link: committed packets and receipts in committedMessage frames, and
// anything else handed on as plain data. Only the protocol's own errors may
// come out; a message that reads writes a frame that reads back the same.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/session/committed_message.h"
#include "ulvox_protocol/tokens.h"

namespace {

using ulvox::Bytes;
using ulvox::ByteView;
using ulvox::CommittedMessage;
using ulvox::fuzz::require;

std::optional<CommittedMessage> readCommittedBytes(ByteView bytes) {
    std::optional<ByteView> payload;
    try {
        payload = ulvox::committedFramePayload(bytes);
    } catch (const ulvox::Error&) {
        // A malformed frame is plain data for the owner.
        return std::nullopt;
    }
    if (!payload) return std::nullopt;
    try {
        return ulvox::readCommittedMessage(*payload);
    } catch (const ulvox::Error&) {
        return std::nullopt;
    }
}

Bytes writeCommitted(const CommittedMessage& message) {
    return std::visit([](const auto& typed) { return typed.write(); }, message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto message = readCommittedBytes(ByteView(data, size));
    if (!message) return 0;
    if (const auto* packet = std::get_if<ulvox::CommittedPacket>(&*message)) require(ulvox::isToken(packet->token));
    // A frame read whole writes back within one frame.
    const Bytes written = writeCommitted(*message);
    require(readCommittedBytes(written) == message);
    return 0;
}
