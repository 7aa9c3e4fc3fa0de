// The relay socket against a hostile TLS server on loopback: the address
// rule with a recording connector, certificate checks, upgrade answers that
// must fail (a redirect, silence past the connection limit, an endless
// head), the input budget's refusals on the wire, and closing.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>

#include <functional>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/private_internet/relay_wire.h"
#include "ulvox_transport/nostr/private_internet_socket.h"
#include "ulvox_transport/nostr/testing/loopback_relay_network.h"
#include "ulvox_transport/nostr/testing/test_certificates.h"

namespace ulvox::transport {
namespace {

namespace pi = private_internet;

// The static is built on the first call and shared from then on, so the certificates issued here
// and the anchors set in makeNetwork() come from the same authority. A second instance, like the
// stranger in the certificate test, is not covered by those anchors.
const test::TestCertificateAuthority& authority() {
    static const test::TestCertificateAuthority ca;
    return ca;
}

// Builds one unmasked server frame. The first byte goes out as given, so the caller picks the
// final bit and the opcode: 0x81 is a whole text message, 0x82 a whole binary one, 0x01 a text
// fragment. The length takes the shortest form unless longForm is set: 200 becomes 126, 0x00,
// 0xC8, and 32768 becomes 126, 0x80, 0x00.
Bytes serverFrame(std::uint8_t first, std::uint64_t length, bool longForm = false, std::uint8_t fill = 'a') {
    Bytes out{first};
    if (length < 126 && !longForm) {
        out.push_back(static_cast<std::uint8_t>(length));
    } else if (length <= 0xffff && !longForm) {
        out.push_back(126);
        out.push_back(static_cast<std::uint8_t>(length >> 8));
        out.push_back(static_cast<std::uint8_t>(length));
    } else {
        // With longForm this branch also serves lengths that would fit a shorter form, so a test
        // can send the same size in both encodings.
        out.push_back(127);
        // Highest byte first, as the wire wants it; the cast keeps the low eight bits of each
        // shift. 32768 gives six zero bytes, then 0x80, 0x00.
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
    }
    out.insert(out.end(), length, fill);
    return out;
}

// A TLS server for one client at a time. It collects everything the client sends, answers the
// first complete request head as `answer` says, and afterwards just keeps collecting, so a test
// writes frames itself and reads the client's back through clientFrames().
class HostileRelay : public QObject {
public:
    enum class Answer { upgrade, redirect, silent, endlessHead };

    explicit HostileRelay(const test::TestCertificate& certificate) {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(QSslCertificate(certificate.certificatePem));
        configuration.setPrivateKey(QSslKey(certificate.keyPem, QSsl::Ec));
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        m_server.setSslConfiguration(configuration);
        // QSslServer queues a connection once its TLS handshake is done, so `peer` stays null
        // until then, and a client that rejects the certificate sends no request to read.
        QObject::connect(&m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            peer = qobject_cast<QSslSocket*>(m_server.nextPendingConnection());
            QObject::connect(peer, &QSslSocket::readyRead, this, [this] { readable(); });
        });
        // Port 0 lets the system pick a free port, so several relays can live in one test; port()
        // reports the choice.
        m_server.listen(QHostAddress::LocalHost, 0);
    }

    std::uint16_t port() const { return m_server.serverPort(); }
    // Needs a connected peer: the tests call it after readyOutcome() has reported success.
    void write(const Bytes& bytes) {
        peer->write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
    }
    void writeByteByByte(const Bytes& bytes) {
        for (const std::uint8_t byte : bytes) {
            write(Bytes{byte});
            // Pushes each byte out by itself instead of letting the socket gather them, so the
            // client's parser has to cope with a header or payload that is still incomplete.
            peer->flush();
        }
    }
    // The client's frames after its request, unmasked.
    std::vector<std::pair<int, Bytes>> clientFrames() const {
        std::vector<std::pair<int, Bytes>> frames;
        // Starts behind the request head. The whole buffer is parsed anew on each call, so polling
        // it while data still arrives is fine.
        std::size_t at = static_cast<std::size_t>(m_requestEnd);
        const Bytes bytes(received.begin(), received.end());
        // Six bytes are the smallest client frame: two of header and four of mask. The subtraction
        // cannot wrap, because `at` moves past complete frames only.
        while (bytes.size() - at >= 6) {
            std::size_t length = bytes[at + 1] & 0x7f;
            std::size_t header = 2;
            if (length == 126) {
                length = std::size_t{bytes[at + 2]} << 8 | bytes[at + 3];
                header = 4;
            }
            // A frame whose payload has not fully arrived is left for a later call. A close frame
            // with a two-byte code needs 2 + 4 + 2 = 8 bytes.
            if (bytes.size() - at < header + 4 + length) break;
            const std::uint8_t* mask = &bytes[at + header];
            Bytes payload(length);
            // Masking is an XOR with the four mask bytes in turn, so applying it again restores
            // the payload.
            for (std::size_t i = 0; i < length; ++i) payload[i] = bytes[at + header + 4 + i] ^ mask[i % 4];
            // The low four bits are the opcode: 1 for text, 8 for close. The final bit is dropped.
            frames.emplace_back(bytes[at] & 0x0f, payload);
            at += header + 4 + length;
        }
        return frames;
    }

