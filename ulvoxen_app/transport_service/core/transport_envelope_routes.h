// TransportEnvelopeRoutes: the fast lanes and the direct sessions' committed
// channels as the envelope send path sees them. The send path compares a
// route by identity before and after every wait, so each lane or channel is
// handed out as one route object for as long as it is the peer's (or the
// endpoint's) entry; a replaced lane or channel gets a new route object and
// the old one stops matching.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "ulvoxen_app/transport_service/core/transport_private_ports.h"

namespace ulvox {

class AuthenticatedFastLane;
class CommittedChannel;

namespace transport {

class TransportEnvelopeRoutes {
public:
    // The peer's registered fast lane, and the committed channel of an
    // endpoint's attached direct session; null when there is none.
    using LaneLookup = std::function<std::shared_ptr<AuthenticatedFastLane>(const std::string& peer)>;
    using ChannelLookup = std::function<std::shared_ptr<CommittedChannel>(const std::string& endpoint)>;

    TransportEnvelopeRoutes(LaneLookup lanes, ChannelLookup channels);
    ~TransportEnvelopeRoutes();
    TransportEnvelopeRoutes(const TransportEnvelopeRoutes&) = delete;
    TransportEnvelopeRoutes& operator=(const TransportEnvelopeRoutes&) = delete;

    std::shared_ptr<EnvelopeRoute> fastLane(const std::string& peer);
    std::shared_ptr<EnvelopeRoute> directChannel(const std::string& endpoint);

    // Envelopes handed to a lane and to a channel so far, for diagnostics.
    std::int64_t fastLaneSends() const { return *m_laneSends; }
    std::int64_t directChannelSends() const { return *m_channelSends; }

private:
    template <typename Target, typename Route>
    struct Entry {
        std::weak_ptr<Target> target;
        std::shared_ptr<Route> route;
    };
    class LaneRoute;
    class ChannelRoute;

    std::shared_ptr<std::int64_t> m_laneSends = std::make_shared<std::int64_t>(0);
    std::shared_ptr<std::int64_t> m_channelSends = std::make_shared<std::int64_t>(0);
    LaneLookup m_lanes;
    ChannelLookup m_channels;
    std::map<std::string, Entry<AuthenticatedFastLane, LaneRoute>> m_laneRoutes;
    std::map<std::string, Entry<CommittedChannel, ChannelRoute>> m_channelRoutes;
};

}  // namespace transport
}  // namespace ulvox
