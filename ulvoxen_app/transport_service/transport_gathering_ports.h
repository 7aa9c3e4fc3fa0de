// The gathering companion's exchange ports bound to the transport service's
// own state: the private and public profiles a gathering session presents,
// the discovery keyring's generation, contacts' verification revisions and
// stored profiles, and the pairing bookkeeping an ended exchange shares with
// contact pairings (the pending count, its retired session id and its freed
// slot); and what fixed-group LAN routes read of the LAN side.
#pragma once

#include "ulvoxen_app/transport_service/gatherings/transport_gatherings.h"

namespace ulvox::transport {

class TransportService;

// The service must outlive the ports.
void bindGatheringExchangePorts(TransportGatherings::Ports& ports, TransportService& service);
// The LAN transport, its hosting switch, the declined peers and the
// discovered LAN services, for fixed-group LAN routes.
void bindGatheringLanPorts(TransportGatherings::Ports& ports, TransportService& service);
// The LAN peer refresh retires and starts fixed-group LAN routes, and the
// LAN announcement carries fixed-route tags only while such routes may run.
void attachGatheringLanRoutes(TransportGatherings& gatherings, TransportService& service);

}  // namespace ulvox::transport