    // Read when the request head is complete, so a test sets it before it opens the socket.
    Answer answer = Answer::upgrade;
    QSslSocket* peer = nullptr;
    QByteArray received;
    bool requestSeen = false;

private:
    void readable() {
        received.append(peer->readAll());
        // The head is answered once; whatever follows is frame data and stays in `received`.
        if (requestSeen) return;
        // The head may arrive in pieces, so the search runs over everything collected so far.
        const qsizetype end = received.indexOf("\r\n\r\n");
        if (end < 0) return;
        requestSeen = true;
        m_requestEnd = end + 4;
        const QByteArray head = received.left(end);
        // 19 is the length of the header name with its colon and space, which puts keyAt on the
        // first character of the key.
        const qsizetype keyAt = head.indexOf("Sec-WebSocket-Key: ") + 19;
        const QByteArray key = head.mid(keyAt, head.indexOf("\r\n", keyAt) - keyAt);
        // The WebSocket handshake hashes the key's text as sent, not its decoded bytes, followed
        // by the protocol's fixed GUID. The Base64 of that SHA-1 proves that the server understood
        // the upgrade.
        const std::string material = key.toStdString() + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        const QByteArray accept = QCryptographicHash::hash(QByteArray::fromStdString(material),
                                                           QCryptographicHash::Sha1).toBase64();
        switch (answer) {
        case Answer::upgrade:
            peer->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: " + accept + "\r\n\r\n");
            break;
        case Answer::redirect:
            peer->write("HTTP/1.1 301 Moved Permanently\r\nLocation: wss://elsewhere.example/\r\n\r\n");
            break;
        case Answer::silent: break;
        case Answer::endlessHead:
            // The blank line that would end the head never comes, so the client has to give up on
            // size alone.
            peer->write("HTTP/1.1 101 Switching Protocols\r\nX-Filler: " + QByteArray(9000, 'x'));
            break;
        }
    }

    QSslServer m_server;
    qsizetype m_requestEnd = 0;
};

std::shared_ptr<test::LoopbackRelayNetwork> makeNetwork() {
    auto network = std::make_shared<test::LoopbackRelayNetwork>();
    // The test authority is the sole anchor here, so a certificate from another issuer has nothing
    // to chain to.
    network->anchors = {QSslCertificate(authority().certificatePem())};
    return network;
}

class RelaySocketTest : public test::AsyncTest {
protected:
    std::shared_ptr<test::LoopbackRelayNetwork> network = makeNetwork();
    // The predicate passed by open() reads this at each call, so a test can withdraw its interest
    // at any moment.
    bool current = true;

    std::shared_ptr<PrivateInternetSocket> open(HostileRelay& relay, const std::string& address = "wss://relay-a.example") {
        // The network leads the dial to this loopback port while it records the address and port
        // the socket asked for. It must be set before the socket opens, and each further open()
        // points it at the newest relay.
        network->target = relay.port();
        RelaySocketSettings settings;
        settings.network = network;
        // The socket's limits run on the test's own timers and move with advance(), while its
        // network traffic needs the real event loop.
        settings.timers = &timers;
        auto socket = openPrivateInternetSocket(address, [this] { return current; }, settings);
        // The socket is the context object, so these connections end with it. The counters belong
        // to the fixture and add up over all sockets of one test.
        QObject::connect(socket.get(), &PrivateInternetSocket::messageReceived, socket.get(),
                         [this](QByteArray payload, bool text) { messages.emplace_back(payload, text); });
        QObject::connect(socket.get(), &PrivateInternetSocket::ended, socket.get(), [this] { ++ends; });
        return socket;
    }

