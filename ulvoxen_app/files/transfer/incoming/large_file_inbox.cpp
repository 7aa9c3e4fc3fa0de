// The large-file inbox: offers, receivers, segments, the final digest check
// and the bookkeeping of consent, restart and pruning.
#include "ulvoxen_app/files/transfer/incoming/large_file_inbox.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/files/attachments/attachment_store.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/files/transfer/incoming/segmented_file_assembler.h"

namespace ulvox {
namespace {

constexpr const char* kOfferUnavailable = "Disk offer unavailable";
constexpr const char* kNotAccepted = "File not accepted";
constexpr const char* kConflictingCompleted = "Conflicting completed disk attachment";
constexpr const char* kCompletedCorrupted = "Completed disk attachment corrupted";
constexpr const char* kIncompleteBlock = "Incomplete disk block at commit boundary";
constexpr const char* kConflictingDigest = "Conflicting disk digest";
constexpr const char* kStillIncomplete = "Disk file still incomplete";
constexpr const char* kDefaultFileName = "file";

// A stored record; none when it cannot be read, and no message is bound to it.
std::optional<LargeFileRecord> readStoredRecord(const std::string& data) {
    // Only a format error turns into an empty result; other exceptions reach the caller.
    try {
        return LargeFileRecord::fromJson(data);
    } catch (const FormatError& error) {
        qCDebug(lcFileStorage) << "a large-file record is unreadable:" << error.what();
        return std::nullopt;
    }
}

// Opening, discarding and protecting a partial all take the name from here, so a message without a
// name leads to the same fallback each time.
std::string fileNameOf(const Message& message) { return message.fileName.value_or(kDefaultFileName); }

// The block size comes from the file size, so each inventory of one file uses the same grid and
// block offsets can be compared between them.
FileChunkInventory emptyInventory(const std::string& hash, std::int64_t size) {
    return FileChunkInventory::fromOffsets(hash, {}, size, {.blockBytes = FileTransferLayout(size).blockSize()});
}

// The stored bitmap of a record's file, with the flags the sender is told.
FileChunkInventory recordInventory(const LargeFileRecord& record) {
    const FileTransferLayout layout(record.size);
    // One failed digest check still allows a second download; the failed flag appears once
    // corruptions reaches 2. Decoding can throw when the stored bitmap does not fit the file.
    return FileChunkInventory::decode(
        record.hash, base64Decode(record.received), record.size,
        {.blockBytes = layout.blockSize(), .awaitingAcceptance = !record.accepted, .failed = record.corruptions > 1});
}

void checkAdmission(const AdmissionCheck& canAdmit) {
    if (!admits(canAdmit)) throw FeatureAdmissionCancelled();
}

// A committed block's progress. Its bytes are already written and synced,
// which is what its receipt promises; the bitmap is written only once per
// LargeFileInbox::kBlocksPerProgressRecord blocks and for the block that
// completes the file, since a reopening receiver finds the blocks past the
// stored bitmap by authenticating them. The write is guarded when a check
// is given, and only then shows in the shared record; a block not written
// down is still refused while the check refuses.
QCoro::Task<void> recordProgress(FeatureStore& features, std::string uniqueId, std::shared_ptr<LargeFileRecord> record,
                                 std::shared_ptr<std::size_t> unrecorded, FileChunkInventory next,
                                 AdmissionCheck canCommit) {
    // If the constant were 4, three blocks would only raise the counter and the fourth would write
    // the bitmap, covering all four. The admission check comes before the counter, so a refused
    // block is not counted.
    if (*unrecorded + 1 < LargeFileInbox::kBlocksPerProgressRecord && !next.complete()) {
        checkAdmission(canCommit);
        ++*unrecorded;
        co_return;
    }
    auto received = base64Encode(next.encode());
    // The change is made on a copy, because the shared record is read by other calls while the
    // write is awaited. If the write throws, the shared bitmap and the counter stay as they were.
    auto updated = *record;
    updated.received = received;
    auto text = updated.toJson();
    if (canCommit) {
        FeatureUpserts upserts;
        upserts.emplace_back(uniqueId, std::move(text));
        auto committing = features.commitGuarded(std::string(LargeFileInbox::kNamespace), std::move(upserts), {},
                                                 std::move(canCommit));
        co_await committing;
    } else {
        auto putting = features.put(std::string(LargeFileInbox::kNamespace), uniqueId, std::move(text));
        co_await putting;
    }
    record->received = std::move(received);
    *unrecorded = 0;
}

// The inventory with every block past the stored bitmap that lies within
// the partial's length and whose segments all authenticate; none when no
// such block is found. A block the power cut while it was written fails
// to authenticate and stays missing.
QCoro::Task<std::optional<FileChunkInventory>> heldPastRecord(std::shared_ptr<PartialAttachment> partial,
                                                              FileChunkInventory inventory, std::int64_t length) {
    const FileTransferLayout layout(inventory.fileSize());
    std::vector<std::int64_t> held;
    std::vector<std::int64_t> found;
    for (const auto block : inventory.heldOffsets()) held.push_back(block);
    for (const auto block : inventory.missingOffsets()) {
        // Ending the search here relies on the missing offsets rising: once one block reaches past
        // the partial's length, the later ones do too.
        if (block + layout.lengthAt(block) > length) break;
        const std::int64_t single[] = {block};
        // Each candidate is checked in an inventory of its own, so one bad block does not reject
        // the rest. With block 0 recorded, block 1 torn and block 2 intact, the result holds 0 and
        // 2.
        auto one = FileChunkInventory::fromOffsets(inventory.fileHash(), single, inventory.fileSize(),
                                                   {.blockBytes = layout.blockSize()});
        auto checking = partial->authenticates(std::move(one));
        if (co_await checking) found.push_back(block);
    }
    if (found.empty()) co_return std::nullopt;
    held.insert(held.end(), found.begin(), found.end());
    // Found blocks may lie between recorded ones, such as 1 between 0 and 2, so appending alone
    // would leave the offsets out of order.
    std::ranges::sort(held);
    co_return FileChunkInventory::fromOffsets(inventory.fileHash(), held, inventory.fileSize(),
                                              {.blockBytes = layout.blockSize()});
}

// Closes a partial without letting a standard exception out, so that cleanup can go on and an
// earlier failure is not replaced by this one. The pointer is taken by value, which keeps the
// partial alive until closing ends.
QCoro::Task<void> closeLogged(std::shared_ptr<PartialAttachment> partial) {
    try {
        co_await partial->close();
    } catch (const std::exception& error) {
        qCWarning(lcFileStorage) << "closing a large file's partial failed:" << error.what();
    }
}

}  // namespace

// What is kept in memory for one file while it receives. Calls that are suspended hold it by
// shared pointer, so it can leave m_receivers while one of them is still working with it.
struct LargeFileInbox::DiskReceiver {
    std::shared_ptr<PartialAttachment> partial;
    std::unique_ptr<SegmentedFileAssembler> assembler;
    // The same object that the assembler's persist function updates, and the copy load prefers
    // over the stored one.
    Record record;
    // Blocks committed since the record's bitmap was last written.
    std::shared_ptr<std::size_t> unrecordedBlocks = std::make_shared<std::size_t>(0);
    // Lives and ends with this receiver: a file that is opened again starts without the mark.
    bool admissionValidated = false;
};

LargeFileInbox::LargeFileInbox(DatabaseService& database, ProtocolClockFunction now,
                               AcceptanceChanged onAcceptanceChanged, IntegrityChanged onIntegrityChanged,
                               AttachmentStore& attachments)
    : m_database(database),
      m_now(std::move(now)),
      m_onAcceptanceChanged(std::move(onAcceptanceChanged)),
      m_onIntegrityChanged(std::move(onIntegrityChanged)),
      m_attachments(attachments),
      m_features(database) {}

// A destructor cannot await, so closing the partials in an orderly way is left to close.
LargeFileInbox::~LargeFileInbox() = default;

// --- Records ------------------------------------------------------------------

std::int64_t LargeFileInbox::nowMilliseconds() const {
    return std::chrono::floor<std::chrono::milliseconds>(m_now()).time_since_epoch().count();
}

// Has three outcomes: empty when nothing is stored, a StateError when the stored text is
// unreadable, otherwise a fresh record. That record is separate from the one an open receiver
// holds.
QCoro::Task<std::optional<LargeFileInbox::Record>> LargeFileInbox::readRecord(std::string uniqueId) {
    auto reading = m_features.read(std::string(kNamespace), std::move(uniqueId));
    const auto data = co_await reading;
    if (!data) co_return std::nullopt;
    // An unreadable record is an offer no message is bound to.
    auto record = readStoredRecord(*data);
    if (!record) throw StateError(kOfferUnavailable);
    std::optional<Record> read = std::make_shared<LargeFileRecord>(std::move(*record));
    co_return read;
}

QCoro::Task<void> LargeFileInbox::writeRecord(std::string uniqueId, LargeFileRecord record) {
    auto putting = m_features.put(std::string(kNamespace), std::move(uniqueId), record.toJson());
    co_await putting;
}

void LargeFileInbox::checkBound(const Message& message, const LargeFileRecord& record) const {
    // The size and hash of the message are optional, and an empty one equals no value, so a
    // message lacking either is refused. The name may be absent if it is absent on both sides. At
    // the exact moment of expiry the offer is already gone.
    const bool bound = !message.sent && message.fileSize == record.size && message.fileHash == record.hash &&
                       message.fileName == record.name && record.sender == message.fromDeviceId &&
                       nowMilliseconds() < record.expires;
    if (!bound) throw StateError(kOfferUnavailable);
}

// Gives the current record of a message's file and checks the binding each time, so an offer that
// expires is refused even while its receiver is open. The receiver's record comes first because
// progress reaches it directly.
QCoro::Task<LargeFileInbox::Record> LargeFileInbox::load(Message message) {
    Record record;
    if (auto open = findReceiver(message.uniqueId)) {
        record = open->record;
    } else {
        auto reading = readRecord(message.uniqueId);
        auto stored = co_await reading;
        // A receiver opened while the record was read holds the newer copy.
        if (auto opened = findReceiver(message.uniqueId)) {
            record = opened->record;
        } else if (stored) {
            record = std::move(*stored);
        } else {
            throw StateError(kOfferUnavailable);
        }
    }
    checkBound(message, *record);
    co_return record;
}

QCoro::Task<void> LargeFileInbox::offer(Message message) {
    auto reading = readRecord(message.uniqueId);
    const auto stored = co_await reading;
    // Repeating an offer changes nothing: progress, consent and the original expiry stay. A
    // repeated offer that differs from the stored one, or comes after expiry, throws instead of
    // replacing it.
    if (stored) {
        checkBound(message, **stored);
        co_return;
    }
    const auto size = message.fileSize.value_or(0);
    const auto hash = message.fileHash.value_or("");
    const auto empty = emptyInventory(hash, size);
    LargeFileRecord record;
    record.sender = message.fromDeviceId;
    record.size = size;
    record.hash = hash;
    record.name = message.fileName;
    record.received = base64Encode(empty.encode());
    record.expires = nowMilliseconds() + kOfferLifetimeMilliseconds;
    auto writing = writeRecord(message.uniqueId, std::move(record));
    co_await writing;
    // Reported after the write, so listeners do not hear of an offer that could not be stored.
    if (m_onAcceptanceChanged) m_onAcceptanceChanged(message.uniqueId, false);
}

// --- Receivers ----------------------------------------------------------------

std::shared_ptr<LargeFileInbox::DiskReceiver> LargeFileInbox::findReceiver(const std::string& uniqueId) const {
    const auto found = std::ranges::find(m_receivers, uniqueId, &decltype(m_receivers)::value_type::first);
    return found != m_receivers.end() ? found->second : nullptr;
}

// Removes a receiver from the list and hands it over. With only given, nothing happens unless the
// listed receiver is that very one, so a caller resuming after a wait cannot remove a newer
// receiver of the same file.
std::shared_ptr<LargeFileInbox::DiskReceiver> LargeFileInbox::takeReceiver(const std::string& uniqueId,
                                                                           const std::shared_ptr<DiskReceiver>& only) {
    const auto found = std::ranges::find(m_receivers, uniqueId, &decltype(m_receivers)::value_type::first);
    if (found == m_receivers.end() || (only && found->second != only)) return nullptr;
    auto taken = std::move(found->second);
    m_receivers.erase(found);
    return taken;
}

// Gives the one receiver of a file: the open one, the one another call is just opening, or a new
// one. Sharing an opening in progress prevents two receivers from working on the same partial.
QCoro::Task<std::shared_ptr<LargeFileInbox::DiskReceiver>> LargeFileInbox::receiverFor(Message message, Record record) {
    if (auto open = findReceiver(message.uniqueId)) co_return open;
    if (const auto opening = m_opening.find(message.uniqueId); opening != m_opening.end()) {
        // A copy is needed, since the opening call erases the map entry before it wakes those who
        // wait.
        const auto shared = opening->second;
        co_return co_await shared;
    }
    // Openings count as well, because each becomes a receiver if it succeeds. With a limit of 2,
    // one open and one opening file would refuse a third.
    if (m_receivers.size() + m_opening.size() >= kMaxReceivers) throw IncomingFileCapacityReached();

    SharedResult<std::shared_ptr<DiskReceiver>> opened;
    // Registered before the first wait, so that a second call arriving meanwhile joins this
    // opening.
    m_opening.emplace(message.uniqueId, opened);
    std::shared_ptr<DiskReceiver> result;
    std::exception_ptr failure;
    try {
        result = co_await openReceiver(message, std::move(record));
    } catch (...) {
        failure = std::current_exception();
    }
    // No wait lies between this and adding the receiver to the list, so no other call can find the
    // file in neither place. Waiters are woken last and then find the receiver listed.
    m_opening.erase(message.uniqueId);
    if (failure) {
        opened.fail(failure);
        std::rethrow_exception(failure);
    }
    m_receivers.emplace_back(message.uniqueId, result);
    opened.complete(result);
    co_return result;
}

// Opens the partial and makes the stored bitmap agree with what is really on disk. A bitmap that
// claims too much is reset to empty, one that claims too little is extended, and any failure
// closes the partial before it is passed on.
QCoro::Task<std::shared_ptr<LargeFileInbox::DiskReceiver>> LargeFileInbox::openReceiver(Message message,
                                                                                        Record record) {
    auto inventory = recordInventory(*record);
    const FileTransferLayout layout(inventory.fileSize());
    auto partial = co_await m_attachments.openPartial(message.uniqueId, fileNameOf(message), inventory);

    std::shared_ptr<DiskReceiver> opened;
    std::exception_ptr failure;
    try {
        const auto length = co_await partial->length();
        // A finalized partial is a whole file, so a bitmap with gaps contradicts it.
        if (partial->finalized() && !inventory.complete()) throw StateError(kConflictingCompleted);
        const auto held = inventory.heldOffsets();
        // The length test costs no reading and comes before authentication. With blocks of 100
        // bytes in a file of 250, a recorded block at 200 needs 250 bytes on disk; a partial of
        // 220 fails at once.
        bool trusted =
            std::ranges::all_of(held, [&](std::int64_t block) { return block + layout.lengthAt(block) <= length; });
        if (trusted) trusted = co_await partial->authenticates(inventory);
        if (!trusted) {
            // A finished file is not silently started again: the error leaves both it and its
            // record as they are.
            if (partial->finalized()) throw FormatError(kCompletedCorrupted);
            inventory = emptyInventory(inventory.fileHash(), inventory.fileSize());
            // The empty bitmap is stored before any new segment arrives, so a restart does not
            // bring back the rejected claim.
            record->received = base64Encode(inventory.encode());
            auto writing = writeRecord(message.uniqueId, *record);
            co_await writing;
        } else if (!partial->finalized()) {
            auto finding = heldPastRecord(partial, inventory, length);
            auto found = co_await finding;
            if (found) {
                inventory = std::move(*found);
                record->received = base64Encode(inventory.encode());
                auto writing = writeRecord(message.uniqueId, *record);
                co_await writing;
            }
        }
        // Created before the persist function, which shares its counter of unrecorded blocks.
        opened = std::make_shared<DiskReceiver>();
        auto persist = [&features = m_features, uniqueId = message.uniqueId, record,
                        unrecorded = opened->unrecordedBlocks](FileChunkInventory next) {
            // This default carries no admission check. A segment received with one brings its own
            // persist function.
            return recordProgress(features, uniqueId, record, unrecorded, std::move(next), {});
        };
        opened->partial = partial;
        opened->record = record;
        opened->assembler = std::make_unique<SegmentedFileAssembler>(std::move(persist), inventory.fileHash(),
                                                                     inventory, layout, partial);
    } catch (...) {
        // A handler cannot contain co_await, so the exception is kept and the partial is closed
        // after the block.
        failure = std::current_exception();
    }
    if (failure) {
        co_await closeLogged(partial);
        std::rethrow_exception(failure);
    }
    co_return opened;
}

// Waits until an opening in progress is over, whatever its outcome. A successful receiver is
// listed by then, so the caller can take it from m_receivers.
QCoro::Task<void> LargeFileInbox::awaitOpening(std::string uniqueId) {
    const auto opening = m_opening.find(uniqueId);
    if (opening == m_opening.end()) co_return;
    const auto shared = opening->second;
    try {
        co_await shared;
    } catch (const std::exception& error) {
        qCDebug(lcFileStorage) << "a large file's receiver did not open:" << error.what();
    }
}

// --- Receiving ----------------------------------------------------------------

QCoro::Task<DiskSegmentReceipt> LargeFileInbox::receive(Message message, DiskFileSegment segment,
                                                        AdmissionCheck canAdmit) {
    auto loading = load(message);
    auto record = co_await loading;
    // Admission is tested again after each wait, because it may have been withdrawn while this
    // call was suspended.
    checkAdmission(canAdmit);
    if (!record->accepted) throw StateError(kNotAccepted);
    // Two failed digest checks end the file for good; this refusal comes before a receiver is
    // opened.
    if (record->corruptions > 1) throw LargeFileIntegrityException(true);
    auto open = co_await receiverFor(message, record);
    checkAdmission(canAdmit);
    if (segment.done) {
        co_return co_await receiveFinal(std::move(message), std::move(open), std::move(segment), std::move(canAdmit));
    }
    co_return co_await receiveSegment(std::move(message), std::move(open), std::move(segment), std::move(canAdmit));
}

QCoro::Task<DiskSegmentReceipt> LargeFileInbox::receiveSegment(Message message, std::shared_ptr<DiskReceiver> receiver,
                                                               DiskFileSegment segment, AdmissionCheck canAdmit) {
    const auto offset = segment.offset;
    auto bytes = std::move(segment.bytes);
    // Read before the bytes are moved into the assembler, since the block-end test below still
    // needs the length.
    const auto length = static_cast<std::int64_t>(bytes.size());

    // With an admission check, a block lands only while the check admits it.
    SegmentedFileAssembler::Persist guarded;
    if (canAdmit) {
        // The record and the counter are captured as shared pointers, so this function updates the
        // same state as the receiver's default one and does not depend on the receiver staying
        // listed.
        guarded = [&features = m_features, uniqueId = message.uniqueId, record = receiver->record,
                   unrecorded = receiver->unrecordedBlocks, canAdmit](FileChunkInventory next) {
            return recordProgress(features, uniqueId, record, unrecorded, std::move(next), canAdmit);
        };
    }
    auto& assembler = *receiver->assembler;
    auto added = assembler.add(offset, std::move(bytes), std::move(guarded));
    co_await added;
    checkAdmission(canAdmit);

    // A segment that ends its block must have committed it: a sender sends
    // that segment after the others of its block.
    // The offset and length are the peer's: only the assembler's checks,
    // passed above, make offset + length a sum that cannot overflow.
    const auto& layout = assembler.layout();
    // With blocks of 1000 bytes in a file of 2500, a segment at 2400 of length 100 belongs to the
    // block at 2000 and ends at 2500, so that block must now be held. A segment at 1000 of length
    // 200 ends inside its block and requires nothing.
    const auto blockStart = offset - offset % layout.blockSize();
    if (offset + length == blockStart + layout.lengthAt(blockStart) && !assembler.inventory().contains(blockStart)) {
        throw StateError(kIncompleteBlock);
    }
    co_return DiskSegmentReceipt{std::nullopt, assembler.committedBytes()};
}

// Turns a complete partial into the finished attachment. The digest announced by the sender must
// match the message, the blocks must be complete, and the bytes must pass the check over the whole
// file. The stored record stays until complete or prune removes it.
QCoro::Task<DiskSegmentReceipt> LargeFileInbox::receiveFinal(Message message, std::shared_ptr<DiskReceiver> receiver,
                                                             DiskFileSegment segment, AdmissionCheck canAdmit) {
    if (!message.fileHash || segment.hash != message.fileHash) throw FormatError(kConflictingDigest);
    auto& assembler = *receiver->assembler;
    if (!assembler.inventory().complete()) throw StateError(kStillIncomplete);
    bool corrupted = false;
    try {
        co_await assembler.verify();
    } catch (const FormatError& error) {
        qCWarning(lcFileStorage) << "a large file failed its digest check:" << error.what();
        // Only a flag is set here, since failDigest has to be awaited and a handler cannot do
        // that.
        corrupted = true;
    }
    // failDigest ends by throwing, so the lines below run only for a file that passed.
    if (corrupted) co_await failDigest(message, receiver);
    checkAdmission(canAdmit);
    const auto size = assembler.layout().fileSize();
    auto path = co_await receiver->partial->finish(size, assembler.hash());
    // Dropped only after finish succeeds; if finish throws, the receiver stays listed and the
    // final segment can be sent again.
    takeReceiver(message.uniqueId, receiver);
    co_return DiskSegmentReceipt{std::move(path), size};
}

// Throws away a file whose digest is wrong and records the failure. The receiver leaves the list
// first so that later calls do not get it, and the partial is closed before it is discarded.
QCoro::Task<void> LargeFileInbox::failDigest(Message message, std::shared_ptr<DiskReceiver> receiver) {
    takeReceiver(message.uniqueId, receiver);
    co_await closeLogged(receiver->partial);
    auto discarded = m_attachments.discardPartial(message.uniqueId, fileNameOf(message));
    co_await discarded;

    auto& record = *receiver->record;
    const auto& layout = receiver->assembler->layout();
    const auto empty = emptyInventory(receiver->assembler->hash(), layout.fileSize());
    // The first failure gives 1: the bitmap is empty, consent remains, and the sender may send
    // everything again. The second gives 2, which receive refuses from then on.
    const auto failures = record.corruptions + 1;
    record.received = base64Encode(empty.encode());
    record.corruptions = failures;
    auto writing = writeRecord(message.uniqueId, record);
    co_await writing;
    const bool permanent = failures >= 2;
    if (m_onIntegrityChanged) m_onIntegrityChanged(message.uniqueId, permanent);
    throw LargeFileIntegrityException(permanent);
}

QCoro::Task<FileChunkInventory> LargeFileInbox::inventory(Message message) {
    auto loading = load(message);
    auto record = co_await loading;
    // An accepted file is opened just to answer, because opening may find blocks that the stored
    // bitmap lacks. An unaccepted or failed file is answered from its record and takes up no
    // receiver. This can therefore throw when the receivers are at their limit.
    if (record->accepted && record->corruptions < 2) {
        auto open = co_await receiverFor(message, record);
        co_return FileChunkInventory(open->assembler->inventory());
    }
    co_return recordInventory(*record);
}

QCoro::Task<void> LargeFileInbox::requireAcceptance(Message message) {
    auto loading = load(std::move(message));
    const auto record = co_await loading;
    if (!record->accepted) throw StateError(kNotAccepted);
}

// Remembers on the open receiver that admission was checked for this message. Without an open
// receiver the call does nothing, and the mark has to be set again later.
void LargeFileInbox::markAdmissionValidated(const Message& message) {
    const auto open = findReceiver(message.uniqueId);
    if (!open) return;
    checkBound(message, *open->record);
    open->admissionValidated = true;
}

// False means that no receiver is open, the mark is missing or consent is missing. A message that
// does not match the record, or whose offer has expired, throws instead.
bool LargeFileInbox::hasValidatedAdmission(const Message& message) {
    const auto open = findReceiver(message.uniqueId);
    if (!open) return false;
    checkBound(message, *open->record);
    return open->admissionValidated && open->record->accepted;
}

// --- Forgetting -----------------------------------------------------------------

QCoro::Task<void> LargeFileInbox::complete(std::string uniqueId) { return forget(std::move(uniqueId), false, {}); }

// Unlike complete, this also discards the partial, under the given name if there is one.
QCoro::Task<void> LargeFileInbox::cancel(std::string uniqueId, std::optional<std::string> name) {
    return forget(std::move(uniqueId), true, std::move(name));
}

QCoro::Task<void> LargeFileInbox::forget(std::string uniqueId, bool discard, std::optional<std::string> name) {
    // An opening in progress has to end first; otherwise its receiver would be listed after the
    // record is gone.
    co_await awaitOpening(uniqueId);
    if (auto open = takeReceiver(uniqueId)) co_await closeLogged(open->partial);
    if (discard) {
        auto discarded = m_attachments.discardPartial(uniqueId, std::move(name));
        co_await discarded;
    }
    // The record goes after the partial. If discarding throws, the record is still there, so a
    // later prune comes across the file again.
    auto removing = m_features.remove(std::string(kNamespace), uniqueId);
    co_await removing;
    if (m_onAcceptanceChanged) m_onAcceptanceChanged(uniqueId, false);
    if (m_onIntegrityChanged) m_onIntegrityChanged(uniqueId, false);
}

// --- Consent, restart, pruning and closing --------------------------------------

QCoro::Task<std::int64_t> LargeFileInbox::spaceStillNeeded(std::string exceptUniqueId) {
    auto listing = m_features.list(std::string(kNamespace));
    const auto records = co_await listing;
    const auto now = nowMilliseconds();
    std::int64_t total = 0;
    for (const auto& stored : records) {
        if (stored.id == exceptUniqueId) continue;
        const auto record = readStoredRecord(stored.data);
        if (!record || !record->accepted || record->expires <= now) continue;
        try {
            // An open receiver knows the blocks committed past the stored bitmap.
            const auto open = findReceiver(stored.id);
            const auto inventory = open ? open->assembler->inventory() : recordInventory(*record);
            const FileTransferLayout layout(inventory.fileSize());
            // The last block counts with its real length: a file of 2500 bytes in blocks of 1000
            // that holds only block 0 still needs 1000 + 500 = 1500.
            for (const auto block : inventory.missingOffsets()) total += layout.lengthAt(block);
        } catch (const Error& error) {
            // One damaged record is left out of the sum rather than blocking consent for another
            // file.
            qCDebug(lcFileStorage) << "an unreadable large-file record reserves no space:" << error.what();
        }
    }
    co_return total;
}

QCoro::Task<void> LargeFileInbox::accept(Message message) {
    auto loading = load(message);
    const auto record = co_await loading;
    auto measuring = spaceStillNeeded(message.uniqueId);
    // This file counts with its whole size, and its own record is excluded from the sum so that it
    // is not counted twice.
    const auto needed = record->size + co_await measuring;
    // Space comes before consent: if it cannot be prepared and this throws, the offer stays
    // unaccepted.
    co_await m_attachments.prepareSpace(needed);
    // Read again: the offer may have expired or a receiver opened meanwhile.
    auto reloading = load(message);
    const auto current = co_await reloading;
    // The copy is written first and the shared record follows on success, so a failed write does
    // not leave a file that looks accepted in memory only.
    auto updated = *current;
    updated.accepted = true;
    auto writing = writeRecord(message.uniqueId, std::move(updated));
    co_await writing;
    current->accepted = true;
    if (m_onAcceptanceChanged) m_onAcceptanceChanged(message.uniqueId, true);
}

// Reports the stored consent and failure state of each record and protects the partials of
// accepted files that are still being received. A failure concerns one file; the loop goes on with
// the next.
QCoro::Task<void> LargeFileInbox::restore() {
    auto listing = m_features.list(std::string(kNamespace));
    const auto records = co_await listing;
    for (const auto& stored : records) {
        const auto& uniqueId = stored.id;
        bool failed = false;
        try {
            // An unreadable record is reported as neither accepted nor failed.
            const auto record = readStoredRecord(stored.data);
            const bool accepted = record && record->accepted;
            if (accepted) {
                auto reading = MessageRows(m_database).readMessageByUniqueId(uniqueId);
                const auto message = co_await reading;
                if (message && !message->sent && !message->filePath && message->status != MessageStatus::cancelled) {
                    // Loading checks the binding and the expiry, so an accepted offer that has
                    // since expired throws here and is reported as not accepted.
                    auto loading = load(*message);
                    const auto inventory = recordInventory(*co_await loading);
                    auto converted = m_attachments.protectPending(uniqueId, fileNameOf(*message), inventory);
                    co_await converted;
                }
            }
            if (m_onAcceptanceChanged) m_onAcceptanceChanged(uniqueId, accepted);
            if (m_onIntegrityChanged) m_onIntegrityChanged(uniqueId, record && record->corruptions > 1);
        } catch (const std::exception& error) {
            qCWarning(lcFileStorage) << "restoring a large incoming file failed:" << error.what();
            failed = true;
        }
        if (failed && m_onAcceptanceChanged) m_onAcceptanceChanged(uniqueId, false);
    }
}

// Compares each record with its message and clears what no longer belongs together. A failure does
// not stop the round: the others are still handled, and the first exception is thrown at the end.
QCoro::Task<void> LargeFileInbox::prune(SenderBlocked isBlocked, ExpireMessage expire) {
    std::exception_ptr firstFailure;
    auto listing = m_features.list(std::string(kNamespace));
    const auto records = co_await listing;
    for (const auto& stored : records) {
        const auto& uniqueId = stored.id;
        try {
            // An unreadable record names no file and has expired.
            const auto record = readStoredRecord(stored.data);
            auto reading = MessageRows(m_database).readMessageByUniqueId(uniqueId);
            const auto message = co_await reading;
            if (!message) {
                // With the message gone, the record is the remaining source of the file's name.
                auto cancelled = cancel(uniqueId, record ? record->name : std::nullopt);
                co_await cancelled;
            } else if (!message->sent && message->messageType == MessageType::file &&
                       message->fileSize.value_or(0) > kMaxMemoryTransferBytes) {
                if (!message->filePath) {
                    // An unfinished file stays only if it is not cancelled, its sender is not
                    // blocked, and its record is readable and unexpired. isBlocked may be empty,
                    // which blocks nobody; expire has to be given.
                    const bool keep = message->status != MessageStatus::cancelled &&
                                      !(isBlocked && isBlocked(message->fromDeviceId)) && record &&
                                      nowMilliseconds() < record->expires;
                    if (!keep) {
                        auto expired = expire(*message);
                        co_await expired;
                    }
                } else {
                    // Finished: only the leftovers of the partial go, never the file.
                    auto discarded = m_attachments.discardPartial(uniqueId, std::nullopt);
                    co_await discarded;
                    auto completed = complete(uniqueId);
                    co_await completed;
                }
            } else {
                // Reached when the message was sent from here, is not a file or is small enough
                // for memory, so a large-file record does not fit it.
                auto cancelled = cancel(uniqueId);
                co_await cancelled;
            }
        } catch (...) {
            if (!firstFailure) firstFailure = std::current_exception();
        }
    }
    if (firstFailure) std::rethrow_exception(firstFailure);
}

QCoro::Task<void> LargeFileInbox::close() {
    while (!m_opening.empty()) co_await awaitOpening(m_opening.begin()->first);
    // The list is emptied before the first closing is awaited, so later lookups find no receiver
    // that is being closed. Blocks not yet in a stored bitmap are not written down here; the next
    // opening finds them by authenticating them.
    const auto receivers = std::exchange(m_receivers, {});
    std::vector<QCoro::Task<void>> closing;
    closing.reserve(receivers.size());
    // These tasks start as soon as they are created, so the partials close side by side, and the
    // loop below waits for all of them.
    for (const auto& entry : receivers) closing.push_back(closeLogged(entry.second->partial));
    for (auto& task : closing) co_await task;
}

}  // namespace ulvox
