// AreaVoiceBlockProof: the record that one block of a public voice clip was
// accepted by a pull. It keeps its own copy of the block's bytes, and it is
// current exactly while the pull that made it still owns it: the pull is
// active, its epoch is still the proof's and the block's offset is still
// among those it is receiving. Whoever persists a block asks it last.
#pragma once

#include <cstdint>
#include <memory>

#include "ulvox_protocol/bytes.h"

namespace ulvox {

class AreaVoiceBlockProof;

// What a proof asks of the pull that made it (AreaVoicePull).
class AreaVoiceBlockOwner {
public:
    virtual ~AreaVoiceBlockOwner() = default;
    // Whether the proof is still this owner's, as described above.
    virtual bool owns(const AreaVoiceBlockProof& proof) const = 0;
};

class AreaVoiceBlockProof {
public:
    // `epoch` is compared by identity; `bytes` is copied now.
    AreaVoiceBlockProof(std::weak_ptr<const AreaVoiceBlockOwner> pull, std::shared_ptr<const void> epoch,
                        std::int64_t offset, ByteView bytes);

    // False once the pull is gone or no longer owns the proof.
    bool current() const;

    const std::weak_ptr<const AreaVoiceBlockOwner>& pull() const { return m_pull; }
    const std::shared_ptr<const void>& epoch() const { return m_epoch; }
    std::int64_t offset() const { return m_offset; }
    const Bytes& bytes() const { return m_bytes; }

private:
    std::weak_ptr<const AreaVoiceBlockOwner> m_pull;
    std::shared_ptr<const void> m_epoch;
    std::int64_t m_offset;
    Bytes m_bytes;
};

}  // namespace ulvox
