// The transport service's feature companions: the Bitchat border, the
// sociable slot, the feature ports, the public area, live
// video, finding and its beacon, private rooms, app invitations and
// gatherings.
// Each build function makes its companion and binds the hooks it answers;
// the core's own parts stay in transport_service.cpp.
#include "ulvoxen_app/transport_service/transport_service.h"

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/private_sealed_packet.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvox_transport/mesh/mesh_area_voice.h"
#include "ulvox_transport/mesh/mesh_public_area.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/mesh/mesh_self_test_session.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/foreground_gate.h"
#include "ulvoxen_app/links/ble/ble_backend.h"
#include "ulvoxen_app/links/ble/ble_mesh_transport.h"
#include "ulvoxen_app/model/device.h"
#include "ulvoxen_app/transport_service/contacts/contact_card_transport.h"
#include "ulvoxen_app/transport_service/contacts/contact_policy_updates.h"
#include "ulvoxen_app/transport_service/contacts/conversation_consent.h"
#include "ulvoxen_app/transport_service/contacts/in_person_addition.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvoxen_app/transport_service/contacts/transport_sociable.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/transport_service/core/transport_application_dispatch.h"
#include "ulvoxen_app/transport_service/core/transport_bitchat.h"
#include "ulvoxen_app/transport_service/core/transport_bitchat_tunnel.h"
#include "ulvoxen_app/transport_service/core/transport_contact_host.h"
#include "ulvoxen_app/transport_service/core/transport_direct_links.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/transport_service/core/transport_direct_side.h"
#include "ulvoxen_app/transport_service/core/transport_envelope_sender.h"
#include "ulvoxen_app/transport_service/core/transport_group_start.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/core/transport_identity.h"
#include "ulvoxen_app/transport_service/core/transport_lan_browsing.h"
#include "ulvoxen_app/transport_service/core/transport_lan_discovery.h"
#include "ulvoxen_app/transport_service/core/transport_lan_peers.h"
#include "ulvoxen_app/transport_service/core/transport_life_context.h"
#include "ulvoxen_app/transport_service/core/transport_lifecycle_state.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_private_channel.h"
#include "ulvoxen_app/transport_service/core/transport_nearby_sessions.h"
#include "ulvoxen_app/transport_service/core/transport_router_events.h"
#include "ulvoxen_app/transport_service/core/transport_send_paths.h"
#include "ulvoxen_app/transport_service/core/transport_start.h"
#include "ulvoxen_app/transport_service/core_ports/transport_devices.h"
#include "ulvoxen_app/transport_service/core/transport_features.h"
#include "ulvoxen_app/transport_service/feature/transport_beacon.h"
#include "ulvoxen_app/transport_service/feature/transport_feature_model.h"
#include "ulvoxen_app/transport_service/feature/transport_finding.h"
#include "ulvoxen_app/transport_service/feature/transport_finding_presence.h"
#include "ulvoxen_app/transport_service/feature/transport_group_entries.h"
#include "ulvoxen_app/transport_service/feature/transport_private_rooms.h"
#include "ulvoxen_app/transport_service/feature/transport_transfer_side.h"
#include "ulvoxen_app/transport_service/gatherings/transport_gatherings.h"
#include "ulvoxen_app/transport_service/transport_gathering_ports.h"
#include "ulvoxen_app/transport_service/transport_contact_trust.h"
#include "ulvoxen_app/transport_service/transport_pairing.h"

