/*
 * Runs contact pairings over the mesh. A received pairing message is queued by its sender's alias,
 * passes a row of policy checks and reaches a SecureSession as a frame; what the session writes
 * goes back through MeshPairingLink and writePairingFrame to the mesh router. beginMeshPairing
 * gathers a pairing's state in an attempt and enters it in several maps keyed by alias, which
 * forgetPairing clears again together. Long-lived closures hold the attempt weakly and ask
 * stillPairing whether its session is still the alias's. Session states are handled on the
 * attempt's own chain, and a close or failure leads to removeRequest.
 */
#include "ulvoxen_app/transport_service/contacts/mesh_pairing_exchange.h"

#include <utility>

#include <QMetaObject>

#include "ulvox_async/async_log.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/discovery_keyring.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/noise_session_policy.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/locale_resolution.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/contacts/trusted_peers_service.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/transport_service/contacts/contact_identity_changes.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/contacts/private_peer_check.h"
#include "ulvoxen_app/transport_service/core/transport_deferred_delivery.h"
#include "ulvoxen_app/transport_service/core/transport_direct_links.h"
#include "ulvoxen_app/transport_service/core/transport_lifecycle_state.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_private_channel.h"
#include "ulvoxen_app/transport_service/core/transport_private_ports.h"
#include "ulvoxen_app/transport_service/core/transport_identity.h"
#include "ulvoxen_app/transport_service/core_ports/transport_core_ports.h"
#include "ulvoxen_app/transport_service/core/transport_collaborators.h"

