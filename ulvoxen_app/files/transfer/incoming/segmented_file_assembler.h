// Both ends of a disk transfer, a file of more than 32 MiB that travels in
// 16384-byte segments grouped into the blocks of its FileTransferLayout.
//
// SegmentedFileAssembler, on the receiving side, gathers the segments of
// each block in memory and writes a block to the partial file only once it
// is whole; then it hands a new inventory holding that block to its owner to
// persist, and adopts it only after the persist succeeded. An interrupted
// transfer therefore resumes from the blocks that are on disk and recorded,
// never from a half-written block. At the end verify() checks the file
// against its SHA-256.
//
// sendFileBlocks, on the sending side, walks the blocks the receiver is
// missing and sends their segments; the last segment of a block is the one
// whose delivery commits the block, so up to 8 of those may be in flight
// while the next blocks go out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/files/attachments/attachment_types.h"

namespace ulvox {

class SegmentedFileAssembler {
public:
    // Blocks with some but not all of their segments; bounds the memory of a
    // transfer to 8 block buffers (8 MiB for the largest file).
    static constexpr std::size_t kMaxPendingBlocks = 8;

    // Records a new inventory durably; the assembler adopts it only after.
    using Persist = std::function<QCoro::Task<void>(FileChunkInventory inventory)>;

    // FormatError "Conflicting disk inventory" unless the inventory is of the
    // layout's file size and block size and of the hash. The partial file
    // stays its owner's: the assembler writes and reads it, never closes it.
    SegmentedFileAssembler(Persist persist, std::string hash, FileChunkInventory inventory, FileTransferLayout layout,
                           std::shared_ptr<PartialAttachment> partial);
    SegmentedFileAssembler(const SegmentedFileAssembler&) = delete;
    SegmentedFileAssembler& operator=(const SegmentedFileAssembler&) = delete;

    // Takes the segment at offset. A segment of a block already held, or one
    // already taken, changes nothing. The segment that makes its block whole
    // writes and flushes the block, then persists the new inventory through
    // persistOverride when given, else through the default persist callback.
    // FormatError "Invalid disk segment" unless the offset starts a segment
    // inside the file and the bytes are that segment's length; StateError
    // "Too many incomplete disk blocks" for a ninth pending block. When the
    // write, flush or persist fails, the block stays pending with all its
    // segments, so the next segment offered for it commits it again.
    // Calls that overlap are run one after another.
    QCoro::Task<void> add(std::int64_t offset, Bytes segment, Persist persistOverride = {});

    // FormatError "Incomplete disk file" before every block is held; then
    // flushes the partial file and checks its SHA-256 (the partial's own
    // digest when it keeps one, else a pass over its content): FormatError
    // "Oversized disk file" as soon as the content runs past the file size,
    // "Corrupted disk file" for a shorter content or another digest.
    QCoro::Task<void> verify();

    // The bytes of the blocks held so far.
    std::int64_t committedBytes() const;
    const FileChunkInventory& inventory() const { return m_inventory; }
    const FileTransferLayout& layout() const { return m_layout; }
    const std::string& hash() const { return m_hash; }
    std::size_t pendingBlockCount() const { return m_pending.size(); }

private:
    struct PendingBlock {
        Bytes buffer;
        std::set<std::int64_t> segments;
    };

    QCoro::Task<void> commit(std::int64_t block, const Persist& persist);

    Persist m_persist;
    std::string m_hash;
    FileChunkInventory m_inventory;
    FileTransferLayout m_layout;
    std::shared_ptr<PartialAttachment> m_partial;
    std::map<std::int64_t, PendingBlock> m_pending;
    Bytes m_spareBuffer;
    // Set while a block is being committed; an overlapping add waits for it.
    std::optional<SharedResult<void>> m_committing;
};

// One segment as handed to the segment sender.
struct OutgoingFileSegment {
    std::int64_t offset = 0;
    Bytes bytes;
    // Set on the last segment of a block: its delivery commits the block.
    bool committed = false;
};

// Raises when the transfer may no longer go on (stopped, link gone, ...).
using FileTransferActivityCheck = std::function<void()>;
// Told the bytes of each block whose committing segment was delivered.
using FileTransferProgress = std::function<void(std::int64_t bytes)>;
// The source's bytes from start to end.
using FileBlockReader = std::function<QCoro::Task<Bytes>(std::int64_t start, std::int64_t end)>;
using FileSegmentSender = std::function<QCoro::Task<void>(OutgoingFileSegment segment)>;

// Sends the blocks at blockOffsets, in order. Segments of one block go out
// one after another, each awaited; the last one is sent as a commit work
// without waiting, at most 8 of them in flight, and progress counts a block
// only once its commit work's send completed. The activity check runs before
// every block, before and after every read, and after every commit.
// FormatError "Truncated attachment source" when the reader answers another
// length than asked; "Invalid resume block" for a block offset that is not
// a block of the layout. The first failure (of the loop or of a commit work)
// is the one raised, and only after every commit work in flight has ended.
QCoro::Task<void> sendFileBlocks(std::vector<std::int64_t> blockOffsets, FileTransferActivityCheck activityCheck,
                                 FileTransferLayout layout, FileTransferProgress progress, FileBlockReader reader,
                                 FileSegmentSender sendSegment);

}  // namespace ulvox
