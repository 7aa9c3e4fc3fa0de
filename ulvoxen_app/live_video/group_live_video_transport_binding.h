// The group live video bound to a transport service: its admission reads
// the service's life, login, age gate and groups, it hosts and watches over
// the service's LAN transport and posts through the group engine; the
// engine hands it the invitations it receives and the invitations to carry
// over a gathering edge, and the service closes the hosted video when the
// interface leaves the foreground and at shutdown. It takes part in the
// transport through the feature registration, which owns it.
#pragma once

#include <memory>

#include "ulvoxen_app/live_video/transport_group_live_video.h"
#include "ulvoxen_app/transport_service/core/transport_features.h"

namespace ulvox::transport {

class TransportService;

// The group live video's entry in the feature registration: no private wire
// type of its own (its invitations arrive through the group engine and the
// gathering edges), no life step beyond the shutdown's and the background's
// close of the hosted video, which the service's life hooks run.
class GroupLiveVideoFeature final : public TransportFeature {
public:
    explicit GroupLiveVideoFeature(std::unique_ptr<TransportGroupLiveVideo> video);
    ~GroupLiveVideoFeature() override;

    FeatureRegistration registration() override { return {"groupLiveVideo", {}}; }
    TransportGroupLiveVideo& video() const { return *m_video; }

private:
    std::unique_ptr<TransportGroupLiveVideo> m_video;
};

// Builds the group live video over `service`, binds it to the service's
// group engine and life, and registers it; the registration owns it.
TransportGroupLiveVideo& attachGroupLiveVideo(TransportService& service);
// The one registered on the service, or none.
TransportGroupLiveVideo* groupLiveVideoOf(const TransportService& service);

}  // namespace ulvox::transport
