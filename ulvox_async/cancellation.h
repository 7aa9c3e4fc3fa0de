// Cooperative cancellation for coroutines on the event loop.
//
// QCoro tasks cannot be destroyed while suspended, so an owner stops its
// coroutines by cancelling a token: every wait that was given the token
// (sleep, withTimeout, withCancellation, SharedResult::wait, NextEmission)
// then ends at once, synchronously, with OperationCancelled, and the
// coroutine unwinds before the owner's members are gone. TaskOwner holds the
// source for the coroutines an object starts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "ulvox_async/async_errors.h"

namespace ulvox {

namespace detail {
struct CancellationState;
}

class CancellationToken {
public:
    // Unregisters its callback when destroyed (or reset).
    class Registration {
    public:
        Registration() = default;
        Registration(std::weak_ptr<detail::CancellationState> state, std::uint64_t id);
        Registration(Registration&& other) noexcept;
        Registration& operator=(Registration&& other) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration();
        void reset();

    private:
        std::weak_ptr<detail::CancellationState> m_state;
        std::uint64_t m_id = 0;
    };

    // A token that is never cancelled.
    CancellationToken() = default;

    bool canBeCancelled() const { return m_state != nullptr; }
    bool isCancelled() const;
    // Throws OperationCancelled once cancelled.
    void throwIfCancelled() const;
    // Calls `callback` synchronously when the token is cancelled (at once when
    // it already is). The registration ends the interest early.
    [[nodiscard]] Registration onCancel(std::function<void()> callback) const;

private:
    friend class CancellationSource;
    explicit CancellationToken(std::shared_ptr<detail::CancellationState> state);
    std::shared_ptr<detail::CancellationState> m_state;
};

class CancellationSource {
public:
    CancellationSource();
    CancellationToken token() const;
    bool isCancelled() const;
    // Once: runs every registered callback, in registration order, now.
    void cancel();

private:
    std::shared_ptr<detail::CancellationState> m_state;
};

}  // namespace ulvox
