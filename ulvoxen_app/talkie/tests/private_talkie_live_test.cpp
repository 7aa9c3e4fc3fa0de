// The live peer-to-peer talkie and its bursts between two devices over a
// scripted LAN link (5 ms a signal) and scripted WebRTC peers, on virtual
// time: the listener tokens, the press and its offer, answer, candidates and
// end, what either side can make the other hold, and how a burst ends.
#include "ulvoxen_app/talkie/live/private_talkie_live.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/testing/log_capture.h"
#include "ulvoxen_app/media/audio/audio_directory.h"
#include "ulvoxen_app/media/audio/audio_recorder.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/media/live/local_audio_peer.h"
#include "ulvoxen_app/media/live/testing/scripted_native.h"
#include "ulvoxen_app/platform/webrtc/testing/webrtc_namespace.h"
#include "ulvoxen_app/platform/webrtc/webrtc_local_audio_sdk.h"
#include "ulvoxen_app/transport_service/feature/feature_stream.h"

namespace ulvox::test {
namespace {

using std::chrono::milliseconds;
using Method = TalkieLiveMethod;

// A microphone that is never recorded from: the burst captures on its own.
class PermissionRecorder final : public AudioRecorder {
public:
    // The one answer a case changes: with granted false, a press fails for want of a microphone.
    QCoro::Task<bool> hasPermission() override { co_return granted; }
    // Not a coroutine, so the error leaves at the call itself instead of when the task is awaited.
    QCoro::Task<void> start(AudioRecordSettings, std::string) override { throw StateError("not recorded here"); }
    QCoro::Task<std::shared_ptr<AudioByteStream>> startStream(AudioRecordSettings) override {
        throw StateError("not recorded here");
    }
    QCoro::Task<std::optional<std::string>> stop() override { co_return std::nullopt; }
    QCoro::Task<void> dispose() override { co_return; }
    bool granted = true;
};

// Pads to 24 characters with the fill: token('A', 1) is "A1" followed by 22 more 'A'. The letter
// tells whose token it is, the number keeps tokens of one side apart.
std::string token(char fill, int n) {
    std::string made = std::string(1, fill) + std::to_string(n);
    made.resize(24, fill);
    return made;
}

// One device: its microphone, its WebRTC platform, its room and its mode.
struct Side final : public PrivateTalkieLiveRoom {
    // The log service is registered before the recording service is built on the same services.
    // The live object is not made here: make() does that later, once the case has linked the two
    // sides.
    Side(TimerFactory& timers, char fill, std::shared_ptr<LocalAudioSdk> platform = nullptr)
        : timers(timers), fill(fill), platform(std::move(platform)) {
        services.registerService(log.service());
        microphone = std::make_unique<AudioRecordingService>(services, recorder, fixedAudioDirectory("/nonexistent"),
                                                             timers, [] { return 0; });
        lease = microphone->acquireLease();
    }

    // Each lookup builds a fresh port over the same incoming broadcast; a side that is not
    // reachable has none.
    std::optional<transport::TalkieLivePort> port() override {
        ++lookups;
        if (!reachable) return std::nullopt;
        transport::TalkieLivePort made;
        made.signals.listen = [this](std::function<void(const TalkieLiveSignal&)> onSignal,
                                     std::function<void()> onDone) {
            return incoming.listen(std::move(onSignal), std::move(onDone));
        };
        made.send = [this](TalkieLiveSignal signal, std::function<bool()> wanted) -> QCoro::Task<void> {
            // The order matters to the cases. An unwanted signal fails before it can wait, a gated
            // one is not yet in sent, and a scripted failure leaves no entry either. Only then is
            // the signal recorded and, 5 ms later, delivered.
            if (!wanted()) throw StateError("Not wanted");
            if (gate) co_await *gate;
            if (sendFailure) throw StateError(*sendFailure);
            sent.push_back(signal);
            co_await sleep(this->timers, milliseconds(5));
            // Delivery goes straight into the other side's broadcast. With deliver off, the signal
            // counts as sent but never arrives.
            if (other && deliver) other->incoming.publish(signal);
        };
        // The port keeps the flag that was in place when it was made. Setting that flag to false
        // and then swapping in a new one makes old ports stale while the next lookup returns a
        // current port.
        const auto held = portCurrent;
        made.current = [held] { return *held; };
        return made;
    }
    bool livePermitted() override { return permitted; }
    bool contentVisible() override { return visible; }
    bool listenAllowed() override { return hearAllowed; }
    bool speakAllowed() override { return talkAllowed; }
    QCoro::Task<void> stopClips() override {
        ++clipStops;
        co_return;
    }

