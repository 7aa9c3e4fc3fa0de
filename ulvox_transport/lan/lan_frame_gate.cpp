// The frame gate of upgraded LAN connections.
#include "ulvox_transport/lan/lan_frame_gate.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <QByteArray>
#include <QLocalSocket>
#include <QPointer>
#include <QTcpSocket>

#include "ulvox_async/timer_factory.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_transport/lan/lan_frame_unmasker.h"
#include "ulvox_transport/lan/lan_host_timers.h"
#include "ulvox_transport/lan/lan_log.h"
#include "ulvox_transport/lan/lan_reply_bound.h"
#include "ulvox_transport/link/stream_write.h"

namespace ulvox {
namespace {

// What the relay takes from one side at a time.
constexpr qint64 kRelayChunk = 65536;

// The WebSocket server's end of the pair, with the client's addresses.
class LanGatedSocket final : public QTcpSocket {
public:
    // After the descriptor: taking one sets the (empty) peer of the pair.
    void showPeerOf(const QTcpSocket& wire) {
        setPeerAddress(wire.peerAddress());
        setPeerPort(wire.peerPort());
    }
};

// Follows the frames the WebSocket sends the client, after its HTTP head
// (up to its blank line), and shows each frame head, by its first two
// bytes, as it completes. (The client's frames go through
// LanFrameUnmasker.)
class LanFrameScanner {
public:
    LanFrameScanner() : m_skip(0), m_headEnd(0) {}

    // The bytes of `chunk` up to the frame whose head `onHead` refused (all
    // of them when it refused none).
    template <typename OnHead>
    qint64 scan(const QByteArray& chunk, OnHead&& onHead) {
        const auto size = static_cast<qint64>(chunk.size());
        qint64 at = 0;
        while (at < size) {
            if (m_headEnd) {
                static constexpr char kBlankLine[] = "\r\n\r\n";
                *m_headEnd = chunk[at++] == kBlankLine[*m_headEnd] ? *m_headEnd + 1 : (chunk[at - 1] == '\r' ? 1 : 0);
                if (*m_headEnd == 4) m_headEnd.reset();
                continue;
            }
            if (m_skip > 0) {
                const auto taken = std::min<std::uint64_t>(static_cast<std::uint64_t>(size - at), m_skip);
                at += static_cast<qint64>(taken);
                m_skip -= taken;
                continue;
            }
            if (!m_head.take(static_cast<std::uint8_t>(chunk[at++]))) continue;
            // Its payload is skipped next.
            m_skip = m_head.payloadLength();
            const auto start = at - static_cast<qint64>(m_head.size());
            if (!onHead(m_head.first(), m_head.second(), m_skip)) return std::max<qint64>(0, start);
        }
        return size;
    }

private:
    std::uint64_t m_skip;
    // How much of the blank line that ends the HTTP head has been seen.
    std::optional<std::size_t> m_headEnd;
    LanFrameHead m_head;
};

class LanFrameGate final : public QObject {
public:
    // Owns itself, the wire and its end of the pair, and goes once the wire
    // has closed: it outlives the WebSocket's end, so that the last frames
    // the WebSocket sent before it went still reach the client.
    LanFrameGate(QTcpSocket& wire, QLocalSocket& outer, QTcpSocket& inner, std::size_t headSize,
                 LanHostTimers& timers, LanFrameGateLimits limits)
        : m_wire(&wire), m_outer(&outer), m_in(headSize), m_timers(&timers),
          m_clock(timers.factory().elapsedSources()()), m_limits(limits) {
        wire.setParent(this);
        outer.setParent(this);
        wire.setReadBufferSize(kUpgradedReadBuffer);
        // What the WebSocket sends stays in the pair until the client takes
        // it, where the bound on unread answers sees it.
        outer.setReadBufferSize(kRelayChunk);
        QObject::connect(&wire, &QTcpSocket::readyRead, this, [this] { pumpIn(); });
        QObject::connect(&outer, &QLocalSocket::bytesWritten, this, [this] { pumpIn(); });
        QObject::connect(&outer, &QLocalSocket::readyRead, this, [this] { pumpOut(); });
        QObject::connect(&wire, &QTcpSocket::bytesWritten, this, [this] { pumpOut(); });
        QObject::connect(&wire, &QTcpSocket::disconnected, this, [this] {
            pumpIn();
            if (m_outer) m_outer->disconnectFromServer();
            deleteLater();
        });
        QObject::connect(&outer, &QLocalSocket::disconnected, this, [this] {
            if (m_closed) return;
            pumpOut();
            m_closed = true;
            closeWire();
        });
        // Writing to a pair whose other end has closed fails, and the failure
        // drops whatever the WebSocket sent last (its close frame) unread:
        // take it straight from the descriptor first.
        QObject::connect(&outer, &QLocalSocket::errorOccurred, this, [this] { salvage(); });
        // A WebSocket that closes while more is queued for the client than
        // the pair and the wire hold waits, closing, for the client to read:
        // its end of the pair never disconnects. The grace starts then.
        QObject::connect(&inner, &QAbstractSocket::stateChanged, this, [this](QAbstractSocket::SocketState state) {
            if (state != QAbstractSocket::ConnectedState) startGrace();
        });
        QObject::connect(&inner, &QObject::destroyed, this, [this] { startGrace(); });
        // The gate outlives its host when its session does, the host's
        // timers not: a grace still running ends with them.
        QObject::connect(&timers, &QObject::destroyed, this, [this] {
            if (!m_grace) return;
            m_grace.reset();
            cut();
        });
        pumpIn();
    }

private:
    void salvage() {
        if (!m_outer || !m_wire || m_closed) return;
        pumpOut();
        const auto descriptor = m_outer->socketDescriptor();
        char buffer[4096];
        std::size_t taken = 0;
        while (descriptor >= 0 && taken < static_cast<std::size_t>(kRelayChunk)) {
            const auto got = ::recv(static_cast<int>(descriptor), buffer, sizeof(buffer), MSG_DONTWAIT);
            if (got <= 0) break;
            taken += static_cast<std::size_t>(got);
            m_wire->write(buffer, got);
        }
    }

