/*
 * Checks which receipt slot would make room for a new one when the map is full. The fixture fills
 * the map with real trackers, and dispatch and deliver move single trackers into the busy and
 * settled states that the choice depends on. Asking for the candidate removes nothing; a test that
 * wants the slot gone removes it itself.
 */
#include "ulvoxen_app/bitchat/private/bitchat_outbox_receipt_slots.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "ulvoxen_app/bitchat/private/tests/consent_test_channels.h"

namespace ulvox::bitchat {
namespace {

// A full slot map over real trackers of one channel.
class BitchatReceiptSlotsTest : public ::testing::Test {
protected:
    BitchatReceiptSlotsTest() {
        // Slots go in by rising index, so part-0 is the oldest.
        for (std::size_t index = 0; index < BitchatReceiptSlots::kLimit; ++index) slots.put(slotFor(index));
    }

    std::shared_ptr<BitchatReceiptSlot> slotFor(std::size_t index) {
        auto slot = std::make_shared<BitchatReceiptSlot>();
        slot->part = BitchatOutboxPart::text(BitchatStoredPart{"part-" + std::to_string(index), "hello"});
        slot->owner = BitchatOutgoingPart::text([](bool, const std::function<bool()>&) { return true; },
                                                BitchatOutgoingConsent{channels.channel, [] { return true; }},
                                                "hello", [] { return true; }, slot->part.messageId);
        return slot;
    }
    static void dispatch(BitchatOutgoingPart& part, const std::function<void()>& inside = {}) {
        part.dispatch([&inside](ByteView, const std::function<bool()>&, const std::function<bool()>& before) {
            ASSERT_TRUE(before());
            // This runs before the tracker's dispatch returns, so whatever it checks sees that
            // tracker as busy.
            if (inside) inside();
        });
    }
    void deliver(BitchatOutgoingPart& part) {
        // The peer's end of the channel pair makes the receipt and the own end opens it, so the
        // tracker gets a real channel event for its message id.
        auto event = channels.channel->receive(
            channels.peerChannel->sendReceipt(BitchatReceiptKind::delivered, part.messageId()), [] { return true; });
        ASSERT_TRUE(event);
        ASSERT_TRUE(part.receive(*event));
    }

    consent_testing::ConsentChannels channels;
    BitchatReceiptSlots slots;
};

TEST_F(BitchatReceiptSlotsTest, BelowTheLimitNothingIsEvicted) {
    ASSERT_TRUE(slots.removeSlot(slots.find("part-7")));
    EXPECT_FALSE(slots.full());
    // Idle slots remain, yet with one place free none is offered.
    EXPECT_EQ(slots.evictionCandidate(), nullptr);
}

TEST_F(BitchatReceiptSlotsTest, TheOldestSettledIdleSlotGoesFirstElseTheOldestIdle) {
    ASSERT_TRUE(slots.full());
    EXPECT_EQ(slots.evictionCandidate(), slots.find("part-0"));
    auto& settled = *slots.find("part-40")->owner;
    // Dispatch comes before the receipt; once settled, part-40 is preferred to the forty older
    // slots that are idle but unsettled.
    dispatch(settled);
    deliver(settled);
    EXPECT_EQ(slots.evictionCandidate(), slots.find("part-40"));
    // While the oldest one is busy the next idle one goes.
    slots.removeSlot(slots.find("part-40"));
    // Refills the map, since below the limit there would be no candidate to compare.
    slots.put(slotFor(100));
    auto& oldest = *slots.find("part-0")->owner;
    dispatch(oldest, [this] { EXPECT_EQ(slots.evictionCandidate(), slots.find("part-1")); });
}

TEST_F(BitchatReceiptSlotsTest, WhenEveryTrackerIsBusyNoneIsEvicted) {
    // Each dispatch runs inside the previous one, so at the innermost call
    // every tracker is in the middle of its dispatch.
    bool reached = false;
    // A std::function held by name lets the lambda call itself through the captured reference.
    std::function<void(std::size_t)> nest = [&](std::size_t index) {
        if (index == BitchatReceiptSlots::kLimit) {
            reached = true;
            EXPECT_EQ(slots.evictionCandidate(), nullptr);
            return;
        }
        dispatch(*slots.find("part-" + std::to_string(index))->owner, [&nest, index] { nest(index + 1); });
    };
    nest(0);
    // Without this the test would pass even if the nesting had stopped early and the innermost
    // check had never run.
    EXPECT_TRUE(reached);
    // All dispatches have returned and no receipt came, so the oldest idle slot is the candidate
    // again.
    EXPECT_EQ(slots.evictionCandidate(), slots.find("part-0"));
}

}  // namespace
}  // namespace ulvox::bitchat
