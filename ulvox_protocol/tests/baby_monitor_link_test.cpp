// The baby monitor's replay window, session link, invitation, grant and
// calming-sound codes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/media/baby_monitor_link.h"
#include "ulvox_protocol/media/baby_monitor_signal.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;
using test::expectError;

// Both identifiers have 24 characters, so kOther is refused for not being the expected session and
// not for its form.
const std::string kSession = "SessionSessionSessionSes";
const std::string kOther = "OtherOtherOtherOtherOthe";
const std::string kPeer = "peer-identity";

BabyMonitorSignal join(std::int64_t sequence, const std::string& session = kSession) {
    return BabyMonitorSignal(BabyMonitorMethod::join, sequence, session);
}
BabyMonitorSignal stopSignal(std::int64_t sequence) { return BabyMonitorSignal(BabyMonitorMethod::stop, sequence, kSession); }

TEST(BabyMonitorSignalWindow, AcceptsFreshNumbersWithinSixteenAndRefusesRepeats) {
    BabyMonitorSignalWindow window([] { return true; }, kPeer, kSession);
    // The first number need not be 0. It sets the top of the window, here 20.
    EXPECT_TRUE(window.receive(kPeer, join(20)));
    struct Case {
        std::int64_t sequence;
        bool accepted;
    };
    // The cases share one window, so their order matters. With 20 on top the sixteen numbers are 5
    // to 20: 4 is too old, 5 is taken once and then refused as a repeat, and 19 is late but
    // unused. 21 then lifts the lowest number to 6.
    const std::vector<Case> cases{{4, false}, {5, true}, {5, false}, {20, false}, {19, true}, {21, true}};
    for (const Case& c : cases) EXPECT_EQ(window.receive(kPeer, join(c.sequence)), c.accepted) << c.sequence;
    // 21 moved the floor: 5 is out of the window now.
    EXPECT_FALSE(window.receive(kPeer, join(5)));
}

TEST(BabyMonitorSignalWindow, AnOldStopIsAcceptedOnceAndRetiresTheWindow) {
    BabyMonitorSignalWindow window([] { return true; }, kPeer, kSession);
    EXPECT_TRUE(window.receive(kPeer, join(20)));
    // Number 1 is below the floor of 5, where a join would be refused. A stop gets through anyway,
    // and because it retires the window it cannot be played a second time.
    EXPECT_TRUE(window.receive(kPeer, stopSignal(1)));
    EXPECT_TRUE(window.retired());
    // 21 would be fresh in a live window; after retirement neither it nor another stop is taken.
    EXPECT_FALSE(window.receive(kPeer, join(21)));
    EXPECT_FALSE(window.receive(kPeer, stopSignal(2)));
}

TEST(BabyMonitorSignalWindow, RefusesAnotherPeerOrSessionAndRetiresWithItsOwner) {
    // Held by reference in the callback, so the window sees the change on its next call.
    bool current = true;
    BabyMonitorSignalWindow window([&] { return current; }, kPeer, kSession);
    // Both refused signals carry number 0, and the proper join with 0 is still accepted after
    // them. A signal from the wrong peer or session must not use up a number.
    EXPECT_FALSE(window.receive("someone-else", join(0)));
    EXPECT_FALSE(window.receive(kPeer, join(0, kOther)));
    EXPECT_TRUE(window.receive(kPeer, join(0)));
    current = false;
    // Noticing the lapsed owner retires the window for good: setting current back to true does not
    // revive it.
    EXPECT_FALSE(window.receive(kPeer, join(1)));
    current = true;
    EXPECT_FALSE(window.receive(kPeer, join(2)));
    EXPECT_TRUE(window.retired());
}

