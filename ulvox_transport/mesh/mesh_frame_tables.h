// MeshFrameTables: what the mesh router remembers about individual frames,
// each keyed by sender and frame id: the frames seen (with the time first
// seen), until when each known frame lives, the receptions in progress, the
// data frames delivered to the owner, and the receipts kept for replay.
// Every table has a bound or is pruned by the tick.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/mesh/mesh_frame.h"
#include "ulvox_transport/mesh/mesh_ordered_map.h"

namespace ulvox {

// A receipt this device relayed, kept to answer repeated copies of the data
// frame it acknowledges.
struct MeshForwardedReceipt {
    // The receipt as forwarded.
    ValueMap frame;
    // The data frame's sender and the recipient that answered.
    std::string origin;
    std::string recipient;
    ProtocolTime until;
};

class MeshFrameTables {
public:
    static constexpr std::size_t kSeenLimit = 8192;
    static constexpr std::size_t kDeliveredLimit = 8192;
    static constexpr std::size_t kForwardedReceiptLimit = 512;
    static constexpr std::chrono::hours kSeenLifetime{24};

    MeshOrderedMap<MeshFrameKey, ProtocolTime>& seen() { return m_seen; }
    const MeshOrderedMap<MeshFrameKey, ProtocolTime>& seen() const { return m_seen; }
    std::map<MeshFrameKey, ProtocolTime>& expiry() { return m_expiry; }
    std::set<MeshFrameKey>& receiving() { return m_receiving; }
    MeshOrderedMap<MeshFrameKey, bool>& delivered() { return m_delivered; }
    std::map<MeshFrameKey, MeshLimitedOwner>& deliveredOwners() { return m_deliveredOwners; }
    MeshOrderedMap<MeshFrameKey, MeshForwardedReceipt>& forwardedReceipts() { return m_forwardedReceipts; }
    // Keeps a relayed receipt; the oldest leaves beyond 512.
    void rememberForwardedReceipt(const MeshFrameKey& key, MeshForwardedReceipt receipt);
    std::map<MeshFrameKey, ProtocolTime>& receiptReplays() { return m_receiptReplays; }

    std::optional<ProtocolTime> expiryOf(const MeshFrameKey& key) const;
    // Notes a frame as seen now, unless it was seen before.
    void markSeen(const MeshFrameKey& key, ProtocolTime now);
    // Records a delivery; the oldest leaves once more than 8192 are kept.
    void markDelivered(const MeshFrameKey& key, MeshLimitedOwner owner);

    // Drops seen frames older than a day, receipts whose time ended, and the
    // oldest seen frames beyond 8192.
    void pruneSeen(ProtocolTime now);
    // Drops expiries nobody needs: a frame that is queued or being retained
    // keeps its entry; a passed one goes; a future one stays only while the
    // frame is seen, delivered, being received or admitted (`admitted`).
    void pruneExpiry(ProtocolTime now, const std::function<bool(const MeshFrameKey&)>& held,
                     const std::function<bool(const MeshFrameKey&)>& admitted);

private:
    MeshOrderedMap<MeshFrameKey, ProtocolTime> m_seen;
    std::map<MeshFrameKey, ProtocolTime> m_expiry;
    std::set<MeshFrameKey> m_receiving;
    MeshOrderedMap<MeshFrameKey, bool> m_delivered;
    std::map<MeshFrameKey, MeshLimitedOwner> m_deliveredOwners;
    MeshOrderedMap<MeshFrameKey, MeshForwardedReceipt> m_forwardedReceipts;
    std::map<MeshFrameKey, ProtocolTime> m_receiptReplays;
};

}  // namespace ulvox
