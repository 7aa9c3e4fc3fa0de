// The audio preview over a scripted platform player on virtual time: the
// published position, the player's events, the loop and volume of the
// calming sound, and a dispose that overtakes the load.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/monitor/recordings/platform_recording_preview_output.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;
using test::expectTaskError;
using test::runTask;

// Runs a PlatformRecordingPreviewOutput against a player whose state, position and load completion
// the test decides, while a VirtualTimerFactory moves the clock. Players hands each ScriptedPlayer
// over to the output and keeps a raw pointer to it, so a test can drive the player from behind
// while the output owns it. The fixture collects the positions and states the output emits. A test
// loads with setFilePath before it uses m_players.last, which is null until the output has asked
// the factory for a player.
class ScriptedPlayer final : public AudioPlayer {
public:
    QCoro::Task<void> setUrl(QUrl url) override {
        // Stored before the wait, so the URL can be read even while a held load is still pending.
        loaded = url;
        if (holdLoad) co_await *holdLoad;
    }
    QCoro::Task<void> play() override { co_return; }
    QCoro::Task<void> pause() override { co_return; }
    QCoro::Task<void> stop() override { co_return; }
    QCoro::Task<void> seek(std::chrono::milliseconds position) override {
        seeks.push_back(position);
        co_return;
    }
    void dispose() override {
        // The counter lives in Players, so the count can still be read after this player has been
        // destroyed.
        if (disposals) ++*disposals;
    }
    void setLooping(bool value) override { looping = value; }
    void setVolume(double value) override { volume = value; }
    AudioPlayerState state() const override { return current; }
    std::optional<std::chrono::milliseconds> duration() const override { return length; }
    std::chrono::milliseconds position() const override { return at; }

    // State and position are written before the signal, because a slot that answers it by calling
    // state() or position() must see the new values.
    void report(AudioPlayerState state, std::chrono::milliseconds position) {
        current = state;
        at = position;
        Q_EMIT stateChanged();
    }

    std::optional<SharedResult<void>> holdLoad;
    std::optional<QUrl> loaded;
    AudioPlayerState current;
    // Reported in milliseconds; the output hands it on in microseconds, so 30'000 ms becomes
    // 30'000'000.
    std::optional<std::chrono::milliseconds> length = 30'000ms;
    std::chrono::milliseconds at{0};
    std::vector<std::chrono::milliseconds> seeks;
    // Empty means the setter was never called, which a plain false could not show.
    std::optional<bool> looping;
    std::optional<double> volume;
    int* disposals = nullptr;
};

class Players final : public AudioPlayerFactory {
public:
    std::unique_ptr<AudioPlayer> createAudioPlayer() override {
        auto player = std::make_unique<ScriptedPlayer>();
        // Taken over once, when the player is created, so a test has to set holdLoads before the
        // load starts.
        player->holdLoad = holdLoads;
        player->disposals = &disposals;
        // Ownership goes to the caller with the return, so this pointer is valid only as long as
        // the output keeps its player.
        last = player.get();
        return player;
    }
    ScriptedPlayer* last = nullptr;
    std::optional<SharedResult<void>> holdLoads;
    int disposals = 0;
};

class PlatformPreviewTest : public ::testing::Test {
protected:
    // Builds the output on the first call and returns the same one afterwards, so options count
    // only on that first call and are ignored later. The signals are connected right after
    // construction, before a test can start a load.
    PlatformRecordingPreviewOutput& output(PlatformRecordingPreviewOutput::Options options = {}) {
        if (!m_output) {
            m_output = std::make_unique<PlatformRecordingPreviewOutput>(m_players, m_timers, std::move(options));
            QObject::connect(m_output.get(), &RecordingPreviewOutput::positionChanged,
                             [this](qint64 at) { positions.push_back(at); });
            QObject::connect(m_output.get(), &RecordingPreviewOutput::playerStateChanged,
                             [this](bool playing, PlayerProcessing processing) {
                                 states.push_back({playing, processing});
                             });
        }
        return *m_output;
    }

    // Timers and players are declared before m_output and so outlive it; a player released in the
    // output's destructor still finds its disposals counter.
    VirtualTimerFactory m_timers;
    Players m_players;
    std::unique_ptr<PlatformRecordingPreviewOutput> m_output;
    std::vector<qint64> positions;
    std::vector<AudioPlayerState> states;
};

