/*
 * Moves contact cards between two contacts over a committed channel, on a LAN session or on a
 * private mesh session that has a direct Bluetooth link. A path is described by a Port: its
 * channel, the recipient, and a check that captures identity, revisions, session and link when
 * built and fails once one of them changes. Senders and receivers both wrap such a check with
 * their own conditions and pass it through withAdmission to the history hooks, which must be set
 * or the card is refused. Closures that outlive a call hold a weak alive token and test it before
 * they use this object.
 */
#include "ulvoxen_app/transport_service/contacts/contact_card_transport.h"

#include <algorithm>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/discovery_keyring.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/peer_fingerprint.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/session/committed_channel.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvox_transport/transport_errors.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/transport_service/contacts/committed_contact_card.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/contacts/in_person_addition.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/transport_service/core/transport_identity.h"
#include "ulvoxen_app/transport_service/core/transport_lifecycle_state.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/transport_service/core_ports/transport_core_ports.h"
#include "ulvoxen_app/transport_service/core/transport_collaborators.h"

namespace ulvox::transport {

namespace {

// Being noreturn, it lets callers use a pointer or optional right after testing it. Inside a
// coroutine the exception reaches whoever awaits the task.
[[noreturn]] void refuse() { throw MessageAdmissionCancelled(); }

// An empty check here means no extra condition. An empty Check returned by sessionCurrent or
// lanCurrent means the opposite, that the path is unusable, so that result has to be tested before
// it is called.
bool asks(const std::function<bool()>& check) { return !check || check(); }

bool connectedAndOpen(const SecureSession& session) {
    return session.state() == SessionState::connected && !session.declined();
}

// Once it answered false, false for good.
std::function<bool()> latching(std::function<bool()> check) {
    // The flag is shared, so all copies of the returned function retire together. If one copy sees
    // a contact muted, another copy still answers false after the contact is unmuted.
    return [check = std::move(check), retired = std::make_shared<bool>(false)] {
        if (*retired) return false;
        if (check()) return true;
        *retired = true;
        return false;
    };
}

}  // namespace

ContactCardTransport::ContactCardTransport(Ports ports) : m_ports(ports) {
    // Without a frame port no Bluetooth handler is registered; the LAN entry points do not depend
    // on it.
    if (m_ports.frames == nullptr) return;
    // Cards over a direct Bluetooth link come inside the contact's private
    // mesh session.
    m_receiving = m_ports.frames->add("contactCard", [this](PeerProfile sender, Bytes frame, PrivateDelivery delivery) {
        return receiveBleContactCard(std::move(sender), std::move(frame), delivery.socialSession,
                                     delivery.directIngress);
    });
}

ContactCardTransport::~ContactCardTransport() {
    // Work still running on a card channel must not resume into this object.
    m_alive.reset();
    for (auto& [session, ports] : m_bleCardPorts) {
        for (auto& [linkId, port] : ports) port.channel->close();
    }
    m_bleCardPorts.clear();
}

// With nobody logged in this is an empty string. sessionCurrent captures the value and compares it
// later, so a login, logout or change of user retires the checks made before it.
std::string ContactCardTransport::localDeviceId() const {
    const auto& login = m_ports.dependencies.login;
    return login ? login->userId.value().toStdString() : std::string();
}

void ContactCardTransport::raiseSenderRevision() { m_senderRevision = m_senderRevision.value() + 1; }

// Runs again each time a session check is evaluated, not just when a path is opened, so a mute or
// a shutdown also stops an exchange already under way. A missing community policy refuses, just as
// unaccepted terms do.
bool ContactCardTransport::canExchangePrivateContactCard(const std::string& contactId) const {
    if (m_ports.life.closed() || m_ports.life.lifecycle().shuttingDown) return false;
    if (!m_ports.contacts.floorContactAllowed(contactId)) return false;
    const auto& community = m_ports.dependencies.communityPolicy;
    if (!community || !community->termsAccepted.value()) return false;
    const std::vector<std::string> muted = community->mutedAuthors.value();
    if (std::find(muted.begin(), muted.end(), contactId) != muted.end()) return false;
    const auto& access = m_ports.dependencies.contactAccess;
    // Unrestricted access needs no entry in the contact book. When access is restricted, or there
    // is no access service at all, the contact must be both verified and authorized there.
    if (access && !access->restricted.value()) return true;
    const ContactBook& book = m_ports.contacts.contactBook();
    return book.hasVerifiedIdentity(contactId) && book.isAuthorizedContact(contactId);
}

// Captures the state of the contact at this moment and returns a latching check that compares it
// with the live state. An empty result means that the conditions do not hold even now. If the
// conversation revision is 4 here and 5 at a later call, the check fails and stays failed,
// although the session itself may still be connected.
ContactCardTransport::Check ContactCardTransport::sessionCurrent(const std::string& contactId,
                                                                 QPointer<SecureSession> session, Check linkCheck,
                                                                 bool requireCapability) const {
    const ContactState& state = m_ports.contacts.contactState();
    const std::string* known = state.knownIdentities.value().find(contactId);
    if (known == nullptr || session.isNull() || !session->peerProfile()) return {};
    // The fingerprint that the session announced must match the identity on record before anything
    // is captured, so a session of another identity gets no check.
    if (announcedFingerprint(*session->peerProfile()).value_or("") != *known) return {};
    Check check = latching([this, alive = std::weak_ptr<bool>(m_alive), contactId, session,
                            linkCheck = std::move(linkCheck), requireCapability, known = *known,
                            own = localDeviceId(), contact = state.conversationRevision(contactId),
                            verification = state.verificationRevision(contactId),
                            policy = m_ports.life.lifecycle().contactPolicyRevision] {
        // The token is tested first because the rest of the lambda reads through this object.
        if (alive.expired() || !canExchangePrivateContactCard(contactId)) return false;
        const ContactState& live = m_ports.contacts.contactState();
        const std::string* identity = live.knownIdentities.value().find(contactId);
        if (localDeviceId() != own || live.conversationRevision(contactId) != contact ||
            live.verificationRevision(contactId) != verification ||
            m_ports.life.lifecycle().contactPolicyRevision != policy || identity == nullptr || *identity != known) {
            return false;
        }
        if (session.isNull() || !session->peerProfile() || session->peerProfile()->id != contactId) return false;
        // A connected session is not enough: one that serves verification only, or is still
        // gathering, carries no cards.
        if (!connectedAndOpen(*session) || session->verificationOnly() || session->gathering()) return false;
        // Callers that pass false want to know whether the path itself works;
        // privateContactCardReadiness uses this to tell a peer that needs an update from one that
        // is out of reach.
        if (requireCapability && !session->contactCardsNegotiated()) return false;
        return asks(linkCheck);
    });
    // The check is run once before it is handed out, so a non-empty result has passed at least one
    // evaluation.
    return check() ? check : Check();
}

// Adds the LAN conditions to sessionCurrent. An endpoint without the LAN prefix gets an empty
// check.
ContactCardTransport::Check ContactCardTransport::lanCurrent(const std::string& contactId,
                                                             const std::string& endpointId, SecureSession& session,
                                                             std::weak_ptr<CommittedChannel> channel,
                                                             bool requireCapability) const {
    if (!endpointId.starts_with(kLanPrefix)) return {};
    // Session and channel are compared as objects, not by endpoint name. If the peer reconnects
    // under the same endpoint identifier, the new pair differs and the old check fails. Both are
    // held weakly, so a stored check does not keep a closed connection alive.
    Check link = [this, alive = std::weak_ptr<bool>(m_alive), endpointId, guarded = QPointer(&session),
                  channel = std::move(channel)] {
        if (alive.expired() || guarded.isNull()) return false;
        const TransportDirectSessions& direct = m_ports.directSessions;
        const auto live = channel.lock();
        return live && !live->isClosed() && direct.session(endpointId) == guarded.data() &&
               direct.committedChannel(endpointId) == live && m_ports.mesh.mesh().hasLink(endpointId);
    };
    return sessionCurrent(contactId, QPointer(&session), std::move(link), requireCapability);
}

// Looks up the contact's endpoint, session and channel as they are now. A non-null `given` limits
// the result to that session, and a contact connected through another one gets no port.
std::optional<ContactCardTransport::Port> ContactCardTransport::lanPort(const std::string& contactId,
                                                                       SecureSession* given) const {
    const auto connections = m_ports.dependencies.connections ? m_ports.dependencies.connections() : nullptr;
    if (!connections) return std::nullopt;
    const std::optional<std::string> endpoint = connections->getEndpointId(contactId);
    if (!endpoint) return std::nullopt;
    SecureSession* session = m_ports.directSessions.session(*endpoint);
    const std::shared_ptr<CommittedChannel> channel = m_ports.directSessions.committedChannel(*endpoint);
    if (session == nullptr || !channel || !session->peerProfile()) return std::nullopt;
    if (given != nullptr && given != session) return std::nullopt;
    Check check = lanCurrent(contactId, *endpoint, *session, channel, true);
    if (!check) return std::nullopt;
    Port port;
    port.channel = channel;
    port.recipient = *session->peerProfile();
    // Besides the session check, the registry must still map the contact to the same endpoint. The
    // weak pointer keeps a long-lived port from holding the connection service.
    port.current = [check, weakConnections = std::weak_ptr<ConnectionService>(connections), contactId,
                    endpoint = *endpoint] {
        const auto registry = weakConnections.lock();
        return registry && check() && registry->getEndpointId(contactId) == endpoint;
    };
    return port;
}

std::optional<ContactCardSender> ContactCardTransport::cardSender(const std::string& contactId, Check scope,
                                                                  SecureSession* session) const {
    // LAN is preferred, and Bluetooth is tried only when no LAN port can be had. The choice is
    // fixed in the sender: if the LAN link drops later, the sender stops being current rather than
    // moving to Bluetooth, and a new one has to be requested.
    std::optional<Port> port = lanPort(contactId, session);
    if (!port) port = blePort(contactId, session, nullptr);
    if (!port) return std::nullopt;
    Check portCurrent = port->current;
    ContactCardSender sender;
    sender.current = [scope, portCurrent] { return asks(scope) && portCurrent(); };
    sender.send = [this, alive = std::weak_ptr<bool>(m_alive), contactId, scope, port = *port](
                      ContactCard card, Check caller, CancellationToken cancelled) -> QCoro::Task<void> {
        if (alive.expired()) refuse();
        // Three conditions must hold together: the scope given when the sender was made, the port,
        // and the caller's condition for this one send. Scope and caller may be empty.
        Check check = [scope, current = port.current, caller] { return asks(scope) && current() && asks(caller); };
        // The coroutine reads its captures again after a wait, so whoever runs the work has to
        // keep this closure until the task has finished.
        ContactCardHistory::Work work = [this, alive, port, card, cancelled](Check mayCommit) -> QCoro::Task<void> {
            // The channel is locked only inside this inner lambda. This coroutine therefore does
            // not own the channel while it waits for the send, and a link that goes away can let
            // go of it.
            auto sending = [&] {
                const auto channel = port.channel.lock();
                if (!channel) refuse();
                CommittedSendOptions options;
                options.current = mayCommit;
                options.cancelled = cancelled;
                options.retainChannelOnReceiptTimeout = true;
                options.priority = TransmissionPriority::control;
                return channel->send(card.encode(), true, std::move(options));
            }();
            co_await sending;
            // The transport may have been destroyed, or the store hook removed, during the send.
            // Storing comes after the send, so a send that throws leaves no card in the history.
            // The last argument of the store is true for a card sent and false for one received.
            if (alive.expired() || !history.store) refuse();
            auto storing = history.store(port.recipient, card, mayCommit, true);
            co_await storing;
        };
        auto admitting = withAdmission(contactId, std::move(check), std::move(work));
        co_await admitting;
    };
    return sender;
}

// Answers without opening a channel or changing the stored ports. The best path wins: a negotiated
// session on either medium gives ready, a working path without the capability gives
// updateRequired, and no usable path gives nearbyRequired.
ContactCardReadiness ContactCardTransport::privateContactCardReadiness(const std::string& contactId) const {
    bool lanNeedsUpdate = false;
    const auto connections = m_ports.dependencies.connections ? m_ports.dependencies.connections() : nullptr;
    const std::optional<std::string> endpoint = connections ? connections->getEndpointId(contactId) : std::nullopt;
    if (endpoint) {
        SecureSession* session = m_ports.directSessions.session(*endpoint);
        const std::shared_ptr<CommittedChannel> channel = m_ports.directSessions.committedChannel(*endpoint);
        if (session != nullptr && channel && lanCurrent(contactId, *endpoint, *session, channel, false)) {
            if (session->contactCardsNegotiated()) return ContactCardReadiness::ready;
            // Only noted, not returned, because the same contact may also have a Bluetooth session
            // that does support cards.
            lanNeedsUpdate = true;
        }
    }
    const TransportMeshPrivacy::MeshNoiseSession* record = m_ports.mesh.meshPrivacy().meshNoise(contactId);
    if (record != nullptr && record->session && m_ports.contacts.identityState().hasDiscovery()) {
        const std::optional<PeerProfile> publicProfile = m_ports.contacts.discoveryIdentity().currentPublicProfile(contactId);
        const std::optional<MeshDirectIngress> egress =
            publicProfile ? bluetoothPath(publicProfile->id, std::nullopt) : std::nullopt;
        if (egress) {
            // Lighter than the link check in blePort, since this one is evaluated on the spot and
            // then dropped.
            Check link = [this, alive = std::weak_ptr<bool>(m_alive), egress = *egress] {
                return !alive.expired() && m_ports.mesh.mesh().ownsDirectEgress(egress);
            };
            if (sessionCurrent(contactId, QPointer(record->session.get()), std::move(link), false)) {
                return record->session->contactCardsNegotiated() ? ContactCardReadiness::ready
                                                                 : ContactCardReadiness::updateRequired;
            }
        }
    }
    // For example, a LAN session without the capability and no Bluetooth path gives
    // updateRequired, while no LAN session and no Bluetooth path gives nearbyRequired.
    return lanNeedsUpdate ? ContactCardReadiness::updateRequired : ContactCardReadiness::nearbyRequired;
}

std::optional<ContactCardSender> ContactCardTransport::privateContactCardSender(const std::string& contactId) const {
    return cardSender(contactId, {}, nullptr);
}

// The single gate through which cards sent and received on both media pass. The history hook gets
// the work and the check and supplies the mayCommit check that the work hands on to the channel
// and the store.
QCoro::Task<void> ContactCardTransport::withAdmission(std::string contactId, Check check,
                                                      ContactCardHistory::Work work) const {
    if (!history.withHistory) refuse();
    // A contact muted meanwhile latches the check at once, so a card not yet
    // stored is not stored.
    std::unique_ptr<QPropertyNotifier> observer;
    if (const auto& community = m_ports.dependencies.communityPolicy) {
        // Running the check from the notifier catches a mute that is undone before the next
        // ordinary evaluation. The observer has to stay in this frame until the work has ended,
        // since destroying it removes the notification. It takes its copy of the check before the
        // original is moved away below.
        observer = std::make_unique<QPropertyNotifier>(community->mutedAuthors.addNotifier([check] { check(); }));
    }
    auto running = history.withHistory(std::move(contactId), std::move(work), std::move(check));
    co_await running;
}

void ContactCardTransport::offerInPersonContactCard(std::optional<std::uint64_t> generation,
                                                    const std::string& contactId, SecureSession& session) {
    InPersonAddition& addition = m_ports.inPerson;
    // An offer belongs to one run of the in-person addition. One begun under generation 3 does
    // nothing once the generation is 4, and an offer without a generation is ignored.
    if (!generation || *generation != addition.inPersonAdditionGeneration()) return;
    const ContactBook& book = m_ports.contacts.contactBook();
    // Both sides must have agreed by hand and the contact must already be verified and authorized
    // in the book, so this has to be called after the contact is saved.
    if (!addition.inPersonAdditionActive() || !connectedAndOpen(session) || !session.isVerified() ||
        !session.hasMutualManualConversationConsent() || !book.hasVerifiedIdentity(contactId) ||
        !book.isAuthorizedContact(contactId)) {
        return;
    }
    // The same generation is tested again whenever the sender is used, so a sender handed out
    // earlier stops being current when the addition ends or a new one begins.
    Check scope = [this, alive = std::weak_ptr<bool>(m_alive), generation = *generation] {
        if (alive.expired()) return false;
        const InPersonAddition& live = m_ports.inPerson;
        return live.inPersonAdditionGeneration() == generation && live.inPersonAdditionActive();
    };
    // Passing the session pins the sender to it. A path to the same contact over a different
    // session yields nothing here.
    std::optional<ContactCardSender> sender = cardSender(contactId, std::move(scope), &session);
    if (!sender) return;
    // A repeated offer replaces the contact's earlier sender. The map changes before the revision
    // is raised, so a reader woken by the revision finds the new sender.
    m_inPersonSenders.insert_or_assign(contactId, std::move(*sender));
    raiseSenderRevision();
}

void ContactCardTransport::clearInPersonSenders() {
    // Leaves the revision alone when nothing is removed, so its readers are not woken for no
    // change.
    if (m_inPersonSenders.empty()) return;
    m_inPersonSenders.clear();
    raiseSenderRevision();
}

std::optional<ContactCardSender> ContactCardTransport::inPersonContactCardSender(const std::string& contactId) const {
    // Read only so that a property binding calling this depends on the revision; the map itself
    // notifies nobody. A sender whose check has failed stays in the map but is not handed out.
    static_cast<void>(m_senderRevision.value());
    const auto found = m_inPersonSenders.find(contactId);
    if (found == m_inPersonSenders.end() || !found->second.current()) return std::nullopt;
    return found->second;
}

std::optional<ContactCard> ContactCardTransport::committedContactCard(ByteView bytes) {
    return readCommittedContactCard(bytes);
}

// The session and channel references are used only before the first wait. What runs later works
// with a copy of the profile and a weak pointer to the channel, because the connection can close
// in between.
QCoro::Task<void> ContactCardTransport::receiveLanContactCard(Bytes packet, std::string endpointId,
                                                              SecureSession& session, CommittedChannel& channel,
                                                              Check attachCheck) {
    if (!session.peerProfile()) refuse();
    const PeerProfile profile = *session.peerProfile();
    const std::shared_ptr<CommittedChannel> registered = m_ports.directSessions.committedChannel(endpointId);
    // The channel that received the packet must be the one registered for this endpoint, so a
    // packet from a channel since replaced is refused.
    if (!registered || registered.get() != &channel) refuse();
    Check check = lanCurrent(profile.id, endpointId, session, registered, true);
    const std::optional<ContactCard> card = committedContactCard(packet);
    // The card is read before admission is requested, so bytes that hold no valid card never reach
    // the history or the channel's receive.
    if (!check || !card) refuse();
    Check admission = [check, attachCheck] { return check() && asks(attachCheck); };
    const std::weak_ptr<CommittedChannel> weakChannel = registered;
    ContactCardHistory::Work work = [this, alive = std::weak_ptr<bool>(m_alive), weakChannel, packet, profile,
                                     card = *card](Check mayCommit) -> QCoro::Task<void> {
        CommittedReceiveScope scope;
        scope.current = mayCommit;
        // The delivered bytes are ignored because the card was already read from the same packet.
        // The channel decides whether delivery happens, and the card is stored only from here.
        scope.deliver = [this, alive, profile, card, mayCommit](Bytes) -> QCoro::Task<void> {
            if (alive.expired() || !history.store) refuse();
            auto storing = history.store(profile, card, mayCommit, false);
            co_await storing;
        };
        auto receiving = [&] {
            const auto live = weakChannel.lock();
            if (!live) refuse();
            return live->receive(packet, std::move(scope));
        }();
        co_await receiving;
    };
    auto admitting = withAdmission(profile.id, std::move(admission), std::move(work));
    co_await admitting;
}

// --- over a direct Bluetooth link ------------------------------------------------

std::optional<MeshDirectIngress> ContactCardTransport::bluetoothPath(const std::string& peerId,
                                                                    const std::optional<std::string>& linkId) const {
    const MeshRouter& router = m_ports.mesh.mesh();
    // With a link identifier only that link can answer; without one the first Bluetooth link in
    // the router's order is taken. Direct links over another medium are passed over.
    for (const std::string& candidate : router.directLinkIds(peerId)) {
        if (linkId && candidate != *linkId) continue;
        std::optional<MeshDirectIngress> egress = router.directEgress(peerId, candidate, true);
        if (egress && egress->medium == MeshLinkMedium::bluetooth) return egress;
    }
    return std::nullopt;
}

// Returns the card port for the contact's Bluetooth link and creates it on first use. Sending and
// receiving on one link share the cached port, and thereby one committed channel.
// `expectedSession` and `ingress` are optional limits: the first to one session, the second to the
// link on which a frame arrived.
std::optional<ContactCardTransport::Port> ContactCardTransport::blePort(const std::string& contactId,
                                                                       SecureSession* expectedSession,
                                                                       const MeshDirectIngress* ingress) const {
    // Sessions that are gone take their ports with them.
    std::erase_if(m_bleCardPorts, [](const auto& entry) { return entry.first.expired(); });
    const TransportMeshPrivacy::MeshNoiseSession* record = m_ports.mesh.meshPrivacy().meshNoise(contactId);
    if (record == nullptr || !record->session || !record->session->peerProfile() ||
        !m_ports.contacts.identityState().hasDiscovery()) {
        return std::nullopt;
    }
    const std::shared_ptr<SecureSession> session = record->session;
    const DiscoveryIdentity& discovery = m_ports.contacts.discoveryIdentity();
    const std::optional<PeerProfile> publicProfile = discovery.currentPublicProfile(contactId);
    if (!publicProfile) return std::nullopt;
    if (expectedSession != nullptr && expectedSession != session.get()) return std::nullopt;
    // The frame must have come from the contact's current public mesh identity, over Bluetooth, on
    // a link that the router still owns.
    if (ingress != nullptr && (ingress->peer != publicProfile->id || ingress->medium != MeshLinkMedium::bluetooth ||
                               !m_ports.mesh.mesh().ownsDirectIngress(*ingress))) {
        return std::nullopt;
    }
    // Ports are grouped by session under a weak key, so the cache does not prolong a session's
    // life. The entry may stay empty when no link is found below.
    BlePorts& ports = m_bleCardPorts[std::weak_ptr<SecureSession>(session)];
    for (auto it = ports.begin(); it != ports.end();) {
        // Ports that are no longer current are closed and removed before the lookup. A retired
        // check never recovers, so after a change of revision a fresh channel is needed even on
        // the same link.
        if (it->second.port.current()) {
            ++it;
            continue;
        }
        it->second.channel->close();
        it = ports.erase(it);
    }
    const std::optional<MeshDirectIngress> egress =
        bluetoothPath(publicProfile->id, ingress != nullptr ? std::optional(ingress->linkId) : std::nullopt);
    if (!egress) return std::nullopt;
    // Whatever is still in the map passed its check just above, so it can be returned as it is.
    if (const auto found = ports.find(egress->linkId); found != ports.end()) return found->second.port;

    const std::shared_ptr<const MeshIdentity> key = discovery.keyring().current();
    if (!key) return std::nullopt;
    // Pins everything the route was built from: the session object and its token, the local mesh
    // key, the contact's public identity and the link. The key is compared as an object, so
    // replacing the keyring's current key retires the port.
    Check link = [this, alive = std::weak_ptr<bool>(m_alive), contactId, entry = std::weak_ptr<SecureSession>(session),
                  token = record->token, weakKey = std::weak_ptr<const MeshIdentity>(key),
                  publicId = publicProfile->id, egress = *egress] {
        if (alive.expired() || !m_ports.contacts.identityState().hasDiscovery()) return false;
        const TransportMeshPrivacy::MeshNoiseSession* live = m_ports.mesh.meshPrivacy().meshNoise(contactId);
        const std::shared_ptr<SecureSession> held = entry.lock();
        if (live == nullptr || !held || live->session != held || live->token != token) return false;
        const DiscoveryIdentity& identity = m_ports.contacts.discoveryIdentity();
        const std::shared_ptr<const MeshIdentity> current = identity.keyring().current();
        if (!current || current != weakKey.lock()) return false;
        const std::optional<PeerProfile> profile = identity.currentPublicProfile(contactId);
        return profile && profile->id == publicId && m_ports.mesh.mesh().ownsDirectEgress(egress);
    };
    Check check = sessionCurrent(contactId, QPointer(session.get()), std::move(link), true);
    if (!check) return std::nullopt;

    // The channel's writer keeps a copy of this route. Session and key are held weakly in it, so
    // an open card channel keeps neither of them alive.
    BleRoute route{session, record->token, *publicProfile, *egress, key, check};
    CommittedChannelOptions options;
    options.writeGuarded = [this, route](Bytes bytes, TransmissionPriority priority, Check caller) {
        return bleWrite(route, std::move(bytes), priority, std::move(caller));
    };
    options.timeout = kBluetoothCardLifetime;
    // Only scoped receives of committed frames and guarded writes belong on
    // a card channel.
    auto channel = std::make_shared<CommittedChannel>(
        m_ports.life.timers(),
        [](Bytes) -> QCoro::Task<void> {
            throw FormatError(kExpectedPrivateCardCommit);
            co_return;
        },
        [](Bytes) -> QCoro::Task<void> {
            throw OrderedWriteWithdrawn();
            co_return;
        },
        std::move(options));
    Port port;
    port.channel = channel;
    port.recipient = *session->peerProfile();
    // The weak pointer matters because copies of this port travel inside senders. The owning
    // pointer sits in the cache entry, so erasing that entry can release the channel while senders
    // still exist.
    port.current = [check, weakChannel = std::weak_ptr<CommittedChannel>(channel)] {
        const auto live = weakChannel.lock();
        return live && !live->isClosed() && check();
    };
    ports.insert_or_assign(egress->linkId, BlePort{std::move(channel), port});
    return port;
}

// Seals the bytes for the private session, then sends them directly over the one link of the
// route. The state can change during each wait, so the check is repeated afterwards, and a failure
// is reported as a withdrawn write.
QCoro::Task<void> ContactCardTransport::bleWrite(BleRoute route, Bytes bytes, TransmissionPriority priority,
                                                 Check caller) const {
    // Copied into the coroutine frame, since after a wait this object may no longer exist to be
    // asked.
    const std::weak_ptr<bool> alive = m_alive;
    const ProtocolClockFunction now = [&life = m_ports.life] { return life.now(); };
    // One deadline covers sealing and sending together and is set before either begins.
    const ProtocolTime deadline = now() + kBluetoothCardLifetime;
    // The order counts: the alive token comes first, so that neither the checks nor the clock are
    // reached once the transport is gone.
    Check live = [alive, check = route.check, caller, now, deadline] {
        return !alive.expired() && check() && asks(caller) && now() < deadline;
    };
    if (!live()) throw OrderedWriteWithdrawn();
    auto sealing = [&] {
        const std::shared_ptr<SecureSession> session = route.session.lock();
        if (!session) throw OrderedWriteWithdrawn();
        return session->sealDatagram(std::move(bytes), route.token);
    }();
    Bytes sealed = co_await sealing;
    // The token or the identity may have changed while sealing, and the sealed bytes must not go
    // out under the old one. Passing this also shows that this object still exists, which the code
    // below relies on.
    if (!live()) throw OrderedWriteWithdrawn();
    const std::shared_ptr<const MeshIdentity> key = route.key.lock();
    if (!key) throw OrderedWriteWithdrawn();
    MeshDirectOptions options;
    // Answers false for any other link instead of leaving the choice open, so the router cannot
    // move the card to another path.
    options.linkFilter = [linkId = route.egress.linkId](const std::string& candidate) -> std::optional<bool> {
        return candidate == linkId;
    };
    options.current = live;
    options.priority = priority;
    // Computed when asked, so time already spent counts. If sealing took 2 seconds, the router is
    // offered the full lifetime less those 2 seconds.
    options.remainingLifetime = [now, deadline] {
        return std::chrono::duration_cast<std::chrono::microseconds>(deadline - now());
    };
    auto sending = m_ports.mesh.mesh().sendDirect(route.publicProfile.id, std::move(sealed),
                                               std::chrono::duration_cast<std::chrono::microseconds>(
                                                   kBluetoothCardLifetime),
                                               route.publicProfile, key, std::move(options));
    co_await sending;
    // A route that became invalid during the send makes the write fail even though the router has
    // finished with it.
    if (!live()) throw OrderedWriteWithdrawn();
}

QCoro::Task<void> ContactCardTransport::receiveBleContactCard(PeerProfile sender, Bytes frame,
                                                              QPointer<SecureSession> session,
                                                              std::shared_ptr<const MeshDirectIngress> ingress) {
    if (!ingress || session.isNull()) refuse();
    const TransportMeshPrivacy::MeshNoiseSession* record = m_ports.mesh.meshPrivacy().meshNoise(sender.id);
    // The session that delivered the frame must still be the contact's mesh session; a frame from
    // one replaced since then is refused.
    if (record == nullptr || record->session.get() != session.data()) refuse();
    // No expected session is passed because it was compared just above. Giving the ingress selects
    // the port of the very link that the frame came in on.
    const std::optional<Port> port = blePort(sender.id, nullptr, ingress.get());
    if (!port) refuse();
    // Adds the incoming side to the port's check: the router must still own the link the frame
    // arrived on, and the ingress's own condition, if it has one, must hold.
    Check admission = [this, alive = std::weak_ptr<bool>(m_alive), current = port->current, ingress] {
        return !alive.expired() && current() && m_ports.mesh.mesh().ownsDirectIngress(*ingress) && asks(ingress->current);
    };
    const PeerProfile profile = port->recipient;
    ContactCardHistory::Work work = [this, alive = std::weak_ptr<bool>(m_alive), weakChannel = port->channel, frame,
                                     profile](Check mayCommit) -> QCoro::Task<void> {
        CommittedReceiveScope scope;
        scope.current = mayCommit;
        scope.deliver = [this, alive, profile, mayCommit](Bytes data) -> QCoro::Task<void> {
            // Unlike on the LAN path, the card is read from the data that the channel delivers,
            // because the frame has not been parsed before this point. Data that is no card throws
            // a FormatError, and nothing is stored.
            std::optional<ContactCard> card = ContactCard::read(data);
            if (!card) throw FormatError(kInvalidPrivateContactCard);
            if (alive.expired() || !history.store) refuse();
            auto storing = history.store(profile, std::move(*card), mayCommit, false);
            co_await storing;
        };
        auto receiving = [&] {
            const auto live = weakChannel.lock();
            if (!live) refuse();
            return live->receive(frame, std::move(scope));
        }();
        co_await receiving;
    };
    auto admitting = withAdmission(sender.id, std::move(admission), std::move(work));
    co_await admitting;
}

void ContactCardTransport::closeContactCards(const SecureSession& session) {
    for (auto it = m_bleCardPorts.begin(); it != m_bleCardPorts.end();) {
        const std::shared_ptr<SecureSession> held = it->first.lock();
        // Entries of other live sessions are kept. An expired entry is removed as well, which also
        // covers a session already being destroyed, since its weak key can no longer be locked.
        if (held && held.get() != &session) {
            ++it;
            continue;
        }
        // Closed explicitly before the entry is erased, so a holder of a weak pointer that has it
        // locked sees a closed channel.
        for (auto& [linkId, port] : it->second) port.channel->close();
        it = m_bleCardPorts.erase(it);
    }
}

// Covers only the contact's current mesh session. It neither creates nor prunes ports, so a
// channel closed since the last blePort call can still be listed, and callers have to lock each
// pointer and check it.
std::vector<std::weak_ptr<CommittedChannel>> ContactCardTransport::bleCardChannels(const std::string& contactId) const {
    std::vector<std::weak_ptr<CommittedChannel>> channels;
    const TransportMeshPrivacy::MeshNoiseSession* record = m_ports.mesh.meshPrivacy().meshNoise(contactId);
    if (record == nullptr || !record->session) return channels;
    const auto found = m_bleCardPorts.find(std::weak_ptr<SecureSession>(record->session));
    if (found == m_bleCardPorts.end()) return channels;
    for (const auto& [linkId, port] : found->second) channels.push_back(port.channel);
    return channels;
}

}  // namespace ulvox::transport
