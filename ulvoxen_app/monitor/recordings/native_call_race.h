// A native call raced against one-shot signals: the caller waits for the
// first of the call's answer or a signal (which gives no answer). The call
// runs as owned work of its own, so a late answer lands nowhere, and a
// refusal's details are shown to an observer even after the wait ended.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"

namespace ulvox::detail {

using NativeAnswer = SharedResult<std::optional<Value>>;

// Fired once; every wait attached to it ends without an answer.
class OneShotSignal {
public:
    bool fired() const { return m_fired; }
    void fire() {
        if (m_fired) return;
        m_fired = true;
        for (auto& wait : std::exchange(m_waits, {})) wait.complete(std::nullopt);
    }
    void attach(const NativeAnswer& wait) {
        if (m_fired) {
            wait.complete(std::nullopt);
        } else {
            m_waits.push_back(wait);
        }
    }

private:
    bool m_fired = false;
    std::vector<NativeAnswer> m_waits;
};

// Starts the call; the answer settles `wait` unless a signal did first. The
// answer, or a refusal's details, go to `observe` whenever they come.
inline NativeAnswer raceNativeCall(TaskOwner& owner, MethodChannel channel, std::string method, Value arguments,
                                   std::function<void(const Value&)> observe) {
    NativeAnswer wait;
    const bool started = owner.start(
        [channel, method = std::move(method), arguments = std::move(arguments), wait,
         observe = std::move(observe)]() -> QCoro::Task<void> {
            try {
                Value answer = co_await channel.invokeMethod(method, arguments);
                if (observe) observe(answer);
                wait.complete(std::optional<Value>(std::move(answer)));
            } catch (const PlatformException& refusal) {
                if (observe) observe(refusal.details());
                wait.fail(std::current_exception());
            } catch (...) {
                wait.fail(std::current_exception());
            }
        },
        "native recordings call");
    if (!started) wait.fail(std::make_exception_ptr(StateError("Native recordings channel closed")));
    return wait;
}

}  // namespace ulvox::detail
