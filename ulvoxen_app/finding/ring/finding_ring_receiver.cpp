/*
 * Takes ring and ringStop commands from contacts, checks them against the captured permission and
 * the journal, and starts or silences the native ring. Admitted work sits in m_waiting until its
 * outcome is journaled, or moves to m_live once an operation owns it; activations run one at a
 * time on m_native. Stops and updates are shared results held in m_stops and m_updates, so
 * repeated requests join one run, and a failed one stays there until retryCleanup(). Work in the
 * background goes through track(), which reports failures and gives drain() something to wait for.
 */
#include "ulvoxen_app/finding/ring/finding_ring_receiver.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/finding/native/finding_native_lease.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/files/storage_ownership.h"

namespace ulvox::finding {

namespace {

// Repeats the id, grant, revision and sequence of the command unchanged, because the sender's
// outbox drops its queued row only if all four match.
FindingControl ringAnswer(const FindingControl& command, bool state) {
    FindingControlFields fields;
    fields.grant = command.grant();
    fields.sequence = command.sequence();
    fields.state = state;
    return FindingControl(command.id(), FindingMethod::ringAck, command.revision(), fields);
}

}  // namespace

FindingRingReceiver::FindingRingReceiver(Reserver reserver, std::shared_ptr<FindingRingJournal> journal,
                                         std::function<bool()> nativeAvailable, FindingErrorReporter& reporter,
                                         FindingPermissionRepository& permissions,
                                         std::shared_ptr<StorageOwnership> ownership)
    : m_reserver(std::move(reserver)),
      m_journal(std::move(journal)),
      m_nativeAvailable(std::move(nativeAvailable)),
      m_reporter(reporter),
      m_permissions(permissions),
      m_ownership(std::move(ownership)) {
    // The journal is tested first because the last comparison dereferences it. Permissions and
    // journal must belong to the same account.
    if (!m_journal || !ownershipHeld() || m_permissions.owner() != m_journal->account()) {
        throw StateError(kFindingReceiverProfileUnavailable);
    }
}

FindingRingReceiver::~FindingRingReceiver() {
    m_closed = true;
    m_native.close(kFindingRingJournalClosed);
}

// No ownership object, a lost lock and a lock that cannot be asked all count as not held.
bool FindingRingReceiver::ownershipHeld() const {
    try {
        return m_ownership && m_ownership->holdsLock();
    } catch (...) {
        return false;
    }
}

bool FindingRingReceiver::liveFor(const FindingContactPort& port) const {
    return !m_closed && ownershipHeld() && checkHolds(port.allowed);
}

// The same conditions as liveFor(), in a form that may outlive the receiver: the weak pointer is
// tested before anything is read through this. Keep the two in step.
std::function<bool()> FindingRingReceiver::liveCheck(const FindingContactPort& port) const {
    return [this, alive = std::weak_ptr<bool>(m_alive), allowed = port.allowed] {
        return !alive.expired() && !m_closed && ownershipHeld() && checkHolds(allowed);
    };
}

// One live operation that is no longer current is enough to refuse new rings, until its stop has
// gone through and it is dropped.
bool FindingRingReceiver::available() const {
    if (m_closed || !ownershipHeld() || !m_permissions.available() || !m_journal->available()) return false;
    for (const auto& [operation, entry] : m_live) {
        if (!operation->isCurrent()) return false;
    }
    return checkHolds(m_nativeAvailable);
}

// The stop must carry a higher sequence than the ring it names. Stop 5 silences ring 4 of the same
// id, while a stop numbered 4 or lower leaves it ringing.
bool FindingRingReceiver::stopMatches(const Operation& operation, const FindingContactPort& port,
                                      const FindingControl& stop) const {
    const auto& permission = operation.work->permission();
    const auto& ring = operation.work->control();
    return permission.peer() == port.peerId && permission.fingerprint() == port.fingerprint &&
           stop.grant() == permission.grant() && stop.revision() == permission.revision() && ring.id() == stop.id() &&
           ring.sequence() < stop.sequence();
}

// Returns a list of its own because callers stop the operations while walking it, and a finished
// stop erases its entry from m_live.
std::vector<std::shared_ptr<FindingRingOperation>> FindingRingReceiver::matchingOperations(
    const FindingContactPort& port, const FindingControl& stop) const {
    std::vector<std::shared_ptr<FindingRingOperation>> matching;
    for (const auto& [operation, entry] : m_live) {
        if (stopMatches(entry, port, stop)) matching.push_back(operation);
    }
    return matching;
}

void FindingRingReceiver::receiveEnded() {
    if (--m_receiving == 0 && m_receivesIdle) {
        // Copied out and reset before completing, so a waiter that resumes at once finds no
        // used-up result in m_receivesIdle.
        const auto idle = *m_receivesIdle;
        m_receivesIdle.reset();
        idle.complete();
    }
}

QCoro::Task<void> FindingRingReceiver::receive(FindingContactPort port, FindingControl control) {
    if (!liveFor(port)) throw FeatureAdmissionCancelled();
    if (!findingRingCommand(control.method())) throw ArgumentError(kNotAFindingRingRequest);
    ++m_receiving;
    // Counts the call out on every exit, by return or by exception. The weak pointer covers a
    // coroutine that ends after the receiver is gone.
    struct Ending {
        FindingRingReceiver* self;
        std::weak_ptr<bool> alive;
        ~Ending() {
            if (!alive.expired()) self->receiveEnded();
        }
    } ending{this, m_alive};

    const bool stop = control.method() == FindingMethod::ringStop;
    // A stop silences the rings it names at once, whatever its admission.
    if (stop) {
        // Runs before the first await. The stop's later update asks stopOnce() again and joins
        // these same runs.
        for (const auto& operation : matchingOperations(port, control)) track(stopOnce(operation));
    }
    try {
        const SharedResult<void> readying = m_permissions.ready();
        co_await readying;
    } catch (...) {
        throw FeatureAdmissionCancelled();
    }
    // Closing, losing the lock or a withdrawn port may have happened during the wait, so the entry
    // check is repeated.
    if (!liveFor(port) || !m_permissions.available()) throw FeatureAdmissionCancelled();

    const auto lease = m_permissions.capture(port.peerId);
    // A command under an outdated or unknown permission is answered with false rather than thrown,
    // so the sender gets an ack and can take it off its queue.
    if (!lease || lease->permission().fingerprint() != port.fingerprint ||
        lease->permission().grant() != control.grant() || lease->permission().revision() != control.revision()) {
        reply(port, control, false);
        co_return;
    }
    // Asked for rings only: a stop must get through even while the native side is unavailable or
    // an earlier ring awaits cleanup.
    if (!stop && !available()) throw StateError(kFindingNativePreparationUnavailable);

    auto admitting = m_journal->admit(lease, control, liveCheck(port));
    const FindingRingAdmission admission = co_await admitting;
    // Without work there is nothing to carry out. A result is passed on as the answer, and with
    // none the sender hears nothing.
    if (!admission.work) {
        if (admission.result) reply(port, control, *admission.result);
        co_return;
    }
    const auto work = admission.work;
    // From here on the work is owed an outcome in the journal. This entry is what lets close() and
    // retryCleanup() find it.
    m_waiting.insert_or_assign(work, port);
    // A stop has no operation of its own and goes straight to its update. A ring admitted while
    // the receiver was closing is retired the same way.
    if (stop || m_closed) {
        track(recordUpdate(work));
        co_return;
    }
    std::shared_ptr<FindingRingOperation> operation;
    try {
        // Handed over before the operation exists, so it searches m_live by work when it is
        // called. The work is held weakly so that the callback does not keep it alive.
        FindingNativeCallback ended = [this, alive = std::weak_ptr<bool>(m_alive),
                                       weakWork = std::weak_ptr<FindingRingWork>(work)]() -> QCoro::Task<void> {
            if (alive.expired()) co_return;
            const auto ringing = weakWork.lock();
            if (!ringing) co_return;
            std::shared_ptr<FindingRingOperation> found;
            for (const auto& [held, entry] : m_live) {
                if (entry.work == ringing) found = held;
            }
            if (found) track(stopOnce(found));
        };
        auto native = m_reserver ? m_reserver(work, std::move(ended)) : nullptr;
        if (!native) throw StateError(kFindingNativePreparationUnavailable);
        const auto allowed = port.allowed;
        operation = FindingRingOperation::create(
            [this, alive = std::weak_ptr<bool>(m_alive), allowed] {
                return !alive.expired() && !m_closed && checkHolds(allowed);
            },
            m_journal, m_ownership, std::move(native), work);
    } catch (...) {
        // No operation took the work over, so it is retired and answered with false, while the
        // caller still gets the error.
        track(recordUpdate(work));
        throw;
    }
    // Entered in m_live before it leaves m_waiting, with no await in between, so the work is at no
    // time without an owner.
    m_live.insert_or_assign(operation, Operation{work, port});
    m_waiting.erase(work);
    // receive() does not wait for the ring to start; tracking keeps the activation visible to
    // drain().
    track(SharedResult<void>::fromTask(activateAndReply(operation, port, control)));
}

QCoro::Task<void> FindingRingReceiver::activateAndReply(std::shared_ptr<FindingRingOperation> operation,
                                                        FindingContactPort port, FindingControl control) {
    auto activating = m_native.run([this, operation]() -> QCoro::Task<std::optional<bool>> {
        return activate(operation);
    });
    const std::optional<bool> answer = co_await activating;
    if (answer) reply(port, control, *answer);
}

// Runs as one task on m_native, so no two activations overlap. The answer is true only if start()
// says it rang; an operation that lost its standing while it waited is stopped and answered with
// false.
QCoro::Task<std::optional<bool>> FindingRingReceiver::activate(std::shared_ptr<FindingRingOperation> operation) {
    bool started = false;
    try {
        if (!operation->isCurrent()) {
            const SharedResult<void> stopping = stopOnce(operation);
            co_await stopping;
            co_return false;
        }
        // The earlier ring must have stopped before the new one starts. If its stop fails, the
        // exception leaves started false, and the new ring is stopped without having begun.
        if (m_current && m_current != operation) {
            const SharedResult<void> stopping = stopOnce(m_current);
            co_await stopping;
        }
        // Asked again because stopping the earlier ring took time in which this one may have been
        // stopped or its contact withdrawn.
        if (!operation->isCurrent()) {
            const SharedResult<void> stopping = stopOnce(operation);
            co_await stopping;
            co_return false;
        }
        m_current = operation;
        started = true;
        const SharedResult<bool> starting = operation->start();
        const bool rang = co_await starting;
        if (operation->finished()) drop(operation);
        co_return rang;
    } catch (...) {
        const auto failure = std::current_exception();
        if (!started) {
            // The stop of a ring that never started; its own failure is
            // reported through its tracking.
            track(stopOnce(operation));
        }
        // If the operation finished in spite of the error nothing is left to clean up, so the
        // sender gets a plain false.
        if (operation->finished()) {
            drop(operation);
            co_return false;
        }
        if (started) {
            // A later stop request gets this failure until cleaned up.
            m_stops.insert_or_assign(operation, SharedResult<void>::failed(failure));
            // Lists the entry for retryCleanup(), which erases it from m_stops so that the next
            // stopOnce() runs a real stop.
            m_failedStops.insert(operation);
        }
        std::rethrow_exception(failure);
    }
}

// Called for finished operations only. m_current is cleared only if it still points to this one,
// as a newer ring may have taken its place.
void FindingRingReceiver::drop(const std::shared_ptr<FindingRingOperation>& operation) {
    m_live.erase(operation);
    m_stops.erase(operation);
    if (m_current == operation) m_current.reset();
}

SharedResult<void> FindingRingReceiver::stopOnce(const std::shared_ptr<FindingRingOperation>& operation) {
    const auto held = m_stops.find(operation);
    if (held != m_stops.end()) return held->second;
    SharedResult<void> result;
    // Recorded before stopRun() starts, since that may finish at once and erase the entry through
    // drop(). Inserted afterwards, the entry would stay behind for an operation already dropped.
    m_stops.insert_or_assign(operation, result);
    stopRun(operation, result);
    return result;
}

QCoro::Task<void> FindingRingReceiver::stopRun(std::shared_ptr<FindingRingOperation> operation,
                                               SharedResult<void> result) {
    const auto alive = std::weak_ptr<bool>(m_alive);
    try {
        const SharedResult<void> stopping = operation->stop();
        co_await stopping;
    } catch (...) {
        // The failed result also stays in m_stops, so later requests get this failure and do not
        // stop the operation a second time until retryCleanup().
        if (!alive.expired()) m_failedStops.insert(operation);
        result.fail(std::current_exception());
        co_return;
    }
    if (!alive.expired() && operation->finished()) drop(operation);
    result.complete();
}

// Work that is no longer waiting has its outcome recorded already, or belongs to an operation, and
// counts as done.
SharedResult<void> FindingRingReceiver::recordUpdate(const std::shared_ptr<FindingRingWork>& work) {
    const auto held = m_updates.find(work);
    if (held != m_updates.end()) return held->second;
    const auto waiting = m_waiting.find(work);
    if (waiting == m_waiting.end()) return SharedResult<void>::completed();
    SharedResult<void> result;
    m_updates.insert_or_assign(work, result);
    // updateRun() takes the port by value because it erases the m_waiting entry from which the
    // port comes.
    updateRun(work, waiting->second, result);
    return result;
}

QCoro::Task<void> FindingRingReceiver::updateRun(std::shared_ptr<FindingRingWork> work, FindingContactPort port,
                                                 SharedResult<void> result) {
    const auto alive = std::weak_ptr<bool>(m_alive);
    const auto& control = work->control();
    try {
        if (control.method() == FindingMethod::ringStop) {
            // The rings are silenced before the stop is journaled as complete. If one cannot be
            // stopped, the exception skips complete() and the stop stays in m_waiting.
            for (const auto& operation : matchingOperations(port, control)) {
                const SharedResult<void> stopping = stopOnce(operation);
                co_await stopping;
            }
            auto completing = m_journal->complete(work);
            const bool recorded = co_await completing;
            auto releasing = m_journal->release(work, nullptr);
            co_await releasing;
            if (alive.expired()) co_return;
            m_waiting.erase(work);
            reply(port, control, recorded);
        } else {
            // A ring that got here was never started, so it is retired rather than completed, and
            // the answer is false.
            auto retiring = m_journal->retire(work);
            co_await retiring;
            auto releasing = m_journal->release(work, nullptr);
            co_await releasing;
            if (alive.expired()) co_return;
            m_waiting.erase(work);
            reply(port, control, false);
        }
    } catch (...) {
        const auto failure = std::current_exception();
        if (!alive.expired() && m_waiting.contains(work)) {
            // Stays recorded: no new update of this work until cleaned up.
            m_failedUpdates.insert(work);
            result.fail(failure);
            co_return;
        }
        if (!alive.expired()) {
            // The work had already left m_waiting, so there is nothing to retry and the entry
            // goes. The sameAs() test keeps this run from erasing the entry of another one.
            const auto held = m_updates.find(work);
            if (held != m_updates.end() && held->second.sameAs(result)) m_updates.erase(held);
        }
        result.fail(failure);
        co_return;
    }
    const auto held = m_updates.find(work);
    if (held != m_updates.end() && held->second.sameAs(result) && !m_waiting.contains(work)) m_updates.erase(held);
    result.complete();
}

void FindingRingReceiver::reply(const FindingContactPort& port, const FindingControl& command, bool state) {
    if (!liveFor(port)) return;
    // The state is part of the key: a true and a false answer to one command are two replies,
    // while the same answer is not sent twice at the same time.
    ReplyKey key{port.peerId, port.fingerprint, command.id(), command.grant().value_or(std::string()),
                 command.revision(), command.sequence(), state};
    if (m_replies.contains(key)) return;
    if (m_replies.size() >= kReplyLimit || m_peerReplies[port.peerId] >= kRepliesPerPeer) {
        // The lookup with operator[] above may just have created a zero count for this contact;
        // without this line refused replies would leave empty entries in the map.
        if (m_peerReplies[port.peerId] == 0) m_peerReplies.erase(port.peerId);
        return;
    }
    ++m_peerReplies[port.peerId];
    SharedResult<void> sending;
    m_replies.insert_or_assign(key, sending);
    // Captures nothing and takes everything as parameters: they are copied into the coroutine's
    // frame, while captures would live in the lambda object, which is gone once reply() returns.
    auto run = [](FindingRingReceiver* self, std::weak_ptr<bool> alive, FindingContactPort port,
                  FindingControl answer, ReplyKey key, SharedResult<void> sending) -> QCoro::Task<void> {
        std::exception_ptr failure;
        try {
            // Lets reply() return before anything is sent. The port may have been withdrawn
            // meanwhile, hence the new check below.
            co_await yieldToEventLoop();
            if (!alive.expired() && self->liveFor(port)) {
                auto current = self->liveCheck(port);
                co_await port.send(std::move(answer), std::move(current));
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (!alive.expired()) {
            self->m_replies.erase(key);
            // Takes back the count made before sending and removes it at zero, so m_peerReplies
            // holds only contacts with replies under way.
            const auto counted = self->m_peerReplies.find(std::get<0>(key));
            if (counted != self->m_peerReplies.end() && --counted->second == 0) self->m_peerReplies.erase(counted);
        }
        if (failure) {
            sending.fail(failure);
        } else {
            sending.complete();
        }
    };
    run(this, m_alive, port, ringAnswer(command, state), key, sending);
    track(sending);
}

// A result already tracked is not added twice, so a stop shared by several callers is reported
// once while it is tracked. A finished result is reported here if it failed and needs no entry.
void FindingRingReceiver::track(SharedResult<void> task) {
    for (const auto& [tracked, done] : m_tracked) {
        if (tracked.sameAs(task)) return;
    }
    if (task.isFinished()) {
        if (task.isFailed()) m_reporter.report(task.error());
        return;
    }
    // Separate from the task's own result: done completes only after the entry is removed and a
    // failure reported, so drain() cannot wake to find the same entry again.
    SharedResult<void> done;
    m_tracked.emplace_back(task, done);
    trackRun(task, done);
}

QCoro::Task<void> FindingRingReceiver::trackRun(SharedResult<void> task, SharedResult<void> done) {
    const auto alive = std::weak_ptr<bool>(m_alive);
    std::exception_ptr failure;
    try {
        co_await task;
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.expired()) co_return;
    std::erase_if(m_tracked, [&](const auto& entry) { return entry.second.sameAs(done); });
    if (failure) m_reporter.report(failure);
    done.complete();
}

// Walks a copy because a stop that finishes at once erases from m_live. Operations that have an
// entry in m_stops are skipped, so a failed stop is not repeated here.
void FindingRingReceiver::retireInvalid() {
    const auto live = m_live;
    for (const auto& [operation, entry] : live) {
        if (m_stops.contains(operation)) continue;
        if (operation->stopped() || !ownershipHeld() || !entry.work->current() || !operation->isCurrent()) {
            track(stopOnce(operation));
        }
    }
}

// Each wait can let other work begin, such as a receive that adds a tracked reply. So every wait
// starts the checks over, and the loop ends only when all three are idle in one pass.
QCoro::Task<void> FindingRingReceiver::drain() {
    for (;;) {
        if (!m_tracked.empty()) {
            const SharedResult<void> done = m_tracked.front().second;
            co_await done;
            continue;
        }
        if (m_receiving > 0) {
            // Created by the first drain that needs it and shared by others; receiveEnded()
            // completes it when the count reaches 0.
            if (!m_receivesIdle) m_receivesIdle = SharedResult<void>();
            const SharedResult<void> idle = *m_receivesIdle;
            co_await idle;
            continue;
        }
        if (!m_native.isIdle()) {
            const SharedResult<void> idle = m_native.drained();
            co_await idle;
            continue;
        }
        co_return;
    }
}

QCoro::Task<void> FindingRingReceiver::retryCleanup() {
    // While the failed results are held, stopOnce() and recordUpdate() only hand them back. They
    // have to be erased before retireInvalid() and the loop below can start new runs.
    for (const auto& operation : m_failedStops) m_stops.erase(operation);
    for (const auto& work : m_failedUpdates) m_updates.erase(work);
    m_failedStops.clear();
    m_failedUpdates.clear();
    retireInvalid();
    const auto waiting = m_waiting;
    for (const auto& [work, port] : waiting) track(recordUpdate(work));
    co_await drain();
    // Judged by what is left after draining, not by single failures: an operation that is not
    // current or work still waiting means the cleanup has to be tried again.
    const bool stale = std::any_of(m_live.begin(), m_live.end(),
                                   [](const auto& entry) { return !entry.first->isCurrent(); });
    if (stale || !m_waiting.empty()) throw StateError(kFindingCleanupRemainsOwned);
}

// m_closed comes first: it refuses new receives and turns false the check given to each operation.
// Failures of the cleanup go to the reporter and are not thrown here, and results that failed
// earlier are not retried.
QCoro::Task<void> FindingRingReceiver::close() {
    m_closed = true;
    retireInvalid();
    const auto waiting = m_waiting;
    for (const auto& [work, port] : waiting) track(recordUpdate(work));
    co_await drain();
}

}  // namespace ulvox::finding
