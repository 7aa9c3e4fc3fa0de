// The power-loss VFS over SQLite's unix VFS.
#include "road_tests/power_loss_vfs.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <stdexcept>

#include "road_tests/power_loss_disk.h"
#include "ulvoxen_app/storage/sql/sql_database.h"

namespace ulvox::test {
namespace {

// The state shared by the VFS and its files. SQLite keeps a pointer to vfs once it is registered,
// so the object must stay at one address for as long as it is. The mutex guards the disk, the
// generation and the sync observation.
struct PowerLossVfsState {
    sqlite3_vfs vfs{};
    sqlite3_vfs* real = nullptr;
    std::mutex mutex;
    PowerLossDisk* disk = nullptr;
    // Advanced on every detach: files opened under an earlier disk refuse
    // every change, as a machine without power would.
    std::uint64_t generation = 1;
    // When set, syncs of tracked files reach the real VFS as well as the journal, and the folder
    // syncs it makes are noted.
    bool forwardSyncs = false;
    std::vector<std::string> observedDirectorySyncs;
    // The function that the observer replaced and must still call.
    sqlite3_syscall_ptr realOpenDirectory = nullptr;
};

PowerLossVfsState& vfsState() {
    static PowerLossVfsState state;
    return state;
}

// SQLite allocates the memory and sees just an sqlite3_file, so base must stay the first member
// for the cast between the two to hold. The string member is why the object is built with
// placement new and destroyed by hand.
struct PowerLossFile {
    sqlite3_file base;
    sqlite3_file* real;
    PowerLossDisk* disk;
    std::uint64_t generation;
    PowerLossDisk::NodeId node;
    bool directorySyncDue;
    std::string path;
};

// Rounds the size up so that the real VFS's file, which lies right behind in the same allocation,
// is aligned for any ordinary type. With a size of 88 and an alignment of 16, 103 / 16 * 16 gives
// 96.
constexpr std::size_t kPowerLossFileBytes =
    (sizeof(PowerLossFile) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

PowerLossFile* asPowerLossFile(sqlite3_file* file) { return reinterpret_cast<PowerLossFile*>(file); }

// The disk a tracked file reports to while it is still attached; null when
// the file is not tracked.
PowerLossDisk* trackedDisk(const PowerLossFile* file, bool& stale) {
    stale = false;
    if (file->disk == nullptr) return nullptr;
    auto& state = vfsState();
    std::lock_guard lock(state.mutex);
    // The address alone is not enough, since a later disk may be placed where an earlier one
    // stood; the generation tells them apart.
    if (state.disk != file->disk || state.generation != file->generation) {
        stale = true;
        // Null is returned for a stale file as for an untracked one, so callers must test stale
        // before they take null as leave to go ahead.
        return nullptr;
    }
    return file->disk;
}

bool forwardsSyncs() {
    auto& state = vfsState();
    std::lock_guard lock(state.mutex);
    return state.forwardSyncs;
}

// For "/a/b/x-wal" this gives "/a/b", the folder whose names a sync of it would make durable.
std::string powerLossVfsFolder(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

int powerLossClose(sqlite3_file* file) {
    auto* self = asPowerLossFile(file);
    // The real file is closed first, because the pointer to it is read from the object destroyed
    // next. Closing takes no turn in the count and works after a cut.
    const int code = self->real->pMethods != nullptr ? self->real->pMethods->xClose(self->real) : SQLITE_OK;
    // SQLite frees the raw bytes without knowing of the C++ object in them, so the path string
    // would leak without this call.
    self->~PowerLossFile();
    return code;
}

// Reads do not ask the disk, so they keep working once the power is out; just changes are refused.
int powerLossRead(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
    auto* real = asPowerLossFile(file)->real;
    return real->pMethods->xRead(real, out, amount, offset);
}

int powerLossWrite(sqlite3_file* file, const void* bytes, int amount, sqlite3_int64 offset) {
    auto* self = asPowerLossFile(file);
    bool stale = false;
    auto* disk = trackedDisk(self, stale);
    // The refusal comes before the real write, so the file keeps its bytes. An untracked file has
    // a null disk that is not stale and passes through.
    if (stale || (disk != nullptr && !disk->admit())) return SQLITE_IOERR_WRITE;
    const int code = self->real->pMethods->xWrite(self->real, bytes, amount, offset);
    // Success from xWrite means all the bytes were written, so the full amount is journaled,
    // without the short count that pwrite can return.
    if (code == SQLITE_OK && disk != nullptr) {
        disk->wrote(self->node, offset,
                    ByteView(static_cast<const std::uint8_t*>(bytes), static_cast<std::size_t>(amount)));
    }
    return code;
}

int powerLossTruncate(sqlite3_file* file, sqlite3_int64 size) {
    auto* self = asPowerLossFile(file);
    bool stale = false;
    auto* disk = trackedDisk(self, stale);
    if (stale || (disk != nullptr && !disk->admit())) return SQLITE_IOERR_TRUNCATE;
    const int code = self->real->pMethods->xTruncate(self->real, size);
    // The journal hears of the new size after the real file has it, so a failed truncation leaves
    // no trace there.
    if (code == SQLITE_OK && disk != nullptr) disk->truncated(self->node, size);
    return code;
}

// For a tracked file a sync is normally a mark in the journal and does not reach the real VFS. An
// untracked file gets its real sync.
int powerLossSync(sqlite3_file* file, int flags) {
    auto* self = asPowerLossFile(file);
    bool stale = false;
    auto* disk = trackedDisk(self, stale);
    if (stale || (disk != nullptr && !disk->admit())) return SQLITE_IOERR_FSYNC;
    if (disk == nullptr || forwardsSyncs()) {
        const int code = self->real->pMethods->xSync(self->real, flags);
        // When syncs are forwarded, a failure of the real one ends here, before the journal could
        // call the content durable.
        if (code != SQLITE_OK) return code;
    }
    if (disk == nullptr) return SQLITE_OK;
    disk->syncedFile(self->node);
    // As unixSync: the folder of a new journal is synced once, after the
    // file, and a failure there is ignored.
    if (self->directorySyncDue) {
        // Cleared before the disk is asked, so a folder sync that the cut refuses is not tried
        // again at the next sync.
        self->directorySyncDue = false;
        // The folder sync counts as a change of its own, so the first sync of a new WAL takes two
        // turns and the power can go between them.
        if (disk->admit()) disk->syncedDirectory(powerLossVfsFolder(self->path));
    }
    return SQLITE_OK;
}

// From here on the methods hand the call to the real file and journal nothing. They must pass the
// real file, not the wrapper, because its methods expect their own structure.
int powerLossFileSize(sqlite3_file* file, sqlite3_int64* size) {
    auto* real = asPowerLossFile(file)->real;
    return real->pMethods->xFileSize(real, size);
}

int powerLossLock(sqlite3_file* file, int level) {
    auto* real = asPowerLossFile(file)->real;
    return real->pMethods->xLock(real, level);
}

int powerLossUnlock(sqlite3_file* file, int level) {
    auto* real = asPowerLossFile(file)->real;
    return real->pMethods->xUnlock(real, level);
}

int powerLossCheckReservedLock(sqlite3_file* file, int* out) {
    auto* real = asPowerLossFile(file)->real;
    return real->pMethods->xCheckReservedLock(real, out);
}

int powerLossFileControl(sqlite3_file* file, int operation, void* argument) {
    auto* real = asPowerLossFile(file)->real;
    return real->pMethods->xFileControl(real, operation, argument);
}

int powerLossSectorSize(sqlite3_file* file) {
    auto* real = asPowerLossFile(file)->real;
    return real->pMethods->xSectorSize(real);
}

// The real file's answer is passed on, so SQLite makes the same choices about sync and write order
// as it would without the wrapper.
int powerLossDeviceCharacteristics(sqlite3_file* file) {
    auto* real = asPowerLossFile(file)->real;
    return real->pMethods->xDeviceCharacteristics(real);
}

// Shared memory is not journaled: it holds the index of the WAL, which SQLite can rebuild from the
// log itself.
int powerLossShmMap(sqlite3_file* file, int page, int pageSize, int extend, void volatile** out) {
    auto* real = asPowerLossFile(file)->real;
    return real->pMethods->xShmMap(real, page, pageSize, extend, out);
}

int powerLossShmLock(sqlite3_file* file, int offset, int count, int flags) {
    auto* real = asPowerLossFile(file)->real;
    return real->pMethods->xShmLock(real, offset, count, flags);
}

void powerLossShmBarrier(sqlite3_file* file) {
    auto* real = asPowerLossFile(file)->real;
    real->pMethods->xShmBarrier(real);
}

int powerLossShmUnmap(sqlite3_file* file, int deleteFlag) {
    auto* real = asPowerLossFile(file)->real;
    return real->pMethods->xShmUnmap(real, deleteFlag);
}

// Memory-mapped reads go to the real file, which holds the written bytes whether or not they are
// durable yet.
int powerLossFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
    auto* real = asPowerLossFile(file)->real;
    return real->pMethods->xFetch(real, offset, amount, out);
}

int powerLossUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* pointer) {
    auto* real = asPowerLossFile(file)->real;
    return real->pMethods->xUnfetch(real, offset, pointer);
}

// The entries are matched by position, so their order must follow sqlite3_io_methods. Version 3
// tells SQLite that the shared-memory and fetch methods are there too.
const sqlite3_io_methods kPowerLossMethods = {
    3,
    &powerLossClose,
    &powerLossRead,
    &powerLossWrite,
    &powerLossTruncate,
    &powerLossSync,
    &powerLossFileSize,
    &powerLossLock,
    &powerLossUnlock,
    &powerLossCheckReservedLock,
    &powerLossFileControl,
    &powerLossSectorSize,
    &powerLossDeviceCharacteristics,
    &powerLossShmMap,
    &powerLossShmLock,
    &powerLossShmBarrier,
    &powerLossShmUnmap,
    &powerLossFetch,
    &powerLossUnfetch,
};

// Only the files that hold data across a restart are journaled; temporary
// files vanish with the power anyway.
constexpr int kDurableFileTypes =
    SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL | SQLITE_OPEN_SUPER_JOURNAL;
// The file types whose folder is synced after their first sync; unlike the list above, it leaves
// out the main database.
constexpr int kNewJournalTypes = SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL | SQLITE_OPEN_SUPER_JOURNAL;

int powerLossOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    auto& state = vfsState();
    // The braces set the fields to zero, so disk stays null, and the file untracked, unless the
    // checks below fill it in.
    auto* self = new (file) PowerLossFile{};
    self->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kPowerLossFileBytes);
    // Cleared before the real open, so that the error path can tell whether that VFS set its
    // methods.
    self->real->pMethods = nullptr;
    {
        std::lock_guard lock(state.mutex);
        // SQLite passes a null name for some temporary files, so it is tested before the path is
        // made from it.
        if (state.disk != nullptr && name != nullptr && (flags & kDurableFileTypes) != 0 &&
            state.disk->tracks(powerLossPath(name))) {
            self->disk = state.disk;
            // The disk and its generation are taken under one lock, so a detach cannot fall
            // between them and make the file look current.
            self->generation = state.generation;
            self->path = powerLossPath(name);
        }
    }
    struct stat before {};
    // Looked up before the real open, which may create the file and so hide whether it was there.
    const bool existed = self->disk != nullptr && ::stat(self->path.c_str(), &before) == 0;
    const bool creating = self->disk != nullptr && !existed && (flags & SQLITE_OPEN_CREATE) != 0;
    // Opening an existing file is free, while creating one takes a turn in the count. A refusal
    // here comes before the real VFS can make the file.
    if (creating && !self->disk->admit()) {
        self->~PowerLossFile();
        // Null methods tell SQLite that there is nothing to close, so it will not call xClose on
        // the destroyed object.
        file->pMethods = nullptr;
        return SQLITE_CANTOPEN;
    }
    // The name is passed on as the same pointer, not as the normalized path: SQLite keeps URI
    // parameters behind it, and the real VFS may look them up.
    const int code = state.real->xOpen(state.real, name, self->real, flags, outFlags);
    if (code != SQLITE_OK) {
        // By SQLite's rules a failed xOpen that still set its methods must be closed, and SQLite
        // itself sees just the outer file.
        if (self->real->pMethods != nullptr) self->real->pMethods->xClose(self->real);
        self->~PowerLossFile();
        file->pMethods = nullptr;
        return code;
    }
    if (self->disk != nullptr) {
        struct stat after {};
        if (::stat(self->path.c_str(), &after) != 0) {
            // No exception may cross SQLite's C frames: the open fails instead.
            self->real->pMethods->xClose(self->real);
            self->~PowerLossFile();
            file->pMethods = nullptr;
            return SQLITE_CANTOPEN;
        }
        // The inode is read after the open, since a new file has none before it.
        self->node = existed ? self->disk->existingFile(self->path, after.st_ino)
                             : self->disk->createdFile(self->path, after.st_ino);
        // As unixOpen: a journal or WAL opened to be created syncs its folder
        // once, whether or not the file was there.
        self->directorySyncDue = (flags & SQLITE_OPEN_CREATE) != 0 && (flags & kNewJournalTypes) != 0;
    }
    // Set last, when the file is complete; from here on SQLite owes it a call of xClose, which
    // destroys the object.
    file->pMethods = &kPowerLossMethods;
    return SQLITE_OK;
}

