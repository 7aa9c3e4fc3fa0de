/*
 * Answers a contact's search, stop and probe controls on the searched side. receive() checks the
 * control against the stored permission and a ticket that challenge() handed out earlier, lets the
 * peer's state turn it into a lease, and binds the lease to a native resource in an Operation.
 * queue() and pump() then prepare and renew that resource and send the acceptance, while retire()
 * undoes it all. Everything asynchronous runs through track(), whose counter together with
 * m_receiving tells retryCleanup() when the receiver is idle. Coroutines hold a weak copy of
 * m_alive and must test it after a suspension before they touch the receiver.
 */
#include "ulvoxen_app/finding/search/finding_search_receiver.h"

#include <algorithm>
#include <utility>

#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_self_test_policy.h"
#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/finding/native/finding_native_lease.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox::finding {

// One contact's search state under one exact permission. Operations share ownership, so a Peer
// replaced or dropped from m_peers lives on until its last operation lets go; comparing Peer
// pointers therefore tells an operation of the current permission from one of an earlier
// permission.
struct FindingSearchReceiver::Peer {
    FindingPermission permission;
    FindingContactPort port;
    std::unique_ptr<FindingSearchState> state;
};

// One admitted search, from the native reservation until the native close is confirmed. It stays
// in m_held for that whole span and counts against the limits, even after its work has been
// retired.
struct FindingSearchReceiver::Operation {
    std::string peerId;
    std::shared_ptr<Peer> peer;
    std::shared_ptr<FindingSearchWork> work;
    std::shared_ptr<FindingSearchLease> lease;
    std::shared_ptr<FindingSearchNative> native;
    // The scope as it stood at admission. Retirement hands back the ticket under this same scope,
    // even if the contact's access revision has moved on since.
    FindingSearchScope scope;
    std::shared_ptr<FindingSeekerRadio> role;
    // Set by the first retire() call and returned to later callers. retryCleanup() clears it so
    // that a failed release can be attempted again.
    std::optional<SharedResult<void>> retirement;
    // True while a pump task exists for this operation, so that two pumps do not renew the same
    // native resource at once.
    bool pumping = false;
    bool prepared = false;
    // Another round is wanted. queue() sets it even while a pump runs; the pump clears it at the
    // start of a round and looks at it again at the end.
    bool requested = false;
};

namespace {

// The presence of `state` picks the method: true or false gives a searchAck, no value gives a
// probeReply, which may carry the challenge back.
FindingControl searchAnswer(const std::string& id, const std::string& grant, std::uint32_t revision,
                        std::uint32_t sequence, std::optional<bool> state, std::optional<std::string> challenge) {
    FindingControlFields fields;
    fields.sequence = sequence;
    fields.grant = grant;
    fields.state = state;
    fields.challenge = std::move(challenge);
    return FindingControl(id, state ? FindingMethod::searchAck : FindingMethod::probeReply, revision, fields);
}

bool receiverHolds(const std::function<bool()>& check) { return checkHolds(check); }

}  // namespace

FindingSearchReceiver::FindingSearchReceiver(FindingSearchReceiverPorts& ports, FindingPermissionRepository& repository,
                                             ProtocolClockFunction clock, FindingErrorReporter& reporter,
                                             std::function<std::string()> newToken)
    : m_ports(ports),
      m_repository(repository),
      m_clock(std::move(clock)),
      m_reporter(reporter),
      m_newToken(std::move(newToken)),
      m_tickets(m_clock, m_newToken) {
    if (!receiverHolds([this] { return m_ports.ownershipHeld(); })) throw StateError(kFindingSearchProfileUnavailable);
}

// Dropping m_alive is what tells suspended coroutines and stored callbacks that `this` is gone;
// they hold weak copies and leave without touching members.
FindingSearchReceiver::~FindingSearchReceiver() {
    m_closed = true;
    m_alive.reset();
}

void FindingSearchReceiver::report(std::exception_ptr error) noexcept {
    try {
        m_reporter.report(std::move(error));
    } catch (...) {
    }
}

// A failed reading must not pass for an unchanged revision. The counter grows with each failure,
// so two failures in a row give stamps ending in 1 and 2, and scopes built from them differ.
std::string FindingSearchReceiver::accessStamp(const std::string& peer) {
    try {
        return findingAccessStamp(m_ports.accessRevision(peer));
    } catch (...) {
        // Equal to nothing, not even to another failed reading.
        return std::string("\x01unreadable:") + std::to_string(++m_denials);
    }
}

