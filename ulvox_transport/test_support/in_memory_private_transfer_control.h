// Two connected in-memory ends of the private transfer control, for tests
// and in-process devices. A request reaches the other end's handler from
// the event loop with the caller's peer id as that end knows it; it keeps
// the channel's contract: a request id per call, the 6144-byte bound, the
// 10-second time-out on the injected timers, a throttle the test can set,
// and "Private transfer control unavailable" once an end is closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ulvox_transport/fast_lane/private_transfer_control.h"

namespace ulvox {

class TimerFactory;

class InMemoryPrivateTransferControl final : public PrivateTransferControl {
public:
    // (caller's peer id, method, body) -> reply or none.
    using Handler = std::function<QCoro::Task<std::optional<ValueMap>>(std::string, std::string, ValueMap)>;

    struct Request {
        std::string id;
        std::string peerId;
        std::string method;
        ValueMap body;
    };

    // `firstId` is the first end's id as the second knows it, and the other
    // way round.
    static std::pair<std::unique_ptr<InMemoryPrivateTransferControl>, std::unique_ptr<InMemoryPrivateTransferControl>>
    createPair(TimerFactory& timers, std::string firstId, std::string secondId);

    ~InMemoryPrivateTransferControl() override;

    QCoro::Task<std::optional<ValueMap>> request(std::string peerId, std::string method, ValueMap body) override;

    void setHandler(Handler handler) { m_handler = std::move(handler); }
    // While set, each request is refused with PrivateTransferControlThrottled
    // carrying the answer, when it gives one.
    void setThrottle(std::function<std::optional<std::chrono::milliseconds>(const std::string& method)> throttle) {
        m_throttle = std::move(throttle);
    }
    // Requests whose method the filter refuses are dropped on the way: the
    // caller waits for its time-out.
    void setDropFilter(std::function<bool(const std::string& method)> drop) { m_drop = std::move(drop); }
    void close() { m_closed = true; }

    // Every request this end sent, in order.
    const std::vector<Request>& sent() const { return m_sent; }
    std::vector<std::string> sentMethods() const;

private:
    InMemoryPrivateTransferControl(TimerFactory& timers, std::string selfId) : m_timers(timers), m_selfId(std::move(selfId)) {}
    QCoro::Task<std::optional<ValueMap>> answer(std::string method, ValueMap body);

    TimerFactory& m_timers;
    std::string m_selfId;
    InMemoryPrivateTransferControl* m_peer = nullptr;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    Handler m_handler;
    std::function<std::optional<std::chrono::milliseconds>(const std::string&)> m_throttle;
    std::function<bool(const std::string&)> m_drop;
    std::vector<Request> m_sent;
    bool m_closed = false;
};

}  // namespace ulvox