namespace ulvox::transport {

namespace {

// Put before the contact id in cooldown and paired-alias keys, so a verification-only exchange and
// an ordinary pairing with the same contact do not use up each other's cooldown.
constexpr const char* kPairingVerifyKeyPrefix = "verify:";
// Matched against the start of a session's close reason, so whatever text follows these words does
// not matter.
constexpr const char* kPairingUpdateRequiredPrefix = "Update required";
constexpr const char* kPairingBluetoothPrefix = "ble:";
constexpr const char* kPairingLanPrefix = "lan:";

// A contact without an entry reads as generation 0, the same as one whose counter stands at 0, so
// callers need no case for unknown contacts.
std::uint64_t pairingGenerationIn(const std::unordered_map<std::string, std::uint64_t>& generations,
                                  const std::string& contactId) {
    const auto found = generations.find(contactId);
    return found == generations.end() ? 0 : found->second;
}

}  // namespace

// --- the link ----------------------------------------------------------------------

MeshPairingLink::MeshPairingLink(Writer writer) : m_writer(std::move(writer)) {}

MeshPairingLink::~MeshPairingLink() = default;

// Throws on a closed link or an empty writer instead of dropping the frame, so the session learns
// that its frame did not leave. The task finishes when the writer's send has finished.
QCoro::Task<void> MeshPairingLink::write(Bytes frame) {
    if (!isReady() || !m_writer) throw StateError(kFrameLinkClosed);
    auto writing = m_writer(std::move(frame));
    co_await writing;
}

// May be called repeatedly: the flag is set before the stream's end is requested, so a second
// close, even one made from within the first, does nothing more. It does not wait for the stream
// to end.
QCoro::Task<void> MeshPairingLink::close() {
    if (!m_closed) {
        m_closed = true;
        endStreamLater();
    }
    co_return;
}

// Does not wait for a link to become ready; it answers at once, or throws when the link is not
// ready now.
QCoro::Task<void> MeshPairingLink::ready() {
    if (!isReady()) throw StateError(kFrameLinkClosed);
    co_return;
}

// --- the attempt -------------------------------------------------------------------

std::uint64_t MeshPairingAttempt::capturedContactGeneration(const std::string& contactId) const {
    return pairingGenerationIn(contactGenerations, contactId);
}

// Like capturedContactGeneration, this reads the copy taken when the pairing began and not the
// live counter in the contact state. Reading the live value here would hide a change made during
// the pairing.
std::uint64_t MeshPairingAttempt::capturedVerificationGeneration(const std::string& contactId) const {
    return pairingGenerationIn(verificationGenerations, contactId);
}

// --- the exchange ------------------------------------------------------------------

MeshPairingExchange::MeshPairingExchange(Ports ports) : m_ports(std::move(ports)) {}

MeshPairingExchange::~MeshPairingExchange() {
    *m_alive = false;
    // This token was given to the states chain of the attempts, so cancelling it ends their queued
    // state handling before the members those handlers use are destroyed.
    m_leaving.cancel();
    receivedPairingChains.close("Mesh pairing closed");
    // The timer callbacks capture this exchange, so the timers are stopped before the maps they
    // look into go away.
    for (auto& [alias, timer] : pairingTimers) {
        if (timer) timer->stop();
    }
}

void MeshPairingExchange::warn(const std::string& text) const {
    if (const auto& logging = m_ports.dependencies.logging) logging->logger().warning(text);
}

// A missing contact access service counts as restricted, so the absence of a policy does not open
// pairing to unknown peers.
bool MeshPairingExchange::contactsRestricted() const {
    const auto& access = m_ports.dependencies.contactAccess;
    return !access || access->restricted.value();
}

bool MeshPairingExchange::uiShown() const { return m_ports.life.hasUi() && m_ports.directLinks.uiForeground; }

// directPairing is a bound function that yields the port. While it is unbound there is no window,
// and in-person paths that depend on one stay shut.
bool MeshPairingExchange::inPersonAdditionActive() const {
    return directPairing && directPairing().inPersonAdditionActive();
}

// When the requests side supplies a count, that count replaces the local one and is not added to
// it. The fallback adds the registered sessions and the gathering pairings, which are held apart
// from pairingSessions.
std::size_t MeshPairingExchange::pendingPairingCount() const {
    if (requests.pendingPairingCount) return requests.pendingPairingCount();
    return pairingSessions.size() + neighbours.gatheringPairings();
}

std::string MeshPairingExchange::localDiscoveryId() const { return m_ports.meshPrivate.publicDiscoveryId(); }

// Tries the discovery identity's authenticated profile first. Failing that, the contact book is
// asked about the profile the router holds for the alias now, and about the fallback when the
// router has no such peer. An empty answer means the peer is not recognised, which the callers
// treat as an unknown contact.
std::optional<PeerProfile> MeshPairingExchange::resolveProfile(const std::string& alias,
                                                               const PeerProfile& fallback) const {
    if (auto known = m_ports.contacts.discoveryIdentity().authenticated(alias)) return known;
    const MeshPeer* current = m_ports.mesh.mesh().routes().peers().find(alias);
    return m_ports.contacts.contactBook().recognized(current != nullptr ? current->profile : fallback);
}

// Decides by the prefix of the link id alone: "ble:x" and "lan:x" fit, an id with another prefix
// does not.
bool MeshPairingExchange::inPersonLink(const std::string& linkId) {
    return linkId.starts_with(kPairingBluetoothPrefix) || linkId.starts_with(kPairingLanPrefix);
}

// One fitting link is enough, even if the peer is also reachable in other ways.
bool MeshPairingExchange::hasDirectAdditionRoute(const std::string& alias) const {
    for (const std::string& linkId : m_ports.mesh.mesh().directLinkIds(alias)) {
        if (inPersonLink(linkId)) return true;
    }
    return false;
}

std::optional<std::int64_t> MeshPairingExchange::bluetoothIngress(
    const std::string& alias, const std::shared_ptr<const MeshReceivedLifetime>& lifetime) const {
    // Without a lifetime, or when the message was not observed on a Bluetooth link, there is no
    // attempt to report. receivePairing turns that empty answer into attempt number 0.
    if (!lifetime) return std::nullopt;
    const auto link = lifetime->observedBluetoothLink();
    if (!link) return std::nullopt;
    return neighbours.fieldAttemptForIngress(*link, alias);
}

PeerProfile MeshPairingExchange::publicProfile(bool includeFixedGroups) const {
    ContactBook& book = m_ports.contacts.contactBook();
    // Blocked contacts and those the policy does not permit are kept out of the public profile, so
    // it carries no recognition data meant for them.
    const auto filter = [&book](const std::string& contactId) {
        return !book.blocked(contactId) && book.contactPermitted(contactId);
    };
    return m_ports.contacts.discoveryIdentity().publicProfile(m_ports.meshPrivate.profile(), filter,
                                                              groupRecognitionTags(includeFixedGroups));
}

std::vector<std::string> MeshPairingExchange::groupRecognitionTags(bool includeFixedGroups) const {
    const auto& login = m_ports.dependencies.login;
    // Answers no tags until the user is logged in, may communicate and the group engine is ready.
    // The profile is still built then, just without group recognition.
    if (!login || !login->canCommunicate() || !neighbours.groupEngineReady()) return {};
    return neighbours.gatheringRecognitionTags(localDiscoveryId(), includeFixedGroups);
}

// Tells whether a sociable session's request should stay as it is instead of being removed as
// failed. Closed sessions and connected live ones are ruled out first. Of the rest, a session
// qualifies when either side has a wave band or when no ready code exists yet: one with a ready
// code and no band on either side answers false.
bool MeshPairingExchange::keepNeutralRequest(const SecureSession& session) const {
    if (!session.supportsSociable()) return false;
    const SessionState state = session.state();
    if (state == SessionState::closed || (state == SessionState::connected && session.isLive())) return false;
    return session.localWaveBand().has_value() || session.peerWaveBand().has_value() ||
           !session.readyCode().has_value();
}

QCoro::Task<void> MeshPairingExchange::cancelVerification(std::shared_ptr<SecureSession> session, std::string contactId,
                                                          bool keepVerification) {
    // Marked before the decline starts, because the direct pairing port answers
    // cancelledVerification from this set and may be asked while the decline is still running.
    declinedSessions.insert(*session);
    auto declining = session->decline();
    co_await declining;
    // With keepVerification the session is declined but the contact's earlier verification
    // survives. Otherwise it is taken out of the discovery identity, the contact state and the
    // trusted peers, in that order.
    if (keepVerification) co_return;
    auto clearing = m_ports.contacts.discoveryIdentity().clearVerification(contactId);
    co_await clearing;
    ContactState& state = m_ports.contacts.contactState();
    // The map is edited as a copy and assigned back only if the contact was in it, so a contact
    // that was not verified causes no change of state.
    ContactFingerprints verified = state.verifiedIdentities.value();
    if (verified.erase(contactId)) state.verifiedIdentities = std::move(verified);
    if (const auto& trusted = m_ports.dependencies.trustedPeers) {
        auto removing = trusted->remove(contactId);
        co_await removing;
    }
}

// Null when the alias has no attempt, so callers test the answer before use.
std::shared_ptr<MeshPairingAttempt> MeshPairingExchange::attempt(const std::string& alias) const {
    const auto found = m_attempts.find(alias);
    return found == m_attempts.end() ? nullptr : found->second;
}

bool MeshPairingExchange::retiredSession(const std::string& sessionId) const {
    for (const std::string& retired : retiredPairingSessions) {
        if (retired == sessionId) return true;
    }
    return false;
}

// Keeps a bounded list that forgets its oldest id first. If the limit were 3 and the list held a,
// b, c, retiring d would leave b, c, d. Retiring an id that is already listed changes nothing and
// does not move it to the back.
void MeshPairingExchange::retireSession(const std::string& sessionId) {
    if (retiredSession(sessionId)) return;
    if (retiredPairingSessions.size() >= kRetiredSessionIds) retiredPairingSessions.pop_front();
    retiredPairingSessions.push_back(sessionId);
}

// An alias has at most one timer, so arming a new one cancels the one before. The action runs once
// unless the timer is cancelled or replaced first.
void MeshPairingExchange::armPairingTimer(const std::string& alias, std::chrono::milliseconds after,
                                          std::function<void()> action) {
    cancelPairingTimer(alias);
    auto timer = m_ports.life.timers().createSingleShot(after);
    Timer* raw = timer.get();
    // The timer is also the connection's context object, so the connection and the captured action
    // go when the timer is deleted.
    QObject::connect(raw, &Timer::fired, raw, [this, alive = std::weak_ptr<bool>(m_alive), alias, raw, action] {
        if (alive.expired()) return;
        const auto found = pairingTimers.find(alias);
        // Compares the timer itself and not just the alias: a firing from a timer that has since
        // been replaced must not run its action or remove its successor.
        if (found == pairingTimers.end() || found->second.get() != raw) return;
        // The timer goes once it fired; it is deleted after this slot.
        found->second.release()->deleteLater();
        // The entry goes before the action runs, so the action may arm a new timer for the alias,
        // or forget the pairing, without meeting this one.
        pairingTimers.erase(found);
        action();
    });
    raw->start();
    pairingTimers[alias] = std::move(timer);
}

// Does nothing when no timer is armed. The timer is stopped at once and deleted later by the event
// loop, so it does not fire in between.
void MeshPairingExchange::cancelPairingTimer(const std::string& alias) {
    const auto found = pairingTimers.find(alias);
    if (found == pairingTimers.end()) return;
    if (found->second) {
        found->second->stop();
        found->second.release()->deleteLater();
    }
    pairingTimers.erase(found);
}

QCoro::Task<void> MeshPairingExchange::removeRequest(std::string alias, bool notifyPeer) {
    // A bound hook takes over the whole removal, including telling the peer. Without one the
    // pairing is just forgotten here, and notifyPeer has no effect.
    if (requests.removeRequest) {
        auto removing = requests.removeRequest(alias, notifyPeer);
        co_await removing;
        co_return;
    }
    forgetPairing(alias);
}

namespace {

// The input and the attempt stay alive until the input closed.
QCoro::Task<void> closePairingInput(std::shared_ptr<MeshPairingLink> input, std::shared_ptr<MeshPairingAttempt>) {
    if (input) co_await input->close();
}

}  // namespace

// Takes the alias out of the maps first and deals with the session afterwards. State changes
// caused by closing then find stillPairing false and do not remove a newer pairing of the same
// alias. Calling it for an alias without a pairing still raises the revision and the
// announcements, but ends nothing.
void MeshPairingExchange::forgetPairing(const std::string& alias, const PairingHandover& handOver) {
    cancelPairingTimer(alias);
    // Held to the end of the function and passed on to the closing task, because the attempt owns
    // the input that its session writes to.
    std::shared_ptr<MeshPairingAttempt> ending = attempt(alias);
    m_attempts.erase(alias);
    std::shared_ptr<SecureSession> session;
    if (auto found = pairingSessions.find(alias); found != pairingSessions.end()) {
        session = found->second;
        pairingSessions.erase(found);
    }
    std::shared_ptr<MeshPairingLink> input;
    if (auto found = pairingInputs.find(alias); found != pairingInputs.end()) {
        input = found->second;
        pairingInputs.erase(found);
    }
    if (auto found = pairingSessionIds.find(alias); found != pairingSessionIds.end()) {
        // Remembering the id keeps a late frame of this pairing from starting it again: both
        // receivePairing and beginMeshPairing refuse retired ids.
        retireSession(found->second);
        pairingSessionIds.erase(found);
    }
    if (auto found = pairingCompletions.find(alias); found != pairingCompletions.end()) {
        // Whoever waits on this pairing is released here however it ended. The result says that
        // the pairing is over, not that it succeeded.
        found->second.complete();
        pairingCompletions.erase(found);
    }
    const bool wasInPerson = inPersonPeers.erase(alias) > 0;
    (void)wasInPerson;
    // Raised after the maps have been cleared, so those who react by reading them see the pairing
    // gone.
    m_ports.contacts.contactState().raisePairingRevision();
    m_ports.mesh.meshPrivacy().announceMeshNoiseChange();
    neighbours.wakeGatheringResumes();
    if (!session) return;
    waves.forget(*session);
    // A receiver of the hand-over gets the session still open, together with the function that
    // closes its input. From here on both closings are its responsibility, so the closing task
    // below is not started.
    if (handOver) {
        handOver(session, [input, ending] { return closePairingInput(input, ending); });
        return;
    }
    // A session that has become the peer's recorded mesh session outlives its pairing. Closing it
    // here would cut the private channel the pairing has just set up, so the function returns and
    // leaves the session and its input open.
    const std::optional<PeerProfile>& peer = session->peerProfile();
    const auto* record = peer ? m_ports.mesh.meshPrivacy().meshNoise(peer->id) : nullptr;
    if (record != nullptr && record->session == session) return;
    // The session and its input stay alive until both closed.
    m_ports.life.lifecycle().tasks().start(
        [session, input, ending]() -> QCoro::Task<void> {
            // An error from closing the session is swallowed, so the input is closed in either
            // case.
            try {
                auto closing = session->close();
                co_await closing;
            } catch (...) {
            }
            if (input) {
                auto closingInput = input->close();
                co_await closingInput;
            }
        },
        "mesh pairing end");
}

// An attempt without an offer has nothing that could lapse and passes. With one, the alias must
// still have this same offer object, not merely an equal one, and the offer's own check must be
// bound and hold.
bool MeshPairingExchange::offerCurrent(const MeshPairingAttempt& attempt) const {
    if (!attempt.offer) return true;
    if (requests.conversationOffer(attempt.alias) != attempt.offer) return false;
    return attempt.offer->current && attempt.offer->current();
}

// An in-person attempt needs a shown interface and a Bluetooth or LAN route at the moment of
// asking. One started inside a window is tied to that window: started in generation 4, it is
// refused once generation 5 is open. One started outside a window is allowed while contacts are
// unrestricted and the user did not request it.
bool MeshPairingExchange::additionStillAllowed(const MeshPairingAttempt& attempt) const {
    if (!attempt.inPerson || !uiShown() || !hasDirectAdditionRoute(attempt.alias)) return false;
    if (attempt.inPersonGeneration) {
        return inPersonAdditionActive() && requests.inPersonAdditionGeneration() == *attempt.inPersonGeneration;
    }
    return !contactsRestricted() && !attempt.requestedByUser;
}

// Compares sessions and not aliases, because the alias may already have a newer pairing with
// another session.
bool MeshPairingExchange::stillPairing(const MeshPairingAttempt& attempt) const {
    const auto found = pairingSessions.find(attempt.alias);
    return found != pairingSessions.end() && found->second == attempt.session;
}

// --- receiving ---------------------------------------------------------------------

void MeshPairingExchange::enqueuePairing(MeshPeer peer, ValueMap exchange,
                                         std::shared_ptr<const MeshReceivedLifetime> lifetime) {
    // The alias is worked out before anything is queued. A peer whose id cannot be computed is
    // logged and dropped, without leaving a counter behind.
    std::string alias;
    try {
        alias = peer.id();
    } catch (const Error& error) {
        warn(std::string(kMeshPairingRejected) + error.what());
        return;
    }
    // Counts the messages of this alias that wait or are being handled. handleQueued takes one off
    // when it finishes, so the limit bounds what a single peer can pile up while an earlier
    // message is still in progress.
    std::size_t& queued = m_queued[alias];
    if (queued >= kQueuedMessagesPerPeer) {
        warn(std::string(kMeshPairingRejected) + "too many pairing messages waiting");
        return;
    }
    ++queued;
    (void)receivedPairingChains.run(
        alias, [this, peer = std::move(peer), exchange = std::move(exchange), lifetime = std::move(lifetime)] {
            // The closure is not mutable, so these arguments are copied into the coroutine, which
            // then owns them and does not depend on the closure after it suspends.
            return handleQueued(peer, exchange, lifetime);
        });
}

QCoro::Task<void> MeshPairingExchange::handleQueued(MeshPeer peer, ValueMap exchange,
                                                    std::shared_ptr<const MeshReceivedLifetime> lifetime) {
    // Taken before the first suspension. The exchange may be destroyed while the message is
    // handled, and no member may be touched after that.
    const std::weak_ptr<bool> alive = m_alive;
    const std::string alias = peer.id();
    std::optional<std::string> failure;
    try {
        // An exchange that does not read as a pairing message is passed over silently; one that
        // throws while being read or handled is logged as rejected.
        if (auto message = MeshPairingMessage::read(exchange)) {
            auto receiving = receivePairing(std::move(peer), std::move(*message), std::move(lifetime));
            co_await receiving;
        }
    } catch (...) {
        failure = describeException(std::current_exception());
    }
    if (alive.expired()) co_return;
    if (failure) warn(kMeshPairingRejected + *failure);
    // The counter's entry is removed at zero, so the map does not keep growing with aliases that
    // once sent something.
    if (auto found = m_queued.find(alias); found != m_queued.end() && --found->second == 0) m_queued.erase(found);
}

// A refused call does not extend the cooldown. If it were 10 seconds, a call at 0 would pass, one
// at 4 would be refused and one at 10 would pass again. With aliasChanged the call at 4 passes
// too, and moves the end to 14.
bool MeshPairingExchange::passCooldown(const std::string& key, bool aliasChanged) {
    const ProtocolTime now = m_ports.life.now();
    if (!aliasChanged) {
        if (const ProtocolTime* until = inviteCooldowns.find(key); until != nullptr && *until > now) return false;
    }
    inviteCooldowns.set(key, now + kCooldown);
    return true;
}

// Puts a message through the numbered checks and then either starts a pairing or feeds the running
// one. The checks that refuse return without a log entry or an answer to the peer. Messages of one
// alias arrive here through its chain, but the pairing can still end during an await, so the maps
// are read again afterwards.
QCoro::Task<void> MeshPairingExchange::receivePairing(MeshPeer peer, MeshPairingMessage message,
                                                      std::shared_ptr<const MeshReceivedLifetime> lifetime) {
    const std::string alias = peer.id();
    const bool inPerson = message.inPerson;
    const bool verificationOnly = message.verificationOnly;
    // 1: an in-person renewal of an identity change takes its messages from
    // its exact link alone.
    if (inPerson) {
        if (const auto exact = m_ports.identityChanges().exactLinkFor(alias)) {
            // Both the link id and the link's own currency must hold, so a message over another
            // link, or over one that has since been replaced, does not take part in the renewal.
            const bool same = peer.directLinkId && *peer.directLinkId == exact->linkId;
            if (!same || !exact->current || !exact->current()) co_return;
        }
    }
    // 2
    if (inPerson) {
        // The message must have arrived over a Bluetooth or LAN link itself; a relayed one fails
        // even if the peer also has such a link. With restricted contacts an open window is needed
        // as well.
        const bool fit = peer.directLinkId && inPersonLink(*peer.directLinkId) && hasDirectAdditionRoute(alias);
        if (!fit || !uiShown() || (contactsRestricted() && !inPersonAdditionActive())) co_return;
    }
    // 3
    if (inPerson != inPersonPeers.contains(alias) && pairingInProgress(alias)) co_return;
    // 4
    const auto running = pairingSessions.find(alias);
    const SecureSession* session = running == pairingSessions.end() ? nullptr : running->second.get();
    if (verificationOnly && session != nullptr && !session->verificationOnly()) {
        // 12
        if (message.kind == MeshPairingMessage::Kind::invite || isSessionCommit(message.data)) {
            // An invite or a commit can begin a verification, so it is kept until the ordinary
            // pairing is out of the way. Other verification frames belong to an exchange that does
            // not exist here and are dropped.
            requests.parkPairingMessage(alias, std::move(peer), std::move(message), std::move(lifetime));
        }
        co_return;
    }
    // 5
    const std::optional<PeerProfile> profile = resolveProfile(alias, peer.profile);
    ContactBook& book = m_ports.contacts.contactBook();
    // 6: no sociable endpoint is attached yet.
    if ((session == nullptr || !session->supportsSociable()) && contactsRestricted() && !inPerson) {
        // Under restricted contacts an unrecognised peer is turned away, as is a contact without
        // permission, before a cooldown or a pairing slot is spent on it.
        if (!profile || !book.contactPermitted(profile->id)) co_return;
    }
    // 7
    if (verificationOnly && (!profile || !book.hasConversationConsent(profile->id))) co_return;
    // 8
    const std::string key = verificationOnly ? kPairingVerifyKeyPrefix + profile->id : profile ? profile->id : alias;
    // The stored value is the own discovery id and the peer's alias joined by a colon. If "D1:A1"
    // is stored and the contact now writes as A2, "D1:A2" differs and the cooldown is skipped,
    // since the earlier pairing belongs to another alias. A changed own id has the same effect;
    // without a stored value nothing counts as changed.
    const std::string* paired = pairedAliases.find(key);
    const bool aliasChanged = profile && paired != nullptr && *paired != localDiscoveryId() + ":" + alias;
    // 9
    if (message.kind == MeshPairingMessage::Kind::invite) {
        // Comes before the comparison of ids, so an invite uses up the cooldown even on the side
        // that will not start.
        if (!passCooldown(key, aliasChanged)) co_return;
        // The side with the lower id starts, so two devices that invite each other do not open
        // crossing pairings. Between "a1" and "b2", a1 starts on receiving an invite, and b2
        // starts nothing.
        if (localDiscoveryId() < alias && !pairingInProgress(alias)) {
            auto starting =
                beginMeshPairing(std::move(peer), MeshPairing::newSessionId(), true, inPerson, verificationOnly);
            co_await starting;
        }
        co_return;
    }
    // 10
    if (!pairingInProgress(alias)) {
        // Here the peer is the initiator, and its commit is the one frame that may open a pairing.
        // Other frames without a running pairing are leftovers, and so is a commit with a retired
        // id.
        if (retiredSession(message.session) || !isSessionCommit(message.data)) co_return;
        if (!passCooldown(key, aliasChanged)) co_return;
        // The peer is passed as a copy because the rest of this function still reads its ingress.
        auto starting = beginMeshPairing(peer, message.session, false, inPerson, verificationOnly);
        co_await starting;
    }
    // 11
    const auto id = pairingSessionIds.find(alias);
    // Looked up after the await: beginMeshPairing may have refused, or the pairing may have ended
    // meanwhile. A frame with another session id belongs to a different pairing and must not reach
    // this session.
    if (id == pairingSessionIds.end() || id->second != message.session) co_return;
    const auto current = pairingSessions.find(alias);
    if (current != pairingSessions.end()) {
        const SecureSession& target = *current->second;
        // Tracks whether the pairing's frames come from one Bluetooth attempt. The first frame
        // notes its number, or 0 without one. If 7 is noted and a frame arrives from 9, or over no
        // Bluetooth link, the note falls to 0 and later frames from 7 do not restore it. An armed
        // note is left as it is.
        const auto attemptId = bluetoothIngress(alias, lifetime);
        TransportMeshPrivacy& privacy = m_ports.mesh.meshPrivacy();
        const auto noted = privacy.fieldAttempt(target);
        if (!noted) {
            privacy.setFieldAttempt(target, {attemptId.value_or(0), false});
        } else if (!noted->armed && noted->attempt != 0 && noted->attempt != attemptId.value_or(0)) {
            privacy.setFieldAttempt(target, {0, false});
        }
    }
    if (!pairingInputs.contains(alias) || current == pairingSessions.end()) co_return;
    if (peer.directIngress) {
        // Keeps the latest direct ingress. A message without one leaves the earlier value in
        // place.
        if (const auto taking = attempt(alias)) taking->directIngress = peer.directIngress;
    }
    current->second->deliverFrame(SecureSessionFrame(std::move(message.data), peer.directIngress, lifetime));
}

// --- sending -----------------------------------------------------------------------

QCoro::Task<void> MeshPairingExchange::sendPairing(std::string alias, MeshPairingMessage message,
                                                   std::function<bool()> current,
                                                   std::optional<MeshDirectEgress> exactLink, bool inPerson,
                                                   TransmissionPriority priority, std::optional<PeerProfile> recipient,
                                                   std::shared_ptr<const MeshIdentity> signer) {
    // The flag can be raised here but is not lowered, so a message already marked in person stays
    // marked.
    if (inPerson) message.inPerson = true;
    Bytes bytes = message.encode();
    // An ordinary pairing message may take whatever route the router finds. One marked by the
    // inPerson argument goes through sendDirect below, with a filter on its links.
    if (!inPerson) {
        MeshSendOptions options;
        options.lifetime = kMessageLifetime;
        options.waitForAllLinks = false;
        // A receipt is awaited only when the caller gave a guard. This is read before the guard is
        // moved into the options below; the other way round it would be false for good.
        options.waitForReceipt = static_cast<bool>(current);
        options.receiptTimeout = kMessageLifetime;
        options.priority = priority;
        options.recipientProfile = std::move(recipient);
        options.current = std::move(current);
        auto sending = m_ports.mesh.mesh().send(std::move(alias), std::move(bytes), std::move(signer), std::move(options));
        co_await sending;
        co_return;
    }
    MeshDirectOptions options;
    if (exactLink) {
        // With an exact link, the filter admits that one link id and only while the link is
        // current, so a replacement link does not inherit the frame.
        options.linkFilter = [linkId = exactLink->linkId,
                              linkCurrent = exactLink->current](const std::string& candidate) -> std::optional<bool> {
            return candidate == linkId && (!linkCurrent || linkCurrent());
        };
    } else {
        options.linkFilter = [](const std::string& candidate) -> std::optional<bool> {
            return inPersonLink(candidate);
        };
    }
    // The caller's guard comes first, then the exact link's own check. With neither, the send has
    // no guard.
    options.current = current ? std::move(current) : exactLink ? exactLink->current : MeshCurrency();
    options.priority = priority;
    auto sending = m_ports.mesh.mesh().sendDirect(std::move(alias), std::move(bytes), kMessageLifetime,
                                               std::move(recipient), std::move(signer), std::move(options));
    co_await sending;
}

// Adds to a session's frame what the attempt knows: its session id, its signer, the recipient and
// a guard. It throws when the attempt is gone, so a late write fails instead of going out for a
// forgotten pairing.
QCoro::Task<void> MeshPairingExchange::writePairingFrame(std::weak_ptr<MeshPairingAttempt> weak, Bytes frame,
                                                         std::function<bool()> current,
                                                         std::optional<MeshDirectEgress> exactLink,
                                                         TransmissionPriority priority) {
    const auto attempt = weak.lock();
    if (!attempt) throw StateError(kFrameLinkClosed);
    // An in-person identity renewal stays on the link it was agreed for. A link given by the
    // caller has precedence.
    if (!exactLink && attempt->inPerson && attempt->identityChange) exactLink = attempt->identityChange->exactLink;
    // Exactly one guard is used: the caller's, else the renewal's consent, else the offer's.
    if (!current && attempt->localConsentCurrent) current = attempt->localConsentCurrent;
    if (!current && attempt->offer) {
        // Holds the attempt weakly, so a waiting send does not prolong the pairing through its
        // guard; once the attempt is gone the answer is false.
        current = [this, weak] {
            const auto locked = weak.lock();
            return locked && offerCurrent(*locked);
        };
    }
    auto message = MeshPairingMessage::frame(attempt->sessionId, std::move(frame), attempt->verificationOnly);
    // Signs with the discovery identity captured at the start of the pairing, so its messages keep
    // one signer even if the keyring moves on.
    auto sending = sendPairing(attempt->alias, std::move(message), std::move(current), std::move(exactLink),
                               attempt->inPerson, priority, attempt->peer.profile, attempt->discovery);
    co_await sending;
}

// --- starting ----------------------------------------------------------------------

QCoro::Task<std::shared_ptr<SecureSession>> MeshPairingExchange::beginMeshPairing(MeshPeer peer, std::string sessionId,
                                                                                  bool initiator, bool inPerson,
                                                                                  bool verificationOnly,
                                                                                  MeshPairingStart start) {
    const std::string alias = peer.id();
    // 1
    if (m_ports.life.closed() || m_ports.life.lifecycle().disposed) co_return std::shared_ptr<SecureSession>();
    // 2
    std::shared_ptr<const PairingConversationOffer> offer = requests.conversationOffer(alias);
    // An offer stands for an ordinary conversation, so it does not go together with a verification
    // or an in-person pairing. An offer that can no longer vouch for itself also refuses the
    // start.
    if (offer && (verificationOnly || inPerson || !offer->current || !offer->current()))
        co_return std::shared_ptr<SecureSession>();
    // 3
    if (inPerson &&
        (!uiShown() || !hasDirectAdditionRoute(alias) || (contactsRestricted() && !inPersonAdditionActive()))) {
        co_return std::shared_ptr<SecureSession>();
    }
    // 4
    if (pairingInProgress(alias)) co_return std::shared_ptr<SecureSession>();
    // 5
    std::size_t pending = pendingPairingCount();
    // The awaited invite is already in the count and is about to become this pairing. If the limit
    // were 4 and 4 were pending including that invite, 3 would be counted and the start would go
    // on. The test for more than 0 keeps the unsigned count from wrapping.
    if (requests.awaitingInvite(alias) && pending > 0) --pending;
    if (pending >= kMaxPendingPairings) co_return std::shared_ptr<SecureSession>();
    // 6
    if (retiredSession(sessionId)) co_return std::shared_ptr<SecureSession>();
    // 7
    std::optional<PeerProfile> profile = m_ports.contacts.discoveryIdentity().authenticated(alias);
    if (!profile) profile = m_ports.contacts.contactBook().recognized(peer.profile);
    // 8
    if (!requests.takeOutgoingRequest(alias) && !m_ports.mesh.meshPrivacy().noisePolicy().claim(profile ? profile->id : alias)) {
        // Reached when there was no outgoing request to take and the noise policy refused a claim.
        // The request is tried first, so a pairing the user's side asked for does not use a claim.
        // The claim is made on the contact id, or on the alias for an unknown peer.
        co_return std::shared_ptr<SecureSession>();
    }
    // 9
    const bool requestedByUser =
        !verificationOnly && (start.conversationRequested || requests.conversationRequested(alias));
    // 10: a renewal asked for by invite is joined by the pairing its peer
    // starts in answer.
    ContactIdentityChanges& changes = m_ports.identityChanges();
    const auto renewal =
        changes.joinMeshPairing(start.identityChange, peer.profile, requestedByUser, requests.awaitingInvite(alias));
    if (renewal.refused) co_return std::shared_ptr<SecureSession>();
    const std::shared_ptr<ContactIdentityChangeRecord> change = renewal.change;
    auto attempt = std::make_shared<MeshPairingAttempt>();
    // Ties the handling of the session's states to m_leaving, which the exchange's destructor
    // cancels.
    attempt->states = OperationChain(m_leaving.token());
    attempt->peer = peer;
    attempt->alias = alias;
    attempt->sessionId = sessionId;
    attempt->initiator = initiator;
    attempt->inPerson = inPerson;
    attempt->verificationOnly = verificationOnly;
    attempt->requestedByUser = requestedByUser;
    attempt->offer = offer;
    attempt->identityChange = change;
    // 11
    if (inPersonAdditionActive()) attempt->inPersonGeneration = requests.inPersonAdditionGeneration();
    // 12
    requests.dropAwaitedInvite(alias);
    // The stored time is taken even when the start brings its own, so it cannot be picked up by a
    // later pairing. The start's time wins when both exist.
    const std::optional<ProtocolTime> requestedAt = requests.takeRequestedConversationTime(alias);
    attempt->requestedConversationAt = start.requestedConversationAt ? start.requestedConversationAt : requestedAt;
    // A timer still armed for this alias belongs to what came before, and must not end the new
    // pairing.
    cancelPairingTimer(alias);
    // 13
    const std::weak_ptr<MeshPairingAttempt> weak = attempt;
    // The attempt owns this link, so the writer holds the attempt weakly; a strong reference would
    // make the two keep each other alive.
    attempt->input = std::make_shared<MeshPairingLink>([this, weak](Bytes frame) {
        return writePairingFrame(weak, std::move(frame), {}, std::nullopt, TransmissionPriority::message);
    });
    const DiscoveryKeyring& keyring = m_ports.contacts.discoveryIdentity().keyring();
    attempt->discovery = keyring.current();
    if (const auto& login = m_ports.dependencies.login)
        attempt->localDeviceId = login->userId.value().toStdString();
    // 14, 15
    if (waves.begin) {
        // The wave side can still turn the pairing down. Nothing has been entered in the maps at
        // this point, so closing the input is all there is to undo there.
        bool refused = false;
        attempt->wave = waves.begin(peer, sessionId, verificationOnly, inPerson, attempt->discovery, refused);
        if (refused) {
            auto closingInput = attempt->input->close();
            co_await closingInput;
            co_return std::shared_ptr<SecureSession>();
        }
    }
    // 16
    const ContactState& state = m_ports.contacts.contactState();
    // Copies of the counters as they stand now. recordContact hands these on, so a contact that
    // changed during the pairing is not mistaken for the one it started with.
    attempt->contactGenerations = state.contactGenerations;
    attempt->verificationGenerations = state.verificationGenerations;
    // 17
    if (inPerson && change) attempt->exactLink = change->exactLink;
    // Takes the first Bluetooth or LAN link for which the router grants an egress. If none does,
    // exactLink stays empty, and the check in recordContact then answers false for an in-person
    // pairing.
    if (inPerson && !attempt->exactLink) {
        for (const std::string& linkId : m_ports.mesh.mesh().directLinkIds(alias)) {
            if (!inPersonLink(linkId)) continue;
            if (auto egress = m_ports.mesh.mesh().directEgress(alias, linkId)) {
                attempt->exactLink = std::move(egress);
                break;
            }
        }
    }
    // 18
    SecureSessionOptions options;
    options.keepAlive = false;
    options.verificationOnly = verificationOnly;
    options.requireCodeApproval = inPerson;
    options.handshakeTimeout = initiator ? kInitiatorHandshake : kResponderHandshake;
    options.requestedByUser = requestedByUser;
    options.requestedConversationAt = attempt->requestedConversationAt;
    if (change) {
        const std::weak_ptr<ContactIdentityChangeRecord> weakChange = change;
        // Consent to a renewal lasts while the change record exists and is still the one the
        // identity changes own. The record is held weakly, so this check does not keep it alive.
        attempt->localConsentCurrent = [this, weakChange, alive = std::weak_ptr<bool>(m_alive)] {
            const auto locked = weakChange.lock();
            return !alive.expired() && locked &&
                   m_ports.identityChanges().ownsContactIdentityChange(locked);
        };
        options.localConsentCurrent = attempt->localConsentCurrent;
    }
    options.writeContactConfirmation = [this, weak](Bytes frame, TransmissionPriority priority,
                                                    std::function<bool()> current) -> QCoro::Task<void> {
        // The confirmation goes over the attempt's exact link when it has one. If the attempt is
        // gone, writePairingFrame throws.
        const auto locked = weak.lock();
        std::optional<MeshDirectEgress> exact = locked ? locked->exactLink : std::nullopt;
        return writePairingFrame(weak, std::move(frame), std::move(current), std::move(exact), priority);
    };
    // The in-person recording of the contact, while this is still the
    // alias's pairing over a route (its exact link, in person) and its
    // offer stands.
    options.recordPrivateContact = [this, weak](SecureSession& session,
                                                ContactConfirmation confirm) -> QCoro::Task<void> {
        return recordContact(weak, session, std::move(confirm));
    };
    // Reads the keyring and the public profile anew at each call, unlike attempt->discovery, which
    // stays as it was at the start. An empty answer means that the attempt is gone.
    options.currentDiscovery = [this, weak]() -> std::optional<CurrentDiscovery> {
        const auto locked = weak.lock();
        if (!locked) return std::nullopt;
        CurrentDiscovery proof;
        proof.generation = m_ports.contacts.discoveryIdentity().keyring().generation();
        proof.identity = m_ports.contacts.discoveryIdentity().keyring().current();
        proof.profile = publicProfile();
        return proof;
    };
    options.supportsSociable = false;
    // Offered only when there is an inbox to hold deferred deliveries, and not for a session that
    // merely verifies.
    options.supportsDeferredPrekeys = !verificationOnly && m_ports.deferredDelivery.inbox() != nullptr;
    options.supportsPrivateInternet = neighbours.privateInternetCapable();
    options.supportsPrivateReactions = !verificationOnly;
    options.supportsContactCards = !verificationOnly;
    options.supportsBleTalkieLive = !verificationOnly && m_ports.bleTalkieLive;
    options.verifyPrivatePeer = [this, weak](PeerProfile hello, PeerProfile identity,
                                             bool automatic) -> QCoro::Task<bool> {
        return verifyPeer(weak, std::move(hello), std::move(identity), automatic);
    };
    // Automatic acceptance is limited to candidates the contact book recognises.
    options.authorizeAutomatic = [this](const PeerProfile& candidate) {
        return m_ports.contacts.contactBook().recognized(candidate).has_value();
    };
    // Comes after the other options are set and before they are moved into the session, the last
    // point at which they can be adjusted.
    if (waves.configure) {
        waves.configure(attempt->wave, options, [this, weak] {
            const auto locked = weak.lock();
            return locked && additionStillAllowed(*locked);
        });
    }
    const auto identity = m_ports.contacts.identityState().identity();
    // The session works on the attempt's input and the attempt holds both, so whoever keeps the
    // session running must keep the attempt or the input too, as forgetPairing does.
    attempt->session = std::make_shared<SecureSession>(
        m_ports.life.timers(), [life = &m_ports.life] { return life->now(); }, *attempt->input, identity, initiator,
        m_ports.meshPrivate.profile(), attempt->discovery, publicProfile(), std::move(options));
    // 19
    if (change) {
        // The change gets a weak way to close the session, so a renewal can end its pairing
        // without keeping the session alive.
        changes.bindRenewalSession(
            change, attempt->session.get(),
            [weakSession = std::weak_ptr<SecureSession>(attempt->session)](std::string reason) -> QCoro::Task<void> {
                if (const auto session = weakSession.lock()) co_await session->close(std::move(reason));
            });
    }
    // 20
    pairingInputs[alias] = attempt->input;
    // The maps are filled before the session starts: its start suspends, and frames or state
    // changes that arrive meanwhile must already find the pairing under its alias.
    pairingSessionIds[alias] = sessionId;
    pairingSessions[alias] = attempt->session;
    m_attempts[alias] = attempt;
    if (waves.registerSession) waves.registerSession(attempt->wave, alias, attempt->session);
    // 21
    m_ports.contacts.contactState().raisePairingRevision();
    if (inPerson) inPersonPeers.insert(alias);
    // 22
    pairingCompletions[alias] = attempt->completion;
    m_ports.mesh.meshPrivacy().announceMeshNoiseChange();
    // 23
    if (!attempt->session->supportsSociable()) {
        // Ends a pairing that is still registered at the deadline. The stillPairing test spares a
        // later pairing of the same alias, and the removal runs as a lifecycle task because the
        // timer's slot cannot await it.
        armPairingTimer(alias, kPairingDeadline, [this, weak] {
            const auto locked = weak.lock();
            if (!locked || !stillPairing(*locked)) return;
            m_ports.life.lifecycle().tasks().start([this, alias = locked->alias] { return removeRequest(alias); },
                                                "mesh pairing deadline");
        });
    }
    // 24
    listen(attempt);
    // 25
    const std::shared_ptr<SecureSession> session = attempt->session;
    auto starting = session->start();
    co_await starting;
    co_return session;
}

QCoro::Task<void> MeshPairingExchange::recordContact(
    std::weak_ptr<MeshPairingAttempt> weak, SecureSession& session,
    std::function<QCoro::Task<void>(std::function<bool()>)> confirm) {
    // Without the direct pairing port nobody can admit a recording, so the session gets an error
    // and the contact is not recorded.
    if (!directPairing) throw StateError("Contact recording unavailable");
    DirectPairingPort& port = directPairing();
    // A session without a peer profile gives an empty id, for which the captured generations read
    // as 0 unless the empty id has an entry.
    const std::string contactId = session.peerProfile() ? session.peerProfile()->id : std::string();
    DirectPairingPort::RecordingAdmission admission;
    {
        // The attempt is only read here. Held through the admission, which
        // runs inside the session's own work and may wait for the peer as
        // long as the session lives, it would keep its session, and so
        // itself, alive for good once the exchange has let both go.
        const auto attempt = weak.lock();
        if (!attempt) throw StateError("Contact recording unavailable");
        admission.consentGestureAt = port.ordinaryConsentGesture(session, attempt->requestedConversationAt);
        admission.codeApprovalRequired = attempt->inPerson;
        admission.presentation = attempt->presentation;
        admission.endpointId = attempt->alias;
        admission.revision = attempt->capturedContactGeneration(contactId);
        admission.restrictedRevision = attempt->capturedVerificationGeneration(contactId);
    }
    admission.commit = std::move(confirm);
    admission.identityChange = port.identityChangeFor(session);
    const std::weak_ptr<bool> alive = m_alive;
    // Evaluated anew at each call, so the admission can ask again after waiting for the user. The
    // exchange must live, the pairing must still be the alias's, and a mesh route must exist.
    admission.current = [this, weak, alive] {
        const auto locked = weak.lock();
        if (alive.expired() || !locked || !stillPairing(*locked) || !m_ports.mesh.mesh().hasRoute(locked->alias)) {
            return false;
        }
        // An in-person recording also needs the exact link it was started on, still current, and
        // the conditions of the window. Another link to the same peer does not do.
        if (locked->inPerson) {
            const auto& exact = locked->exactLink;
            if (!exact || !exact->current || !exact->current() || !additionStillAllowed(*locked)) return false;
        }
        return offerCurrent(*locked);
    };
    auto admitting = port.admitContactRecording(session, std::move(admission));
    co_await admitting;
}

// Decides whether the peer behind the session is admitted. The attempt is held until the check is
// done; an attempt that is already gone answers false.
QCoro::Task<bool> MeshPairingExchange::verifyPeer(std::weak_ptr<MeshPairingAttempt> weak, PeerProfile hello,
                                                  PeerProfile identity, bool automatic) {
    const auto attempt = weak.lock();
    if (!attempt) co_return false;
    const auto offer = attempt->offer;
    // A pairing made for an offer admits just the peer the offer names, and that peer must present
    // an identity. The fingerprint comparison at the end relies on this test when it reads the
    // identity.
    if (offer && (!offerCurrent(*attempt) || identity.id != offer->peer || !identity.identity)) co_return false;
    PrivatePeerCheck check{m_ports.contacts.contactBook(), m_ports.contacts.discoveryIdentity(), m_ports.contacts.contactState(),
                           &m_ports.identityChanges()};
    CheckedSession checked;
    if (const auto& session = attempt->session) {
        // Passes the session's address as its key, along with the consent and approval it has
        // reached so far.
        checked.key = session.get();
        checked.mutualManualConsent = session->hasMutualManualConversationConsent();
        checked.codeApprovalRequired = session->codeApprovalRequired();
    }
    auto checking = check.verifyPrivatePeer(hello, identity, automatic, checked, additionStillAllowed(*attempt));
    const bool admitted = co_await checking;
    if (!admitted) co_return false;
    if (!offer) co_return true;
    // The check may have waited, so the offer is tested again. A matching contact id is not enough
    // either: the public id computed from the presented keys must equal the offer's fingerprint.
    const auto still = weak.lock();
    co_return still&& offerCurrent(*still) && MeshIdentity::publicId(*identity.identity) == offer->fingerprint;
}

// --- session states ----------------------------------------------------------------

void MeshPairingExchange::listen(const std::shared_ptr<MeshPairingAttempt>& attempt) {
    // The attempt owns the session and the session holds this connection, so a strong reference
    // here would keep both alive. A state being handled does hold the attempt, through the lock
    // below, until its handler is done.
    const std::weak_ptr<MeshPairingAttempt> weak = attempt;
    const std::weak_ptr<bool> alive = m_alive;
    QObject::connect(attempt->session.get(), &SecureSession::stateChanged, attempt->session.get(),
                     [this, weak, alive](SessionState state) {
                         const auto locked = weak.lock();
                         if (!locked || alive.expired()) return;
                         (void)locked->states.run([this, locked, state] { return onState(locked, state); });
                     });
}

// Closing is handled here; other states go to handleState and are ignored while it is unbound. An
// error from either is passed to onFailure.
QCoro::Task<void> MeshPairingExchange::onState(std::shared_ptr<MeshPairingAttempt> attempt, SessionState state) {
    const std::weak_ptr<bool> alive = m_alive;
    std::optional<std::string> failure;
    try {
        if (state == SessionState::closed) {
            auto closing = onClosed(attempt);
            co_await closing;
        } else if (handleState) {
            auto handling = handleState(attempt, state);
            co_await handling;
        }
    } catch (...) {
        // The text is saved and dealt with after the handler, because a coroutine may not await
        // inside a catch block.
        failure = describeException(std::current_exception());
    }
    if (!failure || alive.expired()) co_return;
    auto failing = onFailure(std::move(attempt), std::move(*failure));
    co_await failing;
}

// Runs in two parts: the private mesh channel is closed right here, while the pairing's own
// removal waits for a later turn of the event loop.
QCoro::Task<void> MeshPairingExchange::onClosed(std::shared_ptr<MeshPairingAttempt> attempt) {
    const std::shared_ptr<SecureSession> session = attempt->session;
    if (const auto& peer = session->peerProfile()) {
        const auto* record = m_ports.mesh.meshPrivacy().meshNoise(peer->id);
        // The record is compared by session, so a peer that already has a newer mesh session keeps
        // it when an older one closes.
        if (record != nullptr && record->session == session) {
            auto closing = m_ports.meshPrivate.closeMeshPrivate(peer->id, kNoiseSessionClosed);
            co_await closing;
        }
    }
    // The rest runs once the handling that closed the session has finished.
    QMetaObject::invokeMethod(
        &m_ports.life.lifecycle(),
        [this, alive = std::weak_ptr<bool>(m_alive), attempt] {
            if (alive.expired()) return;
            m_ports.life.lifecycle().tasks().start([this, attempt] { return afterClosed(attempt); },
                                                "mesh pairing closed");
        },
        Qt::QueuedConnection);
}

QCoro::Task<void> MeshPairingExchange::afterClosed(std::shared_ptr<MeshPairingAttempt> attempt) {
    // By now the pairing may have been forgotten, or replaced by another under the same alias; in
    // both cases there is nothing left to remove.
    if (!stillPairing(*attempt)) co_return;
    const auto& reason = attempt->session->closeReason();
    // An outdated protocol is the one close reason shown to the user here. Without an interface it
    // passes silently, and the request is removed all the same.
    if (reason && reason->starts_with(kPairingUpdateRequiredPrefix)) {
        if (const auto& ui = m_ports.dependencies.appUi) {
            const AppLocalizations texts = systemLocalizations(ui->locale());
            ui->message(texts.connectionOptions().toStdString(), texts.protocolUpdateRequired().toStdString());
        }
    }
    declinedSessions.erase(attempt->session.get());
    auto removing = removeRequest(attempt->alias);
    co_await removing;
}

QCoro::Task<void> MeshPairingExchange::onFailure(std::shared_ptr<MeshPairingAttempt> attempt, std::string error) {
    warn(kMeshAuthenticationFailed + error);
    // An attempt made for an offer that is no longer the alias's pairing stops here, before the
    // neutral request is considered. One without an offer may still have such a request to retire,
    // even after it was replaced.
    if (attempt->offer && !stillPairing(*attempt)) co_return;
    // A request that is to stay neutral is retired through the requests side and not removed like
    // a failed pairing.
    if (keepNeutralRequest(*attempt->session)) {
        auto retiring = requests.retireWaveRequest(*attempt->session);
        co_await retiring;
        co_return;
    }
    if (!stillPairing(*attempt)) co_return;
    auto removing = removeRequest(attempt->alias);
    co_await removing;
}

// --- the receive path's port -------------------------------------------------------

void MeshPairingExchange::bindReceivePath(TransportMeshPairing& port) {
    // The answers read the maps at the moment they are called, so the port sees the current
    // pairing. They capture this exchange and must not be called after it is destroyed.
    port.inProgress = [this](const std::string& alias) { return pairingInProgress(alias); };
    // The pointer is borrowed: it is good while the session is registered, and a caller must not
    // keep it across a wait.
    port.session = [this](const std::string& alias) -> SecureSession* {
        const auto found = pairingSessions.find(alias);
        return found == pairingSessions.end() ? nullptr : found->second.get();
    };
    port.token = [this](const std::string& alias) -> std::optional<std::string> {
        const auto found = pairingSessionIds.find(alias);
        if (found == pairingSessionIds.end()) return std::nullopt;
        return found->second;
    };
    // Hands out the shared result that forgetPairing completes. An empty answer means that no
    // pairing is registered, so there is nothing to wait for.
    port.waiter = [this](const std::string& alias) -> std::optional<SharedResult<void>> {
        const auto found = pairingCompletions.find(alias);
        if (found == pairingCompletions.end()) return std::nullopt;
        return found->second;
    };
    port.sociable = [this](const std::string& alias) {
        const auto found = pairingSessions.find(alias);
        return found != pairingSessions.end() && found->second->supportsSociable();
    };
    port.enqueuePairing = [this](MeshPeer peer, ValueMap exchange,
                                 std::shared_ptr<const MeshReceivedLifetime> lifetime) -> QCoro::Task<void> {
        // The returned task is done once the message is queued or refused, not when it has been
        // handled.
        enqueuePairing(std::move(peer), std::move(exchange), std::move(lifetime));
        co_return;
    };
    port.bluetoothIngress = [this](const MeshPeer& peer) -> std::optional<std::int64_t> {
        // Judges by the link the peer entry names, not by a message's lifetime as the member of
        // the same name does. A peer without a direct Bluetooth link has no attempt.
        if (!peer.directLinkId || !peer.directLinkId->starts_with(kPairingBluetoothPrefix)) return std::nullopt;
        return neighbours.fieldAttemptForIngress(*peer.directLinkId, peer.profile.id);
    };
}

}  // namespace ulvox::transport
