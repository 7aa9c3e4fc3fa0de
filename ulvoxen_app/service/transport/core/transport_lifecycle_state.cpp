/*
 * Gives the lifecycle state its default construction and destruction, out of line.
 */
#include "ulvoxen_app/service/transport/core/transport_lifecycle_state.h"

namespace ulvox::transport {

TransportLifecycleState::TransportLifecycleState() = default;

TransportLifecycleState::~TransportLifecycleState() = default;

}  // namespace ulvox::transport
