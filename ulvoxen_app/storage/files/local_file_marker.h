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

namespace ulvox {

// A general durable marker; the local data reset's marker is one use of it.
class LocalFileMarker {
public:
    LocalFileMarker(std::string directory, const std::string& name);

    const std::string& directory() const { return m_directory; }
    const std::string& file() const { return m_file; }

    // Whether the marker is pending. StateError "Local reset marker is
    // unavailable" when its name is taken by anything but an empty regular
    // file; FileSystemError when the folder cannot be listed.
    bool readPending();
    // Makes sure the marker exists and is durable.
    void retainPending();
    // Makes sure the marker is gone, durably. StateError "Local reset still
    // pending" when it is still there after its deletion.
    void clearPending();

private:
    std::string temporaryFile() const;

    std::string m_directory;
    std::string m_name;
    std::string m_file;
};

// Flushes a folder's entries to stable storage. FileSystemError (with the
// path and errno) "Cannot open reset directory" when it cannot be opened,
// "Cannot synchronize reset directory" when fsync or close fails.
void synchronizeLocalDirectory(const std::string& path);

}  // namespace ulvox
