// OwnedAttachmentSource: a stored attachment handed to code that expects a
// picked file, read through the store's protected reader in order and in
// chunks of at most one record (16384 bytes), never decrypted to a plain
// file. Exports and the resending of expired files stream it; only files of
// at most 32 MiB are ever read whole.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvoxen_app/files/attachments/attachment_source.h"

namespace ulvox {

class AttachmentStore;

class OwnedAttachmentSource : public AttachmentSource {
public:
    static constexpr std::int64_t kMaxStoredBytes = 2'000'000'000;
    static constexpr std::int64_t kMaxWholeBytes = 33'554'432;
    static constexpr std::int64_t kChunkBytes = 16384;

    // Takes a chunk and answers whether to go on; false cancels the read.
    using ChunkListener = std::function<QCoro::Task<bool>(Bytes chunk)>;

    OwnedAttachmentSource(std::shared_ptr<AttachmentStore> store, std::int64_t recordedSize, std::string displayName,
                          std::string path);

    // The stored attachment's logical path.
    const std::string& path() const { return m_path; }
    std::string name() const override { return m_displayName; }
    // The recorded size; FormatError "Invalid stored attachment size" outside
    // 0 to 2,000,000,000.
    QCoro::Task<std::int64_t> length() const override;
    // The bytes from start to end, cut at the recorded size.
    QCoro::Task<Bytes> read(std::int64_t start, std::int64_t end) const override;
    // The whole content; FormatError "Attachment requires a streaming reader"
    // above 32 MiB.
    QCoro::Task<Bytes> readAsBytes() const override;

    // Reads [start, end) (default: the whole file) chunk by chunk into the
    // listener, which may stop it. FormatError "Invalid stored attachment
    // range" before anything is opened, "Stored attachment size changed"
    // when the store's length is no longer the recorded size, "Stored
    // attachment changed" for a chunk read short; the store's failures pass
    // through. The reader is closed in every case, before this completes.
    QCoro::Task<void> openRead(ChunkListener listener, std::optional<std::int64_t> start = std::nullopt,
                               std::optional<std::int64_t> end = std::nullopt) const;

private:
    std::shared_ptr<AttachmentStore> m_store;
    std::int64_t m_recordedSize;
    std::string m_displayName;
    std::string m_path;
};

}  // namespace ulvox
