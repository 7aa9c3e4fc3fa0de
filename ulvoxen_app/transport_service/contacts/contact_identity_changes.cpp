/*
 * Carries a contact's announced new identity from the moment a session reveals it until the
 * renewal succeeds or is retired. A change starts as a presented notice, moves to the accepted
 * table when the person agrees, and then renews at once over LAN or after a delay over the mesh.
 * One shared record holds the snapshots, closures, timers and renewal session that later steps
 * compare against. Each table has a companion vector that keeps arrival order, and the two must
 * change together. Coroutines and timer callbacks can outlive this object, so they test a weak
 * copy of m_alive before they touch members.
 */
#include "ulvoxen_app/transport_service/contacts/contact_identity_changes.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <utility>

#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"

namespace ulvox::transport {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Null stands both for a profile without an identity and for an identity without this key, so
// callers need only one test.
const Value* identityEntry(const PeerProfile& profile, const char* key) {
    return profile.identity ? profile.identity->find(key) : nullptr;
}

// Entries are compared by value, except that null equals only null: a key absent on both sides
// matches, a key absent on one side does not.
bool sameEntry(const Value* left, const Value* right) {
    if (left == nullptr || right == nullptr) return left == right;
    return *left == *right;
}

// Rounds up, so 1500 microseconds become 2 milliseconds. Rounding down could fire the renewal
// timer before the deadline, and its handler would then answer false.
std::chrono::milliseconds wholeMilliseconds(std::chrono::microseconds duration) {
    return std::chrono::ceil<std::chrono::milliseconds>(duration);
}

// A timer may be dropped from inside its own firing, so it goes once the
// event loop is back.
void dropTimer(std::unique_ptr<Timer>& timer) {
    // An empty pointer is accepted because retiring and a resumed wait may both drop the same
    // timer.
    if (!timer) return;
    timer->stop();
    // Ownership passes to the event loop here. Deleting at once could destroy the timer, and the
    // handler connected to it, while that handler is still running.
    timer.release()->deleteLater();
}

// Both arguments are taken by value because the caller does not await the task, so the coroutine
// must own what it uses after the caller has returned.
QCoro::Task<void> closeQuietly(std::function<QCoro::Task<void>(std::string)> close, std::string reason) {
    try {
        co_await close(std::move(reason));
    } catch (...) {
        // A renewal session that cannot be closed is closing already.
    }
}

}  // namespace

// Builds the socket address from the first usable host of the service. Link-local hosts are passed
// over, since such an IPv6 address cannot be dialled without naming an interface. The case is
// folded first so that "FE80:" is recognised too.
std::optional<std::string> identityChangeLanAddress(const LanServiceRecord& service) {
    for (const auto& host : service.hostAddresses) {
        if (lowerCase(host).starts_with("fe80:")) continue;
        // A colon marks an IPv6 literal, which needs brackets so that its own colons are not read
        // as the start of the port.
        const bool v6 = host.find(':') != std::string::npos;
        return "ws://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(service.port) + kLanSocketPath;
    }
    // With no usable host the notice gets no LAN route, and the renewal is then judged and sent by
    // the mesh path.
    return std::nullopt;
}

ContactIdentityChanges::ContactIdentityChanges(ContactState& state, IdentityChangeHooks& hooks, TimerFactory& timers)
    : m_state(state), m_hooks(hooks), m_timers(timers) {}

ContactIdentityChanges::~ContactIdentityChanges() {
    // Acceptances still waiting wake up to a companion that is gone.
    m_alive.reset();
    for (auto& [id, change] : m_presented) change->presentationTimer.reset();
    // The timers go before the waiter completes, so the acceptance that wakes finds no timer left
    // to drop. It then sees m_alive expired and returns without using this object.
    for (auto& [id, change] : m_accepted) {
        change->presentationTimer.reset();
        change->renewalTimer.reset();
        if (change->renewalWaiter) change->renewalWaiter->complete(false);
    }
}

ContactIdentityChanges::Change ContactIdentityChanges::accepted(const std::string& contactId) const {
    const auto found = m_accepted.find(contactId);
    return found == m_accepted.end() ? nullptr : found->second;
}

