// The talkie Opus repair bound to a transport service: its hooks read the
// service's mesh private sessions, contact book, discovery identity and
// login state, seal repair frames as datagrams of the contact's session and
// send them through the mesh router; the service's receive path hands the
// repair's two kinds of traffic to it, and its feature registration closes
// it with the service.
#pragma once

#include <memory>

#include "ulvoxen_app/messaging/talkie/transport_opus_repair.h"

namespace ulvox::transport {

class TransportService;

// Makes the repair over `service` with the message service's receiving
// side (`messages`: receiveOffer and receivePackets; the rest is filled
// here), registers it on the service's receive path, whose registrations
// keep it, and enters its close step in the service's feature registration.
std::shared_ptr<TransportOpusRepair> attachOpusRepair(TransportService& service, TransportOpusRepair::Hooks messages);

}  // namespace ulvox::transport
