// The mesh self-test run over a fake router on virtual time: rounds and the
// media they probe, direct and relayed passes, ignored replies, failures,
// identity changes, the 8-hour limit, and the transport service's port.
#include "ulvox_transport/mesh/mesh_self_test_session.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_protocol/encoding.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

// What one send call was given, kept so that a test can check it or build a matching reply from
// it.
struct SentProbe {
    int capabilities;
    SelfTestMedium medium;
    bool relay;
    std::uint32_t sequence;
    std::string token;
};

class FakeRouter : public MeshSelfTestRouter {
public:
    // The clock runs on the test's own timers, so advancing them moves the router's time and the
    // session's timers together.
    explicit FakeRouter(TimerFactory& timers) : m_clock(makeProtocolClock(timers)) {}

    QCoro::Task<bool> sendSelfTest(int capabilities, SelfTestMedium medium, bool relay, std::uint32_t sequence,
                                   std::string token, std::optional<MeshSelfTestEvent>) override {
        // The probe is recorded before the failure is thrown, so tests can count attempts that
        // failed.
        sent.push_back({capabilities, medium, relay, sequence, token});
        if (sendFailure) throw StateError("Router stopped");
        co_return sendAnswer;
    }
    QCoro::Task<bool> replyToSelfTest(MeshSelfTestEvent event, int capabilities) override {
        replies.emplace_back(event, capabilities);
        if (replyFailure) throw StateError("Router stopped");
        co_return true;
    }
    std::vector<std::string> directLinkIds(const std::string& peer) const override {
        // No peer is named as direct at first. A test names one to give it a direct link and
        // clears the name to take the link away.
        return peer == directPeer ? std::vector<std::string>{"link-1"} : std::vector<std::string>{};
    }
    ProtocolTime now() const override { return m_clock.now(); }
    std::string identityId() const override { return identity; }

    // Emitting the signal runs the session's handling at once, so tests can check an accepted
    // reply straight after. Answers to probes are tasks and need settle() first.
    void deliver(const MeshSelfTestEvent& event) { Q_EMIT selfTestEvent(event); }

    std::string identity = "self";
    std::string directPeer;
    // False means that the router sent nothing but did not fail, a case apart from sendFailure.
    bool sendAnswer = true;
    bool sendFailure = false;
    bool replyFailure = false;
    std::vector<SentProbe> sent;
    std::vector<std::pair<MeshSelfTestEvent, int>> replies;

private:
    ProtocolClock m_clock;
};

class MeshSelfTestSessionTest : public test::AsyncTest {
protected:
    std::unique_ptr<MeshSelfTestSession> open(int bits = 3) {
        capabilities = bits;
        // The session gets functions, not values, so a test can change capabilities or usability
        // in the middle of a run. In the capabilities, 2 stands for the local network alone and 3
        // for Bluetooth as well.
        auto session = std::make_unique<MeshSelfTestSession>(
            router, timers, [this] { return capabilities; }, [this] { return usable; });
        QObject::connect(session.get(), &MeshSelfTestSession::changed, [this] { ++changes; });
        return session;
    }

    // A reply from the peer to the last probe of that medium.
    MeshSelfTestEvent replyTo(SelfTestMedium medium, std::optional<SelfTestMedium> path, int hops = 1,
                              int probeHops = 1) const {
        const SentProbe* probe = nullptr;
        // The loop runs to the end so that the latest probe of the medium wins, since earlier
        // rounds may have sent others.
        for (const auto& sent : router.sent) {
            if (sent.medium == medium) probe = &sent;
        }
        EXPECT_NE(probe, nullptr);
        // Token and sequence are copied from the probe, because a reply is matched to a pending
        // probe by them. The one path argument fills both legs, so a test that wants them to
        // differ changes a field afterwards.
        return MeshSelfTestEvent{.origin = "peer",
                                 .token = probe->token,
                                 .sequence = probe->sequence,
                                 .hops = hops,
                                 .testHops = probe->relay ? 2 : 1,
                                 .capabilities = 3,
                                 .medium = medium,
                                 .reply = true,
                                 .testPath = path,
                                 .probeHops = probeHops,
                                 .probePath = path};
    }

