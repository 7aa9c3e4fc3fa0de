/*
 * Passes incoming group payloads to the engine and keeps a copy of its group list and quarantine
 * flag, which stays as it was until refreshFromEngine or a setter runs.
 */
#include "ulvoxen_app/transport_service/core/transport_groups.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/mesh/private_application.h"
#include "ulvoxen_app/transport_service/core/transport_feature_registry.h"
#include "ulvoxen_app/transport_service/core/transport_subsystem_ports.h"

namespace ulvox::transport {

TransportGroups::TransportGroups() = default;

TransportGroups::~TransportGroups() = default;

// The engine is looked up per payload, not here, so this may run before setEngine. Both callbacks
// capture this, hence the registration is held as a member.
void TransportGroups::receiveOn(FeaturePayloadReceivers& payloads) {
    FeaturePayloadReceiver receiver;
    receiver.ready = [this] { return groupsReady(); };
    receiver.receive = [this](PeerProfile sender, Bytes body, FeaturePayloadRoute route) {
        GroupReceiveRoute groupRoute;
        groupRoute.tunnelAdmission = std::move(route.tunnelAdmission);
        groupRoute.reactionIngressCurrent = std::move(route.reactionIngressCurrent);
        return engine().receive(std::move(sender), std::move(body), std::move(groupRoute));
    };
    m_receiving =
        std::make_shared<FeaturePayloadReceivers::Registration>(payloads.add(kGroupEnvelopePrefix, std::move(receiver)));
}

// Stores the list before emitting, so a slot that calls groups() sees the new one.
void TransportGroups::setGroups(std::vector<GroupRecord> groups) {
    if (groups == m_groups) return;
    m_groups = std::move(groups);
    Q_EMIT groupsChanged();
}

// Needs the engine set. A groupsChanged slot still reads the former quarantine flag; by
// engineChanged both are current.
void TransportGroups::refreshFromEngine() {
    setGroups(engine().groups());
    setGroupsQuarantined(engine().hasQuarantinedData());
    Q_EMIT engineChanged();
}

}  // namespace ulvox::transport
