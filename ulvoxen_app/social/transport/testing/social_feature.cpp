/*
 * Gives a service's registered social feature as a reference, throwing StateError when the lookup
 * finds none.
 */
#include "ulvoxen_app/social/transport/testing/social_feature.h"

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/social/transport/social_transport_binding.h"

namespace ulvox::test {

transport::TransportSocial& social(const transport::TransportService& service) {
    transport::TransportSocial* registered = transport::socialOf(service);
    if (registered == nullptr) throw StateError("The service has no social feature");
    return *registered;
}

}  // namespace ulvox::test
