/*
 * Keeps track of which contacts are known, which are verified and which may be talked to, and
 * updates this when a pairing finishes or a contact's keys are replaced. load() fills the shared
 * ContactState from the discovery records, and the query methods combine that state with the login
 * mode, the access policy and the blacklist. Identity and capability maps are copied, changed and
 * assigned back whole, so readers see one change. rememberContact() and
 * replaceContactFromPairing() check again after waiting, because the contact's generation or the
 * identity change may have been overtaken in the meantime.
 */
#include "ulvoxen_app/contact_book/book/contact_book.h"

#include <exception>
#include <map>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/contacts/trusted_peers_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/contact_book/ports/safety_ports.h"
#include "ulvoxen_app/contact_book/book/contact_book_ports.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"

namespace ulvox {

namespace {

// The boolean entries with text keys of a stored capability map; anything
// else, the whole value included, is skipped.
std::map<std::string, bool> contactBookCapabilities(const Value* stored) {
    std::map<std::string, bool> capabilities;
    const ValueMap* map = stored == nullptr ? nullptr : stored->map();
    if (map == nullptr) return capabilities;
    for (const auto& [key, value] : map->entries()) {
        const std::string* id = key.text();
        const bool* flag = value.boolean();
        if (id != nullptr && flag != nullptr) capabilities.insert_or_assign(*id, *flag);
    }
    return capabilities;
}

// Writes the form that contactBookCapabilities() reads back, so the flags survive a save and the
// next load().
ValueMap contactBookCapabilityMap(const std::map<std::string, bool>& capabilities) {
    ValueMap map;
    for (const auto& [id, flag] : capabilities) map.set(id, flag);
    return map;
}

}  // namespace

ContactBook::ContactBook(ContactState& state, DiscoveryIdentity& discovery, MeshIdentity& identity,
                         LoginController& login, ContactPolicies policies, ContactBookHost& host)
    : m_state(state),
      m_discovery(discovery),
      m_identity(identity),
      m_login(login),
      m_policies(std::move(policies)),
      m_host(host) {}

ContactBook::~ContactBook() = default;

ProtocolTime ContactBook::now() const { return m_discovery.now(); }

void ContactBook::load() {
    const auto pins = m_discovery.pins();
    const auto keys = m_discovery.contactKeys();
    ContactFingerprints verified;
    ContactFingerprints known;
    // The records' order, not the sorted order of the key maps, is the order
    // of the contacts.
    for (const auto& [idValue, record] : m_discovery.contactRecords().entries()) {
        const std::string* id = idValue.text();
        if (id == nullptr) continue;
        // A contact with a key but no pin becomes known without being verified. Pins and keys
        // whose id has no contact record are left out.
        if (const auto pin = pins.find(*id); pin != pins.end()) verified.set(*id, pin->second);
        if (const auto key = keys.find(*id); key != keys.end()) known.set(*id, key->second);
    }
    for (const auto& id : known.ids()) {
        // A deadline that passed while the device was off stays as it is
        // and simply gives no consent.
        const auto deadline = m_discovery.recognitionDeadline(id);
        if (deadline && m_discovery.allowsRecognition(id)) m_state.consentDeadlines.insert_or_assign(id, *deadline);
    }
    m_state.verifiedIdentities = std::move(verified);
    m_state.knownIdentities = std::move(known);
    const ValueMap& metadata = m_identity.metadata();
    m_state.groupCapabilities = contactBookCapabilities(metadata.find(kGroupCapabilitiesKey));
    m_state.groupMediaCapabilities = contactBookCapabilities(metadata.find(kGroupMediaCapabilitiesKey));
}

bool ContactBook::hasKnownIdentity(const std::string& contactId) const {
    return m_state.knownIdentities.value().contains(contactId);
}

bool ContactBook::hasVerifiedIdentity(const std::string& contactId) const {
    return m_state.verifiedIdentities.value().contains(contactId);
}

// Without a blacklist service nobody counts as blocked.
bool ContactBook::blocked(const std::string& contactId) const {
    return m_policies.blacklist && m_policies.blacklist->isBlacklisted(contactId);
}

bool ContactBook::isAuthorizedContact(const std::string& contactId) const {
    return hasVerifiedIdentity(contactId) && m_discovery.hasInPersonAuthorization(contactId) && !blocked(contactId);
}

bool ContactBook::contactPermitted(const std::string& contactId) const {
    const BeaconMode* beacon = m_login.currentBeaconMode();
    // In a beacon mode that excludes ordinary contacts every condition must hold: a verified
    // fingerprint, a current radio, a match in the configuration, the host's consent and full
    // authorization. No answer from the host counts as a refusal. The restricted setting is not
    // consulted, since authorization is demanded anyway.
    if (beacon != nullptr && !beacon->allowsOrdinary()) {
        const std::string* fingerprint = m_state.verifiedIdentities.value().find(contactId);
        if (fingerprint == nullptr || !m_host.beaconRadioCurrent()) return false;
        const BeaconConfiguration* configuration = beacon->configuration();
        if (configuration == nullptr || !configuration->allows(*fingerprint, contactId)) return false;
        const auto allowed = m_host.beaconContactAllows(contactId, *fingerprint);
        return allowed.value_or(false) && isAuthorizedContact(contactId);
    }
    // A missing access service counts as restricted, so without one only authorized contacts are
    // permitted.
    const bool restricted = !m_policies.access || m_policies.access->restricted.value();
    return !restricted || isAuthorizedContact(contactId);
}

bool ContactBook::hasConversationConsent(const std::string& contactId) const {
    if (!m_login.canCommunicate() || !contactPermitted(contactId) || !hasKnownIdentity(contactId)) return false;
    // A verified contact whose recognition is allowed needs no entry in consentDeadlines. Any
    // other known contact needs a deadline strictly later than now; one equal to now has already
    // ended.
    if (hasVerifiedIdentity(contactId) && m_discovery.allowsRecognition(contactId)) return true;
    const auto deadline = m_state.consentDeadlines.find(contactId);
    return deadline != m_state.consentDeadlines.end() && deadline->second > now();
}

std::vector<PeerProfile> ContactBook::knownContacts() const {
    const auto& known = m_state.knownIdentities.value();
    std::vector<PeerProfile> contacts;
    for (auto& profile : m_discovery.knownContacts()) {
        if (known.contains(profile.id) && !blocked(profile.id)) contacts.push_back(std::move(profile));
    }
    return contacts;
}

bool ContactBook::isKnownContact(const std::string& contactId) const {
    return hasKnownIdentity(contactId) && !blocked(contactId) && m_discovery.knownContact(contactId).has_value();
}

// Blocked contacts are included, unlike in knownContacts().
std::vector<std::string> ContactBook::knownContactIds() const { return m_state.knownIdentities.value().ids(); }

std::vector<std::string> ContactBook::authorizedContactIds() const {
    std::vector<std::string> ids;
    for (const auto& id : m_state.verifiedIdentities.value().ids()) {
        if (isAuthorizedContact(id)) ids.push_back(id);
    }
    return ids;
}

QCoro::Task<bool> ContactBook::rememberContact(std::string contactId, std::string fingerprint, bool automatic,
                                               std::uint64_t generation) {
    // The generation is the number the caller holds for this contact. replaceContactFromPairing()
    // raises the stored number, so a pairing that began before a key change ends here.
    if (m_host.closed() || m_state.contactGeneration(contactId) != generation) throw StateError(kPairingRevoked);
    const std::string* known = m_state.knownIdentities.value().find(contactId);
    // A different fingerprint is not overwritten here. New keys go through
    // replaceContactFromPairing(), which first withdraws the trust given to the old ones.
    if (known != nullptr && *known != fingerprint) throw StateError(kPeerIdentityChanged);
    // Consent requires a known identity, so an automatic call can refresh a contact but cannot add
    // one. Returning false leaves the state untouched.
    if (automatic && !hasConversationConsent(contactId)) co_return false;

    auto knownIdentities = m_state.knownIdentities.value();
    knownIdentities.set(contactId, fingerprint);
    m_state.knownIdentities = std::move(knownIdentities);
    const auto deadline = m_discovery.recognitionDeadline(contactId);
    const auto current = now();
    // A discovery deadline that is still ahead wins. Otherwise a manual pairing starts a fresh
    // kConsentLifetime from now, while an automatic one keeps the deadline already recorded and so
    // cannot extend consent by itself.
    if (deadline && *deadline > current) {
        m_state.consentDeadlines.insert_or_assign(contactId, *deadline);
    } else if (!automatic) {
        m_state.consentDeadlines.insert_or_assign(
            contactId, current + std::chrono::duration_cast<std::chrono::microseconds>(kConsentLifetime));
    }
    m_state.raisePairingRevision();

    const auto pins = m_discovery.pins();
    const auto pin = pins.find(contactId);
    // Without a pin for exactly this fingerprint the contact is remembered as known only, which
    // still counts as success.
    if (pin == pins.end() || pin->second != fingerprint) co_return true;
    auto verified = m_state.verifiedIdentities.value();
    verified.set(contactId, fingerprint);
    m_state.verifiedIdentities = std::move(verified);

    if (!blocked(contactId) && m_state.contactGeneration(contactId) == generation && m_policies.trustedPeers) {
        const SharedResult<void> trusting = m_policies.trustedPeers->add(contactId);
        co_await trusting;
    }
    // The keys may have been replaced while the trusted peer was being added. The caller then gets
    // an error instead of a success that belongs to the old generation.
    if (m_state.contactGeneration(contactId) != generation) throw StateError(kPairingRevoked);
    co_return true;
}

QCoro::Task<void> ContactBook::rememberFeatures(std::string contactId, bool supportsGroups, bool supportsGroupMedia) {
    auto groups = m_state.groupCapabilities.value();
    groups.insert_or_assign(contactId, supportsGroups);
    auto media = m_state.groupMediaCapabilities.value();
    media.insert_or_assign(contactId, supportsGroupMedia);
    // The metadata and the cells both take the new flags before the save is awaited. If the save
    // fails, the exception reaches the caller and the flags stay changed in memory.
    m_identity.metadata().set(kGroupCapabilitiesKey, contactBookCapabilityMap(groups));
    m_identity.metadata().set(kGroupMediaCapabilitiesKey, contactBookCapabilityMap(media));
    m_state.groupCapabilities = std::move(groups);
    m_state.groupMediaCapabilities = std::move(media);
    const SharedResult<void> saving = m_discovery.saveAccountMetadata();
    co_await saving;
}

QCoro::Task<std::uint64_t> ContactBook::replaceContactFromPairing(std::shared_ptr<ContactIdentityChange> change,
                                                                   ContactBookSession& session, bool verified,
                                                                   std::optional<ProtocolTime> consentGestureAt,
                                                                   std::function<bool()> stillWanted,
                                                                   bool beforeConnection) {
    const std::string contactId = session.contactId();
    // Asked before anything is undone, asked again after the waits, and handed on inside the
    // replacement. It holds the session by reference, so the session must outlive every copy of
    // it. Before the connection exists, a confirmed recording takes the place of a connected, open
    // session.
    const std::function<bool()> current = [this, change, &session, contactId, stillWanted, beforeConnection] {
        if (!m_host.ownsIdentityChange(contactId, *change) || change->session != &session) return false;
        const bool sessionCan = beforeConnection ? session.contactRecordingConfirmed() && session.canRecordContact()
                                                 : session.connectedAndOpen();
        return sessionCan && session.hasMutualManualConversationConsent() && (!stillWanted || stillWanted()) &&
               m_host.identityChangeCurrent(*change);
    };
    if (!current()) throw StateError(kContactIdentityChangeRetired);

    // Bindings that captured the old generations no longer match, so nothing
    // keeps trusting the old keys.
    change->contactGeneration += 1;
    // If the change held generation 4, it and the state now both hold 5, and a rememberContact()
    // call made with 4 fails with kPairingRevoked. There is no await from here down to the raised
    // pairing revision, so the trust is withdrawn in one step.
    m_state.contactGenerations[contactId] = change->contactGeneration;
    change->verificationGeneration += 1;
    m_state.verificationGenerations[contactId] = change->verificationGeneration;
    m_state.raiseConversationRevision(contactId);
    m_state.raiseVerificationRevision(contactId);
    auto verifiedIdentities = m_state.verifiedIdentities.value();
    if (verifiedIdentities.erase(contactId)) m_state.verifiedIdentities = std::move(verifiedIdentities);
    // The old fingerprint stays in knownIdentities until the replacement is committed. With
    // verification and deadline both gone, hasConversationConsent() still answers false for it.
    m_state.consentDeadlines.erase(contactId);
    m_host.forgetPairedAliases(contactId);
    m_host.revokeNetworkApprovals(contactId);
    m_host.withdrawIntroductions(contactId);
    m_host.unregisterConnection(contactId);
    m_state.raisePairingRevision();

    std::vector<ContactBookSession*> others;
    for (ContactBookSession* other : m_host.directSessions(contactId)) {
        // The session that carries the pairing is spared, because current() needs it.
        if (other != &session) others.push_back(other);
    }
    // Everything that trusted the old keys is undone together; one failure
    // does not stop the others.
    std::vector<SharedResult<void>> undoing;
    undoing.push_back(m_discovery.clearVerification(contactId));
    if (m_policies.trustedPeers) undoing.push_back(m_policies.trustedPeers->remove(contactId));
    undoing.push_back(SharedResult<void>::fromTask(m_host.withdrawDeferredPrekeys(change->previousFingerprint)));
    undoing.push_back(SharedResult<void>::fromTask(m_host.revokeFastLanes(contactId)));
    undoing.push_back(SharedResult<void>::fromTask(m_host.revokeFileAccess(contactId)));
    undoing.push_back(SharedResult<void>::fromTask(m_host.closePrivateMeshSession(contactId, kContactIdentityChanged)));
    for (ContactBookSession* other : others) {
        undoing.push_back(SharedResult<void>::fromTask(other->close(kContactIdentityChanged)));
    }
    undoing.push_back(SharedResult<void>::fromTask(m_host.retainUnsentContactHistory(contactId, stillWanted)));
    std::exception_ptr failure;
    // Each result is awaited even after a failure, so none of these steps is still running when
    // the first failure is rethrown. Later failures are dropped.
    for (const auto& step : undoing) {
        try {
            co_await step;
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
    // The session may have ended or the pairing may have been withdrawn during the waits. The old
    // trust is gone by then, but the new keys must not be recorded.
    if (!current()) throw StateError(kContactIdentityChangeRetired);

    ContactReplacement replacement;
    session.describePeer(replacement);
    replacement.current = current;
    replacement.verified = verified;
    replacement.consentGestureAt = consentGestureAt;
    replacement.newFingerprint = change->newFingerprint;
    replacement.oldFingerprint = change->previousFingerprint;
    replacement.session = beforeConnection ? session.secureSession() : nullptr;
    // The new fingerprint becomes the known one only when this runs, so a replacement that fails
    // earlier leaves the old one in place. The shared pointer keeps the change alive until then.
    replacement.onCommitted = [this, change, contactId] {
        auto known = m_state.knownIdentities.value();
        known.set(contactId, change->newFingerprint);
        m_state.knownIdentities = std::move(known);
        change->replaced = true;
    };
    const SharedResult<void> replacing = m_discovery.replaceContact(std::move(replacement));
    co_await replacing;
    // With beforeConnection set, the change is not retired at this point.
    if (!beforeConnection) m_host.retireIdentityChange(*change, false);
    // This raised number is the one a following rememberContact() call has to pass as its
    // generation.
    const std::uint64_t generation = change->contactGeneration;
    co_return generation;
}

QCoro::Task<void> ContactBook::recordDirectContact(const ContactBookSession& session,
                                                   ContactRecordingConfirmation confirm) {
    DirectContactRecorder recorder = m_host.directContactRecorder(session);
    // An empty recorder means the host has none to offer for this session; confirm is then not
    // used.
    if (!recorder) throw StateError(kOriginalDirectConnectionEnded);
    QCoro::Task<void> recording = recorder(std::move(confirm));
    co_await std::move(recording);
}

bool ContactBook::recognitionEnabled(const std::string& contactId) const {
    if (!contactPermitted(contactId)) return false;
    const auto& choices = m_state.recognitionChoices.value();
    // A missing choice counts as enabled. Only a stored false switches recognition off, and a
    // stored true still depends on allowsRecognition() below.
    if (const auto choice = choices.find(contactId); choice != choices.end() && !choice->second) return false;
    return m_discovery.allowsRecognition(contactId);
}

std::optional<PeerProfile> ContactBook::recognized(const PeerProfile& profile) {
    // Three sources are tried in turn: an authenticated contact with this id, the given profile,
    // then the host's mesh profile for the id. The checks below use the id of the contact found,
    // not the one asked about.
    std::optional<PeerProfile> contact = m_discovery.authenticated(profile.id);
    if (!contact) contact = m_discovery.recognize(profile);
    if (!contact) {
        if (const auto meshProfile = m_host.meshPeerProfile(profile.id)) contact = m_discovery.recognize(*meshProfile);
    }
    if (!contact || !contact->identity) return std::nullopt;
    const std::string& id = contact->id;
    if (blocked(id) || m_state.suppressedPeers.contains(id)) return std::nullopt;
    const std::string* known = m_state.knownIdentities.value().find(id);
    // The id computed from the contact's keys must equal the known fingerprint, so a contact with
    // new keys is not recognized until their replacement is committed.
    if (known == nullptr || *known != MeshIdentity::publicId(*contact->identity)) return std::nullopt;
    if (!m_discovery.allowsRecognition(id) || !contactPermitted(id)) return std::nullopt;
    return contact;
}

bool ContactBook::hasVerifiedFingerprint(const std::string& contactId, const std::string& fingerprint) const {
    const std::string* verified = m_state.verifiedIdentities.value().find(contactId);
    return verified != nullptr && *verified == fingerprint;
}

std::string ContactBook::localIdentityFingerprint() const { return MeshIdentity::publicId(m_identity.publicKeys()); }

// Gives the known fingerprint whether or not it is verified; hasVerifiedFingerprint() is the test
// for a verified one. The result is a copy, so it stays valid when the cell is assigned again.
std::optional<std::string> ContactBook::contactIdentityFingerprint(const std::string& contactId) const {
    const std::string* known = m_state.knownIdentities.value().find(contactId);
    if (known == nullptr) return std::nullopt;
    return *known;
}

}  // namespace ulvox