// The alias is the id the contact announced, not the contact id that keys the table, hence the
// scan. Retired records are skipped because a failed check marks a record retired while it is
// still in the table.
std::optional<MeshDirectEgress> ContactIdentityChanges::exactLinkFor(const std::string& alias) const {
    for (const auto& [id, change] : m_accepted) {
        if (!change->retired && change->announcedProfile.id == alias && change->exactLink) return change->exactLink;
    }
    return std::nullopt;
}

// Finds the owning pointer for a record known only by reference. The comparison is by address, so
// an equal copy of a change is not found.
ContactIdentityChanges::Change ContactIdentityChanges::recordOf(const ContactIdentityChange& change) const {
    for (const auto* table : {&m_accepted, &m_presented}) {
        for (const auto& [id, record] : *table) {
            if (static_cast<const ContactIdentityChange*>(record.get()) == &change) return record;
        }
    }
    return nullptr;
}

ContactIdentityChanges::Change ContactIdentityChanges::renewedBy(const void* session) const {
    // Changes that have no renewal session yet hold null there, so a null argument would otherwise
    // match the first of them.
    if (session == nullptr) return nullptr;
    for (const auto& [id, change] : m_accepted) {
        if (change->renewalSession == session) return change;
    }
    return nullptr;
}

ContactIdentityChanges::Change ContactIdentityChanges::presented(const std::string& contactId) const {
    const auto found = m_presented.find(contactId);
    return found == m_presented.end() ? nullptr : found->second;
}

// --- the private-peer check ----------------------------------------------------------

std::optional<bool> ContactIdentityChanges::admitRenewal(const std::string& contactId, const PeerProfile& announced,
                                                         const std::string& fingerprint, const std::string* recipient,
                                                         const CheckedSession& session, bool allowInPerson) {
    // Three answers are possible: no value when the contact has no accepted change and this check
    // has no say, true for the renewal session, false for a session that must be refused.
    const Change change = accepted(contactId);
    if (!change) return std::nullopt;
    // Every other session of the contact, the old keys included, is refused
    // while the renewal is under way.
    if (session.key == nullptr || session.key != change->renewalSession || !session.mutualManualConsent) return false;
    // This check may throw instead of answering when the change has a LAN route and the local
    // network is unavailable.
    if (!identityChangeCurrent(change) || !matchesIdentityChangeAlias(change, announced)) return false;
    if (fingerprint != change->newFingerprint || recipient == nullptr || *recipient != change->recipient) return false;
    // While contacts are restricted, matching keys are not enough: the caller must allow in-person
    // admission and the session must require code approval.
    if (!m_hooks.contactsRestricted()) return true;
    return allowInPerson && session.codeApprovalRequired;
}

