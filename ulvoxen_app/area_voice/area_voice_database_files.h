// AreaVoiceDatabaseFiles: the area voice transfer's way into the store, per
// post: the binding maker turns each post into the service's binding, and
// every completion that did not fail is reported to the service.
#pragma once

#include <functional>
#include <memory>

#include "ulvox_transport/area/area_voice_transfer.h"
#include "ulvoxen_app/area_voice/area_voice_binding.h"

namespace ulvox {

class AreaVoiceStore;

class AreaVoiceDatabaseFiles final : public AreaVoiceFiles {
public:
    using BindingMaker = std::function<AreaVoiceBinding(const AreaPost& post)>;
    // The post and whether this call completed the clip.
    using Completed = std::function<void(const AreaPost& post, bool now)>;

    AreaVoiceDatabaseFiles(AreaVoiceStore& store, BindingMaker binding, Completed completed);

    // Without `prepare`, a clip not admitted yet holds no block.
    QCoro::Task<FileChunkInventory> inventory(AreaPost post, std::function<bool()> check, bool prepare) override;
    QCoro::Task<FileChunkInventory> persist(AreaPost post, AreaVoiceBlockProof proof) override;
    QCoro::Task<bool> complete(AreaPost post, std::function<bool()> check) override;
    QCoro::Task<std::optional<Bytes>> readBlock(AreaPost post, std::int64_t offset) override;

private:
    AreaVoiceStore& m_store;
    BindingMaker m_binding;
    Completed m_completed;
};

}  // namespace ulvox
