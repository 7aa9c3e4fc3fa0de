/*
 * Ties the private reactions to a transport service: one function builds and registers them, the
 * other finds them again.
 */
#include "ulvoxen_app/reactions/private_reactions_transport_binding.h"

#include <memory>
#include <utility>

#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::transport {

TransportPrivateReactions& attachPrivateReactions(TransportService& service) {
    auto reactions = std::make_unique<TransportPrivateReactions>(TransportPrivateReactions::Ports{
        service.dependencies(), service, service, service, service.directSessions(), service.featureModel()});
    // Taken before the move; the object keeps its heap address, so the reference holds while the
    // registration owns it.
    TransportPrivateReactions& registered = *reactions;
    service.features().add(std::move(reactions));
    return registered;
}

TransportPrivateReactions* privateReactionsOf(const TransportService& service) {
    return service.features().find<TransportPrivateReactions>();
}

}  // namespace ulvox::transport
