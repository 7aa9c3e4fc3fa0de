/*
 * Keeps one entry for each running send, holding its cancel signal and its check, from add() until
 * the returned Registration is destroyed. Copies of a signal share one state, so firing the copy
 * in a snapshot reaches the send that holds the registration.
 */
#include "ulvoxen_app/transport_service/gatherings/gathering_parcels_in_flight.h"

#include <utility>
#include <vector>

namespace ulvox::transport {

GatheringParcelsInFlight::Registration::Registration(GatheringParcelsInFlight& owner, std::uint64_t id,
                                                     SharedResult<void> cancelled)
    : m_owner(&owner), m_ownerAlive(owner.m_alive), m_id(id), m_cancelled(std::move(cancelled)) {}

GatheringParcelsInFlight::Registration::~Registration() {
    // m_alive is the registry's last member and so is destroyed first; a registration that ends
    // later leaves the map alone.
    if (!m_ownerAlive.expired()) m_owner->m_sends.erase(m_id);
}

GatheringParcelsInFlight::~GatheringParcelsInFlight() = default;

std::unique_ptr<GatheringParcelsInFlight::Registration> GatheringParcelsInFlight::add(std::function<bool()> current) {
    const std::uint64_t id = ++m_next;
    SharedResult<void> cancelled;
    m_sends.emplace(id, Send{cancelled, std::move(current)});
    return std::make_unique<Registration>(*this, id, std::move(cancelled));
}

void GatheringParcelsInFlight::retireObsolete() {
    std::vector<Send> snapshot;
    snapshot.reserve(m_sends.size());
    for (const auto& [id, send] : m_sends) snapshot.push_back(send);
    for (Send& send : snapshot) {
        // A finished signal is skipped before its check is asked, since an earlier check in this
        // loop may have ended that send.
        if (!send.cancelled.isFinished() && !send.current()) send.cancelled.complete();
    }
}

void GatheringParcelsInFlight::cancelAll() {
    std::vector<SharedResult<void>> signals;
    for (const auto& [id, send] : m_sends) signals.push_back(send.cancelled);
    for (SharedResult<void>& signal : signals) {
        if (!signal.isFinished()) signal.complete();
    }
}

}  // namespace ulvox::transport
