// The finding feature in the running application: the installation step of
// the graph's finding slot and the three entry checks the screens ask before
// they show a finding entry at all.
//
// The installation builds the FindingRuntime over the registered transport,
// history and login, registers it in the service registry under its type and
// its feature in the transport's feature registration. Native finding stays
// off on Linux: unless the installation says the platform supports it, the
// step registers nothing, and every entry check answers false.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "ulvoxen_app/finding/runtime/finding_runtime.h"

namespace ulvox {

class AppServices;
class PlatformChannels;
class StorageOwnership;
class TimerFactory;

struct FindingInstallation {
    // The name this device shows a contact while it is a beacon (the beacon
    // participation's), or none.
    std::function<std::optional<std::string>(const finding::FindingContactPort& port)> beaconName;
    // Takes the four beacon-exit methods (the beacon recovery's receive).
    std::function<QCoro::Task<void>(finding::FindingContactPort port, FindingControl control)> beaconExit;
    // Logs a warning: the runtime's error sink.
    std::function<void(const std::string& text)> warn;
    TimerFactory* timers = nullptr;
    // The channels the native finding host claims its channel on.
    PlatformChannels* channels = nullptr;
    // The profile ownership handle.
    std::function<QCoro::Task<std::shared_ptr<StorageOwnership>>()> ownership;
    // A platform whose shell answers the finding channel; none here.
    bool platformSupported = false;
};

// Registers the runtime and answers it, or none when the platform has no
// native finding. StateError when the transport, the database or the login
// is not registered.
std::shared_ptr<finding::FindingRuntime> installFindingFeature(AppServices& services,
                                                               FindingInstallation installation);

// A registered runtime, not closed, whose profile gate holds and whose
// native host runs on a supported platform. Never throws.
bool findingAccessEntryAvailable(AppServices& services);
// The access entry, a login that may communicate and a runtime that can
// prepare lost mode.
bool findingLostEntryAvailable(AppServices& services);
// The access entry, a login that may communicate, a verified and consented
// contact, and a runtime that can prepare a search.
bool findingSearchEntryAvailable(AppServices& services, const std::string& peer);

// Registers the three checks above as the finding screens' entry checks,
// and the transport's contact names for the beacon set-up.
void registerFindingEntryChecks(AppServices& services);

}  // namespace ulvox
