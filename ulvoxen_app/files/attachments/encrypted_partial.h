// EncryptedPartial: the partial file of a large incoming attachment. It is
// an encrypted local file record of the announced size, bound to the
// purpose "attachment" and the finished attachment's file name, so that
// finishing is a rename in the sealed directory, not a re-encryption. Whole
// 16384-byte segments are written at their offsets in any order; the digest
// is offered once every record is written. Writes that continue the content
// from its start are taken into the digest as they go by, so the digest
// reads back only what came out of order or before the partial was opened.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ulvox_protocol/crypto.h"
#include "ulvoxen_app/files/attachments/attachment_types.h"
#include "ulvoxen_app/storage/files/local_file_records.h"

namespace ulvox {

class EncryptedPartial final : public PartialAttachment, public FileSegmentDigest {
public:
    // Given the size and digest of the complete content, publishes it and
    // answers the final logical path.
    using Finish = std::function<QCoro::Task<std::string>(std::int64_t size, std::string digest)>;

    EncryptedPartial(std::shared_ptr<LocalFileRecords> record, bool finished, Finish finish);

    // FormatError "Invalid attachment write" once finished, for no bytes, an
    // offset that is negative or not a multiple of 16384, or an end past the
    // size; written as consecutive records of 16384 bytes.
    QCoro::Task<void> write(std::int64_t offset, Bytes bytes) override;
    QCoro::Task<void> flush() override;
    std::unique_ptr<ByteStream> read() override;
    // The plain bytes held by complete records.
    QCoro::Task<std::int64_t> length() override;
    bool finalized() const override { return m_finished; }
    // False when the inventory is of another size, or a held block's segment
    // is missing or fails to authenticate.
    QCoro::Task<bool> authenticates(FileChunkInventory inventory) override;
    // FormatError "Corrupted disk attachment" unless size and digest match;
    // else closes the record and runs the finish callback.
    QCoro::Task<std::string> finish(std::int64_t size, std::string digest) override;
    QCoro::Task<void> close() override;
    // FormatError "Incomplete disk attachment" unless every record of that
    // size is written; the digest is cached until the next write.
    QCoro::Task<std::string> digest(std::int64_t size) override;

private:
    // The digest of the whole content: what was taken in order, then the
    // rest read back from the records.
    QCoro::Task<std::string> contentDigest();

    std::shared_ptr<LocalFileRecords> m_record;
    bool m_finished;
    Finish m_finish;
    std::optional<std::string> m_digest;
    // SHA-256 of the content from its start up to m_digestedUpTo, fed by writes.
    std::unique_ptr<crypto::Sha256Stream> m_running;
    std::int64_t m_digestedUpTo = 0;
};

}  // namespace ulvox
