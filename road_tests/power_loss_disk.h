// PowerLossDisk: a simulated power cut for everything stored under one
// folder. While it lives, the SQLite VFS "ulvox-power-loss"
// (power_loss_vfs.h) and the POSIX file layer's system calls
// (power_loss_posix.h) report to it every write, truncation, creation,
// rename, deletion and folder creation under that folder, and every fsync
// of a file or a folder. It keeps in a journal of its own what has not been
// made durable yet: a file's writes and truncations until that file is
// synced, a folder's entries (created, renamed, deleted names) until that
// folder is synced.
//
// The power goes at a chosen mutating call (counted from 1): that call and
// every later one fails with an I/O error without touching the disk, so the
// writer stops as a machine that lost power would. applyPowerLoss() then
// rewrites the folder as a restart would find it: what was durable, plus
// what the mode keeps of the rest (nothing, everything, an ordered prefix,
// or any subset with writes torn into 512-byte sectors, some of them
// garbage). Writes and syncs are not passed to the kernel's fsync: the
// journal decides what survives, which keeps hundreds of cuts fast.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ulvox_protocol/bytes.h"

namespace ulvox::test {

enum class PowerLossMode {
    // Only what was synced survives.
    loseEverything,
    // Every call that returned reached the disk (as when only the process dies).
    keepEverything,
    // The unsynced calls reach the disk in order up to a random point; the
    // last one kept may be torn.
    keepInOrder,
    // Any subset of the unsynced calls survives, writes torn sector by sector.
    keepAnySubset,
};

const char* powerLossModeName(PowerLossMode mode);

class PowerLossDisk {
public:
    using NodeId = std::uint64_t;
    static constexpr std::int64_t kSectorBytes = 512;

    // Takes what is under root now as durable and reports to the shims from
    // now on. cutAt: the mutating call at which the power goes; never when
    // empty (then mutations() counts the calls of a run).
    explicit PowerLossDisk(const std::string& root, std::optional<std::int64_t> cutAt = std::nullopt);
    PowerLossDisk(const PowerLossDisk&) = delete;
    PowerLossDisk& operator=(const PowerLossDisk&) = delete;
    ~PowerLossDisk();

    const std::string& root() const { return m_root; }
    // Whether an absolute, normal path lies under the root.
    bool tracks(const std::string& path) const;

    // Counts a mutating call; false once the power is out: the caller then
    // fails the call without touching the disk.
    bool admit();
    bool powerOut() const;
    std::int64_t mutations() const;

    // The node of a file that existed before it was opened.
    NodeId existingFile(const std::string& path, ino_t inode);
    // A file just created at path: a new entry of its folder.
    NodeId createdFile(const std::string& path, ino_t inode);
    void createdDirectory(const std::string& path);
    void wrote(NodeId node, std::int64_t offset, ByteView bytes);
    void truncated(NodeId node, std::int64_t length);
    void syncedFile(NodeId node);
    void syncedDirectory(const std::string& path);
    void renamed(const std::string& from, const std::string& to);
    void removed(const std::string& path);

    // The file syncs the journal saw.
    std::int64_t fileSyncs() const;
    // The folders whose sync the journal saw, in order (for comparing with
    // what the real VFS does).
    std::vector<std::string> directorySyncs() const;
    // What the journal could not model (a file it never saw created, ...);
    // empty in a sound run.
    std::vector<std::string> problems() const;
    // Unsynced calls in the journal.
    std::size_t pendingCount() const;

    // Cuts the power (when it is still on) and rewrites the folder as a
    // restart finds it. Later calls through files opened before fail; new
    // ones go to the disk untracked.
    void applyPowerLoss(PowerLossMode mode, std::uint32_t seed);

private:
    struct Entry {
        bool directory = false;
        NodeId node = 0;
    };
    using Entries = std::map<std::string, Entry>;
    struct Folder {
        Entries durable;
        Entries current;
    };
    enum class OperationKind { write, truncate, link, unlink, rename };
    struct Operation {
        OperationKind kind = OperationKind::write;
        NodeId node = 0;
        std::int64_t offset = 0;
        Bytes bytes;
        std::string folder;
        std::string name;
        std::string target;
        Entry entry;
    };

    void snapshot(const std::string& folder);
    void note(std::string problem);
    Folder& folderOf(const std::string& path);
    static void applyToFolder(Entries& entries, const Operation& operation);
    void rewrite(const std::string& folder, const std::map<std::string, Entries>& folders,
                 std::map<NodeId, Bytes>& contents);

    mutable std::mutex m_mutex;
    std::string m_root;
    std::optional<std::int64_t> m_cutAt;
    std::int64_t m_mutations = 0;
    bool m_powerOut = false;
    bool m_applied = false;
    NodeId m_nextNode = 1;
    std::map<ino_t, NodeId> m_inodes;
    std::map<NodeId, Bytes> m_durable;
    std::map<std::string, Folder> m_folders;
    std::vector<Operation> m_journal;
    std::int64_t m_fileSyncs = 0;
    std::vector<std::string> m_directorySyncs;
    std::vector<std::string> m_problems;
};

// The number of crash points a test runs: ULVOX_CRASH_POINTS when set to a
// positive number (for long runs by hand), else `standard`.
int crashPointsFromEnvironment(int standard);

// One cut of a power-loss test: the power goes at mutating call `cut` with
// `mode` and `seed`; answers what the restart found wrong.
using PowerCut = std::function<std::vector<std::string>(std::int64_t cut, PowerLossMode mode, std::uint32_t seed)>;

// Cuts at `points` calls spread evenly over a run of `calls` mutating calls
// and just after its end, rotating the four modes, the seed of point n
// being n * seedFactor + seedOffset; answers every wrong thing found, each
// led by the cut that found it.
std::vector<std::string> cutAtSpreadPoints(std::int64_t calls, int points, const PowerCut& cutOnce,
                                           std::uint32_t seedFactor = 2654435761u, std::uint32_t seedOffset = 0);

// The four ways a power cut can leave the unsynced calls.
inline constexpr PowerLossMode kEveryPowerLossMode[] = {PowerLossMode::loseEverything, PowerLossMode::keepInOrder,
                                                        PowerLossMode::keepAnySubset, PowerLossMode::keepEverything};

// "cut 3, keep in order, seed 2" (or "cut after the end, ..."): where one
// case of a power-loss test stands, for its messages.
std::string powerCutName(std::optional<std::int64_t> cut, PowerLossMode mode, std::uint32_t seed);

// One case of a power-loss test that can cut anywhere: the power goes at
// mutating call `cut` (none: after the end) with `mode` and `seed`; a run
// given `calls` writes there how many mutating calls it made.
using PowerCutCase =
    std::function<void(std::optional<std::int64_t> cut, PowerLossMode mode, std::uint32_t seed, std::int64_t* calls)>;

// Runs `cutOnce` without a cut to count its mutating calls, which must be
// more than `fewest` (else the test fails: the run did not do what it
// should), then with the power lost at each of them and just after the
// last, in every mode, with seeds 1 to `seeds`.
void cutAtEveryCall(const PowerCutCase& cutOnce, std::int64_t fewest, std::uint32_t seeds);

// An absolute, lexically normal path.
std::string powerLossPath(const std::string& path);

}  // namespace ulvox::test
