/*
 * Keeps each recording of one account in a private folder of its own, with a marker that ties the
 * folder to the recording, and controls when native code may write or read it. The outputs share
 * one Core, which holds the account lock, the map of outputs and the work still running. Long
 * steps go through Core::own, which checks that the storage is open and registers the work, so
 * that close can wait for it. An output comes from prepare or restore, is lent to the recorder at
 * most once, and after closing can be sealed, inspected, played or deleted.
 */
#include "ulvoxen_app/monitor/recordings/native_monitor_recording_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"
#include "ulvoxen_app/monitor/recordings/recording_backup_policy.h"
#include "ulvoxen_app/monitor/recordings/recording_file_protection.h"
#include "ulvoxen_app/storage/files/byte_stream.h"
#include "ulvoxen_app/storage/files/storage_ownership.h"

namespace ulvox {
namespace {

using PurposeTest = MonitorRecordingOutput::PurposeTest;

constexpr const char* kStorageRetired = "Recording storage retired";
constexpr const char* kRootUnavailable = "Recording root ownership unavailable";
constexpr const char* kDirectoryOwnership = "Recording directory ownership unavailable";
constexpr const char* kMarkerUnavailable = "Recording ownership marker unavailable";
constexpr const char* kRemainsOwned = "Recording file remains owned";
constexpr const char* kOutputRetired = "Recording output retired";
// A marker is a few hundred bytes; anything longer is not one.
constexpr std::size_t kMaxMarkerBytes = 4096;


bool exists(const std::optional<struct stat>& status) { return status.has_value(); }

// Compares two readings of one file, which sealNow takes before and after its second directory
// check. The change time is included because a write or a mode change moves it even when the size
// stays equal and the modification time is set back.
bool sameFileStatus(const struct stat& a, const struct stat& b) {
    return (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT) && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Creates the directory when missing (links are not followed) and narrows
// it to its owner.
void privateDirectory(const std::string& path) {
    // linkStatus reports on the link itself, so a link at this path is not a directory and is
    // refused. The mode is set below even when the directory already existed, since it may have
    // been made with wider rights.
    const auto status = posix::linkStatus(path);
    if (status && !posix::isDirectory(*status)) throw StateError("Recording directory unavailable");
    try {
        if (!status) posix::createDirectories(path);
    } catch (const FileSystemError&) {
        throw StateError("Cannot protect recording directory");
    }
    if (::chmod(path.c_str(), 0700) != 0) throw StateError("Cannot protect recording directory");
}

std::optional<std::string> readMarker(const std::string& path) {
    try {
        auto file = posix::openFile(path, O_RDONLY | O_NOFOLLOW);
        if (!posix::isRegularFile(file.status())) return std::nullopt;
        // One byte more than the limit is asked for, to tell a full marker from an overlong one: a
        // file of 4096 bytes gives got = 4096 and is kept, one of 5000 gives got = 4097 and counts
        // as no marker.
        Bytes bytes(kMaxMarkerBytes + 1);
        const auto got = file.readAt(bytes, 0);
        if (got > kMaxMarkerBytes) return std::nullopt;
        return std::string(reinterpret_cast<const char*>(bytes.data()), got);
    } catch (const FileSystemError&) {
        return std::nullopt;
    }
}

// The marker's text read back as compact JSON, or none when it is not JSON.
std::optional<std::string> compactMarker(const std::string& path) {
    const auto text = readMarker(path);
    if (!text) return std::nullopt;
    try {
        // Writing the parsed value out again drops spacing, so a marker that differs from
        // markerText in whitespace alone still matches. tornPreparation compares the raw text
        // instead, because a marker cut off halfway does not parse.
        return toJsonText(parseJson(*text));
    } catch (const Error&) {
        return std::nullopt;
    }
}

// O_EXCL makes this fail when a marker already exists, so an earlier one is never overwritten. The
// file is synchronized before its directory: after a crash the name may be missing or the text
// short, and restore handles both for a pending recording.
void writeMarker(const std::string& path, const std::string& text) {
    auto file = posix::openFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    file.writeAt(asBytes(text), 0);
    file.sync();
    file.close();
    posix::synchronizeDirectory(posix::parentPath(path));
}

// Reads the file in chunks until the stream gives none, so its size does not matter for memory. An
// empty file yields the SHA-256 of no input, not an empty string.
QCoro::Task<std::string> fileDigest(const std::string& path) {
    FileByteStream stream(posix::openFile(path, O_RDONLY | O_NOFOLLOW));
    crypto::Sha256Stream hash;
    while (true) {
        auto reading = stream.next();
        const auto chunk = co_await reading;
        if (!chunk) break;
        hash.update(*chunk);
    }
    co_return hexEncode(hash.finish());
}

}  // namespace

class NativeRecordingOutput;

struct NativeMonitorRecordingFiles::Core : std::enable_shared_from_this<Core> {
    std::string account;
    std::string hash;
    CurrentTest current;
    Options options;
    // Taken in the first preparation and kept until close. Its descriptor is also lent to the
    // native side through loan, which is why closeLater refuses to release it while an output is
    // in native use.
    std::unique_ptr<StorageOwnership> lock;
    std::string root;
    std::string accountDirectory;
    bool prepared = false;
    SingleFlight<void> preparation;
    std::uint64_t nextWork = 1;
    // Work in progress, by number. An entry lives exactly as long as the own call that made it,
    // and closeLater drains the map before it looks at the outputs.
    std::map<std::uint64_t, SharedResult<void>> owned;
    // Entries stay after a deletion, until the files object is destroyed. An id can therefore be
    // prepared only once per object, and a later restore meets the same output with its flags.
    std::map<std::string, std::shared_ptr<NativeRecordingOutput>> outputs;
    bool open = true;
    std::optional<SharedResult<void>> closing;
    bool closed = false;

