// The playback queue of a talkie room over a scripted room: each of claim,
// load, play and stop either answers at once or waits on a gate the case
// opens, so the case decides what happens while a step is in flight.
#include "ulvoxen_app/media/talkie/talkie_playback_queue.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/vectors.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

// Each step notes itself before it waits at its gate, so the list shows what was begun, not what
// was completed.
class ScriptedPlaybackRoom final : public TalkiePlaybackRoom {
public:
    void changed() override {
        ++changes;
        if (failChanged) throw StateError("listener gone");
    }
    QCoro::Task<bool> claim(std::string clipId) override {
        steps.push_back("claim " + clipId);
        co_await gateFor("claim");
        co_return true;
    }
    QCoro::Task<std::optional<LocalAacClip>> load(std::string clipId) override {
        steps.push_back("load " + clipId);
        co_await gateFor("load");
        co_return LocalAacClip::inspect(clip);
    }
    QCoro::Task<void> play(LocalAacClip) override {
        steps.push_back("play");
        co_await gateFor("play");
        if (failPlay) {
            // Cleared before throwing, so only one play fails and the next clip can show that the
            // queue goes on.
            failPlay = false;
            throw StateError("player broke");
        }
    }
    QCoro::Task<void> stop() override {
        steps.push_back("stop");
        co_await gateFor("stop");
        // Counts down, so a value of 2 makes the next two stops fail and lets the third succeed.
        if (failStops > 0) {
            --failStops;
            throw StateError("stop refused");
        }
    }

    // The next call of the step waits until the case opens the gate.
    SharedResult<void> hold(const std::string& step) {
        SharedResult<void> gate;
        // The stored gate and the returned one share their state, so completing the returned one
        // releases the step. A second hold on the same step before it runs replaces the first.
        gates[step] = gate;
        return gate;
    }

    std::vector<std::string> steps;
    int changes = 0;
    bool failChanged = false;
    bool failPlay = false;
    int failStops = 0;
    Bytes clip = test::readAacClip("mono_16000_16_frames.m4a");

private:
    SharedResult<void> gateFor(const std::string& step) {
        const auto found = gates.find(step);
        if (found == gates.end()) return SharedResult<void>::completed();
        auto gate = found->second;
        // The gate is taken out before it is waited on, so it holds back one call and later calls
        // of the same step pass at once. It is copied first because erasing invalidates the
        // iterator.
        gates.erase(found);
        return gate;
    }
    std::map<std::string, SharedResult<void>> gates;
};

using PlaybackSteps = std::vector<std::string>;

class TalkiePlaybackQueueTest : public test::AsyncTest {
protected:
    ~TalkiePlaybackQueueTest() override {
        // The queue is closed while the timers and the room still exist. The close waits for a
        // clip in flight, so a case that holds a gate has to open it before it ends.
        run(test::awaitResult(queue.close()));
    }
    // The arguments are suspended, visible, audible, listening and active, in that order.
    void listen() { queue.context(false, true, true, true, true); }

    ScriptedPlaybackRoom room;
    // Built from the room, so it is declared after it and destroyed before it. The flag makes this
    // queue obey the listening switch.
    TalkiePlaybackQueue queue{room, true};
};

TEST_F(TalkiePlaybackQueueTest, PlaysOfferedClipsInOrderOnlyWhileHeard) {
    EXPECT_FALSE(queue.offer("a")) << "not listening yet";
    // Hidden, inaudible, inactive or not listening by choice: not heard.
    for (const auto& [visible, audible, listening, active] :
         std::vector<std::tuple<bool, bool, bool, bool>>{
             {false, true, true, true}, {true, false, true, true}, {true, true, false, true}, {true, true, true, false}}) {
        queue.context(false, visible, audible, listening, active);
        EXPECT_FALSE(queue.listening());
        EXPECT_FALSE(queue.offer("a"));
    }
    listen();
    // Holding the claim keeps "a" current and "b" waiting, so both states can be looked at.
    const auto gate = room.hold("claim");
    EXPECT_TRUE(queue.offer("a"));
    EXPECT_TRUE(queue.offer("b"));
    settle();
    EXPECT_EQ(queue.current(), "a");
    EXPECT_TRUE(queue.tracks("a"));
    EXPECT_TRUE(queue.tracks("b"));
    // Only waiting clips are pending; the current one is tracked but not counted.
    EXPECT_EQ(queue.pending(), 1u);
    gate.complete();
    run(queue.drain());
    // The claim of "b" comes after "a" has been played: a clip is not even claimed ahead of its
    // turn.
    EXPECT_EQ(room.steps, (PlaybackSteps{"claim a", "load a", "play", "claim b", "load b", "play"}));
    EXPECT_EQ(queue.current(), std::nullopt);
    EXPECT_FALSE(queue.tracks("a"));
}

