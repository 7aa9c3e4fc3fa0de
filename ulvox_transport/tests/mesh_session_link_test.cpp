// Two mesh routers whose link is a real secure session over a loopback
// WebSocket (127.0.0.1, ephemeral port, real timers): a frame crosses it,
// is delivered, and its receipt comes back over the same session.
#include "ulvox_transport/mesh/mesh_router.h"

#include <QHostAddress>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>

#include "ulvox_async/signal_wait.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_transport/link/web_socket_frame_link.h"
#include "ulvox_transport/link/web_socket_limits.h"
#include "ulvox_transport/mesh/mesh_transit_queue.h"
#include "ulvox_transport/test_support/in_memory_mesh_store.h"
#include "ulvox_transport/test_support/secure_session_test_support.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

// Tests the condition before the deadline, so a condition that already holds succeeds even with a
// limit of zero. Between tests it sleeps 5 ms of real time, which lets the event loop move the
// sockets and timers the condition depends on. The condition is taken by value because the
// coroutine outlives the call expression; timers is a reference and must outlive the task.
QCoro::Task<bool> meshSessionPollUntil(TimerFactory& timers, std::function<bool()> condition,
                                       std::chrono::milliseconds limit) {
    const auto deadline = timers.now() + limit;
    while (!condition()) {
        if (timers.now() >= deadline) co_return false;
        co_await sleep(timers, 5ms);
    }
    co_return true;
}

// One side: a session, the router on top of it, and what reached its owner.
struct MeshSessionSide {
    // Declared before the router so that it is destroyed after it: the writers given to the router
    // hold a bare pointer to this session.
    std::unique_ptr<SecureSession> session;
    std::unique_ptr<MeshRouter> router;
    std::vector<Bytes> delivered;
    std::vector<std::string> errors;
    // Owns the tasks that hand received packets to the router, so that tear-down can cancel them
    // and wait for their end.
    TaskOwner receiving;
};

