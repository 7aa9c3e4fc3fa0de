// Frame links: the in-memory pair (order, asynchrony, texts, close in both
// directions, test hooks) and the WebSocket link over loopback.
#include "ulvox_transport/link/in_memory_frame_link.h"
#include "ulvox_transport/link/web_socket_frame_link.h"

#include <memory>
#include <string>
#include <vector>

#include <QHostAddress>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>

#include "ulvox_async/signal_wait.h"
#include "ulvox_async/timeouts.h"
#include "test_support/async_test.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

// Collects what a link end receives.
struct Inbox {
    explicit Inbox(FrameLink& link) {
        QObject::connect(&link, &FrameLink::received, [this](const FrameLinkItem& item) { items.push_back(item); });
        QObject::connect(&link, &FrameLink::ended, [this] { ++endings; });
    }
    std::vector<FrameLinkItem> items;
    int endings = 0;
};

FrameLinkItem frame(std::string_view text) { return FrameLinkItem(toBytes(text)); }

class InMemoryFrameLinkTest : public test::AsyncTest {
protected:
    InMemoryFrameLinkTest() : ends(InMemoryFrameLink::createPair()), a(*ends.first), b(*ends.second) {}

    void write(FrameLink& link, std::string_view text) { run(link.write(toBytes(text))); }

    std::pair<std::unique_ptr<InMemoryFrameLink>, std::unique_ptr<InMemoryFrameLink>> ends;
    Inbox a;
    Inbox b;
};

TEST_F(InMemoryFrameLinkTest, FramesArriveInOrderFromTheEventLoop) {
    EXPECT_TRUE(ends.first->isReady());
    run(ends.first->ready());
    write(*ends.first, "one");
    write(*ends.first, "two");
    ends.first->writeText("hello");
    write(*ends.second, "back");
    EXPECT_TRUE(b.items.empty());  // nothing arrives inside write()
    settle();
    EXPECT_EQ(b.items, (std::vector<FrameLinkItem>{frame("one"), frame("two"), FrameLinkItem(std::string("hello"))}));
    EXPECT_EQ(a.items, (std::vector<FrameLinkItem>{frame("back")}));
}

TEST_F(InMemoryFrameLinkTest, CloseEndsBothStreamsAfterTheFramesOnTheirWay) {
    write(*ends.first, "last");
    run(ends.first->close());
    run(ends.first->close());
    test::expectTaskError<StateError>(ends.first->write(toBytes("late")), "Frame link closed");
    settle();
    EXPECT_EQ(b.items, (std::vector<FrameLinkItem>{frame("last")}));
    EXPECT_EQ(a.endings, 1);
    EXPECT_EQ(b.endings, 1);
    EXPECT_TRUE(ends.second->hasEnded());
    EXPECT_FALSE(ends.second->isReady());
    test::expectTaskError<StateError>(ends.second->write(toBytes("late")), "Frame link closed");
    test::expectTaskError<StateError>(ends.second->ready(), "Frame link closed");
}

TEST_F(InMemoryFrameLinkTest, DestroyingAnEndEndsThePeersStream) {
    ends.first.reset();
    settle();
    EXPECT_EQ(b.endings, 1);
}

TEST_F(InMemoryFrameLinkTest, HooksDropAlterAndReorderFrames) {
    std::optional<FrameLinkItem> held;
    ends.first->setOutgoingHook([&held](FrameLinkItem item) -> std::vector<FrameLinkItem> {
        const auto& bytes = std::get<Bytes>(item);
        const auto text = toString(bytes);
        if (text == "drop") return {};
        if (text == "alter") return {frame("altered")};
        if (text == "hold") {
            held = std::move(item);
            return {};
        }
        std::vector<FrameLinkItem> out{std::move(item)};
        if (held) out.push_back(*std::exchange(held, std::nullopt));
        return out;
    });
    for (const auto* text : {"drop", "alter", "hold", "after"}) write(*ends.first, text);
    settle();
    EXPECT_EQ(b.items, (std::vector<FrameLinkItem>{frame("altered"), frame("after"), frame("hold")}));
    EXPECT_EQ(ends.first->itemsWritten(), 4u);
}

// Loopback WebSocket pair on 127.0.0.1 with an ephemeral port; real time.
class WebSocketFrameLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        auto* socket = new QWebSocket();
        client = std::make_unique<WebSocketFrameLink>(socket);
        socket->open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(server.serverPort())));
        auto accepted = test::runTask(nextEmission(&server, &QWebSocketServer::newConnection, timers, 5s));
        ASSERT_TRUE(accepted.has_value());
        serverEnd = std::make_unique<WebSocketFrameLink>(server.nextPendingConnection());
    }

    SystemTimerFactory timers;
    QWebSocketServer server{QStringLiteral("test"), QWebSocketServer::NonSecureMode};
    std::unique_ptr<WebSocketFrameLink> client;
    std::unique_ptr<WebSocketFrameLink> serverEnd;
};

TEST_F(WebSocketFrameLinkTest, ExchangesFramesAndTextsBothWaysAndCloses) {
    test::runTask(withTimeout(timers, 5s, client->ready(), "Client not connected"));
    test::runTask(serverEnd->ready());
    EXPECT_TRUE(client->isReady());

    NextEmission toServer(serverEnd.get(), &FrameLink::received);
    test::runTask(client->write(Bytes{0x00, 0xff, 0x10}));
    EXPECT_EQ(test::runTask(toServer.wait(timers, 5s)), std::optional(FrameLinkItem(Bytes{0x00, 0xff, 0x10})));

    NextEmission toClient(client.get(), &FrameLink::received);
    test::runTask(serverEnd->write(toBytes("reply")));
    EXPECT_EQ(test::runTask(toClient.wait(timers, 5s)), std::optional(frame("reply")));

    // A text message from the peer reaches the link's user as text.
    NextEmission text(serverEnd.get(), &FrameLink::received);
    client->socket()->sendTextMessage(QStringLiteral("plain text"));
    EXPECT_EQ(test::runTask(text.wait(timers, 5s)), std::optional(FrameLinkItem(std::string("plain text"))));

    NextEmission serverEnded(serverEnd.get(), &FrameLink::ended);
    NextEmission clientEnded(client.get(), &FrameLink::ended);
    test::runTask(client->close());
    EXPECT_TRUE(test::runTask(clientEnded.wait(timers, 5s)).has_value());
    EXPECT_TRUE(test::runTask(serverEnded.wait(timers, 5s)).has_value());
    test::expectTaskError<StateError>(serverEnd->write(toBytes("late")), "Frame link closed");
}

TEST_F(WebSocketFrameLinkTest, WriteBeforeTheConnectionWaitsForIt) {
    auto* socket = new QWebSocket();
    WebSocketFrameLink early(socket);
    socket->open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(server.serverPort())));
    EXPECT_FALSE(early.isReady());
    auto write = early.write(toBytes("early"));
    auto accepted = test::runTask(nextEmission(&server, &QWebSocketServer::newConnection, timers, 5s));
    ASSERT_TRUE(accepted.has_value());
    WebSocketFrameLink peer(server.nextPendingConnection());
    NextEmission arrived(&peer, &FrameLink::received);
    test::runTask(std::move(write));
    EXPECT_EQ(test::runTask(arrived.wait(timers, 5s)), std::optional(frame("early")));
}

}  // namespace
}  // namespace ulvox
