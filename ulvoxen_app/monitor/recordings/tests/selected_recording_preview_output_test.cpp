// The native preview of a recording with video, on a scripted channel over a
// real catalogue read: what a state must prove, the image's bounds and
// texture, the controls in order, the dropped poll, and the dispose that
// keeps the read loan until the shell proves the playback closed.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ulvox_async/virtual_timer_factory.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_native_replies.h"
#include "ulvoxen_app/monitor/recordings/selected_recording_preview_output.h"
#include "ulvoxen_app/monitor/recordings/tests/recording_store_fixture.h"
#include "ulvoxen_app/monitor/recordings/tests/scripted_recordings_channel.h"

namespace ulvox {
namespace {

using test::echoed;
using test::expectTaskError;
using test::runTask;

// Runs the output against native answers that tests can change at any moment. The answers to open,
// state and controls are built from the fixture's members when the call arrives, so a test alters
// a member and the next reply reports it. Requests collect in the channel's call list, which tests
// read by index to check order and arguments. The read must be open before the output loads it,
// and the output must be disposed before the read closes, because the output holds a loan on it.
// Polls come when a test advances the virtual timers and settles.
class SelectedPreviewTest : public test::RecordingStoreFixture {
protected:
    void SetUp() override {
        RecordingStoreFixture::SetUp();
        m_native = std::make_unique<test::ScriptedRecordingsChannel>(m_channels);
        m_ready = readyRecording(test::patterned(3000), "monitor", MonitorRecordingKind::audioVideo);
        m_read = runTask(store().openRead(m_ready, hook()));
        // With 3 an audioVideo recording loads; the test that answers 1 instead sees the load
        // refused.
        m_native->answers["ulvoxApplePreviewCapabilities"] = [](const Value&) { return Value(3); };
        for (const char* method : {"ulvoxApplePreviewOpen", "ulvoxApplePreviewState", "ulvoxApplePreviewPlay",
                                   "ulvoxApplePreviewPause", "ulvoxApplePreviewSeek"}) {
            // One lambda serves all five methods, so the answer to a control carries the same full
            // proof as the answer to the open.
            m_native->answers[method] = [this](const Value& arguments) { return echoed(arguments, state()); };
        }
        // A stop has to report released as true. Without it the dispose fails and the loan stands.
        m_native->answers["ulvoxApplePreviewStop"] = [](const Value& arguments) {
            return echoed(arguments, {{"released", true}});
        };
    }
    void TearDown() override {
        // Dispose comes before the close, since a read that is still lent refuses to close. Both
        // pointers can be null here: startOver leaves no output, and the dispose test resets
        // m_read itself.
        if (m_output) runTask(m_output->dispose());
        m_output.reset();
        if (m_read) runTask(m_read->close());
        RecordingStoreFixture::TearDown();
    }

    // Size and hash come from the recording itself, so they match in every test; the cases vary
    // the timeline, texture and frame size. Both are dereferenced, so m_ready must already be the
    // finished recording from SetUp.
    ValueMap state() const {
        return {{"released", false},
                {"ready", true},
                {"failed", false},
                {"playing", m_playing},
                {"completed", false},
                {"bytes", *m_ready.bytes()},
                {"sha256", *m_ready.sha256()},
                {"positionUs", m_positionUs},
                {"durationUs", m_durationUs},
                {"textureId", m_textureId},
                {"width", m_width},
                {"height", m_height},
                {"imageReady", true}};
    }

    SelectedRecordingPreviewOutput& output() {
        // Created on first use and then kept, so repeated calls within a test reach the same
        // output until startOver drops it.
        if (!m_output) m_output = std::make_unique<SelectedRecordingPreviewOutput>(m_channels, m_timers);
        return *m_output;
    }

    // A new output on a new read of the same recording, with the usual state.
    void startOver() {
        if (m_output) runTask(m_output->dispose());
        m_output.reset();
        // The old output has to be gone by now, or its loan would make this close fail.
        runTask(m_read->close());
        m_read = runTask(store().openRead(m_ready, hook()));
        // These values must stay equal to the member initialisers below, or later cases would
        // start from another state than the first.
        m_playing = false;
        m_positionUs = 0;
        m_durationUs = 1'500'001;
        m_textureId = 7;
        m_width = 1280;
        m_height = 960;
    }

