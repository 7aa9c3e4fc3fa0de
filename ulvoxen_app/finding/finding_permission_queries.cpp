/*
 * Runs both directions of the permission exchange as coroutines over maps of queries, sends and
 * pending answers. start() stores a query and pump() hands it to send(), which pumps again when it
 * ends, so a query started meanwhile goes out next; receive() then matches an incoming status to
 * the stored query. On the answering side receive() prepares a status together with a check of the
 * grounds it rests on, and answer() asks that check right before sending. send() and answer() look
 * at m_alive after a suspension, because their owner may be gone by then.
 */
#include "ulvoxen_app/finding/finding_permission_queries.h"

#include <utility>

#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox::finding {

bool FindingPermissionQuery::current() {
    if (m_retired) return false;
    if (!checkHolds(m_check)) m_retired = true;
    return !m_retired;
}

std::optional<FindingControl> FindingPermissionQuery::answer() {
    // Asking for the answer runs the check as well, so an answer already received is withheld once
    // the query has lapsed.
    if (!current()) return std::nullopt;
    return m_answer;
}

FindingPermissionQueries::FindingPermissionQueries(FindingContactDirectory& directory, std::function<bool()> current,
                                                   ProtocolClockFunction clock, FindingErrorReporter& reporter,
                                                   std::function<std::string()> newToken)
    : m_directory(directory),
      m_current(std::move(current)),
      m_clock(std::move(clock)),
      m_reporter(reporter),
      m_newToken(newToken ? std::move(newToken) : std::function<std::string()>(&ulvox::newToken)) {}

FindingPermissionQueries::~FindingPermissionQueries() { *m_alive = false; }

std::shared_ptr<FindingPermissionQuery> FindingPermissionQueries::queryOf(const std::string& peer) const {
    const auto found = m_queries.find(peer);
    return found == m_queries.end() ? nullptr : found->second;
}

void FindingPermissionQueries::refresh() {
    // current() runs the query's check, which looks into m_queries but does not change it, so it
    // may run while entries are being erased. However many queries lapse, changed() is emitted
    // once.
    const auto dropped = std::erase_if(m_queries, [](auto& entry) { return !entry.second->current(); });
    if (dropped > 0) Q_EMIT changed();
}

std::shared_ptr<FindingPermissionQuery> FindingPermissionQueries::start(FindingContactPort port,
                                                                        std::function<bool()> check) {
    // Lapsed queries are dropped first so that they take no room under kLimit.
    refresh();
    if (m_closed || !checkHolds(m_current) || !checkHolds(port.allowed) || !checkHolds(check)) {
        throw FeatureAdmissionCancelled();
    }
    const std::string peer = port.peerId;
    // The limit counts contacts, not queries: one with a query, a send in flight or both counts
    // once. With 999 queries and one send left over for a contact without a query the count is
    // 1000, and a new contact is refused.
    if (!m_queries.contains(peer) && !m_sends.contains(peer)) {
        std::size_t contacts = m_queries.size();
        for (const auto& entry : m_sends) contacts += m_queries.contains(entry.first) ? 0 : 1;
        if (contacts >= kLimit) throw StateError(kFindingQueriesFull);
    }
    // A send in flight for the earlier query learns of this through the check it was given.
    if (const auto earlier = queryOf(peer)) earlier->m_retired = true;
    const ProtocolTime started = m_clock();
    const FindingAccessRevision access = m_directory.accessRevision(peer);
    FindingControl control(m_newToken(), FindingMethod::query, 0);
    // Built with an empty check, which checkHolds reads as a refusal, so current() must not be
    // asked before m_check is set below. The check holds its own query weakly, since a shared
    // pointer would keep the query alive through itself.
    auto query = std::shared_ptr<FindingPermissionQuery>(new FindingPermissionQuery(port, std::move(control), {}));
    std::weak_ptr<bool> alive = m_alive;
    std::weak_ptr<FindingPermissionQuery> self = query;
    query->m_check = [this, alive, self, peer, check, allowed = port.allowed, started, access] {
        // The test of alive comes first because the others read members of the owner, and a caller
        // may keep the query longer than the owner lives.
        if (alive.expired() || m_closed || !checkHolds(m_current) || !checkHolds(check) || !checkHolds(allowed)) {
            return false;
        }
        const auto held = m_queries.find(peer);
        if (held == m_queries.end() || held->second != self.lock()) return false;
        if (m_directory.accessRevision(peer) != access) return false;
        const auto age = m_clock() - started;
        // A clock that went backwards ends the query too: an age of 19.9 s passes, while 20 s or
        // -1 s does not.
        return age >= std::chrono::microseconds::zero() && age < FindingPermissionQuery::kLifetime;
    };
    // Stored before pump(), which finds the query through this map and asks current(); the check
    // refuses a query that is not the stored one.
    m_queries[peer] = query;
    pump(peer);
    Q_EMIT changed();
    return query;
}