void ContactIdentityChanges::noticeIdentityChange(const CheckedSession& session, const PeerProfile& announced,
                                                  const std::string& contactId, const std::string& previousFingerprint,
                                                  const std::string& fingerprint, const std::string& recipient) {
    // From here to the name lookup, each test drops the announcement silently and leaves no state
    // behind, so a later session can raise it again.
    if (!session.mutualManualConsent) return;
    if (!m_hooks.hasUi() || !m_hooks.uiForeground()) return;
    // One change per contact at a time. A second announcement does not replace the first, and this
    // also guarantees that the emplace on acceptance finds no older entry.
    if (m_accepted.contains(contactId) || m_presented.contains(contactId)) return;
    if (m_presented.size() >= kMaximumPresented) return;
    std::function<bool()> visible = m_hooks.captureVisibleContent();
    if (!visible || !visible()) return;
    const auto name = m_hooks.contactName(contactId);
    if (!name) return;

    // These values are snapshots. The closures below compare them with the live state, so a change
    // of device, restriction or contact revision ends the notice.
    const std::string deviceId = m_hooks.localDeviceId();
    const bool restricted = m_hooks.contactsRestricted();
    const ContactRevision revision = m_state.revision(contactId);
    const std::string& alias = announced.id;
    std::function<bool()> egress;
    if (m_hooks.meshPeerProfile(alias)) egress = m_hooks.inPersonEgress(alias);
    // A restricted notice can only be renewed over an in-person link, so without one it would
    // offer something that cannot be done.
    if (restricted && !egress) return;
    std::optional<IdentityChangeLanRoute> lanRoute;
    if (!restricted && session.lanDirect) {
        for (const auto& service : m_hooks.lanServices()) {
            const std::string* id = service.attribute("id");
            if (id == nullptr || *id != alias) continue;
            if (auto address = identityChangeLanAddress(service)) {
                lanRoute = IdentityChangeLanRoute{std::move(*address), lanServiceKey(service), service};
            }
            // Only the first service announcing this alias counts, even when it yields no address.
            break;
        }
    }
    const ProtocolTime now = m_hooks.now();
    const ProtocolTime presentationDeadline = now + kPresentation;
    const std::uint64_t token = m_state.contactPresentationToken;

    auto change = std::make_shared<ContactIdentityChangeRecord>();
    // The notice object doubles as a handle: later calls compare its pointer, so a notice kept
    // from an earlier change of the same contact does not match a newer one.
    change->notice = std::make_shared<const ContactIdentityChangeNotice>(ContactIdentityChangeNotice{contactId, *name});
    change->announcedProfile = announced;
    change->contactId = contactId;
    change->previousFingerprint = previousFingerprint;
    change->newFingerprint = fingerprint;
    change->recipient = recipient;
    change->contactGeneration = revision.contact;
    change->verificationGeneration = revision.verification;
    // Must run before the next statement moves egress away, since a moved-from function can no
    // longer be relied on for this test.
    if (egress) change->exactLink = m_hooks.inPersonExactLink(alias);
    change->inPersonEgress = std::move(egress);
    change->lanRoute = std::move(lanRoute);
    // The delay runs from the notice, not from acceptance, so time spent reading it counts. With a
    // delay of 10 s and acceptance after 4 s, 6 s remain.
    change->renewalDeadline = now + kRenewalDelay;

    const std::weak_ptr<bool> alive = m_alive;
    // Tests alive first because the other conditions go through this object. When the focus state
    // is unknown, the foreground state stands in for it.
    auto presentationCurrent = [this, alive, visible, deviceId, restricted, contactId] {
        if (alive.expired() || m_hooks.closed()) return false;
        if (!m_hooks.hasUi() || !m_hooks.uiForeground() || !visible()) return false;
        if (!m_hooks.appHasForegroundFocus().value_or(m_hooks.uiForeground())) return false;
        return m_hooks.canCommunicate() && m_hooks.localDeviceId() == deviceId &&
               m_hooks.contactsRestricted() == restricted && !m_hooks.blocked(contactId);
    };
    // The closures below are stored in the record itself, so a strong pointer would form a cycle
    // and the record would never be freed.
    const std::weak_ptr<ContactIdentityChangeRecord> weak = change;
    // The fingerprint expected in the contact book switches from the old one to the new one when
    // the record is marked replaced, so the route stays current across the replacement. The
    // presentation deadline keeps applying after acceptance.
    change->routeCurrent = [this, weak, presentationCurrent, alias, contactId, presentationDeadline] {
        const auto locked = weak.lock();
        if (!locked || !presentationCurrent() || m_hooks.blocked(alias)) return false;
        const std::string* known = m_state.knownIdentities.value().find(contactId);
        const std::string& expected = locked->replaced ? locked->newFingerprint : locked->previousFingerprint;
        return known != nullptr && *known == expected && m_hooks.now() < presentationDeadline;
    };
    // Captures plain values and not the record, because it is asked after the change was retired.
    // A retry makes sense only while the old fingerprint is still the known one and nothing else
    // about the contact has moved.
    change->retryAllowed = [this, presentationCurrent, restricted, token, contactId, previousFingerprint, revision] {
        if (restricted || m_state.contactPresentationToken != token || !presentationCurrent()) return false;
        const std::string* known = m_state.knownIdentities.value().find(contactId);
        return known != nullptr && *known == previousFingerprint && m_state.revision(contactId) == revision;
    };

    // Accepting does not stop this timer, so it also bounds an accepted change: when it fires, the
    // record is retired from whichever table holds it.
    change->presentationTimer = m_timers.createSingleShot(kPresentation);
    // The timer is also the connection's context object, so deleting it removes the handler.
    QObject::connect(change->presentationTimer.get(), &Timer::fired, change->presentationTimer.get(),
                     [this, alive, weak] {
                         const auto locked = weak.lock();
                         if (alive.expired() || !locked) return;
                         retireIdentityChange(locked, true, true);
                     });
    change->presentationTimer->start();
    m_presented.emplace(contactId, change);
    m_presentedOrder.push_back(contactId);
    m_state.raisePairingRevision();
}

