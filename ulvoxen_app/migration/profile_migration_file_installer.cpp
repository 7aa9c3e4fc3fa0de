#include "ulvoxen_app/migration/profile_migration_file_installer.h"

#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvoxen_app/files/attachments/attachment_store.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox {

namespace {

void requireInstalling(const ProfileMigrationGuard& guard) {
    if (!guard || !guard()) throw FeatureAdmissionCancelled();
}

}  // namespace

QCoro::Task<StoredAttachment> ProfileMigrationStoreInstaller::install(
    std::string attachmentName, std::string fileName, std::int64_t size, std::string fileHash,
    std::shared_ptr<ProfileMigrationChunkSource> chunks, ProfileMigrationGuard guard) {
    requireInstalling(guard);
    if (size < 0 || size > ProfileMigrationLimits::kFileBytes || !ProfileMigrationMessage::validHash(fileHash)) {
        throw FormatError(kWrongFile);
    }
    if (size == 0) {
        auto ending = chunks->next();
        if (co_await ending) throw FormatError(kWrongFile);
        if (fileHash != hexEncode(crypto::sha256({}))) throw FormatError(kWrongFile);
        auto storing = m_store.store(attachmentName, fileName, {});
        const std::string path = co_await storing;
        requireInstalling(guard);
        co_return StoredAttachment{path, fileHash, 0, std::nullopt};
    }
    if (size <= kMaxMemoryTransferBytes) {
        // The store keeps files up to 32 MiB whole; such a file is gathered
        // (one at a time, so at most 32 MiB are held) and stored once it is
        // complete and its digest matches.
        Bytes content;
        content.reserve(static_cast<std::size_t>(size));
        crypto::Sha256Stream digest;
        while (true) {
            auto reading = chunks->next();
            std::optional<Bytes> chunk = co_await reading;
            requireInstalling(guard);
            if (!chunk) break;
            if (chunk->empty() || static_cast<std::int64_t>(content.size() + chunk->size()) > size) {
                throw FormatError(kWrongFile);
            }
            digest.update(*chunk);
            content.insert(content.end(), chunk->begin(), chunk->end());
        }
        if (static_cast<std::int64_t>(content.size()) != size || hexEncode(digest.finish()) != fileHash) {
            throw FormatError(kWrongFile);
        }
        auto storing = m_store.store(attachmentName, fileName, std::move(content));
        const std::string stored = co_await storing;
        requireInstalling(guard);
        co_return StoredAttachment{stored, fileHash, size, std::nullopt};
    }
    const auto inventory = FileChunkInventory::fromOffsets(fileHash, {}, size,
                                                           {.blockBytes = FileTransferLayout(size).blockSize()});
    auto opening = m_store.openPartial(attachmentName, fileName, inventory);
    const std::shared_ptr<PartialAttachment> partial = co_await opening;
    std::exception_ptr failure;
    std::string path;
    try {
        requireInstalling(guard);
        std::int64_t offset = 0;
        while (true) {
            auto reading = chunks->next();
            std::optional<Bytes> chunk = co_await reading;
            requireInstalling(guard);
            if (!chunk) break;
            const auto length = static_cast<std::int64_t>(chunk->size());
            if (length == 0 || offset + length > size) throw FormatError(kWrongFile);
            // A partial left finished by an interrupted transfer already
            // holds these bytes; its finish checks them again.
            if (!partial->finalized()) {
                auto writing = partial->write(offset, std::move(*chunk));
                co_await writing;
            }
            offset += length;
        }
        if (offset != size) throw FormatError(kWrongFile);
        auto finishing = partial->finish(size, fileHash);
        path = co_await finishing;
        requireInstalling(guard);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            auto closing = partial->close();
            co_await closing;
        } catch (...) {
        }
        try {
            auto discarding = m_store.discardPartial(attachmentName, fileName);
            co_await discarding;
        } catch (...) {
        }
        std::rethrow_exception(failure);
    }
    co_return StoredAttachment{path, fileHash, size, std::nullopt};
}

}  // namespace ulvox
