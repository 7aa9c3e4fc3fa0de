/*
 * Gives the lifecycle state its defaulted constructor and destructor, defined once outside the
 * header.
 */
#include "ulvoxen_app/transport_service/core/transport_lifecycle_state.h"

namespace ulvox::transport {

TransportLifecycleState::TransportLifecycleState() = default;

TransportLifecycleState::~TransportLifecycleState() = default;

}  // namespace ulvox::transport
