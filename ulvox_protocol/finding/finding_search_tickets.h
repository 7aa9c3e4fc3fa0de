// The target's book of search tickets. A contact that asks for its
// permission status while it may search gets a fresh ticket as the answer's
// challenge and must use it as the identifier of its search; the book lets
// each requester claim one ticket when its first search arrives, never lets
// it go back to a ticket older than one it claimed, and forgets unclaimed
// tickets 20 seconds after their issue.
//
// A requester is its search scope: contact, fingerprint, the permission's
// grant and revision and the contact's access stamp. A change of any of them
// makes earlier tickets unusable.
//
// Serials are a 64-bit counter: at one ticket a microsecond it would take
// over half a million years to wrap, so it is treated as unbounded.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "ulvox_protocol/protocol_clock.h"

namespace ulvox {

inline constexpr const char* kFindingTicketsClosed = "Finding tickets closed";
inline constexpr const char* kFindingTicketsFull = "Finding tickets full";

struct FindingSearchScope {
    std::string peer;
    std::string fingerprint;
    std::string grant;
    std::uint32_t revision = 0;
    // The contact's access stamp when the scope was taken.
    std::string access;

    auto operator<=>(const FindingSearchScope&) const = default;
};

class FindingSearchTickets {
public:
    static constexpr std::size_t kTicketLimit = 1000;
    static constexpr std::size_t kPerContactLimit = 100;
    static constexpr std::chrono::seconds kLifetime{20};

    // `newToken` makes the tickets' tokens (18 secure random bytes as
    // base64url); the default is the protocol's own.
    explicit FindingSearchTickets(ProtocolClockFunction clock, std::function<std::string()> newToken = {});

    // The token of the ticket issued for (scope, queryId), a new one when
    // none lives. StateError kFindingTicketsClosed, kFindingTicketsFull; the
    // format errors of a query control that cannot carry queryId.
    std::string issue(const FindingSearchScope& scope, const std::string& fingerprint, const std::string& queryId);
    bool canClaim(const FindingSearchScope& scope, const std::string& token);
    // Whether the scope now holds the ticket.
    bool claim(const FindingSearchScope& scope, const std::string& token);
    void retire(const FindingSearchScope& scope, const std::string& token);
    void maintain();
    void close();
    bool closed() const { return m_closed; }

    std::size_t ticketCount() const { return m_tickets.size(); }
    std::size_t issueCount() const { return m_issued.size(); }
    // The serial of a live ticket; zero when none has this token.
    std::uint64_t serialOf(const std::string& token) const;

private:
    struct Ticket {
        std::string token;
        FindingSearchScope scope;
        std::string key;
        std::uint64_t serial = 0;
        ProtocolTime expires;
        bool claimed = false;
    };
    using Request = std::pair<FindingSearchScope, std::string>;

    ProtocolClockFunction m_clock;
    std::function<std::string()> m_newToken;
    std::map<std::string, Ticket> m_tickets;
    std::map<Request, Ticket> m_issued;
    std::map<FindingSearchScope, std::uint64_t> m_claimedSerial;
    std::map<FindingSearchScope, std::string> m_claimed;
    std::uint64_t m_serial = 0;
    bool m_closed = false;
};

}  // namespace ulvox