    std::vector<SelfTestMedium> sentMedia() const {
        std::vector<SelfTestMedium> media;
        for (const auto& probe : router.sent) media.push_back(probe.medium);
        return media;
    }

    FakeRouter router{timers};
    int capabilities = 3;
    bool usable = true;
    int changes = 0;
};

TEST_F(MeshSelfTestSessionTest, StartSendsOneProbePerCapableMediumEveryThirtySeconds) {
    auto session = open(3);
    EXPECT_TRUE(MeshSelfTestPolicy::validToken(session->token()));
    run(session->start());
    ASSERT_EQ(router.sent.size(), 2u);
    EXPECT_EQ(sentMedia(), (std::vector{SelfTestMedium::bluetooth, SelfTestMedium::localNetwork}));
    for (const auto& probe : router.sent) {
        EXPECT_EQ(probe.sequence, 1u);
        EXPECT_EQ(probe.capabilities, 3);
        EXPECT_FALSE(probe.relay);
        EXPECT_EQ(probe.token, session->token());
    }
    EXPECT_EQ(session->pendingCount(), 2u);
    // A second start sends nothing and leaves the first round's probes pending.
    run(session->start());
    EXPECT_EQ(router.sent.size(), 2u) << "start runs once";

    advance(30s);
    ASSERT_EQ(router.sent.size(), 4u);
    EXPECT_EQ(router.sent[2].sequence, 2u);
    // Two new probes replace the two old ones. Without the expiry the count would be 4.
    EXPECT_EQ(session->pendingCount(), 2u) << "the first round's probes expired";
}

TEST_F(MeshSelfTestSessionTest, TickWithinThirtySecondsOfTheLastRoundOnlyAnnouncesAChange) {
    auto session = open(2);
    run(session->start());
    // The count is taken after the start, which may announce changes of its own.
    const int before = changes;
    advance(10s);
    run(session->tick());
    EXPECT_EQ(router.sent.size(), 1u);
    EXPECT_EQ(changes, before + 1);
}

TEST_F(MeshSelfTestSessionTest, LocalNetworkOnlyDeviceNeverPassesBluetooth) {
    auto session = open(2);
    run(session->start());
    EXPECT_EQ(sentMedia(), std::vector{SelfTestMedium::localNetwork});
    // No Bluetooth probe was sent, so the reply is built from the local network probe and then
    // relabelled. Its token and sequence are right and the medium alone has no pending probe.
    auto bluetooth = replyTo(SelfTestMedium::localNetwork, SelfTestMedium::bluetooth);
    bluetooth.medium = SelfTestMedium::bluetooth;
    router.deliver(bluetooth);
    EXPECT_FALSE(session->passed());
    EXPECT_FALSE(session->peerSeen()) << "a reply without a pending probe is ignored";
}

TEST_F(MeshSelfTestSessionTest, DirectReplyOverTheSameMediumPassesAndStopsTheRounds) {
    auto session = open(3);
    run(session->start());
    advance(1500ms);
    router.deliver(replyTo(SelfTestMedium::localNetwork, SelfTestMedium::localNetwork));
    ASSERT_TRUE(session->passed());
    const auto results = session->directResults();
    ASSERT_EQ(results.size(), 1u);
    const auto& result = results.at(SelfTestMedium::localNetwork);
    // The round trip runs from sending the probe to delivery of the reply, here the 1500ms
    // advanced in between.
    EXPECT_EQ(result.roundTrip, 1500ms);
    EXPECT_FALSE(result.relayed);
    EXPECT_EQ(result.capabilities, 3);
    EXPECT_TRUE(session->roundsStopped());
    EXPECT_EQ(session->peer(), std::optional<std::string>("peer"));
    advance(90s);
    // One medium passing is enough to stop the rounds: Bluetooth never answered, yet in 90s no
    // further probe goes out.
    EXPECT_EQ(router.sent.size(), 2u);
    EXPECT_FALSE(session->timedOut());
}

