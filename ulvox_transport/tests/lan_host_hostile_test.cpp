// Hostile clients of a LAN host over loopback: a huge head, an endless
// header line, a head dripped out slowly, pipelined requests (also with
// their answers never read), connections that leave no trace once they end,
// and a huge WebSocket message. Each connection is closed with nothing more
// held than the host's bounds, and the host serves the next client. And the
// frame gate's unmasking reader on its own.
#include "ulvox_transport/lan/lan_host.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <QDebug>
#include <QHostAddress>
#include <QTcpSocket>
#include <QUrl>
#include <QWebSocket>

#include "test_support/text_and_values.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/http_request_head.h"
#include "ulvox_transport/lan/lan_frame_unmasker.h"
#include "ulvox_transport/lan/lan_http_front.h"
#include "ulvox_transport/lan/lan_reply_bound.h"
#include "ulvox_transport/link/web_socket_frame_link.h"
#include "ulvox_transport/test_support/lan_test_support.h"
#include "ulvox_transport/test_support/lan_transport_test_support.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;
using test::RawHttpClient;

class LanHostHostileTest : public test::AsyncTest {
protected:
    void SetUp() override { startHost({}); }

    void startHost(LanHostOptions options) {
        if (host) {
            auto closing = host->close();
            run(test::awaitResult(closing));
        }
        options.interfaceAddresses = interfaces.operation();
        options.content = [this](QUrl uri) -> QCoro::Task<std::optional<LanContent>> {
            if (uri.path().startsWith(QStringLiteral("/big/"))) {
                ++bigAnswers;
                co_return LanContent{Bytes(kBigAnswer, 'b'), "application/octet-stream"};
            }
            if (uri.path() == QStringLiteral("/unreadable")) {
                co_return LanContent{Bytes(kUnreadable, 'u'), "application/octet-stream"};
            }
            co_return LanContent{toBytes(uri.path().toStdString()), "text/plain"};
        };
        options.onSocket = [this](std::unique_ptr<WebSocketFrameLink> link, std::string) {
            QObject::connect(link.get(), &FrameLink::ended, [this] { ++endedSockets; });
            QObject::connect(link.get(), &FrameLink::received, [this](const FrameLinkItem&) { ++receivedItems; });
            sockets.push_back(std::move(link));
        };
        host = run(LanHost::start(timers, std::move(options)));
    }

    void TearDown() override {
        auto closing = host->close();
        run(test::awaitResult(closing));
        sockets.clear();
        test::AsyncTest::TearDown();
    }

    void expectServesOn() {
        RawHttpClient client("127.0.0.1", host->port());
        const auto reply = client.request(test::httpGet("/still"));
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "/still");
        EXPECT_TRUE(test::runTask(test::waitUntil(timers, [this] { return host->activeRequests() == 0; })));
    }

    static constexpr std::size_t kBigAnswer = 65536;
    // More than the host's kernel send buffer grows to (4 MiB on Debian) and
    // a client's fixed receive buffer hold together: the rest stays queued
    // in the host until the client reads.
    static constexpr std::size_t kUnreadable = 8 << 20;

    test::FakeInterfaces interfaces;
    int bigAnswers = 0;
    std::unique_ptr<LanHost> host;
    std::vector<std::unique_ptr<WebSocketFrameLink>> sockets;
    int endedSockets = 0;
    int receivedItems = 0;
};

TEST_F(LanHostHostileTest, OversizedHeadsAreRefusedAndTheConnectionClosed) {
    const std::vector<std::pair<const char*, std::string>> cases{
        {"1 MiB head", "GET / HTTP/1.1\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n"},
        {"endless header line", "GET / HTTP/1.1\r\nX-Endless: " + std::string(HttpRequestHead::kMaxHeadBytes * 4, 'b')},
        {"endless request line", "GET /" + std::string(HttpRequestHead::kMaxHeadBytes * 2, 'c')},
        {"too many fields", "GET / HTTP/1.1\r\n" + [] {
             std::string fields;
             for (int i = 0; i < 65; ++i) fields += "X-" + std::to_string(i) + ": v\r\n";
             return fields;
         }() + "\r\n"},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        RawHttpClient client("127.0.0.1", host->port());
        client.send(bytes);
        EXPECT_TRUE(client.waitClosed());
        if (client.pending().size() > 0) {
            EXPECT_TRUE(client.pending().startsWith("HTTP/1.1 400 Bad Request\r\n"));
        }
        expectServesOn();
    }
}

TEST_F(LanHostHostileTest, AHeadDrippedOutSlowlyEndsAfterEightSeconds) {
    RawHttpClient client("127.0.0.1", host->port());
    client.send("GET /slow HTTP/1.1\r\n");
    test::runTask(test::spin(20ms));
    advance(4000ms);
    client.send("X-Drip: 1\r\n");
    test::runTask(test::spin(20ms));
    advance(3999ms);
    EXPECT_TRUE(client.isOpen());
    client.send("X-Drip: 2\r\n");
    test::runTask(test::spin(20ms));
    advance(1ms);
    EXPECT_TRUE(client.waitClosed());
    EXPECT_EQ(client.pending().size(), 0);
    expectServesOn();
}