TEST_F(PlatformPreviewTest, ThePublishedPositionFollowsTheStopwatchAndStopsAtTheDuration) {
    // With a start index of 0, rfind can match only at the very beginning, which makes this a
    // prefix test.
    EXPECT_EQ(output().previewId().rfind("ulvox-preview-", 0), 0u);
    EXPECT_EQ(output().previewId().size(), std::string("ulvox-preview-").size() + 24);
    EXPECT_EQ(runTask(output().setFilePath("/rec/audio.m4a")), std::chrono::microseconds(30'000'000));
    EXPECT_EQ(m_players.last->loaded, QUrl::fromLocalFile(QStringLiteral("/rec/audio.m4a")));
    runTask(output().play());
    m_players.last->report({true, PlayerProcessing::ready}, 29'900ms);
    // Drops what the load, play and report published, so that only the timer ticks are compared.
    positions.clear();
    // 29'900 ms plus 200 ms would be 30'100 ms, past the end, so the first tick already publishes
    // the duration. The two later ticks repeat it instead of running on.
    m_timers.advance(200ms);
    m_timers.advance(200ms);
    m_timers.advance(200ms);
    EXPECT_EQ(positions, (std::vector<qint64>{30'000'000, 30'000'000, 30'000'000}));
    positions.clear();
    // A new report moves the base of the stopwatch: 1'000'000 is published at once, and 200 ms
    // later 1'200'000, with nothing left of the earlier position near the end.
    m_players.last->report({true, PlayerProcessing::ready}, 1'000ms);
    m_timers.advance(200ms);
    EXPECT_EQ(positions, (std::vector<qint64>{1'000'000, 1'200'000}));
}

TEST_F(PlatformPreviewTest, ACompletedEventEndsPlaying) {
    runTask(output().setFilePath("/rec/audio.m4a"));
    runTask(output().play());
    // Cleared so that the last state can come only from the completed event, not from play().
    states.clear();
    m_players.last->report({false, PlayerProcessing::completed}, 30'000ms);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), (AudioPlayerState{false, PlayerProcessing::completed}));
    positions.clear();
    // Long enough for three of the 200 ms steps used above; none of them may publish once playing
    // has ended.
    m_timers.advance(600ms);
    EXPECT_TRUE(positions.empty());
}

TEST_F(PlatformPreviewTest, TheCalmingSoundLoopsAtItsVolume) {
    // This is the first output() call of the test, so these options reach the constructor. Both
    // must have been passed to the player by the time the load finishes.
    runTask(output({.repeat = true, .localVolume = 0.4}).setFilePath("/calm.m4a"));
    EXPECT_EQ(m_players.last->looping, true);
    EXPECT_EQ(m_players.last->volume, 0.4);
}

TEST_F(PlatformPreviewTest, ADisposeDuringTheLoadEndsItAndReleasesThePlayerOnce) {
    // Set before the load creates its player, which then waits in setUrl until this result is
    // completed.
    m_players.holdLoads = SharedResult<void>();
    int closed = 0;
    QObject::connect(&output(), &RecordingPreviewOutput::closed, [&] { ++closed; });
    // Keeps the outcome of the running load, so it can be examined after the dispose instead of
    // being awaited here, where it would not end.
    auto loading =
        SharedResult<std::optional<std::chrono::microseconds>>::fromTask(output().setFilePath("/rec/audio.m4a"));
    ASSERT_NE(m_players.last, nullptr);
    runTask(output().dispose());
    // The second dispose must succeed without effect: closed and disposals both stay at 1 below.
    runTask(output().dispose());
    // The load fails although holdLoads is still pending, so the dispose itself ends it and not
    // the player.
    EXPECT_EQ(runTask(test::captureOutcome(loading)), test::errorOutcome<StateError>("Recording preview retired"));
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(m_players.disposals, 1);
    // The player's load now finishes late. Once the waiting continuations have run, the output
    // must still be retired and refuse each call with the same error.
    m_players.holdLoads->complete();
    VirtualTimerFactory::settle();
    expectTaskError<StateError>(output().pause(), "Recording preview retired");
    expectTaskError<StateError>(output().setFilePath("/x"), "Recording preview retired");
}

TEST_F(PlatformPreviewTest, PlayBeforeALoadAndASecondLoadAreRefused) {
    expectTaskError<StateError>(output().play(), "Recording preview not loaded");
    runTask(output().setFilePath("/rec/audio.m4a"));
    // Refused even for the same path: one output takes one player for its lifetime.
    expectTaskError<StateError>(output().setFilePath("/rec/audio.m4a"), "Recording preview already owns a player");
    // Microseconds go in and the player gets milliseconds: 2'500'000 becomes 2'500.
    runTask(output().seek(std::chrono::microseconds(2'500'000)));
    EXPECT_EQ(m_players.last->seeks, (std::vector<std::chrono::milliseconds>{2'500ms}));
}

}  // namespace
}  // namespace ulvox
