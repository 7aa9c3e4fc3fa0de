// LanTransport: hosting, connecting, the pause and the tear-down.
#include "ulvox_transport/lan/lan_transport.h"

#include <exception>
#include <utility>
#include <vector>

#include <QString>
#include <QWebSocket>
#include <QCoroTask>

#include "ulvox_async/timeouts.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/lan/lan_attachment.h"
#include "ulvox_transport/lan/lan_close_all.h"
#include "ulvox_transport/lan/lan_log.h"
#include "ulvox_transport/lan/lan_transport_state.h"
#include "ulvox_transport/link/web_socket_limits.h"

namespace ulvox {
namespace {

constexpr const char* kLocalHostingUnavailable = "Local hosting unavailable";
constexpr const char* kLocalConnectionUnavailable = "Local connection unavailable";
constexpr const char* kAddressExample = "Use an address such as 192.168.1.10:45821";

// Counts an outgoing connection being opened, however the opening ends.
class LanOutboundCount {
public:
    explicit LanOutboundCount(int& count) : m_count(count) { ++m_count; }
    LanOutboundCount(const LanOutboundCount&) = delete;
    LanOutboundCount& operator=(const LanOutboundCount&) = delete;
    ~LanOutboundCount() { --m_count; }

private:
    int& m_count;
};

QCoro::Task<std::optional<LanContent>> noLanContent() { co_return std::nullopt; }

}  // namespace

void LanTransport::Impl::onSessionState(SecureSession* session, SessionState state) {
    if (state != SessionState::pairing) pairingSessions.erase(session);
    if (state != SessionState::closed) return;
    const auto found = sessions.find(session);
    if (found == sessions.end()) return;
    auto entry = found->second;
    sessions.erase(found);
    inboundSessions.erase(session);
    sessionSources.erase(session);
    if (entry->prefix) entry->prefix->cancel();
    auto closingResult = session->close();
    closing[session] = {closingResult, entry};
    tasks.start(
        [this, session, closingResult]() -> QCoro::Task<void> {
            try {
                co_await closingResult.wait(tasks.token());
            } catch (const OperationCancelled&) {
                // The transport is going: its sessions go with it.
                co_return;
            } catch (const std::exception& error) {
                qCDebug(lcLan) << "session close failed:" << error.what();
            }
            const auto kept = closing.find(session);
            if (kept == closing.end() || !kept->second.first.sameAs(closingResult)) co_return;
            // The session goes from the event loop, outside its own signals.
            auto gone = std::move(kept->second.second);
            closing.erase(kept);
            QMetaObject::invokeMethod(&q, [gone] {}, Qt::QueuedConnection);
        },
        "LAN session close");
}

LanTransport::LanTransport(TimerFactory& timers, std::function<bool()> canConnect,
                           std::shared_ptr<const MeshIdentity> identity, std::function<bool()> inPersonAdditionActive,
                           std::function<PeerProfile()> localProfile,
                           std::function<std::shared_ptr<const MeshIdentity>()> currentAlias,
                           std::function<PeerProfile()> publicProfile, LanTransportOptions options, QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>(*this, timers)) {
    if (!identity) throw ArgumentError("Missing LAN identity");
    d->canConnect = std::move(canConnect);
    d->identity = std::move(identity);
    d->inPersonAdditionActive = std::move(inPersonAdditionActive);
    d->localProfile = std::move(localProfile);
    d->currentAlias = std::move(currentAlias);
    d->publicProfile = std::move(publicProfile);
    d->options = std::move(options);
    if (!d->options.clock) {
        auto clock = std::make_shared<ProtocolClock>(makeProtocolClock(timers));
        d->options.clock = [clock] { return clock->now(); };
    }
}

LanTransport::~LanTransport() {
    d->disposed = true;
    d->tasks.cancel();
}

QCoro::Task<void> LanTransport::Impl::startHost(LanContentCallback content, std::uint16_t port) {
    const auto generation = fixedGroupGeneration;
    LanHostOptions hostOptions;
    hostOptions.port = port;
    hostOptions.interfaceAddresses = options.interfaceAddresses;
    hostOptions.listLoopbackAliases = options.listLoopbackAliases;
    QPointer<LanTransport> self(&q);
    hostOptions.onSocket = [self, generation](std::unique_ptr<WebSocketFrameLink> link, std::string remote) {
        if (!self) return;
        auto* d = self->d.get();
        d->tasks.start(
            [d, generation, link = std::move(link), remote = std::move(remote)]() mutable {
                return d->attachIncoming(std::move(link), std::move(remote), generation);
            },
            "LAN connection");
    };
    hostContent = content;
    hostOptions.content = [self, content = std::move(content)](QUrl uri) {
        return self ? self->d->contentFor(std::move(uri), content) : noLanContent();
    };
    auto starting = LanHost::start(timers, std::move(hostOptions));
    host = co_await std::move(starting);
}

QCoro::Task<void> LanTransport::Impl::attachIncoming(std::unique_ptr<WebSocketFrameLink> link, std::string source,
                                                     std::int64_t generation) {
    LanAttachOptions attachOptions;
    attachOptions.source = std::move(source);
    attachOptions.fixedGroupGeneration = generation;
    try {
        auto attaching = LanAttachment::attach(*this, std::move(link), std::move(attachOptions));
        co_await std::move(attaching);
    } catch (const OperationCancelled&) {
        // The transport is going: the connection goes with it.
    } catch (const std::exception& error) {
        qCInfo(lcLan) << "incoming connection refused:" << error.what();
    }
}

QCoro::Task<std::optional<LanContent>> LanTransport::Impl::contentFor(QUrl uri, LanContentCallback content) {
    if (!canHost()) co_return std::nullopt;
    if (uri.path() == QLatin1String(kDiscoveryPath)) {
        const auto alias = currentAlias();
        const auto json = toJsonText(Value(ValueMap{{"id", alias ? alias->id() : std::string()}}));
        co_return LanContent{Bytes(json.begin(), json.end()), "application/json"};
    }
    if (!content) co_return std::nullopt;
    auto asking = content(std::move(uri));
    auto answer = co_await std::move(asking);
    if (!canHost()) co_return std::nullopt;
    co_return answer;
}

QCoro::Task<std::optional<LanContent>> LanTransport::hostedContent(QUrl uri) {
    auto asking = d->contentFor(std::move(uri), d->hostContent);
    auto answer = co_await std::move(asking);
    co_return answer;
}

QCoro::Task<std::vector<std::string>> LanTransport::host(LanContentCallback content, std::uint16_t port) {
    if (!d->canHost()) throw StateError(kLocalHostingUnavailable);
    if (!d->host) {
        auto starting = d->hostStart.run([this, content = std::move(content), port]() mutable {
            return d->startHost(std::move(content), port);
        });
        co_await starting;
    }
    if (!d->canHost() || !d->host) throw StateError(kLocalHostingUnavailable);
    auto listing = d->host->addresses();
    auto addresses = co_await std::move(listing);
    co_return addresses;
}

QCoro::Task<void> LanTransport::Impl::stopHosting() {
    ++fixedGroupGeneration;
    if (auto pending = hostStart.current()) {
        try {
            co_await pending->wait(tasks.token());
        } catch (const OperationCancelled&) {
            throw;
        } catch (const std::exception& error) {
            qCDebug(lcLan) << "host start failed before it stopped:" << error.what();
        }
    }
    LanCloseAll steps;
    auto closingHost = steps.run([this]() -> QCoro::Task<void> {
        auto stopped = std::move(host);
        if (!stopped) co_return;
        auto closed = stopped->close();
        co_await closed;
    });
    co_await std::move(closingHost);
    steps.finish();
}

QCoro::Task<void> LanTransport::stopHosting() {
    auto stopping = d->stopHosting();
    co_await std::move(stopping);
}

QUrl LanTransport::parseAddress(const std::string& address) {
    auto text = QString::fromStdString(address).trimmed();
    if (!text.contains(QStringLiteral("://"))) text.prepend(QStringLiteral("ws://"));
    QUrl url(text, QUrl::StrictMode);
    const auto scheme = url.scheme().toLower();
    if (scheme == QStringLiteral("http")) url.setScheme(QStringLiteral("ws"));
    if (scheme == QStringLiteral("https")) url.setScheme(QStringLiteral("wss"));
    const auto finalScheme = url.scheme();
    if (!url.isValid() || (finalScheme != QStringLiteral("ws") && finalScheme != QStringLiteral("wss")) ||
        url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()) {
        throw FormatError(kAddressExample);
    }
    url.setPath(QLatin1String(LanHost::kDefaultPath));
    return url;
}

std::string LanTransport::liveVideoPath(const std::string& liveVideoId) {
    if (!InventoryIds::isValid(liveVideoId)) throw FormatError("Invalid live video ID");
    return std::string(LanHost::kDefaultPath) + "/" + liveVideoId;
}

QCoro::Task<QPointer<SecureSession>> LanTransport::connect(std::string address, LanConnectOptions options) {
    if (!d->canHost()) throw StateError(kLocalConnectionUnavailable);
    auto opening = d->open(parseAddress(address), std::move(options), std::nullopt, {});
    auto session = co_await std::move(opening);
    co_return session;
}

QCoro::Task<QPointer<SecureSession>> LanTransport::connectInvitation(LanInvitationLink link,
                                                                    std::function<bool()> stillWanted) {
    // The first time either check fails, the invitation stays ended.
    auto latched = std::make_shared<bool>(false);
    QPointer<LanTransport> self(this);
    std::function<bool()> invitationCurrent = [latched, self, stillWanted = std::move(stillWanted)] {
        if (*latched) return false;
        bool current = false;
        try {
            current = stillWanted && stillWanted() && self && self->d->inPersonAdditionActive &&
                      self->d->inPersonAdditionActive();
        } catch (const std::exception& error) {
            qCDebug(lcLan) << "invitation check failed:" << error.what();
        }
        if (!current) *latched = true;
        return current;
    };
    LanConnectOptions options;
    options.requestedByUser = true;
    auto uri = link.socketAddress;
    auto opening = d->open(std::move(uri), std::move(options), std::move(link), std::move(invitationCurrent));
    auto session = co_await std::move(opening);
    co_return session;
}

QCoro::Task<QPointer<SecureSession>> LanTransport::Impl::open(QUrl uri, LanConnectOptions connectOptions,
                                                             std::optional<LanInvitationLink> invitation,
                                                             std::function<bool()> invitationCurrent) {
    if (!canHost()) throw StateError(kLocalConnectionUnavailable);
    if (connectOptions.openingCurrent && !connectOptions.openingCurrent()) {
        throw StateError("Original local connection retired");
    }
    if (invitationCurrent && !invitationCurrent()) throw StateError("Local invitation ended");
    LanOutboundCount counted(outboundConnects);

    auto* socket = new QWebSocket();
    limitWebSocket(*socket, kLanLargestMessage);
    auto link = std::make_unique<WebSocketFrameLink>(socket, nullptr, kLanLargestMessage);
    // Listening before the socket opens: nothing the host sends first is lost.
    auto holding = std::make_unique<LanPrefix>(*link);
    socket->open(uri);
    std::exception_ptr failure;
    try {
        auto ready = withTimeout(timers, LanTransport::kConnectTime, link->ready(),
                                 std::string("Local connection timed out"), tasks.token());
        co_await std::move(ready);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Not awaited: the socket is dropped with the link.
        holding.reset();
        link->close();
        std::rethrow_exception(failure);
    }
    const bool stale = !canHost() || (invitationCurrent && !invitationCurrent()) ||
                       (connectOptions.openingCurrent && !connectOptions.openingCurrent());
    if (stale) {
        holding.reset();
        auto closingLink = link->close();
        co_await std::move(closingLink);
        throw StateError(kLocalConnectionUnavailable);
    }
    LanAttachOptions attachOptions;
    attachOptions.outgoing = true;
    attachOptions.invitationQr = std::move(invitation);
    attachOptions.invitationCurrent = std::move(invitationCurrent);
    attachOptions.connect = std::move(connectOptions);
    attachOptions.holding = std::move(holding);
    auto attaching = LanAttachment::attach(*this, std::move(link), std::move(attachOptions));
    auto session = co_await std::move(attaching);
    co_return session;
}

QCoro::Task<std::shared_ptr<LanHostingPause>> LanTransport::pauseForTemporaryNetwork() {
    if (d->disposed || d->paused() || hasConnections()) throw StateError("Local network is in use");
    auto token = std::make_shared<const int>(0);
    d->pauseOwner = token;
    std::exception_ptr failure;
    try {
        auto stopping = d->stopHosting();
        co_await std::move(stopping);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (d->pauseOwner == token) d->pauseOwner.reset();
        std::rethrow_exception(failure);
    }
    QPointer<LanTransport> self(this);
    std::weak_ptr<const int> weakToken = token;
    co_return std::shared_ptr<LanHostingPause>(new LanHostingPause([self, weakToken] {
        const auto held = weakToken.lock();
        if (!self || !held || self->d->pauseOwner != held) return;
        self->d->pauseOwner.reset();
    }));
}

void LanHostingPause::release() {
    if (!m_release) return;
    m_release();
    m_release = nullptr;
}

std::optional<std::uint16_t> LanTransport::port() const {
    if (!d->host || d->host->isClosed()) return std::nullopt;
    return d->host->port();
}

bool LanTransport::hasConnections() const {
    return d->outboundConnects > 0 || (d->host && d->host->activeRequests() > 0) || !d->sessions.empty() ||
           !d->closing.empty() || !d->pendingPrefixes.empty() || !d->inboundSessions.empty();
}

bool LanTransport::isPaused() const { return d->paused(); }

bool LanTransport::isDisposed() const { return d->disposed; }

QCoro::Task<void> LanTransport::dispose() {
    d->disposed = true;
    LanCloseAll steps;
    auto stopping = steps.run([this] { return d->stopHosting(); });
    co_await std::move(stopping);
    std::vector<LanPrefix*> prefixes;
    for (const auto& [prefix, source] : d->pendingPrefixes) prefixes.push_back(prefix);
    for (auto* prefix : prefixes) prefix->cancel();
    std::vector<QPointer<SecureSession>> open;
    for (const auto& [session, entry] : d->sessions) open.emplace_back(session);
    for (const auto& session : open) {
        if (!session) continue;
        auto closingSession = steps.run([session]() -> QCoro::Task<void> {
            auto closed = session->close();
            co_await closed;
        });
        co_await std::move(closingSession);
    }
    std::vector<SharedResult<void>> closes;
    for (const auto& [session, kept] : d->closing) closes.push_back(kept.first);
    for (const auto& closed : closes) {
        auto waiting = steps.run([closed]() -> QCoro::Task<void> { co_await closed; });
        co_await std::move(waiting);
    }
    steps.finish();
}

int LanTransport::sessionReservations() const { return d->sessionReservations(); }

int LanTransport::pendingInbound() const { return d->pendingInbound(); }

int LanTransport::pendingFrom(const std::string& address) const { return d->pendingFrom(address); }

int LanTransport::pairingSessions() const { return static_cast<int>(d->pairingSessions.size()); }

LanHost* LanTransport::lanHost() const { return d->host.get(); }

}  // namespace ulvox
