/*
 * Fills the port's plain fields from the two proposals when a route is built, and converts times
 * to whole epoch units.
 */
#include "ulvoxen_app/private_internet/private_internet_route.h"

#include <utility>

namespace ulvox::private_internet {

transport::PrivateInternetProposal portProposal(const PrivateInternetProposal& proposal) {
    transport::PrivateInternetProposal out;
    out.id = proposal.id();
    out.relays = proposal.relays();
    out.authorKey = proposal.senderKey();
    out.receivingKey = proposal.recipientKey();
    return out;
}

PrivateInternetRoute::PrivateInternetRoute(std::string contact, PrivateInternetProposal local,
                                           std::optional<PrivateInternetProposal> remote, ProtocolTime created)
    : m_local(std::move(local)), m_remote(std::move(remote)) {
    contactKey = std::move(contact);
    // Read from m_local, since the parameter local has been moved from.
    own = portProposal(m_local);
    if (m_remote) peer = portProposal(*m_remote);
    establishedAt = created;
}

// The creation time is carried over, so confirming does not lengthen the seven days.
RouteRef PrivateInternetRoute::confirmed(const PrivateInternetProposal& remote) const {
    return std::make_shared<const PrivateInternetRoute>(contactKey, m_local, remote, establishedAt);
}

// floor rounds down before the epoch as well: -1500 ms gives -2 s, where a plain cast would give
// -1 s.
std::int64_t epochSeconds(ProtocolTime t) {
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::int64_t epochMilliseconds(ProtocolTime t) {
    return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace ulvox::private_internet