namespace ulvox::transport {

namespace {

// The author a public alias stands for: the contact discovery resolves it
// to, else the alias itself (the public area's own answer over the same
// discovery).
std::string areaAuthorIdOf(const TransportService& service, const std::string& alias) {
    // Without a discovery identity there is nothing to resolve against, so the alias comes back
    // unchanged. An alias that resolves to contact "c7" yields "c7"; one that resolves to nothing
    // yields itself. The caller therefore gets an id in every case and cannot tell from it alone
    // whether the resolution worked.
    if (!service.identityState().hasDiscovery()) return alias;
    const auto resolved = service.nearbySessions().resolveDiscovery(alias);
    return resolved ? resolved->id : alias;
}

}  // namespace

// --- the Bitchat border -----------------------------------------------------------

void TransportService::buildBitchatTunnel() {
    // The companions dereferenced below, from the Bitchat state and the application dispatch to
    // the direct links, the transfer side and the send routes, must already exist when this runs.
    // The environment callbacks differ: they capture the service and read its state when called,
    // so they follow later changes of login or policy.
    BitchatTunnelEnvironment environment;
    environment.contactsRestricted = [this] { return contactsRestricted(); };
    environment.mayCommunicate = [this] { return mayCommunicate(); };
    // Without a login controller the answer is false, so a service without a login never counts as
    // discoverable here.
    environment.discoverable = [this] { return m_dependencies.login && m_dependencies.login->discoverable.value(); };
    environment.warn = [this](const std::string& text) { warn(text); };
    // Recognition over Bitchat: contacts that allow recognition and may use
    // the tunnel, by the discovery identity's records.
    const auto eligible = [this](const std::string& contactId) {
        // Recognition is asked first, and the tunnel only if that passes. The tunnel member is
        // still unset when this lambda is made, which works because it is read at the call;
        // nothing may call the lambda before the assignment further down.
        return discoveryIdentity().allowsRecognition(contactId) &&
               m_bitchatTunnel->allowsBitchatTunnelContact(contactId);
    };
    // The filter is captured by value because the local goes away when this function returns,
    // while the environment lives on inside the tunnel. Both recognition callbacks use the same
    // filter, so a contact it refuses is neither offered for a tag here nor accepted for one in
    // recognizeTag.
    environment.recognitionTag =
        [this, eligible](ByteView key,
                         const std::optional<std::string>& last) -> std::optional<std::pair<std::string, Bytes>> {
        const DiscoveryIdentity& discovery = discoveryIdentity();
        auto tag = DiscoveryRecognition<PeerProfile>::bitchatRecognitionTag(key, last, discovery.contactRecords(),
                                                                            discovery.recognitionSecrets(), eligible);
        // No tag is an ordinary outcome, for instance when no contact passes the filter, and is
        // passed on as nullopt. Otherwise the contact id and the tag bytes are moved out of the
        // local result into the pair.
        if (!tag) return std::nullopt;
        return std::pair(std::move(tag->contactId), std::move(tag->tag));
    };
    // The counterpart of recognitionTag: it matches a received tag against the same contact
    // records and secrets. The last argument tells the template how to turn a stored profile map
    // into a PeerProfile.
    environment.recognizeTag = [this, eligible](ByteView key, ByteView tag) {
        const DiscoveryIdentity& discovery = discoveryIdentity();
        return DiscoveryRecognition<PeerProfile>::recognizeBitchat(
            key, tag, discovery.contactRecords(), discovery.recognitionSecrets(), eligible,
            [](const ValueMap& profile) { return PeerProfile::fromJson(profile); });
    };
    // The ports are filled by position, so their order must match the struct. The service itself
    // is passed three times in a row, once for each of three separate ports.
    m_bitchatTunnel = std::make_unique<TransportBitchatTunnel>(
        TransportBitchatTunnel::Ports{m_dependencies, *this, *this, *this, *m_bitchat, *m_applicationDispatch,
                                      *m_deferredDelivery, *m_directLinks, m_transferSide->fastLanes(), *m_meshPrivate,
                                      m_transferSide->transferControl(), *m_sendRoutes},
        std::move(environment));
    TransportBitchatTunnel* tunnel = m_bitchatTunnel.get();
    // The hook keeps a plain pointer and not ownership, so it must not be called once the tunnel
    // is destroyed. Building a second tunnel would also need the hook bound again, which happens
    // here because both steps stand in one function.
    m_lifeHooks->bitchatRelayAllowed = [tunnel] { return tunnel->bitchatRelayAllowed(); };
}

void TransportService::bindBitchatOwner(
    std::shared_ptr<BitchatTunnelOwner> runtime, std::function<QCoro::Task<void>()> close,
    std::function<std::shared_ptr<BitchatTunnelEgress>(const std::string&)> privateEgress,
    std::function<std::function<void(MeshPublicTunnelOffer)>()> publicEgress,
    std::function<QCoro::Task<void>()> maintenance, std::function<std::set<std::string>()> publicIngresses) {
    // This and the other Bitchat calls below dereference the tunnel unchecked, so
    // buildBitchatTunnel has to come first. The owner and its callbacks are moved through, which
    // leaves no copy behind in the service.
    m_bitchatTunnel->bindBitchatOwner(std::move(runtime), std::move(close), std::move(privateEgress),
                                      std::move(publicEgress), std::move(maintenance), std::move(publicIngresses));
}

void TransportService::releaseBitchatOwner(const std::shared_ptr<BitchatTunnelOwner>& runtime) {
    m_bitchatTunnel->releaseBitchatOwner(runtime);
}

bool TransportService::bitchatRelayAllowed() const { return m_bitchatTunnel->bitchatRelayAllowed(); }

std::chrono::milliseconds TransportService::bitchatAnnouncementInterval() const {
    return m_bitchatTunnel->bitchatAnnouncementInterval();
}

std::int64_t TransportService::bitchatDiscoveryGeneration() const {
    return m_bitchatTunnel->bitchatDiscoveryGeneration();
}

// --- sociable waves and contact policy updates -------------------------------------

void TransportService::buildSociable() {
    // The pairing, the direct side, the mesh pairing, the private mesh channel and the send routes
    // must be built before this. The sociable companion comes before the policy updates because
    // those take a reference to it; swapping the two statements would dereference an empty
    // pointer.
    m_sociable = std::make_unique<TransportSociable>(
        TransportSociable::Ports{m_dependencies, *this, *this, *this, *m_lifeHooks, m_directSide->sessions(),
                                 m_pairing->requests(), m_pairing->hooks(), *m_meshPairing, *m_meshPrivate,
                                 *m_sendRoutes});
    m_policyUpdates = std::make_unique<ContactPolicyUpdates>(ContactPolicyUpdates::Ports{
        m_dependencies, *this, *this, *m_lifeHooks, m_contactTrust->inPerson(), *m_sociable, m_pairing->requests(),
        *m_meshPairing, *m_deferredDelivery, *m_meshPrivate, m_directSide->sessions(), m_directSide->lanDiscovery()});
}

std::function<QCoro::Task<void>()> TransportService::attachSociable(std::shared_ptr<SociableEndpoint> endpoint) {
    // The result is itself a function that starts a task, so the caller has to keep it, call it
    // when due and await the task it returns.
    return m_sociable->attachSociable(std::move(endpoint));
}

bool TransportService::canRequestWave(const std::string& deviceId) { return m_sociable->canRequestWave(deviceId); }

QCoro::Task<bool> TransportService::requestWave(std::string deviceId, std::function<bool()> gestureCheck) {
    // This is no coroutine: the inner task is handed straight to the caller. Both arguments are
    // moved into the inner call, so the gesture check is no longer held by this frame.
    return m_sociable->requestWave(std::move(deviceId), std::move(gestureCheck));
}

bool TransportService::wavePending(const std::string& deviceId) { return m_sociable->wavePending(deviceId); }

void TransportService::refreshSociableRequests() { m_sociable->refreshSociableRequests(); }

std::optional<std::int64_t> TransportService::noticePolicyRevision() const {
    return m_policyUpdates->noticePolicyRevision();
}

}  // namespace ulvox::transport

