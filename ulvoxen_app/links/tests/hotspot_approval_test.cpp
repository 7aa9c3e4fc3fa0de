// The memory of approved network changes and the reservation of the LAN
// for a temporary network (over a real LAN transport on loopback).
#include "ulvoxen_app/links/fast_lane/hotspot_approval.h"

#include <gtest/gtest.h>
#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_transport/lan/lan_invitation_host.h"
#include "ulvox_transport/lan/lan_transport.h"
#include "ulvoxen_app/links/fast_lane/hotspot_lan_reservation.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

// Drives one HotspotApproval through plain members: the tests set the time, the foreground state,
// the wish and the user's answer, and count the dialogs to see whether a stored approval or a new
// question decided.
class HotspotApprovalTest : public test::AsyncTest {
protected:
    HotspotApprovalTest()
        : approval([this] { return now; }, [this] { return foreground; },
                   [this](const FastLanePreparation& preparation, std::function<bool()>,
                          SharedResult<void>) -> QCoro::Task<bool> {
                       // Recorded before the answer, so a dialog that is still open counts too.
                       dialogs.push_back(preparation.uniqueId);
                       if (held) {
                           // A copy of its own, because tests reset or replace held while or after
                           // a dialog waits on it.
                           const SharedResult<bool> answer = *held;
                           co_return co_await answer;
                       }
                       co_return accept;
                   }) {}

    // A preparation that passes every check, so a test needs to change only the part it is about.
    // Two calls with the same arguments give the same file and the same prompt id.
    static FastLanePreparation file(std::string uniqueId = "file-1", std::optional<std::string> promptId =
                                                                         std::string(24, 'P')) {
        FastLanePreparation preparation;
        preparation.token = std::string(24, 'T');
        preparation.medium = FastLaneMedium::hotspot;
        preparation.mayChangeNetwork = true;
        preparation.networkPromptId = std::move(promptId);
        preparation.peerId = "peer-1";
        preparation.peerPin = "pin-1";
        preparation.uniqueId = std::move(uniqueId);
        preparation.fileHash = std::string(64, 'a');
        preparation.fileSize = 10;
        return preparation;
    }

    // Pads the number to 24 characters, the length of a valid id: 2 becomes 23 times p and then 2.
    // These ids never equal the default one, which is made of capital letters.
    static std::string promptId(int n) {
        std::string id = std::to_string(n);
        return std::string(24 - id.size(), 'p') + id;
    }

    // Runs the request to its end, so it suits only cases where the dialog answers by itself or
    // does not open. The wish is read through a callback and can change while the request is under
    // way.
    bool approve(FastLanePreparation preparation) {
        return run(approval.approve(std::move(preparation), [this] { return wanted; }, SharedResult<void>()));
    }

    // Starts the request without waiting for it, which lets a test act while the dialog is open.
    SharedResult<bool> approveLater(FastLanePreparation preparation) {
        return SharedResult<bool>::fromTask(
            approval.approve(std::move(preparation), [this] { return wanted; }, SharedResult<void>()));
    }

