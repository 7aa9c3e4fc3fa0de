// ProfileMigrationMarkers: the durable record that this profile is being
// moved to or from another device. Platforms that move profiles keep it
// beside the profile; this platform creates none, so every user of it checks
// for its presence.
#pragma once

#include <QCoroFwd>

#include "ulvoxen_app/contact_book/ports/home_ports.h"

namespace ulvox {

class AndroidDiscoveryService;

class ProfileMigrationMarkers {
public:
    virtual ~ProfileMigrationMarkers() = default;

    // The mode the markers record; fails when they cannot be read.
    virtual QCoro::Task<ProfileMigrationMode> readMode() = 0;
    // Removes every marker; what is already gone is no error.
    virtual QCoro::Task<void> erase() = 0;
    // Records the mode durably before it answers; the ordinary mode is the
    // absence of every marker.
    virtual QCoro::Task<void> write(ProfileMigrationMode mode) = 0;
};

// The start-up's step before the services start: the mode the markers
// record, with the device's discovery eligibility off in any other mode than
// the ordinary one, also when the markers cannot be read (that failure is
// passed on after it).
QCoro::Task<ProfileMigrationMode> readMigrationModeBeforeStartup(ProfileMigrationMarkers& markers,
                                                                 AndroidDiscoveryService& discovery);

}  // namespace ulvox
