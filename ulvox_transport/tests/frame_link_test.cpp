// Frame links: the in-memory pair (order, asynchrony, texts, close in both
// directions, test hooks) and the WebSocket link over loopback, with the
// incoming limits that keep a peer's gibibyte message out of memory.
#include "ulvox_transport/link/in_memory_frame_link.h"
#include "ulvox_transport/link/web_socket_frame_link.h"

#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QCryptographicHash>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <QWebSocket>
#include <QAbstractSocket>
#include <QWebSocketServer>

#include "ulvox_async/signal_wait.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_transport/link/web_socket_limits.h"
#include "test_support/async_test.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

// Collects what a link end receives; it stops listening when it goes.
struct Inbox {
    explicit Inbox(FrameLink& link) {
        QObject::connect(&link, &FrameLink::received, &context,
                         [this](const FrameLinkItem& item) { items.push_back(item); });
        QObject::connect(&link, &FrameLink::ended, &context, [this] { ++endings; });
    }
    QObject context;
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

TEST_F(InMemoryFrameLinkTest, HeldWritesWaitAndGoOnInOrderOnceReleased) {
    EXPECT_TRUE(ends.first->canWriteNow());
    ends.first->holdWrites();
    EXPECT_FALSE(ends.first->canWriteNow());
    auto one = ends.first->write(toBytes("one"));
    auto two = ends.first->write(toBytes("two"));
    settle();
    EXPECT_FALSE(one.isReady());
    EXPECT_TRUE(b.items.empty());
    ends.first->releaseWrites();
    run(std::move(two));
    EXPECT_TRUE(ends.first->canWriteNow());
    ends.first->writeNow(toBytes("three"));
    settle();
    EXPECT_EQ(b.items, (std::vector<FrameLinkItem>{frame("one"), frame("two"), frame("three")}));

    // A held writer of an end that goes fails instead of resuming into it.
    ends.second->holdWrites();
    auto stranded = ends.second->write(toBytes("late"));
    ends.second.reset();
    test::expectTaskError<StateError>(std::move(stranded), "Frame link closed");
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
// The server's sockets are taken as the application takes them, limited
// from their first byte.
class WebSocketFrameLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        acceptLimitedWebSockets(server, [this](QWebSocket* socket) {
            accepted.push_back(std::make_unique<WebSocketFrameLink>(socket));
            acceptedInboxes.push_back(std::make_unique<Inbox>(*accepted.back()));
        });
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        auto* socket = new QWebSocket();
        client = std::make_unique<WebSocketFrameLink>(socket);
        socket->open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(server.serverPort())));
        ASSERT_TRUE(nextAccepted());
        serverEnd = std::move(accepted.front());
        accepted.clear();
        acceptedInboxes.clear();
    }

    bool nextAccepted() {
        return test::runTask(nextEmission(&server, &QWebSocketServer::newConnection, timers, 5s)).has_value();
    }

    SystemTimerFactory timers;
    QWebSocketServer server{QStringLiteral("test"), QWebSocketServer::NonSecureMode};
    std::vector<std::unique_ptr<WebSocketFrameLink>> accepted;
    // What each accepted link received, from its first frame.
    std::vector<std::unique_ptr<Inbox>> acceptedInboxes;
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

// An opened link sends each frame at once: a reply that waited on Nagle's
// algorithm cost a LAN session about 40 ms a message. (An accepted socket
// is the host's to set, as it accepts it.)
TEST_F(WebSocketFrameLinkTest, AnOpenedLinkSendsEachFrameWithoutDelay) {
    test::runTask(withTimeout(timers, 5s, client->ready(), "Client not connected"));
    const auto streams = client->socket()->findChildren<QAbstractSocket*>();
    ASSERT_FALSE(streams.isEmpty());
    for (auto* stream : streams) EXPECT_EQ(stream->socketOption(QAbstractSocket::LowDelayOption).toInt(), 1);
}

TEST_F(WebSocketFrameLinkTest, WriteBeforeTheConnectionWaitsForIt) {
    auto* socket = new QWebSocket();
    WebSocketFrameLink early(socket);
    socket->open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(server.serverPort())));
    EXPECT_FALSE(early.isReady());
    auto write = early.write(toBytes("early"));
    ASSERT_TRUE(nextAccepted());
    ASSERT_EQ(accepted.size(), 1u);
    auto& peer = *accepted.front();
    NextEmission arrived(&peer, &FrameLink::received);
    test::runTask(std::move(write));
    EXPECT_EQ(test::runTask(arrived.wait(timers, 5s)), std::optional(frame("early")));
}