    // Moves only when a test adds to it, so the limits can be hit to the second.
    ProtocolTime now{std::chrono::seconds(1'800'000'000)};
    bool foreground = true;
    bool wanted = true;
    bool accept = true;
    // When set, the dialog stays open until the test completes this result; otherwise accept
    // answers at once.
    std::optional<SharedResult<bool>> held;
    std::vector<std::string> dialogs;
    // Declared last, so the members its callbacks read exist before it and outlive it.
    HotspotApproval approval;
};

TEST_F(HotspotApprovalTest, AnApprovedFileServesWithoutADialogForADay) {
    EXPECT_TRUE(approve(file()));
    EXPECT_EQ(dialogs.size(), 1u);
    now += 24h - 1s;
    // One second before the day is over the approval still serves, whether the request brings a
    // new prompt id or none at all.
    EXPECT_TRUE(approve(file("file-1", promptId(2))));
    EXPECT_TRUE(approve(file("file-1", std::nullopt)));
    EXPECT_EQ(dialogs.size(), 1u);
    now += 1s;
    // From here a dialog would refuse. The false below together with the second dialog shows that
    // at exactly 24 hours the approval no longer counts.
    accept = false;
    EXPECT_FALSE(approve(file("file-1", promptId(3))));
    EXPECT_EQ(dialogs.size(), 2u);
}

TEST_F(HotspotApprovalTest, ANewGestureNeedsAFreshPromptAndForgettingTheFileClearsItsPrompts) {
    EXPECT_TRUE(approve(file()));
    approval.requireNewGesture("peer-1", "file-1");
    // The approval has been withdrawn, and the prompt id has already opened its dialog, so the
    // request is refused without asking.
    EXPECT_FALSE(approve(file()));
    EXPECT_EQ(dialogs.size(), 1u);
    EXPECT_TRUE(approve(file("file-1", promptId(2))));
    EXPECT_EQ(dialogs.size(), 2u);

    approval.forgetFile("peer-1", "file-1");
    EXPECT_EQ(approval.approvalCount(), 0u);
    EXPECT_EQ(approval.promptCount(), 0u);
    // The very first prompt id opens a dialog again, which shows that forgetting the file removed
    // its used ids as well as its approval.
    EXPECT_TRUE(approve(file()));
    EXPECT_EQ(dialogs.size(), 3u);
}

TEST_F(HotspotApprovalTest, APromptIdOpensOneDialogWhileItsEntryLives) {
    held = SharedResult<bool>();
    auto first = approveLater(file());
    settle();
    // Refused at once instead of joining the open dialog or opening a second one.
    EXPECT_FALSE(approve(file()));
    EXPECT_EQ(dialogs.size(), 1u);
    held->complete(true);
    EXPECT_TRUE(run(test::awaitResult(first)));
    // Later dialogs are answered by accept again.
    held.reset();
    // After the user accepted, the id still opens nothing; the approval serves.
    approval.requireNewGesture("peer-1", "file-1");
    EXPECT_FALSE(approve(file()));
    // After 120 seconds the entry of the prompt id is gone, so the same id may open a dialog once
    // more.
    now += 120s;
    EXPECT_TRUE(approve(file()));
    EXPECT_EQ(dialogs.size(), 2u);
}

TEST_F(HotspotApprovalTest, WhatNeverOpensADialog) {
    struct Case {
        const char* name;
        std::function<void(FastLanePreparation&)> change;
    };
    // Each entry spoils one part of a preparation that is otherwise valid. The first hash has the
    // right length of 64, so only its capital letter can be the reason for the refusal.
    const Case cases[] = {
        {"an upper-case hash", [](auto& p) { p.fileHash = std::string(63, 'a') + "A"; }},
        {"a 63-digit hash", [](auto& p) { p.fileHash = std::string(63, 'a'); }},
        {"no uniqueId", [](auto& p) { p.uniqueId.clear(); }},
        {"no peer pin", [](auto& p) { p.peerPin.clear(); }},
        {"a negative size", [](auto& p) { p.fileSize = -1; }},
        {"no prompt id", [](auto& p) { p.networkPromptId.reset(); }},
        {"a prompt id that is no token", [](auto& p) { p.networkPromptId = "short"; }},
        {"no network change allowed", [](auto& p) { p.mayChangeNetwork = false; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so the changes do not add up.
        auto preparation = file();
        c.change(preparation);
        EXPECT_FALSE(approve(preparation));
    }
    // The preparation is valid this time; the request is refused because nobody wants it any more.
    wanted = false;
    EXPECT_FALSE(approve(file()));
    EXPECT_EQ(dialogs, std::vector<std::string>{});
}

TEST_F(HotspotApprovalTest, OutOfTheForegroundTheAttemptWaits) {
    foreground = false;
    test::expectTaskError<FastLaneDeferred>(
        approval.approve(file(), [] { return true; }, SharedResult<void>()), FastLaneDeferred::kMessage);
    // The deferred attempt has not used up its prompt id, so the same gesture can still open the
    // dialog later.
    EXPECT_EQ(approval.promptCount(), 0u);
}

// Approvals and prompt ids are each capped at 100. The time stands still here, so it is the order
// of arrival that decides which one goes.
TEST_F(HotspotApprovalTest, TheHundredAndFirstApprovalDropsTheOldest) {
    for (int n = 0; n < 101; ++n) {
        ASSERT_TRUE(approve(file("file-" + std::to_string(n), promptId(n))));
    }
    EXPECT_EQ(approval.approvalCount(), 100u);
    EXPECT_EQ(approval.promptCount(), 100u);
    // With refusal as the answer, true can only come from a stored approval. file-1 still has one;
    // file-0 was dropped and has to ask.
    accept = false;
    EXPECT_TRUE(approve(file("file-1", promptId(500))));
    // A prompt id not used before, so the refusal comes from the dialog and not from a repeated
    // id.
    EXPECT_FALSE(approve(file("file-0", promptId(501))));
    // 101 dialogs for the approvals and one for file-0.
    EXPECT_EQ(dialogs.size(), 102u);
}

// The answer is checked against the state at the time it arrives: a yes counts only if the request
// is still wanted and its entry has not been removed meanwhile.
TEST_F(HotspotApprovalTest, AnAnswerAfterTheEntryWentIsIgnored) {
    struct Case {
        const char* name;
        std::function<void()> during;
    };
    const Case cases[] = {
        {"revokePeer", [&] { approval.revokePeer("peer-1"); }},
        {"forgetFile", [&] { approval.forgetFile("peer-1", "file-1"); }},
        {"no longer wanted", [&] { wanted = false; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The last case leaves this false, so each round sets it again.
        wanted = true;
        held = SharedResult<bool>();
        // The number of dialogs so far, 0, 1 and 2, gives each round an id that has not been used.
        auto answer = approveLater(file("file-1", promptId(static_cast<int>(dialogs.size()))));
        settle();
        c.during();
        held->complete(true);
        EXPECT_FALSE(run(test::awaitResult(answer)));
        EXPECT_EQ(approval.approvalCount(), 0u);
    }
    wanted = true;
    held = SharedResult<bool>();
    auto answer = approveLater(file());
    settle();
    approval.close();
    held->complete(true);
    EXPECT_FALSE(run(test::awaitResult(answer)));
    held.reset();
    // A closed object refuses even a new prompt id that the user would accept.
    EXPECT_FALSE(approve(file("file-1", promptId(9))));
}

// --- the LAN reservation ----------------------------------------------------

class HotspotLanReservationTest : public test::AsyncTest {
protected:
    // Disposing the transport is a task that needs the event loop, so it runs before the base
    // class is torn down.
    void TearDown() override {
        if (!lan.isDisposed()) run(lan.dispose());
        test::AsyncTest::TearDown();
    }

    // The two callbacks log when they are called. The first can be held open by pausedGate, the
    // second can be made to fail by resumeFailures.
    std::unique_ptr<HotspotLanReservation> reserve() {
        return std::make_unique<HotspotLanReservation>(
            lan,
            [this]() -> QCoro::Task<void> {
                events.push_back("paused");
                if (pausedGate) {
                    const SharedResult<void> gate = *pausedGate;
                    co_await gate;
                }
            },
            [this]() -> QCoro::Task<void> {
                events.push_back("resumed");
                if (resumeFailures > 0) {
                    // Counted down before the throw, so a value of 1 makes one resume fail and the
                    // next succeed.
                    --resumeFailures;
                    throw StateError("Resume refused");
                }
                co_return;
            });
    }

    LanTransport lan{timers,
                     [] { return true; },
                     std::make_shared<const MeshIdentity>(MeshIdentity::create()),
                     [] { return false; },
                     [] { return PeerProfile(); },
                     [] { return std::shared_ptr<const MeshIdentity>(); },
                     [] { return PeerProfile(); }};
    std::vector<std::string> events;
    // Keeps the pause callback from finishing, so a test can act in the middle of a pause.
    std::optional<SharedResult<void>> pausedGate;
    int resumeFailures = 0;
};

TEST_F(HotspotLanReservationTest, PausesTheLanUntilClosed) {
    auto reservation = reserve();
    // Hosting does not pause the LAN by itself; without a pause() before it, it is refused.
    test::expectTaskError<StateError>(
        reservation->hostInvitation(nullptr, LanInvitationHostOptions{}), kTemporaryNetworkNotReserved);
    run(reservation->pause());
    run(reservation->pause());
    EXPECT_TRUE(lan.isPaused());
    // The second pause() finds the LAN already reserved and does not call back again. The same
    // holds for the second close() below.
    EXPECT_EQ(events, std::vector<std::string>{"paused"});
    run(reservation->close());
    run(reservation->close());
    EXPECT_FALSE(lan.isPaused());
    EXPECT_EQ(events, (std::vector<std::string>{"paused", "resumed"}));
    test::expectTaskError<StateError>(reservation->pause(), kLanReservationClosed);
    test::expectTaskError<StateError>(
        reservation->hostInvitation(nullptr, LanInvitationHostOptions{}), kTemporaryNetworkNotReserved);
}

TEST_F(HotspotLanReservationTest, APauseIsRefusedWhileTheLanIsInUse) {
    // Somebody else holds the LAN, so the reservation cannot get it.
    auto other = run(lan.pauseForTemporaryNetwork());
    auto reservation = reserve();
    test::expectTaskError<StateError>(reservation->pause(), "Local network is in use");
    // After a failed pause, hosting reports the reason of that failure and not merely that nothing
    // is reserved.
    test::expectTaskError<StateError>(
        reservation->hostInvitation(nullptr, LanInvitationHostOptions{}), "Local network is in use");
    run(reservation->close());
    // Closing must not end a pause that this reservation never obtained. No callback has run
    // either, as nothing was paused on its behalf.
    EXPECT_TRUE(lan.isPaused());
    EXPECT_EQ(events, std::vector<std::string>{});
    other->release();
}

// A close cannot overtake a pause that is still running: it waits for the pause callback and then
// releases the LAN, so paused and resumed stay in pairs.
TEST_F(HotspotLanReservationTest, ACloseDuringTheRunningPauseWaitsAndThenReleases) {
    auto reservation = reserve();
    pausedGate = SharedResult<void>();
    auto pausing = SharedResult<void>::fromTask(reservation->pause());
    settle();
    // Asked for while the pause is running, so it waits for the pause instead of being refused at
    // once.
    auto hosting = SharedResult<std::shared_ptr<LanInvitationHost>>::fromTask(
        reservation->hostInvitation(nullptr, LanInvitationHostOptions{}));
    auto closing = SharedResult<void>::fromTask(reservation->close());
    settle();
    EXPECT_FALSE(closing.isFinished());
    EXPECT_TRUE(lan.isPaused());
    pausedGate->complete();
    run(test::awaitResult(closing));
    // The pause itself still succeeds; only the hosting that waited for it is told that the
    // reservation has ended.
    run(test::awaitResult(pausing));
    EXPECT_EQ(run(test::captureOutcome(hosting)),
              test::errorOutcome<StateError>(kTemporaryNetworkReservationEnded));
    EXPECT_FALSE(lan.isPaused());
    EXPECT_EQ(events, (std::vector<std::string>{"paused", "resumed"}));
}

TEST_F(HotspotLanReservationTest, ClosedBeforeThePauseReservesNothing) {
    auto reservation = reserve();
    run(reservation->close());
    test::expectTaskError<StateError>(reservation->pause(), kLanReservationClosed);
    test::expectTaskError<StateError>(
        reservation->hostInvitation(nullptr, LanInvitationHostOptions{}), kTemporaryNetworkNotReserved);
    EXPECT_FALSE(lan.isPaused());
    // No resumed without a paused before it.
    EXPECT_EQ(events, std::vector<std::string>{});
}

TEST_F(HotspotLanReservationTest, AFailedResumeIsToldAgainByTheNextClose) {
    auto reservation = reserve();
    run(reservation->pause());
    resumeFailures = 1;
    test::expectTaskError<StateError>(reservation->close(), "Resume refused");
    // The LAN is free again although the callback failed. Only the callback is left to repeat,
    // which is why the reservation does not yet count as released.
    EXPECT_FALSE(lan.isPaused());
    EXPECT_FALSE(reservation->isReleased());
    run(reservation->close());
    EXPECT_TRUE(reservation->isReleased());
    run(reservation->close());
    // The second close() repeated the failed callback, and the third had nothing left to do.
    EXPECT_EQ(events, (std::vector<std::string>{"paused", "resumed", "resumed"}));
}

}  // namespace
}  // namespace ulvox
