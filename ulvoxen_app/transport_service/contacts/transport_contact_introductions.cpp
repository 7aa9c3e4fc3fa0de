/*
 * Connects the introduction service to the transport: create() hands it callbacks into this
 * object, and packets and screen requests pass through here on their way to it. Incoming packets
 * from a direct session or the mesh meet in receiveIntroductionPacket, while outgoing ones leave
 * through sendIntroduction, which picks one of the two paths. Permission is expressed as guard
 * functions that are captured before an operation and asked again during it. The guards compare
 * m_generation, the contact generations and the hooks' answers with the values captured. Until
 * create() has run, the screen queries answer empty and operations that need the service throw
 * IntroductionUnavailable.
 */
#include "ulvoxen_app/transport_service/contacts/transport_contact_introductions.h"

#include <algorithm>
#include <utility>

#include "ulvox_async/async_log.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/peer_fingerprint.h"
#include "ulvox_protocol/mesh/private_application.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/mesh/mesh_peer.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"

namespace ulvox::transport {

namespace {

[[noreturn]] void unavailable() { throw IntroductionUnavailable(); }

// A check that, once it answered false, answers false for good.
std::function<bool()> latched(std::function<bool()> check) {
    // Shared rather than stored in the lambda, because std::function copies its target: with a
    // plain bool each copy of a guard would lapse on its own. If one copy sees a false answer,
    // every other copy answers false too.
    auto lapsed = std::make_shared<bool>(false);
    return [lapsed, check = std::move(check)] {
        if (*lapsed) return false;
        // The check is not called again after its first false answer, so a condition that becomes
        // true again cannot revive a guard.
        if (check()) return true;
        *lapsed = true;
        return false;
    };
}

}  // namespace

TransportContactIntroductions::TransportContactIntroductions(ContactState& state, IntroductionTransportHooks hooks)
    : m_state(state), m_hooks(std::move(hooks)) {}

TransportContactIntroductions::~TransportContactIntroductions() = default;

void TransportContactIntroductions::receiveOn(PrivateFeatureReceivers& receivers) {
    m_receiving = receivers.add(kFrameType, [this](PeerProfile sender, ValueMap map, PrivateDelivery delivery) {
        // Stays empty when the delivery has no lifetime or its sample yields nothing;
        // receiveIntroductionPacket then refuses the packet.
        std::optional<IntroductionLifetime> lifetime;
        if (delivery.lifetime) {
            if (const auto sample = delivery.lifetime->sample())
                lifetime = IntroductionLifetime{sample->first, sample->second};
        }
        // The payload is passed as a Value of its own, because map ends with this lambda while the
        // returned task may still be running.
        return receiveIntroductionPacket(std::move(sender), map.get("payload"), lifetime, std::move(delivery.current));
    });
}

void TransportContactIntroductions::create(FeatureStore store, MeshIdentity identity,
                                           ContactIntroductionExchange::RandomSource random) {
    // A second call changes nothing, so guards from sameService() are not invalidated by a
    // repeated create().
    if (m_service) return;
    ContactIntroductionCollaborators collaborators;
    collaborators.capturePolicy = [this] { return captureIntroductionPolicy(); };
    collaborators.captureContact = [this](const IntroductionContact& contact) {
        return captureIntroductionContact(contact);
    };
    collaborators.routeAvailable = [this](const IntroductionContact& contact) { return introductionRoute(contact.id); };
    collaborators.send = [this](IntroductionContact recipient, Bytes packet, ProtocolTime expires,
                                IntroductionGuard current, CancellationToken cancel) {
        return sendIntroduction(std::move(recipient), std::move(packet), expires, std::move(current),
                                std::move(cancel));
    };
    collaborators.captureBinding = [this](const IntroductionOpening& opening) {
        return captureIntroductionBinding(opening);
    };
    collaborators.retireBinding = [this](const ContactIntroductionRecord& record) {
        retireIntroductionBinding(record);
    };
    collaborators.reportError = [this](std::exception_ptr error) {
        m_hooks.warn("Introduction failed: " + describeException(error));
    };
    m_service = std::make_shared<ContactIntroductionService>(std::move(store), m_hooks.now, std::move(collaborators),
                                                             std::move(identity), std::move(random));
    QObject::connect(m_service.get(), &ContactIntroductionService::changed, [this] { m_hooks.raiseRevision(); });
}

std::function<bool()> TransportContactIntroductions::sameService() const {
    // A weak pointer, so that an outstanding guard does not keep the service alive. Comparing the
    // locked pointer with m_service also makes the guard fail if the member ever holds another
    // instance.
    std::weak_ptr<ContactIntroductionService> weak = m_service;
    return [this, weak] {
        const auto locked = weak.lock();
        return locked != nullptr && locked == m_service;
    };
}

std::function<bool()> TransportContactIntroductions::screenGuard(std::function<bool()> current) const {
    return latched([this, same = sameService(), current = std::move(current)] {
        const bool foreground = m_hooks.uiForeground();
        // Where the platform cannot tell who has the focus, the foreground answer stands in for
        // it. With uiForeground() true and no focus answer the test passes; with a focus answer of
        // false it fails although the UI is in the foreground. An empty caller check counts as
        // passed.
        return same() && foreground && m_hooks.hasUi() && m_hooks.appHasForegroundFocus().value_or(foreground) &&
               (!current || current());
    });
}

bool TransportContactIntroductions::introductionPolicyCurrent() const {
    return m_hooks.open() && m_hooks.identityStored() && m_hooks.mayCommunicate() && !m_hooks.contactsRestricted() &&
           m_hooks.discoverable();
}

bool TransportContactIntroductions::introductionPeerAllowed(const std::string& peer) const {
    if (m_hooks.blocked(peer) || m_hooks.mutedAuthor(peer) || m_state.suppressedPeers.contains(peer)) return false;
    const auto profile = m_hooks.publicProfile(peer);
    // The public profile may carry another id than the one asked about, so suppression is tested
    // under both. If peer "a" has a profile with id "b", a suppressed "b" refuses "a" as well. A
    // peer without a public profile is judged by its own id alone.
    return !profile || !m_state.suppressedPeers.contains(profile->id);
}

std::optional<IntroductionGuard> TransportContactIntroductions::captureIntroductionPolicy() const {
    // Captures the present device id and both generations. withdrawIntroductions without a peer
    // raises m_generation, so a guard captured at generation 3 fails once the counter is 4, even
    // if every policy condition still holds.
    auto guard = latched(
        [this, device = m_hooks.localDeviceId(), generation = m_generation, shutdown = m_hooks.shutdownGeneration()] {
            return introductionPolicyCurrent() && m_generation == generation &&
                   m_hooks.shutdownGeneration() == shutdown && m_hooks.localDeviceId() == device;
        });
    // Asked once before it is handed out: the caller gets either a guard that held at capture or
    // none.
    if (!guard()) return std::nullopt;
    return guard;
}

std::optional<IntroductionGuard> TransportContactIntroductions::captureIntroductionContact(
    const IntroductionContact& contact) const {
    // The contact is copied into the guard, so it is tied to this id together with this
    // fingerprint. A contact that is removed, gets another fingerprint, loses its consent or has
    // its generation raised makes it fail.
    auto guard = latched([this, contact, generation = m_state.contactGeneration(contact.id)] {
        const auto* known = m_state.knownIdentities.value().find(contact.id);
        return known != nullptr && *known == contact.fingerprint &&
               m_state.contactGeneration(contact.id) == generation && m_hooks.hasConversationConsent(contact.id) &&
               introductionPeerAllowed(contact.id);
    });
    if (!guard()) return std::nullopt;
    return guard;
}

std::optional<IntroductionContact> TransportContactIntroductions::introductionContact(
    const PeerProfile& profile) const {
    const auto fingerprint = announcedFingerprint(profile);
    if (!fingerprint) return std::nullopt;
    IntroductionContact contact{*fingerprint, profile.id};
    // The guard is used only as a test here and then dropped; the service captures its own through
    // captureContact.
    if (!captureIntroductionContact(contact)) return std::nullopt;
    return contact;
}

std::optional<IntroductionBinding> TransportContactIntroductions::captureIntroductionBinding(
    const IntroductionOpening& opening) const {
    // May be empty. The guard below treats a missing policy as a failed check, so this needs no
    // early return.
    auto policy = captureIntroductionPolicy();
    const auto peer = opening.profile().id;
    const auto fingerprint = opening.publicId();
    auto current = latched([this, policy, peer, fingerprint, generation = m_state.contactGeneration(peer)] {
        if (!policy || !(*policy)()) return false;
        // Neither this device nor its own fingerprint can be introduced to itself.
        if (peer == m_hooks.localDeviceId() || fingerprint == m_hooks.ownFingerprint()) return false;
        const auto& known = m_state.knownIdentities.value();
        // An introduction may only add someone new. The id is tested first, then every known
        // fingerprint, so a known identity that turns up under a fresh id is refused too.
        if (known.contains(peer)) return false;
        for (const auto& id : known.ids()) {
            if (*known.find(id) == fingerprint) return false;
        }
        return introductionPeerAllowed(peer) && m_state.contactGeneration(peer) == generation;
    });
    if (!current()) return std::nullopt;
    auto bind = [this, current, opening](const ContactIntroductionRecord& completed) {
        // Time may have passed since the capture, so everything is checked again at the moment of
        // binding. After a successful binding the peer is a known identity, which makes current()
        // fail and a second call return here.
        if (!current() || !completed.liveAt(m_hooks.now()) || completed.recognition() == nullptr) return;
        const auto& introduced = opening.profile().id;
        // Comes before any change to the contact state: when the temporary contact is refused, no
        // identity and no deadline are left behind.
        if (!m_hooks.addTemporaryIntroduction(opening.discovery(), opening.profile(), completed.recognition()->view(),
                                              completed.id(), opening.generation())) {
            return;
        }
        // The identities are copied, changed and assigned back as one value, and the revision is
        // raised last, so whoever reacts to it finds both the identity and its deadline in place.
        auto known = m_state.knownIdentities.value();
        known.set(introduced, opening.publicId());
        m_state.knownIdentities = known;
        // Consent ends with the introduction; an earlier deadline for the same id is overwritten.
        m_state.consentDeadlines.insert_or_assign(introduced, completed.expires());
        m_state.raisePairingRevision();
    };
    return IntroductionBinding{current, std::move(bind)};
}

void TransportContactIntroductions::retireIntroductionBinding(const ContactIntroductionRecord& record) {
    const auto* opening = record.introduction();
    if (opening == nullptr) return;
    const auto peer = opening->profile().id;
    // Only while the peer is still the temporary contact of this very
    // introduction: an ordinary contact meanwhile stays as it is.
    if (!m_hooks.retireTemporaryIntroduction(peer, record.id())) return;
    // Guards from captureIntroductionContact and captureIntroductionBinding hold the old
    // generation, so raising it ends the operations still running for this peer.
    m_state.raiseContactGeneration(peer);
    m_state.raiseConversationRevision(peer);
    auto known = m_state.knownIdentities.value();
    known.erase(peer);
    m_state.knownIdentities = known;
    m_state.consentDeadlines.erase(peer);
    m_state.raisePairingRevision();
    // Runs last, when the identity and the deadline are already gone.
    m_hooks.expireConversationConsents();
}

bool TransportContactIntroductions::introductionRoute(const std::string& peer) const {
    // A connected fast lane rules out both paths, even with a direct session open. Otherwise a
    // direct session is enough by itself, and the mesh needs links as well as a public profile
    // with identity keys.
    if (m_hooks.fastLaneConnected(peer)) return false;
    if (m_hooks.directSessionOpen(peer)) return true;
    if (!m_hooks.meshHasLinks()) return false;
    const auto profile = m_hooks.publicProfile(peer);
    return profile && profile->identity.has_value();
}

Bytes TransportContactIntroductions::encodeIntroduction(ByteView packet, std::optional<std::int64_t> lifetimeMs) {
    ValueMap frame;
    frame.append("type", kFrameType);
    // The packet is embedded as a decoded value and not as a byte string, so the receiver can hand
    // "payload" straight to ContactIntroduction::parse.
    frame.append("payload", CanonicalCbor::decode(packet));
    if (lifetimeMs) frame.append("lifetimeMs", *lifetimeMs);
    return encodeApplicationEnvelope(frame);
}

QCoro::Task<void> TransportContactIntroductions::sendIntroduction(IntroductionContact recipient, Bytes packet,
                                                                  ProtocolTime expires, IntroductionGuard current,
                                                                  CancellationToken cancel) {
    const std::string peer = recipient.id;
    if (!current() || !introductionRoute(peer)) unavailable();
    if (m_hooks.directSessionOpen(peer)) {
        const auto path = m_hooks.directPath(peer);
        if (!path) unavailable();
        // Ties the send to three things at once: the service's guard, this direct path, and the
        // expiry. The same latch is used before, during and after the send.
        const auto directCurrent = latched([this, current, pathCurrent = path->current, expires] {
            return current() && pathCurrent() && m_hooks.now() < expires;
        });
        // Rounded down to whole milliseconds. With 1500.9 ms left the frame carries 1500; with 0.4
        // ms left it would carry 0, which the receiving side does not accept, so the send is
        // refused here.
        const auto lifetimeMs = std::chrono::duration_cast<std::chrono::milliseconds>(expires - m_hooks.now()).count();
        if (lifetimeMs <= 0 || !directCurrent()) unavailable();
        auto sending = path->send(encodeIntroduction(packet, lifetimeMs), directCurrent, std::move(cancel));
        co_await sending;
        // The guard may have lapsed while the send was awaited; the packet then counts as not
        // sent, although the path reported no error.
        if (!directCurrent()) unavailable();
        co_return;
    }
    auto preparing = m_hooks.prepareMeshPath(peer);
    const auto path = co_await preparing;
    if (!path) unavailable();
    // Preparing the path suspends, so the route is judged again. If a direct session has opened in
    // the meantime the mesh send stops, since a peer with a direct session is served over that
    // one.
    const auto meshCurrent = latched([this, current, peer, pathCurrent = path->current] {
        return current() && introductionRoute(peer) && !m_hooks.directSessionOpen(peer) && pathCurrent();
    });
    if (!meshCurrent()) unavailable();
    const auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(expires - m_hooks.now());
    // The mesh path takes the remaining time as an argument in microseconds, so at least one whole
    // microsecond must be left. The frame itself then carries no "lifetimeMs".
    if (!meshCurrent() || remaining < std::chrono::microseconds(1)) unavailable();
    auto sending =
        path->send(encodeIntroduction(packet, std::nullopt), expires, remaining, meshCurrent, std::move(cancel));
    co_await sending;
}

QCoro::Task<void> TransportContactIntroductions::receiveDirectIntroduction(PeerProfile sender, ValueMap map,
                                                                           std::function<bool()> current) {
    // Dropped in silence while introductions are off.
    if (!introductionsAvailable()) co_return;
    const auto* lifetimeMs = map.get("lifetimeMs").integer();
    // A missing or non-integer value gives a null pointer and is refused like one out of range.
    // Accepted are 1 to 86,400,000 ms, which is one day.
    if (lifetimeMs == nullptr || *lifetimeMs < 1 || *lifetimeMs > kMaxLifetimeMs) unavailable();
    const auto opened = m_hooks.now();
    const auto duration = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::milliseconds(*lifetimeMs));
    // The sender's remaining time is counted from the local arrival, so the two clocks need not
    // agree. A lifetime of 30,000 ms opened at t holds from t up to, but not including, t + 30 s.
    // A clock set back before t also ends it for good.
    auto check = latched([this, opened, deadline = opened + duration, current = std::move(current)] {
        const auto at = m_hooks.now();
        return at >= opened && at < deadline && (!current || current());
    });
    auto receiving = receiveIntroductionPacket(std::move(sender), map.get("payload"),
                                               IntroductionLifetime{opened, duration}, std::move(check));
    co_await receiving;
}

