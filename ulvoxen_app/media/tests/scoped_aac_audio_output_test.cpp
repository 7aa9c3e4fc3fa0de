// The scoped AAC output over a scripted player on virtual time: one playback
// at a time, its private file and folder, the time limits, the scope that a
// stop or the purpose ends, the player's failures, a file that cannot be
// removed, and close. The file is written on a pool thread, so the cases
// wait for the player to be handed the file rather than for the loop to be
// idle.
#include "ulvoxen_app/media/audio/scoped_aac_audio_output.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QPointer>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "test_support/temporary_folder.h"
#include "test_support/vectors.h"
#include "ulvox_protocol/bitchat/bitchat_media.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/media/audio/talkie_audio_output_native.h"
#include "ulvoxen_app/media/ports/media_player_ports.h"

namespace ulvox {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A file that cannot be opened yields empty bytes, which then differ from any real clip they are
// compared with.
Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A count the case can wait for: the file is written on a pool thread, so
// the case waits for the player to be made or loaded, not for an idle loop.
class Counter {
public:
    // Finishes and drops every waiter whose count is now reached. The iterator moves on by itself
    // only past a waiter that stays, because erase already returns the following one.
    void add() {
        ++m_count;
        for (auto it = m_waiters.begin(); it != m_waiters.end();) {
            if (it->first <= m_count) {
                it->second.complete();
                it = m_waiters.erase(it);
            } else {
                ++it;
            }
        }
    }
    // A count reached earlier is answered at once, so an event that came before the wait is not
    // missed. At a count of 1, reached(1) is already complete, while reached(2) waits for one more
    // add. The stored waiter and the returned one share their outcome.
    SharedResult<void> reached(std::size_t count) {
        if (m_count >= count) return SharedResult<void>::completed();
        SharedResult<void> waiter;
        m_waiters.emplace_back(count, waiter);
        return waiter;
    }

private:
    std::size_t m_count = 0;
    std::vector<std::pair<std::size_t, SharedResult<void>>> m_waiters;
};

// Stands in for a real player: it logs its steps as words, emits the same signals, and lets a case
// hold a load open, make stops or disposals fail, and move the position by hand.
class ScriptedPlayer final : public AudioPlayer {
public:
    explicit ScriptedPlayer(Counter& loads) : m_loads(loads) {}

    // The load is counted before the gate is awaited, so a case can see that the file was handed
    // over while the load itself is still open. The player turns ready only after the gate
    // completes.
    QCoro::Task<void> setUrl(QUrl url) override {
        steps.push_back("load");
        path = url.toLocalFile().toStdString();
        // The copy lives in the coroutine's frame, so the wait does not hang on the member.
        const auto gate = loadGate;
        m_loads.add();
        co_await gate;
        m_state.processing = PlayerProcessing::ready;
        Q_EMIT stateChanged();
    }
    // The state change goes out before `playing` completes, so a case that awaits `playing`
    // continues after the signal was emitted.
    QCoro::Task<void> play() override {
        steps.push_back("play");
        m_state.playing = true;
        Q_EMIT stateChanged();
        playing.complete();
        co_return;
    }
    QCoro::Task<void> pause() override { co_return; }
    // The step is logged even when the stop fails. failStops counts down: with 1, the first stop
    // throws and the second succeeds. A failed stop leaves the state as it was and emits nothing.
    QCoro::Task<void> stop() override {
        steps.push_back("stop");
        if (failStops > 0) {
            --failStops;
            throw StateError("player stuck");
        }
        m_state.playing = false;
        Q_EMIT stateChanged();
        co_return;
    }
    QCoro::Task<void> seek(milliseconds) override { co_return; }
    // Unlike failStops, failDispose does not wear off: each disposal throws until the case clears
    // it.
    void dispose() override {
        steps.push_back("dispose");
        if (failDispose) throw StateError("player cannot be released");
    }
    AudioPlayerState state() const override { return m_state; }
    std::optional<milliseconds> duration() const override { return std::nullopt; }
    milliseconds position() const override { return m_position; }

    // The clip reached its end.
    void complete() {
        // Both parts of the state change in one assignment before the signal, so no listener sees
        // a completed clip that is still playing.
        m_state = {false, PlayerProcessing::completed};
        Q_EMIT stateChanged();
    }
    void advanceTo(milliseconds position) {
        m_position = position;
        Q_EMIT positionChanged();
    }