int powerLossDelete(sqlite3_vfs*, const char* name, int directorySync) {
    auto& state = vfsState();
    PowerLossDisk* disk = nullptr;
    bool forward = false;
    {
        std::lock_guard lock(state.mutex);
        // The disk is picked under the lock but called after it, so the lock is not held during
        // the file work below.
        if (state.disk != nullptr && state.disk->tracks(powerLossPath(name))) disk = state.disk;
        forward = state.forwardSyncs;
    }
    if (disk == nullptr) return state.real->xDelete(state.real, name, directorySync);
    if (!disk->admit()) return SQLITE_IOERR_DELETE;
    // The real VFS deletes without syncing the folder unless syncs are forwarded; the journal
    // alone decides whether the deletion is durable.
    const int code = state.real->xDelete(state.real, name, forward ? directorySync : 0);
    // A failed deletion, such as one of a missing file, has used a turn in the count, but the
    // journal keeps the name.
    if (code != SQLITE_OK) return code;
    const auto path = powerLossPath(name);
    disk->removed(path);
    // As unixDelete: the folder is synced when asked for.
    if ((directorySync & 1) != 0) {
        // Deletion and folder sync are two changes. If the power goes at the second, the name is
        // gone from the folder but not durably so, and the caller gets an error.
        if (!disk->admit()) return SQLITE_IOERR_DIR_FSYNC;
        disk->syncedDirectory(powerLossVfsFolder(path));
    }
    return SQLITE_OK;
}

