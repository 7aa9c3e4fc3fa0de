// The QR sheet of a gathering as the group's conversation opens it, bound
// to the service graph's transport: its offer, the offer's code and the
// people waiting at this host.
#pragma once

#include <string>

#include <QCoroFwd>

namespace ulvox {

class AppServices;

// Opens the sheet for the group and completes when it closes; its offer is
// closed then.
QCoro::Task<void> showGatheringCode(AppServices& services, std::string group);

}  // namespace ulvox