    // Kept by the factory too: a test reads the steps of a player the
    // output has already dropped.
    std::shared_ptr<std::vector<std::string>> stepLog = std::make_shared<std::vector<std::string>>();
    // Refers into stepLog and so has to be declared after it. Once the player is destroyed this
    // reference is gone too, and the log is reached through the shared pointer alone.
    std::vector<std::string>& steps = *stepLog;
    std::string path;
    // Complete from the start, so a load passes straight through unless the factory swaps in an
    // open gate.
    SharedResult<void> loadGate = SharedResult<void>::completed();
    SharedResult<void> playing;
    int failStops = 0;
    bool failDispose = false;

private:
    Counter& m_loads;
    AudioPlayerState m_state;
    milliseconds m_position{0};
};

class ScriptedPlayers final : public AudioPlayerFactory {
public:
    // A gate left in `next` goes to one player and is then cleared, so later players load freely.
    // The creation is counted last, when both lists already hold the new player.
    std::unique_ptr<AudioPlayer> createAudioPlayer() override {
        auto player = std::make_unique<ScriptedPlayer>(loads);
        if (next) {
            player->loadGate = *next;
            next.reset();
        }
        made.push_back(player.get());
        stepLogs.push_back(player->stepLog);
        created.add();
        return player;
    }
    // Needs a player that was made and is still alive; after the output drops it, the pointer
    // behind this is null.
    ScriptedPlayer& last() { return *made.back(); }

    // The output owns the players. A QPointer turns null when its player is destroyed, which is
    // how a case sees that it was dropped.
    std::vector<QPointer<ScriptedPlayer>> made;
    std::vector<std::shared_ptr<std::vector<std::string>>> stepLogs;
    std::optional<SharedResult<void>> next;
    Counter created;
    Counter loads;
};

class ScopedAacAudioOutputTest : public test::AsyncTest {
protected:
    // Closes the output while the loop, the players and the folder still exist. An error from the
    // close is swallowed, because an exception leaving a destructor would end the whole test
    // program.
    ~ScopedAacAudioOutputTest() override {
        try {
            run(test::awaitResult(output.close()));
        } catch (const std::exception&) {
        }
    }
    // Has to name the same folder that `output` is constructed with below.
    std::string audioFolder() const { return folder.file("support/Ulvoxen-tmp/UlvoxenAudio"); }
    // A folder that was never made counts as empty; the directory iterator would throw on it.
    std::vector<std::string> filesInFolder() const {
        std::vector<std::string> names;
        if (!fs::exists(audioFolder())) return names;
        for (const auto& entry : fs::directory_iterator(audioFolder())) names.push_back(entry.path().filename().string());
        return names;
    }
    // Starts a talkie playback and waits until the player has its file.
    SharedResult<void> playing() {
        auto result = output.playTalkie(clip);
        waitForLoad();
        return result;
    }
    // Each call waits for one load more than the call before, so a second playback is not
    // satisfied by the first one's load. Call it once per expected load.
    void waitForLoad() { run(test::awaitResult(players->loads.reached(++m_loads))); }

