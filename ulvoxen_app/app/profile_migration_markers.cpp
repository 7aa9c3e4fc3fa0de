#include "ulvoxen_app/app/profile_migration_markers.h"

#include <exception>
#include <optional>

#include <QCoroTask>

#include "ulvoxen_app/platform/android_discovery_service.h"

namespace ulvox {

QCoro::Task<ProfileMigrationMode> readMigrationModeBeforeStartup(ProfileMigrationMarkers& markers,
                                                                 AndroidDiscoveryService& discovery) {
    std::optional<ProfileMigrationMode> mode;
    std::exception_ptr failure;
    try {
        auto reading = markers.readMode();
        mode = co_await reading;
    } catch (...) {
        failure = std::current_exception();
    }
    // A device whose profile is moving, or moved away, must not be found
    // as that profile.
    auto eligibility = discovery.setEligibility(mode == ProfileMigrationMode::ordinary);
    co_await eligibility;
    if (failure) std::rethrow_exception(failure);
    co_return *mode;
}

}  // namespace ulvox
