// flock-based storage ownership and statvfs-based storage space.
#include "ulvoxen_app/storage/files/storage_ownership.h"

#include <fcntl.h>

#include <limits>
#include <utility>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"

namespace ulvox {
namespace {

class PosixOwnership final : public StorageOwnership {
public:
    explicit PosixOwnership(posix::File file) : m_file(std::move(file)) {}

    void release() override {
        // A closed file marks a finished release, so a repeated call ends here.
        if (!m_file.isOpen()) return;
        try {
            // Unlocking comes before closing: if it throws, the file is still open and the early
            // return above doesn't swallow the next attempt.
            m_file.unlock();
        } catch (const OsError& error) {
            throw OsError("Cannot release attachment storage", error.errorNumber());
        }
        try {
            m_file.close();
        } catch (const FileSystemError& error) {
            throw OsError("Cannot close attachment owner", error.errorNumber());
        }
    }

    bool holdsLock() const override {
        if (!m_file.isOpen()) return false;
        try {
            // An flock follows the open file, not its name. If the lock file is deleted and
            // created again, another process can lock the new one while this lock still stands, so
            // the device and inode found at the path are compared with those of the descriptor.
            const auto onDisk = posix::linkStatus(m_file.path());
            const auto held = m_file.status();
            return onDisk && onDisk->st_dev == held.st_dev && onDisk->st_ino == held.st_ino;
        } catch (const Error& error) {
            qCWarning(lcFileStorage) << "checking a storage lock failed:" << error.what();
            // A failed check counts as a lost lock, so callers get false rather than an exception.
            return false;
        }
    }

    int descriptor() const override { return m_file.descriptor(); }

private:
    posix::File m_file;
};

std::int64_t clampedProduct(std::uint64_t a, std::uint64_t b) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Dividing tests for overflow without causing it. With a = 4096 the largest b that passes is
    // 2251799813685247; one more would make 2^63, so the maximum is returned instead. The test for
    // zero keeps the division defined.
    if (a != 0 && b > kMax / a) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(a * b);
}

}  // namespace

std::unique_ptr<StorageOwnership> acquireStorageOwnership(const std::string& path) {
    posix::requirePath(path);
    posix::File file;
    try {
        // An existing file is opened as it is: the lock, not the file's presence, shows that an
        // owner is running, so a file left by an ended process blocks nobody.
        file = posix::openFile(path, O_RDWR | O_CREAT, 0600);
    } catch (const FileSystemError& error) {
        throw FileSystemError("Cannot open attachment owner", path, error.errorNumber());
    }
    // The lock is taken before the mode is touched, so a process that loses the race changes
    // nothing on the owner's file.
    if (!file.tryLockExclusive()) throw StorageOwnershipUnavailable();
    try {
        // A lock file left by hand or by an older build may be wider open.
        file.setMode(0600);
    } catch (const FileSystemError& error) {
        qCWarning(lcFileStorage) << "narrowing a lock file's mode failed, errno" << error.errorNumber();
    }
    return std::make_unique<PosixOwnership>(std::move(file));
}

std::int64_t usableStorageBytes(std::int64_t available, std::int64_t total) {
    // With 50 bytes available of 1000, 10 are held back and 40 remain; with 5 available the result
    // would be -5 and becomes 0.
    const auto usable = available - total / 100;
    if (usable < 0) return 0;
    return usable > available ? available : usable;
}

std::int64_t usableStatvfsBytes(const struct statvfs& statistics) {
    // A zero block size is refused before the read-only test, so such statistics throw even for a
    // read-only volume.
    if (statistics.f_frsize == 0) throw StateError("Storage unavailable");
    if ((statistics.f_flag & ST_RDONLY) != 0) return 0;
    return usableStorageBytes(clampedProduct(statistics.f_frsize, statistics.f_bavail),
                              clampedProduct(statistics.f_frsize, statistics.f_blocks));
}

std::int64_t availableStorageBytes(const std::string& path) {
    const auto statistics = posix::volumeStatistics(path);
    if (!statistics) throw StateError("Storage unavailable");
    return usableStatvfsBytes(*statistics);
}

void reserveStorageBytes(const std::string& path, std::int64_t bytes) {
    posix::requirePath(path);
    if (bytes < 0) throw ArgumentError("Invalid argument: " + std::to_string(bytes));
}

}  // namespace ulvox
