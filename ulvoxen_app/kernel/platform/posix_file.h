// A thin RAII layer over the POSIX file calls the local storage relies on:
// open with explicit flags, positioned reads and writes that loop until the
// whole span is done, fsync, fchmod, fstat, flock, statvfs, rename, unlink,
// mkdir and the synchronisation of a directory's entries.
//
// Every failure raises FileSystemError with the operation's text, the path
// and errno. Paths are UTF-8 std::string; none may hold a zero character
// (ArgumentError "path"), since the kernel would silently cut it there.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ulvox_protocol/bytes.h"

namespace ulvox::posix {

// The error number of the calling thread's last failed call.
int lastError();

// The system calls through which this layer creates, changes, flushes and
// closes files and folders. The crash tests install a table that journals
// what has not reached stable storage yet and can simulate a power cut at
// any of these calls; the application never replaces it.
struct SystemCalls {
    int (*open)(const char* path, int flags, mode_t mode);
    int (*close)(int descriptor);
    ssize_t (*pwrite)(int descriptor, const void* bytes, std::size_t count, off_t offset);
    int (*fsync)(int descriptor);
    int (*rename)(const char* from, const char* to);
    // renameat2(RENAME_NOREPLACE) on paths.
    int (*renameNoReplace)(const char* from, const char* to);
    int (*unlink)(const char* path);
    int (*mkdir)(const char* path, mode_t mode);
};

// The kernel's own calls.
const SystemCalls& defaultSystemCalls();
// Installs another table (or the default one again); not thread-safe, so
// swapped only while no file operation runs. Answers the table it replaced.
SystemCalls replaceSystemCalls(const SystemCalls& calls);

// An open file with the path it was opened by. Closed on destruction (a
// failure there is logged); close() reports it instead.
class File {
public:
    File() = default;
    File(std::string path, int descriptor) : m_path(std::move(path)), m_descriptor(descriptor) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    ~File();

    bool isOpen() const { return m_descriptor >= 0; }
    int descriptor() const { return m_descriptor; }
    const std::string& path() const { return m_path; }

    // Reads until `out` is full or the file ends; answers the bytes read.
    std::size_t readAt(std::span<std::uint8_t> out, std::int64_t offset) const;
    void writeAt(ByteView bytes, std::int64_t offset) const;
    // fsync: what was written reaches stable storage.
    void sync() const;
    struct stat status() const;
    std::int64_t length() const;
    void setMode(mode_t mode) const;
    // flock(LOCK_EX | LOCK_NB): false when another open file description holds it.
    bool tryLockExclusive() const;
    // flock(LOCK_UN); OsError "Cannot unlock file" on failure.
    void unlock() const;
    // Closes the descriptor; it is gone afterwards even when close failed
    // (FileSystemError "Cannot close file").
    void close();

private:
    std::string m_path;
    int m_descriptor = -1;
};

// open(path, flags | O_CLOEXEC, mode). FileSystemError "Cannot open file"
// (with O_CREAT | O_EXCL: "Cannot create file").
File openFile(const std::string& path, int flags, mode_t mode = 0600);

// lstat: the entry itself, links not followed; none when nothing is there.
std::optional<struct stat> linkStatus(const std::string& path);
bool isRegularFile(const struct stat& status);
bool isDirectory(const struct stat& status);

// statvfs; none when the call fails.
std::optional<struct statvfs> volumeStatistics(const std::string& path);

// rename(2): replaces `to` atomically when it exists.
void renameFile(const std::string& from, const std::string& to);
// renameat2(RENAME_NOREPLACE): as renameFile, but fails (EEXIST) instead of
// replacing an existing `to`, so a file appears complete or not at all and
// never over something else.
void renameFileWithoutReplacing(const std::string& from, const std::string& to);
// unlink(2); answers false when there was nothing to delete.
bool removeFile(const std::string& path);
// mkdir -p with mode 0700 for the folders it makes, each made durable in its
// parent folder.
void createDirectories(const std::string& path);
// The names in a directory, without "." and "..".
std::vector<std::string> listDirectory(const std::string& path);
// Flushes a directory's entries (created, renamed, deleted files) to stable
// storage: open read-only, fsync, close.
void synchronizeDirectory(const std::string& path);

// Joins with one "/" between the parts.
std::string joinPath(const std::string& directory, const std::string& name);
// Lexically normal and absolute (relative to the working directory).
std::string normalizePath(const std::string& path);
std::string parentPath(const std::string& path);
// The last path segment, trailing separators ignored.
std::string lastSegment(const std::string& path);

// Rejects a path with a zero character: ArgumentError "path".
void requirePath(const std::string& path);

}  // namespace ulvox::posix
