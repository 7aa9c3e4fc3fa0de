/*
 * Builds both ends of the hotspot WebSocket. On the listening side a LanHost hands its sockets to
 * a host object that keeps the first one as its link. On the connecting side a QWebSocket talks to
 * a loopback forwarder, which picks out that socket by its local port, opens the target and relays
 * bytes under a fixed limit. Both ends wrap the channel in a HotspotLink, which checks frame
 * sizes, inside a buffered link. The connecting side needs its order of steps: the forwarder
 * listens, learns whom to expect, and only then does the WebSocket open.
 */
#include "ulvoxen_app/links/fast_lane/hotspot_sockets.h"

#include <utility>

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <QWebSocket>
#include <QCoroTask>

#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_transport/fast_lane/buffered_fast_lane_link.h"
#include "ulvox_transport/link/web_socket_frame_link.h"
#include "ulvox_transport/link/web_socket_limits.h"
#include "ulvoxen_app/kernel/platform/app_log.h"

namespace ulvox {

namespace {

// The most a relay holds from one side before the other side took it.
constexpr qint64 kHotspotRelayChunk = 64 * 1024;

// Lives through three stages: created empty, given its m_lan and m_address by listen(), and given
// its link by accept(). A close may come at any of them, so m_lan and m_link can each still be
// null there.
class HotspotSocketHostImpl final : public HotspotSocketHost {
public:
    HotspotSocketHostImpl() = default;

    std::string address() const override { return m_address; }
    int port() const override { return m_lan ? m_lan->port() : 0; }
    SharedResult<std::shared_ptr<FastLaneLink>> connection() override { return m_connection; }

    // Takes the first channel only. One that arrives after a link exists or after the close began
    // is closed without waiting, and the existing link is not disturbed.
    void accept(std::unique_ptr<WebSocketFrameLink> channel) {
        std::shared_ptr<FrameLink> owned(std::move(channel));
        if (m_closed || m_link) {
            auto closing = SharedResult<void>::fromTask(owned->close());
            (void)closing;
            return;
        }
        // The joiner's session speaks first, often before the session over
        // this side exists: its first frames are held until someone listens.
        m_link = std::make_shared<BufferedFastLaneLink>(std::make_shared<HotspotLink>(owned));
        m_connection.complete(m_link);
    }

    QCoro::Task<void> close() override {
        const SharedResult<void> closing = m_close.run([this] { return runClose(); });
        co_await closing;
    }

    std::unique_ptr<LanHost> m_lan;
    std::string m_address;

private:
    QCoro::Task<void> runClose() {
        m_closed = true;
        // Whoever still waits in connection() for a joiner gets this error instead of waiting on.
        m_connection.fail(std::make_exception_ptr(StateError(kHotspotClosed)));
        std::exception_ptr failure;
        if (m_link) {
            try {
                auto closing = m_link->close();
                co_await closing;
            } catch (...) {
                // Held until the end, so that a link that fails to close does not keep the LAN
                // host listening.
                failure = std::current_exception();
            }
        }
        if (m_lan) {
            const SharedResult<void> closing = m_lan->close();
            co_await closing;
        }
        if (failure) std::rethrow_exception(failure);
    }

