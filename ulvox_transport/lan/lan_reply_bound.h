// The bound on what an upgraded LAN connection leaves unread. Qt's
// WebSocket answers every ping itself and queues the pong without limit, so
// a client that sends pings and never reads what comes back grows the
// process by as much as it sends. The bytes that processing the peer's own
// input adds to the unsent queue (pongs, and whatever the application
// answers at once) are counted, less what has gone out since; a connection
// whose count passes the bound is cut when its next input has been
// processed. Input is read at most kUpgradedReadBuffer at a time, so no
// more than that much is answered beyond the bound. What the application
// sends on its own (a burst of frames it writes at once) is not the peer's
// doing and is left to its own pacing. Internal to lan/.
#pragma once

#include <cstdint>

#include "ulvox_transport/lan/lan_host.h"
#include "ulvox_transport/link/web_socket_limits.h"

class QTcpSocket;
class QWebSocket;

namespace ulvox {

// What an upgraded connection reads ahead: two of the largest frames a LAN
// WebSocket takes (with the longest frame head), so that a whole frame
// always fits.
inline constexpr std::int64_t kUpgradedReadBuffer =
    2 * static_cast<std::int64_t>(webSocketIncomingLimit(kLanLargestMessage) + 14);

// Before the connection goes to the WebSocket server: bounds its reads and
// notes the unsent bytes as each input arrives, ahead of the WebSocket.
void watchLanReplies(QTcpSocket& connection);
// Once its WebSocket exists: cuts it (logged once) when the answers to its
// input left unsent pass `maxQueued`.
void boundLanReplies(QTcpSocket& connection, QWebSocket& socket, std::int64_t maxQueued);

}  // namespace ulvox
