// Incoming limits on every WebSocket.
#include "ulvox_transport/link/web_socket_limits.h"

#include <utility>

#include <QWebSocket>
#include <QWebSocketServer>

namespace ulvox {

void limitWebSocket(QWebSocket& socket, std::uint64_t largestMessage) {
    const auto limit = webSocketIncomingLimit(largestMessage);
    socket.setMaxAllowedIncomingFrameSize(limit);
    socket.setMaxAllowedIncomingMessageSize(limit);
}

void acceptLimitedWebSockets(QWebSocketServer& server, std::function<void(QWebSocket*)> accepted,
                             std::uint64_t largestMessage) {
    // A direct connection: the server emits newConnection as it queues the
    // socket, before the event loop can hand the socket any of its frames.
    QObject::connect(
        &server, &QWebSocketServer::newConnection, &server,
        [&server, accepted = std::move(accepted), largestMessage] {
            while (QWebSocket* socket = server.nextPendingConnection()) {
                limitWebSocket(*socket, largestMessage);
                accepted(socket);
            }
        },
        Qt::DirectConnection);
}

}  // namespace ulvox
