/*
 * Keeps the router's tables of seen, delivered and expiring frames and relayed receipts within
 * their bounds. MeshSeenTable holds the frames in arrival order and points at their keys from a
 * time index and from one list per origin, while a set of origins by count names the fullest. Its
 * assign and remove change all of these together. MeshFrameTables builds on it: the mark calls
 * insert, and the prune calls drop what is old, over the limit or no longer needed.
 */
#include "ulvox_transport/mesh/mesh_frame_tables.h"

#include <iterator>
#include <utility>

namespace ulvox {

MeshSeenTable& MeshSeenTable::operator=(const MeshSeenTable& other) {
    if (this == &other) return *this;
    // Copied entry by entry, since the other table's indexes point at keys in its own nodes. The
    // removal count is not taken over.
    clear();
    for (const auto& [key, seen] : other) assign(key, seen.at);
    return *this;
}

std::size_t MeshSeenTable::originCount(const std::string& sender) const {
    const auto found = m_origins.find(sender);
    return found == m_origins.end() ? 0 : found->second.size();
}

// Must run while the entry still has the time it was indexed under, because that time is part of
// the index key.
void MeshSeenTable::unindex(Table::iterator entry) { m_byTime.erase({entry->second.at, &entry->first}); }

void MeshSeenTable::assign(const MeshFrameKey& key, ProtocolTime at) {
    auto entry = m_table.locate(key);
    if (entry != m_table.end()) {
        unindex(entry);
        entry->second.at = at;
    } else {
        m_table.assign(key, Seen{at, {}});
        entry = std::prev(m_table.end());
        auto& frames = m_origins[key.sender];
        // A count inside the set cannot change in place: an origin going from 2 frames to 3 loses
        // its pair with 2 and gains one with 3. A new origin has no pair to take out.
        if (!frames.empty()) m_busiest.erase({frames.size(), key.sender});
        frames.push_back(&entry->first);
        entry->second.inOrigin = std::prev(frames.end());
        m_busiest.emplace(frames.size(), key.sender);
    }
    m_byTime.emplace(at, &entry->first);
}

void MeshSeenTable::remove(Table::iterator entry) {
    // The indexes go first and the table entry last, as they point at the key inside that entry's
    // node.
    unindex(entry);
    const auto origin = m_origins.find(entry->first.sender);
    auto& frames = origin->second;
    m_busiest.erase({frames.size(), origin->first});
    frames.erase(entry->second.inOrigin);
    if (frames.empty()) {
        m_origins.erase(origin);
    } else {
        m_busiest.emplace(frames.size(), origin->first);
    }
    m_table.erase(entry);
    ++m_removals;
}

bool MeshSeenTable::erase(const MeshFrameKey& key) {
    const auto entry = m_table.locate(key);
    if (entry == m_table.end()) return false;
    remove(entry);
    return true;
}

void MeshSeenTable::popFront() {
    if (!m_table.empty()) remove(m_table.begin());
}

std::optional<MeshFrameKey> MeshSeenTable::popBusiest() {
    if (m_busiest.empty()) return std::nullopt;
    const auto& sender = std::prev(m_busiest.end())->second;
    const auto entry = m_table.locate(*m_origins.find(sender)->second.front());
    // Copied out, because remove ends the node that holds the key.
    MeshFrameKey key = entry->first;
    remove(entry);
    return key;
}

// Goes by the time last assigned, not by the place in the table. A frame exactly as old as the
// lifetime stays.
void MeshSeenTable::dropOlderThan(ProtocolTime now, std::chrono::microseconds lifetime) {
    // The index runs from the oldest: what is too old is a prefix of it.
    while (!m_byTime.empty() && now - m_byTime.begin()->first > lifetime) {
        remove(m_table.locate(*m_byTime.begin()->second));
    }
}

void MeshSeenTable::clear() {
    // One step for the whole table is enough to make an earlier count differ.
    if (!m_table.empty()) ++m_removals;
    m_byTime.clear();
    m_busiest.clear();
    m_origins.clear();
    m_table.clear();
}

std::optional<ProtocolTime> MeshFrameTables::expiryOf(const MeshFrameKey& key) const {
    const auto found = m_expiry.find(key);
    if (found == m_expiry.end()) return std::nullopt;
    return found->second;
}

void MeshFrameTables::markSeen(const MeshFrameKey& key, ProtocolTime now) {
    if (!m_seen.contains(key)) m_seen.assign(key, now);
}

void MeshFrameTables::markDelivered(const MeshFrameKey& key, MeshLimitedOwner owner) {
    // No time is kept: a delivery leaves only by the bound.
    if (!m_delivered.contains(key)) m_delivered.assign(key, ProtocolTime{});
    // A repeated delivery replaces the owner noted before; a null owner leaves it as it is.
    if (owner) m_deliveredOwners.insert_or_assign(key, std::move(owner));
    while (m_delivered.size() > kDeliveredLimit) {
        if (const auto oldest = m_delivered.popBusiest()) m_deliveredOwners.erase(*oldest);
    }
}

void MeshFrameTables::rememberForwardedReceipt(const MeshFrameKey& key, MeshForwardedReceipt receipt) {
    // Erased first, so that a renewed receipt moves to the end and is the last to be dropped by
    // the bound.
    m_forwardedReceipts.erase(key);
    m_forwardedReceipts.assign(key, std::move(receipt));
    while (m_forwardedReceipts.size() > kForwardedReceiptLimit) {
        m_receiptReplays.erase(m_forwardedReceipts.begin()->first);
        m_forwardedReceipts.popFront();
    }
}

void MeshFrameTables::pruneSeen(ProtocolTime now) {
    m_seen.dropOlderThan(now, kSeenLifetime);
    m_forwardedReceipts.eraseIf([&](const auto& entry) {
        if (entry.second.until > now) return false;
        m_receiptReplays.erase(entry.first);
        return true;
    });
    while (m_seen.size() > kSeenLimit) m_seen.popBusiest();
}

void MeshFrameTables::pruneExpiry(ProtocolTime now, const std::function<bool(const MeshFrameKey&)>& held,
                                  const std::function<bool(const MeshFrameKey&)>& admitted) {
    // An entry stays when its frame is held, or when it has not passed and
    // the frame is seen, delivered, being received or admitted. Nearly every
    // entry is of a frame still seen, so that is asked first: the table is
    // swept every second.
    std::erase_if(m_expiry, [&](const auto& entry) {
        const auto& key = entry.first;
        // An expiry equal to now counts as passed, and then only a held frame keeps its entry.
        const bool passed = !(entry.second > now);
        if (!passed && m_seen.contains(key)) return false;
        if (held(key)) return false;
        if (passed) return true;
        return !(m_delivered.contains(key) || m_receiving.contains(key) || admitted(key));
    });
}

}  // namespace ulvox