TEST(BabyMonitorSignalWindow, RefusesABadScope) {
    // The peer must not be empty, and 257 characters are too many. The session is checked as an
    // identifier, with an error type and message of its own.
    expectError<ArgumentError>([] { BabyMonitorSignalWindow([] { return true; }, "", kSession); },
                               "Invalid monitor replay scope");
    expectError<ArgumentError>([] { BabyMonitorSignalWindow([] { return true; }, std::string(257, 'a'), kSession); },
                               "Invalid monitor replay scope");
    expectError<FormatError>([] { BabyMonitorSignalWindow([] { return true; }, kPeer, "short"); },
                             "Invalid inventory ID");
}

TEST(BabyMonitorQr, EncodesAndParsesTheLink) {
    const BabyMonitorQr qr("monitor id+é", kSession);
    // Form encoding: the space becomes "+", so a real plus must travel as %2B or it would come
    // back as a space. The "é" goes out as its two UTF-8 bytes.
    EXPECT_EQ(qr.encode(), "ulvoxen://monitor?v=1&from=monitor+id%2B%C3%A9&id=" + kSession);
    const BabyMonitorQr back = BabyMonitorQr::parse(qr.encode());
    EXPECT_EQ(back.from(), "monitor id+é");
    EXPECT_EQ(back.id(), kSession);
    // Key order carries no meaning.
    EXPECT_EQ(BabyMonitorQr::parse("ulvoxen://monitor?id=" + kSession + "&from=m&v=1").from(), "m");
}

TEST(BabyMonitorQr, RefusesEveryOtherLinkForm) {
    const std::string id = "id=" + kSession;
    // Each link departs from the accepted form in one place. Even a bare "/" after the host, a
    // port or a repeated key is refused, and all of them share one message.
    const std::vector<std::string> refused{
        "ulvoxen://monitor?v=1&from=m&" + id + "&x=1",
        "ulvoxen://monitor?v=1&from=m&" + id + "&" + id,
        "ulvoxen://monitor:80?v=1&from=m&" + id,
        "ulvoxen://monitor/path?v=1&from=m&" + id,
        "ulvoxen://monitor/?v=1&from=m&" + id,
        "ulvoxen://monitor?v=2&from=m&" + id,
        "ulvoxen://monitor?v=1&from=m&" + id + "#frag",
        "ulvoxen://user@monitor?v=1&from=m&" + id,
        "ulvoxen://other?v=1&from=m&" + id,
        "https://monitor?v=1&from=m&" + id,
        "ulvoxen:monitor?v=1&from=m&" + id,
        "ulvoxen://monitor?v=1&" + id,
        "ulvoxen://monitor",
        "ulvoxen://monitor?v=1&from=%zz&" + id,
    };
    for (const std::string& link : refused) {
        expectError<FormatError>([&] { BabyMonitorQr::parse(link); }, "Unsupported monitor invitation");
    }
    // This text is no link at all, so the message shows that the size is checked before the form.
    expectError<FormatError>([] { BabyMonitorQr::parse(std::string(65537, 'a')); }, "Oversized monitor invitation");
    // Here the form of the link is right and only a value is bad, so the error names the value
    // instead of the link.
    expectError<FormatError>([] { BabyMonitorQr::parse("ulvoxen://monitor?v=1&from=&id=" + kSession); },
                             "Invalid monitor alias");
    expectError<FormatError>([] { BabyMonitorQr::parse("ulvoxen://monitor?v=1&from=m&id=bad"); },
                             "Invalid inventory ID");
}

// The callbacks read the fields through this, so a test steers time, owner and peer by plain
// assignment. The fields stand above the invitation because they must be initialised before its
// constructor might call one of them.
struct InvitationFixture : ::testing::Test {
    // The invitation is made at time 0, which puts its deadline at 120 seconds.
    std::chrono::microseconds clock{0};
    bool ownerCurrent = true;
    bool peerAllowed = true;
    BabyMonitorInvitation invitation{"own-identity", [this](const std::string&) { return peerAllowed; },
                                     [this] { return ownerCurrent; }, [this] { return clock; }};
};

