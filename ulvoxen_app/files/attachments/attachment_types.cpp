// The inventory check of partial files and the local picked file.
#include "ulvoxen_app/files/attachments/attachment_types.h"

#include <fcntl.h>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"

namespace ulvox {

void requireDiskInventory(const FileChunkInventory& inventory) {
    if (inventory.blockBytes() % kDiskSegmentBytes != 0) throw FormatError("Invalid file chunk inventory");
}

std::int64_t LocalPickedFile::length() {
    if (m_knownLength) return *m_knownLength;
    return posix::openFile(m_path, O_RDONLY).length();
}

std::unique_ptr<ByteStream> LocalPickedFile::openRead() {
    return std::make_unique<FileByteStream>(posix::openFile(m_path, O_RDONLY));
}

}  // namespace ulvox
