// Secure sessions over a real loopback WebSocket (127.0.0.1, ephemeral
// port) on real timers with short settings: connecting and talking, the
// close reasons of a closing peer, a silent peer and a handshake that never
// starts, a text message from an incompatible peer, and a peer whose
// identity texts nest deep enough to exhaust a recursive parser's stack.
#include "ulvox_transport/session/secure_session.h"

#include <QHostAddress>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>

#include "ulvox_async/signal_wait.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_transport/link/web_socket_frame_link.h"
#include "ulvox_transport/link/web_socket_limits.h"
#include "ulvox_transport/test_support/secure_session_test_support.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

// Tests the condition before the deadline, so one that already holds returns true without
// sleeping, and one that becomes true during the last 5 ms sleep still counts. A limit of zero
// gives exactly one test. The condition is taken by value because the coroutine needs its own copy
// across suspensions; timers is a reference and must outlive the task.
QCoro::Task<bool> pollUntil(TimerFactory& timers, std::function<bool()> condition, std::chrono::milliseconds limit) {
    const auto deadline = timers.now() + limit;
    while (!condition()) {
        if (timers.now() >= deadline) co_return false;
        co_await sleep(timers, 5ms);
    }
    co_return true;
}

class SecureSessionWebSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The handler is in place before the server listens. It runs again for a later connection,
        // so connectLinks() can reuse it to refill serverLink.
        acceptLimitedWebSockets(
            server, [this](QWebSocket* socket) { serverLink = std::make_unique<WebSocketFrameLink>(socket); });
        // Port 0 lets the system pick a free port; connectLinks() reads the choice back through
        // serverPort().
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        connectLinks();
    }

    // A fresh pair of links; the sessions over the previous pair go first.
    void connectLinks() {
        alice.reset();
        bob.reset();
        // Cleared so that the final assertion proves this connection produced a link, not an
        // earlier one.
        serverLink.reset();
        auto* socket = new QWebSocket();
        clientLink = std::make_unique<WebSocketFrameLink>(socket);
        // open() only starts connecting. The server side is accepted once the event loop runs,
        // inside the wait below, so the signal cannot fire before anything listens for it.
        socket->open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(server.serverPort())));
        auto accepted = test::runTask(nextEmission(&server, &QWebSocketServer::newConnection, timers, 5s));
        ASSERT_TRUE(accepted.has_value());
        ASSERT_TRUE(serverLink);
    }

    // The keep-alive timeout is four intervals long, so one late keep-alive does not end a healthy
    // session, yet a silent peer is noticed in well under a second.
    SecureSessionOptions shortSettings() {
        SecureSessionOptions options = SecureSessionOptions::lan(2s);
        options.pairingTimeout = 2s;
        options.keepAliveInterval = 100ms;
        options.keepAliveTimeout = 400ms;
        return options;
    }

    // The clock callback captures the fixture and the link is passed by reference, so a session
    // must be destroyed before either of them.
    std::unique_ptr<SecureSession> makeSession(const test::TestDevice& device, FrameLink& link, bool initiator,
                                               SecureSessionOptions options) {
        return std::make_unique<SecureSession>(timers, [this] { return clock.now(); }, link, device.device,
                                               initiator, device.privateProfile, device.discovery,
                                               device.publicProfile, std::move(options));
    }

    // Blocks the test until the condition holds or the limit passes, so lambdas may capture the
    // caller's locals by reference.
    bool waitUntil(std::function<bool()> condition, std::chrono::milliseconds limit = 5s) {
        return test::runTask(pollUntil(timers, std::move(condition), limit));
    }

    // Brings both sides from handshake to connected. It returns void because the ASSERT macros
    // require that.
    void connectBoth() {
        alice = makeSession(aliceDevice, *clientLink, true, shortSettings());
        bob = makeSession(bobDevice, *serverLink, false, shortSettings());
        // The logs attach before start() so that they see the sessions from the beginning.
        aliceLog = std::make_unique<test::SessionLog>(*alice);
        bobLog = std::make_unique<test::SessionLog>(*bob);
        test::runTask(alice->start());
        test::runTask(bob->start());
        // Both codes must exist before they are compared, since two empty optionals would also be
        // equal.
        ASSERT_TRUE(waitUntil([this] { return alice->readyCode() && bob->readyCode(); }));
        EXPECT_EQ(alice->readyCode(), bob->readyCode());
        test::runTask(alice->consent());
        test::runTask(bob->consent());
        ASSERT_TRUE(waitUntil([this] {
            return alice->state() == SessionState::connected && bob->state() == SessionState::connected;
        }));
    }

    // Members are destroyed in reverse order: logs, sessions, links, then the server, with the
    // timers last. The clock is also built from timers, which therefore has to come first.
    SystemTimerFactory timers;
    ProtocolClock clock = makeProtocolClock(timers);
    QWebSocketServer server{QStringLiteral("session-test"), QWebSocketServer::NonSecureMode};
    test::TestDevice aliceDevice{"Alice"};
    test::TestDevice bobDevice{"Bob"};
    std::unique_ptr<WebSocketFrameLink> clientLink;
    std::unique_ptr<WebSocketFrameLink> serverLink;
    std::unique_ptr<SecureSession> alice;
    std::unique_ptr<SecureSession> bob;
    std::unique_ptr<test::SessionLog> aliceLog;
    std::unique_ptr<test::SessionLog> bobLog;
};