    // Cleanup work (sealing, deleting, retiring a playback copy) may still start after the account
    // stopped being current, so that files can be put in order. Once a close is running or done,
    // cleanup is refused as well. Other work also needs an open store and a current test that is
    // set and answers true.
    void guard(bool cleanup) const {
        if (closed || closing) throw StateError(kStorageRetired);
        if (cleanup) return;
        if (!open || !current || !current()) throw StateError(kStorageRetired);
    }

    bool holdsLock() const { return lock != nullptr && lock->holdsLock(); }

    // The media file is looked up through this replaceable hook, while directories and markers go
    // straight to linkStatus.
    std::optional<struct stat> status(const std::string& path) const {
        return options.status ? options.status(path) : posix::linkStatus(path);
    }

    std::string recordingsDirectory() const { return posix::joinPath(root, kRecordingsFolder); }

    // Checks the lock and both directories again on each call, because they can vanish or be
    // replaced after preparation. Callers run it before they rely on paths below the account
    // directory.
    void verifyRoot() const {
        const auto recordings = posix::linkStatus(recordingsDirectory());
        const auto accountStatus = accountDirectory.empty() ? std::nullopt : posix::linkStatus(accountDirectory);
        if (!holdsLock() || accountDirectory.empty() || !recordings || !posix::isDirectory(*recordings) ||
            !accountStatus || !posix::isDirectory(*accountStatus)) {
            throw StateError(kRootUnavailable);
        }
    }

    void requireAccount(const MonitorRecording& recording) const {
        if (recording.account() != account) throw StateError("Foreign recording account");
    }

    QCoro::Task<void> protectDirectory(std::string path) {
        if (options.directoryProtection == nullptr) co_return;
        auto protecting = options.directoryProtection->protect(std::move(path));
        co_await protecting;
    }

    // Registers the work so that close waits for it; the work's own
    // failure passes to its caller.
    template <typename R>
    QCoro::Task<R> own(bool cleanup, std::function<QCoro::Task<R>()> work) {
        // The guard throws before anything is registered, so refused work leaves no entry behind.
        // Since this is a coroutine, the caller sees the refusal when it awaits the result.
        guard(cleanup);
        const auto id = nextWork++;
        SharedResult<void> done;
        owned.emplace(id, done);
        // Runs on success and on failure alike. The entry is erased before the result completes,
        // so when closeLater wakes up the finished work is already out of the map and its loop
        // moves on to the next one.
        struct Finish {
            std::shared_ptr<Core> core;
            std::uint64_t id;
            SharedResult<void> done;
            ~Finish() {
                core->owned.erase(id);
                done.complete();
            }
        } finish{shared_from_this(), id, done};
        // `work` is a parameter of this coroutine and so lives until the awaited task ends.
        // Several callers pass lambdas that are coroutines themselves and read their captures
        // after a wait; those captures would dangle if the function object died earlier.
        auto running = work();
        if constexpr (std::is_void_v<R>) {
            co_await running;
        } else {
            co_return co_await running;
        }
    }

    // Callers that arrive together share one preparation, so the lock is not requested twice.
    // Later calls run prepare again, which then only verifies the root.
    QCoro::Task<void> ensure() {
        auto start = [self = shared_from_this()]() -> QCoro::Task<void> { return self->prepare(); };
        auto preparing = preparation.run(std::move(start));
        co_await preparing;
    }

    QCoro::Task<void> prepare() {
        if (prepared) {
            verifyRoot();
            co_return;
        }
        // The lock and root are set together, and only after the lock was obtained. If a later
        // step fails, the next attempt finds the lock held and goes on with the directories; if
        // taking the lock fails, it starts again from the root.
        if (!lock) {
            auto asking = options.root();
            const auto given = co_await asking;
            guard(false);
            posix::createDirectories(given);
            // Links in the path are resolved first, so that two spellings of one directory lead to
            // the same lock file. The account hash in the file name lets different accounts use
            // the same root side by side.
            const auto resolved = std::filesystem::canonical(given).string();
            guard(false);
            lock = acquireStorageOwnership(posix::joinPath(resolved, ".UlvoxenRecordings_" + hash + ".lock"));
            root = resolved;
        }
        guard(false);
        privateDirectory(recordingsDirectory());
        const auto directory = posix::joinPath(recordingsDirectory(), hash);
        privateDirectory(directory);
        // Assigned only after both directories exist with narrowed rights. Until then it is empty,
        // and verifyRoot treats an empty value as not available.
        accountDirectory = directory;
        guard(false);
        prepared = true;
    }

    QCoro::Task<void> closeLater() {
        // The task must not finish before close() has stored its result in `closing`. With nothing
        // owned it would otherwise run straight through, runClose would reset `closing` first, and
        // the assignment afterwards would leave a finished close in place that blocks a repeat.
        auto yielding = yieldToEventLoop();
        co_await yielding;
        while (!owned.empty()) {
            // A copy is taken because the work erases its own map entry before it completes, which
            // would leave a reference dangling during the wait.
            const auto pending = owned.begin()->second;
            co_await pending;
        }
        for (const auto& [id, output] : outputs) {
            (void)id;
            // A recorder or player that has not confirmed its end keeps the lock held. The close
            // fails, new work stays refused except for cleanup, and close can be called again
            // after the confirmation.
            if (stillOwns(*output)) throw StateError("Recording still owns native or cleanup work");
        }
        if (lock) lock->release();
        lock.reset();
        closed = true;
    }

