// AreaVoicePull: the downloader's state for fetching one public voice clip
// through one exchange with one peer at a time. It remembers the peer and
// nonce of the present exchange, what that peer offered, which blocks were
// requested, which arrived and are being stored, and which are durable; it
// picks the next window of at most 8 missing blocks, and accepts only the
// blocks of the present exchange that pass their digest. It does no I/O: the
// transfer feeds it controls and the inventories the store reports, and
// sends the controls it answers.
//
// Each query begins a new exchange with a fresh epoch: a block still being
// stored for an earlier exchange then no longer counts as committed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "ulvox_protocol/file_transfer.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_transport/area/area_voice_block_proof.h"
#include "ulvox_transport/area/area_voice_control.h"
#include "ulvox_transport/area/area_voice_descriptor.h"

namespace ulvox {

class AreaVoicePull final : public AreaVoiceBlockOwner, public std::enable_shared_from_this<AreaVoicePull> {
public:
    static constexpr std::int64_t kWindow = 8;
    static constexpr const char* kUnbound = "Unbound public voice inventory";
    static constexpr const char* kUnavailable = "Public voice download unavailable";
    static constexpr const char* kNotDurable = "Public voice bytes are not durable";
    static constexpr const char* kBlockIntegrity = "Public voice block integrity failed";

    // StateError kUnbound unless `held` is bound to the descriptor;
    // FormatError "Invalid inventory ID" unless the post id is one.
    static std::shared_ptr<AreaVoicePull> make(std::string postId, AreaVoiceDescriptor descriptor,
                                               ProtocolTime deadline, FileChunkInventory held,
                                               std::function<ProtocolTime()> now, std::function<bool()> wanted);

    // False once closed; closes itself when the deadline passed or the
    // download is no longer wanted.
    bool active() const;
    // The query of a new exchange. StateError kUnavailable when not active
    // or the peer is empty; kUnbound for an unbound inventory.
    AreaVoiceControl query(const std::string& peer, std::string nonce, FileChunkInventory held);
    // The first request of an offer of the present exchange, or none.
    std::optional<AreaVoiceControl> offer(const std::string& peer, const AreaVoiceControl& control);
    // The next window once the last one is durable, or none.
    std::optional<AreaVoiceControl> nextRequest();
    // A proof of an accepted block, or none. FormatError kBlockIntegrity for
    // a requested block that fails its digest.
    std::optional<AreaVoiceBlockProof> block(const std::string& peer, const AreaVoiceControl& control);
    // Whether the proof's block is now durable in `held`. StateError
    // kNotDurable when the inventory does not hold it.
    bool committed(const AreaVoiceBlockProof& proof, const FileChunkInventory& held);
    // The proof's block is to be received again.
    void failed(const AreaVoiceBlockProof& proof);
    void close();

    bool owns(const AreaVoiceBlockProof& proof) const override;

    const std::string& postId() const { return m_postId; }
    const FileChunkInventory& held() const { return m_held; }
    const std::optional<std::string>& peer() const { return m_peer; }
    const std::set<std::int64_t>& requested() const { return m_requested; }
    const std::set<std::int64_t>& receiving() const { return m_receiving; }

private:
    AreaVoicePull(std::string postId, AreaVoiceDescriptor descriptor, ProtocolTime deadline, FileChunkInventory held,
                  std::function<ProtocolTime()> now, std::function<bool()> wanted);
    void validate(const FileChunkInventory& inventory) const;
    bool matches(const std::string& peer, const AreaVoiceControl& control) const;

    std::string m_postId;
    AreaVoiceDescriptor m_descriptor;
    ProtocolTime m_deadline;
    std::function<ProtocolTime()> m_now;
    std::function<bool()> m_wanted;
    FileChunkInventory m_held;
    std::optional<FileChunkInventory> m_offered;
    std::optional<std::string> m_peer;
    std::optional<std::string> m_nonce;
    std::shared_ptr<const void> m_epoch;
    std::set<std::int64_t> m_requested;
    std::set<std::int64_t> m_receiving;
    bool m_closed = false;
};

}  // namespace ulvox
