/*
 * Opens a WebSocket to a relay over TLS and carries its messages until either side ends it. The
 * constructor starts the work, then control passes from callback to callback: lookup, choice of a
 * public address, TLS, HTTP upgrade, frames. m_phase records how far that got, and the steps that
 * can run late test it first. Failures before the socket is open go through failOpening(), those
 * after it through refuse() or finish(). finish() is the one place that stops the timers, drops
 * the connection and settles both shared results.
 */
#include "ulvox_transport/nostr/io_private_internet_socket.h"

#include <QHostInfo>
#include <QNetworkProxy>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QUrl>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"

namespace ulvox::transport {

namespace {

constexpr std::uint8_t kOpText = 0x1;
constexpr std::uint8_t kOpClose = 0x8;
constexpr std::uint8_t kOpPing = 0x9;
constexpr std::uint8_t kOpPong = 0xa;

ByteView viewOf(const QByteArray& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size())};
}

Bytes addressBytes(const QHostAddress& address) {
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 v4 = address.toIPv4Address();
        return {static_cast<std::uint8_t>(v4 >> 24), static_cast<std::uint8_t>(v4 >> 16),
                static_cast<std::uint8_t>(v4 >> 8), static_cast<std::uint8_t>(v4)};
    }
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        const Q_IPV6ADDR v6 = address.toIPv6Address();
        return Bytes(v6.c, v6.c + 16);
    }
    return {};
}

}  // namespace

PrivateInternetSocket::~PrivateInternetSocket() = default;
RelayNetwork::~RelayNetwork() = default;

bool RelayNetwork::isPublic(const QHostAddress& address) const {
    return private_internet::isPublicPrivateRelayAddress(addressBytes(address));
}

std::optional<QList<QSslCertificate>> RelayNetwork::trustAnchors() const { return std::nullopt; }

void SystemRelayNetwork::lookup(const QString& host, QObject* context,
                                std::function<void(QList<QHostAddress>)> done) {
    // A failed lookup is reported as an empty list, so the caller has just one case for having no
    // address to use. Qt drops the callback if the context object is destroyed first.
    QHostInfo::lookupHost(host, context, [done = std::move(done)](const QHostInfo& info) {
        done(info.error() == QHostInfo::NoError ? info.addresses() : QList<QHostAddress>{});
    });
}

void SystemRelayNetwork::connect(QSslSocket& socket, const QHostAddress& address, std::uint16_t port,
                                 const QString& peerName) {
    // Connects to the address already checked, not to the host name, so no second lookup can lead
    // elsewhere. The name is still passed on, because the certificate is verified against it.
    socket.connectToHostEncrypted(address.toString(), port, peerName);
}

std::shared_ptr<PrivateInternetSocket> openPrivateInternetSocket(const std::string& address,
                                                                 std::function<bool()> current,
                                                                 RelaySocketSettings settings) {
    return std::make_shared<IoPrivateInternetSocket>(address, std::move(current), std::move(settings));
}

IoPrivateInternetSocket::IoPrivateInternetSocket(std::string address, std::function<bool()> current,
                                                 RelaySocketSettings settings)
    : m_address(std::move(address)), m_current(std::move(current)), m_settings(std::move(settings)) {
    if (!m_settings.network) m_settings.network = std::make_shared<SystemRelayNetwork>();
    if (m_settings.timers == nullptr) throw ArgumentError("Relay socket needs timers");
    // The whole opening, the upgrade answer included: a relay that finishes
    // TLS and then stays silent must not hold its caller for good.
    m_deadline = m_settings.timers->createSingleShot(m_settings.connectionLimit);
    QObject::connect(m_deadline.get(), &Timer::fired, this, [this] {
        failOpening(std::make_exception_ptr(TimeoutError(kRelayConnectionTimedOut)));
    });
    // Only created here; it starts once TCP is connected and stops when TLS is up, so it limits
    // the handshake alone while the deadline keeps running.
    m_handshake = m_settings.timers->createSingleShot(m_settings.handshakeLimit);
    QObject::connect(m_handshake.get(), &Timer::fired, this,
                     [this] { failOpening(std::make_exception_ptr(PrivateInternetSocketRetired())); });
    m_closeTimer = m_settings.timers->createSingleShot(m_settings.closeWait);
    QObject::connect(m_closeTimer.get(), &Timer::fired, this, [this] { finish(); });
    // The three timers must exist before start(), which can fail at once and reach finish(), where
    // they are stopped. The deadline has to run first for the same reason: started afterwards, it
    // would outlive a finished socket.
    m_deadline->start();
    start();
}

