// The bound on what an upgraded LAN connection leaves unread. Qt's
// WebSocket answers every ping itself and queues the pong without limit, so
// a client that sends pings and never reads what comes back grows the
// process by as much as it sends. The bytes that processing the peer's own
// input adds to the unsent queue (pongs, and whatever the application
// answers at once) are counted, less what has gone out since. Past the
// bound, what decides is whether the peer reads: a stream paced by the
// peer's receipts has every block it lets go counted as an answer, in
// bursts far above the bound, to a peer that reads them all. A connection
// past the bound is cut, once its input has been processed, when it has
// sent more than the bound again since the kernel last sent it anything of
// what waited for it (the kernel's own count, which follows the peer's
// reading at once, where what the process wrote follows it only as the
// event loop turns). So a peer that reads nothing is held to the bound,
// the answers to what it sends past it (up to the bound again) and to one
// read of input (kUpgradedReadBuffer at most). A peer that reads, but asks
// faster than it reads, is cut once what it leaves unread of earlier
// answers passes kLanReaderQueueFactor times the bound. What the
// application sends on its own (a burst of frames it writes at once) is
// not the peer's doing and is left to its own pacing. Internal to lan/.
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

// How many times the bound a peer that reads may leave unread of earlier
// answers when it asks for more: a stream paced by receipts keeps a window
// of blocks in flight (a file's is 1 MiB, and two may run at once), which
// beyond what the kernel holds waits in the process until the peer reads.
inline constexpr std::int64_t kLanReaderQueueFactor = 16;

// Before the connection goes to the WebSocket server: bounds its reads and
// notes the unsent bytes as each input arrives, ahead of the WebSocket.
// `wire` is the client's own TCP connection: `connection` itself, or the
// one a frame gate relays to it; it may go first.
void watchLanReplies(QTcpSocket& connection, QTcpSocket& wire);
// Once its WebSocket exists: cuts it (logged once) when the answers to its
// input left unsent pass `maxQueued` and the peer does not read them.
void boundLanReplies(QTcpSocket& connection, QWebSocket& socket, std::int64_t maxQueued);

}  // namespace ulvox