TEST_F(MeshSelfTestSessionTest, ReplyLegOverAnotherMediumDoesNotPass) {
    auto session = open(3);
    run(session->start());
    auto reply = replyTo(SelfTestMedium::bluetooth, SelfTestMedium::bluetooth);
    // The probe's leg stays on Bluetooth and just the reply's leg changes. The reply still shows
    // that the peer exists, but a direct pass needs both legs on the probed medium.
    reply.testPath = SelfTestMedium::localNetwork;
    router.deliver(reply);
    EXPECT_FALSE(session->passed());
    EXPECT_TRUE(session->peerSeen());
    EXPECT_FALSE(session->roundsStopped());
}

TEST_F(MeshSelfTestSessionTest, LateOrOverLongRepliesAreIgnored) {
    auto session = open(2);
    run(session->start());
    // Each variant below changes one field of this reply, so each refusal has a single cause: too
    // many hops back, too many hops out, or another token.
    const auto reply = replyTo(SelfTestMedium::localNetwork, SelfTestMedium::localNetwork);
    auto twoHops = reply;
    twoHops.hops = 2;
    router.deliver(twoHops);
    auto relayedProbe = reply;
    relayedProbe.probeHops = 2;
    router.deliver(relayedProbe);
    auto foreign = reply;
    foreign.token = MeshSelfTestSession::newToken();
    router.deliver(foreign);
    EXPECT_FALSE(session->peerSeen());

    advance(29999ms);
    EXPECT_EQ(router.sent.size(), 1u);
    advance(1ms);  // the reply lands with the next round, 30 s after its probe
    ASSERT_EQ(router.sent.size(), 2u);
    // The untouched reply answers sequence 1, which the round at 30s has just dropped. The one
    // probe pending is the new one, and it does not match.
    router.deliver(reply);
    EXPECT_FALSE(session->passed());
    EXPECT_EQ(session->pendingCount(), 1u) << "the first probe was dropped by the round";
    EXPECT_TRUE(session->timedOut());
}

TEST_F(MeshSelfTestSessionTest, RelayedReplyCountsOnlyOnceThePeerIsNoLongerDirect) {
    auto session = open(2);
    run(session->start());
    // The direct link does not hinder the direct pass. It matters further down, where a relayed
    // reply must not count while the peer can still be reached directly.
    router.directPeer = "peer";
    router.deliver(replyTo(SelfTestMedium::localNetwork, SelfTestMedium::localNetwork));
    ASSERT_TRUE(session->passed());

    // Relay mode starts now, but its first probe waits until 30s after the last round. It is then
    // a single probe of the mixed medium and not one per capability.
    run(session->tryRelay());
    ASSERT_EQ(router.sent.size(), 1u) << "the direct round was less than 30 s ago";
    advance(30s);
    ASSERT_EQ(router.sent.size(), 2u);
    EXPECT_EQ(router.sent[1].medium, SelfTestMedium::mixed);
    EXPECT_TRUE(router.sent[1].relay);

    router.deliver(replyTo(SelfTestMedium::mixed, SelfTestMedium::mixed, 2, 2));
    // The reply is well formed but refused because of the direct link. Rounds go on and the probe
    // stays pending, which lets the same reply be accepted once the link is gone.
    EXPECT_FALSE(session->relayResult());
    EXPECT_TRUE(session->stillDirect());
    EXPECT_FALSE(session->roundsStopped());

    router.directPeer.clear();
    router.deliver(replyTo(SelfTestMedium::mixed, SelfTestMedium::mixed, 2, 2));
    ASSERT_TRUE(session->relayResult());
    EXPECT_TRUE(session->relayResult()->relayed);
    EXPECT_TRUE(session->roundsStopped());

    // Leaving relay mode clears its pending probes but keeps the direct pass, so relaying can be
    // tried again without a new direct round.
    session->leaveRelay();
    EXPECT_FALSE(session->relayMode());
    EXPECT_EQ(session->pendingCount(), 0u);
    EXPECT_TRUE(session->passed());
}

TEST_F(MeshSelfTestSessionTest, RelayNeedsADirectPassFirst) {
    auto session = open(2);
    run(session->start());
    run(session->tryRelay());
    EXPECT_FALSE(session->relayMode());
}

