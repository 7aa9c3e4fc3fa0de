#include "ulvox_transport/test_support/in_memory_private_transfer_control.h"

#include <QCoroTask>

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/timeouts.h"

namespace ulvox {

std::pair<std::unique_ptr<InMemoryPrivateTransferControl>, std::unique_ptr<InMemoryPrivateTransferControl>>
InMemoryPrivateTransferControl::createPair(TimerFactory& timers, std::string firstId, std::string secondId) {
    std::unique_ptr<InMemoryPrivateTransferControl> first(new InMemoryPrivateTransferControl(timers, std::move(firstId)));
    std::unique_ptr<InMemoryPrivateTransferControl> second(
        new InMemoryPrivateTransferControl(timers, std::move(secondId)));
    first->m_peer = second.get();
    second->m_peer = first.get();
    return {std::move(first), std::move(second)};
}

InMemoryPrivateTransferControl::~InMemoryPrivateTransferControl() {
    *m_alive = false;
    if (m_peer) m_peer->m_peer = nullptr;
}

std::vector<std::string> InMemoryPrivateTransferControl::sentMethods() const {
    std::vector<std::string> methods;
    for (const auto& request : m_sent) methods.push_back(request.method);
    return methods;
}

QCoro::Task<std::optional<ValueMap>> InMemoryPrivateTransferControl::request(std::string peerId, std::string method,
                                                                             ValueMap body) {
    if (m_closed || m_peer == nullptr || m_peer->m_closed) throw StateError(kPrivateTransferControlUnavailable);
    if (m_throttle) {
        if (const auto retryAfter = m_throttle(method)) throw PrivateTransferControlThrottled(*retryAfter);
    }
    ValueMap request;
    request.append("method", method);
    request.append("body", body);
    if (BinaryCodec::encodeMap(request).size() > kPrivateTransferControlMaxRequest) {
        throw FormatError(kOversizedPrivateTransferControl);
    }
    m_sent.push_back({newToken(), peerId, method, body});
    SharedResult<std::optional<ValueMap>> reply;
    if (!(m_drop && m_drop(method))) {
        reply = SharedResult<std::optional<ValueMap>>::fromTask(m_peer->answer(method, std::move(body)));
    }
    auto waiting = reply.wait({});
    auto bounded = withTimeout(m_timers, kPrivateTransferControlTimeout, std::move(waiting),
                               std::string(kPrivateTransferControlTimedOut));
    auto answer = co_await bounded;
    co_return answer;
}

QCoro::Task<std::optional<ValueMap>> InMemoryPrivateTransferControl::answer(std::string method, ValueMap body) {
    std::weak_ptr<bool> alive = m_alive;
    co_await yieldToEventLoop();
    if (alive.expired() || m_closed || !m_handler) throw StateError(kPrivateTransferControlUnavailable);
    auto handling = m_handler(m_peer ? m_peer->m_selfId : std::string(), std::move(method), std::move(body));
    auto reply = co_await handling;
    co_return reply;
}

}  // namespace ulvox
