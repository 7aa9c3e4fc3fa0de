// The SQLite VFS "ulvox-power-loss": the default unix VFS of this SQLCipher
// build with every write, truncation, sync and deletion of a database, its
// rollback journal or its WAL under an attached PowerLossDisk reported to
// that disk, and refused once the disk's power is out.
//
// It follows the unix VFS's own directory syncs: a journal or WAL opened
// with SQLITE_OPEN_CREATE syncs its folder after its first sync, and a
// deletion syncs the folder when SQLite asks for it (synchronous = EXTRA in
// rollback mode). The WAL's shared-memory index ("-shm") is the unix VFS's
// own, reached through the file's methods, and not journaled: it holds no
// data of its own, the cut drops it, and the first connection after a
// restart builds it again from the WAL (as SQLite does after a reboot, when
// no process holds the index's lock). Syncs are not passed to the kernel unless
// forwardPowerLossVfsSyncs(true), which the check of those rules uses: it
// then compares the folders the unix VFS really opened for a sync (seen
// through its "openDirectory" system call) with those the journal recorded.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace ulvox {
class SqlDatabase;
}

namespace ulvox::test {

class PowerLossDisk;

inline constexpr const char* kPowerLossVfs = "ulvox-power-loss";

// Registers the VFS (once) and reports to the disk until detached.
void attachPowerLossVfs(PowerLossDisk* disk);
void detachPowerLossVfs(PowerLossDisk* disk);

// A connection through the VFS; a factory for HistoryDatabaseOptions.
std::unique_ptr<SqlDatabase> openThroughPowerLossVfs(const std::string& path);

// Passes syncs and folder syncs on to the unix VFS and records the folders
// it opens for a sync; off again with false.
void forwardPowerLossVfsSyncs(bool forward);
std::vector<std::string> observedVfsDirectorySyncs();

}  // namespace ulvox::test
