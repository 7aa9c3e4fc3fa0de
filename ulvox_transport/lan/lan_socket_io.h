// Waits on a TCP socket of a LAN listener, on injected time and under the
// owner's cancellation: until bytes can be read, until written bytes have
// gone out, or until a deadline. Each wait detaches from the socket when it
// ends, and a socket that is gone or disconnected ends it at once.
#pragma once

#include <chrono>
#include <cstdint>

#include <QCoroFwd>

#include "ulvox_async/cancellation.h"

class QTcpSocket;

namespace ulvox {

class TimerFactory;

enum class LanSocketWait { ready, closed, timedOut };

// Ready when the socket holds more than `known` unread bytes (at once when
// it already does).
QCoro::Task<LanSocketWait> waitLanReadable(QTcpSocket* socket, TimerFactory& timers,
                                           std::chrono::milliseconds timeout, CancellationToken token,
                                           std::int64_t known = 0);

// Ready when at most `highWater` bytes wait to be written (at once when
// that already holds). Without a time limit: a client that stops reading
// holds the writer here until it reads again, goes away or the host closes.
QCoro::Task<LanSocketWait> waitLanWritable(QTcpSocket* socket, std::int64_t highWater, CancellationToken token);

}  // namespace ulvox
