/*
 * Answers a conversation's question about a contact afresh on each call: the weakly held service
 * is locked, its reactions looked up, then the contact's channel, with no answer cached.
 */
#include "ulvoxen_app/app/private_reactions_installation.h"

#include <string>
#include <utility>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/reactions/private_reactions_transport_binding.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {

namespace {

class TransportContactReactions final : public ContactReactionsPort {
public:
    explicit TransportContactReactions(std::weak_ptr<transport::TransportService> service)
        : m_service(std::move(service)) {}

    bool hasReactionChannel(const std::string& contactId) const override {
        // This strong reference lasts until the return, so the service cannot be destroyed while
        // the raw pointer obtained from it is in use.
        const auto service = m_service.lock();
        const transport::TransportPrivateReactions* reactions =
            service ? transport::privateReactionsOf(*service) : nullptr;
        if (reactions == nullptr) return false;
        // A transport not yet initialized has no channel.
        try {
            return reactions->privateReactionChannel(contactId).has_value();
        } catch (const StateError&) {
            // Only StateError counts as no channel; other exceptions reach the caller.
            return false;
        }
    }

private:
    std::weak_ptr<transport::TransportService> m_service;
};

}  // namespace

std::shared_ptr<ContactReactionsPort> bindContactReactions(const std::shared_ptr<transport::TransportService>& service) {
    // A null service gives an empty weak pointer, so the port answers false.
    return std::make_shared<TransportContactReactions>(service);
}

}  // namespace ulvox
