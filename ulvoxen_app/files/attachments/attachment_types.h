// The shapes the attachment store hands out and takes in: a stored file's
// description, a random-access reader, a file written in parts with its
// optional running digest, and the picked file of an import.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvoxen_app/storage/files/byte_stream.h"

namespace ulvox {

struct StoredAttachment {
    // The logical path.
    std::string path;
    // SHA-256 of the plain content, 64 lower-case hexadecimal characters.
    std::string fileHash;
    std::int64_t fileSize = 0;
    // Set only by an import of a file recognised as a video: whether its
    // location metadata was removed.
    std::optional<bool> videoSafe;

    bool operator==(const StoredAttachment&) const = default;
};

// Range reads of at most 16384 plain bytes.
class AttachmentReader {
public:
    virtual ~AttachmentReader() = default;
    virtual QCoro::Task<Bytes> read(std::int64_t start, std::int64_t end) = 0;
    virtual QCoro::Task<void> close() = 0;
};

// Partial files take the receiver's inventory of a disk transfer, whose unit
// is a block of whole 16384-byte segments. FormatError "Invalid file chunk
// inventory" for the 6144-byte chunk inventory of a small file.
void requireDiskInventory(const FileChunkInventory& inventory);

// A file being written in parts, in any order of whole segments.
class PartialAttachment {
public:
    virtual ~PartialAttachment() = default;
    virtual QCoro::Task<void> write(std::int64_t offset, Bytes bytes) = 0;
    // Makes what was written durable.
    virtual QCoro::Task<void> flush() = 0;
    // The whole written content in order.
    virtual std::unique_ptr<ByteStream> read() = 0;
    virtual QCoro::Task<std::int64_t> length() = 0;
    // Whether the partial was already the finished file.
    virtual bool finalized() const = 0;
    // Whether every block the inventory holds reads back and authenticates.
    virtual QCoro::Task<bool> authenticates(FileChunkInventory inventory) = 0;
    // Publishes the content as the stored file and answers its logical path.
    virtual QCoro::Task<std::string> finish(std::int64_t size, std::string digest) = 0;
    virtual QCoro::Task<void> close() = 0;
};

// Offered by partials that can give the SHA-256 of their complete content.
class FileSegmentDigest {
public:
    virtual ~FileSegmentDigest() = default;
    virtual QCoro::Task<std::string> digest(std::int64_t size) = 0;
};

// A file the user picked for import.
class PickedFile {
public:
    virtual ~PickedFile() = default;
    // Its known length, else the length of the file behind it.
    virtual std::int64_t length() = 0;
    virtual std::unique_ptr<ByteStream> openRead() = 0;
};

// A picked file on the local disk.
class LocalPickedFile final : public PickedFile {
public:
    explicit LocalPickedFile(std::string path, std::optional<std::int64_t> knownLength = std::nullopt)
        : m_path(std::move(path)), m_knownLength(knownLength) {}
    std::int64_t length() override;
    std::unique_ptr<ByteStream> openRead() override;

private:
    std::string m_path;
    std::optional<std::int64_t> m_knownLength;
};

}  // namespace ulvox
