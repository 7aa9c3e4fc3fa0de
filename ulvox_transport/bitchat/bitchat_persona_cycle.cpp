/*
 * Moves persona generations through their life: pending while their keys are made, active, sealed,
 * then forgotten once their keys are destroyed. Decisions rest on observe, which reads the owner's
 * state, clock and epoch together and retires the whole cycle when a reading fails. live applies
 * such a reading to one generation and seals it when its epoch has passed, so asking can change
 * state. maintain drains and erases sealed generations before it makes a new one; close retires
 * the cycle and does the same for the whole list without the waiting period.
 */
#include "ulvox_transport/bitchat/bitchat_persona_cycle.h"

#include <algorithm>

#include "ulvox_async/async_log.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/bitchat/bitchat_log.h"

namespace ulvox::bitchat {
namespace {

constexpr const char* kRetiredCycle = "Retired Bitchat cycle";
constexpr const char* kRetiredGeneration = "Retired Bitchat generation";
// 86,400 seconds are 24 hours, the same span as kKeep, but counted from a ticket's preparation and
// not from the sealing.
constexpr std::chrono::seconds kTicketLifetime{86'400};

// Marks an observation running for as long as the guard lives.
class ObservingMark {
public:
    explicit ObservingMark(bool& observing) : m_observing(observing) { m_observing = true; }
    // Runs on early returns and exceptions too; a flag left set would make every later observation
    // come back empty.
    ~ObservingMark() { m_observing = false; }
    ObservingMark(const ObservingMark&) = delete;
    ObservingMark& operator=(const ObservingMark&) = delete;

private:
    bool& m_observing;
};

}  // namespace

// --- generation ---------------------------------------------------------------

bool BitchatPersonaGeneration::current() {
    // The link to the cycle is weak, so a generation that outlives its cycle simply stops being
    // current.
    const auto cycle = m_cycle.lock();
    return cycle && cycle->live(shared_from_this());
}

std::shared_ptr<const BitchatPersonaSnapshot> BitchatPersonaGeneration::snapshot() {
    if (!current() || !m_prepared || !m_persona) return nullptr;
    return m_persona->snapshot();
}

// --- cycle --------------------------------------------------------------------

BitchatPersonaCycle::BitchatPersonaCycle(ProtocolClockFunction clock, Factory factory, std::function<bool()> isCurrent,
                                         std::function<std::int64_t()> readEpoch, Drain drain)
    : m_clock(std::move(clock)),
      m_factory(std::move(factory)),
      m_isCurrent(std::move(isCurrent)),
      m_readEpoch(std::move(readEpoch)),
      m_drain(std::move(drain)) {}

std::shared_ptr<BitchatPersonaCycle> BitchatPersonaCycle::withFactory(ProtocolClockFunction clock, Factory factory,
                                                                      std::function<bool()> isCurrent,
                                                                      std::function<std::int64_t()> readEpoch,
                                                                      Drain drain) {
    return std::shared_ptr<BitchatPersonaCycle>(new BitchatPersonaCycle(
        std::move(clock), std::move(factory), std::move(isCurrent), std::move(readEpoch), std::move(drain)));
}

// An empty result usually means the cycle is now retired. The exception is a nested call, made
// when one of the callbacks below asks about the cycle again: it gets nothing and leaves the state
// as it is.
std::optional<BitchatPersonaCycle::Observation> BitchatPersonaCycle::observe() {
    if (m_retired || m_observing) return std::nullopt;
    const ObservingMark mark(m_observing);
    Observation observation{};
    try {
        // m_retired is read again after the callback, which may have retired the cycle itself.
        if (!m_isCurrent || !m_isCurrent() || m_retired) {
            retire();
            return std::nullopt;
        }
        observation.time = m_clock();
        observation.epoch = m_readEpoch();
        // The owner is asked on both sides of the two readings, so a time and epoch taken while it
        // stopped being current are not used.
        if (!m_isCurrent() || m_retired) {
            retire();
            return std::nullopt;
        }
    } catch (...) {
        qCWarning(lcBitchat) << "persona cycle retired by a failed observation:"
                             << describeException(std::current_exception()).c_str();
        retire();
        return std::nullopt;
    }
    // Equal times pass, only a step back retires: after 100, a reading of 100 is accepted and 99
    // is not.
    if (m_lastObserved && observation.time < *m_lastObserved) {
        qCWarning(lcBitchat) << "Bitchat cycle requires a continuous clock";
        retire();
        return std::nullopt;
    }
    m_lastObserved = observation.time;
    return observation;
}

// Tests membership first, so a generation that is unlisted, or neither active nor pending, is
// refused without consulting the owner. Pending counts as live because a persona's own check has
// to pass while its keys are being made.
bool BitchatPersonaCycle::live(std::shared_ptr<BitchatPersonaGeneration> generation) {
    if (!generation || generation->m_sealed) return false;
    if (std::find(m_generations.begin(), m_generations.end(), generation) == m_generations.end() ||
        (generation != m_active && generation != m_pending)) {
        return false;
    }
    const std::optional<Observation> observation = observe();
    if (!observation) return false;
    // A passed epoch seals only without a running keep-alive. A generation of epoch 7, seen at
    // epoch 8 with keep-alive until T, is still live just before T and is sealed at T.
    if (generation->m_epoch != observation->epoch &&
        (!generation->m_keepAliveUntil || observation->time >= *generation->m_keepAliveUntil)) {
        seal(generation, observation->time);
    }
    return !m_retired && !generation->m_sealed;
}

void BitchatPersonaCycle::seal(std::shared_ptr<BitchatPersonaGeneration> generation,
                               std::optional<ProtocolTime> time) {
    // Only the first sealing records a time, so repeated calls do not extend the waiting period.
    // The time is empty if the cycle has never observed one.
    if (!generation->m_sealed) {
        generation->m_sealed = true;
        generation->m_sealedAt = time;
    }
    // Done on repeated calls as well, since a generation can be sealed before its persona has been
    // assigned.
    if (generation->m_persona) generation->m_persona->seal();
    if (m_active == generation) m_active.reset();
}

std::shared_ptr<BitchatPersonaGeneration> BitchatPersonaCycle::active() {
    // A copy, because live may seal the generation and clear m_active.
    const std::shared_ptr<BitchatPersonaGeneration> candidate = m_active;
    return live(candidate) ? candidate : nullptr;
}

SharedResult<void> BitchatPersonaCycle::drain(const std::shared_ptr<BitchatPersonaGeneration>& generation,
                                              bool retry) {
    // An unprepared generation has never been active, so active has not handed it out and there is
    // nothing to drain.
    if (!generation->m_prepared) return SharedResult<void>::completed();
    // Each generation keeps one drain result, which later calls share. A failed one is handed back
    // as it is unless retry asks for a new run.
    if (generation->m_drain && !(retry && generation->m_drain->isFailed())) return *generation->m_drain;
    SharedResult<void> drained = SharedResult<void>::fromTask(m_drain(generation));
    generation->m_drain = drained;
    return drained;
}

SharedResult<void> BitchatPersonaCycle::erase(const std::shared_ptr<BitchatPersonaGeneration>& generation,
                                              bool retry) {
    if (!generation->m_persona) return SharedResult<void>::completed();
    if (generation->m_erase && !(retry && generation->m_erase->isFailed())) return *generation->m_erase;
    // A retry depends on the persona forgetting its own failed close, which lets this call start a
    // new one.
    SharedResult<void> erased = generation->m_persona->close();
    generation->m_erase = erased;
    return erased;
}

// Taken by value, so that the generation stays valid for the two comparisons after its list entry
// is removed.
void BitchatPersonaCycle::forget(std::shared_ptr<BitchatPersonaGeneration> generation) {
    std::erase(m_generations, generation);
    if (m_active == generation) m_active.reset();
    if (m_pending == generation) m_pending.reset();
}

SharedResult<bool> BitchatPersonaCycle::maintain() {
    const std::shared_ptr<BitchatPersonaCycle> self = shared_from_this();
    // The cycle goes in as a coroutine parameter and so lives in the coroutine's frame; the run
    // does not depend on the lambda surviving its suspensions.
    return m_maintain.run([self] { return runMaintain(self); });
}

// First sweeps the sealed generations, then makes a new one if none is active. Each wait can let
// the epoch move or the cycle retire, which is why it observes again after waiting.
QCoro::Task<bool> BitchatPersonaCycle::runMaintain(std::shared_ptr<BitchatPersonaCycle> self) {
    if (!self->observe()) throw StateError(kRetiredCycle);
    while (true) {
        if (self->m_active) self->live(self->m_active);
        // A copy, since forget and other calls made during the waits change m_generations.
        const std::vector<std::shared_ptr<BitchatPersonaGeneration>> listed = self->m_generations;
        for (const auto& generation : listed) {
            if (!generation->m_sealed) continue;
            // The drain starts with the first maintenance after sealing; only the destruction of
            // the keys waits for the 24 hours.
            const SharedResult<void> drained = self->drain(generation, false);
            co_await drained;
            const std::optional<Observation> now = self->observe();
            if (!now) throw StateError(kRetiredCycle);
            // A prepared generation sealed at noon is kept until noon the next day and erased from
            // that moment on. One without a sealing time is kept until the cycle closes, and an
            // unprepared one is erased at once.
            if (generation->m_prepared &&
                (!generation->m_sealedAt || now->time < *generation->m_sealedAt + kKeep)) {
                continue;
            }
            const SharedResult<void> erased = self->erase(generation, false);
            co_await erased;
            self->forget(generation);
        }
        if (self->m_active && self->live(self->m_active)) co_return true;
        // Sealed during the waits above and not yet handed to the owner.
        const bool undrained =
            std::any_of(self->m_generations.begin(), self->m_generations.end(), [](const auto& generation) {
                // Asks for another pass, which starts the drain and sets m_drain; a generation
                // therefore does not keep the loop going.
                return generation->m_sealed && generation->m_prepared && !generation->m_drain;
            });
        if (!undrained) break;
    }
    const std::optional<Observation> observation = self->observe();
    if (!observation) throw StateError(kRetiredCycle);
    // Sealed generations still waiting count too. With 99 listed one more is made; with 100 the
    // answer is false until a later sweep frees a place.
    if (self->m_generations.size() >= kMaxGenerations) co_return false;

    auto generation = std::make_shared<BitchatPersonaGeneration>(self, observation->epoch);
    // Listed and pending before the factory runs, because live refuses anything else and the
    // persona's first check would fail.
    self->m_generations.push_back(generation);
    self->m_pending = generation;
    std::exception_ptr error;
    try {
        // Weak on both sides: the generation owns the persona, which may hold this callback, and
        // strong pointers would keep them alive in a ring.
        const std::weak_ptr<BitchatPersonaCycle> weakCycle = self;
        const std::weak_ptr<BitchatPersonaGeneration> weakGeneration = generation;
        std::function<bool()> generationCurrent = [weakCycle, weakGeneration] {
            const auto cycle = weakCycle.lock();
            const auto made = weakGeneration.lock();
            return cycle && made && cycle->live(made);
        };
        generation->m_persona = self->m_factory(std::move(generationCurrent));
        if (!generation->m_persona || !self->live(generation)) throw StateError(kRetiredGeneration);
        const SharedResult<void> prepared = generation->m_persona->prepare();
        co_await prepared;
        // The epoch may have moved while the keys were made, in which case live has just sealed
        // the generation and it must not become active.
        if (!self->live(generation)) throw StateError(kRetiredGeneration);
        generation->m_prepared = true;
        self->m_active = generation;
        if (self->m_pending == generation) self->m_pending.reset();
    } catch (...) {
        // Kept for later because C++ does not allow co_await inside a handler, and the clean-up
        // below has to wait.
        error = std::current_exception();
    }
    if (!error) co_return true;

    // Uses the last known time and does not observe again, since a failed observation may be what
    // led here.
    self->seal(generation, self->m_lastObserved);
    try {
        // No drain is needed, as m_prepared is still false. If the erasure fails, the generation
        // stays listed so that retryClose can reach its keys, and the caller still gets the
        // original error.
        const SharedResult<void> erased = self->erase(generation, false);
        co_await erased;
        self->forget(generation);
    } catch (...) {
        qCWarning(lcBitchat) << "a generation that failed to prepare stays listed:"
                             << describeException(std::current_exception()).c_str();
    }
    if (self->m_pending == generation) self->m_pending.reset();
    std::rethrow_exception(error);
}

std::shared_ptr<BitchatOutgoingTicket> BitchatPersonaCycle::preparePrivateOutgoing() {
    try {
        const std::shared_ptr<BitchatPersonaGeneration> generation = active();
        if (!generation) return nullptr;
        // A second observation supplies the ticket's time, and live runs once more because the
        // epoch may have moved on since active. The ticket alone extends nothing; only its commit
        // does.
        const std::optional<Observation> observation = observe();
        if (!observation || !live(generation)) return nullptr;
        return std::make_shared<BitchatOutgoingTicket>(BitchatOutgoingTicket{generation, observation->time, false});
    } catch (...) {
        qCWarning(lcBitchat) << "no private ticket:" << describeException(std::current_exception()).c_str();
        return nullptr;
    }
}

bool BitchatPersonaCycle::committedPrivateOutgoing(const std::shared_ptr<BitchatOutgoingTicket>& ticket) {
    if (!ticket || !ticket->generation || ticket->generation->m_cycle.lock().get() != this || ticket->committed) {
        return false;
    }
    // Marked before the remaining tests, so a ticket is spent even when the answer is false.
    ticket->committed = true;
    const std::shared_ptr<BitchatPersonaGeneration> generation = ticket->generation;
    if (generation != m_active || !live(generation) || !generation->m_prepared) return false;
    // Counted from preparation: a ticket prepared at 9:00 and committed at 9:05 holds until 9:00
    // the next day. Committed at that moment or later, it is refused.
    const ProtocolTime until = ticket->preparedAt + kTicketLifetime;
    if (!m_lastObserved || until <= *m_lastObserved) return false;
    // The keep-alive only moves forward. If a ticket prepared at hour 3 set it to hour 27, one
    // prepared at hour 1 commits successfully and leaves it there.
    if (generation->m_keepAliveUntil && *generation->m_keepAliveUntil >= until) return true;
    generation->m_keepAliveUntil = until;
    return true;
}

// Seals everything but neither drains nor destroys; that is left to close, since maintenance fails
// once the cycle is retired. Calling it again changes nothing.
void BitchatPersonaCycle::retire() {
    m_retired = true;
    for (const auto& generation : m_generations) seal(generation, m_lastObserved);
    m_active.reset();
}

SharedResult<void> BitchatPersonaCycle::closeWith(bool retry) {
    retire();
    // A plain close returns the earlier result even if it failed; only a retry replaces a failed
    // one.
    if (m_closing && !(retry && m_closing->isFailed())) return *m_closing;
    SharedResult<void> result;
    m_closing = result;
    runClose(shared_from_this(), result, retry);
    return result;
}

QCoro::Task<void> BitchatPersonaCycle::runClose(std::shared_ptr<BitchatPersonaCycle> self, SharedResult<void> result,
                                                bool retry) {
    // Waits for running maintenance so that the two do not work on the list together. Its
    // generation in the making can no longer become active, because live is false after retire.
    if (const std::optional<SharedResult<bool>> running = self->m_maintain.current()) {
        try {
            co_await *running;
        } catch (...) {
            qCDebug(lcBitchat) << "maintenance failed while the cycle closed:"
                               << describeException(std::current_exception()).c_str();
        }
    }
    std::exception_ptr first;
    // Copied after that wait, when maintenance has finished changing the list, and needed because
    // forget removes entries during the loop.
    const std::vector<std::shared_ptr<BitchatPersonaGeneration>> listed = self->m_generations;
    for (const auto& generation : listed) {
        // A failure stops only this generation, which stays listed for a retry; the others are
        // still closed. The drain comes first, so keys are not destroyed before the owner has let
        // go of them.
        try {
            const SharedResult<void> drained = self->drain(generation, retry);
            co_await drained;
            const SharedResult<void> erased = self->erase(generation, retry);
            co_await erased;
            self->forget(generation);
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) {
        result.fail(first);
    } else {
        result.complete();
    }
}

}  // namespace ulvox::bitchat