FindingSearchScope FindingSearchReceiver::scopeOf(const std::string& peer, const LocalFindingPermission& permission) {
    return FindingSearchScope{peer, permission.fingerprint(), permission.grant(), permission.revision(),
                              accessStamp(peer)};
}

// Asked anew whenever a search state or work checks its authority, so a permission withdrawn or
// replaced in the repository takes effect without a notification. Any exception counts as a
// refusal.
bool FindingSearchReceiver::peerAllowed(const std::weak_ptr<Peer>& weak) {
    try {
        const auto peer = weak.lock();
        if (!peer || m_closed || !m_ports.ownershipHeld() || !m_ports.canSearch() || !checkHolds(peer->port.allowed)) {
            return false;
        }
        const auto& id = peer->permission->peer();
        (void)m_ports.accessRevision(id);
        if (!m_repository.allows(id, peer->permission->fingerprint())) return false;
        // The fingerprint may stay the same while the grant is renewed, so grant and revision are
        // compared too. A Peer made under revision 3 is refused once the repository holds revision
        // 4.
        const auto record = m_repository.permissionOf(id);
        return record && record->grant() == peer->permission->grant() &&
               record->revision() == peer->permission->revision();
    } catch (...) {
        return false;
    }
}

// Covers the receiver, the work and the native resource, but not the lease. Callers that need an
// accepted, unexpired search must also ask the lease for current() and accepted().
bool FindingSearchReceiver::live(const Operation& operation) {
    try {
        return !m_closed && m_ports.ownershipHeld() && operation.work->current() && operation.native &&
               operation.native->current();
    } catch (...) {
        return false;
    }
}

std::size_t FindingSearchReceiver::retainedSearchers() {
    std::size_t count = 0;
    for (const auto& entry : m_peers) count += entry.second->state->retainedCount();
    return count;
}

std::size_t FindingSearchReceiver::heldFor(const std::string& peer) const {
    return static_cast<std::size_t>(
        std::count_if(m_held.begin(), m_held.end(), [&](const auto& operation) { return operation->peerId == peer; }));
}

// Reuses the peer's state while fingerprint, grant and revision all match, and then takes over the
// newer port, so later answers go out on the latest contact. Any difference closes the old state
// and puts a new Peer in its place.
std::shared_ptr<FindingSearchReceiver::Peer> FindingSearchReceiver::takePeer(const FindingContactPort& port,
                                                                             const FindingPermission& permission) {
    const auto found = m_peers.find(port.peerId);
    if (found != m_peers.end()) {
        const auto& held = *found->second->permission;
        if (held.fingerprint() == permission->fingerprint() && held.grant() == permission->grant() &&
            held.revision() == permission->revision()) {
            found->second->state->maintain();
            found->second->port = port;
            return found->second;
        }
        found->second->state->close();
    }
    auto peer = std::make_shared<Peer>();
    peer->permission = permission;
    peer->port = port;
    std::weak_ptr<bool> alive = m_alive;
    // The Peer owns the state and the state owns these callbacks, so a strong pointer here would
    // form a cycle and keep the Peer alive for good.
    std::weak_ptr<Peer> weak = peer;
    const std::string id = port.peerId;
    peer->state = std::make_unique<FindingSearchState>(
        [this, alive, id] { return alive.expired() ? std::string("\x01gone") : accessStamp(id); },
        [this, alive, weak] { return !alive.expired() && peerAllowed(weak); }, permission->grant(), m_clock,
        permission->revision());
    m_peers[id] = peer;
    return peer;
}

