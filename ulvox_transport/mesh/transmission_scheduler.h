// Write priorities and the per-writer transmission scheduler.
//
// Every write to a link or session goes out at a TransmissionPriority. The
// TransmissionScheduler admits a write only while enough of its 16 slots and
// of its byte budget are free for the write's rank, keeping one slot and one
// reservation more free per rank for the more urgent ones, and runs admitted
// writes one step at a time, most urgent first. A TransmissionScope groups
// the writes of one purpose so that retiring it fails them all at once.
// framePriority and applicationTransmissionPriority pick the priority of a
// mesh frame and of an application envelope.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/mesh/transmission_priority.h"

namespace ulvox {

// The priority of a mesh frame, by its body's "kind". `decodedBody` spares
// parsing the frame's "body" JSON text again (FormatError "Invalid JSON"
// when it must be parsed and is not JSON).
TransmissionPriority framePriority(const ValueMap& frame, const ValueMap* decodedBody = nullptr);
// The priority of an application envelope {"type", "payload"}.
TransmissionPriority applicationTransmissionPriority(const ValueMap& envelope);

class TransmissionScope {
public:
    using ListenerId = std::uint64_t;

    TransmissionScope() = default;
    TransmissionScope(const TransmissionScope&) = delete;
    TransmissionScope& operator=(const TransmissionScope&) = delete;

    bool isRetired() const { return m_retired; }
    // Once: calls every listener registered so far, then forgets them.
    void retire();
    // Runs `listener` at retirement, or at once when already retired (then
    // answers 0, which removeListener ignores).
    ListenerId addListener(std::function<void()> listener);
    void removeListener(ListenerId id);

private:
    bool m_retired = false;
    ListenerId m_nextId = 1;
    std::map<ListenerId, std::function<void()>> m_listeners;
};

namespace detail {
struct TransmissionSchedulerState;
}

class TransmissionScheduler {
public:
    // One step of a transmission: true when the transmission is complete.
    using Step = std::function<QCoro::Task<bool>()>;
    using Write = std::function<QCoro::Task<void>()>;
    // Awaited before every step (pacing); its failure closes the scheduler.
    using BeforeStep = std::function<QCoro::Task<void>()>;

    static constexpr std::size_t kSlots = 16;
    // The secure session's configuration.
    static constexpr std::int64_t kSessionBudget = 1048576;
    static constexpr std::int64_t kSessionReservation = 65536;

    // ArgumentError "Insufficient transmission reservations" unless the
    // reservation is positive and the budget at least five reservations.
    TransmissionScheduler(std::int64_t budget, std::int64_t reservation, BeforeStep beforeStep = {});
    // Closes: everything still queued fails with "Transmission link closed".
    ~TransmissionScheduler();
    TransmissionScheduler(const TransmissionScheduler&) = delete;
    TransmissionScheduler& operator=(const TransmissionScheduler&) = delete;

    // Waits for admission, queues the transmission and completes when its
    // steps are done (or fails with the step's error, "Transmission purpose
    // retired" or "Transmission link closed"). Size errors fail the result
    // at once. A failing `onAdmitted` fails only this transmission.
    SharedResult<void> schedule(std::int64_t size, TransmissionPriority priority, Step step,
                                TransmissionDomain domain = TransmissionDomain::ulvoxen,
                                std::shared_ptr<TransmissionScope> scope = {},
                                std::function<void()> onAdmitted = {});
    // schedule() with one step that awaits `write` once.
    SharedResult<void> send(std::int64_t size, TransmissionPriority priority, Write write,
                            TransmissionDomain domain = TransmissionDomain::ulvoxen,
                            std::shared_ptr<TransmissionScope> scope = {});
    // An immediate attempt in the Bitchat domain: std::nullopt when there is
    // no room now. Throws the size errors, "Transmission link closed" and
    // "Transmission purpose retired" at once.
    std::optional<SharedResult<void>> trySend(std::int64_t size, TransmissionPriority priority,
                                              std::shared_ptr<TransmissionScope> scope, Write write);
    // Whether a transmission in flight has a strictly more urgent priority.
    bool hasHigherPriority(TransmissionPriority priority) const;
    // Once: fails every transmission in flight with `error` (default: the
    // state error "Transmission link closed") and every waiting caller with
    // "Transmission link closed", and refuses all further work.
    void close(std::exception_ptr error = nullptr);

    bool isClosed() const;
    // Admitted, unfinished transmissions.
    std::size_t inFlightCount() const;
    std::int64_t bytesInFlight() const;
    bool isEmpty() const { return inFlightCount() == 0; }
    // Open, with nothing in flight and nobody waiting: a transmission
    // scheduled now would be the only one and run at once.
    bool isIdle() const;

private:
    std::shared_ptr<detail::TransmissionSchedulerState> m_state;
};

}  // namespace ulvox