TEST_F(WebSocketFrameLinkTest, MessagesUpToTheLimitPassAndLongerOnesCloseTheSocket) {
    const auto limit = webSocketIncomingLimit(kLargestFrameMessage);
    EXPECT_EQ(kLargestFrameMessage, 65543u);
    test::runTask(withTimeout(timers, 5s, client->ready(), "Client not connected"));
    Inbox inbox(*serverEnd);
    const Bytes atLimit(limit, 0x5a);
    test::runTask(client->write(atLimit));
    NextEmission ended(serverEnd.get(), &FrameLink::ended);
    test::runTask(client->write(Bytes(limit + 1, 0x5b)));
    ASSERT_TRUE(test::runTask(ended.wait(timers, 5s)).has_value());
    EXPECT_EQ(inbox.items, std::vector<FrameLinkItem>{FrameLinkItem(atLimit)});
    EXPECT_EQ(serverEnd->socket()->closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
}

// A client link writes its messages itself: each goes as one final binary
// frame, masked (as a client's must be) with a key of its own, which a Qt
// server reads back whole and in order, and which reads back as the
// message on the wire.
TEST_F(WebSocketFrameLinkTest, AClientLinkSendsEachMessageAsOneFrameMaskedWithAKeyOfItsOwn) {
    const std::vector<std::size_t> sizes = {0, 1, 7, 125, 126, 65535, 65536, 65543};
    std::vector<Bytes> messages;
    for (const auto size : sizes) {
        Bytes message(size);
        for (std::size_t i = 0; i < size; ++i) message[i] = static_cast<std::uint8_t>(i * 7 + size);
        messages.push_back(std::move(message));
    }
    test::runTask(withTimeout(timers, 5s, client->ready(), "Client not connected"));
    Inbox inbox(*serverEnd);
    for (const auto& message : messages) test::runTask(client->write(message));
    while (inbox.items.size() < messages.size()) {
        ASSERT_TRUE(test::runTask(nextEmission(serverEnd.get(), &FrameLink::received, timers, 5s)).has_value());
    }
    for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(inbox.items[i], FrameLinkItem(messages[i])) << sizes[i];

    // The same messages to a server that answers the upgrade by hand and
    // keeps the bytes as they came.
    QTcpServer raw;
    ASSERT_TRUE(raw.listen(QHostAddress::LocalHost, 0));
    QByteArray wire;
    QTcpSocket* peer = nullptr;
    bool upgraded = false;
    QObject::connect(&raw, &QTcpServer::newConnection, [&] {
        peer = raw.nextPendingConnection();
        QObject::connect(peer, &QTcpSocket::readyRead, [&] {
            wire += peer->readAll();
            const auto headEnd = wire.indexOf("\r\n\r\n");
            if (upgraded || headEnd < 0) return;
            upgraded = true;
            const auto keyAt = wire.indexOf("Sec-WebSocket-Key: ") + 19;
            const QByteArray key = wire.mid(keyAt, wire.indexOf("\r\n", keyAt) - keyAt);
            const QByteArray accept =
                QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
                    .toBase64();
            peer->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: " + accept + "\r\n\r\n");
            wire = wire.mid(headEnd + 4);
        });
    });
    auto* socket = new QWebSocket();
    WebSocketFrameLink link(socket);
    socket->open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(raw.serverPort())));
    test::runTask(withTimeout(timers, 5s, link.ready(), "Client not connected"));
    std::size_t expected = 0;
    for (const auto& message : messages) {
        test::runTask(link.write(message));
        expected += message.size() + 2 + 4 + (message.size() < 126 ? 0 : message.size() <= 0xffff ? 2 : 8);
    }
    while (static_cast<std::size_t>(wire.size()) < expected) {
        ASSERT_TRUE(test::runTask(nextEmission(peer, &QTcpSocket::readyRead, timers, 5s)).has_value());
    }
    ASSERT_EQ(static_cast<std::size_t>(wire.size()), expected);
    std::set<QByteArray> keys;
    const auto* at = reinterpret_cast<const std::uint8_t*>(wire.constData());
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(at[0], 0x82) << sizes[i];
        ASSERT_EQ(at[1] & 0x80, 0x80) << sizes[i];
        std::size_t length = at[1] & 0x7f;
        std::size_t head = 2;
        if (length >= 126) {
            const std::size_t lengthBytes = length == 126 ? 2 : 8;
            length = 0;
            for (std::size_t b = 0; b < lengthBytes; ++b) length = length << 8 | at[2 + b];
            head += lengthBytes;
        }
        ASSERT_EQ(length, sizes[i]);
        const std::uint8_t* key = at + head;
        keys.insert(QByteArray(reinterpret_cast<const char*>(key), 4));
        Bytes unmasked(length);
        for (std::size_t b = 0; b < length; ++b) unmasked[b] = at[head + 4 + b] ^ key[b % 4];
        EXPECT_EQ(unmasked, messages[i]) << sizes[i];
        at += head + 4 + length;
    }
    EXPECT_EQ(keys.size(), messages.size());
}

