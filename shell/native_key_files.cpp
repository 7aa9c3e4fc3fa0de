// The native shell's key files.
#include "shell/native_key_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox {
namespace {

constexpr const char* kNativeKeyFileUnavailable = "Native key file unavailable";
constexpr const char* kNativeKeyFolderUnavailable = "Native key folder unavailable";

// A regular file's content; none when nothing is there.
std::optional<Bytes> readNativeKeyFile(const std::string& path) {
    const auto status = posix::linkStatus(path);
    if (!status) return std::nullopt;
    if (!posix::isRegularFile(*status)) throw StateError(kNativeKeyFileUnavailable);
    // The status above may be outdated by now; O_NOFOLLOW refuses a link put in the file's place
    // since.
    const auto file = posix::openFile(path, O_RDONLY | O_NOFOLLOW);
    const auto length = file.length();
    // Checked before the buffer is allocated, so an oversized file costs no memory.
    if (length < 0 || static_cast<std::size_t>(length) > NativeKeyFiles::kMaximumFileSize) {
        throw StateError(kNativeKeyFileUnavailable);
    }
    Bytes bytes(static_cast<std::size_t>(length));
    // A file that shrank after its length was taken gives an error, not a partial key.
    if (file.readAt(bytes, 0) != bytes.size()) throw StateError(kNativeKeyFileUnavailable);
    return bytes;
}

// Deletes a regular file; a link or folder in its place is refused.
void removeNativeKeyFile(const std::string& path) {
    const auto status = posix::linkStatus(path);
    if (!status) return;
    if (!posix::isRegularFile(*status)) throw StateError(kNativeKeyFileUnavailable);
    posix::removeFile(path);
}

// Expects a flat folder: a subfolder makes `removeNativeKeyFile` throw, with the files listed
// before it already deleted. A folder that does not exist counts as removed.
void removeNativeKeyFolder(const std::string& folder) {
    const auto status = posix::linkStatus(folder);
    if (!status) return;
    if (!posix::isDirectory(*status)) throw StateError(kNativeKeyFolderUnavailable);
    for (const auto& name : posix::listDirectory(folder)) removeNativeKeyFile(posix::joinPath(folder, name));
    // ENOENT is accepted, as the folder is then gone already.
    if (::rmdir(folder.c_str()) != 0 && errno != ENOENT) {
        throw FileSystemError("Cannot remove directory", folder, errno);
    }
}

}  // namespace

