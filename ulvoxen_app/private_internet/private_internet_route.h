// A route two contacts agreed on to exchange private texts through public
// Nostr relays: this device's proposal, the contact's (absent while
// pending) and the moment this device's proposal was made. It lives seven
// days from then and is never renewed; only a new agreement replaces it.
// The transport reads it through the port's plain fields, which mirror it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "ulvox_protocol/private_internet/private_internet_signal.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/transport_service/core/private_internet_ports.h"

namespace ulvox::private_internet {

inline constexpr std::chrono::seconds kRouteLifetime{604800};

class PrivateInternetRoute final : public transport::PrivateInternetRoute {
public:
    PrivateInternetRoute(std::string contact, PrivateInternetProposal local,
                         std::optional<PrivateInternetProposal> remote, ProtocolTime created);

    const std::string& contact() const { return contactKey; }
    const PrivateInternetProposal& local() const { return m_local; }
    const std::optional<PrivateInternetProposal>& remote() const { return m_remote; }
    ProtocolTime created() const { return establishedAt; }
    ProtocolTime expiresAt() const { return establishedAt + kRouteLifetime; }
    bool aliveAt(ProtocolTime t) const { return t >= created() && t < expiresAt(); }
    // The same route with the contact's proposal.
    std::shared_ptr<const PrivateInternetRoute> confirmed(const PrivateInternetProposal& remote) const;

private:
    PrivateInternetProposal m_local;
    std::optional<PrivateInternetProposal> m_remote;
};

using RouteRef = std::shared_ptr<const PrivateInternetRoute>;

// The port's plain view of a proposal.
transport::PrivateInternetProposal portProposal(const PrivateInternetProposal& proposal);

// Whole seconds and milliseconds since the epoch, rounded down.
std::int64_t epochSeconds(ProtocolTime t);
std::int64_t epochMilliseconds(ProtocolTime t);

}  // namespace ulvox::private_internet
