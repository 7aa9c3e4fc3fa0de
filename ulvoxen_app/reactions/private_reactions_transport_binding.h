// The private reactions bound to a transport service: their checks read the
// service's life, contacts, mesh and feature model, and their LAN channels
// are the committed channels of its direct sessions. They take part in the
// transport through the feature registration, which owns them.
#pragma once

#include "ulvoxen_app/reactions/transport_private_reactions.h"

namespace ulvox::transport {

class TransportService;

// Builds the private reactions over `service` and registers them; the
// registration owns them. Attached before the service initialises, as the
// composition does, they take "reaction" maps from its start; attached
// later, from the registration's next start.
TransportPrivateReactions& attachPrivateReactions(TransportService& service);
// The ones registered on the service, or none.
TransportPrivateReactions* privateReactionsOf(const TransportService& service);

}  // namespace ulvox::transport