// Writes a temporary file beside the target, syncs it and renames it over the target. A reader or
// a crash therefore meets the old content or the new, not a mixture. The folder must exist
// beforehand.
void storeNativeFileDurably(const std::string& path, ByteView bytes) {
    const auto folder = posix::parentPath(path);
    // A name of its own per write: two stores of one slot never share a
    // temporary file. One left by a crash goes with the next erasure.
    const auto temporary = path + "." + hexEncode(crypto::randomBytes(8)) + ".tmp";
    {
        // O_EXCL insists on a new file, and mode 0600 keeps it to the owner from its creation on.
        auto file = posix::openFile(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        file.writeAt(bytes, 0);
        file.sync();
        file.close();
    }
    // A rename would silently replace a link, so the target's kind is checked first; on refusal
    // the temporary file goes too.
    const auto target = posix::linkStatus(path);
    if (target && !posix::isRegularFile(*target)) {
        posix::removeFile(temporary);
        throw StateError(kNativeKeyFileUnavailable);
    }
    posix::renameFile(temporary, path);
    // Without this the rename itself could be lost in a power failure.
    posix::synchronizeDirectory(folder);
}

NativeKeyFiles::NativeKeyFiles(std::string folder) : m_folder(posix::normalizePath(folder)) {}

std::string NativeKeyFiles::historyKeyPath() const { return posix::joinPath(m_folder, kHistoryKeyName); }

std::string NativeKeyFiles::slotFolder() const { return posix::joinPath(m_folder, kSlotFolderName); }

// Exactly 64 lowercase hex digits. With no separators or dots a slot cannot name a path outside
// its folder, and with uppercase refused one value has one spelling.
bool NativeKeyFiles::isValidSlot(const std::string& slot) {
    if (slot.size() != 64) return false;
    for (const char character : slot) {
        const bool digit = character >= '0' && character <= '9';
        const bool letter = character >= 'a' && character <= 'f';
        if (!digit && !letter) return false;
    }
    return true;
}

std::string NativeKeyFiles::slotPath(const std::string& slot) const {
    if (!isValidSlot(slot)) throw ArgumentError("Invalid deferred prekey slot");
    return posix::joinPath(slotFolder(), slot);
}

void NativeKeyFiles::requireFolder(const std::string& folder) const {
    posix::createDirectories(posix::parentPath(folder));
    const auto status = posix::linkStatus(folder);
    if (!status) {
        posix::createDirectories(folder);
    } else if (!posix::isDirectory(*status)) {
        throw StateError(kNativeKeyFolderUnavailable);
    }
    // Applied on every call, so a folder that already existed with wider permissions is narrowed
    // too.
    if (::chmod(folder.c_str(), 0700) != 0) throw FileSystemError("Cannot protect directory", folder, errno);
}

std::optional<Bytes> NativeKeyFiles::readHistoryKey() const { return readNativeKeyFile(historyKeyPath()); }

void NativeKeyFiles::storeHistoryKey(ByteView bytes) const {
    // The same limit as in `readNativeKeyFile`: anything larger could be stored but not read back.
    if (bytes.size() > kMaximumFileSize) throw ArgumentError("Native key file too large");
    requireFolder(m_folder);
    storeNativeFileDurably(historyKeyPath(), bytes);
}

std::optional<Bytes> NativeKeyFiles::readSlot(const std::string& slot) const {
    return readNativeKeyFile(slotPath(slot));
}

void NativeKeyFiles::storeSlot(const std::string& slot, ByteView bytes) const {
    // Validates the slot first, so a bad name fails before any folder is created.
    const auto path = slotPath(slot);
    if (bytes.size() > kMaximumFileSize) throw ArgumentError("Native key file too large");
    // The outer folder comes first, so it is restricted to the owner before the slot folder is
    // made in it.
    requireFolder(m_folder);
    requireFolder(slotFolder());
    storeNativeFileDurably(path, bytes);
}

void NativeKeyFiles::removeSlot(const std::string& slot) const {
    const auto path = slotPath(slot);
    removeNativeKeyFile(path);
    // Makes the deletion last through a crash. The slot folder may not exist, in which case there
    // is nothing to sync.
    if (posix::linkStatus(slotFolder())) posix::synchronizeDirectory(slotFolder());
}

// Turns a folder failure into false, for callers that want to know whether slots can be stored
// without handling an error.
bool NativeKeyFiles::prepareSlots() const {
    try {
        requireFolder(m_folder);
        requireFolder(slotFolder());
        return true;
    } catch (const Error&) {
        return false;
    }
}

void NativeKeyFiles::eraseSlots() const {
    removeNativeKeyFolder(slotFolder());
    // The slot folder's own removal is an entry in the outer folder, so that one is synced.
    if (posix::linkStatus(m_folder)) posix::synchronizeDirectory(m_folder);
}

void NativeKeyFiles::eraseAll() const {
    const auto status = posix::linkStatus(m_folder);
    if (!status) return;
    if (!posix::isDirectory(*status)) throw StateError(kNativeKeyFolderUnavailable);
    // The slots go first: the loop below takes regular files only and would throw on a slot folder
    // still there. The outer folder itself stays, empty.
    removeNativeKeyFolder(slotFolder());
    // The key file and any temporary file a crash left beside it.
    for (const auto& name : posix::listDirectory(m_folder)) removeNativeKeyFile(posix::joinPath(m_folder, name));
    posix::synchronizeDirectory(m_folder);
}

}  // namespace ulvox
