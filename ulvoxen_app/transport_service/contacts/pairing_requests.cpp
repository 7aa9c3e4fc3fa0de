/*
 * Decides whether a pairing with a mesh peer may be requested, opens it or invites the peer to
 * open it, and keeps the request's state by alias until it ends. A request passes every refusal
 * check in `requestMeshPeer` before it writes state, then either starts the pairing through the
 * hooks or goes to `sendInvite`. A failed send, a lapsed invite timer and other endings meet in
 * `removeRequest`, which clears the alias's state and only then signals the freed slot. The
 * requests shown to the user are kept by key beside this, and `pendingPairingCount` ties new
 * requests to the shared capacity.
 */
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"

#include <algorithm>

#include "ulvox_async/async_log.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/channels/mesh_pairing_message.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/transport_service/channels/sociable_endpoint.h"

namespace ulvox {

namespace {

void eraseValue(std::vector<std::string>& values, const std::string& value) { std::erase(values, value); }

}  // namespace

// The `co_return` after the throw makes this a coroutine, so the error is stored in the task and
// surfaces where it is awaited. Without it the call itself would throw.
QCoro::Task<void> PairingHooks::unavailable() {
    throw StateError("Mesh pairing unavailable");
    co_return;
}

PairingRequests::PairingRequests(ContactState& state, PairingHooks& hooks) : m_state(state), m_hooks(hooks) {}

PairingRequests::~PairingRequests() = default;

// An authenticated contact for the alias wins over one recognized from the announced profile.
std::optional<std::string> PairingRequests::contactFor(const PairingPeer& peer) const {
    if (auto authenticated = m_hooks.authenticatedContact(peer.alias)) return authenticated;
    return m_hooks.recognizedContact(peer.profile);
}

// A match without a route does not end the search: if a contact is known under two aliases and
// only the second has a route, the second is returned.
std::optional<PairingPeer> PairingRequests::requestablePeer(const std::string& id) const {
    for (auto& peer : m_hooks.knownPeers()) {
        bool matches = peer.profile.id == id;
        if (!matches) {
            const auto recognized = m_hooks.recognizedContact(peer.profile);
            if (recognized) {
                matches = *recognized == id;
            } else {
                // Asked only when the profile is recognized as nobody; a peer recognized as
                // another contact does not match through its authentication.
                matches = m_hooks.authenticatedContact(peer.alias) == id;
            }
        }
        if (matches && m_hooks.hasRoute(peer.alias)) return peer;
    }
    return std::nullopt;
}

bool PairingRequests::canRequestPeer(const std::string& id) const { return requestablePeer(id).has_value(); }

QCoro::Task<void> PairingRequests::requestPeer(std::string id) {
    const auto peer = requestablePeer(id);
    if (!peer) co_return;
    co_await requestMeshPeer(peer->alias);
}

// Renewing an allowance restarts its lifetime but keeps its place in the list, so when the list is
// over its maximum the entry first inserted goes, even if it was renewed since.
void PairingRequests::allowRequestedPeer(const std::string& deviceId) {
    m_state.suppressedPeers.erase(deviceId);
    const auto at = m_hooks.now();
    const PeerAllowance allowance{at, at + kAllowanceLifetime};
    const auto found = std::find_if(m_peerAllowances.begin(), m_peerAllowances.end(),
                                    [&](const auto& entry) { return entry.first == deviceId; });
    if (found != m_peerAllowances.end()) {
        found->second = allowance;
        return;
    }
    m_peerAllowances.emplace_back(deviceId, allowance);
    if (m_peerAllowances.size() > kMaximumAllowances) m_peerAllowances.erase(m_peerAllowances.begin());
}

// An allowance works once: it is removed even when it turns out to have lapsed. The end is
// exclusive, so one taken exactly at `at + kAllowanceLifetime` yields nothing.
std::optional<ProtocolTime> PairingRequests::takeAllowance(const std::string& deviceId) {
    const auto found = std::find_if(m_peerAllowances.begin(), m_peerAllowances.end(),
                                    [&](const auto& entry) { return entry.first == deviceId; });
    if (found == m_peerAllowances.end()) return std::nullopt;
    const auto allowance = found->second;
    m_peerAllowances.erase(found);
    if (allowance.expires <= m_hooks.now()) return std::nullopt;
    return allowance.at;
}

// Two sessions, one awaited invite and one wave set-up count as 4. An alias that is both in a
// session and awaited would count twice, hence `dropAwaitedInvite`.
std::size_t PairingRequests::pendingPairingCount() const {
    return m_hooks.pairingSessionAliases().size() + awaitedInvites.size() + m_hooks.sociableSetups() +
           m_hooks.gatheringExchanges();
}

void PairingRequests::signalPairingSlot() {
    m_state.raisePairingRevision();
    // A fresh result is put in place before the old one completes, so a waiter that wakes, finds
    // no room and waits again does not get the finished one.
    const auto freed = std::exchange(pairingSlotFreed, SharedResult<void>());
    if (!freed.isFinished()) freed.complete();
    m_hooks.wakeGatheringResumes();
}

// Unlike the slot count, this leaves out wave set-ups and gatherings and takes in direct pairing.
bool PairingRequests::pairingInProgress() const {
    return !m_hooks.pairingSessionAliases().empty() || !awaitedInvites.empty() || m_hooks.directPairingInProgress();
}

// Nothing is awaited between the first check and the start or invite, so the checks still describe
// the state when the request is recorded. False means refused; a failed invite send throws
// instead.
QCoro::Task<bool> PairingRequests::requestMeshPeer(std::string alias, MeshPeerRequest options) {
    const auto& offer = options.conversationOffer;
    const bool byUser = options.requestedByUser;
    const bool inPerson = options.inPerson;
    // Steps that refuse change nothing.
    if (m_hooks.closed() || !m_hooks.mayCommunicate()) co_return false;
    // An offer without a check counts as current.
    if (offer && offer->current && !offer->current()) co_return false;
    if (options.wave) {
        if (!byUser || options.verificationOnly || inPerson) co_return false;
        if (!m_hooks.hasRoute(alias) || outgoingRequests.contains(alias)) co_return false;
        if (!options.waveGestureCurrent || !options.waveGestureCurrent()) co_return false;
        if (!m_hooks.waveAllowed(alias)) co_return false;
    }
    if (inPerson) {
        if (!byUser || options.verificationOnly) co_return false;
        if (!m_hooks.inPersonAdditionActive() || !m_hooks.hasDirectAdditionRoute(alias)) co_return false;
    }
    const auto peer = m_hooks.meshPeer(alias);
    if (!peer) co_return false;
    if (options.identityChange && !m_hooks.identityChangeCurrent(options.identityChange)) co_return false;
    if (m_hooks.blocked(peer->profile.id)) co_return false;
    const auto sessions = m_hooks.pairingSessionAliases();
    const auto pairing = [&](const std::string& other) {
        return awaitedInvites.contains(other) || std::find(sessions.begin(), sessions.end(), other) != sessions.end();
    };
    if (pairing(alias)) co_return false;
    const auto authenticated = m_hooks.authenticatedContact(alias);
    if (options.verificationOnly && !authenticated) co_return false;
    const auto contact = contactFor(*peer);
    const bool restricted = m_hooks.contactsRestricted();
    // Under restriction only a permitted contact may be asked, and a stranger is refused; an
    // in-person request is exempt.
    if (restricted && !inPerson && (!contact || !m_hooks.contactPermitted(*contact))) co_return false;
    // One contact can be present under two aliases. If a pairing with it is pending under the
    // first, a request to the second is refused, unless it only verifies.
    if (contact && !options.verificationOnly) {
        std::vector<std::string> pending(sessions.begin(), sessions.end());
        pending.insert(pending.end(), awaitedInvites.begin(), awaitedInvites.end());
        for (const auto& other : pending) {
            const auto otherPeer = m_hooks.meshPeer(other);
            if (otherPeer && contactFor(*otherPeer) == contact) co_return false;
        }
    }
    // Capacity is checked before the handshake is claimed, so a full house does not use up a
    // claim. The claim is keyed by contact when known, so a contact's aliases share it.
    if (pendingPairingCount() >= kPairingCapacity) co_return false;
    // A granted slot stays counted by the policy, whatever follows.
    if (!m_hooks.claimHandshake(contact.value_or(alias))) co_return false;

    // Stays empty for an offer that came without a gesture time; the current time is filled in
    // only when there is no offer.
    std::optional<ProtocolTime> gestureAt;
    if (byUser && !options.verificationOnly && !options.wave && !inPerson && !restricted) {
        gestureAt = options.conversationGestureAt;
        if (!gestureAt && !offer) gestureAt = m_hooks.now();
    }
    outgoingRequests.insert(alias);
    if (offer) conversationOffers[alias] = offer;
    // Also when this side invites and the peer opens the pairing: the
    // invite must end with the in-person window, not run on after it.
    if (inPerson) m_hooks.markInPersonPeer(alias, true);
    if (byUser && !options.wave) m_state.suppressedPeers.erase(peer->profile.id);

    if (options.wave) {
        const std::string person = contact.value_or(peer->profile.id);
        auto scope = m_hooks.captureWave(alias, person);
        // The gesture must still hold and the band still be there once the
        // scope is captured: either can change while the photo is captured.
        const bool bandHeld = scope && (!scope->scope || scope->scope->currentBand().has_value());
        if (!scope || !options.waveGestureCurrent() || !bandHeld) {
            // The scope is not yet stored under the alias, so `removeRequest` could not retire it
            // later.
            if (scope && scope->retire) scope->retire();
            outgoingRequests.erase(alias);
            co_return false;
        }
        m_state.suppressedPeers.erase(peer->profile.id);
        if (contact) m_state.suppressedPeers.erase(*contact);
        outgoingWaveScopes[alias] = std::move(*scope);
    }

    // Both sides compare the same two aliases, so just one opens the pairing. With local "3a" and
    // peer "7c" this side starts; on the peer "7c" < "3a" is false, so it invites.
    if (m_hooks.localAlias() < alias) {
        MeshPairingStart start;
        start.alias = alias;
        start.sessionId = MeshPairing::newSessionId();
        start.inPerson = inPerson;
        start.verificationOnly = options.verificationOnly;
        start.conversationRequested = byUser;
        start.conversationGestureAt = gestureAt;
        start.identityChange = options.identityChange;
        co_return co_await m_hooks.beginMeshPairing(std::move(start));
    }
    co_return co_await sendInvite(std::move(alias), std::move(options), gestureAt);
}

// The invite, its gesture time and its timer are recorded before the send is awaited, so an answer
// arriving meanwhile finds them. True means the invite was sent, not that the peer answered.
QCoro::Task<bool> PairingRequests::sendInvite(std::string alias, MeshPeerRequest options,
                                              std::optional<ProtocolTime> gestureAt) {
    if (options.identityChange) m_hooks.markInvitePending(options.identityChange);
    awaitedInvites.insert(alias);
    m_state.raisePairingRevision();
    if (options.requestedByUser && !options.verificationOnly) requestedConversationTimes[alias] = gestureAt;
    // The timer's action may outlive this object; the weak mark lets it lapse without touching
    // `this`.
    m_hooks.armPairingTimer(alias, kInviteTimeout, [this, alive = std::weak_ptr<bool>(m_alive), alias] {
        if (!alive.expired()) removeRequest(alias);
    });

    ValueMap invite = transport::MeshPairingMessage::invite(options.verificationOnly).toMap();
    PairingSendOptions send;
    send.inPerson = options.inPerson;
    send.overIdentityChangeRoute = options.inPerson && options.identityChange != nullptr;
    const auto offer = options.conversationOffer;
    // An identity change's check takes precedence over the offer's. With neither, no check is
    // attached.
    if (options.identityChange) {
        send.current = [this, change = options.identityChange] { return m_hooks.identityChangeCurrent(change); };
    } else if (offer) {
        send.current = [this, alias, offer] {
            const auto stored = conversationOffers.find(alias);
            return stored != conversationOffers.end() && stored->second == offer &&
                   (!offer->current || offer->current());
        };
    }
    std::exception_ptr failure;
    try {
        auto sending = m_hooks.sendPairing(alias, std::move(invite), std::move(send));
        co_await std::move(sending);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return true;
    // The offer is looked up again because it can change during the wait. If another has taken its
    // place or it was withdrawn, the alias's state is no longer this send's to remove; the failure
    // is still rethrown.
    const auto stored = conversationOffers.find(alias);
    const bool replaced = offer && (stored == conversationOffers.end() || stored->second != offer);
    if (!replaced) removeRequest(alias);
    std::rethrow_exception(failure);
}

void PairingRequests::enqueuePairing(PairingMessage message) {
    if (m_closed) return;
    m_hooks.enqueuePairing(std::move(message));
}

// Takes out the mark alone, leaving timer, offer and request. A later `removeRequest` then no
// longer retires the invited identity change.
void PairingRequests::dropAwaitedInvite(const std::string& alias) { awaitedInvites.erase(alias); }

// May be called for an alias with little or no state left, since each step tolerates absence.
void PairingRequests::removeRequest(const std::string& alias, bool notifyPeer) {
    conversationOffers.erase(alias);
    m_hooks.markInPersonPeer(alias, false);
    m_hooks.completePairing(alias);
    outgoingRequests.erase(alias);
    if (awaitedInvites.erase(alias) > 0) m_hooks.retireInvitedIdentityChange(alias);
    requestedConversationTimes.erase(alias);
    if (const auto scope = outgoingWaveScopes.find(alias); scope != outgoingWaveScopes.end()) {
        // The entry is erased before `retire` runs, so a call coming back here for the alias does
        // not retire it twice.
        auto retire = std::move(scope->second.retire);
        outgoingWaveScopes.erase(scope);
        if (retire) retire();
    }
    m_hooks.cancelPairingTimer(alias);
    m_hooks.retirePairingSession(alias, notifyPeer);
    // A request may be shown under the alias or under the contact it authenticated as, so both
    // keys are dropped.
    dropRequest(alias);
    if (const auto contact = m_hooks.authenticatedContact(alias)) dropRequest(*contact);
    // Signalled after the session and invite are gone, so whoever wakes counts the slot as free.
    signalPairingSlot();
    if (m_hooks.closed()) return;
    // A message parked for the alias is queued last, once the old pairing is cleared. It stays
    // parked while the peer is unknown.
    const auto parked = parkedPairingMessages.find(alias);
    if (parked == parkedPairingMessages.end() || !m_hooks.meshPeer(alias)) return;
    auto message = std::move(parked->second);
    parkedPairingMessages.erase(parked);
    enqueuePairing(std::move(message));
}

// A request under a key already in use replaces the earlier one and moves to the end. The list is
// assigned once, so it is never seen with neither.
void PairingRequests::addRequest(const std::string& key, std::shared_ptr<PeerConnectionRequest> request) {
    auto shown = connectionRequests.value();
    if (const auto previous = pairingRequests.find(key); previous != pairingRequests.end()) {
        std::erase(shown, previous->second);
    }
    shown.push_back(request);
    pairingRequests[key] = std::move(request);
    connectionRequests = std::move(shown);
    m_state.raisePairingRevision();
}

void PairingRequests::dropRequest(const std::string& key) {
    const auto found = pairingRequests.find(key);
    if (found == pairingRequests.end()) return;
    // This copy keeps the request alive after its map entry is erased.
    const auto request = found->second;
    pairingRequests.erase(found);
    auto shown = connectionRequests.value();
    std::erase(shown, request);
    connectionRequests = std::move(shown);
    if (request->deviceId()) removeVerificationUnderWay(*request->deviceId());
}

// Takes the full current set and compares it with the last call's keys, so requests added
// elsewhere stay. From {a, b} to {b, c}, a is dropped, c added, and b left in place if it is the
// same object.
void PairingRequests::showDirectRequests(
    const std::vector<std::pair<std::string, std::shared_ptr<PeerConnectionRequest>>>& requests) {
    std::set<std::string> keys;
    for (const auto& [key, request] : requests) keys.insert(key);
    for (const std::string& key : m_directKeys) {
        if (!keys.contains(key)) dropRequest(key);
    }
    for (const auto& [key, request] : requests) {
        const auto shown = pairingRequests.find(key);
        if (shown == pairingRequests.end() || shown->second != request) addRequest(key, request);
    }
    m_directKeys = std::move(keys);
}

void PairingRequests::removeVerificationUnderWay(const std::string& contactId) {
    // A verification still requested remains under way although its shown request is gone.
    if (requestedVerifications.contains(contactId)) return;
    auto underWay = verificationsUnderWay.value();
    eraseValue(underWay, contactId);
    verificationsUnderWay = std::move(underWay);
}

// The closed flag is set first, so a waiter woken by the completion can no longer queue messages.
// The result is not renewed, so later waits find it finished. Clearing the offers makes the check
// of an offer's invite still being sent fail.
void PairingRequests::close() {
    m_closed = true;
    if (!pairingSlotFreed.isFinished()) pairingSlotFreed.complete();
    for (const auto& alias : awaitedInvites) m_hooks.cancelPairingTimer(alias);
    conversationOffers.clear();
}

}  // namespace ulvox
