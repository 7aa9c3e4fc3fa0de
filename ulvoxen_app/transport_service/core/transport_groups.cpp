#include "ulvoxen_app/transport_service/core/transport_groups.h"

#include "ulvoxen_app/transport_service/core/transport_subsystem_ports.h"

namespace ulvox::transport {

TransportGroups::TransportGroups() = default;

TransportGroups::~TransportGroups() = default;

void TransportGroups::setGroups(std::vector<GroupRecord> groups) {
    if (groups == m_groups) return;
    m_groups = std::move(groups);
    Q_EMIT groupsChanged();
}

void TransportGroups::refreshFromEngine() {
    setGroups(engine().groups());
    setGroupsQuarantined(engine().hasQuarantinedData());
    Q_EMIT engineChanged();
}

}  // namespace ulvox::transport
