// The pairing companion as the transport service builds it: the pairing
// hooks bound to the service's core, mesh router, discovery identity,
// contact book, Noise session policy and mesh pairing exchange, revocation's
// collaborators bound to the service's parts, and the exchange's request
// hooks bound back to the requests; and the direct sessions' pairing port
// over the companions it answers from.
#pragma once

#include <memory>

#include "ulvoxen_app/transport_service/transport_pairing.h"

namespace ulvox::transport {

class TransportService;

// The service must outlive the companion.
std::unique_ptr<TransportPairing> makePairing(TransportService& service);
// The exchange's request hooks and the receive path's mesh pairing request
// bound to the companion's requests, with the exchange's promotion and
// neighbour hooks.
void attachPairing(TransportPairing& pairing, TransportService& service);
// The port looks its companions up through the service, which must outlive
// it.
std::shared_ptr<ContactPairingDirectPort> makeContactPairingDirectPort(MeshPairingExchange& exchange,
                                                                      TransportService& service);

}  // namespace ulvox::transport