QCoro::Task<void> TransportContactIntroductions::receiveIntroductionPacket(PeerProfile sender, Value payload,
                                                                           std::optional<IntroductionLifetime> lifetime,
                                                                           std::function<bool()> current) {
    // Both paths end up here, so the conditions are checked without relying on the caller. The
    // identity keys are needed below to derive the sender's fingerprint.
    if (!m_service || !lifetime || !sender.identity || !introductionPolicyCurrent()) unavailable();
    // A malformed payload fails with the reader's own error; a step of
    // another version counts as an unmet condition.
    auto packet = ContactIntroduction::parse(payload);
    if (!packet) unavailable();
    const auto fingerprint = announcedFingerprint(sender);
    if (!fingerprint) unavailable();
    // Not latched, unlike the other guards, but a direct packet brings a latched check in current.
    // The service asks it while it works, so a policy that changes during the receive still
    // counts.
    auto guard = [this, same = sameService(), current = std::move(current)] {
        return same() && introductionPolicyCurrent() && (!current || current());
    };
    auto receiving = m_service->receive({*fingerprint, sender.id}, std::move(*packet), *lifetime, std::move(guard));
    co_await receiving;
}

void TransportContactIntroductions::withdrawIntroductions(std::optional<std::string> peer) {
    if (!m_service) return;
    // Raised before the service is told, so guards captured earlier fail at once and not only when
    // the withdrawal has finished. Withdrawing a single peer leaves the other introductions'
    // guards untouched.
    if (!peer) ++m_generation;
    auto withdrawing = m_service->withdraw(std::move(peer));
    m_tasks.start([this, withdrawing, owner = m_tasks.token()]() -> QCoro::Task<void> {
        try {
            co_await withdrawing.wait(owner);
        } catch (...) {
            // Once the owner is cancelled this object may be on its way out, so the failure is
            // dropped and the hooks are not touched.
            if (!owner.isCancelled()) {
                m_hooks.warn("Introductions not withdrawn: " + describeException(std::current_exception()));
            }
        }
    });
}