// Handles the three requests of a searcher. A wrong method, a closed receiver or a full limit
// throws; a request that does not fit the stored permission or ticket gets a negative answer if it
// is a search and silence otherwise.
QCoro::Task<void> FindingSearchReceiver::receive(FindingContactPort port, FindingControl control) {
    const auto method = control.method();
    if (method != FindingMethod::search && method != FindingMethod::stop && method != FindingMethod::probe) {
        throw ArgumentError(kNotAFindingSearchRequest);
    }
    if (m_closed || !receiverHolds([this] { return m_ports.ownershipHeld(); }) || !checkHolds(port.allowed)) {
        throw FeatureAdmissionCancelled();
    }
    const std::string peerId = port.peerId;
    // A stop acts on held operations before the limits and before the repository is awaited, so a
    // busy receiver cannot delay it. It must be newer than the lease: with the lease at sequence
    // 5, a stop at 6 ends the search and one at 5 is ignored here.
    if (method == FindingMethod::stop) {
        for (const auto& operation : std::vector(m_held)) {
            const auto& permission = operation->work->permission().permission();
            if (permission.peer() == peerId && permission.fingerprint() == port.fingerprint &&
                control.grant() == std::optional<std::string>(permission.grant()) &&
                permission.revision() == control.revision() && operation->lease->id() == control.id() &&
                operation->lease->sequence() < control.sequence()) {
                retireTracked(operation);
            }
        }
    }
    if (m_receiving >= kLimit || m_receivingPer[peerId] >= kPerContactLimit) {
        throw StateError(kFindingSearchAdmissionsFull);
    }
    ++m_receiving;
    ++m_receivingPer[peerId];
    // Gives the admission back on every way out, including exceptions and early returns. The weak
    // pointer covers a coroutine that outlives the receiver.
    struct Counted {
        std::weak_ptr<bool> alive;
        FindingSearchReceiver* self;
        std::string peer;
        ~Counted() {
            if (alive.expired()) return;
            --self->m_receiving;
            if (--self->m_receivingPer[peer] == 0) self->m_receivingPer.erase(peer);
            self->busyEnded();
        }
    } counted{m_alive, this, peerId};
    const std::weak_ptr<bool> alive = m_alive;

    co_await m_repository.ready();
    if (alive.expired()) co_return;
    // Closing or a withdrawn contact may have happened during the wait, so both are checked again.
    if (m_closed || !checkHolds(port.allowed)) throw FeatureAdmissionCancelled();

    const auto permission = m_repository.permissionOf(peerId);
    if (!permission || permission->fingerprint() != port.fingerprint ||
        control.grant() != std::optional<std::string>(permission->grant()) ||
        permission->revision() != control.revision()) {
        if (method == FindingMethod::search) reply(port, control, false, {});
        co_return;
    }
    // Ended operations and empty peers are cleared first, so they do not take up the room that the
    // next check measures. A contact that already has a Peer passes even when the table is full.
    maintain();
    if (!m_peers.contains(peerId) && m_peers.size() >= kLimit) throw StateError(kFindingSearchPeersFull);

    if (method == FindingMethod::probe) {
        const auto found = m_peers.find(peerId);
        if (found == m_peers.end()) co_return;
        const auto& held = *found->second->permission;
        if (held.grant() != permission->grant() || held.revision() != permission->revision() ||
            held.fingerprint() != permission->fingerprint()) {
            co_return;
        }
        // A probe must name the running search exactly, with the same id and the same sequence,
        // and that search must already be accepted. A probe for sequence 4 gets no answer once the
        // lease has moved to 5.
        std::shared_ptr<Operation> match;
        for (const auto& operation : m_held) {
            if (operation->peer == found->second && live(*operation) && operation->lease->id() == control.id() &&
                operation->lease->sequence() == control.sequence() && operation->lease->current() &&
                operation->lease->accepted()) {
                match = operation;
                break;
            }
        }
        // The probe must have arrived over Bluetooth on a link that is still current; over another
        // medium it is dropped without an answer.
        if (!match || !port.ingress || port.ingress->medium != MeshLinkMedium::bluetooth ||
            !checkHolds(port.ingress->current)) {
            co_return;
        }
        std::weak_ptr<Operation> weak = match;
        const auto sequence = control.sequence();
        // No state makes this a probeReply that echoes the probe's challenge. The condition is
        // evaluated again before sending, so a renewal or retirement in between suppresses the
        // answer.
        reply(port, control, std::nullopt, [this, alive, weak, sequence] {
            const auto operation = weak.lock();
            return !alive.expired() && operation && live(*operation) && operation->lease->current() &&
                   operation->lease->accepted() && operation->lease->sequence() == sequence;
        });
        co_return;
    }

    // Built from the same five values as in challenge(), so a change of grant, revision or access
    // since the ticket was issued yields a different scope. The check precedes takePeer() so that
    // a request without a usable ticket creates no peer state.
    const auto scope = scopeOf(peerId, *permission);
    if (!m_tickets.canClaim(scope, control.id())) {
        if (method == FindingMethod::search) reply(port, control, false, {});
        co_return;
    }
    const auto peer = takePeer(port, permission);

    if (method == FindingMethod::stop) {
        if (peer->state->stop(control)) m_tickets.retire(scope, control.id());
        maintain();
        co_return;
    }

    const auto running = peer->state->current();
    // A renewal keeps the id of the running search and skips the capacity check, so a full
    // receiver can still renew what it holds. The check comes before the state takes in the
    // control, so a refusal for lack of room leaves that state as it was.
    if (!running || running->id() != control.id()) {
        if (retainedSearchers() >= kLimit || m_held.size() >= kLimit || heldFor(peerId) >= kPerContactLimit) {
            throw StateError(kFindingSearchWorkFull);
        }
    }
    const auto lease = peer->state->receive(control);
    if (!lease) co_return;
    // The state has already produced a lease by now, so a failed claim has to retire it again.
    if (!m_tickets.claim(scope, control.id())) {
        peer->state->retire(lease);
        maintain();
        co_return;
    }
    maintain();
    // A renewal returns the lease that an operation already holds. It gets another pump round
    // instead of a second native reservation.
    for (const auto& operation : m_held) {
        if (operation->lease == lease) {
            queue(operation);
            co_return;
        }
    }

    std::shared_ptr<FindingSearchWork> work;
    try {
        std::weak_ptr<Peer> weakPeer = peer;
        work = std::make_shared<FindingSearchWork>(
            [this, alive, weakPeer] { return !alive.expired() && peerAllowed(weakPeer); }, lease,
            m_repository.capture(peerId), std::string());
        // The target hook runs before the native reservation. Its failure is reported but does not
        // stop the search.
        if (m_onTarget) {
            try {
                m_onTarget(work, port);
            } catch (...) {
                report(std::current_exception());
            }
        }
        // The ended callback has to exist before the operation it refers to, so it reads the
        // operation through this slot, filled in further down. The inner pointer is weak so that
        // the native resource, owned by the operation, does not keep its owner alive.
        auto holder = std::make_shared<std::weak_ptr<Operation>>();
        auto native = m_ports.reserveSearch(work, [this, alive, holder] {
            if (alive.expired()) return;
            if (const auto operation = holder->lock()) retireTracked(operation);
        });
        if (!native) throw StateError(kFindingSearchUnavailable);
        auto operation = std::make_shared<Operation>();
        operation->peerId = peerId;
        operation->peer = peer;
        operation->work = work;
        operation->lease = lease;
        operation->native = std::move(native);
        operation->scope = scope;
        *holder = operation;
        m_held.push_back(operation);
        queue(operation);
        Q_EMIT changed();
    } catch (...) {
        // Undoes ticket, work and lease before passing the failure on; `work` is still null if its
        // own construction threw.
        m_tickets.retire(scope, control.id());
        if (work) work->retire();
        peer->state->retire(lease);
        throw;
    }
}

