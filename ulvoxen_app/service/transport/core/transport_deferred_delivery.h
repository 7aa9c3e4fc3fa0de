// TransportDeferredDelivery: the transport service's companion for offline
// delivery: the vault of deferred prekeys it was given and whether the
// deferred inbox may open (only for an identity that came from the store or
// was created for an ordinary profile).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/protocol_clock.h"

namespace ulvox {

class DeferredPrekeyStorage;

namespace transport {

class TransportDeferredDelivery {
public:
    explicit TransportDeferredDelivery(std::shared_ptr<DeferredPrekeyStorage> vault);
    ~TransportDeferredDelivery();

    // Restores the deferred inbox and outboxes on the protocol clock.
    // FIXME: restores nothing until offline delivery is built; it only notes
    // whether the inbox may open.
    QCoro::Task<void> restore(ProtocolClockFunction now, bool identityStored);

    DeferredPrekeyStorage* vault() const { return m_vault.get(); }
    bool inboxAllowed() const { return m_inboxAllowed; }

private:
    std::shared_ptr<DeferredPrekeyStorage> m_vault;
    std::optional<std::string> m_inboxOwner;
    bool m_inboxAllowed = false;
};

}  // namespace transport
}  // namespace ulvox