    SharedResult<std::shared_ptr<FastLaneLink>> m_connection;
    std::shared_ptr<FastLaneLink> m_link;
    SingleFlight<void> m_close;
    bool m_closed = false;
};

}  // namespace

void checkHotspotSocketTarget(const HotspotSocketTarget& target, const std::string& scheme, const std::string& host,
                              std::uint16_t port, bool viaProxy) {
    if (viaProxy || scheme != "http" || host != target.host || port != target.port) {
        throw FormatError(kUnexpectedHotspotSocketTarget);
    }
}

HotspotForwarder::HotspotForwarder(HotspotSocketTarget target, QObject* parent)
    : QObject(parent), m_target(std::move(target)), m_server(new QTcpServer(this)) {
    QObject::connect(m_server, &QTcpServer::newConnection, this, &HotspotForwarder::onClient);
}

HotspotForwarder::~HotspotForwarder() = default;

void HotspotForwarder::listen() {
    // Port 0 lets the system pick a free port, which port() then reports. It has to be read before
    // serve() closes the server, since a closed server reports 0.
    if (m_abandoned || !m_server->listen(QHostAddress(QHostAddress::LocalHost), 0)) throw StateError(kHotspotClosed);
}

std::uint16_t HotspotForwarder::port() const { return m_server->serverPort(); }

QTcpSocket* HotspotForwarder::openTarget(const std::string& scheme, const std::string& host, std::uint16_t port) {
    checkHotspotSocketTarget(m_target, scheme, host, port, false);
    auto* socket = new QTcpSocket(this);
    // The bind must come before connectToHost, which would otherwise let the system choose the
    // source address. Port 0 leaves just the local port open.
    if (m_target.sourceAddress &&
        !socket->bind(QHostAddress(QString::fromStdString(*m_target.sourceAddress)), 0)) {
        delete socket;
        throw StateError(kHotspotClosed);
    }
    socket->connectToHost(QString::fromStdString(host), port);
    return socket;
}

void HotspotForwarder::expectClient(std::function<std::uint16_t()> localPort) {
    m_expectedPort = std::move(localPort);
    // Clients may have connected before the expectation was set, so those already waiting are
    // looked at now.
    settleClients();
}

void HotspotForwarder::onClient() {
    while (QTcpSocket* incoming = m_server->nextPendingConnection()) {
        // Sockets that were deleted while waiting leave null pointers behind. Dropping them first
        // keeps them from using up the kWaitingClients places; with 8 live ones waiting, a ninth
        // is aborted.
        std::erase_if(m_waiting, [](const QPointer<QTcpSocket>& held) { return !held; });
        if (m_abandoned || m_client || m_waiting.size() >= kWaitingClients) {
            incoming->abort();
            incoming->deleteLater();
            continue;
        }
        m_waiting.emplace_back(incoming);
        // The expected client's port may become known only once it speaks.
        QObject::connect(incoming, &QTcpSocket::readyRead, this, &HotspotForwarder::settleClients);
        QObject::connect(incoming, &QTcpSocket::disconnected, this, [incoming] { incoming->deleteLater(); });
    }
    settleClients();
}

void HotspotForwarder::settleClients() {
    if (m_client || m_abandoned) return;
    const std::uint16_t expected = m_expectedPort ? m_expectedPort() : 0;
    // With the port unknown nobody is chosen or turned away; the list stays as it is until the
    // next connection or the next bytes trigger another look.
    if (expected == 0) return;
    QTcpSocket* chosen = nullptr;
    for (const auto& waiting : std::exchange(m_waiting, {})) {
        if (!waiting) continue;
        // The client's local port is the peer port seen here. If the WebSocket sits on port 50312,
        // the connection from 50312 is chosen and one from 50400 is closed below.
        if (!chosen && waiting->peerPort() == expected && waiting->peerAddress().isLoopback()) {
            chosen = waiting.data();
            continue;
        }
        qCWarning(lcPlatform) << "hotspot forwarder: closed a local connection it was not made for";
        waiting->disconnect(this);
        waiting->abort();
        waiting->deleteLater();
    }
    if (chosen) {
        // Removes the waiting-time handlers, including the one that deletes the socket on
        // disconnect. From here serve() sets up the handlers and abandon() does the deleting.
        chosen->disconnect(this);
        serve(chosen);
    }
}

// One client is served for the forwarder's whole life, so the server closes at once. What the
// client sends before the target is connected stays unread in its socket until onTargetConnected()
// starts the relay.
void HotspotForwarder::serve(QTcpSocket* client) {
    m_client = client;
    m_server->close();
    try {
        m_outbound = openTarget("http", m_target.host, m_target.port);
    } catch (const std::exception& error) {
        qCWarning(lcPlatform) << "hotspot forwarder:" << error.what();
        abandon();
        return;
    }
    QObject::connect(m_outbound, &QTcpSocket::connected, this, &HotspotForwarder::onTargetConnected);
    // Either side's end or error ends the other too. disconnectFromHost still sends what was
    // already written to a socket before closing it, which abort would throw away.
    const auto endBoth = [this] {
        if (m_client) m_client->disconnectFromHost();
        if (m_outbound) m_outbound->disconnectFromHost();
    };
    QObject::connect(m_outbound, &QTcpSocket::disconnected, this, endBoth);
    QObject::connect(m_outbound, &QTcpSocket::errorOccurred, this, endBoth);
    QObject::connect(m_client, &QTcpSocket::disconnected, this, endBoth);
}

void HotspotForwarder::onTargetConnected() {
    if (m_abandoned) {
        abandon();
        return;
    }
    if (m_target.proxySecret) {
        // The magic and the secret must be the first bytes on the proxy connection, so they are
        // written while m_relaying is still false and pump() moves nothing.
        QByteArray preamble(kHotspotProxyMagic, 4);
        const ByteView secret = m_target.proxySecret->view();
        preamble.append(reinterpret_cast<const char*>(secret.data()), static_cast<qsizetype>(secret.size()));
        const bool written = m_outbound->write(preamble) == preamble.size();
        // Clears this local copy of the secret whether or not the write went through, before any
        // early return.
        wipeMemory(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(preamble.data()),
                                           static_cast<std::size_t>(preamble.size())));
        if (!written || !m_outbound->flush()) {
            abandon();
            return;
        }
    }
    m_relaying = true;
    QObject::connect(m_client, &QTcpSocket::readyRead, this, [this] { pump(m_client, m_outbound); });
    QObject::connect(m_outbound, &QTcpSocket::readyRead, this, [this] { pump(m_outbound, m_client); });
    // Written bytes free room on that socket, so the direction that feeds it is pumped again.
    // Without this a relay stopped at the limit would wait for new input to go on.
    QObject::connect(m_client, &QTcpSocket::bytesWritten, this, [this] { pump(m_outbound, m_client); });
    QObject::connect(m_outbound, &QTcpSocket::bytesWritten, this, [this] { pump(m_client, m_outbound); });
    // Bytes that arrived before the handlers above were connected raise no new signal for
    // themselves, so both directions are pumped once by hand.
    pump(m_client, m_outbound);
    pump(m_outbound, m_client);
}