// This and the calls below go to the real VFS, which must be handed itself as the first argument,
// because it finds its own data through that pointer.
int powerLossAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
    auto* real = vfsState().real;
    return real->xAccess(real, name, flags, out);
}

int powerLossFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
    auto* real = vfsState().real;
    return real->xFullPathname(real, name, size, out);
}

void* powerLossDlOpen(sqlite3_vfs*, const char* name) {
    auto* real = vfsState().real;
    return real->xDlOpen(real, name);
}

void powerLossDlError(sqlite3_vfs*, int size, char* out) {
    auto* real = vfsState().real;
    real->xDlError(real, size, out);
}

// The return type is a pointer to a function without arguments, as SQLite declares xDlSym; the
// caller casts it to the true type.
void (*powerLossDlSym(sqlite3_vfs*, void* library, const char* symbol))(void) {
    auto* real = vfsState().real;
    return real->xDlSym(real, library, symbol);
}

void powerLossDlClose(sqlite3_vfs*, void* library) {
    auto* real = vfsState().real;
    real->xDlClose(real, library);
}

int powerLossRandomness(sqlite3_vfs*, int size, char* out) {
    auto* real = vfsState().real;
    return real->xRandomness(real, size, out);
}

int powerLossSleep(sqlite3_vfs*, int microseconds) {
    auto* real = vfsState().real;
    return real->xSleep(real, microseconds);
}

