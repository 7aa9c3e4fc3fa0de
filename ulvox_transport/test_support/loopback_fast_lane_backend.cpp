#include "ulvox_transport/test_support/loopback_fast_lane_backend.h"

#include <QCoroTask>
#include <QHostAddress>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>

#include "ulvox_protocol/errors.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_transport/fast_lane/buffered_fast_lane_link.h"
#include "ulvox_transport/link/web_socket_frame_link.h"
#include "ulvox_transport/link/web_socket_limits.h"

namespace ulvox {

class LoopbackPreparedLane final : public PreparedFastLane {
public:
    explicit LoopbackPreparedLane(FastLanePreparation preparation) : m_preparation(std::move(preparation)) {}

    ~LoopbackPreparedLane() override {
        // The update handler captures this, and a waiter must not be left hanging, so both are
        // ended here for a lane dropped without close.
        QObject::disconnect(m_updates);
        m_connection.fail(std::make_exception_ptr(StateError(kLoopbackLaneClosed)));
    }

    const std::string& token() const { return m_preparation.token; }
    const ValueMap& parameters() const override { return m_parameters; }
    SharedResult<std::shared_ptr<FastLaneLink>> connection() override { return m_connection; }

    void start() {
        if (m_preparation.physicalRole == FastLaneRole::listener) {
            listen();
            return;
        }
        if (const auto* port = m_preparation.parameters.get(kLoopbackPortKey).integer()) {
            join(*port);
            return;
        }
        // The port is not known yet. The subscription stays until a usable one arrives: join
        // returns on 0 or 70000 before it disconnects, so a later update can still connect.
        if (m_preparation.parameterUpdates) {
            m_updates = QObject::connect(m_preparation.parameterUpdates.get(), &FastLaneParameterStream::updated,
                                         [this](const ValueMap& parameters) {
                                             if (const auto* port = parameters.get(kLoopbackPortKey).integer()) {
                                                 join(*port);
                                             }
                                         });
        }
    }

    QCoro::Task<void> close() override {
        if (m_closed) co_return;
        // Set before the first suspension, so that a second call returns at once and a late port
        // no longer starts a join.
        m_closed = true;
        QObject::disconnect(m_updates);
        m_connection.fail(std::make_exception_ptr(StateError(kLoopbackLaneClosed)));
        m_server.reset();
        m_tasks.cancel();
        auto closing = m_tasks.close();
        co_await closing;
        if (m_link) {
            auto link = m_link;
            auto linkClosing = link->close();
            co_await linkClosing;
        }
    }

private:
    void listen() {
        m_server = std::make_unique<QWebSocketServer>(QStringLiteral("loopback fast lane"),
                                                      QWebSocketServer::NonSecureMode);
        const QString path = QStringLiteral("/") + QString::fromStdString(m_preparation.token);
        acceptLimitedWebSockets(
            *m_server,
            [this, path](QWebSocket* socket) {
                // One link per lane, and only for a socket that asks for the token's path: with
                // token "t1" that is "/t1".
                if (m_link || socket->requestUrl().path() != path) {
                    socket->deleteLater();
                    return;
                }
                auto inner = std::make_shared<WebSocketFrameLink>(socket, nullptr, kFastLaneMaxFrame);
                // The accepted socket's connection stays a child of the
                // server's listener: the server lives as long as the link,
                // and serves no one else.
                QWebSocketServer* server = m_server.release();
                QObject::disconnect(server, &QWebSocketServer::newConnection, nullptr, nullptr);
                // The link becomes the owner in place of the unique_ptr, which had to release the
                // server first or it would be deleted twice.
                server->setParent(inner.get());
                // Queued, so the server stops listening only after this callback has returned; Qt
                // drops the call if the server is destroyed before.
                QMetaObject::invokeMethod(server, [server] { server->close(); }, Qt::QueuedConnection);
                m_link = std::make_shared<BufferedFastLaneLink>(std::move(inner));
                m_connection.complete(m_link);
            },
            kFastLaneMaxFrame);
        if (!m_server->listen(QHostAddress::LocalHost, 0)) {
            m_connection.fail(std::make_exception_ptr(FastLaneConnectionException()));
            return;
        }
        // Published only now, because listening on port 0 lets the system pick the number.
        m_parameters.set(kLoopbackPortKey, static_cast<std::int64_t>(m_server->serverPort()));
    }