void HotspotForwarder::pump(QTcpSocket* from, QTcpSocket* to) {
    if (!m_relaying || !from || !to) return;
    // Reads only as much as the other side has room for, so a slow reader
    // holds the sender back instead of growing a buffer here.
    while (from->bytesAvailable() > 0 && to->bytesToWrite() < kHotspotRelayChunk) {
        // Asks for just the room that is left: with 40000 bytes still unsent the read takes at
        // most 25536, which brings the total to 65536 and ends the loop.
        const QByteArray chunk = from->read(kHotspotRelayChunk - to->bytesToWrite());
        if (chunk.isEmpty()) break;
        to->write(chunk);
    }
}

// May be called repeatedly, and also from within a handler of one of these sockets. That is why
// they are deleted later, and why they are disconnected from this object before abort, whose
// signals would otherwise run endBoth in the middle of the teardown.
void HotspotForwarder::abandon() {
    m_abandoned = true;
    m_relaying = false;
    m_server->close();
    for (const auto& waiting : std::exchange(m_waiting, {})) {
        if (waiting) {
            waiting->disconnect(this);
            waiting->abort();
            waiting->deleteLater();
        }
    }
    for (QTcpSocket** socket : {&m_client, &m_outbound}) {
        if (*socket) {
            (*socket)->disconnect(this);
            (*socket)->abort();
            (*socket)->deleteLater();
            *socket = nullptr;
        }
    }
}

PlatformHotspotSockets::PlatformHotspotSockets(TimerFactory& timers, PlatformHotspotSocketsOptions options)
    : m_timers(timers), m_options(std::move(options)) {
    // Both connect() and listen() call this function without checking it, so it must not stay
    // empty.
    if (!m_options.addressAllowed) {
        m_options.addressAllowed = [](const std::string& address) {
            return HotspotParameters::isHotspotAddress(address);
        };
    }
}

std::string PlatformHotspotSockets::local(const std::string& address) const {
    return m_options.localAddressOf ? m_options.localAddressOf(address) : address;
}

