// Beacon mode in the running application: the installation step that
// follows the finding runtime. With a finding runtime it registers the
// beacon recovery (the exit exchange, also on a phone that is no beacon)
// and, when a beacon mode is registered, the beacon participation, both
// bound over the finding runtime, the transport, the SOS sender, the login
// and the discovery service. No start-up step registers a beacon mode and
// the finding installation provides nothing on Linux, so none of this is
// registered at run time; registerBeaconMode is the step a platform with
// native finding takes before this one.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/finding/finding_control.h"

namespace ulvox {

class AppServices;
class DatabaseService;
class TimerFactory;

namespace finding {
class FindingRuntime;
}
namespace safety {
class BeaconMode;
}
namespace transport {
struct FindingContactPort;
}

// Registers a BeaconMode over the history's feature records, under the
// port the login controller reads and under its own class, and answers it;
// the caller awaits its load before the root screen decides what to show.
// `owner` names the profile; `live` holds while the profile is the running
// one.
std::shared_ptr<safety::BeaconMode> registerBeaconMode(AppServices& services, DatabaseService& database,
                                                      std::string owner, std::function<bool()> live);

// Registers the recovery and, with a registered beacon mode, the
// participation. StateError when the transport or the login is missing.
void installBeaconFeature(AppServices& services, std::shared_ptr<finding::FindingRuntime> runtime,
                          TimerFactory& timers);

// The finding installation's two beacon hooks, reading the registry when
// they are called: the exit methods go to the recovery, the beacon's name
// comes from the participation.
std::function<QCoro::Task<void>(transport::FindingContactPort port, FindingControl control)> beaconExitHook(
    AppServices& services);
std::function<std::optional<std::string>(const transport::FindingContactPort& port)> beaconNameHook(
    AppServices& services);

}  // namespace ulvox
