// What decides whether a received private message is taken: the metadata
// check that reads it from an envelope's payload, overriding every member
// that describes local state (a peer can never plant a row id, a file path,
// a delivery state or a retry count), and the local delivery mark that
// takes only a message from the envelope's sender to this device.
#pragma once

#include <optional>
#include <string>

#include "ulvox_protocol/value.h"
#include "ulvoxen_app/model/message.h"

namespace ulvox {

inline constexpr const char* kInvalidPrivateMessageMetadata = "Invalid private message metadata";
inline constexpr std::size_t kMaxIncomingUniqueIdLength = 128;

struct IncomingMessageOptions {
    bool allowReply = false;
    bool allowTranslationRequest = false;
};

// The message of a "text"/"chat" payload (or a "file" one with `isFile`).
// FormatError "Invalid private message metadata" for a "uniqueId" that is
// no text of 1 to 128 characters or a "messageType" of the wrong kind; the
// record's own errors for the rest.
Message incomingMessage(const ValueMap& payload, bool isFile, IncomingMessageOptions options = {});

// The message marked received and delivered at `now`, when it came from
// `sender` and is addressed to `ownDeviceId`; none otherwise.
std::optional<Message> processDecryptedMessage(Message message, const std::string& sender,
                                               const std::string& ownDeviceId, MessageTime now);

}  // namespace ulvox
