/*
 * Captures request scopes from the endpoint and decides whether they still hold. capture records
 * the policy token and band of the moment, and current compares them with fresh readings on each
 * call until one fails. The photo and band accessors go through current, so asking for them can
 * itself retire the scope. Errors thrown by the sources count as a failed check rather than
 * reaching the caller.
 */
#include "ulvoxen_app/transport_service/channels/sociable_endpoint.h"

#include <utility>

#include "ulvox_protocol/errors.h"

namespace ulvox {

bool SociableEndpoint::canSend() const {
    if (closed || !band) return false;
    try {
        return band().has_value();
    } catch (...) {
        return false;
    }
}

std::shared_ptr<SociableRequestScope> SociableEndpoint::capture(std::function<bool()> ownerCurrent, bool wave,
                                                                bool gesture) {
    // 1
    if (wave && !gesture) throw StateError(kWaveGestureRequired);
    // 2: a closed endpoint or an unreadable token gives neither.
    std::shared_ptr<const void> token;
    std::optional<WaveAgeBand> captured;
    if (!closed) {
        bool tokenRead = false;
        try {
            token = policyToken ? policyToken() : nullptr;
            tokenRead = true;
        } catch (...) {
            token = nullptr;
        }
        if (tokenRead) {
            try {
                captured = band ? band() : std::nullopt;
            } catch (...) {
                captured = std::nullopt;
            }
        }
    }
    // 3
    auto scope = std::make_shared<SociableRequestScope>(shared_from_this(), std::move(token), captured, wave, std::move(ownerCurrent));
    // Set here because the constructor has no shared pointer to itself yet. The checks handed out
    // hold this weak pointer: the photo source kept in the scope may contain one, and a strong
    // pointer there would keep the scope alive for good.
    scope->m_self = scope;
    // 4
    if (!wave) return scope;
    // 5
    const auto held = scope->currentBand();
    if (!held) throw StateError(kSociableRequestUnavailable);
    if (photoFor) scope->m_photoSource = photoFor(*held, scope->currentCheck());
    // photoFor runs outside code that may change the token, the band or the owner's state, so the
    // scope is checked once more before it is given out.
    if (!scope->currentBand()) throw StateError(kSociableRequestRetiredDuringCapture);
    return scope;
}

SociableRequestScope::SociableRequestScope(std::shared_ptr<SociableEndpoint> endpoint,
                                           std::shared_ptr<const void> policyToken, std::optional<WaveAgeBand> band,
                                           bool wave, std::function<bool()> ownerCurrent)
    : m_endpoint(std::move(endpoint)),
      m_policyToken(std::move(policyToken)),
      m_band(band),
      m_wave(wave),
      m_ownerCurrent(std::move(ownerCurrent)) {}

bool SociableRequestScope::current() {
    if (m_retired) return false;
    bool holds = false;
    try {
        const SociableEndpoint& endpoint = *m_endpoint;
        // Holding m_policyToken keeps the old object alive, so a new token cannot take its address
        // and pass for it. A null token fails here, which is why a scope captured from a closed
        // endpoint is never current.
        holds = !endpoint.closed && m_policyToken != nullptr && endpoint.policyToken &&
                endpoint.policyToken() == m_policyToken && m_ownerCurrent && m_ownerCurrent() &&
                (endpoint.band ? endpoint.band() : std::nullopt) == m_band;
    } catch (...) {
        holds = false;
    }
    // Makes a failure lasting: if the band changes and a check sees it, changing it back does not
    // revive the scope.
    if (!holds) m_retired = true;
    return holds;
}

std::optional<WaveAgeBand> SociableRequestScope::currentBand() {
    if (!current()) return std::nullopt;
    // May be none even for a current scope: one captured without a band stays current while there
    // is still none.
    return m_band;
}

std::optional<ProfilePhotoSource> SociableRequestScope::photo() {
    if (!m_wave || !current()) return std::nullopt;
    return m_photoSource;
}

std::function<bool()> SociableRequestScope::currentCheck() {
    return [weak = m_self] {
        const auto scope = weak.lock();
        return scope && scope->current();
    };
}

std::function<std::optional<WaveAgeBand>()> SociableRequestScope::bandCheck() {
    return [weak = m_self]() -> std::optional<WaveAgeBand> {
        const auto scope = weak.lock();
        if (!scope) return std::nullopt;
        return scope->currentBand();
    };
}

}  // namespace ulvox