// --- currency ------------------------------------------------------------------------

bool ContactIdentityChanges::matchesIdentityChangeAlias(const Change& change, const PeerProfile& profile) const {
    // Only the id and the signing and recipient entries must agree; other profile fields may
    // differ without ending the change.
    const PeerProfile& announced = change->announcedProfile;
    return profile.id == announced.id &&
           sameEntry(identityEntry(profile, "signing"), identityEntry(announced, "signing")) &&
           sameEntry(identityEntry(profile, "recipient"), identityEntry(announced, "recipient"));
}

// Judges the route without marking the record. Any contact edit that moves either generation makes
// it false, as does the loss of a learned route while one is being watched.
bool ContactIdentityChanges::identityChangeRouteCurrent(const Change& change) {
    if (!change->routeCurrent || !change->routeCurrent()) return false;
    if (m_state.revision(change->contactId) !=
        ContactRevision{change->contactGeneration, change->verificationGeneration})
        return false;
    if (change->learnedRoute && !change->learnedRoute()) return false;
    const std::string& alias = change->announcedProfile.id;
    // Without a LAN route, the mesh must still know the same alias with the same keys and have a
    // route to it. Under restriction the in-person link must hold as well.
    if (!change->lanRoute) {
        const auto profile = m_hooks.meshPeerProfile(alias);
        if (!profile || !matchesIdentityChangeAlias(change, *profile) || !m_hooks.hasRoute(alias)) return false;
        if (!m_hooks.contactsRestricted()) return true;
        return change->inPersonEgress && change->inPersonEgress();
    }
    // An unavailable local network is raised as an error, unlike a paused network or a vanished
    // service, which simply make the route not current.
    if (!m_hooks.lanAvailable()) throw UnsupportedError(kLocalNetworkUnavailable);
    return !m_hooks.lanPausedForTemporaryNetwork() &&
           m_hooks.lanServiceStill(change->lanRoute->serviceKey, change->lanRoute->service);
}

// Latches only after acceptance: one false answer or exception then marks the record retired for
// good. Before acceptance a false answer is not kept, so a notice hidden while the app is in the
// background can become valid again.
bool ContactIdentityChanges::identityChangeCurrent(const Change& change) {
    if (change->retired) return false;
    if (!change->acceptCurrent) return identityChangeRouteCurrent(change);
    bool current = false;
    try {
        // An accept check that gives no answer counts as still current; only an explicit false
        // ends the change.
        current = (*change->acceptCurrent)().value_or(true) && identityChangeRouteCurrent(change);
    } catch (...) {
        change->retired = true;
        throw;
    }
    if (!current) change->retired = true;
    return current;
}

bool ContactIdentityChanges::ownsContactIdentityChange(const Change& change) {
    // Table membership is tested first, by pointer, so a record already erased is refused without
    // running its checks.
    return accepted(change->contactId) == change && identityChangeCurrent(change);
}

// --- acceptance ----------------------------------------------------------------------

ContactIdentityChanges::Change ContactIdentityChanges::find(const IdentityChangeNotice& notice) const {
    // Looks in both tables, since the same notice stays valid as its record moves from presented
    // to accepted.
    if (!notice) return nullptr;
    if (const Change change = presented(notice->contactId); change && change->notice == notice) return change;
    if (const Change change = accepted(notice->contactId); change && change->notice == notice) return change;
    return nullptr;
}