TEST_F(TalkiePlaybackQueueTest, ARoomThatAlwaysListensIgnoresTheSwitch) {
    TalkiePlaybackQueue group(room, false);
    // Only the listening argument is false, so the room can be listening only because this queue
    // ignores it.
    group.context(false, true, true, false, true);
    EXPECT_TRUE(group.listening());
    run(test::awaitResult(group.close()));
}

TEST_F(TalkiePlaybackQueueTest, RefusesThe21stClipAndClipsItAlreadyTracks) {
    listen();
    // Keeps "playing" current, so it takes up none of the 20 waiting places.
    const auto gate = room.hold("claim");
    ASSERT_TRUE(queue.offer("playing"));
    settle();
    ASSERT_EQ(queue.current(), "playing");
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(queue.offer("clip" + std::to_string(i))) << i;
    // clip0 to clip19 fill the 20 waiting places, so this refusal is due to the limit, while the
    // two below are due to duplicates.
    EXPECT_FALSE(queue.offer("clip20"));
    EXPECT_FALSE(queue.offer("clip3")) << "already waiting";
    EXPECT_FALSE(queue.offer("playing")) << "already current";
    EXPECT_EQ(queue.pending(), 20u);
    // Without this the close in the fixture's destructor would wait for the held claim.
    gate.complete();
}

TEST_F(TalkiePlaybackQueueTest, ListeningOffWhilePlayingStopsEmptiesAndSkipsTheRest) {
    listen();
    const auto gate = room.hold("claim");
    queue.offer("a");
    queue.offer("b");
    settle();
    // The switch goes off while the claim of "a" is still waiting, so the queue has to check again
    // after the claim before it loads.
    queue.context(false, true, true, false, true);
    EXPECT_EQ(queue.pending(), 0u);
    gate.complete();
    run(queue.drain());
    EXPECT_EQ(room.steps, (PlaybackSteps{"claim a", "stop"})) << "no load, no play, b dropped";
    EXPECT_EQ(queue.current(), std::nullopt);
}

TEST_F(TalkiePlaybackQueueTest, SuspensionStopsAndHoldsClipsUntilResumed) {
    listen();
    queue.context(true, true, true, true, true);
    // Suspension differs from not listening: the clip is accepted and kept, but not claimed until
    // the room resumes.
    EXPECT_TRUE(queue.offer("a")) << "a suspended room still queues";
    settle();
    // The stop is requested although nothing was playing, and no claim follows while the room is
    // suspended.
    EXPECT_EQ(room.steps, (PlaybackSteps{"stop"}));
    listen();
    run(queue.drain());
    EXPECT_EQ(room.steps, (PlaybackSteps{"stop", "claim a", "load a", "play"}));
}

TEST_F(TalkiePlaybackQueueTest, ADiscardDuringLoadSkipsPlay) {
    listen();
    const auto gate = room.hold("load");
    queue.offer("a");
    queue.offer("b");
    settle();
    queue.discard("a");
    queue.discard("a");  // its stop was requested already
    gate.complete();
    run(queue.drain());
    // The load of "a" had already begun, so it finishes, but its play is skipped. Discarding twice
    // gives a single stop, and "b" then runs as usual.
    EXPECT_EQ(room.steps, (PlaybackSteps{"claim a", "load a", "stop", "claim b", "load b", "play"}));
}

