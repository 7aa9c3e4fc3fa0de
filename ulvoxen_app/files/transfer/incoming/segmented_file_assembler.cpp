// The receiving assembler of disk transfers and the block sender.
#include "ulvoxen_app/files/transfer/incoming/segmented_file_assembler.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

constexpr const char* kConflictingInventory = "Conflicting disk inventory";
constexpr const char* kInvalidAssemblySegment = "Invalid disk segment";
constexpr const char* kTooManyIncompleteBlocks = "Too many incomplete disk blocks";
constexpr const char* kIncompleteFile = "Incomplete disk file";
constexpr const char* kOversizedFile = "Oversized disk file";
constexpr const char* kCorruptedFile = "Corrupted disk file";
constexpr const char* kTruncatedSource = "Truncated attachment source";

// Commit works a sender keeps in flight before it waits for one to end.
constexpr std::size_t kMaxCommitWorks = 8;

// Rounds up, so a length one byte over a full segment counts as two segments, while an exact
// multiple gains none.
std::int64_t segmentCount(std::int64_t length) { return (length + kDiskSegmentBytes - 1) / kDiskSegmentBytes; }

}  // namespace

// --- SegmentedFileAssembler -------------------------------------------------

SegmentedFileAssembler::SegmentedFileAssembler(Persist persist, std::string hash, FileChunkInventory inventory,
                                               FileTransferLayout layout, std::shared_ptr<PartialAttachment> partial)
    : m_persist(std::move(persist)),
      m_hash(std::move(hash)),
      m_inventory(std::move(inventory)),
      m_layout(layout),
      m_partial(std::move(partial)) {
    // Block offsets from the layout are looked up in the inventory and handed back to it, so both
    // must describe the same file cut into the same block size.
    if (m_inventory.fileSize() != m_layout.fileSize() || m_inventory.fileHash() != m_hash ||
        m_inventory.blockBytes() != m_layout.blockSize()) {
        throw FormatError(kConflictingInventory);
    }
}

// Collects segments per block and commits a block once its last missing segment arrives, so the
// await of that one call also covers the disk write and the persist. Only the file's final segment
// may be shorter, and for an empty file every offset is refused.
QCoro::Task<void> SegmentedFileAssembler::add(std::int64_t offset, Bytes segment, Persist persistOverride) {
    const auto fileSize = m_layout.fileSize();
    if (offset < 0 || offset >= fileSize || offset % kDiskSegmentBytes != 0 ||
        static_cast<std::int64_t>(segment.size()) != std::min(kDiskSegmentBytes, fileSize - offset)) {
        throw FormatError(kInvalidAssemblySegment);
    }
    // The owner awaits each add; should two overlap anyway, the second waits
    // so that both blocks land in the inventory rather than one of them.
    while (m_committing) {
        // A copy, because commit clears the member before it completes the result. The loop checks
        // again on waking, since another waiter may have begun a commit of its own by then.
        const auto committing = *m_committing;
        co_await committing;
    }
    // Rounds down to the block's start: with blocks of four segments, the segment at index 6
    // belongs to the block starting at index 4.
    const auto block = offset - offset % m_layout.blockSize();
    // A segment of a block already committed is dropped without comparing its bytes.
    if (m_inventory.contains(block)) co_return;

    auto found = m_pending.find(block);
    if (found == m_pending.end()) {
        // The limit applies to opening a new block only; segments for blocks already pending are
        // still taken when it is reached.
        if (m_pending.size() >= kMaxPendingBlocks) throw StateError(kTooManyIncompleteBlocks);
        // The buffer of the last committed block is reused: a transfer fills
        // one block after another, and a fresh block-sized allocation each
        // time costs page faults.
        auto buffer = std::exchange(m_spareBuffer, {});
        buffer.assign(static_cast<std::size_t>(m_layout.lengthAt(block)), 0);
        found = m_pending.emplace(block, PendingBlock{std::move(buffer), {}}).first;
    }
    auto& pending = found->second;
    // The first copy of a segment wins and a repeat is not copied. The count below is still
    // checked for a repeat, so resending any segment of a full block whose commit failed tries
    // that commit again.
    if (pending.segments.insert(offset).second) {
        std::ranges::copy(segment, pending.buffer.begin() + static_cast<std::ptrdiff_t>(offset - block));
    }
    if (static_cast<std::int64_t>(pending.segments.size()) < segmentCount(m_layout.lengthAt(block))) co_return;
    // An override counts only when passed with the segment that completes the block; one given
    // with an earlier segment is not kept.
    co_await commit(block, persistOverride ? persistOverride : m_persist);
}