IoPrivateInternetSocket::~IoPrivateInternetSocket() {
    if (m_socket) {
        // abort() can emit disconnected, and its handler would then run on an object being
        // destroyed.
        m_socket->disconnect(this);
        m_socket->abort();
    }
}

// Asked again after each wait of the opening, since the caller may have lost interest meanwhile.
// An empty m_current counts as no longer wanted.
bool IoPrivateInternetSocket::guard() const { return !m_closing && m_current && m_current(); }

void IoPrivateInternetSocket::start() {
    if (!guard()) return failOpening(std::make_exception_ptr(PrivateInternetSocketRetired()));
    const QUrl url(QString::fromStdString(m_address), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QStringLiteral("wss") || url.host().isEmpty() ||
        !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()) {
        return failOpening(std::make_exception_ptr(FormatError(kInvalidPrivateRelayEndpoint)));
    }
    m_host = url.host(QUrl::FullyEncoded);
    // Without an explicit port this gives 443, and an empty path becomes "/" below. The encoded
    // forms keep host and path in ASCII for the request.
    m_port = static_cast<std::uint16_t>(url.port(443));
    m_path = url.path(QUrl::FullyEncoded);
    if (m_path.isEmpty()) m_path = QStringLiteral("/");
    m_settings.network->lookup(m_host, this, [this](QList<QHostAddress> addresses) { resolved(addresses); });
}

void IoPrivateInternetSocket::resolved(const QList<QHostAddress>& addresses) {
    // The lookup can answer after close() or the deadline has finished the socket; going on would
    // open a connection nobody owns.
    if (m_phase != Phase::resolving) return;
    std::optional<QHostAddress> chosen;
    // The first public address wins and the others are not tried if it fails. An empty list, a
    // failed lookup included, ends in the same error as a list of private addresses.
    for (const QHostAddress& address : addresses) {
        if (m_settings.network->isPublic(address)) {
            chosen = address;
            break;
        }
    }
    if (!guard()) return failOpening(std::make_exception_ptr(PrivateInternetSocketRetired()));
    if (!chosen) {
        return failOpening(std::make_exception_ptr(RelaySocketError(private_internet::kRelayNeedsPublicAddress)));
    }
    m_phase = Phase::connecting;
    m_socket = std::make_unique<QSslSocket>();
    // Bypasses an application-wide proxy, so the connection really goes to the chosen address.
    m_socket->setProxy(QNetworkProxy::NoProxy);
    m_socket->setPeerVerifyMode(QSslSocket::VerifyPeer);
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // Anchors given by the network replace the default certificate authorities; they are not added
    // to them.
    if (const auto anchors = m_settings.network->trustAnchors()) configuration.setCaCertificates(*anchors);
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    m_socket->setSslConfiguration(configuration);
    QObject::connect(m_socket.get(), &QSslSocket::connected, this, [this] { m_handshake->start(); });
    QObject::connect(m_socket.get(), &QSslSocket::encrypted, this, [this] { encrypted(); });
    QObject::connect(m_socket.get(), &QSslSocket::readyRead, this, [this] { readable(); });
    // An error and a disconnect often come in pairs. Whichever arrives first reaches finish(),
    // which disconnects these handlers, so the second is not seen. Before the socket is open the
    // error text becomes the failure of ready().
    QObject::connect(m_socket.get(), &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        const std::string text = m_socket->errorString().toStdString();
        if (m_phase != Phase::open) return failOpening(std::make_exception_ptr(RelaySocketError(text)));
        finish();
    });
    QObject::connect(m_socket.get(), &QSslSocket::disconnected, this, [this] {
        if (m_phase != Phase::open) {
            return failOpening(std::make_exception_ptr(RelaySocketError("Secure relay closed the connection")));
        }
        finish();
    });
    // Comes after the signal connections, so no event of the new connection can be missed.
    m_settings.network->connect(*m_socket, *chosen, m_port, m_host);
}

