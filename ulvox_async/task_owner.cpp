// TaskOwner: closing, cancelling and the failure log of owned coroutines.
#include "ulvox_async/task_owner.h"

#include <atomic>
#include <vector>

#include "ulvox_async/async_log.h"
#include "ulvox_async/uncaught_errors.h"

namespace ulvox {

namespace {

std::atomic<std::size_t> outlived{0};

}  // namespace

namespace detail {

const char* PendingTask::name(const char* unlabelled) const {
    if (!ownedLabel.empty()) return ownedLabel.c_str();
    if (label != nullptr && *label != '\0') return label;
    return unlabelled;
}

void reportOwnedFailure(const char* label, const std::exception_ptr& error) {
    const char* name = label != nullptr && *label != '\0' ? label : kUnlabelledTask;
    try {
        std::rethrow_exception(error);
    } catch (const OperationCancelled&) {
        qCDebug(lcAsync) << name << "cancelled";
    } catch (...) {
        // Nobody awaits this work: its failure goes to the uncaught-error
        // sink, and only when none takes it is it logged here.
        if (UncaughtErrors::report(error)) {
            qCDebug(lcAsync) << name << "failed, reported:" << describeException(error).c_str();
        } else {
            qCWarning(lcAsync) << name << "failed:" << describeException(error).c_str();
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
    if (state->pending.empty()) return;
    outlived += state->pending.size();
    // Whatever is still pending waits on something the cancellation does not
    // reach, and will resume into an object that is gone: name each.
    std::string labels;
    for (const auto& [label, count] : pendingLabels()) {
        labels += labels.empty() ? " " : ", ";
        labels += "\"" + label + "\" x" + std::to_string(count);
    }
    const auto line = std::to_string(state->pending.size()) +
                      " owned coroutines outlive their owner: a wait without the owner's token; owner \"" +
                      state->closedMessage + "\"; pending:" + labels;
    qCWarning(lcAsync).noquote() << line.c_str();
}

std::map<std::string, std::size_t> TaskOwner::pendingLabels() const {
    // By text, not by pointer: one literal may have an address per library.
    std::map<std::string, std::size_t> labels;
    for (const auto& [id, task] : m_state->pending) ++labels[task.name(detail::kUnlabelledTask)];
    return labels;
}

std::size_t TaskOwner::outlivedCoroutines() { return outlived.load(); }

void TaskOwner::cancel() { m_state->cancellation.cancel(); }

QCoro::Task<void> TaskOwner::close() {
    const auto state = m_state;
    state->closed = true;
    std::vector<SharedResult<void>> pending;
    for (const auto& [id, task] : state->pending) pending.push_back(task.done);
    // A pending completion never fails: finish() completes it after logging.
    for (const auto& done : pending) co_await done;
}

std::uint64_t TaskOwner::admit(const char* label, std::string ownedLabel) {
    const auto id = m_state->nextId++;
    auto& task = m_state->pending[id];
    task.label = label;
    task.ownedLabel = std::move(ownedLabel);
    return id;
}

void TaskOwner::reportFailure(const std::shared_ptr<detail::TaskOwnerState>& state, std::uint64_t id,
                              const std::exception_ptr& error) {
    const auto found = state->pending.find(id);
    detail::reportOwnedFailure(found == state->pending.end() ? nullptr : found->second.name(detail::kUnlabelledTask),
                               error);
}

void TaskOwner::finish(const std::shared_ptr<detail::TaskOwnerState>& state, std::uint64_t id) {
    const auto found = state->pending.find(id);
    if (found == state->pending.end()) return;
    // The completion is taken out first: its waiters may run at once.
    const auto done = std::move(found->second.done);
    state->pending.erase(found);
    done.complete();
}

}  // namespace ulvox