// The order is write, flush, persist, then memory: the persisted inventory must not name a block
// before its bytes were written and flushed. A failure at any step leaves m_inventory and the
// pending block as they were.
QCoro::Task<void> SegmentedFileAssembler::commit(std::int64_t block, const Persist& persist) {
    SharedResult<void> committing;
    m_committing = committing;
    std::exception_ptr failure;
    try {
        // A copy: on failure the block stays pending with its bytes.
        auto written = m_partial->write(block, m_pending.at(block).buffer);
        co_await written;
        co_await m_partial->flush();

        // The next inventory is built beside the current one, which is replaced only after persist
        // has succeeded.
        std::vector<std::int64_t> held;
        for (const auto offset : m_inventory.heldOffsets()) held.push_back(offset);
        held.push_back(block);
        auto next =
            FileChunkInventory::fromOffsets(m_hash, held, m_layout.fileSize(), {.blockBytes = m_layout.blockSize()});
        auto persisted = persist(next);
        co_await persisted;
        m_inventory = std::move(next);
        const auto committed = m_pending.find(block);
        m_spareBuffer = std::move(committed->second.buffer);
        m_pending.erase(committed);
    } catch (...) {
        failure = std::current_exception();
    }
    // Runs after success and failure alike, or waiting calls would hang. The member is cleared
    // first so that a woken waiter leaves its loop; waiters do not learn of the failure, which
    // goes to this caller alone.
    m_committing.reset();
    committing.complete();
    if (failure) std::rethrow_exception(failure);
}

// Counts whole committed blocks, not pending segments. With blocks of 1000, 1000 and 500 bytes and
// the last one missing, the result is 2500 - 500 = 2000.
std::int64_t SegmentedFileAssembler::committedBytes() const {
    std::int64_t missing = 0;
    for (const auto offset : m_inventory.missingOffsets()) missing += m_layout.lengthAt(offset);
    return m_layout.fileSize() - missing;
}

QCoro::Task<void> SegmentedFileAssembler::verify() {
    while (m_committing) {
        const auto committing = *m_committing;
        co_await committing;
    }
    if (!m_inventory.complete()) throw FormatError(kIncompleteFile);
    co_await m_partial->flush();

    const auto fileSize = m_layout.fileSize();
    std::string digest;
    // A partial file that can supply its own digest spares the full read below.
    if (auto* keeper = dynamic_cast<FileSegmentDigest*>(m_partial.get())) {
        digest = co_await keeper->digest(fileSize);
    } else {
        auto content = m_partial->read();
        crypto::Sha256Stream sha;
        std::int64_t count = 0;
        while (auto piece = co_await content->next()) {
            count += static_cast<std::int64_t>(piece->size());
            // Checked before hashing, so reading stops at the first piece that goes past the
            // expected size.
            if (count > fileSize) {
                content->cancel();
                throw FormatError(kOversizedFile);
            }
            sha.update(*piece);
        }
        if (count != fileSize) throw FormatError(kCorruptedFile);
        digest = hexEncode(sha.finish());
    }
    if (digest != m_hash) throw FormatError(kCorruptedFile);
}

// --- sendFileBlocks ---------------------------------------------------------

namespace {

// What the sender and its commit works share: the callbacks, the first
// failure, and the works in flight.
struct BlockSending {
    FileTransferActivityCheck activityCheck;
    FileTransferProgress progress;
    FileSegmentSender sendSegment;
    std::exception_ptr failure;
    std::size_t inFlight = 0;
    // Completed when a work ends, while the sender waits for one.
    std::optional<SharedResult<void>> workEnded;

