/*
 * Runs the opening checks as a straight line of throws. Only the last one changes anything, and
 * admit keeps no record of the exchange it let through, so the caller has to register it itself.
 */
#include "ulvoxen_app/transport_service/gatherings/gathering_exchange_admission.h"

#include <utility>

#include "ulvox_protocol/groups/group_errors.h"

namespace ulvox::transport {

GatheringExchangeAdmission::GatheringExchangeAdmission(Ports ports, ProtocolClockFunction clock)
    : m_ports(std::move(ports)), m_budget(std::move(clock)) {}

void GatheringExchangeAdmission::admit(const std::string& sessionId, const std::string& pathPeerId,
                                       const std::optional<std::string>& expectedMemberId) {
    // With three pairings pending a fourth exchange still passes; with four, the next is refused.
    if (m_ports.pendingPairings() >= kMaxPendingPairings) throw GroupAdmissionCancelled();
    if (m_ports.exchangeRegistered(sessionId) || m_ports.retiredSession(sessionId)) throw GroupAdmissionCancelled();
    if (m_ports.exchangeWithPeer(pathPeerId)) throw GroupAdmissionCancelled();
    if (!m_budget.claim(expectedMemberId.value_or(pathPeerId))) throw GroupAdmissionCancelled();
}

}  // namespace ulvox::transport