QCoro::Task<std::shared_ptr<FastLaneLink>> PlatformHotspotSockets::connect(std::string token, HotspotParameters host,
                                                                         HotspotJoinedNetwork joined) {
    const QUrl websocket(QString::fromStdString(host.websocket(token)));
    HotspotSocketTarget target;
    // The joined network comes in one of two shapes, and a mix is refused. Without a proxy port
    // there must be an allowed source address and no secret; with one there must be a secret of
    // the exact size and no source address.
    if (!joined.proxyPort) {
        if (joined.proxySecret || !joined.sourceAddress || !m_options.addressAllowed(*joined.sourceAddress)) {
            throw FormatError(kMissingHotspotInterfaceBinding);
        }
        target.host = local(host.host());
        target.port = static_cast<std::uint16_t>(host.port());
        target.sourceAddress = local(*joined.sourceAddress);
    } else {
        if (*joined.proxyPort < 1 || *joined.proxyPort > 65535 || joined.sourceAddress || !joined.proxySecret ||
            joined.proxySecret->size() != kHotspotProxySecretSize) {
            throw FormatError(kInvalidLocalHotspotProxy);
        }
        target.host = "127.0.0.1";
        target.port = static_cast<std::uint16_t>(*joined.proxyPort);
        target.proxySecret = joined.proxySecret;
    }
    auto forwarder = std::make_shared<HotspotForwarder>(std::move(target));
    forwarder->listen();
    auto* socket = new QWebSocket();
    // Evaluated each time the forwarder looks for its client, because the WebSocket has no local
    // port before it connects. The QPointer gives 0 if the forwarder outlives the socket.
    forwarder->expectClient([socket = QPointer<QWebSocket>(socket)]() -> std::uint16_t {
        return socket ? socket->localPort() : 0;
    });
    limitWebSocket(*socket, kLanLargestMessage);
    auto channel = std::make_shared<WebSocketFrameLink>(socket, nullptr, kLanLargestMessage);
    // Listening before the socket opens: the host's first frame may come in
    // the same read as its handshake's answer, and Qt hands it on at once,
    // a turn before this side's wait for the connection resumes.
    std::shared_ptr<FastLaneLink> link =
        std::make_shared<BufferedFastLaneLink>(std::make_shared<HotspotLink>(channel, forwarder));
    QUrl local(websocket);
    // Host and port alone are replaced, so the path of the host's URL still reaches the far side
    // through the relay.
    local.setHost(QStringLiteral("127.0.0.1"));
    local.setPort(forwarder->port());
    socket->open(local);
    std::exception_ptr failure;
    try {
        auto opening = withTimeout(m_timers, kHotspotConnectTime, channel->ready(), kHotspotConnectTimedOut);
        co_await opening;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Cuts the local and the target connection first. The channel's close is started but not
        // awaited, so the caller gets the original error without further delay.
        forwarder->abandon();
        auto closing = SharedResult<void>::fromTask(channel->close());
        (void)closing;
        std::rethrow_exception(failure);
    }
    co_return link;
}