void FindingPermissionQueries::pump(const std::string& peer) {
    // While a send for the contact is in flight nothing starts here. If B and then C are started
    // during the send of A, only C follows, since starting C retired B.
    if (m_closed || m_sends.contains(peer)) return;
    const auto query = queryOf(peer);
    if (!query || query->m_sent || !query->current()) return;
    query->m_sent = true;
    const std::uint64_t number = ++m_sendNumber;
    m_sends[peer] = number;
    m_work.start([this, peer, query, number] { return send(peer, query, number); }, "finding query send");
}

QCoro::Task<void> FindingPermissionQueries::send(std::string peer, std::shared_ptr<FindingPermissionQuery> query,
                                                 std::uint64_t number) {
    const std::weak_ptr<bool> alive = m_alive;
    // The yield lets start() signal the change and return the query before the port is called.
    co_await yieldToEventLoop();
    // The owner is gone when it was destroyed without closing first.
    if (alive.expired()) co_return;
    try {
        std::function<bool()> current = [query] { return query->current(); };
        co_await query->m_port.send(query->m_control, std::move(current));
    } catch (...) {
        // A failed send ends the query only while no answer has come; an answer already received
        // stays usable. The error is reported either way.
        if (query->current() && !query->m_answer) {
            query->m_retired = true;
            Q_EMIT changed();
        }
        // The owner may have gone during the send, or in code that changed() called.
        if (alive.expired()) co_return;
        m_reporter.report(std::current_exception());
    }
    if (alive.expired()) co_return;
    if (const auto found = m_sends.find(peer); found != m_sends.end() && found->second == number) {
        m_sends.erase(found);
    }
    pump(peer);
}

bool FindingPermissionQueries::receive(const FindingContactPort& port, const FindingControl& status) {
    if (status.method() != FindingMethod::status) throw ArgumentError(kNotAFindingStatus);
    const auto query = queryOf(port.peerId);
    if (!query) return false;
    // A status under another fingerprint or identifier is passed over without ending the query, so
    // the right answer can still arrive.
    if (!query->current() || !checkHolds(port.allowed) || query->m_port.fingerprint != port.fingerprint ||
        status.id() != query->m_control.id()) {
        return false;
    }
    if (!query->m_answer) {
        query->m_answer = status;
        Q_EMIT changed();
        return true;
    }
    const auto& kept = *query->m_answer;
    // The identifier was compared above and is left out here. A repetition returns true without
    // emitting changed().
    if (kept.state() == status.state() && kept.grant() == status.grant() && kept.challenge() == status.challenge() &&
        kept.beaconName() == status.beaconName() && kept.revision() == status.revision()) {
        return true;
    }
    query->m_retired = true;
    Q_EMIT changed();
    return false;
}

QCoro::Task<void> FindingPermissionQueries::close() {
    // Set first, so that a send ending during the wait does not pump another query.
    m_closed = true;
    for (auto& entry : m_queries) entry.second->m_retired = true;
    co_await m_work.close();
}

FindingPermissionResponder::FindingPermissionResponder(FindingBeaconNameProvider* names,
                                                       FindingChallengeProvider* challenges,
                                                       ProtocolClockFunction clock, FindingErrorReporter& reporter,
                                                       FindingPermissionRepository& repository)
    : m_names(names),
      m_challenges(challenges),
      m_clock(std::move(clock)),
      m_reporter(reporter),
      m_repository(repository) {}

FindingPermissionResponder::~FindingPermissionResponder() { *m_alive = false; }

std::optional<std::string> FindingPermissionResponder::nameFor(const FindingContactPort& port,
                                                               const LocalFindingPermission& permission) {
    // The provider's name goes before the one in the permission, which serves when there is no
    // provider or it gives none.
    std::optional<std::string> name = m_names ? m_names->beaconName(port) : std::nullopt;
    return name ? name : permission.control().beaconName();
}