    // Defined further down, as NativeRecordingOutput is still an incomplete type here.
    static bool stillOwns(const NativeRecordingOutput& output);
};

class NativeReadLease;

class NativeRecordingOutput final : public MonitorRecordingOutput,
                                    public std::enable_shared_from_this<NativeRecordingOutput> {
public:
    using Core = NativeMonitorRecordingFiles::Core;

    NativeRecordingOutput(std::shared_ptr<Core> core, MonitorRecording recording, MonitorRecordingFiles::WriteTest canWrite)
        : m_core(std::move(core)),
          m_recording(std::move(recording)),
          m_directory(posix::joinPath(m_core->accountDirectory, m_recording.id())),
          m_file(posix::joinPath(m_directory, m_recording.kind() == MonitorRecordingKind::audioVideo
                                                  ? NativeMonitorRecordingFiles::kVideoFile
                                                  : NativeMonitorRecordingFiles::kAudioFile)),
          m_marker(posix::joinPath(m_directory, NativeMonitorRecordingFiles::kMarkerName)),
          m_binding(NativeMonitorRecordingFiles::fileBinding(m_recording)),
          m_canWrite(std::move(canWrite)) {}

    // Flags, in the order of the output's life.
    bool created = false;
    // The one write claim is used up. It is never cleared; sealing and restoring set it too, so a
    // closed recording cannot be given to a recorder again.
    bool claimed = false;
    bool closed = false;
    // Set just before the marker is written, so it does not prove that the file is whole. Restored
    // outputs leave it false and have their marker read from disk instead.
    bool marked = false;
    // A pending recording that has no folder, or whose torn one was removed. It counts as closed
    // with length 0, and verifyDirectory then demands that no folder exists.
    bool absent = false;
    bool deleting = false;
    bool deleted = false;
    // Set by claimNativeOutput and cleared by confirmNativeClosed alone. While it is set, sealing,
    // reading, deleting and the release of the account lock are all refused.
    bool nativeOwned = false;
    std::shared_ptr<NativeReadLease> readLease;

    const MonitorRecording& recording() const override { return m_recording; }
    const std::string& file() const override { return m_file; }
    const std::string& directory() const { return m_directory; }
    const std::string& binding() const { return m_binding; }

    // The common condition for work on a finished file: no recorder, no reader, no deletion, and
    // the account lock still held. It is passed on as a test, so that long protection steps can
    // ask it again while they run.
    bool closedUse() const {
        return closed && !nativeOwned && !deleted && !deleting && !readLease && m_core->holdsLock();
    }

    PurposeTest closedUseTest() {
        // Holds the output weakly, so a test kept by a running step does not extend its life; once
        // the output is gone the answer is false.
        return [weak = weak_from_this()] {
            const auto self = weak.lock();
            return self != nullptr && self->closedUse();
        };
    }

    RecordingFileProtection* protection() {
        // Null when there is no vault. Callers then use the recorded file as it is: protectNow
        // returns the size it was given, and the playback steps do nothing.
        if (m_core->options.vault == nullptr) return nullptr;
        if (!m_protection) {
            m_protection = std::make_unique<RecordingFileProtection>(*m_core->options.vault, m_file, m_binding);
        }
        return m_protection.get();
    }

    void verifyBinding(const MonitorRecording& recording) const {
        if (!recording.samePurpose(m_recording)) throw StateError("Recording immutable binding changed");
    }

    void verifyDirectory(bool markerRequired = true) const {
        m_core->verifyRoot();
        const auto directory = posix::linkStatus(m_directory);
        // A folder that appears for an absent recording is reported and left alone, since nothing
        // shows that it belongs to this recording.
        if (absent) {
            if (directory) throw StateError("Unclaimed recording data retained");
            return;
        }
        if (!directory || !posix::isDirectory(*directory)) throw StateError(kDirectoryOwnership);
        if (markerRequired) {
            const auto marker = posix::linkStatus(m_marker);
            if (!marker || !posix::isRegularFile(*marker)) throw StateError(kDirectoryOwnership);
        }
        // A missing media file passes: nothing may have been recorded yet, or the content may
        // exist only in its protected form. A link or directory in its place is refused.
        const auto file = m_core->status(m_file);
        if (file && !posix::isRegularFile(*file)) throw StateError("Recording output is not a regular file");
    }

    bool markerMatches() const {
        const auto found = compactMarker(m_marker);
        return found && *found == NativeMonitorRecordingFiles::markerText(m_recording);
    }

    // The folder holds nothing but, at most, a marker that is a cut-short
    // beginning of this recording's own marker text.
    bool tornPreparation() const {
        m_core->verifyRoot();
        const auto directory = posix::linkStatus(m_directory);
        if (!directory || !posix::isDirectory(*directory)) return false;
        // An empty folder means the stop came before the marker was created. A lone marker counts
        // as torn when it is a strict prefix: with an expected text of 200 bytes, its first 80 or
        // an empty file qualify. A full marker does not, since recording may have begun after it,
        // and neither does a folder with any other entry.
        const auto names = posix::listDirectory(m_directory);
        if (names.empty()) return true;
        if (names.size() != 1 || names.front() != NativeMonitorRecordingFiles::kMarkerName) return false;
        const auto marker = posix::linkStatus(m_marker);
        if (!marker || !posix::isRegularFile(*marker)) return false;
        const auto text = readMarker(m_marker);
        const std::string expected = NativeMonitorRecordingFiles::markerText(m_recording);
        return text && text->size() < expected.size() && expected.compare(0, text->size(), *text) == 0;
    }

    void removeTornPreparation() const {
        // The marker goes first because rmdir needs an empty directory. A folder that is already
        // gone is accepted, and synchronizing the parent makes the removal last.
        if (posix::linkStatus(m_marker) && !posix::removeFile(m_marker)) {
            throw StateError("Recording directory ownership unavailable");
        }
        if (::rmdir(m_directory.c_str()) != 0 && errno != ENOENT) {
            throw StateError("Recording directory ownership unavailable");
        }
        posix::synchronizeDirectory(posix::parentPath(m_directory));
    }

    void verifyMarker() const {
        if (!markerMatches()) throw StateError(kMarkerUnavailable);
    }

    // The flags and the lock are asked a second time after the disk checks, as the status hook can
    // run code of its own in between.
    void verifyClosed() const {
        if (!closedUse()) throw StateError(kRemainsOwned);
        verifyDirectory();
        if (!absent) verifyMarker();
        if (!closedUse()) throw StateError(kRemainsOwned);
    }

    void guardWrite() const {
        m_core->guard(false);
        // An output for writing needs a byte reservation and a write test that still agrees.
        // Restored outputs get a test that answers false, so they can never be written.
        if (!m_recording.reservedBytes() || deleted || deleting || !m_canWrite || !m_canWrite()) {
            throw StateError(kOutputRetired);
        }
    }

    void writeMarkerFile() const { writeMarker(m_marker, NativeMonitorRecordingFiles::markerText(m_recording)); }

    MonitorRecordingNativeLoan loan(std::int64_t budget) const {
        // The native side receives the descriptor of the account lock with the file's binding and
        // budget. Without a valid descriptor there is no loan.
        const auto descriptor = m_core->lock ? m_core->lock->descriptor() : -1;
        if (descriptor < 0) throw StorageOwnershipUnavailable();
        return {m_core->hash, m_binding, budget, descriptor};
    }

    // --- MonitorRecordingOutput -----------------------------------------

    QCoro::Task<std::int64_t> sealClosedLength() override {
        // This check and the two flags come before the work is registered, so from here on the
        // output cannot be claimed by a recorder. The work runs as cleanup, which allows sealing
        // after the account stopped being current.
        if (!m_core->holdsLock() || nativeOwned || readLease || deleted || deleting) {
            throw StateError("Recording closure unavailable");
        }
        closed = true;
        claimed = true;
        auto work = [self = shared_from_this()]() -> QCoro::Task<std::int64_t> { return self->sealNow(); };
        auto owning = m_core->own<std::int64_t>(true, std::move(work));
        co_return co_await owning;
    }

    QCoro::Task<std::int64_t> protectClosed(PurposeTest purpose, std::string digest, std::int64_t size) override {
        auto work = [self = shared_from_this(), purpose = std::move(purpose), digest = std::move(digest),
                     size]() -> QCoro::Task<std::int64_t> { return self->protectNow(purpose, digest, size); };
        auto owning = m_core->own<std::int64_t>(false, std::move(work));
        co_return co_await owning;
    }

    QCoro::Task<std::int64_t> length() override {
        auto work = [self = shared_from_this()]() -> QCoro::Task<std::int64_t> { return self->lengthNow(); };
        auto owning = m_core->own<std::int64_t>(false, std::move(work));
        co_return co_await owning;
    }

    QCoro::Task<std::string> digest() override {
        auto work = [self = shared_from_this()]() -> QCoro::Task<std::string> { return self->digestNow(); };
        auto owning = m_core->own<std::string>(false, std::move(work));
        co_return co_await owning;
    }

    std::string closedFile() const override {
        // No disk check takes place here; the flags alone decide. digestNow uses it for the path
        // and then verifies the directory itself.
        m_core->guard(false);
        if (!closed || nativeOwned || deleted || deleting) throw StateError("Native recording not closed");
        return m_file;
    }

    QCoro::Task<void> prepareInspection(PurposeTest purpose) override {
        auto work = [self = shared_from_this(), purpose = std::move(purpose)]() -> QCoro::Task<void> {
            return self->inspectNow(purpose);
        };
        auto owning = m_core->own<void>(false, std::move(work));
        co_await owning;
    }

    QCoro::Task<void> preparePlayback(MonitorRecording recording, PurposeTest canContinue) override {
        auto work = [self = shared_from_this(), recording = std::move(recording),
                     canContinue = std::move(canContinue)]() -> QCoro::Task<void> {
            return self->playbackNow(recording, canContinue);
        };
        auto owning = m_core->own<void>(false, std::move(work));
        co_await owning;
    }

    QCoro::Task<void> retirePlayback() override {
        auto work = [self = shared_from_this()]() -> QCoro::Task<void> { return self->retireNow(); };
        auto owning = m_core->own<void>(true, std::move(work));
        co_await owning;
    }

    QCoro::Task<void> deleteFiles() override {
        // The single flight lies outside own, so callers that delete at the same time share one
        // removal and one registration. A failed removal can be tried again, as deleteNow sets
        // `deleted` only at its end.
        auto start = [self = shared_from_this()]() -> QCoro::Task<void> {
            auto work = [self]() -> QCoro::Task<void> { return self->deleteNow(); };
            return self->m_core->own<void>(true, std::move(work));
        };
        auto removal = m_deletion.run(std::move(start));
        co_await removal;
    }

    bool canAcquireNative() const override {
        try {
            guardWrite();
        } catch (const Error&) {
            return false;
        }
        // The same conditions as claimNativeOutput, answered as false where the claim would throw.
        // The answer holds only for the moment, so the claim checks everything again.
        return created && marked && !claimed && m_core->holdsLock();
    }

    bool isNativeOwned() const override { return nativeOwned; }

    std::string claimNativeOutput() override {
        guardWrite();
        if (!created || !marked || claimed || !m_core->holdsLock()) throw StateError("Recording output already used");
        // From here the recorder owns the file until confirmNativeClosed. Both flags are set
        // before the path is returned, so a second claim fails at once.
        nativeOwned = true;
        claimed = true;
        return m_file;
    }

    MonitorRecordingNativeLoan nativeRecordingLoan() const override {
        guardWrite();
        if (!nativeOwned || !claimed || closed || !m_core->holdsLock()) {
            throw StateError("Native recording output is not claimed");
        }
        // guardWrite has already refused a recording without reserved bytes, so there is a value
        // to read here.
        return loan(*m_recording.reservedBytes());
    }

    void confirmNativeClosed() override {
        // Does not go through the storage guard: the recorder must be able to report its end after
        // the account changed or a close began, or close could never succeed. It still needs the
        // lock and an earlier claim.
        if (!m_core->holdsLock() || !nativeOwned) throw StateError("Native recording owner unavailable");
        nativeOwned = false;
        closed = true;
    }

    std::shared_ptr<MonitorRecordingReadLease> claimNativeRead() override;

    bool leaseCurrent(const NativeReadLease* lease) const { return readLease.get() == lease; }
    const std::shared_ptr<Core>& core() const { return m_core; }

private:
    QCoro::Task<std::int64_t> sealNow() {
        verifyDirectory();
        if (absent) co_return 0;
        if (!markerMatches()) throw StateError("Recording ownership marker changed");
        // The file is read twice around a directory check, to catch a writer that is still active.
        // A file that appears, vanishes, grows or changes its times between the readings stops the
        // sealing.
        const auto first = m_core->status(m_file);
        if (first && !posix::isRegularFile(*first)) throw StateError("Recording output is not a closed regular file");
        verifyDirectory();
        const auto second = m_core->status(m_file);
        const bool unchanged = exists(first) == exists(second) && (!first || sameFileStatus(*first, *second));
        if (!unchanged || nativeOwned || readLease || deleted || deleting) {
            throw StateError("Closed recording changed during checkpoint");
        }
        auto* protecting = protection();
        // Without a vault the length is that of the plain file, or 0 when nothing was recorded.
        // With one, the protection is asked even if the plain file is missing, and its result is
        // the length.
        if (protecting == nullptr) co_return first ? static_cast<std::int64_t>(first->st_size) : 0;
        auto sealing = protecting->protect(closedUseTest());
        co_return co_await sealing;
    }

    QCoro::Task<std::int64_t> protectNow(PurposeTest purpose, std::string digest, std::int64_t size) {
        auto* protecting = protection();
        if (protecting == nullptr) co_return size;
        verifyClosed();
        if (absent) co_return 0;
        // Joins the caller's purpose with the output's own state. The protection gets one test
        // that turns false as soon as either no longer holds, for example when a deletion begins.
        auto both = [purpose = std::move(purpose), closedUse = closedUseTest()] {
            return purpose && purpose() && closedUse();
        };
        auto sealing = protecting->protect(std::move(both), size, std::move(digest));
        co_return co_await sealing;
    }

    QCoro::Task<std::int64_t> lengthNow() {
        verifyDirectory();
        // The plain file is asked first, then the protected copy, and with neither the length is
        // 0. A restored recording can thus report its length without being opened for playback.
        if (const auto status = m_core->status(m_file)) co_return static_cast<std::int64_t>(status->st_size);
        auto* protecting = protection();
        if (protecting != nullptr && protecting->isProtected()) {
            auto reading = protecting->protectedSize();
            co_return co_await reading;
        }
        co_return 0;
    }

    QCoro::Task<std::string> digestNow() {
        const auto path = closedFile();
        verifyDirectory();
        auto* protecting = protection();
        // The digest kept by the protection is used only when the plain file is gone. Otherwise
        // the bytes on disk are hashed, so the result describes what is really there.
        if (protecting != nullptr && !m_core->status(path) && protecting->isProtected()) {
            auto reading = protecting->protectedDigest();
            co_return co_await reading;
        }
        auto hashing = fileDigest(path);
        co_return co_await hashing;
    }

    QCoro::Task<void> inspectNow(PurposeTest purpose) {
        auto* protecting = protection();
        if (protecting == nullptr || !protecting->isProtected()) co_return;
        verifyClosed();
        // Size and digest come from the protection itself, not from the recording, so a recording
        // that has neither yet can still be inspected. playbackNow, in contrast, demands both from
        // the recording it is given.
        auto sizing = protecting->protectedSize();
        const auto size = co_await sizing;
        auto hashing = protecting->protectedDigest();
        auto digest = co_await hashing;
        auto both = [purpose = std::move(purpose), closedUse = closedUseTest()] {
            return purpose && purpose() && closedUse();
        };
        auto restoring = protecting->preparePlayback(std::move(both), std::move(digest), size);
        co_await restoring;
    }

    QCoro::Task<void> playbackNow(MonitorRecording recording, PurposeTest canContinue) {
        auto* protecting = protection();
        if (protecting == nullptr) co_return;
        // The caller's recording may be newer than the one this output was made with, so it must
        // still have the same purpose before its size and digest are used for the restored copy.
        verifyBinding(recording);
        verifyClosed();
        if (absent || !recording.bytes() || !recording.sha256()) {
            throw StateError("Recording playback media unavailable");
        }
        auto both = [canContinue = std::move(canContinue), closedUse = closedUseTest()] {
            return canContinue && canContinue() && closedUse();
        };
        auto restoring = protecting->preparePlayback(std::move(both), *recording.sha256(), *recording.bytes());
        co_await restoring;
    }

    QCoro::Task<void> retireNow() {
        auto* protecting = protection();
        if (protecting == nullptr) co_return;
        // Throws while a read lease is open, so the playback copy is not retired under a native
        // reader. The reader has to confirm its end first.
        verifyClosed();
        protecting->retirePlayback();
    }

    QCoro::Task<void> deleteNow() {
        // Nothing is on disk for an absent recording, so deleting it only confirms that no folder
        // has appeared in the meantime.
        if (absent && !deleted) {
            verifyDirectory(false);
            deleted = true;
            co_return;
        }
        // `created` is false when prepare met a folder that already existed. Deleting then does
        // nothing, so a folder this output did not make or verify stays untouched.
        if (!created || deleted) co_return;
        deleting = true;
        // Resets the flag on every way out, including the throws below. A deletion that fails
        // would otherwise look as if it were still running and block close and later use.
        struct Clear {
            bool& flag;
            ~Clear() { flag = false; }
        } clear{deleting};
        if (nativeOwned || readLease) throw StateError("Native recording has not released");
        m_core->verifyRoot();
        if (!posix::linkStatus(m_directory)) {
            deleted = true;
            co_return;
        }
        // The marker is not required, because an earlier deletion may have stopped after removing
        // it.
        verifyDirectory(false);
        // The order matters for the removal below: the marker comes last. A crash before that
        // leaves a marked folder, which restore can still verify; a crash after it leaves an empty
        // one, which restore accepts for a recording in the deleting state.
        const std::array<std::string, 5> allowed = {
            posix::lastSegment(m_file),
            posix::lastSegment(m_file) + RecordingFileProtection::kSealedSuffix,
            posix::lastSegment(m_file) + RecordingFileProtection::kSealedSuffix + RecordingFileProtection::kPartSuffix,
            posix::lastSegment(m_file) + RecordingFileProtection::kPlaybackSuffix,
            NativeMonitorRecordingFiles::kMarkerName,
        };
        // All names are checked before the first file is removed. One unknown entry, link or
        // subdirectory therefore keeps the whole folder as it was.
        std::vector<std::string> found;
        for (const auto& name : posix::listDirectory(m_directory)) {
            const auto status = posix::linkStatus(posix::joinPath(m_directory, name));
            bool known = false;
            for (const auto& candidate : allowed) known = known || candidate == name;
            if (!status || !posix::isRegularFile(*status) || !known) {
                throw StateError("Unexpected recording directory content retained");
            }
        }
        for (const auto& name : allowed) {
            const auto path = posix::joinPath(m_directory, name);
            if (posix::linkStatus(path)) posix::removeFile(path);
        }
        if (::rmdir(m_directory.c_str()) != 0 && errno != ENOENT) {
            throw FileSystemError("Cannot remove recording directory", m_directory, errno);
        }
        posix::synchronizeDirectory(posix::parentPath(m_directory));
        deleted = true;
    }

    std::shared_ptr<Core> m_core;
    MonitorRecording m_recording;
    std::string m_directory;
    std::string m_file;
    std::string m_marker;
    std::string m_binding;
    MonitorRecordingFiles::WriteTest m_canWrite;
    SingleFlight<void> m_deletion;
    std::unique_ptr<RecordingFileProtection> m_protection;
};

// The loan a native player holds on a closed file. The output keeps the lease alive while the
// lease refers back weakly, so the two form no cycle, and the output accepts only the lease it
// currently stores.
class NativeReadLease final : public MonitorRecordingReadLease {
public:
    NativeReadLease(std::weak_ptr<NativeRecordingOutput> output, MonitorRecordingNativeLoan loan)
        : m_output(std::move(output)), m_loan(std::move(loan)) {}

