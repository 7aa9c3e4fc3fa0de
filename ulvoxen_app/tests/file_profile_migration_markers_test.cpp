// The file record of a profile move's mode: each mode written reads back,
// the ordinary mode is no file, a record of other content is refused, and
// erasing what is not there is no error.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "test_support/async_test.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/app/file_profile_migration_markers.h"
#include "test_support/temporary_folder.h"

namespace ulvox {
namespace {

class FileProfileMigrationMarkersTest : public test::AsyncTest {
protected:
    test::TemporaryFolder folder;
    FileProfileMigrationMarkers markers{folder.file("profile")};
};

TEST_F(FileProfileMigrationMarkersTest, EachModeReadsBackAndOrdinaryIsNoFile) {
    EXPECT_EQ(run(markers.readMode()), ProfileMigrationMode::ordinary);
    for (const ProfileMigrationMode mode : {ProfileMigrationMode::receiving, ProfileMigrationMode::moved}) {
        run(markers.write(mode));
        EXPECT_EQ(run(markers.readMode()), mode);
    }
    EXPECT_FALSE(std::filesystem::exists(markers.path() + ".new"));
    run(markers.write(ProfileMigrationMode::ordinary));
    EXPECT_FALSE(std::filesystem::exists(markers.path()));
    EXPECT_EQ(run(markers.readMode()), ProfileMigrationMode::ordinary);
    run(markers.erase());
}

TEST_F(FileProfileMigrationMarkersTest, OtherContentIsRefused) {
    for (const char* content : {"", "ordinary", "moved\n", "receivingreceiving"}) {
        SCOPED_TRACE(content);
        std::filesystem::create_directories(folder.file("profile"));
        std::ofstream(markers.path(), std::ios::binary | std::ios::trunc) << content;
        test::expectTaskError<StateError>(markers.readMode(), FileProfileMigrationMarkers::kUnreadable);
    }
}

}  // namespace
}  // namespace ulvox
