/*
 * Tracks which search of one contact may run, and hands it out as a lease. The state and its
 * leases share one core: the state owns it, and the leases point back weakly, so a lease outliving
 * its state finds itself lost. Receiving, stopping and asking a lease all run maintenance first,
 * which drops expired refusals and retires a search whose time, permission or access has ended. No
 * timer is involved, so a lapse takes effect at the next such call.
 */
#include "ulvox_protocol/finding/finding_search_state.h"

#include <utility>

#include "ulvox_protocol/errors.h"

namespace ulvox {

namespace detail {

struct FindingSearchCore : std::enable_shared_from_this<FindingSearchCore> {
    ProtocolClockFunction clock;
    std::string grant;
    std::uint32_t revision = 0;
    FindingCheck allowed;
    FindingAccessReader access;
    std::string accessKept;
    // Maps each refused search identifier to the time its refusal ends.
    std::map<std::string, ProtocolTime> retired;
    std::shared_ptr<FindingSearchLease> current;
    bool closed = false;

    // A failing check reads as a refusal.
    bool allows() const {
        try {
            // An empty function also reads as a refusal.
            return allowed && allowed();
        } catch (...) {
            return false;
        }
    }

    bool matches(const FindingControl& control) const {
        return !closed && allows() && control.grant() == grant && control.revision() == revision;
    }

    std::size_t retained() const { return retired.size() + (current ? 1 : 0); }

    void retireLease(const std::shared_ptr<FindingSearchLease>& lease, ProtocolTime at) {
        lease->m_lost = true;
        lease->m_accepted = false;
        retired[lease->m_id] = at + FindingSearchState::kReplayLifetime;
        // Must stay last: callers pass the current member itself as the lease, so resetting it
        // earlier would leave the reference null.
        if (current == lease) current.reset();
    }

    void maintain() {
        if (closed) return;
        const ProtocolTime now = clock();
        std::string stamp;
        bool read = true;
        try {
            stamp = access();
        } catch (...) {
            read = false;
        }
        // An entry ends exactly at its time: one retired at second 10 is refused until second 50
        // and dropped then.
        std::erase_if(retired, [&](const auto& entry) { return entry.second <= now; });
        // A stamp that cannot be read counts as changed access.
        if (current && !(read && stamp == accessKept && allows() && current->m_deadline > now)) {
            // The refusal counts from now, not from the deadline. A search due at second 20 but
            // noticed at 25 is refused until 65.
            retireLease(current, now);
        }
        // Stored only after the comparison above, which would otherwise always find the stamps
        // equal. After a failed read the older stamp stays.
        if (read) accessKept = std::move(stamp);
    }