void TransportContactIntroductions::maintainIntroductions() {
    // m_maintenance doubles as the running flag, so calls during a run are ignored and two runs
    // never overlap.
    if (!m_service || m_maintenance || !m_hooks.open()) return;
    m_maintenance = m_service->maintain();
    // The task awaits its own copy of the result, since it resets m_maintenance itself at the end.
    // A failed run is reported and also clears the flag, so the next call can start again.
    m_tasks.start([this, maintaining = *m_maintenance, owner = m_tasks.token()]() -> QCoro::Task<void> {
        try {
            co_await maintaining.wait(owner);
        } catch (...) {
            if (owner.isCancelled()) co_return;
            m_hooks.warn("Introduction maintenance failed: " + describeException(std::current_exception()));
        }
        m_maintenance.reset();
    });
}

void TransportContactIntroductions::pumpIntroductions() {
    if (m_service) m_service->pump();
}

bool TransportContactIntroductions::introductionsAvailable() const {
    return m_service != nullptr && introductionPolicyCurrent();
}

QCoro::Task<std::string> TransportContactIntroductions::introduce(std::string firstPeer, std::string secondPeer,
                                                                  std::function<bool()> current,
                                                                  std::optional<std::string> note) {
    std::optional<PeerProfile> first;
    std::optional<PeerProfile> second;
    for (auto& contact : m_hooks.knownContacts()) {
        // The first entry with a matching id wins. With firstPeer equal to secondPeer both would
        // be filled from the same contact, which is why equality is tested separately below.
        if (!first && contact.id == firstPeer) first = contact;
        if (!second && contact.id == secondPeer) second = contact;
    }
    const auto firstContact = first ? introductionContact(*first) : std::nullopt;
    const auto secondContact = second ? introductionContact(*second) : std::nullopt;
    if (!m_service || !firstContact || !secondContact || firstPeer == secondPeer) unavailable();
    auto offering = m_service->offer({*firstContact, first->name}, screenGuard(std::move(current)), std::move(note),
                                     {*secondContact, second->name});
    co_return co_await offering;
}

