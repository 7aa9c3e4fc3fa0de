// LanHttpFront: serves one TCP connection of a LAN host. It reads each
// request head itself (at most 16 KiB, within 8 seconds of waiting, which
// also ends idle keep-alive connections), refuses what the host refuses,
// answers content, downloads and the monitor endpoint, and hands an
// accepted WebSocket upgrade to the host's WebSocket server with the head
// still unread. Request bodies other than the monitor's are drained when
// small and otherwise end the connection after the answer; pipelined
// requests wait while the client leaves earlier answers unread, for the
// idle time at most. Internal to lan/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/cancellation.h"
#include "ulvox_protocol/bytes.h"

class QTcpSocket;

namespace ulvox {

struct LanHostState;
struct LanHttpExchange;

// What happens to the connection after a request.
enum class LanAfterRequest { next, close, cut, handedOver };

class LanHttpFront {
public:
    // Bodies up to this size are read and dropped; larger ones end the
    // connection after the answer.
    static constexpr std::uint64_t kMaxDrainedBody = 16384;
    // What the socket reads ahead of the front.
    static constexpr std::int64_t kReadBuffer = 65536;
    // Unread answers past which the front reads no further request; a
    // client that leaves them unread for the idle time is cut.
    static constexpr std::int64_t kPendingAnswers = 262144;

    // Serves the connection until it ends, idles out, is cut or handed over.
    static QCoro::Task<void> serve(LanHostState& state, QTcpSocket* socket, CancellationToken token);

private:
    static QCoro::Task<LanAfterRequest> answer(LanHostState& state, LanHttpExchange& exchange,
                                               CancellationToken token);
    static QCoro::Task<LanAfterRequest> answerContent(LanHostState& state, LanHttpExchange& exchange,
                                                      CancellationToken token);
    static LanAfterRequest upgrade(LanHostState& state, LanHttpExchange& exchange);
};

// The client's address as text, an IPv4-mapped address as IPv4; empty
// once the connection has gone. Internal to lan/.
std::string lanPeerText(const QTcpSocket& socket);

// Reads exactly `length` body bytes, allowing `silence` between chunks;
// TimeoutError "Request body timed out" or StateError "Connection closed".
// `stillWanted` is asked after each chunk; false ends the read early with
// false. Internal to lan/.
QCoro::Task<bool> readLanBody(LanHostState& state, QTcpSocket* socket, std::uint64_t length, Bytes* into,
                              std::function<bool()> stillWanted, CancellationToken token);

}  // namespace ulvox
