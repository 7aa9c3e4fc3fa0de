// Frame link over QWebSocket: binary messages as frames, texts as texts.
#include "ulvox_transport/link/web_socket_frame_link.h"

#include <cstring>
#include <memory>

#include <QAbstractSocket>
#include <QPointer>
#include <QByteArray>
#include <QString>
#include <QWebSocket>
#include <QCoroTask>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_async/rendezvous.h"
#include "ulvox_transport/link/stream_write.h"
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

// Writes one final binary frame of `payload` into `out`, as RFC 6455 lays
// it out: masked with a fresh random key for a client, unmasked for a
// server (the bytes Qt's own framing writes).
void appendFrame(std::vector<char>& out, const std::uint8_t* payload, std::size_t size, bool masked) {
    out.clear();
    const auto maskBit = static_cast<std::uint8_t>(masked ? 0x80 : 0x00);
    out.push_back(static_cast<char>(0x82));
    if (size < 126) {
        out.push_back(static_cast<char>(maskBit | size));
    } else if (size <= 0xffff) {
        out.push_back(static_cast<char>(maskBit | 126));
        for (int shift = 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xff));
    } else {
        out.push_back(static_cast<char>(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.push_back(static_cast<char>((static_cast<std::uint64_t>(size) >> shift) & 0xff));
        }
    }
    std::uint8_t key[8];
    if (masked) {
        crypto::randomFill(std::span<std::uint8_t>(key, 4));
        std::memcpy(key + 4, key, 4);
        out.insert(out.end(), key, key + 4);
    }
    const std::size_t start = out.size();
    out.resize(start + size);
    char* to = out.data() + start;
    if (size > 0) std::memcpy(to, payload, size);
    if (!masked) return;
    std::uint64_t word;
    std::uint64_t mask;
    std::memcpy(&mask, key, sizeof(mask));
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::memcpy(&word, to + i, sizeof(word));
        word ^= mask;
        std::memcpy(to + i, &word, sizeof(word));
    }
    for (; i < size; ++i) to[i] = static_cast<char>(to[i] ^ key[i % 4]);
}

}  // namespace

WebSocketFrameLink::WebSocketFrameLink(QWebSocket* socket, QObject* parent, std::uint64_t largestMessage)
    : FrameLink(parent), m_socket(socket), m_masksFrames(socket->state() == QAbstractSocket::UnconnectedState) {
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

QAbstractSocket* WebSocketFrameLink::ownFrameStream(std::size_t size) const {
    if (m_socket->state() != QAbstractSocket::ConnectedState ||
        size > static_cast<std::uint64_t>(m_socket->maxOutgoingFrameSize())) {
        return nullptr;
    }
    // The stream Qt opened for the client, or the accepted connection the
    // LAN host made the server's WebSocket's child: its only child socket.
    // Anything else is left to Qt.
    const auto streams = m_socket->findChildren<QAbstractSocket*>(Qt::FindDirectChildrenOnly);
    if (streams.size() != 1 || streams.front()->state() != QAbstractSocket::ConnectedState) return nullptr;
    return streams.front();
}

void WebSocketFrameLink::writeNow(Bytes frame) {
    if (m_closed || hasEnded() || !m_socket) throw StateError(kFrameLinkClosed);
    if (QAbstractSocket* stream = ownFrameStream(frame.size())) {
        // One whole frame per write. Qt puts a frame's head and payload into
        // its stream's buffer as two pieces, and the stream sends one piece
        // per turn of the event loop: every message took two turns and two
        // system calls on each hop. On the one event loop nothing comes
        // between the bytes of a frame Qt writes (pongs, the close).
        appendFrame(m_frame, frame.data(), frame.size(), m_masksFrames);
        const auto size = static_cast<qint64>(m_frame.size());
        if (!writeStreamNow(*stream, stream->socketDescriptor(), m_frame.data(), size)) {
            throw StateError(kFrameLinkWriteFailed);
        }
        return;
    }
    // The socket queues the message (copied into its frames and its write
    // buffer before the call returns); it is written out from the event
    // loop. The frame is lent, not copied once more.
    const QByteArray message =
        QByteArray::fromRawData(reinterpret_cast<const char*>(frame.data()), static_cast<qsizetype>(frame.size()));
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
