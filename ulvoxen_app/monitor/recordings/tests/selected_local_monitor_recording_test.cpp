// The native recorder of received monitor media against a scripted
// "fr.korvaldi.ulvoxen/monitor_recordings": the capability probes, the
// file budget, start and stop proofs that must echo the binding, a close
// during an open, the completions the native recorder reports, and the
// recording mark's indication that retires the recording for good.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/media/live/local_recording_targets.h"
#include "ulvoxen_app/monitor/recordings/selected_local_monitor_recording.h"
#include "ulvoxen_app/monitor/recordings/testing/fake_recording_output.h"
#include "ulvoxen_app/monitor/recordings/tests/recording_test_values.h"
#include "ulvoxen_app/monitor/recordings/tests/scripted_recordings_channel.h"

namespace ulvox::selected_local_monitor_recording_cases {
namespace {

using test::expectTaskError;
using test::runTask;

// Gives each fake output its record. The record's constructor itself refuses a reservation of 0 or
// of 2'000'000'001 with an ArgumentError, whereas std::nullopt passes here and is refused only
// when the recording is opened.
MonitorRecording pending(MonitorRecordingKind kind, std::optional<std::int64_t> reserved = 100'000) {
    return MonitorRecording({.id = test::recordingId(7),
                             .account = "me",
                             .peer = "monitor",
                             .createdAt = test::recordingTime(1'714'557'600'000'000),
                             .kind = kind,
                             .reservedBytes = reserved});
}

// The reply of the native recorder: the binding the call carried, then
// `extra` over it.
Value answer(const Value& arguments, ValueMap extra) {
    ValueMap reply;
    // A key is copied only if the call carried it. The reply to an audio start, which is sent
    // without recordingKind, therefore has no recordingKind either, and the echo matches what was
    // asked.
    for (const char* key : {"version", "recorderId", "ulvoxToken", "fileId", "recordingKind", "localMediaToken",
                            "localMediaAccount", "localRecordingToken"}) {
        if (const Value* value = arguments.asMap().find(key)) reply.set(key, *value);
    }
    // Runs after the echo, so an entry in `extra` wins over an echoed one of the same name.
    for (const auto& [key, value] : extra) reply.set(key, value);
    return Value(std::move(reply));
}

// Stands in for the host the recorder consults. The fields are public so that a test can change
// the target, the currency or the indication between two calls and see how the recorder reacts.
// The counters tell whether a show or hide really reached the host.
class ScriptedHost final : public LocalMonitorRecordingHost {
public:
    bool current() override { return isCurrent; }
    QCoro::Task<void> show(Check) override {
        ++shows;
        co_return;
    }
    QCoro::Task<void> hide() override {
        ++hides;
        co_return;
    }
    std::shared_ptr<LocalAudioRecordingTarget> target() override { return targetNow; }
    // Set apart from indication(), so a test that wants a recording mark has to set both
    // withIndication and indicationNow.
    bool providesIndication() const override { return withIndication; }
    std::shared_ptr<LocalRecordingIndication> indication() override { return indicationNow; }

    bool isCurrent = true;
    int shows = 0;
    int hides = 0;
    bool withIndication = false;
    std::shared_ptr<LocalAudioRecordingTarget> targetNow;
    std::shared_ptr<LocalRecordingIndication> indicationNow;
};

// Only the receiver varies. Its validity callback always answers true, so such a target never
// expires by itself; a test retires it by putting another one into host.targetNow.
std::shared_ptr<BorrowedAudioTarget> audioTarget(const char* receiver = "receiver-a") {
    return std::make_shared<BorrowedAudioTarget>("pc-1", receiver, "track-a", "stream-1",
                                                 [](const BorrowedAudioTarget&) { return true; });
}

// The video part shares "pc-1" and "stream-1" with the audio part, while receiver and track
// differ, which lets a test tell the two apart in the start arguments.
std::shared_ptr<BorrowedAudioVideoTarget> audioVideoTarget() {
    auto video = std::make_shared<BorrowedVideoTarget>("pc-1", "receiver-v", "track-v", "stream-1",
                                                       [](const BorrowedAudioTarget&) { return true; });
    return std::make_shared<BorrowedAudioVideoTarget>(audioTarget(), video,
                                                      [](const BorrowedAudioVideoTarget&) { return true; });
}

// Sets up a native recorder that agrees to everything, so a test overrides only the answer it is
// about. The usual order is initialize, show the indicator, open, refresh, close, and then hide.
class RecorderTest : public test::AsyncTest {
protected:
    RecorderTest() {
        // Reads the field when the call arrives, not when the fixture is built, so a test may
        // still change `capabilities` before it calls initialize().
        shell.answers["recordingCapabilities"] = [this](const Value&) { return Value(capabilities); };
        shell.answers["recordingVideoCapabilities"] = [this](const Value&) { return Value(videoCapabilities); };
        shell.answers["recordingStart"] = [](const Value& arguments) {
            return answer(arguments, {{"started", true}});
        };
        shell.answers["recordingState"] = [](const Value& arguments) {
            return answer(arguments, {{"active", true}, {"failed", false}, {"finalized", false}});
        };
        shell.answers["recordingStop"] = [](const Value& arguments) {
            // Both entries matter: `released` ends the ownership, and `finalized` is what lets the
            // close yield a file.
            return answer(arguments, {{"released", true}, {"finalized", true}});
        };
        host.targetNow = audioTarget();
    }

    // Makes a recorder that is neither initialised nor shown, for tests of those two steps. Each
    // call replaces `output`, so later expectations on it concern the recorder made last.
    std::shared_ptr<SelectedLocalMonitorRecording> recorder(MonitorRecordingKind kind = MonitorRecordingKind::audio,
                                                            std::optional<std::int64_t> reserved = 100'000) {
        output = std::make_shared<test::FakeRecordingOutput>(pending(kind, reserved));
        // Reserved and empty: the native recorder may claim it.
        output->closed = false;
        // The host keeps this target afterwards: an audio recorder made next in the same test
        // finds the audio and video target still in place.
        if (kind == MonitorRecordingKind::audioVideo) host.targetNow = audioVideoTarget();
        return std::make_shared<SelectedLocalMonitorRecording>(channels, host, output);
    }
    // Initialised and shown.
    std::shared_ptr<SelectedLocalMonitorRecording> shownRecorder(
        MonitorRecordingKind kind = MonitorRecordingKind::audio, std::optional<std::int64_t> reserved = 100'000) {
        // The order is required: a recorder whose capabilities have not been accepted refuses to
        // show the indicator, and the tests open only after the show.
        auto made = recorder(kind, reserved);
        EXPECT_TRUE(runTask(test::awaitResult(made->initialize())));
        runTask(made->showRecordingIndicator(permitted()));
        return made;
    }
    LocalMonitorRecordingHost::Check permitted() {
        // The check looks at `allowed` each time it is called, so it follows later changes of the
        // field.
        return [this] { return allowed; };
    }
    // Waits for the shared result, and an error of the open surfaces here. Tests that expect a
    // failure await openRecording() themselves.
    void open(SelectedLocalMonitorRecording& made) { runTask(test::awaitResult(made.openRecording(permitted()))); }
    void close(SelectedLocalMonitorRecording& made) { runTask(test::awaitResult(made.closeRecording())); }
    const test::RecordedCall& last(const std::string& method) const {
        // Searches from the newest call backwards, because a test may start several recorders. The
        // result refers into shell.calls, and the tests read it before they cause further calls.
        for (auto it = shell.calls.rbegin(); it != shell.calls.rend(); ++it) {
            if (it->method == method) return *it;
        }
        throw StateError("no " + method);
    }

    // Must stay declared before `shell`, which is constructed from it and has to be destroyed
    // first.
    PlatformChannels channels;
    test::ScriptedRecordingsChannel shell{channels};
    ScriptedHost host;
    std::shared_ptr<test::FakeRecordingOutput> output;
    // The two accepted capability answers, 3 and 4, are also the versions that the audio start and
    // the video start carry.
    std::int64_t capabilities = 3;
    std::int64_t videoCapabilities = 4;
    bool allowed = true;
};

TEST_F(RecorderTest, CapabilitiesOtherThanThreeLeaveTheRecorderUnavailable) {
    capabilities = 2;
    auto made = recorder();
    // An unsupported answer makes initialize() return false instead of failing.
    EXPECT_FALSE(runTask(test::awaitResult(made->initialize())));
    EXPECT_FALSE(made->available());
    // The video capability is not even asked for once the first answer has been refused.
    EXPECT_EQ(shell.methods(), std::vector<std::string>{"recordingCapabilities"});
    expectTaskError<StateError>(made->showRecordingIndicator(permitted()), "Recording purpose unavailable");
}

TEST_F(RecorderTest, WithoutTheVideoVersionAVideoOutputIsNeverAvailable) {
    videoCapabilities = 3;
    auto made = recorder(MonitorRecordingKind::audioVideo);
    // Initialising still succeeds with a video answer of 3. Only video support is lost, which is
    // why available() is false for this output.
    EXPECT_TRUE(runTask(test::awaitResult(made->initialize())));
    EXPECT_FALSE(made->supportsVideoRecording());
    EXPECT_FALSE(made->available());
    videoCapabilities = 4;
    // A new recorder asks again and sees the 4. It reports video support although its own output
    // is audio, so that support does not depend on the kind of the output.
    auto audio = recorder();
    EXPECT_TRUE(runTask(test::awaitResult(audio->initialize())));
    EXPECT_TRUE(audio->supportsVideoRecording());
    EXPECT_TRUE(audio->available());
}

TEST_F(RecorderTest, TheInstallersProbeNeedsNoOutputAndClosesWithoutACall) {
    host.targetNow = nullptr;
    // With no output and no target, the probe can still report what the native side supports, but
    // it is never available for recording.
    auto probe = std::make_shared<SelectedLocalMonitorRecording>(channels, host, nullptr);
    EXPECT_TRUE(runTask(test::awaitResult(probe->initialize())));
    EXPECT_TRUE(probe->supportsVideoRecording());
    EXPECT_FALSE(probe->available());
    EXPECT_EQ(probe->binding().get("fileId"), Value(""));
    // No start was sent, so there is nothing to stop: the list below holds the two capability
    // queries and no recordingStop.
    close(*probe);
    EXPECT_EQ(shell.methods(), (std::vector<std::string>{"recordingCapabilities", "recordingVideoCapabilities"}));
}

TEST_F(RecorderTest, ARecordingStartsWithItsBindingBudgetAndTargetAndClosesIntoItsFile) {
    // The highest reservation a record accepts; it has to arrive unchanged as fileBudget.
    auto made = shownRecorder(MonitorRecordingKind::audio, 2'000'000'000);
    EXPECT_TRUE(made->shown());
    open(*made);
    EXPECT_TRUE(made->owned());
    EXPECT_TRUE(output->nativeOwned);
    const Value& start = last("recordingStart").arguments;
    EXPECT_EQ(start["version"], Value(3));
    EXPECT_EQ(start["recorderId"], Value(made->recorderId()));
    EXPECT_GE(made->recorderId(), 0);
    // Recorder ids run from 0 up to, but not including, the bound.
    EXPECT_LT(made->recorderId(), SelectedLocalMonitorRecording::kRecorderIdBound);
    EXPECT_EQ(*start["ulvoxToken"].text(), made->bindingToken());
    EXPECT_EQ(*start["fileId"].text(), test::recordingId(7));
    // An audio start leaves the kind out and is sent as version 3; only the video start names its
    // kind.
    EXPECT_FALSE(start.asMap().contains("recordingKind"));
    EXPECT_EQ(start["fileBudget"], Value(2'000'000'000));
    EXPECT_EQ(*start["path"].text(), "/rec/audio.m4a");
    EXPECT_EQ(*start["receiverId"].text(), "receiver-a");
    EXPECT_FALSE(start.asMap().contains("videoReceiverId"));
    EXPECT_FALSE(made->available()) << "one attempt per recorder";

    runTask(made->refresh());
    // The mark may not vanish while the native side can still hold the output, so the close has to
    // come first.
    expectTaskError<StateError>(made->hideRecordingIndicator(), "Recording output still owned");
    close(*made);
    EXPECT_FALSE(made->owned());
    EXPECT_TRUE(output->closed);
    EXPECT_EQ(made->closedFile(), std::optional<std::string>("/rec/audio.m4a"));
    // An ordinary close stores no completion, since the stop reply named none.
    EXPECT_FALSE(made->completion());
    EXPECT_FALSE(made->lastError());
    runTask(made->hideRecordingIndicator());
    // One, although hiding was requested twice: the refused request above never reached the host.
    EXPECT_EQ(host.hides, 1);
}

TEST_F(RecorderTest, AVideoRecordingIsTypedAndNamesBothReceivers) {
    auto made = shownRecorder(MonitorRecordingKind::audioVideo);
    open(*made);
    const Value& start = last("recordingStart").arguments;
    // Version and kind go together: a video start is version 4 and carries recordingKind, which
    // the audio start omits.
    EXPECT_EQ(start["version"], Value(4));
    EXPECT_EQ(*start["recordingKind"].text(), "audioVideo");
    EXPECT_EQ(*start["videoReceiverId"].text(), "receiver-v");
    EXPECT_EQ(*start["videoTrackId"].text(), "track-v");
    close(*made);
    EXPECT_TRUE(made->closedFile());
}

TEST_F(RecorderTest, AMissingFileBudgetFailsTheOpenAndTheRecordRefusesBudgetsOutOfRange) {
    auto made = shownRecorder(MonitorRecordingKind::audio, std::nullopt);
    expectTaskError<StateError>(test::awaitResult(made->openRecording(permitted())),
                                "Native recording file budget unavailable");
    EXPECT_TRUE(made->failed());
    // The open fails before any ownership is taken, so no close is needed. The attempt is used up
    // all the same, as available() shows.
    EXPECT_FALSE(made->owned());
    EXPECT_FALSE(made->available());
    // The values just outside the accepted range: 0, and one more than the 2'000'000'000 that the
    // start test sends.
    for (std::int64_t budget : {std::int64_t{0}, std::int64_t{2'000'000'001}}) {
        test::expectError<ArgumentError>([&] { pending(MonitorRecordingKind::audio, budget); },
                                         "Invalid recording byte reservation");
    }
}

TEST_F(RecorderTest, AStartReplyOfAnotherBindingKeepsTheOutputOwnedUntilTheClose) {
    for (const char* key : {"ulvoxToken", "fileId", "recorderId"}) {
        SCOPED_TRACE(key);
        // Begins with a correct echo and then spoils one key, so each pass shows that this key
        // alone is enough to refuse the proof. The id -1 can never match, because real ids are not
        // negative.
        shell.answers["recordingStart"] = [key](const Value& arguments) {
            auto reply = answer(arguments, {{"started", true}});
            reply.map()->set(key, std::string(key) == "recorderId" ? Value(-1) : Value("other"));
            return reply;
        };
        auto made = shownRecorder();
        expectTaskError<StateError>(test::awaitResult(made->openRecording(permitted())),
                                    "Recording start proof unavailable");
        // The native recorder did answer the start and may hold the file. Ownership therefore
        // stays until a stop reply proves the release, and dropping it here would leave that
        // recorder running.
        EXPECT_TRUE(made->owned());
        EXPECT_TRUE(output->nativeOwned);
        close(*made);
        EXPECT_EQ(shell.methods().back(), "recordingStop");
        EXPECT_FALSE(made->owned());
        EXPECT_FALSE(made->closedFile()) << "a failed open leaves no file";
    }
}

TEST_F(RecorderTest, ACloseDuringTheOpenFailsTheRecordingEvenWhenTheFileIsFinalized) {
    auto made = shownRecorder();
    // Keeps the start reply back, so the close meets an open that has been sent but not answered.
    auto held = shell.hold("recordingStart");
    auto opening = made->openRecording(permitted());
    // Lets the open run as far as the held call; without this the start might not have been sent
    // when the close begins.
    settle();
    EXPECT_TRUE(made->startSent());
    auto closing = made->closeRecording();
    // A second close joins the first and shares its result.
    EXPECT_TRUE(closing.sameAs(made->closeRecording()));
    runTask(test::awaitResult(closing));
    EXPECT_TRUE(made->failed());
    EXPECT_FALSE(made->owned());
    // The stop reply says finalized, yet no file is offered, because the start was never proven.
    EXPECT_FALSE(made->closedFile());
    // The close itself ends the waiting open, with the start reply still outstanding.
    ASSERT_TRUE(opening.isFinished());
    expectTaskError<StateError>(test::awaitResult(opening), "Recording retired");
    // The late start reply lands nowhere.
    held.complete(Value());
    settle();
    EXPECT_FALSE(made->owned());
}

TEST_F(RecorderTest, TheStopReplyDecidesTheClosedFileAndTheCompletion) {
    // `stop` is laid over the echoed binding of the stop reply. `refreshed` is the completion a
    // refresh stores before the close, or empty if the case does no refresh. `file` and
    // `completion` are what must remain afterwards. The completion stored first wins: with
    // queueLimit from the refresh and durationLimit from the stop, queueLimit stays. An unknown
    // name leaves the completion empty but does not cost the file.
    struct Case {
        const char* name;
        ValueMap stop;
        std::optional<LocalMonitorRecordingCompletion> refreshed;
        bool file;
        std::optional<LocalMonitorRecordingCompletion> completion;
    };
    const std::vector<Case> cases{
        {"released, not finalized", {{"released", true}, {"finalized", false}}, std::nullopt, false, std::nullopt},
        {"finalized at the duration limit",
         {{"released", true}, {"finalized", true}, {"completion", "durationLimit"}},
         std::nullopt,
         true,
         LocalMonitorRecordingCompletion::durationLimit},
        {"a completion the refresh stored first",
         {{"released", true}, {"finalized", true}, {"completion", "durationLimit"}},
         LocalMonitorRecordingCompletion::queueLimit,
         true,
         LocalMonitorRecordingCompletion::queueLimit},
        {"an unknown completion", {{"released", true}, {"finalized", true}, {"completion", "other"}}, std::nullopt,
         true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shell.answers["recordingStop"] = [&c](const Value& arguments) { return answer(arguments, c.stop); };
        // The state answer set here is not put back afterwards; the case that follows does no
        // refresh and so does not depend on it.
        if (c.refreshed) {
            shell.answers["recordingState"] = [](const Value& arguments) {
                return answer(arguments,
                              {{"active", false}, {"failed", false}, {"finalized", true}, {"completion", "queueLimit"}});
            };
        }
        auto made = shownRecorder();
        open(*made);
        if (c.refreshed) runTask(made->refresh());
        // Before the close, only a refresh can have stored a completion, so the other cases must
        // still show none.
        EXPECT_EQ(made->completion(), c.refreshed);
        close(*made);
        EXPECT_EQ(made->closedFile().has_value(), c.file);
        EXPECT_EQ(made->completion(), c.completion);
    }
}

TEST_F(RecorderTest, AStopReplyWithoutReleaseProofFailsTheClose) {
    // Finalized alone is not enough: `released` is absent, so the close must fail.
    shell.answers["recordingStop"] = [](const Value& arguments) { return answer(arguments, {{"finalized", true}}); };
    auto made = shownRecorder();
    open(*made);
    expectTaskError<StateError>(test::awaitResult(made->closeRecording()), "Recording closure proof unavailable");
    // A failed close is not final. The recorder keeps its ownership, and a later close sends
    // another stop.
    EXPECT_TRUE(made->owned());
    // A refusal whose details prove the release closes it as failed.
    shell.answers["recordingStop"] = [](const Value& arguments) -> Value {
        throw PlatformException("stopped", "Recorder gone", answer(arguments, {{"released", true}}));
    };
    // Completes without an error although the native call threw, because the details echo the
    // binding and say released. The refusal is kept in lastError().
    close(*made);
    EXPECT_FALSE(made->owned());
    EXPECT_TRUE(made->failed());
    EXPECT_TRUE(made->lastError());
    EXPECT_FALSE(made->closedFile());
}

TEST_F(RecorderTest, RefreshAcceptsRunningAndFinalizedWithCompletionOnly) {
    // Two states pass. Either the recorder is active, `failed` is an explicit false and no
    // completion is named, or it is inactive and finalized with a known completion. A missing
    // `failed` counts as a failure, and so does a completion reported while still active.
    struct Case {
        const char* name;
        ValueMap state;
        bool fails;
    };
    const std::vector<Case> cases{
        {"running", {{"active", true}, {"failed", false}}, false},
        {"finalized at the queue limit",
         {{"active", false}, {"failed", false}, {"finalized", true}, {"completion", "queueLimit"}},
         false},
        {"finalized without completion", {{"active", false}, {"failed", false}, {"finalized", true}}, true},
        {"failed", {{"active", true}, {"failed", true}}, true},
        {"failed absent", {{"active", true}}, true},
        {"running with a completion", {{"active", true}, {"failed", false}, {"completion", "byteLimit"}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shell.answers["recordingState"] = [&c](const Value& arguments) { return answer(arguments, c.state); };
        auto made = shownRecorder();
        open(*made);
        if (c.fails) {
            expectTaskError<StateError>(made->refresh(), "Local received audio recording failed");
            EXPECT_TRUE(made->failed());
        } else {
            runTask(made->refresh());
            EXPECT_FALSE(made->failed());
        }
        // The close must succeed after a refused refresh too, since the output is still owned
        // then.
        close(*made);
    }
}

TEST_F(RecorderTest, ARetiredTargetFailsTheRefresh) {
    auto made = shownRecorder();
    open(*made);
    // The native state still reads as running, so the failure comes only from the host now giving
    // another receiver.
    host.targetNow = audioTarget("receiver-b");
    expectTaskError<StateError>(made->refresh(), "Recording target retired");
    EXPECT_TRUE(made->failed());
    close(*made);
    // The default stop reply says finalized, but a recording that has failed never hands out its
    // file.
    EXPECT_FALSE(made->closedFile());
}

TEST_F(RecorderTest, TheIndicationBindsTheRecordingAndItsRetirementLatches) {
    host.withIndication = true;
    bool markShown = true;
    // The token passed third is what the start must carry as localRecordingToken. The callback
    // reads markShown by reference, so the test can hide and show the mark again.
    host.indicationNow = std::make_shared<LocalRecordingIndication>(
        "SessionSessionSessionSes", "me", "RecordingRecordingRecord", MonitorRecordingKind::audio,
        [&markShown] { return markShown; });
    auto made = shownRecorder();
    open(*made);
    const Value& start = last("recordingStart").arguments;
    EXPECT_EQ(*start["localRecordingToken"].text(), "RecordingRecordingRecord");
    markShown = false;
    // This query is what sees the mark hidden. From here on the indication stays retired, even
    // when its callback answers true again.
    EXPECT_FALSE(host.indicationNow->current());
    markShown = true;
    EXPECT_FALSE(host.indicationNow->current()) << "retired for good";
    expectTaskError<StateError>(made->refresh(), "Recording target retired");
    close(*made);

    // An indication of another kind is refused at the show.
    host.indicationNow = std::make_shared<LocalRecordingIndication>(
        "SessionSessionSessionSes", "me", "RecordingRecordingRecord", MonitorRecordingKind::audioVideo,
        [] { return true; });
    // Uses recorder() and not shownRecorder(), because here it is the show that must fail: the
    // output is audio and the indication is for audio and video.
    auto other = recorder();
    EXPECT_TRUE(runTask(test::awaitResult(other->initialize())));
    expectTaskError<StateError>(other->showRecordingIndicator(permitted()), "Native recording indication unavailable");
}

TEST(LocalMonitorRecordingCompletion, ReadsOnlyItsThreeNames) {
    // The text form carries the type name as a prefix, while the replies use the bare name, such
    // as "byteLimit".
    EXPECT_EQ(localMonitorRecordingCompletionText(LocalMonitorRecordingCompletion::byteLimit),
              "LocalMonitorRecordingCompletion.byteLimit");
    // An unknown name, a number, a missing entry and a reply that is no map all read as no
    // completion rather than as an error.
    for (const Value& reply : {Value(ValueMap{{"completion", "Byte"}}), Value(ValueMap{{"completion", 1}}),
                               Value(ValueMap{}), Value("byteLimit")}) {
        EXPECT_FALSE(readLocalMonitorRecordingCompletion(reply));
    }
    EXPECT_EQ(readLocalMonitorRecordingCompletion(Value(ValueMap{{"completion", "queueLimit"}})),
              LocalMonitorRecordingCompletion::queueLimit);
}

}  // namespace
}  // namespace ulvox::selected_local_monitor_recording_cases
