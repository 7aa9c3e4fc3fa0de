// SavedReceipt: one record of the durable receipt queue, the text stored
// under "<addressee>:<message unique id>": {"created": the protocol time it
// was queued (UTC, ISO-8601), "ack": the acknowledgement's JSON form}. The
// queue lives in the history file, so its records are read as outside
// input: anything but a well-formed, correctly signed acknowledgement with
// short identifiers is refused with one format error.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "ulvoxen_app/model/ack_message.h"
#include "ulvoxen_app/model/message_time.h"

namespace ulvox {

inline constexpr const char* kInvalidSavedReceipt = "Invalid saved receipt";
// The longest message and device identifier a saved receipt may name.
inline constexpr std::size_t kMaxReceiptIdLength = 128;

struct SavedReceipt {
    MessageTime created;
    AckMessage ack;

    std::string write() const;
    // FormatError "Invalid saved receipt" for every text that is not a
    // valid record.
    static SavedReceipt read(std::string_view text);
};

// The record key of an acknowledgement: one record per peer and message.
std::string receiptKey(const AckMessage& ack);

}  // namespace ulvox
