// ApplicationRuntimePort: what the screens ask of the life of the service
// graph, and nothing more: waking the application, and replacing the graph
// for a local data reset or an emergency erase. The composition's runtime
// implements it and registers itself under it in every graph it builds, so
// that a screen reaches it through the registry without seeing the
// composition.
//
// The reset is the storage's; the port only hands it on.
#pragma once

#include <functional>

#include "ulvox_async/shared_result.h"

namespace ulvox {

class AppServices;
class LocalDataReset;

class ApplicationRuntimePort {
public:
    virtual ~ApplicationRuntimePort() = default;

    // Wakes the application, with its user interface when `showUi`.
    virtual SharedResult<void> wake(bool showUi) = 0;
    // Queues a release of the current graph for the reset.
    virtual SharedResult<void> requestLocalDataReset(LocalDataReset& reset) = 0;
    // Whether the erase was started: only when `caller` is the registry of
    // the current, mounted graph (a page of an earlier graph is refused),
    // with the user interface attached, no reset under way and the user's
    // confirmation. `caller` is only compared, never read.
    virtual SharedResult<bool> requestEmergencyEraseFor(const AppServices* caller, LocalDataReset& reset,
                                                        std::function<bool()> confirm) = 0;
};

}  // namespace ulvox
