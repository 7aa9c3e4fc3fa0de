// The persona cycle: at most one active generation of Bitchat personas,
// replaced whenever the owner's epoch (the discovery keyring's generation)
// moves on, so that Bitchat personas rotate with the device's discovery
// identity. A generation that carries private parts in flight stays live
// up to 24 hours after the last one was prepared; a sealed generation is
// drained by the owner, kept 24 more hours and then its keys are destroyed.
//
// Every reading of the clock is compared with the previous one: a clock
// that goes back retires the cycle for good.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_transport/bitchat/bitchat_persona.h"

namespace ulvox::bitchat {

class BitchatPersonaCycle;

class BitchatPersonaGeneration : public std::enable_shared_from_this<BitchatPersonaGeneration> {
public:
    BitchatPersonaGeneration(std::weak_ptr<BitchatPersonaCycle> cycle, std::int64_t epoch)
        : m_cycle(std::move(cycle)), m_epoch(epoch) {}

    // Live in its cycle: listed, active or pending, not sealed.
    bool current();
    // The persona's snapshot while live and prepared, else none.
    std::shared_ptr<const BitchatPersonaSnapshot> snapshot();
    // The persona's Noise key for the action, while live and prepared;
    // StateError "Retired Bitchat generation" otherwise.
    template <typename T>
    QCoro::Task<T> withNoiseKey(std::function<QCoro::Task<T>(BitchatKeyPair&)> action);

    std::int64_t epoch() const { return m_epoch; }
    const std::shared_ptr<BitchatPersona>& persona() const { return m_persona; }
    bool prepared() const { return m_prepared; }
    bool sealed() const { return m_sealed; }
    std::optional<ProtocolTime> sealedAt() const { return m_sealedAt; }
    std::optional<ProtocolTime> keepAliveUntil() const { return m_keepAliveUntil; }

private:
    friend class BitchatPersonaCycle;

    std::weak_ptr<BitchatPersonaCycle> m_cycle;
    std::int64_t m_epoch;
    std::shared_ptr<BitchatPersona> m_persona;
    bool m_prepared = false;
    bool m_sealed = false;
    std::optional<ProtocolTime> m_sealedAt;
    std::optional<ProtocolTime> m_keepAliveUntil;
    std::optional<SharedResult<void>> m_drain;
    std::optional<SharedResult<void>> m_erase;
};

// Retains its generation for one private part: prepared before the part is
// admitted, committed once it is stored.
struct BitchatOutgoingTicket {
    std::shared_ptr<BitchatPersonaGeneration> generation;
    ProtocolTime preparedAt;
    bool committed = false;
};

class BitchatPersonaCycle : public std::enable_shared_from_this<BitchatPersonaCycle> {
public:
    static constexpr std::size_t kMaxGenerations = 100;
    static constexpr std::chrono::microseconds kKeep{86'400'000'000};

    // The owner releases everything it built on the generation.
    using Drain = std::function<QCoro::Task<void>(std::shared_ptr<BitchatPersonaGeneration>)>;
    // The persona of a new generation, given that generation's liveness.
    using Factory = std::function<std::shared_ptr<BitchatPersona>(std::function<bool()> generationCurrent)>;

    static std::shared_ptr<BitchatPersonaCycle> withFactory(ProtocolClockFunction clock, Factory factory,
                                                            std::function<bool()> isCurrent,
                                                            std::function<std::int64_t()> readEpoch, Drain drain);

    // Single-flight maintenance: true when a live active generation exists
    // at its end, false when 100 generations are held. StateError "Retired
    // Bitchat cycle" when the cycle can no longer observe, "Retired Bitchat
    // generation" when a new generation stopped being live while it was made.
    SharedResult<bool> maintain();
    // The active generation while it is live.
    std::shared_ptr<BitchatPersonaGeneration> active();
    // A ticket on the live active generation, or none.
    std::shared_ptr<BitchatOutgoingTicket> preparePrivateOutgoing();
    // Commits the ticket once and keeps its generation live until 24 hours
    // after the ticket was prepared; false when that cannot hold.
    bool committedPrivateOutgoing(const std::shared_ptr<BitchatOutgoingTicket>& ticket);
    void retire();
    SharedResult<void> close() { return closeWith(false); }
    // Repeats the drains, erasures and close that failed.
    SharedResult<void> retryClose() { return closeWith(true); }

    bool retired() const { return m_retired; }
    const std::vector<std::shared_ptr<BitchatPersonaGeneration>>& generations() const { return m_generations; }

private:
    friend class BitchatPersonaGeneration;
    struct Observation {
        std::int64_t epoch;
        ProtocolTime time;
    };

    BitchatPersonaCycle(ProtocolClockFunction clock, Factory factory, std::function<bool()> isCurrent,
                        std::function<std::int64_t()> readEpoch, Drain drain);

    std::optional<Observation> observe();
    // By value: sealing clears the active slot a caller may have passed.
    bool live(std::shared_ptr<BitchatPersonaGeneration> generation);
    void seal(std::shared_ptr<BitchatPersonaGeneration> generation, std::optional<ProtocolTime> time);
    SharedResult<void> drain(const std::shared_ptr<BitchatPersonaGeneration>& generation, bool retry);
    SharedResult<void> erase(const std::shared_ptr<BitchatPersonaGeneration>& generation, bool retry);
    void forget(std::shared_ptr<BitchatPersonaGeneration> generation);
    SharedResult<void> closeWith(bool retry);
    static QCoro::Task<bool> runMaintain(std::shared_ptr<BitchatPersonaCycle> self);
    static QCoro::Task<void> runClose(std::shared_ptr<BitchatPersonaCycle> self, SharedResult<void> result,
                                      bool retry);

    ProtocolClockFunction m_clock;
    Factory m_factory;
    std::function<bool()> m_isCurrent;
    std::function<std::int64_t()> m_readEpoch;
    Drain m_drain;
    std::vector<std::shared_ptr<BitchatPersonaGeneration>> m_generations;
    std::shared_ptr<BitchatPersonaGeneration> m_active;
    std::shared_ptr<BitchatPersonaGeneration> m_pending;
    std::optional<ProtocolTime> m_lastObserved;
    bool m_retired = false;
    bool m_observing = false;
    SingleFlight<bool> m_maintain;
    std::optional<SharedResult<void>> m_closing;
};

template <typename T>
QCoro::Task<T> BitchatPersonaGeneration::withNoiseKey(std::function<QCoro::Task<T>(BitchatKeyPair&)> action) {
    const std::shared_ptr<BitchatPersonaGeneration> self = shared_from_this();
    if (!self->current() || !self->m_prepared || !self->m_persona) throw StateError("Retired Bitchat generation");
    co_return co_await self->m_persona->withNoiseKey<T>(std::move(action));
}

}  // namespace ulvox::bitchat
