// The profile storage lock of the desktop application: taken at start-up,
// before any setting is read, on ".UlvoxenProfile.lock" in the application
// support folder (its symbolic links resolved), so that a second instance
// stops before it touches anything; and the check that storage preparation
// makes on every wake that the lock is still held.
#pragma once

#include <memory>
#include <string>

#include "ulvoxen_app/storage/files/storage_ownership.h"

namespace ulvox {

inline constexpr const char* kProfileLockName = ".UlvoxenProfile.lock";

// Creates the application support folder when missing, resolves its links
// and takes the lock beside its content. StorageOwnershipUnavailable
// ("Storage ownership could not be established") while another instance runs.
std::unique_ptr<StorageOwnership> acquireDesktopProfileStorage(const std::string& applicationSupport);

// StateError "Application storage is unavailable" unless the ownership is
// there and still holds its lock.
void requireProfileStorage(const StorageOwnership* ownership);

}  // namespace ulvox
