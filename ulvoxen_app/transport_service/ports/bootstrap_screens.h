// What the bootstrap shows while the application starts, and the window that
// shows it. The start-up screen and the failure screen are applications of
// their own: they get everything they show from here and never read a
// service registry, so they work before any service exists and after the
// service graph has failed.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/model/theme_mode.h"

namespace ulvox {

class AppServices;

// One mounting of the start-up failure screen; a new failure brings a
// complete new set.
struct StartupFailure {
    using Action = std::function<SharedResult<void>()>;

    std::exception_ptr error;
    // The failure's own text, shown in the detail line of the generic look.
    std::string errorText;
    ThemeMode themeMode = ThemeMode::system;
    bool highContrast = false;
    // The runtime had a failed storage preparation or was releasing its
    // graph for a reset: the screen takes its informational look.
    bool informational = false;
    // Other open instances hold the profile storage.
    bool storageTabsInUse = false;
    // Retries the storage preparation and the whole wake; empty when none.
    Action retry;
    // Erases the local data and starts again without history; empty when none.
    Action restartWithoutHistory;

    // The text of a failure: its message, or a generic one for a failure
    // that carries none.
    static std::string describe(const std::exception_ptr& error);
};

class BootstrapScreens {
public:
    virtual ~BootstrapScreens() = default;

    // Replaces whatever is shown by the start-up screen.
    virtual void showStartup(ThemeMode themeMode, bool highContrast) = 0;
    // Replaces whatever is shown by the failure screen.
    virtual void showFailure(StartupFailure failure) = 0;
    // Mounts the application over the graph, replacing the whole element
    // tree of an earlier graph.
    virtual void mountApplication(const std::shared_ptr<AppServices>& graph) = 0;
    // Replaces everything by an empty element of zero size and completes
    // after the next frame.
    virtual QCoro::Task<void> unmount() = 0;
};

}  // namespace ulvox
