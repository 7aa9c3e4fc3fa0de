// FileHistoryGate: the meeting point of the long file operations of private
// conversations (sending and receiving files, answering inventories,
// resending, accepting large files, deferred file offers) and the two things
// that must stop them: an erasure of the file history and the stopping of
// one contact's transfers.
//
// Every such operation runs inside the gate with a FileHistoryOperation
// handle. The operation checks the handle after each step and races each
// network wait against the handle's cancellation. An erasure cancels every
// running operation, waits until all of them have ended and only then
// erases, so nothing an operation writes outlives the erasure; operations
// started while an erasure runs are cancelled before they begin.
// Cancellation is cooperative: an operation stops at its next check() or
// network() call.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_async/cancellation.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/timeouts.h"

namespace ulvox {

class FileHistoryGate;

// The handle of one running file operation: its peer and its cancellation.
// Cancelled at most once; the first error stays.
class FileHistoryOperation {
public:
    // peer: the device identifier the operation works for, empty for none.
    explicit FileHistoryOperation(std::string peer);
    FileHistoryOperation(const FileHistoryOperation&) = delete;
    FileHistoryOperation& operator=(const FileHistoryOperation&) = delete;

    const std::string& peer() const { return m_peer; }
    bool cancelled() const { return m_error != nullptr; }
    // The error the operation was cancelled with; null until then.
    std::exception_ptr error() const { return m_error; }

    // Raises the cancellation error once cancelled.
    void check() const;
    // Cancels with FileHistoryErasedException.
    void cancel();
    // Cancels with the given error; does nothing when already cancelled.
    // A network() wait in progress ends with the error at once.
    void cancel(std::exception_ptr error);

    // Runs a network step, `step` () -> QCoro::Task<T>, and answers its
    // result, unless the operation is cancelled first: then the wait ends at
    // once with the cancellation error. The step itself cannot be stopped;
    // it runs on and its late outcome is dropped. A cancelled operation
    // fails before the step starts.
    template <typename Step>
    auto network(Step step) -> QCoro::Task<typename std::invoke_result_t<Step&>::value_type> {
        using T = typename std::invoke_result_t<Step&>::value_type;
        return awaitNetwork<T>(this, std::move(step));
    }

    // Completes when the operation has ended, whichever way.
    const SharedResult<void>& done() const { return m_done; }

private:
    friend class FileHistoryGate;

    // Owns the step for as long as its task runs, which may be longer than
    // the wait for it: a capturing lambda coroutine stays valid.
    template <typename T, typename Step>
    static QCoro::Task<T> runStep(Step step) {
        if constexpr (std::is_void_v<T>) {
            co_await step();
        } else {
            co_return co_await step();
        }
    }

    template <typename T, typename Step>
    static QCoro::Task<T> awaitNetwork(FileHistoryOperation* self, Step step) {
        self->check();
        auto task = runStep<T>(std::move(step));
        const auto token = self->m_cancellation.token();
        try {
            co_return co_await withCancellation(token, std::move(task));
        } catch (const OperationCancelled&) {
            // Only the handle's own cancellation is translated; a step that
            // was cancelled for its own reasons fails as it did.
            if (!token.isCancelled()) throw;
        }
        std::rethrow_exception(self->m_error);
    }

    std::string m_peer;
    SharedResult<void> m_done;
    std::exception_ptr m_error;
    CancellationSource m_cancellation;
};

class FileHistoryGate {
public:
    struct RunOptions {
        // The operation starts even during an erasure, already cancelled: it
        // may still read and decide on incoming data, but its check() and
        // network() calls fail.
        bool allowParsingDuringErasure = false;
    };

    // Answers true while no erasure has begun since it was made and none was
    // running then.
    using Capture = std::function<bool()>;

    FileHistoryGate();
    FileHistoryGate(const FileHistoryGate&) = delete;
    FileHistoryGate& operator=(const FileHistoryGate&) = delete;