    void pumpIn() {
        if (m_closed || !m_wire || !m_outer) return;
        while (m_wire->bytesAvailable() > 0 && m_outer->bytesToWrite() < kRelayChunk) {
            // Read behind the room the unmasker writes a split head into.
            char* const input = m_inBuffer.data() + LanFrameUnmasker::kRoomBefore;
            const qint64 got = m_wire->read(input, kRelayChunk - m_outer->bytesToWrite());
            if (got <= 0) return;
            // Once the WebSocket has sent its close, what the client sends
            // is of no use to it, and writing on could lose the close.
            if (m_webSocketClosing) continue;
            const auto check = [this](std::uint8_t first, std::uint8_t second, std::uint64_t length) {
                if ((second & 0x80) == 0) {
                    refuse(1002, "connection closed: unmasked client frame");
                    return false;
                }
                if ((first & 0x08) != 0) {
                    if (takeControlFrame()) return true;
                    refuse(1008, "connection closed: too many control frames");
                    return false;
                }
                // The WebSocket refuses these as well, but its close is lost
                // while the client still writes: refused here, before it.
                m_message = (first & 0x0f) == 0 ? m_message + std::min(length, m_limits.maxMessage + 1) : length;
                if (m_message > m_limits.maxMessage) {
                    refuse(1009, "connection closed: message too large");
                    return false;
                }
                if ((first & 0x80) != 0) m_message = 0;
                return true;
            };
            // The WebSocket gets the frames unmasked (lan_frame_unmasker.h),
            // unmasked where they were read.
            const std::size_t plain = m_in.takeInPlace(
                std::span<char>(m_inBuffer.data(), LanFrameUnmasker::kRoomBefore + static_cast<std::size_t>(got)),
                check);
            if (m_closed) return;
            if (plain > 0) {
                writeStreamNow(*m_outer, m_outer->socketDescriptor(), m_inBuffer.data(), static_cast<qint64>(plain));
            }
        }
    }

    void pumpOut() {
        if (!m_wire || !m_outer || m_closed) return;
        while (m_outer->bytesAvailable() > 0 && m_wire->bytesToWrite() < m_limits.maxQueued) {
            const QByteArray chunk = m_outer->read(std::min(kRelayChunk, m_limits.maxQueued - m_wire->bytesToWrite()));
            if (chunk.isEmpty()) break;
            m_out.scan(chunk, [this](std::uint8_t first, std::uint8_t, std::uint64_t) {
                if ((first & 0x0f) == 0x8) m_webSocketClosing = true;
                return true;
            });
            writeStreamNow(*m_wire, m_wire->socketDescriptor(), chunk.constData(), chunk.size());
        }
        cutIfClientBehind();
        pumpIn();
    }