TEST_F(LanHostHostileTest, IdleKeepAliveConnectionsCloseAfterEightSeconds) {
    RawHttpClient client("127.0.0.1", host->port());
    EXPECT_EQ(client.request(test::httpGet("/a")).status, 200);
    advance(7999ms);
    EXPECT_TRUE(client.isOpen());
    EXPECT_EQ(client.request(test::httpGet("/b")).body, "/b");
    advance(8000ms);
    EXPECT_TRUE(client.waitClosed());
}

TEST_F(LanHostHostileTest, PipelinedRequestsAreAnsweredInOrder) {
    RawHttpClient client("127.0.0.1", host->port());
    std::string pipeline;
    for (int i = 0; i < 50; ++i) pipeline += test::httpGet(test::numbered("/", i));
    // A small body on a GET is read and dropped; it does not become a request.
    pipeline += "GET /body HTTP/1.1\r\nContent-Length: 15\r\n\r\nGET /x HTTP/1.1";
    pipeline += "GET /last HTTP/1.1\r\nConnection: close\r\n\r\n";
    client.send(pipeline);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(client.read().body, "/" + std::to_string(i));
    EXPECT_EQ(client.read().body, "/body");
    const auto last = client.read();
    EXPECT_EQ(last.body, "/last");
    EXPECT_EQ(last.header("connection"), "close");
    EXPECT_TRUE(client.waitClosed());
}

TEST_F(LanHostHostileTest, AClientThatNeverReadsItsPipelinedAnswersIsCut) {
    struct Case {
        const char* name;
        // What the client takes in once, as the host's idle time is about to
        // end: its kernel then takes more of the host's queue, at a moment of
        // its own, as it does on a busy machine whose sockets let go of memory.
        qint64 lateRead;
    };
    const std::vector<Case> cases{{"never reads", 0}, {"reads a mebibyte as the idle time ends", 1 << 20}};
    // Outside the cases: the host keeps its observer until it closes.
    int answersAtStall = -1;
    auto stalledAt = std::chrono::milliseconds(-1);
    host->setClientStalledObserver([&] {
        answersAtStall = bigAnswers;
        stalledAt = timers.now();
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bigAnswers = 0;
        answersAtStall = -1;
        // The client takes next to nothing out of the kernel, whose buffer for
        // it cannot grow.
        RawHttpClient greedy("127.0.0.1", host->port(), {}, 4096);
        greedy.socket().setReadBufferSize(16);
        // 64 MiB of answers: more than the kernel's socket buffers hold.
        constexpr int kRequests = 1024;
        std::string pipeline;
        for (int i = 0; i < kRequests; ++i) pipeline += test::httpGet("/big/" + std::to_string(i));
        greedy.send(pipeline);
        // The kernel's buffers take answers for a while; the host stops once
        // they are full and its own unread answers pass the bound.
        const auto stopped = [&] {
            for (int i = 0; i < 200; ++i) {
                const auto before = bigAnswers;
                test::runTask(test::spin(100ms));
                if (answersAtStall == before && bigAnswers == before) return true;
            }
            return false;
        };
        ASSERT_TRUE(stopped());
        EXPECT_LT(bigAnswers, kRequests);
        expectServesOn();

        // The host's kernel may take more of its queue at any later moment,
        // up to the very turn of the event loop in which the idle time ends.
        // The host cannot tell that from a slow reader: it answers once more
        // and gives the idle time again. So the cut comes the idle time after
        // the last stall, and only time that passed with no answer shows it
        // came: the host's clock is walked to each stall's end in turn, never
        // past a stall the test has not seen.
        int answered = -1;
        for (int waits = 0; answered != bigAnswers; ++waits) {
            ASSERT_LT(waits, kRequests) << "the host's queue kept draining";
            answered = bigAnswers;
            advance(stalledAt + LanHost::kIdleTimeout - 1ms - timers.now());
            if (bigAnswers != answered) continue;
            ASSERT_TRUE(greedy.isOpen());
            if (waits == 0 && c.lateRead > 0) {
                greedy.socket().setReadBufferSize(0);
                ASSERT_TRUE(test::runTask(
                    test::waitUntil(timers, [&] { return greedy.socket().bytesAvailable() >= c.lateRead; })));
                greedy.socket().setReadBufferSize(16);
            }
            advance(1ms);
        }
        EXPECT_LT(answered, kRequests);
        // Reading again lets the client see the end behind what was sent to it.
        greedy.socket().setReadBufferSize(0);
        EXPECT_TRUE(greedy.waitClosed());
        EXPECT_EQ(bigAnswers, answered);
        expectServesOn();
    }
}

TEST_F(LanHostHostileTest, LargeOrChunkedBodiesEndTheConnectionAfterTheAnswer) {
    for (const std::string& extra :
         {std::string("Content-Length: 16385\r\n"), std::string("Transfer-Encoding: chunked\r\n")}) {
        SCOPED_TRACE(extra);
        RawHttpClient client("127.0.0.1", host->port());
        const auto reply = client.request("POST /x HTTP/1.1\r\n" + extra + "\r\n" + std::string(100, 'z'));
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.header("connection"), "close");
        EXPECT_TRUE(client.waitClosed());
    }
    expectServesOn();
}

