// The browser monitor's exchange on its own LAN host: a preflight and a POST
// from a page opened from a local file (origin "null"), each answered once
// and the connection closed. A body is 69 to 65536 bytes of
// application/octet-stream, read with at most 8 seconds of silence, at most
// two at a time; a reply of at most 65536 bytes goes back. Internal to lan/.
#pragma once

#include <QCoroFwd>

#include "ulvox_async/cancellation.h"

namespace ulvox {

struct LanHostState;
struct LanHttpExchange;

class LanMonitorExchange {
public:
    // Answers the request whose head has been read; the body, if any, is
    // still on the socket.
    static QCoro::Task<void> answer(LanHostState& state, LanHttpExchange& exchange, CancellationToken token);

private:
    static QCoro::Task<void> post(LanHostState& state, LanHttpExchange& exchange, CancellationToken token);
    static void preflight(LanHttpExchange& exchange);
};

}  // namespace ulvox
