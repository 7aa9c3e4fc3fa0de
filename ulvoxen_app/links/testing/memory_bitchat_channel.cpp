// The scripted in-memory Bitchat advertising channel.
#include "ulvoxen_app/links/testing/memory_bitchat_channel.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_async/rendezvous.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"

namespace ulvox {

// Scripted answers queue up per method, and each invokeMethod takes the oldest one for its name
// after logging the call. A value or failure is posted to the event loop, while a held call parks
// its result in m_held until releaseHeld completes it. A script must therefore be queued before
// the call it is meant for.
void MemoryBitchatChannel::answerNext(const std::string& method, Value value) {
    m_script[method].push_back(Scripted{Scripted::Kind::value, std::move(value), {}, {}});
}

void MemoryBitchatChannel::failNext(const std::string& method, std::string code, std::string message) {
    m_script[method].push_back(Scripted{Scripted::Kind::failure, Value(), std::move(code), std::move(message)});
}

void MemoryBitchatChannel::holdNext(const std::string& method) {
    m_script[method].push_back(Scripted{Scripted::Kind::held, Value(), {}, {}});
}

void MemoryBitchatChannel::releaseHeld(const std::string& method, Value value) {
    const auto [first, last] = m_held.equal_range(method);
    // Held results are copied out and their entries erased first, so m_held is no longer being
    // walked when completing them lets callers continue. With nothing held this does nothing.
    std::vector<SharedResult<Value>> held;
    for (auto it = first; it != last; ++it) held.push_back(it->second);
    m_held.erase(first, last);
    for (const auto& result : held) result.complete(value);
}

std::vector<std::string> MemoryBitchatChannel::methods() const {
    std::vector<std::string> methods;
    for (const auto& call : m_calls) methods.push_back(call.method);
    return methods;
}

std::size_t MemoryBitchatChannel::count(const std::string& method) const {
    std::size_t count = 0;
    for (const auto& call : m_calls) {
        if (call.method == method) ++count;
    }
    return count;
}

QCoro::Task<Value> MemoryBitchatChannel::invokeMethod(std::string method, ValueMap arguments) {
    m_calls.push_back(Call{method, arguments});
    Scripted scripted;
    // Scripts win over the built-in token: after one answerNext for "claimPeripheral", the first
    // claim gets the scripted value and the second a new token.
    if (auto& queue = m_script[method]; !queue.empty()) {
        scripted = std::move(queue.front());
        queue.pop_front();
    } else if (method == "claimPeripheral") {
        scripted.value = newToken();
    }
    SharedResult<Value> answer;
    switch (scripted.kind) {
        // Nothing is posted here; the copy in m_held shares its outcome with the one awaited
        // below.
        case Scripted::Kind::held: m_held.emplace(method, answer); break;
        case Scripted::Kind::failure:
            detail::postToEventLoop([answer, scripted] {
                answer.fail(std::make_exception_ptr(PlatformError(scripted.code, scripted.message)));
            });
            break;
        case Scripted::Kind::value:
            detail::postToEventLoop([answer, value = scripted.value] { answer.complete(value); });
            break;
    }
    co_return co_await answer;
}

}  // namespace ulvox