TEST_F(LanHostHostileTest, EveryConnectionLeavesTheTableWhenItEnds) {
    struct Case {
        const char* name;
        std::function<void(RawHttpClient&)> end;
    };
    const std::vector<Case> cases{
        {"answered with close", [](RawHttpClient& c) { c.request(test::httpGet("/x", "Connection: close\r\n")); }},
        {"refused head", [](RawHttpClient& c) { c.send("NOT A HEAD\r\n\r\n"); }},
        {"closed by the client", [](RawHttpClient& c) {
             c.request(test::httpGet("/x"));
             c.socket().disconnectFromHost();
         }},
        {"idle", [this](RawHttpClient&) { advance(LanHost::kIdleTimeout); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            RawHttpClient client("127.0.0.1", host->port());
            ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return host->httpConnections() == 1; })));
            c.end(client);
            EXPECT_TRUE(client.waitClosed());
        }
        EXPECT_TRUE(test::runTask(test::waitUntil(timers, [&] { return host->httpConnections() == 0; })));
    }
    // Many short connections leave nothing behind either.
    for (int i = 0; i < 50; ++i) {
        RawHttpClient client("127.0.0.1", host->port());
        EXPECT_EQ(client.request(test::httpGet("/n", "Connection: close\r\n")).status, 200);
    }
    EXPECT_TRUE(test::runTask(test::waitUntil(timers, [&] { return host->httpConnections() == 0; })));
}

TEST_F(LanHostHostileTest, ConnectionsPastTheLimitsAreClosedAsTheyComeOrIdleOnesMakeWay) {
    EXPECT_EQ(LanHostOptions{}.maxConnections, 512u);
    EXPECT_EQ(LanHostOptions{}.maxConnectionsPerAddress, 32u);
    LanHostOptions options;
    options.maxConnections = 4;
    options.maxConnectionsPerAddress = 2;
    startHost(std::move(options));
    const auto port = host->port();
    const auto held = [&](std::size_t count) {
        return test::runTask(test::waitUntil(timers, [&] { return host->openConnections() == count; }));
    };
    const auto closedUnanswered = [](RawHttpClient& client) {
        EXPECT_TRUE(client.waitClosed());
        EXPECT_EQ(client.pending().size(), 0);
    };

    // An upgraded WebSocket counts as long as it is connected; an address
    // past its own share is refused, whatever else is free.
    RawHttpClient upgraded("127.0.0.1", port, "127.0.0.11");
    ASSERT_EQ(upgraded.request(test::upgradeRequest("/ulvox/v1")).status, 101);
    RawHttpClient idle("127.0.0.1", port, "127.0.0.11");
    ASSERT_TRUE(held(2));
    RawHttpClient thirdFromOne("127.0.0.1", port, "127.0.0.11");
    closedUnanswered(thirdFromOne);

    RawHttpClient other("127.0.0.1", port, "127.0.0.12");
    RawHttpClient another("127.0.0.1", port, "127.0.0.13");
    ASSERT_TRUE(held(4));
    EXPECT_EQ(other.request(test::httpGet("/other")).body, "/other");

    // The host is full: a newcomer takes the place of the oldest connection
    // that never sent a head, and is answered (a flood of idle connections
    // from many addresses kept every new device off before).
    RawHttpClient fifth("127.0.0.1", port, "127.0.0.14");
    closedUnanswered(idle);
    EXPECT_EQ(fifth.request(test::httpGet("/fifth")).body, "/fifth");
    RawHttpClient sixth("127.0.0.1", port, "127.0.0.15");
    closedUnanswered(another);
    EXPECT_EQ(sixth.request(test::httpGet("/sixth")).body, "/sixth");
    EXPECT_EQ(host->openConnections(), 4u);

    // Every held connection has sent its request: the next one is refused.
    RawHttpClient seventh("127.0.0.1", port, "127.0.0.16");
    closedUnanswered(seventh);
    EXPECT_EQ(other.request(test::httpGet("/again")).body, "/again");

    // A connection that ends makes room for the next one.
    upgraded.socket().abort();
    ASSERT_TRUE(held(3));
    RawHttpClient next("127.0.0.1", port, "127.0.0.14");
    EXPECT_EQ(next.request(test::httpGet("/next")).body, "/next");
}

