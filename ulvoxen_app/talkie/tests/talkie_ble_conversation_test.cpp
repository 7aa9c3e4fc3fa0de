// The live Bluetooth talkie conversation over a scripted port on virtual
// time: the bound of sends in flight, port refusals, what transmit accepts,
// the expiry of turns and what hearing off withdraws. The exchange between
// two devices on the Bluetooth air is the bed's (bed/tests/).
#include "ulvoxen_app/talkie/live/talkie_ble_conversation.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/transport_service/feature/feature_stream.h"

namespace ulvox {
namespace {

using std::chrono::milliseconds;
using Method = TalkieBleMethod;

// Plays the transport for one conversation. Signals published on `incoming` reach the
// conversation, and what it sends lands in `sent`. The flags `current`, `hold` and `failing` can
// be changed mid-test and act on the next call.
class ScriptedBlePort {
public:
    explicit ScriptedBlePort(bool authority) : m_authority(authority) {}

    // The returned closures capture `this`, so this object must outlive the conversation that
    // holds the port. The fixture declares `port` before `conversation` for that reason.
    transport::TalkieBlePort port() {
        transport::TalkieBlePort port;
        port.authority = m_authority;
        port.signals.listen = [this](std::function<void(const TalkieBleSignal&)> onSignal,
                                     std::function<void()> onDone) {
            return incoming.listen(std::move(onSignal), std::move(onDone));
        };
        port.send = [this](TalkieBleSignal signal, std::chrono::microseconds lifetime, std::function<bool()> wanted) {
            return send(std::move(signal), lifetime, wanted);
        };
        port.current = [this] { return current; };
        return port;
    }

    std::vector<Method> methods() const {
        std::vector<Method> all;
        for (const auto& signal : sent) all.push_back(signal.method());
        return all;
    }

    void releaseHeld() {
        // The list is emptied before the first completion. A continuation that sends again while
        // `hold` is set then adds to the fresh list, not to the one being walked.
        for (auto& pending : std::exchange(held, {})) pending.complete();
    }

    transport::FeatureBroadcast<TalkieBleSignal> incoming;
    bool current = true;
    bool hold = false;
    // Checked by method, so a test can fail a grant and still let the cancel that follows go out.
    std::set<Method> failing;
    std::vector<TalkieBleSignal> sent;
    std::vector<SharedResult<void>> held;

private:
    QCoro::Task<void> send(TalkieBleSignal signal, std::chrono::microseconds, std::function<bool()> wanted) {
        // A send that is no longer wanted leaves no entry in `sent`, unlike one that fails below.
        if (!wanted()) throw StateError("Not wanted");
        // Recorded before the failure check, so methods() shows refused attempts too: a failed
        // grant followed by a cancel reads as {grant, cancel}.
        sent.push_back(signal);
        if (failing.contains(signal.method())) throw StateError("Link lost");
        if (hold) {
            SharedResult<void> pending;
            // The list and this coroutine hold copies of one shared result, so releaseHeld()
            // completing the listed copy resumes the await below.
            held.push_back(pending);
            co_await pending;
        }
    }

    bool m_authority;
};

// Records the method of each signal handed over as audio, so a heard turn that starts and ends
// shows up as {grant, cancel}.
class ScriptedHost final : public TalkieBleConversationHost {
public:
    bool mayListen() const override { return listenable; }
    bool playbackIdle() const override { return true; }
    void conversationChanged() override {}
    void conversationAudio(const TalkieBleSignal& signal) override { audio.push_back(signal.method()); }

    bool listenable = true;
    std::vector<Method> audio;
};

TalkieBleSignal turnOf(Method method, const std::string& listener, const std::string& burst) {
    TalkieBleSignalFields fields;
    fields.listener = listener;
    fields.burst = burst;
    return TalkieBleSignal(method, std::move(fields));
}

TalkieBleSignal listenOf(const std::string& listener) {
    TalkieBleSignalFields fields;
    fields.listener = listener;
    return TalkieBleSignal(Method::listen, std::move(fields));
}

TalkieBleSignal finishOf(const TalkieBleSpeaker& speaker) {
    TalkieBleSignalFields fields;
    fields.listener = speaker.listener;
    fields.burst = speaker.burst;
    // Follows the single packet that audioOf() sends as sequence 0.
    fields.sequence = 1;
    fields.samples = 320;
    fields.lookahead48k = 0;
    fields.digest = Bytes(32, 3);
    return TalkieBleSignal(Method::finish, std::move(fields));
}

TalkieBleSignal audioOf(const TalkieBleSpeaker& speaker) {
    TalkieBleSignalFields fields;
    fields.listener = speaker.listener;
    fields.burst = speaker.burst;
    fields.sequence = 0;
    fields.packets = {Bytes(10, 1)};
    return TalkieBleSignal(Method::audio, std::move(fields));
}

class TalkieBleConversationTest : public test::AsyncTest {
protected:
    void TearDown() override {
        if (conversation) {
            // Holding stops before the release. Otherwise a send made while closing would be
            // parked after releaseHeld() had run, with nothing left to complete it.
            port->hold = false;
            port->releaseHeld();
            const auto closing = conversation->close();
            run(test::awaitResult(closing));
            // Destroyed while the port, host and timers it refers to still exist, and before the
            // base class tears down.
            conversation.reset();
        }
        AsyncTest::TearDown();
    }

