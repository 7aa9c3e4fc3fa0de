/*
 * Answers three questions about an outbox from its own check, the route and the consent, asking
 * afresh each time and turning an exception into false.
 */
#include "ulvoxen_app/bitchat/private/bitchat_outbox_binding.h"

#include <utility>

#include "ulvoxen_app/bitchat/private/bitchat_private_consent.h"

namespace ulvox::bitchat {

BitchatOutboxBinding::BitchatOutboxBinding(std::function<bool()> outboxCurrent, BitchatOutboxRoute route)
    : m_outboxCurrent(std::move(outboxCurrent)), m_route(std::move(route)) {}

bool BitchatOutboxBinding::current() {
    if (m_retired) return false;
    try {
        // m_retired is read again because it may have been set while the checks ran.
        return m_outboxCurrent() && m_route.consent && m_route.consent->current() && !m_retired;
    } catch (...) {
        return false;
    }
}

bool BitchatOutboxBinding::available() {
    try {
        return current() && m_route.routeAvailable && m_route.routeAvailable() && current();
    } catch (...) {
        return false;
    }
}

bool BitchatOutboxBinding::admits() {
    try {
        if (current()) return m_route.consent->state() == BitchatConsentState::accepted && current();
        // When the consent is no longer current, its last decision still admits if it was
        // accepted, provided the outbox's own check holds.
        return !m_retired && m_route.consent && m_outboxCurrent() &&
               m_route.consent->lastDecision() == BitchatConsentState::accepted && !m_retired;
    } catch (...) {
        return false;
    }
}

}  // namespace ulvox::bitchat
