// BitchatPersonaScope: one uninterrupted period of Bitchat use under one
// account. It owns the rotating persona cycle, the personas the cycle made
// and the private side of each persona generation. The runtime makes one
// when the mode allows reading and a current room exists, and drives
// `maintain` on every pass of its change loop; a discovery run finds the
// private side of each of its generations here.
//
// Retiring the scope retires every private generation and the cycle at
// once, so every gate captured under it turns false.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_runtime_ports.h"

namespace ulvox::bitchat {

class BitchatPersona;
class BitchatPersonaCycle;
class BitchatPersonaGeneration;
class BitchatRuntimeHost;

class BitchatPersonaScope : public std::enable_shared_from_this<BitchatPersonaScope> {
public:
    static constexpr const char* kPersonaMissing = "Original Bitchat persona unavailable";

    static std::shared_ptr<BitchatPersonaScope> create(BitchatRuntimeHost& runtime);
    BitchatPersonaScope(const BitchatPersonaScope&) = delete;
    BitchatPersonaScope& operator=(const BitchatPersonaScope&) = delete;

    // Retires the scope on the first false answer or error.
    bool current();
    QCoro::Task<void> maintain();
    // Closes the private data of every private generation bound to `room`.
    QCoro::Task<void> closePrivateData(std::shared_ptr<BitchatRoom> room);
    // Retires the data of every private generation bound to a room other
    // than `room` (none: every bound one).
    void retireStalePrivateData(const std::shared_ptr<BitchatRoom>& room);
    void retire();
    SharedResult<void> close(bool retry = false);

    const std::shared_ptr<BitchatPersonaCycle>& cycle() const { return m_cycle; }
    std::shared_ptr<BitchatPrivateGeneration> privateGeneration(
        const std::shared_ptr<BitchatPersonaGeneration>& generation) const;
    // The persona the cycle made whose snapshot is `snapshot`.
    std::shared_ptr<BitchatPersona> personaOf(const std::shared_ptr<const BitchatPersonaSnapshot>& snapshot) const;
    // Forgets every other persona whose snapshot is gone.
    void prunePersonas(const std::shared_ptr<BitchatPersona>& kept);
    std::size_t personaCount() const { return m_personas.size(); }
    bool retired() const { return m_retired; }

private:
    using PrivateEntry =
        std::pair<std::shared_ptr<BitchatPersonaGeneration>, std::shared_ptr<BitchatPrivateGeneration>>;

    explicit BitchatPersonaScope(BitchatRuntimeHost& runtime);

    QCoro::Task<void> drain(std::shared_ptr<BitchatPersonaGeneration> generation);
    static QCoro::Task<void> maintainSteps(std::shared_ptr<BitchatPersonaScope> self);
    static QCoro::Task<void> closeSteps(std::shared_ptr<BitchatPersonaScope> self, bool retry,
                                        SharedResult<void> result);

    BitchatRuntimeHost& m_runtime;
    // In insertion order.
    std::vector<PrivateEntry> m_privateGenerations;
    BitchatGate m_read;
    std::vector<std::shared_ptr<BitchatPersona>> m_personas;
    std::shared_ptr<BitchatPersonaCycle> m_cycle;
    bool m_retired = false;
    bool m_checking = false;
    bool m_closeFailed = false;
    bool m_retryClose = false;
    std::optional<SharedResult<void>> m_closing;
};

}  // namespace ulvox::bitchat
