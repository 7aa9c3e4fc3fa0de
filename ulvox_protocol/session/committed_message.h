// The messages of a committed channel (delivery with receipts over an
// ordered, authenticated link): a committed packet
// {"ulvoxCommitted": 1, "token", "data"}, which the receiver answers with a
// receipt {"ulvoxReceipt": token}, each the packed map of a committedMessage
// frame (type 5). Everything else on the link is plain data for the
// channel's owner.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "ulvox_protocol/bytes.h"

namespace ulvox {

inline constexpr const char* kInvalidReceipt = "Invalid receipt";
inline constexpr const char* kInvalidCommittedPacket = "Invalid committed packet";

struct CommittedPacket {
    // A 24-character token (tokens.h).
    std::string token;
    Bytes data;

    // The committedMessage frame. The codec's ArgumentError when the data
    // does not fit one frame.
    Bytes write() const;

    bool operator==(const CommittedPacket&) const = default;
};

struct CommittedReceipt {
    // Any text: a receipt naming no pending send is ignored.
    std::string token;

    Bytes write() const;

    bool operator==(const CommittedReceipt&) const = default;
};

using CommittedMessage = std::variant<CommittedPacket, CommittedReceipt>;

// The payload of a committedMessage frame; none for plain bytes and frames
// of other types. The codec's FormatError for bytes that begin like a frame
// but are malformed (the channel hands those on as plain data).
std::optional<ByteView> committedFramePayload(ByteView bytes);

// Reads the payload of a committedMessage frame: a map with "ulvoxReceipt"
// is a receipt, FormatError "Invalid receipt" unless it names a text token;
// anything else must be a committed packet, FormatError "Invalid committed
// packet" unless its marker is the integer 1, its token a token and its data
// bytes. The codec's FormatError for a payload that is no packed map.
CommittedMessage readCommittedMessage(ByteView payload);

}  // namespace ulvox
