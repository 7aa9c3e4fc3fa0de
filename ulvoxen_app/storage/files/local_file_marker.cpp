// Marker files written through a temporary file and a rename that never
// replaces, read by listing their folder.
#include "ulvoxen_app/storage/files/local_file_marker.h"

#include <fcntl.h>

#include <utility>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"

namespace ulvox {
namespace {

constexpr const char* kTemporarySuffix = ".tmp";

// Removes a temporary file that an interrupted write left behind.
void removeLeftover(const std::string& path) {
    try {
        if (posix::removeFile(path)) qCInfo(lcFileStorage) << "removed an unfinished marker file";
    } catch (const FileSystemError& error) {
        qCWarning(lcFileStorage) << "removing an unfinished marker file failed, errno" << error.errorNumber();
    }
}

}  // namespace

LocalFileMarker::LocalFileMarker(std::string directory, const std::string& name)
    : m_directory(std::move(directory)), m_name(name), m_file(posix::joinPath(m_directory, name)) {
    posix::requirePath(m_file);
}

std::string LocalFileMarker::temporaryFile() const { return m_file + kTemporarySuffix; }

bool LocalFileMarker::readPending() {
    // The listing's names are single path segments, so comparing names is
    // comparing the normalised paths of the entries with the marker's.
    for (const auto& name : posix::listDirectory(m_directory)) {
        if (name != m_name) continue;
        const auto status = posix::linkStatus(m_file);
        // Gone between the listing and the look: there is no marker.
        if (!status) return false;
        if (posix::isRegularFile(*status) && status->st_size == 0) return true;
        throw StateError("Local reset marker is unavailable");
    }
    return false;
}

void LocalFileMarker::retainPending() {
    if (!readPending()) {
        const auto temporary = temporaryFile();
        removeLeftover(temporary);
        auto file = posix::openFile(temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
        try {
            file.sync();
            file.close();
            // Refuses to replace whatever took the name meanwhile.
            posix::renameFileWithoutReplacing(temporary, m_file);
        } catch (...) {
            removeLeftover(temporary);
            throw;
        }
    } else {
        // An existing marker may not have reached the disk yet. A failed
        // flush leaves the file to be closed by its destructor.
        auto file = posix::openFile(m_file, O_RDWR);
        file.sync();
        file.close();
    }
    synchronizeLocalDirectory(m_directory);
}

void LocalFileMarker::clearPending() {
    if (readPending()) posix::removeFile(m_file);
    if (readPending()) throw StateError("Local reset still pending");
    removeLeftover(temporaryFile());
    synchronizeLocalDirectory(m_directory);
}

void synchronizeLocalDirectory(const std::string& path) {
    posix::File directory;
    try {
        directory = posix::openFile(path, O_RDONLY | O_DIRECTORY);
    } catch (const FileSystemError& error) {
        throw FileSystemError("Cannot open reset directory", path, error.errorNumber());
    }
    bool failed = false;
    int errorNumber = 0;
    try {
        directory.sync();
    } catch (const FileSystemError& error) {
        failed = true;
        errorNumber = error.errorNumber();
    }
    try {
        directory.close();
    } catch (const FileSystemError& error) {
        if (!failed) errorNumber = error.errorNumber();
        failed = true;
    }
    if (failed) throw FileSystemError("Cannot synchronize reset directory", path, errorNumber);
}

}  // namespace ulvox
