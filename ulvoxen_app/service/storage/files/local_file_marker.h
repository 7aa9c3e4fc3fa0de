// Durable marker files: an empty file whose presence announces work that
// must be finished even across a crash (the local data reset, the history
// migration). The marker is written before the work starts and removed only
// after it completed, each time made durable by synchronising the folder.
//
// The marker is pending exactly when an entry of its name in its folder is
// a regular file of length 0; anything else of that name (a file with
// content, a folder, a link) is refused rather than taken for an answer.
// A new marker is written to a temporary file beside it, flushed, and
// renamed into place without replacing anything, so it appears whole.
#pragma once

#include <string>

#include "ulvoxen_app/platform/application_folders.h"

namespace ulvox {

// What the local data reset needs of its marker.
class LocalDataResetMarker {
public:
    virtual ~LocalDataResetMarker() = default;
    // Whether the marker is pending. StateError "Local reset marker is
    // unavailable" when its name is taken by anything but an empty regular
    // file; FileSystemError when the folder cannot be listed.
    virtual bool readPending() = 0;
    // Makes sure the marker exists and is durable.
    virtual void retainPending() = 0;
    // Makes sure the marker is gone, durably. StateError "Local reset still
    // pending" when it is still there after its deletion.
    virtual void clearPending() = 0;
};

class LocalFileMarker : public LocalDataResetMarker {
public:
    LocalFileMarker(std::string directory, const std::string& name);

    const std::string& directory() const { return m_directory; }
    const std::string& file() const { return m_file; }

    bool readPending() override;
    void retainPending() override;
    void clearPending() override;

private:
    std::string temporaryFile() const;

    std::string m_directory;
    std::string m_name;
    std::string m_file;
};

// The marker of a pending local data reset in the application support folder.
class FileLocalDataResetMarker : public LocalFileMarker {
public:
    static constexpr const char* kName = ".UlvoxenResetPending";
    explicit FileLocalDataResetMarker(const std::string& applicationSupport)
        : LocalFileMarker(applicationSupport, kName) {}
};

FileLocalDataResetMarker createLocalDataResetMarker(const ApplicationFolders& folders);

// Flushes a folder's entries to stable storage. FileSystemError (with the
// path and errno) "Cannot open reset directory" when it cannot be opened,
// "Cannot synchronize reset directory" when fsync or close fails.
void synchronizeLocalDirectory(const std::string& path);

}  // namespace ulvox
