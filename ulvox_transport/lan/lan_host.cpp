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
#include "ulvox_transport/lan/lan_stream_response.h"
#include "ulvox_transport/link/web_socket_frame_link.h"
#include "ulvox_transport/link/web_socket_limits.h"

namespace ulvox {
namespace {

constexpr const char* kLanLoopback = "127.0.0.1";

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
        std::erase_if(state.handshakes, [socket](const QPointer<QTcpSocket>& held) {
            if (!held) return true;
            if (held->peerPort() != socket->peerPort() || held->peerAddress() != socket->peerAddress()) return false;
            held->setParent(socket);
            return true;
        });
        auto link = std::make_unique<WebSocketFrameLink>(socket, nullptr, kLanLargestMessage);
        if (state.closed || !state.options.onSocket) return;
        auto remote = socket->peerAddress().toString().toStdString();
        state.options.onSocket(std::move(link), std::move(remote));
    }

    QCoro::Task<void> refresh();
    QCoro::Task<void> closeSteps();
    void accept(QTcpServer& server);

    LanHost& q;
    LanHostState state;
    QWebSocketServer webSockets;
    std::vector<std::pair<std::string, std::unique_ptr<QTcpServer>>> servers;
    std::uint16_t port = 0;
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

    for (const auto& address : wanted) {
        if (state.closed) co_return;
        const bool bound = std::any_of(servers.begin(), servers.end(), [&address](const auto& entry) { return entry.first == address; });
        if (bound) continue;
        auto server = std::make_unique<QTcpServer>();
        const auto wantedPort = port != 0 ? port : state.options.port;
        if (!server->listen(QHostAddress(QString::fromStdString(address)), wantedPort)) {
            qCInfo(lcLan) << "cannot listen on" << QString::fromStdString(address) << wantedPort << server->errorString();
            if (address == kLanLoopback && servers.empty()) throw StateError(kListenerUnavailable);
            continue;
        }
        if (port == 0) port = server->serverPort();
        auto* raw = server.get();
        QObject::connect(raw, &QTcpServer::newConnection, &q, [this, raw] { accept(*raw); });
        servers.emplace_back(address, std::move(server));
    }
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
        tasks.start([this, socket] { return LanHttpFront::serve(state, socket, tasks.token()); }, "LAN connection");
    }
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

std::uint16_t LanHost::port() const { return d->port; }

int LanHost::activeRequests() const { return d->state.activeRequests; }

std::size_t LanHost::httpConnections() const { return d->state.connections.size(); }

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