    // Keeps the first failure; later ones are dropped.
    void record(std::exception_ptr error) {
        if (!failure) failure = std::move(error);
    }
    // A recorded failure takes precedence over the activity check, which reports a stopped
    // transfer by throwing.
    void ensureActive() const {
        if (failure) std::rethrow_exception(failure);
        if (activityCheck) activityCheck();
    }
    // The count drops before the waiter is woken, and the result is removed before it completes,
    // so a sender that waits again gets a fresh one.
    void workDone() {
        --inFlight;
        if (workEnded) std::exchange(workEnded, std::nullopt)->complete();
    }
};

// Call only while inFlight is above zero, since nothing but an ending work completes the result.
QCoro::Task<void> waitForAnyWork(std::shared_ptr<BlockSending> sending) {
    if (!sending->workEnded) sending->workEnded = SharedResult<void>();
    const auto ended = *sending->workEnded;
    co_await ended;
}

// Sends a block's last segment; once delivered the block counts as sent.
// Its failure is recorded for the sender, never thrown.
QCoro::Task<void> commitBlock(std::shared_ptr<BlockSending> sending, OutgoingFileSegment segment,
                              std::int64_t blockBytes) {
    try {
        auto sent = sending->sendSegment(std::move(segment));
        co_await sent;
        // Progress is not reported once another work has failed or the transfer has stopped.
        sending->ensureActive();
        if (sending->progress) sending->progress(blockBytes);
    } catch (...) {
        sending->record(std::current_exception());
    }
    sending->workDone();
}

}  // namespace

// Segments within a block go out one at a time, each awaited, except the last: it is sent as a
// commit work while the next block begins. A block's committed segment therefore follows the
// delivery of all its others.
QCoro::Task<void> sendFileBlocks(std::vector<std::int64_t> blockOffsets, FileTransferActivityCheck activityCheck,
                                 FileTransferLayout layout, FileTransferProgress progress, FileBlockReader reader,
                                 FileSegmentSender sendSegment) {
    auto sending = std::make_shared<BlockSending>();
    sending->activityCheck = std::move(activityCheck);
    sending->progress = std::move(progress);
    sending->sendSegment = std::move(sendSegment);
    try {
        for (const auto block : blockOffsets) {
            while (sending->inFlight >= kMaxCommitWorks) {
                auto someEnded = waitForAnyWork(sending);
                co_await someEnded;
            }
            sending->ensureActive();
            const auto blockBytes = layout.lengthAt(block);
            const auto segments = layout.segmentsIn(block);
            for (const auto offset : segments) {
                sending->ensureActive();
                const auto end = std::min(offset + kDiskSegmentBytes, layout.fileSize());
                auto read = reader(offset, end);
                auto bytes = co_await read;
                // The state may have changed while the read was suspended, so it is checked again
                // before anything is sent.
                sending->ensureActive();
                if (static_cast<std::int64_t>(bytes.size()) != end - offset) throw FormatError(kTruncatedSource);
                OutgoingFileSegment segment{.offset = offset, .bytes = std::move(bytes), .committed = false};
                if (end != block + blockBytes) {
                    auto sent = sending->sendSegment(std::move(segment));
                    co_await sent;
                } else {
                    segment.committed = true;
                    // Counted before the start, because the work may finish, and count itself
                    // down, before the call returns.
                    ++sending->inFlight;
                    commitBlock(sending, std::move(segment), blockBytes);
                }
            }
        }
    } catch (...) {
        sending->record(std::current_exception());
    }
    // Works still in flight are drained even after a failure, so no callback runs on behalf of
    // this transfer once the sender has ended.
    while (sending->inFlight > 0) {
        auto someEnded = waitForAnyWork(sending);
        co_await someEnded;
    }
    sending->ensureActive();
}

}  // namespace ulvox