TEST_F(InvitationFixture, AGrantConsumedAt119SecondsLapsesAt120UnlessActivated) {
    EXPECT_EQ(invitation.qr().from(), "own-identity");
    clock = 119s;
    // A wrong identifier is refused without using up the invitation, as the next line then
    // succeeds.
    EXPECT_FALSE(invitation.consume(kPeer, kOther).has_value());
    auto grant = invitation.consume(kPeer, invitation.qr().id());
    ASSERT_TRUE(grant.has_value());
    // An invitation serves once: after a grant is given it is no longer available, even to the
    // same peer with the right identifier.
    EXPECT_FALSE(invitation.available());
    EXPECT_FALSE(invitation.consume(kPeer, invitation.qr().id()).has_value());
    EXPECT_TRUE(grant->current());
    // The deadline itself is already too late, and the grant keeps the invitation's deadline
    // instead of starting its own at 119 seconds.
    clock = 120s;
    EXPECT_FALSE(grant->current());
    EXPECT_FALSE(grant->activate());
}

TEST_F(InvitationFixture, AnActivatedGrantOutlivesTheDeadlineWhileOwnerAndPeerHold) {
    auto grant = invitation.consume(kPeer, invitation.qr().id());
    ASSERT_TRUE(grant.has_value());
    // Activation works once and lifts the deadline, so the grant still holds at 600 seconds.
    EXPECT_TRUE(grant->activate());
    EXPECT_FALSE(grant->activate());
    clock = 600s;
    EXPECT_TRUE(grant->current());
    peerAllowed = false;
    // Being asked while the peer is refused ends the grant permanently; allowing the peer again
    // does not bring it back.
    EXPECT_FALSE(grant->current());
    peerAllowed = true;
    EXPECT_FALSE(grant->current());
}

TEST_F(InvitationFixture, ConsumesNothingExpiredRetiredOrRefused) {
    peerAllowed = false;
    EXPECT_FALSE(invitation.consume(kPeer, invitation.qr().id()).has_value());
    peerAllowed = true;
    EXPECT_FALSE(invitation.consume("", invitation.qr().id()).has_value());
    EXPECT_FALSE(invitation.consume(kPeer, invitation.qr().id().substr(1)).has_value());
    // None of the three refusals above, for a barred peer, an empty peer and a 23-character
    // identifier, spends the invitation.
    EXPECT_TRUE(invitation.available());
    clock = 120s;
    EXPECT_FALSE(invitation.available());
    EXPECT_FALSE(invitation.consume(kPeer, invitation.qr().id()).has_value());
}

TEST_F(InvitationFixture, AnOwnerThatRetiresRetiresTheInvitationForGood) {
    ownerCurrent = false;
    // The call that finds the owner gone retires the invitation, which is why the second call
    // still answers false.
    EXPECT_FALSE(invitation.available());
    ownerCurrent = true;
    EXPECT_FALSE(invitation.available());
}

TEST(BabyMonitorSoundSelection, CodesZeroToElevenOnly) {
    // One number carries both the sound and the duration. 11 is the highest valid code and must
    // write back as itself; 12 and -1 lie just outside the range.
    const auto eleven = BabyMonitorSoundSelection::parse(11);
    ASSERT_TRUE(eleven.has_value());
    EXPECT_EQ(eleven->sound, BabyMonitorCalmingSound::heartbeat);
    EXPECT_EQ(eleven->duration, BabyMonitorSoundDuration::sixtyMinutes);
    EXPECT_EQ(eleven->code(), 11);
    const auto four = BabyMonitorSoundSelection::parse(4);
    ASSERT_TRUE(four.has_value());
    EXPECT_EQ(four->sound, BabyMonitorCalmingSound::pinkNoise);
    EXPECT_EQ(four->duration, BabyMonitorSoundDuration::thirtyMinutes);
    EXPECT_FALSE(BabyMonitorSoundSelection::parse(12).has_value());
    EXPECT_FALSE(BabyMonitorSoundSelection::parse(-1).has_value());
}

}  // namespace
}  // namespace ulvox
