// The private message service's work in flight.
#include "ulvoxen_app/messaging/message_work_tracker.h"

#include <vector>

#include <QCoroTask>

namespace ulvox {

// Keeps one record for each message with a running attempt, and two owners for background tasks.
// beginAttempt stores a done signal under a fresh generation number and hands out a move-only
// lease. Ending or dropping the lease comes back through endAttempt, which completes the signal
// that waiters got from attemptDone or waitForAttempts. The lease holds a plain pointer, so an
// active lease must not outlive the tracker.
MessageWorkTracker::AttemptLease::AttemptLease(MessageWorkTracker* tracker, std::string uniqueId,
                                               std::uint64_t generation)
    : m_tracker(tracker), m_uniqueId(std::move(uniqueId)), m_generation(generation) {}

MessageWorkTracker::AttemptLease::AttemptLease(AttemptLease&& other) noexcept
    : m_tracker(std::exchange(other.m_tracker, nullptr)),
      m_uniqueId(std::move(other.m_uniqueId)),
      m_generation(other.m_generation) {}

MessageWorkTracker::AttemptLease& MessageWorkTracker::AttemptLease::operator=(AttemptLease&& other) noexcept {
    if (this != &other) {
        // Without this, the record of the attempt held so far would stay in the map and block
        // beginAttempt for its message.
        end();
        m_tracker = std::exchange(other.m_tracker, nullptr);
        m_uniqueId = std::move(other.m_uniqueId);
        m_generation = other.m_generation;
    }
    return *this;
}

MessageWorkTracker::AttemptLease::~AttemptLease() { end(); }

void MessageWorkTracker::AttemptLease::end() {
    // The pointer is cleared first, so a second end() or the destructor after it does nothing.
    if (auto* tracker = std::exchange(m_tracker, nullptr)) tracker->endAttempt(m_uniqueId, m_generation);
}

MessageWorkTracker::MessageWorkTracker() : m_statusWrites(kClosed), m_incoming(kClosed) {}

MessageWorkTracker::~MessageWorkTracker() = default;

void MessageWorkTracker::trackStatusWrite(QCoro::Task<void> write) {
    auto kept = std::make_shared<QCoro::Task<void>>(std::move(write));
    m_statusWrites.start([kept]() -> QCoro::Task<void> { co_await std::move(*kept); }, "message status write");
}

std::optional<MessageWorkTracker::AttemptLease> MessageWorkTracker::beginAttempt(const std::string& uniqueId,
                                                                                 const std::string& peer) {
    if (m_attempts.contains(uniqueId)) return std::nullopt;
    const auto generation = ++m_nextGeneration;
    m_attempts.emplace(uniqueId, Attempt{SharedResult<void>(), peer, generation});
    return AttemptLease(this, uniqueId, generation);
}

void MessageWorkTracker::endAttempt(const std::string& uniqueId, std::uint64_t generation) {
    const auto found = m_attempts.find(uniqueId);
    // An end carrying generation 1 leaves an attempt registered as 2 alone.
    if (found == m_attempts.end() || found->second.generation != generation) return;
    const auto done = found->second.done;
    // Erased before the signal completes, so a resumed waiter can begin a new attempt at once.
    m_attempts.erase(found);
    done.complete();
}

SharedResult<void> MessageWorkTracker::attemptDone(const std::string& uniqueId) const {
    const auto found = m_attempts.find(uniqueId);
    if (found == m_attempts.end()) return SharedResult<void>::completed();
    return found->second.done;
}

QCoro::Task<void> MessageWorkTracker::waitForAttempts(std::optional<std::string> peer) const {
    // The signals are copied first because the map may change during the waits; attempts begun
    // later are not waited for.
    std::vector<SharedResult<void>> running;
    for (const auto& [uniqueId, attempt] : m_attempts) {
        if (!peer || attempt.peer == *peer) running.push_back(attempt.done);
    }
    for (const auto& done : running) co_await done;
}

QCoro::Task<void> MessageWorkTracker::drainIncoming() {
    m_refused = true;
    auto closing = m_incoming.close();
    co_await std::move(closing);
}

QCoro::Task<void> MessageWorkTracker::drainStatusWrites() {
    auto closing = m_statusWrites.close();
    co_await std::move(closing);
}

}  // namespace ulvox
