// TaskOwner: closing, cancelling and the failure log of owned coroutines.
#include "ulvox_async/task_owner.h"

#include <vector>

#include "ulvox_async/async_log.h"
#include "ulvox_async/uncaught_errors.h"

namespace ulvox {

namespace detail {

void reportOwnedFailure(const std::string& label, const std::exception_ptr& error) {
    const auto name = label.empty() ? std::string("owned task") : label;
    try {
        std::rethrow_exception(error);
    } catch (const OperationCancelled&) {
        qCDebug(lcAsync) << name.c_str() << "cancelled";
    } catch (...) {
        // Nobody awaits this work: its failure goes to the uncaught-error
        // sink, and only when none takes it is it logged here.
        if (UncaughtErrors::report(error)) {
            qCDebug(lcAsync) << name.c_str() << "failed, reported:" << describeException(error).c_str();
        } else {
            qCWarning(lcAsync) << name.c_str() << "failed:" << describeException(error).c_str();
        }
    }
}

}  // namespace detail

TaskOwner::TaskOwner(std::string closedMessage) : m_state(std::make_shared<detail::TaskOwnerState>()) {
    m_state->closedMessage = std::move(closedMessage);
}

TaskOwner::~TaskOwner() {
    const auto state = m_state;
    state->closed = true;
    state->cancellation.cancel();
    if (!state->pending.empty()) {
        qCWarning(lcAsync) << state->pending.size()
                           << "owned coroutines outlive their owner: a wait without the owner's token";
    }
}

void TaskOwner::cancel() { m_state->cancellation.cancel(); }

QCoro::Task<void> TaskOwner::close() {
    const auto state = m_state;
    state->closed = true;
    std::vector<SharedResult<void>> pending;
    for (const auto& [id, done] : state->pending) pending.push_back(done);
    // A pending completion never fails: finish() completes it after logging.
    for (const auto& done : pending) co_await done;
}

void TaskOwner::finish(const std::shared_ptr<detail::TaskOwnerState>& state, std::uint64_t id,
                       const SharedResult<void>& done) {
    state->pending.erase(id);
    done.complete();
}

}  // namespace ulvox
