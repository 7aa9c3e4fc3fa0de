// Writes straight to the kernel: bytes go at once when nothing waits on the
// socket, and never overtake what the socket itself still holds.
#include "ulvox_transport/link/stream_write.h"

#include <memory>
#include <string>
#include <vector>

#include <QByteArray>
#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpServer>
#include <QSslSocket>
#include <QTcpSocket>

#include "ulvox_async/signal_wait.h"
#include "ulvox_async/timer_factory.h"
#include "test_support/async_test.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

class StreamWriteTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        client.connectToHost(QHostAddress::LocalHost, server.serverPort());
        ASSERT_TRUE(test::runTask(nextEmission(&server, &QTcpServer::newConnection, timers, 5s)).has_value());
        peer.reset(server.nextPendingConnection());
        if (client.state() != QAbstractSocket::ConnectedState) {
            ASSERT_TRUE(test::runTask(nextEmission(&client, &QTcpSocket::connected, timers, 5s)).has_value());
        }
    }

    // What the peer has read once `size` bytes arrived.
    QByteArray readUntil(qsizetype size) {
        while (received.size() < size) {
            received += peer->readAll();
            if (received.size() >= size) break;
            if (!test::runTask(nextEmission(peer.get(), &QTcpSocket::readyRead, timers, 5s)).has_value()) break;
        }
        return received;
    }

    SystemTimerFactory timers;
    QTcpServer server;
    QTcpSocket client;
    std::unique_ptr<QTcpSocket> peer;
    QByteArray received;
};

QByteArray pattern(qsizetype size, int seed) {
    QByteArray bytes(size, '\0');
    for (qsizetype i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + seed) & 0xff);
    return bytes;
}

TEST_F(StreamWriteTest, BytesGoInOrderBehindWhateverTheSocketStillHolds) {
    struct Case {
        const char* name;
        // Written through the socket's own queue first (no turn of the loop
        // between), then straight.
        qsizetype queuedFirst;
        qsizetype straight;
        // Whether the straight bytes all left the process at once, or
        // the kernel took only part and the rest waits on the socket.
        bool goneAtOnce;
        bool restQueued;
    };
    // The last is more than the kernel takes at once on loopback.
    const std::vector<Case> cases = {
        {"nothing queued", 0, 32795, true, false},
        {"queued bytes first", 4096, 32795, false, true},
        {"more than the kernel takes", 0, 24 * 1024 * 1024, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        received.clear();
        const QByteArray first = pattern(c.queuedFirst, 1);
        const QByteArray second = pattern(c.straight, 2);
        if (!first.isEmpty()) ASSERT_EQ(client.write(first), first.size());
        ASSERT_TRUE(writeStreamNow(client, client.socketDescriptor(), second.constData(), second.size()));
        if (c.goneAtOnce) EXPECT_EQ(client.bytesToWrite(), 0);
        if (c.restQueued) EXPECT_GT(client.bytesToWrite(), 0);
        if (!first.isEmpty()) EXPECT_GE(client.bytesToWrite(), first.size() + second.size());
        const QByteArray all = readUntil(first.size() + second.size());
        ASSERT_EQ(all.size(), first.size() + second.size());
        EXPECT_TRUE(all == first + second);
    }
}

// A TLS socket's descriptor carries records: the bytes must go through the
// socket, which seals them. (Not yet encrypting, it still passes for one.)
TEST_F(StreamWriteTest, ATlsSocketAlwaysWritesThroughItsOwnQueue) {
    QSslSocket tls;
    tls.connectToHost(QHostAddress::LocalHost, server.serverPort());
    ASSERT_TRUE(test::runTask(nextEmission(&server, &QTcpServer::newConnection, timers, 5s)).has_value());
    std::unique_ptr<QTcpSocket> accepted(server.nextPendingConnection());
    if (tls.state() != QAbstractSocket::ConnectedState) {
        ASSERT_TRUE(test::runTask(nextEmission(&tls, &QTcpSocket::connected, timers, 5s)).has_value());
    }
    const QByteArray bytes = pattern(1000, 3);
    ASSERT_TRUE(writeStreamNow(tls, tls.socketDescriptor(), bytes.constData(), bytes.size()));
    EXPECT_EQ(tls.bytesToWrite(), bytes.size());
}

}  // namespace
}  // namespace ulvox
