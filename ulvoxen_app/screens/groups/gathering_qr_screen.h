// The QR sheet of a gathering as the group's conversation opens it, bound
// to the service graph's transport: its offer, the offer's code and the
// people waiting at this host.
#pragma once

#include <memory>
#include <string>

#include <QCoroFwd>

#include "ulvoxen_app/screens/groups/gathering_qr_controller.h"

namespace ulvox {

class AppServices;

class GroupScreensTransport;

// The sheet's offer and haptics on the transport; the caller adds the
// check it captures.
GatheringQrPorts transportGatheringQrPorts(std::weak_ptr<GroupScreensTransport> transport);

// Opens the sheet for the group and completes when it closes; its offer is
// closed then.
QCoro::Task<void> showGatheringCode(AppServices& services, std::string group);

}  // namespace ulvox
