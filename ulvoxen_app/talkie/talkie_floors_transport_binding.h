// The walkie-talkie's floors bound to a transport service: their checks
// read the service's contacts, community policy, public area, discovery
// identity and groups, their claims go out through its router, its group
// engine and its feature model, and the floor observations the service
// makes (the dispatch's, the router's and the group engine's) reach their
// ports. They take part in the transport through the feature registration,
// which owns them.
#pragma once

#include <memory>

#include <QMetaObject>

#include "ulvoxen_app/talkie/transport_talkie_floors.h"
#include "ulvoxen_app/transport_service/core/transport_features.h"

namespace ulvox::transport {

class TransportService;

// The floors' entry in the feature registration: no wire type of its own
// (the service's receive paths make the observations) and one life step:
// its close ends every port's stream.
class TalkieFloorsFeature final : public TransportFeature {
public:
    TalkieFloorsFeature(std::unique_ptr<TransportTalkieFloors> floors, QMetaObject::Connection observing);
    ~TalkieFloorsFeature() override;

    FeatureRegistration registration() override { return {"Talkie floors", {}}; }
    QCoro::Task<void> close() override;
    TransportTalkieFloors& floors() const { return *m_floors; }

private:
    std::unique_ptr<TransportTalkieFloors> m_floors;
    QMetaObject::Connection m_observing;
};

// Builds the floors over `service`, has them hear its floor observations,
// and registers them; the registration owns them.
TransportTalkieFloors& attachTalkieFloors(TransportService& service);
inline constexpr const char* kTalkieFloorsNotRegistered = "Talkie floors not registered";

// The ones registered on the service, or none.
TransportTalkieFloors* talkieFloorsOf(const TransportService& service);
// The ones registered on the service, as the composition always registers
// them; StateError kTalkieFloorsNotRegistered without.
TransportTalkieFloors& registeredTalkieFloors(const TransportService& service);

}  // namespace ulvox::transport
