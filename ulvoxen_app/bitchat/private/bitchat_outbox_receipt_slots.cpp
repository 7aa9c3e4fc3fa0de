/*
 * Keeps the slots in a vector searched by message id. Replacing a slot leaves it at its old
 * position, so eviction walks the slots in the order their ids first came in.
 */
#include "ulvoxen_app/bitchat/private/bitchat_outbox_receipt_slots.h"

#include <algorithm>
#include <utility>

namespace ulvox::bitchat {

BitchatReceiptSlots::Slot BitchatReceiptSlots::find(const std::string& messageId) const {
    const auto found = std::find_if(m_slots.begin(), m_slots.end(),
                                    [&messageId](const Slot& slot) { return slot->part.messageId == messageId; });
    return found == m_slots.end() ? nullptr : *found;
}

void BitchatReceiptSlots::put(Slot slot) {
    for (auto& held : m_slots) {
        if (held->part.messageId == slot->part.messageId) {
            held = std::move(slot);
            return;
        }
    }
    m_slots.push_back(std::move(slot));
}

bool BitchatReceiptSlots::removeSlot(const Slot& slot) {
    return std::erase_if(m_slots, [&slot](const Slot& held) { return held == slot; }) > 0;
}

BitchatReceiptSlots::Slot BitchatReceiptSlots::evictionCandidate() const {
    if (!full()) return nullptr;
    Slot firstIdle;
    for (const auto& slot : m_slots) {
        if (slot->owner && slot->owner->busy()) continue;
        // A slot without a tracker counts as idle and goes as readily as an acknowledged one. A
        // pending idle slot is only remembered, so an acknowledged one further on still wins.
        if (!slot->owner || slot->owner->acknowledged() != BitchatAcknowledged::pending) return slot;
        if (!firstIdle) firstIdle = slot;
    }
    return firstIdle;
}

}  // namespace ulvox::bitchat
