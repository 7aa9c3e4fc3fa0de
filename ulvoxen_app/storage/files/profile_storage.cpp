// The profile storage lock and its check before storage is prepared.
#include "ulvoxen_app/storage/files/profile_storage.h"

#include <filesystem>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox {

// The folder is created first because canonical() fails on a path that doesn't exist. The lock
// name is joined to the resolved path, so a start through a link and one through the real folder
// compete for the same file.
std::unique_ptr<StorageOwnership> acquireDesktopProfileStorage(const std::string& applicationSupport) {
    posix::createDirectories(applicationSupport);
    std::error_code error;
    const auto resolved = std::filesystem::canonical(applicationSupport, error);
    if (error) throw FileSystemError("Cannot resolve application support folder", applicationSupport, error.value());
    return acquireStorageOwnership(posix::joinPath(resolved.string(), kProfileLockName));
}

void requireProfileStorage(const StorageOwnership* ownership) {
    // A null owner is rejected before holdsLock() is called on it.
    if (ownership == nullptr || !ownership->holdsLock()) throw StateError("Application storage is unavailable");
}

}  // namespace ulvox
