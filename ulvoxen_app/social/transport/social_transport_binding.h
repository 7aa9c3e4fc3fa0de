// The social feature bound to a transport service: the social profile, its
// photos and the contact moments, built over the service and registered on
// its feature registration, which owns them.
#pragma once

#include "ulvoxen_app/social/transport/transport_social.h"

namespace ulvox::transport {

class TransportService;

// Builds the social feature over `service` and registers it. The
// composition attaches it before the service initialises, so that it takes
// every social map and control from its start.
TransportSocial& attachSocial(TransportService& service);
// The one registered on the service, or none.
TransportSocial* socialOf(const TransportService& service);

}  // namespace ulvox::transport