namespace ulvox::transport {

// --- feature ports -------------------------------------------------------------

void TransportService::buildFeaturePorts() {
    // The feature model comes first because the direct-feature hook and the shutdown hook below
    // capture its pointer, and the finding and beacon ports ask it for the local device id when
    // they are called.
    m_featureModel = std::make_unique<TransportFeatureModel>(
        TransportFeatureModel::Ports{m_dependencies, *this, *this, *this, m_directSide->sessions(), *m_meshPrivate,
                                     *m_sendRoutes});
    TransportFeatureModel* model = m_featureModel.get();
    m_directFeatures->localLiveMediaContactAllowed = [model](const std::string& contactId) {
        return model->localLiveMediaContactAllowed(contactId);
    };
    // Shutdown ends every port's incoming stream and stales every port.
    auto closeOthers = std::move(m_lifeHooks->closeFeatureEndpoints);
    // Each build step that has something to close wraps the hook it finds here, so the last one
    // built closes first. After buildFeaturePorts the order is the presence leases, then finding,
    // then this model, then whatever was bound before. Assigning the hook without keeping the old
    // one would silently drop the earlier closings.
    m_lifeHooks->closeFeatureEndpoints = [model, closeOthers = std::move(closeOthers)]() -> QCoro::Task<void> {
        model->close();
        // An empty std::function throws when it is called, so the first link of the chain has to
        // test whether there was an earlier hook at all.
        if (closeOthers) {
            auto others = closeOthers();
            co_await others;
        }
    };
    // The frame registry is passed as a pointer into the application dispatch, so the dispatch
    // must outlive the card transport.
    m_contactCards = std::make_unique<ContactCardTransport>(ContactCardTransport::Ports{
        m_dependencies, *this, *this, *this, m_directSide->sessions(), m_contactTrust->inPerson(),
        &m_applicationDispatch->frames});
    ContactCardTransport* cards = m_contactCards.get();
    // Card senders for an in-person addition belong to the card transport, while the trust
    // companion decides when they end. This hook lets it clear them without knowing the transport.
    m_contactTrust->inPersonHooks().clearCardSenders = [cards] { cards->clearInPersonSenders(); };
    // A contact's card ports go when its private mesh session closes.
    m_meshPrivate->closeContactCards = [cards](SecureSession& session) { cards->closeContactCards(session); };
    // The order matters: the beacon and the finding presence both take a reference to the finding
    // companion in their constructors, so buildFinding must come before them. Finding's own
    // questions to the beacon go through a callback that accepts a beacon that is not there yet.
    buildFinding();
    buildBeacon();
    buildFindingPresence();
    buildPrivateRooms();
}

void TransportService::buildFinding() {
    TransportFinding::Ports ports;
    // Nearly every port is a callback that looks at the service again on each call. The mesh, the
    // contact book and the Bluetooth link may be absent, so the callbacks that need them answer
    // false, null or nullopt in that case instead of failing.
    ports.disposed = [this] { return m_lifecycle->disposed; };
    ports.open = [this] { return m_mesh && !m_lifecycle->disposed && !closed(); };
    ports.floorContactAllowed = [this](const std::string& id) { return floorContactAllowed(id); };
    // The beacon is built after finding, so until then this answers false and no consent is
    // assumed.
    ports.hasBeaconConsent = [this](const std::string& id) { return m_beacon && m_beacon->hasBeaconConsent(id); };
    ports.beacon = [this] { return m_start->findingBeacon; };
    // Two separate maps lie behind the fingerprints: this port reads the verified identities, the
    // next one the known identities. A contact can have an entry in one and none in the other, so
    // the answers must not be swapped. A missing entry gives nullopt.
    ports.verifiedFingerprint = [this](const std::string& id) -> std::optional<std::string> {
        const std::string* found = m_contactState->verifiedIdentities.value().find(id);
        if (found == nullptr) return std::nullopt;
        return *found;
    };
    ports.identityFingerprint = [this](const std::string& id) -> std::optional<std::string> {
        const std::string* found = m_contactState->knownIdentities.value().find(id);
        if (found == nullptr) return std::nullopt;
        return *found;
    };
    ports.blocked = [this](const std::string& id) { return m_contactBook && m_contactBook->blocked(id); };
    ports.contactsRestricted = [this] { return contactsRestricted(); };
    ports.authorizedContact = [this](const std::string& id) {
        return m_contactBook && m_contactBook->isAuthorizedContact(id);
    };
    // A snapshot of five values on which access rests: the local device, the conversation, the own
    // mesh identity, the contact policy and the verification. Taken before and after a wait, two
    // snapshots differ if one of these moved. With the policy revision at 4 before and 5 after,
    // they differ even though this contact's own revisions stayed the same.
    ports.accessRevision = [this](const std::string& id) {
        FindingAccessRevision revision;
        revision.localDeviceId = m_featureModel->localDeviceId();
        revision.conversation = m_contactState->conversationRevision(id);
        const std::shared_ptr<MeshIdentity> own = m_identity->identity();
        // Having no identity is recorded as an empty id, so gaining or losing the identity changes
        // the snapshot too.
        revision.meshIdentityId = own ? own->id() : std::string();
        revision.contactPolicy = m_lifecycle->contactPolicyRevision;
        revision.verification = m_contactState->verificationRevision(id);
        return revision;
    };
    ports.publicProfile = [this](const std::string& id) -> std::optional<PeerProfile> {
        if (!m_identity->hasDiscovery()) return std::nullopt;
        return discoveryIdentity().currentPublicProfile(id);
    };
    // This is the current identity of the discovery keyring, whereas accessRevision records the id
    // of the service's own identity. Without discovery it is null, so the receiver has to test it
    // before signing or sealing.
    ports.meshIdentity = [this]() -> std::shared_ptr<const MeshIdentity> {
        return m_identity->hasDiscovery() ? discoveryIdentity().keyring().current() : nullptr;
    };
    ports.seal = [this](std::string id, Bytes frame, std::shared_ptr<const MeshIdentity> from,
                        std::function<bool()> consent) {
        return m_meshPrivate->sealMeshApplication(std::move(id), std::move(frame), std::move(from), std::move(consent));
    };
    // Unlike the callbacks, this pointer and the receivers pointer below are taken once, now. The
    // send routes and the application dispatch must therefore exist already and outlive the
    // finding companion.
    ports.sendRoutes = m_sendRoutes.get();
    // Ownership is asked of the router that exists at the time of the call. An ingress therefore
    // stops counting as owned once the service is closed or the router is gone.
    ports.ownsIngress = [this](const MeshDirectIngress& ingress) {
        return m_mesh && !closed() && m_mesh->ownsDirectIngress(ingress);
    };
    ports.hasBluetooth = [this] { return m_directLinks->ble() != nullptr; };
    ports.ownsPhysicalLink = [this](const std::string& linkId) {
        const BleMeshTransport* ble = m_directLinks->ble();
        return ble != nullptr && ble->ownsPhysicalLink(linkId);
    };
    // Null means there is no Bluetooth transport to measure with. Otherwise the ingress and the
    // check are moved into the transport, which decides about the lease.
    ports.captureSignal = [this](MeshDirectIngress ingress,
                                 std::function<bool()> check) -> std::shared_ptr<BleFindingSignalLease> {
        BleMeshTransport* ble = m_directLinks->ble();
        if (ble == nullptr) return nullptr;
        return ble->captureFindingSignal(std::move(ingress), std::move(check));
    };
    ports.receivers = &m_applicationDispatch->receivers;
    m_finding = std::make_unique<TransportFinding>(std::move(ports));
    TransportFinding* finding = m_finding.get();
    // Shutdown closes the receiver binding after its receptions.
    auto closeOthers = std::move(m_lifeHooks->closeFeatureEndpoints);
    // A QCoro task starts running as soon as its function is called. The earlier hook is therefore
    // called only after the finding close has been awaited; creating both tasks first would let
    // the two closings overlap.
    m_lifeHooks->closeFeatureEndpoints = [finding, closeOthers = std::move(closeOthers)]() -> QCoro::Task<void> {
        auto closing = finding->close();
        co_await closing;
        if (closeOthers) {
            auto others = closeOthers();
            co_await others;
        }
    };
}

void TransportService::buildBeacon() {
    // These ports follow the same pattern as those of finding: state is read at the time of the
    // call, and a missing login, contact book or mesh gives a refusal or an empty result.
    TransportBeacon::Ports ports;
    ports.beacon = [this] { return m_start->findingBeacon; };
    ports.transitionPending = [this] { return m_start->beaconTransitionPending; };
    // The pointer is borrowed from the login controller. It is null without a login and should be
    // fetched again for each use instead of being stored.
    ports.beaconMode = [this]() -> const BeaconMode* {
        return m_dependencies.login ? m_dependencies.login->beaconMode().get() : nullptr;
    };
    ports.ownerEligible = [this] { return m_dependencies.login && m_dependencies.login->beaconOwnerEligible(); };
    ports.shuttingDown = [this] { return m_lifecycle->shuttingDown; };
    ports.closed = [this] { return closed(); };
    ports.contactPermitted = [this](const std::string& id) {
        return m_contactBook && m_contactBook->contactPermitted(id);
    };
    ports.allowsRecognition = [this](const std::string& id) {
        return m_identity->hasDiscovery() && discoveryIdentity().allowsRecognition(id);
    };
    ports.authorizedContact = [this](const std::string& id) {
        return m_contactBook && m_contactBook->isAuthorizedContact(id);
    };
    // Two ways to a contact, in a fixed order: the discovery identity's authenticated profile for
    // the peer id wins, and the contact book's recognition of the announced profile is asked only
    // if there is none. Both sources must be present before either is tried, so a contact book
    // without discovery still gives nullopt.
    ports.recognizedProfile = [this](const MeshPeer& peer) -> std::optional<PeerProfile> {
        if (!m_identity->hasDiscovery() || !m_contactBook) return std::nullopt;
        std::optional<PeerProfile> sender = discoveryIdentity().authenticated(peer.id());
        if (!sender) sender = m_contactBook->recognized(peer.profile);
        return sender;
    };
    ports.claimRecovery = [this](const std::string& id, const std::string& session) {
        return noiseRecoveryPolicy().claim(id, session);
    };
    ports.knownContacts = [this] {
        return m_contactBook ? m_contactBook->knownContacts() : std::vector<PeerProfile>{};
    };
    ports.openSealed = [this](ByteView frame, const std::string& senderId, TransportBeacon::Lookup lookup) {
        return PrivateSealedPacket::open(lookup, *m_identity->identity(), frame, m_meshPrivate->profile().id, senderId);
    };
    ports.directLinkIds = [this](const std::string& peer) {
        return m_mesh ? m_mesh->directLinkIds(peer) : std::set<std::string>{};
    };
    // Existence is not enough: a transport that was never started, or that is already disposed,
    // also counts as not running.
    ports.bluetoothRunning = [this] {
        const BleMeshTransport* ble = m_directLinks->ble();
        return ble != nullptr && ble->isStarted() && !ble->isDisposed();
    };
    ports.directEgress = [this](const std::string& peer, const std::string& linkId) -> std::optional<MeshDirectEgress> {
        if (!m_mesh) return std::nullopt;
        return m_mesh->directEgress(peer, linkId, true);
    };
    // An egress obtained earlier can go stale, so this asks the current router again and refuses
    // once the service is closed.
    ports.ownsEgress = [this](const MeshDirectEgress& egress) {
        return m_mesh && !closed() && m_mesh->ownsDirectEgress(egress);
    };
    ports.localDeviceId = [this] { return m_featureModel->localDeviceId(); };
    ports.now = [this] { return now(); };
    ports.encodeApplication = [](const std::string& envelope) {
        return TransportEnvelopeSender::encodeApplication(envelope);
    };
    // The owner is passed as a pointer to const void, so the beacon can compare it and keep it
    // alive but cannot call into it.
    ports.bitchatRuntime = [this]() -> std::shared_ptr<const void> { return m_bitchat->owner; };
    ports.canCommunicate = [this] { return mayCommunicate(); };
    ports.contactsRestricted = [this] { return contactsRestricted(); };
    ports.discoverable = [this] { return m_dependencies.login && m_dependencies.login->discoverable.value(); };
    ports.areaAuthorId = [this](const std::string& alias) { return areaAuthorIdOf(*this, alias); };
    ports.blocked = [this](const std::string& id) { return m_contactBook && m_contactBook->blocked(id); };
    ports.hidden = [this](const std::string& contentId) {
        const auto& community = m_dependencies.communityPolicy;
        return community && community->isHidden(contentId);
    };
    // Without a community policy nobody is muted. The list is copied into a local first so that
    // both iterators of the search come from the same vector.
    ports.muted = [this](const std::string& id) {
        const auto& community = m_dependencies.communityPolicy;
        if (!community) return false;
        const std::vector<std::string> muted = community->mutedAuthors.value();
        return std::find(muted.begin(), muted.end(), id) != muted.end();
    };
    // A QPropertyNotifier calls back only as long as it exists, so the notifiers are kept in a
    // shared vector owned by the returned function. Calling that function clears the vector and
    // ends the observation; dropping its last copy does the same. With both services present there
    // are three notifiers, two from the community policy and one from the blacklist.
    ports.observePolicies = [this](std::function<void()> changed) -> std::function<void()> {
        auto notifiers = std::make_shared<std::vector<QPropertyNotifier>>();
        if (const auto& community = m_dependencies.communityPolicy) {
            // Adding a notifier does not call it for the present value. The observer must read the
            // policies once by itself and is then told only of changes.
            notifiers->push_back(community->hiddenContent.addNotifier(changed));
            notifiers->push_back(community->mutedAuthors.addNotifier(changed));
        }
        if (const auto& blacklist = m_dependencies.blacklist) {
            notifiers->push_back(blacklist->blockedIds.addNotifier(changed));
        }
        return [notifiers] { notifiers->clear(); };
    };
    ports.receivers = &m_applicationDispatch->beacons;
    // The constructor takes the finding companion by reference, so finding must be built first and
    // must outlive the beacon.
    m_beacon = std::make_unique<TransportBeacon>(*m_finding, std::move(ports));
    TransportBeacon* beacon = m_beacon.get();
    m_contactHost->radioCurrent = [beacon] { return beacon->beaconRadioCurrent(); };
    // There are three answers: nullopt when the start holds no beacon check, otherwise the yes or
    // no of that check. The caller has to keep nullopt apart from false, because no check is not a
    // refusal. The check is looked up on each call, so one that is set later takes effect.
    m_contactHost->beaconContact = [this](const std::string& contactId,
                                          const std::string& fingerprint) -> std::optional<bool> {
        if (!m_start->beaconContactPermitted) return std::nullopt;
        return m_start->beaconContactPermitted(contactId, fingerprint);
    };
}

void TransportService::buildFindingPresence() {
    // This companion gets what it needs about power, focus and nearby devices as callbacks as
    // well, because these change while a presence is held.
    TransportFindingPresence::Ports ports;
    ports.closed = [this] { return closed(); };
    ports.disposed = [this] { return m_lifecycle->disposed; };
    ports.meshIdentityId = [this] {
        const std::shared_ptr<MeshIdentity> own = m_identity->identity();
        return own ? own->id() : std::string();
    };
    ports.relayPerformance = [this] { return m_directLinks->relayPerformance; };
    ports.powerSchedule = [this] { return m_directLinks->powerSchedule; };
    ports.bluetoothNeighbours = [this] { return m_directLinks->bleLinkCount(); };
    // Without a router the interval is dropped and not remembered here, so it has to be set again
    // once a router exists.
    ports.setAnnouncementInterval = [this](std::chrono::milliseconds interval) {
        if (m_mesh) m_mesh->setAnnouncementInterval(interval);
    };
    ports.bluetooth = [this] { return m_directLinks->ble(); };
    ports.hasUi = [this] { return hasUi(); };
    ports.uiForeground = [this] { return m_directLinks->uiForeground; };
    ports.foregroundFocus = [this] {
        return appHasForegroundFocus(m_dependencies.nativeFocus, m_directLinks->uiForeground);
    };
    // Without an app interface the returned check answers true each time, so code that waits on
    // visible content is not held up in that case. With one, the interface supplies the check
    // itself.
    ports.captureVisibleContent = [this]() -> std::function<bool()> {
        if (!m_dependencies.appUi) return [] { return true; };
        return m_dependencies.appUi->captureVisibleContent();
    };
    ports.canCommunicate = [this] { return mayCommunicate(); };
    ports.contactsRestricted = [this] { return contactsRestricted(); };
    ports.shuttingDown = [this] { return m_lifecycle->shuttingDown; };
    ports.devicesController = [this]() -> std::shared_ptr<const void> {
        return m_dependencies.devices ? m_dependencies.devices() : nullptr;
    };
    // A missing controller is not a closed one: the answer is true only if a controller exists and
    // reports itself closed.
    ports.devicesControllerClosed = [this] {
        const std::shared_ptr<TransportDevices> devices = m_dependencies.devices ? m_dependencies.devices() : nullptr;
        return devices != nullptr && devices->closed();
    };
    ports.nearbyDeviceIds = [this] {
        std::vector<std::string> ids;
        const std::shared_ptr<TransportDevices> devices = m_dependencies.devices ? m_dependencies.devices() : nullptr;
        if (!devices) return ids;
        for (const Device& device : devices->discoveredDevices()) ids.push_back(device.id);
        return ids;
    };
    // Maps a mesh peer to the person shown for it. If peer "p" announces the profile "a" and "a"
    // authenticates as contact "c", the answer is "c". If no contact is recognized, the answer is
    // "a" when the profile is visible and nullopt when it is not. An unknown peer gives nullopt as
    // well.
    ports.personOf = [this](const std::string& peerId) -> std::optional<std::string> {
        if (!m_mesh || !m_contactBook || !m_identity->hasDiscovery()) return std::nullopt;
        const MeshPeer* peer = m_mesh->routes().peers().find(peerId);
        if (peer == nullptr) return std::nullopt;
        const PeerProfile& profile = peer->profile;
        // Blocked and suppressed profiles leave before recognition is tried, so a block on the
        // announced id wins over a visible profile.
        if (m_contactBook->blocked(profile.id) || m_contactState->suppressedPeers.contains(profile.id)) {
            return std::nullopt;
        }
        // The authenticated profile is preferred, as in the beacon's recognizedProfile, and the
        // contact book is only the fallback.
        std::optional<PeerProfile> contact = discoveryIdentity().authenticated(profile.id);
        if (!contact) contact = m_contactBook->recognized(profile);
        if (contact) return contact->id;
        if (profile.visible) return profile.id;
        return std::nullopt;
    };
    // Works in the opposite direction to personOf: from a contact id to the id of its current
    // public profile. It gives nullopt when there is no discovery or the contact has no such
    // profile.
    ports.publicAlias = [this](const std::string& contactId) -> std::optional<std::string> {
        if (!m_identity->hasDiscovery()) return std::nullopt;
        const std::optional<PeerProfile> profile = discoveryIdentity().currentPublicProfile(contactId);
        if (!profile) return std::nullopt;
        return profile->id;
    };
    m_findingPresence = std::make_unique<TransportFindingPresence>(*m_finding, std::move(ports));
    TransportFindingPresence* presence = m_findingPresence.get();
    m_lifeHooks->refreshFindingPresence = [presence] { presence->refreshFindingPresence(); };
    // The disposal closes every held presence lease.
    auto closeOthers = std::move(m_lifeHooks->closeFeatureEndpoints);
    // As the last wrapper of the feature ports, this one runs first. The leases end synchronously
    // before the earlier hook starts closing the finding companion that the presence refers to.
    m_lifeHooks->closeFeatureEndpoints = [presence, closeOthers = std::move(closeOthers)]() -> QCoro::Task<void> {
        presence->closeAll();
        if (closeOthers) {
            auto others = closeOthers();
            co_await others;
        }
    };
}

}  // namespace ulvox::transport

