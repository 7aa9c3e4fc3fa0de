/*
 * Carries out one attempt to deliver a stored file message, and runs such attempts in turn for the
 * pending files. An attempt enters through the peer's file-history gate, registers itself so that
 * neither the file nor the peer is attempted twice at once, and then passes stored state, limits,
 * reachability, attachment check, schedule and transmission. Its progress sits in one Attempt
 * object, which the steps fill in and the failure handling and the ending read afterwards. A busy
 * or absent receiver puts the message back to pending, while unrecognised failures reach the
 * caller once the ending has run.
 */
#include "ulvoxen_app/messaging/files/portable_file_attempt.h"

#include <algorithm>

#include <QCoroTask>

#include "ulvox_transport/fast_lane/fast_lane_coordinator.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/files/attachments/attachment_store.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/messaging/files/file_error_names.h"
#include "ulvoxen_app/messaging/files/file_outbox_keys.h"
#include "ulvoxen_app/messaging/files/file_retry_schedule.h"
#include "ulvoxen_app/messaging/files/portable_file_routines.h"
#include "ulvoxen_app/messaging/files/portable_file_sending.h"
#include "ulvoxen_app/messaging/files/private_file_frame.h"
#include "ulvoxen_app/messaging/private_text_sender.h"
#include "ulvoxen_app/messaging/private_texts.h"
#include "ulvoxen_app/files/metadata/media_metadata.h"
#include "ulvoxen_app/storage/files/file_history_gate.h"
#include "ulvoxen_app/storage/history/message_rows.h"