    bool takeControlFrame() {
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(m_clock());
        if (m_controlFrames == 0 || now - m_windowStart >= m_limits.controlWindow) {
            m_windowStart = now;
            m_controlFrames = 0;
        }
        return ++m_controlFrames <= m_limits.maxControlFrames;
    }

    // Closes both sides, with a close frame of `code` for the client.
    void refuse(int code, const char* why) {
        if (m_closed) return;
        m_closed = true;
        if (m_wire) {
            qCInfo(lcLan) << why << "from" << m_wire->peerAddress().toString();
            const char frame[4] = {static_cast<char>(0x88), 2, static_cast<char>(code >> 8),
                                   static_cast<char>(code & 0xff)};
            m_wire->write(frame, sizeof(frame));
            closeWire();
        }
        if (m_outer) m_outer->abort();
    }

    // Sends what is queued, then closes. What the client still sends is read
    // and dropped meanwhile: a connection closed with unread input is reset,
    // and the reset would take the last frames with it.
    // A client that reads nothing back would keep the connection (and what
    // is queued for it) for good: it is cut after the grace time.
    void closeWire() {
        if (!m_wire) return;
        QObject::connect(m_wire, &QTcpSocket::readyRead, this, [this] {
            if (m_wire) m_wire->readAll();
        });
        m_wire->readAll();
        m_wire->disconnectFromHost();
        if (!m_wire || m_wire->state() == QAbstractSocket::UnconnectedState) return;
        startGrace();
    }

    // Once: cuts the wire and the pair when the grace time has passed.
    void startGrace() {
        if (m_grace || m_withoutGrace || !m_wire) return;
        if (!m_timers) {
            m_withoutGrace = true;
            cutIfClientBehind();
            return;
        }
        m_grace = m_timers->factory().createSingleShot(m_limits.closeGrace);
        QObject::connect(m_grace.get(), &Timer::fired, this, [this] { cut(); });
        m_grace->start();
    }

    // Closing without the host's timers, the gate cannot give the client
    // time to read: once the kernel takes no more of what is queued for it,
    // the connection is cut.
    void cutIfClientBehind() {
        if (!m_withoutGrace || !m_wire || m_wire->state() == QAbstractSocket::UnconnectedState) return;
        m_wire->flush();
        if (!m_wire || m_wire->state() == QAbstractSocket::UnconnectedState || m_wire->bytesToWrite() == 0) return;
        cut();
    }

    void cut() {
        if (m_wire) m_wire->abort();
        if (m_outer) m_outer->abort();
    }

    QPointer<QTcpSocket> m_wire;
    QPointer<QLocalSocket> m_outer;
    LanFrameUnmasker m_in;
    // The client's bytes as read, unmasked in place: room for a split head,
    // then a relay chunk.
    std::vector<char> m_inBuffer = std::vector<char>(LanFrameUnmasker::kRoomBefore + kRelayChunk);
    LanFrameScanner m_out;
    bool m_webSocketClosing = false;
    std::unique_ptr<Timer> m_grace;
    // The length of the client's data message so far.
    std::uint64_t m_message = 0;
    QPointer<LanHostTimers> m_timers;
    // The control-frame window's clock, which may outlive the factory.
    ProtocolClock::ElapsedSource m_clock;
    bool m_withoutGrace = false;
    LanFrameGateLimits m_limits;
    std::chrono::milliseconds m_windowStart{0};
    int m_controlFrames = 0;
    bool m_closed = false;
};

}  // namespace

QTcpSocket* interposeLanFrameGate(QTcpSocket& wire, std::size_t headSize, LanHostTimers& timers,
                                  LanFrameGateLimits limits) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
        qCWarning(lcLan) << "no socket pair for a frame gate";
        return nullptr;
    }
    auto inner = std::make_unique<LanGatedSocket>();
    auto outer = std::make_unique<QLocalSocket>();
    // Each socket owns its descriptor once it took it.
    const bool innerTook = inner->setSocketDescriptor(pair[0]);
    const bool outerTook = innerTook && outer->setSocketDescriptor(pair[1]);
    if (!outerTook) {
        qCWarning(lcLan) << "frame gate not set up:" << inner->errorString() << outer->errorString();
        if (!innerTook) ::close(pair[0]);
        ::close(pair[1]);
        return nullptr;
    }
    inner->showPeerOf(wire);
    inner->setParent(wire.parent());
    new LanFrameGate(wire, *outer.release(), *inner, headSize, timers, limits);
    return inner.release();
}

}  // namespace ulvox