QCoro::Task<std::shared_ptr<HotspotSocketHost>> PlatformHotspotSockets::listen(std::string token,
                                                                             std::set<std::string> addresses) {
    bool valid = isToken(token) && !addresses.empty();
    for (const auto& address : addresses) valid = valid && m_options.addressAllowed(address);
    if (!valid) throw FormatError(kInvalidHotspotSocketScope);
    auto host = std::make_shared<HotspotSocketHostImpl>();
    // The host owns the LanHost, which is given this callback. A shared pointer in it would make a
    // cycle and keep both alive.
    std::weak_ptr<HotspotSocketHostImpl> weak = host;
    LanHostOptions options;
    options.onSocket = [weak](std::unique_ptr<WebSocketFrameLink> channel, std::string) {
        if (auto live = weak.lock()) {
            live->accept(std::move(channel));
        } else {
            auto closing = SharedResult<void>::fromTask(channel->close());
            (void)closing;
        }
    };
    std::set<std::string> bound;
    // The check above looked at the addresses as the caller gave them; the mapped ones are used
    // for binding.
    for (const auto& address : addresses) bound.insert(local(address));
    options.bindAddresses = bound;
    options.path = "/ulvox/v1/" + token;
    options.interfaceAddresses = m_options.interfaceAddresses;
    options.listLoopbackAliases = m_options.listLoopbackAliases;
    std::exception_ptr failure;
    try {
        auto starting = LanHost::start(m_timers, std::move(options));
        host->m_lan = co_await starting;
        auto asking = host->m_lan->addresses();
        const std::vector<std::string> uris = co_await asking;
        if (uris.empty()) throw StateError(kHotspotInterfaceUnavailable);
        const std::string first = QUrl(QString::fromStdString(uris.front())).host().toStdString();
        host->m_address = first;
        for (const auto& address : addresses) {
            if (local(address) == first) host->m_address = address;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Handled outside the catch block because C++ allows no co_await inside a handler. The close
    // also stops a LAN host that started but offered no address, and its own error gives way to
    // the first one.
    if (failure) {
        try {
            auto closing = host->close();
            co_await closing;
        } catch (const std::exception&) {
        }
        std::rethrow_exception(failure);
    }
    std::shared_ptr<HotspotSocketHost> result = host;
    co_return result;
}

HotspotLink::HotspotLink(std::shared_ptr<FrameLink> channel, std::shared_ptr<HotspotForwarder> forwarder)
    : m_channel(std::move(channel)), m_forwarder(std::move(forwarder)) {
    QObject::connect(m_channel.get(), &FrameLink::received, this, &HotspotLink::onItem);
    QObject::connect(m_channel.get(), &FrameLink::ended, this, [this] { endStream(); });
    // An end that came before the handlers were connected would go unnoticed, so it is looked up
    // here.
    if (m_channel->hasEnded()) endStreamLater();
}

HotspotLink::~HotspotLink() {
    // The channel is shared and may outlive this link, so its signals are cut before the members
    // go. The forwarder is abandoned even if close() was never called.
    if (m_channel) m_channel->disconnect(this);
    if (m_forwarder) m_forwarder->abandon();
}

void HotspotLink::onItem(const FrameLinkItem& item) {
    if (m_closed) return;
    const Bytes* frame = std::get_if<Bytes>(&item);
    // Refuses items that are not bytes, empty frames and frames over the limit: a frame of exactly
    // kFastLaneMaxFrame bytes passes, one byte more ends the link.
    if (frame == nullptr || frame->empty() || frame->size() > kFastLaneMaxFrame) {
        m_failure = kInvalidHotspotFrame;
        qCWarning(lcPlatform) << "hotspot link:" << kInvalidHotspotFrame;
        // The task runs up to its first wait at once, so m_closed is already set when this returns
        // and further items are dropped.
        auto closing = SharedResult<void>::fromTask(close());
        (void)closing;
        return;
    }
    Q_EMIT received(item);
}

QCoro::Task<void> HotspotLink::write(Bytes frame) {
    if (m_closed || hasEnded()) throw StateError(kHotspotLinkClosed);
    // A bad frame from this side is the caller's error: it throws before anything is sent and
    // leaves the link open.
    if (frame.empty() || frame.size() > kFastLaneMaxFrame) throw FormatError(kInvalidHotspotFrame);
    auto writing = m_channel->write(std::move(frame));
    co_await writing;
}

QCoro::Task<void> HotspotLink::close() {
    // A second call returns at once, even while the first is still waiting for the channel.
    if (m_closed) co_return;
    m_closed = true;
    std::exception_ptr failure;
    try {
        auto closing = m_channel->close();
        co_await closing;
    } catch (...) {
        failure = std::current_exception();
    }
    // Comes after the channel's close, whose last bytes still travel through the relay. It runs
    // after a failed close as well, so the sockets and the stream end either way.
    if (m_forwarder) m_forwarder->abandon();
    endStreamLater();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> HotspotLink::ready() {
    auto waiting = m_channel->ready();
    co_await waiting;
}

// Turns false as soon as a close begins, whatever the channel still reports.
bool HotspotLink::isReady() const { return !m_closed && m_channel->isReady(); }

}  // namespace ulvox
