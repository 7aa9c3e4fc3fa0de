/*
 * Copies a block's bytes on construction and later asks the weakly held pull whether the proof
 * still counts.
 */
#include "ulvox_transport/area/area_voice_block_proof.h"

#include <utility>

namespace ulvox {

AreaVoiceBlockProof::AreaVoiceBlockProof(std::weak_ptr<const AreaVoiceBlockOwner> pull,
                                         std::shared_ptr<const void> epoch, std::int64_t offset, ByteView bytes)
    : m_pull(std::move(pull)), m_epoch(std::move(epoch)), m_offset(offset), m_bytes(bytes.begin(), bytes.end()) {}

// The locked pointer keeps the pull alive until owns has answered.
bool AreaVoiceBlockProof::current() const {
    const auto pull = m_pull.lock();
    return pull != nullptr && pull->owns(*this);
}

}  // namespace ulvox
