// The readers and partial files the attachment store hands out, wrapped so
// that the store knows which are still open: closing one tells the store,
// and closing the store closes those its holders left open.
#pragma once

#include <functional>
#include <memory>

#include "ulvoxen_app/files/attachments/attachment_types.h"
#include "ulvoxen_app/storage/files/local_file_records.h"

namespace ulvox {

class TrackedReader final : public AttachmentReader {
public:
    TrackedReader(std::shared_ptr<LocalFileRecords> inner, std::function<void()> onClosed);
    QCoro::Task<Bytes> read(std::int64_t start, std::int64_t end) override;
    // Closes the inner reader, then tells the store.
    QCoro::Task<void> close() override;

private:
    std::shared_ptr<LocalFileRecords> m_inner;
    std::function<void()> m_onClosed;
};

class TrackedPartial : public PartialAttachment {
public:
    TrackedPartial(std::shared_ptr<PartialAttachment> inner, std::function<void()> onClosed);
    QCoro::Task<void> write(std::int64_t offset, Bytes bytes) override;
    QCoro::Task<void> flush() override;
    std::unique_ptr<ByteStream> read() override;
    QCoro::Task<std::int64_t> length() override;
    bool finalized() const override;
    // Forwarded to an encrypted or tracked partial; true for any other kind.
    QCoro::Task<bool> authenticates(FileChunkInventory inventory) override;
    // Finishes the inner partial, then closes this one either way.
    QCoro::Task<std::string> finish(std::int64_t size, std::string digest) override;
    QCoro::Task<void> close() override;

protected:
    std::shared_ptr<PartialAttachment> m_inner;

private:
    std::function<void()> m_onClosed;
};

// A tracked partial whose inner partial keeps a digest; the digest runs as
// an owned operation of the store.
class TrackedDigestPartial final : public TrackedPartial, public FileSegmentDigest {
public:
    using OwnedDigest =
        std::function<QCoro::Task<std::string>(std::shared_ptr<PartialAttachment> inner, std::int64_t size)>;
    TrackedDigestPartial(std::shared_ptr<PartialAttachment> inner, std::function<void()> onClosed,
                         OwnedDigest ownedDigest);
    QCoro::Task<std::string> digest(std::int64_t size) override;

private:
    OwnedDigest m_ownedDigest;
};

}  // namespace ulvox
