// The incoming limits of every WebSocket the application opens or accepts.
//
// Left alone, Qt lets a peer send frames and messages of up to 2 GiB and
// buffers each whole before anyone sees it, so one unauthenticated client
// can make a receiver hold gigabytes. Every socket is limited instead to
// just above the largest message its own protocol allows: a message a
// little too long still reaches the protocol's reader and is refused with
// the protocol's own error, and anything longer closes the socket (close
// code 1009, "too much data") once its frame head has been read, with no
// more than one limit's worth of it held. Later links (LAN, hotspot, live
// video, relays) set their sockets here too, with their own protocol's
// largest message.
#pragma once

#include <cstdint>
#include <functional>

#include "ulvox_protocol/binary_codec.h"

class QWebSocket;
class QWebSocketServer;

namespace ulvox {

// The largest message of the frame protocol: one binary frame holding the
// largest payload, 8 + 65535 = 65543 bytes.
inline constexpr std::uint64_t kLargestFrameMessage = BinaryCodec::kHeaderSize + BinaryCodec::kMaxPayloadSize;
// How far above a protocol's largest message the socket still reads.
inline constexpr std::uint64_t kWebSocketLimitMargin = 1024;

// The incoming frame and message limit for a protocol's largest message.
constexpr std::uint64_t webSocketIncomingLimit(std::uint64_t largestMessage) {
    return largestMessage + kWebSocketLimitMargin;
}

// Sets the socket's incoming frame and message limits. A client socket is
// limited before open(); a server's socket as acceptLimitedWebSockets does.
void limitWebSocket(QWebSocket& socket, std::uint64_t largestMessage = kLargestFrameMessage);

// Takes every connection the server accepts, limited, and hands it to
// `accepted` (which owns it from then on). The socket is taken the moment
// the server announces it: a socket left pending keeps reading whatever the
// peer sends into its buffer, without any bound, until someone takes it (a
// peer streaming at loopback speed filled 30 MiB in 300 ms). Connect before
// the server listens or handles its first connection.
void acceptLimitedWebSockets(QWebSocketServer& server, std::function<void(QWebSocket*)> accepted,
                             std::uint64_t largestMessage = kLargestFrameMessage);

}  // namespace ulvox
