/*
 * Keeps a bounded set of ciphertexts on their way from defer() through drain() to finish(). An
 * item being replayed still counts against the bounds and is passed over by prune(), so the caller
 * must finish() each item that drain() hands back. m_bytes grows in defer() and shrinks in
 * remove(), and has to match the items held. The gates and the predicate are the caller's code;
 * one that throws counts as a refusal.
 */
#include "ulvoxen_app/bitchat/private/bitchat_early_ciphers.h"

#include <algorithm>
#include <utility>

namespace ulvox::bitchat {

bool BitchatEarlyCipher::current(ProtocolTime now) {
    if (m_expired) return false;
    bool live = false;
    try {
        live = m_live && m_live();
    } catch (...) {
        live = false;
    }
    // An age of exactly 20 seconds still passes; anything above it does not.
    if (!live || now < m_receivedAt || now - m_receivedAt > kLifetime) m_expired = true;
    return !m_expired;
}

void BitchatEarlyCiphers::remove(const std::shared_ptr<BitchatEarlyCipher>& item) {
    const auto found = std::find(m_items.begin(), m_items.end(), item);
    if (found == m_items.end()) return;
    // Reached only for an item still in the set, so its size is never subtracted twice, which
    // would wrap the unsigned total.
    m_bytes -= item->m_ciphertext.size();
    m_items.erase(found);
}

void BitchatEarlyCiphers::prune(ProtocolTime now) {
    // A gate may reach back into the set: walk a copy.
    const auto items = m_items;
    for (const auto& item : items) {
        if (!item->m_draining) item->current(now);
    }
    // A second pass, so that it also removes items expired by expirePeer() or by another item's
    // gate.
    for (const auto& item : items) {
        if (item->m_expired && !item->m_draining) remove(item);
    }
}

std::size_t BitchatEarlyCiphers::heldFor(const std::shared_ptr<const void>& peer) const {
    return static_cast<std::size_t>(
        std::count_if(m_items.begin(), m_items.end(), [&](const auto& item) { return item->m_peer == peer; }));
}

bool BitchatEarlyCiphers::defer(std::shared_ptr<const void> peer, const void* responder, ByteView ciphertext,
                                std::function<bool()> live, ProtocolTime now) {
    prune(now);
    if (responder == nullptr || !peer) return false;
    bool holds = false;
    try {
        holds = live && live();
    } catch (...) {
        holds = false;
    }
    // Checked after the gate has run, since the gate may change the set. A fifth item for one peer
    // is dropped, while a ciphertext that brings the total to exactly kBytes still fits.
    if (!holds || m_items.size() >= kItems || heldFor(peer) >= kItemsPerPeer ||
        m_bytes + ciphertext.size() > kBytes) {
        return false;
    }
    m_bytes += ciphertext.size();
    m_items.push_back(std::make_shared<BitchatEarlyCipher>(std::move(peer), responder,
                                                           Bytes(ciphertext.begin(), ciphertext.end()),
                                                           std::move(live), now));
    return true;
}

std::vector<std::shared_ptr<BitchatEarlyCipher>> BitchatEarlyCiphers::drain(
    const std::shared_ptr<const void>& peer, const std::function<bool(const BitchatEarlyCipher&)>& replayable,
    ProtocolTime now) {
    prune(now);
    std::vector<std::shared_ptr<BitchatEarlyCipher>> replay;
    const auto items = m_items;
    for (const auto& item : items) {
        if (item->m_peer != peer || item->m_draining) continue;
        bool accepted = false;
        try {
            accepted = replayable && replayable(*item);
        } catch (...) {
            accepted = false;
        }
        // The item's own gate is asked after the predicate, which may have changed what it depends
        // on.
        if (accepted && item->current(now)) {
            item->m_draining = true;
            replay.push_back(item);
        } else {
            item->m_expired = true;
            remove(item);
        }
    }
    return replay;
}

void BitchatEarlyCiphers::finish(const std::shared_ptr<BitchatEarlyCipher>& item) {
    item->m_expired = true;
    item->m_draining = false;
    remove(item);
}

void BitchatEarlyCiphers::expirePeer(const std::shared_ptr<const void>& peer) {
    for (const auto& item : m_items) {
        // Only marks, so the walk over m_items stays valid; the bytes count until the item is
        // removed.
        if (item->m_peer == peer) item->m_expired = true;
    }
}

}  // namespace ulvox::bitchat