int powerLossCurrentTime(sqlite3_vfs*, double* out) {
    auto* real = vfsState().real;
    return real->xCurrentTime(real, out);
}

int powerLossGetLastError(sqlite3_vfs*, int size, char* out) {
    auto* real = vfsState().real;
    return real->xGetLastError(real, size, out);
}

// Present in a VFS from version 2 on, which the version test at registration covers.
int powerLossCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
    auto* real = vfsState().real;
    return real->xCurrentTimeInt64(real, out);
}

// Stands in for the unix VFS's "openDirectory" while syncs are forwarded:
// it is called exactly when that VFS is about to sync a folder.
int powerLossObservedOpenDirectory(const char* file, int* descriptor) {
    auto& state = vfsState();
    {
        // The list is shared with the thread that reads it, so the lock covers the entry, and the
        // block ends it before the real call. The unix VFS passes the path of a file, so
        // "/a/x-wal" is noted as "/a".
        std::lock_guard lock(state.mutex);
        state.observedDirectorySyncs.push_back(powerLossVfsFolder(powerLossPath(file)));
    }
    using OpenDirectory = int (*)(const char*, int*);
    // The saved pointer has SQLite's general function type and must be cast back to the real
    // signature before the call.
    return reinterpret_cast<OpenDirectory>(state.realOpenDirectory)(file, descriptor);
}