QCoro::Task<void> TransportContactIntroductions::answerIntroduction(std::string uid, bool accept,
                                                                    std::function<bool()> current) {
    if (!m_service || !introductionPolicyCurrent()) unavailable();
    // Adds the policy to the screen conditions, so an answer stops when introductions are switched
    // off, and also when the screen loses the foreground.
    auto guard = screenGuard(
        [this, current = std::move(current)] { return introductionPolicyCurrent() && (!current || current()); });
    if (!accept) {
        auto refusing = m_service->refuse(std::move(uid), std::move(guard));
        co_await refusing;
        co_return;
    }
    // Only an acceptance needs a discovery proof, so a refusal still works when none can be made.
    auto proof = m_hooks.discoveryProof();
    if (!proof) unavailable();
    auto accepting = m_service->accept(std::move(uid), std::move(guard), std::move(*proof));
    co_await accepting;
}

std::vector<PeerProfile> TransportContactIntroductions::introducedContactProfiles() const {
    std::vector<PeerProfile> profiles;
    if (!introductionsAvailable()) return profiles;
    for (auto& contact : m_hooks.knownContacts()) {
        if (m_hooks.hasConversationConsent(contact.id) && m_service->presenterFor(contact.id)) {
            profiles.push_back(std::move(contact));
        }
    }
    return profiles;
}

