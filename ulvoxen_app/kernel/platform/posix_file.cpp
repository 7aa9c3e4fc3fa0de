// POSIX file calls with errno captured into FileSystemError.
#include "ulvoxen_app/kernel/platform/posix_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <utility>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/kernel/platform/app_log.h"

namespace ulvox::posix {
namespace {

// The error number is passed by value, so errno is read before the exception is built; building it
// may allocate and change errno. Being noreturn lets callers end on fail() without a return value.
[[noreturn]] void fail(const char* message, const std::string& path, int error) {
    throw FileSystemError(message, path, error);
}

// Whether `count` bytes at `offset` lie within the largest file offset.
bool fileRangeFits(std::int64_t offset, std::size_t count) {
    // Compared as unsigned before the cast below, which would otherwise turn a huge count into a
    // negative number.
    return count <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
           rangeWithin(offset, static_cast<std::int64_t>(count), std::numeric_limits<std::int64_t>::max());
}

// ::open is variadic, so its address does not fit the table's three-argument pointer; this wrapper
// gives it that exact type.
int kernelOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

int kernelRenameNoReplace(const char* from, const char* to) {
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

constexpr SystemCalls kKernelCalls{&kernelOpen, &::close, &::pwrite, &::fsync, &::rename, &kernelRenameNoReplace,
                                   &::unlink,   &::mkdir};

// The one mutable table of the process, starting as a copy of the kernel's calls. As a local
// static it is ready on first use, even from another file's static initialiser.
SystemCalls& installedCalls() {
    static SystemCalls calls = kKernelCalls;
    return calls;
}

const SystemCalls& calls() { return installedCalls(); }

}  // namespace

const SystemCalls& defaultSystemCalls() { return kKernelCalls; }

// The old table is answered by value, so the caller can hand it back later to restore it.
SystemCalls replaceSystemCalls(const SystemCalls& replacement) { return std::exchange(installedCalls(), replacement); }

int lastError() { return errno; }

// Needed before each c_str(): the nine characters of "data", zero, "temp" would reach the kernel
// as "data", a different file.
void requirePath(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw ArgumentError("path");
}

// The source is left with -1, so its destructor does not close a descriptor that this object now
// owns.
File::File(File&& other) noexcept
    : m_path(std::move(other.m_path)), m_descriptor(std::exchange(other.m_descriptor, -1)) {}

File& File::operator=(File&& other) noexcept {
    // Without this check a self-move would close the descriptor and then keep its number as if it
    // were open.
    if (this != &other) {
        if (m_descriptor >= 0) calls().close(m_descriptor);
        m_path = std::move(other.m_path);
        m_descriptor = std::exchange(other.m_descriptor, -1);
    }
    return *this;
}

// A destructor must not throw, so the failure is only logged. Code that has to know whether
// closing worked calls close() first.
File::~File() {
    if (m_descriptor >= 0 && calls().close(m_descriptor) != 0) {
        qCWarning(lcFileStorage) << "closing a file failed, errno" << errno;
    }
}

// Positioned reads leave the descriptor's own file offset alone. A short count is no error: 100
// bytes asked at offset 950 of a 1000-byte file give 50, then 0 at the end, and the answer is 50.
// Callers that need the full span must compare the count.
std::size_t File::readAt(std::span<std::uint8_t> out, std::int64_t offset) const {
    // The kernel's answer to a negative offset, given before offset + done
    // could overflow.
    if (!fileRangeFits(offset, out.size())) fail("Cannot read file", m_path, EINVAL);
    std::size_t done = 0;
    while (done < out.size()) {
        const auto got = ::pread(m_descriptor, out.data() + done, out.size() - done,
                                 static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (got < 0) {
            if (errno == EINTR) continue;
            fail("Cannot read file", m_path, errno);
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

// Continues after a short write: if 6 of 10 bytes at offset 4 are taken, the next call writes the
// other 4 at offset 10. When a later call fails, the bytes already written stay in the file. An
// empty span makes no system call.
void File::writeAt(ByteView bytes, std::int64_t offset) const {
    if (!fileRangeFits(offset, bytes.size())) fail("Cannot write file", m_path, EINVAL);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto wrote = calls().pwrite(m_descriptor, bytes.data() + done, bytes.size() - done,
                                          static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (wrote < 0) {
            if (errno == EINTR) continue;
            fail("Cannot write file", m_path, errno);
        }
        done += static_cast<std::size_t>(wrote);
    }
}

void File::sync() const {
    if (calls().fsync(m_descriptor) != 0) fail("Cannot flush file", m_path, errno);
}

struct stat File::status() const {
    struct stat result {};
    if (::fstat(m_descriptor, &result) != 0) fail("Cannot stat file", m_path, errno);
    return result;
}

std::int64_t File::length() const { return static_cast<std::int64_t>(status().st_size); }

void File::setMode(mode_t mode) const {
    if (::fchmod(m_descriptor, mode) != 0) fail("Cannot change file mode", m_path, errno);
}

bool File::tryLockExclusive() const {
    // LOCK_NB makes a held lock fail at once instead of waiting; only an interrupted call is tried
    // again.
    while (::flock(m_descriptor, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        return false;
    }
    return true;
}

void File::unlock() const {
    if (::flock(m_descriptor, LOCK_UN) != 0) throw OsError("Cannot unlock file", errno);
}

void File::close() {
    // Cleared before the call, so neither a second close() nor the destructor closes the number
    // again, even when this throws. By then the kernel may have given it to another file.
    const int descriptor = std::exchange(m_descriptor, -1);
    if (descriptor >= 0 && calls().close(descriptor) != 0) fail("Cannot close file", m_path, errno);
}

File openFile(const std::string& path, int flags, mode_t mode) {
    requirePath(path);
    int descriptor = -1;
    do {
        // O_CLOEXEC is added to every open, so programs started by this process do not inherit the
        // descriptor.
        descriptor = calls().open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        // Both flags are needed for the creating text; O_CREAT alone may open an existing file.
        const bool creating = (flags & O_CREAT) != 0 && (flags & O_EXCL) != 0;
        fail(creating ? "Cannot create file" : "Cannot open file", path, errno);
    }
    return File(path, descriptor);
}

std::optional<struct stat> linkStatus(const std::string& path) {
    requirePath(path);
    struct stat result {};
    if (::lstat(path.c_str(), &result) == 0) return result;
    // ENOTDIR means that a parent in the path is not a folder, as in "/a/file/x", so nothing can
    // be there either. A dangling link still has a status, because lstat looks at the link itself.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    fail("Cannot stat file", path, errno);
}

bool isRegularFile(const struct stat& status) { return S_ISREG(status.st_mode); }
bool isDirectory(const struct stat& status) { return S_ISDIR(status.st_mode); }

std::optional<struct statvfs> volumeStatistics(const std::string& path) {
    requirePath(path);
    struct statvfs result {};
    if (::statvfs(path.c_str(), &result) != 0) return std::nullopt;
    return result;
}

// The new name is not flushed here: a caller that needs it to survive a power cut calls
// synchronizeDirectory() on the parent folder afterwards. The error names only `from`.
void renameFile(const std::string& from, const std::string& to) {
    requirePath(from);
    requirePath(to);
    if (calls().rename(from.c_str(), to.c_str()) != 0) fail("Cannot rename file", from, errno);
}

void renameFileWithoutReplacing(const std::string& from, const std::string& to) {
    requirePath(from);
    requirePath(to);
    if (calls().renameNoReplace(from.c_str(), to.c_str()) != 0) {
        fail("Cannot rename file", from, errno);
    }
}

bool removeFile(const std::string& path) {
    requirePath(path);
    if (calls().unlink(path.c_str()) == 0) return true;
    // Already gone counts as done, so a repeated clean-up does not fail.
    if (errno == ENOENT) return false;
    fail("Cannot delete file", path, errno);
}

void createDirectories(const std::string& path) {
    requirePath(path);
    const auto normal = normalizePath(path);
    std::string partial;
    // Makes one level at a time: "/a/b" tries "/", "/a" and "/a/b". Each parent exists before its
    // child, and existing levels pass through EEXIST.
    for (const auto& part : std::filesystem::path(normal)) {
        const auto parent = partial;
        partial = partial.empty() ? part.string() : joinPath(partial, part.string());
        if (calls().mkdir(partial.c_str(), 0700) == 0) {
            // A new folder is an entry of its parent: flushed there, or a power
            // cut may take it, and whatever was made durable inside it, away.
            if (!parent.empty()) synchronizeDirectory(parent);
            continue;
        }
        if (errno == EEXIST) continue;
        fail("Cannot create directory", partial, errno);
    }
    // Links to folders count: they are followed, as mkdir -p follows them.
    struct stat status {};
    // EEXIST above is also the answer for a plain file of that name, so the final path is checked
    // here to be a folder.
    if (::stat(normal.c_str(), &status) != 0) fail("Cannot create directory", normal, errno);
    if (!isDirectory(status)) fail("Cannot create directory", normal, ENOTDIR);
}

std::vector<std::string> listDirectory(const std::string& path) {
    requirePath(path);
    // The unique_ptr closes the directory on every way out, including the throw in the loop.
    std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(path.c_str()), &::closedir);
    if (!directory) fail("Directory listing failed", path, errno);
    std::vector<std::string> names;
    for (;;) {
        // readdir answers null both at the end and on failure, and sets errno only on failure; a
        // value left from before would look like an error.
        errno = 0;
        const dirent* entry = ::readdir(directory.get());
        if (entry == nullptr) {
            if (errno != 0) fail("Directory listing failed", path, errno);
            break;
        }
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    return names;
}

void synchronizeDirectory(const std::string& path) {
    File directory = openFile(path, O_RDONLY | O_DIRECTORY);
    directory.sync();
    // Closed explicitly so that a failure throws; the destructor would only log it.
    directory.close();
}

std::string joinPath(const std::string& directory, const std::string& name) {
    if (directory.empty()) return name;
    if (directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

std::string normalizePath(const std::string& path) {
    // Works on the text alone: "/a/./b/../c/" becomes "/a/c". Links are not looked up, so
    // "/link/.." becomes "/" wherever the link points.
    auto normal = std::filesystem::absolute(std::filesystem::path(path)).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

// Normalised first, because parent_path() of "/a/b/" would be "/a/b" rather than "/a". The parent
// of "/" is "/" itself.
std::string parentPath(const std::string& path) {
    return std::filesystem::path(normalizePath(path)).parent_path().string();
}

// "a/b//" gives "b", a name without a slash gives itself, and "/" gives an empty string.
std::string lastSegment(const std::string& path) {
    auto trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const auto slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

}  // namespace ulvox::posix
