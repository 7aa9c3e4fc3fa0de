// The marker of a pending local data reset: what the reset needs of it, and
// the durable file marker in the application support folder that serves it.
#pragma once

#include <string>

#include "ulvoxen_app/kernel/platform/application_folders.h"
#include "ulvoxen_app/storage/files/local_file_marker.h"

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

// The reset's marker as a durable file marker in the application support folder.
class FileLocalDataResetMarker : public LocalDataResetMarker {
public:
    static constexpr const char* kName = ".UlvoxenResetPending";
    explicit FileLocalDataResetMarker(const std::string& applicationSupport) : m_file(applicationSupport, kName) {}

    const std::string& directory() const { return m_file.directory(); }
    const std::string& file() const { return m_file.file(); }

    bool readPending() override { return m_file.readPending(); }
    void retainPending() override { m_file.retainPending(); }
    void clearPending() override { m_file.clearPending(); }

private:
    LocalFileMarker m_file;
};

inline FileLocalDataResetMarker createLocalDataResetMarker(const ApplicationFolders& folders) {
    return FileLocalDataResetMarker(folders.applicationSupport());
}

}  // namespace ulvox