    // Waits for ready on the real loop and answers how it ended.
    test::Outcome readyOutcome(PrivateInternetSocket& socket) {
        const SharedResult<void> ready = socket.ready();
        EXPECT_TRUE(test::waitForLoopback([&] { return ready.isFinished(); }));
        return runTask(test::captureOutcome(ready));
    }

    // This relay never answers a close frame: the close wait ends it.
    void closeSocket(PrivateInternetSocket& socket) {
        const SharedResult<void> closing = socket.close();
        advance(std::chrono::seconds(5));
        EXPECT_TRUE(closing.isFinished());
    }

    std::vector<std::pair<QByteArray, bool>> messages;
    int ends = 0;
};

TEST_F(RelaySocketTest, ConnectsToTheFirstPublicAddressWithTheHostAsPeerName) {
    HostileRelay relay(authority().issue(QStringLiteral("relay-a.example")));
    auto socket = open(relay, "wss://relay-a.example/nostr");
    EXPECT_EQ(readyOutcome(*socket), test::Outcome{});
    ASSERT_EQ(network->connected.size(), 1u);
    EXPECT_EQ(network->connected[0].address, QHostAddress(QStringLiteral("5.6.7.8")));
    // The address names no port, so the wss default is asked for, although the relay listens
    // elsewhere.
    EXPECT_EQ(network->connected[0].port, 443);
    EXPECT_EQ(network->connected[0].peerName, QStringLiteral("relay-a.example"));
    const QByteArray request = relay.received.left(relay.received.indexOf("\r\n\r\n"));
    EXPECT_TRUE(request.startsWith("GET /nostr HTTP/1.1\r\nHost: relay-a.example\r\n"));
    EXPECT_FALSE(request.contains("User-Agent"));
    EXPECT_FALSE(request.contains("Sec-WebSocket-Extensions"));
    socket->send("[\"REQ\"]");
    ASSERT_TRUE(test::waitForLoopback([&] { return !relay.clientFrames().empty(); }));
    EXPECT_EQ(relay.clientFrames()[0], (std::pair<int, Bytes>{1, toBytes("[\"REQ\"]")}));
    closeSocket(*socket);
}

TEST_F(RelaySocketTest, NoPublicAddressIsRefusedBeforeAnyConnection) {
    HostileRelay relay(authority().issue(QStringLiteral("relay-a.example")));
    // A private, a loopback and a link-local address: none is public, so the socket must fail
    // without dialling.
    network->addresses = {QHostAddress(QStringLiteral("10.0.0.5")), QHostAddress(QStringLiteral("127.0.0.1")),
                          QHostAddress(QStringLiteral("fe80::1"))};
    auto socket = open(relay);
    EXPECT_EQ(readyOutcome(*socket), test::errorOutcome<RelaySocketError>(pi::kRelayNeedsPublicAddress));
    EXPECT_TRUE(network->connected.empty());
    EXPECT_EQ(ends, 1);
}

TEST_F(RelaySocketTest, CertificatesThatDoNotHold) {
    const test::TestCertificateAuthority stranger;
    struct Case {
        const char* name;
        test::TestCertificate certificate;
        QList<QSslCertificate> anchors;
    };
    // Each case breaks one property and keeps the other two: the name, the issuer or the validity
    // period.
    const Case cases[] = {
        {"another name", authority().issue(QStringLiteral("relay-b.example")), {}},
        {"an unknown authority", stranger.issue(QStringLiteral("relay-a.example")), {}},
        {"expired", authority().issue(QStringLiteral("relay-a.example"), true), {}},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        HostileRelay relay(item.certificate);
        auto socket = open(relay);
        const test::Outcome outcome = readyOutcome(*socket);
        EXPECT_EQ(outcome.errorType, std::type_index(typeid(RelaySocketError))) << outcome.message;
        // The request must not leave before the certificate is accepted.
        EXPECT_FALSE(relay.requestSeen);
    }
}

TEST_F(RelaySocketTest, UpgradeAnswersThatFail) {
    HostileRelay redirect(authority().issue(QStringLiteral("relay-a.example")));
    redirect.answer = HostileRelay::Answer::redirect;
    auto redirected = open(redirect);
    EXPECT_EQ(readyOutcome(*redirected), test::errorOutcome<FormatError>(pi::kRelayUpgradeFailed));

    HostileRelay endless(authority().issue(QStringLiteral("relay-a.example")));
    endless.answer = HostileRelay::Answer::endlessHead;
    auto flooded = open(endless);
    EXPECT_EQ(readyOutcome(*flooded), test::errorOutcome<FormatError>(pi::kRelayUpgradeTooLarge));

    // A relay that finishes TLS and stays silent: the connection limit ends it.
    HostileRelay silent(authority().issue(QStringLiteral("relay-a.example")));
    silent.answer = HostileRelay::Answer::silent;
    auto waiting = open(silent);
    // Once the request is seen, TLS is finished, so the wait below measures the connection limit
    // and not the handshake limit.
    ASSERT_TRUE(test::waitForLoopback([&] { return silent.requestSeen; }));
    // 19 seconds must not be enough and the twentieth must end it, which pins the limit from both
    // sides.
    advance(std::chrono::seconds(19));
    EXPECT_FALSE(waiting->ready().isFinished());
    advance(std::chrono::seconds(1));
    EXPECT_EQ(readyOutcome(*waiting), test::errorOutcome<TimeoutError>(kRelayConnectionTimedOut));
    EXPECT_TRUE(waiting->close().isFinished());
}

TEST_F(RelaySocketTest, IncomingFramesThroughTheBudget) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool oneByteAtATime;
        std::optional<int> refusal;
        std::size_t delivered;
    };
    // 0x83 is the mask bit plus a length of 3, followed by the four mask bytes and the payload.
    // Servers must not mask, so the bit alone is reason to refuse.
    Bytes masked{0x81, 0x83, 1, 2, 3, 4, 'a', 'b', 'c'};
    const Case cases[] = {
        {"32768 bytes", serverFrame(0x81, 32768), false, std::nullopt, 32768},
        {"32768 bytes in the 64-bit form", serverFrame(0x82, 32768, true), false, std::nullopt, 32768},
        {"200 bytes one at a time", serverFrame(0x81, 200), true, std::nullopt, 200},
        {"32769 bytes", serverFrame(0x81, 32769), false, pi::kCloseTooBig, 0},
        {"32769 bytes in the 64-bit form", serverFrame(0x82, 32769, true), false, pi::kCloseTooBig, 0},
        {"a fragment", serverFrame(0x01, 10), false, pi::kCloseUnsupported, 0},
        {"a masked frame", masked, false, pi::kCloseProtocolError, 0},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // Both are shared by the fixture, so what the previous case left would spoil this one's
        // checks.
        messages.clear();
        ends = 0;
        HostileRelay relay(authority().issue(QStringLiteral("relay-a.example")));
        auto socket = open(relay);
        ASSERT_EQ(readyOutcome(*socket), test::Outcome{});
        if (item.oneByteAtATime) {
            relay.writeByteByByte(item.bytes);
        } else {
            relay.write(item.bytes);
        }
        if (item.refusal) {
            ASSERT_TRUE(test::waitForLoopback([&] { return !relay.clientFrames().empty(); }));
            const auto frame = relay.clientFrames()[0];
            EXPECT_EQ(frame.first, 8);
            // A close payload starts with its code as two bytes, the high one first.
            EXPECT_EQ(frame.second, (Bytes{static_cast<std::uint8_t>(*item.refusal >> 8),
                                           static_cast<std::uint8_t>(*item.refusal & 0xff)}));
            EXPECT_TRUE(messages.empty());
            // The relay has five seconds to end its side; then TLS closes.
            advance(std::chrono::seconds(5));
            EXPECT_EQ(ends, 1);
        } else {
            ASSERT_TRUE(test::waitForLoopback([&] { return !messages.empty(); }));
            EXPECT_EQ(static_cast<std::size_t>(messages[0].first.size()), item.delivered);
            EXPECT_EQ(ends, 0);
        }
        closeSocket(*socket);
    }
}

