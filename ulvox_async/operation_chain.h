// Operation chains: operations of one object (or one key) run one after the
// other, each starting when the previous one has ended, whether it succeeded
// or failed. A closed chain fails new operations at once with the state
// error given to close(); operations already queued still run.
//
// run(operation) takes a callable () -> QCoro::Task<R>, calls it when its
// turn comes (at once when the chain is idle) and keeps it until its task
// ends, so a capturing lambda coroutine is safe; it returns the operation's
// SharedResult<R>. A chain given its owner's cancellation token fails queued
// operations with OperationCancelled instead of starting them once the token
// is cancelled.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_async/cancellation.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"

namespace ulvox {

namespace detail {
struct OperationChainState {
    CancellationToken token;
    SharedResult<void> tail = SharedResult<void>::completed();
    std::optional<std::string> closedMessage;
    std::size_t pending = 0;
    // Called when the last queued operation has ended.
    std::function<void()> onIdle;
};
}  // namespace detail

class OperationChain {
public:
    explicit OperationChain(CancellationToken token = {});

    template <typename Operation>
    SharedResult<detail::OperationResultT<Operation>> run(Operation operation) {
        using R = detail::OperationResultT<Operation>;
        auto& state = *m_state;
        if (state.closedMessage) return SharedResult<R>::failed(StateError(*state.closedMessage));
        SharedResult<R> result;
        SharedResult<void> done;
        auto previous = std::exchange(state.tail, done);
        ++state.pending;
        runLinked(m_state, std::move(previous), std::move(done), result, std::move(operation));
        return result;
    }

    // New operations fail at once with StateError(message); the first close wins.
    void close(std::string message);
    bool isClosed() const { return m_state->closedMessage.has_value(); }
    bool isIdle() const { return m_state->pending == 0; }
    std::size_t pendingCount() const { return m_state->pending; }
    // Completes when every operation queued so far has ended; never fails.
    SharedResult<void> drained() const { return m_state->tail; }

    // For KeyedOperationChain: called when the chain runs dry.
    void setOnIdle(std::function<void()> onIdle) { m_state->onIdle = std::move(onIdle); }

private:
    static void operationEnded(const std::shared_ptr<detail::OperationChainState>& state,
                               const SharedResult<void>& done);

    template <typename R, typename Operation>
    static QCoro::Task<void> runLinked(std::shared_ptr<detail::OperationChainState> state,
                                       SharedResult<void> previous, SharedResult<void> done, SharedResult<R> result,
                                       Operation operation) {
        std::exception_ptr cancelled;
        try {
            // The tail never fails; only a cancelled token ends this wait early.
            co_await previous.wait(state->token);
            state->token.throwIfCancelled();
        } catch (...) {
            cancelled = std::current_exception();
        }
        if (cancelled) {
            result.fail(cancelled);
        } else {
            co_await settleWith(result, operation);
        }
        operationEnded(state, done);
    }

    std::shared_ptr<detail::OperationChainState> m_state;
};

// One chain per key, created on first use and dropped when its last queued
// operation has ended.
template <typename Key, typename Compare = std::less<Key>>
class KeyedOperationChain {
public:
    explicit KeyedOperationChain(CancellationToken token = {})
        : m_state(std::make_shared<State>()) {
        m_state->token = std::move(token);
    }

    template <typename Operation>
    SharedResult<detail::OperationResultT<Operation>> run(const Key& key, Operation operation) {
        using R = detail::OperationResultT<Operation>;
        auto& state = *m_state;
        if (state.closedMessage) return SharedResult<R>::failed(StateError(*state.closedMessage));
        auto found = state.chains.find(key);
        if (found == state.chains.end()) {
            found = state.chains.emplace(key, OperationChain(state.token)).first;
            std::weak_ptr<State> weak = m_state;
            found->second.setOnIdle([weak, key] {
                if (auto self = weak.lock()) self->chains.erase(key);
            });
        }
        return found->second.run(std::move(operation));
    }

    // Closes every chain and refuses new keys with StateError(message).
    void close(std::string message) {
        if (m_state->closedMessage) return;
        m_state->closedMessage = message;
        for (auto& [key, chain] : m_state->chains) chain.close(message);
    }

    bool contains(const Key& key) const { return m_state->chains.contains(key); }
    std::size_t size() const { return m_state->chains.size(); }
    // The tails of the live chains: each completes when every operation
    // queued on its key so far has ended, and never fails.
    std::vector<SharedResult<void>> tails() const {
        std::vector<SharedResult<void>> tails;
        tails.reserve(m_state->chains.size());
        for (const auto& entry : m_state->chains) tails.push_back(entry.second.drained());
        return tails;
    }

private:
    struct State {
        CancellationToken token;
        std::optional<std::string> closedMessage;
        std::map<Key, OperationChain, Compare> chains;
    };
    std::shared_ptr<State> m_state;
};

}  // namespace ulvox
