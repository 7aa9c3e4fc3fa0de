/*
 * Runs the transfer's block operations against the store, under a binding made afresh from the
 * post on every call. Checks and block proofs travel on to the store as callbacks, so it can ask
 * again whether the work still stands. Completion is the one operation that also reports back to
 * the service.
 */
#include "ulvoxen_app/area_voice/area_voice_database_files.h"

#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvoxen_app/area_voice/area_voice_store.h"
#include "ulvoxen_app/kernel/platform/app_log.h"

namespace ulvox {

AreaVoiceDatabaseFiles::AreaVoiceDatabaseFiles(AreaVoiceStore& store, BindingMaker binding, Completed completed)
    : m_store(store), m_binding(std::move(binding)), m_completed(std::move(completed)) {}

QCoro::Task<FileChunkInventory> AreaVoiceDatabaseFiles::inventory(AreaPost post, std::function<bool()> check,
                                                                  bool prepare) {
    AreaVoiceBinding binding = m_binding(post);
    if (prepare) {
        // Admission has to finish before the inventory is asked for. The binding is copied here
        // because the second call takes it by move.
        auto admitting = m_store.admit(binding, check);
        co_await admitting;
        auto reading = m_store.inventory(std::move(binding), std::move(check), true);
        FileChunkInventory held = co_await reading;
        co_return held;
    }
    auto containing = m_store.contains(binding, check);
    const bool contained = co_await containing;
    if (!contained) {
        // The binding's constructor throws for a post without a descriptor, so voice is set by the
        // time this is reached.
        const AreaVoiceDescriptor& descriptor = *post.voice;
        co_return FileChunkInventory::fromOffsets(descriptor.fileHash(), std::vector<std::int64_t>{},
                                                  descriptor.fileSize());
    }
    auto reading = m_store.inventory(std::move(binding), std::move(check), false);
    FileChunkInventory held = co_await reading;
    co_return held;
}

QCoro::Task<FileChunkInventory> AreaVoiceDatabaseFiles::persist(AreaPost post, AreaVoiceBlockProof proof) {
    AreaVoiceBinding binding = m_binding(post);
    // Offset and bytes are taken out before the proof moves into the callback, which owns it from
    // then on.
    const std::int64_t offset = proof.offset();
    Bytes bytes = proof.bytes();
    auto current = [proof = std::move(proof)] { return proof.current(); };
    auto persisting = m_store.persistBlock(std::move(binding), offset, std::move(bytes), std::move(current));
    FileChunkInventory held = co_await persisting;
    co_return held;
}

QCoro::Task<bool> AreaVoiceDatabaseFiles::complete(AreaPost post, std::function<bool()> check) {
    auto completing = m_store.complete(m_binding(post), std::move(check));
    const bool now = co_await completing;
    // The store has already answered, so a report that throws is logged and the caller still gets
    // the result.
    if (m_completed) {
        try {
            m_completed(post, now);
        } catch (const std::exception& error) {
            qCWarning(lcFileStorage) << "Public voice completion report failed:" << error.what();
        }
    }
    co_return now;
}

QCoro::Task<std::optional<Bytes>> AreaVoiceDatabaseFiles::readBlock(AreaPost post, std::int64_t offset) {
    auto reading = m_store.readBlock(m_binding(post), offset);
    std::optional<Bytes> bytes = co_await reading;
    co_return bytes;
}

}  // namespace ulvox
