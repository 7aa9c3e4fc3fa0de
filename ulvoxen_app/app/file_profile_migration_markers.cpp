/*
 * Keeps the mode of a profile move as a short text file and turns it back into the enum. Reading
 * compares the whole content with the known words, while writing goes through a sibling ".new"
 * file and a rename.
 */
#include "ulvoxen_app/app/file_profile_migration_markers.h"

#include <fcntl.h>

#include <array>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"

namespace ulvox {

namespace {

// Reading asks for one byte more than this, 17, so a longer file cannot be cut down to a valid
// word.
constexpr std::size_t kLongestMarker = 16;

const char* markerText(ProfileMigrationMode mode) {
    switch (mode) {
        case ProfileMigrationMode::receiving: return "receiving";
        case ProfileMigrationMode::moved: return "moved";
        case ProfileMigrationMode::ordinary: break;
    }
    return "ordinary";
}

}  // namespace

std::string FileProfileMigrationMarkers::path() const { return posix::joinPath(m_folder, kFileName); }

// The match is exact: "receiving" is 9 bytes, and the same word with a newline reads as 10 and
// throws. An empty file throws too, and so does the text "ordinary", which write() never stores.
QCoro::Task<ProfileMigrationMode> FileProfileMigrationMarkers::readMode() {
    if (!posix::linkStatus(path())) co_return ProfileMigrationMode::ordinary;
    const posix::File file = posix::openFile(path(), O_RDONLY);
    std::array<std::uint8_t, kLongestMarker + 1> buffer{};
    const std::size_t read = file.readAt(buffer, 0);
    const std::string text(reinterpret_cast<const char*>(buffer.data()), read);
    if (text == markerText(ProfileMigrationMode::receiving)) co_return ProfileMigrationMode::receiving;
    if (text == markerText(ProfileMigrationMode::moved)) co_return ProfileMigrationMode::moved;
    throw StateError(kUnreadable);
}

QCoro::Task<void> FileProfileMigrationMarkers::erase() {
    if (posix::removeFile(path()) && posix::linkStatus(m_folder)) posix::synchronizeDirectory(m_folder);
    co_return;
}

QCoro::Task<void> FileProfileMigrationMarkers::write(ProfileMigrationMode mode) {
    if (mode == ProfileMigrationMode::ordinary) {
        co_await erase();
        co_return;
    }
    posix::createDirectories(m_folder);
    const std::string temporary = path() + ".new";
    // A file left by an interrupted write would make the O_EXCL open below fail.
    posix::removeFile(temporary);
    {
        posix::File file = posix::openFile(temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
        const std::string text = markerText(mode);
        file.writeAt(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0);
        // The content must reach the disk before the rename, or the record's name could point at
        // missing data after a crash.
        file.sync();
        file.close();
    }
    posix::renameFile(temporary, path());
    posix::synchronizeDirectory(m_folder);
}

}  // namespace ulvox
