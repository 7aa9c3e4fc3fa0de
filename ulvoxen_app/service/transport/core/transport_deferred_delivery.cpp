/*
 * Shares ownership of the vault it is given and takes the caller's word, at restore, on whether
 * the inbox may open; until then the answer is no.
 */
#include "ulvoxen_app/service/transport/core/transport_deferred_delivery.h"

#include <QCoroTask>

#include "ulvoxen_app/service/storage/keys/deferred_prekey_vault.h"

namespace ulvox::transport {

TransportDeferredDelivery::TransportDeferredDelivery(std::shared_ptr<DeferredPrekeyStorage> vault)
    : m_vault(std::move(vault)) {}

TransportDeferredDelivery::~TransportDeferredDelivery() = default;

QCoro::Task<void> TransportDeferredDelivery::restore(ProtocolClockFunction now, bool identityStored) {
    (void)now;
    m_inboxAllowed = identityStored;
    co_return;
}

}  // namespace ulvox::transport
