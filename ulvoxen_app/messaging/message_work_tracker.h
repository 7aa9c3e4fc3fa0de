// MessageWorkTracker: the private message service's record of its work in
// flight, so that closing can wait for all of it before the streams end:
// every received payload and side operation (incoming work), every status
// write started by an acknowledgement, and the one running attempt per
// message that transmissions and file attempts register.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"

namespace ulvox {

class MessageWorkTracker {
public:
    static constexpr const char* kClosed = "Messaging is closed";

    // The running attempt of one message; ending it (or dropping the lease)
    // completes its done signal and forgets it.
    class AttemptLease {
    public:
        AttemptLease() = default;
        AttemptLease(AttemptLease&& other) noexcept;
        AttemptLease& operator=(AttemptLease&& other) noexcept;
        AttemptLease(const AttemptLease&) = delete;
        AttemptLease& operator=(const AttemptLease&) = delete;
        ~AttemptLease();

        void end();

    private:
        friend class MessageWorkTracker;
        AttemptLease(MessageWorkTracker* tracker, std::string uniqueId, std::uint64_t generation);

        MessageWorkTracker* m_tracker = nullptr;
        std::string m_uniqueId;
        std::uint64_t m_generation = 0;
    };

    MessageWorkTracker();
    MessageWorkTracker(const MessageWorkTracker&) = delete;
    MessageWorkTracker& operator=(const MessageWorkTracker&) = delete;
    ~MessageWorkTracker();

    // Refuses new incoming work from now on; what runs goes on.
    void refuse() { m_refused = true; }
    bool refused() const { return m_refused; }

    // Runs `work` () -> QCoro::Task<R> as incoming work and hands back its
    // result; fails with StateError "Messaging is closed" once refused.
    template <typename Work>
    auto ownIncoming(Work work) {
        using R = detail::OperationResultT<Work>;
        if (m_refused) return SharedResult<R>::failed(StateError(kClosed));
        return m_incoming.run(std::move(work));
    }

    // Keeps a status write until it ends; its failure is logged by the
    // owner's uncaught-error reporting.
    void trackStatusWrite(QCoro::Task<void> write);

    // Registers the running attempt of a message to a peer; none while one
    // runs for the same message.
    std::optional<AttemptLease> beginAttempt(const std::string& uniqueId, const std::string& peer);
    bool attempting(const std::string& uniqueId) const { return m_attempts.contains(uniqueId); }
    // The done signal of the message's running attempt, completed when none
    // runs.
    SharedResult<void> attemptDone(const std::string& uniqueId) const;
    // Completes when every attempt running now (of the peer, when given) has
    // ended.
    QCoro::Task<void> waitForAttempts(std::optional<std::string> peer = std::nullopt) const;

    // Closing waits, in the order the service closes.
    QCoro::Task<void> drainIncoming();
    QCoro::Task<void> drainStatusWrites();

    std::size_t incomingCount() const { return m_incoming.pendingCount(); }
    std::size_t statusWriteCount() const { return m_statusWrites.pendingCount(); }

private:
    struct Attempt {
        SharedResult<void> done;
        std::string peer;
        std::uint64_t generation = 0;
    };
    void endAttempt(const std::string& uniqueId, std::uint64_t generation);

    bool m_refused = false;
    std::map<std::string, Attempt> m_attempts;
    std::uint64_t m_nextGeneration = 0;
    // Last, so that they go first.
    TaskOwner m_statusWrites;
    TaskOwner m_incoming;
};

}  // namespace ulvox
