// The invitation behind a shown gathering code: its 120 seconds, a clock
// that goes back, rotating keys, the token check, and the currency pattern
// it shares with the pairings (nested checks, exceptions).
#include "ulvox_transport/groups/gathering_invitation.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"

namespace ulvox::invitation_cases {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;

const std::string kGroup = "GGGGGGGGGGGGGGGGGGGGGGGG";

class GatheringInvitationTest : public ::testing::Test {
protected:
    // The check and the clock read the fixture's members on every call, so changing `reading` or
    // `checkPasses` affects an invitation that already exists. The byte source is constant, which
    // makes the token predictable.
    std::unique_ptr<GatheringInvitation> make(bool open = true) {
        return std::make_unique<GatheringInvitation>(
            account, false, [this] { ++checks; return checkPasses; }, rotating, kGroup, [this] { return reading; },
            open, [](std::size_t count) { return Bytes(count, 0xfb); });
    }

    // Two separately created identities, because the constructor refuses an account and rotating
    // keys that have a key in common.
    MeshIdentity account = MeshIdentity::create();
    MeshIdentity rotating = MeshIdentity::create();
    microseconds reading{5'000'000};
    bool checkPasses = true;
    int checks = 0;
};

TEST_F(GatheringInvitationTest, ShowsItsCodeFor120SecondsAndThenNeverAgain) {
    auto invitation = make(false);
    const auto code = invitation->qr();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(code->group(), kGroup);
    // The source fills the token with 0xfb. Three such bytes split into the 6-bit values 62, 63,
    // 47 and 59, which base64url writes as "-_v7"; six of these groups make the 24 characters.
    EXPECT_EQ(code->token(), "-_v7-_v7-_v7-_v7-_v7-_v7");
    EXPECT_FALSE(code->open());
    EXPECT_TRUE(code->keys().same(InvitationKeys::fromIdentity(rotating.publicKeys())));
    EXPECT_TRUE(invitation->accountKeys().same(InvitationKeys::fromIdentity(account.publicKeys())));

    // The invitation was made at 5 s. At 124.9 s it is still current, and at exactly 125 s it is
    // not, so the end of the 120 seconds is exclusive.
    reading += 119'900ms;
    EXPECT_TRUE(invitation->current());
    reading += 100ms;
    EXPECT_FALSE(invitation->current());
    EXPECT_FALSE(invitation->qr().has_value());
    // Retired for good, whatever the clock says later.
    reading -= 60s;
    EXPECT_FALSE(invitation->current());
    EXPECT_FALSE(invitation->matchesToken(kGroup, code->token()));
}

TEST_F(GatheringInvitationTest, AClockGoingBackRetiresItWithinItsLifetime) {
    auto invitation = make();
    reading += 10s;
    EXPECT_TRUE(invitation->current());
    // The last reading seen was 15 s. One microsecond less is still almost 10 s after creation, so
    // comparing with the start alone would miss it: the latest reading has to be remembered too.
    reading -= 1us;
    EXPECT_FALSE(invitation->current());
    reading += 1s;
    EXPECT_FALSE(invitation->current());
}

TEST_F(GatheringInvitationTest, TheClockIsReadAgainAfterTheCurrentCheck) {
    auto invitation = std::make_unique<GatheringInvitation>(
        account, true,
        [this] {
            // The check itself uses up the whole lifetime. A clock value read before it would
            // still say 5 s and pass; only a reading taken afterwards says 125 s and fails.
            reading += 120s;
            return true;
        },
        rotating, kGroup, [this] { return reading; }, true);
    EXPECT_TRUE(invitation->approval());
    EXPECT_FALSE(invitation->current());
}

TEST_F(GatheringInvitationTest, AFailedOrThrowingCheckRetiresIt) {
    auto invitation = make();
    checkPasses = false;
    EXPECT_FALSE(invitation->current());
    checkPasses = true;
    EXPECT_FALSE(invitation->current());
    // The second current() did not ask the check again, or the count would be 2. A retired
    // invitation answers by itself.
    EXPECT_EQ(checks, 1);

    auto throwing = std::make_unique<GatheringInvitation>(
        account, false, []() -> bool { throw std::runtime_error("check broke"); }, rotating, kGroup,
        [this] { return reading; }, true);
    // The exception reaches the caller and also retires the invitation. The next call returns
    // false instead of throwing again, so the check is not run a second time.
    test::expectError<std::runtime_error>([&] { throwing->current(); }, "check broke");
    EXPECT_FALSE(throwing->current());
}

TEST_F(GatheringInvitationTest, ANestedCheckAnswersFalseWithoutRecursing) {
    // The check has to name an invitation that does not exist yet, so the pointer is filled in
    // after construction and before the first current().
    GatheringInvitation* self = nullptr;
    std::optional<bool> nested;
    auto invitation = std::make_unique<GatheringInvitation>(
        account, false,
        [&] {
            nested = self->current();
            return true;
        },
        rotating, kGroup, [this] { return reading; }, true);
    self = invitation.get();
    EXPECT_TRUE(invitation->current());
    EXPECT_EQ(nested, std::optional<bool>(false));
    // The nested false was only an answer to the inner call; it did not retire the invitation.
    EXPECT_TRUE(invitation->current());
}

TEST_F(GatheringInvitationTest, MatchesOnlyItsOwnGroupAndToken) {
    auto invitation = make();
    const auto token = invitation->qr()->token();
    EXPECT_TRUE(invitation->matchesToken(kGroup, token));
    const std::string otherGroup(24, 'H');
    std::string otherToken = token;
    // The last character is swapped for one that is certain to differ: here '7' becomes 'A', and
    // an 'A' would become 'B'.
    otherToken.back() = otherToken.back() == 'A' ? 'B' : 'A';
    EXPECT_FALSE(invitation->matchesToken(otherGroup, token));
    EXPECT_FALSE(invitation->matchesToken(kGroup, otherToken));
    // A prefix of 23 characters and an extension to 25 both fail, so the whole token has to match,
    // length included.
    EXPECT_FALSE(invitation->matchesToken(kGroup, token.substr(0, 23)));
    EXPECT_FALSE(invitation->matchesToken(kGroup, token + "A"));
    EXPECT_FALSE(invitation->matchesToken(kGroup, ""));
    invitation->retire();
    EXPECT_FALSE(invitation->matchesToken(kGroup, token));
}

TEST_F(GatheringInvitationTest, RefusesRotatingKeysSharedWithTheAccountAndOtherGroups) {
    // The first identity serves as the account. The three rotating candidates share both seeds,
    // only the first or only the second with it, so one common key is enough for a refusal.
    const auto sameSigning = MeshIdentity::fromPrivateSeeds(Bytes(32, 1), Bytes(32, 2));
    const auto sameSigningOther = MeshIdentity::fromPrivateSeeds(Bytes(32, 1), Bytes(32, 3));
    const auto sameRecipientOther = MeshIdentity::fromPrivateSeeds(Bytes(32, 4), Bytes(32, 2));
    const auto clock = [this] { return reading; };
    for (const auto* rotatingIdentity : {&sameSigning, &sameSigningOther, &sameRecipientOther}) {
        test::expectError<FormatError>(
            [&] { GatheringInvitation(sameSigning, false, {}, *rotatingIdentity, kGroup, clock, true); },
            "Rotating gathering keys required");
    }
    // The keys are distinct here, which leaves the group ID as the only reason to refuse.
    test::expectError<FormatError>([&] { GatheringInvitation(account, false, {}, rotating, "short", clock, true); },
                                   "Invalid gathering invitation IDs");
}

}  // namespace
}  // namespace ulvox::invitation_cases