TEST_F(LanHostHostileTest, ListenersOutOfDescriptorsPauseAndThenAcceptAgain) {
    constexpr auto acceptPause = 1000ms;
    LanHostOptions options;
    options.acceptPause = acceptPause;
    startHost(std::move(options));
    // UBSan checks an object's type the first time it meets it by writing
    // the object to a pipe: without a free descriptor that fails and it
    // reports a valid object as one with an invalid vptr. So everything the
    // window runs meets its types once before the descriptors are gone: the
    // test's own waiting, the host's log line and its pause timer.
    test::runTask(test::spin(1ms));
    {
        QString logged;
        QDebug(&logged) << "accept failed:" << QAbstractSocket::SocketResourceError << "- accepting again in"
                        << acceptPause.count() << "ms";
        TimerFactory& factory = timers;
        const auto created = factory.createSingleShot(1ms);
        Timer& timer = *created;
        timer.start();
        timer.stop();
    }
    // Connected by the kernel, not yet accepted: the event loop has not run.
    QTcpSocket waiting;
    waiting.connectToHost(QHostAddress(QHostAddress::LocalHost), host->port());
    // No descriptor is free from here on until the limit is put back.
    const int lowest = ::dup(0);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    test::runTask(test::spin(50ms));
    const auto accepted = host->openConnections();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(accepted, 0u);

    // Still paused just before the pause ends; accepting again after it.
    advance(999ms);
    test::runTask(test::spin(50ms));
    EXPECT_EQ(host->openConnections(), 0u);
    advance(1ms);
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return host->openConnections() == 1; })));
    const std::string request = test::httpGet("/after");
    waiting.write(request.data(), static_cast<qint64>(request.size()));
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] {
        return waiting.bytesAvailable() > 0 || waiting.waitForReadyRead(10);
    })));
    EXPECT_TRUE(waiting.readAll().startsWith("HTTP/1.1 200"));
    expectServesOn();
}

// A masked client frame: a zero mask leaves the payload as it is.
std::string clientFrame(std::uint8_t opcodeByte, const std::string& payload, bool masked = true) {
    std::string frame(1, static_cast<char>(opcodeByte));
    frame.push_back(static_cast<char>((masked ? 0x80 : 0) | payload.size()));
    if (masked) frame.append(4, '\0');
    return frame + payload;
}

TEST_F(LanHostHostileTest, APingFloodLeftUnreadIsCutWithinTheQueueBound) {
    EXPECT_EQ(LanHostOptions{}.maxQueuedBytes, 262144);
    // Pings past the control-frame limit would end it before the bound does.
    LanHostOptions options;
    options.maxControlFrames = 1 << 30;
    startHost(std::move(options));
    RawHttpClient flooder("127.0.0.1", host->port(), {}, 4096);
    ASSERT_EQ(flooder.request(test::upgradeRequest("/ulvox/v1")).status, 101);
    flooder.socket().setReadBufferSize(16);
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return sockets.size() == 1; })));
    QWebSocket* accepted = sockets[0]->socket();

    std::string burst;
    for (int i = 0; i < 1000; ++i) burst += clientFrame(0x89, std::string(125, 'p'));
    std::int64_t largest = 0;
    // Up to 26 MB of pings, each answered with a pong of 127 bytes.
    for (int round = 0; round < 200 && endedSockets == 0; ++round) {
        flooder.send(burst);
        test::runTask(test::spin(5ms));
        if (endedSockets == 0) largest = std::max<std::int64_t>(largest, accepted->bytesToWrite());
    }
    EXPECT_EQ(endedSockets, 1);
    EXPECT_LE(largest, LanHostOptions{}.maxQueuedBytes + kUpgradedReadBuffer);
    // Reading again lets the client see the end behind the pongs.
    flooder.socket().setReadBufferSize(0);
    EXPECT_TRUE(flooder.waitClosed());
    expectServesOn();
}

TEST_F(LanHostHostileTest, UnmaskedFramesAndControlFloodsCloseWithTheirCodes) {
    EXPECT_EQ(LanHostOptions{}.maxControlFrames, 64);
    EXPECT_EQ(LanHostOptions{}.controlWindow, 1000ms);
    std::string pings;
    for (int i = 0; i < 65; ++i) pings += clientFrame(0x89, "p");
    const std::vector<std::tuple<const char*, std::string, int>> cases{
        {"unmasked binary frame", clientFrame(0x82, "hello", false), 1002},
        {"masked, then an unmasked ping", clientFrame(0x82, "hi") + clientFrame(0x89, "", false), 1002},
        {"65 pings within a second", pings, 1008},
    };
    for (const auto& [name, bytes, code] : cases) {
        SCOPED_TRACE(name);
        const auto before = sockets.size();
        const auto endedBefore = endedSockets;
        const auto receivedBefore = receivedItems;
        test::LanWebSocketClient client("127.0.0.1", host->port());
        ASSERT_TRUE(client.upgraded);
        ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return sockets.size() == before + 1; })));
        client.sendRaw(bytes);
        const auto closed = client.readClose();
        ASSERT_TRUE(closed.has_value());
        EXPECT_EQ(closed->first, code);
        EXPECT_TRUE(test::runTask(test::waitUntil(timers, [&] { return endedSockets == endedBefore + 1; })));
        // The refused frame never reaches the application.
        if (std::string(name) != "masked, then an unmasked ping") {
            EXPECT_EQ(receivedItems, receivedBefore);
        }
    }

    // 64 in each window pass.
    test::LanWebSocketClient steady("127.0.0.1", host->port());
    ASSERT_TRUE(steady.upgraded);
    pings.erase(0, clientFrame(0x89, "p").size());
    steady.sendRaw(pings);
    test::runTask(test::spin(50ms));
    advance(1000ms);
    steady.sendRaw(pings + clientFrame(0x82, "after"));
    const auto receivedBefore = receivedItems;
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return receivedItems == receivedBefore + 1; })));
    EXPECT_TRUE(steady.isOpen());
    expectServesOn();
}