TEST_F(RelaySocketTest, ClosingTwiceAndDuringTheOpening) {
    HostileRelay relay(authority().issue(QStringLiteral("relay-a.example")));
    auto socket = open(relay);
    // The event loop has not run since open(), so there is no open connection to say goodbye on
    // and both results are finished at once.
    const SharedResult<void> first = socket->close();
    const SharedResult<void> second = socket->close();
    EXPECT_TRUE(first.isFinished());
    EXPECT_TRUE(second.isFinished());
    EXPECT_EQ(readyOutcome(*socket), test::errorOutcome<PrivateInternetSocketRetired>(kPrivateInternetSocketRetired));
    test::expectError<StateError>([&] { socket->send("x"); }, kRelaySocketNotOpen);

    // Open, closed twice: one close frame 1001, then TLS once the relay answers or five seconds pass.
    HostileRelay open2(authority().issue(QStringLiteral("relay-a.example")));
    auto opened = open(open2);
    ASSERT_EQ(readyOutcome(*opened), test::Outcome{});
    const SharedResult<void> closing = opened->close();
    // The second call joins the close under way: it has to wait as well and must not send another
    // frame.
    EXPECT_FALSE(opened->close().isFinished());
    ASSERT_TRUE(test::waitForLoopback([&] { return !open2.clientFrames().empty(); }));
    // 0x03E9 is 3 * 256 + 233 = 1001.
    EXPECT_EQ(open2.clientFrames()[0], (std::pair<int, Bytes>{8, Bytes{0x03, 0xe9}}));
    advance(std::chrono::seconds(5));
    EXPECT_TRUE(closing.isFinished());
    EXPECT_EQ(open2.clientFrames().size(), 1u);

    // An owner that stops wanting the socket before it is ready.
    current = false;
    HostileRelay unwanted(authority().issue(QStringLiteral("relay-a.example")));
    auto retired = open(unwanted);
    EXPECT_EQ(readyOutcome(*retired), test::errorOutcome<PrivateInternetSocketRetired>(kPrivateInternetSocketRetired));
}