// Asks for one more round. Requests that arrive during a pump collapse into the flag: three
// renewals while one renew() is pending lead to one further round, which reads the latest
// sequence.
void FindingSearchReceiver::queue(const std::shared_ptr<Operation>& operation) {
    operation->requested = true;
    if (operation->pumping || !live(*operation)) return;
    operation->pumping = true;
    std::weak_ptr<bool> alive = m_alive;
    track("finding search pump", [this, alive, operation]() -> QCoro::Task<void> {
        co_await yieldToEventLoop();
        if (alive.expired()) co_return;
        co_await pump(operation);
        if (alive.expired()) co_return;
        operation->pumping = false;
        // The pump can return early with the flag still set, for example when the lease was no
        // longer current after a renewal. A fresh pump then picks the request up.
        if (operation->requested && live(*operation)) queue(operation);
    });
}

// Brings the native side up to the lease and answers the searcher. After every wait it checks that
// the receiver exists and the operation is live, since a stop, a close or a withdrawal can arrive
// while it is suspended.
QCoro::Task<void> FindingSearchReceiver::pump(std::shared_ptr<Operation> operation) {
    const std::weak_ptr<bool> alive = m_alive;
    try {
        if (!live(*operation)) {
            retireTracked(operation);
            co_return;
        }
        // A newer search replaces the same contact's other operations, and their retirement is
        // awaited before this one prepares its native resource. The loop runs over a copy because
        // retirements erase from m_held during the waits.
        for (const auto& other : std::vector(m_held)) {
            if (other == operation || other->peerId != operation->peerId) continue;
            co_await settled(retire(other));
            if (alive.expired()) co_return;
        }
        if (!live(*operation)) {
            retireTracked(operation);
            co_return;
        }
        if (!operation->prepared) {
            co_await operation->native->prepare();
            if (alive.expired()) co_return;
            operation->prepared = true;
            if (!live(*operation)) {
                retireTracked(operation);
                co_return;
            }
        }
        do {
            operation->requested = false;
            const auto sequence = operation->lease->sequence();
            co_await operation->native->renew();
            if (alive.expired()) co_return;
            if (!live(*operation)) {
                retireTracked(operation);
                co_return;
            }
            // The lease was renewed during renew(). If the round began at sequence 5 and the lease
            // is now at 6, acknowledging 5 would be stale, so nothing is sent; `continue` goes to
            // the loop condition, which the flag makes true.
            if (operation->lease->sequence() != sequence) {
                operation->requested = true;
                continue;
            }
            if (operation->peer->state->current() != operation->lease || !operation->lease->current()) co_return;
            // Must come before the role is opened, because the role's condition asks for an
            // accepted lease.
            operation->lease->setAccepted(true);
            // Opened in the first accepted round and kept through later renewals; retire() closes
            // it.
            if (!operation->role) {
                std::weak_ptr<Operation> weak = operation;
                operation->role = m_ports.openRole(operation->peer->port, [weak] {
                    const auto held = weak.lock();
                    return held && held->work->current() && held->lease->current() && held->lease->accepted();
                });
            }
            const auto& lease = *operation->lease;
            std::weak_ptr<Operation> weak = operation;
            reply(operation->peer->port,
                  searchAnswer(lease.id(), lease.grant(), lease.revision(), sequence, true, std::nullopt), true,
                  [this, alive, weak, sequence] {
                      const auto held = weak.lock();
                      return !alive.expired() && held && live(*held) && held->lease->current() &&
                             held->lease->accepted() && held->lease->sequence() == sequence;
                  });
            Q_EMIT changed();
        } while (operation->requested && live(*operation));
    } catch (...) {
        if (alive.expired()) co_return;
        report(std::current_exception());
        retireTracked(operation);
    }
}

