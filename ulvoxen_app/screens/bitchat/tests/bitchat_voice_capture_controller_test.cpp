/*
 * Drives the voice capture controller through quoting, recording, review and sending over fake
 * ports, and checks the phase, the error and the note held after each step. The order is onInit,
 * context, prepare, record, finish, send; each of the last four returns a result that the tests
 * run to its end or leave hanging behind a gate. The ports are the shared state: a test sets
 * answers, failures and gates there before a step and reads the call counts afterwards. Tests that
 * loop over whole captures use new ports and a new controller for each case and close them
 * themselves.
 */
#include "ulvoxen_app/screens/bitchat/bitchat_voice_capture_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/screens/bitchat/tests/bitchat_voice_test_ports.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;
using Phase = BitchatVoiceCapturePhase;

// A token whose check always agrees, so a refusal in these tests comes from the controller's own
// state.
VoiceActionToken voiceToken() { return std::make_shared<SocialProfileAction>([] { return true; }); }

// An exception_ptr can only be read by throwing it again. No error gives an empty text, which no
// expected failure text equals.
std::string voiceErrorText(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    }
}

class BitchatVoiceCaptureTest : public test::AsyncTest {
protected:
    // Closes the controller while the fake timers still exist, before the base class is taken
    // down. Only the member is closed here, and it stays null in tests that never call open().
    void TearDown() override {
        if (controller) {
            try {
                test::runTask(controller->onClose());
            } catch (const std::exception&) {
                // A close that found the microphone stuck: the test saw it.
            }
        }
        AsyncTest::TearDown();
    }

    // Ports must be set up before this call when the setting matters to construction. The first
    // context flag is the one a test later clears to leave the surface.
    BitchatVoiceCaptureController& open() {
        controller = ports.make(timers);
        controller->onInit();
        controller->context(true, true);
        return *controller;
    }

    // A step that fails in the ordinary way still finishes here and leaves its failure in error().
    // An exception stored in the result itself, as by a cancel that fails, is thrown to the test.
    void await(SharedResult<void> job) { test::runTask(test::awaitResult(std::move(job))); }

    // Quoted, recording and finished: a note in review.
    void toReview() {
        // The order is fixed: record needs the limit that prepare works out, and finish needs a
        // running recording. An assertion that fails here returns from this helper only.
        await(controller->prepare());
        await(controller->record(voiceToken()));
        ASSERT_EQ(controller->phase(), Phase::recording);
        await(controller->finish(voiceToken()));
        ASSERT_EQ(controller->phase(), Phase::review);
    }

    test::FakeVoicePorts ports;
    std::shared_ptr<BitchatVoiceCaptureController> controller;
};

