// The target's view of one contact's searches under one permission (its
// grant and revision): at most one search runs at a time, a renewal must
// carry a higher sequence, a stopped or replaced search identifier stays
// refused for 40 seconds, and the running search lapses 20 seconds after
// its last renewal or as soon as the permission or the contact's access
// changes. The running search is held as a FindingSearchLease, which the
// work that serves it asks before every step.
//
// The contact's access is read as an opaque stamp that changes whenever the
// access may have changed; it is compared by equality only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "ulvox_protocol/finding/finding_control.h"
#include "ulvox_protocol/protocol_clock.h"

namespace ulvox {

inline constexpr const char* kNotAFindingSearch = "Not a finding search";
inline constexpr const char* kNotAFindingStop = "Not a finding stop";

using FindingAccessReader = std::function<std::string()>;
using FindingCheck = std::function<bool()>;

namespace detail {
struct FindingSearchCore;
}

class FindingSearchLease {
public:
    static constexpr std::chrono::seconds kLifetime{20};

    const std::string& id() const { return m_id; }
    const std::string& grant() const { return m_grant; }
    std::uint32_t revision() const { return m_revision; }
    std::uint32_t sequence() const { return m_sequence; }
    ProtocolTime deadline() const { return m_deadline; }
    bool accepted() const { return m_accepted; }
    // The search receiver marks the lease once the native search runs for
    // its sequence; retirement clears it again.
    void setAccepted(bool accepted) { m_accepted = accepted && !m_lost; }

    // Latches false once the lease is no longer its state's current one
    // or the permission no longer allows.
    bool current();
    // The time left until the deadline while current, when it is above zero
    // and at most 20 seconds; zero otherwise.
    std::chrono::microseconds remaining();

private:
    friend struct detail::FindingSearchCore;
    friend class FindingSearchState;

    FindingSearchLease(std::string id, std::string grant, std::uint32_t revision, std::uint32_t sequence,
                       ProtocolTime deadline, std::weak_ptr<detail::FindingSearchCore> state);

    std::string m_id;
    std::string m_grant;
    std::uint32_t m_revision = 0;
    std::uint32_t m_sequence = 0;
    ProtocolTime m_deadline;
    bool m_accepted = false;
    bool m_lost = false;
    std::weak_ptr<detail::FindingSearchCore> m_state;
};

class FindingSearchState {
public:
    static constexpr std::chrono::seconds kReplayLifetime{40};
    static constexpr std::size_t kRetainedLimit = 100;

    // Reads the access stamp at once. The format errors of FindingControl
    // when no permission control with this grant and revision can exist.
    FindingSearchState(FindingAccessReader access, FindingCheck allowed, std::string grant, ProtocolClockFunction clock,
                       std::int64_t revision);
    ~FindingSearchState();
    FindingSearchState(const FindingSearchState&) = delete;
    FindingSearchState& operator=(const FindingSearchState&) = delete;

    const std::string& grant() const;
    std::uint32_t revision() const;

    // The lease the search gets, or none. ArgumentError kNotAFindingSearch
    // for another method.
    std::shared_ptr<FindingSearchLease> receive(const FindingControl& search);
    // Whether the stop was taken into account. ArgumentError
    // kNotAFindingStop for another method.
    bool stop(const FindingControl& stop);
    // Maintains, then gives the running search's lease.
    std::shared_ptr<FindingSearchLease> current();
    // Whether the lease was the current one (and is now retired).
    bool retire(const std::shared_ptr<FindingSearchLease>& lease);
    // Maintains, then counts the refused identifiers and the running search.
    std::size_t retainedCount();
    void maintain();
    void close();
    bool closed() const;

private:
    std::shared_ptr<detail::FindingSearchCore> m_core;
};

}  // namespace ulvox
