// The three private records a peer channel carries inside its transport
// ciphertexts, each behind its private payload type byte: the private
// message (TLV: tag 0 message ID, tag 1 body, 1-byte lengths), the read and
// delivered receipts (the acknowledged message ID as bare UTF-8) and the
// peer state (version 1, TLV: tag 1 capabilities little-endian without
// trailing zero bytes, tag 2 the 32-byte Ed25519 signing key).
//
// Writers validate their inputs; readers never throw and answer nothing for
// any malformed record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/bytes.h"

namespace ulvox::bitchat {

inline constexpr std::uint8_t kBitchatPrivateMessageType = 0x01;
inline constexpr std::uint8_t kBitchatReadReceiptType = 0x02;
inline constexpr std::uint8_t kBitchatDeliveredReceiptType = 0x03;
inline constexpr std::uint8_t kBitchatPrivateFileType = 0x20;
inline constexpr std::uint8_t kBitchatPeerStateType = 0x21;

// The peer accepts private files (images and voice notes).
inline constexpr std::uint64_t kBitchatCapabilityFiles = 0x100;
// The peer retries private file parts on its own.
inline constexpr std::uint64_t kBitchatCapabilityFileRetry = 0x200;

enum class BitchatReceiptKind : std::uint8_t {
    read = kBitchatReadReceiptType,
    delivered = kBitchatDeliveredReceiptType
};

struct BitchatChannelPrivateMessage {
    std::string messageId;
    std::string body;
};

struct BitchatChannelReceiptRecord {
    BitchatReceiptKind kind;
    std::string messageId;
};

struct BitchatChannelPeerState {
    std::uint64_t capabilities = 0;
    Bytes signingKey;
};

namespace channel_records {

// FormatError "Invalid local Bitchat private field" for a field that is not
// valid UTF-8 of at most 255 bytes.
Bytes encodeMessage(std::string_view messageId, std::string_view body);
Bytes encodeReceipt(std::string_view messageId);
// FormatError "Invalid local Bitchat peer state" unless the key has 32 bytes.
Bytes encodePeerState(std::uint64_t capabilities, ByteView signingKey);

std::optional<BitchatChannelPrivateMessage> decodeMessage(ByteView bytes);
std::optional<BitchatChannelReceiptRecord> decodeReceipt(BitchatReceiptKind kind, ByteView bytes);
std::optional<BitchatChannelPeerState> decodePeerState(ByteView bytes);

}  // namespace channel_records
}  // namespace ulvox::bitchat
