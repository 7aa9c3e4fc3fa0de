/*
 * Answers state questions for feature ports and sends transient application frames over the mesh.
 * The constructor fills one shared FeatureBindingState with hooks that read contacts, login,
 * sessions and router, and registers sendTransientApplication as a route. floorContactAllowed is
 * the base rule that live media and monitoring narrow further, and the transient send falls back
 * on it when no beacon consent is given. close() sets m_closed and empties the shared record,
 * after which questions and sends come to nothing.
 */
#include "ulvoxen_app/transport_service/feature/transport_feature_model.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/mesh/private_application.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/session/committed_channel.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/transport_service/core/transport_collaborators.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/transport_service/core/transport_identity.h"
#include "ulvoxen_app/transport_service/core/transport_lifecycle_state.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_private_channel.h"
#include "ulvoxen_app/transport_service/core/transport_send_routes.h"
#include "ulvoxen_app/transport_service/core_ports/transport_core_ports.h"

namespace ulvox::transport {

namespace {

// Live media runs on every platform this build supports.
constexpr bool kLocalLiveMediaSupported = true;

}  // namespace

// The hooks hold m_state weakly because that record stores them: a strong capture would be a cycle
// that is never freed. They look values up when they are called, so a port sees the present state
// and not the one at its making.
TransportFeatureModel::TransportFeatureModel(Ports ports)
    : m_ports(ports), m_state(std::make_shared<FeatureBindingState>()) {
    // Every hook reads through `alive`, so a port that outlives the
    // transport sees its state as gone and goes stale.
    const std::weak_ptr<FeatureBindingState> alive = m_state;
    FeatureBindingState& state = *m_state;
    state.open = [this, alive] { return !alive.expired() && !m_closed; };
    state.localDeviceId = [this, alive] { return alive.expired() ? std::string() : localDeviceId(); };
    // nullopt covers both a contact without a known identity and a state that is gone. The string
    // found is copied, so the answer does not point into the contact state.
    state.fingerprint = [this, alive](const std::string& contactId) -> std::optional<std::string> {
        if (alive.expired()) return std::nullopt;
        const std::string* found = m_ports.contacts.contactState().knownIdentities.value().find(contactId);
        if (found == nullptr) return std::nullopt;
        return *found;
    };
    // A state that is gone reports 0 here and in the two hooks below; whether it is still there is
    // told by open, not by this number.
    state.conversationRevision = [this, alive](const std::string& contactId) -> std::uint64_t {
        return alive.expired() ? 0 : m_ports.contacts.contactState().conversationRevision(contactId);
    };
    state.verificationRevision = [this, alive](const std::string& contactId) -> std::uint64_t {
        return alive.expired() ? 0 : m_ports.contacts.contactState().verificationRevision(contactId);
    };
    state.contactPolicyRevision = [this, alive]() -> std::int64_t {
        return alive.expired() ? 0 : m_ports.life.lifecycle().contactPolicyRevision;
    };
    // hasDiscovery is tested before discoveryIdentity is asked, here and in the next hook. The
    // answer is an untyped pointer: it serves to tell whether the identity is still the same one,
    // not to read it.
    state.discoveryIdentity = [this, alive]() -> std::shared_ptr<const void> {
        if (alive.expired() || !m_ports.contacts.identityState().hasDiscovery()) return nullptr;
        return m_ports.contacts.discoveryIdentity().keyring().current();
    };
    state.publicProfileId = [this, alive](const std::string& contactId) -> std::optional<std::string> {
        if (alive.expired() || !m_ports.contacts.identityState().hasDiscovery()) return std::nullopt;
        const auto profile = m_ports.contacts.discoveryIdentity().currentPublicProfile(contactId);
        if (!profile) return std::nullopt;
        return profile->id;
    };
    state.ageGate = [this, alive]() -> std::shared_ptr<const void> {
        const auto& login = m_ports.dependencies.login;
        if (alive.expired() || !login) return nullptr;
        return login->ageGate();
    };
    state.ageDecision = [this, alive]() -> std::shared_ptr<const void> {
        const auto& login = m_ports.dependencies.login;
        const auto gate = alive.expired() || !login ? nullptr : login->ageGate();
        if (!gate) return nullptr;
        return gate->revision.value();
    };
    // A bare pointer that keeps no session alive, unlike the shared pointer the next hook returns
    // for the channel.
    state.session = [this, alive](const std::string& key) -> QObject* {
        return alive.expired() ? nullptr : m_ports.directSessions.session(key);
    };
    state.committedChannel = [this, alive](const std::string& key) -> std::shared_ptr<const void> {
        if (alive.expired()) return nullptr;
        return m_ports.directSessions.committedChannel(key);
    };
    // Once the transport has closed, a link counts as absent whatever the router would answer,
    // because closed() is asked first. ownsEgress below keeps the same order.
    state.hasLink = [this, alive](const std::string& key) {
        return !alive.expired() && !m_ports.life.closed() && m_ports.mesh.mesh().hasLink(key);
    };
    state.ownsEgress = [this, alive](const MeshDirectEgress& egress) {
        return !alive.expired() && !m_ports.life.closed() && m_ports.mesh.mesh().ownsDirectEgress(egress);
    };
    // Finding, the groups and the talkie floors send short-lived frames
    // through the routes; this answers them.
    TransientApplicationRoute transient;
    // close() does not remove this route. A frame that comes in afterwards fails the admission
    // check, which reads m_closed, and is dropped without an error.
    transient.send = [this](std::string contactId, Bytes frame, Check current, Check beaconConsent) {
        return sendTransientApplication(std::move(contactId), std::move(frame), std::move(current),
                                        std::move(beaconConsent));
    };
    m_transientRoute = std::make_shared<TransientApplicationRoutes::Registration>(
        m_ports.sendRoutes.addTransientApplicationRoute(std::move(transient)));
}

TransportFeatureModel::~TransportFeatureModel() { close(); }

void TransportFeatureModel::close() {
    // The destructor calls close() too, so after an explicit close the second call ends here. The
    // mark is set before the broadcasts close, so a rule asked during that step already answers as
    // closed.
    if (m_closed) return;
    m_closed = true;
    m_broadcasts.close();
    // Ports built earlier keep the state record; from now on it answers
    // nothing, so each of them is stale.
    *m_state = FeatureBindingState();
}

Bytes TransportFeatureModel::applicationFrame(const ValueMap& frame) { return encodeApplicationEnvelope(frame); }

std::string TransportFeatureModel::localDeviceId() const {
    // Without a login the id is an empty string.
    const auto& login = m_ports.dependencies.login;
    return login ? login->userId.value().toStdString() : std::string();
}

bool TransportFeatureModel::contactsRestricted() const {
    // Without an access service the answer is false, so contacts then count as unrestricted.
    const auto& access = m_ports.dependencies.contactAccess;
    return access && access->restricted.value();
}

bool TransportFeatureModel::floorContactAllowed(const std::string& contactId) const {
    return !m_closed && m_ports.contacts.floorContactAllowed(contactId);
}

bool TransportFeatureModel::localLiveMediaContactAllowed(const std::string& contactId) const {
    if (!kLocalLiveMediaSupported || m_closed || m_ports.life.lifecycle().shuttingDown) return false;
    if (!floorContactAllowed(contactId)) return false;
    // A missing policy service counts as terms not accepted. That is the opposite default to
    // contactsRestricted, where a missing service lifts the rule.
    const auto& community = m_ports.dependencies.communityPolicy;
    if (!community || !community->termsAccepted.value()) return false;
    // Restriction does not turn live media off but narrows it to contacts that are both verified
    // and authorized; a verified contact without the authorization is refused.
    if (!contactsRestricted()) return true;
    const ContactBook& book = m_ports.contacts.contactBook();
    return book.hasVerifiedIdentity(contactId) && book.isAuthorizedContact(contactId);
}

bool TransportFeatureModel::monitorContactAllowed(const std::string& contactId) const {
    // Stricter than live media: under restriction no contact passes, verified or not.
    if (!floorContactAllowed(contactId) || contactsRestricted()) return false;
    const ContactState& state = m_ports.contacts.contactState();
    const std::string* verified = state.verifiedIdentities.value().find(contactId);
    const std::string* known = state.knownIdentities.value().find(contactId);
    // The identity verified must be the one known now. If A was verified and B is known today, the
    // answer is false. The null tests come first because both pointers are dereferenced.
    return verified != nullptr && known != nullptr && *verified == *known;
}

// Returns quietly when the send is not admitted, unlike the sends of TransportBeacon, which throw,
// so completion does not tell the caller that a frame went out. The admission check is asked
// before the seal and after it, and is then handed to the router.
QCoro::Task<void> TransportFeatureModel::sendTransientApplication(std::string contactId, Bytes frame, Check current,
                                                                  Check beaconConsent) {
    // Ties the frame to the conversation as it is now: if the revision goes from 4 to 5 during the
    // seal, the frame made under 4 is dropped.
    const std::uint64_t revision = m_ports.contacts.contactState().conversationRevision(contactId);
    const std::weak_ptr<FeatureBindingState> alive = m_state;
    Check admitted = [this, alive, contactId, revision, current, beaconConsent] {
        if (alive.expired() || m_closed || (current && !current())) return false;
        // A consent takes the place of floorContactAllowed and is not added to it, so a contact
        // the ordinary rule would refuse can still be reached by a beacon.
        const bool contact = beaconConsent ? beaconConsent() : floorContactAllowed(contactId);
        return contact && m_ports.contacts.contactState().conversationRevision(contactId) == revision;
    };
    if (!admitted() || !m_ports.contacts.identityState().hasDiscovery()) co_return;
    const DiscoveryIdentity& discovery = m_ports.contacts.discoveryIdentity();
    // The profile is held by value and the alias by shared pointer, so both last through the
    // suspension below even if the current identity changes.
    const std::optional<PeerProfile> recipient = discovery.currentPublicProfile(contactId);
    const std::shared_ptr<const MeshIdentity> alias = discovery.keyring().current();
    if (!recipient || !alias) co_return;
    auto sealing = m_ports.meshPrivate.sealMeshApplication(contactId, std::move(frame), alias, beaconConsent);
    Bytes sealed = co_await sealing;
    // The object may be gone after the seal, so alive is tested before m_ports is used again.
    if (alive.expired() || !admitted()) co_return;
    // A beacon's router writes only in its limited mode, and drops anything
    // else without a word: what the beacon sends under its consent is sent
    // so.
    const bool limitedMode = static_cast<bool>(beaconConsent);
    // limitedMode tells whether a consent was given, not what it answers; admitted has asked it
    // already and asks it again whenever it is called.
    auto sending =
        m_ports.mesh.mesh().sendTransient(recipient->id, std::move(sealed), admitted, *recipient, alias, limitedMode);
    co_await sending;
}

}  // namespace ulvox::transport