// SetUp joins two frame links over one WebSocket connection. A test then takes each side through
// open, the session's start and consent, attach and finally link. The order matters, because
// attach connects to an existing session and link needs the router that attach creates.
class MeshSessionLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Registered before the server listens, so the handler is in place for the first
        // connection and can fill serverLink.
        acceptLimitedWebSockets(
            server, [this](QWebSocket* socket) { serverLink = std::make_unique<WebSocketFrameLink>(socket); });
        // Port 0 lets the system pick a free port, which is why the URL below asks the server for
        // its number.
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        auto* socket = new QWebSocket();
        clientLink = std::make_unique<WebSocketFrameLink>(socket);
        socket->open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(server.serverPort())));
        // Running this wait also runs the event loop, without which the connection could not be
        // made. The signal cannot have fired earlier, since the loop has not run since the socket
        // was told to open.
        auto accepted = test::runTask(nextEmission(&server, &QWebSocketServer::newConnection, timers, 5s));
        ASSERT_TRUE(accepted.has_value());
        ASSERT_TRUE(serverLink);
    }
    void TearDown() override {
        for (auto* side : {&alice, &bob}) {
            // A test that stopped early may have no router. Where there is one, it is disposed
            // before the receiving tasks that use it are cancelled and closed.
            if (side->router) test::runTask(side->router->dispose());
            side->receiving.cancel();
            test::runTask(side->receiving.close());
        }
    }

    // Only builds the session; the test starts it. One side must be the initiator and the other
    // not.
    void open(MeshSessionSide& side, const test::TestDevice& device, FrameLink& link, bool initiator) {
        SecureSessionOptions options = SecureSessionOptions::lan(2s);
        side.session = std::make_unique<SecureSession>(timers, [this] { return clock.now(); }, link, device.device,
                                                       initiator, device.privateProfile, device.discovery,
                                                       device.publicProfile, std::move(options));
    }
    void attach(MeshSessionSide& side, const test::TestDevice& device) {
        MeshRouterStores stores;
        stores.queue = std::make_shared<test::InMemoryMeshStore>();
        MeshRouterCallbacks callbacks;
        callbacks.now = [this] { return clock.now(); };
        // Keeps a reference to the side, which is sound because both sides are members of the
        // fixture and not locals.
        callbacks.onData = [&side](MeshPeer, Bytes data) -> QCoro::Task<void> {
            side.delivered.push_back(std::move(data));
            co_return;
        };
        side.router = std::make_unique<MeshRouter>(device.device, stores, std::move(callbacks), timers);
        test::runTask(side.router->start());
        // Every frame the session hands over goes to the router, in order.
        QObject::connect(side.session.get(), &SecureSession::packetReceived, [&side](const Bytes& packet) {
            // The packet is copied into the lambda because the signal's reference need not last
            // until the task runs.
            side.receiving.start(
                [&side, packet]() -> QCoro::Task<void> {
                    try {
                        auto handled = side.router->receive("lan:peer", packet);
                        co_await handled;
                    } catch (const std::exception& error) {
                        // An error in this background task would not reach the test by itself, so
                        // its text is kept and the test checks that there is none.
                        side.errors.emplace_back(error.what());
                    }
                },
                "mesh over session");
        });
    }
    // Once both sides take what their session hands over: a side's link
    // announces its router at once, and a frame that reaches a session
    // nobody listens to yet is gone.
    void link(MeshSessionSide& side) {
        // Both writers lead to the same session and differ only in whether a priority is passed
        // on. The link name must match the one attach gives to receive.
        MeshLinkWriters writers;
        auto* session = side.session.get();
        writers.plain = [session](Bytes bytes) { return session->send(std::move(bytes)); };
        writers.prioritized = [session](Bytes bytes, TransmissionPriority priority) {
            return session->send(std::move(bytes), priority);
        };
        test::runTask(side.router->addLink("lan:peer", writers));
    }
    bool waitUntil(std::function<bool()> condition, std::chrono::milliseconds limit = 5s) {
        return test::runTask(meshSessionPollUntil(timers, std::move(condition), limit));
    }

    // Comes first because the clock is made from it and the sessions refer to it; members are
    // built in this order and destroyed in reverse.
    SystemTimerFactory timers;
    ProtocolClock clock = makeProtocolClock(timers);
    QWebSocketServer server{QStringLiteral("mesh-session-test"), QWebSocketServer::NonSecureMode};
    test::TestDevice aliceDevice{"Alice"};
    test::TestDevice bobDevice{"Bob"};
    // The links stand before the two sides, so a session is destroyed before the link it was given
    // by reference.
    std::unique_ptr<WebSocketFrameLink> clientLink;
    std::unique_ptr<WebSocketFrameLink> serverLink;
    MeshSessionSide alice;
    MeshSessionSide bob;
};

TEST_F(MeshSessionLinkTest, TwoRoutersOverASecureSessionDeliverAndAcknowledge) {
    open(alice, aliceDevice, *clientLink, true);
    open(bob, bobDevice, *serverLink, false);
    test::runTask(alice.session->start());
    test::runTask(bob.session->start());
    // Consent follows only when both sides have a code, as a session that is not ready refuses it.
    ASSERT_TRUE(waitUntil([this] { return alice.session->readyCode() && bob.session->readyCode(); }));
    test::runTask(alice.session->consent());
    test::runTask(bob.session->consent());
    ASSERT_TRUE(waitUntil([this] {
        return alice.session->state() == SessionState::connected && bob.session->state() == SessionState::connected;
    }));
    attach(alice, aliceDevice);
    attach(bob, bobDevice);
    link(alice);
    link(bob);
    // Each side's announcement crossed the session.
    ASSERT_TRUE(waitUntil([this] {
        return alice.router->hasRoute(bobDevice.device->id()) && bob.router->hasRoute(aliceDevice.device->id());
    }));

    MeshSendOptions options;
    options.waitForReceipt = true;
    options.receiptTimeout = 5s;
    // Returns only when Bob's receipt is back, so the delivery can be checked at once without
    // polling.
    test::runTask(alice.router->send(bobDevice.device->id(), toBytes("over a secure session"), nullptr, options));
    ASSERT_EQ(bob.delivered.size(), 1u);
    EXPECT_EQ(bob.delivered.front(), toBytes("over a secure session"));
    // The receipt has taken the frame out of the sender's queue.
    EXPECT_EQ(alice.router->queue().size(), 0u);
    EXPECT_TRUE(alice.errors.empty());
    EXPECT_TRUE(bob.errors.empty());
}

}  // namespace
}  // namespace ulvox
