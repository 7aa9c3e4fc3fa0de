// The ticket book: issuing (the same ticket for a repeated query within its
// life, a higher serial later), claiming in serial order, the 20-second life
// of unclaimed tickets, retirement by the owning scope only, the limits of
// 1000 tickets and 100 per fingerprint, and the closed book.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/finding/finding_search_tickets.h"
#include "ulvox_protocol/tokens.h"

namespace ulvox::finding_tickets_cases {
namespace {

using namespace std::chrono_literals;

// Overwrites the trailing zeros with the number, so the ID stays 24 characters long: 7 ends in
// 0007 and 100 in 0100.
std::string queryId(int n) {
    std::string id = "QueryQueryQueryQuery0000";
    const std::string digits = std::to_string(n);
    id.replace(id.size() - digits.size(), digits.size(), digits);
    return id;
}

std::string key(char c) { return std::string(64, c); }

// With the other three fields fixed, two scopes differ only in peer and fingerprint. Leaving the
// fingerprint out puts different peers under the same one.
FindingSearchScope scope(const std::string& peer, char fingerprint = 'a') {
    return FindingSearchScope{peer, key(fingerprint), "R3JhbnRHcmFudEdyYW50R3Jh", 3, "access-1"};
}

class FindingSearchTicketsTest : public ::testing::Test {
protected:
    // Stands still until a test moves it. It is declared before the book so that it is already set
    // if the book reads the clock while being built.
    ProtocolTime now{std::chrono::seconds(1767225600)};
    FindingSearchTickets book{[this] { return now; }};
};

TEST_F(FindingSearchTicketsTest, ARepeatedQueryGetsTheSameTicketUntilItExpires) {
    const auto alice = scope("alice");
    const std::string first = book.issue(alice, key('a'), queryId(1));
    EXPECT_TRUE(isToken(first));
    // One microsecond short of the limit the query still gets its ticket. That repeat does not
    // extend the life: one microsecond later, at exactly 20 seconds, the ticket has expired.
    now += 20s - 1us;
    EXPECT_EQ(book.issue(alice, key('a'), queryId(1)), first);
    now += 1us;
    const std::string later = book.issue(alice, key('a'), queryId(1));
    EXPECT_NE(later, first);
    // Serials start at 1 and 0 means an unknown ticket, so a value above 1 shows that expiry did
    // not restart the count.
    EXPECT_GT(book.serialOf(later), 1U);
    EXPECT_EQ(book.serialOf(first), 0U) << "the unclaimed first ticket is gone";
    test::expectError<FormatError>([&] { book.issue(alice, key('a'), "not an id"); }, "Invalid inventory ID");
}

TEST_F(FindingSearchTicketsTest, ClaimsFollowTheSerials) {
    const auto alice = scope("alice");
    // Slot 0 stays empty so that each index equals the serial of its ticket.
    std::string tickets[7];
    for (int serial = 1; serial <= 6; ++serial) tickets[serial] = book.issue(alice, key('a'), queryId(serial));
    ASSERT_EQ(book.serialOf(tickets[5]), 5U);
    // Bob shares alice's fingerprint here, yet the claim fails because the whole scope must match.
    // The failed attempt leaves the ticket claimable by alice.
    EXPECT_FALSE(book.claim(scope("bob"), tickets[5]));
    EXPECT_TRUE(book.claim(alice, tickets[5]));
    EXPECT_TRUE(book.claim(alice, tickets[5])) << "claimed again by its own scope";
    EXPECT_FALSE(book.canClaim(alice, tickets[4]));
    EXPECT_FALSE(book.claim(alice, tickets[4]));
    EXPECT_TRUE(book.claim(alice, tickets[6]));
    EXPECT_EQ(book.serialOf(tickets[5]), 0U) << "claiming 6 removed 5";
    EXPECT_FALSE(book.claim(alice, tickets[5]));
}

TEST_F(FindingSearchTicketsTest, AnUnclaimedTicketIsGoneAtTwentySecondsAClaimedOneStays) {
    const auto alice = scope("alice");
    const auto bob = scope("bob", 'b');
    const std::string claimed = book.issue(alice, key('a'), queryId(1));
    const std::string unclaimed = book.issue(bob, key('b'), queryId(2));
    ASSERT_TRUE(book.claim(alice, claimed));
    now += 20s;
    EXPECT_FALSE(book.canClaim(bob, unclaimed));
    EXPECT_TRUE(book.canClaim(alice, claimed));
    EXPECT_EQ(book.ticketCount(), 1U);
    // The claimed ticket still counts in ticketCount while issueCount has dropped to 0, so the two
    // counts must not be used for each other.
    EXPECT_EQ(book.issueCount(), 0U);
}

TEST_F(FindingSearchTicketsTest, RetiringTakesTheOwnersWordAndForgetsTheLastSerial) {
    const auto alice = scope("alice");
    const std::string older = book.issue(alice, key('a'), queryId(1));
    const std::string newer = book.issue(alice, key('a'), queryId(2));
    ASSERT_TRUE(book.claim(alice, newer));
    // A foreign scope's retire is ignored without an error, which is why the next check still
    // finds the ticket claimable.
    book.retire(scope("bob"), newer);
    EXPECT_TRUE(book.canClaim(alice, newer));
    book.retire(alice, newer);
    EXPECT_FALSE(book.canClaim(alice, newer));
    // The older ticket is still alice's, but a later serial was claimed.
    EXPECT_FALSE(book.canClaim(alice, older));
    book.retire(alice, older);
    const std::string again = book.issue(alice, key('a'), queryId(3));
    EXPECT_TRUE(book.claim(alice, again));
    // A scope of changed access is another requester.
    auto changed = alice;
    changed.access = "access-2";
    EXPECT_FALSE(book.canClaim(changed, again));
}

TEST_F(FindingSearchTicketsTest, LimitsOfAThousandAndOfAHundredPerFingerprint) {
    for (int n = 0; n < 100; ++n) book.issue(scope("alice"), key('a'), queryId(n));
    test::expectError<StateError>([&] { book.issue(scope("alice"), key('a'), queryId(100)); }, kFindingTicketsFull);
    // Another contact of the same fingerprint shares its hundred.
    test::expectError<StateError>([&] { book.issue(scope("alias"), key('a'), queryId(100)); }, kFindingTicketsFull);
    // A repeated query is still answered.
    EXPECT_NO_THROW(book.issue(scope("alice"), key('a'), queryId(5)));
    // Nine more fingerprints of 100 tickets each bring the total to 1000. Letters beyond f are
    // swapped for the contact's index, so g at index 5 becomes '5' and j becomes '8'; '9' stays
    // unused for the check below.
    const char fingerprints[] = "bcdefghij";
    for (int contact = 0; contact < 9; ++contact) {
        const char c = fingerprints[contact] <= 'f' ? fingerprints[contact] : static_cast<char>('0' + contact);
        for (int n = 0; n < 100; ++n) book.issue(scope("peer" + std::to_string(contact), c), key(c), queryId(n));
    }
    EXPECT_EQ(book.ticketCount(), 1000U);
    // This fingerprint holds no tickets yet, so only the total limit can refuse it.
    test::expectError<StateError>([&] { book.issue(scope("zed", '9'), key('9'), queryId(1)); }, kFindingTicketsFull);
    // None of the thousand was claimed, so all of them expire together and make room.
    now += 20s;
    EXPECT_NO_THROW(book.issue(scope("zed", '9'), key('9'), queryId(1)));
}

TEST_F(FindingSearchTicketsTest, AClosedBookRefusesEverything) {
    const auto alice = scope("alice");
    const std::string ticket = book.issue(alice, key('a'), queryId(1));
    // After closing, claim answers false while issue throws, so callers have to handle both.
    book.close();
    EXPECT_FALSE(book.claim(alice, ticket));
    test::expectError<StateError>([&] { book.issue(alice, key('a'), queryId(2)); }, kFindingTicketsClosed);
}

}  // namespace
}  // namespace ulvox::finding_tickets_cases
