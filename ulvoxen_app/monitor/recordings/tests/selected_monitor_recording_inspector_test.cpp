// The native inspection of closed recordings on a scripted channel: the
// capability query, the binding each kind is sent with, the answers that
// are refused, and the drain that stops a reader still open.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/monitor/recordings/selected_monitor_recording_inspector.h"
#include "ulvoxen_app/monitor/recordings/testing/fake_recording_output.h"
#include "ulvoxen_app/monitor/recordings/tests/recording_test_values.h"
#include "ulvoxen_app/monitor/recordings/tests/scripted_recordings_channel.h"

namespace ulvox {
namespace {

using test::echoed;
using test::expectTaskError;
using test::runTask;

// Every output in these tests carries recordingId(1), so a drain must name that id to reach an
// inspection of it.
MonitorRecording pendingRecording(MonitorRecordingKind kind = MonitorRecordingKind::audio) {
    return MonitorRecording({.id = test::recordingId(1),
                             .account = "me",
                             .peer = "monitor",
                             .createdAt = test::recordingTime(1'714'557'600'000'000),
                             .kind = kind,
                             .reservedBytes = 100'000});
}

// A set of facts that passes every check. The order matters: the first sample at -21'333 lies
// before the second at 0, and the end at 1'480'000 lies before the duration of 1'500'001. Changing
// one entry is enough to have the reply refused.
ValueMap audioFacts() {
    return {{"released", true},      {"codec", "audio/mp4a-latm"}, {"bytes", 1000},         {"durationUs", 1'500'001},
            {"sampleRate", 48'000},  {"channels", 1},              {"firstSampleUs", -21'333}, {"secondSampleUs", 0},
            {"endSampleUs", 1'480'000}};
}

// Extends the audio facts, so the audio rules apply to a video recording as well. The last frame
// end, 1'466'666, also stays below the duration.
ValueMap videoFacts() {
    ValueMap facts = audioFacts();
    facts.set("videoCodec", "video/avc");
    facts.set("videoFrames", 45);
    facts.set("firstFrameUs", 0);
    facts.set("secondFrameUs", 33'333);
    facts.set("endFrameUs", 1'466'666);
    return facts;
}

// Scripts a native reader that accepts the capability query, answers both inspection calls with
// audio facts and releases on request. Tests replace single answers, also between two calls on the
// same inspector.
class InspectorTest : public test::AsyncTest {
protected:
    InspectorTest() : m_native(m_channels) {
        m_native.answers["ulvoxAppleInspectCapabilities"] = [](const Value&) { return Value(1); };
        m_native.answers["ulvoxAppleInspectStop"] = [](const Value& arguments) {
            // Echoes the arguments of the call, because a stop counts only if its reply carries
            // the same request token.
            return echoed(arguments, {{"released", true}});
        };
        answerWith(audioFacts());
    }

    // Gives both inspection methods the same facts, so a test has to pass videoFacts() before it
    // inspects a video output. The map is captured by value and may be changed or dropped
    // afterwards.
    void answerWith(ValueMap facts) {
        for (const char* method : {"ulvoxAppleInspectAudio", "ulvoxAppleInspectMedia"}) {
            m_native.answers[method] = [facts](const Value& arguments) { return echoed(arguments, facts); };
        }
    }

    SelectedMonitorRecordingInspector& inspector() {
        // Made on first use, so a test can script the capability answer first. Resetting
        // m_inspector gives the next call a fresh, uninitialised inspector.
        if (!m_inspector) {
            RecordingInspectorSettings settings;
            // Each token differs and has 24 characters: 5 for "TOKEN", 1 for the counter and 18
            // for the filling. This holds up to the ninth token; a tenth would have 25.
            settings.newToken = [this] { return "TOKEN" + std::to_string(++m_tokens) + std::string(18, 'x'); };
            m_inspector = std::make_unique<SelectedMonitorRecordingInspector>([this] { return m_current; }, m_channels,
                                                                              settings);
        }
        return *m_inspector;
    }

    std::shared_ptr<test::FakeRecordingOutput> output(MonitorRecordingKind kind = MonitorRecordingKind::audio) {
        return std::make_shared<test::FakeRecordingOutput>(pendingRecording(kind));
    }

    // Declared before m_native, which is built on it, and before m_inspector, so that the
    // inspector is destroyed first.
    PlatformChannels m_channels;
    test::ScriptedRecordingsChannel m_native;
    std::unique_ptr<SelectedMonitorRecordingInspector> m_inspector;
    bool m_current = true;
    int m_tokens = 0;
};

TEST_F(InspectorTest, EachKindIsSentWithItsBindingAndGivesItsMedia) {
    ASSERT_TRUE(runTask(inspector().initialize()));
    const MonitorRecordingMedia audio = runTask(inspector().inspect(output()));
    EXPECT_EQ(audio.durationUs, 1'500'001);
    // A negative first sample time is valid and is passed on unchanged.
    EXPECT_EQ(audio.firstSampleUs, -21'333);
    EXPECT_FALSE(audio.videoFrames);
    const ValueMap& sent = m_native.calls.back().arguments.asMap();
    EXPECT_EQ(m_native.calls.back().method, "ulvoxAppleInspectAudio");
    EXPECT_EQ(sent.get("version"), Value(1));
    EXPECT_EQ(sent.get("fileId"), Value(test::recordingId(1)));
    EXPECT_EQ(sent.get("path"), Value("/rec/audio.m4a"));
    EXPECT_EQ(sent.get("requestToken").asText().size(), 24u);
    // An audio request is version 1 and names no kind; the video request below is version 2 and
    // does.
    EXPECT_FALSE(sent.contains("recordingKind"));
    // The reply proved the release, so the same inspector can take the next file.
    EXPECT_FALSE(inspector().holdsInspection());

    answerWith(videoFacts());
    const MonitorRecordingMedia video = runTask(inspector().inspect(output(MonitorRecordingKind::audioVideo)));
    ASSERT_TRUE(video.videoFrames);
    EXPECT_EQ(video.videoFrames->videoFrames, 45);
    const ValueMap& typed = m_native.calls.back().arguments.asMap();
    EXPECT_EQ(m_native.calls.back().method, "ulvoxAppleInspectMedia");
    EXPECT_EQ(typed.get("version"), Value(2));
    EXPECT_EQ(typed.get("recordingKind"), Value("audioVideo"));
}

TEST_F(InspectorTest, AnotherCapabilityOrAMissingShellLeavesInspectionUnavailable) {
    // Only the integer 1 is accepted: another number, the text "1" and a null each make
    // initialize() return false, and it does not throw.
    for (const Value& answer : {Value(2), Value("1"), Value()}) {
        m_inspector.reset();
        m_native.answers["ulvoxAppleInspectCapabilities"] = [answer](const Value&) { return answer; };
        EXPECT_FALSE(runTask(inspector().initialize()));
        // An inspector that never became available refuses with the same error as one that was
        // closed.
        expectTaskError<StateError>(inspector().inspect(output()), "Recording inspector retired");
    }
    m_inspector.reset();
    m_native.answers.erase("ulvoxAppleInspectCapabilities");
    EXPECT_FALSE(runTask(inspector().initialize()));
    m_inspector.reset();
    m_native.answers["ulvoxAppleInspectCapabilities"] = [](const Value&) { return Value(1); };
    // The capability is right again, so this false can only come from the owner no longer being
    // current.
    m_current = false;
    EXPECT_FALSE(runTask(inspector().initialize()));
}

TEST_F(InspectorTest, AnEmptyFileIsRefusedWithoutACall) {
    ASSERT_TRUE(runTask(inspector().initialize()));
    auto empty = output();
    empty->bytes = 0;
    // Counted after initialize(), so that the capability query does not hide a call made for the
    // empty file.
    const auto before = m_native.calls.size();
    expectTaskError<StateError>(inspector().inspect(empty), "Recording changed before inspection");
    EXPECT_EQ(m_native.calls.size(), before);
    EXPECT_FALSE(inspector().holdsInspection());
}

TEST_F(InspectorTest, RepliesThatBreakTheRulesAreRefused) {
    // `kind` selects both the valid facts to start from and the native method. `change` then
    // breaks one entry, so the expected error belongs to that entry alone. The limits are strict:
    // an end frame at 1'500'001 equals the duration and is refused, as is a first sample at 0,
    // which equals the second.
    struct Case {
        const char* name;
        MonitorRecordingKind kind;
        std::function<void(ValueMap&)> change;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"another video codec", MonitorRecordingKind::audioVideo, [](ValueMap& m) { m.set("videoCodec", "video/hevc"); },
         "Unexpected recording video codec"},
        {"end frame at the duration", MonitorRecordingKind::audioVideo,
         [](ValueMap& m) { m.set("endFrameUs", 1'500'001); }, "Invalid local recording metadata"},
        {"one frame", MonitorRecordingKind::audioVideo, [](ValueMap& m) { m.set("videoFrames", 1); },
         "Invalid local video progression"},
        {"frames as text", MonitorRecordingKind::audioVideo, [](ValueMap& m) { m.set("videoFrames", "45"); },
         "Invalid recording metadata"},
        {"first sample at the second", MonitorRecordingKind::audio, [](ValueMap& m) { m.set("firstSampleUs", 0); },
         "Invalid local recording metadata"},
        {"no channels", MonitorRecordingKind::audio, [](ValueMap& m) { m.set("channels", 0); },
         "Invalid local recording metadata"},
        {"a real duration", MonitorRecordingKind::audio, [](ValueMap& m) { m.set("durationUs", 1.5); },
         "Invalid recording metadata"},
        {"another codec", MonitorRecordingKind::audio, [](ValueMap& m) { m.set("codec", "audio/opus"); },
         "Native reader closure proof unavailable"},
    };
    ASSERT_TRUE(runTask(inspector().initialize()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ValueMap facts = c.kind == MonitorRecordingKind::audioVideo ? videoFacts() : audioFacts();
        c.change(facts);
        answerWith(facts);
        // Every case is a FormatError. The wrong audio codec is reported as a missing closure
        // proof, yet the inspection is let go there too, because the reply says released.
        expectTaskError<FormatError>(inspector().inspect(output(c.kind)), c.error);
        // The reply proved the reader closed: nothing stays in hand.
        EXPECT_FALSE(inspector().holdsInspection());
    }
}

TEST_F(InspectorTest, AReaderNotProvenClosedStaysInHandUntilDrained) {
    ASSERT_TRUE(runTask(inspector().initialize()));
    ValueMap facts = audioFacts();
    // The facts are otherwise valid, so the refusal comes from the missing release alone.
    facts.set("released", false);
    answerWith(facts);
    auto first = output();
    expectTaskError<FormatError>(inspector().inspect(first), "Native reader closure proof unavailable");
    EXPECT_TRUE(inspector().holdsInspection());
    answerWith(audioFacts());
    // The scripted answer is good again, but a new inspection is refused as long as the earlier
    // reader may still be open.
    expectTaskError<StateError>(inspector().inspect(output()), "Native inspection remains owned");

    // A stop answer without the request token proves nothing.
    m_native.answers["ulvoxAppleInspectStop"] = [](const Value& arguments) {
        ValueMap reply = echoed(arguments, {{"released", true}}).asMap();
        reply.erase("requestToken");
        return Value(reply);
    };
    // A drain without proof fails and keeps the inspection in hand, so it can be repeated until a
    // reply proves the release.
    expectTaskError<StateError>(inspector().drain(test::recordingId(1)), "Native recording reader remains owned");
    EXPECT_TRUE(inspector().holdsInspection());
    m_native.answers["ulvoxAppleInspectStop"] = [](const Value& arguments) {
        return echoed(arguments, {{"released", false}});
    };
    expectTaskError<StateError>(inspector().drain(test::recordingId(1)), "Native recording reader remains owned");

    m_native.answers["ulvoxAppleInspectStop"] = [](const Value& arguments) {
        return echoed(arguments, {{"released", true}});
    };
    runTask(inspector().drain(test::recordingId(1)));
    EXPECT_FALSE(inspector().holdsInspection());
    // A successful drain frees the inspector for further work, unlike close(), which retires it.
    EXPECT_EQ(runTask(inspector().inspect(output())).bytes, 1000);
}

TEST_F(InspectorTest, DrainOfAnotherFileMakesNoCall) {
    ASSERT_TRUE(runTask(inspector().initialize()));
    const auto before = m_native.calls.size();
    // With no reader in hand for this id, the drain finishes at once and sends no stop.
    runTask(inspector().drain(test::recordingId(9)));
    EXPECT_EQ(m_native.calls.size(), before);
}

TEST_F(InspectorTest, AFileThatGrowsDuringInspectionIsRefused) {
    ASSERT_TRUE(runTask(inspector().initialize()));
    auto growing = output();
    // Changes the size just after the inspector has read it, so the file is longer than the 1000
    // bytes the native reply reports. Metadata read from a file that is still growing must not be
    // accepted.
    growing->afterLength = [&] { growing->bytes = 1200; };
    expectTaskError<StateError>(inspector().inspect(growing), "Recording changed during inspection");
}

TEST_F(InspectorTest, ADrainDuringTheCallStopsTheReaderAndRetiresTheInspection) {
    ASSERT_TRUE(runTask(inspector().initialize()));
    auto late = m_native.hold("ulvoxAppleInspectAudio");
    // Runs the inspection without waiting for it, so the test can drain while the native call is
    // held.
    auto running = SharedResult<MonitorRecordingMedia>::fromTask(inspector().inspect(output()));
    // Brings the inspection as far as the held call; only then is there a reader in hand to drain.
    settle();
    ASSERT_TRUE(inspector().holdsInspection());
    runTask(inspector().drain(test::recordingId(1)));
    EXPECT_EQ(m_native.calls.back().method, "ulvoxAppleInspectStop");
    // The waiting inspection ends through the drain, before its own native reply has come.
    EXPECT_EQ(runTask(test::captureOutcome(running)),
              test::errorOutcome<StateError>("Recording inspection retired"));
    EXPECT_FALSE(inspector().holdsInspection());
    // The late reply finds the inspection already retired and must cause no further effect.
    late.complete(Value());
    settle();
}

TEST_F(InspectorTest, ARefusalWhoseDetailsProveTheReleaseLetsTheInspectionGo) {
    ASSERT_TRUE(runTask(inspector().initialize()));
    m_native.answers["ulvoxAppleInspectAudio"] = [](const Value& arguments) -> Value {
        // The caller gets the native error either way. The details only decide whether the reader
        // counts as closed.
        throw PlatformException("inspect_failed", "Demuxer failed", echoed(arguments, {{"released", true}}));
    };
    expectTaskError<PlatformException>(inspector().inspect(output()), "Demuxer failed");
    EXPECT_FALSE(inspector().holdsInspection());
    m_native.answers["ulvoxAppleInspectAudio"] = [](const Value&) -> Value {
        throw PlatformException("inspect_failed", "Demuxer failed");
    };
    expectTaskError<PlatformException>(inspector().inspect(output()), "Demuxer failed");
    // Without details there is no proof of release, so the reader stays in hand although the call
    // failed.
    EXPECT_TRUE(inspector().holdsInspection());
    // Closing also stops the reader still in hand, and afterwards the inspector takes no more
    // files.
    runTask(inspector().close());
    EXPECT_FALSE(inspector().holdsInspection());
    expectTaskError<StateError>(inspector().inspect(output()), "Recording inspector retired");
}

}  // namespace
}  // namespace ulvox