// Ends an operation once, however many callers ask. The synchronous steps stop its use at once,
// while the result completes only when the native resource confirms its release.
SharedResult<void> FindingSearchReceiver::retire(const std::shared_ptr<Operation>& operation) {
    if (operation->retirement) return *operation->retirement;
    SharedResult<void> result;
    // Stored before any step runs, so if native->retire() calls back into the ended hook, that
    // call finds this result and does not start a second retirement.
    operation->retirement = result;
    // One failing step must not keep the later ones from running, so each failure is reported and
    // the sequence goes on.
    auto guarded = [this](auto&& step) {
        try {
            step();
        } catch (...) {
            report(std::current_exception());
        }
    };
    guarded([&] { operation->work->retire(); });
    if (operation->role) {
        auto role = std::move(operation->role);
        operation->role.reset();
        guarded([&] { role->close(); });
    }
    guarded([&] { m_tickets.retire(operation->scope, operation->lease->id()); });
    guarded([&] { operation->peer->state->retire(operation->lease); });
    guarded([&] { operation->native->retire(); });
    std::weak_ptr<bool> alive = m_alive;
    track("finding search retirement", [this, alive, operation, result]() -> QCoro::Task<void> {
        co_await yieldToEventLoop();
        if (alive.expired()) co_return;
        try {
            const bool confirmed = co_await operation->native->close();
            if (alive.expired()) co_return;
            if (!confirmed) throw StateError(kFindingIndicationReleaseUnconfirmed);
        } catch (...) {
            if (alive.expired()) co_return;
            const auto error = std::current_exception();
            // An unconfirmed release leaves the operation in m_held, where it keeps its place in
            // the limits, and lists it once for retryCleanup().
            if (std::find(m_cleanup.begin(), m_cleanup.end(), operation) == m_cleanup.end()) {
                m_cleanup.push_back(operation);
            }
            result.fail(error);
            std::rethrow_exception(error);
        }
        m_held.erase(std::remove(m_held.begin(), m_held.end(), operation), m_held.end());
        m_cleanup.erase(std::remove(m_cleanup.begin(), m_cleanup.end(), operation), m_cleanup.end());
        result.complete();
        Q_EMIT changed();
    });
    return result;
}

