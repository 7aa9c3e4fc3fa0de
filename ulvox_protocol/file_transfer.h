// File transfer primitives: how a file is cut into units for transfer, how a
// receiver states which units it holds, and how a small file is put back
// together in memory.
//
// Files of at most 32 MiB travel as 6144-byte chunks and are assembled in
// memory (FileAssembler). Larger files, up to 2000000000 bytes, are disk
// transfers: they travel as 16384-byte segments grouped into blocks whose
// size FileTransferLayout derives from the file size, and are committed to
// disk a block at a time. FileChunkInventory is the bitmap of held units
// (chunks or blocks) that a receiver sends back so that the sender resends
// only what is missing; its decoder refuses any bitmap a peer could spell in
// two ways. Everything here is pure computation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ulvox_protocol/bytes.h"

namespace ulvox {

// Unit of a memory transfer.
inline constexpr std::int64_t kFileChunkBytes = 6144;
// Largest memory transfer (32 MiB); anything larger is a disk transfer.
inline constexpr std::int64_t kMaxMemoryTransferBytes = 33554432;
// Largest disk transfer.
inline constexpr std::int64_t kMaxDiskTransferBytes = 2000000000;
// Unit in which a disk transfer travels; blocks are whole numbers of them.
inline constexpr std::int64_t kDiskSegmentBytes = 16384;

// The cut of a disk transfer into blocks. The block size is the smallest
// power-of-two multiple of 128 KiB that keeps the file below 2000 blocks,
// at most 16 MiB, so that an inventory stays within 250 bytes.
class FileTransferLayout {
public:
    static constexpr std::int64_t kMinBlockBytes = 131072;
    static constexpr std::int64_t kMaxBlockBytes = 16777216;
    static constexpr std::int64_t kBlockCountLimit = 2000;

    // Ascending segment offsets of one block, produced as they are read. A
    // bad block offset is reported by begin(), the first read, so that
    // asking for the sequence alone never fails.
    class SegmentOffsets {
    public:
        class Iterator {
        public:
            using value_type = std::int64_t;
            using difference_type = std::ptrdiff_t;
            using iterator_category = std::forward_iterator_tag;

            Iterator() = default;
            std::int64_t operator*() const { return m_offset; }
            Iterator& operator++() {
                m_offset += kDiskSegmentBytes;
                return *this;
            }
            Iterator operator++(int) {
                Iterator before = *this;
                ++*this;
                return before;
            }
            bool operator==(const Iterator& other) const { return m_offset == other.m_offset; }
            bool operator==(std::default_sentinel_t) const { return m_offset >= m_end; }

        private:
            friend class SegmentOffsets;
            Iterator(std::int64_t offset, std::int64_t end) : m_offset(offset), m_end(end) {}
            std::int64_t m_offset = 0;
            std::int64_t m_end = 0;
        };

        // Throws FormatError "Invalid resume block" unless the block offset
        // lies in the file and on a block boundary.
        Iterator begin() const;
        std::default_sentinel_t end() const { return {}; }

    private:
        friend class FileTransferLayout;
        SegmentOffsets(std::int64_t blockOffset, std::int64_t blockEnd, bool valid)
            : m_blockOffset(blockOffset), m_blockEnd(blockEnd), m_valid(valid) {}
        std::int64_t m_blockOffset;
        std::int64_t m_blockEnd;
        bool m_valid;
    };

    // Throws FormatError "Invalid disk transfer size" outside 33554433 to
    // 2000000000 bytes.
    explicit FileTransferLayout(std::int64_t fileSize);

    std::int64_t fileSize() const { return m_fileSize; }
    std::int64_t blockSize() const { return m_blockSize; }
    // The file size divided by the block size, rounded up.
    std::int64_t blockCount() const;

    // Bytes of the block that starts at offset: the rest of the file, at most
    // one block, 0 at or past the end.
    std::int64_t lengthAt(std::int64_t offset) const;

    // The segments of the block at blockOffset: 16384-byte steps from the
    // block offset over lengthAt of it; the last may be shorter.
    SegmentOffsets segmentsIn(std::int64_t blockOffset) const;

    bool operator==(const FileTransferLayout&) const = default;

private:
    std::int64_t m_fileSize;
    std::int64_t m_blockSize;
};

// Named options of FileChunkInventory::fromOffsets.
struct InventoryOffsetOptions {
    std::int64_t blockBytes = kFileChunkBytes;
    bool stopped = false;
};

// Named options of FileChunkInventory::decode: the unit size and the flags
// carried with the bitmap.
struct InventoryDecodeOptions {
    std::int64_t blockBytes = kFileChunkBytes;
    bool awaitingAcceptance = false;
    bool supportsChunkBatches = false;
    bool stopped = false;
    bool failed = false;
};

// Which units of a file a receiver holds: one bit per unit (a 6144-byte
// chunk, or a block of the file's layout above 32 MiB), most significant bit
// first. The flags are carried for the callers and mean nothing here. An
// inventory never changes; a receiver that takes more builds a new one.
class FileChunkInventory {
public:
    // Unit offsets whose bit has one value, ascending, produced as they are
    // read. The sequence shares the inventory's bitmap, so it stays valid
    // after the inventory is gone.
    class Offsets {
    public:
        class Iterator {
        public:
            using value_type = std::int64_t;
            using difference_type = std::ptrdiff_t;
            using iterator_category = std::forward_iterator_tag;

            Iterator() = default;
            std::int64_t operator*() const { return m_unit * m_blockBytes; }
            Iterator& operator++();
            Iterator operator++(int) {
                Iterator before = *this;
                ++*this;
                return before;
            }
            bool operator==(const Iterator& other) const { return m_unit == other.m_unit; }
            bool operator==(std::default_sentinel_t) const { return m_unit >= m_unitCount; }

