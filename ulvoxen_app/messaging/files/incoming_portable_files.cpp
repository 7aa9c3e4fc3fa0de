/*
 * Receives files that arrive in parts inside messages. Metadata saves a waiting message and an
 * incoming-file row, later parts are stored under that row or in the large file inbox, and a
 * complete file is committed, announced and acknowledged. Metadata and parts queue on a chain
 * keyed by the file's unique id, and batches that come close together share one commit. Files up
 * to kMaxMemoryTransferBytes are rebuilt by an in-memory assembler fed after the database write,
 * so stored chunks can restore it. The admission check is asked again between steps, because its
 * answer may change while a coroutine is suspended.
 */
#include "ulvoxen_app/messaging/files/incoming_portable_files.h"

#include <exception>
#include <regex>
#include <set>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/ordered_turn.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/disk_file_segment.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvox_protocol/portable_file_part.h"
#include "ulvoxen_app/kernel/platform/background_work.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/files/attachments/attachment_store.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/messaging/files/file_control_binding.h"
#include "ulvoxen_app/messaging/files/private_files.h"
#include "ulvoxen_app/messaging/files/private_file_frame.h"
#include "ulvoxen_app/messaging/files/private_file_control.h"
#include "ulvoxen_app/messaging/message_service_ports.h"
#include "ulvoxen_app/messaging/private_texts.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/files/transfer/incoming/incoming_file_message_cache.h"
#include "ulvoxen_app/files/transfer/incoming/large_file_inbox.h"
#include "ulvoxen_app/files/transfer/incoming/private_incoming_files.h"
#include "ulvoxen_app/links/nearby/nearby_connections.h"

