// Unsent bytes of upgraded LAN connections.
#include "ulvox_transport/lan/lan_reply_bound.h"

#include <algorithm>

#include <QPointer>
#include <QTcpSocket>
#include <QVariant>
#include <QWebSocket>

#include "ulvox_transport/lan/lan_log.h"

namespace ulvox {
namespace {

constexpr const char* kWatchProperty = "ulvoxReplyWatch";

// Counts the unsent bytes that processing the peer's input added: the
// growth of the queue across each processing, less what has gone out since.
class LanReplyWatch final : public QObject {
public:
    explicit LanReplyWatch(QTcpSocket& connection) : QObject(&connection), m_connection(connection) {
        // Connected before the WebSocket server's own handlers: runs first.
        QObject::connect(&connection, &QTcpSocket::readyRead, this,
                         [this] { m_queuedAtInput = m_connection.bytesToWrite(); });
        QObject::connect(&connection, &QTcpSocket::bytesWritten, this,
                         [this](qint64 written) { m_answers = std::max<std::int64_t>(0, m_answers - written); });
    }

    // After the input was processed: whether the peer's answers pass `maxQueued`.
    bool answeredPast(std::int64_t maxQueued) {
        const auto queued = m_connection.bytesToWrite();
        if (queued > m_queuedAtInput) m_answers += queued - m_queuedAtInput;
        m_queuedAtInput = queued;
        return m_answers > maxQueued;
    }

private:
    QTcpSocket& m_connection;
    std::int64_t m_queuedAtInput = 0;
    std::int64_t m_answers = 0;
};

}  // namespace

void watchLanReplies(QTcpSocket& connection) {
    connection.setReadBufferSize(kUpgradedReadBuffer);
    QObject* watch = new LanReplyWatch(connection);
    connection.setProperty(kWatchProperty, QVariant::fromValue(watch));
}

void boundLanReplies(QTcpSocket& connection, QWebSocket& socket, std::int64_t maxQueued) {
    auto* watch = static_cast<LanReplyWatch*>(connection.property(kWatchProperty).value<QObject*>());
    if (watch == nullptr) return;
    QPointer<QWebSocket> guarded(&socket);
    const auto check = [&connection, watch, guarded, maxQueued] {
        if (!guarded || connection.state() != QAbstractSocket::ConnectedState) return;
        if (!watch->answeredPast(maxQueued)) return;
        qCInfo(lcLan) << "connection cut:" << connection.bytesToWrite() << "bytes left unread by"
                      << connection.peerAddress().toString();
        guarded->abort();
    };
    // The WebSocket reads its input from a handler of the same signal, at
    // once or queued (Qt's choice): one check runs after it either way.
    QObject::connect(&connection, &QTcpSocket::readyRead, watch, check);
    QObject::connect(&connection, &QTcpSocket::readyRead, watch, check, Qt::QueuedConnection);
}

}  // namespace ulvox