// Resolves to false when the change is refused or lost, and rethrows when renewing fails. The
// local shared pointer keeps the record alive across every suspension, even after it was erased
// from the tables.
QCoro::Task<bool> ContactIdentityChanges::acceptContactIdentityChange(IdentityChangeNotice notice,
                                                                      IdentityChangeCheck check,
                                                                      IdentityChangeCancelled onCancelled) {
    if (!notice || !check || !*check) co_return false;
    const Change change = presented(notice->contactId);
    if (!change || change->notice != notice || !identityChangeCurrent(change)) co_return false;
    if (!(*check)().value_or(true)) co_return false;
    const bool restricted = m_hooks.contactsRestricted();
    if (restricted && !m_hooks.inPersonAdditionActive()) co_return false;

    // Taken before the mesh delay, so it marks the moment of the person's action and not the later
    // moment of sending.
    std::optional<ProtocolTime> gestureAt;
    if (!restricted) gestureAt = m_hooks.now();
    // Erasing first keeps the record in just one table. The check is stored only afterwards, and
    // from then on identityChangeCurrent latches.
    erase(change);
    m_accepted.emplace(change->contactId, change);
    m_acceptedOrder.push_back(change->contactId);
    change->acceptCurrent = std::move(check);
    m_state.raisePairingRevision();

    const std::weak_ptr<bool> alive = m_alive;
    std::exception_ptr failure;
    bool result = false;
    try {
        if (!change->lanRoute) {
            const bool renewed = co_await waitForMeshRenewal(change);
            // Must precede any member access, because the destructor completes the waiter and this
            // coroutine then resumes without its owner.
            if (alive.expired()) co_return false;
            // Currency is tested again because the contact, the route or the accept check may have
            // changed between the timer's answer and this resumption.
            if (!renewed || !ownsContactIdentityChange(change)) {
                change->learnedRoute = nullptr;
                retireIdentityChange(change);
                co_return false;
            }
        }
        // Set only after the delay, so a change that ends while still waiting does not call the
        // cancellation callback.
        change->onCancelled = std::move(onCancelled);
        m_state.raisePairingRevision();
        change->endChange = m_hooks.beginContactIdentityChange(change->contactId);
        // The end action also marks that the renewal was asked for.
        if (!change->endChange) change->endChange = [] {};
        result = co_await renew(change, gestureAt);
    } catch (...) {
        // The exception is kept so that the learned route is cleared on both outcomes before the
        // failure is reported and rethrown.
        failure = std::current_exception();
    }
    change->learnedRoute = nullptr;
    if (failure && !alive.expired()) retireIdentityChange(change, true, true);
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

// Over LAN, true means the connection call finished and failures arrive as exceptions. Over the
// mesh, a refused request comes back as false and is retired here.
QCoro::Task<bool> ContactIdentityChanges::renew(Change change, std::optional<ProtocolTime> gestureAt) {
    const std::string alias = change->announcedProfile.id;
    if (change->lanRoute) {
        IdentityChangeHooks::LanRenewal renewal;
        renewal.address = change->lanRoute->address;
        renewal.contactId = change->contactId;
        renewal.alias = alias;
        renewal.conversationGestureAt = gestureAt;
        const std::weak_ptr<ContactIdentityChangeRecord> weak = change;
        const std::weak_ptr<bool> alive = m_alive;
        // Lets the connection ask, while it opens, whether this change still owns the renewal. The
        // weak pointers make it answer false once the record or this object is gone.
        renewal.openingCurrent = [this, weak, alive] {
            const auto locked = weak.lock();
            return !alive.expired() && locked && ownsContactIdentityChange(locked);
        };
        renewal.onOwned = [this, weak, alive](const void* session,
                                              std::function<QCoro::Task<void>(std::string)> close) {
            const auto locked = weak.lock();
            if (!alive.expired() && locked) bindRenewalSession(locked, session, std::move(close));
        };
        co_await m_hooks.lanConnect(std::move(renewal));
        co_return true;
    }
    const std::weak_ptr<bool> alive = m_alive;
    const bool requested =
        co_await m_hooks.requestMeshPeer(alias, m_hooks.contactsRestricted(), gestureAt, std::shared_ptr<void>(change));
    // If this object is gone, the answer is passed on without retiring, which would touch
    // destroyed members.
    if (requested || alive.expired()) co_return requested;
    retireIdentityChange(change, true, true);
    co_return false;
}

QCoro::Task<bool> ContactIdentityChanges::waitForMeshRenewal(Change change) {
    // A deadline already reached needs no timer. More time left than the full delay means the
    // clock went back: set back 2 s just after the notice, it leaves the delay plus 2 s, and the
    // change is refused rather than kept waiting longer.
    const auto remaining = change->renewalDeadline - m_hooks.now();
    if (remaining < std::chrono::microseconds(1)) co_return true;
    if (remaining > std::chrono::duration_cast<std::chrono::microseconds>(kRenewalDelay)) co_return false;
    // While this is set, identityChangeRouteCurrent also requires the learned route to hold. The
    // acceptance clears it when the wait or the renewal ends.
    change->learnedRoute = m_hooks.captureLearnedRoute(change->announcedProfile.id);
    if (!change->learnedRoute) co_return false;
    // The record, the timer handler and this coroutine hold copies of one result, so whichever of
    // the timer, a mesh change or a retirement comes first can wake the wait.
    SharedResult<bool> waiter;
    change->renewalWaiter = waiter;
    m_state.raisePairingRevision();
    change->renewalTimer = m_timers.createSingleShot(wholeMilliseconds(remaining));
    const std::weak_ptr<ContactIdentityChangeRecord> weak = change;
    const std::weak_ptr<bool> alive = m_alive;
    QObject::connect(change->renewalTimer.get(), &Timer::fired, change->renewalTimer.get(),
                     [this, weak, alive, waiter] {
                         const auto locked = weak.lock();
                         if (alive.expired() || !locked) return;
                         waiter.complete(ownsContactIdentityChange(locked) && m_hooks.now() >= locked->renewalDeadline);
                     });
    change->renewalTimer->start();
    const bool answer = co_await waiter;
    // The wait may be resumed from within the timer's own handler, hence the deferred deletion.
    dropTimer(change->renewalTimer);
    // A set waiter is what marks the change as still cancellable, so it is cleared as soon as the
    // wait is over.
    change->renewalWaiter.reset();
    co_return answer;
}

void ContactIdentityChanges::meshChanged() {
    // Collected first because a completed waiter lets its acceptance retire the record, which
    // erases from m_accepted and would break a loop over it.
    std::vector<Change> waiting;
    for (const auto& [id, change] : m_accepted) {
        if (change->renewalWaiter) waiting.push_back(change);
    }
    for (const auto& change : waiting) {
        // The waiter is tested again since ending an earlier change may already have ended this
        // one.
        if (change->renewalWaiter && !ownsContactIdentityChange(change)) change->renewalWaiter->complete(false);
    }
}

void ContactIdentityChanges::bindRenewalSession(const Change& change, const void* session,
                                                std::function<QCoro::Task<void>(std::string)> close) {
    // The session pointer serves only for identity comparison here; closing goes through the
    // stored function.
    change->renewalSession = session;
    change->closeRenewal = std::move(close);
}

// --- retiring ------------------------------------------------------------------------

bool ContactIdentityChanges::erase(const Change& change) {
    // Entries are matched by pointer, so a stale record cannot remove a newer one for the same
    // contact. The result tells the caller whether this call was the one that removed it.
    bool found = false;
    if (const auto entry = m_presented.find(change->contactId); entry != m_presented.end() && entry->second == change) {
        m_presented.erase(entry);
        std::erase(m_presentedOrder, change->contactId);
        found = true;
    }
    if (const auto entry = m_accepted.find(change->contactId); entry != m_accepted.end() && entry->second == change) {
        m_accepted.erase(entry);
        std::erase(m_acceptedOrder, change->contactId);
        found = true;
    }
    return found;
}

void ContactIdentityChanges::retireIdentityChange(const Change& change, bool close, bool reportFailure) {
    // Erasing comes first and guards against repetition: a second or nested call for the same
    // record finds nothing to erase and returns before any callback runs twice.
    if (!change || !erase(change)) return;
    change->retired = true;
    // Taken out of the record before the steps below, which may run other code that reaches the
    // same record.
    IdentityChangeCancelled onCancelled = std::exchange(change->onCancelled, nullptr);
    dropTimer(change->presentationTimer);
    if (change->renewalWaiter) change->renewalWaiter->complete(false);
    if (auto end = std::exchange(change->endChange, nullptr)) end();
    // The request is withdrawn only while the invitation is still open; joinMeshPairing clears the
    // flag once a pairing has taken the change over.
    if (change->invitePending) {
        change->invitePending = false;
        m_hooks.removeRequest(change->announcedProfile.id);
    }
    // Started but not awaited, so the session may still be closing when this method returns.
    if (close && change->closeRenewal) closeQuietly(change->closeRenewal, kContactIdentityChangeRetired);
    // A replaced identity means the renewal achieved its purpose, so no failure is reported even
    // if the caller asked for it.
    if (reportFailure && !change->replaced && onCancelled) {
        // The callback receives a question, not an answer: whether a retry is allowed is worked
        // out when it is asked. The closure copies what it needs and does not keep the record
        // alive.
        onCancelled(
            [this, retry = change->retryAllowed, contactId = change->contactId, alive = std::weak_ptr<bool>(m_alive)] {
                return !alive.expired() && retry && retry() && !m_hooks.blocked(contactId);
            });
    }
    m_state.raisePairingRevision();
}

void ContactIdentityChanges::retireContactIdentityChanges() {
    // Raising the token first makes retryAllowed false for the changes retired below, including
    // closures handed out earlier.
    m_state.contactPresentationToken += 1;
    if (m_hooks.dropContactConfirmations()) m_state.raisePairingRevision();
    // Works on a copy because each retirement erases from the order vectors.
    std::vector<Change> all;
    for (const auto& id : m_presentedOrder) all.push_back(m_presented.at(id));
    for (const auto& id : m_acceptedOrder) all.push_back(m_accepted.at(id));
    for (const auto& change : all) retireIdentityChange(change, true, false);
}

void ContactIdentityChanges::retireInvitedIdentityChange(const std::string& alias) {
    for (const auto& id : m_acceptedOrder) {
        // Held by value, since retiring erases the table entry a reference would point into.
        const Change change = m_accepted.at(id);
        if (change->invitePending && change->announcedProfile.id == alias) {
            retireIdentityChange(change, false, true);
            // Returning at once is required: the retirement has just altered the vector this loop
            // walks.
            return;
        }
    }
}

ContactIdentityChanges::Change ContactIdentityChanges::invitedChange(const std::string& alias) const {
    for (const auto& id : m_acceptedOrder) {
        const Change& change = m_accepted.at(id);
        // A record marked retired by a failed check can still be listed here, so the flag is
        // tested as well.
        if (!change->retired && change->invitePending && change->announcedProfile.id == alias) return change;
    }
    return nullptr;
}

ContactIdentityChanges::Renewal ContactIdentityChanges::joinMeshPairing(Change given, const PeerProfile& peer,
                                                                        bool requestedByUser, bool awaitingInvite) {
    // An empty result means no change is involved. A true flag with no change means one was found
    // but cannot join this pairing; a false flag with a change hands it over.
    Change change = std::move(given);
    if (!change && requestedByUser && awaitingInvite) change = invitedChange(peer.id);
    if (!change) return {};
    // A change takes one renewal session only, so a second pairing is turned away once a session
    // is bound.
    if (!requestedByUser || change->renewalSession != nullptr) return {true, nullptr};
    if (!identityChangeCurrent(change) || !matchesIdentityChangeAlias(change, peer)) return {true, nullptr};
    change->invitePending = false;
    return {false, std::move(change)};
}

void ContactIdentityChanges::retireContactIdentityChange(const std::string& contactId) {
    // The accepted record is preferred. When neither table has one, the null is harmless because
    // retireIdentityChange returns on it.
    Change change = accepted(contactId);
    if (!change) change = presented(contactId);
    retireIdentityChange(change);
}

// --- queries -------------------------------------------------------------------------

IdentityChangeNotice ContactIdentityChanges::contactIdentityChange(const std::string& contactId) const {
    (void)m_state.pairingRevision();
    Change change = presented(contactId);
    if (!change) change = accepted(contactId);
    // Asks routeCurrent directly and not identityChangeCurrent, so a mere query cannot latch the
    // record as retired or throw over an unavailable network.
    if (!change || !change->routeCurrent()) return nullptr;
    return change->notice;
}

std::vector<IdentityChangeNotice> ContactIdentityChanges::contactIdentityChangeNotices() const {
    (void)m_state.pairingRevision();
    std::vector<IdentityChangeNotice> notices;
    // Walks the order vector because the map sorts by contact id. Presented changes come first,
    // then accepted ones, each in order of arrival.
    for (const auto& id : m_presentedOrder) {
        if (const auto& change = m_presented.at(id); change->routeCurrent()) notices.push_back(change->notice);
    }
    for (const auto& id : m_acceptedOrder) {
        if (const auto& change = m_accepted.at(id); change->routeCurrent()) notices.push_back(change->notice);
    }
    return notices;
}

bool ContactIdentityChanges::isWaitingForContactIdentityChange(const IdentityChangeNotice& notice) const {
    (void)m_state.pairingRevision();
    // True for the whole accepted phase, not just during the mesh delay.
    const Change change = notice ? accepted(notice->contactId) : nullptr;
    return change && change->notice == notice;
}

bool ContactIdentityChanges::isSendingContactIdentityChange(const IdentityChangeNotice& notice) const {
    (void)m_state.pairingRevision();
    const Change change = notice ? accepted(notice->contactId) : nullptr;
    // The waiter exists only during the mesh delay, so this is false for a LAN renewal and once
    // the mesh request has begun.
    return change && change->notice == notice && change->renewalWaiter.has_value();
}

void ContactIdentityChanges::cancelPendingContactIdentityChange(const IdentityChangeNotice& notice,
                                                                const IdentityChangeCheck& check) {
    const Change change = notice ? accepted(notice->contactId) : nullptr;
    // Only the holder of the very check used to accept may cancel, and only during the delay.
    // Retiring then completes the waiter with false, which makes the acceptance return false.
    if (!change || change->notice != notice || change->acceptCurrent != check || !change->renewalWaiter) return;
    retireIdentityChange(change);
}

bool ContactIdentityChanges::isContactIdentityChangeRequest(const IdentityChangeNotice& notice,
                                                            const void* request) const {
    (void)m_state.pairingRevision();
    const Change change = notice ? accepted(notice->contactId) : nullptr;
    // A null request is refused here, as it would otherwise equal the result for an alias with no
    // pending request.
    if (!change || change->notice != notice || request == nullptr) return false;
    const std::string& alias = change->announcedProfile.id;
    // The session must be bound before it is compared, so that two missing sessions do not count
    // as a match.
    return m_hooks.pendingRequest(alias) == request && change->renewalSession != nullptr &&
           m_hooks.pairingSession(alias) == change->renewalSession;
}

std::optional<ContactIdentityChanges::Retry> ContactIdentityChanges::captureContactIdentityChangeRetry(
    const std::string& contactId) {
    (void)m_hooks.meshRevision();
    (void)m_state.pairingRevision();
    // Shared by the capture and the later retry, so both apply the same conditions to the state of
    // their own moment.
    const auto currentPeer = [this, contactId]() -> std::optional<PairingPeer> {
        if (m_hooks.closed() || m_hooks.contactsRestricted() || m_hooks.blocked(contactId)) return std::nullopt;
        return m_hooks.retryPeer(contactId);
    };
    const auto peer = currentPeer();
    if (!peer) return std::nullopt;
    const std::weak_ptr<bool> alive = m_alive;
    return Retry([this, alive, currentPeer, handle = peer->handle]() -> QCoro::Task<bool> {
        if (alive.expired()) co_return false;
        const auto again = currentPeer();
        // The handle must be the one seen at capture; a different peer now standing for the
        // contact is not contacted by an old retry. The alias is then read afresh.
        if (!again || again->handle != handle) co_return false;
        co_return co_await m_hooks.requestMeshPeer(again->alias, false, std::nullopt, nullptr);
    });
}

std::function<bool()> ContactIdentityChanges::captureInPersonContactChangeCompletion(
    const IdentityChangeNotice& notice) {
    const Change change = find(notice);
    // An unknown notice yields a function that answers false, so the caller can call the result
    // without testing it.
    if (!change) return [] { return false; };
    const std::weak_ptr<bool> alive = m_alive;
    // Holds the record strongly because it may leave both tables when the renewal ends, while the
    // completion is still being asked about.
    return [this, alive, change] {
        if (alive.expired()) return false;
        (void)m_state.pairingRevision();
        if (m_hooks.closed() || !change->replaced) return false;
        const std::string* known = m_state.knownIdentities.value().find(change->contactId);
        const std::string* verified = m_state.verifiedIdentities.value().find(change->contactId);
        // Complete means the new fingerprint is both known and verified, the contact still has the
        // record's generations, and it is authorized. A later edit of the contact turns the answer
        // back to false.
        return known != nullptr && verified != nullptr && *known == change->newFingerprint &&
               *verified == change->newFingerprint &&
               m_state.revision(change->contactId) ==
                   ContactRevision{change->contactGeneration, change->verificationGeneration} &&
               m_hooks.isAuthorizedContact(change->contactId);
    };
}

}  // namespace ulvox::transport
