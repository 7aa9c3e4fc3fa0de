// LanHost: listeners that follow the interfaces, and the host's close.
#include "ulvox_transport/lan/lan_host.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <QHostAddress>
#include <QNetworkInterface>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/lan_address_policy.h"
#include "ulvox_transport/lan/browser_monitor_endpoint.h"
#include "ulvox_transport/lan/lan_host_state.h"
#include "ulvox_transport/lan/lan_http_front.h"
#include "ulvox_transport/lan/lan_log.h"
#include "ulvox_transport/lan/lan_reply_bound.h"
#include "ulvox_transport/lan/lan_stream_response.h"
#include "ulvox_transport/link/web_socket_frame_link.h"
#include "ulvox_transport/link/web_socket_limits.h"

namespace ulvox {
namespace {

constexpr const char* kLanLoopback = "127.0.0.1";
// Fresh ports a pass may take when the one the kernel picked is in use on a
// later address; past them the pass keeps its port and skips that address.
constexpr int kPortRepicks = 8;

bool validLanHostPath(const std::string& path) {
    const std::string tokenPrefix = std::string(LanHost::kDefaultPath) + "/";
    return path == LanHost::kDefaultPath ||
           (path.starts_with(tokenPrefix) && InventoryIds::isValid(std::string_view(path).substr(tokenPrefix.size())));
}

bool isLoopbackLanText(const std::string& address) { return address == "::1" || address.starts_with("127."); }

std::string lanWebSocketUri(const std::string& address, std::uint16_t port, const std::string& path) {
    const bool ipv6 = address.find(':') != std::string::npos;
    return "ws://" + (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port) + path;
}

}  // namespace

class LanHost::Impl {
public:
    Impl(LanHost& host, TimerFactory& timers, LanHostOptions options)
        : q(host), state(timers, std::move(options)),
          webSockets(QStringLiteral("ulvox-lan"), QWebSocketServer::NonSecureMode) {
        state.webSockets = &webSockets;
        state.activeRequestsChanged = [this](int count) { Q_EMIT q.activeRequestsChanged(count); };
        acceptLimitedWebSockets(
            webSockets, [this](QWebSocket* socket) { handUpgraded(socket); }, kLanLargestMessage);
    }

    void handUpgraded(QWebSocket* socket) {
        // Its connection belongs to the WebSocket now. Qt's WebSocket does
        // not own the connection it was upgraded from: only the WebSocket
        // server deletes it, once it disconnects, and that server goes with
        // the host while the session may live on. As the WebSocket's child
        // the connection goes with the session instead.
        std::erase_if(state.handshakes, [this, socket](const QPointer<QTcpSocket>& held) {
            if (!held) return true;
            if (held->peerPort() != socket->peerPort() || held->peerAddress() != socket->peerAddress()) return false;
            held->setParent(socket);
            boundLanReplies(*held, *socket, state.options.maxQueuedBytes);
            state.upgraded.push_back(held);
            return true;
        });
        auto link = std::make_unique<WebSocketFrameLink>(socket, nullptr, kLanLargestMessage);
        if (state.closed || !state.options.onSocket) return;
        auto remote = socket->peerAddress().toString().toStdString();
        state.options.onSocket(std::move(link), std::move(remote));
    }

    // What one binding pass over the wanted addresses met.
    struct BindPass {
        // 127.0.0.1 could not be bound and nothing else listens: the pass stopped.
        bool loopbackUnavailable = false;
        // The first address where the port was taken by someone else.
        std::optional<std::string> portInUseAt;
    };