namespace ulvox::transport {

void TransportService::buildPrivateRooms() {
    TransportPrivateRooms::Ports ports;
    // One of the three flags is enough. The rooms can thus be retired on their own while the rest
    // of the service still runs.
    ports.disposing = [this] {
        return m_lifecycle->shuttingDown || m_lifecycle->disposed || m_groups->privateRoomsRetired;
    };
    ports.closed = [this] { return closed(); };
    ports.groupsReady = [this] { return m_groups->groupsReady(); };
    ports.userInfoComplete = [this] { return m_dependencies.login && m_dependencies.login->isUserInfoComplete(); };
    ports.canCommunicate = [this] { return mayCommunicate(); };
    ports.contactsRestricted = [this] { return contactsRestricted(); };
    // Without a login the account is an empty string, so the rooms have to treat that as no
    // account.
    ports.account = [this] {
        return m_dependencies.login ? m_dependencies.login->userId.value().toStdString() : std::string();
    };
    ports.contactPolicyRevision = [this] { return m_lifecycle->contactPolicyRevision; };
    ports.meshHasLinks = [this] { return m_mesh && m_mesh->hasLinks(); };
    ports.warn = [this](const std::string& text) { warn(text); };
    // The address is given untyped, so it serves only to notice that the router was replaced. It
    // does not keep the router alive and must not be used to reach it.
    ports.meshRouter = [this] { return static_cast<const void*>(m_mesh.get()); };
    ports.discoveryIdentity = [this]() -> std::shared_ptr<const MeshIdentity> {
        if (!m_identity->hasDiscovery()) return nullptr;
        return discoveryIdentity().keyring().current();
    };
    // The arguments are taken by value so that they live in the coroutine's frame across the wait.
    // Without a router the task simply completes, so its completion does not prove that anything
    // was sent.
    ports.meshSend = [this](PrivateRoomMeshKind kind, Bytes data, MeshCurrency current,
                            std::chrono::microseconds lifetime,
                            std::shared_ptr<const MeshIdentity> signing) -> QCoro::Task<void> {
        if (!m_mesh) co_return;
        auto sending = m_mesh->sendPrivateRoom(kind, std::move(data), std::move(current), lifetime, std::move(signing));
        co_await sending;
    };
    // Hands over the store prepared for the first account, once. The first call gives the account
    // and the store, a second call the same account and a null store, since the account is copied
    // but the store is moved out. A caller that gets null has to turn to newStore.
    ports.takeInitialStore = [this] {
        std::pair<std::string, std::shared_ptr<TransportPrivateRoomStore>> taken{m_groups->privateRoomStoreAccount,
                                                                                 std::move(m_groups->privateRoomStore)};
        m_groups->privateRoomStore.reset();
        return taken;
    };
    // Null when no store factory was supplied. The clock is copied into the callback by itself, so
    // the store's time source does not reach through this service.
    ports.newStore = [this](const std::string& account) -> std::shared_ptr<TransportPrivateRoomStore> {
        if (!m_dependencies.privateRoomStore) return nullptr;
        return m_dependencies.privateRoomStore(m_dependencies.database, account,
                                               [clock = m_clock] { return clock->now(); });
    };
    ports.createService = m_dependencies.privateRoomService;
    // Nothing in these bindings sets the flag back, so it records that a service was created and
    // not that one is still open.
    ports.serviceCreated = [this] { m_groups->privateRoomServiceExists = true; };
    // The pointer leads into the current router and is valid only as long as that router is. It
    // has to be fetched again after a wait.
    ports.selfTestRouter = [this]() -> MeshSelfTestRouter* { return m_mesh ? &m_mesh->selfTest() : nullptr; };
    // Timers are offered only while there is a router, unlike in the gatherings below, which get
    // the timer factory from the dependencies regardless of the router.
    ports.timers = [this]() -> TimerFactory* { return m_mesh ? &timers() : nullptr; };
    ports.bleBackend = [this]() -> BleBackend* {
        BleMeshTransport* ble = m_directLinks ? m_directLinks->ble() : nullptr;
        return ble ? &ble->backend() : nullptr;
    };
    // True only when the direct links exist and report Bluetooth as unavailable. Missing links
    // give false, so false does not mean that Bluetooth works.
    ports.bleUnavailable = [this] { return m_directLinks && m_directLinks->bleStatus() == BleStatus::unavailable; };
    ports.lanServicesFound = [this] { return !m_lanBrowsing->services().empty(); };
    m_privateRooms = std::make_unique<TransportPrivateRooms>(std::move(ports));
    TransportPrivateRooms* rooms = m_privateRooms.get();
    // Incoming room traffic reaches the companion through this router event. The event is bound
    // only after the companion exists, and the task ends when the reception has ended, so whoever
    // awaits it also waits for the processing.
    m_routerEvents->receivePrivateRoom = [rooms](PrivateRoomMeshKind kind, Bytes data, ProtocolTime time,
                                                 MeshCurrency current) -> QCoro::Task<void> {
        auto receiving = rooms->receive(kind, std::move(data), time, std::move(current));
        co_await receiving;
    };
    // Flushing and closing are separate hooks so that the lifecycle can flush the rooms without
    // closing their service.
    m_lifeHooks->flushPrivateRooms = [rooms]() -> QCoro::Task<void> {
        auto flushing = rooms->flush();
        co_await flushing;
    };
    m_lifeHooks->closePrivateRoomService = [rooms]() -> QCoro::Task<void> {
        auto closing = rooms->closeService();
        co_await closing;
    };
}

bool TransportService::privateRoomsAvailable() const { return m_privateRooms->privateRoomsAvailable(); }

std::shared_ptr<PrivateRoomService> TransportService::privateRooms() { return m_privateRooms->privateRooms(); }

QCoro::Task<void> TransportService::duringPrivateRoomHistoryErasure(std::function<QCoro::Task<void>()> action) {
    // The action is passed into the room companion's own operation instead of being run here, so
    // the companion controls what happens around it. This task completes only when that whole
    // operation has.
    auto holding = m_privateRooms->duringPrivateRoomHistoryErasure(std::move(action));
    co_await holding;
}

std::unique_ptr<MeshSelfTestSession> TransportService::openSelfTest(std::function<bool()> allowed) {
    // The caller owns the returned session, and its lifetime ends with that unique pointer.
    return m_privateRooms->openSelfTest(std::move(allowed));
}

bool TransportService::selfTestLanVisible() const { return m_privateRooms->selfTestLanVisible(); }

QCoro::Task<SelfTestBluetoothCheck> TransportService::selfTestBluetoothCheck() {
    auto checking = m_privateRooms->selfTestBluetoothCheck();
    co_return co_await checking;
}

void TransportService::buildGatherings() {
    TransportGatherings::Ports ports;
    // The common condition for gathering work: the service is open and not disposed, the groups
    // are ready and communication is permitted. The foreground port builds on it.
    ports.running = [this] {
        return !closed() && !m_lifecycle->disposed && m_groups->groupsReady() && mayCommunicate();
    };
    // The running check is copied into this lambda because the ports are moved away at the end.
    // With the window in the background, running stays true while this turns false, which lets
    // ordinary edges go on while work tied to the foreground stops.
    ports.foreground = [this, running = ports.running] { return running() && hasUi() && m_directLinks->uiForeground; };
    ports.disposed = [this] { return m_lifecycle->disposed; };
    ports.blocked = [this](const std::string& id) { return m_contactBook && m_contactBook->blocked(id); };
    ports.suppressed = [this](const std::string& id) { return m_contactState->suppressedPeers.contains(id); };
    // This revision covers the contact policy as a whole, while authorization below is the
    // revision of one contact. A change to one contact can be noticed through the second without
    // comparing the first.
    ports.policyGeneration = [this] { return m_lifecycle->contactPolicyRevision; };
    ports.authorization = [this](const std::string& id) {
        return static_cast<std::int64_t>(m_contactState->revision(id).contact);
    };
    ports.now = [this] { return m_clock->now(); };
    // Null until the group state has an engine. The shared pointer then keeps the engine alive for
    // as long as the receiver holds it.
    ports.engine = [this]() -> std::shared_ptr<PrivateGroupEngine> {
        return m_groups->hasEngine() ? m_groups->sharedEngine() : nullptr;
    };
    ports.discovery = [this]() -> std::shared_ptr<const MeshIdentity> {
        if (!m_identity->hasDiscovery()) return nullptr;
        return discoveryIdentity().keyring().current();
    };
    ports.mesh = [this] { return m_mesh.get(); };
    ports.permitted = [this](const PrivateGroup& group) { return m_groupStart->permitted(group); };
    ports.retiredSession = [this](const std::string& id) { return m_meshPairing->retiredSession(id); };
    ports.warn = [this](const std::string& text) { warn(text); };
    // Weaker than running: it leaves out the direct tests for a closed or disposed service.
    ports.groupsAvailable = [this] { return mayCommunicate() && m_groups->groupsReady(); };
    ports.contactsRestricted = [this] { return contactsRestricted(); };
    ports.identity = [this]() -> std::shared_ptr<const MeshIdentity> { return identity(); };
    ports.timers = [this]() -> TimerFactory* { return m_dependencies.timers; };
    // A known identity is required in every case, and then one of two ways must be open. A known
    // peer without a ready session is still reachable if sealed messages can be queued for it; a
    // peer without a known identity is not, even if a session is ready.
    ports.contactReachable = [this](const std::string& peer) {
        return m_contactBook && m_contactBook->hasKnownIdentity(peer) && (isSecureReady(peer) || canQueueSealed(peer));
    };
    // Tells only whether the routing table lists the peer. It says nothing about trust or about a
    // contact.
    ports.meshPeerPresent = [this](const std::string& peer) {
        return m_mesh && m_mesh->routes().peers().find(peer) != nullptr;
    };
    ports.recognizedContact = [this](const PeerProfile& peer) -> std::optional<PeerProfile> {
        if (!m_contactBook) return std::nullopt;
        return m_contactBook->recognized(peer);
    };
    ports.authorizedContact = [this](const std::string& contact) {
        return m_contactBook && m_contactBook->isAuthorizedContact(contact);
    };
    // Tags need both a discovery identity and a ready group engine; if either is missing the list
    // is empty. They are derived from the id of the current discovery identity, so they have to be
    // asked for again when that identity changes.
    ports.presenceTags = [this] {
        const PairingNeighbourPorts& neighbours = m_meshPairing->neighbours;
        if (!m_identity->hasDiscovery() || !neighbours.groupEngineReady()) return std::vector<std::string>();
        return neighbours.gatheringRecognitionTags(discoveryIdentity().keyring().current()->id(), true);
    };
    // Both calls take the ports by reference and add further bindings. They have to stand before
    // the move into the constructor, since later additions would go to an emptied struct and never
    // reach the gatherings.
    bindGatheringExchangePorts(ports, *this);
    bindGatheringLanPorts(ports, *this);
    // The group start announces the profile again when the route tags
    // change (after every engine change and once the groups are ready):
    // announcing here as well would send each change twice.
    ports.exchanges = &m_applicationDispatch->exchanges;
    ports.publicMaps = &m_applicationDispatch->publicMaps;
    // From here on the local ports are moved from and must not be read. The hooks below use the
    // plain pointer, so they must not run after the gatherings are destroyed.
    m_gatherings = std::make_unique<TransportGatherings>(std::move(ports));
    TransportGatherings* gatherings = m_gatherings.get();

    m_lifeHooks->refreshGatheringRoutes = [gatherings] { gatherings->refreshRoutes(); };
    m_lifeHooks->pruneGatheringResumes = [gatherings] { gatherings->resumes().prune(); };
    // The LAN routes need the finished companion and not its ports, so this comes after the
    // construction.
    attachGatheringLanRoutes(*gatherings, *this);
    // Offers and fixed-group edges end when the interface leaves the
    // foreground; ordinary edges keep carrying parcels.
    auto background = std::move(m_lifeHooks->enterBackground);
    // The earlier background hook is kept and runs first. Assigning this one without it would lose
    // whatever was already bound for entering the background.
    m_lifeHooks->enterBackground = [gatherings, background = std::move(background)] {
        if (background) background();
        gatherings->closeGatheringsInBackground();
    };
    // Closing and settling are bound apart: a caller that wants pending work to finish awaits the
    // settle hook, and ending the gatherings takes the close hook.
    m_lifeHooks->closeGatherings = [gatherings]() -> QCoro::Task<void> {
        auto closing = gatherings->closeGatherings();
        co_await closing;
    };
    m_lifeHooks->settleGatherings = [gatherings]() -> QCoro::Task<void> {
        auto settling = gatherings->settle();
        co_await settling;
    };
    // Taken by reference, so the assignments change the pairing's own ports. A copy would leave
    // the pairing without the gathering hooks.
    PairingNeighbourPorts& neighbours = m_meshPairing->neighbours;
    neighbours.gatheringPairings = [gatherings] { return gatherings->exchangeCount(); };
    neighbours.wakeGatheringResumes = [gatherings] { gatherings->resumes().wake(); };
    // Copies the life hook, so that hook must be set before this line. Replacing or wrapping it
    // later would not reach the pairing, which would go on calling this copy.
    neighbours.closeGatherings = m_lifeHooks->closeGatherings;

    // Also a reference, into the group start itself. Through these hooks the group side reads the
    // peers and edges of the gatherings and sends parcels over them without owning the gatherings.
    TransportGroupStart::GatheringHooks& engine = m_groupStart->gatherings;
    engine.groupPeers = [gatherings] { return gatherings->groupPeers(); };
    engine.groupEdges = [gatherings] { return gatherings->groupEdges(); };
    // The parcel, the member and the check are taken by value and moved on, so they stay valid
    // however long the send waits. The check travels along with the parcel so that the gatherings
    // can ask it again at a later point.
    engine.sendParcel = [gatherings](std::string groupId, PeerProfile member, Bytes parcel, std::int64_t expiresMs,
                                     TransmissionPriority priority, bool transition, std::function<bool()> current,
                                     bool noStore) -> QCoro::Task<void> {
        auto sending = gatherings->sendGatheringParcel(std::move(groupId), std::move(member), std::move(parcel),
                                                       expiresMs, priority, transition, std::move(current), noStore);
        co_await sending;
    };
    engine.fixedEdgeCurrent = [gatherings](const std::string& groupId, const PeerProfile& member) {
        return gatherings->fixedEdgeCurrent(groupId, member);
    };
    // Changes travel in both directions: this hook tells the gatherings that the groups changed,
    // and the signal connected below tells the group start that the fixed routes changed.
    engine.groupsChanged = [gatherings] { gatherings->groupsChanged(); };
    // The gatherings go before the group start: the connection ends first.
    TransportGroupStart* groupStart = m_groupStart.get();
    // The gatherings are both sender and context object, so Qt removes the connection when they
    // are destroyed. The lambda holds a plain pointer to the group start, which is why the group
    // start has to live longer than they do.
    QObject::connect(gatherings, &TransportGatherings::gatheringRevisionChanged, gatherings,
                     [groupStart] { groupStart->fixedRoutesChanged(); });
}

}  // namespace ulvox::transport