    // This device "local", listening with a published token, and the peer's
    // token known.
    void open(bool authority) {
        port = std::make_unique<ScriptedBlePort>(authority);
        conversation = std::make_unique<TalkieBleConversation>(
            port->port(), "local", "peer", [this] { return now(); }, timers, host);
        conversation->setListening(true);
        // The peer's listen signal is what makes remoteReady() true; without it this side has no
        // token to address.
        port->incoming.publish(listenOf(kPeerToken));
        settle();
        ASSERT_TRUE(conversation->remoteReady());
        ASSERT_TRUE(conversation->listenerToken());
        // Pins the opening traffic exactly, then clears it, so each test counts its sends from
        // zero.
        ASSERT_EQ(port->methods(), (std::vector<Method>{Method::probe, Method::listen}));
        port->sent.clear();
    }

    std::chrono::microseconds now() const { return std::chrono::microseconds(timers.now()); }

    // Lets queued work run, then reads the result. A failed result rethrows from value(), so tests
    // that expect an error check isFailed() themselves instead.
    template <typename T>
    T outcome(const SharedResult<T>& result) {
        settle();
        EXPECT_TRUE(result.isFinished());
        return result.value();
    }

    // Works after open(true), where this device grants its own request. With open(false) the
    // request would wait for the peer's answer.
    TalkieBleSpeaker grantedTurn() {
        const auto asked = conversation->request([] { return true; });
        EXPECT_EQ(outcome(asked), TalkieBleStart::granted);
        // Falls back to an empty speaker, so a missing turn shows up as a failed expectation and
        // not as a read of an empty optional.
        return conversation->speaker().value_or(TalkieBleSpeaker{});
    }

