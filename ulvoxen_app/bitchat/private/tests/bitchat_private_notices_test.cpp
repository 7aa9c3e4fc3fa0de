/*
 * Checks how the notice store replaces, lists and drops notices. The tests raise notices under a
 * shared pointer standing for the peer, then look both at what the store lists and at the notices
 * themselves, which can be retired while a caller still holds them. Liveness comes from a
 * callback, so a test can end a notice from outside the store.
 */
#include "ulvoxen_app/bitchat/private/bitchat_private_notices.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace ulvox::bitchat {
namespace {

const std::string kNoise(64, 'b');
const std::string kOtherNoise(64, 'c');

// The message id follows the sequence, so sequence 2 gives "m2". Without a callback the notice
// stays live until it is retired.
std::shared_ptr<BitchatPrivateNotice> notice(const std::string& noise, std::int64_t sequence,
                                             std::function<bool()> live = [] { return true; }) {
    BitchatPrivateNotice::Content content;
    content.noise = noise;
    content.sequence = sequence;
    content.messageId = "m" + std::to_string(sequence);
    return std::make_shared<BitchatPrivateNotice>(content, std::move(live));
}

TEST(BitchatPrivateNoticesTest, APeerKeepsOnlyItsLatestNotice) {
    BitchatPrivateNotices notices;
    const auto peer = std::make_shared<int>(1);
    const auto first = notice(kNoise, 1);
    const auto second = notice(kNoise, 2);
    notices.raise(peer, first);
    notices.raise(peer, second);
    EXPECT_FALSE(first->current());
    const auto listed = notices.current();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], second);
    notices.forget(peer);
    EXPECT_TRUE(notices.current().empty());
}

TEST(BitchatPrivateNoticesTest, ALapsedNoticeIsNotListedAndStaysRetired) {
    BitchatPrivateNotices notices;
    bool live = true;
    const auto lapsing = notice(kNoise, 1, [&live] { return live; });
    // A check that throws counts as not live, and the exception must not escape from the listing.
    const auto failing = notice(kOtherNoise, 2, []() -> bool { throw std::runtime_error("gone"); });
    notices.raise(std::make_shared<int>(1), lapsing);
    notices.raise(std::make_shared<int>(2), failing);
    live = false;
    EXPECT_TRUE(notices.current().empty());
    // The flag returns only after the listing saw it down, so a notice that merely asked its
    // callback again would wrongly look current here.
    live = true;
    EXPECT_FALSE(lapsing->current());
    EXPECT_FALSE(failing->current());
}

TEST(BitchatPrivateNoticesTest, WithdrawingAConversationRetiresItsNoticesUnderEveryPersonaAndRefreshesOnce) {
    int refreshes = 0;
    BitchatPrivateNotices notices([&refreshes] { ++refreshes; });
    const auto underOne = notice(kNoise, 1);
    const auto underAnother = notice(kNoise, 2);
    const auto other = notice(kOtherNoise, 3);
    notices.raise(std::make_shared<int>(1), underOne);
    notices.raise(std::make_shared<int>(2), underAnother);
    notices.raise(std::make_shared<int>(3), other);
    notices.withdraw(kNoise);
    // The count also covers the three raises, so raising does not refresh, and two retired notices
    // give one call.
    EXPECT_EQ(refreshes, 1);
    const auto listed = notices.current();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], other);
    EXPECT_TRUE(underOne->retired());
    EXPECT_TRUE(underAnother->retired());
}

}  // namespace
}  // namespace ulvox::bitchat