// A server that takes the TCP connection and never answers the TLS hello:
// the handshake limit ends the dial, and a close in the middle ends it at once.
TEST_F(RelaySocketTest, HandshakeThatNeverFinishes) {
    // A plain TCP server: the client connects, sends its TLS hello and hears nothing back.
    QTcpServer mute;
    std::vector<QTcpSocket*> accepted;
    QObject::connect(&mute, &QTcpServer::newConnection, &mute, [&] { accepted.push_back(mute.nextPendingConnection()); });
    ASSERT_TRUE(mute.listen(QHostAddress::LocalHost, 0));
    network->target = mute.serverPort();
    RelaySocketSettings settings;
    settings.network = network;
    settings.timers = &timers;

    // This predicate stays true, so the retirement below comes from the handshake limit and not
    // from the owner.
    auto stalled = openPrivateInternetSocket("wss://relay-a.example", [] { return true; }, settings);
    // Connected: the handshake limit runs beside the connection limit.
    ASSERT_TRUE(test::waitForLoopback([&] { return accepted.size() == 1 && timers.activeTimerCount() >= 2; }));
    // 9 + 1 = 10 seconds, half of the connection limit, so the handshake limit is the one that
    // fires.
    advance(std::chrono::seconds(9));
    EXPECT_FALSE(stalled->ready().isFinished());
    advance(std::chrono::seconds(1));
    EXPECT_EQ(readyOutcome(*stalled), test::errorOutcome<PrivateInternetSocketRetired>(kPrivateInternetSocketRetired));

    auto closed = openPrivateInternetSocket("wss://relay-a.example", [] { return true; }, settings);
    ASSERT_TRUE(test::waitForLoopback([&] { return accepted.size() == 2; }));
    const SharedResult<void> closing = closed->close();
    // No time is advanced: without an open WebSocket there is no close frame to wait for.
    EXPECT_TRUE(closing.isFinished());
    EXPECT_TRUE(closed->close().isFinished());
    EXPECT_EQ(readyOutcome(*closed), test::errorOutcome<PrivateInternetSocketRetired>(kPrivateInternetSocketRetired));
}

}  // namespace
}  // namespace ulvox::transport
