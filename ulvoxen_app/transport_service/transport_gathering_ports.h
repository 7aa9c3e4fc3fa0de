// The gathering companion's exchange ports bound to the transport service's
// own state: the private and public profiles a gathering session presents,
// the discovery keyring's generation, contacts' verification revisions and
// stored profiles, and the pairing bookkeeping an ended exchange shares with
// contact pairings (the pending count, its retired session id and its freed
// slot).
#pragma once

#include "ulvoxen_app/transport_service/gatherings/transport_gatherings.h"

namespace ulvox::transport {

class TransportService;

// The service must outlive the ports.
void bindGatheringExchangePorts(TransportGatherings::Ports& ports, TransportService& service);

}  // namespace ulvox::transport