    // The result must have failed already: the loop is not run here, so this also shows that a
    // refusal comes at once.
    static void expectFails(const SharedResult<void>& result, const std::string& message) {
        ASSERT_TRUE(result.isFailed());
        try {
            std::rethrow_exception(result.error());
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
    }

    std::size_t m_loads = 0;
    test::TemporaryFolder folder;
    std::shared_ptr<ScriptedPlayers> players = std::make_shared<ScriptedPlayers>();
    // Uses `players` and `folder`, so it is declared after them, and it is destroyed before them.
    ScopedAacAudioOutput output{players, timers, fixedAudioDirectory(folder.file("support/Ulvoxen-tmp/UlvoxenAudio"))};
    LocalAacClip clip = LocalAacClip::inspect(test::readAacClip("mono_16000_16_frames.m4a"));
};

TEST_F(ScopedAacAudioOutputTest, PlaysAClipFromAnOwnerOnlyFileAndRemovesIt) {
    const auto result = playing();
    auto& player = players->last();
    run(test::awaitResult(player.playing));
    ASSERT_EQ(filesInFolder().size(), 1u);
    const auto name = filesInFolder().front();
    // The 36 hexadecimal digits stand for 18 bytes.
    EXPECT_TRUE(std::regex_match(name, std::regex("^playback_[0-9a-f]{36}\\.m4a$"))) << name;
    EXPECT_EQ(fs::path(player.path).filename().string(), name);
    struct stat file {};
    ASSERT_EQ(::stat(player.path.c_str(), &file), 0);
    // The mask 07777 also covers the set-id and sticky bits, so the mode has to be exactly read
    // and write for the owner and nothing else.
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    struct stat directory {};
    ASSERT_EQ(::stat(audioFolder().c_str(), &directory), 0);
    EXPECT_EQ(directory.st_mode & 07777, 0700u);
    const auto bytes = readFile(player.path);
    // The four-iterator form also compares the lengths, so a file written only in part does not
    // pass.
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), clip.bytes().begin(), clip.bytes().end()));

    player.complete();
    run(test::awaitResult(result));
    // A clip that ends by itself is still stopped once, and the player is not disposed.
    EXPECT_EQ(player.steps, (std::vector<std::string>{"load", "play", "stop"}));
    EXPECT_TRUE(filesInFolder().empty());
    EXPECT_TRUE(output.holdsPlayer()) << "a talkie playback keeps its player";
    EXPECT_TRUE(output.available());
}

TEST_F(ScopedAacAudioOutputTest, OnePlaybackAtATimeAndNoneWhileAStopIsPending) {
    const auto first = playing();
    expectFails(output.playTalkie(clip), ScopedAacAudioOutput::kOwned);
    EXPECT_FALSE(first.isFinished()) << "the first plays on";
    // The loop has not run since this call, so the stop is still pending when the next playback is
    // refused.
    const auto stopped = output.stop();
    expectFails(output.playTalkie(clip), ScopedAacAudioOutput::kOwned);
    run(test::awaitResult(stopped));
    run(test::awaitResult(first));
    EXPECT_TRUE(filesInFolder().empty());
    const auto again = playing();
    EXPECT_EQ(players->made.size(), 1u) << "the same player again";
    players->last().complete();
    run(test::awaitResult(again));
}