        private:
            friend class Offsets;
            Iterator(std::shared_ptr<const Bytes> bitmap, std::int64_t unitCount, std::int64_t blockBytes, bool held);
            // Moves to the first unit from m_unit on whose bit matches.
            void settle();

            std::shared_ptr<const Bytes> m_bitmap;
            std::int64_t m_unit = 0;
            std::int64_t m_unitCount = 0;
            std::int64_t m_blockBytes = 0;
            bool m_held = false;
        };

        Iterator begin() const { return {m_bitmap, m_unitCount, m_blockBytes, m_held}; }
        std::default_sentinel_t end() const { return {}; }

    private:
        friend class FileChunkInventory;
        Offsets(std::shared_ptr<const Bytes> bitmap, std::int64_t unitCount, std::int64_t blockBytes, bool held)
            : m_bitmap(std::move(bitmap)), m_unitCount(unitCount), m_blockBytes(blockBytes), m_held(held) {}
        std::shared_ptr<const Bytes> m_bitmap;
        std::int64_t m_unitCount;
        std::int64_t m_blockBytes;
        bool m_held;
    };

    // An inventory of the held unit offsets, taken in the given order; a
    // repeated offset sets its bit again but still counts. The other flags
    // are false. Throws the unit check's errors (see decode), then
    // FormatError "Invalid persisted file chunk" for more offsets than units
    // or an offset outside the file or off a unit boundary.
    static FileChunkInventory fromOffsets(std::string fileHash, std::span<const std::int64_t> heldOffsets,
                                          std::int64_t fileSize, InventoryOffsetOptions options = {});

    // An inventory of a bitmap as stored or received from a peer; the bytes
    // are copied. The unit check comes first: FormatError "Invalid resumable
    // file size" for a negative size, a chunked file above 32 MiB or a block
    // size other than the layout's; "Invalid disk transfer size" for another
    // unit size with a file that is not a disk transfer; "Invalid resumable
    // file hash" unless the hash is 64 lower-case hexadecimal digits. Then
    // FormatError "Invalid file chunk inventory" unless the bitmap holds
    // exactly ceil(units / 8) bytes and "Non-canonical file chunk inventory"
    // when a bit past the last unit is set.
    static FileChunkInventory decode(std::string fileHash, ByteView bitmap, std::int64_t fileSize,
                                     InventoryDecodeOptions options = {});

    // A copy of the bitmap: the inventory's wire form.
    Bytes encode() const { return *m_bitmap; }

    std::int64_t fileSize() const { return m_fileSize; }
    const std::string& fileHash() const { return m_fileHash; }
    std::int64_t blockBytes() const { return m_blockBytes; }
    bool awaitingAcceptance() const { return m_awaitingAcceptance; }
    bool supportsChunkBatches() const { return m_supportsChunkBatches; }
    bool stopped() const { return m_stopped; }
    bool failed() const { return m_failed; }
    // The file size divided by blockBytes, rounded up.
    std::int64_t unitCount() const { return m_unitCount; }

    // Offsets of the units not held, ascending.
    Offsets missingOffsets() const { return {m_bitmap, m_unitCount, m_blockBytes, false}; }
    // Offsets of the units held, ascending.
    Offsets heldOffsets() const { return {m_bitmap, m_unitCount, m_blockBytes, true}; }
    // Every unit is held; true for an empty file.
    bool complete() const;
    // The offset starts a unit inside the file and that unit is held; false,
    // never an error, for anything else.
    bool contains(std::int64_t offset) const;

    bool operator==(const FileChunkInventory& other) const;

private:
    FileChunkInventory(std::string fileHash, Bytes bitmap, std::int64_t fileSize, std::int64_t unitCount,
                       const InventoryDecodeOptions& options);

    std::int64_t m_fileSize;
    std::string m_fileHash;
    std::int64_t m_blockBytes;
    bool m_awaitingAcceptance;
    bool m_supportsChunkBatches;
    bool m_stopped;
    bool m_failed;
    std::int64_t m_unitCount;
    std::shared_ptr<const Bytes> m_bitmap;
};

// Puts a memory transfer together from its 6144-byte chunks, in any order,
// and hands it out only when it is whole and matches its SHA-256.
class FileAssembler {
public:
    // Throws ArgumentError "File too large" outside 0 to 33554432 bytes.
    explicit FileAssembler(std::int64_t size);

    // Takes the chunk at offset; a chunk already taken is ignored. Throws
    // FormatError "Invalid file chunk" unless the offset starts a chunk
    // inside the file and the chunk has exactly that chunk's length.
    void add(std::int64_t offset, ByteView chunk);

    // The assembled file. Throws FormatError "Incomplete or corrupted file"
    // unless every byte has arrived, the hash is known and the file's
    // SHA-256 matches it; the assembler is unchanged either way.
    const Bytes& finish() const;

    std::int64_t size() const { return m_size; }
    // Total length of the chunks taken, for progress.
    std::int64_t receivedBytes() const { return m_receivedBytes; }
    // The expected SHA-256 as lower-case hexadecimal, once the owner knows it
    // (possibly only after the last chunk).
    const std::optional<std::string>& hash() const { return m_hash; }
    void setHash(std::string hash) { m_hash = std::move(hash); }

private:
    std::int64_t m_size;
    Bytes m_buffer;
    std::vector<bool> m_received;
    std::int64_t m_receivedBytes = 0;
    std::optional<std::string> m_hash;
};

}  // namespace ulvox