    // The side is its own room, so the live object refers back to it. Tokens are numbered from 1:
    // side A hands out A1, then A2.
    void make() {
        PrivateTalkieLiveSetup setup;
        setup.lease = lease;
        setup.clock = [this] { return std::chrono::duration_cast<std::chrono::microseconds>(timers.now()); };
        setup.platform = platform ? platform : std::shared_ptr<LocalAudioSdk>(sdk);
        setup.timers = &timers;
        setup.newToken = [this] { return token(fill, ++tokens); };
        live = std::make_unique<PrivateTalkieLive>(std::move(setup), *this);
    }

    // Keeps the order of sending. Signals held at the gate are missing until they get through.
    std::vector<TalkieLiveSignal> sentOf(Method method) const {
        std::vector<TalkieLiveSignal> found;
        for (const auto& signal : sent) {
            if (signal.method() == method) found.push_back(signal);
        }
        return found;
    }
    std::size_t count(Method method) const { return sentOf(method).size(); }
    // Rethrows the stored exception to read its text; an empty string means no error.
    std::string lastError() const {
        if (!live->lastError()) return {};
        try {
            std::rethrow_exception(live->lastError());
        } catch (const std::exception& error) {
            return error.what();
        }
    }
    // The connection of the latest burst.
    ScriptedConnection& connection() { return *sdk->connections.back(); }

    TimerFactory& timers;
    char fill;
    // The real WebRTC platform, else the scripted one.
    std::shared_ptr<LocalAudioSdk> platform;
    LogCapture log;
    AppServices services;
    std::shared_ptr<PermissionRecorder> recorder = std::make_shared<PermissionRecorder>();
    std::unique_ptr<AudioRecordingService> microphone;
    std::shared_ptr<AudioRecordingLease> lease;
    std::shared_ptr<ScriptedSdk> sdk = std::make_shared<ScriptedSdk>();
    transport::FeatureBroadcast<TalkieLiveSignal> incoming;
    std::vector<TalkieLiveSignal> sent;
    std::shared_ptr<bool> portCurrent = std::make_shared<bool>(true);
    // While set and unfinished, it holds this side's sends before they are recorded. Open it with
    // complete() before resetting it, or the held sends stay stuck.
    std::optional<SharedResult<void>> gate;
    std::optional<std::string> sendFailure;
    // Not owned; null leaves the side without a partner, and its signals go nowhere.
    Side* other = nullptr;
    bool deliver = true;
    bool reachable = true;
    bool permitted = true;
    bool visible = true;
    bool hearAllowed = true;
    bool talkAllowed = true;
    int clipStops = 0;
    // Counts port() calls, including those that found the side unreachable.
    int lookups = 0;
    int tokens = 0;
    // Declared last, so it is destroyed first: it refers to this side as its room and its setup
    // reads timers, tokens and fill.
    std::unique_ptr<PrivateTalkieLive> live;
};

class PrivateTalkieLiveTest : public AsyncTest {
protected:
    // The sides are linked before either live object exists, and each step is done on both before
    // the next begins. The 50 ms leave room for several signals of 5 ms each, so that the cases
    // start with probes answered and tokens exchanged.
    void SetUp() override {
        a.other = &b;
        b.other = &a;
        for (auto* side : {&a, &b}) {
            ASSERT_TRUE(side->lease);
            side->make();
        }
        for (auto* side : {&a, &b}) side->live->synchronize();
        for (auto* side : {&a, &b}) side->live->setListening(true);
        advance(milliseconds(50));
    }

    void TearDown() override {
        for (auto* side : {&a, &b}) {
            // A gate left closed would hold a send that the close may wait for, so it is opened
            // first.
            if (side->gate) side->gate->complete();
            side->gate.reset();
            // Teardown order: the live object closes and goes, then its hold on the lease, then
            // the microphone service is closed.
            const auto closing = side->live->close();
            advanceUntil([&] { return closing.isFinished(); });
            side->live.reset();
            side->lease.reset();
            run(side->microphone->onClose());
        }
        AsyncTest::TearDown();
    }

