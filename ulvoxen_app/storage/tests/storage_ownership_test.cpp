// Storage ownership (one owner per lock file, also across processes),
// storage space arithmetic, the profile storage lock and the application's
// XDG folders.
#include "ulvoxen_app/storage/files/storage_ownership.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "ulvoxen_app/storage/testing/file_storage_test_support.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/platform/application_folders.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/files/profile_storage.h"

namespace ulvox {
namespace {

using test::expectError;

// GoogleTest builds a new fixture for each test, so every case locks a file in its own temporary
// folder and no lock carries over from one case to the next.
class StorageOwnershipTest : public ::testing::Test {
protected:
    std::string lockPath() const { return m_folder.file(".UlvoxenFiles.lock"); }

    test::TemporaryFolder m_folder;
};

TEST_F(StorageOwnershipTest, OneOwnerAtATimeWithinTheProcess) {
    auto first = acquireStorageOwnership(lockPath());
    EXPECT_TRUE(first->holdsLock());
    // The second attempt comes from the same process, so a lock that only tells processes apart,
    // such as a classic POSIX record lock, would not satisfy this.
    expectError<StorageOwnershipUnavailable>([&] { acquireStorageOwnership(lockPath()); },
                                             "Storage ownership could not be established");
    first->release();
    EXPECT_FALSE(first->holdsLock());
    // Releasing twice must be harmless, and the next acquire shows that the lock is still free
    // afterwards.
    first->release();
    auto second = acquireStorageOwnership(lockPath());
    EXPECT_TRUE(second->holdsLock());
    second.reset();
    // Dropping an ownership closes its descriptor, which frees the lock.
    EXPECT_TRUE(acquireStorageOwnership(lockPath())->holdsLock());
}

TEST_F(StorageOwnershipTest, ASecondProcessCannotTakeAHeldLock) {
    // Two pipes keep the processes in step: a byte on ready says the child holds the lock, and a
    // byte on finish lets it exit. Without them the parent could try the lock before the child has
    // it or after it has gone.
    int ready[2];
    int finish[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(finish), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves only through _exit, so it never runs the fixture's destructors or the rest
    // of the test run inherited from the parent. Its exit code names the step that failed: 2 for
    // the lock, 3 for reporting, 4 for waiting.
    if (child == 0) {
        try {
            auto ownership = acquireStorageOwnership(lockPath());
            char byte = 1;
            if (write(ready[1], &byte, 1) != 1) _exit(3);
            if (read(finish[0], &byte, 1) != 1) _exit(4);
            _exit(0);
        } catch (...) {
            _exit(2);
        }
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    expectError<StorageOwnershipUnavailable>([&] { acquireStorageOwnership(lockPath()); },
                                             "Storage ownership could not be established");
    ASSERT_EQ(write(finish[1], &byte, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (const int descriptor : {ready[0], ready[1], finish[0], finish[1]}) close(descriptor);
    // The child's exit released it.
    EXPECT_TRUE(acquireStorageOwnership(lockPath())->holdsLock());
}

TEST_F(StorageOwnershipTest, LockFileIsPrivateAndItsFolderMustExist) {
    auto ownership = acquireStorageOwnership(lockPath());
    // Masking with perms::all drops the set-id and sticky bits, leaving exactly mode 0600 to
    // compare.
    EXPECT_EQ(std::filesystem::status(lockPath()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const auto missing = m_folder.file("missing/.lock");
    try {
        acquireStorageOwnership(missing);
        ADD_FAILURE() << "locked a file in a missing folder";
    } catch (const FileSystemError& error) {
        EXPECT_STREQ(error.what(), "Cannot open attachment owner");
        EXPECT_EQ(error.path(), missing);
        EXPECT_EQ(error.errorNumber(), ENOENT);
    }
    // The explicit length keeps the embedded NUL in the string. As a C string the path would end
    // there and name the file "a" instead.
    expectError<ArgumentError>([&] { acquireStorageOwnership(std::string("a\0b", 3)); }, "path");
}

TEST_F(StorageOwnershipTest, ReplacedLockFileIsNoLongerHeld) {
    auto ownership = acquireStorageOwnership(lockPath());
    std::filesystem::remove(lockPath());
    // Removing the name does not close the owner's descriptor, so holdsLock must also look at what
    // the path names now.
    EXPECT_FALSE(ownership->holdsLock());
    auto other = acquireStorageOwnership(lockPath());
    // A file exists at the path again, but it is the other owner's, so finding some file there is
    // not enough.
    EXPECT_FALSE(ownership->holdsLock());
    EXPECT_TRUE(other->holdsLock());
}

// The block size goes into f_frsize, the unit in which statvfs counts f_blocks and f_bavail.
struct statvfs volume(unsigned long blockSize, fsblkcnt_t blocks, fsblkcnt_t available, unsigned long flags = 0) {
    struct statvfs statistics {};
    statistics.f_frsize = blockSize;
    statistics.f_blocks = blocks;
    statistics.f_bavail = available;
    statistics.f_flag = flags;
    return statistics;
}

TEST(StorageSpace, KeepsOneHundredthOfTheVolumeFree) {
    EXPECT_EQ(usableStatvfsBytes(volume(4096, 1000, 5)), 0);
    // One hundredth of 1000 blocks is 10, so 500 available leave 490; the 5 available above fall
    // short of the reserve and give 0, not a negative number.
    EXPECT_EQ(usableStatvfsBytes(volume(4096, 1000, 500)), 490 * 4096);
    EXPECT_EQ(usableStatvfsBytes(volume(4096, 1000, 500, ST_RDONLY)), 0);
    // The reserve is taken in bytes and rounded down: 99 * 4096 = 405504, and a hundredth of that
    // is 4055. Counted in whole blocks it would be 0.
    EXPECT_EQ(usableStatvfsBytes(volume(4096, 99, 99)), 99 * 4096 - 4055);
    expectError<StateError>([] { usableStatvfsBytes(volume(0, 1000, 500)); }, "Storage unavailable");
    // With a volume size of zero or less nothing is held back.
    EXPECT_EQ(usableStorageBytes(100, 0), 100);
    EXPECT_EQ(usableStorageBytes(100, -1000), 100);
}

TEST(StorageSpace, AsksTheVolumeOfARealPath) {
    test::TemporaryFolder folder;
    EXPECT_GE(availableStorageBytes(folder.path().string()), 0);
    expectError<StateError>([&] { availableStorageBytes(folder.file("missing")); }, "Storage unavailable");
    // Reserving zero bytes must pass without an error, while a negative amount is refused.
    reserveStorageBytes(folder.path().string(), 0);
    expectError<ArgumentError>([&] { reserveStorageBytes(folder.path().string(), -1); }, "Invalid argument: -1");
}

TEST(ProfileStorage, SecondInstanceStopsAtTheProfileLock) {
    test::TemporaryFolder folder;
    const auto real = folder.file("support");
    std::filesystem::create_directory(real);
    std::filesystem::create_directory_symlink(real, folder.file("linked"));
    // The lock is taken through the symlink and then tried through the real folder, so two
    // spellings of one profile must meet at the same lock file.
    auto first = acquireDesktopProfileStorage(folder.file("linked"));
    EXPECT_TRUE(std::filesystem::is_regular_file(real + "/.UlvoxenProfile.lock"));
    expectError<StorageOwnershipUnavailable>([&] { acquireDesktopProfileStorage(real); },
                                             "Storage ownership could not be established");
    requireProfileStorage(first.get());
    first->release();
    expectError<StateError>([&] { requireProfileStorage(first.get()); }, "Application storage is unavailable");
    expectError<StateError>([] { requireProfileStorage(nullptr); }, "Application storage is unavailable");
    // A missing support folder is made first.
    EXPECT_TRUE(acquireDesktopProfileStorage(folder.file("fresh/support"))->holdsLock());
}

TEST(ApplicationFolders, FollowTheXdgBaseDirectories) {
    // The lookup reads a map instead of the process environment, so the results do not depend on
    // the machine; a name not in the map counts as unset.
    auto from = [](std::map<std::string, std::string> variables) {
        return ApplicationFolders::fromEnvironment([variables](const char* name) -> std::optional<std::string> {
            const auto found = variables.find(name);
            if (found == variables.end()) return std::nullopt;
            return found->second;
        });
    };
    const auto defaults = from({{"HOME", "/home/ada"}});
    EXPECT_EQ(defaults.data, "/home/ada/.local/share/ulvoxen");
    EXPECT_EQ(defaults.cache, "/home/ada/.cache/ulvoxen");
    // Unlike data and cache, the runtime folder has no fallback under HOME and stays empty.
    EXPECT_EQ(defaults.runtime, "");
    EXPECT_EQ(defaults.applicationSupport(), defaults.data);
    EXPECT_EQ(defaults.documents(), defaults.data);

    // The trailing slash of "/data/" is not doubled, and the relative cache path is ignored in
    // favour of the default under HOME.
    const auto set = from({{"HOME", "/home/ada"},
                           {"XDG_DATA_HOME", "/data/"},
                           {"XDG_CACHE_HOME", "relative/cache"},
                           {"XDG_RUNTIME_DIR", "/run/user/1000"}});
    EXPECT_EQ(set.data, "/data/ulvoxen");
    EXPECT_EQ(set.cache, "/home/ada/.cache/ulvoxen");
    EXPECT_EQ(set.runtime, "/run/user/1000/ulvoxen");
}

}  // namespace
}  // namespace ulvox