void FindingSearchReceiver::retireTracked(const std::shared_ptr<Operation>& operation) {
    // The retirement reports its own failure.
    (void)retire(operation);
}

// Sweeps in dependent order: tickets and peer states expire first, then operations that are no
// longer live are retired, and last come peers without an operation or a retained searcher. A peer
// whose operation is still closing therefore survives this pass.
void FindingSearchReceiver::maintain() {
    try {
        m_tickets.maintain();
    } catch (...) {
        report(std::current_exception());
    }
    for (const auto& entry : m_peers) entry.second->state->maintain();
    for (const auto& operation : std::vector(m_held)) {
        if (!live(*operation)) retireTracked(operation);
    }
    for (auto it = m_peers.begin(); it != m_peers.end();) {
        const auto& peer = it->second;
        const bool owned = std::any_of(m_held.begin(), m_held.end(),
                                       [&](const auto& operation) { return operation->peer == peer; });
        if (!owned && peer->state->retainedCount() == 0) {
            peer->state->close();
            it = m_peers.erase(it);
        } else {
            ++it;
        }
    }
}

// Tries failed releases again and waits until no task or admission is running. It throws if an
// operation that is no longer live is still held after that.
QCoro::Task<void> FindingSearchReceiver::retryCleanup() {
    const std::weak_ptr<bool> alive = m_alive;
    // Clearing the stored result lets the maintain() call below run retire() afresh for these
    // operations, and with it another native close().
    for (const auto& operation : std::exchange(m_cleanup, {})) operation->retirement.reset();
    maintain();
    // A loop, because new work may have started between the completion of the idle result and the
    // resumption here.
    while (m_tracked > 0 || m_receiving > 0) {
        if (!m_idle) m_idle = SharedResult<void>();
        const auto idle = *m_idle;
        co_await idle;
        if (alive.expired()) co_return;
    }
    for (const auto& operation : m_held) {
        if (!live(*operation)) throw StateError(kFindingSearchCleanupRemainsOwned);
    }
}