TEST_F(MeshSelfTestSessionTest, ProbesOfThePeerAreAnsweredWithOwnCapabilities) {
    auto session = open(2);
    // The event is a probe, since reply is left unset. The session was not started and its token
    // differs, yet it answers and counts the peer as seen.
    router.deliver(MeshSelfTestEvent{.origin = "peer",
                                     .token = MeshSelfTestSession::newToken(),
                                     .sequence = 4,
                                     .medium = SelfTestMedium::localNetwork});
    settle();
    ASSERT_EQ(router.replies.size(), 1u);
    EXPECT_EQ(router.replies[0].first.sequence, 4u);
    // The answer carries this side's capabilities, 2, not anything taken from the probe.
    EXPECT_EQ(router.replies[0].second, 2);
    EXPECT_TRUE(session->peerSeen());
    EXPECT_FALSE(session->failed());

    // The reply runs as a task, so its exception cannot reach the code that delivered the event.
    // It shows up as the failed state instead.
    router.replyFailure = true;
    router.deliver(MeshSelfTestEvent{.origin = "peer",
                                     .token = MeshSelfTestSession::newToken(),
                                     .sequence = 5,
                                     .medium = SelfTestMedium::localNetwork});
    settle();
    EXPECT_TRUE(session->failed());

    run(session->start());
    router.deliver(replyTo(SelfTestMedium::localNetwork, SelfTestMedium::localNetwork));
    EXPECT_FALSE(session->failed()) << "an accepted reply clears the failure";
}

TEST_F(MeshSelfTestSessionTest, SendFailureDropsTheProbeAndSetsFailedUntilRestart) {
    auto session = open(3);
    router.sendFailure = true;
    run(session->start());
    EXPECT_TRUE(session->failed());
    // A probe that could not be sent must not stay pending, as no reply to it can come.
    EXPECT_EQ(session->pendingCount(), 0u);
    EXPECT_EQ(router.sent.size(), 2u) << "a failing medium does not stop the round";

    router.sendFailure = false;
    router.sendAnswer = false;
    advance(30s);
    EXPECT_EQ(session->pendingCount(), 0u) << "nothing sent: nothing pending";
    run(session->restart());
    EXPECT_FALSE(session->failed());
}

TEST_F(MeshSelfTestSessionTest, EventStreamFailureSetsFailed) {
    auto session = open();
    // The router can also report a failure by signal, with no send or reply under way.
    Q_EMIT router.selfTestStreamFailed(QStringLiteral("stream ended"));
    EXPECT_TRUE(session->failed());
}

TEST_F(MeshSelfTestSessionTest, UnusableRunDoesNothing) {
    auto session = open();
    usable = false;
    run(session->start());
    EXPECT_TRUE(router.sent.empty());
    // The probe carries the session's own token and is still not answered, because the run is not
    // usable. That does not close the run.
    router.deliver(MeshSelfTestEvent{.origin = "peer", .token = session->token(), .medium = SelfTestMedium::bluetooth});
    settle();
    EXPECT_TRUE(router.replies.empty());
    EXPECT_FALSE(session->isClosed());
}

TEST_F(MeshSelfTestSessionTest, RestartClearsTheDirectResultsAndStartsAgain) {
    auto session = open(2);
    run(session->start());
    router.deliver(replyTo(SelfTestMedium::localNetwork, SelfTestMedium::localNetwork));
    ASSERT_TRUE(session->passed());
    // Over 30s have passed since the last round, so the restart can send at once without waiting
    // for the timer.
    advance(40s);
    run(session->restart());
    EXPECT_FALSE(session->passed());
    EXPECT_FALSE(session->peerSeen());
    EXPECT_FALSE(session->roundsStopped());
    EXPECT_EQ(router.sent.size(), 2u);
    // The sequence goes on from 1 to 2 because a restart keeps counting. Only the results and the
    // peer are cleared.
    EXPECT_EQ(router.sent[1].sequence, 2u);
}

