#include "ulvox_transport/mesh/mesh_frame_tables.h"

#include <utility>

namespace ulvox {

std::optional<ProtocolTime> MeshFrameTables::expiryOf(const MeshFrameKey& key) const {
    const auto found = m_expiry.find(key);
    if (found == m_expiry.end()) return std::nullopt;
    return found->second;
}

void MeshFrameTables::markSeen(const MeshFrameKey& key, ProtocolTime now) {
    if (!m_seen.contains(key)) m_seen.assign(key, now);
}

void MeshFrameTables::markDelivered(const MeshFrameKey& key, MeshLimitedOwner owner) {
    m_delivered.assign(key, true);
    if (owner) m_deliveredOwners.insert_or_assign(key, std::move(owner));
    while (m_delivered.size() > kDeliveredLimit) {
        const auto oldest = m_delivered.begin()->first;
        m_delivered.popFront();
        m_deliveredOwners.erase(oldest);
    }
}

void MeshFrameTables::rememberForwardedReceipt(const MeshFrameKey& key, MeshForwardedReceipt receipt) {
    m_forwardedReceipts.erase(key);
    m_forwardedReceipts.assign(key, std::move(receipt));
    while (m_forwardedReceipts.size() > kForwardedReceiptLimit) {
        m_receiptReplays.erase(m_forwardedReceipts.begin()->first);
        m_forwardedReceipts.popFront();
    }
}

void MeshFrameTables::pruneSeen(ProtocolTime now) {
    m_seen.eraseIf([&](const auto& entry) { return now - entry.second > kSeenLifetime; });
    m_forwardedReceipts.eraseIf([&](const auto& entry) {
        if (entry.second.until > now) return false;
        m_receiptReplays.erase(entry.first);
        return true;
    });
    while (m_seen.size() > kSeenLimit) m_seen.popFront();
}

void MeshFrameTables::pruneExpiry(ProtocolTime now, const std::function<bool(const MeshFrameKey&)>& held,
                                  const std::function<bool(const MeshFrameKey&)>& admitted) {
    std::erase_if(m_expiry, [&](const auto& entry) {
        const auto& key = entry.first;
        if (held(key)) return false;
        if (!(entry.second > now)) return true;
        return !(m_seen.contains(key) || m_delivered.contains(key) || m_receiving.contains(key) || admitted(key));
    });
}

}  // namespace ulvox