// Issues the ticket that a later search has to claim. Apart from a wrong method, which throws,
// every refusal or failure comes back as no challenge.
std::optional<std::string> FindingSearchReceiver::challenge(const FindingContactPort& port,
                                                            const FindingControl& query,
                                                            const LocalFindingPermission& permission) {
    if (query.method() != FindingMethod::query) throw ArgumentError(kNotAFindingQuery);
    try {
        if (m_closed || !m_ports.ownershipHeld() || !m_ports.canSearch() || !checkHolds(port.allowed) ||
            permission.peer() != port.peerId || permission.fingerprint() != port.fingerprint) {
            return std::nullopt;
        }
        // Read directly and not through accessStamp(), so that an unreadable revision ends in a
        // refusal instead of a ticket under a stamp that matches nothing.
        const std::string access = findingAccessStamp(m_ports.accessRevision(port.peerId));
        const auto held = m_repository.permissionOf(port.peerId);
        if (!held || held->grant() != permission.grant() || held->revision() != permission.revision() ||
            !m_repository.allows(port.peerId, port.fingerprint)) {
            return std::nullopt;
        }
        const FindingSearchScope scope{port.peerId, permission.fingerprint(), permission.grant(),
                                       permission.revision(), access};
        return m_tickets.issue(scope, port.fingerprint, query.id());
    } catch (const StateError&) {
        // A full ticket book answers without a challenge, as every refusal does.
        report(std::current_exception());
        return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

std::vector<std::shared_ptr<FindingSearchWork>> FindingSearchReceiver::activeSearches() {
    std::vector<std::shared_ptr<FindingSearchWork>> out;
    for (const auto& operation : m_held) {
        if (live(*operation) && operation->lease->current() && operation->lease->accepted()) {
            out.push_back(operation->work);
        }
    }
    return out;
}

void FindingSearchReceiver::reply(const FindingContactPort& port, const FindingControl& answered,
                                  std::optional<bool> state, std::function<bool()> current) {
    std::weak_ptr<bool> alive = m_alive;
    // Evaluated here, again after the yield in sendReply(), and handed to the port for its own
    // use, so that an answer queued under a valid contact can still be dropped.
    auto liveCheck = [this, alive, allowed = port.allowed, current] {
        if (alive.expired() || m_closed) return false;
        try {
            return m_ports.ownershipHeld() && checkHolds(allowed) && (!current || current());
        } catch (...) {
            return false;
        }
    };
    if (!liveCheck()) return;
    std::optional<std::string> challenge;
    if (!state) challenge = answered.challenge();
    const auto grant = answered.grant().value_or(std::string());
    FindingControl answer = answered.method() == FindingMethod::searchAck
                                ? answered
                                : searchAnswer(answered.id(), grant, answered.revision(), answered.sequence(), state,
                                           challenge);
    ReplyKey key{port.peerId, port.fingerprint, answer.id(), grant, answer.revision(), answer.sequence(), state,
                 challenge};
    // An identical answer that is still pending makes this one redundant. Beyond the total or
    // per-contact limit the answer is dropped silently, unlike admissions, which throw.
    if (m_replies.contains(key)) return;
    if (m_replies.size() >= kLimit || m_repliesPer[port.peerId] >= kPerContactLimit) return;
    m_replies.insert(key);
    ++m_repliesPer[port.peerId];
    track("finding search reply", [this, alive, key, port, answer, liveCheck]() -> QCoro::Task<void> {
        return sendReply(key, port, answer, liveCheck);
    });
}

QCoro::Task<void> FindingSearchReceiver::sendReply(ReplyKey key, FindingContactPort port, FindingControl reply,
                                                   std::function<bool()> liveCheck) {
    const std::weak_ptr<bool> alive = m_alive;
    // Frees the reply's place however the send ends, so the same answer may be queued again
    // afterwards.
    struct Uncount {
        std::weak_ptr<bool> alive;
        FindingSearchReceiver* self;
        ReplyKey key;
        ~Uncount() {
            if (alive.expired()) return;
            self->m_replies.erase(key);
            const auto& peer = std::get<0>(key);
            if (--self->m_repliesPer[peer] == 0) self->m_repliesPer.erase(peer);
        }
    } uncount{alive, this, key};
    co_await yieldToEventLoop();
    if (alive.expired() || !liveCheck()) co_return;
    co_await port.send(reply, liveCheck);
}

// Runs a task that counts as busy until it ends, and reports what it throws. The count is given
// back on both paths, after the task and when m_work refuses to start it; otherwise retryCleanup()
// would wait for ever.
void FindingSearchReceiver::track(const char* label, std::function<QCoro::Task<void>()> make) {
    ++m_tracked;
    std::weak_ptr<bool> alive = m_alive;
    const bool started = m_work.start(
        [this, alive, make = std::move(make)]() -> QCoro::Task<void> {
            try {
                co_await make();
            } catch (...) {
                if (!alive.expired()) report(std::current_exception());
            }
            if (alive.expired()) co_return;
            --m_tracked;
            busyEnded();
        },
        label);
    if (!started) {
        --m_tracked;
        busyEnded();
    }
}

void FindingSearchReceiver::busyEnded() {
    if (m_tracked == 0 && m_receiving == 0 && m_idle) {
        // Moved out and cleared before completion, so a waiter that resumes and finds new work
        // creates a fresh result rather than awaiting the finished one.
        auto idle = std::move(*m_idle);
        m_idle.reset();
        idle.complete();
    }
}

// The flag goes up first, so live() fails and no new search is admitted while the held ones
// retire. The retirements are started before m_work closes. A second call skips the teardown and
// just awaits m_work.
QCoro::Task<void> FindingSearchReceiver::close() {
    if (!m_closed) {
        m_closed = true;
        for (const auto& operation : std::vector(m_held)) retireTracked(operation);
        for (const auto& entry : m_peers) entry.second->state->close();
        Q_EMIT changed();
    }
    co_await m_work.close();
}

}  // namespace ulvox::finding
