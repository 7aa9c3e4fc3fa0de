// The power-loss table of the POSIX file layer's system calls.
#include "road_tests/power_loss_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "road_tests/power_loss_disk.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"

namespace ulvox::test {
namespace {

// What the table knows of one open descriptor. Files are journaled by node, folders by path, so
// node stays 0 for a folder.
struct PowerLossDescriptor {
    PowerLossDisk* disk = nullptr;
    bool directory = false;
    PowerLossDisk::NodeId node = 0;
    std::string path;
    // Opened under a disk that is gone: every change fails.
    bool dead = false;
};

// The mutex guards all the other fields. The table can stay installed with no disk attached, while
// descriptors from a detached disk are still open.
struct PowerLossPosixState {
    std::mutex mutex;
    PowerLossDisk* disk = nullptr;
    bool installed = false;
    std::map<int, PowerLossDescriptor> descriptors;
};

PowerLossPosixState& posixState() {
    static PowerLossPosixState state;
    return state;
}

// The wrappers reach the kernel through the default table, not the installed one, which would lead
// them back into themselves.
const posix::SystemCalls& kernelCalls() { return posix::defaultSystemCalls(); }

// The attached disk when it tracks path (absolute and normal); else null.
PowerLossDisk* diskTracking(const std::string& path) {
    auto& state = posixState();
    std::lock_guard lock(state.mutex);
    return state.disk != nullptr && state.disk->tracks(path) ? state.disk : nullptr;
}

// Returns a copy, so a close or a detach on another thread cannot pull the entry away while the
// caller uses it.
std::optional<PowerLossDescriptor> descriptorOf(int descriptor) {
    auto& state = posixState();
    std::lock_guard lock(state.mutex);
    const auto found = state.descriptors.find(descriptor);
    if (found == state.descriptors.end()) return std::nullopt;
    return found->second;
}

// Fails as a system call does, with -1 and errno, so the layer above takes its normal error path.
int refuse() {
    errno = EIO;
    return -1;
}

// A descriptor the kernel hands out again must not inherit the entry of a
// file that was closed without this table (after it was replaced).
int forgetDescriptor(int descriptor) {
    // A failed open has no entry to erase, and returning at once leaves errno as the kernel set
    // it.
    if (descriptor < 0) return descriptor;
    auto& state = posixState();
    std::lock_guard lock(state.mutex);
    state.descriptors.erase(descriptor);
    return descriptor;
}

int powerLossPosixOpen(const char* path, int flags, mode_t mode) {
    const auto normal = powerLossPath(path);
    auto* disk = diskTracking(normal);
    if (disk == nullptr) return forgetDescriptor(kernelCalls().open(path, flags, mode));
    struct stat before {};
    // This must be looked up before the open: afterwards a file just created looks the same as one
    // that was there.
    const bool existed = ::lstat(normal.c_str(), &before) == 0;
    // The access mode is a field, not a set of bits, and O_RDONLY is zero on the usual platforms,
    // so it has to be masked out and compared.
    const bool writable = (flags & O_ACCMODE) != O_RDONLY;
    // O_CREAT on an existing file changes nothing, so such an open takes no turn in the count of
    // changes.
    const bool creating = (flags & O_CREAT) != 0 && !existed;
    const bool truncating = (flags & O_TRUNC) != 0 && existed && writable && S_ISREG(before.st_mode);
    // Asked before the kernel is called, so a refused open leaves no new file and cuts no old one.
    // Creating and truncating exclude each other, so an open counts once at most.
    if ((creating || truncating) && !disk->admit()) return refuse();
    const int descriptor = kernelCalls().open(path, flags, mode);
    if (descriptor < 0) return descriptor;
    struct stat after {};
    if (::fstat(descriptor, &after) != 0) throw std::runtime_error("cannot stat " + normal);
    PowerLossDescriptor entry{disk, S_ISDIR(after.st_mode), 0, normal, false};
    if (S_ISREG(after.st_mode)) {
        // The journal knows a file by its inode as well as its path; the inode comes from the
        // descriptor, so it is that of the file really opened.
        entry.node = creating ? disk->createdFile(normal, after.st_ino) : disk->existingFile(normal, after.st_ino);
        if (truncating) disk->truncated(entry.node, 0);
    }
    auto& state = posixState();
    std::lock_guard lock(state.mutex);
    // Assignment also replaces an entry left behind under the same descriptor number.
    state.descriptors[descriptor] = entry;
    return descriptor;
}

int powerLossPosixClose(int descriptor) {
    auto& state = posixState();
    {
        std::lock_guard lock(state.mutex);
        // The entry goes before the kernel closes the descriptor. The other way round, another
        // thread could be given the same number in between and lose its new entry here.
        state.descriptors.erase(descriptor);
        // The last file left over from a detached disk gives the kernel's table back; while a disk
        // is attached the table stays.
        if (state.installed && state.disk == nullptr && state.descriptors.empty()) {
            posix::replaceSystemCalls(kernelCalls());
            state.installed = false;
        }
    }
    return kernelCalls().close(descriptor);
}

ssize_t powerLossPosixPwrite(int descriptor, const void* bytes, std::size_t count, off_t offset) {
    const auto entry = descriptorOf(descriptor);
    if (!entry) return kernelCalls().pwrite(descriptor, bytes, count, offset);
    // The dead test comes first because the disk behind such an entry may no longer exist and must
    // not be called.
    if (entry->dead || !entry->disk->admit()) return refuse();
    const auto wrote = kernelCalls().pwrite(descriptor, bytes, count, offset);
    // A short write is journaled as far as it went: if 10 bytes were asked for and 4 written, the
    // journal gets the first 4.
    if (wrote > 0) {
        entry->disk->wrote(entry->node, offset,
                           ByteView(static_cast<const std::uint8_t*>(bytes), static_cast<std::size_t>(wrote)));
    }
    return wrote;
}

int powerLossPosixFsync(int descriptor) {
    const auto entry = descriptorOf(descriptor);
    if (!entry) return kernelCalls().fsync(descriptor);
    if (entry->dead || !entry->disk->admit()) return refuse();
    // Syncing a folder makes its names durable, syncing a file its content, so the two are
    // reported apart.
    if (entry->directory) {
        entry->disk->syncedDirectory(entry->path);
    } else {
        entry->disk->syncedFile(entry->node);
    }
    return 0;
}

// Shared by both kinds of rename, which differ just in the kernel call passed in. A rename is
// journaled when one disk tracks both names.
template <typename Rename>
int powerLossPosixRenameWith(const char* from, const char* to, Rename rename) {
    const auto source = powerLossPath(from);
    const auto target = powerLossPath(to);
    auto* disk = diskTracking(source);
    if (disk == nullptr || diskTracking(target) != disk) return rename(from, to);
    if (!disk->admit()) return refuse();
    const int result = rename(from, to);
    // Reported after success alone: a no-replace rename that finds its target taken has used a
    // turn in the count but moves nothing in the journal.
    if (result == 0) disk->renamed(source, target);
    return result;
}

int powerLossPosixRename(const char* from, const char* to) {
    return powerLossPosixRenameWith(from, to, kernelCalls().rename);
}

int powerLossPosixRenameNoReplace(const char* from, const char* to) {
    return powerLossPosixRenameWith(from, to, kernelCalls().renameNoReplace);
}

int powerLossPosixUnlink(const char* path) {
    const auto normal = powerLossPath(path);
    auto* disk = diskTracking(normal);
    if (disk == nullptr) return kernelCalls().unlink(path);
    if (!disk->admit()) return refuse();
    const int result = kernelCalls().unlink(path);
    if (result == 0) disk->removed(normal);
    return result;
}

int powerLossPosixMkdir(const char* path, mode_t mode) {
    const auto normal = powerLossPath(path);
    auto* disk = diskTracking(normal);
    struct stat existing {};
    // A name that is already taken goes straight to the kernel for its usual error and takes no
    // turn in the count.
    if (disk == nullptr || ::lstat(normal.c_str(), &existing) == 0) return kernelCalls().mkdir(path, mode);
    if (!disk->admit()) return refuse();
    const int result = kernelCalls().mkdir(path, mode);
    if (result == 0) disk->createdDirectory(normal);
    return result;
}

// The entries are matched by position, so their order must follow the fields of
// posix::SystemCalls.
constexpr posix::SystemCalls kPowerLossCalls{
    &powerLossPosixOpen,   &powerLossPosixClose,           &powerLossPosixPwrite, &powerLossPosixFsync,
    &powerLossPosixRename, &powerLossPosixRenameNoReplace, &powerLossPosixUnlink, &powerLossPosixMkdir};

}  // namespace

void attachPowerLossPosixCalls(PowerLossDisk* disk) {
    auto& state = posixState();
    std::lock_guard lock(state.mutex);
    if (state.disk != nullptr) throw std::logic_error("a power-loss disk is attached already");
    state.disk = disk;
    // The table may still be in place from an earlier disk whose files are open; it then simply
    // serves the new disk too.
    if (!state.installed) {
        posix::replaceSystemCalls(kPowerLossCalls);
        state.installed = true;
    }
}

void detachPowerLossPosixCalls(PowerLossDisk* disk) {
    auto& state = posixState();
    std::lock_guard lock(state.mutex);
    // Detaching a disk that is not the attached one changes nothing, so a second detach does no
    // harm.
    if (state.disk != disk) return;
    state.disk = nullptr;
    // The entries are marked, not erased: without an entry, a write through such a descriptor
    // would go straight to the kernel.
    for (auto& [descriptor, entry] : state.descriptors) entry.dead = true;
    if (state.installed && state.descriptors.empty()) {
        posix::replaceSystemCalls(kernelCalls());
        state.installed = false;
    }
}

}  // namespace ulvox::test
