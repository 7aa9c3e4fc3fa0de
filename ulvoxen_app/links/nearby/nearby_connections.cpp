// The Nearby connections platform interface.
#include "ulvoxen_app/links/nearby/nearby_connections.h"

namespace ulvox {

NearbyConnections::~NearbyConnections() = default;

}  // namespace ulvox
