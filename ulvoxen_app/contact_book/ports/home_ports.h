// What the application shell shares with the home and onboarding screens:
// whether this profile is being moved to or from another device.
#pragma once

namespace ulvox {

enum class ProfileMigrationMode { ordinary, receiving, moved };

}  // namespace ulvox
