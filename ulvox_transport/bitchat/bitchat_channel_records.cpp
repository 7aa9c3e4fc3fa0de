/*
 * Turns the private channel records into bytes and back without keeping any state, so each call
 * stands alone. Writers throw on input they cannot encode; readers compare each claimed length
 * with the bytes left before they slice, and answer nothing instead of throwing. The payload type
 * byte is not part of these bytes, so the caller must already know which record it holds and, for
 * a receipt, which kind.
 */
#include "ulvox_transport/bitchat/bitchat_channel_records.h"

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"

namespace ulvox::bitchat::channel_records {
namespace {

constexpr std::size_t kRecordFieldLimit = 255;
constexpr std::size_t kRecordMessageLimit = 1179760;
constexpr std::size_t kRecordPeerStateLimit = 4096;

void appendRecordField(Bytes& out, std::uint8_t tag, std::string_view text) {
    // The length travels in a single byte, so the size must be checked before the cast below,
    // which would turn 256 into 0.
    if (text.size() > kRecordFieldLimit || !isValidUtf8(text)) throw FormatError("Invalid local Bitchat private field");
    out.push_back(tag);
    out.push_back(static_cast<std::uint8_t>(text.size()));
    const ByteView bytes = asBytes(text);
    out.insert(out.end(), bytes.begin(), bytes.end());
}

std::optional<std::string> strictText(ByteView bytes) {
    std::string text = toString(bytes);
    if (!isValidUtf8(text)) return std::nullopt;
    return text;
}

}  // namespace

Bytes encodeMessage(std::string_view messageId, std::string_view body) {
    Bytes out;
    appendRecordField(out, 0, messageId);
    appendRecordField(out, 1, body);
    return out;
}

Bytes encodeReceipt(std::string_view messageId) {
    if (messageId.size() > kRecordFieldLimit || !isValidUtf8(messageId)) {
        throw FormatError("Invalid local Bitchat private field");
    }
    return toBytes(messageId);
}

Bytes encodePeerState(std::uint64_t capabilities, ByteView signingKey) {
    if (signingKey.size() != 32) throw FormatError("Invalid local Bitchat peer state");
    Bytes value;
    // Low byte first and at least one byte: 0 gives 00, and 0x300 gives 00 03. Stopping once
    // nothing is left avoids the trailing zero bytes that decodePeerState refuses.
    do {
        value.push_back(static_cast<std::uint8_t>(capabilities & 0xff));
        capabilities >>= 8;
    } while (capabilities != 0);
    Bytes out{1, 1, static_cast<std::uint8_t>(value.size())};
    out.insert(out.end(), value.begin(), value.end());
    out.push_back(2);
    out.push_back(32);
    out.insert(out.end(), signingKey.begin(), signingKey.end());
    return out;
}

std::optional<BitchatChannelPrivateMessage> decodeMessage(ByteView bytes) {
    if (bytes.size() > kRecordMessageLimit) return std::nullopt;
    std::optional<std::string> id;
    std::optional<std::string> body;
    std::size_t at = 0;
    // The length check below keeps at from passing the end, so this unsigned subtraction cannot
    // wrap.
    while (bytes.size() - at >= 2) {
        const std::uint8_t tag = bytes[at];
        const std::size_t length = bytes[at + 1];
        at += 2;
        // Unlike in the peer state, an unknown tag refuses the whole record.
        if (tag > 1 || length > bytes.size() - at) return std::nullopt;
        // Later entries replace earlier ones; invalid text leaves the field absent.
        (tag == 0 ? id : body) = strictText(bytes.subspan(at, length));
        at += length;
    }
    if (!id || !body) return std::nullopt;
    return BitchatChannelPrivateMessage{std::move(*id), std::move(*body)};
}

std::optional<BitchatChannelReceiptRecord> decodeReceipt(BitchatReceiptKind kind, ByteView bytes) {
    if (bytes.size() > kRecordFieldLimit) return std::nullopt;
    auto id = strictText(bytes);
    if (!id) return std::nullopt;
    return BitchatChannelReceiptRecord{kind, std::move(*id)};
}

std::optional<BitchatChannelPeerState> decodePeerState(ByteView bytes) {
    if (bytes.empty() || bytes.size() > kRecordPeerStateLimit || bytes[0] != 1) return std::nullopt;
    std::optional<std::uint64_t> capabilities;
    std::optional<Bytes> key;
    std::size_t at = 1;
    while (at < bytes.size()) {
        if (bytes.size() - at < 2) return std::nullopt;
        const std::uint8_t tag = bytes[at];
        const std::size_t length = bytes[at + 1];
        at += 2;
        if (length > bytes.size() - at) return std::nullopt;
        const ByteView value = bytes.subspan(at, length);
        at += length;
        // Tags other than 1 and 2 fall through both branches: at already stands behind their
        // value, so they are skipped.
        if (tag == 1) {
            // Each number has exactly one accepted form: 00 03 is read as 0x300, while 00 03 00 is
            // refused for its trailing zero. More than 8 bytes would not fit the 64-bit number.
            if (capabilities || length < 1 || length > 8 || (length > 1 && value.back() == 0)) return std::nullopt;
            std::uint64_t number = 0;
            // Runs from the last byte to the first, as the lowest comes first: 00 03 gives 3, then
            // 0x300.
            for (std::size_t i = length; i-- > 0;) number = (number << 8) | value[i];
            capabilities = number;
        } else if (tag == 2) {
            if (key || length != 32) return std::nullopt;
            key = Bytes(value.begin(), value.end());
        }
    }
    if (!capabilities || !key) return std::nullopt;
    return BitchatChannelPeerState{*capabilities, std::move(*key)};
}

}  // namespace ulvox::bitchat::channel_records