    std::shared_ptr<FindingSearchLease> newLease(const FindingControl& control, ProtocolTime now) {
        // Uses new because the lease constructor is private and open to this friend, but not to
        // std::make_shared. The weak pointer avoids an ownership cycle, as the core holds the
        // current lease.
        return std::shared_ptr<FindingSearchLease>(
            new FindingSearchLease(control.id(), grant, revision, control.sequence(),
                                   now + FindingSearchLease::kLifetime, weak_from_this()));
    }
};

}  // namespace detail

FindingSearchLease::FindingSearchLease(std::string id, std::string grant, std::uint32_t revision,
                                       std::uint32_t sequence, ProtocolTime deadline,
                                       std::weak_ptr<detail::FindingSearchCore> state)
    : m_id(std::move(id)),
      m_grant(std::move(grant)),
      m_revision(revision),
      m_sequence(sequence),
      m_deadline(deadline),
      m_state(std::move(state)) {}

bool FindingSearchLease::current() {
    if (m_lost) return false;
    const auto state = m_state.lock();
    if (!state) {
        m_lost = true;
        m_accepted = false;
        return false;
    }
    // May retire this very lease and drop the core's reference to it, so the caller must hold its
    // own shared pointer.
    state->maintain();
    const bool holds = !state->closed && state->current.get() == this && state->allows();
    if (!holds) {
        m_lost = true;
        m_accepted = false;
    }
    return holds;
}

std::chrono::microseconds FindingSearchLease::remaining() {
    if (!current()) return std::chrono::microseconds::zero();
    const auto state = m_state.lock();
    const auto left = m_deadline - state->clock();
    // More than a full lifetime left means the clock has gone backwards since the last renewal;
    // that counts as no time.
    if (left <= std::chrono::microseconds::zero() || left > kLifetime) return std::chrono::microseconds::zero();
    return left;
}

FindingSearchState::FindingSearchState(FindingAccessReader access, FindingCheck allowed, std::string grant,
                                       ProtocolClockFunction clock, std::int64_t revision)
    : m_core(std::make_shared<detail::FindingSearchCore>()) {
    FindingControlFields fields;
    fields.state = true;
    // Built only to validate the grant and revision and to obtain the narrowed revision. It must
    // come before the grant is moved below.
    const FindingControl permission(grant, FindingMethod::permission, revision, fields);
    m_core->clock = std::move(clock);
    m_core->grant = std::move(grant);
    m_core->revision = permission.revision();
    m_core->allowed = std::move(allowed);
    m_core->access = std::move(access);
    m_core->accessKept = m_core->access();
}

FindingSearchState::~FindingSearchState() { close(); }

const std::string& FindingSearchState::grant() const { return m_core->grant; }
std::uint32_t FindingSearchState::revision() const { return m_core->revision; }
bool FindingSearchState::closed() const { return m_core->closed; }

std::shared_ptr<FindingSearchLease> FindingSearchState::receive(const FindingControl& search) {
    if (search.method() != FindingMethod::search) throw ArgumentError(kNotAFindingSearch);
    auto& core = *m_core;
    core.maintain();
    if (!core.matches(search)) return nullptr;
    if (core.retired.contains(search.id())) return nullptr;
    const ProtocolTime now = core.clock();
    if (core.current && core.current->id() == search.id()) {
        // A renewal keeps the same lease object, so holders see the new deadline. With sequence 7
        // held, another 7 is refused and 8 renews.
        if (search.sequence() <= core.current->m_sequence) return nullptr;
        core.current->m_sequence = search.sequence();
        core.current->m_deadline = now + FindingSearchLease::kLifetime;
        return core.current;
    }
    // Renewals have returned by now, so a full table blocks only new identifiers. Replacing a
    // search adds one entry: 98 refusals and a running search become 99 and the new one, which is
    // the limit of 100.
    if (core.retained() >= kRetainedLimit) return nullptr;
    if (core.current) core.retireLease(core.current, now);
    core.current = core.newLease(search, now);
    return core.current;
}

bool FindingSearchState::stop(const FindingControl& stop) {
    if (stop.method() != FindingMethod::stop) throw ArgumentError(kNotAFindingStop);
    auto& core = *m_core;
    core.maintain();
    if (!core.matches(stop)) return false;
    if (core.retired.contains(stop.id())) return false;
    const ProtocolTime now = core.clock();
    if (core.current && core.current->id() == stop.id()) {
        if (stop.sequence() <= core.current->m_sequence) return false;
        core.retireLease(core.current, now);
        return true;
    }
    if (core.retained() >= kRetainedLimit) return false;
    // Remembers a stop for an identifier that is not running, so a search arriving after its own
    // stop is refused. The running search is left alone.
    core.retired[stop.id()] = now + kReplayLifetime;
    return true;
}

std::shared_ptr<FindingSearchLease> FindingSearchState::current() {
    m_core->maintain();
    return m_core->current;
}

bool FindingSearchState::retire(const std::shared_ptr<FindingSearchLease>& lease) {
    auto& core = *m_core;
    // Compares the objects, not the identifiers, and runs no maintenance first.
    if (!lease || core.current != lease) return false;
    core.retireLease(lease, core.clock());
    return true;
}

std::size_t FindingSearchState::retainedCount() {
    m_core->maintain();
    return m_core->retained();
}

void FindingSearchState::maintain() { m_core->maintain(); }

void FindingSearchState::close() {
    auto& core = *m_core;
    if (core.closed) return;
    core.closed = true;
    if (core.current) {
        // Work may still hold the lease, so it is marked lost before the core lets go of it.
        core.current->m_lost = true;
        core.current->m_accepted = false;
        core.current.reset();
    }
    // The refusals are no longer needed, since matches() turns down every control once closed.
    core.retired.clear();
}

}  // namespace ulvox
