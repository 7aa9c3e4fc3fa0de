// sleep(), yieldToEventLoop() and the timer side of withTimeout().
#include "ulvox_async/timeouts.h"

#include <QPointer>

namespace ulvox {

namespace detail {

// Turns timer firings and posted calls into the settling of a rendezvous, on which the waiting
// coroutine is suspended. The callbacks that settle it in sleep() and yieldToEventLoop() hold it
// weakly, so they do nothing once the wait is gone. Clean-up runs when the wait settles by
// whatever route, and reaches the timer through a QPointer because the timer may already be
// destroyed.
void settleOnTimeout(Timer& timer, std::function<void(std::exception_ptr)> settle,
                     const std::function<void(std::function<void()>)>& onSettle, std::string message) {
    auto connection = QObject::connect(&timer, &Timer::fired, [settle = std::move(settle), message = std::move(message)] {
        settle(std::make_exception_ptr(TimeoutError(message)));
    });
    QPointer<Timer> guarded(&timer);
    onSettle([guarded, connection] {
        QObject::disconnect(connection);
        if (guarded) guarded->stop();
    });
}

}  // namespace detail

QCoro::Task<void> sleep(TimerFactory& timers, std::chrono::milliseconds duration, CancellationToken token) {
    auto rendezvous = std::make_shared<detail::Rendezvous<void>>();
    auto timer = timers.createSingleShot(duration);
    std::weak_ptr<detail::Rendezvous<void>> weak = rendezvous;
    auto connection = QObject::connect(timer.get(), &Timer::fired, [weak] {
        // The wake-up is queued because resuming inside the signal could end the coroutine and
        // destroy the timer while it is still emitting.
        if (auto self = weak.lock()) self->setValue(detail::Wake::queued);
    });
    QPointer<Timer> guarded(timer.get());
    rendezvous->onSettle([guarded, connection] {
        QObject::disconnect(connection);
        if (guarded) guarded->stop();
    });
    rendezvous->cancelWith(token);
    // Started last, when the fired handler, the clean-up and the token are all in place.
    timer->start();
    co_await detail::Rendezvous<void>::awaitable(std::move(rendezvous));
}

QCoro::Task<void> yieldToEventLoop() {
    auto rendezvous = std::make_shared<detail::Rendezvous<void>>();
    std::weak_ptr<detail::Rendezvous<void>> weak = rendezvous;
    detail::postToEventLoop([weak] {
        // This already runs from the event loop, so the waiter resumes within the call; queueing
        // again would put it behind calls posted later.
        if (auto self = weak.lock()) self->setValue(detail::Wake::now);
    });
    co_await detail::Rendezvous<void>::awaitable(std::move(rendezvous));
}

}  // namespace ulvox
