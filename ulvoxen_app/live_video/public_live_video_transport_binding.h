// The public live video bound to a transport service: its admission reads
// the service's life, login, age gate, contacts and community policy, it
// hosts and watches over the service's LAN transport, its notice rides in
// the service's LAN advertisement, and the service's LAN browsing hands it
// every confirmed service and every loss. It takes part in the transport
// through the feature registration, which owns it.
#pragma once

#include <memory>
#include <string>

#include "ulvoxen_app/live_video/transport_public_live_video.h"
#include "ulvoxen_app/transport_service/core/transport_features.h"

namespace ulvox::transport {

class TransportService;

// The public live video's entry in the feature registration: no private
// wire type of its own (its notices travel in DNS-SD advertisements), and a
// close step that stops the hosted video, so nobody films for the public
// once the transport shuts down.
class PublicLiveVideoFeature final : public TransportFeature {
public:
    explicit PublicLiveVideoFeature(std::unique_ptr<TransportPublicLiveVideo> video);
    ~PublicLiveVideoFeature() override;

    FeatureRegistration registration() override { return {"publicLiveVideo", {}}; }
    QCoro::Task<void> close() override;
    TransportPublicLiveVideo& video() const { return *m_video; }

private:
    std::unique_ptr<TransportPublicLiveVideo> m_video;
};

// What the public live video reads of `service`, every port asked when
// needed; the service must outlive them.
std::unique_ptr<TransportPublicLiveVideo::Ports> publicLiveVideoPorts(TransportService& service);
// Builds the public live video over `service`, binds it to the service's
// LAN advertisement, browsing and life, and registers it; the registration
// owns it.
TransportPublicLiveVideo& attachPublicLiveVideo(TransportService& service);
// The one registered on the service, or none.
TransportPublicLiveVideo* publicLiveVideoOf(const TransportService& service);

}  // namespace ulvox::transport
