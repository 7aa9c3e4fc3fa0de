// Two devices on the finding bed. Alice grants Bob: her announcement is
// cached on Bob's device. Bob asks Alice: her answer carries a ticket from
// her own book, and Bob's query keeps it; the same status again is a
// repetition, a different one ends the query.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "test_support/async_test.h"
#include "ulvoxen_app/finding/testing/finding_bed.h"

namespace ulvox::finding::bed_cases {
namespace {

using ulvox::test::runTask;

const std::string kAliceAccount(64, 'a');
const std::string kBobAccount(64, 'b');
const std::string kAliceKey(64, 'c');
const std::string kBobKey(64, 'd');

class FindingBedTest : public ulvox::test::AsyncTest {
protected:
    void SetUp() override {
        alice.directory().standing["bob"] = kBobKey;
        bob.directory().standing["alice"] = kAliceKey;
        alice.link("bob", bob, "alice");
        bob.link("alice", alice, "bob");
        runTask(alice.open());
        runTask(bob.open());
    }
    void TearDown() override {
        runTask(alice.close());
        runTask(bob.close());
        AsyncTest::TearDown();
    }

    ProtocolTime now{std::chrono::seconds(1767225600)};
    bed::FindingBedDevice alice{kAliceAccount, [this] { return now; }};
    bed::FindingBedDevice bob{kBobAccount, [this] { return now; }};
};

TEST_F(FindingBedTest, AGrantIsCachedByTheContactAndItsQueryIsAnsweredWithATicket) {
    const auto granted = runTask(alice.permissions().setAllowed("bob", true, [] { return true; }));
    ASSERT_TRUE(granted && *granted);
    runTask(alice.announce());
    EXPECT_TRUE(alice.permissions().pendingAnnouncements().empty());
    const auto cached = bob.remote().forPeer("alice");
    ASSERT_TRUE(cached);
    EXPECT_TRUE(cached->grants());
    EXPECT_EQ(cached->control().id(), (*granted)->grant());
    EXPECT_EQ(cached->fingerprint(), kAliceKey);
    EXPECT_TRUE(bob.remote().capture("alice"));

    const auto query = bob.queries().start(bob.portTo("alice"), [] { return true; });
    settle();
    ASSERT_EQ(bob.statuses().size(), 1U);
    const auto answer = query->answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->state(), std::optional<bool>(true));
    EXPECT_EQ(answer->grant(), std::optional<std::string>((*granted)->grant()));
    ASSERT_TRUE(answer->challenge());
    // The ticket is one of Alice's book, for Bob's scope under her grant.
    const auto scope = alice.issuer().scopeOf("bob", **granted);
    EXPECT_GT(alice.tickets().serialOf(*answer->challenge()), 0U);
    EXPECT_TRUE(alice.tickets().canClaim(scope, *answer->challenge()));
    EXPECT_EQ(alice.responder().pending(), 0U);

    // The same status again is a repetition; a different one ends the query.
    EXPECT_TRUE(bob.queries().receive(bob.portTo("alice"), *answer));
    EXPECT_TRUE(query->current());
    FindingControlFields refused;
    refused.state = false;
    refused.grant = (*granted)->grant();
    const FindingControl contradiction(query->control().id(), FindingMethod::status, 0, refused);
    EXPECT_FALSE(bob.queries().receive(bob.portTo("alice"), contradiction));
    EXPECT_FALSE(query->current());
    EXPECT_TRUE(alice.reporter().messages.empty());
    EXPECT_TRUE(bob.reporter().messages.empty());
}

TEST_F(FindingBedTest, AWithdrawalReachesTheContactAndTheNextAnswerRefuses) {
    const auto granted = runTask(alice.permissions().setAllowed("bob", true, [] { return true; }));
    runTask(alice.announce());
    runTask(alice.permissions().withdraw(**granted));
    runTask(alice.announce());
    const auto cached = bob.remote().forPeer("alice");
    ASSERT_TRUE(cached);
    EXPECT_FALSE(cached->grants());
    EXPECT_EQ(cached->revision(), 1U);
    EXPECT_FALSE(bob.remote().capture("alice"));

    const auto query = bob.queries().start(bob.portTo("alice"), [] { return true; });
    settle();
    const auto answer = query->answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->state(), std::optional<bool>(false));
    EXPECT_FALSE(answer->challenge());
    EXPECT_EQ(alice.tickets().ticketCount(), 0U);
}

}  // namespace
}  // namespace ulvox::finding::bed_cases
