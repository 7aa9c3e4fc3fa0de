// PublicAreaStandIn: the public area as the transport core's own tests
// register it in the feature's place: it answers the core's PublicAreaPort
// with the switches a test sets, and keeps what the router hands it, so a
// test sees what the core asks and passes on. The public area's own rules
// are its library's tests'.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <QCoroFwd>

#include "ulvox_transport/area/area_flag.h"
#include "ulvox_transport/area/area_post.h"
#include "ulvoxen_app/transport_service/core/transport_features.h"
#include "ulvoxen_app/transport_service/core_ports/public_area_port.h"

namespace ulvox::transport {
class TransportService;
}  // namespace ulvox::transport

namespace ulvox::test {

class PublicAreaStandIn final : public transport::TransportFeature, public transport::PublicAreaPort {
public:
    // Builds one and registers it on the service, which owns it.
    static PublicAreaStandIn& attach(transport::TransportService& service);

    transport::FeatureRegistration registration() override;

    void receiveArea(AreaPost post, bool notify) override;
    // The alias itself, or the author a test named for it.
    std::string areaAuthorId(const std::string& alias) const override;
    bool areaVoicePermitted() const override { return permitted; }
    bool areaVoiceActive() const override { return active; }
    void recordAreaRelayCount(const std::string& frameId, std::int64_t count,
                              const std::vector<AreaPost>& history) override;
    QCoro::Task<void> clearAreaHistory() override;
    void setAreaFlags(std::vector<AreaFlag> current) override { flags = std::move(current); }

    bool permitted = false;
    bool active = false;
    std::map<std::string, std::string> authors;
    // What the router handed on: each post with whether its alert was asked.
    std::vector<std::pair<AreaPost, bool>> received;
    std::map<std::string, std::int64_t> relayCounts;
    int clears = 0;
    // The router's flags as the life handed them last.
    std::vector<AreaFlag> flags;
};

}  // namespace ulvox::test
