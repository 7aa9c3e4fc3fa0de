// Whole messaging devices on the test bed: each device gets, as the service
// graph gives it, a connection registry over its own history (so the
// transport registers its peers' endpoints and the message service hears
// when a peer becomes ready) and, once built, its real acknowledgement and
// message services joined to its transport. A device that restarts is
// joined again by the caller; its history keeps what it stored.
#pragma once

#include <memory>

#include "ulvox_protocol/protocol_clock.h"

namespace ulvox {

class ConnectionService;
class PrivateAckService;
class PrivateMessageService;
class TestbedDevice;
class TimerFactory;
class TransportTestbed;

struct MessagingDevice {
    std::shared_ptr<PrivateAckService> acks;
    std::shared_ptr<PrivateMessageService> messages;
};

// From now on every device the bed builds registers its history and a
// connection registry over it before its transport; what `extendDevice`
// held before runs after that.
void giveConnectionRegistries(TransportTestbed& bed);

// From now on every device the bed builds keeps its attachments as the
// application does: a file vault over its history and secure store, and an
// attachment store whose documents folder is inside the device's folder
// (so a restart finds what it stored). Its transport's file questions are
// answered by the message service registered in its graph. What
// `extendDevice` held before runs first.
void giveFileRoads(TransportTestbed& bed);

// The device's connection registry; null when it has none.
std::shared_ptr<ConnectionService> connectionRegistry(TestbedDevice& device);

// Registers the device's acknowledgement and message services in its graph,
// which closes them with the device, on `timers` and the transport's clock.
MessagingDevice joinMessaging(TestbedDevice& device, TimerFactory& timers);

}  // namespace ulvox
