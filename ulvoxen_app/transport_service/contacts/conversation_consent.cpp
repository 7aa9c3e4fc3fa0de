/*
 * Captures conversation offers and renewals as closures to run later, sends them over the mesh
 * within one time budget, and closes sessions whose consent has lapsed. Both captures freeze the
 * facts they rest on, such as alias, fingerprint and contact generation, and pack them into a
 * `current` check. That check runs at capture and again just before sending, then travels inside
 * the offer. Both paths meet in requestConversationOffer, which turns a failure into a warning and
 * false. Consent itself is not stored here but asked of the hooks whenever it matters.
 */
#include "ulvoxen_app/transport_service/contacts/conversation_consent.h"

#include <algorithm>

#include "ulvox_async/async_log.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"

namespace ulvox {

namespace {

// What follows this prefix in an endpoint is the peer's alias: "mesh:ab12" gives "ab12".
inline constexpr std::string_view kConsentMeshEndpoint = "mesh:";
inline constexpr const char* kOfferBudgetSpent = "Conversation offer timed out";

// A session that is closing counts as gone even while it still reports connected. An empty handle
// gives false, so hook results can be passed in unchecked.
bool openAndConnected(const SessionHandle& session) { return session && session->connected() && !session->closing(); }

}  // namespace

ConversationConsent::ConversationConsent(ContactState& state, PairingRequests& requests, TimerFactory& timers,
                                         PairingHooks& hooks)
    : m_state(state), m_requests(requests), m_timers(timers), m_hooks(hooks) {}

ConversationConsent::~ConversationConsent() = default;

bool ConversationConsent::verified(const std::string& contactId) const {
    return m_state.verifiedIdentities.value().contains(contactId);
}

// The capture checks ask this twice, once for the contact id and once for the mesh alias, so a
// block under either name stops the offer.
bool ConversationConsent::blockedOrSuppressed(const std::string& id) const {
    return m_hooks.blocked(id) || m_state.suppressedPeers.contains(id);
}

// An authenticated contact wins over one recognized from the peer's profile; the profile is
// consulted only when the alias has no authenticated contact.
std::optional<std::string> ConversationConsent::contactForAlias(const std::string& alias) const {
    if (auto authenticated = m_hooks.authenticatedContact(alias)) return authenticated;
    const auto peer = m_hooks.meshPeer(alias);
    if (!peer) return std::nullopt;
    return m_hooks.recognizedContact(peer->profile);
}

// Yields an offer only for a known contact with a mesh endpoint, connection metadata and standing
// consent, and only while no consented text session exists for it. Capturing sends nothing; that
// waits for the returned request to be called.
std::optional<CapturedConversationOffer> ConversationConsent::captureConversationOffer(const std::string& deviceId) {
    const auto endpoint = m_hooks.endpointOf(deviceId);
    const auto metadata = m_hooks.connectionMetadata(deviceId);
    const std::string* known = m_state.knownIdentities.value().find(deviceId);
    if (!endpoint || !endpoint->starts_with(kConsentMeshEndpoint) || !metadata || known == nullptr) return std::nullopt;
    const std::string fingerprint = *known;
    const std::string alias = endpoint->substr(kConsentMeshEndpoint.size());
    const std::string localAlias = m_hooks.localAlias();
    const auto generation = m_state.contactGeneration(deviceId);
    // The closures below may outlive this object. They hold m_life weakly and test it before they
    // touch `this`, so a late call answers false instead of reading freed memory.
    std::weak_ptr<const int> life = m_life;
    // Compares the present with the values captured above, so it must not read fresh values into
    // the snapshot. Any difference makes the offer stale.
    std::function<bool()> current = [this, life, deviceId, alias, endpoint, metadata, fingerprint, localAlias,
                                     generation] {
        if (life.expired()) return false;
        if (m_hooks.closed() || m_hooks.contactsRestricted()) return false;
        // An offer captured at generation 7 is refused once the contact is at generation 8, even
        // if its fingerprint and endpoint read the same again.
        if (m_hooks.localAlias() != localAlias || m_state.contactGeneration(deviceId) != generation) return false;
        const std::string* stored = m_state.knownIdentities.value().find(deviceId);
        if (stored == nullptr || *stored != fingerprint || !m_hooks.hasConversationConsent(deviceId)) return false;
        if (blockedOrSuppressed(deviceId) || blockedOrSuppressed(alias)) return false;
        if (m_hooks.endpointOf(deviceId) != endpoint || m_hooks.connectionMetadata(deviceId) != metadata) return false;
        if (!m_hooks.hasRoute(alias) || !m_hooks.meshPeer(alias)) return false;
        // The alias must still lead to the same contact; otherwise the offer would reach someone
        // it was not made for.
        return contactForAlias(alias) == deviceId;
    };
    if (!current() || m_hooks.hasConsentedTextSession(deviceId, fingerprint)) return std::nullopt;
    // Shared rather than held by value: the request is a copyable std::function, and its copies
    // must spend the same single run.
    auto ran = std::make_shared<bool>(false);
    auto request = [this, life, ran, deviceId, alias, fingerprint, current]() -> QCoro::Task<bool> {
        if (*ran || life.expired()) co_return false;
        *ran = true;
        co_return co_await requestConversationOffer(deviceId, alias, fingerprint, current);
    };
    return CapturedConversationOffer{fingerprint, std::move(request)};
}

// The outer layer for offers and renewals: whatever requestOffer throws is logged here and becomes
// false, so callers need not handle exceptions. Arguments are taken by value because the coroutine
// can outlive the caller's variables.
QCoro::Task<bool> ConversationConsent::requestConversationOffer(std::string deviceId, std::string alias,
                                                                std::string fingerprint, std::function<bool()> current,
                                                                std::optional<ProtocolTime> consentGestureAt,
                                                                std::function<bool()> gestureCurrent) {
    try {
        co_return co_await requestOffer(std::move(deviceId), std::move(alias), std::move(fingerprint),
                                        std::move(current), consentGestureAt, std::move(gestureCurrent));
    } catch (...) {
        m_hooks.warn("Conversation offer failed: " + describeException(std::current_exception()));
    }
    co_return false;
}

QCoro::Task<bool> ConversationConsent::requestOffer(std::string deviceId, std::string alias, std::string fingerprint,
                                                    std::function<bool()> current,
                                                    std::optional<ProtocolTime> consentGestureAt,
                                                    std::function<bool()> gestureCurrent) {
    // One budget covers both waits. If a pending mesh opening takes 4 of the 10 seconds, the mesh
    // request gets the remaining 6; if the opening uses up all 10, nothing is sent.
    const auto started = m_timers.now();
    const std::chrono::milliseconds budget = kOfferBudget;
    if (auto opening = m_hooks.pendingMeshOpening(deviceId)) {
        try {
            co_await withTimeout(m_timers, budget, std::move(*opening), kOfferBudgetSpent);
        } catch (const TimeoutError&) {
            // Running out of time waiting for the opening is no failure.
        }
    }
    const auto remaining = budget - (m_timers.now() - started);
    if (remaining <= std::chrono::milliseconds::zero()) co_return false;
    // These checks belong after the wait, during which consent, route or gesture may have changed.
    // A missing gesture check is accepted, as plain offers have none, but a missing `current`
    // refuses the offer.
    if (gestureCurrent && !gestureCurrent()) co_return false;
    if (!current || !current()) co_return false;
    if (m_hooks.hasConsentedTextSession(deviceId, fingerprint)) co_return false;
    // One offer per alias at a time: an existing entry refuses the new offer and is left
    // untouched.
    if (m_requests.conversationOffers.contains(alias)) co_return false;
    MeshPeerRequest options;
    options.conversationGestureAt = consentGestureAt;
    options.conversationOffer =
        std::make_shared<const PairingConversationOffer>(PairingConversationOffer{current, fingerprint, deviceId});
    try {
        co_return co_await withTimeout(m_timers, remaining, m_requests.requestMeshPeer(alias, std::move(options)),
                                       kOfferBudgetSpent);
    } catch (const TimeoutError&) {
        // Running out of time is an ordinary false without a warning; other errors pass on to
        // requestConversationOffer, which logs them.
        co_return false;
    }
}

// Unlike an offer, a renewal does not require consent, as it is there to ask for it again. It
// requires that the contact is still unverified and that its public identity matches the stored
// fingerprint.
std::optional<ConversationRenewal> ConversationConsent::captureConversationRenewal(const std::string& deviceId) {
    if (!needsConversationResumption(deviceId)) return std::nullopt;
    const auto peer = m_requests.requestablePeer(deviceId);
    const std::string* known = m_state.knownIdentities.value().find(deviceId);
    if (!peer || known == nullptr) return std::nullopt;
    const std::string fingerprint = *known;
    const std::string alias = peer->alias;
    // May be empty, in which case the peer handle taken below identifies the route instead.
    const auto directRoute = m_hooks.captureDirectRoute(alias);
    const std::string localAlias = m_hooks.localAlias();
    const auto generation = m_state.contactGeneration(deviceId);
    const auto handle = peer->handle;
    std::weak_ptr<const int> life = m_life;
    std::function<bool()> current = [this, life, deviceId, alias, fingerprint, directRoute, localAlias, generation,
                                     handle] {
        if (life.expired()) return false;
        if (m_hooks.closed() || m_hooks.contactsRestricted() || !m_hooks.mayCommunicate()) return false;
        if (m_hooks.localAlias() != localAlias || m_state.contactGeneration(deviceId) != generation) return false;
        const std::string* stored = m_state.knownIdentities.value().find(deviceId);
        if (stored == nullptr || *stored != fingerprint || verified(deviceId)) return false;
        if (blockedOrSuppressed(deviceId) || blockedOrSuppressed(alias)) return false;
        const auto meshPeer = m_hooks.meshPeer(alias);
        if (!m_hooks.hasRoute(alias) || !meshPeer) return false;
        // With a captured direct route, that route's own check decides and the handle may change.
        // Without one, the mesh peer must still have the handle seen at capture.
        if (directRoute ? !directRoute() : meshPeer->handle != handle) return false;
        return contactForAlias(alias) == deviceId && m_hooks.identityPublicId(deviceId) == fingerprint;
    };
    if (!current()) return std::nullopt;
    auto used = std::make_shared<bool>(false);
    return ConversationRenewal(
        [this, life, used, deviceId, alias, fingerprint, current](std::function<bool()> gesture) -> QCoro::Task<bool> {
            // Calls refused by these two lines leave the renewal usable, so a later gesture can
            // try again. Past them it is spent, whatever the outcome of the offer.
            if (*used || life.expired() || !m_hooks.uiForeground()) co_return false;
            if (!gesture || !gesture() || !current()) co_return false;
            *used = true;
            // The time of this call is recorded as the consent gesture. The gesture check goes
            // along too, because requestOffer may wait for an opening and has to ask it again
            // afterwards.
            co_return co_await requestConversationOffer(deviceId, alias, fingerprint, current, m_hooks.now(), gesture);
        });
}

// Starts the closes in m_owner and returns without waiting for them. Contacts and peers that still
// have consent are skipped.
void ConversationConsent::expireConversationConsents() {
    for (const auto& contactId : m_hooks.privateMeshContacts()) {
        if (m_hooks.hasConversationConsent(contactId)) continue;
        m_owner.start(
            [this, contactId]() { return m_hooks.closePrivateMeshSession(contactId, kConversationConsentExpired); },
            "consent expiry");
    }
    for (const auto& entry : m_hooks.directSessions()) {
        // Only settled, mesh-linked sessions are considered; one still being admitted is left
        // alone.
        if (!openAndConnected(entry.session) || !entry.meshLinked || entry.admitting) continue;
        const auto peer = entry.session->authenticatedPeerId();
        // Without an authenticated peer there is nobody whose consent could be looked up, and
        // relay-admitted sessions are exempt from this expiry.
        if (!peer || entry.relayAdmitted || m_hooks.hasConversationConsent(*peer)) continue;
        m_hooks.removeLink(entry.endpointId);
        // The task captures its own copy of the handle, since `entry` is gone by the time a
        // suspended close resumes.
        m_owner.start([session = entry.session]() { return session->close(kConversationConsentExpired); },
                      "consent expiry");
    }
}

// True for a known, unverified contact with no secure session and no live offer pending. Consent
// is not looked at directly, so true does not by itself mean that consent has expired;
// hasExpiredConversationConsent answers that.
bool ConversationConsent::needsConversationResumption(const std::string& contactId) const {
    if (m_hooks.closed() || m_hooks.contactsRestricted() || !m_hooks.mayCommunicate()) return false;
    if (m_hooks.blocked(contactId) || !m_state.knownIdentities.value().contains(contactId)) return false;
    if (verified(contactId) || m_hooks.isSecureReady(contactId)) return false;
    return !waitingForConversationConsent(contactId);
}

// Missing consent is not enough: the contact's temporary recognition must have expired as well. A
// contact that never had any is therefore not reported as expired unless that hook says so.
bool ConversationConsent::hasExpiredConversationConsent(const std::string& contactId) const {
    if (m_hooks.closed() || m_hooks.contactsRestricted() || !m_hooks.mayCommunicate()) return false;
    if (!m_hooks.contactPermitted(contactId) || blockedOrSuppressed(contactId)) return false;
    if (!m_state.knownIdentities.value().contains(contactId) || verified(contactId)) return false;
    if (m_hooks.hasConversationConsent(contactId)) return false;
    return m_hooks.temporaryRecognitionExpired(contactId);
}

bool ConversationConsent::waitingForConversationConsent(const std::string& deviceId) const {
    for (const auto& [alias, offer] : m_requests.conversationOffers) {
        if (!offer || offer->peer != deviceId) continue;
        // A stale offer no longer counts as waiting, which lets needsConversationResumption turn
        // true again. An offer without a check counts as live.
        if (offer->current && !offer->current()) continue;
        // Once a consented text session exists for the offer's fingerprint, the offer has served
        // its purpose, even if its entry is still held.
        if (!m_hooks.hasConsentedTextSession(deviceId, offer->fingerprint)) return true;
    }
    return false;
}

bool ConversationConsent::markedResumed(const SessionHandle& session) const {
    return session && std::any_of(m_resumedSessions.begin(), m_resumedSessions.end(),
                                  [&](const auto& mark) { return mark->marks(*session); });
}

// Needs consent now and a marked session that is still open. The private mesh session is tried
// first, then the direct session at the contact's endpoint; a mark on a closed session proves
// nothing.
bool ConversationConsent::conversationResumed(const std::string& contactId) const {
    if (m_hooks.closed() || m_hooks.blocked(contactId) || !m_hooks.hasConversationConsent(contactId)) return false;
    const auto mesh = m_hooks.privateMeshSession(contactId);
    if (openAndConnected(mesh) && markedResumed(mesh)) return true;
    const auto endpoint = m_hooks.endpointOf(contactId);
    if (!endpoint) return false;
    const auto direct = m_hooks.directSessionAt(*endpoint);
    return openAndConnected(direct) && markedResumed(direct);
}

void ConversationConsent::markConversationResumed(const SessionHandle& session) {
    if (!session) return;
    // Marks of vanished sessions are dropped here, at each new marking, which keeps the list from
    // growing with every session ever resumed.
    std::erase_if(m_resumedSessions, [](const auto& mark) { return mark->gone(); });
    // Marking the same session twice adds no second entry, though the pairing revision is raised
    // both times.
    if (!markedResumed(session)) m_resumedSessions.push_back(session->mark());
    m_state.raisePairingRevision();
}

// A gesture counts as ordinary consent only after the hello was accepted and when none of the
// special pairing kinds applies. One set flag is enough to refuse: an accepted session with
// `waveBand` true gives false.
bool ConversationConsent::canRecordOrdinaryConsentGesture(const ConsentGestureFacts& session) const {
    return !m_hooks.contactsRestricted() && session.helloAccepted && !session.verificationOnly &&
           !session.codeApprovalRequired && !session.waveBand && !session.gatheringPairing;
}

// Passes `at` through unchanged when the session qualifies, so an empty result means either an
// unsuitable session or no gesture time.
std::optional<ProtocolTime> ConversationConsent::ordinaryConsentGesture(const ConsentGestureFacts& session,
                                                                        std::optional<ProtocolTime> at) const {
    if (!canRecordOrdinaryConsentGesture(session)) return std::nullopt;
    return at;
}

}  // namespace ulvox
