// Feeds arbitrary bitmaps, file sizes, unit sizes, hashes and flags to the
// file chunk inventory reader, as a peer's inventory answer would arrive. Only
// format errors may come out; an inventory that decodes must report the same
// units through every accessor, rebuild from its held offsets, and survive
// the wire unchanged. Block offsets from the input walk the layout too, and
// chunks of any place and length are offered to an assembler.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/file_transfer.h"

namespace {

using ulvox::ByteView;
using ulvox::FileChunkInventory;
using ulvox::fuzz::require;

const std::string kInventoryHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class InventoryInput {
public:
    explicit InventoryInput(ByteView bytes) : m_bytes(bytes) {}

    std::uint8_t byte() {
        if (m_bytes.empty()) return 0;
        const auto value = m_bytes.front();
        m_bytes = m_bytes.subspan(1);
        return value;
    }
    std::int64_t integer() {
        std::uint64_t value = 0;
        for (int i = 0; i < 8; ++i) value = value << 8 | byte();
        std::int64_t out;
        std::memcpy(&out, &value, sizeof out);
        return out;
    }
    std::string text(std::size_t length) {
        std::string out;
        for (std::size_t i = 0; i < length && !m_bytes.empty(); ++i) out += static_cast<char>(byte());
        return out;
    }
    ByteView rest() const { return m_bytes; }

private:
    ByteView m_bytes;
};

std::uint64_t asUnsigned(std::int64_t value) {
    std::uint64_t out;
    std::memcpy(&out, &value, sizeof out);
    return out;
}

// A decoded inventory must agree with itself and with its wire form.
void checkInventory(const FileChunkInventory& inventory, ByteView bitmap) {
    const auto unitCount = inventory.unitCount();
    require(inventory.encode() == ulvox::Bytes(bitmap.begin(), bitmap.end()));
    require(static_cast<std::int64_t>(bitmap.size()) == (unitCount + 7) / 8);

    std::vector<std::int64_t> held;
    std::int64_t missing = 0;
    std::int64_t previous = -1;
    for (const auto offset : inventory.heldOffsets()) {
        require(offset > previous && offset < inventory.fileSize() && offset % inventory.blockBytes() == 0);
        require(inventory.contains(offset));
        held.push_back(offset);
        previous = offset;
    }
    previous = -1;
    for (const auto offset : inventory.missingOffsets()) {
        require(offset > previous && offset < inventory.fileSize() && offset % inventory.blockBytes() == 0);
        require(!inventory.contains(offset));
        ++missing;
        previous = offset;
    }
    require(static_cast<std::int64_t>(held.size()) + missing == unitCount);
    require(inventory.complete() == (missing == 0));
    require(!inventory.contains(-1) && !inventory.contains(inventory.fileSize()) && !inventory.contains(1));

    const auto again = FileChunkInventory::decode(inventory.fileHash(), inventory.encode(), inventory.fileSize(),
                                                  {.blockBytes = inventory.blockBytes(),
                                                   .awaitingAcceptance = inventory.awaitingAcceptance(),
                                                   .supportsChunkBatches = inventory.supportsChunkBatches(),
                                                   .stopped = inventory.stopped(),
                                                   .failed = inventory.failed()});
    require(again == inventory);
    const auto rebuilt = FileChunkInventory::fromOffsets(inventory.fileHash(), held, inventory.fileSize(),
                                                         {.blockBytes = inventory.blockBytes()});
    require(rebuilt.encode() == inventory.encode());
}

void decode(InventoryInput& input) {
    const auto mode = input.byte();
    const auto sizeSeed = input.integer();
    const auto unitSeed = input.integer();
    const auto hash = (mode & 0x80) != 0 ? input.text(input.byte() % 72) : kInventoryHash;
    const auto bitmap = input.rest();

    // Sizes near the bitmap's length decode far more often than raw ones.
    std::int64_t fileSize = sizeSeed;
    if ((mode & 0x40) == 0) {
        const auto units = static_cast<std::int64_t>(bitmap.size() * 8) - static_cast<std::int64_t>(sizeSeed & 7);
        fileSize = units * ulvox::kFileChunkBytes - static_cast<std::int64_t>(asUnsigned(sizeSeed) % 6144);
    } else if ((mode & 0x20) == 0) {
        fileSize = ulvox::kMaxMemoryTransferBytes + 1 +
                   static_cast<std::int64_t>(asUnsigned(sizeSeed) %
                                             (ulvox::kMaxDiskTransferBytes - ulvox::kMaxMemoryTransferBytes));
    }

    std::int64_t blockBytes = ulvox::kFileChunkBytes;
    switch ((mode >> 3) & 3) {
        case 0: break;
        case 1: try { blockBytes = ulvox::FileTransferLayout(fileSize).blockSize();
            } catch (const ulvox::FormatError&) {
                blockBytes = ulvox::FileTransferLayout::kMinBlockBytes;
            }
            break;
        case 2: blockBytes = unitSeed; break;
        default: blockBytes = ulvox::kDiskSegmentBytes; break;
    }

    try {
        const auto inventory = FileChunkInventory::decode(hash, bitmap, fileSize,
                                                          {.blockBytes = blockBytes,
                                                           .awaitingAcceptance = (mode & 1) != 0,
                                                           .supportsChunkBatches = (mode & 2) != 0,
                                                           .stopped = (mode & 4) != 0,
                                                           .failed = (mode & 4) != 0 && (mode & 1) != 0});
        checkInventory(inventory, bitmap);
    } catch (const ulvox::FormatError&) {
        // Refused as a peer's damaged inventory: the only failure allowed.
    }
}

// Arbitrary resume offsets against a layout: either refused as a bad resume
// block, or a run of whole segments that ends on the block's end.
void walkLayout(InventoryInput& input) {
    const auto fileSize = ulvox::kMaxMemoryTransferBytes + 1 +
                          static_cast<std::int64_t>(asUnsigned(input.integer()) %
                                                    (ulvox::kMaxDiskTransferBytes - ulvox::kMaxMemoryTransferBytes));
    const ulvox::FileTransferLayout layout(fileSize);
    for (int i = 0; i < 4; ++i) {
        const auto seed = input.integer();
        const auto blockOffset = (seed & 1) != 0 ? seed : (seed >> 1) % layout.blockCount() * layout.blockSize();
        const auto length = layout.lengthAt(blockOffset);
        require(length >= 0 && length <= layout.blockSize());
        const auto segments = layout.segmentsIn(blockOffset);
        std::int64_t next = blockOffset;
        try {
            for (const auto offset : segments) {
                require(offset == next);
                next += ulvox::kDiskSegmentBytes;
            }
        } catch (const ulvox::FormatError&) {
            require(blockOffset < 0 || blockOffset >= fileSize || blockOffset % layout.blockSize() != 0);
            continue;
        }
        require(next >= blockOffset + length && next - ulvox::kDiskSegmentBytes < blockOffset + length);
    }
}

// Chunks of arbitrary offsets and lengths from a peer: either refused as an
// invalid chunk or taken into place. Every chunk holds the same byte, so a
// whole file must match the digest of that byte repeated.
void assemble(InventoryInput& input) {
    const auto size = static_cast<std::int64_t>(asUnsigned(input.integer()) % (8 * ulvox::kFileChunkBytes));
    ulvox::FileAssembler assembler(size);
    const ulvox::Bytes chunkBytes(static_cast<std::size_t>(ulvox::kFileChunkBytes) + 1, 0x5A);
    for (int i = 0; i < 12; ++i) {
        const auto seed = input.integer();
        const auto offset = (seed & 1) != 0 ? seed >> 1 : (seed >> 1) % 9 * ulvox::kFileChunkBytes;
        const auto length = static_cast<std::size_t>(input.byte()) * 25 % chunkBytes.size();
        const auto before = assembler.receivedBytes();
        try {
            assembler.add(offset, ulvox::ByteView(chunkBytes).first(length));
        } catch (const ulvox::FormatError&) {
            require(assembler.receivedBytes() == before);
            continue;
        }
        require(offset >= 0 && offset < size && offset % ulvox::kFileChunkBytes == 0);
        require(assembler.receivedBytes() <= size);
    }
    const ulvox::Bytes whole(static_cast<std::size_t>(size), 0x5A);
    assembler.setHash(ulvox::hexEncode(ulvox::crypto::sha256(whole)));
    try {
        require(assembler.finish() == whole);
        require(assembler.receivedBytes() == size);
    } catch (const ulvox::FormatError&) {
        require(assembler.receivedBytes() != size);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView bytes(data, size);
    try {
        InventoryInput inventoryInput(bytes);
        decode(inventoryInput);
        InventoryInput layoutInput(bytes);
        walkLayout(layoutInput);
        InventoryInput assemblyInput(bytes);
        assemble(assemblyInput);
    } catch (const ulvox::Error&) {
        // Any other ulvox::Error here is a fault of the reader.
        std::abort();
    }
    return 0;
}
