// Committed-channel messages.
#include "ulvox_protocol/session/committed_message.h"

#include <utility>

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

namespace {

// The writers and readCommittedMessage share these strings, so changing one alters the wire
// format: a peer built with the old key would no longer recognise the message.
constexpr const char* kCommittedMarkerKey = "ulvoxCommitted";
constexpr const char* kCommittedReceiptKey = "ulvoxReceipt";
constexpr const char* kCommittedTokenKey = "token";
constexpr const char* kCommittedDataKey = "data";

Bytes committedFrameOf(const ValueMap& map) {
    return BinaryCodec::frameMap(BinaryFrameType::committedMessage, map);
}

}  // namespace

Bytes CommittedPacket::write() const {
    return committedFrameOf(ValueMap{{kCommittedMarkerKey, 1}, {kCommittedTokenKey, token}, {kCommittedDataKey, data}});
}

Bytes CommittedReceipt::write() const { return committedFrameOf(ValueMap{{kCommittedReceiptKey, token}}); }

std::optional<ByteView> committedFramePayload(ByteView bytes) {
    if (!BinaryCodec::isBinary(bytes)) return std::nullopt;
    const auto frame = BinaryCodec::parse(bytes);
    if (frame.type != static_cast<int>(BinaryFrameType::committedMessage)) return std::nullopt;
    return frame.payload;
}

CommittedMessage readCommittedMessage(ByteView payload) {
    ValueMap map = BinaryCodec::decodeMap(payload);
    // The receipt key alone decides the branch. A map that holds both keys is read as a receipt,
    // and a receipt value that is not text throws instead of falling through to the packet checks.
    if (const auto* receiptToken = map.find(kCommittedReceiptKey)) {
        const auto* token = receiptToken->text();
        if (token == nullptr) throw FormatError(kInvalidReceipt);
        return CommittedReceipt{*token};
    }
    const auto* marker = map.find(kCommittedMarkerKey);
    const auto* token = map.find(kCommittedTokenKey);
    auto* data = map.find(kCommittedDataKey);
    // The order of the operands matters: each null test stands before the dereference it guards. A
    // marker sent as the text "1" yields no integer and fails like a missing one.
    const bool valid = marker != nullptr && marker->integer() != nullptr && *marker->integer() == 1 &&
                       token != nullptr && token->text() != nullptr && isToken(*token->text()) && data != nullptr &&
                       data->bytes() != nullptr;
    if (!valid) throw FormatError(kInvalidCommittedPacket);
    // The bytes are moved out of the local map, which spares a second copy of the packet data; the
    // map must not be read after this.
    return CommittedPacket{*token->text(), std::move(*data->bytes())};
}

}  // namespace ulvox
