// FrameLink over a QWebSocket: each binary message is one frame, each text
// message one text item; the link is ready once the socket is connected and
// its stream ends when the socket disconnects or the link is closed. The
// socket carries the frame protocol's incoming limits (web_socket_limits.h):
// a peer's message past them closes it.
//
// A client must mask every frame it sends (RFC 6455), and Qt 6.4 masks a
// byte at a time: a tenth of a LAN session's processor time. A link
// therefore writes its messages itself, as the same single binary frames Qt
// writes (a client's masked with a fresh random key each, eight bytes at a
// time), onto the socket's own stream, each frame in one piece; Qt still
// reads, answers pings and closes. A socket handed over before it connects
// is a client's (after open()); one handed over connected was accepted by a
// server, which does not mask, and its stream is its own only when the host
// made it the WebSocket's child.
#pragma once


#include <cstdint>
#include <string>
#include <vector>

#include "ulvox_transport/link/frame_link.h"
#include "ulvox_transport/link/web_socket_limits.h"

class QAbstractSocket;
class QWebSocket;

namespace ulvox {

class WebSocketFrameLink final : public FrameLink {
    Q_OBJECT
public:
    // Takes ownership of the socket, connected (from
    // acceptLimitedWebSockets) or still connecting (a client after open()),
    // and limits it to `largestMessage` (web_socket_limits.h).
    explicit WebSocketFrameLink(QWebSocket* socket, QObject* parent = nullptr,
                                std::uint64_t largestMessage = kLargestFrameMessage);
    ~WebSocketFrameLink() override;

    // Waits for the connection first when it is still being made.
    QCoro::Task<void> write(Bytes frame) override;
    QCoro::Task<void> close() override;
    // Closes with a WebSocket close code and reason for the peer.
    QCoro::Task<void> close(int code, std::string reason);
    QCoro::Task<void> ready() override;
    bool isReady() const override;
    bool canWriteNow() const override;
    void writeNow(Bytes frame) override;

    // The socket, for its addresses and for tests; owned by the link.
    QWebSocket* socket() const { return m_socket; }

private:
    void onDisconnected();
    // The stream a client link writes its frames on, while it takes them.
    QAbstractSocket* ownFrameStream(std::size_t size) const;

    QWebSocket* m_socket;  // a child of the link
    bool m_closed = false;
    bool m_masksFrames = false;
    // The frame being written, its storage kept from one frame to the next.
    std::vector<char> m_frame;
};

}  // namespace ulvox
