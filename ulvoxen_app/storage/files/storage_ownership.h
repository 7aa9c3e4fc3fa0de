// Storage ownership and storage space, the two small platform services of
// local storage.
//
// Ownership: one process of the application works on a storage area at a
// time. The owner holds an exclusive, non-blocking flock on a lock file
// beside the area for as long as it runs (the profile storage, the
// attachment directory). The lock belongs to the open file description, so
// a second acquisition fails even within the same process; the kernel drops
// it with the descriptor when the process ends.
//
// Space: the bytes that may still be written to the volume of a path,
// keeping one hundredth of the volume free, and the check of reservations.
#pragma once

#include <sys/statvfs.h>

#include <cstdint>
#include <memory>
#include <string>

namespace ulvox {

class StorageOwnership {
public:
    virtual ~StorageOwnership() = default;
    // Unlocks and closes the lock file; a second call does nothing. OsError
    // "Cannot release attachment storage" when unlocking fails (the lock is
    // kept, so a later call tries again), "Cannot close attachment owner"
    // when closing fails.
    virtual void release() = 0;
    // True while the lock is held and the lock file at its path is still the
    // file that is locked (not deleted or replaced by another).
    virtual bool holdsLock() const = 0;
    // The open descriptor of the lock file, for native code that must prove
    // it works under this lock; -1 once released (or where none exists).
    virtual int descriptor() const { return -1; }
};

// Takes the lock on the lock file at path, creating the file (mode 0600).
// ArgumentError "path" for a path with a zero character; FileSystemError
// "Cannot open attachment owner" (path, errno) when the file cannot be
// opened; StorageOwnershipUnavailable when another owner holds it.
std::unique_ptr<StorageOwnership> acquireStorageOwnership(const std::string& path);

// available - floor(total / 100), clamped to 0 .. available.
std::int64_t usableStorageBytes(std::int64_t available, std::int64_t total);
// 0 on a read-only volume; StateError "Storage unavailable" when the
// fundamental block size is 0.
std::int64_t usableStatvfsBytes(const struct statvfs& statistics);
// statvfs of the path's volume; StateError "Storage unavailable" when it fails.
std::int64_t availableStorageBytes(const std::string& path);
// Accepts a reservation without reserving anything (the volume is asked
// again before each write); ArgumentError for a negative count.
void reserveStorageBytes(const std::string& path, std::int64_t bytes);

}  // namespace ulvox
