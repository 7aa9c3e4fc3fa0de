/*
 * Ties a persona cycle to the runtime and keeps one private side for each persona generation that
 * maintain() has served. The cycle calls back for its clock, for new personas, for the scope's
 * validity and for draining an old generation. maintain() advances the cycle, then creates or
 * reuses the active generation's private side and binds it to the room. drain() retires and closes
 * that side together with the matching discovery generation. Once a check fails the scope is
 * retired for good, and close() then finishes through the cycle.
 */
#include "ulvoxen_app/bitchat/runtime/bitchat_persona_scope.h"

#include <exception>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_transport/bitchat/bitchat_persona.h"
#include "ulvox_transport/bitchat/bitchat_persona_cycle.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_discovery_generation.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_discovery_run.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_runtime_host.h"

namespace ulvox::bitchat {

namespace {

QCoro::Task<void> closeBoth(std::shared_ptr<BitchatPrivateGeneration> privateGeneration,
                            std::shared_ptr<BitchatDiscoveryGeneration> network, bool retry) {
    // Both closes start before either is awaited, so they run side by side.
    std::optional<SharedResult<void>> privateClose;
    std::optional<SharedResult<void>> networkClose;
    if (privateGeneration) privateClose = privateGeneration->close(retry);
    if (network) networkClose = network->close(retry);
    // The first failure is kept until both closes have ended, so neither is left running
    // unobserved. If both fail, the private side's error is thrown, as it is awaited first.
    std::exception_ptr failure;
    for (auto* closing : {&privateClose, &networkClose}) {
        if (!*closing) continue;
        try {
            co_await **closing;
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

std::shared_ptr<BitchatPersonaScope> BitchatPersonaScope::create(BitchatRuntimeHost& runtime) {
    std::shared_ptr<BitchatPersonaScope> scope(new BitchatPersonaScope(runtime));
    // The scope owns the cycle, so the cycle's callbacks hold it weakly. The host is a plain
    // pointer and must outlive them.
    const std::weak_ptr<BitchatPersonaScope> weak = scope;
    BitchatRuntimeHost* host = &runtime;
    scope->m_cycle = BitchatPersonaCycle::withFactory(
        [host] { return host->transport().now(); },
        [weak](std::function<bool()> generationCurrent) -> std::shared_ptr<BitchatPersona> {
            const auto self = weak.lock();
            if (!self) throw StateError("Original Bitchat persona scope retired");
            auto persona = BitchatPersona::withKeyFactories(std::move(generationCurrent),
                                                            BitchatPersona::x25519Factory(),
                                                            BitchatPersona::ed25519Factory());
            // Recorded at creation, because maintainSteps() later has only a snapshot and must
            // find the persona it came from.
            self->m_personas.push_back(persona);
            return persona;
        },
        [weak] {
            const auto self = weak.lock();
            return self && self->current();
        },
        [host] { return host->transport().discoveryGeneration(); },
        [weak](std::shared_ptr<BitchatPersonaGeneration> generation) -> QCoro::Task<void> {
            const auto self = weak.lock();
            // With the scope gone there are no entries to drain, so the cycle gets a finished
            // task.
            if (!self) return []() -> QCoro::Task<void> { co_return; }();
            return self->drain(std::move(generation));
        });
    return scope;
}

// m_cycle is still null here; create() sets it before handing the scope out.
BitchatPersonaScope::BitchatPersonaScope(BitchatRuntimeHost& runtime)
    : m_runtime(runtime), m_read(runtime.mode().captureRead()) {}

bool BitchatPersonaScope::current() {
    if (m_retired) return false;
    // The checks below may ask this scope again. Such a nested question counts as no: it retires
    // the scope, and the outer call then sees m_retired and also answers false, even if its own
    // checks held.
    if (m_checking) {
        retire();
        return false;
    }
    m_checking = true;
    bool holds = false;
    try {
        // The last test makes a scope that the runtime has replaced, or not yet taken over, count
        // as not current.
        holds = m_runtime.current() && m_read() && !m_cycle->retired() && m_runtime.scope().get() == this;
    } catch (...) {
        holds = false;
    }
    m_checking = false;
    if (!holds || m_retired) {
        retire();
        return false;
    }
    return true;
}

std::shared_ptr<BitchatPrivateGeneration> BitchatPersonaScope::privateGeneration(
    const std::shared_ptr<BitchatPersonaGeneration>& generation) const {
    for (const auto& [persona, privateGeneration] : m_privateGenerations) {
        if (persona == generation) return privateGeneration;
    }
    return nullptr;
}

std::shared_ptr<BitchatPersona> BitchatPersonaScope::personaOf(
    const std::shared_ptr<const BitchatPersonaSnapshot>& snapshot) const {
    // Needed because a persona without a snapshot returns null too, and would otherwise match a
    // null argument.
    if (!snapshot) return nullptr;
    for (const auto& persona : m_personas) {
        if (persona->snapshot() == snapshot) return persona;
    }
    return nullptr;
}

void BitchatPersonaScope::prunePersonas(const std::shared_ptr<BitchatPersona>& kept) {
    std::erase_if(m_personas, [&kept](const std::shared_ptr<BitchatPersona>& persona) {
        // The kept persona stays even while it has no snapshot.
        return persona != kept && !persona->snapshot();
    });
}

QCoro::Task<void> BitchatPersonaScope::maintain() { return maintainSteps(shared_from_this()); }

QCoro::Task<void> BitchatPersonaScope::maintainSteps(std::shared_ptr<BitchatPersonaScope> self) {
    if (!self->current()) co_return;
    const SharedResult<bool> cycled = self->m_cycle->maintain();
    co_await cycled;
    // The wait may have outlasted the scope, so everything is read again after it.
    if (!self->current()) co_return;
    const auto active = self->m_cycle->active();
    const auto room = self->m_runtime.room();
    if (!active || !room) co_return;
    auto privateGeneration = self->privateGeneration(active);
    if (!privateGeneration) {
        const auto snapshot = active->snapshot();
        if (!snapshot) co_return;
        const auto persona = self->personaOf(snapshot);
        // The factory records the personas it makes, so a miss means broken bookkeeping, not a
        // state to wait for.
        if (!persona) throw StateError(kPersonaMissing);
        const std::weak_ptr<BitchatPersonaScope> weak = self;
        BitchatPrivateContext context;
        context.generation = active;
        context.persona = persona;
        context.snapshot = snapshot;
        // Weak, since the scope holds the private side that receives this context.
        context.scopeCurrent = [weak] {
            const auto scope = weak.lock();
            return scope && scope->current();
        };
        context.runtime = &self->m_runtime;
        privateGeneration = self->m_runtime.privateSide()(std::move(context));
        // Stored under its generation, so the next pass reuses it and does not create a second
        // one.
        self->m_privateGenerations.emplace_back(active, privateGeneration);
    }
    // Runs on every pass, also for an existing side, so that a new room reaches it.
    co_await privateGeneration->bindData(room);
    if (self->current()) co_await privateGeneration->maintain();
}

QCoro::Task<void> BitchatPersonaScope::drain(std::shared_ptr<BitchatPersonaGeneration> generation) {
    const auto self = shared_from_this();
    std::shared_ptr<BitchatDiscoveryGeneration> network;
    const auto run = self->m_runtime.run();
    // A run made for another scope is left alone.
    if (run && run->scope() == self) network = run->generationOf(generation);
    const auto privateGeneration = self->privateGeneration(generation);
    // Both sides are retired before the first wait, so neither goes on working while the other
    // closes.
    if (privateGeneration) privateGeneration->retire();
    if (network) network->retire();
    co_await closeBoth(privateGeneration, network, self->m_retryClose);
    // Reached only if both closes succeeded. After a failure the entries remain, and a repeated
    // drain finds them again.
    if (run && network) run->forget(generation, network);
    std::erase_if(self->m_privateGenerations, [&](const PrivateEntry& entry) {
        return entry.first == generation && entry.second == privateGeneration;
    });
}

QCoro::Task<void> BitchatPersonaScope::closePrivateData(std::shared_ptr<BitchatRoom> room) {
    const auto self = shared_from_this();
    // A copy, because a drain may remove entries during the waits.
    const std::vector<PrivateEntry> entries = self->m_privateGenerations;
    for (const auto& entry : entries) {
        if (entry.second->boundRoom() == room) co_await entry.second->closeData();
    }
}

void BitchatPersonaScope::retireStalePrivateData(const std::shared_ptr<BitchatRoom>& room) {
    const std::vector<PrivateEntry> entries = m_privateGenerations;
    for (const auto& entry : entries) {
        const auto bound = entry.second->boundRoom();
        // A null room retires the data of every bound side. With room A given, a side bound to A
        // keeps its data only while A is current.
        if (bound && (bound != room || !bound->current())) entry.second->retireData();
    }
}

void BitchatPersonaScope::retire() {
    if (m_retired) return;
    // Set first, so a callback that asks current() during the retirements gets false and does not
    // start them again.
    m_retired = true;
    const std::vector<PrivateEntry> entries = m_privateGenerations;
    for (const auto& entry : entries) {
        if (!entry.second->retired()) entry.second->retire();
    }
    m_cycle->retire();
}

SharedResult<void> BitchatPersonaScope::close(bool retry) {
    // Only a retry after a failed close starts over. After a failure close(false) returns the same
    // failed result, while close(true) begins a new attempt.
    if (m_closing && (!retry || !m_closeFailed)) return *m_closing;
    SharedResult<void> result;
    m_closing = result;
    m_closeFailed = false;
    // Read by drain(), which the cycle calls without a retry argument of its own.
    m_retryClose = retry;
    retire();
    SharedResult<void>::fromTask(closeSteps(shared_from_this(), retry, result));
    return result;
}

QCoro::Task<void> BitchatPersonaScope::closeSteps(std::shared_ptr<BitchatPersonaScope> self, bool retry,
                                                  SharedResult<void> result) {
    try {
        const SharedResult<void> closing = retry ? self->m_cycle->retryClose() : self->m_cycle->close();
        co_await closing;
        // Dropped only after the cycle has closed, so a failed close still has them for the next
        // attempt.
        self->m_personas.clear();
        result.complete();
    } catch (...) {
        self->m_closeFailed = true;
        result.fail(std::current_exception());
    }
}

}  // namespace ulvox::bitchat
