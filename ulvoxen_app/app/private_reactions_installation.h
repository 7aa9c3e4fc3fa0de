// The private reactions in the application: the conversation's port over
// the reactions registered on the transport service.
#pragma once

#include <memory>

#include "ulvoxen_app/reactions/contact_reactions_port.h"

namespace ulvox {

namespace transport {
class TransportService;
}  // namespace transport

// What a conversation asks of the private reactions registered on
// `service`; it holds the service weakly and answers false once it went,
// before it is initialized, or without the reactions.
std::shared_ptr<ContactReactionsPort> bindContactReactions(const std::shared_ptr<transport::TransportService>& service);

}  // namespace ulvox