TEST_F(TalkiePlaybackQueueTest, DiscardOfAWaitingClipOrAnUnknownOne) {
    listen();
    const auto gate = room.hold("claim");
    queue.offer("a");
    queue.offer("b");
    settle();
    const auto changes = room.changes;
    queue.discard("unknown");
    EXPECT_EQ(room.changes, changes) << "nothing tracked, nothing notified";
    queue.discard("b");
    EXPECT_FALSE(queue.tracks("b"));
    gate.complete();
    run(queue.drain());
    // Dropping a waiting clip needs no stop, because it has not touched the player.
    EXPECT_EQ(room.steps, (PlaybackSteps{"claim a", "load a", "play"}));
}

TEST_F(TalkiePlaybackQueueTest, AFailedPlayIsStoredStopsAndGoesOn) {
    listen();
    room.failPlay = true;
    queue.offer("a");
    queue.offer("b");
    // A failed play does not make drain() fail; the error is kept for lastError().
    run(queue.drain());
    EXPECT_EQ(room.steps, (PlaybackSteps{"claim a", "load a", "play", "stop", "claim b", "load b", "play"}));
    test::expectError<StateError>([&] { std::rethrow_exception(queue.lastError()); }, "player broke");
}

TEST_F(TalkiePlaybackQueueTest, AFailedStopRefusesOffersUntilRetryStopSucceeds) {
    listen();
    // The suspension uses up the first failure and the first retryStop() the second, so the second
    // retry succeeds.
    room.failStops = 2;
    queue.context(true, true, true, true, true);
    settle();
    EXPECT_TRUE(queue.stopFailed());
    EXPECT_FALSE(queue.offer("a"));
    // Unlike a failed play, a failed stop comes out of drain(), because the player may still be
    // sounding.
    test::expectTaskError<StateError>(queue.drain(), "stop refused");
    EXPECT_FALSE(run(queue.retryStop())) << "the second stop fails too";
    EXPECT_FALSE(queue.offer("a"));
    EXPECT_TRUE(run(queue.retryStop()));
    EXPECT_FALSE(queue.stopFailed());
    EXPECT_TRUE(queue.offer("a"));
    EXPECT_TRUE(run(queue.retryStop())) << "nothing to repeat";
}

TEST_F(TalkiePlaybackQueueTest, StopsRunInOrderOneAtATime) {
    listen();
    const auto gate = room.hold("stop");
    queue.context(true, true, true, true, true);
    // This second change, from suspended to switched off, asks for another stop while the first is
    // still held.
    queue.context(false, true, true, false, true);
    settle();
    EXPECT_EQ(room.steps, (PlaybackSteps{"stop"})) << "the second waits for the first";
    gate.complete();
    run(queue.drain());
    EXPECT_EQ(room.steps, (PlaybackSteps{"stop", "stop"}));
}

TEST_F(TalkiePlaybackQueueTest, AFailingChangeCallbackIsIgnored) {
    // Every notification throws, and neither the offer nor the steps of the clip may be disturbed
    // by it.
    room.failChanged = true;
    listen();
    EXPECT_TRUE(queue.offer("a"));
    run(queue.drain());
    EXPECT_EQ(room.steps, (PlaybackSteps{"claim a", "load a", "play"}));
}

TEST_F(TalkiePlaybackQueueTest, CloseTwiceIsOneShutdown) {
    listen();
    const auto gate = room.hold("play");
    queue.offer("a");
    queue.offer("b");
    settle();
    const auto first = queue.close();
    const auto second = queue.close();
    // Both calls return the same shared result, so the second starts no shutdown of its own.
    EXPECT_TRUE(first.sameAs(second));
    EXPECT_FALSE(first.isFinished()) << "waits for the clip in flight";
    gate.complete();
    run(test::awaitResult(first));
    // "a" is left to end and "b" is never claimed; two closes give only one stop.
    EXPECT_EQ(room.steps, (PlaybackSteps{"claim a", "load a", "play", "stop"}));
    EXPECT_FALSE(queue.offer("c"));
    EXPECT_FALSE(run(queue.retryStop()));
    // After the close even a fully heard room no longer turns listening back on.
    queue.context(false, true, true, true, true);
    EXPECT_FALSE(queue.listening());
}

}  // namespace
}  // namespace ulvox
