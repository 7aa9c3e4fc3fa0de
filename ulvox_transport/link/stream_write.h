// Writes onto a socket without waiting for a turn of the event loop. A Qt
// socket queues what it is given and sends it only once the loop reports
// the socket writable, one queued piece per turn: every message on a path
// of several sockets waited that turn on each of them. When nothing of the
// socket's own waits to go, the bytes go straight to the kernel; what it
// does not take (and any failure, which the socket then meets and reports
// as it always did) is queued on the socket behind them, in order. A TLS
// socket always writes through its own queue.
#pragma once

#include <QtGlobal>

class QIODevice;

namespace ulvox {

// `descriptor` is the socket's own (its socketDescriptor()). False when the
// socket refused the part it was to queue.
bool writeStreamNow(QIODevice& socket, qintptr descriptor, const char* data, qint64 size);

}  // namespace ulvox
