// TransportAreaAlertBinding: the public area registered on the transport
// service as the notifications and the community screen read it: the posts
// the area keeps (each with its linked updates), those the board shows now,
// whether a post is the device's own and whether the community policy hides
// it. The graph registers it beside the service; it holds the service
// weakly, so that once the service is gone the area holds nothing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ulvoxen_app/transport_service/ports/area_alert_ports.h"

namespace ulvox::transport {

class TransportService;

class TransportAreaAlertBinding final : public AreaAlertSource {
public:
    explicit TransportAreaAlertBinding(std::weak_ptr<TransportService> service) : m_service(std::move(service)) {}

    std::vector<AreaPost> areaPosts() const override;
    std::vector<AreaPost> visibleAreaPosts() const override;
    bool isOwnAreaPost(const AreaPost& post) const override;
    bool areaPostHidden(const std::string& postId) const override;

private:
    std::weak_ptr<TransportService> m_service;
};

}  // namespace ulvox::transport