// A server link whose accepted connection is its WebSocket's child (as the
// LAN host makes it) writes its frames itself: the bytes Qt writes, one
// unmasked final binary frame per message, in order.
TEST_F(WebSocketFrameLinkTest, AServerLinkThatOwnsItsStreamSendsTheFramesQtWould) {
    const std::vector<std::size_t> sizes = {0, 1, 125, 126, 65535, 65536, 65543};
    QTcpServer tcp;
    ASSERT_TRUE(tcp.listen(QHostAddress::LocalHost, 0));
    QWebSocketServer own(QStringLiteral("own"), QWebSocketServer::NonSecureMode);
    QTcpSocket* handshake = nullptr;
    std::unique_ptr<WebSocketFrameLink> link;
    QObject::connect(&tcp, &QTcpServer::newConnection, [&] {
        handshake = tcp.nextPendingConnection();
        own.handleConnection(handshake);
    });
    QObject::connect(&own, &QWebSocketServer::newConnection, [&] {
        QWebSocket* socket = own.nextPendingConnection();
        handshake->setParent(socket);
        link = std::make_unique<WebSocketFrameLink>(socket);
    });
    QTcpSocket raw;
    raw.connectToHost(QHostAddress::LocalHost, tcp.serverPort());
    ASSERT_TRUE(test::runTask(nextEmission(&raw, &QTcpSocket::connected, timers, 5s)).has_value());
    raw.write(QStringLiteral("GET / HTTP/1.1\r\nHost: 127.0.0.1:%1\r\nUpgrade: websocket\r\n"
                             "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                             "Sec-WebSocket-Version: 13\r\n\r\n")
                  .arg(tcp.serverPort())
                  .toLatin1());
    QByteArray wire;
    while (!link || wire.indexOf("\r\n\r\n") < 0) {
        ASSERT_TRUE(test::runTask(nextEmission(&raw, &QTcpSocket::readyRead, timers, 5s)).has_value());
        wire += raw.readAll();
    }
    wire = wire.mid(wire.indexOf("\r\n\r\n") + 4);
    std::vector<Bytes> messages;
    std::size_t expected = 0;
    for (const auto size : sizes) {
        Bytes message(size);
        for (std::size_t i = 0; i < size; ++i) message[i] = static_cast<std::uint8_t>(i * 11 + size);
        test::runTask(link->write(message));
        expected += size + 2 + (size < 126 ? 0 : size <= 0xffff ? 2 : 8);
        messages.push_back(std::move(message));
    }
    while (static_cast<std::size_t>(wire.size()) < expected) {
        ASSERT_TRUE(test::runTask(nextEmission(&raw, &QTcpSocket::readyRead, timers, 5s)).has_value());
        wire += raw.readAll();
    }
    ASSERT_EQ(static_cast<std::size_t>(wire.size()), expected);
    const auto* at = reinterpret_cast<const std::uint8_t*>(wire.constData());
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(at[0], 0x82) << sizes[i];
        ASSERT_EQ(at[1] & 0x80, 0) << sizes[i];
        std::size_t length = at[1] & 0x7f;
        std::size_t head = 2;
        if (length >= 126) {
            const std::size_t lengthBytes = length == 126 ? 2 : 8;
            length = 0;
            for (std::size_t b = 0; b < lengthBytes; ++b) length = length << 8 | at[2 + b];
            head += lengthBytes;
        }
        ASSERT_EQ(length, sizes[i]);
        EXPECT_EQ(Bytes(at + head, at + head + length), messages[i]) << sizes[i];
        at += head + length;
    }
}

// A client that speaks WebSocket by hand over TCP, to send what QWebSocket
// never would: frame heads that promise a gibibyte, straight after the
// upgrade request and before any answer.
class RawWebSocketClient {
public:
    explicit RawWebSocketClient(quint16 port) : m_port(port) {}

