// The receipt slots of a private Bitchat outbox: every part that was handed
// to a route keeps its outgoing tracker here, with the binding it was made
// for and its last attempt, so that the peer's delivered and read receipts
// find it even after the part left the queue. At most 100 slots are held;
// a new one evicts an idle one, preferring one already acknowledged.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ulvox_transport/bitchat/bitchat_outgoing_part.h"
#include "ulvoxen_app/bitchat/private/bitchat_outbox_binding.h"
#include "ulvoxen_app/bitchat/private/bitchat_outbox_queue.h"

namespace ulvox::bitchat {

struct BitchatReceiptSlot {
    BitchatOutboxPart part;
    std::shared_ptr<BitchatOutboxBinding> binding;
    std::unique_ptr<BitchatOutgoingPart> owner;
    // File parts: whether the peer retries files itself (capability 0x200).
    bool automaticRetry = false;
    std::shared_ptr<BitchatOutboxAttempt> lastAttempt;
    // What the history answered for the receipt being applied, handed to
    // the tracker's commit.
    std::optional<bool> committed;
};

class BitchatReceiptSlots {
public:
    static constexpr std::size_t kLimit = 100;
    using Slot = std::shared_ptr<BitchatReceiptSlot>;

    Slot find(const std::string& messageId) const;
    void put(Slot slot);
    // Only when the id still holds that very slot.
    bool removeSlot(const Slot& slot);
    // At the limit: the first idle slot (no operation on its tracker) that
    // is acknowledged, else the first idle one, else none. Below the limit
    // none.
    Slot evictionCandidate() const;
    bool full() const { return m_slots.size() >= kLimit; }
    std::vector<Slot> slots() const { return m_slots; }
    void clear() { m_slots.clear(); }
    std::size_t size() const { return m_slots.size(); }

private:
    std::vector<Slot> m_slots;
};

}  // namespace ulvox::bitchat