TEST_F(LanHostHostileTest, ABurstTheApplicationWritesIsNotCutWhenThePeerSpeaks) {
    RawHttpClient peer("127.0.0.1", host->port(), {}, 4096);
    ASSERT_EQ(peer.request(test::upgradeRequest("/ulvox/v1")).status, 101);
    peer.socket().setReadBufferSize(16);
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return sockets.size() == 1; })));
    // 4 MiB at once: more than the kernel takes and far more than the bound.
    for (int i = 0; i < 64; ++i) sockets[0]->writeNow(Bytes(65536, 0x42));
    ASSERT_GT(sockets[0]->socket()->bytesToWrite(), LanHostOptions{}.maxQueuedBytes);
    peer.send(clientFrame(0x82, "ack"));
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return receivedItems == 1; })));
    peer.send(clientFrame(0x89, "ping"));
    test::runTask(test::spin(50ms));
    EXPECT_EQ(endedSockets, 0);
    EXPECT_TRUE(peer.isOpen());
}

// A stream paced by its receiver: blocks of eight 16 KiB messages, eight
// blocks awaiting their acknowledgement, the next block sent as each
// acknowledgement comes. Every block after the first window is the host's
// answer to the receiver's input, and several come at once: far more than
// the bound, which a receiver that reads them must never be cut for.
struct PacedStream {
    static constexpr std::size_t kSegment = 16384;
    static constexpr int kSegmentsPerBlock = 8;
    static constexpr int kWindow = 8;

    PacedStream(WebSocketFrameLink& sender, int blocks) : sender(sender), blocks(blocks) {
        QObject::connect(&sender, &FrameLink::received, [this](const FrameLinkItem&) {
            ++acknowledged;
            if (sent < this->blocks) sendBlock();
        });
    }

    void sendBlock() {
        for (int i = 0; i < kSegmentsPerBlock; ++i) sender.writeNow(Bytes(kSegment, static_cast<std::uint8_t>(sent)));
        ++sent;
    }

    WebSocketFrameLink& sender;
    int blocks;
    int sent = 0;
    int acknowledged = 0;
};

// The receiver acknowledges the blocks it has read in groups, as durable
// writes that complete together send their receipts together: one block at
// a time, two, or the whole window in one go.
TEST_F(LanHostHostileTest, AReceiverThatReadsAPacedStreamIsNotCutHoweverFastItAcknowledges) {
    constexpr int kBlocks = 256;  // 32 MiB
    for (const int group : {1, 2, PacedStream::kWindow}) {
        SCOPED_TRACE(testing::Message() << "acknowledged " << group << " at a time");
        const auto before = sockets.size();
        auto* socket = new QWebSocket;
        auto receiver = std::make_unique<WebSocketFrameLink>(socket, nullptr, kLanLargestMessage);
        socket->open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ulvox/v1").arg(host->port())));
        ASSERT_TRUE(test::runTask(
            test::waitUntil(timers, [&] { return sockets.size() == before + 1 && receiver->isReady(); })));
        bool ended = false;
        QObject::connect(sockets.back().get(), &FrameLink::ended, [&ended] { ended = true; });
        std::size_t segments = 0;
        std::size_t bytes = 0;
        QObject::connect(receiver.get(), &FrameLink::received, [&](const FrameLinkItem& item) {
            bytes += std::get<Bytes>(item).size();
            if (++segments % static_cast<std::size_t>(PacedStream::kSegmentsPerBlock * group) != 0) return;
            for (int i = 0; i < group; ++i) receiver->writeNow(toBytes("ack"));
        });

        PacedStream stream(*sockets.back(), kBlocks);
        for (int i = 0; i < PacedStream::kWindow; ++i) stream.sendBlock();
        EXPECT_TRUE(test::runTask(
            test::waitUntil(timers, [&] { return stream.acknowledged == kBlocks || ended; }, 60s)));
        EXPECT_FALSE(ended);
        EXPECT_EQ(stream.acknowledged, kBlocks);
        EXPECT_EQ(bytes, kBlocks * PacedStream::kSegmentsPerBlock * PacedStream::kSegment);
        receiver.reset();
        EXPECT_TRUE(test::runTask(test::waitUntil(timers, [&] { return ended; })));
    }
}

