// The live talkie bound to a transport service: its Bluetooth ports seal
// into the service's mesh private sessions, its live ports ride the
// service's direct LAN sessions, its checks read the service's life,
// contacts, feature model and the application's foreground, and the
// service's mesh receive path and direct sessions hand it the contacts'
// "talkieBle" maps and "talkieLive" signals. It takes part in the
// transport through the feature registration, which owns it.
#pragma once

#include <memory>

#include "ulvoxen_app/talkie/transport_live_talkie.h"
#include "ulvoxen_app/transport_service/core/transport_features.h"

namespace ulvox::transport {

class TransportService;

// The live talkie's entry in the feature registration: no wire type on it
// (it takes its maps and signals through the service's per-type tables for
// as long as it lives) and no life step: the feature model's close at
// shutdown ends its ports.
class LiveTalkieFeature final : public TransportFeature {
public:
    explicit LiveTalkieFeature(std::unique_ptr<TransportLiveTalkie> talkie);
    ~LiveTalkieFeature() override;

    FeatureRegistration registration() override { return {"Live talkie", {}}; }
    TransportLiveTalkie& talkie() const { return *m_talkie; }

private:
    std::unique_ptr<TransportLiveTalkie> m_talkie;
};

// Builds the live talkie over `service`, has it take the service's
// "talkieBle" maps and "talkieLive" signals, and registers it; the
// registration owns it.
TransportLiveTalkie& attachLiveTalkie(TransportService& service);
// The one registered on the service, or none.
TransportLiveTalkie* liveTalkieOf(const TransportService& service);

}  // namespace ulvox::transport