    // A masked client frame head; the mask is zero, so the payload goes as it is.
    static QByteArray frameHead(std::uint8_t opcodeByte, std::uint64_t length) {
        QByteArray head(1, static_cast<char>(opcodeByte));
        int lengthBytes = 0;
        if (length < 126) {
            head.append(static_cast<char>(0x80 | length));
        } else if (length <= 0xFFFF) {
            head.append(static_cast<char>(0x80 | 126));
            lengthBytes = 2;
        } else {
            head.append(static_cast<char>(0x80 | 127));
            lengthBytes = 8;
        }
        for (int index = lengthBytes - 1; index >= 0; --index) head.append(static_cast<char>(length >> (8 * index)));
        head.append(4, '\0');
        return head;
    }

    // Connects, sends the upgrade request and `first`, then `repeated` until
    // `total` bytes of frames have gone or the server has closed the
    // connection. Answers the bytes of frames written.
    QCoro::Task<std::uint64_t> stream(TimerFactory& timers, QByteArray first, QByteArray repeated,
                                      std::uint64_t total) {
        m_socket.connectToHost(QHostAddress::LocalHost, m_port);
        auto connected = nextEmission(&m_socket, &QTcpSocket::connected, timers, 5s);
        if (!(co_await connected)) co_return std::uint64_t{0};
        m_socket.write(QStringLiteral("GET / HTTP/1.1\r\nHost: 127.0.0.1:%1\r\nUpgrade: websocket\r\n"
                                      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                      "Sec-WebSocket-Version: 13\r\n\r\n")
                           .arg(m_port)
                           .toLatin1());
        m_socket.write(first);
        std::uint64_t sent = static_cast<std::uint64_t>(first.size());
        // At most this much waits in the client's own buffer: the test's
        // memory is the receiver's.
        constexpr qint64 kWindow = 1 << 20;
        while (sent < total && m_socket.state() == QAbstractSocket::ConnectedState) {
            if (m_socket.bytesToWrite() < kWindow) {
                m_socket.write(repeated);
                sent += static_cast<std::uint64_t>(repeated.size());
                continue;
            }
            // A short wait only so that a closed connection is noticed.
            auto drained = nextEmission(&m_socket, &QTcpSocket::bytesWritten, timers, 200ms);
            co_await drained;
        }
        co_return sent;
    }

private:
    quint16 m_port;
    QTcpSocket m_socket;
};

// The resident memory of this process, in bytes.
std::int64_t residentBytes() {
    std::ifstream status("/proc/self/status");
    std::string name;
    while (status >> name) {
        if (name == "VmRSS:") {
            std::int64_t kib = 0;
            status >> kib;
            return kib * 1024;
        }
        status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 0;
}

TEST_F(WebSocketFrameLinkTest, AGibibyteMessageIsRefusedAfterItsFirstFrameHead) {
    constexpr std::uint64_t kGibibyte = std::uint64_t{1} << 30;
    constexpr int kPiece = 16384;
    struct Case {
        const char* name;
        QByteArray first;
        QByteArray repeated;
    };
    const QByteArray zeros(kPiece, '\0');
    const Case cases[] = {
        // One binary frame whose head promises the whole gibibyte.
        {"one frame", RawWebSocketClient::frameHead(0x82, kGibibyte), zeros},
        // A message of 16 KiB frames that never ends: each frame is small,
        // the message is not.
        {"many frames", RawWebSocketClient::frameHead(0x02, kPiece) + zeros,
         RawWebSocketClient::frameHead(0x00, kPiece) + zeros},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        acceptedInboxes.clear();
        accepted.clear();
        RawWebSocketClient raw(server.serverPort());
        const auto before = residentBytes();
        const auto sent = test::runTask(raw.stream(timers, c.first, c.repeated, kGibibyte));
        ASSERT_EQ(accepted.size(), 1u);
        auto& receiver = *accepted.front();
        if (!receiver.hasEnded()) {
            NextEmission ended(&receiver, &FrameLink::ended);
            ASSERT_TRUE(test::runTask(ended.wait(timers, 5s)).has_value());
        }
        // Refused with "too much data" long before the gibibyte: what the
        // client got out is what loopback buffers hold, and the receiver
        // kept at most one limit's worth of it.
        EXPECT_EQ(receiver.socket()->closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
        EXPECT_TRUE(acceptedInboxes.front()->items.empty());
        EXPECT_LT(sent, kGibibyte / 16);
        EXPECT_LT(residentBytes() - before, std::int64_t{32} << 20);
    }
}

}  // namespace
}  // namespace ulvox
