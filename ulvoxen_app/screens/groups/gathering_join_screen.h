// The gathering join screen as the rest of the application opens it, bound
// to the service graph's transport, contact access, picture picker and
// QR reader.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvoxen_app/screens/groups/gathering_join_controller.h"

namespace ulvox {

class AppServices;

class GroupScreensTransport;

// The screen's join, QR reading and haptics on the transport; the caller
// adds the checks it captures, the picture picking and the finish.
GatheringJoinPorts transportGatheringJoinPorts(std::weak_ptr<GroupScreensTransport> transport);

// Pushes the join screen, for one group or for any gathering, and completes
// with the identifier of the group joined there, or none when it was left
// otherwise.
QCoro::Task<std::optional<std::string>> showGatheringJoin(AppServices& services, std::optional<std::string> group);

}  // namespace ulvox