    void join(std::int64_t port) {
        if (m_link || m_closed || port <= 0 || port > 65535) return;
        QObject::disconnect(m_updates);
        auto* socket = new QWebSocket();
        limitWebSocket(*socket, kFastLaneMaxFrame);
        m_link = std::make_shared<BufferedFastLaneLink>(
            std::make_shared<WebSocketFrameLink>(socket, nullptr, kFastLaneMaxFrame));
        QUrl url;
        url.setScheme(QStringLiteral("ws"));
        url.setHost(QStringLiteral("127.0.0.1"));
        url.setPort(static_cast<int>(port));
        url.setPath(QStringLiteral("/") + QString::fromStdString(m_preparation.token));
        socket->open(url);
        auto link = m_link;
        auto connection = m_connection;
        // The task holds copies instead of this, so it needs no lane member when it resumes. It
        // relies on copies of the result sharing one outcome.
        m_tasks.start([link, connection]() -> QCoro::Task<void> {
            try {
                auto ready = link->ready();
                co_await ready;
                connection.complete(link);
            } catch (...) {
                connection.fail(std::make_exception_ptr(FastLaneConnectionException()));
            }
        });
    }

    FastLanePreparation m_preparation;
    ValueMap m_parameters;
    SharedResult<std::shared_ptr<FastLaneLink>> m_connection;
    std::unique_ptr<QWebSocketServer> m_server;
    std::shared_ptr<FastLaneLink> m_link;
    QMetaObject::Connection m_updates;
    bool m_closed = false;
    // Declared last and so destroyed first, while the link and the result still exist.
    TaskOwner m_tasks;
};

LoopbackFastLaneBackend::LoopbackFastLaneBackend(FastLaneCapabilities capabilities)
    : m_capabilities(std::move(capabilities)) {}

LoopbackFastLaneBackend::~LoopbackFastLaneBackend() = default;

std::optional<std::string> LoopbackFastLaneBackend::currentToken() const {
    if (!m_current) return std::nullopt;
    return m_current->token();
}

QCoro::Task<FastLaneCapabilities> LoopbackFastLaneBackend::capabilities() {
    if (m_closed) co_return FastLaneCapabilities(m_capabilities.platform(), {});
    // A local copy, because QCoro 0.8 moves out of a returned lvalue and the member must keep its
    // value for the next call.
    FastLaneCapabilities answer = m_capabilities;
    co_return answer;
}

QCoro::Task<std::shared_ptr<PreparedFastLane>> LoopbackFastLaneBackend::prepare(FastLanePreparation preparation) {
    ++m_prepareCount;
    if (m_closed || m_current) throw StateError("Loopback radio already owned");
    // Cleared as it is thrown, so it fails one prepare only; a refusal on the line above leaves it
    // armed.
    if (m_nextFailure) std::rethrow_exception(std::exchange(m_nextFailure, nullptr));
    auto lane = std::make_shared<LoopbackPreparedLane>(std::move(preparation));
    m_current = lane;
    lane->start();
    co_return lane;
}

QCoro::Task<void> LoopbackFastLaneBackend::cancel(std::string token) {
    ++m_cancelCount;
    if (!m_current || m_current->token() != token) co_return;
    auto lane = m_current;
    auto closing = lane->close();
    co_await closing;
    // A second cancel may have finished first, since close returns at once on a lane already
    // closing. A newer lane can then be current, and it must stay.
    if (m_current == lane) m_current.reset();
}

QCoro::Task<void> LoopbackFastLaneBackend::close() {
    // Set first, so that no prepare gets in while the lane closes. Going through cancel also
    // raises the cancel count by one.
    m_closed = true;
    if (m_current) {
        auto cancelling = cancel(m_current->token());
        co_await cancelling;
    }
}

}  // namespace ulvox
