// Restore, minute upkeep, orphan sweep and history erasure of private files.
#include "ulvoxen_app/messaging/files/private_file_upkeep.h"

#include <exception>
#include <system_error>
#include <utility>

#include <QCoroFuture>
#include <QCoroTask>
#include <QtConcurrent/QtConcurrentRun>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/files/attachments/attachment_store.h"
#include "ulvoxen_app/errors/app_error.h"
#include "ulvoxen_app/errors/error_handler_service.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/messaging/files/private_file_control.h"
#include "ulvoxen_app/messaging/files/private_files.h"
#include "ulvoxen_app/messaging/message_service_ports.h"
#include "ulvoxen_app/messaging/files/private_file_frame.h"
#include "ulvoxen_app/messaging/private_outbox.h"
#include "ulvoxen_app/storage/files/file_history_gate.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/history/message_history.h"
#include "ulvoxen_app/files/transfer/incoming/large_file_inbox.h"
#include "ulvoxen_app/files/transfer/incoming/private_incoming_files.h"

namespace ulvox {

namespace fs = std::filesystem;

namespace {

// A missing member and a value other than true both read as not set, so a record without the flag
// leaves no mark.
bool flagSet(const PrivateOutboxRecord& record, const char* name) {
    const Value* value = record.members().find(name);
    return value != nullptr && value->isTrue();
}

// What the sweep's worker finds: whether the directory exists, and its
// unreferenced files older than the cut.
struct OrphanListing {
    // False when the path is no directory or cannot be examined; the sweep logs that case apart
    // from an empty orphan list.
    bool exists = false;
    std::vector<std::string> orphans;
};

OrphanListing findOrphans(const std::string& directory, const std::set<std::string>& referenced,
                          std::chrono::system_clock::time_point cut) {
    OrphanListing listing;
    std::error_code error;
    listing.exists = fs::is_directory(directory, error);
    if (!listing.exists) return listing;
    std::set<std::string> canonical;
    // Stored paths and directory entries can spell one file differently, so both sides are
    // compared in canonical form. A reference to "/data/x/../a.bin" has to protect the entry
    // "/data/a.bin"; compared as plain text, that file would be listed for deletion.
    for (const auto& path : referenced) canonical.insert(PrivateFileUpkeep::canonicalPath(path));
    for (const auto& entry : PrivateFileUpkeep::listAttachmentDirectory(directory)) {
        const std::string path = entry.path.string();
        // A reference protects a file whatever its age; the cut matters only to files without one.
        if (canonical.contains(PrivateFileUpkeep::canonicalPath(path))) continue;
        // A file modified exactly a day ago is no orphan yet.
        if (entry.modified >= cut) continue;
        listing.orphans.push_back(path);
    }
    return listing;
}

}  // namespace

// Only empty stages are filled, so a stage the caller supplied keeps its own behaviour. The
// lambdas hold this object's address, so it has to outlive the calls made through the stages.
PrivateFileUpkeep::PrivateFileUpkeep(PrivateFileControl& control, MessageServiceStages& stages) : m_control(control) {
    if (!stages.restoreLargeFiles) stages.restoreLargeFiles = [this] { return restoreLargeFiles(); };
    if (!stages.maintainLargeFiles) {
        stages.maintainLargeFiles = [this](FileHistoryOperation& operation) { return maintainLargeFiles(operation); };
    }
    if (!stages.cleanupStaleFileTransfers) stages.cleanupStaleFileTransfers = [this] { cleanupStaleFileTransfers(); };
    if (!stages.drainFileWork) stages.drainFileWork = [this] { return drainFileWork(); };
    if (!stages.closeLargeInbox) stages.closeLargeInbox = [this] { return closeLargeInbox(); };
}

PrivateFileUpkeep::~PrivateFileUpkeep() = default;

// --- restore and minute upkeep ----------------------------------------------

QCoro::Task<void> PrivateFileUpkeep::restoreLargeFiles() {
    auto& gate = m_control.service().fileHistoryGate();
    auto restoring =
        gate.run(std::string(), [this](FileHistoryOperation& operation) { return restoreInGate(operation); });
    co_await std::move(restoring);
}

// Receptions are pruned first, then the inbox restores, then the board gets its marks from the
// stored records. The state behind operation.check() can change while this coroutine is suspended,
// so it is called again after the waits and before each record.
QCoro::Task<void> PrivateFileUpkeep::restoreInGate(FileHistoryOperation& operation) {
    auto maintaining = maintainLargeFiles(operation);
    co_await std::move(maintaining);
    operation.check();
    const auto& collaborators = m_control.collaborators();
    if (collaborators.largeFileInbox) {
        auto restoring = collaborators.largeFileInbox->restore();
        co_await std::move(restoring);
        operation.check();
    }
    // Without a database there are no records to read marks from; the inbox has already been
    // restored by then.
    if (!collaborators.database) co_return;
    auto listing = FeatureStore(*collaborators.database).list(PrivateOutbox::kNamespace);
    const auto records = co_await std::move(listing);
    auto& board = m_control.files().board();
    for (const auto& stored : records) {
        operation.check();
        const auto record = PrivateOutboxRecord::read(stored.data);
        // Marks are only set here, not cleared: a record without the flag leaves the board as it
        // is. The record's id serves as the file's unique id, and setting a mark that is already
        // there raises no second signal.
        if (flagSet(record, "fileIntegrityFailed")) board.setIntegrityFailed(stored.id, true);
        if (flagSet(record, "fileAwaitingAcceptance")) board.setAwaitingAcceptance(stored.id, true);
    }
}

QCoro::Task<void> PrivateFileUpkeep::maintainLargeFiles(FileHistoryOperation& operation) {
    // The operation is not consulted here; restoreInGate does its own check once this returns.
    static_cast<void>(operation);
    const auto& collaborators = m_control.collaborators();
    if (m_control.service().isClosed() || !collaborators.largeFileInbox) co_return;
    // The predicate is copied into the lambda, so the prune keeps the one it started with even if
    // bind() replaces the collaborators while it is suspended.
    auto pruning = collaborators.largeFileInbox->prune(
        [isBlacklisted = collaborators.isBlacklisted](const std::string& sender) { return isBlacklisted(sender); },
        [this](Message message) {
            // Going through cancelIncomingFile puts the cancel on the file's own chain, so it
            // cannot overlap another step on that file.
            return m_control.cancelIncomingFile(message.fromDeviceId, message.uniqueId, AdmissionCheck());
        });
    co_await std::move(pruning);
}

void PrivateFileUpkeep::cleanupStaleFileTransfers() {
    const auto& hooks = m_control.collaborators().hooks;
    hooks.pruneIncomingTalkies();
    auto& board = m_control.files().board();
    const auto now = board.wallNow();
    hooks.pruneReceivedPayloads(now - kPayloadMetadataWait);
    std::vector<std::string> stale;
    // The loop only collects ids, because remove() further down erases from this same map and
    // would invalidate the iteration.
    for (const auto& [uniqueId, state] : board.states()) {
        // On the board, begin() and setProgress() renew lastActivity, while a change of status or
        // phase does not. A transfer idle for exactly 86400 seconds stays; at 86401 it is stale.
        if (now - state.lastActivity <= kStaleAfter) continue;
        // Without this test a transfer delivered more than a day ago would be turned into a failed
        // one.
        if (state.status == MessageStatus::delivered || state.status == MessageStatus::failed) continue;
        stale.push_back(uniqueId);
    }
    auto& service = m_control.service();
    for (const auto& uniqueId : stale) {
        m_control.log(LogLevel::warning, "Cleaning up stale file transfer: " + uniqueId);
        // The status has to change before the entry is removed, since setStatus() does nothing for
        // an id the board no longer knows. Listeners therefore see the failure first and the
        // removal after it.
        board.setStatus(uniqueId, MessageStatus::failed);
        if (const auto& write = service.dependencies().updateMessageStatus) {
            // This method is no coroutine and cannot await the write, so the service's work
            // tracking takes it over.
            service.work().trackStatusWrite(write(uniqueId, MessageStatus::failed));
        }
    }
    for (const auto& uniqueId : stale) {
        board.remove(uniqueId);
        hooks.dropAssembler(uniqueId);
    }
}

// --- the orphan sweep -------------------------------------------------------

void PrivateFileUpkeep::runOrphanFileCleanup() {
    // Refused once closing began; the sweep reports its own failures.
    static_cast<void>(m_control.service().ownIncoming([this] { return cleanupOrphanFiles(); }));
}

// Asked again after the waits of the sweep, because closing or a profile migration can begin while
// it is suspended. A false answer ends the sweep without an error.
bool PrivateFileUpkeep::sweepCurrent() const {
    return !m_control.service().isClosed() && !m_control.collaborators().profileMigrationReceiving();
}

// A std::exception from the sweep ends here as a warning and, if there is a handler, a medium
// system error. The task itself then completes normally, which is why runOrphanFileCleanup can
// discard it.
QCoro::Task<void> PrivateFileUpkeep::cleanupOrphanFiles() {
    std::string failure;
    try {
        auto sweeping = sweepOrphans();
        co_await std::move(sweeping);
        co_return;
    } catch (const std::exception& error) {
        failure = error.what();
    }
    m_control.log(LogLevel::warning, "Orphan file cleanup failed: " + failure);
    if (const auto& handler = m_control.collaborators().errorHandler) {
        handler->handleError(
            AppError(ErrorCategory::system, "Orphan file cleanup failed: " + failure, ErrorSeverity::medium));
    }
}

// The order matters: the paths of messages and group writes are gathered in full before a file is
// judged, and files are deleted last. A path missing from the set would expose its file to
// deletion once it is older than a day.
QCoro::Task<void> PrivateFileUpkeep::sweepOrphans() {
    if (!sweepCurrent()) co_return;
    const auto& collaborators = m_control.collaborators();
    if (!collaborators.attachments) {
        m_control.log(LogLevel::info, "Orphan file cleanup skipped: no attachment store");
        co_return;
    }
    m_control.log(LogLevel::debug, "Orphan file cleanup started");
    auto locating = collaborators.attachments->ownedDirectory();
    const std::string directory = co_await std::move(locating);
    if (!sweepCurrent()) co_return;

    auto reading = MessageHistory(m_control.database()).attachmentPaths();
    std::set<std::string> referenced = co_await std::move(reading);
    if (!sweepCurrent()) co_return;
    auto addingGroupWrites = addGroupWritePaths(referenced);
    const bool complete = co_await std::move(addingGroupWrites);
    if (!sweepCurrent()) co_return;

    // The store gets a copy, since the set itself is still needed for the orphan search.
    std::vector<std::string> paths(referenced.begin(), referenced.end());
    // This runs even when a group write was unreadable; the flag passes that on to the store, and
    // only the deletion below is skipped.
    auto protecting = collaborators.attachments->maintainProtectedAttachments(
        std::move(paths), [this] { return sweepCurrent(); }, complete);
    co_await std::move(protecting);
    // Without every group write, a file still needed could look orphaned.
    if (!complete || !sweepCurrent()) co_return;

    // The margin of 86400 seconds also spares a file just written whose message was not yet stored
    // when the references were read. With the clock at 200000 the cut is 113600: a file modified
    // at 113599 may go, one modified at 113600 stays.
    const auto cut = m_control.files().board().wallNow() - kStaleAfter;
    // Walking the directory blocks, so it runs on a worker with values of its own. The set is
    // moved into the lambda and must not be used after this.
    auto finding = QtConcurrent::run(
        [directory, referenced = std::move(referenced), cut] { return findOrphans(directory, referenced, cut); });
    const OrphanListing listing = co_await std::move(finding);
    if (!listing.exists) {
        m_control.log(LogLevel::info, "Orphan file cleanup skipped: no attachment directory");
        co_return;
    }
    std::int64_t removed = 0;
    for (const auto& path : listing.orphans) {
        // Each deletion is a separate job with this check before it, so closing stops the sweep
        // after the current file at the latest.
        if (!sweepCurrent()) co_return;
        auto deleting = QtConcurrent::run([path] {
            std::error_code error;
            // fs::remove returns false without an error when the file is already gone. That takes
            // the warning branch too, so the total counts only files this sweep deleted.
            return fs::remove(path, error) && !error;
        });
        if (co_await std::move(deleting)) {
            ++removed;
            m_control.log(LogLevel::debug, "Deleted orphan file: " + path);
        } else {
            m_control.log(LogLevel::warning, "Failed to delete orphan file: " + path);
        }
    }
    if (removed > 0) {
        m_control.log(LogLevel::info, "Orphan file cleanup complete. Removed " + std::to_string(removed) + " files.");
    }
}

// An unreadable record does not end the loop: the remaining paths are still collected and only the
// result turns false. A failure to list a namespace is not caught here and ends the whole sweep.
QCoro::Task<bool> PrivateFileUpkeep::addGroupWritePaths(std::set<std::string>& referenced) {
    const auto& restore = m_control.collaborators().restoreGroupWrite;
    bool complete = true;
    for (const char* nameSpace : {kGroupWrites, kGroupSourceWrites}) {
        auto listing = FeatureStore(m_control.database()).list(nameSpace);
        const auto records = co_await std::move(listing);
        for (const auto& record : records) {
            try {
                const auto path = restore(record.id, record.data);
                // A record without a path, or with an empty one, names no file to protect and does
                // not make the result incomplete.
                if (path && !path->empty()) referenced.insert(*path);
            } catch (const std::exception& error) {
                m_control.log(LogLevel::warning,
                              "Group attachment write " + record.id + " unreadable: " + error.what());
                complete = false;
            }
        }
    }
    co_return complete;
}

// A directory that cannot be opened gives an empty list. An entry whose type or time cannot be
// read is left out, so the sweep does not delete what it could not examine.
std::vector<AttachmentDirectoryEntry> PrivateFileUpkeep::listAttachmentDirectory(const fs::path& directory) {
    std::vector<AttachmentDirectoryEntry> entries;
    std::error_code error;
    fs::directory_iterator iterator(directory, error);
    if (error) return entries;
    for (const auto& entry : iterator) {
        std::error_code entryError;
        // The link itself is looked at, so nothing outside the folder is
        // judged or removed through it.
        if (!fs::is_regular_file(entry.symlink_status(entryError)) || entryError) continue;
        const auto modified = fs::last_write_time(entry.path(), entryError);
        if (entryError) continue;
        // File times use a clock of their own; converting them to system time makes them
        // comparable with the cut taken from the board's wall clock.
        entries.push_back({entry.path(), std::chrono::file_clock::to_sys(modified)});
    }
    return entries;
}

// weakly_canonical also accepts a path whose last parts do not exist, as with a referenced file
// that is gone. If resolving fails, the result is normalised as text only, with links left
// unresolved.
std::string PrivateFileUpkeep::canonicalPath(const std::string& path) {
    std::error_code error;
    fs::path absolute = fs::absolute(fs::path(path), error);
    if (error) return fs::path(path).lexically_normal().string();
    const fs::path canonical = fs::weakly_canonical(absolute, error);
    return (error ? absolute.lexically_normal() : canonical).string();
}

// --- erasure of the file history -------------------------------------------

QCoro::Task<void> PrivateFileUpkeep::duringFileHistoryErasure(MessageService::ErasureBody erase) {
    auto& gate = m_control.service().fileHistoryGate();
    // The first step cuts off running and planned transfers; the second waits for the file chains,
    // erases, and clears what is held in memory.
    auto erasing = gate.erase([this] { return prepareErasure(); }, [this, erase] { return eraseStopped(erase); });
    co_await std::move(erasing);
}

// The retry timer and its due time go first, so that no retry starts new sends while the transfers
// are being cancelled.
QCoro::Task<void> PrivateFileUpkeep::prepareErasure() {
    auto& files = m_control.files();
    const auto& transport = m_control.collaborators().transport;
    transport.refreshPrivateInternet();
    if (files.fileRetryTimer()) files.fileRetryTimer()->stop();
    files.fileRetryAt().reset();
    auto listing = PrivateIncomingFiles(m_control.database()).incomingFiles();
    const auto rows = co_await std::move(listing);
    for (const auto& row : rows) transport.abortFileFastLane(row.sender, row.id);
    // This is a copy, because attempts can end and change the service's set while the loop is
    // suspended.
    const auto attempting = m_control.service().attemptingFiles();
    for (const auto& uniqueId : attempting) {
        try {
            auto reading = m_control.readMessage(uniqueId);
            const auto message = co_await std::move(reading);
            // The peer to notify is known only from the message, so an attempt without a stored
            // one is skipped.
            if (!message) continue;
            auto cancelling = transport.cancelFileTransfer(message->toDeviceId, uniqueId);
            co_await std::move(cancelling);
        } catch (const std::exception& error) {
            // The erasure goes on; the peer learns of it when it asks again.
            m_control.log(LogLevel::warning,
                          "File transfer not cancelled before erasure: " + std::string(error.what()));
        }
    }
}

// The chains are drained before the rows are read, so the list reflects what the finished steps
// left behind. Memory is cleared only after erase() returns: if an earlier step throws, the board
// still describes a history that may exist.
QCoro::Task<void> PrivateFileUpkeep::eraseStopped(MessageService::ErasureBody erase) {
    auto& files = m_control.files();
    const auto& collaborators = m_control.collaborators();
    auto chains = waitForFileChains();
    co_await std::move(chains);
    collaborators.hooks.closeAllIncomingTalkies();
    auto listing = PrivateIncomingFiles(m_control.database()).incomingFiles();
    const auto rows = co_await std::move(listing);
    for (const auto& row : rows) {
        auto cancelling = m_control.cancelIncomingFile(row.sender, row.id, AdmissionCheck());
        co_await std::move(cancelling);
        auto telling = collaborators.transport.cancelFileTransfer(row.sender, row.id);
        co_await std::move(telling);
    }
    auto retiring = collaborators.transport.retireProtectedFileHistory();
    co_await std::move(retiring);
    auto erasing = erase();
    co_await std::move(erasing);

    collaborators.hooks.clearAssemblers();
    files.acceptedLargeFiles().clear();
    auto& board = files.board();
    // The setter erases from the very set being walked, hence the copy. Going through it rather
    // than clearing the set directly also lets listeners learn of each change.
    for (const auto& uniqueId : std::set<std::string>(board.integrityFailures())) {
        board.setIntegrityFailed(uniqueId, false);
    }
    for (const auto& uniqueId : std::set<std::string>(board.awaitingAcceptanceSet())) {
        board.setAwaitingAcceptance(uniqueId, false);
    }
    std::vector<std::string> states;
    for (const auto& entry : board.states()) states.push_back(entry.first);
    for (const auto& uniqueId : states) board.remove(uniqueId);
    files.gestureDeadlines().clear();
    files.networkPrompts().clear();
}

QCoro::Task<void> PrivateFileUpkeep::waitForFileChains() {
    // A chain may gain work while an earlier one is awaited; look again
    // until none is left.
    for (;;) {
        // The tails are a snapshot. If file C gains a chain while those of A and B are awaited,
        // the size is not 0 afterwards, and the next round picks up C.
        const auto tails = m_control.files().fileChains().tails();
        if (tails.empty()) co_return;
        for (const auto& tail : tails) co_await tail;
        if (m_control.files().fileChains().size() == 0) co_return;
    }
}

// --- closing ----------------------------------------------------------------

QCoro::Task<void> PrivateFileUpkeep::drainFileWork() {
    // Nothing is cancelled here; the steps already queued on the chains run to their end.
    auto chains = waitForFileChains();
    co_await std::move(chains);
}

QCoro::Task<void> PrivateFileUpkeep::closeLargeInbox() {
    if (const auto& inbox = m_control.collaborators().largeFileInbox) {
        auto closing = inbox->close();
        co_await std::move(closing);
    }
}

}  // namespace ulvox
