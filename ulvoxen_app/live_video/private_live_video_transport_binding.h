// The private live video bound to a transport service: its sessions are the
// service's direct LAN sessions, its checks read the service's life, mesh,
// feature model and the contacts' conversation consent, and the service's
// direct sessions hand it every "liveVideo" frame. It takes part in the
// transport through the feature registration, which owns it.
#pragma once

#include <memory>

#include "ulvoxen_app/live_video/transport_private_live_video.h"
#include "ulvoxen_app/transport_service/core/transport_features.h"

namespace ulvox::transport {

class TransportService;

// The private live video's entry in the feature registration: no private
// wire type of its own (its frames are routed frames of direct sessions,
// which it takes through the direct sessions' live video receivers) and no
// life step: the feature model's close at shutdown ends its ports.
class PrivateLiveVideoFeature final : public TransportFeature {
public:
    explicit PrivateLiveVideoFeature(std::unique_ptr<TransportPrivateLiveVideo> video);
    ~PrivateLiveVideoFeature() override;

    FeatureRegistration registration() override { return {"privateLiveVideo", {}}; }
    TransportPrivateLiveVideo& video() const { return *m_video; }

private:
    std::unique_ptr<TransportPrivateLiveVideo> m_video;
};

// Builds the private live video over `service`, has it take the service's
// direct live video frames, and registers it; the registration owns it.
TransportPrivateLiveVideo& attachPrivateLiveVideo(TransportService& service);
// The one registered on the service, or none.
TransportPrivateLiveVideo* privateLiveVideoOf(const TransportService& service);

}  // namespace ulvox::transport
