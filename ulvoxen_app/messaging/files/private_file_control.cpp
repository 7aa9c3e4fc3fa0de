// Cancels, stops, large-file consent and inventories of private files.
#include "ulvoxen_app/messaging/files/private_file_control.h"

#include <exception>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/messaging/files/private_file_frame.h"
#include "ulvoxen_app/messaging/private_outbox.h"
#include "ulvoxen_app/storage/files/file_history_gate.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/files/transfer/incoming/large_file_inbox.h"
#include "ulvoxen_app/files/transfer/incoming/private_incoming_files.h"

namespace ulvox {

namespace {

// Used when the stored row does not fit the request. The single text does not tell the caller
// which of the conditions failed.
constexpr const char* kDiskOfferUnavailable = "Disk offer unavailable";
constexpr const char* kDiskTransfersUnavailable = "Disk transfers unavailable";

bool isFile(const Message& message) { return message.messageType == MessageType::file; }

// The schedule and consent marks a "fileReady" clears from an outbox record.
constexpr const char* kConsentMarks[] = {"fileNextAttempt", "fileAvailabilityRetries", "fileAwaitingAcceptance"};

}  // namespace

// Defaults are filled at construction as well, so the collaborators are already populated before
// bind() is called.
PrivateFileControl::PrivateFileControl(PrivateFiles& files) : m_files(files) { m_collaborators.fillDefaults(); }

PrivateFileControl::~PrivateFileControl() = default;

// Replaces the whole set. An entry given in an earlier bind() but left out of this one is not
// kept; it falls back to its default.
void PrivateFileControl::bind(FileControlCollaborators collaborators) {
    m_collaborators = std::move(collaborators);
    m_collaborators.fillDefaults();
}

PrivateFileFrame& PrivateFileControl::service() { return m_files.service(); }

DatabaseService& PrivateFileControl::database() const {
    // Thrown on use and not at bind time, so operations that never touch the history still work
    // without a database.
    if (!m_collaborators.database) throw StateError("Message history unavailable");
    return *m_collaborators.database;
}

void PrivateFileControl::log(LogLevel level, const std::string& text) const {
    if (m_collaborators.logging) m_collaborators.logging->logger().log(level, text);
}

bool PrivateFileControl::erasingFileHistory() const { return m_files.service().fileHistoryGate().erasing(); }

void PrivateFileControl::requireFileIdentifier(const std::string& uniqueId) {
    // The length is counted in UTF-16 units, not bytes: "é" counts as one although UTF-8 stores it
    // in two bytes, and a character outside the basic plane counts as two. Exactly
    // kMaxUniqueIdLength units are still accepted.
    const std::size_t length = utf16Length(uniqueId);
    if (length == 0 || length > kMaxUniqueIdLength) throw FormatError("Invalid attachment identifier");
}

QCoro::Task<std::optional<Message>> PrivateFileControl::readMessage(std::string uniqueId) {
    auto reading = MessageRows(database()).readMessageByUniqueId(std::move(uniqueId));
    co_return co_await std::move(reading);
}

// --- cancelling -------------------------------------------------------------

QCoro::Task<void> PrivateFileControl::cancelFile(std::string uniqueId, bool notifyRemote) {
    // The step gets copies of its arguments and an empty admission check, while stops that come
    // from a peer pass the check they were given.
    auto cancelling = service().ownIncoming(
        [this, uniqueId, notifyRemote] { return cancelFileStep(uniqueId, notifyRemote, AdmissionCheck()); });
    co_await cancelling;
}

// Chooses the outgoing or incoming path from the stored row. It is shared with stopFromPeer, which
// has already established that the row is an outgoing one.
QCoro::Task<void> PrivateFileControl::cancelFileStep(std::string uniqueId, bool notifyRemote, AdmissionCheck canAdmit) {
    auto reading = readMessage(uniqueId);
    const auto message = co_await std::move(reading);
    // The check is asked after the read because admission may have been withdrawn while this
    // coroutine was suspended.
    if (!admits(canAdmit)) throw MessageAdmissionCancelled();
    // A cancel that comes too late is not an error: delivered, read and history-only rows stay as
    // they are, and so does an identifier that has no file row.
    if (!message || !isFile(*message) || message->historyOnly || message->isDelivered || message->isRead) co_return;
    const std::string own = ownDeviceId();
    if (message->sent && message->fromDeviceId == own) {
        auto cancelling = cancelOutgoing(*message, notifyRemote, std::move(canAdmit));
        co_await std::move(cancelling);
        co_return;
    }
    // A row that is neither sent from this device nor addressed to it is left alone.
    if (message->toDeviceId != own) co_return;
    const std::string sender = message->fromDeviceId;
    auto cancelling = cancelIncomingFile(sender, uniqueId, canAdmit);
    co_await std::move(cancelling);
    // cancelIncomingFile returns normally even when the row did not become cancelled, so the row
    // is read again and the sender is told only of a cancel that really took hold.
    auto rereading = readMessage(uniqueId);
    const auto after = co_await std::move(rereading);
    if (after && after->status == MessageStatus::cancelled && notifyRemote) {
        auto telling = m_collaborators.transport.cancelFileTransfer(sender, uniqueId);
        co_await std::move(telling);
    }
}

QCoro::Task<void> PrivateFileControl::cancelOutgoing(Message message, bool notifyRemote, AdmissionCheck canAdmit) {
    // Copied because the message is moved away below, while the identifier is still needed for the
    // cleanup after it.
    const std::string uniqueId = message.uniqueId;
    // A second cancel of the same file joins the one already running, from
    // the moment that one starts: deciding only after its own storage round
    // trips let a second cancel that read its row after the first had ended
    // run the whole cancel again, the peer's notice included.
    if (const auto running = m_cancels.find(uniqueId); running != m_cancels.end()) {
        // The result is copied out of the map since the running cancel erases its entry before
        // completing it; a reference into the map would dangle by then.
        const SharedResult<void> first = running->second;
        co_await first;
        co_return;
    }
    SharedResult<void> pending;
    // No await lies between the lookup above and this insert, so on one thread two cancels cannot
    // both claim the same file.
    m_cancels.insert_or_assign(uniqueId, pending);
    // Filled in by cancelOutgoingClaimed through a reference, so it keeps its value even if that
    // call throws. When the row was cancelled but the notice to the peer failed, the protected
    // send is still retired below.
    bool cancelled = false;
    std::exception_ptr failure;
    try {
        auto cancelling = cancelOutgoingClaimed(std::move(message), notifyRemote, std::move(canAdmit), cancelled);
        co_await std::move(cancelling);
    } catch (...) {
        // The exception is held back so that the entry is removed and the waiters are released
        // first. Left to escape here, it would leave later cancels of this file waiting on a
        // result that never completes.
        failure = std::current_exception();
    }
    // Erased before completing, so a caller resumed by complete() no longer finds the finished
    // entry. The waiters end normally; a failure is rethrown to the first caller alone.
    m_cancels.erase(uniqueId);
    pending.complete();
    if (cancelled) m_collaborators.hooks.retireProtectedSendAfterDrain(uniqueId);
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> PrivateFileControl::cancelOutgoingClaimed(Message message, bool notifyRemote,
                                                            AdmissionCheck canAdmit, bool& cancelledHere) {
    const std::string uniqueId = message.uniqueId;
    MessageStatusUpdate update;
    // The check travels with the write, since admission can still change after cancelFileStep has
    // asked for it.
    update.canAdmit = canAdmit;
    auto writing = MessageRows(database()).updateMessageByUniqueId(uniqueId, MessageStatus::cancelled, update);
    co_await std::move(writing);
    auto rereading = readMessage(uniqueId);
    const auto cancelled = co_await std::move(rereading);
    // The row decides, not the return of the write. If it is not cancelled now, the transfer goes
    // on and neither the board nor the peer hears of a cancel.
    if (!cancelled || cancelled->status != MessageStatus::cancelled) co_return;

    // The stop marks are set only while an attempt for this file is running; without one there is
    // nothing to stop.
    if (service().work().attempting(uniqueId)) {
        m_files.cancellations().insert(uniqueId);
        m_collaborators.hooks.requestAttemptStop(uniqueId);
    }
    // Set before the steps that can still fail, so that cancelOutgoing retires the protected send
    // as soon as the stored row is cancelled.
    cancelledHere = true;
    m_files.board().setStatus(uniqueId, MessageStatus::cancelled);
    m_collaborators.hooks.cancelAttemptOperation(uniqueId, std::make_exception_ptr(FileTransferStoppedException()));
    service().notifyMessageUpdated(*cancelled);

    // The peer is told last, when the row, the board and the listeners already agree. If telling
    // fails, the error reaches the caller but the file stays cancelled.
    if (notifyRemote) {
        auto telling = m_collaborators.transport.cancelFileTransfer(cancelled->toDeviceId, uniqueId);
        co_await std::move(telling);
    }
}

QCoro::Task<void> PrivateFileControl::cancelIncomingFile(std::string peer, std::string uniqueId,
                                                         AdmissionCheck canAdmit) {
    // Goes through the per-file chain that accepting and the large inventory also use, so a cancel
    // does not run in the middle of either for the same file.
    auto cancelling = serializeFile(
        uniqueId, [this, peer, uniqueId, canAdmit] { return cancelIncomingOnChain(peer, uniqueId, canAdmit); });
    co_await cancelling;
}

QCoro::Task<void> PrivateFileControl::cancelIncomingOnChain(std::string peer, std::string uniqueId,
                                                            AdmissionCheck canAdmit) {
    auto stopping =
        PrivateIncomingFiles(database()).cancelIncomingFile(uniqueId, peer, m_collaborators.protocolNow(), canAdmit);
    co_await std::move(stopping);
    auto rereading = readMessage(uniqueId);
    const auto message = co_await std::move(rereading);
    // Nothing is torn down unless storage really holds the cancelled state; otherwise the
    // assembler of a file still arriving would be dropped.
    if (!message || message->status != MessageStatus::cancelled) co_return;
    m_collaborators.hooks.dropAssembler(uniqueId);
    m_collaborators.hooks.closeIncomingTalkie(uniqueId, peer);
    // A missing size counts as 0 and therefore as small. The limit itself is small too: a file of
    // exactly kLargeFileBytes skips this block, one byte more enters it.
    if (message->fileSize.value_or(0) > kLargeFileBytes && m_collaborators.largeFileInbox) {
        auto discarding = m_collaborators.largeFileInbox->cancel(uniqueId, message->fileName.value_or("file"));
        co_await std::move(discarding);
        // The consent is forgotten only after the inbox has discarded its data. If the discard
        // throws, the mark stays.
        m_files.acceptedLargeFiles().erase(uniqueId);
        m_files.board().setIntegrityFailed(uniqueId, false);
    }
    // The deferred transfer is stopped only for the contact that the row names as sender, not for
    // whichever peer was passed in.
    if (message->fromDeviceId == peer) {
        auto stoppingDeferred = m_collaborators.transport.stopDeferredIncomingFile(peer, uniqueId);
        co_await std::move(stoppingDeferred);
    }
    m_files.board().remove(uniqueId);
    // Listeners are told last, so what they read on this signal already lacks the board entry.
    service().notifyMessageUpdated(*message);
}

QCoro::Task<void> PrivateFileControl::stopFileFromPeer(std::string peer, std::string uniqueId, AdmissionCheck current) {
    auto stopping =
        service().ownIncoming([this, peer, uniqueId, current] { return stopFromPeer(peer, uniqueId, current); });
    co_await stopping;
}

QCoro::Task<void> PrivateFileControl::stopFromPeer(std::string peer, std::string uniqueId, AdmissionCheck current) {
    auto reading = readMessage(uniqueId);
    const auto message = co_await std::move(reading);
    // Asked right after the read, before the row chooses between the incoming and outgoing paths.
    if (!admits(current)) throw MessageAdmissionCancelled();
    if (message && message->historyOnly) co_return;
    // A missing row also takes the incoming path, so a stop for a file with no stored message
    // still reaches the incoming file storage.
    if (!message || !message->sent || message->fromDeviceId != ownDeviceId()) {
        auto cancelling = cancelIncomingFile(peer, uniqueId, current);
        co_await std::move(cancelling);
        co_return;
    }
    // An outgoing file can be stopped only by the contact it was sent to; a stop from another peer
    // fails and leaves the transfer running.
    if (message->toDeviceId != peer) throw StateError("Invalid file stop peer");
    // The remote notice is off because the stop came from that peer, and telling it would only
    // echo its own request.
    auto cancelling = cancelFileStep(uniqueId, false, current);
    co_await std::move(cancelling);
}

// --- large-file consent -----------------------------------------------------

QCoro::Task<void> PrivateFileControl::acceptLargeFile(std::string uniqueId) {
    auto accepting = service().ownIncoming([this, uniqueId] { return acceptQueued(uniqueId); });
    co_await accepting;
}

QCoro::Task<void> PrivateFileControl::acceptQueued(std::string uniqueId) {
    // Accepting goes through three layers in a fixed order: the accept chain shared by all files,
    // then the history gate, then the chain of this one file. Code that takes them in another
    // order could end up waiting on itself.
    auto queued = m_acceptChain.run([this, uniqueId] {
        return service().fileHistoryGate().run(std::string(), [this, uniqueId](FileHistoryOperation& operation) {
            return acceptOnChainOf(uniqueId, operation);
        });
    });
    co_await queued;
}

QCoro::Task<void> PrivateFileControl::acceptOnChainOf(std::string uniqueId, FileHistoryOperation& operation) {
    auto accepting = serializeFile(
        uniqueId, [this, uniqueId, operation = &operation] { return acceptOnChain(uniqueId, *operation); });
    co_await accepting;
}

QCoro::Task<void> PrivateFileControl::acceptOnChain(std::string uniqueId, FileHistoryOperation& operation) {
    operation.check();
    auto reading = readMessage(uniqueId);
    const auto message = co_await std::move(reading);
    const std::string own = ownDeviceId();
    // An offer is open only if it is an incoming file for this device, has no path yet, is not
    // cancelled and comes from an allowed peer. A row that already has a filePath is refused
    // because its file is there.
    const bool open = message && isFile(*message) && !message->historyOnly &&
                      !(message->sent && message->fromDeviceId == own) && !message->filePath &&
                      message->status != MessageStatus::cancelled && message->toDeviceId == own &&
                      m_collaborators.hooks.filePeerAllowed(message->fromDeviceId);
    if (!open || !m_collaborators.largeFileInbox) throw StateError(kDiskOfferUnavailable);
    // Accepted in the inbox before the consent is recorded or announced. If this throws, the file
    // is not marked as accepted and the sender hears nothing.
    auto reserving = m_collaborators.largeFileInbox->accept(*message);
    co_await std::move(reserving);
    // Asked again because the history operation may have been cancelled while the inbox was
    // working.
    operation.check();
    m_files.acceptedLargeFiles().insert_or_assign(uniqueId, true);
    service().notifyMessageUpdated(*message);
    // The acceptance already stands at this point, so a failed notice is logged and does not undo
    // it.
    try {
        auto telling = m_collaborators.transport.notifyLargeFileReady(message->fromDeviceId, uniqueId);
        co_await std::move(telling);
    } catch (const std::exception& error) {
        // The sender asks again for the inventory, which answers accepted.
        log(LogLevel::debug, std::string("Large file consent not sent: ") + error.what());
    }
}

QCoro::Task<void> PrivateFileControl::largeFileReadyFromPeer(std::string peer, std::string uniqueId,
                                                             AdmissionCheck current) {
    // The gate is entered for the peer that sent the notice, and both its operation and the
    // caller's check are carried down to the write.
    auto readying = service().ownIncoming([this, peer, uniqueId, current] {
        return service().fileHistoryGate().run(peer, [this, peer, uniqueId, current](FileHistoryOperation& operation) {
            return largeFileReady(peer, uniqueId, current, operation);
        });
    });
    co_await readying;
}

QCoro::Task<void> PrivateFileControl::largeFileReady(std::string peer, std::string uniqueId, AdmissionCheck current,
                                                     FileHistoryOperation& operation) {
    auto reading = readMessage(uniqueId);
    const auto message = co_await std::move(reading);
    // A notice that does not fit is ignored without an error. The row must be a file sent from
    // this device to this very peer, larger than kLargeFileBytes, and neither delivered, read nor
    // cancelled.
    if (!admits(current) || !message || !isFile(*message) || !message->sent || message->fromDeviceId != ownDeviceId() ||
        message->toDeviceId != peer || message->fileSize.value_or(0) <= kLargeFileBytes || message->isDelivered ||
        message->isRead || message->status == MessageStatus::cancelled) {
        co_return;
    }
    PrivateOutbox outbox(m_collaborators.database, m_collaborators.protocolNow);
    auto recording = outbox.record(uniqueId);
    auto record = co_await std::move(recording);
    // Without an outbox record there is no schedule to clear, so nothing is resumed.
    if (!record) co_return;
    operation.check();
    // This changes only the copy in memory; one of the two writes below stores it.
    for (const char* mark : kConsentMarks) record->removeMember(mark);
    // Without a caller's check a plain write is enough. With one, the commit carries a guard that
    // refuses once the operation is cancelled or the check no longer holds.
    if (!current) {
        auto writing = outbox.write(uniqueId, *record);
        co_await std::move(writing);
    } else {
        FeatureUpserts upserts{{uniqueId, record->write()}};
        auto committing =
            FeatureStore(database())
                .commitGuarded(PrivateOutbox::kNamespace, std::move(upserts), {},
                               [operation = &operation, current] { return !operation->cancelled() && current(); });
        co_await std::move(committing);
    }
    // The board follows the stored record, so a write that throws leaves the file shown as still
    // awaiting acceptance.
    m_files.board().setAwaitingAcceptance(uniqueId, false);
    operation.check();
    // Resuming is asked for the peer and not for this one file, which is why the marks had to be
    // cleared in storage first.
    auto resuming = m_collaborators.hooks.resumeFileTransfers(peer);
    co_await std::move(resuming);
}

// --- inventories ------------------------------------------------------------

QCoro::Task<FileChunkInventory> PrivateFileControl::incomingFileInventory(std::string fileHash, std::string uniqueId,
                                                                          std::string addressee, std::string peer,
                                                                          std::int64_t fileSize) {
    // Small files, up to and including kLargeFileBytes, are answered from the incoming file
    // storage without the history gate or the per-file chain. Larger ones need both, because their
    // blocks are held by the large file inbox.
    if (fileSize <= kLargeFileBytes) {
        auto asking = PrivateIncomingFiles(database())
                          .incomingFileInventory(std::move(fileHash), std::move(uniqueId), std::move(addressee),
                                                 std::move(peer), fileSize);
        co_return co_await std::move(asking);
    }
    // Checked before the gate is entered, so a peer that is not allowed, or a request addressed to
    // another device, causes no read of the history.
    if (!m_collaborators.hooks.filePeerAllowed(peer) || addressee != ownDeviceId()) {
        throw StateError(kDiskTransfersUnavailable);
    }
    auto asking = service().fileHistoryGate().run(
        peer, [this, fileHash, uniqueId, addressee, peer, fileSize](FileHistoryOperation& operation) {
            return largeInventoryOnChain(fileHash, uniqueId, addressee, peer, fileSize, operation);
        });
    co_return co_await std::move(asking);
}

QCoro::Task<FileChunkInventory> PrivateFileControl::largeInventoryOnChain(std::string fileHash, std::string uniqueId,
                                                                          std::string addressee, std::string peer,
                                                                          std::int64_t fileSize,
                                                                          FileHistoryOperation& operation) {
    auto asking =
        serializeFile(uniqueId, [this, fileHash, uniqueId, addressee, peer, fileSize, operation = &operation] {
            return largeInventory(fileHash, uniqueId, addressee, peer, fileSize, *operation);
        });
    co_return co_await asking;
}

QCoro::Task<FileChunkInventory> PrivateFileControl::largeInventory(std::string fileHash, std::string uniqueId,
                                                                   std::string addressee, std::string peer,
                                                                   std::int64_t fileSize,
                                                                   FileHistoryOperation& operation) {
    operation.check();
    auto reading = readMessage(uniqueId);
    const auto message = co_await std::move(reading);
    // Sender, addressee, size and hash must all equal the stored row, so a peer cannot learn the
    // progress of a file that it did not offer itself. A row without a size or hash matches
    // nothing.
    const bool matches = message && isFile(*message) && !message->sent && message->fromDeviceId == peer &&
                         message->toDeviceId == addressee && message->fileSize == fileSize &&
                         message->fileHash == fileHash;
    if (!matches) throw StateError(kDiskOfferUnavailable);
    const FileTransferLayout layout(fileSize);
    const bool cancelled = message->status == MessageStatus::cancelled;
    // Finished and cancelled files are answered from the row alone, which works even when no inbox
    // is bound.
    if (cancelled || message->filePath) {
        std::vector<std::int64_t> held;
        if (message->filePath) {
            // A file with a path is complete, so the start of every block is listed. With a size
            // of 10 and blocks of 4 that gives 0, 4 and 8, the last block being a short one. A
            // cancelled file without a path lists none and is only marked stopped.
            for (std::int64_t offset = 0; offset < fileSize; offset += layout.blockSize()) held.push_back(offset);
        }
        co_return FileChunkInventory::fromOffsets(
            fileHash, held, fileSize, InventoryOffsetOptions{.blockBytes = layout.blockSize(), .stopped = cancelled});
    }
    if (!m_collaborators.largeFileInbox) throw StateError(kDiskTransfersUnavailable);
    // A file still open is answered by the inbox, which also covers an offer whose consent notice
    // never reached the sender.
    auto asking = m_collaborators.largeFileInbox->inventory(*message);
    co_return co_await std::move(asking);
}

}  // namespace ulvox
