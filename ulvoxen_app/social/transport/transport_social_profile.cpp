/*
 * Builds and checks the links that carry social-profile controls to contacts and strangers.
 * privateLink and publicLinkFor record the state a link was granted under in a capture shared by
 * the link's hooks, and privateCurrent and publicCurrent compare that record with the live state
 * when the link is checked. The send coroutines repeat the check before bytes leave, and a
 * received control reaches the endpoint only with a link rebuilt for its sender. Links are granted
 * only while an active endpoint is attached, and a change in what was recorded ends a link instead
 * of updating it.
 */
#include "ulvoxen_app/social/transport/transport_social_profile.h"

#include <utility>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/social/social_profile_control.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/session/committed_channel.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/social/social_profile_endpoint.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/transport_service/core/transport_identity.h"
#include "ulvoxen_app/transport_service/core/transport_lifecycle_state.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_private_channel.h"
#include "ulvoxen_app/transport_service/core_ports/transport_core_ports.h"
#include "ulvoxen_app/social/transport/social_link_checks.h"

namespace ulvox::transport {


namespace {

// Flattens the access revision into one audience field, so a change in one part gives a different
// audience. Device "d", conversation 3, identity "m", policy 2 and verification 1 give
// "d/3/m/2/1".
std::string accessField(const FindingAccessRevision& access) {
    return access.localDeviceId + "/" + std::to_string(access.conversation) + "/" + access.meshIdentityId + "/" +
           std::to_string(access.contactPolicy) + "/" + std::to_string(access.verification);
}

}  // namespace

// For a mesh route the temporary shared pointer is gone when this returns, so the raw pointer does
// not keep the session alive. It serves checks made at once; a caller that suspends must hold the
// session itself, as sendPrivate does. Null means the session has gone.
SecureSession* SocialContactRoute::session() const {
    if (mesh) return meshSession.lock().get();
    return directSession.data();
}

// State a contact's link was granted under. owner may be used only while alive has not expired;
// the endpoint and the session are held weakly, so a link someone keeps does not prolong either.
struct TransportSocialProfile::PrivateCapture {
    TransportSocialProfile* owner = nullptr;
    std::weak_ptr<bool> alive;
    std::string contactId;
    std::weak_ptr<SocialProfileEndpoint> endpoint;
    FindingAccessRevision access;
    std::string fingerprint;
    // Owned, so that its address cannot be reused while the link lives and comparing pointers is
    // enough to notice a new identity.
    std::shared_ptr<const MeshIdentity> discovery;
    SocialContactRoute route;
    std::optional<PeerProfile> recipient;
    std::function<bool()> current;
};

struct TransportSocialProfile::PublicCapture {
    TransportSocialProfile* owner = nullptr;
    std::weak_ptr<bool> alive;
    PeerProfile profile;
    // Null for a link that does not answer a received frame; otherwise the link lasts only while
    // the router still accepts that frame's peer for the current identity.
    std::shared_ptr<const MeshPeer> incoming;
    std::weak_ptr<SocialProfileEndpoint> endpoint;
    std::shared_ptr<const MeshIdentity> discovery;
    std::int64_t keyGeneration = 0;
    // Taken from m_revision, which detach advances, so a public link does not outlive a detachment
    // even if the same endpoint is attached again.
    std::int64_t endpointRevision = 0;
    std::int64_t contactPolicyRevision = 0;
    std::function<bool()> current;
};

TransportSocialProfile::TransportSocialProfile(Ports ports) : m_ports(std::move(ports)) {
    if (m_ports.publicControls != nullptr) {
        // Photo hints are read only while an endpoint that shows public
        // photos is attached.
        PublicControlReceiver receiver;
        receiver.decode = [this](ByteView frame) {
            return decodePublic(frame, attached() && publicPhotosEnabled());
        };
        receiver.receive = [this](MeshPeer peer, Value control) {
            return receivePublic(std::move(peer), std::move(control));
        };
        m_publicReceiving = m_ports.publicControls->add(kPublicSocialProfile, std::move(receiver));
    }
    if (m_ports.receivers == nullptr) return;
    m_receiving = m_ports.receivers->add("profile", [this](PeerProfile sender, ValueMap map, PrivateDelivery delivery,
                                                           PrivateProfileAudience audience) {
        return receivePrivate(std::move(sender), std::move(map), std::move(delivery), audience);
    });
}

TransportSocialProfile::~TransportSocialProfile() = default;

// One endpoint holds the slot at a time: a closed service, an occupied slot or a null endpoint
// throws and leaves the slot as it was. The returned callback empties the slot and closes the
// endpoint.
std::function<QCoro::Task<void>()> TransportSocialProfile::attach(std::shared_ptr<SocialProfileEndpoint> endpoint) {
    if (serviceClosed() || m_endpoint || !endpoint) throw StateError(kProfileEndpointUnavailable);
    m_endpoint = endpoint;
    // The serial is part of each link's audience, so work begun under one attachment does not
    // match links made under the next.
    ++m_attachSerial;
    // The callback's captures may go before its close completes: the
    // coroutine takes its own copies.
    return [this, alive = std::weak_ptr<bool>(m_alive), endpoint] { return detach(this, alive, endpoint); };
}

QCoro::Task<void> TransportSocialProfile::detach(TransportSocialProfile* self, std::weak_ptr<bool> alive,
                                                 std::shared_ptr<SocialProfileEndpoint> endpoint) {
    // A callback run late, after another endpoint took the slot, must leave the newer one in
    // place; it still closes its own. The slot is emptied before the close is awaited, so no new
    // link is made on an endpoint that is closing.
    if (!alive.expired() && self->m_endpoint == endpoint) {
        self->m_endpoint.reset();
        ++self->m_revision;
    }
    auto closing = endpoint->close();
    co_await closing;
}

std::shared_ptr<ProfilePhotoNetwork> TransportSocialProfile::photos() const {
    return m_endpoint ? m_endpoint->photos() : nullptr;
}

bool TransportSocialProfile::attached() const { return m_endpoint != nullptr; }

bool TransportSocialProfile::publicPhotosEnabled() const { return m_endpoint && m_endpoint->publicPhotosEnabled(); }

// Both social fields are cleared first, so a profile passed in with older values does not keep
// them when nothing is attached. Age is touched only when the announcement declares one; otherwise
// the caller's values stay.
void TransportSocialProfile::describe(PeerProfile& profile) const {
    profile.supportsSocialProfile = false;
    profile.socialProfile.reset();
    if (!m_endpoint || m_ports.life.lifecycle().disposed) return;
    // The capability is the attachment's, not the moment's: a session takes
    // this profile once, when it is made, and keeps it for its whole life,
    // so a flag that fell while a save was pending would leave every
    // session made then without social profiles until it closed. Whether
    // the endpoint answers is checked per request (the links' current
    // checks and the endpoint itself), and the announcement is none while
    // it does not.
    profile.supportsSocialProfile = true;
    try {
        profile.socialProfile = m_endpoint->announcement();
    } catch (const std::exception&) {
        profile.socialProfile.reset();
    }
    // The age the announcement declares (only an adult's age shown to
    // everyone) may ride in the profile too; nothing else shares it.
    if (profile.socialProfile && profile.socialProfile->profile.age) {
        profile.age = *profile.socialProfile->profile.age;
        profile.ageShared = true;
    }
}

bool TransportSocialProfile::serviceClosed() const {
    return m_ports.life.closed() || m_ports.life.lifecycle().disposed;
}

std::shared_ptr<const MeshIdentity> TransportSocialProfile::currentDiscovery() const {
    if (!m_ports.contacts.identityState().hasDiscovery()) return nullptr;
    return m_ports.contacts.discoveryIdentity().keyring().current();
}

std::optional<std::string> TransportSocialProfile::fingerprintOf(const std::string& contactId) const {
    const std::string* found = m_ports.contacts.contactState().knownIdentities.value().find(contactId);
    if (found == nullptr) return std::nullopt;
    return *found;
}

// --- private links ---------------------------------------------------------------------

std::optional<SocialContactRoute> TransportSocialProfile::contactRoute(const std::string& contactId,
                                                                      const SecureSession* expectedSession) const {
    // The mesh session is preferred over direct ones. With an expected session only that one will
    // do: if a contact has mesh session M and direct session D, asking for D passes over M and
    // returns D, while asking for none in particular returns M.
    const auto* record = m_ports.mesh.meshPrivacy().meshNoise(contactId);
    if (record != nullptr && TransportMeshPrivateChannel::sessionOpen(record->session.get()) &&
        (expectedSession == nullptr || expectedSession == record->session.get())) {
        SocialContactRoute route;
        route.mesh = true;
        route.meshSession = record->session;
        route.meshToken = record->token;
        return route;
    }
    for (const std::string& endpointId : m_ports.directSessions.endpointIds()) {
        SecureSession* session = m_ports.directSessions.session(endpointId);
        if (session == nullptr || !session->peerProfile() || session->peerProfile()->id != contactId) continue;
        if (!TransportMeshPrivateChannel::sessionOpen(session)) continue;
        if (expectedSession != nullptr && expectedSession != session) continue;
        SocialContactRoute route;
        route.directSession = session;
        route.endpointId = endpointId;
        const auto channel = m_ports.directSessions.committedChannel(endpointId);
        route.channel = channel;
        // A weak pointer to no channel and one whose channel has gone both lock to null, so
        // whether there was a channel is kept apart.
        route.hasChannel = channel != nullptr;
        return route;
    }
    return std::nullopt;
}

std::optional<SocialProfileLink> TransportSocialProfile::privateLink(const std::string& contactId,
                                                                    const SecureSession* expectedSession) {
    try {
        // 1, 2
        if (m_ports.life.lifecycle().disposed || !m_endpoint || !m_endpoint->active()) return std::nullopt;
        if (!m_ports.contacts.floorContactAllowed(contactId)) return std::nullopt;
        // 3, 4
        const auto route = contactRoute(contactId, expectedSession);
        if (!route) return std::nullopt;
        SecureSession* session = route->session();
        if (session == nullptr || !session->peerProfile() || !session->peerProfile()->supportsSocialProfile) {
            return std::nullopt;
        }
        if (!TransportMeshPrivateChannel::sessionOpen(session) || (!route->mesh && !route->hasChannel)) {
            return std::nullopt;
        }
        // 5
        auto capture = std::make_shared<PrivateCapture>();
        capture->owner = this;
        capture->alive = m_alive;
        capture->contactId = contactId;
        capture->endpoint = m_endpoint;
        capture->access = m_ports.accessRevision(contactId);
        capture->discovery = currentDiscovery();
        const auto fingerprint = fingerprintOf(contactId);
        if (!fingerprint) return std::nullopt;
        capture->fingerprint = *fingerprint;
        capture->route = *route;
        // 6
        const PeerProfile& peer = *session->peerProfile();
        // The session's peer must be the contact asked for, and the id derived from its identity
        // must equal the fingerprint recorded for that contact. A session with another key under
        // the same contact id gets no link.
        if (!peer.identity || peer.id != contactId || MeshIdentity::publicId(*peer.identity) != *fingerprint) {
            return std::nullopt;
        }
        // 7
        if (route->mesh) {
            if (!m_ports.contacts.identityState().hasDiscovery()) return std::nullopt;
            capture->recipient = m_ports.contacts.discoveryIdentity().currentPublicProfile(contactId);
            if (!capture->recipient) return std::nullopt;
        }
        // The capture stores this function, so a strong pointer inside it would form a cycle and
        // the capture would not be freed.
        const std::weak_ptr<PrivateCapture> weak = capture;
        capture->current = social_link::latching([weak] {
            const auto held = weak.lock();
            return held && !held->alive.expired() && held->owner->privateCurrent(*held);
        });
        // 8
        if (!capture->current()) return std::nullopt;

        // Reaching this point means the full check has passed once. It also covers what the steps
        // above leave out, such as a service that reports closed without being disposed.
        SocialProfileLink link;
        link.deviceId = contactId;
        link.surface = ProfileSurface::encryptedProfile;
        // The fields identify what the link was granted under. A direct link might read "private",
        // "2", "d/3/m/2/1", "direct:e1:c7" and the discovery id; a new connection id changes the
        // fourth field, and a device without discovery leaves the last one empty.
        link.audience.fields = {"private", std::to_string(m_attachSerial), accessField(capture->access),
                                route->mesh ? "mesh:" + route->meshToken
                                            : "direct:" + route->endpointId + ":" + session->connectionId(),
                                capture->discovery ? capture->discovery->id() : std::string()};
        // The link's hooks own the capture; the capture's own check holds it
        // weakly.
        link.current = [capture] { return capture->current(); };
        link.send = [capture](SocialProfileControl control, std::function<bool()> stillWanted) {
            return sendPrivate(capture, std::move(control), std::move(stillWanted));
        };
        return link;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool TransportSocialProfile::privateCurrent(const PrivateCapture& capture) const {
    // 1, 2
    if (serviceClosed()) return false;
    const auto endpoint = capture.endpoint.lock();
    if (!endpoint || m_endpoint != endpoint || !endpoint->active()) return false;
    // 3 to 5
    if (!m_ports.contacts.floorContactAllowed(capture.contactId)) return false;
    if (!(m_ports.accessRevision(capture.contactId) == capture.access)) return false;
    if (fingerprintOf(capture.contactId) != capture.fingerprint) return false;
    // 6
    SecureSession* session = capture.route.session();
    if (!TransportMeshPrivateChannel::sessionOpen(session)) return false;
    // 7
    if (currentDiscovery() != capture.discovery) return false;
    // 8
    if (capture.route.mesh) {
        // The contact's record must still hold the same session under the same token; an open
        // session that has been replaced in the record no longer carries the link.
        const auto* record = m_ports.mesh.meshPrivacy().meshNoise(capture.contactId);
        return record != nullptr && record->session.get() == session && record->token == capture.route.meshToken;
    }
    // The endpoint must still map to the same session and committed channel. Without the last
    // condition, a capture that had no channel would pass as long as none exists now, because null
    // equals null.
    return m_ports.directSessions.session(capture.route.endpointId) == session &&
           m_ports.directSessions.committedChannel(capture.route.endpointId) == capture.route.channel.lock() &&
           capture.route.hasChannel;
}

QCoro::Task<void> TransportSocialProfile::sendPrivate(std::shared_ptr<PrivateCapture> capture,
                                                      SocialProfileControl control,
                                                      std::function<bool()> stillWanted) {
    const auto wanted = [capture, stillWanted] { return capture->current() && social_link::holds(stillWanted); };
    if (!wanted()) throw SocialProfileRequestCancelled();
    Bytes bytes = control.encode();
    if (!capture->route.mesh) {
        // Nothing suspends between the check above and this send, so the direct path needs no
        // second check.
        QPointer<SecureSession> session = capture->route.directSession;
        if (session.isNull()) throw SocialProfileRequestCancelled();
        auto sending = session->send(std::move(bytes));
        co_await sending;
        co_return;
    }
    // The strong pointer keeps the session alive while the sealing is awaited; the link itself
    // holds it weakly.
    const std::shared_ptr<SecureSession> session = capture->route.meshSession.lock();
    if (!session) throw SocialProfileRequestCancelled();
    auto sealing = session->sealDatagram(std::move(bytes), capture->route.meshToken);
    Bytes sealed = co_await sealing;
    // The link may have gone while the datagram was sealed.
    if (capture->alive.expired() || !wanted()) throw SocialProfileRequestCancelled();
    const PeerProfile recipient = *capture->recipient;
    // The check goes along with the frame so that the router can ask it too, and the captured
    // discovery identity is the one the link was checked against.
    auto sending = capture->owner->m_ports.mesh.mesh().sendTransient(recipient.id, std::move(sealed), wanted,
                                                                     recipient, capture->discovery);
    co_await sending;
}

// --- public links ----------------------------------------------------------------------

bool TransportSocialProfile::publicAllowed() const {
    // A stranger gets a link only while this device can communicate, is discoverable, has no
    // contact restriction in force and has an active endpoint. An exception in a check counts as a
    // refusal.
    try {
        if (serviceClosed() || !social_link::holds(m_ports.canCommunicate) || social_link::holds(m_ports.contactsRestricted)) return false;
        if (!social_link::holds(m_ports.discoverable)) return false;
        return m_endpoint && m_endpoint->active();
    } catch (const std::exception&) {
        return false;
    }
}

// Finds the peer in the router's table, for an exchange that does not answer a frame. The support
// flag is asked only here; publicLinkFor does not look at it, so a link for a received frame does
// not depend on what the peer's profile declares.
std::optional<SocialProfileLink> TransportSocialProfile::publicLink(const std::string& deviceId) {
    if (serviceClosed()) return std::nullopt;
    const MeshPeer* peer = m_ports.mesh.mesh().routes().peers().find(deviceId);
    if (peer == nullptr || !peer->profile.supportsSocialProfile) return std::nullopt;
    return publicLinkFor(peer->profile);
}

std::optional<SocialProfileLink> TransportSocialProfile::publicLinkFor(const PeerProfile& profile,
                                                                      std::shared_ptr<const MeshPeer> incoming) {
    try {
        // 1 to 3
        if (!publicAllowed()) return std::nullopt;
        // The id must be the one derived from the identity the profile carries, so a profile
        // cannot claim another device's id.
        if (!profile.identity || profile.id != MeshIdentity::publicId(*profile.identity)) return std::nullopt;
        if (incoming && !m_ports.mesh.mesh().receivedForCurrentIdentity(*incoming)) return std::nullopt;
        // 4
        auto capture = std::make_shared<PublicCapture>();
        capture->owner = this;
        capture->alive = m_alive;
        capture->profile = profile;
        capture->incoming = std::move(incoming);
        capture->endpoint = m_endpoint;
        capture->discovery = currentDiscovery();
        if (!capture->discovery) return std::nullopt;
        capture->keyGeneration = m_ports.contacts.discoveryIdentity().keyring().generation();
        capture->endpointRevision = m_revision;
        capture->contactPolicyRevision = m_ports.life.lifecycle().contactPolicyRevision;
        const std::weak_ptr<PublicCapture> weak = capture;
        capture->current = social_link::latching([weak] {
            const auto held = weak.lock();
            return held && !held->alive.expired() && held->owner->publicCurrent(*held);
        });
        // 5
        if (!capture->current()) return std::nullopt;

        SocialProfileLink link;
        link.deviceId = profile.id;
        link.surface = ProfileSurface::encryptedPublicProfile;
        // With serial 1, key generation 4, contact policy 9 and endpoint revision 0 the fields are
        // "public", "1", "4", "9", "0" and the discovery id. The peer is not among them; deviceId
        // names it.
        link.audience.fields = {"public",
                                std::to_string(m_attachSerial),
                                std::to_string(capture->keyGeneration),
                                std::to_string(capture->contactPolicyRevision),
                                std::to_string(capture->endpointRevision),
                                capture->discovery->id()};
        link.current = [capture] { return capture->current(); };
        link.send = [capture](SocialProfileControl control, std::function<bool()> stillWanted) {
            return sendPublic(capture, std::move(control), std::move(stillWanted));
        };
        return link;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool TransportSocialProfile::publicCurrent(const PublicCapture& capture) const {
    if (!publicAllowed()) return false;
    // publicAllowed has already required an attached endpoint, so a captured endpoint that has
    // gone locks to null and fails here.
    if (m_endpoint != capture.endpoint.lock()) return false;
    if (currentDiscovery() != capture.discovery ||
        m_ports.contacts.discoveryIdentity().keyring().generation() != capture.keyGeneration) {
        return false;
    }
    if (m_revision != capture.endpointRevision ||
        m_ports.life.lifecycle().contactPolicyRevision != capture.contactPolicyRevision) {
        return false;
    }
    // The alias is resolved to the contact it stands for before the block list is asked, so a
    // blocked contact is refused under its public alias too. Without a resolver the id itself is
    // looked up.
    const std::string author = m_ports.authorId ? m_ports.authorId(capture.profile.id) : capture.profile.id;
    if (m_ports.contacts.contactBook().blocked(author)) return false;
    return !capture.incoming || m_ports.mesh.mesh().receivedForCurrentIdentity(*capture.incoming);
}

QCoro::Task<void> TransportSocialProfile::sendPublic(std::shared_ptr<PublicCapture> capture,
                                                     SocialProfileControl control,
                                                     std::function<bool()> stillWanted) {
    const auto wanted = [capture, stillWanted] { return capture->current() && social_link::holds(stillWanted); };
    if (!wanted()) throw SocialProfileRequestCancelled();
    Bytes bytes = control.encode();
    // Unlike the private mesh path, the encoded control is handed to the router as it is, with no
    // session or token. Nothing suspends between the check above and this call.
    auto sending = capture->owner->m_ports.mesh.mesh().sendTransient(capture->profile.id, std::move(bytes), wanted,
                                                                     capture->profile, capture->discovery);
    co_await sending;
}

// --- preparation -------------------------------------------------------------------------

QCoro::Task<std::optional<SocialProfileLink>> TransportSocialProfile::preparePrivateLink(
    std::shared_ptr<SocialProfileEndpoint> endpoint, std::string contactId, std::function<bool()> stillWanted) {
    // Access and fingerprint are read before the first suspension, so a change of either while the
    // link is being prepared makes the check fail instead of preparing for the new state.
    const FindingAccessRevision access = m_ports.accessRevision(contactId);
    const std::optional<std::string> fingerprint = fingerprintOf(contactId);
    const std::weak_ptr<bool> alive = m_alive;
    const std::weak_ptr<SocialProfileEndpoint> weakEndpoint = endpoint;
    // Asks more than a link's own check: the contact must also have conversation consent and pass
    // showsProfile. An unknown fingerprint, a missing showsProfile port or an exception gives
    // false.
    std::function<bool()> check = [this, alive, weakEndpoint, contactId, access, fingerprint, stillWanted] {
        try {
            if (alive.expired() || serviceClosed()) return false;
            const auto held = weakEndpoint.lock();
            if (!held || held != m_endpoint || !held->active()) return false;
            if (!fingerprint || fingerprintOf(contactId) != fingerprint) return false;
            if (!(m_ports.accessRevision(contactId) == access)) return false;
            const ContactBook& book = m_ports.contacts.contactBook();
            if (!book.hasConversationConsent(contactId) || !m_ports.contacts.floorContactAllowed(contactId)) {
                return false;
            }
            if (!m_ports.showsProfile || !m_ports.showsProfile(contactId)) return false;
            return social_link::holds(stillWanted);
        } catch (...) {
            return false;
        }
    };
    if (!check()) co_return std::nullopt;
    SocialProfileEndpoint::Preparation work = [this, alive, contactId, check] {
        return prepared(this, alive, contactId, check);
    };
    auto running = endpoint->runPreparation(std::move(work));
    std::optional<SocialProfileLink> link = co_await std::move(running);
    co_return link;
}

QCoro::Task<std::optional<SocialProfileLink>> TransportSocialProfile::prepared(TransportSocialProfile* self,
                                                                              std::weak_ptr<bool> alive,
                                                                              std::string contactId,
                                                                              std::function<bool()> check) {
    if (!check()) co_return std::nullopt;
    // An open route is used as it is. Otherwise a mesh send is prepared once and the link is tried
    // a second time; the result can still be none.
    if (auto link = self->privateLink(contactId)) co_return link;
    auto preparing = self->m_ports.prepareMeshSend(contactId);
    co_await preparing;
    // The owner may have been destroyed during the await, so the flag is tested before self is
    // used again.
    if (alive.expired() || !check()) co_return std::nullopt;
    co_return self->privateLink(contactId);
}

QCoro::Task<void> TransportSocialProfile::refresh() {
    if (serviceClosed() || !social_link::holds(m_ports.canCommunicate) || !m_ports.announceProfile) co_return;
    const SharedResult<void> announcing = m_ports.announceProfile();
    co_await announcing;
}

// --- received controls -----------------------------------------------------------------

void TransportSocialProfile::deliver(const SocialProfileLink& link, const ReceivedSocialProfileControl& control,
                                     ProfileAudience audience) {
    if (!m_endpoint) return;
    m_endpoint->receive(link, control, audience);
}

QCoro::Task<void> TransportSocialProfile::receivePrivate(PeerProfile sender, ValueMap map, PrivateDelivery delivery,
                                                         PrivateProfileAudience audience) {
    SecureSession* session = delivery.socialSession.data();
    if (session == nullptr) co_return;
    // The link must be on the very session the frame came over. Another open session with the same
    // sender does not serve, and a sender id that does not match the session's peer gets no link.
    const auto link = privateLink(sender.id, session);
    const Value* payload = map.find("payload");
    if (!link || payload == nullptr) co_return;
    const auto control = SocialProfileControl::readPayload(*payload, ProfileSurface::encryptedProfile);
    if (!control) co_return;
    deliver(*link, *control, audience == PrivateProfileAudience::chosenVerifiedContact
                                 ? ProfileAudience::chosenVerifiedContact
                                 : ProfileAudience::consentedContact);
}

std::optional<Value> TransportSocialProfile::decodePublic(ByteView frame, bool publicPhotoHints) {
    if (!SocialProfileControl::decode(frame, publicPhotoHints)) return std::nullopt;
    return Value(Bytes(frame.begin(), frame.end()));
}

QCoro::Task<void> TransportSocialProfile::receivePublic(MeshPeer peer, Value frame) {
    const Bytes* bytes = frame.bytes();
    if (bytes == nullptr) co_return;
    const auto control = SocialProfileControl::decode(*bytes, publicPhotosEnabled());
    if (!control) co_return;
    // The copied peer ties the link to this frame, so publicCurrent keeps asking whether it was
    // received for the identity in use.
    const auto link = publicLinkFor(peer.profile, std::make_shared<const MeshPeer>(peer));
    if (!link) co_return;
    deliver(*link, *control, ProfileAudience::stranger);
}

QCoro::Task<void> TransportSocialProfile::close() {
    // The local copy keeps the endpoint alive through the await and tells it apart afterwards: if
    // detach emptied the slot and another endpoint was attached meanwhile, the newer one stays.
    const auto endpoint = m_endpoint;
    if (!endpoint) co_return;
    const std::weak_ptr<bool> alive = m_alive;
    auto closing = endpoint->close();
    co_await closing;
    if (!alive.expired() && m_endpoint == endpoint) m_endpoint.reset();
}

}  // namespace ulvox::transport