TEST_F(ScopedAacAudioOutputTest, ATalkieClipIsCutAtItsLimit) {
    const auto result = playing();
    run(test::awaitResult(players->last().playing));
    // One millisecond short of the limit the playback still runs; the next millisecond ends it.
    // The cut is no failure, since awaiting the result would throw.
    advance(milliseconds(10'564 - 1));
    EXPECT_FALSE(result.isFinished());
    advance(milliseconds(1));
    run(test::awaitResult(result));
    // One stop more than for a clip that reaches its own end, which logs load, play, stop.
    EXPECT_EQ(players->last().steps, (std::vector<std::string>{"load", "play", "stop", "stop"}));
    EXPECT_TRUE(filesInFolder().empty());
}

TEST_F(ScopedAacAudioOutputTest, BitchatLimitsFollowTheClipsRate) {
    // All three values equal 120 seconds plus 3136 samples at the clip's rate: 3136 / 16000 is 196
    // ms and 3136 / 8000 is 392 ms. At 44100 it is 71,111.1 microseconds, rounded up to 71,112.
    EXPECT_EQ(ScopedAacAudioOutput::bitchatMaximum(16000), std::chrono::microseconds(120'196'000));
    EXPECT_EQ(ScopedAacAudioOutput::bitchatMaximum(8000), std::chrono::microseconds(120'392'000));
    EXPECT_EQ(ScopedAacAudioOutput::bitchatMaximum(44100), std::chrono::microseconds(120'071'112));
}

TEST_F(ScopedAacAudioOutputTest, ABitchatNoteFiresOnPlayingOnceAndDropsItsPlayer) {
    const auto voice = bitchat::BitchatVoiceClip::inspect(test::readAacClip("mono_16000_16_frames.m4a"));
    int fired = 0;
    const auto result = output.playBitchat(voice, [] { return true; }, [&fired] { ++fired; });
    waitForLoad();
    auto& player = players->last();
    // The log is taken now because the player is destroyed with the playback; `player` must not be
    // touched once the result is in.
    const auto steps = players->stepLogs.back();
    run(test::awaitResult(player.playing));
    EXPECT_EQ(fired, 0) << "playing at position zero is no start yet";
    // The first position above zero fires the callback, and the second one must not fire it again.
    player.advanceTo(milliseconds(20));
    player.advanceTo(milliseconds(40));
    EXPECT_EQ(fired, 1);
    player.complete();
    run(test::awaitResult(result));
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(output.holdsPlayer()) << "a Bitchat playback disposes its player";
    EXPECT_TRUE(players->made.back().isNull()) << "and drops it";
    ASSERT_FALSE(steps->empty());
    EXPECT_EQ(steps->back(), "dispose");
}

TEST_F(ScopedAacAudioOutputTest, AFailingOnPlayingEndsThePlaybackWithItsError) {
    const auto voice = bitchat::BitchatVoiceClip::inspect(test::readAacClip("mono_16000_16_frames.m4a"));
    // The callback throws when the position first moves. Its error becomes the playback's own
    // result, and the file is removed all the same.
    const auto result = output.playBitchat(voice, [] { return true; }, [] { throw StateError("screen gone"); });
    waitForLoad();
    run(test::awaitResult(players->last().playing));
    players->last().advanceTo(milliseconds(20));
    test::expectTaskError<StateError>(test::awaitResult(result), "screen gone");
    EXPECT_TRUE(filesInFolder().empty());
}

TEST_F(ScopedAacAudioOutputTest, APurposeThatAnsweredNoOnceStaysRetired) {
    const auto voice = bitchat::BitchatVoiceClip::inspect(test::readAacClip("mono_16000_16_frames.m4a"));
    // The later yes answers are bait: an output that asked again after the no would carry on and
    // make a player.
    std::vector<bool> answers{true, false, true, true, true, true};
    std::size_t asked = 0;
    // Questions beyond the list repeat its last answer, so asking too often shows up in the count
    // rather than as an out-of-range error.
    const auto result = output.playBitchat(voice, [&] { return answers.at(std::min(asked++, answers.size() - 1)); });
    run(test::awaitResult(result));
    EXPECT_EQ(asked, 2u) << "never asked again";
    EXPECT_TRUE(players->made.empty());
    EXPECT_TRUE(filesInFolder().empty());
}

TEST_F(ScopedAacAudioOutputTest, AStopWhileTheFileIsPreparedLeavesThePlayerAlone) {
    // The folder is named only when the case says: the stop comes first.
    SharedResult<std::string> named;
    // The capture belongs to the lambda object, not to the coroutine. The copy is made before the
    // first suspension and keeps the result in the coroutine's own frame.
    ScopedAacAudioOutput gated(players, timers, [named]() -> QCoro::Task<std::string> {
        const auto pending = named;
        co_return co_await pending;
    });
    const auto result = gated.playTalkie(clip);
    const auto stopped = gated.stop();
    // The folder gets its name after the stop was asked for, so the preparation resumes into a
    // playback that has already ended.
    named.complete(audioFolder());
    run(test::awaitResult(stopped));
    EXPECT_TRUE(result.isFinished());
    EXPECT_FALSE(result.isFailed());
    EXPECT_TRUE(players->made.empty()) << "no player was made or given a source";
    EXPECT_TRUE(filesInFolder().empty());
    EXPECT_EQ(gated.pendingFiles(), 0u);
    // The fixture closes its own output, not this one.
    run(test::awaitResult(gated.close()));
}

TEST_F(ScopedAacAudioOutputTest, AStopDuringTheLoadReleasesThePlayback) {
    // The gate has to be in place before the playback makes its player, and a copy is kept because
    // the factory clears `next` when it hands the gate on.
    players->next = SharedResult<void>();
    const auto gate = *players->next;
    const auto result = playing();
    const auto stopped = output.stop();
    // The load succeeds after the stop was requested, and even so no play may follow.
    gate.complete();
    run(test::awaitResult(stopped));
    EXPECT_FALSE(result.isFailed());
    // The stop's, then the playback's own final one.
    EXPECT_EQ(players->last().steps, (std::vector<std::string>{"load", "stop", "stop"})) << "never played";
}

TEST_F(ScopedAacAudioOutputTest, AnUndeletableFileMakesTheOutputUnavailableUntilAStop) {
    const auto result = playing();
    auto& player = players->last();
    // A non-empty folder where the file was: no removal takes it, not even root's.
    fs::remove(player.path);
    fs::create_directory(player.path);
    std::ofstream(player.path + "/inside") << "x";
    player.complete();
    test::expectTaskError<FileSystemError>(test::awaitResult(result), "Cannot remove playback file");
    EXPECT_FALSE(output.available());
    expectFails(output.playTalkie(clip), ScopedAacAudioOutput::kUnavailable);
    // An empty folder can be removed, so the next stop can clear what the playback left behind and
    // make the output available again.
    fs::remove(player.path + "/inside");
    run(test::awaitResult(output.stop()));
    EXPECT_TRUE(output.available());
    EXPECT_TRUE(filesInFolder().empty());
}

TEST_F(ScopedAacAudioOutputTest, APlayerThatCannotStopIsDroppedAndTheNextPlaybackMakesANewOne) {
    const auto result = playing();
    // The first stop throws and a later one would work. The error reaches both the caller of stop
    // and the playback, yet the output recovers by dropping the player, so the next playback makes
    // a second one.
    players->last().failStops = 1;
    const auto stopped = output.stop();
    test::expectTaskError<StateError>(test::awaitResult(stopped), "player stuck");
    test::expectTaskError<StateError>(test::awaitResult(result), "player stuck");
    EXPECT_FALSE(output.holdsPlayer());
    EXPECT_TRUE(output.available());
    EXPECT_TRUE(filesInFolder().empty());
    const auto again = playing();
    players->last().complete();
    run(test::awaitResult(again));
    EXPECT_EQ(players->made.size(), 2u);
}

TEST_F(ScopedAacAudioOutputTest, AFailedPlayerThatCannotBeDisposedKeepsTheOutputUnavailable) {
    const auto result = playing();
    auto& player = players->last();
    // The stop's and the playback's final stop both fail, and so does
    // every disposal.
    player.failStops = 2;
    player.failDispose = true;
    // When the disposal fails as well, its error is the one reported, not the "player stuck" of
    // the stop before it.
    test::expectTaskError<StateError>(test::awaitResult(output.stop()), "player cannot be released");
    EXPECT_TRUE(output.holdsPlayer());
    EXPECT_FALSE(output.available());
    EXPECT_EQ(output.pendingFiles(), 1u) << "the failed player may still read its file";
    expectFails(output.playTalkie(clip), ScopedAacAudioOutput::kUnavailable);
    player.failDispose = false;
    // With disposal allowed again, another stop succeeds and also removes the file that was held
    // back for the player.
    run(test::awaitResult(output.stop()));
    EXPECT_TRUE(output.available()) << "a stop that succeeds clears the failure";
    EXPECT_TRUE(filesInFolder().empty());
}

TEST_F(ScopedAacAudioOutputTest, CloseIsSharedWhileRunningAndFinal) {
    const auto result = playing();
    const auto first = output.close();
    const auto second = output.close();
    // A second close during the first gets the same result instead of starting over.
    EXPECT_TRUE(first.sameAs(second));
    run(test::awaitResult(first));
    // Closing ends a running playback without an error, as a stop does.
    EXPECT_FALSE(result.isFailed());
    EXPECT_FALSE(output.available());
    EXPECT_FALSE(output.holdsPlayer());
    EXPECT_TRUE(filesInFolder().empty());
    expectFails(output.playTalkie(clip), ScopedAacAudioOutput::kUnavailable);
}

TEST_F(ScopedAacAudioOutputTest, TheTalkieWrapperPassesThrough) {
    // The wrapper owns a second output that shares the fixture's players and folder, so
    // waitForLoad sees its loads too.
    NativeTalkieAudioOutput talkie(
        std::make_unique<ScopedAacAudioOutput>(players, timers, fixedAudioDirectory(audioFolder())));
    EXPECT_TRUE(talkie.available());
    const auto result = talkie.play(clip);
    waitForLoad();
    run(test::awaitResult(talkie.stop()));
    EXPECT_FALSE(result.isFailed());
    run(test::awaitResult(talkie.close()));
    EXPECT_FALSE(talkie.available());
}

}  // namespace
}  // namespace ulvox