TEST_F(MeshSelfTestSessionTest, IdentityChangeMakesANewTokenAndStartsAtRoundOne) {
    auto session = open(2);
    run(session->start());
    advance(30s);
    ASSERT_EQ(router.sent.size(), 2u);
    EXPECT_EQ(router.sent[1].sequence, 2u);
    const auto oldToken = session->token();
    // The session is not told of the change; it finds the new identity when the next round is due.
    // The new token then keeps replies to earlier probes from matching, so the sequence can begin
    // at 1 again.
    router.identity = "self-rotated";
    advance(30s);
    ASSERT_EQ(router.sent.size(), 3u);
    EXPECT_EQ(router.sent[2].sequence, 1u);
    EXPECT_NE(router.sent[2].token, oldToken);
    EXPECT_EQ(router.sent[2].token, session->token());
}

TEST_F(MeshSelfTestSessionTest, RunExpiresEightHoursAfterItWasMade) {
    auto session = open(2);
    // The limit counts from construction, not from the start, and is reached at exactly eight
    // hours. Starting then closes the run before a probe is sent.
    advance(std::chrono::hours(8));
    run(session->start());
    EXPECT_TRUE(session->isClosed());
    EXPECT_TRUE(session->expired());
    EXPECT_TRUE(router.sent.empty());
}

TEST_F(MeshSelfTestSessionTest, CloseEndsEverything) {
    auto session = open(2);
    run(session->start());
    session->close();
    // Taken after the close, so that a change announced by closing itself does not count.
    const int before = changes;
    advance(60s);
    // The fake router still remembers the probe, so this reply matches what was sent. It is
    // ignored because the session no longer holds anything pending.
    router.deliver(replyTo(SelfTestMedium::localNetwork, SelfTestMedium::localNetwork));
    EXPECT_EQ(router.sent.size(), 1u);
    EXPECT_EQ(session->pendingCount(), 0u);
    EXPECT_FALSE(session->passed());
    EXPECT_EQ(changes, before);
}

TEST_F(MeshSelfTestSessionTest, InvalidTokenIsRefusedAtConstruction) {
    test::expectError<ArgumentError>(
        [&] {
            // The last argument supplies the token, which lets the test hand in one that the
            // constructor must refuse by throwing.
            MeshSelfTestSession session(
                router, timers, [] { return 2; }, [] { return true; },
                [] { return std::string("AAAAAAAAAAAAAAAAAAAAAB"); });
        },
        "Invalid test token");
}

TEST_F(MeshSelfTestSessionTest, PortAnswersCapabilitiesAndMakesRunsWithItsPredicate) {
    bool transportOpen = true;
    bool mayCommunicate = true;
    bool bluetoothAvailable = true;
    SelfTestPort port(
        router, timers, [&] { return transportOpen; }, [&] { return mayCommunicate; },
        [&]() -> QCoro::Task<bool> { co_return bluetoothAvailable; });
    // Until the first check has run, Bluetooth counts as missing, so the port reports the local
    // network alone.
    EXPECT_EQ(port.capabilities(), 2);
    run(port.selfTestBluetoothCheck());
    EXPECT_EQ(port.capabilities(), 3);

    bool visible = true;
    auto session = port.openSelfTest([&] { return visible; });
    run(session->start());
    EXPECT_EQ(sentMedia(), (std::vector{SelfTestMedium::bluetooth, SelfTestMedium::localNetwork}));

    // The port keeps the result of the last check, so the change takes effect after the check
    // below and not by itself.
    bluetoothAvailable = false;
    run(port.selfTestBluetoothCheck());
    advance(30s);
    ASSERT_EQ(router.sent.size(), 3u) << "the run reads the capabilities at every round";
    EXPECT_EQ(router.sent[2].capabilities, 2);

    // Each flag is turned off alone, with the other two on, to show that any one of them stops the
    // round. No time passes between turning one back on and the next off, so no probe slips in.
    for (bool* flag : {&transportOpen, &mayCommunicate, &visible}) {
        *flag = false;
        const auto before = router.sent.size();
        advance(30s);
        EXPECT_EQ(router.sent.size(), before);
        *flag = true;
    }

    // With no Bluetooth function given, the check completes and leaves the capabilities at 2.
    SelfTestPort withoutBluetooth(
        router, timers, [] { return true; }, [] { return true; });
    run(withoutBluetooth.selfTestBluetoothCheck());
    EXPECT_EQ(withoutBluetooth.capabilities(), 2);
}

}  // namespace
}  // namespace ulvox