TEST(BitchatVoiceEstimateTest, TheLongestRecordingABudgetHolds) {
    struct Case {
        std::int64_t bytes;
        std::chrono::microseconds expected;
    };
    // Bytes times 8 over the bit rate: 300,000 * 8 / 20,000 = 120 s, and one byte less gives
    // 119.9996 s, so fractions of a second are kept. A million bytes would give 400 s and is cut
    // to the 120 s ceiling.
    const std::vector<Case> cases{{300'000, 120s}, {299'999, 119'999'600us}, {5'000, 2s}, {0, 0us}, {1'000'000, 120s}};
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.bytes);
        EXPECT_EQ(BitchatVoiceCaptureController::estimate(entry.bytes, 20'000), entry.expected);
    }
    // The rate is the divisor, so zero is refused with an exception instead of being worked out.
    test::expectError<ArgumentError>([] { BitchatVoiceCaptureController::estimate(5'000, 0); },
                                     kPositiveBitrateRequired);
}

TEST_F(BitchatVoiceCaptureTest, APositiveBitRateIsRequired) {
    BitchatVoiceCaptureSettings made = ports.settings(timers);
    made.requestedBitRate = 0;
    // The constructor itself refuses, so no controller with an unusable rate comes to exist.
    test::expectError<ArgumentError>([&] { BitchatVoiceCaptureController capture(ports.opener(timers), made); },
                                     "requestedBitRate");
}

TEST_F(BitchatVoiceCaptureTest, TheOpenerTheTimersAndTheFileNameAreRequired) {
    struct Case {
        const char* name;
        std::function<void(std::shared_ptr<BitchatVoiceCaptureOpener>&, BitchatVoiceCaptureSettings&)> change;
    };
    // Each case takes away one requirement from an otherwise complete set, so the shared message
    // can only be due to that one.
    const std::vector<Case> cases{
        {"no opener", [](auto& opener, auto&) { opener.reset(); }},
        {"no timers", [](auto&, auto& settings) { settings.timers = nullptr; }},
        {"no file name", [](auto&, auto& settings) { settings.fileName.clear(); }},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        std::shared_ptr<BitchatVoiceCaptureOpener> opener = ports.opener(timers);
        BitchatVoiceCaptureSettings settings = ports.settings(timers);
        entry.change(opener, settings);
        test::expectError<ArgumentError>([&] { BitchatVoiceCaptureController capture(opener, settings); },
                                         "Voice capture ports required");
    }
}

TEST_F(BitchatVoiceCaptureTest, OneNoteRecordedReviewedAndSentWalksTheStates) {
    open();
    // Starts with the phase before any signal, since the signal tells only of later changes.
    // Signals that leave the phase as it was add nothing to the list.
    std::vector<Phase> seen{controller->phase()};
    QObject::connect(controller.get(), &AppLifecycle::changed, [this, &seen] {
        if (seen.back() != controller->phase()) seen.push_back(controller->phase());
    });
    await(controller->prepare());
    EXPECT_TRUE(controller->canRecord());
    // What the link's budget holds at 20 kbit/s.
    const auto budget = bitchat::BitchatVoiceBudget::forLink(std::string("voice_test.m4a"), true, ports.frameBytes);
    EXPECT_EQ(controller->maximumDuration(), BitchatVoiceCaptureController::estimate(budget.maximumBytes(), 20'000));
    await(controller->record(voiceToken()));
    advance(1500ms);
    // Elapsed time follows the fake timers, so it can be compared exactly.
    EXPECT_EQ(controller->elapsed(), 1500ms);
    await(controller->finish(voiceToken()));
    EXPECT_TRUE(controller->canSend());
    EXPECT_TRUE(controller->canPreview());
    await(controller->send(voiceToken()));
    EXPECT_EQ(ports.sends, 1);
    const std::vector<Phase> expected{Phase::idle,      Phase::quoting, Phase::ready,   Phase::starting,
                                      Phase::recording, Phase::preparing, Phase::review, Phase::sending,
                                      Phase::sent};
    EXPECT_EQ(seen, expected);
    // Once sent, the note is given up and the microphone is free; sent is a final phase, as the
    // calls below show.
    EXPECT_EQ(controller->prepared(), nullptr);
    EXPECT_FALSE(controller->inputEngaged());
    // Nothing starts after a send.
    await(controller->prepare());
    await(controller->record(voiceToken()));
    EXPECT_EQ(controller->phase(), Phase::sent);
    EXPECT_EQ(ports.input->starts, 1);
}

TEST_F(BitchatVoiceCaptureTest, TheLimitReachedFinishesByItself) {
    // A link whose budget holds about two seconds.
    ports.frameBytes = 512;
    open();
    await(controller->prepare());
    ASSERT_TRUE(controller->maximumDuration().has_value());
    const std::chrono::microseconds limit = *controller->maximumDuration();
    // Below the general ceiling of 120 s, so the stop that follows is due to the link's budget.
    ASSERT_LT(limit, 120s);
    await(controller->record(voiceToken()));
    // The cast drops less than a millisecond. With a limit of 2000.6 ms, say, this goes to 1999
    // ms, still recording, and the 2 ms below reach 2001 ms, just past it.
    advance(std::chrono::duration_cast<std::chrono::milliseconds>(limit) - 1ms);
    EXPECT_EQ(controller->phase(), Phase::recording);
    EXPECT_EQ(ports.input->finishes, 0);
    advance(2ms);
    // The timer starts this finish, so the test holds no result to wait for and has to let the
    // pending work run.
    settle();
    EXPECT_EQ(ports.input->finishes, 1);
    EXPECT_EQ(controller->elapsed(), 0us);
    EXPECT_EQ(controller->phase(), Phase::review);
}

TEST_F(BitchatVoiceCaptureTest, ALinkWhoseBudgetHoldsNothingAllowsNoRecording) {
    ports.frameBytes = 64;
    // Guards the premise: if frames of 64 bytes ever held some audio, the failure expected below
    // would mean something else.
    ASSERT_EQ(bitchat::BitchatVoiceBudget::forLink(std::string("voice_test.m4a"), true, 64).maximumBytes(), 0);
    open();
    await(controller->prepare());
    EXPECT_EQ(controller->phase(), Phase::failed);
    EXPECT_EQ(voiceErrorText(controller->error()), "BitchatVoiceTooLarge");
    // With no limit worked out there is nothing to record against, so failed does not allow a new
    // start here, unlike a failure after a successful quote.
    EXPECT_FALSE(controller->maximumDuration().has_value());
    EXPECT_FALSE(controller->canRecord());
}

TEST_F(BitchatVoiceCaptureTest, ANoteAboveTheLinksBudgetIsDroppedAndAShorterOneMayStart) {
    // A note grown by a free box past the largest Bitchat transfer.
    Bytes note = test::readAacClip("mono_16000_16_frames.m4a");
    // An MP4 box begins with its own total size, header included, as four bytes with the highest
    // first, then its four-letter type. A note of 2,000 bytes would need a box of 198,000, written
    // 00 03 05 70.
    const std::size_t box = 200'000 - note.size();
    for (const int shift : {24, 16, 8, 0}) note.push_back(static_cast<std::uint8_t>(box >> shift));
    for (const char letter : std::string("free")) note.push_back(static_cast<std::uint8_t>(letter));
    // Zeros fill the box up to the size it declares, so the container stays well formed and the
    // refusal is about length.
    note.resize(200'000, 0);
    ports.input->note = note;
    open();
    await(controller->prepare());
    await(controller->record(voiceToken()));
    await(controller->finish(voiceToken()));
    EXPECT_EQ(controller->phase(), Phase::failed);
    EXPECT_EQ(voiceErrorText(controller->error()), "BitchatVoiceTooLarge");
    EXPECT_EQ(controller->prepared(), nullptr);
    // The quote succeeded earlier and its limit is still known, so a shorter note may follow
    // without another prepare.
    EXPECT_TRUE(controller->canRecord());
}

// The failure rows of the capture's transitions: where a failed step while
// its generation is current leaves the capture, and what may follow.
TEST_F(BitchatVoiceCaptureTest, AFailedStepEndsInFailedUnlessASentNoteIsStillHeld) {
    struct Case {
        const char* name;
        std::function<void(test::FakeVoicePorts&)> arrange;
        // Whether the step that fails is the send (else the finish).
        bool atSend;
        std::string error;
        Phase after;
        bool noteKept;
    };
    // The first two cases fail while finishing, before there is a note to hold, and end in failed.
    // The last two fail while sending and return to review with the note.
    const std::vector<Case> cases{
        {"finishing gives no note", [](test::FakeVoicePorts& p) { p.input->gives = false; }, false,
         "AudioPreparationException", Phase::failed, false},
        {"the note under another name", [](test::FakeVoicePorts& p) { p.input->noteName = "other.m4a"; }, false,
         kCaptureFileNameChanged, Phase::failed, false},
        {"the link shrank before the send", [](test::FakeVoicePorts& p) { p.frameBytes = 64; }, true,
         "BitchatVoiceTooLarge", Phase::review, true},
        {"the send not admitted", [](test::FakeVoicePorts& p) { p.admitAnswer = false; }, true, kVoiceNotAdmitted,
         Phase::review, true},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        test::FakeVoicePorts fresh;
        auto capture = fresh.make(timers);
        capture->onInit();
        capture->context(true, true);
        await(capture->prepare());
        ASSERT_EQ(capture->phase(), Phase::ready);
        await(capture->record(voiceToken()));
        ASSERT_EQ(capture->phase(), Phase::recording);
        // Arranged only now, so that prepare and record have gone through with ports that work.
        if (!entry.atSend) entry.arrange(fresh);
        await(capture->finish(voiceToken()));
        if (entry.atSend) {
            ASSERT_EQ(capture->phase(), Phase::review);
            // Must wait until review: with 64-byte frames set any earlier, the quote would already
            // fail and the send would never be reached.
            entry.arrange(fresh);
            await(capture->send(voiceToken()));
        }
        EXPECT_EQ(voiceErrorText(capture->error()), entry.error);
        EXPECT_EQ(capture->phase(), entry.after);
        EXPECT_EQ(capture->prepared() != nullptr, entry.noteKept);
        EXPECT_EQ(capture->canSend(), entry.noteKept);
        if (!entry.noteKept) {
            // The limit stays known: a new recording may start at once from failed.
            EXPECT_TRUE(capture->maximumDuration().has_value());
            EXPECT_FALSE(capture->inputEngaged());
            ASSERT_TRUE(capture->canRecord());
            await(capture->record(voiceToken()));
            EXPECT_EQ(capture->phase(), Phase::recording);
            EXPECT_EQ(capture->error(), nullptr);
            // One start for the recording whose finish failed and one for the new recording.
            EXPECT_EQ(fresh.input->starts, 2);
        }
        // TearDown knows only the fixture's controller. In the cases without a note this close
        // also comes in the middle of a recording.
        test::runTask(capture->onClose());
        EXPECT_EQ(capture->phase(), Phase::closed);
    }
}

TEST_F(BitchatVoiceCaptureTest, ACancelOvertakesEveryStep) {
    struct Case {
        const char* name;
        std::function<void(test::FakeVoicePorts&)> gate;
        std::function<void(test::FakeVoicePorts&)> open;
        // How far to go before the gated step.
        int steps;
    };
    // gate holds one step open and open lets it go. For starting and preparing nothing lets go, so
    // the cancel alone has to bring the waiting step to its end.
    const std::vector<Case> cases{
        {"quoting", [](test::FakeVoicePorts& p) { p.frameGate = SharedResult<void>(); },
         [](test::FakeVoicePorts& p) { p.frameGate->complete(); }, 0},
        {"starting", [](test::FakeVoicePorts& p) { p.input->startGate = SharedResult<void>(); }, [](auto&) {}, 1},
        {"preparing", [](test::FakeVoicePorts& p) { p.input->finishGate = SharedResult<void>(); }, [](auto&) {}, 2},
        {"sending", [](test::FakeVoicePorts& p) { p.sendGate = SharedResult<void>(); },
         [](test::FakeVoicePorts& p) { p.sendGate->complete(); }, 3},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        test::FakeVoicePorts fresh;
        auto capture = fresh.make(timers);
        capture->onInit();
        capture->context(true, true);
        if (entry.steps > 0) await(capture->prepare());
        if (entry.steps > 1) await(capture->record(voiceToken()));
        if (entry.steps > 2) await(capture->finish(voiceToken()));
        // Set after the earlier steps are done, so only the step under test hangs.
        entry.gate(fresh);
        const SharedResult<void> step = entry.steps == 0   ? capture->prepare()
                                        : entry.steps == 1 ? capture->record(voiceToken())
                                        : entry.steps == 2 ? capture->finish(voiceToken())
                                                           : capture->send(voiceToken());
        settle();
        ASSERT_FALSE(step.isFinished());
        // Called while the step still waits; where the gate is opened afterwards, the step's
        // answer arrives late and must change nothing.
        const SharedResult<void> cancelling = capture->cancel();
        entry.open(fresh);
        await(cancelling);
        await(step);
        EXPECT_EQ(capture->error(), nullptr);
        EXPECT_EQ(capture->prepared(), nullptr);
        EXPECT_FALSE(capture->inputEngaged());
        // A cancelled quote leaves no limit, so the capture is back at idle; after a completed
        // quote the limit stays and it returns to ready.
        EXPECT_EQ(capture->phase(), entry.steps == 0 ? Phase::idle : Phase::ready);
        test::runTask(capture->onClose());
        EXPECT_EQ(capture->phase(), Phase::closed);
        EXPECT_EQ(fresh.input->closes, 1);
    }
}

TEST_F(BitchatVoiceCaptureTest, AFailedInputCancelKeepsTheMicrophoneEngaged) {
    open();
    await(controller->prepare());
    await(controller->record(voiceToken()));
    ports.input->cancelFails = true;
    // The cancel's own result carries the failure, besides the failure being kept in error().
    EXPECT_THROW(await(controller->cancel()), StateError);
    EXPECT_TRUE(controller->inputEngaged());
    EXPECT_EQ(controller->phase(), Phase::failed);
    EXPECT_EQ(voiceErrorText(controller->error()), "microphone stuck");
    EXPECT_FALSE(controller->canRecord());
    // The input may still be recording, so another start is refused without reaching the port: the
    // count stays at 1.
    await(controller->record(voiceToken()));
    EXPECT_EQ(ports.input->starts, 1);
    // A later cancel that succeeds frees it.
    ports.input->cancelFails = false;
    await(controller->cancel());
    EXPECT_FALSE(controller->inputEngaged());
    EXPECT_TRUE(controller->canRecord());
}

TEST_F(BitchatVoiceCaptureTest, ANoteNotAdmittedStaysForAnotherTry) {
    ports.admitAnswer = false;
    open();
    toReview();
    await(controller->send(voiceToken()));
    EXPECT_EQ(voiceErrorText(controller->error()), kVoiceNotAdmitted);
    EXPECT_EQ(controller->phase(), Phase::review);
    EXPECT_NE(controller->prepared(), nullptr);
    // The refusal costs neither the note nor the right to send, so the same recording can be
    // offered again.
    EXPECT_TRUE(controller->canSend());
}

TEST_F(BitchatVoiceCaptureTest, WithoutAMicrophoneNothingRecords) {
    // Has to precede open(), which builds the controller from the ports.
    ports.withInput = false;
    open();
    await(controller->prepare());
    // Quoting asks only for the link's budget, so it succeeds without an input; recording is what
    // stays barred.
    EXPECT_EQ(controller->phase(), Phase::ready);
    EXPECT_FALSE(controller->hasInput());
    EXPECT_FALSE(controller->canRecord());
    await(controller->record(voiceToken()));
    EXPECT_EQ(controller->phase(), Phase::ready);
}

TEST_F(BitchatVoiceCaptureTest, LeavingTheSurfaceWhileRecordingDiscardsIt) {
    open();
    await(controller->prepare());
    await(controller->record(voiceToken()));
    controller->context(false, true);
    // context() hands back no result, so the discard it sets off is run here.
    settle();
    EXPECT_EQ(controller->phase(), Phase::ready);
    EXPECT_EQ(controller->prepared(), nullptr);
    EXPECT_GE(ports.input->cancels, 1);
    controller->context(true, true);
    // The limit outlives the discarded recording: coming back is enough and no new quote is
    // needed.
    EXPECT_TRUE(controller->canRecord());
    // Finishing the discarded recording does nothing.
    await(controller->finish(voiceToken()));
    EXPECT_EQ(ports.input->finishes, 0);
}

TEST_F(BitchatVoiceCaptureTest, ASecondFinishWhilePreparingIsRefused) {
    ports.input->finishGate = SharedResult<void>();
    open();
    await(controller->prepare());
    await(controller->record(voiceToken()));
    // Not awaited: the gate keeps it in preparing while the second call is made.
    const SharedResult<void> first = controller->finish(voiceToken());
    const SharedResult<void> second = controller->finish(voiceToken());
    // Already finished while the first still waits, so the second call was turned away and not
    // queued behind it.
    EXPECT_TRUE(second.isFinished());
    ports.input->finishGate->complete();
    await(first);
    EXPECT_EQ(ports.input->finishes, 1);
    EXPECT_EQ(controller->phase(), Phase::review);
}

TEST_F(BitchatVoiceCaptureTest, TheMicrophoneNotStartingIsShownAndCancelsTheInput) {
    ports.input->startAnswer = false;
    open();
    await(controller->prepare());
    await(controller->record(voiceToken()));
    EXPECT_EQ(controller->phase(), Phase::failed);
    EXPECT_EQ(voiceErrorText(controller->error()), "BitchatVoiceMicrophoneUnavailable");
    // A start answered with false is treated as a failure, and the input is cancelled all the same
    // so that the microphone does not stay engaged.
    EXPECT_GE(ports.input->cancels, 1);
    EXPECT_FALSE(controller->inputEngaged());
}

}  // namespace
}  // namespace ulvox