std::vector<IntroductionRequest> TransportContactIntroductions::introductionRequests() const {
    if (!introductionsAvailable()) return {};
    return m_service->requests();
}

std::optional<std::string> TransportContactIntroductions::introducedBy(const std::string& peer) const {
    if (!introductionsAvailable() || !m_hooks.hasConversationConsent(peer)) return std::nullopt;
    return m_service->presenterFor(peer);
}

std::optional<IntroductionStatus> TransportContactIntroductions::presentationFor(const std::string& peer) const {
    if (!introductionsAvailable() || !m_hooks.hasConversationConsent(peer)) return std::nullopt;
    return m_service->presentationFor(peer);
}

std::vector<PeerProfile> TransportContactIntroductions::introductionChoices(const std::string& peer) const {
    std::vector<PeerProfile> choices;
    if (!introductionsAvailable()) return choices;
    const auto contacts = m_hooks.knownContacts();
    const auto self = std::find_if(contacts.begin(), contacts.end(), [&](const auto& c) { return c.id == peer; });
    // The peer itself has to qualify, or there is nobody to introduce the others to. With contacts
    // a, b and c, where c is muted, the choices for a are just b.
    if (self == contacts.end() || !introductionContact(*self)) return choices;
    for (const auto& contact : contacts) {
        if (contact.id != peer && introductionContact(contact)) choices.push_back(contact);
    }
    return choices;
}

SharedResult<void> TransportContactIntroductions::close() {
    // Without a service there is nothing to wait for, and a completed result is stored in its
    // place.
    if (!m_closing) m_closing = m_service ? m_service->close() : SharedResult<void>::completed();
    return *m_closing;
}

}  // namespace ulvox::transport