// Each entry point that needs the VFS calls this, so their order does not matter. If the setup
// throws, call_once does not count it as done and the next call tries again.
void registerPowerLossVfs() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto& state = vfsState();
        // A null name asks for the default VFS, the one all the real work is passed to.
        state.real = sqlite3_vfs_find(nullptr);
        // Version 3 is needed for xGetSystemCall and xSetSystemCall, which the forwarding of syncs
        // uses.
        if (state.real == nullptr || state.real->iVersion < 3) throw std::runtime_error("no unix VFS");
        auto& vfs = state.vfs;
        // Version 2 reaches as far as xCurrentTimeInt64. Version 3 would promise system-call
        // functions that are left null here.
        vfs.iVersion = 2;
        // SQLite allocates this many bytes for each file: the rounded wrapper and, behind it, the
        // real VFS's own structure.
        vfs.szOsFile = static_cast<int>(kPowerLossFileBytes) + state.real->szOsFile;
        vfs.mxPathname = state.real->mxPathname;
        vfs.zName = kPowerLossVfs;
        vfs.xOpen = &powerLossOpen;
        vfs.xDelete = &powerLossDelete;
        vfs.xAccess = &powerLossAccess;
        vfs.xFullPathname = &powerLossFullPathname;
        vfs.xDlOpen = &powerLossDlOpen;
        vfs.xDlError = &powerLossDlError;
        vfs.xDlSym = &powerLossDlSym;
        vfs.xDlClose = &powerLossDlClose;
        vfs.xRandomness = &powerLossRandomness;
        vfs.xSleep = &powerLossSleep;
        vfs.xCurrentTime = &powerLossCurrentTime;
        vfs.xGetLastError = &powerLossGetLastError;
        vfs.xCurrentTimeInt64 = &powerLossCurrentTimeInt64;
        // The zero keeps this VFS from becoming the default, so a database uses it just when it is
        // opened by name.
        if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) throw std::runtime_error("cannot register the VFS");
    });
}

}  // namespace

void attachPowerLossVfs(PowerLossDisk* disk) {
    registerPowerLossVfs();
    auto& state = vfsState();
    std::lock_guard lock(state.mutex);
    // One disk at a time: a second would take over the paths while files of the first still report
    // to it.
    if (state.disk != nullptr) throw std::logic_error("a power-loss disk is attached already");
    state.disk = disk;
}

void detachPowerLossVfs(PowerLossDisk* disk) {
    auto& state = vfsState();
    std::lock_guard lock(state.mutex);
    // A disk that is not the attached one is ignored, so detaching twice does not raise the
    // generation twice.
    if (state.disk != disk) return;
    state.disk = nullptr;
    // A file opened at generation 1 is stale once this reaches 2, even if the next disk has the
    // same address.
    ++state.generation;
}

std::unique_ptr<SqlDatabase> openThroughPowerLossVfs(const std::string& path) {
    // The name must be known to SQLite before the open. No disk has to be attached; the files are
    // then untracked and go to the real VFS.
    registerPowerLossVfs();
    return SqlDatabase::openWithVfs(path, kPowerLossVfs);
}

void forwardPowerLossVfsSyncs(bool forward) {
    registerPowerLossVfs();
    auto& state = vfsState();
    std::lock_guard lock(state.mutex);
    // Asking for the current setting again keeps the folders noted so far, and keeps the observer
    // from being saved as the real function, which would then call itself without end.
    if (forward == state.forwardSyncs) return;
    state.forwardSyncs = forward;
    // The list is emptied when forwarding goes off as well as on, so it has to be read before it
    // is switched off.
    state.observedDirectorySyncs.clear();
    if (forward) {
        state.realOpenDirectory = state.real->xGetSystemCall(state.real, "openDirectory");
        if (state.realOpenDirectory == nullptr) throw std::runtime_error("the unix VFS has no openDirectory");
        state.real->xSetSystemCall(state.real, "openDirectory",
                                   reinterpret_cast<sqlite3_syscall_ptr>(&powerLossObservedOpenDirectory));
    } else {
        // A null pointer makes the unix VFS put its own default function back.
        state.real->xSetSystemCall(state.real, "openDirectory", nullptr);
    }
}

// Returns a copy made under the lock, so later syncs do not change what the caller holds.
std::vector<std::string> observedVfsDirectorySyncs() {
    auto& state = vfsState();
    std::lock_guard lock(state.mutex);
    return state.observedDirectorySyncs;
}

}  // namespace ulvox::test
