/*
 * Answers from the outside in: admits() walks the recipients, permits() looks up each one's lease,
 * and current() asks the activation, whose first failure makes all later answers false.
 */
#include "ulvoxen_app/safety/beacon/beacon_sos_delivery.h"

#include <utility>

namespace ulvox::safety {

BeaconSosDelivery::BeaconSosDelivery(std::function<bool()> stillCurrent, Leases leases, std::string id,
                                     std::string name)
    : m_stillCurrent(std::move(stillCurrent)), m_leases(std::move(leases)), m_id(std::move(id)), m_name(std::move(name)) {}

bool BeaconSosDelivery::current() const {
    if (m_retired) return false;
    bool holds = false;
    try {
        holds = m_stillCurrent && m_stillCurrent();
    } catch (...) {
        holds = false;
    }
    // Merely asking can therefore complete the retirement signal.
    if (!holds) const_cast<BeaconSosDelivery*>(this)->retire();
    return !m_retired;
}

bool BeaconSosDelivery::permits(const std::string& recipient, const BeaconSosGrant& grant) const {
    if (!current()) return false;
    const auto found = m_leases.find(recipient);
    if (found == m_leases.end() || !found->second) return false;
    try {
        // A failed lease refuses this recipient only; the delivery itself stays in use.
        return found->second->grant() == grant && found->second->current();
    } catch (...) {
        return false;
    }
}

bool BeaconSosDelivery::admits(const BeaconSosScope& scope) const {
    // Without the test for emptiness, a scope with no recipients would pass the loop.
    if (scope.beaconId != m_id || scope.recipients.empty()) return false;
    for (const auto& [recipient, grant] : scope.recipients) {
        if (!permits(recipient, grant)) return false;
    }
    return true;
}

void BeaconSosDelivery::retire() {
    if (m_retired) return;
    // Set before completing, so code reacting to the signal already finds it retired.
    m_retired = true;
    m_retirement.complete();
}

}  // namespace ulvox::safety
