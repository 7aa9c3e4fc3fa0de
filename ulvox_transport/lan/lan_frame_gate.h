// LanFrameGate: stands between an upgraded LAN connection and Qt's
// WebSocket, which takes frames as they come: it answers every ping itself,
// as often as a client sends one, and takes a client's unmasked frames,
// which a server must refuse. The gate hands the WebSocket server one end of
// a local socket pair, carrying the client's address, and relays between it
// and the client, reading every frame head on the way in: an unmasked frame
// closes the connection with 1002, more control frames than the limit
// within its window close it with 1008, a frame or message longer than the
// WebSocket reads closes it with 1009 (each logged once). The frames it
// passes on reach the WebSocket unmasked (lan_frame_unmasker.h), so that
// Qt's byte-at-a-time unmasking never runs. On the way out it
// holds at most the queue bound for the client and leaves the rest in the
// pair, where the bound on unread answers (lan_reply_bound.h) sees it. Both
// ways what it relays goes to the kernel in the turn it came, when nothing
// waits before it (stream_write.h), not a turn later.
// Internal to lan/.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

class QTcpSocket;

namespace ulvox {

class LanHostTimers;

struct LanFrameGateLimits {
    // Unsent bytes held for the client.
    std::int64_t maxQueued = 262144;
    // Control frames (ping, pong, close) a client may send within the window.
    int maxControlFrames = 64;
    std::chrono::milliseconds controlWindow{1000};
    // The longest frame or message the WebSocket reads (1009 past it).
    std::uint64_t maxMessage = 0;
    // How long a closing connection may take to send what is queued.
    std::chrono::milliseconds closeGrace{8000};
};

// Takes over `wire`, whose request head of `headSize` bytes is still unread,
// and answers the connection to hand to the WebSocket server in its place;
// the gate and the wire go once the wire has closed (which the other end's
// closing brings about). Null when no socket pair could be made, and the
// wire is to be handed over as it is. The gate may outlive `timers`: once
// they are gone it no longer waits for a closing client to read.
QTcpSocket* interposeLanFrameGate(QTcpSocket& wire, std::size_t headSize, LanHostTimers& timers,
                                  LanFrameGateLimits limits);

}  // namespace ulvox