TEST_F(SecureSessionWebSocketTest, ConnectsTalksAndCloses) {
    connectBoth();
    // Exactly the largest permitted packet, to exercise the upper bound.
    const Bytes large(SecureSession::kMaxPacketSize, 0x42);
    test::runTask(alice->send(toBytes("over the socket")));
    test::runTask(alice->send(large));
    test::runTask(bob->send(toBytes("and back")));
    ASSERT_TRUE(waitUntil([this] { return bobLog->packets.size() == 2 && aliceLog->packets.size() == 1; }));
    EXPECT_EQ(bobLog->packets[0], toBytes("over the socket"));
    EXPECT_EQ(bobLog->packets[1], large);
    EXPECT_EQ(aliceLog->packets[0], toBytes("and back"));

    // Keep-alive holds the session open through several silent periods.
    test::runTask(sleep(timers, 600ms));
    EXPECT_EQ(alice->state(), SessionState::connected);

    test::runTask(alice->close().wait({}));
    ASSERT_TRUE(waitUntil([this] { return bob->state() == SessionState::closed; }));
    // The side that closes and the side that is closed report different reasons.
    EXPECT_EQ(alice->closeReason(), "Disconnected");
    EXPECT_EQ(bob->closeReason(), "Connection closed");
}

TEST_F(SecureSessionWebSocketTest, SilentPeerStopsResponding) {
    connectBoth();
    // Bob's session goes; his socket stays open and answers nothing.
    bobLog.reset();
    // The log was built on the session, so it goes first.
    bob.reset();
    ASSERT_TRUE(waitUntil([this] { return alice->state() == SessionState::closed; }, 3s));
    EXPECT_EQ(alice->closeReason(), "Peer stopped responding");
}

TEST_F(SecureSessionWebSocketTest, HandshakeTimesOutWhenThePeerNeverStarts) {
    auto options = shortSettings();
    // Shorter than the 400 ms keep-alive timeout and the 2 s pairing timeout. No session is made
    // for Bob, so nothing answers the handshake.
    options.handshakeTimeout = 300ms;
    alice = makeSession(aliceDevice, *clientLink, true, options);
    test::runTask(alice->start());
    ASSERT_TRUE(waitUntil([this] { return alice->state() == SessionState::closed; }));
    EXPECT_EQ(alice->closeReason(), "Handshake timed out");
}

TEST_F(SecureSessionWebSocketTest, TextFromThePeerNeedsAnUpdate) {
    alice = makeSession(aliceDevice, *clientLink, true, shortSettings());
    test::runTask(alice->start());
    // Written straight to the socket as a text message, so the server side needs no session.
    serverLink->socket()->sendTextMessage(QStringLiteral("{\"type\":\"commit\",\"version\":3}"));
    ASSERT_TRUE(waitUntil([this] { return alice->state() == SessionState::closed; }));
    EXPECT_EQ(alice->closeReason(), "Update required: incompatible protocol");
}

TEST_F(SecureSessionWebSocketTest, IdentityTextsNestedDeepCloseTheSessionAndNothingElse) {
    // 28000 levels: 56 KB of brackets, within one record, and several times
    // what once overflowed the stack of a debug build.
    const std::string nested = std::string(28'000, '[') + std::string(28'000, ']');
    // One field is replaced per pass while the other keeps its normal value, so each is tested
    // alone.
    for (const char* text : {"profile", "discovery"}) {
        SCOPED_TRACE(text);
        connectLinks();
        // A new log per pass keeps a refusal of the profile from satisfying the check for
        // discovery.
        test::RefusalLog refusals;
        alice = makeSession(aliceDevice, *clientLink, true, shortSettings());
        // Takes Bob's place and follows the normal steps up to the identity exchange, so that the
        // altered message is the first thing out of order.
        test::ScriptedPeer peer(*serverLink, bobDevice, false);
        test::runTask(alice->start());
        peer.start();
        ASSERT_TRUE(waitUntil([&] { return peer.complete; }));
        peer.sendPolicy();
        ASSERT_TRUE(waitUntil([this] { return alice->readyCode().has_value(); }));
        test::runTask(alice->consent());
        peer.sendApproved();
        ASSERT_TRUE(waitUntil([&] { return peer.receivedKind("identity"); }));

        // Starts from a regular identity message tied to this handshake's transcript, then swaps
        // in the nested text.
        auto identity = peer.identityMessage(peer.transcript());
        identity.set(text, nested);
        peer.sendContent(identity);
        ASSERT_TRUE(waitUntil([this] { return alice->state() == SessionState::closed; }));
        EXPECT_EQ(alice->closeReason(), "Invalid or unavailable connection");
        // The close reason is generic; the refusal log shows that JSON parsing was the cause.
        EXPECT_TRUE(refusals.contains("Invalid JSON")) << ::testing::PrintToString(refusals.refusals);
        // The scripted peer listens on the server's link: that goes first.
        alice.reset();
        serverLink.reset();
    }
}

}  // namespace
}  // namespace ulvox