    Value nativeFields() const override {
        const auto output = m_output.lock();
        if (output == nullptr) throw StateError("Native recording read loan retired");
        output->core()->guard(false);
        if (m_nativeClosed || !output->leaseCurrent(this) || output->deleted || output->deleting ||
            !output->core()->holdsLock()) {
            throw StateError("Native recording read loan retired");
        }
        return m_loan.nativeFields();
    }

    bool isNativeClosed() const override { return m_nativeClosed; }

    void confirmNativeClosed() override {
        // Repeated confirmations do nothing. The flag is set before the output lets go, and
        // nothing of this object is used after the reset, which may drop the last reference to it.
        if (m_nativeClosed) return;
        m_nativeClosed = true;
        const auto output = m_output.lock();
        if (output != nullptr && output->leaseCurrent(this)) output->readLease.reset();
    }

private:
    std::weak_ptr<NativeRecordingOutput> m_output;
    MonitorRecordingNativeLoan m_loan;
    bool m_nativeClosed = false;
};

std::shared_ptr<MonitorRecordingReadLease> NativeRecordingOutput::claimNativeRead() {
    m_core->guard(false);
    // One reader at a time: a second claim fails until the first lease is confirmed closed. An
    // absent recording has no file to lend.
    if (!created || !closed || nativeOwned || absent || deleted || deleting || readLease || !m_core->holdsLock()) {
        throw StateError("Closed recording is unavailable for native reading");
    }
    auto lease = std::make_shared<NativeReadLease>(weak_from_this(),
                                                   loan(m_recording.reservedBytes().value_or(kMonitorRecordingBudget)));
    readLease = lease;
    return lease;
}

bool NativeMonitorRecordingFiles::Core::stillOwns(const NativeRecordingOutput& output) {
    // A lease counts as owned even if its holder has dropped it, because the output keeps its own
    // reference until the native close is confirmed.
    return output.nativeOwned || output.readLease != nullptr || output.deleting;
}

// --- NativeMonitorRecordingFiles ------------------------------------------

std::string NativeMonitorRecordingFiles::accountHash(const std::string& account) {
    return hexEncode(crypto::sha256(asBytes(account)));
}

std::string NativeMonitorRecordingFiles::fileBinding(const MonitorRecording& recording) {
    // The order and number of entries decide the hash. Plain audio without a reservation gives 4
    // entries, a reservation adds one, and audioVideo adds two more, so a reserved video has 7.
    // Any change here makes the markers already on disk fail verifyMarker, and their recordings
    // could not be restored.
    ValueList list{Value(recording.id()), Value(recording.account()), Value(recording.peer()),
                   Value(recording.createdAtText())};
    if (recording.reservedBytes()) list.emplace_back(*recording.reservedBytes());
    if (recording.kind() == MonitorRecordingKind::audioVideo) {
        list.emplace_back("audioVideo");
        list.emplace_back("mp4");
    }
    return hexEncode(crypto::sha256(asBytes(toJsonText(Value(std::move(list))))));
}

// The text is compared as a whole in markerMatches and as a prefix in tornPreparation, so its
// keys, their order and the version numbers are part of the stored format.
std::string NativeMonitorRecordingFiles::markerText(const MonitorRecording& recording) {
    const bool video = recording.kind() == MonitorRecordingKind::audioVideo;
    ValueMap map;
    map.append("version", video ? 4 : 2);
    map.append("account", accountHash(recording.account()));
    map.append("id", recording.id());
    if (video) {
        map.append("kind", "audioVideo");
        map.append("container", "mp4");
    }
    map.append("binding", fileBinding(recording));
    return toJsonText(Value(std::move(map)));
}

NativeMonitorRecordingFiles::NativeMonitorRecordingFiles(std::string account, CurrentTest current, Options options)
    : m_core(std::make_shared<Core>()) {
    if (!isValidRecordingBinding(account)) throw ArgumentError("Invalid recording account");
    // The hash is computed before the account text is moved away in the next line.
    m_core->hash = accountHash(account);
    m_core->account = std::move(account);
    m_core->current = std::move(current);
    m_core->options = std::move(options);
}

NativeMonitorRecordingFiles::~NativeMonitorRecordingFiles() {
    // The outputs point back at the core: break the cycle.
    m_core->outputs.clear();
}

const std::string& NativeMonitorRecordingFiles::accountHashText() const { return m_core->hash; }

std::string NativeMonitorRecordingFiles::accountDirectory() const { return m_core->accountDirectory; }

QCoro::Task<std::shared_ptr<MonitorRecordingOutput>> NativeMonitorRecordingFiles::prepare(MonitorRecording recording,
                                                                                         WriteTest canWrite) {
    auto work = [core = m_core, recording = std::move(recording),
                 canWrite = std::move(canWrite)]() -> QCoro::Task<std::shared_ptr<MonitorRecordingOutput>> {
        core->requireAccount(recording);
        if (recording.state() != MonitorRecordingState::pending) throw StateError("Recording intent is not pending");
        auto ensuring = core->ensure();
        co_await ensuring;
        auto excluding = core->protectDirectory(core->accountDirectory);
        co_await excluding;
        // The account may have changed during the waits above, so the guard runs again before
        // anything is reserved.
        core->guard(false);
        if (core->outputs.contains(recording.id())) throw StateError("Recording output already reserved");
        auto output = std::make_shared<NativeRecordingOutput>(core, recording, canWrite);
        output->guardWrite();
        // Registered before the folder is touched, so that discardPrepared finds the output if a
        // later step fails. An id that failed here stays reserved.
        core->outputs.emplace(recording.id(), output);
        if (posix::linkStatus(output->directory())) throw StateError("Existing recording directory is not adopted");
        // Set before the directory is made: if creating it fails halfway, deleteNow still knows
        // that the folder is this output's to remove.
        output->created = true;
        privateDirectory(output->directory());
        // The directory protection is applied before the recorder can put content into the folder.
        // The wait may outlast the permission to write, so guardWrite follows it and runs once
        // more after the marker.
        auto excludingRecording = core->protectDirectory(output->directory());
        co_await excludingRecording;
        output->guardWrite();
        output->marked = true;
        output->writeMarkerFile();
        output->guardWrite();
        co_return output;
    };
    auto owning = m_core->own<std::shared_ptr<MonitorRecordingOutput>>(false, std::move(work));
    co_return co_await owning;
}

QCoro::Task<std::shared_ptr<MonitorRecordingOutput>> NativeMonitorRecordingFiles::restore(MonitorRecording recording) {
    auto work = [core = m_core,
                 recording = std::move(recording)]() -> QCoro::Task<std::shared_ptr<MonitorRecordingOutput>> {
        core->requireAccount(recording);
        auto ensuring = core->ensure();
        co_await ensuring;
        // A recording that is about to be deleted needs no directory protection, so a failure of
        // that step cannot hold up its removal.
        if (recording.state() != MonitorRecordingState::deleting) {
            auto excluding = core->protectDirectory(core->accountDirectory);
            co_await excluding;
        }
        core->guard(false);
        // Decides whether an output may be handed out, for known and new ones alike. It must be
        // closed and free of recorder and reader; one that is being or has been deleted is
        // returned only to finish a recording in the deleting state.
        auto recovered = [&recording](const std::shared_ptr<NativeRecordingOutput>& output) {
            output->verifyBinding(recording);
            const bool retiring = output->deleting || output->deleted;
            if (!output->closed || output->nativeOwned || output->readLease ||
                (retiring && recording.state() != MonitorRecordingState::deleting)) {
                throw StateError("Recording is not available for recovery");
            }
            return std::static_pointer_cast<MonitorRecordingOutput>(output);
        };
        // An output known in this run is reused with its flags. A second object for the same
        // folder would not know about a recorder or reader that is still active.
        if (const auto found = core->outputs.find(recording.id()); found != core->outputs.end()) {
            co_return recovered(found->second);
        }
        auto output = std::make_shared<NativeRecordingOutput>(core, recording, [] { return false; });
        const bool present = posix::linkStatus(output->directory()).has_value();
        const bool marked = posix::linkStatus(posix::joinPath(output->directory(), kMarkerName)).has_value();
        const bool deleting = recording.state() == MonitorRecordingState::deleting;
        bool checked = false;
        if (recording.state() == MonitorRecordingState::pending && present && output->tornPreparation()) {
            // A preparation cut short before its marker was whole: nothing
            // was ever recorded there. The folder goes, and the recording
            // is what it would have been had the folder never been made.
            output->removeTornPreparation();
            output->claimed = output->closed = output->absent = true;
        } else if (recording.state() == MonitorRecordingState::pending && !present) {
            // The process stopped after the pending row was written but before a folder existed,
            // so the result is an empty closed recording.
            output->claimed = output->closed = output->absent = true;
        } else if (deleting && !present) {
            // The folder went in an earlier attempt while the row remained. The output is marked
            // as deleted, so a further deleteFiles returns at once and the caller can finish.
            output->deleted = output->claimed = output->closed = true;
        } else if (deleting && !marked) {
            output->verifyDirectory(false);
            // Without a marker the folder cannot be tied to the recording. An empty one is what a
            // deletion leaves when it stops between the marker and rmdir; anything inside stops
            // the recovery.
            if (!posix::listDirectory(output->directory()).empty()) {
                throw StateError("Unmarked recording directory is not empty");
            }
            output->claimed = output->closed = output->created = true;
            checked = true;
        } else {
            // The ordinary case: the folder must carry the full marker of exactly this recording.
            // A pending recording with a whole marker also comes here, since it may hold recorded
            // content.
            output->verifyDirectory();
            output->verifyMarker();
            output->claimed = output->closed = output->created = true;
            checked = true;
        }
        if (checked) core->guard(false);
        const auto [entry, inserted] = core->outputs.emplace(recording.id(), output);
        (void)inserted;
        co_return recovered(entry->second);
    };
    auto owning = m_core->own<std::shared_ptr<MonitorRecordingOutput>>(false, std::move(work));
    co_return co_await owning;
}

QCoro::Task<void> NativeMonitorRecordingFiles::discardPrepared(MonitorRecording recording) {
    auto work = [core = m_core, recording = std::move(recording)]() -> QCoro::Task<void> {
        core->requireAccount(recording);
        // An id that was never prepared here is no error. The work runs as cleanup, so a
        // preparation that lost its purpose can still be removed after the account changed.
        const auto found = core->outputs.find(recording.id());
        if (found == core->outputs.end()) co_return;
        const auto output = found->second;
        output->verifyBinding(recording);
        auto deleting = output->deleteFiles();
        co_await deleting;
    };
    auto owning = m_core->own<void>(true, std::move(work));
    co_await owning;
}

namespace {

QCoro::Task<void> runClose(std::shared_ptr<NativeMonitorRecordingFiles::Core> core) {
    std::exception_ptr failure;
    try {
        auto closing = core->closeLater();
        co_await closing;
    } catch (...) {
        failure = std::current_exception();
    }
    // Forgotten once it ends, so a failed close can be repeated.
    core->closing.reset();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

QCoro::Task<void> NativeMonitorRecordingFiles::close() {
    // New work other than cleanup is refused from this moment, and stays refused even if the close
    // fails.
    m_core->open = false;
    if (!m_core->closing) m_core->closing = SharedResult<void>::fromTask(runClose(m_core));
    // The copy keeps the result alive for this caller, as runClose resets the shared one when it
    // ends. Callers that arrive during a close wait for the same result.
    const auto closing = *m_core->closing;
    co_await closing;
}

// The vault and the directory protection are kept as plain pointers and not owned, so they must
// outlive the returned object and its running work. A null vault leaves recordings unsealed; a
// null directory protection skips that step.
std::unique_ptr<NativeMonitorRecordingFiles> createMonitorRecordingFiles(
    std::string account, NativeMonitorRecordingFiles::CurrentTest current, LocalFileVault* vault,
    std::string supportDirectory, RecordingDirectoryProtection* directoryProtection) {
    NativeMonitorRecordingFiles::Options options;
    options.root = [supportDirectory = std::move(supportDirectory)]() -> QCoro::Task<std::string> {
        co_return supportDirectory;
    };
    options.vault = vault;
    options.directoryProtection = directoryProtection;
    return std::make_unique<NativeMonitorRecordingFiles>(std::move(account), std::move(current), std::move(options));
}

}  // namespace ulvox