    // Tests before each step of 5 ms, so a condition that already holds costs no virtual time. The
    // default limit allows 6'000 steps, and the last check sees the effect of the final one.
    bool advanceUntil(const std::function<bool()>& done, milliseconds limit = milliseconds(30'000)) {
        for (milliseconds spent{0}; spent < limit; spent += milliseconds(5)) {
            if (done()) return true;
            advance(milliseconds(5));
        }
        return done();
    }

    // A presses and both peers come up: offer, answer, connected.
    void connectBurst() {
        ASSERT_TRUE(a.live->canSpeak());
        // Some cases connect more than once, so the wait is for one answer more than before, not
        // for the first.
        const auto answers = b.count(Method::answer);
        const auto pressed = a.live->start(false);
        ASSERT_TRUE(advanceUntil([&] { return pressed.isFinished(); }));
        ASSERT_TRUE(pressed.value());
        ASSERT_TRUE(advanceUntil([&] { return b.live->receiving() && b.count(Method::answer) == answers + 1; }));
        ASSERT_TRUE(advanceUntil([&] { return a.live->burst()->answered(); }));
        // The scripted peers do not connect on their own here: the case reports the state on each
        // side's newest connection.
        for (auto* side : {&a, &b}) side->sdk->connections.back()->events->connectionState(NativeConnectionState::connected);
        advance(milliseconds(10));
        ASSERT_TRUE(a.live->connected());
        ASSERT_TRUE(b.live->connected());
    }

    // The number ends up in the candidate's text, which lets a case check which candidates went
    // through and in what order.
    static NativeIceCandidate candidate(int foundation) { return NativeIceCandidate{testCandidate(foundation), "0", 0}; }

    Side a{timers, 'A'};
    Side b{timers, 'B'};
};

TEST_F(PrivateTalkieLiveTest, APressPlaysIntoTheContactsTokenAndTheHearerPublishesAFreshOne) {
    // Both probed; each answered the other's probe with its token.
    EXPECT_EQ(a.count(Method::probe), 1U);
    // Exactly one probe each, although both sides probe and hear the other's probe: a probe is
    // answered with a token, not with another probe.
    EXPECT_EQ(b.count(Method::probe), 1U);
    ASSERT_TRUE(a.live->remoteListener());
    EXPECT_EQ(*a.live->remoteListener(), *b.live->listenerToken());
    // Copied now, because the burst uses the token up and B then publishes another.
    const std::string heard = *b.live->listenerToken();

    connectBurst();
    const auto offer = a.sentOf(Method::offer);
    ASSERT_EQ(offer.size(), 1U);
    // The offer names the token it plays into; that is what lets B tell an offer meant for its
    // current token.
    EXPECT_EQ(offer[0].listener(), heard);
    EXPECT_FALSE(a.live->remoteListener());  // consumed
    EXPECT_FALSE(b.live->listenerToken());   // consumed
    EXPECT_TRUE(a.live->sending());
    // Live sound and clips exclude each other on both sides: speaker and hearer each stop their
    // clips once per burst.
    EXPECT_EQ(a.clipStops, 1);
    EXPECT_EQ(b.clipStops, 1);
    // The press has used up A's only token, and A is busy sending.
    EXPECT_FALSE(a.live->canSpeak());

    const auto released = a.live->release();
    // Waits for both sides: the release finishes on A, while B stops only after the end has
    // crossed the link.
    ASSERT_TRUE(advanceUntil([&] { return released.isFinished() && !b.live->busy(); }));
    EXPECT_EQ(a.count(Method::end), 1U);
    EXPECT_EQ(b.count(Method::end), 0U);  // no end back
    EXPECT_FALSE(a.live->busy());
    // B's fresh token reaches A, which may press again.
    ASSERT_TRUE(advanceUntil([&] { return a.live->canSpeak(); }));
    // A token serves one burst, so the new one must differ from the one just used.
    EXPECT_NE(*a.live->remoteListener(), heard);
    EXPECT_EQ(*a.live->remoteListener(), *b.live->listenerToken());
    EXPECT_FALSE(a.lastError().size());
}

TEST_F(PrivateTalkieLiveTest, CandidatesMadeBeforeTheDescriptionFollowItInOrderUpToSixteen) {
    // Each side's candidates appear while its description is still being made.
    a.sdk->onConnection = [](ScriptedConnection& made) { made.holdCall = "createOffer"; };
    // Holding createAnswer gives B the same gap on its side: a connection that already reports
    // candidates but has no description to send yet.
    b.sdk->onConnection = [](ScriptedConnection& made) { made.holdCall = "createAnswer"; };
    const auto pressed = a.live->start(false);
    ASSERT_TRUE(advanceUntil([&] { return !a.sdk->connections.empty() && a.connection().events; }));
    advance(milliseconds(20));
    // Seventeen candidates against room for sixteen.
    for (int n = 1; n <= 17; ++n) a.connection().events->iceCandidate(candidate(n));
    advance(milliseconds(5));
    EXPECT_EQ(a.live->burst()->queuedCandidates(), 16U);  // the 17th dropped
    // A candidate sent ahead of the offer would reach B before it has a burst to put it in.
    EXPECT_EQ(a.count(Method::candidate), 0U);
    // Lets createOffer finish; the offer goes out and the queue follows it.
    a.connection().held.complete();
    ASSERT_TRUE(advanceUntil([&] { return pressed.isFinished() && !b.sdk->connections.empty() && b.connection().events; }));
    advance(milliseconds(20));
    // B's candidates are numbered from 101, so the two sides' lines can't be confused.
    for (int n = 1; n <= 17; ++n) b.connection().events->iceCandidate(candidate(100 + n));
    b.connection().held.complete();
    advanceUntil([&] { return b.count(Method::candidate) == 16 && a.connection().added.size() == 16; });
    EXPECT_EQ(b.count(Method::candidate), 16U);
    EXPECT_EQ(a.connection().added.size(), 16U);
    EXPECT_EQ(a.count(Method::candidate), 16U);
    // B made its answer later than A's candidates arrived, yet all sixteen reach its connection.
    ASSERT_TRUE(advanceUntil([&] { return b.connection().added.size() == 16; }));

    for (auto* side : {&a, &b}) {
        // The description first, then the candidates in the order made.
        const auto first = std::find_if(side->sent.begin(), side->sent.end(), [](const TalkieLiveSignal& s) {
            return s.method() == Method::offer || s.method() == Method::answer;
        });
        // Must hold before the search below starts one past it.
        ASSERT_NE(first, side->sent.end());
        std::vector<std::string> lines;
        for (auto at = first + 1; at != side->sent.end(); ++at) {
            if (at->method() == Method::candidate) lines.push_back(*at->description());
        }
        ASSERT_EQ(lines.size(), 16U);
        const int base = side == &a ? 0 : 100;
        // For A, n = 0 expects candidate 1 and n = 15 expects 16; for B they are 101 and 116. It
        // is the last one made, 17 or 117, that was dropped.
        for (int n = 0; n < 16; ++n) EXPECT_EQ(lines[static_cast<std::size_t>(n)], testCandidate(base + n + 1));
        // Both the count and the byte total go back to zero once the queue is sent.
        EXPECT_EQ(side->live->burst()->queuedCandidates(), 0U);
        EXPECT_EQ(side->live->burst()->queuedBytes(), 0U);
    }
    EXPECT_EQ(a.live->burst()->receivedCandidates(), 16U);
    EXPECT_EQ(b.live->burst()->receivedCandidates(), 16U);
}

TEST_F(PrivateTalkieLiveTest, ReceivedCandidatesAreHeldUpToSixteenBothWays) {
    connectBurst();
    struct Case {
        Side* from;
        Side* to;
    };
    for (const Case& c : {Case{&a, &b}, Case{&b, &a}}) {
        const auto* burst = c.to->live->burst();
        // The connection's list is compared with its size at this point, so what it held earlier
        // does not matter.
        const auto before = c.to->connection().added.size();
        // The rest of the sixteen, then one past the bound.
        for (std::size_t n = burst->receivedCandidates(); n < TalkieLiveBurst::kMaxCandidates + 1; ++n) {
            // Published directly into the receiver, without the link's delay or an entry in sent.
            // The listener and burst must be those of the running burst, or the signal is ignored.
            // With none received so far, n runs from 0 to 16 and the candidates are numbered 200
            // to 216.
            c.to->incoming.publish(TalkieLiveSignal(Method::candidate, burst->listener(), burst->burst(),
                                                    testCandidate(static_cast<int>(200 + n)), "0"));
        }
        advance(milliseconds(20));
        // The seventeenth neither counts nor reaches the connection.
        EXPECT_EQ(burst->receivedCandidates(), TalkieLiveBurst::kMaxCandidates);
        EXPECT_EQ(c.to->connection().added.size(), before + TalkieLiveBurst::kMaxCandidates);
        EXPECT_LE(burst->receivedBytes(), TalkieLiveBurst::kMaxCandidateBytes);
        (void)c.from;
    }
}

TEST_F(PrivateTalkieLiveTest, OnlyTheFirstAnswerOnTheSenderCountsAndAnEndStopsWithoutOneBack) {
    connectBurst();
    // Counts by prefix, as a recorded call may carry more text after its name.
    const auto remoteSets = [](ScriptedConnection& c) {
        return std::count_if(c.calls.begin(), c.calls.end(),
                             [](const std::string& call) { return call.starts_with("setRemoteDescription"); });
    };
    const auto* sending = a.live->burst();
    const auto* hearing = b.live->burst();
    const auto sentAnswer = b.sentOf(Method::answer).at(0);
    // A second answer on the sender, and an answer on the receiver: nothing.
    a.incoming.publish(sentAnswer);
    // Carries B's own listener and burst, so only B's role as receiver can be the reason to ignore
    // it.
    b.incoming.publish(TalkieLiveSignal(Method::answer, hearing->listener(), hearing->burst(),
                                        *sentAnswer.description()));
    advance(milliseconds(20));
    // One on each side: A's came from the first answer, B's from the offer.
    EXPECT_EQ(remoteSets(a.connection()), 1);
    EXPECT_EQ(remoteSets(b.connection()), 1);
    // Signals of another burst or listener change nothing.
    b.incoming.publish(TalkieLiveSignal(Method::end, hearing->listener(), token('X', 1)));
    advance(milliseconds(20));
    // That end named B's listener but another burst, which is not enough to stop this one.
    EXPECT_TRUE(b.live->receiving());
    // A received end (here on the sender): it stops and sends no end back.
    a.incoming.publish(TalkieLiveSignal(Method::end, sending->listener(), sending->burst()));
    // The limit of one second is far below the ten-second expiry, so a stop within it must come
    // from the received end.
    ASSERT_TRUE(advanceUntil([&] { return !a.live->busy(); }, milliseconds(1000)));
    EXPECT_EQ(a.count(Method::end), 0U);
    // The scripted peers do not drop B's connection: B's burst runs into
    // its 10 s expiry, which sends B's end.
    EXPECT_TRUE(b.live->receiving());
    // Uses the default limit of 30 s, which leaves room for the expiry.
    ASSERT_TRUE(advanceUntil([&] { return !b.live->busy(); }));
    EXPECT_EQ(b.count(Method::end), 1U);
}

TEST_F(PrivateTalkieLiveTest, ADroppedConnectionEndsTheBurstWithTheReasonAndAnEnd) {
    connectBurst();
    a.connection().events->connectionState(NativeConnectionState::disconnected);
    // One drop stops both sides: A ends on the lost connection and B on the end that A then sends,
    // so B has none to send.
    ASSERT_TRUE(advanceUntil([&] { return !a.live->busy() && !b.live->busy(); }));
    EXPECT_EQ(a.lastError(), "Local audio connection ended");
    EXPECT_EQ(a.count(Method::end), 1U);
    EXPECT_EQ(b.count(Method::end), 0U);
    // retry clears the failure.
    const auto retried = a.live->retry();
    ASSERT_TRUE(advanceUntil([&] { return retried.isFinished(); }));
    EXPECT_EQ(a.lastError(), "");
}

TEST_F(PrivateTalkieLiveTest, ABurstEndsAfterTenSecondsWithAnEnd) {
    // Taken before the press, since connecting already spends part of the ten seconds.
    const auto started = timers.now();
    connectBurst();
    // Moves to 9.9 s after the start: if connecting took 30 ms, this advances by 9'870 ms.
    advance(milliseconds(9'900) - (timers.now() - started));
    EXPECT_TRUE(a.live->sending());
    ASSERT_TRUE(advanceUntil([&] { return !a.live->busy(); }));
    EXPECT_GE(timers.now() - started, milliseconds(10'000));
    EXPECT_EQ(a.count(Method::end), 1U);
    ASSERT_TRUE(advanceUntil([&] { return !b.live->busy(); }));
    // Running out of time is a normal end, not a failure to show.
    EXPECT_EQ(a.lastError(), "");
}

TEST_F(PrivateTalkieLiveTest, AWithdrawnTokenEndsTheBurstWithoutAnEnd) {
    connectBurst();
    const std::string heardBy = a.live->burst()->listener();
    // A withdraw names only the listener token, no burst; it stops A because A is playing into
    // that token.
    a.incoming.publish(TalkieLiveSignal(Method::withdraw, heardBy));
    ASSERT_TRUE(advanceUntil([&] { return !a.live->busy(); }));
    EXPECT_EQ(a.count(Method::end), 0U);
    // The contact may stop listening at will, so A records no error.
    EXPECT_EQ(a.lastError(), "");
}

TEST_F(PrivateTalkieLiveTest, LeavingLiveListeningWithdrawsTheTokenAndEndsAReceivedBurst) {
    connectBurst();
    b.live->setListening(false);
    // The default limit lets the end cross the link and both peers close.
    ASSERT_TRUE(advanceUntil([&] { return !a.live->busy() && !b.live->busy(); }));
    // B ends its received burst with an end; A stops without one.
    EXPECT_EQ(b.count(Method::end), 1U);
    EXPECT_EQ(a.count(Method::end), 0U);
    EXPECT_FALSE(b.live->listenerToken());
    // Time enough for a withdraw to be sent, so that the zero count below means something.
    advance(milliseconds(50));
    // The token was consumed by the burst: nothing was left to withdraw.
    EXPECT_EQ(b.count(Method::withdraw), 0U);
    // A may not press again: its old token is used up and B has published no new one.
    EXPECT_FALSE(a.live->remoteListener());
    EXPECT_FALSE(a.live->canSpeak());
    // Listening again publishes a fresh token that A may press into.
    b.live->setListening(true);
    ASSERT_TRUE(advanceUntil([&] { return a.live->canSpeak(); }));
}

TEST_F(PrivateTalkieLiveTest, TheRouteIsLostOnlyWhenTheSessionGoesWhileSendingOnScreen) {
    struct Case {
        const char* name;
        bool hide;
        const char* error;
    };
    // The same burst is interrupted in two ways. Only the lost session is reported as an error;
    // hiding the content ends the burst quietly.
    for (const Case& c : {Case{"session lost on screen", false, "Local route lost"}, Case{"content hidden", true, ""}}) {
        SCOPED_TRACE(c.name);
        connectBurst();
        if (c.hide) {
            a.visible = false;
        } else {
            *a.portCurrent = false;
            // The old flag was set to false first, which makes the port in use stale. The new flag
            // lets the next lookup bind at once.
            a.portCurrent = std::make_shared<bool>(true);
        }
        // The changed fields are plain values that notify nobody; synchronize makes the live
        // object look at them again.
        a.live->synchronize();
        EXPECT_EQ(a.lastError(), c.error);
        ASSERT_TRUE(advanceUntil([&] { return !a.live->busy() && !b.live->busy(); }));
        // After a lost session A is bound to the new port already; while hidden it holds none.
        EXPECT_EQ(a.live->bound(), !c.hide);
        // Back on screen and bound again: both listen and probe afresh.
        a.visible = true;
        // These steps also ready the next round, which starts with a press and needs a fresh token
        // from B.
        a.live->synchronize();
        a.live->setListening(true);
        // Clears the error of the first case; in the second there is none to clear.
        const auto retried = a.live->retry();
        ASSERT_TRUE(advanceUntil([&] { return retried.isFinished() && a.live->canSpeak(); }));
        EXPECT_EQ(a.lastError(), "");
    }
}

TEST_F(PrivateTalkieLiveTest, OffersThatMayNotBeHeardAreIgnored) {
    // Pressing before the contact published a token.
    b.live->setListening(false);
    advance(milliseconds(50));
    const auto early = a.live->start(false);
    // No time is advanced: without a token, the press is refused on the spot.
    ASSERT_TRUE(early.isFinished());
    EXPECT_FALSE(early.value());
    b.live->setListening(true);
    ASSERT_TRUE(advanceUntil([&] { return a.live->canSpeak(); }));
    // B's current token, which the offers below must name to be heard.
    const std::string own = *b.live->listenerToken();
    const std::string offer = testDescription(true, false);
    // Into a token that is not B's current one, and while B records a clip.
    b.incoming.publish(TalkieLiveSignal(Method::offer, token('Z', 9), token('Q', 1), offer));
    b.talkAllowed = false;
    // The right token this time, so B's refusal comes from talkAllowed alone.
    b.incoming.publish(TalkieLiveSignal(Method::offer, own, token('Q', 2), offer));
    advance(milliseconds(50));
    EXPECT_FALSE(b.live->busy());
    EXPECT_EQ(b.count(Method::answer), 0U);
    // An ignored offer must not use up the token, or others could take away B's chance to be
    // called.
    EXPECT_EQ(*b.live->listenerToken(), own);
    b.talkAllowed = true;
    // The same token and description as the refused offer under a new burst id; only the
    // permission has changed, and B answers.
    b.incoming.publish(TalkieLiveSignal(Method::offer, own, token('Q', 3), offer));
    ASSERT_TRUE(advanceUntil([&] { return b.count(Method::answer) == 1; }));
    EXPECT_TRUE(b.live->receiving());
}

TEST_F(PrivateTalkieLiveTest, AtMostSixteenSendsAreInFlight) {
    // The mode's own sends: each switch of listening sends a listen or a withdraw.
    b.gate = SharedResult<void>();
    // B listens after the setup, so n = 0 switches off, n = 1 on, and so on to n = 19, which is
    // on. That makes twenty changes, each a signal stuck at the gate, against room for sixteen.
    for (int n = 0; n < 20; ++n) b.live->setListening(n % 2 == 1);
    EXPECT_EQ(b.live->pendingSends(), PrivateTalkieLive::kMaxPendingSends);
    // complete() frees the held sends; the reset then lets later ones pass without a gate.
    b.gate->complete();
    b.gate.reset();
    ASSERT_TRUE(advanceUntil([&] { return b.live->pendingSends() == 0; }));
    // The last of them were dropped: B publishes its token again.
    b.live->setListening(false);
    // Off and on again is a real change, which makes B publish the token that the dropped sends
    // may have left unknown to A.
    b.live->setListening(true);
    ASSERT_TRUE(advanceUntil([&] { return a.live->canSpeak(); }));
    // The burst's.
    connectBurst();
    a.gate = SharedResult<void>();
    // Twenty candidates while the description is long sent, so they go to the sending limit and
    // not to the queue tested above.
    for (int n = 1; n <= 20; ++n) a.connection().events->iceCandidate(candidate(300 + n));
    advance(milliseconds(5));
    EXPECT_EQ(a.live->burst()->pendingSends(), TalkieLiveBurst::kMaxPendingSends);
    // Held candidates are not in sent yet, so this counts only those that went before the gate
    // closed.
    const auto before = a.count(Method::candidate);
    a.gate->complete();
    a.gate.reset();
    ASSERT_TRUE(advanceUntil([&] { return a.live->burst()->pendingSends() == 0; }));
    // Sixteen get through; the other four were dropped when they were made, not delayed.
    EXPECT_EQ(a.count(Method::candidate), before + TalkieLiveBurst::kMaxPendingSends);
}

TEST_F(PrivateTalkieLiveTest, ALockedPressIgnoresTheReleaseAndCancelIsFinish) {
    connectBurst();
    a.live->lock();
    EXPECT_TRUE(a.live->locked());
    const auto released = a.live->release();
    // Finished at once, because a locked press has nothing to do on release. The burst goes on.
    EXPECT_TRUE(released.isFinished());
    advance(milliseconds(50));
    EXPECT_TRUE(a.live->sending());
    // Cancel works despite the lock and sends the usual end, as a release would without it.
    const auto cancelled = a.live->cancel();
    ASSERT_TRUE(advanceUntil([&] { return cancelled.isFinished() && !a.live->busy(); }));
    EXPECT_EQ(a.count(Method::end), 1U);
    EXPECT_FALSE(a.live->locked());
}

TEST_F(PrivateTalkieLiveTest, AMicrophoneThatIsRefusedFailsThePress) {
    a.recorder->granted = false;
    const auto pressed = a.live->start(false);
    ASSERT_TRUE(advanceUntil([&] { return pressed.isFinished(); }));
    EXPECT_FALSE(pressed.value());
    EXPECT_EQ(a.lastError(), "Live microphone unavailable");
    // The failed press cleans up after itself, though its burst had begun before the microphone
    // was checked.
    ASSERT_TRUE(advanceUntil([&] { return !a.live->busy(); }));
    // No offer was sent, so B knows of no burst and needs no end.
    EXPECT_EQ(a.count(Method::offer), 0U);
    EXPECT_EQ(a.count(Method::end), 0U);  // nothing was described
}

// Turns of the loop until `done` holds; the runner's safety limit catches a hang.
template <typename Done>
QCoro::Task<void> until(TimerFactory& timers, Done done) {
    while (!done()) co_await sleep(timers, milliseconds(50));
}

// Two real peers on GStreamer in a namespace that holds only lo, ICE on
// 127.0.0.1, the test tone as microphone: a press plays on the other side,
// candidates go both ways, and the release ends both sides.
TEST(PrivateTalkieLiveWebRtcTest, APressPlaysLiveOnTheOtherSide) {
    // When the namespace can't be entered, the test returns here and checks nothing.
    if (!enterWebRtcNamespace()) return;
    // Real time from here on: the limits below are real seconds, not virtual ones.
    SystemTimerFactory timers;
    // One platform serves both sides. It and the timers are declared outside the inner block, so
    // they outlive both.
    auto sdk = std::make_shared<WebRtcLocalAudioSdk>(timers, WebRtcAdapterSettings{{"127.0.0.1"}, std::chrono::seconds(10)});
    {
        Side a(timers, 'A', sdk);
        Side b(timers, 'B', sdk);
        a.other = &b;
        b.other = &a;
        ASSERT_TRUE(a.lease);
        ASSERT_TRUE(b.lease);
        a.make();
        b.make();
        for (auto* side : {&a, &b}) side->live->synchronize();
        for (auto* side : {&a, &b}) side->live->setListening(true);
        runTask(until(timers, [&] { return a.live->canSpeak(); }), std::chrono::seconds(10));

        EXPECT_TRUE(runTask(awaitResult(a.live->start(false)), std::chrono::seconds(30)));
        runTask(until(timers, [&] { return a.live->connected() && b.live->connected(); }), std::chrono::seconds(30));
        std::int64_t heard = 0;
        runTask(
            [&]() -> QCoro::Task<void> {
                while (heard == 0) {
                    co_await sleep(timers, milliseconds(100));
                    // If the burst is already gone, waiting longer can't help: the loop leaves
                    // with zero and the check below fails at once instead of at the limit.
                    if (!b.live->burst()) co_return;
                    const auto read = co_await b.live->burst()->peer().receivedAudioBytes();
                    // The statistics may have nothing to report yet; the loop then asks again
                    // after 100 ms.
                    if (read) heard = read->bytes;
                }
            }(),
            std::chrono::seconds(30));
        EXPECT_GT(heard, 0);
        EXPECT_EQ(a.count(Method::offer), 1U);
        EXPECT_EQ(b.count(Method::answer), 1U);
        // Real peers decide how many candidates they gather, so only a lower bound can be checked.
        EXPECT_GE(a.count(Method::candidate), 1U);
        EXPECT_GE(b.count(Method::candidate), 1U);
        for (const auto& signal : a.sentOf(Method::candidate)) {
            // The spaces on both sides match the address as a whole field of the line.
            EXPECT_NE(signal.description()->find(" 127.0.0.1 "), std::string::npos) << *signal.description();
        }

        runTask(awaitResult(a.live->release()), std::chrono::seconds(30));
        // Waiting for canSpeak as well shows that B's next token arrived after the burst.
        runTask(until(timers, [&] { return !a.live->busy() && !b.live->busy() && a.live->canSpeak(); }),
                std::chrono::seconds(30));
        EXPECT_EQ(a.count(Method::end), 1U);
        EXPECT_EQ(b.count(Method::end), 0U);
        EXPECT_FALSE(a.live->lastError());
        EXPECT_FALSE(b.live->lastError());
        for (auto* side : {&a, &b}) {
            // The same order as in the scripted fixture's teardown, here in real time.
            runTask(awaitResult(side->live->close()), std::chrono::seconds(30));
            side->live.reset();
            side->lease.reset();
            runTask(side->microphone->onClose());
        }
        // Objects given to deleteLater are freed only when their events are delivered, and the
        // short loops above may leave some waiting. This clears them while both sides still exist.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // A second pass for what the destruction of the two sides put in the queue.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
}  // namespace ulvox::test