    // Pass the call count taken before the step under test; the result then holds just the methods
    // sent since, in sending order.
    std::vector<std::string> sentAfter(std::size_t from) const {
        std::vector<std::string> names;
        for (std::size_t i = from; i < m_native->calls.size(); ++i) names.push_back(m_native->calls[i].method);
        return names;
    }

public:
    // Public because the case table changes these members through a SelectedPreviewTest reference,
    // which a derived test class may not do with protected members.
    PlatformChannels m_channels;
    VirtualTimerFactory m_timers;
    std::unique_ptr<test::ScriptedRecordingsChannel> m_native;
    // Holds a place until SetUp assigns the finished recording.
    MonitorRecording m_ready = MonitorRecording({.id = test::recordingId(99), .account = "me", .peer = "p",
                                                 .createdAt = test::recordingTime(0), .reservedBytes = 1});
    std::shared_ptr<MonitorRecordingRead> m_read;
    std::unique_ptr<SelectedRecordingPreviewOutput> m_output;
    bool m_playing = false;
    std::int64_t m_positionUs = 0;
    // One microsecond over 1500 ms, so it matches the recorded 1501 ms only when rounded up.
    std::int64_t m_durationUs = 1'500'001;
    std::int64_t m_textureId = 7;
    std::int64_t m_width = 1280;
    std::int64_t m_height = 960;
};

TEST_F(SelectedPreviewTest, LoadsFromTheReadAndOpensWithTheLoanAndTheProof) {
    ASSERT_EQ(m_ready.durationMs(), 1501);
    const auto duration = runTask(output().setRecording(m_read));
    // The load returns the native duration in microseconds, not the catalogue's 1501 ms.
    EXPECT_EQ(duration, std::chrono::microseconds(1'500'001));
    ASSERT_TRUE(output().image());
    EXPECT_EQ(*output().image(), (RecordingPreviewImage{7, 1280, 960}));
    const auto& open = m_native->calls.back();
    ASSERT_EQ(open.method, "ulvoxApplePreviewOpen");
    const ValueMap& sent = open.arguments.asMap();
    EXPECT_EQ(sent.get("version"), Value(2));
    EXPECT_EQ(sent.get("kind"), Value("audioVideo"));
    EXPECT_EQ(sent.get("path"), Value(m_read->file()));
    EXPECT_EQ(sent.get("durationMs"), Value(1501));
    // These four fields carry the loan; only their presence is checked, not their values.
    for (const char* field : {"fileAccount", "fileBinding", "fileBudget", "fileLock"}) EXPECT_TRUE(sent.contains(field));
    // A bare path brings no catalogue read and so no loan, and is refused even on an output that
    // has already loaded.
    expectTaskError<UnsupportedError>(output().setFilePath("/x"), "Recording playback requires a catalogue read");
}

TEST_F(SelectedPreviewTest, StatesThatDoNotMatchTheRecordingFailTheLoad) {
    struct Case {
        const char* name;
        std::function<void(SelectedPreviewTest&)> change;
        const char* error;
    };
    // Each change breaks one rule. 1,500,000 us is 1500 ms, not 1501; position 1,500,002 is one
    // past the duration; 4096 x 2560 at 1.5 bytes a pixel is 15,728,640 bytes, against 1,843,200
    // for the usual 1280 x 960.
    const std::vector<Case> cases = {
        {"a duration of another millisecond", [](SelectedPreviewTest& t) { t.m_durationUs = 1'500'000; },
         "Recording playback timeline changed"},
        {"a position past the end", [](SelectedPreviewTest& t) { t.m_positionUs = 1'500'002; },
         "Recording playback timeline changed"},
        {"a frame of 15,728,640 bytes", [](SelectedPreviewTest& t) { t.m_width = 4096; t.m_height = 2560; },
         "Original recording image unavailable"},
        {"a negative texture", [](SelectedPreviewTest& t) { t.m_textureId = -1; }, "Original recording image unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change(*this);
        expectTaskError<FormatError>(output().setRecording(m_read), c.error);
        // Undoes the change and replaces both output and read, so the next case cannot fail
        // because of this one.
        startOver();
    }
}

TEST_F(SelectedPreviewTest, CapabilitiesWithoutVideoRefuseTheLoad) {
    // Replaced before the first output() call, so the load meets this answer.
    m_native->answers["ulvoxApplePreviewCapabilities"] = [](const Value&) { return Value(1); };
    expectTaskError<UnsupportedError>(output().setRecording(m_read), "Local recording playback unavailable");
}

TEST_F(SelectedPreviewTest, TheTextureStaysTheFirstOneAccepted) {
    runTask(output().setRecording(m_read));
    // 8 would be a valid texture on a first load; it is refused because 7 was accepted before.
    m_textureId = 8;
    std::vector<QString> errors;
    QObject::connect(&output(), &RecordingPreviewOutput::playbackFailed,
                     [&](const QString& message) { errors.push_back(message); });
    m_timers.advance(std::chrono::milliseconds(200));
    VirtualTimerFactory::settle();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors.front(), QStringLiteral("Original recording image unavailable"));
    // A failed poll stops polling for good and refuses controls.
    const auto sent = m_native->calls.size();
    m_timers.advance(std::chrono::milliseconds(1000));
    VirtualTimerFactory::settle();
    EXPECT_EQ(m_native->calls.size(), sent);
    expectTaskError<StateError>(output().play(), "Recording playback is not ready");
}

TEST_F(SelectedPreviewTest, ControlsRunInCallOrderAndAPollAfterAControlIsDropped) {
    expectTaskError<StateError>(output().pause(), "Recording playback is not ready");
    runTask(output().setRecording(m_read));
    // Calls from this index on are the poll and the two seeks, without those of the load.
    const std::size_t from = m_native->calls.size();
    // The poll's answer waits; a seek starts meanwhile; the poll's late
    // position must not be applied.
    auto heldPoll = m_native->hold("ulvoxApplePreviewState");
    m_timers.advance(std::chrono::milliseconds(200));
    VirtualTimerFactory::settle();
    std::vector<qint64> positions;
    QObject::connect(&output(), &RecordingPreviewOutput::positionChanged, [&](qint64 at) { positions.push_back(at); });
    // Both seeks will answer 500,000, although the second asks for 900,000. The positions expected
    // at the end therefore show that the native answer is reported, not the request.
    m_positionUs = 500'000;
    // Both seeks are started before either is awaited, so their order on the channel comes from
    // the output and not from the test.
    auto first = SharedResult<void>::fromTask(output().seek(std::chrono::microseconds(500'000)));
    auto second = SharedResult<void>::fromTask(output().seek(std::chrono::microseconds(900'000)));
    runTask(test::awaitResult(first));
    runTask(test::awaitResult(second));
    // Built from the poll's own arguments, so the answer is a proper reply to that request.
    // Position 1 marks it: it would appear in positions if the late poll were applied.
    ValueMap stale = echoed(m_native->calls[from].arguments, state()).asMap();
    stale.set("positionUs", 1);
    heldPoll.complete(Value(stale));
    VirtualTimerFactory::settle();
    EXPECT_EQ(sentAfter(from), (std::vector<std::string>{"ulvoxApplePreviewState", "ulvoxApplePreviewSeek",
                                                          "ulvoxApplePreviewSeek"}));
    EXPECT_EQ(m_native->calls[from + 1].arguments.asMap().get("positionUs"), Value(500'000));
    EXPECT_EQ(m_native->calls[from + 2].arguments.asMap().get("positionUs"), Value(900'000));
    EXPECT_EQ(positions, (std::vector<qint64>{500'000, 500'000}));
}

TEST_F(SelectedPreviewTest, AnUnreleasedStopFailsTheDisposeUntilARetryIsReleased) {
    runTask(output().setRecording(m_read));
    m_native->answers["ulvoxApplePreviewStop"] = [](const Value& arguments) {
        return echoed(arguments, {{"released", false}});
    };
    expectTaskError<StateError>(output().dispose(), "Native recording playback remains owned");
    // The loan still stands: the read cannot close.
    expectTaskError<StateError>(m_read->close(), "Native recording playback remains owned");
    m_native->answers["ulvoxApplePreviewStop"] = [](const Value& arguments) {
        return echoed(arguments, {{"released", true}});
    };
    // The same output can be disposed again after a failure, and this time gives the loan back.
    runTask(output().dispose());
    EXPECT_FALSE(output().image());
    runTask(m_read->close());
    // Keeps TearDown from closing the read twice. The output stays, so TearDown disposes it once
    // more, and that must succeed too.
    m_read.reset();
}

}  // namespace
}  // namespace ulvox