    static constexpr const char* kPeerToken = "PeerTokenPeerTokenPeerTo";
    ScriptedHost host;
    std::unique_ptr<ScriptedBlePort> port;
    std::unique_ptr<TalkieBleConversation> conversation;
};

// The bound is 16 sends in flight: 1 own grant + 15 busy answers = 16. The next request from the
// peer would need a 17th send, so its busy answer is dropped, not queued.
TEST_F(TalkieBleConversationTest, TheSeventeenthControlSendReportsFalseAndSendsNothing) {
    // A failed ASSERT inside open() returns from open() alone; this wrapper stops the test as
    // well, before it dereferences a token that is not there.
    ASSERT_NO_FATAL_FAILURE(open(true));
    const auto own = *conversation->listenerToken();
    port->hold = true;
    // The own grant and fifteen refused requests stay in flight.
    const auto asked = conversation->request([] { return true; });
    // Each request carries a fresh burst, so each is a separate turn that draws its own busy
    // answer while the own turn holds the floor.
    for (int i = 0; i < 15; ++i) port->incoming.publish(turnOf(Method::request, own, newToken()));
    settle();
    EXPECT_EQ(conversation->pendingSends(), 16U);
    EXPECT_EQ(port->sent.size(), 16U);
    port->incoming.publish(turnOf(Method::request, own, newToken()));
    settle();
    EXPECT_EQ(port->sent.size(), 16U);
    EXPECT_EQ(port->sent.back().method(), Method::busy);
    port->hold = false;
    port->releaseHeld();
    // Read after the release because the grant is itself one of the held sends, and the request's
    // outcome depends on that send.
    EXPECT_EQ(outcome(asked), TalkieBleStart::granted);
    EXPECT_EQ(conversation->pendingSends(), 0U);
}

TEST_F(TalkieBleConversationTest, AGrantThePortRefusesEndsTheOwnRequestUnavailableWithACancel) {
    ASSERT_NO_FATAL_FAILURE(open(true));
    port->failing = {Method::grant};
    const auto asked = conversation->request([] { return true; });
    EXPECT_EQ(outcome(asked), TalkieBleStart::unavailable);
    // The grant appears although it failed, and the cancel tells the peer that the burst is over.
    EXPECT_EQ(port->methods(), (std::vector<Method>{Method::grant, Method::cancel}));
    EXPECT_FALSE(conversation->sending());
    // The refused burst left the floor free for the next press.
    port->failing.clear();
    port->sent.clear();
    EXPECT_EQ(outcome(conversation->request([] { return true; })), TalkieBleStart::granted);
}

// Here the peer asks and this device, as authority, answers. The host has already been handed the
// grant when the send fails, so it must also get a cancel to end what it started hearing.
TEST_F(TalkieBleConversationTest, AContactsGrantThePortRefusesEndsTheHeardTurn) {
    ASSERT_NO_FATAL_FAILURE(open(true));
    const auto own = *conversation->listenerToken();
    port->failing = {Method::grant};
    port->incoming.publish(turnOf(Method::request, own, newToken()));
    settle();
    EXPECT_EQ(port->methods().front(), Method::grant);
    EXPECT_FALSE(conversation->receiving());
    EXPECT_EQ(host.audio, (std::vector<Method>{Method::grant, Method::cancel}));
}

TEST_F(TalkieBleConversationTest, TransmitTakesOnlyTheOwnTurnsAudioOneAtATime) {
    ASSERT_NO_FATAL_FAILURE(open(false));
    // Not speaking: nothing goes out.
    const TalkieBleSpeaker stranger{newToken(), kPeerToken};
    EXPECT_FALSE(outcome(conversation->transmit(audioOf(stranger), milliseconds(600))));

    const auto asked = conversation->request([] { return true; });
    settle();
    ASSERT_EQ(port->sent.back().method(), Method::request);
    // The grant must carry the burst of the request just sent; that is how the answer is matched
    // to the waiting press.
    port->incoming.publish(turnOf(Method::grant, kPeerToken, *port->sent.back().burst()));
    EXPECT_EQ(outcome(asked), TalkieBleStart::granted);
    const auto speaker = *conversation->speaker();
    port->sent.clear();

    struct Case {
        const char* name;
        TalkieBleSignal signal;
    };
    const std::vector<Case> refused = {
        {"another burst", audioOf(stranger)},
        {"a control signal", turnOf(Method::cancel, speaker.listener, speaker.burst)},
    };
    for (const auto& item : refused) {
        EXPECT_FALSE(outcome(conversation->transmit(item.signal, milliseconds(600)))) << item.name;
    }
    EXPECT_TRUE(port->sent.empty());

    port->hold = true;
    const auto first = conversation->transmit(audioOf(speaker), milliseconds(600));
    const auto second = conversation->transmit(audioOf(speaker), milliseconds(600));
    // Checked without settling: the second packet is refused during the call itself, because the
    // first is still in flight. It is not queued, so one signal in all reaches the port.
    ASSERT_TRUE(second.isFinished());
    EXPECT_FALSE(second.value());
    port->hold = false;
    port->releaseHeld();
    EXPECT_TRUE(outcome(first));
    EXPECT_EQ(port->sent.size(), 1U);

    // A finish the port fails still ends the turn; the error reaches the
    // caller.
    port->failing = {Method::finish};
    const auto finished = conversation->transmit(finishOf(speaker), milliseconds(600));
    settle();
    ASSERT_TRUE(finished.isFailed());
    test::expectError<StateError>([&] { finished.value(); }, "Link lost");
    EXPECT_FALSE(conversation->sending());
    EXPECT_FALSE(conversation->speaker());
}

// The turn is still open at 10,563 ms and ends at 10,563 + 1 = 10,564 ms. The same length holds
// for a turn spoken here and for one heard from the peer.
TEST_F(TalkieBleConversationTest, TurnsEndAtTheirExpiry) {
    ASSERT_NO_FATAL_FAILURE(open(true));
    const auto speaker = grantedTurn();
    port->sent.clear();
    advance(milliseconds(10'563));
    EXPECT_TRUE(conversation->sending());
    advance(milliseconds(1));
    settle();
    EXPECT_FALSE(conversation->sending());
    ASSERT_EQ(port->methods(), std::vector<Method>{Method::cancel});
    // The cancel names the expired burst, so the peer can tell which turn ended.
    EXPECT_EQ(port->sent[0].burst(), speaker.burst);

    // The contact's turn, heard by the authority, ends at its grant's expiry.
    const auto own = *conversation->listenerToken();
    port->incoming.publish(turnOf(Method::request, own, newToken()));
    settle();
    ASSERT_TRUE(conversation->receiving());
    advance(milliseconds(10'564));
    settle();
    EXPECT_FALSE(conversation->receiving());
    EXPECT_EQ(host.audio, (std::vector<Method>{Method::grant, Method::cancel}));
}

// Two cases. With no turn heard, the published token is withdrawn. During a heard turn the token
// is already used up, so the withdraw names the listener of that turn.
TEST_F(TalkieBleConversationTest, HearingOffWithdrawsTheTokenOrTheHeardTurnsAndEndsIt) {
    ASSERT_NO_FATAL_FAILURE(open(false));
    const auto own = *conversation->listenerToken();
    conversation->setListening(false);
    settle();
    ASSERT_EQ(port->methods(), std::vector<Method>{Method::withdraw});
    EXPECT_EQ(port->sent[0].listener(), own);
    EXPECT_FALSE(conversation->listenerToken());

    conversation->setListening(true);
    settle();
    const auto fresh = *conversation->listenerToken();
    // Listening again publishes a new token; the withdrawn one is not reused.
    EXPECT_NE(fresh, own);
    const auto burst = newToken();
    // On the side without authority, the peer's grant alone opens a heard turn; no request
    // precedes it here.
    port->incoming.publish(turnOf(Method::grant, fresh, burst));
    settle();
    ASSERT_TRUE(conversation->receiving());
    EXPECT_FALSE(conversation->listenerToken());
    port->sent.clear();
    conversation->setListening(false);
    settle();
    // The heard turn spent the token; its listener is withdrawn instead.
    ASSERT_EQ(port->methods(), std::vector<Method>{Method::withdraw});
    EXPECT_EQ(port->sent[0].listener(), fresh);
    EXPECT_FALSE(conversation->receiving());
    EXPECT_EQ(host.audio, (std::vector<Method>{Method::grant, Method::cancel}));
}

// The release, busy and request fail by method, even where the burst matches; the cancel and the
// audio fail by burst. None of them may end the turn, reach the host or draw an answer.
TEST_F(TalkieBleConversationTest, ReceivedSignalsForOtherTurnsOrAReleaseChangeNothing) {
    ASSERT_NO_FATAL_FAILURE(open(false));
    const auto own = *conversation->listenerToken();
    const auto burst = newToken();
    port->incoming.publish(turnOf(Method::grant, own, burst));
    settle();
    ASSERT_TRUE(conversation->receiving());
    const std::vector<TalkieBleSignal> ignored = {
        turnOf(Method::release, own, burst),        turnOf(Method::cancel, own, newToken()),
        turnOf(Method::busy, own, burst),           turnOf(Method::request, own, newToken()),
        audioOf(TalkieBleSpeaker{newToken(), own}),
    };
    for (const auto& signal : ignored) port->incoming.publish(signal);
    settle();
    EXPECT_TRUE(conversation->receiving());
    EXPECT_EQ(host.audio, std::vector<Method>{Method::grant});
    EXPECT_TRUE(port->sent.empty());
    // The matching cancel ends it.
    port->incoming.publish(turnOf(Method::cancel, own, burst));
    // No settle in between: a matching cancel takes effect while it is being published.
    EXPECT_FALSE(conversation->receiving());
    EXPECT_EQ(host.audio, (std::vector<Method>{Method::grant, Method::cancel}));
}

TEST_F(TalkieBleConversationTest, ABusyAnswerEndsTheRequestAndAStalePortMakesEverythingInert) {
    ASSERT_NO_FATAL_FAILURE(open(false));
    const auto asked = conversation->request([] { return true; });
    settle();
    ASSERT_EQ(port->methods(), std::vector<Method>{Method::request});
    // Carries the burst of the pending request, which it ends as busy.
    port->incoming.publish(turnOf(Method::busy, kPeerToken, *port->sent[0].burst()));
    EXPECT_EQ(outcome(asked), TalkieBleStart::busy);

    // From here on requests end as withdrawn, incoming grants are ignored, and switching listening
    // off sends no withdraw, although the token is still held.
    port->current = false;
    port->sent.clear();
    EXPECT_FALSE(conversation->current());
    EXPECT_EQ(outcome(conversation->request([] { return true; })), TalkieBleStart::withdrawn);
    port->incoming.publish(turnOf(Method::grant, *conversation->listenerToken(), newToken()));
    conversation->setListening(false);
    settle();
    EXPECT_FALSE(conversation->receiving());
    EXPECT_TRUE(port->sent.empty());
}

}  // namespace
}  // namespace ulvox