namespace ulvox {

namespace {

constexpr const char* kConflictingIdentity = "Conflicting attachment identity";
constexpr const char* kConflictingContent = "Conflicting attachment content";
constexpr const char* kInvalidDigest = "Invalid attachment digest";
constexpr const char* kInvalidSize = "Invalid attachment size";
constexpr const char* kDiskConsent = "Disk transfer requires conversation consent";
constexpr const char* kNotPersisted = "Could not persist file metadata";
constexpr const char* kMetadataNotArrived = "Attachment metadata has not arrived";
constexpr const char* kInvalidRecipient = "Invalid attachment recipient";
constexpr const char* kMetadataUnavailable = "Attachment metadata unavailable";
constexpr const char* kProtectedMissing = "Protected file still has missing blocks";
constexpr const char* kSegmentsNeedRoute = "Disk segments require a fast route";

// Turns a refused check into MessageAdmissionCancelled, which ends the running operation at that
// point; steps already committed stay committed.
void ask(const AdmissionCheck& canAdmit) {
    if (!admits(canAdmit)) throw MessageAdmissionCancelled();
}

// Accepts exactly 64 lowercase hex digits. Uppercase digits are refused, so two spellings of one
// digest can't both pass and then compare as different text.
bool isDigest(const std::string& text) {
    static const std::regex digest("^[0-9a-f]{64}$");
    return std::regex_match(text, digest);
}

// An empty path counts as no file, just like a missing one.
bool hasFilePath(const Message& message) { return message.filePath && !message.filePath->empty(); }

}  // namespace

// The batches of one file and sender that wait for the same commit, each
// with the answer its caller awaits.
struct IncomingBatchGroupMember {
    // Kept beside the decoded chunks because the one-by-one path in applyBatchGroup hands the raw
    // payload to applyPortableChunk, which reads it again.
    ValueMap payload;
    // The batch as read when it came: it is decoded once.
    std::vector<IncomingFileChunk> chunks;
    // Each batch keeps its own check, so one that is no longer admitted drops out without failing
    // the others in the group.
    AdmissionCheck canAdmit;
    // Shares its state with the copy the caller awaits in receiveBatch: completing or failing it
    // here wakes that caller.
    SharedResult<void> outcome;
};

// The map in IncomingPortableFiles and the queued operation both hold the group by shared pointer,
// so it outlives its map entry until its turn on the chain has ended.
struct IncomingBatchGroup {
    using Member = IncomingBatchGroupMember;
    // Set by the batch that opens the group. A batch of the same file from another sender doesn't
    // join but opens a group of its own, so the sender checks made once for the group hold for its
    // members.
    std::string sender;
    std::vector<Member> members;
};

namespace {

// The turns of the loop a group waits before it closes. The second batch of
// a sender's wave comes through the socket a fraction of a millisecond after
// the first (about 0.2 ms over loopback): a few turns take it in, against a
// commit that costs a sync.
constexpr int kGroupingYields = 4;

// Closes the group to later batches (they open the next one) and hands over
// its members.
std::vector<IncomingBatchGroup::Member> closeBatchGroup(
    std::map<std::string, std::shared_ptr<IncomingBatchGroup>>& groups, const std::string& uniqueId,
    const std::shared_ptr<IncomingBatchGroup>& group) {
    // The map may by now hold a newer group for this id, or none after serializeFile erased it.
    // Comparing the pointers keeps a newer group open for its own batches.
    const auto open = groups.find(uniqueId);
    if (open != groups.end() && open->second == group) groups.erase(open);
    return std::exchange(group->members, {});
}

}  // namespace

// Without route functions no peer counts as fast, so applyLargePart refuses disk segments. The
// attachment store and cancelIncomingFile get no default and are tested where they are used.
void IncomingFilePorts::fillDefaults() {
    if (!hasFastRoute) hasFastRoute = [](const std::string&) { return false; };
    if (!hasDirectFastRoute) hasDirectFastRoute = [](const std::string&) { return false; };
    if (!deferredFileBound) deferredFileBound = [](std::string) -> QCoro::Task<bool> { co_return false; };
}

IncomingPortableFiles::IncomingPortableFiles(PrivateFiles& files, IncomingFilePorts ports)
    : m_files(files), m_ports(std::move(ports)) {
    m_ports.fillDefaults();
}

// Destroying the owned inbox and message cache needs their complete types, which the includes
// above provide.
IncomingPortableFiles::~IncomingPortableFiles() = default;

void IncomingPortableFiles::log(LogLevel level, const std::string& text) const {
    // Without a logging service the text is dropped; logging is never a reason for a reception to
    // fail.
    if (const auto& logging = m_files.service().dependencies().logging) logging->logger().log(level, text);
}

// Looked up anew on each call, so a missing database shows up as a StateError in the operation
// that needs it.
DatabaseService& IncomingPortableFiles::database() const {
    const auto& database = m_files.service().texts().collaborators().database;
    if (!database) throw StateError("Message history unavailable");
    return *database;
}

std::string IncomingPortableFiles::ownDeviceId() const { return m_files.service().texts().ownDeviceId(); }

// With no hook bound the answer is no, so files above the memory limit are refused until something
// grants permission.
bool IncomingPortableFiles::filePeerAllowed(const std::string& peer) const {
    const auto& allowed = m_files.service().texts().hooks().filePeerPermitted;
    return allowed && allowed(peer);
}

LargeFileInbox* IncomingPortableFiles::existingLargeInbox() const {
    // One inbox serves the whole file road: the file control's, when bound,
    // so that its acceptances and this side's receptions share one cache.
    if (const auto& shared = m_files.service().fileControl().collaborators().largeFileInbox) return shared.get();
    // Null until largeInbox() has created one; callers have to test the result.
    return m_largeInbox.get();
}

// Creates the inbox on first need and keeps it for later calls. The attachment store is required
// only for that creation, not when an inbox already exists.
LargeFileInbox& IncomingPortableFiles::largeInbox() {
    if (auto* existing = existingLargeInbox()) return *existing;
    if (!m_ports.attachments) throw StateError("Attachment store unavailable");
    m_largeInbox = createLargeFileInbox(database(), m_files.service().texts().collaborators().protocolNow,
                                        *m_ports.attachments, m_files);
    return *m_largeInbox;
}

QCoro::Task<void> IncomingPortableFiles::closeLargeInbox() {
    // The shared inbox closes with the file control's upkeep.
    if (!m_largeInbox) co_return;
    // Only an inbox created here is closed. The task is held in a local and then awaited, as
    // elsewhere in this code.
    auto closing = m_largeInbox->close();
    co_await std::move(closing);
}

// Built on first use. The first function loads a message from the repository, the second tells the
// cache whether the inbox has already validated this message's admission.
IncomingFileMessageCache& IncomingPortableFiles::diskMessages() {
    if (!m_diskMessages) {
        m_diskMessages = std::make_unique<IncomingFileMessageCache>(
            database(),
            [this](std::string uniqueId) -> QCoro::Task<std::optional<Message>> {
                const auto& repository = m_files.service().dependencies().repository;
                if (!repository) throw StateError("Message history unavailable");
                auto reading = repository->getMessageByUniqueId(std::move(uniqueId));
                co_return co_await std::move(reading);
            },
            [this](const Message& message) {
                // Asks for an existing inbox instead of calling largeInbox(): a mere question must
                // not create one, nor throw when there is no attachment store. No inbox means not
                // validated.
                LargeFileInbox* inbox = existingLargeInbox();
                return inbox != nullptr && inbox->hasValidatedAdmission(message);
            });
    }
    return *m_diskMessages;
}

// Removes only the in-memory copy. Chunks already stored stay in the database, and
// prepareSmallPart can build a new assembler from them.
void IncomingPortableFiles::dropAssembler(const std::string& uniqueId) { m_assemblers.erase(uniqueId); }

// Brings the assemblers in line with the database: holders lists the files that still own a slot,
// and the others give up their memory. With assemblers for A, B and C and holders {A, C}, only B
// is dropped.
void IncomingPortableFiles::dropAssemblersWithoutSlot(const std::set<std::string>& holders) {
    for (auto it = m_assemblers.begin(); it != m_assemblers.end();) {
        if (holders.contains(it->first)) {
            ++it;
            continue;
        }
        // The status has to be set before the erase, since the key passed here belongs to the
        // entry being removed. The file goes back to waiting rather than failing, because its
        // stored chunks remain.
        m_files.board().setStatus(it->first, MessageStatus::waitingForFile);
        it = m_assemblers.erase(it);
    }
}

// Lets callers tell a late message for a stopped file, which they drop quietly, from one that
// needs handling or an error.
QCoro::Task<bool> IncomingPortableFiles::wasStopped(std::string uniqueId, std::string sender) {
    PrivateIncomingFiles rows(database());
    auto asking = rows.wasIncomingFileStopped(std::move(uniqueId), std::move(sender),
                                              m_files.service().texts().collaborators().protocolNow());
    co_return co_await std::move(asking);
}

// Queues an operation behind the earlier ones of the same file and returns when it has run. An
// operation must not await this for its own file: it would wait for a turn that can't come before
// it ends.
QCoro::Task<void> IncomingPortableFiles::serializeFile(std::string uniqueId,
                                                       std::function<QCoro::Task<void>()> operation) {
    // Refused before the id becomes a key of the chains, so an empty or overlong id leaves no
    // entry behind.
    if (uniqueId.empty() || uniqueId.size() > PortableFilePart::kMaxUniqueIdLength) {
        throw FormatError(PortableFilePart::kInvalidIdentifier);
    }
    // A batch that arrives after this operation must not join a group queued
    // before it: the file's parts apply in the order they came.
    m_batchGroups.erase(uniqueId);
    auto queued = m_files.fileChains().run(uniqueId, std::move(operation));
    co_await queued;
}

QCoro::Task<void> IncomingPortableFiles::handleFileMetadata(std::string sender, Message message,
                                                            AdmissionCheck canAdmit) {
    // Copied first, because the message is moved into the closure below while the id is still
    // needed to choose the chain.
    const auto uniqueId = message.uniqueId;
    auto handle = [this, sender = std::move(sender), message = std::move(message),
                   canAdmit = std::move(canAdmit)]() -> QCoro::Task<void> {
        // Asked inside the file's turn, not before queueing, so the answer takes account of what
        // earlier operations of this file did.
        auto bound = m_ports.deferredFileBound(message.uniqueId);
        if (co_await std::move(bound)) throw MessageAdmissionCancelled();
        auto applying = applyFileMetadata(sender, message, canAdmit);
        co_await std::move(applying);
    };
    auto queued = serializeFile(uniqueId, std::move(handle));
    co_await std::move(queued);
}

// Applies one offer, first or repeated. The order matters: checks against the stored message come
// first, then the save, then publication, then the rows that later parts depend on. It doesn't
// queue itself or ask deferredFileBound; handleFileMetadata does both before calling it.
QCoro::Task<void> IncomingPortableFiles::applyFileMetadata(std::string sender, Message message, AdmissionCheck canAdmit,
                                                           std::optional<DeferredApplicationAdmission> deferred) {
    ask(canAdmit);
    {
        // An offer of a file that was stopped is dropped without error, before anything is saved,
        // so it can't bring the file back.
        auto stopped = wasStopped(message.uniqueId, sender);
        if (co_await std::move(stopped)) co_return;
    }
    log(LogLevel::debug,
        "Received file metadata from " + sender + " for file " + message.fileName.value_or(std::string()));

    auto& service = m_files.service();
    const auto& repository = service.dependencies().repository;
    if (!repository) throw StateError("Message history unavailable");
    std::optional<Message> stored;
    {
        auto reading = repository->getMessageByUniqueId(message.uniqueId);
        stored = co_await std::move(reading);
    }
    ask(canAdmit);
    // A known id is either a repeat of the same offer or a conflict. Sender and recipient are
    // compared before the content, so a different peer can't take over another's file by reusing
    // its id.
    if (stored) {
        if (stored->fromDeviceId != sender || stored->toDeviceId != ownDeviceId()) {
            throw StateError(kConflictingIdentity);
        }
        // A cancelled file stays cancelled; a repeated offer doesn't revive it.
        if (stored->status == MessageStatus::cancelled) co_return;
        // Hashes conflict only when both sides have one. A stored message without a hash accepts a
        // repeat that brings one, while a different size, name or voice flag is refused in either
        // case.
        if (stored->fileSize != message.fileSize || stored->fileName != message.fileName ||
            stored->ptt != message.ptt ||
            (stored->fileHash && message.fileHash && *stored->fileHash != *message.fileHash)) {
            throw FormatError(kConflictingContent);
        }
    }
    if (message.fileHash && !isDigest(*message.fileHash)) throw FormatError(kInvalidDigest);
    // The file is already here, so the repeat only triggers another acknowledgement; nothing is
    // saved or published a second time.
    if (stored && hasFilePath(*stored)) {
        auto acknowledging = service.texts().hooks().sendDeliveredAck(*stored);
        co_await std::move(acknowledging);
        co_return;
    }
    // On a secure transport the size is mandatory and has to lie between 0 and
    // kMaxAttachmentBytes. Otherwise a missing size passes and counts as 0 below.
    const bool secure = service.dependencies().transport()->usesSecureTransport(sender);
    if (secure && (!message.fileSize || *message.fileSize < 0 || *message.fileSize > kMaxAttachmentBytes)) {
        throw FormatError(kInvalidSize);
    }
    const auto size = message.fileSize.value_or(0);
    const bool large = size > kMaxMemoryTransferBytes;
    if (large) {
        // A file above the memory limit needs its digest up front and permission for this sender.
        // Both are checked before the board or the database is touched.
        if (!message.fileHash || !filePeerAllowed(sender)) throw FormatError(kDiskConsent);
        // A large file that already failed its integrity check is not restarted by a repeat of the
        // same offer; the call returns quietly and the failed status stays.
        if (stored && stored->status == MessageStatus::failed && m_files.board().integrityFailed(message.uniqueId)) {
            co_return;
        }
    }

    auto& board = m_files.board();
    // Begins an entry only when there is none, so a repeated offer doesn't reset the progress of a
    // transfer under way.
    if (!board.find(message.uniqueId)) board.begin(message.uniqueId, MessageStatus::waitingForFile);
    // A file small enough for inline assembly shows as sending at once, as does any size over a
    // fast route. A bigger file without such a route shows as connecting.
    board.setPhase(message.uniqueId, size <= kInlineAssemblyBytes || m_ports.hasFastRoute(sender)
                                         ? FileTransferPhase::sending
                                         : FileTransferPhase::connecting);

    // The sender's own status and sent flag don't describe this side, so a copy with local values
    // is saved and published while the received message stays unchanged.
    Message waiting = message;
    waiting.status = MessageStatus::waitingForFile;
    waiting.sent = false;
    std::optional<std::int64_t> rowId;
    {
        auto saving = repository->saveMessage(waiting, canAdmit, deferred);
        rowId = co_await std::move(saving);
    }
    // Without a row id there is nothing later parts could refer to, so the offer fails before
    // anyone is told about it.
    if (!rowId) throw StateError(kNotPersisted);
    waiting.id = rowId;
    ask(canAdmit);
    // Runs after the message is saved and before it is published, so the deferred work is finished
    // by the time listeners see the message.
    if (deferred && deferred->afterCommit) {
        auto finishing = deferred->afterCommit();
        co_await std::move(finishing);
    }
    ask(canAdmit);
    service.publishIncoming(waiting);
    // Without a secure transport the offer ends here: no incoming-file row is created, and
    // prepareSmallPart would refuse parts for it.
    if (!secure) co_return;

    try {
        PrivateIncomingFiles rows(database());
        // Creates the row that prepareSmallPart and applyLargePart look up; it holds the sender,
        // size and hash that parts are checked against.
        auto beginning = rows.beginIncomingFile(message.uniqueId, sender, size, message.fileHash);
        co_await std::move(beginning);
    } catch (const IncomingFileCapacityReached&) {
        // A small file's chunks are refused until it is offered again.
        if (large) throw;
        co_return;
    }
    ask(canAdmit);
    // Comes last, so the inbox is offered a file only once its message and its row exist.
    if (large) {
        auto offering = largeInbox().offer(waiting);
        co_await std::move(offering);
        ask(canAdmit);
    }
}

// Batches take the grouped path, while single chunks and the closing part are queued as operations
// of their own. Through serializeFile those also end the open group, so a later batch can't slip
// in ahead of them.
QCoro::Task<void> IncomingPortableFiles::receivePortableChunk(std::string sender, ValueMap payload,
                                                              AdmissionCheck canAdmit) {
    auto uniqueId = PortableFilePart::readUniqueId(payload);
    if (payload.contains("chunks")) {
        // The session's next packet may start once this batch has its place
        // in its file's order (every other part keeps the strict order).
        OrderedTurn turn = OrderedTurn::claim();
        // A malformed batch is refused before it joins anything.
        std::vector<IncomingFileChunk> chunks;
        for (auto& chunk : PortableFilePart::read(payload).chunks) {
            chunks.push_back({std::move(chunk.bytes), chunk.offset});
        }
        auto joining = receiveBatch(std::move(uniqueId), std::move(sender), std::move(payload), std::move(chunks),
                                    std::move(canAdmit), std::move(turn));
        co_await std::move(joining);
        co_return;
    }
    auto apply = [this, sender = std::move(sender), payload = std::move(payload),
                  canAdmit = std::move(canAdmit)]() -> QCoro::Task<void> {
        auto applying = applyPortableChunk(sender, payload, canAdmit);
        co_await std::move(applying);
    };
    auto queued = serializeFile(std::move(uniqueId), std::move(apply));
    co_await std::move(queued);
}

// Joins the open group of the file or opens a new one, then waits for this batch's own outcome.
// Nothing is awaited before the batch has its place, so two batches can't both decide to open a
// group on the same stale view of the map.
QCoro::Task<void> IncomingPortableFiles::receiveBatch(std::string uniqueId, std::string sender, ValueMap payload,
                                                      std::vector<IncomingFileChunk> chunks,
                                                      AdmissionCheck canAdmit, OrderedTurn turn) {
    SharedResult<void> outcome;
    auto open = m_batchGroups.find(uniqueId);
    // When the group is full or belongs to another sender, the new group takes its place in the
    // map. The old one is already queued and keeps its earlier turn. With a limit of N, batch N+1
    // opens the second group.
    if (open != m_batchGroups.end() && open->second->sender == sender &&
        open->second->members.size() < kMaxGroupedBatches) {
        open->second->members.push_back({std::move(payload), std::move(chunks), std::move(canAdmit), outcome});
        // Its group applies its batches in the order they joined, after
        // every earlier operation of the file: its place is fixed.
        turn.settle();
        co_await outcome;
        co_return;
    }
    auto group = std::make_shared<IncomingBatchGroup>();
    group->sender = sender;
    group->members.push_back({std::move(payload), std::move(chunks), std::move(canAdmit), outcome});
    // Registered before the operation is queued, so the group can be found by later batches from
    // the moment it has a place on the chain.
    m_batchGroups[uniqueId] = group;
    auto apply = [this, uniqueId, group]() -> QCoro::Task<void> {
        auto applying = applyBatchGroup(uniqueId, group);
        co_await std::move(applying);
    };
    // Goes to the chain directly: serializeFile would erase the group that was just registered,
    // and no later batch could join it.
    auto queued = m_files.fileChains().run(uniqueId, std::move(apply));
    turn.settle();
    std::exception_ptr refused;
    try {
        co_await queued;
    } catch (...) {
        refused = std::current_exception();
    }
    if (refused) {
        // The chain never ran the group (it is closed): none of its batches
        // was stored.
        closeBatchGroup(m_batchGroups, uniqueId, group);
        for (auto& member : group->members) member.outcome.fail(refused);
    }
    co_await outcome;
}

// Works in three stages: look up the message and its assembler while the group is open, close the
// group, then either commit its batches together or apply them one at a time. The lookup never
// fails a batch by itself; whatever goes wrong there leads to the one-at-a-time path.
QCoro::Task<void> IncomingPortableFiles::applyBatchGroup(std::string uniqueId,
                                                         std::shared_ptr<IncomingBatchGroup> group) {
    const auto sender = group->sender;
    // Until its commit starts the group stays open: the batches that come
    // meanwhile (the rest of the sender's wave) go into the same commit.
    std::optional<Message> message;
    std::shared_ptr<FileAssembler> assembler;
    // A file whose assembly is held already has its row and slot checked by
    // the commit itself; the first batch (or the first after a restart)
    // reads them, and the stored chunks, before.
    bool claimInCommit = false;
    try {
        // A copy: the members grow while this waits.
        const auto firstAdmission = group->members.front().canAdmit;
        auto bound = m_ports.deferredFileBound(uniqueId);
        const bool deferredOwned = co_await std::move(bound);
        // A refused first batch must not decide for the rest, so no exception is thrown here. With
        // the message left empty, each member is judged by its own check further down.
        if (!deferredOwned && admits(firstAdmission)) {
            auto reading = diskMessages().readMessage(uniqueId);
            message = co_await std::move(reading);
        }
        // The shared commit is only for an unfinished small file between the right two devices.
        // Clearing the message sends other cases, such as a cancelled or already stored file, to
        // applyPortableChunk, which has an answer for each.
        if (message && (message->fromDeviceId != sender || message->toDeviceId != ownDeviceId() ||
                        message->messageType != MessageType::file || message->status == MessageStatus::cancelled ||
                        hasFilePath(*message) || message->fileSize.value_or(0) > kMaxMemoryTransferBytes)) {
            message.reset();
        }
        if (message && !group->members.empty()) {
            const auto held = m_assemblers.find(uniqueId);
            // An assembler in memory means the row was read earlier, so the slot can be claimed
            // within the commit and two database steps are saved. Otherwise prepareSmallPart reads
            // the row, reserves the slot and loads the chunks.
            if (held != m_assemblers.end()) {
                assembler = held->second;
                claimInCommit = true;
            } else {
                auto preparing = prepareSmallPart(*message, sender);
                assembler = co_await std::move(preparing);
            }
        }
        for (int turn = 0; message && turn < kGroupingYields; ++turn) {
            // The reads may all have been answered at once: the rest of the
            // sender's wave, on its way through the socket, joins before the
            // group closes.
            auto yielding = yieldToEventLoop();
            co_await std::move(yielding);
        }
    } catch (...) {
        // The error isn't passed on from here. The members are applied singly below, and an error
        // that persists is then met and reported for each of them.
        message.reset();
    }
    // From here on the set of batches is fixed; a batch that arrives during the commit starts the
    // next group.
    auto members = closeBatchGroup(m_batchGroups, uniqueId, group);
    if (!message || !assembler) {
        // Anything but a small file that still lacks chunks takes the path
        // of a single batch, one by one, with its own answers and errors.
        for (auto& member : members) {
            // The try sits inside the loop so that one failing batch doesn't keep the next from
            // being applied and answered.
            try {
                auto applying = applyPortableChunk(sender, member.payload, member.canAdmit);
                co_await std::move(applying);
                member.outcome.complete();
            } catch (...) {
                member.outcome.fail(std::current_exception());
            }
        }
        co_return;
    }

    try {
        // The members are passed by reference and live in this coroutine's frame, which stays in
        // place until the await ends.
        auto storing =
            storeBatchGroup(std::move(*message), uniqueId, sender, std::move(assembler), claimInCommit, members);
        co_await std::move(storing);
    } catch (...) {
        // No member stays unanswered; those answered already keep their answer.
        for (auto& member : members) member.outcome.fail(std::current_exception());
    }
}

// Stores the admitted batches in one commit, then feeds the assembler and finishes the file if it
// is complete. Exceptions that leave this function are turned into answers by applyBatchGroup.
QCoro::Task<void> IncomingPortableFiles::storeBatchGroup(Message message, std::string uniqueId, std::string sender,
                                                         std::shared_ptr<FileAssembler> assembler, bool claimInCommit,
                                                         std::vector<IncomingBatchGroupMember>& members) {
    std::vector<std::vector<IncomingFileChunk>> batches;
    // Maps a position in batches back to its member, since refused members leave gaps. With three
    // members and the second refused, admitted is {0, 2}, so the outcome at index 1 belongs to
    // member 2.
    std::vector<std::size_t> admitted;
    for (std::size_t index = 0; index < members.size(); ++index) {
        if (!admits(members[index].canAdmit)) {
            members[index].outcome.fail(std::make_exception_ptr(MessageAdmissionCancelled()));
            continue;
        }
        batches.push_back(std::move(members[index].chunks));
        admitted.push_back(index);
    }
    if (admitted.empty()) co_return;

    // One commit for the whole group; a failed commit fails every batch of
    // it, as nothing of it was stored.
    PrivateIncomingFiles rows(database());
    PrivateIncomingFiles::ChunkBatchesStored written;
    {
        auto storing = rows.storeIncomingChunkBatches(uniqueId, sender, batches, claimInCommit);
        written = co_await std::move(storing);
    }
    // The incoming-file row is gone, for instance after a cancellation, so no batch of the group
    // has anywhere to go and the exception fails them all.
    if (!written.rowFound) throw StateError(kMetadataUnavailable);
    ++m_chunkCommits;
    const auto& outcomes = written.outcomes;
    // The claim may have taken slots from other files, whose assemblers are released here. The
    // assembler in use stays alive through the shared pointer this function holds.
    if (claimInCommit) dropAssemblersWithoutSlot(written.holders);

    std::vector<std::size_t> stored;
    for (std::size_t index = 0; index < batches.size(); ++index) {
        auto& member = members[admitted[index]];
        // Outcomes run parallel to batches. A null entry means the batch was stored; otherwise it
        // holds the exception for that batch alone, and its chunks must not reach the assembler.
        if (outcomes[index]) {
            member.outcome.fail(outcomes[index]);
            continue;
        }
        // Memory follows the commit, never the reverse: an assembler ahead of the database would
        // count bytes that a restart loses.
        for (const auto& chunk : batches[index]) assembler->add(chunk.offset, chunk.bytes);
        stored.push_back(admitted[index]);
    }
    if (stored.empty()) co_return;
    std::exception_ptr failure;
    try {
        // The group finishes once, however many batches it stored, under the check of the last
        // stored one. The null argument marks a file without a protected part.
        auto finishing =
            finishSmallPart(std::move(message), sender, assembler, members[stored.back()].canAdmit, nullptr);
        co_await std::move(finishing);
    } catch (...) {
        // Kept and handed out below: if finishing fails, for example on a digest mismatch, each
        // stored batch gets that failure and not just the last.
        failure = std::current_exception();
    }
    // Every batch of the group is answered only now, after the commit that
    // holds it and what it completed.
    for (const auto index : stored) {
        if (failure) {
            members[index].outcome.fail(failure);
        } else {
            members[index].outcome.complete();
        }
    }
}

// Applies a single part, from the chain or from the one-at-a-time path of a group. It settles the
// cases that need no storage first and then picks the small or the large path by the size in the
// message.
QCoro::Task<void> IncomingPortableFiles::applyPortableChunk(std::string sender, ValueMap payload,
                                                            AdmissionCheck canAdmit,
                                                            std::shared_ptr<ProtectedIncomingFile> protectedFile) {
    ask(canAdmit);
    const auto uniqueId = PortableFilePart::readUniqueId(payload);
    // A malformed batch is refused before anything is looked up.
    if (payload.contains("chunks")) PortableFilePart::read(payload);
    // A caller that brings a protected file skips this question; an ordinary part is refused while
    // the file is bound to deferred handling.
    if (!protectedFile) {
        auto bound = m_ports.deferredFileBound(uniqueId);
        if (co_await std::move(bound)) throw MessageAdmissionCancelled();
    }
    std::optional<Message> message;
    {
        auto reading = diskMessages().readMessage(uniqueId);
        message = co_await std::move(reading);
    }
    ask(canAdmit);
    if (!message) {
        // No message has two causes. Parts of a stopped file are dropped quietly, while parts that
        // overtook their metadata raise an error.
        auto stopped = wasStopped(uniqueId, sender);
        if (co_await std::move(stopped)) co_return;
        throw StateError(kMetadataNotArrived);
    }
    if (message->fromDeviceId != sender || message->toDeviceId != ownDeviceId() ||
        message->messageType != MessageType::file) {
        throw StateError(kInvalidRecipient);
    }
    if (message->status == MessageStatus::cancelled) co_return;
    if (hasFilePath(*message)) {
        // The file is complete already. Repeated chunks are ignored, and only a repeated closing
        // part is acknowledged again, so a resent file yields one acknowledgement instead of one
        // per chunk.
        if (payload.get("done").isTrue()) {
            auto acknowledging = m_files.service().texts().hooks().sendDeliveredAck(*message);
            co_await std::move(acknowledging);
        }
        co_return;
    }
    // A missing size counts as 0 and takes the small path; a size of exactly
    // kMaxMemoryTransferBytes does too.
    if (message->fileSize.value_or(0) <= kMaxMemoryTransferBytes) {
        auto applying = applySmallPart(std::move(*message), std::move(sender), std::move(payload), std::move(canAdmit),
                                       std::move(protectedFile));
        co_await std::move(applying);
    } else {
        auto applying = applyLargePart(std::move(*message), std::move(sender), std::move(payload), std::move(canAdmit),
                                       std::move(protectedFile));
        co_await std::move(applying);
    }
}

// Returns the assembler of a small file, made from the stored chunks if none is in memory. That is
// how a reception goes on after a restart or after its assembler was dropped.
QCoro::Task<std::shared_ptr<FileAssembler>> IncomingPortableFiles::prepareSmallPart(Message message,
                                                                                     std::string sender) {
    const auto uniqueId = message.uniqueId;
    PrivateIncomingFiles rows(database());
    std::optional<IncomingFileRow> row;
    {
        auto reading = rows.incomingFile(uniqueId);
        row = co_await std::move(reading);
    }
    // A row of another sender is treated like a missing one, before a slot is reserved for it.
    if (!row || row->sender != sender) throw StateError(kMetadataUnavailable);

    std::set<std::string> holders;
    {
        // Reserved before the assembler count is tested: files that lose their slot free their
        // assemblers first, which may make the room this one needs.
        auto reserving = rows.reserveIncomingFileSlot(uniqueId, sender);
        holders = co_await std::move(reserving);
    }
    dropAssemblersWithoutSlot(holders);

    auto assembler = m_assemblers.contains(uniqueId) ? m_assemblers.at(uniqueId) : nullptr;
    if (!assembler) {
        if (m_assemblers.size() >= kMaxAssemblers) throw IncomingFileCapacityReached();
        // Sized by the stored row, so the assembler and the chunks loaded below refer to the same
        // recorded length.
        auto created = std::make_shared<FileAssembler>(row->size);
        std::vector<IncomingChunkRow> chunks;
        {
            auto reading = rows.incomingChunks(uniqueId);
            chunks = co_await std::move(reading);
        }
        for (const auto& chunk : chunks) created->add(chunk.offset, chunk.bytes);
        // If the digest came with the metadata or an earlier closing part, the restored assembler
        // can finish as soon as the bytes are complete.
        if (row->hash) created->setHash(*row->hash);
        // Another part may have made one while the chunks were read.
        if (m_assemblers.size() >= kMaxAssemblers && !m_assemblers.contains(uniqueId)) {
            throw IncomingFileCapacityReached();
        }
        // Keeps an assembler that was inserted during the read and discards the new one, so two
        // callers never feed separate copies of the same file.
        assembler = m_assemblers.try_emplace(uniqueId, std::move(created)).first->second;
    }
    co_return assembler;
}

// Writes the part to the database first and mirrors it in the assembler after that, in each of the
// three cases. If the write throws, the assembler is unchanged and the part can come again.
QCoro::Task<void> IncomingPortableFiles::applySmallPart(Message message, std::string sender, ValueMap payload,
                                                        AdmissionCheck canAdmit,
                                                        std::shared_ptr<ProtectedIncomingFile> protectedFile) {
    const auto uniqueId = message.uniqueId;
    std::shared_ptr<FileAssembler> assembler;
    {
        auto preparing = prepareSmallPart(message, sender);
        assembler = co_await std::move(preparing);
    }
    PrivateIncomingFiles rows(database());
    ask(canAdmit);
    const auto part = PortableFilePart::read(payload);
    switch (part.kind) {
        case PortableFilePart::Kind::done: {
            // The closing part carries only the digest. Storing it lets a restored assembler know
            // it too, should chunks still be missing at this point.
            auto storing = rows.persistIncomingChunk(uniqueId, sender, canAdmit, IncomingChunkWrite{{}, part.hash, {}});
            co_await std::move(storing);
            ++m_chunkCommits;
            assembler->setHash(part.hash);
            break;
        }
        case PortableFilePart::Kind::chunk: {
            const auto& chunk = part.chunks.front();
            auto storing = rows.persistIncomingChunk(uniqueId, sender, canAdmit,
                                                     IncomingChunkWrite{chunk.bytes, std::nullopt, chunk.offset});
            co_await std::move(storing);
            ++m_chunkCommits;
            assembler->add(chunk.offset, chunk.bytes);
            break;
        }
        case PortableFilePart::Kind::batch: {
            std::vector<IncomingFileChunk> chunks;
            for (const auto& chunk : part.chunks) chunks.push_back({chunk.bytes, chunk.offset});
            // Nothing suspends between the ask above and this call, so the batch is written under
            // an answer that is still current.
            auto storing = rows.persistIncomingChunks(uniqueId, sender, chunks);
            co_await std::move(storing);
            ++m_chunkCommits;
            for (const auto& chunk : part.chunks) assembler->add(chunk.offset, chunk.bytes);
            break;
        }
    }

    auto finishing = finishSmallPart(std::move(message), std::move(sender), std::move(assembler), std::move(canAdmit),
                                     std::move(protectedFile));
    co_await std::move(finishing);
}

// Runs after each stored part or group and usually ends early. The file is finished only when all
// bytes are there, the digest is known and, for a protected file, its final digest has been given.
QCoro::Task<void> IncomingPortableFiles::finishSmallPart(Message message, std::string sender,
                                                         std::shared_ptr<FileAssembler> assembler,
                                                         AdmissionCheck canAdmit,
                                                         std::shared_ptr<ProtectedIncomingFile> protectedFile) {
    const auto uniqueId = message.uniqueId;
    PrivateIncomingFiles rows(database());
    auto& board = m_files.board();
    // An empty file counts as complete, which also avoids dividing by zero. Otherwise 50,000
    // received bytes of 200,000 give 0.25.
    const auto progress = assembler->size() == 0 ? 1.0
                                                 : static_cast<double>(assembler->receivedBytes()) /
                                                       static_cast<double>(assembler->size());
    // Updates an entry that exists but doesn't create one, so a transfer already taken off the
    // board doesn't reappear.
    if (board.find(uniqueId)) {
        board.setStatus(uniqueId, MessageStatus::downloading);
        board.setPhase(uniqueId, FileTransferPhase::sending);
        board.setProgress(uniqueId, progress);
    }

    ask(canAdmit);
    const bool whole = assembler->receivedBytes() == assembler->size();
    const bool finalGiven = !protectedFile || protectedFile->finalDigest.has_value();
    if (!whole) {
        // A final digest on a protected file says that no more parts follow, so a gap is an error.
        // An ordinary file with a gap just waits for the next part.
        if (protectedFile && protectedFile->finalDigest) throw StateError(kProtectedMissing);
        co_return;
    }
    // All bytes are present but a digest is outstanding; the part that brings it runs this method
    // again and finishes the file.
    if (!assembler->hash() || !finalGiven) co_return;

    const auto expected = *assembler->hash();
    Bytes bytes;
    // The exception is kept for later because the cleanup has to co_await, which C++ doesn't allow
    // inside a catch handler.
    std::exception_ptr corrupted;
    try {
        // Small files are assembled on the spot, bigger ones on a worker so that the event loop
        // stays responsive.
        if (assembler->size() <= kInlineAssemblyBytes) {
            bytes = assembler->finish();
        } else {
            // The worker owns a reference, so dropping the assembler meanwhile
            // cannot pull the buffer from under it.
            auto assembling = runInBackgroundFor("file assembly", [assembler] { return assembler->finish(); });
            bytes = co_await std::move(assembling);
        }
    } catch (const FormatError&) {
        corrupted = std::current_exception();
    }
    if (corrupted) {
        // Rows and assembler have to go together. If either stayed, the damaged bytes would still
        // count as received and a new transmission could not replace them.
        auto discarding = rows.discardIncomingChunks(uniqueId, sender, expected);
        co_await std::move(discarding);
        dropAssembler(uniqueId);
        board.setProgress(uniqueId, 0.0);
        std::rethrow_exception(corrupted);
    }

    // The assembly may have run on a worker meanwhile, so the check is repeated before anything is
    // written to the attachment store.
    ask(canAdmit);
    if (!m_ports.attachments) throw StateError("Attachment store unavailable");
    std::string path;
    {
        // The file is written first and its path committed afterwards, so the message never points
        // to a path the store hasn't returned yet.
        auto storing = m_ports.attachments->store(uniqueId, message.fileName.value_or("file"), std::move(bytes));
        path = co_await std::move(storing);
    }
    auto committing = commitFile(message, path, canAdmit, protectedFile);
    co_await std::move(committing);
    // Dropped only after the commit; if that throws, the assembler is still in the map.
    dropAssembler(uniqueId);
    auto finishing = delivered(std::move(message), std::move(path));
    co_await std::move(finishing);
}

// Hands one disk segment to the inbox and turns the result into board state, message status or the
// final commit. Unlike small files, the content never passes through an assembler.
QCoro::Task<void> IncomingPortableFiles::applyLargePart(Message message, std::string sender, ValueMap payload,
                                                        AdmissionCheck canAdmit,
                                                        std::shared_ptr<ProtectedIncomingFile> protectedFile) {
    const auto uniqueId = message.uniqueId;
    // Permission is asked again for each segment, since it may have been withdrawn after the
    // offer. The route must be a direct fast one; hasFastRoute alone isn't enough here.
    if (!filePeerAllowed(sender) || !m_ports.hasDirectFastRoute(sender)) throw StateError(kSegmentsNeedRoute);
    auto& inbox = largeInbox();
    // The row is read until a segment of this message has been accepted; after that the inbox's
    // mark replaces the database read for the segments that follow.
    if (!inbox.hasValidatedAdmission(message)) {
        PrivateIncomingFiles rows(database());
        auto reading = rows.incomingFile(uniqueId);
        const auto row = co_await std::move(reading);
        if (!row || row->sender != sender) throw StateError(kMetadataUnavailable);
    }
    auto& board = m_files.board();
    const bool done = payload.get("done").isTrue();
    // Shown before the segment is handed over, so the board already says verifying while the inbox
    // works. The progress is kept and only the remaining estimate is cleared.
    if (done) {
        board.setPhase(uniqueId, FileTransferPhase::verifying);
        if (const auto* state = board.find(uniqueId)) board.setProgress(uniqueId, state->progress, std::nullopt);
    }
    DiskSegmentReceipt receipt;
    std::exception_ptr failure;
    bool integrity = false;
    bool permanent = false;
    try {
        // Asked inside the try block, so a cancelled admission goes through the same handling as a
        // failed receive.
        ask(canAdmit);
        auto receiving = inbox.receive(message, DiskFileSegment::read(payload), canAdmit);
        receipt = co_await std::move(receiving);
        ask(canAdmit);
        // Marked only after the receive succeeded and the check still held, so a refused segment
        // doesn't spare the next one its row check.
        inbox.markAdmissionValidated(message);
    } catch (const LargeFileIntegrityException& error) {
        integrity = true;
        permanent = error.permanent();
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Anything but an integrity error leaves the entry on the board as connecting, and the
        // file can continue with a later segment.
        if (!integrity) {
            board.setPhase(uniqueId, FileTransferPhase::connecting);
            std::rethrow_exception(failure);
        }
        board.remove(uniqueId);
        // Only a permanent integrity failure is written to the message and announced. Otherwise
        // the entry leaves the board, the stored status stays as it is, and the error goes to the
        // caller.
        if (permanent) {
            const auto& repository = m_files.service().dependencies().repository;
            auto failing = repository->updateMessageStatus(uniqueId, MessageStatus::failed);
            co_await std::move(failing);
            Message failed = message;
            failed.status = MessageStatus::failed;
            m_files.service().notifyMessageUpdated(failed);
        }
        std::rethrow_exception(failure);
    }
    if (board.find(uniqueId)) {
        board.setStatus(uniqueId, MessageStatus::downloading);
        board.setPhase(uniqueId, done ? FileTransferPhase::verifying : FileTransferPhase::sending);
        const auto size = message.fileSize.value_or(0);
        // The receipt gives the total received so far: 25 MiB of 100 MiB gives 0.25. Passing the
        // entry's own remaining value back keeps the estimate.
        board.setProgress(uniqueId, size > 0 ? static_cast<double>(receipt.received) / static_cast<double>(size) : 1.0,
                          board.find(uniqueId)->remaining);
    }
    // The receipt has a path only when the file is complete, so ordinary segments end here.
    if (!receipt.path) co_return;
    auto committing = commitFile(message, *receipt.path, canAdmit, protectedFile);
    co_await std::move(committing);
    // The inbox is told after the commit. If the commit throws, its record of the file is still
    // there.
    auto completing = inbox.complete(uniqueId);
    co_await std::move(completing);
    auto finishing = delivered(std::move(message), *receipt.path);
    co_await std::move(finishing);
}

// Records the finished file, for both sizes. A protected file adds its own write to the completing
// transaction, and its finish step follows once that call has succeeded.
QCoro::Task<void> IncomingPortableFiles::commitFile(const Message& message, std::string path, AdmissionCheck canAdmit,
                                                    std::shared_ptr<ProtectedIncomingFile> protectedFile) {
    ask(canAdmit);
    std::function<void(SqlTransaction&)> inTransaction;
    if (protectedFile) inTransaction = protectedFile->writeFinish;
    PrivateIncomingFiles rows(database());
    auto completing = rows.completeIncomingFile(message.uniqueId, std::move(path), canAdmit, std::move(inTransaction));
    co_await std::move(completing);
    if (protectedFile && protectedFile->finish) {
        auto finishing = protectedFile->finish();
        co_await std::move(finishing);
    }
    // If admission ended during the commit, the stored file remains, but the exception keeps the
    // caller from announcing and acknowledging it.
    ask(canAdmit);
}

// Tells this side first and the sender last. The fields set here bring the in-memory message up to
// date; the path was already stored by commitFile.
QCoro::Task<void> IncomingPortableFiles::delivered(Message message, std::string path) {
    m_files.board().remove(message.uniqueId);
    message.filePath = std::move(path);
    message.status = MessageStatus::delivered;
    message.isDelivered = true;
    auto& service = m_files.service();
    service.notifyMessageUpdated(message);
    // Picks voice messages small enough for inline assembly whose name isn't kTalkieName. A
    // missing name compares as different, so such a message is published as well.
    if (message.ptt && message.fileName != std::string(kTalkieName) &&
        message.fileSize.value_or(0) <= kInlineAssemblyBytes) {
        service.publishReadyTalkie(message);
    }
    auto acknowledging = service.texts().hooks().sendDeliveredAck(message);
    co_await std::move(acknowledging);
}

QCoro::Task<void> IncomingPortableFiles::onReceiveFilePayload(std::string sender, std::int64_t payloadId,
                                                              std::string uri) {
    // Files of this system travel as chunks inside protected messages,
    // never as platform file payloads: such a payload is only accounted for.
    auto owned = m_files.service().ownIncoming([this, sender, payloadId, uri]() -> QCoro::Task<void> {
        log(LogLevel::debug, "Ignored file payload " + std::to_string(payloadId) + " from " + sender);
        co_return;
    });
    co_await owned;
}

// Transfer updates are logged and nothing more; no message, row or board entry changes.
QCoro::Task<void> IncomingPortableFiles::onFileTransferUpdate(std::string sender, NearbyTransferUpdate update) {
    auto owned = m_files.service().ownIncoming([this, sender, update]() -> QCoro::Task<void> {
        log(LogLevel::debug,
            "Ignored transfer update of payload " + std::to_string(update.payloadId) + " from " + sender);
        co_return;
    });
    co_await owned;
}

// Cancels the peer's listed incoming files one after another. Each await ends before the next file
// starts, so an exception leaves the later ones untouched.
QCoro::Task<void> IncomingPortableFiles::revokeIncomingFiles(std::string peer) {
    auto& service = m_files.service();
    if (service.isClosed()) co_return;
    auto revoke = [this, peer]() -> QCoro::Task<void> {
        std::vector<IncomingFileRow> rows;
        {
            PrivateIncomingFiles incoming(database());
            auto listing = incoming.incomingFilesFrom(peer, kMaxMemoryTransferBytes);
            rows = co_await std::move(listing);
        }
        for (const auto& row : rows) {
            // The fast lane is stopped before the cancellation is queued, so fewer parts arrive
            // that would only be refused afterwards.
            m_files.service().dependencies().transport()->abortFileFastLane(peer, row.id);
            // This port is optional and has no default. When it is set it does the whole job, and
            // wrapping it in serializeFile would make it wait for the very turn it is running in.
            if (m_ports.cancelIncomingFile) {
                // The cancellation takes the file's chain itself.
                auto cancelling = m_ports.cancelIncomingFile(peer, row.id);
                co_await std::move(cancelling);
                continue;
            }
            auto cancel = [this, peer, uniqueId = row.id]() -> QCoro::Task<void> {
                PrivateIncomingFiles incoming(database());
                // The stored state is cancelled first and the assembler, the inbox and the board
                // follow, so a failure here leaves the in-memory side as it was.
                auto cancelling = incoming.cancelIncomingFile(uniqueId, peer,
                                                              m_files.service().texts().collaborators().protocolNow());
                co_await std::move(cancelling);
                dropAssembler(uniqueId);
                // Tested first because largeInbox() throws when it has to create an inbox without
                // an attachment store.
                if (m_ports.attachments) {
                    // The offer or the partial file of the large reception goes too.
                    auto forgetting = largeInbox().cancel(uniqueId);
                    co_await std::move(forgetting);
                }
                m_files.board().remove(uniqueId);
            };
            // Queued like any other operation of the file, so a part being stored finishes first,
            // and parts queued later find the file cancelled.
            auto queued = serializeFile(row.id, std::move(cancel));
            co_await std::move(queued);
        }
    };
    auto owned = service.ownIncoming(std::move(revoke));
    co_await owned;
}

}  // namespace ulvox
