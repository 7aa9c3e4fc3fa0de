// MeshFrameTables: what the mesh router remembers about individual frames,
// each keyed by sender and frame id: the frames seen (with the time first
// seen), until when each known frame lives, the receptions in progress, the
// data frames delivered to the owner, and the receipts kept for replay.
// Every table has a bound or is pruned by the tick.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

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

// The frames seen, each with the time first seen, in the order they came.
// Beside the table an index ordered by that time lets the tick drop the
// frames older than a day without walking the ones that stay: a device
// ticks every second over up to 8192 of them. A frame must stay seen for
// its whole day: its remaining lifetime is not signed, so a relay can
// present any copy as fresh, and a frame no longer seen is taken as new.
// So the bound takes from the origin (the frame's signer) that holds the
// most, its oldest first: one origin flooding the table pushes out its own
// frames, never those of origins holding fewer.
class MeshSeenTable {
public:
    struct Seen {
        ProtocolTime at;
        // The frame's place among its origin's frames, oldest first.
        std::list<const MeshFrameKey*>::iterator inOrigin;
    };
    using Table = MeshOrderedMap<MeshFrameKey, Seen>;

    MeshSeenTable() = default;
    MeshSeenTable(const MeshSeenTable& other) { *this = other; }
    MeshSeenTable& operator=(const MeshSeenTable& other);
    // The list nodes the indexes point at move with the table.
    MeshSeenTable(MeshSeenTable&&) noexcept = default;
    MeshSeenTable& operator=(MeshSeenTable&&) noexcept = default;

    std::size_t size() const { return m_table.size(); }
    bool empty() const { return m_table.empty(); }
    Table::const_iterator begin() const { return m_table.begin(); }
    Table::const_iterator end() const { return m_table.end(); }
    bool contains(const MeshFrameKey& key) const { return m_table.contains(key); }
    const ProtocolTime* find(const MeshFrameKey& key) const {
        const auto* seen = m_table.find(key);
        return seen == nullptr ? nullptr : &seen->at;
    }
    // How many frames of the origin are held.
    std::size_t originCount(const std::string& sender) const;

    // Sets when the frame was seen; a new frame goes to the end, a known one
    // keeps its place.
    void assign(const MeshFrameKey& key, ProtocolTime at);
    bool erase(const MeshFrameKey& key);
    // Removes the frame that came first.
    void popFront();
    // Removes the oldest frame of the origin holding the most frames (of
    // origins holding equally many, the one whose id sorts last), and
    // answers its key; nothing when empty.
    std::optional<MeshFrameKey> popBusiest();
    // Drops every frame seen more than `lifetime` before `now`.
    void dropOlderThan(ProtocolTime now, std::chrono::microseconds lifetime);
    void clear();
    // Counts the frames that ever left the table: what was in it when the
    // count was read is still in it while the count stays the same.
    std::uint64_t removals() const { return m_removals; }

private:
    struct ByTime {
        bool operator()(const std::pair<ProtocolTime, const MeshFrameKey*>& a,
                        const std::pair<ProtocolTime, const MeshFrameKey*>& b) const {
            if (a.first != b.first) return a.first < b.first;
            return std::less<const MeshFrameKey*>{}(a.second, b.second);
        }
    };
    // Each entry points at the key held in the table's own node.
    void unindex(Table::iterator entry);
    // Takes the entry out of every index and the table.
    void remove(Table::iterator entry);

    Table m_table;
    std::set<std::pair<ProtocolTime, const MeshFrameKey*>, ByTime> m_byTime;
    // Each origin's frames in the order they came.
    std::map<std::string, std::list<const MeshFrameKey*>, std::less<>> m_origins;
    // Origins by how many frames they hold: the last is the one to take from.
    std::set<std::pair<std::size_t, std::string>> m_busiest;
    std::uint64_t m_removals = 0;
};

class MeshFrameTables {
public:
    static constexpr std::size_t kSeenLimit = 8192;
    static constexpr std::size_t kDeliveredLimit = 8192;
    static constexpr std::size_t kForwardedReceiptLimit = 512;
    static constexpr std::chrono::hours kSeenLifetime{24};

    MeshSeenTable& seen() { return m_seen; }
    const MeshSeenTable& seen() const { return m_seen; }
    std::map<MeshFrameKey, ProtocolTime>& expiry() { return m_expiry; }
    std::set<MeshFrameKey>& receiving() { return m_receiving; }
    // The frames delivered to the owner, bounded as the seen ones are: the
    // addressee's only guard against a copy written again long after.
    MeshSeenTable& delivered() { return m_delivered; }
    std::map<MeshFrameKey, MeshLimitedOwner>& deliveredOwners() { return m_deliveredOwners; }
    MeshOrderedMap<MeshFrameKey, MeshForwardedReceipt>& forwardedReceipts() { return m_forwardedReceipts; }
    // Keeps a relayed receipt; the oldest leaves beyond 512.
    void rememberForwardedReceipt(const MeshFrameKey& key, MeshForwardedReceipt receipt);
    std::map<MeshFrameKey, ProtocolTime>& receiptReplays() { return m_receiptReplays; }

    std::optional<ProtocolTime> expiryOf(const MeshFrameKey& key) const;
    // Notes a frame as seen now, unless it was seen before.
    void markSeen(const MeshFrameKey& key, ProtocolTime now);
    // Records a delivery; beyond 8192 the oldest of the origin holding the
    // most leaves.
    void markDelivered(const MeshFrameKey& key, MeshLimitedOwner owner);

    // Drops seen frames older than a day, receipts whose time ended, and,
    // beyond 8192 seen frames, the oldest of the origin holding the most.
    void pruneSeen(ProtocolTime now);
    // Drops expiries nobody needs: a frame that is queued or being retained
    // keeps its entry; a passed one goes; a future one stays only while the
    // frame is seen, delivered, being received or admitted (`admitted`).
    void pruneExpiry(ProtocolTime now, const std::function<bool(const MeshFrameKey&)>& held,
                     const std::function<bool(const MeshFrameKey&)>& admitted);

private:
    MeshSeenTable m_seen;
    std::map<MeshFrameKey, ProtocolTime> m_expiry;
    std::set<MeshFrameKey> m_receiving;
    MeshSeenTable m_delivered;
    std::map<MeshFrameKey, MeshLimitedOwner> m_deliveredOwners;
    MeshOrderedMap<MeshFrameKey, MeshForwardedReceipt> m_forwardedReceipts;
    std::map<MeshFrameKey, ProtocolTime> m_receiptReplays;
};

}  // namespace ulvox