    QCoro::Task<void> refresh();
    // Binds every wanted address that has no listener yet, on the host's port
    // (the options' port, or one the kernel picks at the first bind).
    BindPass bindWanted(const std::vector<std::string>& wanted);
    QCoro::Task<void> closeSteps();
    // A listener on the address and port, or null (logged, and the reason in
    // `error` when given) when it cannot bind.
    std::unique_ptr<QTcpServer> listenOn(const std::string& address, std::uint16_t wantedPort,
                                         QAbstractSocket::SocketError* error = nullptr);
    void accept(QTcpServer& server);
    // Whether one more connection from `peer` stays within the limits.
    enum class Room { free, addressFull, full };
    Room roomFor(const std::string& peer);
    bool closeOldestHeadless();
    // Every listener stops accepting for the accept pause.
    void pauseAccepting(QAbstractSocket::SocketError error);
    QCoro::Task<void> resumeAcceptingLater();

    LanHost& q;
    LanHostState state;
    QWebSocketServer webSockets;
    std::vector<std::pair<std::string, std::unique_ptr<QTcpServer>>> servers;
    std::uint16_t port = 0;
    bool acceptPaused = false;
    // Set while a paused listener takes its queued clients before it is replaced.
    bool renewing = false;
    SingleFlight<void> refreshing;
    SingleFlight<void> closing;
    // Last: destroyed first, so the fronts unwind while the rest exists.
    TaskOwner tasks;
};

QCoro::Task<void> LanHost::Impl::refresh() {
    auto listing = state.options.interfaceAddresses();
    const auto candidates = co_await withCancellation(tasks.token(), std::move(listing));
    if (state.closed) co_return;

    std::vector<std::string> wanted{kLanLoopback};
    for (const auto& candidate : candidates) {
        auto bindable = privateLanBindAddress(candidate);
        if (bindable && std::find(wanted.begin(), wanted.end(), *bindable) == wanted.end()) {
            wanted.push_back(std::move(*bindable));
        }
    }
    if (state.options.bindAddresses) {
        std::erase_if(wanted, [this](const std::string& address) { return !state.options.bindAddresses->contains(address); });
    }

    // Vanished addresses: stop listening; their connections finish as they are.
    std::erase_if(servers, [&wanted](const auto& entry) {
        if (std::find(wanted.begin(), wanted.end(), entry.first) != wanted.end()) return false;
        entry.second->close();
        return true;
    });

    // A port the kernel picks in this pass is known to no peer yet. When
    // another process holds it on a later address, that address would stay
    // unserved for as long as the host runs, and clients of it would reach
    // the other process: the pass lets go of its listeners and starts over
    // on a fresh port instead. A port from the options, or one an earlier
    // pass bound (peers know it), stays as it is.
    const bool picksPort = port == 0 && state.options.port == 0;
    // The listeners of the passes given up stay open until the end, so that
    // the kernel hands out a port other than theirs each time.
    std::vector<std::pair<std::string, std::unique_ptr<QTcpServer>>> previous;
    std::vector<std::unique_ptr<QTcpServer>> givenUp;
    std::uint16_t previousPort = 0;
    QString previousTaken;
    for (int repick = 0;; ++repick) {
        const auto pass = bindWanted(wanted);
        if (repick > 0 && servers.empty()) {
            // No fresh port could be bound at all: serve what the last pass had.
            qCInfo(lcLan) << "no other port to listen on: keeping port" << previousPort << "though it is in use on"
                          << previousTaken;
            servers = std::move(previous);
            port = previousPort;
            break;
        }
        if (pass.loopbackUnavailable) throw StateError(kListenerUnavailable);
        if (!picksPort || !pass.portInUseAt || state.closed) break;
        const auto taken = QString::fromStdString(*pass.portInUseAt);
        if (repick == kPortRepicks) {
            qCInfo(lcLan) << "keeping port" << port << "though it is in use on" << taken << "after"
                          << kPortRepicks << "other ports";
            break;
        }
        qCInfo(lcLan) << "port" << port << "is in use on" << taken << "- listening on another port";
        for (auto& entry : previous) givenUp.push_back(std::move(entry.second));
        previous = std::exchange(servers, {});
        previousPort = std::exchange(port, 0);
        previousTaken = taken;
    }
    previous.clear();
    givenUp.clear();
}

LanHost::Impl::BindPass LanHost::Impl::bindWanted(const std::vector<std::string>& wanted) {
    BindPass pass;
    for (const auto& address : wanted) {
        if (state.closed) return pass;
        const bool bound = std::any_of(servers.begin(), servers.end(), [&address](const auto& entry) { return entry.first == address; });
        if (bound) continue;
        const auto wantedPort = port != 0 ? port : state.options.port;
        QAbstractSocket::SocketError error = QAbstractSocket::UnknownSocketError;
        auto server = listenOn(address, wantedPort, &error);
        if (!server) {
            if (address == kLanLoopback && servers.empty()) {
                pass.loopbackUnavailable = true;
                return pass;
            }
            if (wantedPort != 0 && error == QAbstractSocket::AddressInUseError && !pass.portInUseAt) {
                pass.portInUseAt = address;
            }
            continue;
        }
        if (port == 0) {
            port = server->serverPort();
            if (wantedPort == 0 && state.options.portPicked) state.options.portPicked(port);
        }
        servers.emplace_back(address, std::move(server));
    }
    return pass;
}

std::unique_ptr<QTcpServer> LanHost::Impl::listenOn(const std::string& address, std::uint16_t wantedPort,
                                                    QAbstractSocket::SocketError* error) {
    auto server = std::make_unique<QTcpServer>();
    if (!server->listen(QHostAddress(QString::fromStdString(address)), wantedPort)) {
        qCInfo(lcLan) << "cannot listen on" << QString::fromStdString(address) << wantedPort << server->errorString();
        if (error) *error = server->serverError();
        return nullptr;
    }
    auto* raw = server.get();
    QObject::connect(raw, &QTcpServer::newConnection, &q, [this, raw] { accept(*raw); });
    QObject::connect(raw, &QTcpServer::acceptError, &q,
                     [this](QAbstractSocket::SocketError error) { pauseAccepting(error); });
    if (acceptPaused) raw->pauseAccepting();
    return server;
}

void LanHost::Impl::accept(QTcpServer& server) {
    while (QTcpSocket* socket = server.nextPendingConnection()) {
        // The host holds its connections: a listener may go before them.
        socket->setParent(&q);
        if (state.closed) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // Each frame goes as one message that the peer's reply waits on:
        // no Nagle wait for the last segment's acknowledgement.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        const auto peer = lanPeerText(*socket);
        // An address past its own share is refused; when only the host is
        // full, a connection that never sent a head makes way.
        const auto room = roomFor(peer);
        if (room == Room::addressFull || (room == Room::full && !closeOldestHeadless())) {
            qCInfo(lcLan) << "connection refused: too many connections, from" << QString::fromStdString(peer);
            socket->abort();
            socket->deleteLater();
            continue;
        }
        tasks.start([this, socket] { return LanHttpFront::serve(state, socket, tasks.token()); }, "LAN connection");
    }
}

LanHost::Impl::Room LanHost::Impl::roomFor(const std::string& peer) {
    const auto gone = [](const QPointer<QTcpSocket>& held) {
        return !held || held->state() == QAbstractSocket::UnconnectedState;
    };
    std::erase_if(state.upgraded, gone);
    std::size_t all = 0;
    std::size_t fromPeer = 0;
    for (const auto* table : {&state.connections, &state.handshakes, &state.upgraded}) {
        for (const auto& held : *table) {
            if (gone(held)) continue;
            ++all;
            if (lanPeerText(*held) == peer) ++fromPeer;
        }
    }
    const auto& o = state.options;
    if (fromPeer >= o.maxConnectionsPerAddress) return Room::addressFull;
    return all < o.maxConnections ? Room::free : Room::full;
}

bool LanHost::Impl::closeOldestHeadless() {
    std::erase_if(state.headless, [](const QPointer<QTcpSocket>& held) {
        return !held || held->state() == QAbstractSocket::UnconnectedState;
    });
    if (state.headless.empty()) return false;
    const QPointer<QTcpSocket> oldest = state.headless.front();
    state.headless.erase(state.headless.begin());
    qCInfo(lcLan) << "connection closed for a newcomer: no request head, from"
                  << QString::fromStdString(lanPeerText(*oldest));
    // Its serving coroutine sees the connection end and leaves the tables.
    oldest->abort();
    return true;
}

void LanHost::Impl::pauseAccepting(QAbstractSocket::SocketError error) {
    // Qt's listener pauses itself on an accept error other than a temporary
    // one and would never resume; out of descriptors, it is worth trying
    // again once some have been given back.
    if (acceptPaused || renewing || state.closed) return;
    acceptPaused = true;
    qCWarning(lcLan) << "accept failed:" << error << "- accepting again in" << state.options.acceptPause.count() << "ms";
    for (auto& [address, server] : servers) server->pauseAccepting();
    tasks.start([this] { return resumeAcceptingLater(); }, "LAN accept pause");
}

QCoro::Task<void> LanHost::Impl::resumeAcceptingLater() {
    co_await sleep(state.timers, state.options.acceptPause, tasks.token());
    acceptPaused = false;
    if (state.closed) co_return;
    // A listener keeps the first error it met for good and takes every later
    // "try again" for it: once it has taken the clients the kernel queued
    // for it, a new listener on the same address and port takes over.
    bool stillOut = false;
    for (auto& [address, server] : servers) {
        renewing = true;
        server->resumeAccepting();
        server->waitForNewConnection(0);
        renewing = false;
        server->close();
        auto fresh = listenOn(address, port);
        if (!fresh) {
            // Still out of descriptors: the closed listener waits for the next try.
            stillOut = true;
            continue;
        }
        server = std::move(fresh);
    }
    if (stillOut) pauseAccepting(QAbstractSocket::SocketResourceError);
}

QCoro::Task<void> LanHost::Impl::closeSteps() {
    std::exception_ptr first;
    const auto keep = [&first](std::exception_ptr error) {
        if (!first) first = std::move(error);
    };
    if (auto pending = refreshing.current()) {
        try {
            co_await *pending;
        } catch (...) {
            // A refresh that failed leaves nothing to undo.
        }
    }
    for (auto& [address, server] : servers) server->close();
    servers.clear();
    for (const auto& connection : std::vector(state.connections)) {
        if (connection) connection->abort();
    }
    for (const auto& handshake : std::vector(state.handshakes)) {
        if (handshake) handshake->abort();
    }
    for (const auto& stream : std::vector(state.streams.begin(), state.streams.end())) {
        try {
            auto closingStream = stream->close();
            co_await closingStream;
        } catch (...) {
            keep(std::current_exception());
        }
        if (stream->inputReleased()) state.streams.erase(stream);
    }
    while (state.activeRequests > 0) {
        auto idle = state.idle();
        co_await idle.wait(tasks.token());
    }
    for (const auto& stream : state.streams) {
        if (stream->cancelError()) keep(stream->cancelError());
    }
    if (first) std::rethrow_exception(first);
}

LanHost::LanHost(TimerFactory& timers, LanHostOptions options)
    : d(std::make_unique<Impl>(*this, timers, std::move(options))) {}

LanHost::~LanHost() {
    d->state.closed = true;
    // The fronts unwind first; sockets and listeners go with the host.
    d->tasks.cancel();
    // Connections still in their handshake end now, and go with the
    // WebSocket server that holds them.
    for (const auto& handshake : std::exchange(d->state.handshakes, {})) {
        if (handshake) handshake->abort();
    }
    // The timer factory is only promised to outlive the host: frame gates
    // and ending connections that live on close at once from here, and
    // drop the timers they hold while the factory still exists.
    d->state.connectionTimers.reset();
}

QCoro::Task<std::unique_ptr<LanHost>> LanHost::start(TimerFactory& timers, LanHostOptions options) {
    if (!validLanHostPath(options.path)) throw ArgumentError("Invalid argument: path");
    if (options.bindAddresses) {
        const auto& addresses = *options.bindAddresses;
        const bool valid = !addresses.empty() && std::all_of(addresses.begin(), addresses.end(), [](const auto& address) {
            return privateLanBindAddress(address) == address;
        });
        if (!valid) throw ArgumentError("Invalid argument: bindAddresses");
    }
    if (options.monitorEndpoint && (!options.bindAddresses || options.bindAddresses->size() != 1)) {
        throw ArgumentError(kMonitorNeedsOwnAddress);
    }
    if (!options.interfaceAddresses) {
        const bool linkLocal = options.bindAddresses.has_value();
        options.interfaceAddresses = [linkLocal]() -> QCoro::Task<std::vector<std::string>> {
            co_return systemLanAddresses(linkLocal);
        };
    }
    std::unique_ptr<LanHost> host(new LanHost(timers, std::move(options)));
    std::exception_ptr failure;
    try {
        auto refreshing = host->addresses();
        co_await std::move(refreshing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        auto closing = host->close();
        try {
            co_await closing;
        } catch (...) {
            // The refresh failure is the one to report.
        }
        std::rethrow_exception(failure);
    }
    co_return host;
}

std::vector<std::string> LanHost::systemLanAddresses(bool linkLocal) {
    std::vector<std::string> addresses;
    for (const auto& interface : QNetworkInterface::allInterfaces()) {
        if (!isLanInterface(interface.name().toStdString())) continue;
        for (const auto& entry : interface.addressEntries()) {
            const auto ip = entry.ip();
            if (ip.isLinkLocal() && !linkLocal) continue;
            auto text = ip.toString().toStdString();
            if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.push_back(std::move(text));
        }
    }
    return addresses;
}

QCoro::Task<std::vector<std::string>> LanHost::addresses() {
    if (d->state.closed) co_return std::vector<std::string>{};
    auto refreshed = d->refreshing.run([this] { return d->refresh(); });
    co_await refreshed;
    std::vector<std::string> uris;
    if (d->state.closed) co_return uris;
    for (const auto& [address, server] : d->servers) {
        if (isLoopbackLanText(address) && !(d->state.options.listLoopbackAliases && address != kLanLoopback)) continue;
        uris.push_back(lanWebSocketUri(address, d->port, d->state.options.path));
    }
    co_return uris;
}

SharedResult<void> LanHost::close() {
    d->state.closed = true;
    return d->closing.run([this] { return d->closeSteps(); });
}

bool LanHost::isClosed() const { return d->state.closed; }

std::optional<std::string> LanHost::loopbackAddress() const {
    if (d->state.closed) return std::nullopt;
    const bool bound = std::any_of(d->servers.begin(), d->servers.end(),
                                   [](const auto& entry) { return entry.first == kLanLoopback; });
    if (!bound) return std::nullopt;
    return lanWebSocketUri(kLanLoopback, d->port, d->state.options.path);
}

std::uint16_t LanHost::port() const { return d->port; }

int LanHost::activeRequests() const { return d->state.activeRequests; }

std::size_t LanHost::httpConnections() const { return d->state.connections.size(); }

std::size_t LanHost::openConnections() const {
    std::size_t count = 0;
    for (const auto* table : {&d->state.connections, &d->state.handshakes, &d->state.upgraded}) {
        count += static_cast<std::size_t>(std::count_if(table->begin(), table->end(), [](const QPointer<QTcpSocket>& held) {
            return held && held->state() != QAbstractSocket::UnconnectedState;
        }));
    }
    return count;
}

std::vector<std::string> LanHost::boundAddresses() const {
    std::vector<std::string> addresses;
    for (const auto& [address, server] : d->servers) addresses.push_back(address);
    return addresses;
}

std::size_t LanHost::streamResponses() const { return d->state.streams.size(); }

void LanHost::setClientStalledObserver(std::function<void()> observer) {
    d->state.clientStalled = std::move(observer);
}

}  // namespace ulvox
