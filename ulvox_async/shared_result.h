// Shared results: one running outcome that any number of callers await.
//
// SharedResult<T> is a copyable handle on one outcome (a value or an error)
// over QPromise/QFuture: coroutines co_await it (each awaiter gets a copy of
// the value, or the same exception rethrown with its type and message),
// Qt code takes future(). Waiters always resume from the event loop, never
// inside complete() or fail(). SingleFlight<T> hands every caller the
// running result of an operation and starts a new one only when none runs.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <QFuture>
#include <QPromise>
#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_async/cancellation.h"
#include "ulvox_async/rendezvous.h"

namespace ulvox {

// The error a result's future reports when the last handle on a result that
// never finished is dropped.
inline constexpr const char* kSharedResultAbandoned = "Shared result abandoned";

namespace detail {

template <typename T>
struct SharedResultState {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    SharedResultState() = default;
    SharedResultState(const SharedResultState&) = delete;
    SharedResultState& operator=(const SharedResultState&) = delete;
    ~SharedResultState() {
        if (finished) return;
        const auto abandoned = std::make_exception_ptr(StateError(kSharedResultAbandoned));
        for (auto& promise : std::exchange(futures, {})) {
            promise->setException(abandoned);
            promise->finish();
        }
        for (auto& weak : waiters) {
            if (auto waiter = weak.lock()) waiter->setError(abandoned, Wake::queued);
        }
    }

    // Settles a future handed out by future() with this outcome.
    void settle(QPromise<T>& promise) const {
        if (error) {
            promise.setException(error);
        } else if constexpr (!std::is_void_v<T>) {
            promise.addResult(*value);
        }
        promise.finish();
    }
    void settleFutures() {
        for (auto& promise : std::exchange(futures, {})) settle(*promise);
    }

    // One promise per future() call still pending: Qt keeps a single
    // continuation per future, so callers sharing one future would replace
    // each other's then().
    std::vector<std::shared_ptr<QPromise<T>>> futures;
    bool finished = false;
    std::optional<Stored> value;
    std::exception_ptr error;
    std::vector<std::weak_ptr<Rendezvous<T>>> waiters;
};

}  // namespace detail

template <typename T = void>
class SharedResult {
    static_assert(std::is_void_v<T> || std::is_copy_constructible_v<T>,
                  "every awaiter receives its own copy of the value");

public:
    using Stored = typename detail::SharedResultState<T>::Stored;

    // A pending result.
    SharedResult() : m_state(std::make_shared<detail::SharedResultState<T>>()) {}

    static SharedResult completed()
        requires std::is_void_v<T>
    {
        SharedResult result;
        result.complete();
        return result;
    }
    template <typename U>
        requires(!std::is_void_v<T>)
    static SharedResult completed(U&& value) {
        SharedResult result;
        result.complete(std::forward<U>(value));
        return result;
    }
    static SharedResult failed(std::exception_ptr error) {
        SharedResult result;
        result.fail(std::move(error));
        return result;
    }
    template <typename E>
        requires std::is_base_of_v<std::exception, E>
    static SharedResult failed(E error) {
        return failed(std::make_exception_ptr(std::move(error)));
    }
    // The outcome of a task that is already running.
    static SharedResult fromTask(QCoro::Task<T> task) {
        SharedResult result;
        completeFrom(result, std::move(task));
        return result;
    }

    bool isFinished() const { return m_state->finished; }
    bool isFailed() const { return m_state->finished && m_state->error != nullptr; }
    std::exception_ptr error() const { return m_state->error; }
    // The value of a successful result; rethrows the error of a failed one.
    const Stored& value() const {
        if (!m_state->finished) throw StateError("Shared result is still pending");
        if (m_state->error) std::rethrow_exception(m_state->error);
        return *m_state->value;
    }

    // False (and nothing changes) when the result had already finished.
    template <typename... U>
    bool complete(U&&... value) const {
        auto& state = *m_state;
        if (state.finished) return false;
        state.finished = true;
        state.value.emplace(std::forward<U>(value)...);
        state.settleFutures();
        for (auto& weak : std::exchange(state.waiters, {})) {
            if (auto waiter = weak.lock()) {
                if constexpr (std::is_void_v<T>) {
                    waiter->setValue(detail::Wake::queued);
                } else {
                    waiter->setValue(detail::Wake::queued, *state.value);
                }
            }
        }
        return true;
    }

    bool fail(std::exception_ptr error) const {
        auto& state = *m_state;
        if (state.finished) return false;
        state.finished = true;
        state.error = std::move(error);
        state.settleFutures();
        for (auto& weak : std::exchange(state.waiters, {})) {
            if (auto waiter = weak.lock()) waiter->setError(state.error, detail::Wake::queued);
        }
        return true;
    }

