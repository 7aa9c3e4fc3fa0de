/*
 * Holds the arithmetic and bookkeeping for moving a file in pieces. The layout derives a block
 * size from the size of a large file and divides blocks into segments. The inventory records in a
 * bitmap which units are held, built from stored offsets or from a peer's bitmap, and both ways
 * pass the same checks first. The assembler collects the chunks of a file small enough for memory
 * and releases the bytes only when all have arrived and the hash matches.
 */
#include "ulvox_protocol/file_transfer.h"

#include <algorithm>
#include <ranges>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {

// The iterators are written by hand, so their concepts are checked here: an edit that breaks one
// stops the build at this point and not deep inside a range algorithm.
static_assert(std::forward_iterator<FileTransferLayout::SegmentOffsets::Iterator>);
static_assert(std::ranges::forward_range<FileTransferLayout::SegmentOffsets>);
static_assert(std::forward_iterator<FileChunkInventory::Offsets::Iterator>);
static_assert(std::ranges::forward_range<FileChunkInventory::Offsets>);

namespace {

constexpr const char* kInvalidDiskTransferSize = "Invalid disk transfer size";
constexpr const char* kInvalidResumeBlock = "Invalid resume block";
constexpr const char* kInvalidResumableFileSize = "Invalid resumable file size";
constexpr const char* kInvalidResumableFileHash = "Invalid resumable file hash";
constexpr const char* kInvalidPersistedFileChunk = "Invalid persisted file chunk";
constexpr const char* kInvalidInventory = "Invalid file chunk inventory";
constexpr const char* kNonCanonicalInventory = "Non-canonical file chunk inventory";
constexpr const char* kInvalidFileChunk = "Invalid file chunk";
constexpr const char* kIncompleteFile = "Incomplete or corrupted file";
constexpr const char* kFileTooLarge = "File too large";

// For a count from 0 and a positive divisor, both far below the 64-bit limit.
std::int64_t divideRoundingUp(std::int64_t count, std::int64_t divisor) { return (count + divisor - 1) / divisor; }

// Doubles the smallest block until the file needs fewer than kBlockCountLimit blocks or the
// largest block is reached. The result depends on the file size alone, so both sides derive the
// same one. Changing a constant changes the bitmap shape of files already under way.
std::int64_t blockSizeFor(std::int64_t fileSize) {
    std::int64_t blockSize = FileTransferLayout::kMinBlockBytes;
    while (divideRoundingUp(fileSize, blockSize) >= FileTransferLayout::kBlockCountLimit &&
           blockSize < FileTransferLayout::kMaxBlockBytes) {
        blockSize *= 2;
    }
    return blockSize;
}

bool isLowerHexDigest(const std::string& text) {
    return text.size() == 64 &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Shared by both ways of building an inventory, before anything else: the
// unit size must be the one the file's regime prescribes, so that one file
// has exactly one bitmap shape.
std::int64_t checkedUnitCount(const std::string& fileHash, std::int64_t fileSize, std::int64_t blockBytes) {
    if (fileSize < 0) throw FormatError(kInvalidResumableFileSize);
    // The chunk size stands for the in-memory regime, which has its own upper limit. Any other
    // unit size must equal what the layout derives, and a file size outside the disk range makes
    // the layout's constructor throw its own error first.
    if (blockBytes == kFileChunkBytes) {
        if (fileSize > kMaxMemoryTransferBytes) throw FormatError(kInvalidResumableFileSize);
    } else if (FileTransferLayout(fileSize).blockSize() != blockBytes) {
        throw FormatError(kInvalidResumableFileSize);
    }
    if (!isLowerHexDigest(fileHash)) throw FormatError(kInvalidResumableFileHash);
    // By now blockBytes equals one of the prescribed sizes, so an arbitrary value from the caller
    // never reaches this division. An empty file has 0 units.
    return divideRoundingUp(fileSize, blockBytes);
}

// 17 units need (17 + 7) / 8 = 3 bytes; 0 units need none.
std::size_t bitmapLength(std::int64_t unitCount) { return static_cast<std::size_t>(divideRoundingUp(unitCount, 8)); }

// Unit i is bit 7 - (i mod 8) of byte i div 8: most significant bit first.
bool bitAt(const Bytes& bitmap, std::int64_t unit) {
    // Unit 10 lies in byte 1 under the mask 0x80 >> 2 = 0x20. There is no range check here, so
    // callers must keep the unit below the unit count.
    const auto index = static_cast<std::size_t>(unit);
    return (unsigned{bitmap[index / 8]} & (0x80u >> (index % 8))) != 0;
}

// Setting a bit twice changes nothing, which lets fromOffsets accept repeated offsets.
void setBit(Bytes& bitmap, std::int64_t unit) {
    const auto index = static_cast<std::size_t>(unit);
    bitmap[index / 8] = static_cast<std::uint8_t>(unsigned{bitmap[index / 8]} | (0x80u >> (index % 8)));
}

}  // namespace

// --- FileTransferLayout -----------------------------------------------------

FileTransferLayout::FileTransferLayout(std::int64_t fileSize) : m_fileSize(fileSize), m_blockSize(0) {
    // The lower bound is exclusive, since a file of exactly kMaxMemoryTransferBytes still belongs
    // to the in-memory regime; the upper bound is inclusive.
    if (fileSize <= kMaxMemoryTransferBytes || fileSize > kMaxDiskTransferBytes) {
        throw FormatError(kInvalidDiskTransferSize);
    }
    m_blockSize = blockSizeFor(fileSize);
}

std::int64_t FileTransferLayout::blockCount() const { return divideRoundingUp(m_fileSize, m_blockSize); }

std::int64_t FileTransferLayout::lengthAt(std::int64_t offset) const {
    // Written without fileSize - offset so that no offset can overflow.
    if (offset >= m_fileSize) return 0;
    // With small numbers for illustration, a file of 100 and blocks of 32: offset 64 is at most 68
    // and gives 32, while offset 96 gives the remaining 4.
    if (offset <= m_fileSize - m_blockSize) return m_blockSize;
    return m_fileSize - offset;
}

// A bad offset does not throw here. The range remembers that it is invalid and begin throws, so
// the error appears only when the caller starts to iterate.
FileTransferLayout::SegmentOffsets FileTransferLayout::segmentsIn(std::int64_t blockOffset) const {
    const bool valid = blockOffset >= 0 && blockOffset < m_fileSize && blockOffset % m_blockSize == 0;
    return {blockOffset, valid ? blockOffset + lengthAt(blockOffset) : 0, valid};
}

FileTransferLayout::SegmentOffsets::Iterator FileTransferLayout::SegmentOffsets::begin() const {
    if (!m_valid) throw FormatError(kInvalidResumeBlock);
    return {m_blockOffset, m_blockEnd};
}

// --- FileChunkInventory -----------------------------------------------------

FileChunkInventory::Offsets::Iterator::Iterator(std::shared_ptr<const Bytes> bitmap, std::int64_t unitCount,
                                                std::int64_t blockBytes, bool held)
    : m_bitmap(std::move(bitmap)), m_unitCount(unitCount), m_blockBytes(blockBytes), m_held(held) {
    // The first unit may not be of the wanted kind, so a new iterator moves to a match, or to the
    // end, at once.
    settle();
}

FileChunkInventory::Offsets::Iterator& FileChunkInventory::Offsets::Iterator::operator++() {
    // The step must come before the search, or settle would stop on the same unit again.
    ++m_unit;
    settle();
    return *this;
}

// Stops at the next unit whose bit equals m_held, or at m_unitCount when none is left. The bound
// is tested first so that bitAt never reads past the bitmap.
void FileChunkInventory::Offsets::Iterator::settle() {
    while (m_unit < m_unitCount && bitAt(*m_bitmap, m_unit) != m_held) ++m_unit;
}

// Checks nothing itself: fromOffsets and decode validate the parts and must pass a bitmap that
// fits unitCount. The bitmap is constant and shared, so an iterator keeps it alive even after the
// inventory is gone.
FileChunkInventory::FileChunkInventory(std::string fileHash, Bytes bitmap, std::int64_t fileSize,
                                       std::int64_t unitCount, const InventoryDecodeOptions& options)
    : m_fileSize(fileSize),
      m_fileHash(std::move(fileHash)),
      m_blockBytes(options.blockBytes),
      m_awaitingAcceptance(options.awaitingAcceptance),
      m_supportsChunkBatches(options.supportsChunkBatches),
      m_stopped(options.stopped),
      m_failed(options.failed),
      m_unitCount(unitCount),
      m_bitmap(std::make_shared<const Bytes>(std::move(bitmap))) {}

FileChunkInventory FileChunkInventory::fromOffsets(std::string fileHash, std::span<const std::int64_t> heldOffsets,
                                                   std::int64_t fileSize, InventoryOffsetOptions options) {
    const auto unitCount = checkedUnitCount(fileHash, fileSize, options.blockBytes);
    Bytes bitmap(bitmapLength(unitCount), 0);
    // Repeated offsets count too: a list longer than the file has units is
    // damaged, whatever it repeats.
    std::int64_t taken = 0;
    for (const auto offset : heldOffsets) {
        // With 3 units a fourth entry fails, even one that repeats a valid offset. For an empty
        // file any entry fails. The range tests also keep setBit inside the bitmap.
        if (taken == unitCount || offset < 0 || offset >= fileSize || offset % options.blockBytes != 0) {
            throw FormatError(kInvalidPersistedFileChunk);
        }
        ++taken;
        setBit(bitmap, offset / options.blockBytes);
    }
    // Only the unit size and the stopped flag are passed on; the other options keep their
    // defaults.
    return {std::move(fileHash), std::move(bitmap), fileSize, unitCount,
            InventoryDecodeOptions{.blockBytes = options.blockBytes, .stopped = options.stopped}};
}

FileChunkInventory FileChunkInventory::decode(std::string fileHash, ByteView bitmap, std::int64_t fileSize,
                                              InventoryDecodeOptions options) {
    const auto unitCount = checkedUnitCount(fileHash, fileSize, options.blockBytes);
    if (bitmap.size() != bitmapLength(unitCount)) throw FormatError(kInvalidInventory);
    // Bits past the last unit must be clear, so that one set of held units
    // has one spelling on the wire.
    const auto spareBits = unitCount % 8;
    // 13 units take 2 bytes and use 13 % 8 = 5 bits of the last, so the mask 0xFF >> 5 = 0x07 must
    // find nothing set. A multiple of 8 leaves no spare bits; that covers the empty file too,
    // whose bitmap has no last byte to look at.
    if (spareBits != 0 && (unsigned{bitmap.back()} & (0xFFu >> spareBits)) != 0)
        throw FormatError(kNonCanonicalInventory);
    return {std::move(fileHash), Bytes(bitmap.begin(), bitmap.end()), fileSize, unitCount, options};
}

// Searches only as far as the first missing unit. An empty file has no units to miss and is
// complete from the start.
bool FileChunkInventory::complete() const { return missingOffsets().begin() == std::default_sentinel; }

// Only the exact start of a unit counts; an offset in the middle of a held unit gives false. The
// range tests run before the bitmap is read.
bool FileChunkInventory::contains(std::int64_t offset) const {
    return offset >= 0 && offset < m_fileSize && offset % m_blockBytes == 0 && bitAt(*m_bitmap, offset / m_blockBytes);
}

// Bitmaps are compared by content, since equal inventories may own separate buffers. The unit
// count is left out because it follows from the file size and the unit size.
bool FileChunkInventory::operator==(const FileChunkInventory& other) const {
    return m_fileSize == other.m_fileSize && m_fileHash == other.m_fileHash && m_blockBytes == other.m_blockBytes &&
           m_awaitingAcceptance == other.m_awaitingAcceptance &&
           m_supportsChunkBatches == other.m_supportsChunkBatches && m_stopped == other.m_stopped &&
           m_failed == other.m_failed && *m_bitmap == *other.m_bitmap;
}

// --- FileAssembler ----------------------------------------------------------

FileAssembler::FileAssembler(std::int64_t size) : m_size(size) {
    if (size < 0 || size > kMaxMemoryTransferBytes) throw ArgumentError(kFileTooLarge);
    // The full size is reserved at once, so chunks can arrive in any order and each is copied
    // straight to its own offset.
    m_buffer.resize(static_cast<std::size_t>(size));
    m_received.resize(static_cast<std::size_t>(divideRoundingUp(size, kFileChunkBytes)));
}

void FileAssembler::add(std::int64_t offset, ByteView chunk) {
    // A chunk must have exactly the length its place demands: full size everywhere but at the end,
    // where it is the remainder. The offset tests come first, so m_size - offset is positive when
    // it is used.
    if (offset < 0 || offset >= m_size || offset % kFileChunkBytes != 0 ||
        chunk.size() != static_cast<std::size_t>(std::min(kFileChunkBytes, m_size - offset))) {
        throw FormatError(kInvalidFileChunk);
    }
    const auto index = static_cast<std::size_t>(offset / kFileChunkBytes);
    // The first copy wins. A repeat is ignored without comparing its bytes, and it must not be
    // counted, or m_receivedBytes could reach m_size with chunks still absent.
    if (m_received[index]) return;
    std::ranges::copy(chunk, m_buffer.begin() + static_cast<std::ptrdiff_t>(offset));
    m_received[index] = true;
    m_receivedBytes += static_cast<std::int64_t>(chunk.size());
}

// Returns a reference to the assembler's own buffer, so the caller must copy it or keep the
// assembler alive. The hash is computed only when the byte count is full and an expected hash is
// set; an empty file needs no chunks but still needs that hash.
const Bytes& FileAssembler::finish() const {
    if (m_receivedBytes != m_size || !m_hash || hexEncode(crypto::sha256(m_buffer)) != *m_hash) {
        throw FormatError(kIncompleteFile);
    }
    return m_buffer;
}

}  // namespace ulvox
