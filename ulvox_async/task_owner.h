// Owned background work. An object keeps every coroutine it starts without
// awaiting it in a TaskOwner, declared as its LAST member so that it is
// destroyed first. The owner:
//  - start(make): runs a fire-and-forget coroutine; its failure (other than
//    a cancellation) goes to UncaughtErrors, and is logged when no handler
//    takes it;
//  - run(operation): runs an owned operation whose result the caller may
//    await; refused with StateError(closed message) once closed;
//  - token(): the cancellation token to give every wait in those coroutines
//    (sleep, withTimeout, withCancellation, SharedResult::wait, NextEmission);
//  - close(): marks it closed, then awaits every pending coroutine (their
//    failures reported as above, never thrown); cancel() first to stop
//    endless loops;
//  - destruction: cancels the token, so each owned coroutine resumes once,
//    synchronously, with OperationCancelled and unwinds while the object's
//    other members still exist. Nothing resumes into a destroyed object as
//    long as every wait of an owned coroutine carries the token; a coroutine
//    still pending after the cancellation is a lifetime fault, logged with
//    the label of each such coroutine and how many of it there were.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_async/cancellation.h"
#include "ulvox_async/shared_result.h"

namespace ulvox {

inline constexpr const char* kTaskOwnerClosed = "Owner closed";

namespace detail {

// The value type of a callable's task: () -> QCoro::Task<R> gives R.
template <typename Operation>
struct OperationResult;
template <typename R>
struct OperationResult<QCoro::Task<R>> {
    using Type = R;
};
template <typename Operation>
using OperationResultT = typename OperationResult<std::invoke_result_t<Operation&>>::Type;

struct PendingTask {
    // Completes when the coroutine has ended, whatever its outcome.
    SharedResult<void> done;
    // The label as given: a literal is kept as its pointer, so that naming a
    // task costs nothing; a label built at run time is kept in `ownedLabel`.
    const char* label = nullptr;
    std::string ownedLabel;
    // The label to log; a default for work started without one.
    const char* name(const char* unlabelled) const;
};

struct TaskOwnerState {
    std::string closedMessage;
    bool closed = false;
    CancellationSource cancellation;
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, PendingTask> pending;
};

inline constexpr const char* kUnlabelledTask = "owned task";
inline constexpr const char* kUnlabelledOperation = "owned operation";

void reportOwnedFailure(const char* label, const std::exception_ptr& error);

}  // namespace detail

class TaskOwner {
public:
    explicit TaskOwner(std::string closedMessage = kTaskOwnerClosed);
    TaskOwner(const TaskOwner&) = delete;
    TaskOwner& operator=(const TaskOwner&) = delete;
    ~TaskOwner();

    CancellationToken token() const { return m_state->cancellation.token(); }
    bool isClosed() const { return m_state->closed; }
    bool isCancelled() const { return m_state->cancellation.isCancelled(); }
    std::size_t pendingCount() const { return m_state->pending.size(); }
    // The labels of the coroutines still pending, each with how many of it
    // there are.
    std::map<std::string, std::size_t> pendingLabels() const;
    // How many coroutines in this process were still pending when their
    // owner went (each logged by name): a test's lifetime check.
    static std::size_t outlivedCoroutines();

    // Starts `make` () -> QCoro::Task<void> unless closed (then answers false
    // and does not call it). A failure of the task is reported to
    // UncaughtErrors. `make` is kept until its task ends, so a
    // capturing lambda coroutine is safe. `label` names it in failure logs
    // and in the log of coroutines that outlive their owner: a string
    // literal (or any text that outlives the task), kept as its pointer.
    template <typename Make>
    bool start(Make make, const char* label = nullptr) {
        if (m_state->closed) return false;
        runStarted(m_state, admit(label, {}), std::move(make));
        return true;
    }
    // The same with a label built at run time; the owner keeps a copy.
    template <typename Make>
    bool start(Make make, std::string label) {
        if (m_state->closed) return false;
        runStarted(m_state, admit(nullptr, std::move(label)), std::move(make));
        return true;
    }

    // Runs `operation` () -> QCoro::Task<R> as owned work and hands back its
    // result; once closed, the result fails at once with the closed message.
    // `label`, a literal as for start(), names it in the owner's log.
    template <typename Operation>
    SharedResult<detail::OperationResultT<Operation>> run(Operation operation, const char* label = nullptr) {
        using R = detail::OperationResultT<Operation>;
        if (m_state->closed) return SharedResult<R>::failed(StateError(m_state->closedMessage));
        const auto id = admit(label ? label : detail::kUnlabelledOperation, {});
        SharedResult<R> result;
        runOperation(m_state, id, result, std::move(operation));
        return result;
    }

    // Cancels the token: every owned wait that carries it ends now.
    void cancel();
    // Refuses new work, then completes when every pending coroutine has ended.
    QCoro::Task<void> close();

private:
    // Enters a pending coroutine; answers its id.
    std::uint64_t admit(const char* label, std::string ownedLabel);
    static void finish(const std::shared_ptr<detail::TaskOwnerState>& state, std::uint64_t id);
    static void reportFailure(const std::shared_ptr<detail::TaskOwnerState>& state, std::uint64_t id,
                              const std::exception_ptr& error);

    template <typename Make>
    static QCoro::Task<void> runStarted(std::shared_ptr<detail::TaskOwnerState> state, std::uint64_t id, Make make) {
        try {
            co_await make();
        } catch (...) {
            reportFailure(state, id, std::current_exception());
        }
        finish(state, id);
    }

    template <typename R, typename Operation>
    static QCoro::Task<void> runOperation(std::shared_ptr<detail::TaskOwnerState> state, std::uint64_t id,
                                          SharedResult<R> result, Operation operation) {
        co_await settleWith(result, operation);
        finish(state, id);
    }

    std::shared_ptr<detail::TaskOwnerState> m_state;
};

}  // namespace ulvox