    // A future of its own for each call, finished with this outcome, so
    // that each caller may attach its then(): Qt runs only the last
    // continuation attached to one future. A pending result keeps each
    // handed-out future's promise until it finishes.
    QFuture<T> future() const {
        auto& state = *m_state;
        auto promise = std::make_shared<QPromise<T>>();
        promise->start();
        QFuture<T> handedOut = promise->future();
        if (state.finished) {
            state.settle(*promise);
        } else {
            state.futures.push_back(std::move(promise));
        }
        return handedOut;
    }

    // Handles on the same outcome.
    bool sameAs(const SharedResult& other) const { return m_state == other.m_state; }

    // co_await result: the value, or the error rethrown.
    typename detail::Rendezvous<T>::Awaiter operator co_await() const {
        auto rendezvous = std::make_shared<detail::Rendezvous<T>>();
        attach(rendezvous);
        return detail::Rendezvous<T>::awaitable(std::move(rendezvous));
    }

    // As co_await, but ends with OperationCancelled when the token is cancelled.
    QCoro::Task<T> wait(CancellationToken token) const {
        auto rendezvous = std::make_shared<detail::Rendezvous<T>>();
        rendezvous->cancelWith(token);
        attach(rendezvous);
        co_return co_await detail::Rendezvous<T>::awaitable(std::move(rendezvous));
    }

    // Settles the rendezvous with this outcome (from the event loop when the
    // result finishes later, at once when it already has).
    void attach(const std::shared_ptr<detail::Rendezvous<T>>& rendezvous) const {
        auto& state = *m_state;
        if (rendezvous->isSettled()) return;
        if (state.finished) {
            if (state.error) {
                rendezvous->setError(state.error, detail::Wake::now);
            } else if constexpr (std::is_void_v<T>) {
                rendezvous->setValue(detail::Wake::now);
            } else {
                rendezvous->setValue(detail::Wake::now, *state.value);
            }
            return;
        }
        std::erase_if(state.waiters, [](const auto& weak) { return weak.expired(); });
        state.waiters.push_back(rendezvous);
    }

private:
    static QCoro::Task<void> completeFrom(SharedResult result, QCoro::Task<T> task) {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await task;
                result.complete();
            } else {
                result.complete(co_await task);
            }
        } catch (...) {
            result.fail(std::current_exception());
        }
    }

    std::shared_ptr<detail::SharedResultState<T>> m_state;
};

// Awaits the operation and settles the result with its value or its failure.
// Never throws: whoever awaits the result sees the failure.
template <typename R, typename Operation>
QCoro::Task<void> settleWith(SharedResult<R> result, Operation& operation) {
    try {
        if constexpr (std::is_void_v<R>) {
            co_await operation();
            result.complete();
        } else {
            result.complete(co_await operation());
        }
    } catch (...) {
        result.fail(std::current_exception());
    }
}

// Single-flight: while an operation runs, every caller of run() receives its
// result; the next call after it finished starts a new one.
template <typename T = void>
class SingleFlight {
public:
    SingleFlight() : m_slot(std::make_shared<std::optional<SharedResult<T>>>()) {}
    SingleFlight(const SingleFlight&) = delete;
    SingleFlight& operator=(const SingleFlight&) = delete;

    // `start` () -> QCoro::Task<T> is called only when no flight runs. It is
    // kept until its task ends, so a capturing lambda coroutine is safe.
    template <typename Start>
    SharedResult<T> run(Start start) {
        if (*m_slot) return **m_slot;
        SharedResult<T> result;
        *m_slot = result;
        fly(m_slot, result, std::move(start));
        return result;
    }

    bool isRunning() const { return m_slot->has_value(); }
    std::optional<SharedResult<T>> current() const { return *m_slot; }

private:
    using Slot = std::optional<SharedResult<T>>;

    template <typename Start>
    static QCoro::Task<void> fly(std::weak_ptr<Slot> weakSlot, SharedResult<T> result, Start start) {
        std::exception_ptr error;
        std::optional<typename SharedResult<T>::Stored> value;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await start();
                value.emplace();
            } else {
                value.emplace(co_await start());
            }
        } catch (...) {
            error = std::current_exception();
        }
        // Free the slot first: a waiter that calls run() again starts anew.
        if (auto slot = weakSlot.lock(); slot && *slot && (*slot)->sameAs(result)) slot->reset();
        if (error) {
            result.fail(error);
        } else if constexpr (std::is_void_v<T>) {
            result.complete();
        } else {
            result.complete(std::move(*value));
        }
    }

    std::shared_ptr<Slot> m_slot;
};

}  // namespace ulvox
