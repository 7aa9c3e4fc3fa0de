/*
 * Files each issued ticket twice, in m_tickets by token and in m_issued by request, and decides
 * which of them a scope may use. claim() marks one ticket as held by its scope and records its
 * serial; retire() takes a ticket out again. Serials come from one growing counter, so comparing
 * two tells which ticket is newer. maintain() sweeps by the clock and runs inside issue(),
 * canClaim() and retire().
 */
#include "ulvox_protocol/finding/finding_search_tickets.h"

#include <algorithm>
#include <set>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/finding/finding_control.h"
#include "ulvox_protocol/tokens.h"

namespace ulvox {

FindingSearchTickets::FindingSearchTickets(ProtocolClockFunction clock, std::function<std::string()> newToken)
    : m_clock(std::move(clock)), m_newToken(newToken ? std::move(newToken) : std::function<std::string()>(&ulvox::newToken)) {}

void FindingSearchTickets::maintain() {
    const ProtocolTime now = m_clock();
    std::erase_if(m_issued, [&](const auto& entry) { return entry.second.expires <= now; });
    // Claimed tickets outlast their expiry; they leave by retire(), by a newer claim or by
    // close().
    std::erase_if(m_tickets, [&](const auto& entry) { return !entry.second.claimed && entry.second.expires <= now; });
    if (m_claimedSerial.empty()) return;
    // A claimed serial is kept while its scope has any ticket in the book, claimed or not. With
    // none left there is no older ticket to refuse.
    std::set<FindingSearchScope> holding;
    for (const auto& entry : m_tickets) holding.insert(entry.second.scope);
    std::erase_if(m_claimedSerial, [&](const auto& entry) { return !holding.contains(entry.first); });
}

std::string FindingSearchTickets::issue(const FindingSearchScope& scope, const std::string& fingerprint,
                                        const std::string& queryId) {
    if (m_closed) throw StateError(kFindingTicketsClosed);
    // Built for its exceptions: a queryId that a query control cannot carry throws before anything
    // changes.
    const FindingControl check(queryId, FindingMethod::query, 0);
    maintain();
    Request request{scope, queryId};
    if (const auto found = m_issued.find(request); found != m_issued.end()) return found->second.token;
    // Both maps are counted because they shrink differently: a claimed ticket stays in m_tickets
    // after its request lapses, and a retired one stays in m_issued until its 20 seconds are over.
    const auto sameKey = [&](const auto& entry) { return entry.second.key == fingerprint; };
    const auto ticketsOfKey = static_cast<std::size_t>(std::count_if(m_tickets.begin(), m_tickets.end(), sameKey));
    const auto issuesOfKey = static_cast<std::size_t>(std::count_if(m_issued.begin(), m_issued.end(), sameKey));
    if (m_tickets.size() >= kTicketLimit || m_issued.size() >= kTicketLimit || ticketsOfKey >= kPerContactLimit ||
        issuesOfKey >= kPerContactLimit) {
        throw StateError(kFindingTicketsFull);
    }
    ++m_serial;
    Ticket ticket{m_newToken(), scope, fingerprint, m_serial, m_clock() + kLifetime, false};
    m_tickets[ticket.token] = ticket;
    m_issued.emplace(std::move(request), ticket);
    return ticket.token;
}

bool FindingSearchTickets::canClaim(const FindingSearchScope& scope, const std::string& token) {
    if (m_closed) return false;
    maintain();
    const auto found = m_tickets.find(token);
    if (found == m_tickets.end() || found->second.scope != scope) return false;
    if (found->second.claimed) {
        const auto held = m_claimed.find(scope);
        return held != m_claimed.end() && held->second == token;
    }
    const auto last = m_claimedSerial.find(scope);
    // With serial 7 claimed, ticket 5 is refused and ticket 9 accepted. The first serial is 1, so
    // 0 stands for no claim.
    return found->second.serial > (last == m_claimedSerial.end() ? 0 : last->second);
}

bool FindingSearchTickets::claim(const FindingSearchScope& scope, const std::string& token) {
    if (!canClaim(scope, token)) return false;
    auto& ticket = m_tickets.at(token);
    if (ticket.claimed) return true;
    if (const auto held = m_claimed.find(scope); held != m_claimed.end()) m_tickets.erase(held->second);
    auto& claimed = m_tickets.at(token);
    claimed.claimed = true;
    m_claimedSerial[scope] = claimed.serial;
    m_claimed[scope] = token;
    return true;
}

void FindingSearchTickets::retire(const FindingSearchScope& scope, const std::string& token) {
    const auto found = m_tickets.find(token);
    if (found == m_tickets.end() || found->second.scope != scope) return;
    m_tickets.erase(found);
    // m_claimedSerial keeps its entry, so older tickets of this scope stay refused after the held
    // one is gone.
    if (const auto held = m_claimed.find(scope); held != m_claimed.end() && held->second == token) {
        m_claimed.erase(held);
    }
    maintain();
}

void FindingSearchTickets::close() {
    m_closed = true;
    m_tickets.clear();
    m_issued.clear();
    m_claimedSerial.clear();
    m_claimed.clear();
}

std::uint64_t FindingSearchTickets::serialOf(const std::string& token) const {
    const auto found = m_tickets.find(token);
    return found == m_tickets.end() ? 0 : found->second.serial;
}

}  // namespace ulvox
