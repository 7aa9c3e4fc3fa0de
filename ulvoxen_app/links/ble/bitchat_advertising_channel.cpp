// Tracked, bounded requests of the native Bitchat advertising channel.
#include "ulvoxen_app/links/ble/bitchat_advertising_channel.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/links/ble/ble_backend_core.h"

namespace ulvox {

namespace {

// Settles result with the outcome of request and removes its entry from pending. The raw map
// pointer points into the State that the weak pointer guards, so it is used only while the lock
// holds; when the owner is gone, the erase is skipped and the result still settles.
QCoro::Task<void> runChannelRequest(std::weak_ptr<void> state, std::map<std::uint64_t, SharedResult<Value>>* pending,
                                    std::uint64_t id, SharedResult<Value> result, QCoro::Task<Value> request) {
    std::optional<Value> answer;
    std::exception_ptr failure;
    try {
        answer = co_await request;
    } catch (...) {
        failure = std::current_exception();
    }
    // Untracked first, so that a drain woken by this result sees it gone.
    if (const auto locked = state.lock()) pending->erase(id);
    if (failure) {
        result.fail(failure);
    } else {
        result.complete(std::move(*answer));
    }
}

}  // namespace

BitchatAdvertisingChannel::~BitchatAdvertisingChannel() = default;

BitchatChannelRequests::BitchatChannelRequests(BitchatAdvertisingChannel& channel, TimerFactory& timers)
    : m_channel(channel), m_timers(timers) {}

BitchatChannelRequests::~BitchatChannelRequests() = default;

SharedResult<Value> BitchatChannelRequests::send(std::string method, ValueMap arguments) {
    const auto id = m_state->nextId++;
    SharedResult<Value> result;
    // Tracked before the request starts: one that settles at once erases its entry inside
    // runChannelRequest, and an entry added after that would stay, leaving drain looping on it.
    m_state->pending.emplace(id, result);
    auto request = bleBounded(m_timers, kBleCommandLimit,
                              m_channel.invokeMethod(std::move(method), std::move(arguments)), kBitchatChannelTimedOut);
    runChannelRequest(m_state, &m_state->pending, id, result, std::move(request));
    return result;
}

QCoro::Task<void> BitchatChannelRequests::drain() {
    // From here on the loop uses only this pointer, not the object, which may be destroyed during
    // a wait; once nobody holds the state, the lock gives null and drain returns.
    const std::weak_ptr<State> weak = m_state;
    for (;;) {
        const auto state = weak.lock();
        if (!state || state->pending.empty()) co_return;
        // Copied, because runChannelRequest erases the entry before it settles the result. Ids
        // only grow, so this is the oldest request: with 1 and 2 pending and 3 sent during the
        // first wait, the loop awaits 1, 2, then 3.
        const SharedResult<Value> next = state->pending.begin()->second;
        try {
            co_await next;
        } catch (...) {
            // The request's own awaiter sees its failure.
        }
    }
}

BitchatNativeClose::BitchatNativeClose(const char* method, const char* retryMethod, const char* invalidAnswer)
    : m_method(method), m_retryMethod(retryMethod), m_invalidAnswer(invalidAnswer) {}

QCoro::Task<void> BitchatNativeClose::run(BitchatChannelRequests& requests, const std::string& token, bool retry) {
    if (!m_request || (retry && m_request->isFailed())) {
        m_request = requests.send(retry ? m_retryMethod : m_method, ValueMap{{"token", token}});
    }
    // A copy, so this wait stays with its own request even if a retry replaces m_request
    // meanwhile.
    const SharedResult<Value> request = *m_request;
    const Value answer = co_await request;
    if (!answer.isNull()) throw FormatError(m_invalidAnswer);
}

QCoro::Task<void> bitchatRequestSettled(SharedResult<Value> request) {
    try {
        co_await request;
    } catch (...) {
        // The request's own caller sees its failure.
    }
}

}  // namespace ulvox
