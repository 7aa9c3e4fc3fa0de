// What a received acknowledgement may change: it must be correctly signed,
// come from the device that signs it and be addressed to this device, and
// it applies only to a message this device sent to that device, never to a
// history-only message or a contact card. A delivered acknowledgement never
// lowers a read message.
#pragma once

#include <optional>
#include <string>

#include "ulvoxen_app/model/ack_message.h"
#include "ulvoxen_app/model/message.h"

namespace ulvox {

// Whether `sender` may acknowledge to `ownDeviceId` with this acknowledgement.
bool acknowledgementAddressed(const AckMessage& ack, const std::string& sender, const std::string& ownDeviceId);

// The message as the acknowledgement from `sender` leaves it: delivered or
// read at the acknowledgement's time; none when it does not apply.
std::optional<Message> acknowledgedMessage(const Message& message, const AckMessage& ack, const std::string& sender);

}  // namespace ulvox
