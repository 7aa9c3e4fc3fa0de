// Unsent bytes of upgraded LAN connections.
#include "ulvox_transport/lan/lan_reply_bound.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <optional>

#include <QPointer>
#include <QTcpSocket>
#include <QVariant>
#include <QWebSocket>

#include "ulvox_transport/lan/lan_log.h"

namespace ulvox {
namespace {

constexpr const char* kWatchProperty = "ulvoxReplyWatch";

// How far the client has read: the bytes its TCP connection has sent it
// (each counted once, however often it was sent again), and whether more
// waits to go to it (queued in the process or in the kernel). None when
// the kernel cannot tell.
struct LanClientReading {
    std::uint64_t sent = 0;
    bool waiting = false;
};

std::optional<LanClientReading> readingOf(QTcpSocket& wire) {
    const auto descriptor = wire.socketDescriptor();
    if (descriptor < 0) return std::nullopt;
    tcp_info info{};
    socklen_t size = sizeof(info);
    if (::getsockopt(static_cast<int>(descriptor), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
    if (size < offsetof(tcp_info, tcpi_bytes_retrans) + sizeof(info.tcpi_bytes_retrans)) return std::nullopt;
    return LanClientReading{info.tcpi_bytes_sent - info.tcpi_bytes_retrans,
                            wire.bytesToWrite() > 0 || info.tcpi_notsent_bytes > 0 || info.tcpi_unacked > 0};
}

enum class LanReplyVerdict { keep, leftUnread, readsTooSlowly };

// Counts the unsent bytes that processing the peer's input added (the
// growth of the queue across each processing, less what has gone out
// since), and the peer's input that came while something waited for it
// and it took none of it.
class LanReplyWatch final : public QObject {
public:
    LanReplyWatch(QTcpSocket& connection, QTcpSocket& wire)
        : QObject(&connection), m_connection(connection), m_wire(&wire) {
        // Connected before the WebSocket server's own handlers: runs first.
        QObject::connect(&connection, &QTcpSocket::readyRead, this, [this] {
            m_queuedAtInput = m_connection.bytesToWrite();
            m_input += std::max<std::int64_t>(0, m_connection.bytesAvailable() - m_unprocessed);
        });
        QObject::connect(&connection, &QTcpSocket::bytesWritten, this, [this](qint64 written) {
            m_answers = std::max<std::int64_t>(0, m_answers - written);
            m_handedOn += static_cast<std::uint64_t>(written);
        });
    }

    // After the input was processed.
    LanReplyVerdict judge(std::int64_t maxQueued) {
        const auto earlier = m_answers;
        const auto queued = m_connection.bytesToWrite();
        if (queued > m_queuedAtInput) m_answers += queued - m_queuedAtInput;
        m_queuedAtInput = queued;
        m_unprocessed = m_connection.bytesAvailable();
        noteReading();
        if (m_answers <= maxQueued) return LanReplyVerdict::keep;
        if (earlier > kLanReaderQueueFactor * maxQueued) return LanReplyVerdict::readsTooSlowly;
        return m_ignored > maxQueued ? LanReplyVerdict::leftUnread : LanReplyVerdict::keep;
    }

    std::int64_t answers() const { return m_answers; }

private:
    // The input since the last reading counts as ignored when the peer took
    // nothing meanwhile while something waited for it. The kernel's count
    // follows the peer's reading at once (what the process wrote follows it
    // only as the event loop turns); without it, what the connection handed
    // on stands in.
    void noteReading() {
        const std::optional<LanClientReading> reading = m_wire ? readingOf(*m_wire) : std::nullopt;
        const auto sent = reading ? reading->sent : m_handedOn;
        const bool waiting = reading ? reading->waiting : m_connection.bytesToWrite() > 0;
        if (sent != m_sent) {
            m_sent = sent;
            m_ignored = 0;
        } else if (waiting) {
            m_ignored += m_input;
        }
        m_input = 0;
    }

    QTcpSocket& m_connection;
    // The client's own connection: `m_connection`, or the one the frame
    // gate relays for it.
    QPointer<QTcpSocket> m_wire;
    std::int64_t m_queuedAtInput = 0;
    std::int64_t m_answers = 0;
    std::uint64_t m_handedOn = 0;
    // Input read since the last judgement, and what the WebSocket left of
    // it unprocessed (the start of a frame still incomplete).
    std::int64_t m_input = 0;
    std::int64_t m_unprocessed = 0;
    std::uint64_t m_sent = 0;
    std::int64_t m_ignored = 0;
};

}  // namespace

void watchLanReplies(QTcpSocket& connection, QTcpSocket& wire) {
    connection.setReadBufferSize(kUpgradedReadBuffer);
    QObject* watch = new LanReplyWatch(connection, wire);
    connection.setProperty(kWatchProperty, QVariant::fromValue(watch));
}

void boundLanReplies(QTcpSocket& connection, QWebSocket& socket, std::int64_t maxQueued) {
    auto* watch = static_cast<LanReplyWatch*>(connection.property(kWatchProperty).value<QObject*>());
    if (watch == nullptr) return;
    QPointer<QWebSocket> guarded(&socket);
    const auto check = [&connection, watch, guarded, maxQueued] {
        if (!guarded || connection.state() != QAbstractSocket::ConnectedState) return;
        const auto verdict = watch->judge(maxQueued);
        if (verdict == LanReplyVerdict::keep) return;
        qCInfo(lcLan) << "connection cut:" << watch->answers() << "bytes of answers left unread by"
                      << connection.peerAddress().toString()
                      << (verdict == LanReplyVerdict::leftUnread ? "while it sends on" : "while it asks for more");
        guarded->abort();
    };
    // The WebSocket reads its input from a handler of the same signal, at
    // once or queued (Qt's choice): one check runs after it either way.
    QObject::connect(&connection, &QTcpSocket::readyRead, watch, check);
    QObject::connect(&connection, &QTcpSocket::readyRead, watch, check, Qt::QueuedConnection);
}

}  // namespace ulvox