// A peer that acknowledges blocks it never reads makes the host queue a
// block for every few bytes it sends: it is cut before the unread blocks
// pass the bound held to a reader.
TEST_F(LanHostHostileTest, AReceiverThatAcknowledgesWhatItNeverReadsIsCut) {
    RawHttpClient peer("127.0.0.1", host->port(), {}, 4096);
    ASSERT_EQ(peer.request(test::upgradeRequest("/ulvox/v1")).status, 101);
    peer.socket().setReadBufferSize(16);
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return sockets.size() == 1; })));
    QWebSocket* accepted = sockets[0]->socket();
    PacedStream stream(*sockets[0], 1 << 20);
    std::int64_t largest = 0;
    for (int round = 0; round < 400 && endedSockets == 0; ++round) {
        peer.send(clientFrame(0x82, "ack"));
        test::runTask(test::spin(2ms));
        if (endedSockets == 0) largest = std::max<std::int64_t>(largest, accepted->bytesToWrite());
    }
    EXPECT_EQ(endedSockets, 1);
    const auto block = PacedStream::kSegmentsPerBlock * static_cast<std::int64_t>(PacedStream::kSegment + 4);
    EXPECT_LE(largest, kLanReaderQueueFactor * LanHostOptions{}.maxQueuedBytes + block);
    expectServesOn();
}

TEST_F(LanHostHostileTest, AClosingConnectionWhoseClientReadsNothingIsCutAfterTheGrace) {
    // Each ends a connection with more queued than the kernel takes.
    struct Case {
        const char* name;
        std::function<void(RawHttpClient&)> end;
    };
    const auto upgrade = [this](RawHttpClient& client) {
        ASSERT_EQ(client.request(test::upgradeRequest("/ulvox/v1")).status, 101);
        ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return sockets.size() == 1; })));
        sockets[0]->writeNow(Bytes(kUnreadable, 0x42));
    };
    const std::vector<Case> cases{
        {"an answer with close",
         [](RawHttpClient& client) { client.send(test::httpGet("/unreadable", "Connection: close\r\n")); }},
        {"a WebSocket the application closes",
         [&](RawHttpClient& client) {
             upgrade(client);
             run(sockets[0]->close());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sockets.clear();
        endedSockets = 0;
        // The client takes next to nothing out of its kernel buffer.
        RawHttpClient client("127.0.0.1", host->port(), {}, 4096);
        client.socket().setReadBufferSize(16);
        c.end(client);
        // The host has ended the connection on its side and armed its grace,
        // the only timer left; only the client's reading could let it go now.
        ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] {
            return client.socket().bytesAvailable() > 0 && host->httpConnections() == 0 &&
                   host->activeRequests() == 0 && (sockets.empty() || endedSockets == 1) &&
                   timers.activeTimerCount() == 1 && timers.nextDue() == LanHost::kIdleTimeout;
        })));
        advance(LanHost::kIdleTimeout - 1ms);
        test::runTask(test::spin(20ms));
        EXPECT_TRUE(client.isOpen()) << "cut before the grace ended";
        advance(1ms);
        // Reading again lets the client see the end behind what was queued:
        // far less than was sent, as the rest was dropped.
        client.socket().setReadBufferSize(0);
        EXPECT_TRUE(client.waitClosed());
        EXPECT_LT(client.pending().size(), static_cast<qsizetype>(kUnreadable));
        EXPECT_TRUE(test::runTask(test::waitUntil(timers, [&] { return host->openConnections() == 0; })));
    }
    expectServesOn();
}

