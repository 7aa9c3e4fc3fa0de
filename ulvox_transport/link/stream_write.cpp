// Writes onto a socket without waiting for a turn of the event loop.
#include "ulvox_transport/link/stream_write.h"

#include <sys/socket.h>

#include <cerrno>

#include <QIODevice>

namespace ulvox {

bool writeStreamNow(QIODevice& socket, qintptr descriptor, const char* data, qint64 size) {
    if (size <= 0) return socket.write(data, size) == size;
    // A TLS socket's descriptor carries its records, never the plain bytes.
    if (descriptor >= 0 && socket.isWritable() && socket.bytesToWrite() == 0 && !socket.inherits("QSslSocket")) {
        ssize_t sent = 0;
        do {
            sent = ::send(static_cast<int>(descriptor), data, static_cast<std::size_t>(size), MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        if (sent > 0) {
            data += sent;
            size -= sent;
        }
        if (size == 0) return true;
    }
    return socket.write(data, size) == size;
}

}  // namespace ulvox