namespace ulvox {

// The state of one running attempt.
struct PortableFileAttempt::Attempt {
    // The message as the caller passed it, which may be behind the database; steps() reads the
    // stored one and works on that.
    Message message;
    // Held by reference, so the gate's operation has to outlive the whole attempt, its ending
    // included.
    FileHistoryOperation& operation;
    Options options;
    // Read once at the start, so the tests in steps() against the next attempt and the gesture
    // deadline use the same moment however long the awaits take.
    ProtocolTime now;
    std::string uniqueId;
    std::string peer;
    // Set once the attempt goes through a fast-lane opening: its ending
    // reschedules the file and starts a pass.
    bool resumeAfter = false;
    // Retry count before this attempt raises it, taken after a user's restart has reset it to 0.
    // Empty while the attempt has not come that far; restorePending() then falls back to the count
    // in message.
    std::optional<std::int64_t> savedRetryCount;
    // True while a transmission is awaited. An exception skips the line that resets it, so true
    // after a failure means that the failure came out of the stream.
    bool inStream = false;
    std::shared_ptr<FastLaneLease> lease;
};

// What the checks of the stored attachment established.
struct PortableFileAttempt::Checked {
    // Filled only for files up to kLargeFileThreshold; a large file is checked without loading it
    // whole.
    std::optional<Bytes> bytes;
    // For a large file this is copied from the outbox record, so it is not yet proof of the stored
    // content.
    std::string digest;
    bool video = false;
};

// The registrations of a running attempt, released once.
class PortableFileAttempt::Registration {
public:
    // Enters the attempt in the sets that runPortableFileAttempt() tests, which keeps a second
    // attempt for the same file or peer out until release().
    Registration(PortableFileSending& sending, const std::string& uniqueId, const std::string& peer,
                 FileHistoryOperation& operation)
        : m_sending(sending), m_uniqueId(uniqueId), m_peer(peer), m_operation(&operation) {
        m_sending.service().attemptingFiles().insert(uniqueId);
        m_sending.files().attemptingPeers().insert(peer);
        m_sending.files().fileOperations().insert_or_assign(uniqueId, &operation);
        m_lease = m_sending.service().work().beginAttempt(uniqueId, peer);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { release(); }

    // Called by end() before a new pass starts, and again by the destructor, which covers the
    // paths where end() did not get that far. The flag makes the second call do nothing; otherwise
    // it could erase entries that a newer attempt has made meanwhile.
    void release() {
        if (m_released) return;
        m_released = true;
        auto& files = m_sending.files();
        files.board().remove(m_uniqueId);
        files.cancellations().erase(m_uniqueId);
        m_sending.service().attemptingFiles().erase(m_uniqueId);
        // The constructor overwrites an existing entry, so the one found may belong to another
        // operation; it is erased only if it still points to this one.
        const auto found = files.fileOperations().find(m_uniqueId);
        if (found != files.fileOperations().end() && found->second == m_operation) files.fileOperations().erase(found);
        files.attemptingPeers().erase(m_peer);
        if (m_lease) m_lease->end();
    }

private:
    PortableFileSending& m_sending;
    std::string m_uniqueId;
    std::string m_peer;
    FileHistoryOperation* m_operation;
    std::optional<MessageWorkTracker::AttemptLease> m_lease;
    bool m_released = false;
};

PortableFileAttempt::~PortableFileAttempt() = default;

// The cancellation entry is erased by Registration::release(), so a stop seen by one attempt does
// not carry over to the next.
bool PortableFileAttempt::stopped(const std::string& uniqueId) const {
    return m_sending.files().cancellations().contains(uniqueId);
}

QCoro::Task<Message> PortableFileAttempt::latest(Message message) {
    auto reading = m_sending.routines().latestFile(std::move(message));
    co_return co_await std::move(reading);
}

QCoro::Task<Message> PortableFileAttempt::fail(Message message) {
    auto failing = m_sending.texts().sender().failOutgoing(std::move(message));
    co_return co_await std::move(failing);
}

// Reads the record, applies edit to its members and writes the result back. Without a record it
// returns quietly and creates none.
QCoro::Task<void> PortableFileAttempt::editRecord(std::string uniqueId, std::function<void(ValueMap&)> edit) {
    auto& outbox = m_sending.texts().outbox();
    auto reading = outbox.record(uniqueId);
    const auto record = co_await std::move(reading);
    if (!record) co_return;
    auto writing = outbox.write(uniqueId, file_keys::edited(*record, edit));
    co_await std::move(writing);
}

// Attempts the listed files one after another, awaiting each before the next. The list is read
// once, so a file that becomes pending during the pass waits for a later one.
QCoro::Task<void> PortableFileAttempt::resumeFileTransfers(std::optional<std::string> peer) {
    auto& texts = m_sending.texts();
    auto listing = MessageRows(texts.database()).pendingPrivateFiles(texts.ownDeviceId(), std::move(peer));
    const auto pending = co_await std::move(listing);
    for (const auto& file : pending) {
        // Asked again for each file, as the service may close while the previous one is awaited.
        if (m_sending.closed()) co_return;
        if (m_sending.files().admittingFiles().contains(file.uniqueId)) continue;
        std::exception_ptr failure;
        try {
            auto attempting = attemptPortableFile(file);
            co_await std::move(attempting);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) continue;
        // An erasure stops every file; a failure of one file holds back
        // none of the others.
        bool erased = false;
        // Rethrown only to learn the type: any type other than FileHistoryErasedException lands in
        // the empty handler and is logged below.
        try {
            std::rethrow_exception(failure);
        } catch (const FileHistoryErasedException&) {
            erased = true;
        } catch (...) {
        }
        if (erased || m_sending.closed()) co_return;
        m_sending.log(LogLevel::warning,
                      "File attempt failed for " + file.uniqueId + " (" + errorTypeName(failure) + ")");
    }
}

// The lambda is no coroutine itself. It passes copies of message and options into the by-value
// parameters of runPortableFileAttempt(), so the running attempt does not depend on the lambda's
// captures staying alive.
QCoro::Task<Message> PortableFileAttempt::attemptPortableFile(Message message, Options options) {
    const std::string peer = message.toDeviceId;
    auto run = [this, message, options](FileHistoryOperation& operation) {
        return runPortableFileAttempt(message, operation, options);
    };
    auto running = m_sending.service().fileHistoryGate().run(peer, std::move(run));
    co_return co_await std::move(running);
}

// Guards and registers the attempt, runs the steps, sorts their failure and ends the attempt. When
// a guard turns the call away, the message comes back unchanged and is not marked failed.
QCoro::Task<Message> PortableFileAttempt::runPortableFileAttempt(Message message, FileHistoryOperation& operation,
                                                                 Options options) {
    const auto now = m_sending.now();
    const std::string uniqueId = message.uniqueId;
    const std::string peer = message.toDeviceId;
    auto& routines = m_sending.routines();
    const bool gesture = options.mayPrompt || options.userInitiated;
    const auto continuity = m_sending.texts().continuity().capture(peer);
    // From here to the Registration there is no suspension point, so no other coroutine on this
    // thread can register the same file or peer between test and entry. An await added in between
    // would open that gap.
    if (m_sending.closed() || !continuity() || m_sending.service().attemptingFiles().contains(uniqueId)) {
        co_return message;
    }
    // One file per peer at a time: while file A holds the peer, an attempt for file B returns
    // here, after handing a user's gesture to rememberFilePrompt().
    if (m_sending.files().attemptingPeers().contains(peer)) {
        if (gesture) routines.rememberFilePrompt(uniqueId, now);
        co_return message;
    }
    Registration registration(m_sending, uniqueId, peer, operation);
    routines.pruneFilePrompts(now);
    if (gesture) routines.rememberFilePrompt(uniqueId, now);

    // Initialised by position, so the order of the fields in Attempt has to match this list. The
    // options are moved away here, which is why gesture is worked out earlier.
    Attempt attempt{message, operation, std::move(options), now, uniqueId, peer, false, std::nullopt, false, nullptr};
    std::optional<Message> result;
    // A catch handler may not contain co_await, so the exception is kept here and then sorted,
    // handled and rethrown outside the handler.
    std::exception_ptr failure;
    try {
        auto stepping = steps(attempt);
        result = co_await std::move(stepping);
    } catch (...) {
        failure = std::current_exception();
    }
    // Taken before the handling below, which clears failure when it succeeds; end() still has to
    // know that the stream broke.
    const bool fromStream = failure != nullptr && attempt.inStream;
    if (failure) {
        Handling handling = Handling::none;
        try {
            std::rethrow_exception(failure);
        } catch (const FileReceiverBusy&) {
            handling = Handling::unavailable;
        } catch (const FastLaneDeferred&) {
            handling = Handling::unavailable;
        } catch (const FilePeerUnavailable&) {
            handling = Handling::unavailable;
        } catch (const PrivateTransferControlThrottled&) {
            handling = Handling::throttled;
        } catch (const LargeFileConsentPending&) {
            handling = Handling::consent;
        } catch (const DeferredFileExpired&) {
            handling = Handling::expired;
        } catch (...) {
        }
        // Handling::none leaves the failure for the caller. If the handling itself throws, its
        // exception replaces the first one.
        if (handling != Handling::none) {
            try {
                auto handled = handle(handling, attempt, failure);
                result = co_await std::move(handled);
                failure = nullptr;
            } catch (...) {
                failure = std::current_exception();
            }
        }
    }
    // Reached after success and failure alike, since both blocks above catch everything. The
    // rethrow waits until the lane is closed and the registrations are released.
    auto ending = end(attempt, fromStream, registration);
    co_await std::move(ending);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
}

// Turns a recognised failure into a stored state and returns the message to report. Throttling and
// consent break out of the switch and share the lines below it, which read the latest message and
// notify; the other cases return or throw on their own.
QCoro::Task<Message> PortableFileAttempt::handle(Handling handling, Attempt& attempt, std::exception_ptr error) {
    auto& texts = m_sending.texts();
    auto& schedule = m_sending.schedule();
    switch (handling) {
        case Handling::unavailable: {
            auto deferring = deferUnavailable(attempt);
            co_return co_await std::move(deferring);
        }
        case Handling::throttled: {
            // Copied out inside the handler, because the awaits that use it cannot stand there.
            std::chrono::milliseconds retryAfter{0};
            try {
                std::rethrow_exception(error);
            } catch (const PrivateTransferControlThrottled& throttled) {
                retryAfter = throttled.retryAfter();
            }
            auto restoring = restorePending(attempt);
            co_await std::move(restoring);
            auto deferring = schedule.deferFileControl(attempt.uniqueId, retryAfter);
            co_await std::move(deferring);
            // Keeps end() from replacing the deferral just made with an ordinary schedule and from
            // starting a pass at once.
            attempt.resumeAfter = false;
            break;
        }
        // steps() throws this before it stores a raised retry count, so setting the status back to
        // pending is enough. It erases the flag again once an answer no longer asks to wait.
        case Handling::consent: {
            attempt.operation.check();
            auto flagging = editRecord(attempt.uniqueId, [](ValueMap& members) {
                members.set(Value(file_keys::kFileAwaitingAcceptance), Value(true));
            });
            co_await std::move(flagging);
            auto marking = texts.repository().updateMessageStatus(attempt.uniqueId, MessageStatus::pending);
            co_await std::move(marking);
            auto deferring = schedule.deferFileAvailability(attempt.uniqueId);
            co_await std::move(deferring);
            break;
        }
        // The one handled failure that is final: the message is marked failed instead of going
        // back to pending.
        case Handling::expired: {
            attempt.operation.check();
            auto retiring = m_sending.transport().retireOutgoingProtectedFile(attempt.uniqueId);
            co_await std::move(retiring);
            auto failing = fail(attempt.message);
            co_return co_await std::move(failing);
        }
        case Handling::none: std::rethrow_exception(error);
    }
    auto reading = latest(attempt.message);
    Message current = co_await std::move(reading);
    m_sending.service().notifyMessageUpdated(current);
    co_return current;
}

// Takes back the count and status the attempt has written. Example: a stored count of 2 is raised
// to 3 before the send; when the receiver turns out to be busy, 2 is written back, so the next
// attempt is number 3 again.
QCoro::Task<void> PortableFileAttempt::restorePending(Attempt& attempt) {
    auto& texts = m_sending.texts();
    attempt.operation.check();
    // A deferral does not use up a retry: the count before the attempt.
    auto counting =
        MessageRows(texts.database())
            .updateRetryCount(attempt.uniqueId, attempt.savedRetryCount.value_or(attempt.message.retryCount));
    co_await std::move(counting);
    auto marking = texts.repository().updateMessageStatus(attempt.uniqueId, MessageStatus::pending);
    co_await std::move(marking);
}

// Used by handle() and also by steps() directly, when an absent peer has only been sent an offer.
// Clearing resumeAfter leaves the availability deferral as the schedule that counts.
QCoro::Task<Message> PortableFileAttempt::deferUnavailable(Attempt& attempt) {
    auto restoring = restorePending(attempt);
    co_await std::move(restoring);
    auto deferring = m_sending.schedule().deferFileAvailability(attempt.uniqueId);
    co_await std::move(deferring);
    attempt.resumeAfter = false;
    auto reading = latest(attempt.message);
    Message current = co_await std::move(reading);
    m_sending.service().notifyMessageUpdated(current);
    co_return current;
}

// Compares the stored attachment with the message and its outbox record; a mismatch throws. large
// must agree with the size limit, since it decides whether the file is read whole or only
// measured.
QCoro::Task<PortableFileAttempt::Checked> PortableFileAttempt::checkAttachment(const Message& message,
                                                                               const PrivateOutboxRecord& record,
                                                                               const Options& options, bool large) {
    auto& store = m_sending.attachments();
    const std::string path = message.filePath.value_or(std::string());
    // A missing size becomes -1, which no byte count equals, so such a message does not pass.
    const std::int64_t size = message.fileSize.value_or(-1);
    const auto prepared = file_keys::preparedHash(record);
    const auto prepareText = file_keys::text(record, file_keys::kPreparedFileHash);
    Checked checked;
    Bytes header;
    if (large) {
        auto measuring = store.length(path);
        const auto length = co_await std::move(measuring);
        // Only the length and the presence of a prepared hash are tested here. Hashing the whole
        // file is left to steps(), after the receiver has answered the offer.
        if (!prepared || length != size) throw StateError(kAttachmentChanged);
        checked.digest = *prepared;
        auto reading = store.readRange(path, 0, std::min(size, kFileSniffBytes));
        header = co_await std::move(reading);
    } else {
        Bytes bytes;
        if (options.initialBytes) {
            bytes = *options.initialBytes;
        } else {
            auto reading = store.read(path);
            bytes = co_await std::move(reading);
        }
        const auto length = static_cast<std::int64_t>(bytes.size());
        if (length != size || length > kLargeFileThreshold) throw StateError(kAttachmentChanged);
        // A digest from the caller counts only together with the caller's bytes; bytes read from
        // the store are hashed anew even if initialDigest is given.
        if (options.initialBytes && options.initialDigest) {
            checked.digest = *options.initialDigest;
        } else {
            auto hashing = PortableFileRoutines::attachmentDigest(bytes);
            checked.digest = co_await std::move(hashing);
        }
        header.assign(bytes.begin(), bytes.begin() + std::min<std::int64_t>(length, kFileSniffBytes));
        const std::string name = message.fileName.value_or(std::string());
        // With a prepared hash in the record, the bytes must match it. Without one the file passes
        // unless its name or first bytes make it an image, as nothing then shows that the image
        // was prepared.
        if ((prepareText && *prepareText != checked.digest) || (!prepareText && isImageAttachment(name, header))) {
            throw ImagePreparationException();
        }
        checked.bytes = std::move(bytes);
    }
    checked.video = isVideoAttachment(message.fileName.value_or(std::string()), header);
    if (checked.video) {
        // Three cases for a video: no entry in the record is refused, true is accepted, and false
        // is accepted only while contacts are not restricted.
        const auto safe = file_keys::boolean(record, file_keys::kPreparedVideoSafe);
        if (!safe || (m_sending.contactsRestricted() && !*safe)) throw VideoPreparationException();
    }
    co_return checked;
}

// An early return of latest() marks nothing as failed, while fail() gives the message up. The
// references into attempt stay valid because the caller's coroutine frame holds it until end() is
// done.
QCoro::Task<Message> PortableFileAttempt::steps(Attempt& attempt) {
    auto& texts = m_sending.texts();
    auto& routines = m_sending.routines();
    auto& board = m_sending.files().board();
    const auto& road = m_sending.road();
    auto transport = m_sending.transport();
    const std::string& uniqueId = attempt.uniqueId;
    const std::string& peer = attempt.peer;
    auto& operation = attempt.operation;

    // The stored state.
    auto chain = m_sending.service().storeChain().drained();
    co_await chain;
    auto reading = texts.repository().getMessageByUniqueId(uniqueId);
    const auto stored = co_await std::move(reading);
    if (!stored || stored->historyOnly || stored->isDelivered || stored->isRead) {
        co_return stored.value_or(attempt.message);
    }
    // Stands before the restart below, so a user's gesture does not revive a cancelled message,
    // whereas a failed one is set to pending and passes the later test for failed.
    if (stored->status == MessageStatus::cancelled) co_return co_await latest(attempt.message);
    Message current = *stored;
    if (attempt.options.userInitiated) {
        auto restarting = texts.outbox().restart(uniqueId);
        co_await std::move(restarting);
        auto counting = MessageRows(texts.database()).updateRetryCount(uniqueId, 0);
        co_await std::move(counting);
        auto marking = texts.repository().updateMessageStatus(uniqueId, MessageStatus::pending);
        co_await std::move(marking);
        // The local copy has to follow the writes above, as the tests below read current and not
        // the database.
        current = withStatus(current, MessageStatus::pending, 0);
    }
    if (current.status == MessageStatus::failed) co_return co_await latest(current);
    attempt.savedRetryCount = current.retryCount;

    // Permission and retry limits.
    if (!texts.sender().outgoingMetadataPermitted(current)) co_return co_await fail(current);
    auto recording = texts.outbox().record(uniqueId);
    const auto record = co_await std::move(recording);
    if (!record) co_return co_await latest(current);
    if (!texts.outbox().withinLifetime(current, record)) co_return co_await fail(current);
    const auto next = file_keys::time(*record, file_keys::kFileNextAttempt);
    bool fastLane = file_keys::flag(*record, file_keys::kFastLaneAttempt);
    // Too early, and no retry is counted. Example: with the next attempt due at second 30 and a
    // start at second 10, the call returns here, and a fast-lane file also arms its timer.
    if (next && *next > attempt.now) {
        if (fastLane) m_sending.schedule().armFileRetry(*next, attempt.now);
        co_return co_await latest(current);
    }
    const std::int64_t size = current.fileSize.value_or(0);
    // The file would need the fast lane while that is taken. Leaving here, before the count is
    // raised, means that waiting for a turn costs no retry.
    if (size > kSlowRouteLimit && !routines.hasFileRoute(peer, size) && transport.fastLaneBusy()) {
        co_return co_await latest(current);
    }
    // The limit applies only once a next attempt has been stored. With a limit of 5, a count of 4
    // still goes on and a count of 5 fails.
    if (next && current.retryCount >= (fastLane ? kFastLaneRetryLimit : kRetryLimit)) co_return co_await fail(current);

    // Reachability.
    if (!transport.hasConversationConsent(peer)) co_return co_await latest(current);
    const bool secureReady = transport.isSecureReady(peer);
    // Without a secure session the attempt goes on only if an offer can be made, and it ends right
    // after that offer.
    if (!secureReady) {
        auto asking = transport.canOfferProtectedFile(peer, uniqueId);
        if (!co_await std::move(asking)) co_return co_await latest(current);
    }
    const bool large = size > kLargeFileThreshold;
    if (large) {
        bool supported = false;
        // A peer that is not allowed is not asked and counts as not supporting large files, which
        // fails the message instead of deferring it.
        if (routines.filePeerAllowed(peer)) {
            auto ask = [transport, peer] { return transport.supportsLargeFileTransfers(peer); };
            auto asking = fileControl<bool>(ask);
            supported = co_await std::move(asking);
        }
        if (!supported) co_return co_await fail(current);
    }

    // The stored attachment against what was prepared.
    std::optional<Checked> checked;
    // A std::exception from the check is not passed on: checked stays empty and the message fails
    // below.
    try {
        auto checking = checkAttachment(current, *record, attempt.options, large);
        checked = co_await std::move(checking);
    } catch (const std::exception& error) {
        m_sending.log(LogLevel::warning, "File attachment check failed for " + uniqueId + ": " + error.what());
    }
    if (!checked) co_return co_await fail(current);

    // An absent peer gets a sealed offer and the file waits.
    operation.check();
    const std::string envelope = PortableFileRoutines::metadataEnvelope(current, checked->digest);
    const bool bulk = size > kSlowRouteLimit;
    if (!secureReady) {
        auto offering = routines.fileSend(operation, peer, envelope, FileSendFlags{.large = bulk, .offer = true});
        co_await std::move(offering);
        auto deferring = deferUnavailable(attempt);
        co_return co_await std::move(deferring);
    }

    // A large file needs the receiver's consent and a verified resume.
    bool resumeVerified = false;
    std::optional<FileChunkInventory> inventory;
    if (large) {
        auto offering = routines.fileSend(operation, peer, envelope, FileSendFlags{.large = true, .offer = true});
        co_await std::move(offering);
        auto asking = routines.fileInventory(operation, peer, uniqueId, size, checked->digest);
        auto answer = co_await std::move(asking);
        // An answer is required for a large file, whereas the lane branch below goes on without
        // one.
        if (!answer) throw LargeFileUnsupportedException();
        if (answer->failed()) co_return co_await routines.integrityFailure(current);
        if (answer->stopped()) {
            auto cancelling = road.cancelFile(uniqueId, false);
            co_await std::move(cancelling);
            co_return co_await latest(current);
        }
        if (answer->awaitingAcceptance()) {
            // The board entry lasts no longer than the attempt, since release() removes it; the
            // lasting mark is written to the outbox record by handle().
            board.setAwaitingAcceptance(uniqueId, true);
            throw LargeFileConsentPending();
        }
        board.setAwaitingAcceptance(uniqueId, false);
        auto clearing =
            editRecord(uniqueId, [](ValueMap& members) { members.erase(file_keys::kFileAwaitingAcceptance); });
        co_await std::move(clearing);
        // A digest from the caller that equals the record's spares reading the whole file again.
        // An empty initialDigest does not compare equal, so an attempt without one inspects the
        // stored copy for size and hash.
        bool verified = attempt.options.initialDigest == checked->digest;
        if (!verified) {
            bool inspected = false;
            try {
                auto inspecting = m_sending.attachments().inspect(current.filePath.value_or(std::string()));
                const auto facts = co_await std::move(inspecting);
                verified = facts.fileSize == size && facts.fileHash == checked->digest;
                inspected = true;
            } catch (const std::exception& error) {
                m_sending.log(LogLevel::warning, std::string("Large file inspection failed: ") + error.what());
            }
            // Comes before the failure is stored: if check() throws, the message is not marked
            // failed.
            if (!inspected) operation.check();
        }
        if (!verified) co_return co_await fail(current);
        resumeVerified = true;
        inventory = std::move(answer);
    }

    // The schedule of the next attempt, then the road.
    const std::int64_t retryNumber = next ? current.retryCount + 1 : current.retryCount;
    const bool needsLane = size > kSlowRouteLimit && !routines.hasFileRoute(peer, size);
    // Kept in the record so that later attempts are measured against kFastLaneRetryLimit and arm
    // the timer when they come too early.
    if (needsLane && !fastLane) {
        auto flagging = editRecord(
            uniqueId, [](ValueMap& members) { members.set(Value(file_keys::kFastLaneAttempt), Value(true)); });
        co_await std::move(flagging);
        fastLane = true;
    }
    // Schedule and count are stored ahead of the lane and the send, so an attempt that breaks off
    // later still counts unless restorePending() takes it back.
    auto scheduling = m_sending.schedule().scheduleFileAttempt(uniqueId, retryNumber);
    co_await std::move(scheduling);
    auto counting = MessageRows(texts.database()).updateRetryCount(uniqueId, retryNumber);
    co_await std::move(counting);

    if (needsLane) {
        // Set before the awaits of this branch, so end() can reschedule the file even if no lane
        // comes about.
        attempt.resumeAfter = true;
        board.begin(uniqueId, MessageStatus::sending, FileTransferPhase::connecting);
        board.setTempFilePath(uniqueId, current.filePath);
        m_sending.service().notifyMessageUpdated(current);
        bool leave = false;
        bool stoppedByReceiver = false;
        try {
            auto offering = routines.fileSend(operation, peer, envelope, FileSendFlags{.large = bulk, .offer = true});
            co_await std::move(offering);
            if (stopped(uniqueId) || m_sending.closed()) {
                leave = true;
            } else {
                // A large file has its inventory from above. For a smaller one a missing answer is
                // accepted, but an answer naming another size or hash is not.
                if (!resumeVerified) {
                    auto asking = routines.fileInventory(operation, peer, uniqueId, size, checked->digest);
                    auto answer = co_await std::move(asking);
                    if (answer && (answer->fileSize() != size || answer->fileHash() != checked->digest)) {
                        throw FormatError(kConflictingInventory);
                    }
                    stoppedByReceiver = answer && answer->stopped();
                    resumeVerified = true;
                    inventory = std::move(answer);
                }
                if (!stoppedByReceiver) {
                    const auto deadline = m_sending.files().gestureDeadlines().find(uniqueId);
                    // Depends on a stored gesture deadline that lies after the start of the
                    // attempt, not on the options of this call.
                    const bool promptAllowed =
                        deadline != m_sending.files().gestureDeadlines().end() && deadline->second > attempt.now;
                    auto opening = openFileLane(operation, peer, uniqueId, size, checked->digest, promptAllowed);
                    attempt.lease = co_await std::move(opening);
                    // A lease without a connection stays in attempt.lease all the same, so that
                    // end() closes it.
                    if (attempt.lease && transport.laneConnected(*attempt.lease)) {
                        board.setDirect(uniqueId, true);
                    } else {
                        leave = true;
                    }
                }
            }
        } catch (const FastLaneDeferred&) {
            // Passed on so that runPortableFileAttempt() can defer the file; the general handler
            // below would only log it and leave.
            throw;
        } catch (const PrivateTransferControlThrottled&) {
            throw;
        } catch (const std::exception& error) {
            operation.check();
            m_sending.log(LogLevel::warning, "File fast lane not opened for " + uniqueId + " (" +
                                                 errorTypeName(std::current_exception()) + "): " + error.what());
            leave = true;
        }
        if (stoppedByReceiver) {
            auto cancelling = road.cancelFile(uniqueId, false);
            co_await std::move(cancelling);
            co_return co_await latest(current);
        }
        if (leave) co_return co_await latest(current);
    }

    // The send.
    if (stopped(uniqueId) || m_sending.closed()) co_return co_await latest(current);
    auto marking = texts.repository().updateMessageStatus(uniqueId, MessageStatus::sending);
    co_await std::move(marking);
    if (fastLane && routines.hasFileRoute(peer, size)) {
        auto rebasing = editRecord(uniqueId, [retryNumber](ValueMap& members) {
            members.set(Value(file_keys::kFileFastRetryBase), Value(retryNumber));
            members.erase(file_keys::kFileAvailabilityRetries);
        });
        co_await std::move(rebasing);
    }
    Message sending = withStatus(current, MessageStatus::sending, retryNumber);
    // The bytes are part of the condition, so a recording too large to be loaded takes the
    // ordinary road.
    if (current.ptt && current.fileName == std::string(kTalkieName) && checked->bytes) {
        attempt.inStream = true;
        auto talking = road.transmitTalkieOpus(sending, *checked->bytes, checked->digest, operation);
        Message sent = co_await std::move(talking);
        attempt.inStream = false;
        co_return sent;
    }
    PortableFileTransmission transmission;
    transmission.message = std::move(sending);
    // Moves the bytes out of checked; the digest and the video flag are still read below.
    if (!large) transmission.bytes = std::move(checked->bytes);
    transmission.digest = checked->digest;
    transmission.resumeVerified = resumeVerified;
    transmission.inventory = std::move(inventory);
    // True for a video whose record says it is not safe, which checkAttachment() let through
    // because contacts were not restricted then.
    transmission.mediaPolicy = checked->video && !file_keys::flag(*record, file_keys::kPreparedVideoSafe);
    attempt.inStream = true;
    auto streaming = road.transmitPortableFile(std::move(transmission), operation);
    Message sent = co_await std::move(streaming);
    attempt.inStream = false;
    co_return sent;
}

// Builds the request for the lane and opens it through the operation. The step holds copies of its
// values, so it does not refer to this frame.
QCoro::Task<std::shared_ptr<FastLaneLease>> PortableFileAttempt::openFileLane(FileHistoryOperation& operation,
                                                                              std::string peer, std::string uniqueId,
                                                                              std::int64_t fileSize, std::string digest,
                                                                              bool promptAllowed) {
    FileLaneRequest request;
    request.userInitiated = promptAllowed;
    const auto& prompts = m_sending.files().networkPrompts();
    // Compared with the present time, not the start of the attempt, so a prompt that ran out in
    // the meantime is not passed on.
    if (const auto prompt = prompts.find(uniqueId); prompt != prompts.end() && prompt->second.until > m_sending.now()) {
        request.networkPromptId = prompt->second.id;
    }
    request.stillWanted = m_sending.routines().stillWanted(operation);
    // Captures the shared life object instead of this, and tests its owner, as the callback may
    // run after the owner is gone.
    request.onPreparationStarted = [life = m_sending.life(), uniqueId] {
        // A gesture allows one prompt.
        if (life->owner) life->owner->files().gestureDeadlines().erase(uniqueId);
    };
    auto transport = m_sending.transport();
    auto step = [transport, peer, uniqueId, fileSize, digest, request] {
        return transport.openFileFastLane(peer, uniqueId, fileSize, digest, request);
    };
    auto opening = operation.network(std::move(step));
    co_return co_await std::move(opening);
}

// Stop, lane and rescheduling each catch their own std::exception, so a failure in one of them
// does not keep the registrations from being released.
QCoro::Task<void> PortableFileAttempt::end(Attempt& attempt, bool errorFromStream, Registration& registration) {
    if (auto stop = m_sending.road().stopUnderWay(attempt.uniqueId)) {
        try {
            co_await *stop;
        } catch (const std::exception& error) {
            m_sending.log(LogLevel::debug, std::string("File stop ended with: ") + error.what());
        }
    }
    if (attempt.lease) {
        try {
            auto closing = attempt.lease->close();
            co_await closing;
        } catch (const std::exception& error) {
            m_sending.log(LogLevel::warning, std::string("File fast lane not closed: ") + error.what());
        }
    }
    const bool current = !m_sending.closed() && !attempt.operation.cancelled();
    // Only a message still pending is scheduled again, with its stored count unchanged. A failure
    // out of the stream skips this step but not the pass below.
    if (attempt.resumeAfter && !errorFromStream && current) {
        try {
            auto reading = m_sending.texts().repository().getMessageByUniqueId(attempt.uniqueId);
            const auto stored = co_await std::move(reading);
            if (stored && stored->status == MessageStatus::pending) {
                auto scheduling = m_sending.schedule().scheduleFileAttempt(attempt.uniqueId, stored->retryCount);
                co_await std::move(scheduling);
                m_sending.service().notifyMessageUpdated(*stored);
            }
        } catch (const std::exception& error) {
            m_sending.log(LogLevel::warning, std::string("File not rescheduled: ") + error.what());
        }
    }
    // Must come before the pass, which would otherwise find this file and its peer still taken and
    // turn away without an attempt.
    registration.release();
    // Asked anew, since the service may have closed or the operation been cancelled during the
    // awaits above.
    if (attempt.resumeAfter && !m_sending.closed() && !attempt.operation.cancelled()) {
        m_sending.startOwned("File transfers not resumed: ", [this] { return resumeFileTransfers(std::nullopt); });
    }
}

}  // namespace ulvox
