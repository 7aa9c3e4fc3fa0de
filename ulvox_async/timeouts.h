// Waiting on injected time: sleep() for a pause, withTimeout() to bound a
// wait. Both take an optional cancellation token (an owner's), so a pending
// wait ends with OperationCancelled when the owner goes away. A finished
// wait leaves nothing behind: its timer is stopped and destroyed and it is
// disconnected from what it waited on.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_async/cancellation.h"
#include "ulvox_async/rendezvous.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/timer_factory.h"

namespace ulvox {

// Completes after `duration` of the factory's time.
QCoro::Task<void> sleep(TimerFactory& timers, std::chrono::milliseconds duration,
                        CancellationToken token = {});

// Resumes the awaiting coroutine from the event loop, letting everything
// already queued run first.
QCoro::Task<void> yieldToEventLoop();

namespace detail {

// Settles `rendezvous` with TimeoutError(message) when `timer` fires; stops
// and disconnects the timer when it settles otherwise.
void settleOnTimeout(Timer& timer, std::function<void(std::exception_ptr)> settle,
                     const std::function<void(std::function<void()>)>& onSettle, std::string message);

template <typename T>
void armTimeout(const std::shared_ptr<Rendezvous<T>>& rendezvous, Timer& timer, std::string message) {
    std::weak_ptr<Rendezvous<T>> weak = rendezvous;
    settleOnTimeout(
        timer,
        [weak](std::exception_ptr error) {
            if (auto self = weak.lock()) self->setError(std::move(error), Wake::queued);
        },
        [&rendezvous](std::function<void()> cleanup) { rendezvous->onSettle(std::move(cleanup)); },
        std::move(message));
}

// Copies a task's outcome into the rendezvous; a late outcome is logged.
template <typename T>
QCoro::Task<void> forwardInto(std::shared_ptr<Rendezvous<T>> rendezvous, QCoro::Task<T> task) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            rendezvous->setValue(Wake::now);
        } else {
            rendezvous->setValue(Wake::now, co_await task);
        }
    } catch (...) {
        if (!rendezvous->setError(std::current_exception(), Wake::now)) logLateOutcome(std::current_exception());
    }
}

}  // namespace detail

// The task's outcome, or TimeoutError(message) when `duration` passes first
// (or OperationCancelled when the token is cancelled first). A task that
// loses keeps running to its end, since a QCoro task cannot be stopped from
// outside; its outcome is then dropped (a failure is logged at debug level).
template <typename T>
QCoro::Task<T> withTimeout(TimerFactory& timers, std::chrono::milliseconds duration, QCoro::Task<T> task,
                           std::string message, CancellationToken token = {}) {
    auto rendezvous = std::make_shared<detail::Rendezvous<T>>();
    auto timer = timers.createSingleShot(duration);
    detail::armTimeout(rendezvous, *timer, std::move(message));
    rendezvous->cancelWith(token);
    timer->start();
    detail::forwardInto(rendezvous, std::move(task));
    co_return co_await detail::Rendezvous<T>::awaitable(std::move(rendezvous));
}

// The shared result's outcome, or TimeoutError(message) when `duration`
// passes first; the result itself is unaffected.
template <typename T>
QCoro::Task<T> withTimeout(TimerFactory& timers, std::chrono::milliseconds duration, SharedResult<T> result,
                           std::string message, CancellationToken token = {}) {
    auto rendezvous = std::make_shared<detail::Rendezvous<T>>();
    auto timer = timers.createSingleShot(duration);
    detail::armTimeout(rendezvous, *timer, std::move(message));
    rendezvous->cancelWith(token);
    timer->start();
    result.attach(rendezvous);
    co_return co_await detail::Rendezvous<T>::awaitable(std::move(rendezvous));
}

// The task's outcome, or OperationCancelled as soon as the token is
// cancelled. The task itself runs on (see withTimeout).
template <typename T>
QCoro::Task<T> withCancellation(CancellationToken token, QCoro::Task<T> task) {
    auto rendezvous = std::make_shared<detail::Rendezvous<T>>();
    rendezvous->cancelWith(token);
    detail::forwardInto(rendezvous, std::move(task));
    co_return co_await detail::Rendezvous<T>::awaitable(std::move(rendezvous));
}

}  // namespace ulvox