TEST_F(LanHostHostileTest, ConnectionsLeftBehindByAHostAndItsTimersCloseWithoutThem) {
    // Each leaves a gated or ending connection behind a host that goes with
    // its own timer factory, then lets the loop run on: the connection
    // closes, and only a grace already running when the timers went cuts
    // what is queued.
    struct Case {
        const char* name;
        // Upgrades (or asks) and, with `armsGrace`, leaves the host waiting
        // for the client to read.
        bool upgrades;
        bool armsGrace;
        // What happens once the host and its timers are gone.
        std::function<void(RawHttpClient&)> afterHost;
        bool closeFrameFirst;
    };
    const auto closeFrame = std::string("\x03\xe8", 2);
    const std::vector<Case> cases{
        {"a close frame the client sends late", true, false,
         [&](RawHttpClient& client) { client.send(clientFrame(0x88, closeFrame)); }, true},
        {"a WebSocket the application closes late", true, false,
         [&](RawHttpClient&) { run(sockets[0]->close()); }, true},
        {"a WebSocket closing while its client reads nothing", true, true, [](RawHttpClient&) {}, false},
        {"an answer with close its client reads nothing of", false, true, [](RawHttpClient&) {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sockets.clear();
        endedSockets = 0;
        auto ownTimers = std::make_unique<VirtualTimerFactory>();
        LanHostOptions options;
        options.interfaceAddresses = interfaces.operation();
        options.content = [](QUrl) -> QCoro::Task<std::optional<LanContent>> {
            co_return LanContent{Bytes(kUnreadable, 'u'), "application/octet-stream"};
        };
        options.onSocket = [this](std::unique_ptr<WebSocketFrameLink> link, std::string) {
            QObject::connect(link.get(), &FrameLink::ended, [this] { ++endedSockets; });
            sockets.push_back(std::move(link));
        };
        auto ownHost = run(LanHost::start(*ownTimers, std::move(options)));
        RawHttpClient client("127.0.0.1", ownHost->port(), {}, c.armsGrace ? 4096 : 0);
        if (c.armsGrace) client.socket().setReadBufferSize(16);
        if (c.upgrades) {
            ASSERT_EQ(client.request(test::upgradeRequest("/ulvox/v1")).status, 101);
            ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return sockets.size() == 1; })));
            if (c.armsGrace) {
                sockets[0]->writeNow(Bytes(kUnreadable, 0x42));
                run(sockets[0]->close());
            }
        } else {
            client.send(test::httpGet("/unreadable", "Connection: close\r\n"));
        }
        if (c.armsGrace) {
            ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] {
                return client.socket().bytesAvailable() > 0 && ownHost->activeRequests() == 0 &&
                       ownHost->httpConnections() == 0 && ownTimers->activeTimerCount() == 1;
            })));
        }
        ownHost.reset();
        ownTimers.reset();
        c.afterHost(client);
        client.socket().setReadBufferSize(0);
        EXPECT_TRUE(client.waitClosed());
        if (c.closeFrameFirst) {
            EXPECT_TRUE(client.pending().startsWith(char(0x88))) << client.pending().left(8).toHex().toStdString();
            EXPECT_TRUE(test::runTask(test::waitUntil(timers, [&] { return endedSockets == 1; })));
        } else {
            EXPECT_LT(client.pending().size(), static_cast<qsizetype>(kUnreadable));
        }
    }
    expectServesOn();
}

TEST_F(LanHostHostileTest, ATenMegabyteWebSocketMessageClosesTheSocket) {
    QWebSocket client;
    client.setMaxAllowedIncomingMessageSize(1 << 20);
    client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ulvox/v1").arg(host->port())));
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] {
        return sockets.size() == 1 && client.state() == QAbstractSocket::ConnectedState;
    })));
    client.sendBinaryMessage(QByteArray(10 * 1000 * 1000, 'w'));
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return endedSockets == 1; }, 10s)));
    EXPECT_EQ(receivedItems, 0);
    EXPECT_TRUE(test::runTask(test::waitUntil(timers, [&] { return client.state() == QAbstractSocket::UnconnectedState; })));
    EXPECT_EQ(client.closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
    expectServesOn();
}

TEST_F(LanHostHostileTest, AMessageJustAboveTheFirstFrameLimitStillArrives) {
    QWebSocket client;
    client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ulvox/v1").arg(host->port())));
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] {
        return sockets.size() == 1 && client.state() == QAbstractSocket::ConnectedState;
    })));
    client.sendBinaryMessage(QByteArray(static_cast<qsizetype>(kLanLargestMessage) + 1, 'w'));
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return receivedItems == 1; })));
    EXPECT_EQ(endedSockets, 0);
}

// Megabytes of messages written at once: the frame gate unmasks each read
// where it lies, frame heads split across reads among them, and hands it on
// at once; every message reaches the WebSocket whole and in the order sent.
TEST_F(LanHostHostileTest, ManyMessagesAtOnceReachTheWebSocketWholeAndInOrder) {
    QWebSocket client;
    client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ulvox/v1").arg(host->port())));
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] {
        return sockets.size() == 1 && client.state() == QAbstractSocket::ConnectedState;
    })));
    constexpr int kMessages = 256;
    // Sizes that split frames and their heads across the gate's reads.
    const auto message = [](int index) {
        QByteArray bytes(40000 + (index * 997) % 25000, Qt::Uninitialized);
        for (qsizetype i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((index * 31 + i * 7) & 0xff);
        return bytes;
    };
    std::vector<Bytes> received;
    QObject::connect(sockets.front().get(), &FrameLink::received, [&](const FrameLinkItem& item) {
        if (const auto* bytes = std::get_if<Bytes>(&item)) received.push_back(*bytes);
    });
    for (int i = 0; i < kMessages; ++i) client.sendBinaryMessage(message(i));
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return received.size() == kMessages; }, 30s)));
    for (int i = 0; i < kMessages; ++i) {
        const QByteArray sent = message(i);
        ASSERT_TRUE(received[static_cast<std::size_t>(i)] == Bytes(sent.begin(), sent.end())) << "message " << i;
    }
    EXPECT_EQ(endedSockets, 0);
}

