// Durable marker files: written whole, read only when they are an empty
// regular file, cleared with their folder synchronised; the folder
// synchronisation's own errors.
#include "ulvoxen_app/storage/files/local_file_marker.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "ulvoxen_app/storage/testing/file_storage_test_support.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"
#include "ulvoxen_app/storage/reset/local_data_reset_marker.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox {
namespace {

using test::expectError;

// Works on a real temporary folder and checks the marker calls against what is on disk. The folder
// is declared before the marker because the marker is built from its path. The tests look at two
// names, the marker itself and the same name with ".tmp", where an interrupted write can leave a
// file.
class LocalFileMarkerTest : public ::testing::Test {
protected:
    std::string path() const { return m_folder.file(FileLocalDataResetMarker::kName); }
    std::string leftover() const { return path() + ".tmp"; }
    bool exists(const std::string& file) const {
        // Looks at the entry itself without following links, so a symbolic link counts as existing
        // whatever it points to.
        return std::filesystem::exists(std::filesystem::symlink_status(file));
    }

    test::TemporaryFolder m_folder;
    FileLocalDataResetMarker m_marker{m_folder.path().string()};
};

TEST_F(LocalFileMarkerTest, RetainedMarkerIsAnEmptyFileUntilCleared) {
    EXPECT_FALSE(m_marker.readPending());
    m_marker.retainPending();
    EXPECT_TRUE(m_marker.readPending());
    EXPECT_TRUE(std::filesystem::is_regular_file(path()));
    EXPECT_EQ(test::fileLength(path()), 0);
    // The temporary file must not remain after a finished write.
    EXPECT_FALSE(exists(leftover()));
    // Both are idempotent.
    m_marker.retainPending();
    EXPECT_TRUE(m_marker.readPending());
    m_marker.clearPending();
    EXPECT_FALSE(m_marker.readPending());
    EXPECT_FALSE(exists(path()));
    m_marker.clearPending();
    EXPECT_FALSE(m_marker.readPending());
}

// Retaining over an existing empty file has to succeed, since a marker from an earlier run means
// the same as a new one.
TEST_F(LocalFileMarkerTest, EmptyFileLeftByAnotherRunCountsAsPending) {
    test::writeWholeFile(path(), {});
    EXPECT_TRUE(m_marker.readPending());
    m_marker.retainPending();
    EXPECT_TRUE(m_marker.readPending());
}

// Reading, retaining and clearing all refuse such an entry, and it must still be there afterwards.
// The link points to an empty regular file, so it would pass as a marker if links were followed.
TEST_F(LocalFileMarkerTest, NameTakenByAnythingElseMakesTheMarkerUnavailable) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path, const test::TemporaryFolder& folder)> make;
    };
    const Case cases[] = {
        {"file with content", [](const std::string& path, const auto&) { test::writeWholeFile(path, Bytes{0}); }},
        {"folder", [](const std::string& path, const auto&) { std::filesystem::create_directory(path); }},
        {"link to an empty file",
         [](const std::string& path, const auto& folder) {
             test::writeWholeFile(folder.file("empty"), {});
             std::filesystem::create_symlink(folder.file("empty"), path);
         }},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        test::TemporaryFolder folder;
        LocalFileMarker marker(folder.path().string(), FileLocalDataResetMarker::kName);
        item.make(marker.file(), folder);
        expectError<StateError>([&] { marker.readPending(); }, "Local reset marker is unavailable");
        expectError<StateError>([&] { marker.retainPending(); }, "Local reset marker is unavailable");
        expectError<StateError>([&] { marker.clearPending(); }, "Local reset marker is unavailable");
        EXPECT_TRUE(exists(marker.file()));
    }
}

TEST_F(LocalFileMarkerTest, LeftoverOfAnInterruptedWriteIsReplacedAndCleared) {
    // The leftover has content, so moving it into place unchanged would give a marker with a
    // length of 3 instead of 0.
    test::writeWholeFile(leftover(), Bytes{1, 2, 3});
    m_marker.retainPending();
    EXPECT_EQ(test::fileLength(path()), 0);
    EXPECT_FALSE(exists(leftover()));

    m_marker.clearPending();
    test::writeWholeFile(leftover(), {});
    // A leftover alone does not make a reset pending, but clearing still removes it, even though
    // there is no marker.
    EXPECT_FALSE(m_marker.readPending());
    m_marker.clearPending();
    EXPECT_FALSE(exists(leftover()));
}

// Another run that marks a reset again while this one clears it: the
// removal succeeded, yet the marker is back, and the reset is still to do.
// Clearing must not report success then, or the next start would skip it.
TEST_F(LocalFileMarkerTest, AMarkerBackRightAfterItsRemovalIsStillPending) {
    m_marker.retainPending();
    // The replacement function below captures nothing, so the path reaches it through a static
    // variable.
    static std::string marker;
    marker = path();
    posix::SystemCalls calls = posix::defaultSystemCalls();
    calls.unlink = [](const char* file) {
        const int result = posix::defaultSystemCalls().unlink(file);
        // Acts only after the marker itself was removed, not when the temporary file is. The real
        // call comes from the default set, so the replacement does not call itself.
        if (result == 0 && marker == file) test::writeWholeFile(marker, {});
        return result;
    };
    const auto kernel = posix::replaceSystemCalls(calls);
    expectError<StateError>([&] { m_marker.clearPending(); }, "Local reset still pending");
    // Restores the earlier calls before the second clear, which would otherwise see the marker
    // come back again.
    posix::replaceSystemCalls(kernel);
    EXPECT_TRUE(m_marker.readPending());
    m_marker.clearPending();
    EXPECT_FALSE(m_marker.readPending());
}

// A folder that does not exist is an error rather than "nothing pending", so a wrong path cannot
// pass for a finished reset.
TEST_F(LocalFileMarkerTest, MissingFolderFailsTheRead) {
    LocalFileMarker marker(m_folder.file("missing"), FileLocalDataResetMarker::kName);
    expectError<FileSystemError>([&] { marker.readPending(); }, "Directory listing failed");
}

TEST_F(LocalFileMarkerTest, ResetMarkerLivesInTheApplicationSupportFolder) {
    ApplicationFolders folders;
    folders.data = m_folder.path().string();
    const auto marker = createLocalDataResetMarker(folders);
    EXPECT_EQ(marker.directory(), folders.data);
    EXPECT_EQ(marker.file(), path());
}

// Opening fails in two ways: ENOENT for a path that does not exist and ENOTDIR for a plain file.
TEST(SynchronizeLocalDirectoryTest, FolderThatCannotBeOpenedIsReportedWithItsPath) {
    test::TemporaryFolder folder;
    test::writeWholeFile(folder.file("plain"), {});
    const struct {
        std::string path;
        int errorNumber;
    } cases[] = {{folder.file("missing"), ENOENT}, {folder.file("plain"), ENOTDIR}};
    for (const auto& item : cases) {
        SCOPED_TRACE(item.path);
        // Caught by hand because the path and the error number are checked in addition to the
        // message.
        try {
            synchronizeLocalDirectory(item.path);
            ADD_FAILURE() << "expected an error";
        } catch (const FileSystemError& error) {
            EXPECT_EQ(std::string(error.what()), "Cannot open reset directory");
            EXPECT_EQ(error.path(), item.path);
            EXPECT_EQ(error.errorNumber(), item.errorNumber);
        }
    }
    // An existing folder must synchronize without an error; an exception here would fail the test.
    synchronizeLocalDirectory(folder.path().string());
}

}  // namespace
}  // namespace ulvox