void IoPrivateInternetSocket::encrypted() {
    m_handshake->stop();
    if (m_phase != Phase::connecting) return;
    if (!guard()) return failOpening(std::make_exception_ptr(PrivateInternetSocketRetired()));
    m_phase = Phase::upgrading;
    // Sixteen random bytes become a key of 24 base64 characters. It is kept in m_key because
    // readable() checks the relay's answer against it.
    Bytes nonce(16);
    if (m_settings.random) {
        m_settings.random(nonce);
    } else {
        crypto::randomFill(nonce);
    }
    m_key = base64Encode(nonce);
    QString authority = m_host;
    // The port is named only when it is not the default: port 8443 gives "host:8443", port 443
    // just "host".
    if (m_port != 443) authority += QStringLiteral(":") + QString::number(m_port);
    const std::string request =
        private_internet::relayUpgradeRequest(authority.toStdString(), m_path.toStdString(), m_key);
    m_socket->write(request.data(), static_cast<qint64>(request.size()));
}

void IoPrivateInternetSocket::readable() {
    if (!m_socket) return;
    const QByteArray bytes = m_socket->readAll();
    if (m_phase == Phase::upgrading) {
        // The answer can arrive in pieces, so it is collected until its end is found; until then
        // the method returns and waits for more bytes.
        m_head.append(bytes);
        std::optional<std::size_t> end;
        try {
            end = private_internet::relayUpgradeHeadEnd(viewOf(m_head));
            if (!end) return;
            private_internet::checkRelayUpgradeAnswer(m_head.left(static_cast<qsizetype>(*end)).toStdString(), m_key);
        } catch (const Error&) {
            return failOpening(std::current_exception());
        }
        // Frames may follow the answer in the same read. If 150 bytes have arrived and the head
        // ends at 129, the last 21 are the start of the frame stream and must reach consume().
        const QByteArray rest = m_head.mid(static_cast<qsizetype>(*end));
        m_head.clear();
        m_deadline->stop();
        // Has to come before the phase changes, because failOpening() does nothing once the socket
        // is open.
        if (!guard()) return failOpening(std::make_exception_ptr(PrivateInternetSocketRetired()));
        // The phase is set before ready() completes, so that whoever waits for it can call send()
        // at once.
        m_phase = Phase::open;
        m_ready.complete();
        if (!rest.isEmpty()) consume(rest);
        return;
    }
    if (m_phase == Phase::open) consume(bytes);
}

void IoPrivateInternetSocket::consume(const QByteArray& bytes) {
    if (m_refused) return;
    // The budget sees the raw bytes before the framer does, so input over the limit is refused
    // without being parsed.
    if (const auto code = m_budget.refusal(viewOf(bytes))) return refuse(*code);
    std::vector<private_internet::RelayFrame> frames;
    // The framer can return whole frames together with a failure. Those frames came before the
    // fault and are handled first; the refusal follows after the loop.
    const std::optional<int> failure = m_framer.feed(viewOf(bytes), frames);
    for (private_internet::RelayFrame& frame : frames) {
        if (frame.opcode == kOpClose) {
            // The relay ends the stream: answer its close, then TLS.
            if (!m_closeSent) {
                int code = private_internet::kCloseGoingAway;
                // The code is sent back as received, high byte first: 0x03 0xE8 gives 3 * 256 +
                // 232 = 1000. A payload too short to hold a code is answered with "going away".
                if (frame.payload.size() >= 2) code = frame.payload[0] << 8 | frame.payload[1];
                sendClose(code);
            }
            m_closing = true;
            endTls();
            return;
        }
        if (frame.opcode == kOpPing) {
            if (!m_closing) sendFrame(kOpPong, frame.payload);
            continue;
        }
        // While closing, messages are dropped, but the frames are still read so that the relay's
        // close is noticed.
        if (frame.opcode == kOpPong || m_closing) continue;
        const QByteArray payload(reinterpret_cast<const char*>(frame.payload.data()),
                                 static_cast<qsizetype>(frame.payload.size()));
        Q_EMIT messageReceived(payload, frame.opcode == kOpText);
        // A receiver may have closed or finished the socket during the signal; the remaining
        // frames are then dropped.
        if (m_phase != Phase::open) return;
    }
    if (failure) refuse(*failure);
}