// The frame gate's unmasking reader on its own: the frames a client sends,
// as the WebSocket behind the gate is to read them.
namespace unmasker_cases {

const std::string kHead = "GET /session HTTP/1.1\r\nUpgrade: websocket\r\n\r\n";

// A frame as a client writes it (masked with `key`), and as the server is
// to read it (the same frame without the key).
struct Frame {
    std::string wire;
    std::string plain;
};

Frame frame(std::uint8_t first, const std::string& payload, std::uint32_t key) {
    std::string length;
    std::uint8_t code = 0;
    if (payload.size() < 126) {
        code = static_cast<std::uint8_t>(payload.size());
    } else if (payload.size() <= 0xffff) {
        code = 126;
        for (int shift = 8; shift >= 0; shift -= 8) length.push_back(static_cast<char>(payload.size() >> shift));
    } else {
        code = 127;
        for (int shift = 56; shift >= 0; shift -= 8) length.push_back(static_cast<char>(payload.size() >> shift));
    }
    const std::uint8_t keyBytes[4] = {static_cast<std::uint8_t>(key >> 24), static_cast<std::uint8_t>(key >> 16),
                                      static_cast<std::uint8_t>(key >> 8), static_cast<std::uint8_t>(key)};
    Frame made;
    made.plain = std::string(1, static_cast<char>(first)) + std::string(1, static_cast<char>(code)) + length + payload;
    made.wire = std::string(1, static_cast<char>(first)) + std::string(1, static_cast<char>(code | 0x80)) + length +
                std::string(reinterpret_cast<const char*>(keyBytes), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) made.wire.push_back(static_cast<char>(payload[i] ^ keyBytes[i % 4]));
    return made;
}

std::string payload(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + 7) & 0xff);
    return text;
}

// Feeds the stream in chunks of `step` bytes; what the server got, whether
// every take was accepted, and each head the check saw.
struct Fed {
    std::string out;
    bool accepted = true;
    std::vector<std::tuple<std::uint8_t, std::uint8_t, std::uint64_t>> heads;
};

Fed feed(const std::string& stream, std::size_t step, std::size_t refuseAt = SIZE_MAX) {
    LanFrameUnmasker unmasker(kHead.size());
    Fed fed;
    std::vector<char> out;
    const LanFrameUnmasker::HeadCheck check = [&](std::uint8_t first, std::uint8_t second, std::uint64_t length) {
        fed.heads.emplace_back(first, second, length);
        return fed.heads.size() != refuseAt;
    };
    for (std::size_t at = 0; at < stream.size(); at += step) {
        const auto size = std::min(step, stream.size() - at);
        fed.accepted = unmasker.take(std::span<const char>(stream.data() + at, size), check, out) && fed.accepted;
    }
    fed.out.assign(out.begin(), out.end());
    return fed;
}

// Frames of every length form, split anywhere across reads, reach the
// server unmasked, with the request head before them as it came.
TEST(LanFrameUnmasker, HandsTheServerEveryFrameUnmaskedWhereverTheReadsSplitIt) {
    const std::vector<Frame> frames = {
        frame(0x82, payload(32768), 0x12345678), frame(0x89, "", 0xdeadbeef),     frame(0x82, payload(5), 0x01020304),
        frame(0x02, payload(125), 0xa0b0c0d0),   frame(0x80, payload(126), 0xffffffff), frame(0x81, payload(300), 0),
        frame(0x82, payload(70000), 0x0badf00d), frame(0x88, "\x03\xe8", 0x55aa55aa),
    };
    std::string wire = kHead;
    std::string plain = kHead;
    for (const auto& made : frames) {
        wire += made.wire;
        plain += made.plain;
    }
    for (const std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{8}, std::size_t{13},
                                   std::size_t{4096}, std::size_t{65536}, wire.size()}) {
        const Fed fed = feed(wire, step);
        EXPECT_TRUE(fed.accepted) << "step " << step;
        EXPECT_TRUE(fed.out == plain) << "step " << step;
        ASSERT_EQ(fed.heads.size(), frames.size()) << "step " << step;
        // The check sees the client's own head: the mask bit set, the length.
        EXPECT_EQ(fed.heads[0], std::make_tuple(std::uint8_t{0x82}, std::uint8_t{0xfe}, std::uint64_t{32768}));
        EXPECT_EQ(fed.heads[6], std::make_tuple(std::uint8_t{0x82}, std::uint8_t{0xff}, std::uint64_t{70000}));
    }
}

// A refused frame stops the stream: nothing of it or after it reaches the
// server, and later reads are refused at once.
TEST(LanFrameUnmasker, StopsAtTheFirstRefusedFrame) {
    const Frame first = frame(0x82, payload(40), 0x11223344);
    const Frame second = frame(0x82, payload(10), 0x55667788);
    const std::string wire = kHead + first.wire + second.wire + frame(0x82, "x", 1).wire;
    for (const std::size_t step : {std::size_t{1}, std::size_t{9}, wire.size()}) {
        const Fed fed = feed(wire, step, 2);
        EXPECT_FALSE(fed.accepted) << "step " << step;
        EXPECT_TRUE(fed.out == kHead + first.plain) << "step " << step;
        EXPECT_EQ(fed.heads.size(), 2u) << "step " << step;
    }
}

}  // namespace unmasker_cases

}  // namespace
}  // namespace ulvox
