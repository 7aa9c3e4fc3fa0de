// Awaiting broadcast streams. Event streams are Qt signals; a coroutine that
// needs "the next emission, or a time-out" arms a NextEmission (connected from
// construction on, so an emission caused by the caller's own next step is not
// missed) and awaits wait(timers, timeout). nextEmission() does both at once.
//
// The value of an emission is the signal's single argument, a std::tuple of
// its arguments when it has several, or std::tuple<> when it has none. A
// time-out yields std::nullopt; a sender destroyed during the wait raises
// StateError "Event source destroyed"; a cancelled token raises
// OperationCancelled.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <QObject>
#include <QPointer>
#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_async/cancellation.h"
#include "ulvox_async/rendezvous.h"
#include "ulvox_async/timer_factory.h"

namespace ulvox {

inline constexpr const char* kEventSourceDestroyed = "Event source destroyed";

namespace detail {

template <typename... Args>
struct EmissionValue {
    using Type = std::tuple<Args...>;
};
template <typename Arg>
struct EmissionValue<Arg> {
    using Type = Arg;
};

template <typename Signal>
struct SignalTraits;

template <typename Class, typename... Args>
struct SignalTraits<void (Class::*)(Args...)> {
    using Value = typename EmissionValue<std::remove_cvref_t<Args>...>::Type;
};

}  // namespace detail

template <typename Sender, typename Signal>
class NextEmission {
    using Traits = detail::SignalTraits<Signal>;

public:
    using Value = typename Traits::Value;
    using Accept = std::function<bool(const Value&)>;

    // Captures the first emission from now on that `accept` (if given) takes.
    NextEmission(Sender* sender, Signal signal, Accept accept = {})
        : m_rendezvous(std::make_shared<detail::Rendezvous<std::optional<Value>>>()) {
        std::weak_ptr<detail::Rendezvous<std::optional<Value>>> weak = m_rendezvous;
        auto emitted = QObject::connect(sender, signal, [weak, accept = std::move(accept)](const auto&... args) {
            auto self = weak.lock();
            if (!self || self->isSettled()) return;
            Value value(args...);
            if (accept && !accept(value)) return;
            self->setValue(detail::Wake::queued, std::optional<Value>(std::move(value)));
        });
        auto destroyed = QObject::connect(sender, &QObject::destroyed, [weak] {
            if (auto self = weak.lock()) {
                self->setError(std::make_exception_ptr(StateError(kEventSourceDestroyed)), detail::Wake::queued);
            }
        });
        m_rendezvous->onSettle([emitted, destroyed] {
            QObject::disconnect(emitted);
            QObject::disconnect(destroyed);
        });
    }

    NextEmission(const NextEmission&) = delete;
    NextEmission& operator=(const NextEmission&) = delete;
    NextEmission(NextEmission&&) noexcept = default;
    ~NextEmission() {
        // Disconnects when nobody awaited the emission.
        if (m_rendezvous) m_rendezvous->abandon();
    }

    bool hasEmission() const { return m_rendezvous->isSettled(); }

    // The emission, or std::nullopt when `timeout` passes first. Await once.
    QCoro::Task<std::optional<Value>> wait(TimerFactory& timers, std::chrono::milliseconds timeout,
                                           CancellationToken token = {}) {
        auto rendezvous = std::exchange(m_rendezvous, nullptr);
        if (!rendezvous) throw StateError("Emission already awaited");
        auto timer = timers.createSingleShot(timeout);
        std::weak_ptr<detail::Rendezvous<std::optional<Value>>> weak = rendezvous;
        auto fired = QObject::connect(timer.get(), &Timer::fired, [weak] {
            if (auto self = weak.lock()) self->setValue(detail::Wake::queued, std::optional<Value>());
        });
        QPointer<Timer> guarded(timer.get());
        rendezvous->onSettle([fired, guarded] {
            QObject::disconnect(fired);
            if (guarded) guarded->stop();
        });
        rendezvous->cancelWith(token);
        timer->start();
        co_return co_await detail::Rendezvous<std::optional<Value>>::awaitable(std::move(rendezvous));
    }

private:
    std::shared_ptr<detail::Rendezvous<std::optional<Value>>> m_rendezvous;
};

// The next emission of `signal` within `timeout`, or std::nullopt.
template <typename Sender, typename Signal>
QCoro::Task<std::optional<typename NextEmission<Sender, Signal>::Value>> nextEmission(
    Sender* sender, Signal signal, TimerFactory& timers, std::chrono::milliseconds timeout,
    CancellationToken token = {}, typename NextEmission<Sender, Signal>::Accept accept = {}) {
    NextEmission<Sender, Signal> next(sender, signal, std::move(accept));
    co_return co_await next.wait(timers, timeout, std::move(token));
}

}  // namespace ulvox
