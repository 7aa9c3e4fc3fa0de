// One device's social profile runtime as the transport's social links see
// it: an endpoint whose switches a test flips (enabled, the viewer
// permitted, the public photo scope, the photo it serves), which answers
// every query with a visible projection and records the surfaces it was
// asked for, attached to a transport service on the service's own clock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QCoroTask>

#include "ulvoxen_app/social/profile_photo_network.h"
#include "ulvoxen_app/social/social_profile_endpoint.h"

namespace ulvox {
class VirtualTimerFactory;
namespace transport {
class TransportService;
}  // namespace transport
}  // namespace ulvox

namespace ulvox::test {

struct SocialProfileSide {
    // Makes the endpoint over `clock` and attaches it to `device`; `detach`
    // takes it off again.
    void attach(transport::TransportService& device, VirtualTimerFactory& clock);

    bool enabled = true;
    bool permitted = true;
    std::shared_ptr<const void> publicScope = std::make_shared<int>(1);
    std::optional<ProfileThumbnail> photo;
    std::vector<ProfileSurface> asked;
    std::shared_ptr<SocialProfileEndpoint> endpoint;
    std::function<QCoro::Task<void>()> detach;
};

}  // namespace ulvox::test
