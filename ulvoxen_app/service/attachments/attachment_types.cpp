// The inventory view of partial files and the local picked file.
#include "ulvoxen_app/service/attachments/attachment_types.h"

#include <fcntl.h>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/platform/posix_file.h"

namespace ulvox {

// The bitmap is read from the highest bit down: block 0 is the top bit of byte 0, and block 10 is
// in byte 1, shifted right by 5. A block outside the file or the bitmap counts as not held.
bool PartialInventory::holdsBlock(std::int64_t block) const {
    if (block < 0 || blockBytes <= 0 || block * blockBytes >= fileSize) return false;
    const auto byte = static_cast<std::size_t>(block / 8);
    if (byte >= bitmap.size()) return false;
    return (bitmap[byte] >> (7 - block % 8) & 1) != 0;
}

void PartialInventory::validate() const {
    constexpr std::int64_t kSegment = 16384;
    if (fileSize < 0 || blockBytes <= 0 || blockBytes % kSegment != 0)
        throw FormatError("Invalid file chunk inventory");
    // Both divisions round up: 40000 bytes in blocks of 16384 make 3 blocks and need 1 bitmap
    // byte. An empty file needs an empty bitmap.
    const auto blocks = (fileSize + blockBytes - 1) / blockBytes;
    if (static_cast<std::int64_t>(bitmap.size()) != (blocks + 7) / 8) throw FormatError("Invalid file chunk inventory");
}

std::int64_t LocalPickedFile::length() {
    if (m_knownLength) return *m_knownLength;
    return posix::openFile(m_path, O_RDONLY).length();
}

std::unique_ptr<ByteStream> LocalPickedFile::openRead() {
    return std::make_unique<FileByteStream>(posix::openFile(m_path, O_RDONLY));
}

}  // namespace ulvox
