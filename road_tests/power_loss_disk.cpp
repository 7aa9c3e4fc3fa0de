// The journal of unsynced calls and the rewrite of the folder after a cut.
#include "road_tests/power_loss_disk.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "road_tests/power_loss_posix.h"
#include "road_tests/power_loss_vfs.h"

namespace ulvox::test {
namespace {

// Models a file system whose power can fail, by keeping file contents and folder entries in memory
// beside the real files. The constructor snapshots the root as durable and attaches the reporting
// hooks, which ask admit() about a mutating call and describe what was done through calls such as
// wrote() and renamed(). Those append to m_journal; syncedFile() and syncedDirectory() move
// entries from there into the durable state. applyPowerLoss() picks the surviving journal entries,
// replays them over the durable state and writes the result to the emptied root, once per disk.
// One mutex guards this state, and the free functions at the top drive whole series of cuts.
std::string powerLossParent(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// With powerLossParent this splits a path into the two keys of an entry: "/r/a/f" gives folder
// "/r/a" and name "f".
std::string powerLossName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

Bytes powerLossReadFile(const std::string& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (descriptor < 0 || ::fstat(descriptor, &status) != 0) throw std::runtime_error("cannot read " + path);
    Bytes bytes(static_cast<std::size_t>(status.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto got = ::pread(descriptor, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        // A file that ends early or a failed read stops the loop; the resize below then cuts the
        // result to the bytes really read.
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    ::close(descriptor);
    bytes.resize(done);
    return bytes;
}

void powerLossWriteFile(const std::string& path, ByteView bytes) {
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (descriptor < 0) throw std::runtime_error("cannot create " + path);
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write() may take fewer bytes than asked, so the loop goes on from what was accepted.
        const auto wrote = ::write(descriptor, bytes.data() + done, bytes.size() - done);
        if (wrote <= 0) {
            ::close(descriptor);
            throw std::runtime_error("cannot write " + path);
        }
        done += static_cast<std::size_t>(wrote);
    }
    ::close(descriptor);
}

// One write as the disk may have kept it: whole, or torn at sector borders
// into pieces that each kept the old bytes, took the new ones or hold garbage.
void powerLossApplyWrite(Bytes& content, std::int64_t offset, ByteView bytes, bool torn, std::mt19937& random) {
    // Offsets are absolute in the file, so pieces end at the file's sector borders and not at
    // multiples counted from the write. A write of 600 bytes at offset 500 falls into 500-512,
    // 512-1024 and 1024-1100.
    const auto end = offset + static_cast<std::int64_t>(bytes.size());
    auto start = offset;
    while (start < end) {
        const auto pieceEnd = std::min(end, (start / PowerLossDisk::kSectorBytes + 1) * PowerLossDisk::kSectorBytes);
        int outcome = 1;
        if (torn) {
            // Of 20 rolls, 0-8 keep the old bytes, 9-17 take the new ones and 18-19 leave garbage.
            // The generator is used only for torn writes, so whole writes do not shift the random
            // sequence.
            const auto roll = random() % 20;
            outcome = roll < 9 ? 0 : (roll < 18 ? 1 : 2);
        }
        if (outcome != 0) {
            // Only a piece that is written grows the file. If the last pieces of an appending
            // write are lost, the file stays shorter than the write's end.
            if (static_cast<std::int64_t>(content.size()) < pieceEnd)
                content.resize(static_cast<std::size_t>(pieceEnd));
            auto* out = content.data() + start;
            const auto length = static_cast<std::size_t>(pieceEnd - start);
            if (outcome == 1) {
                std::memcpy(out, bytes.data() + (start - offset), length);
            } else {
                for (std::size_t at = 0; at < length; ++at) out[at] = static_cast<std::uint8_t>(random());
            }
        }
        start = pieceEnd;
    }
}

}  // namespace

const char* powerLossModeName(PowerLossMode mode) {
    switch (mode) {
        case PowerLossMode::loseEverything: return "lose everything unsynced";
        case PowerLossMode::keepEverything: return "keep everything";
        case PowerLossMode::keepInOrder: return "keep in order";
        case PowerLossMode::keepAnySubset: return "keep any subset";
    }
    // Reached only by a value outside the enum.
    return "?";
}

// Folders and entries are looked up by exact string, so one place must have one spelling:
// "/r/a/../b/" becomes "/r/b". The normal form keeps a trailing slash, which the loop strips,
// while "/" itself stays.
std::string powerLossPath(const std::string& path) {
    auto normal = std::filesystem::absolute(std::filesystem::path(path)).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

int crashPointsFromEnvironment(int standard) {
    const char* text = std::getenv("ULVOX_CRASH_POINTS");
    if (text == nullptr) return standard;
    // atoi gives 0 for text that is no number, which falls back to the standard count just as zero
    // or a negative number does.
    const int points = std::atoi(text);
    return points > 0 ? points : standard;
}

std::vector<std::string> cutAtSpreadPoints(std::int64_t calls, int points, const PowerCut& cutOnce,
                                           std::uint32_t seedFactor, std::uint32_t seedOffset) {
    constexpr PowerLossMode modes[] = {PowerLossMode::loseEverything, PowerLossMode::keepInOrder,
                                       PowerLossMode::keepAnySubset, PowerLossMode::keepEverything};
    std::vector<std::string> failures;
    for (int point = 0; point < points; ++point) {
        // Multiplying before dividing spreads the rounding over the run. With 10 calls and 4
        // points the cuts are 1, 3, 6 and 9; as point stays below points, no cut exceeds calls +
        // 1.
        const auto cut = 1 + static_cast<std::int64_t>(point) * (calls + 1) / points;
        const auto mode = modes[point % 4];
        // The unsigned product wraps modulo 2^32, so large factors are fine and a point gets the
        // same seed in each run. The seed goes into the message so that a failure can be repeated.
        const auto seed = static_cast<std::uint32_t>(point) * seedFactor + seedOffset;
        for (const auto& wrong : cutOnce(cut, mode, seed)) {
            failures.push_back("cut at call " + std::to_string(cut) + " of " + std::to_string(calls) + ", " +
                               powerLossModeName(mode) + ", seed " + std::to_string(seed) + ": " + wrong);
        }
    }
    return failures;
}

std::string powerCutName(std::optional<std::int64_t> cut, PowerLossMode mode, std::uint32_t seed) {
    return std::string("cut ") + (cut ? std::to_string(*cut) : "after the end") + ", " + powerLossModeName(mode) +
           ", seed " + std::to_string(seed);
}

void cutAtEveryCall(const PowerCutCase& cutOnce, std::int64_t fewest, std::uint32_t seeds) {
    std::int64_t calls = 0;
    // The counting run gets no cut; calls stays 0 if the callback does not fill it in.
    cutOnce(std::nullopt, PowerLossMode::loseEverything, 0, &calls);
    // ADD_FAILURE does not leave the function, hence the return: going on would test cuts in a run
    // that did too little.
    if (calls <= fewest) {
        ADD_FAILURE() << "the run made " << calls << " mutating calls, expected more than " << fewest;
        return;
    }
    for (const auto mode : kEveryPowerLossMode) {
        // The last value, calls + 1, is not reached by a run that makes the same calls again, so
        // there the run completes and only unsynced work is at stake. Ten calls and two seeds make
        // 4 * 11 * 2 = 88 runs after the counting one.
        for (std::int64_t cut = 1; cut <= calls + 1; ++cut) {
            for (std::uint32_t seed = 1; seed <= seeds; ++seed) cutOnce(cut, mode, seed, nullptr);
        }
    }
}

// The root must exist, as canonical() throws otherwise. It also resolves symbolic links, so the
// prefix test in tracks() works on the resolved path.
PowerLossDisk::PowerLossDisk(const std::string& root, std::optional<std::int64_t> cutAt)
    : m_root(std::filesystem::canonical(root).string()), m_cutAt(cutAt) {
    // The snapshot must be complete before the hooks are attached, since reports look up the
    // inodes and folders it records.
    snapshot(m_root);
    attachPowerLossVfs(this);
    attachPowerLossPosixCalls(this);
}

// applyPowerLoss() makes the same two calls, so both detach functions can run twice for one disk
// and have to bear that.
PowerLossDisk::~PowerLossDisk() {
    detachPowerLossVfs(this);
    detachPowerLossPosixCalls(this);
}

void PowerLossDisk::snapshot(const std::string& folder) {
    // This reference is held while the recursion below adds further folders. That works because
    // std::map does not move its elements; a container that does would leave it dangling.
    auto& state = m_folders[folder];
    for (const auto& item : std::filesystem::directory_iterator(folder)) {
        const auto path = item.path().string();
        const auto name = item.path().filename().string();
        struct stat status {};
        // lstat does not follow symbolic links, so a link is seen as itself and ends up in the
        // note below instead of being read as its target.
        if (::lstat(path.c_str(), &status) != 0) throw std::runtime_error("cannot stat " + path);
        Entry entry;
        if (S_ISDIR(status.st_mode)) {
            entry.directory = true;
            snapshot(path);
        } else if (S_ISREG(status.st_mode)) {
            // File nodes count from 1. Entries of folders keep node 0, and their contents are
            // found by path in m_folders.
            entry.node = m_nextNode++;
            m_durable[entry.node] = powerLossReadFile(path);
            m_inodes[status.st_ino] = entry.node;
        } else {
            // Such an item gets no entry, so applyPowerLoss() deletes it with the rest and does
            // not bring it back.
            note("neither file nor folder: " + path);
            continue;
        }
        state.durable[name] = entry;
    }
    // Nothing is pending yet, so both views start equal. Later current follows each change at once
    // and durable only follows folder syncs.
    state.current = state.durable;
}

bool PowerLossDisk::tracks(const std::string& path) const {
    // The character after the prefix must be a slash: with root "/r/a" the path "/r/a/f" is
    // tracked and "/r/ab" is not. The size test comes first so that this index exists.
    return path == m_root ||
           (path.size() > m_root.size() && path.compare(0, m_root.size(), m_root) == 0 && path[m_root.size()] == '/');
}

bool PowerLossDisk::admit() {
    std::lock_guard lock(m_mutex);
    if (m_powerOut) return false;
    ++m_mutations;
    // The call that meets the cut is counted but refused. With a cut at 3, two calls pass, the
    // third fails, and mutations() stays at 3 because later calls return before the counter.
    if (m_cutAt && m_mutations >= *m_cutAt) {
        m_powerOut = true;
        return false;
    }
    return true;
}

bool PowerLossDisk::powerOut() const {
    std::lock_guard lock(m_mutex);
    return m_powerOut;
}

std::int64_t PowerLossDisk::mutations() const {
    std::lock_guard lock(m_mutex);
    return m_mutations;
}

// Takes no lock, because callers such as renamed() already hold m_mutex and a std::mutex cannot be
// locked twice by one thread.
void PowerLossDisk::note(std::string problem) { m_problems.push_back(std::move(problem)); }

PowerLossDisk::Folder& PowerLossDisk::folderOf(const std::string& path) {
    const auto found = m_folders.find(path);
    if (found == m_folders.end()) {
        // An unknown folder is recorded as a problem and then starts out empty, so the caller can
        // carry on and the run reports the gap through problems(). Callers must hold m_mutex.
        note("folder never seen: " + path);
        return m_folders[path];
    }
    return found->second;
}

PowerLossDisk::NodeId PowerLossDisk::existingFile(const std::string& path, ino_t inode) {
    std::lock_guard lock(m_mutex);
    const auto found = m_inodes.find(inode);
    if (found != m_inodes.end()) return found->second;
    note("file never seen created: " + path);
    const auto node = m_nextNode++;
    // With no history for this inode, what the file holds now is taken as its durable content.
    m_durable[node] = powerLossReadFile(path);
    m_inodes[inode] = node;
    return node;
}

PowerLossDisk::NodeId PowerLossDisk::createdFile(const std::string& path, ino_t inode) {
    std::lock_guard lock(m_mutex);
    const auto node = m_nextNode++;
    // The new file is durably empty until its own sync. If only its folder is synced before the
    // cut, the name survives with no content.
    m_durable[node] = {};
    // Overwrites an older mapping on purpose of correctness: the system may give a deleted file's
    // inode number to a new file, which must not inherit the old node.
    m_inodes[inode] = node;
    Operation link;
    link.kind = OperationKind::link;
    link.folder = powerLossParent(path);
    link.name = powerLossName(path);
    // The node goes into the entry and not into link.node, which stays 0. A sync of the file thus
    // leaves this name pending until the folder is synced.
    link.entry = Entry{false, node};
    // Must come before the push_back, which moves the operation's strings away.
    applyToFolder(folderOf(link.folder).current, link);
    m_journal.push_back(std::move(link));
    return node;
}

void PowerLossDisk::createdDirectory(const std::string& path) {
    std::lock_guard lock(m_mutex);
    Operation link;
    link.kind = OperationKind::link;
    link.folder = powerLossParent(path);
    link.name = powerLossName(path);
    link.entry = Entry{true, 0};
    applyToFolder(folderOf(link.folder).current, link);
    m_journal.push_back(std::move(link));
    // Assigning a fresh Folder also drops the record of an earlier folder at this path. Names
    // created inside become durable through a sync of this path, while the folder's own name
    // depends on its parent's sync.
    m_folders[path] = Folder{};
}

void PowerLossDisk::wrote(NodeId node, std::int64_t offset, ByteView bytes) {
    std::lock_guard lock(m_mutex);
    Operation write;
    write.kind = OperationKind::write;
    write.node = node;
    write.offset = offset;
    // The bytes are copied because the view belongs to the caller, and the journal may need them
    // long after the call.
    write.bytes.assign(bytes.begin(), bytes.end());
    m_journal.push_back(std::move(write));
}

void PowerLossDisk::truncated(NodeId node, std::int64_t length) {
    std::lock_guard lock(m_mutex);
    Operation truncate;
    truncate.kind = OperationKind::truncate;
    truncate.node = node;
    // For a truncation the offset field holds the new length.
    truncate.offset = length;
    m_journal.push_back(std::move(truncate));
}

void PowerLossDisk::syncedFile(NodeId node) {
    std::lock_guard lock(m_mutex);
    ++m_fileSyncs;
    auto& durable = m_durable[node];
    // Only fills the parameter: with torn false, powerLossApplyWrite draws no numbers.
    std::mt19937 unused;
    // The predicate does the work while it selects: it applies an operation to the durable content
    // and returns true to drop it. Order matters, as a write followed by a truncation gives
    // another result than the reverse. Operations of other nodes keep their relative order.
    std::erase_if(m_journal, [&](const Operation& operation) {
        if (operation.node != node) return false;
        if (operation.kind == OperationKind::write) {
            powerLossApplyWrite(durable, operation.offset, operation.bytes, false, unused);
            return true;
        }
        if (operation.kind == OperationKind::truncate) {
            durable.resize(static_cast<std::size_t>(operation.offset));
            return true;
        }
        return false;
    });
}

void PowerLossDisk::syncedDirectory(const std::string& path) {
    std::lock_guard lock(m_mutex);
    m_directorySyncs.push_back(path);
    auto& durable = folderOf(path).durable;
    std::erase_if(m_journal, [&](const Operation& operation) {
        const bool entryChange = operation.kind == OperationKind::link || operation.kind == OperationKind::unlink ||
                                 operation.kind == OperationKind::rename;
        // Only direct entries of this very folder become durable. Contents of its files and
        // entries of its subfolders stay pending until they are synced themselves.
        if (!entryChange || operation.folder != path) return false;
        applyToFolder(durable, operation);
        return true;
    });
}

void PowerLossDisk::renamed(const std::string& from, const std::string& to) {
    std::lock_guard lock(m_mutex);
    const auto fromFolder = powerLossParent(from);
    const auto toFolder = powerLossParent(to);
    auto& source = folderOf(fromFolder).current;
    const auto found = source.find(powerLossName(from));
    if (found == source.end()) {
        note("renamed a name never seen: " + from);
        return;
    }
    // A copy is needed, because applying the rename or unlink erases the map element that found
    // points to.
    const auto entry = found->second;
    // Folder records are keyed by path and are not moved here, so the case is noted as one the
    // journal does not model.
    if (entry.directory) note("renamed a folder: " + from);
    // Within one folder the change is a single operation, so a cut keeps or loses it as a whole.
    if (fromFolder == toFolder) {
        Operation rename;
        rename.kind = OperationKind::rename;
        rename.folder = fromFolder;
        rename.name = powerLossName(from);
        rename.target = powerLossName(to);
        rename.entry = entry;
        applyToFolder(source, rename);
        m_journal.push_back(std::move(rename));
        return;
    }
    // Across folders each side reaches the disk on its own.
    Operation unlink;
    // Two separate operations let a cut keep just one. If only the link survives, the file has
    // both names; if only the unlink survives, it has neither. Both entries carry the same node,
    // so the content is shared.
    unlink.kind = OperationKind::unlink;
    unlink.folder = fromFolder;
    unlink.name = powerLossName(from);
    applyToFolder(source, unlink);
    m_journal.push_back(std::move(unlink));
    Operation link;
    link.kind = OperationKind::link;
    link.folder = toFolder;
    link.name = powerLossName(to);
    link.entry = entry;
    applyToFolder(folderOf(toFolder).current, link);
    m_journal.push_back(std::move(link));
}

// Only the name goes. The node's durable content stays in m_durable, because the cut may lose this
// unlink and then the file must come back with it.
void PowerLossDisk::removed(const std::string& path) {
    std::lock_guard lock(m_mutex);
    Operation unlink;
    unlink.kind = OperationKind::unlink;
    unlink.folder = powerLossParent(path);
    unlink.name = powerLossName(path);
    applyToFolder(folderOf(unlink.folder).current, unlink);
    m_journal.push_back(std::move(unlink));
}

void PowerLossDisk::applyToFolder(Entries& entries, const Operation& operation) {
    switch (operation.kind) {
        case OperationKind::link: entries[operation.name] = operation.entry; break;
        case OperationKind::unlink: entries.erase(operation.name); break;
        // The entry travels with the operation, so the target appears even if the old name is
        // absent because its link was lost. Erasing first keeps a rename onto the same name
        // correct, and an existing target is replaced.
        case OperationKind::rename:
            entries.erase(operation.name);
            entries[operation.target] = operation.entry;
            break;
        case OperationKind::write:
        case OperationKind::truncate: break;
    }
}

std::int64_t PowerLossDisk::fileSyncs() const {
    std::lock_guard lock(m_mutex);
    return m_fileSyncs;
}

// Returns a copy made under the lock. A folder synced twice is listed twice.
std::vector<std::string> PowerLossDisk::directorySyncs() const {
    std::lock_guard lock(m_mutex);
    return m_directorySyncs;
}

std::vector<std::string> PowerLossDisk::problems() const {
    std::lock_guard lock(m_mutex);
    return m_problems;
}

std::size_t PowerLossDisk::pendingCount() const {
    std::lock_guard lock(m_mutex);
    return m_journal.size();
}

void PowerLossDisk::applyPowerLoss(PowerLossMode mode, std::uint32_t seed) {
    detachPowerLossVfs(this);
    detachPowerLossPosixCalls(this);
    std::lock_guard lock(m_mutex);
    // The journal is not cleared by a cut, so a second call would replay the same operations; it
    // is refused.
    if (m_applied) throw std::logic_error("power loss applied twice");
    // From here admit() refuses calls through files that still hold this disk, even if no cut
    // point was reached.
    m_powerOut = true;
    m_applied = true;

    // 0: lost, 1: kept whole, 2: kept torn.
    std::mt19937 random(seed);
    std::vector<int> kept(m_journal.size(), 0);
    switch (mode) {
        case PowerLossMode::loseEverything: break;
        case PowerLossMode::keepEverything: std::ranges::fill(kept, 1); break;
        case PowerLossMode::keepInOrder: {
            // The + 1 lets the prefix be the whole journal and avoids a modulo by zero when it is
            // empty. Three entries give a prefix of 0 to 3.
            const auto cut = static_cast<std::size_t>(random() % (m_journal.size() + 1));
            for (std::size_t index = 0; index < cut; ++index) kept[index] = 1;
            // The first entry after the prefix was under way when the power went: if it is a
            // write, it survives torn half of the time. With three entries and a prefix of 1,
            // entry 0 is whole, entry 1 may be torn and entry 2 is lost.
            if (cut < m_journal.size() && m_journal[cut].kind == OperationKind::write && random() % 2 == 0)
                kept[cut] = 2;
            break;
        }
        case PowerLossMode::keepAnySubset:
            for (std::size_t index = 0; index < m_journal.size(); ++index) {
                const auto roll = random() % 10;
                if (m_journal[index].kind == OperationKind::write) {
                    // Of ten rolls, four keep the write whole, three lose it and three tear it.
                    kept[index] = roll < 4 ? 1 : (roll < 7 ? 0 : 2);
                } else {
                    // Truncations and entry changes are kept or lost whole, with even odds.
                    kept[index] = roll < 5 ? 1 : 0;
                }
            }
            break;
    }

    std::map<std::string, Entries> folders;
    // Starts from the durable entries, not the current ones, as the kept operations are replayed
    // on top.
    for (const auto& [path, folder] : m_folders) folders[path] = folder.durable;
    // Only the files the kept calls change are copied.
    std::map<NodeId, Bytes> contents;
    const auto contentOf = [&](NodeId node) -> Bytes& {
        auto found = contents.find(node);
        // The copy leaves m_durable untouched, and later operations on the node build on the same
        // copy.
        if (found == contents.end()) found = contents.emplace(node, m_durable[node]).first;
        return found->second;
    };
    // Even a random subset is replayed in journal order, so a later kept write still overrides an
    // earlier one.
    for (std::size_t index = 0; index < m_journal.size(); ++index) {
        if (kept[index] == 0) continue;
        const auto& operation = m_journal[index];
        switch (operation.kind) {
            case OperationKind::write:
                // Tearing draws from the generator that chose the survivors, so the same journal,
                // mode and seed give the same result.
                powerLossApplyWrite(contentOf(operation.node), operation.offset, operation.bytes, kept[index] == 2,
                                    random);
                break;
            case OperationKind::truncate:
                contentOf(operation.node).resize(static_cast<std::size_t>(operation.offset));
                break;
            default: applyToFolder(folders[operation.folder], operation); break;
        }
    }

    // The root is emptied only now, when the whole result is in memory; the root folder itself
    // stays.
    for (const auto& item : std::filesystem::directory_iterator(m_root)) std::filesystem::remove_all(item.path());
    rewrite(m_root, folders, contents);
}

// Walks down from the root through surviving entries only. Files in a folder whose own name was
// lost are therefore not written, even if they were synced.
void PowerLossDisk::rewrite(const std::string& folder, const std::map<std::string, Entries>& folders,
                            std::map<NodeId, Bytes>& contents) {
    const auto found = folders.find(folder);
    if (found == folders.end()) {
        note("no entries for folder " + folder);
        return;
    }
    for (const auto& [name, entry] : found->second) {
        const auto path = folder + "/" + name;
        if (entry.directory) {
            if (::mkdir(path.c_str(), 0700) != 0) throw std::runtime_error("cannot create " + path);
            rewrite(path, folders, contents);
        } else {
            const auto changed = contents.find(entry.node);
            // Changed content wins over the durable one. Two names with the same node become two
            // separate files with equal content.
            powerLossWriteFile(path, changed != contents.end() ? changed->second : m_durable[entry.node]);
        }
    }
}

}  // namespace ulvox::test
