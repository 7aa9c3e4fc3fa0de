// 1,000 frames of 32 KiB from a relay on loopback TLS through the relay
// socket (QSslSocket, the input budget, the framer, one message signal per
// frame), against a raw QSslSocket reading the same bytes from the same
// kind of server. Both connections are open before the timing; each
// iteration is the server writing the 1,000 frames and the client taking
// them all. Server and client share this thread, so both sides hold the
// server's encryption too; what the ratio leaves is the socket's own cost
// over a raw read.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "bench/bench_main.h"
#include "bound_ratio.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/private_internet/relay_wire.h"
#include "ulvox_transport/nostr/private_internet_socket.h"
#include "ulvox_transport/nostr/testing/loopback_relay_network.h"
#include "ulvox_transport/nostr/testing/test_certificates.h"

namespace {

using namespace ulvox;

constexpr int kFrames = 1000;
const QString kRelayName = QStringLiteral("relay-a.example");

const test::TestCertificateAuthority& authority() {
    static const test::TestCertificateAuthority ca;
    return ca;
}

QByteArray thousandFrames() {
    QByteArray frame;
    frame.append(char(0x81)).append(char(126)).append(char(0x80)).append(char(0x00));
    frame.append(QByteArray(static_cast<qsizetype>(private_internet::kRelayInboundLimit), 'a'));
    QByteArray stream;
    stream.reserve(frame.size() * kFrames);
    for (int i = 0; i < kFrames; ++i) stream.append(frame);
    return stream;
}

// Fails the run loudly instead of timing a hang.
void spinUntil(const char* what, const std::function<bool()>& condition) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (!condition()) {
        if (elapsed.elapsed() > 60000) {
            std::fprintf(stderr, "relay_socket_bench: stalled at %s\n", what);
            std::abort();
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
}

// One TLS server on loopback with a certificate for the relay's name; the
// first connection it accepts is `peer`. With `upgrade`, it answers the
// WebSocket request as a relay does.
class LoopbackServer : public QObject {
public:
    explicit LoopbackServer(bool upgrade) : m_upgrade(upgrade) {
        const test::TestCertificate certificate = authority().issue(kRelayName);
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(QSslCertificate(certificate.certificatePem));
        configuration.setPrivateKey(QSslKey(certificate.keyPem, QSsl::Ec));
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        m_server.setSslConfiguration(configuration);
        QObject::connect(&m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            peer = qobject_cast<QSslSocket*>(m_server.nextPendingConnection());
            if (m_upgrade) QObject::connect(peer, &QSslSocket::readyRead, this, [this] { readable(); });
        });
        m_server.listen(QHostAddress::LocalHost, 0);
    }

    std::uint16_t port() const { return m_server.serverPort(); }

    // Set once the TLS handshake is over: the server hands out only
    // encrypted connections.
    QSslSocket* peer = nullptr;

private:
    void readable() {
        m_request.append(peer->readAll());
        if (m_answered) return;
        const qsizetype end = m_request.indexOf("\r\n\r\n");
        if (end < 0) return;
        m_answered = true;
        const QByteArray head = m_request.left(end);
        const qsizetype keyAt = head.indexOf("Sec-WebSocket-Key: ") + 19;
        const QByteArray key = head.mid(keyAt, head.indexOf("\r\n", keyAt) - keyAt);
        const QByteArray accept =
            QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
                .toBase64();
        peer->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: " +
                    accept + "\r\n\r\n");
    }

    bool m_upgrade;
    bool m_answered = false;
    QByteArray m_request;
    QSslServer m_server;
};

void BM_RelaySocketThousandFrames(benchmark::State& state) {
    const QByteArray stream = thousandFrames();
    const QSslCertificate anchor(authority().certificatePem());

    // Ours: the relay socket, opened through the loopback network.
    LoopbackServer relay(true);
    auto network = std::make_shared<test::LoopbackRelayNetwork>();
    network->anchors = {anchor};
    network->target = relay.port();
    SystemTimerFactory timers;
    transport::RelaySocketSettings settings;
    settings.network = network;
    settings.timers = &timers;
    auto socket = transport::openPrivateInternetSocket("wss://relay-a.example", [] { return true; }, settings);
    long long messages = 0;
    long long messageBytes = 0;
    QObject::connect(socket.get(), &transport::PrivateInternetSocket::messageReceived, socket.get(),
                     [&](QByteArray payload, bool) {
                         ++messages;
                         messageBytes += payload.size();
                     });
    const SharedResult<void> ready = socket->ready();
    spinUntil("the relay socket's opening", [&] { return ready.isFinished(); });
    if (ready.isFailed()) {
        state.SkipWithError("relay socket did not open");
        return;
    }

    // The bound: a raw QSslSocket to a server with the same certificate.
    LoopbackServer raw(false);
    QSslSocket client;
    QSslConfiguration configuration = client.sslConfiguration();
    configuration.setCaCertificates({anchor});
    client.setSslConfiguration(configuration);
    long long rawBytes = 0;
    QObject::connect(&client, &QSslSocket::readyRead, &client, [&] { rawBytes += client.readAll().size(); });
    client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), raw.port(), kRelayName);
    spinUntil("the raw handshake", [&] { return client.isEncrypted() && raw.peer != nullptr; });

    ulvox::bench::runAgainstBound(
        state,
        [&] {
            const long long target = messages + kFrames;
            relay.peer->write(stream);
            spinUntil("the relay socket's frames", [&] { return messages >= target; });
        },
        [&] {
            const long long target = rawBytes + stream.size();
            raw.peer->write(stream);
            spinUntil("the raw reads", [&] { return rawBytes >= target; });
        });
    if (messageBytes != messages * static_cast<long long>(private_internet::kRelayInboundLimit)) {
        state.SkipWithError("relay socket delivered a wrong payload size");
    }
    state.counters["frames"] = static_cast<double>(messages);
}
BENCHMARK(BM_RelaySocketThousandFrames)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) { return ulvox::bench::runBenchmarks(argc, argv); }
