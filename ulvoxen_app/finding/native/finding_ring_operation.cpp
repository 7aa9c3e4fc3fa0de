/*
 * Carries one ring from its binding in the journal to its release. create() hands out an operation
 * only once the journal has bound it to its work; start() then has the lease prepare and sound the
 * ring and asks the journal to record the delivery. Any result other than true leads into stop(),
 * which first makes isCurrent() false for good and then waits for the ring run, the closing of the
 * lease and the journal retirement, in that order, before it releases the work. The stages share
 * their results through members, so repeated calls join a run instead of starting a second one.
 */
#include "ulvoxen_app/finding/native/finding_ring_operation.h"

#include <exception>
#include <utility>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/finding/finding_work_records.h"
#include "ulvoxen_app/finding/native/finding_native_leases.h"
#include "ulvoxen_app/storage/files/storage_ownership.h"

namespace ulvox::finding {

namespace {

// A missing ownership and a lock test that throws both count as not held.
bool ringOwnershipHeld(const std::shared_ptr<StorageOwnership>& ownership) {
    try {
        return ownership && ownership->holdsLock();
    } catch (...) {
        return false;
    }
}

}  // namespace

FindingRingJournalPort::~FindingRingJournalPort() = default;

FindingRingOperation::FindingRingOperation(std::function<bool()> current,
                                           std::shared_ptr<FindingRingJournalPort> journal,
                                           std::shared_ptr<StorageOwnership> ownership,
                                           std::shared_ptr<NativeFindingRing> lease,
                                           std::shared_ptr<FindingRingWork> work)
    : m_work(std::move(work)),
      m_journal(std::move(journal)),
      m_ownership(std::move(ownership)),
      m_lease(std::move(lease)),
      m_current(std::move(current)) {}

std::shared_ptr<FindingRingOperation> FindingRingOperation::create(std::function<bool()> current,
                                                                   std::shared_ptr<FindingRingJournalPort> journal,
                                                                   std::shared_ptr<StorageOwnership> ownership,
                                                                   std::shared_ptr<NativeFindingRing> lease,
                                                                   std::shared_ptr<FindingRingWork> work) {
    std::shared_ptr<FindingRingOperation> operation(new FindingRingOperation(
        std::move(current), std::move(journal), std::move(ownership), std::move(lease), std::move(work)));
    const auto& self = *operation;
    // Order matters: the pointers are tested before they are dereferenced, and bindRuntime() comes
    // last because it changes the journal. A refusal by an earlier test therefore leaves the work
    // unbound.
    if (!self.m_work || !self.m_journal || !self.m_lease ||
        self.m_work->permission().owner() != self.m_journal->account() || !self.m_journal->holds(*self.m_work) ||
        self.m_work->control().method() != FindingMethod::ring || !ringOwnershipHeld(self.m_ownership) ||
        !operation->m_journal->bindRuntime(self.m_work, operation)) {
        throw StateError(kUnboundFindingRingOperation);
    }
    return operation;
}

bool FindingRingOperation::isCurrent() {
    if (m_stopped || m_finished || !ringOwnershipHeld(m_ownership) || !m_work->current()) return false;
    try {
        // An empty callback counts as not current, as does one that throws.
        return m_current && m_current();
    } catch (...) {
        return false;
    }
}

SharedResult<bool> FindingRingOperation::start() {
    if (m_start) return *m_start;
    // Stopped before it was ever started: the answer is false and the lease is not asked to ring.
    if (m_stopped || m_finished) return SharedResult<bool>::completed(false);
    m_start = SharedResult<bool>::fromTask(startRun());
    return *m_start;
}

QCoro::Task<void> FindingRingOperation::ringRun() {
    auto self = shared_from_this();
    // The check given to the lease holds the operation weakly; a strong pointer kept there would
    // form a cycle through m_lease.
    std::weak_ptr<FindingRingOperation> weak = self;
    const auto check = [weak] {
        auto operation = weak.lock();
        return operation && operation->isCurrent();
    };
    if (isCurrent()) {
        const SharedResult<void> preparation = m_lease->prepare(check);
        co_await preparation;
    }
    // Asked again because a stop may arrive during the preparation. The sound is then skipped
    // without an error, which is why startRun() tests isCurrent() itself afterwards.
    if (isCurrent()) {
        const SharedResult<void> sound = m_lease->sound(check);
        co_await sound;
    }
}

QCoro::Task<bool> FindingRingOperation::startRun() {
    auto self = shared_from_this();
    bool result = false;
    std::exception_ptr failure;
    try {
        if (isCurrent()) {
            // Kept in a member so that stopRun() can wait for the ring without waiting for
            // startRun(), which itself awaits stop().
            m_ringRun = SharedResult<void>::fromTask(ringRun());
            co_await *m_ringRun;
            if (isCurrent()) {
                auto completing = m_journal->complete(m_work);
                const bool completed = co_await completing;
                // A stop during the write turns the answer to false even if the journal has
                // already recorded the delivery.
                result = completed && isCurrent();
            }
        }
    } catch (...) {
        // A catch block cannot contain co_await, so the exception is kept until the stop below has
        // been awaited.
        failure = std::current_exception();
        result = false;
    }
    if (!result) {
        const SharedResult<void> stopping = stop();
        co_await stopping;
    }
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

SharedResult<bool> FindingRingOperation::startJournalRetirement() {
    if (m_journalRetirement) return *m_journalRetirement;
    SharedResult<bool> retirement;
    // Stored before the run begins, so that a retirement failing at once finds its own entry to
    // drop.
    m_journalRetirement = retirement;
    // Captures nothing: the parameters are copied into the coroutine frame, while captures would
    // go with the lambda object when this method returns.
    auto run = [](std::shared_ptr<FindingRingOperation> self, SharedResult<bool> retirement) -> QCoro::Task<void> {
        try {
            auto retiring = self->m_journal->retire(self->m_work);
            retirement.complete(co_await retiring);
        } catch (...) {
            // Dropped so that a later stop starts it again.
            if (self->m_journalRetirement && self->m_journalRetirement->sameAs(retirement)) {
                self->m_journalRetirement.reset();
            }
            // Fails only after the reset, so a waiter that reacts by calling stop() finds the slot
            // empty.
            retirement.fail(std::current_exception());
        }
    };
    run(shared_from_this(), retirement);
    return retirement;
}

SharedResult<void> FindingRingOperation::stop() {
    m_stopped = true;
    m_lease->retire();
    if (m_finished) return SharedResult<void>::completed();
    if (auto running = m_stopping.current()) return *running;
    // Begun before stopRun() waits for the ring, so the journal retirement does not depend on how
    // long the native side takes.
    const SharedResult<bool> retirement = startJournalRetirement();
    auto self = shared_from_this();
    return m_stopping.run([self, retirement]() -> QCoro::Task<void> { return self->stopRun(retirement); });
}

QCoro::Task<void> FindingRingOperation::stopRun(SharedResult<bool> retirement) {
    auto self = shared_from_this();
    if (m_ringRun) co_await settled(*m_ringRun);
    const SharedResult<void> closing = m_lease->close();
    co_await settled(closing);
    // Thrown ahead of release(), so the work stays in the journal and m_finished stays false for
    // another stop().
    if (!m_lease->closed()) throw StateError(kFindingNativeReleaseUnconfirmed);
    // Only an exception holds up the release; a false answer, as for a work the journal no longer
    // holds, is ignored.
    co_await retirement;
    auto releasing = m_journal->release(m_work, self);
    co_await releasing;
    m_finished = true;
}

}  // namespace ulvox::finding