void FindingPermissionResponder::release(const Key& key) {
    // A second release of a key changes nothing, so the contact's count cannot fall below zero.
    if (m_pending.erase(key) == 0) return;
    const auto& peer = std::get<0>(key);
    if (--m_perContact[peer] == 0) m_perContact.erase(peer);
}

QCoro::Task<void> FindingPermissionResponder::receive(FindingContactPort port, FindingControl query) {
    if (query.method() != FindingMethod::query) throw ArgumentError(kNotAFindingQuery);
    if (m_closed || !checkHolds(port.allowed)) throw FeatureAdmissionCancelled();
    Key key{port.peerId, port.fingerprint, query.id()};
    // A repetition of a query still being answered is answered once.
    if (m_pending.contains(key)) co_return;
    if (m_pending.size() >= kLimit || m_perContact[port.peerId] >= kPerContactLimit) {
        // Reading the count with [] creates an entry of 0 for a contact with nothing pending, for
        // instance when other contacts fill the overall limit; it is taken out again before the
        // refusal.
        if (m_perContact[port.peerId] == 0) m_perContact.erase(port.peerId);
        throw StateError(kFindingResponsesFull);
    }
    // The key is taken before the first suspension, so a repetition that arrives while the
    // repository loads finds it.
    m_pending[key] = 0;
    ++m_perContact[port.peerId];
    const ProtocolTime receipt = m_clock();
    // The 20 seconds run from the receipt, so time spent waiting for the repository counts too.
    const auto responseCurrent = [this, receipt, allowed = port.allowed] {
        return !m_closed && m_repository.available() && checkHolds(allowed) &&
               m_clock() - receipt < kLifetime;
    };
    std::function<bool()> sendingCheck;
    std::optional<FindingControl> status;
    try {
        co_await m_repository.ready();
        if (!responseCurrent()) throw FeatureAdmissionCancelled();
        // The object held now, whatever its fingerprint: the send compares it.
        const FindingPermission held = m_repository.permissionOf(port.peerId);
        const FindingPermission permission = held && held->fingerprint() == port.fingerprint ? held : nullptr;
        const bool granted = permission && m_repository.allows(port.peerId, port.fingerprint);
        const std::optional<std::string> name = granted ? nameFor(port, *permission) : std::nullopt;
        const std::optional<std::string> challenge =
            granted && m_challenges ? m_challenges->challenge(port, query, *permission) : std::nullopt;
        FindingControlFields fields;
        // A withdrawn permission still gives its grant and revision, with state false. Without a
        // permission for this fingerprint the status has no grant and revision 0.
        if (permission) fields.grant = permission->grant();
        fields.state = granted;
        fields.beaconName = name;
        fields.challenge = challenge;
        status.emplace(query.id(), FindingMethod::status, permission ? permission->revision() : 0, fields);
        sendingCheck = [this, responseCurrent, port, held, permission, granted, name] {
            try {
                // Compares objects, not contents: the repository puts a new object in place when a
                // permission changes, so a withdrawal between preparing and sending stops the
                // answer. A granting answer also lapses when the name it carries has changed.
                if (!responseCurrent() || m_repository.permissionOf(port.peerId) != held) return false;
                return !granted ||
                       (m_repository.allows(port.peerId, port.fingerprint) && nameFor(port, *permission) == name);
            } catch (...) {
                return false;
            }
        };
    } catch (...) {
        // answer() will not run to free the key, and a key left behind would make later
        // repetitions of the query go unanswered.
        release(key);
        throw;
    }
    if (!m_work.start([this, key, port, status = *status, sendingCheck] { return answer(key, port, status, sendingCheck); },
                      "finding permission answer")) {
        release(key);
    }
}

QCoro::Task<void> FindingPermissionResponder::answer(Key key, FindingContactPort port, FindingControl status,
                                                     std::function<bool()> sendingCheck) {
    const std::weak_ptr<bool> alive = m_alive;
    co_await yieldToEventLoop();
    if (alive.expired()) co_return;
    try {
        // A lapsed answer is dropped without an error report, and its key is still released below.
        if (sendingCheck()) co_await port.send(status, sendingCheck);
    } catch (...) {
        if (alive.expired()) co_return;
        m_reporter.report(std::current_exception());
    }
    if (alive.expired()) co_return;
    release(key);
}

QCoro::Task<void> FindingPermissionResponder::close() {
    // The sending check reads this flag, so answers not yet sent lapse instead of going out during
    // the wait.
    m_closed = true;
    co_await m_work.close();
}

}  // namespace ulvox::finding
