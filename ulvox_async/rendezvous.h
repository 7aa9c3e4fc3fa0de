// Internal building block of the waits in async/: a one-shot meeting point
// that several sources (a task, a timer, a signal, a cancellation token, a
// shared result) race to settle. The first outcome wins, every source is
// detached at that moment (timers stopped, signals disconnected, token
// callbacks removed) and the one awaiting coroutine is woken.
//
// Wake::queued resumes the waiter from the event loop (used for timers and
// signals, so a sender is never destroyed inside its own emission);
// Wake::now resumes it synchronously (used for cancellation, so an owner's
// coroutines unwind inside its destructor, and for finished tasks, as QCoro
// itself does).
#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ulvox_async/cancellation.h"

namespace ulvox::detail {

enum class Wake { now, queued };

// Runs `function` from the event loop of the application (at once when
// there is no application, as in a bare unit test of pure logic).
void postToEventLoop(std::function<void()> function);

// Logs an outcome that lost the race (a result after a time-out, say).
void logLateOutcome(const std::exception_ptr& error);

template <typename T>
class Rendezvous : public std::enable_shared_from_this<Rendezvous<T>> {
public:
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    Rendezvous() = default;
    Rendezvous(const Rendezvous&) = delete;
    Rendezvous& operator=(const Rendezvous&) = delete;

    bool isSettled() const { return m_settled; }

    template <typename... U>
    bool setValue(Wake wake, U&&... value) {
        if (m_settled) return false;
        m_value.emplace(std::forward<U>(value)...);
        settle(wake);
        return true;
    }

    bool setError(std::exception_ptr error, Wake wake) {
        if (m_settled) return false;
        m_error = std::move(error);
        settle(wake);
        return true;
    }

    // Runs when the rendezvous settles (at once if it already has): detaches a
    // source. Cleanups run before the waiter wakes.
    void onSettle(std::function<void()> cleanup) {
        if (m_settled) {
            cleanup();
            return;
        }
        m_cleanups.push_back(std::move(cleanup));
    }

    // Detaches every source without an outcome (nobody will await it).
    void abandon() {
        if (m_settled) return;
        m_settled = true;
        m_woken = true;
        m_cancellation.reset();
        auto cleanups = std::exchange(m_cleanups, {});
        for (auto& cleanup : cleanups) cleanup();
    }

    // Ends the wait with OperationCancelled, synchronously, when the token is
    // cancelled before the waiter has resumed, even when an outcome is
    // already on its way through the event loop: a cancelled owner's
    // coroutine never resumes later.
    void cancelWith(const CancellationToken& token) {
        if (!token.canBeCancelled() || m_woken) return;
        std::weak_ptr<Rendezvous> weak = this->shared_from_this();
        m_cancellation = token.onCancel([weak] {
            if (auto self = weak.lock()) self->cancel();
        });
    }

    // Awaiter over a shared rendezvous: co_await awaitable(rendezvous).
    class Awaiter {
    public:
        explicit Awaiter(std::shared_ptr<Rendezvous> rendezvous) : m_rendezvous(std::move(rendezvous)) {}
        bool await_ready() const noexcept { return m_rendezvous->m_settled; }
        void await_suspend(std::coroutine_handle<> waiter) noexcept { m_rendezvous->m_waiter = waiter; }
        T await_resume() { return m_rendezvous->take(); }

    private:
        std::shared_ptr<Rendezvous> m_rendezvous;
    };

    static Awaiter awaitable(std::shared_ptr<Rendezvous> rendezvous) { return Awaiter(std::move(rendezvous)); }

private:
    void settle(Wake wake) {
        m_settled = true;
        auto cleanups = std::exchange(m_cleanups, {});
        for (auto& cleanup : cleanups) cleanup();
        if (wake == Wake::now) {
            this->wake();
        } else {
            postToEventLoop([self = this->shared_from_this()] { self->wake(); });
        }
    }

    void cancel() {
        if (m_woken) return;
        if (!m_settled) {
            m_error = std::make_exception_ptr(OperationCancelled());
            settle(Wake::now);
            return;
        }
        // Settled, wake still queued: the cancellation overrides the outcome.
        m_value.reset();
        m_error = std::make_exception_ptr(OperationCancelled());
        wake();
    }

    void wake() {
        if (m_woken) return;
        m_woken = true;
        m_cancellation.reset();
        if (const auto waiter = std::exchange(m_waiter, nullptr)) waiter.resume();
    }

    T take() {
        m_woken = true;
        m_cancellation.reset();
        if (m_error) std::rethrow_exception(m_error);
        if constexpr (!std::is_void_v<T>) return std::move(*m_value);
    }

    bool m_settled = false;
    bool m_woken = false;
    std::optional<Stored> m_value;
    std::exception_ptr m_error;
    std::coroutine_handle<> m_waiter;
    std::vector<std::function<void()>> m_cleanups;
    CancellationToken::Registration m_cancellation;
};

}  // namespace ulvox::detail
