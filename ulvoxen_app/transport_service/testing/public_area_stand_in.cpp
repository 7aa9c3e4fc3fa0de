/*
 * Records what the router passes to the public area and answers the router from fields a test
 * sets, with no area rules applied.
 */
#include "ulvoxen_app/transport_service/testing/public_area_stand_in.h"

#include <memory>
#include <utility>

#include <QCoroTask>

#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::test {

PublicAreaStandIn& PublicAreaStandIn::attach(transport::TransportService& service) {
    auto area = std::make_unique<PublicAreaStandIn>();
    // Taken before the move, which leaves area null; the object itself stays where it is on the
    // heap.
    PublicAreaStandIn& registered = *area;
    service.features().add(std::move(area));
    return registered;
}

transport::FeatureRegistration PublicAreaStandIn::registration() { return {"Public area stand-in", {}}; }

void PublicAreaStandIn::receiveArea(AreaPost post, bool notify) { received.emplace_back(std::move(post), notify); }

std::string PublicAreaStandIn::areaAuthorId(const std::string& alias) const {
    const auto found = authors.find(alias);
    return found != authors.end() ? found->second : alias;
}

void PublicAreaStandIn::recordAreaRelayCount(const std::string& frameId, std::int64_t count,
                                             const std::vector<AreaPost>&) {
    // Keeps the latest count for a frame: 1 followed by 3 leaves 3.
    relayCounts[frameId] = count;
}

QCoro::Task<void> PublicAreaStandIn::clearAreaHistory() {
    ++clears;
    co_return;
}

}  // namespace ulvox::test