    // Runs operation(handle), `operation` (FileHistoryOperation&) ->
    // QCoro::Task<R>, as a running operation of peer and passes its result or
    // error on. During an erasure the handle is cancelled before the
    // operation starts, and the run fails with FileHistoryErasedException
    // unless parsing is allowed. The handle leaves the gate when the
    // operation ends, also on failure.
    template <typename Operation>
    auto run(std::string peer, Operation operation, RunOptions options)
        -> QCoro::Task<typename std::invoke_result_t<Operation&, FileHistoryOperation&>::value_type> {
        using R = typename std::invoke_result_t<Operation&, FileHistoryOperation&>::value_type;
        auto handle = enter(std::move(peer));
        return runEntered<R>(m_state, std::move(handle), std::move(operation), options.allowParsingDuringErasure);
    }
    // The default options spelled as an overload: a defaulted argument cannot
    // read RunOptions' member initializers before this class is complete.
    template <typename Operation>
    auto run(std::string peer, Operation operation)
        -> QCoro::Task<typename std::invoke_result_t<Operation&, FileHistoryOperation&>::value_type> {
        return run(std::move(peer), std::move(operation), RunOptions{});
    }

    // Cancels the running operations of peer (those not cancelled yet, with
    // FileTransferStoppedException) and completes when every operation of
    // the peer that ran at the call has ended. Operations started later are
    // not affected.
    QCoro::Task<void> retirePeer(std::string peer);

    // A currency check for late results: false for good once an erasure
    // begins after the capture, and always false when taken during one (or
    // once the gate is gone).
    Capture capture() const;

    // Erases the file history: StateError "History erasure already in
    // progress" while another erasure runs. Otherwise marks the erasure,
    // cancels every running operation with FileHistoryErasedException,
    // awaits `preparation` () -> QCoro::Task<void>, waits until no operation
    // runs any more, then awaits `erasure` () -> QCoro::Task<R> and answers
    // its result. The erasure mark is cleared at the end, also on failure.
    template <typename Preparation, typename Erasure>
    auto erase(Preparation preparation, Erasure erasure)
        -> QCoro::Task<typename std::invoke_result_t<Erasure&>::value_type> {
        using R = typename std::invoke_result_t<Erasure&>::value_type;
        return runErasure<R>(m_state, std::move(preparation), std::move(erasure));
    }

    bool erasing() const { return m_state->erasing; }
    // The number of erasures begun.
    std::int64_t epoch() const { return m_state->epoch; }
    std::size_t runningCount() const { return m_state->operations.size(); }
    // Completes when the latest erasure has ended; none before the first.
    std::optional<SharedResult<void>> erasure() const { return m_state->erasure; }

private:
    using Handle = std::shared_ptr<FileHistoryOperation>;

    struct State {
        // Running operations in the order they started.
        std::map<std::uint64_t, Handle> operations;
        std::uint64_t nextId = 1;
        bool erasing = false;
        std::int64_t epoch = 0;
        std::optional<SharedResult<void>> erasure;
    };

    // Leaves the gate when the run's coroutine ends, whichever way.
    class Entry {
    public:
        Entry(std::shared_ptr<State> state, std::uint64_t id, Handle handle);
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        ~Entry();

    private:
        std::shared_ptr<State> m_state;
        std::uint64_t m_id;
        Handle m_handle;
    };

    // Ends an erasure, also on failure.
    class ErasureScope {
    public:
        explicit ErasureScope(std::shared_ptr<State> state);
        ErasureScope(const ErasureScope&) = delete;
        ErasureScope& operator=(const ErasureScope&) = delete;
        ~ErasureScope();

    private:
        std::shared_ptr<State> m_state;
        SharedResult<void> m_ended;
    };

    std::pair<std::uint64_t, Handle> enter(std::string peer);
    static std::vector<Handle> running(const State& state);
    static QCoro::Task<void> awaitEnded(std::vector<Handle> handles);
    static QCoro::Task<void> awaitIdle(std::shared_ptr<State> state);

    template <typename R, typename Operation>
    static QCoro::Task<R> runEntered(std::shared_ptr<State> state, std::pair<std::uint64_t, Handle> entered,
                                     Operation operation, bool allowParsing) {
        const Entry entry(state, entered.first, entered.second);
        auto& handle = *entered.second;
        if (!allowParsing) handle.check();
        if constexpr (std::is_void_v<R>) {
            co_await operation(handle);
        } else {
            co_return co_await operation(handle);
        }
    }

    template <typename R, typename Preparation, typename Erasure>
    static QCoro::Task<R> runErasure(std::shared_ptr<State> state, Preparation preparation, Erasure erasure) {
        if (state->erasing) throw StateError("History erasure already in progress");
        const ErasureScope scope(state);
        co_await preparation();
        co_await awaitIdle(state);
        if constexpr (std::is_void_v<R>) {
            co_await erasure();
        } else {
            co_return co_await erasure();
        }
    }

    std::shared_ptr<State> m_state;
};

}  // namespace ulvox