void IoPrivateInternetSocket::failOpening(std::exception_ptr error) {
    if (m_phase == Phase::open || m_phase == Phase::finished) return;
    m_closing = true;
    // Must precede finish(), which would otherwise settle ready() with the general "retired" error
    // and lose the real cause.
    m_ready.fail(std::move(error));
    finish();
}

// Stops handling input but leaves the connection up, so that the close frame can go out. The end
// comes when the relay disconnects or the close timer fires.
void IoPrivateInternetSocket::refuse(int code) {
    m_refused = true;
    m_closing = true;
    sendClose(code);
    // The relay has up to the close wait to end its side.
    if (!m_closeTimer->isActive()) m_closeTimer->start();
}

void IoPrivateInternetSocket::sendFrame(std::uint8_t opcode, ByteView payload) {
    if (!m_socket) return;
    // Each frame gets a fresh mask, as WebSocket asks of a client.
    std::uint8_t mask[4];
    if (m_settings.random) {
        m_settings.random(mask);
    } else {
        crypto::randomFill(mask);
    }
    const Bytes frame = private_internet::RelayWebSocketFramer::frame(opcode, payload, mask);
    m_socket->write(reinterpret_cast<const char*>(frame.data()), static_cast<qint64>(frame.size()));
}

void IoPrivateInternetSocket::sendClose(int code) {
    if (m_closeSent) return;
    m_closeSent = true;
    sendFrame(kOpClose, private_internet::RelayWebSocketFramer::closePayload(code));
}

void IoPrivateInternetSocket::send(const std::string& text) {
    // The phase stays open while a close is under way, so m_closing has to be tested as well.
    if (m_phase != Phase::open || m_closing) throw StateError(kRelaySocketNotOpen);
    sendFrame(kOpText, asBytes(text));
}

// Repeated calls share one result, which completes in finish(). During the opening there is no
// WebSocket to close, so the opening is failed instead and whoever waits on ready() is released.
SharedResult<void> IoPrivateInternetSocket::close() {
    if (m_closeRequested) return m_closed;
    m_closeRequested = true;
    m_closing = true;
    if (m_phase == Phase::finished) return m_closed;
    if (m_phase != Phase::open) {
        failOpening(std::make_exception_ptr(PrivateInternetSocketRetired()));
        return m_closed;
    }
    sendClose(private_internet::kCloseGoingAway);
    // A wait already running is not restarted, so repeated reasons to close cannot prolong it.
    if (!m_closeTimer->isActive()) m_closeTimer->start();
    return m_closed;
}

void IoPrivateInternetSocket::endTls() {
    if (m_socket && m_socket->state() == QAbstractSocket::ConnectedState) {
        // Lets written data, such as the close frame, go out before disconnecting; the
        // disconnected signal then leads to finish(). The timer covers a relay that never
        // completes this.
        m_socket->disconnectFromHost();
        if (!m_closeTimer->isActive()) m_closeTimer->start();
        return;
    }
    finish();
}

void IoPrivateInternetSocket::finish() {
    if (m_phase == Phase::finished) return;
    // Set first, so that a call arriving from the steps below returns at once.
    m_phase = Phase::finished;
    m_closing = true;
    m_deadline->stop();
    m_handshake->stop();
    m_closeTimer->stop();
    if (m_socket) {
        m_socket->disconnect(this);
        // The socket object is kept until the destructor, because finish() can run inside one of
        // its signals.
        m_socket->abort();
    }
    if (!m_ready.isFinished()) m_ready.fail(std::make_exception_ptr(PrivateInternetSocketRetired()));
    m_closed.complete();
    if (!m_ended) {
        m_ended = true;
        Q_EMIT ended();
    }
}

}  // namespace ulvox::transport
