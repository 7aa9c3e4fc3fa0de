/*
 * Builds the social feature over a transport service, hands it to the service's feature
 * registration, and finds it there again by type.
 */
#include "ulvoxen_app/social/transport/social_transport_binding.h"

#include <memory>
#include <utility>

#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::transport {

TransportSocial& attachSocial(TransportService& service) {
    auto social = std::make_unique<TransportSocial>(service);
    // Bound before the move below empties `social`; the object itself stays where it is.
    TransportSocial& registered = *social;
    service.features().add(std::move(social));
    return registered;
}

TransportSocial* socialOf(const TransportService& service) { return service.features().find<TransportSocial>(); }

}  // namespace ulvox::transport
