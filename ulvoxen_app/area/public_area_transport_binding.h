// The public area bound to a transport service: its ports read the
// service's life, the login and contact policies, the community policy, the
// discovery identity, the pairing requests and the router with its notice
// board, flags, voice links and public history; the service's hook-up hands
// it the router's flags and the history it kept while the user could not
// communicate. It takes part in the transport through the feature
// registration, which owns it.
#pragma once

#include "ulvoxen_app/area/transport_public_area.h"

namespace ulvox::transport {

class TransportService;

// The service must outlive the ports. Everything is read when asked: the
// router, the contact book and the clock exist only once the service is
// initialized.
TransportPublicArea::Ports publicAreaPortsFor(TransportService& service);

// Builds the public area over `service`, hooks it to the service's life and
// registers it; the registration owns it. The composition attaches it before
// the service initialises, so that it takes every post the router admits.
TransportPublicArea& attachPublicArea(TransportService& service);
// The one registered on the service, or none.
TransportPublicArea* publicAreaOf(const TransportService& service);
// The one registered on the service; StateError "Transport service is not
// initialized" when none is.
TransportPublicArea& publicAreaIn(const TransportService& service);

}  // namespace ulvox::transport
