// The power-loss journal itself, driven through the POSIX file layer: what
// survives a cut is exactly what a file sync and a folder sync made
// durable, so the crash tests built on it neither miss a lost write nor
// blame a durable one.
#include "road_tests/power_loss_disk.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ulvoxen_app/storage/testing/file_storage_test_support.h"
#include "test_support/expect_error.h"
#include "test_support/temporary_folder.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox {
namespace {

// The default flags carry neither O_CREAT nor O_TRUNC, so the file must exist already and bytes
// past the end of the text would stay. The overwrite rows put "NEW" over "old", three bytes over
// three, so the whole content changes.
void diskTestWrite(const std::string& path, const std::string& text, bool sync, int flags = O_WRONLY) {
    auto file = posix::openFile(path, flags, 0600);
    file.writeAt(asBytes(text), 0);
    if (sync) file.sync();
    file.close();
}

// One row of the table: act runs while the disk is alive, then the cut is applied in the given
// mode and the folder is compared with after.
struct DiskCase {
    const char* name;
    std::function<void(const std::string& folder)> act;
    test::PowerLossMode mode;
    // Each name of the folder after the restart, with its content or none.
    std::vector<std::pair<std::string, std::optional<std::string>>> after;
};

TEST(PowerLossDiskTest, KeepsWhatFileAndFolderSyncsMadeDurable) {
    using Mode = test::PowerLossMode;
    const auto created = [](const std::string& folder) {
        // The file's bytes are synced here but its name in the folder is not. The two rows that
        // use this differ just in the folder sync that follows.
        diskTestWrite(folder + "/new", "abc", true, O_WRONLY | O_CREAT | O_EXCL);
    };
    const DiskCase cases[] = {
        {"a synced file in an unsynced folder", created, Mode::loseEverything, {{"new", std::nullopt}}},
        {"a synced file in a synced folder",
         [&](const std::string& folder) {
             created(folder);
             posix::synchronizeDirectory(folder);
         },
         Mode::loseEverything,
         {{"new", "abc"}}},
        {"an unsynced overwrite, lost",
         [](const std::string& folder) { diskTestWrite(folder + "/old", "NEW", false); },
         Mode::loseEverything,
         {{"old", "old"}}},
        {"an unsynced overwrite, kept",
         [](const std::string& folder) { diskTestWrite(folder + "/old", "NEW", false); },
         Mode::keepEverything,
         {{"old", "NEW"}}},
        {"an unsynced rename",
         [](const std::string& folder) { posix::renameFile(folder + "/old", folder + "/renamed"); },
         Mode::loseEverything,
         {{"old", "old"}, {"renamed", std::nullopt}}},
        {"a synced rename",
         [](const std::string& folder) {
             // The rename and the folder sync are separate steps: without the second, as in the
             // row before, the old name comes back after the cut.
             posix::renameFile(folder + "/old", folder + "/renamed");
             posix::synchronizeDirectory(folder);
         },
         Mode::loseEverything,
         {{"old", std::nullopt}, {"renamed", "old"}}},
        {"an unsynced deletion",
         [](const std::string& folder) { posix::removeFile(folder + "/old"); },
         Mode::loseEverything,
         {{"old", "old"}}},
        {"a file in a new folder",
         [](const std::string& folder) {
             posix::createDirectories(folder + "/a/b");
             diskTestWrite(folder + "/a/b/new", "abc", true, O_WRONLY | O_CREAT | O_EXCL);
             // Just a/b is synced here, not a or the root, yet the file is expected after the cut.
             // The names of the two new folders must therefore be durable without a further call
             // from this row.
             posix::synchronizeDirectory(folder + "/a/b");
         },
         Mode::loseEverything,
         {{"a/b/new", "abc"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a fresh folder, so nothing an earlier row renamed or deleted can reach the
        // next one.
        test::TemporaryFolder folder;
        const auto root = folder.path().string();
        // Written before the disk exists, so the rows can count on "old" as content that was there
        // before the journal began.
        test::writeWholeFile(root + "/old", asBytes(std::string("old")));
        {
            // The inner block ends the disk's life before the folder is read, so the checks below
            // run with no disk in place.
            test::PowerLossDisk disk(root);
            c.act(root);
            disk.applyPowerLoss(c.mode, 1);
            EXPECT_TRUE(disk.problems().empty());
        }
        for (const auto& [name, content] : c.after) {
            const auto path = root + "/" + name;
            // No content means the name must be gone; an empty string would instead ask for an
            // empty file.
            if (!content) {
                EXPECT_FALSE(std::filesystem::exists(path)) << name;
            } else {
                // ASSERT leaves the whole test, later rows included, so a missing file is not
                // read.
                ASSERT_TRUE(std::filesystem::exists(path)) << name;
                EXPECT_EQ(toString(test::readWholeFile(path)), *content) << name;
            }
        }
    }
}

// The power goes at the chosen call: that call and every later one fail
// with EIO and change nothing, the earlier ones went through.
TEST(PowerLossDiskTest, TheCutCallAndEveryLaterOneFail) {
    test::TemporaryFolder folder;
    const auto root = folder.path().string();
    // The cut is set at the third change: the creating open is the first, the write the second and
    // the sync the third.
    test::PowerLossDisk disk(root, 3);
    auto file = posix::openFile(root + "/file", O_WRONLY | O_CREAT | O_EXCL, 0600);
    file.writeAt(asBytes(std::string("abc")), 0);
    EXPECT_FALSE(disk.powerOut());
    test::expectError<FileSystemError>([&] { file.sync(); }, "Cannot flush file");
    EXPECT_TRUE(disk.powerOut());
    // The power stays out, so a call of another kind fails too.
    test::expectError<FileSystemError>([&] { posix::removeFile(root + "/file"); }, "Cannot delete file");
    // The refused sync was counted as the third change, while the deletion after it adds nothing.
    EXPECT_EQ(disk.mutations(), 3);
    // Closing is not a change to the disk, so it works without power.
    file.close();
    // The refused deletion did not reach the kernel, and applyPowerLoss was not called, so the
    // unsynced file is still in the folder.
    EXPECT_TRUE(std::filesystem::exists(root + "/file"));
}

}  // namespace
}  // namespace ulvox
