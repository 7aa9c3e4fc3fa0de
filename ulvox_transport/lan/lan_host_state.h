// What a LAN host's request front shares with the host: its options and
// timers, the closed flag, the tables that guard it, the connections it may
// have to cut, the downloads in progress, and the count of requests being
// answered (with the waits for it to reach zero). Internal to lan/.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QPointer>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_transport/lan/lan_host.h"
#include "ulvox_transport/lan/lan_host_timers.h"
#include "ulvox_transport/lan/lan_upgrade_gate.h"

class QTcpSocket;
class QWebSocketServer;

namespace ulvox {

class LanStreamResponse;
class TimerFactory;

struct LanHostState {
    LanHostState(TimerFactory& hostTimers, LanHostOptions hostOptions)
        : timers(hostTimers), options(std::move(hostOptions)),
          connectionTimers(std::make_unique<LanHostTimers>(hostTimers)) {}

    TimerFactory& timers;
    LanHostOptions options;
    bool closed = false;
    LanUpgradeAttempts attempts;
    int monitorPosts = 0;
    int activeRequests = 0;
    // Settled when activeRequests reaches zero.
    std::vector<SharedResult<void>> idleWaiters;
    std::function<void(int)> activeRequestsChanged;
    // HTTP connections not handed over to the WebSocket server: cut by close.
    std::vector<QPointer<QTcpSocket>> connections;
    // Of those, the ones that have not sent a whole request head yet, oldest
    // first: when every place is taken, the oldest of them gives its place
    // to a newcomer, so idle connections cannot keep every new device off.
    std::vector<QPointer<QTcpSocket>> headless;
    // Connections handed to the WebSocket server whose WebSocket has not come
    // out yet: closing the host cuts them as well.
    std::vector<QPointer<QTcpSocket>> handshakes;
    // The connections of upgraded WebSockets (they go with their socket).
    std::vector<QPointer<QTcpSocket>> upgraded;
    std::set<std::shared_ptr<LanStreamResponse>> streams;
    QWebSocketServer* webSockets = nullptr;
    // Told each time the host waits for a client to read (tests watch it).
    std::function<void()> clientStalled;
    // The timers that frame gates and ending connections, which may outlive
    // the host, reach through a QPointer; the host drops them as it goes.
    std::unique_ptr<LanHostTimers> connectionTimers;

    void requestStarted() {
        ++activeRequests;
        if (activeRequestsChanged) activeRequestsChanged(activeRequests);
    }
    void requestEnded() {
        --activeRequests;
        if (activeRequestsChanged) activeRequestsChanged(activeRequests);
        if (activeRequests == 0) {
            for (auto& waiter : std::exchange(idleWaiters, {})) waiter.complete();
        }
    }
    // Completes once no request is being answered.
    SharedResult<void> idle() {
        if (activeRequests == 0) return SharedResult<void>::completed();
        idleWaiters.emplace_back();
        return idleWaiters.back();
    }
};

// Counts one request as being answered for its lifetime.
class LanRequestCount {
public:
    explicit LanRequestCount(LanHostState& state) : m_state(state) { m_state.requestStarted(); }
    LanRequestCount(const LanRequestCount&) = delete;
    LanRequestCount& operator=(const LanRequestCount&) = delete;
    ~LanRequestCount() { m_state.requestEnded(); }

private:
    LanHostState& m_state;
};

}  // namespace ulvox
