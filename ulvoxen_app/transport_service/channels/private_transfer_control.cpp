/*
 * Runs both sides of a question-and-answer exchange. As the asker, request files a shared result
 * under a fresh id, starts the send and waits; receive later finds that entry and completes or
 * fails it. As the answerer, receive passes a request through duplicate and rate checks, then
 * starts serve or refuse as an owned task. Permission and the closed flag are checked again after
 * the handler's wait, since either may change meanwhile. beginClose must come before the tasks are
 * drained, so that nothing new is accepted while they end.
 */
#include "ulvoxen_app/transport_service/channels/private_transfer_control.h"

#include <algorithm>

#include <QCoroTask>

#include "ulvox_async/async_errors.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_protocol/transfer_control_message.h"

namespace ulvox::transport {

namespace {

// Rounds up, so that a reported wait never ends before the real one: 1.5 ms becomes 2 ms, not 1
// ms.
std::chrono::milliseconds wholeMilliseconds(NoiseSessionPolicy::Duration duration) {
    return std::chrono::ceil<std::chrono::milliseconds>(duration);
}

// An entry goes once it is exactly 60 seconds old; at 59 it still counts. One stamped later than
// now, as after the clock was set back, goes too, or it could block its id for longer than the
// memory is meant to last.
void prune(std::vector<std::pair<std::pair<std::string, std::string>, ProtocolTime>>& memory, ProtocolTime now) {
    std::erase_if(memory, [now](const auto& entry) {
        return entry.second > now || now - entry.second >= kTransferControlMemory;
    });
}

}  // namespace

// m_hooks must stay declared before the three policies, because they are built from its clock.
// Without a permitted hook every peer is turned away; without a handler, requests are answered
// with an empty body.
PrivateTransferControl::PrivateTransferControl(Hooks hooks)
    : m_hooks(std::move(hooks)), m_incoming(m_hooks.clock), m_outgoing(m_hooks.clock), m_refusals(m_hooks.clock) {
    if (!m_hooks.timers || !m_hooks.clock) throw ArgumentError("Private transfer control needs timers and a clock");
}

// The flag is cleared first so that a request resuming after destruction sees it and leaves
// m_pending alone.
PrivateTransferControl::~PrivateTransferControl() {
    *m_alive = false;
    beginClose();
}

// An empty `current` counts as holding, but a missing permitted hook counts as a refusal.
bool PrivateTransferControl::live(const std::string& peerId, const Current& current) const {
    if (m_closed || !m_hooks.permitted || !m_hooks.permitted(peerId)) return false;
    return !current || current();
}

PrivateTransferControl::Send PrivateTransferControl::senderOr(const Send& scoped) const {
    return scoped ? scoped : m_hooks.send;
}

void PrivateTransferControl::report(std::exception_ptr error) const {
    if (m_hooks.onError) m_hooks.onError(std::move(error));
}

// New entries go at the back, so the front is the one recorded first; with 30 held, it makes room
// for the next.
void PrivateTransferControl::remember(Memory& memory, Key key, ProtocolTime at) {
    if (memory.size() >= kTransferControlMemoryEntries) memory.erase(memory.begin());
    memory.emplace_back(std::move(key), at);
}

bool PrivateTransferControl::holds(const Memory& memory, const Key& key) {
    return std::any_of(memory.begin(), memory.end(), [&key](const auto& entry) { return entry.first == key; });
}

QCoro::Task<std::optional<ValueMap>> PrivateTransferControl::request(std::string peerId, std::string method,
                                                                     ValueMap body) {
    return request(std::move(peerId), std::move(method), std::move(body), Send{});
}

QCoro::Task<std::optional<ValueMap>> PrivateTransferControl::request(std::string peerId, std::string method,
                                                                     ValueMap body, Send sendScoped) {
    if (!live(peerId, {})) throw StateError(kPrivateTransferControlUnavailable);
    if (!m_outgoing.claim(peerId))
        throw PrivateTransferControlThrottled(wholeMilliseconds(m_outgoing.retryAfter(peerId)));
    const std::string id = newToken();
    SharedResult<std::optional<ValueMap>> answer;
    ValueMap envelope = transferControlRequest(id, method, std::move(body));
    checkTransferControlSize(envelope);
    // Filed before the send starts, so that an answer arriving during the send finds its entry.
    // The size check comes earlier, so an oversized request leaves no entry behind.
    m_pending.emplace(id, Pending{answer, method, peerId});

    // The send and the answer race: an answer may come before the send
    // reports, and a failed send ends the request at once.
    Send send = senderOr(sendScoped);
    m_operations.start([send, peerId, envelope, answer]() -> QCoro::Task<void> {
        try {
            auto sending = send(peerId, envelope);
            co_await sending;
        } catch (...) {
            answer.fail(std::current_exception());
        }
    });

    // This copy lives in the coroutine and outlasts the control, so it can be read after the wait
    // when `this` may be gone.
    std::shared_ptr<bool> alive = m_alive;
    std::optional<ValueMap> result;
    std::exception_ptr failure;
    try {
        auto waiting = withTimeout(*m_hooks.timers, kPrivateTransferControlTimeout, answer.wait({}),
                                   kPrivateTransferControlTimedOut);
        result = co_await waiting;
    } catch (...) {
        // Kept rather than thrown on, so the entry is removed after a timeout or failed send just
        // as after an answer.
        failure = std::current_exception();
    }
    if (*alive) {
        const auto found = m_pending.find(id);
        if (found != m_pending.end() && found->second.answer.sameAs(answer)) m_pending.erase(found);
    }
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

QCoro::Task<bool> PrivateTransferControl::receive(std::string peerId, ValueMap map, Current current, Handler handler,
                                                  Send sendScoped) {
    if (!live(peerId, current)) co_return false;
    const TransferControlReading reading = readTransferControl(map);
    switch (reading.shape) {
        case TransferControlShape::notControl: co_return false;
        case TransferControlShape::plainPong: {
            // A pong that matches no waiting request of this peer is left to the caller, which may
            // be expecting it for its own purposes.
            const auto found = m_pending.find(reading.id);
            if (found == m_pending.end() || found->second.peerId != peerId || found->second.answer.isFinished()) {
                co_return false;
            }
            found->second.answer.complete(std::nullopt);
            co_return true;
        }
        case TransferControlShape::response: receiveResponse(peerId, reading); co_return true;
        case TransferControlShape::request:
            receiveRequest(peerId, reading, current, handler, sendScoped);
            co_return true;
        case TransferControlShape::oversized:
        case TransferControlShape::ignored: co_return true;
    }
    co_return true;
}

void PrivateTransferControl::receiveResponse(const std::string& peerId, const TransferControlReading& reading) {
    const auto found = m_pending.find(reading.id);
    if (found == m_pending.end() || found->second.peerId != peerId || found->second.answer.isFinished()) return;
    const Pending& pending = found->second;
    // An answer to another method is not this request's answer.
    if (reading.methodPresent && reading.method != pending.method) return;
    // A wait time takes precedence over a body and fails the request as throttled. With neither
    // present the request stays pending until another answer or its timeout.
    if (reading.retryAfterMs) {
        pending.answer.fail(
            std::make_exception_ptr(PrivateTransferControlThrottled(std::chrono::milliseconds(*reading.retryAfterMs))));
        return;
    }
    if (reading.body) pending.answer.complete(*reading.body);
}

void PrivateTransferControl::receiveRequest(const std::string& peerId, const TransferControlReading& reading,
                                            const Current& current, const Handler& handler, const Send& sendScoped) {
    const ProtocolTime now = m_hooks.clock();
    prune(m_answered, now);
    prune(m_refused, now);
    Key key{peerId, reading.id};
    // Checked before a rate slot is claimed, so a repeated id costs the peer nothing and gets no
    // second reply. The key includes the peer, so two peers may use the same id.
    if (m_serving.contains(key) || holds(m_answered, key) || holds(m_refused, key)) return;
    const Send send = senderOr(sendScoped);
    if (m_incoming.claim(peerId)) {
        // Entered before the task starts, so a repeat arriving while the handler works is already
        // recognised.
        m_serving.insert(key);
        m_operations.start([this, key, method = *reading.method, body = *reading.body, current, handler, send] {
            return serve(key, method, body, current, handler, send);
        });
        return;
    }
    // Refusals have their own rate limit; past it the request is dropped in silence. Such an id is
    // not remembered, so it can still be served if sent again once a slot is free, whereas a
    // refused id stays unanswered while remembered.
    if (!m_refusals.claim(peerId)) return;
    remember(m_refused, key, now);
    ValueMap refusal = transferControlResponse(reading.id, *reading.method, ValueMap{},
                                               wholeMilliseconds(m_incoming.retryAfter(peerId)).count());
    m_operations.start(
        [this, peerId, refusal = std::move(refusal), current, send] { return refuse(peerId, refusal, current, send); });
}

QCoro::Task<void> PrivateTransferControl::serve(Key key, std::string method, ValueMap body, Current current,
                                                Handler handler, Send send) {
    try {
        if (live(key.first, current)) {
            const Handler chosen = handler ? handler : m_hooks.handler;
            std::optional<ValueMap> answer;
            if (chosen) {
                auto handling = withCancellation(m_operations.token(), chosen(key.first, method, body, current));
                answer = co_await handling;
            }
            // The handler may have taken a while, so the peer and `current` are checked again
            // before anything is sent. A handler that gave none is answered with an empty map.
            if (live(key.first, current)) {
                ValueMap response = transferControlResponse(key.second, method, answer.value_or(ValueMap{}));
                checkTransferControlSize(response);
                // Recorded before the send: a repeat is not answered again
                // even when this send fails.
                remember(m_answered, key, m_hooks.clock());
                auto sending = withCancellation(m_operations.token(), send(key.first, response));
                co_await sending;
            }
        }
    } catch (const OperationCancelled&) {
    } catch (...) {
        report(std::current_exception());
    }
    // Reached after success, failure and cancellation alike. An answered id is already in
    // m_answered by now, so there is no gap for a repeat; one whose handler threw is in neither
    // and may be served again.
    m_serving.erase(key);
}

QCoro::Task<void> PrivateTransferControl::refuse(std::string peerId, ValueMap refusal, Current current, Send send) {
    try {
        if (live(peerId, current)) {
            auto sending = withCancellation(m_operations.token(), send(peerId, refusal));
            co_await sending;
        }
    } catch (const OperationCancelled&) {
    } catch (...) {
        report(std::current_exception());
    }
}

bool PrivateTransferControl::tunnelControl(const ValueMap& map) { return isTunnelTransferControl(map); }

void PrivateTransferControl::beginClose() {
    m_closed = true;
    // The map is emptied before the results are failed, so a waiter that resumes and erases its
    // own entry cannot disturb this loop.
    auto pending = std::exchange(m_pending, {});
    for (auto& [id, request] : pending) {
        if (!request.answer.isFinished())
            request.answer.fail(std::make_exception_ptr(StateError(kPrivateControlClosed)));
    }
    m_answered.clear();
    m_refused.clear();
}

// Waiting requests are failed first, then the running tasks are ended; m_closed is already set, so
// live keeps new requests and answers from starting.
QCoro::Task<void> PrivateTransferControl::close() {
    beginClose();
    auto closing = m_operations.close();
    co_await closing;
}

}  // namespace ulvox::transport
