// Frame link over QWebSocket: binary messages as frames, texts as texts.
#include "ulvox_transport/link/web_socket_frame_link.h"

#include <memory>

#include <QAbstractSocket>
#include <QPointer>
#include <QByteArray>
#include <QString>
#include <QWebSocket>
#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_async/rendezvous.h"
#include "ulvox_transport/link/web_socket_limits.h"

namespace ulvox {

namespace {

// The stream under an opened WebSocket (its child, made by Qt) sends each
// write at once. An accepted WebSocket's stream is not its child: the host
// that accepted it sets the option.
void setLowDelay(QWebSocket& socket) {
    for (auto* stream : socket.findChildren<QAbstractSocket*>()) {
        stream->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    }
}

}  // namespace

WebSocketFrameLink::WebSocketFrameLink(QWebSocket* socket, QObject* parent, std::uint64_t largestMessage)
    : FrameLink(parent), m_socket(socket) {
    socket->setParent(this);
    // Already set where the socket was opened or accepted; set here too so
    // that no frame link runs on Qt's 2 GiB defaults.
    limitWebSocket(*socket, largestMessage);
    // Every frame goes as one message, and a session's reply waits on the
    // frame before it: with Nagle's algorithm each such reply waited for the
    // acknowledgement of the last segment, about 40 ms a message on a LAN.
    // Set once the connection is made (an accepted socket's host sets it).
    QObject::connect(socket, &QWebSocket::connected, this, [socket] { setLowDelay(*socket); });
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray& message) {
        if (m_closed || hasEnded()) return;
        const auto* data = reinterpret_cast<const std::uint8_t*>(message.constData());
        Q_EMIT received(FrameLinkItem(Bytes(data, data + message.size())));
    });
    QObject::connect(socket, &QWebSocket::textMessageReceived, this, [this](const QString& message) {
        if (m_closed || hasEnded()) return;
        Q_EMIT received(FrameLinkItem(message.toStdString()));
    });
    QObject::connect(socket, &QWebSocket::disconnected, this, &WebSocketFrameLink::onDisconnected);
    // Qt 6.4 names the error signal error(); a failed connection attempt may
    // end in the unconnected state without a disconnected() signal.
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [this](QAbstractSocket::SocketError) {
        if (m_socket && m_socket->state() == QAbstractSocket::UnconnectedState) onDisconnected();
    });
}

WebSocketFrameLink::~WebSocketFrameLink() {
    if (m_socket) {
        QObject::disconnect(m_socket, nullptr, this, nullptr);
        m_socket->abort();
    }
}

void WebSocketFrameLink::onDisconnected() {
    m_closed = true;
    endStream();
}

QCoro::Task<void> WebSocketFrameLink::write(Bytes frame) {
    if (m_closed || hasEnded() || !m_socket) throw StateError(kFrameLinkClosed);
    if (m_socket->state() != QAbstractSocket::ConnectedState) {
        // The link may go while the connection is made: check it is still here.
        QPointer<WebSocketFrameLink> self(this);
        co_await ready();
        if (!self || m_closed || hasEnded() || !m_socket) throw StateError(kFrameLinkClosed);
    }
    writeNow(std::move(frame));
}

bool WebSocketFrameLink::canWriteNow() const {
    return !m_closed && !hasEnded() && m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

void WebSocketFrameLink::writeNow(Bytes frame) {
    if (m_closed || hasEnded() || !m_socket) throw StateError(kFrameLinkClosed);
    // The socket queues the message; it is written out from the event loop.
    const QByteArray message(reinterpret_cast<const char*>(frame.data()), static_cast<qsizetype>(frame.size()));
    const auto sent = m_socket->sendBinaryMessage(message);
    if (sent != message.size()) throw StateError(kFrameLinkWriteFailed);
}

QCoro::Task<void> WebSocketFrameLink::close() {
    if (!m_closed) {
        m_closed = true;
        if (m_socket) m_socket->close();
        endStreamLater();
    }
    co_return;
}

QCoro::Task<void> WebSocketFrameLink::close(int code, std::string reason) {
    if (!m_closed) {
        m_closed = true;
        if (m_socket) {
            m_socket->close(static_cast<QWebSocketProtocol::CloseCode>(code), QString::fromStdString(reason));
        }
        endStreamLater();
    }
    co_return;
}

QCoro::Task<void> WebSocketFrameLink::ready() {
    if (m_closed || hasEnded() || !m_socket) throw StateError(kFrameLinkClosed);
    if (m_socket->state() == QAbstractSocket::ConnectedState) co_return;
    auto rendezvous = std::make_shared<detail::Rendezvous<void>>();
    std::weak_ptr<detail::Rendezvous<void>> weak = rendezvous;
    auto connected = QObject::connect(m_socket, &QWebSocket::connected, [weak] {
        if (auto self = weak.lock()) self->setValue(detail::Wake::queued);
    });
    auto endedConnection = QObject::connect(this, &FrameLink::ended, [weak] {
        if (auto self = weak.lock()) self->setError(std::make_exception_ptr(StateError(kFrameLinkClosed)), detail::Wake::queued);
    });
    auto destroyedConnection = QObject::connect(this, &QObject::destroyed, [weak] {
        if (auto self = weak.lock()) self->setError(std::make_exception_ptr(StateError(kFrameLinkClosed)), detail::Wake::queued);
    });
    rendezvous->onSettle([connected, endedConnection, destroyedConnection] {
        QObject::disconnect(connected);
        QObject::disconnect(endedConnection);
        QObject::disconnect(destroyedConnection);
    });
    co_await detail::Rendezvous<void>::awaitable(std::move(rendezvous));
}

bool WebSocketFrameLink::isReady() const {
    return !m_closed && !hasEnded() && m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

}  // namespace ulvox
