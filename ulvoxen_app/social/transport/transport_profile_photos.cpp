/*
 * Builds links over which profile photo controls travel, one kind for a contact and one for a
 * stranger's public profile, and hands received controls to the photo network. Building a link
 * fills a shared capture with the social link, the route, the mesh ingress and egress and the
 * discovery identity, then installs a check that tests them again later. Sending runs that check
 * before encoding and, on the mesh, passes it on to the router. A received control takes the same
 * path in reverse: a link back to its sender is built first, and without one the control is
 * dropped.
 */
#include "ulvoxen_app/social/transport/transport_profile_photos.h"

#include <utility>
#include <vector>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/profile_photo_wire.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/social/profile_photo_network.h"
#include "ulvoxen_app/social/social_profile_endpoint.h"
#include "ulvoxen_app/transport_service/core/transport_identity.h"
#include "ulvoxen_app/transport_service/core_ports/transport_core_ports.h"
#include "ulvoxen_app/social/transport/social_link_checks.h"
#include "ulvoxen_app/social/transport/transport_social_profile.h"

namespace ulvox::transport {


namespace {

// Two conditions must hold: the router still owns the ingress, and the ingress's own check passes.
// It is asked again whenever a link is tested, since either can change after the capture.
bool ingressHolds(const MeshRouter& router, const MeshDirectIngress& ingress) {
    return router.ownsDirectIngress(ingress) && social_link::holds(ingress.current);
}

// The scope of a transport photo link: the social link's audience (and, for
// a public link, the public photo scope object and the egress link), so that
// links rebuilt for the same exchange are the same.
class TransportPhotoScope final : public ProfilePhotoScope {
public:
    TransportPhotoScope(const TransportProfilePhotos* owner, ProfilePhotoPurpose purpose,
                        std::vector<std::string> fields, std::shared_ptr<const void> publicScope)
        : owner(owner), purpose(purpose), fields(std::move(fields)), publicScope(std::move(publicScope)) {}

    // A scope of another class fails the cast and is unequal. Fields compare by value and in
    // order, the public scope by object identity. The check in current is left out, so two links
    // built one after the other for the same audience compare equal although their captures
    // differ.
    bool sameAs(const ProfilePhotoScope& other) const override {
        const auto* mine = dynamic_cast<const TransportPhotoScope*>(&other);
        return mine != nullptr && mine->owner == owner && mine->purpose == purpose && mine->fields == fields &&
               mine->publicScope == publicScope;
    }

    // Compared for identity and never dereferenced through the scope, so a scope may outlive its
    // owner.
    const TransportProfilePhotos* owner;
    ProfilePhotoPurpose purpose;
    std::vector<std::string> fields;
    std::shared_ptr<const void> publicScope;
    // Set for public links; a contact's scope leaves it empty.
    std::function<bool()> current;
};

}  // namespace

// The state shared by the hooks of one contact link. The link's closures own it, so it lives as
// long as a copy of the link or a send in progress.
struct TransportProfilePhotos::ContactCapture {
    TransportProfilePhotos* owner = nullptr;
    // Has to be tested before owner is dereferenced, because owner is a plain pointer that keeps
    // nothing alive.
    std::weak_ptr<bool> alive;
    SocialProfileLink social;
    SocialContactRoute route;
    std::optional<PeerProfile> recipient;
    // Like recipient, filled for a mesh route and empty for a direct one; code that dereferences
    // either must have tested route.mesh first.
    std::optional<MeshDirectEgress> egress;
    std::shared_ptr<const MeshDirectIngress> incoming;
    std::shared_ptr<const MeshIdentity> discovery;
    std::function<bool()> current;
};

struct TransportProfilePhotos::PublicCapture {
    TransportProfilePhotos* owner = nullptr;
    std::weak_ptr<bool> alive;
    SocialProfileLink social;
    PeerProfile profile;
    MeshDirectEgress egress;
    std::shared_ptr<const MeshDirectIngress> ingress;
    std::shared_ptr<const void> publicScope;
    std::shared_ptr<const MeshIdentity> discovery;
    std::function<bool()> current;
};

TransportProfilePhotos::TransportProfilePhotos(Ports ports) : m_ports(std::move(ports)) {
    if (m_ports.publicControls != nullptr) {
        // A public photo is taken only while a social profile endpoint is
        // attached; without one it is still this feature's, and dropped.
        PublicControlReceiver receiver;
        receiver.decode = [](ByteView frame) { return decodePublic(frame); };
        // A coroutine lambda's captures live in the closure and not in the coroutine frame, so
        // this is used before the co_await and not after it.
        receiver.receive = [this](MeshPeer peer, Value control) -> QCoro::Task<void> {
            if (!m_ports.social.attached()) co_return;
            auto receiving = receivePublic(std::move(peer), std::move(control));
            co_await receiving;
        };
        m_publicReceiving = m_ports.publicControls->add(kPublicProfilePhoto, std::move(receiver));
    }
    // Public and private reception are registered independently: a missing public port skips the
    // block above, a missing private one ends here.
    if (m_ports.receivers == nullptr) return;
    m_receiving = m_ports.receivers->add("profilePhoto", [this](PeerProfile sender, ValueMap map, PrivateDelivery delivery) {
        return receivePrivate(std::move(sender), std::move(map), std::move(delivery));
    });
}

TransportProfilePhotos::~TransportProfilePhotos() = default;

// --- the contact's link ----------------------------------------------------------------

std::optional<ProfilePhotoLink> TransportProfilePhotos::contactLink(const std::string& contactId,
                                                                   const SecureSession* expectedSession,
                                                                   std::shared_ptr<const MeshDirectIngress> incoming) {
    try {
        // 1
        auto social = m_ports.social.privateLink(contactId, expectedSession);
        // A social link alone is not enough: the endpoint has to be attached as well.
        if (!social || !m_ports.social.attached()) return std::nullopt;
        // 2
        const auto route = m_ports.social.contactRoute(contactId, expectedSession);
        if (!route || route->session() == nullptr) return std::nullopt;
        auto capture = std::make_shared<ContactCapture>();
        capture->owner = this;
        capture->alive = m_alive;
        capture->route = *route;
        // 3
        MeshRouter& router = m_ports.mesh.mesh();
        // A direct route needs none of this: it ignores incoming and leaves recipient, egress and
        // incoming empty in the capture.
        if (route->mesh) {
            // Tested before discoveryIdentity() is used for the recipient's current public
            // profile; a mesh contact without such a profile gets no link.
            if (!m_ports.contacts.identityState().hasDiscovery()) return std::nullopt;
            capture->recipient = m_ports.contacts.discoveryIdentity().currentPublicProfile(contactId);
            if (!capture->recipient) return std::nullopt;
            // When answering a frame, the egress is requested on the link the frame came in on. A
            // frame received on link "a" asks for "a"; a link made without a frame states no
            // preference.
            const std::optional<std::string> preferred =
                incoming ? std::optional<std::string>(incoming->linkId) : std::nullopt;
            capture->egress = router.directEgress(capture->recipient->id, preferred);
            if (!capture->egress) return std::nullopt;
            // Must come before the move below, which empties incoming.
            if (incoming && !ingressHolds(router, *incoming)) return std::nullopt;
            capture->incoming = std::move(incoming);
        }
        // 4
        capture->discovery = m_ports.contacts.identityState().hasDiscovery()
                                 ? m_ports.contacts.discoveryIdentity().keyring().current()
                                 : nullptr;
        // social is moved from here and must not be read afterwards; the audience is taken from
        // the capture instead.
        capture->social = std::move(*social);
        // The check is stored inside the capture, so holding it strongly would form a cycle and
        // the capture would never be freed.
        const std::weak_ptr<ContactCapture> weak = capture;
        capture->current = social_link::latching([weak] {
            const auto held = weak.lock();
            // The order matters: the capture first, then the owner's life, and just then anything
            // reached through owner.
            if (!held || held->alive.expired() || !social_link::holds(held->social.current)) return false;
            if (!held->route.mesh) return true;
            const MeshRouter& mesh = held->owner->m_ports.mesh.mesh();
            if (!held->egress || !mesh.ownsDirectEgress(*held->egress)) return false;
            return !held->incoming || ingressHolds(mesh, *held->incoming);
        });
        // Run once before the link is handed out, so a link that is already stale is not returned.
        // All fields the check reads must be set by now.
        if (!capture->current()) return std::nullopt;

        ProfilePhotoLink link;
        link.deviceId = contactId;
        link.scope = std::make_shared<TransportPhotoScope>(this, ProfilePhotoPurpose::consentedContact,
                                                           capture->social.audience.fields, nullptr);
        link.purpose = ProfilePhotoPurpose::consentedContact;
        link.current = [capture] { return capture->current(); };
        // Captures the capture and not this, so calling send on a link that outlives its owner
        // ends in ProfilePhotoCancelled through the check.
        link.send = [capture](ProfilePhotoControl control, std::function<bool()> stillWanted) {
            return sendContact(capture, std::move(control), std::move(stillWanted));
        };
        return link;
    } catch (const std::exception&) {
        // An exception while building gives the same answer as a failed condition: no link.
        return std::nullopt;
    }
}

// Sends over the direct session as it is, or over the mesh in two steps: the session seals the
// bytes, then the router carries them. Throws ProfilePhotoCancelled when the link or the caller's
// wish has lapsed before the bytes are handed on.
QCoro::Task<void> TransportProfilePhotos::sendContact(std::shared_ptr<ContactCapture> capture,
                                                      ProfilePhotoControl control,
                                                      std::function<bool()> stillWanted) {
    const auto wanted = [capture, stillWanted] { return capture->current() && social_link::holds(stillWanted); };
    if (!wanted()) throw ProfilePhotoCancelled();
    Bytes bytes = control.encode();
    if (!capture->route.mesh) {
        QPointer<SecureSession> session = capture->route.directSession;
        // The QPointer turns null when the session object is destroyed, which the check above does
        // not test itself.
        if (session.isNull()) throw ProfilePhotoCancelled();
        auto sending = session->send(std::move(bytes), TransmissionPriority::media);
        co_await sending;
        co_return;
    }
    // The strong reference is held in the coroutine frame, so the session outlives the wait for
    // sealing.
    const std::shared_ptr<SecureSession> session = capture->route.meshSession.lock();
    if (!session) throw ProfilePhotoCancelled();
    auto sealing = session->sealDatagram(std::move(bytes), capture->route.meshToken);
    Bytes sealed = co_await sealing;
    // Sealing may suspend, and meanwhile the owner may be destroyed or the link go stale. Without
    // this test the dereference of owner below could hit a dead object.
    if (capture->alive.expired() || !wanted()) throw ProfilePhotoCancelled();
    MeshDirectOptions options;
    const std::string linkId = capture->egress->linkId;
    // Always gives a definite yes or no. With "a" captured, link "b" gets false, and "a" itself
    // gets false once the send is no longer wanted.
    options.linkFilter = [linkId, wanted](const std::string& id) -> std::optional<bool> {
        return id == linkId && wanted();
    };
    options.current = wanted;
    options.priority = TransmissionPriority::media;
    const PeerProfile recipient = *capture->recipient;
    auto sending = capture->owner->m_ports.mesh.mesh().sendDirect(
        recipient.id, std::move(sealed), std::chrono::duration_cast<std::chrono::microseconds>(kMeshLifetime),
        recipient, capture->discovery, std::move(options));
    co_await sending;
}

// --- a stranger's public link ------------------------------------------------------------

std::optional<ProfilePhotoLink> TransportProfilePhotos::publicLink(const std::string& deviceId) {
    try {
        // The pointer leads into the router's own peer table, so it is used at once and not kept;
        // publicLinkFor copies the profile into its capture.
        const MeshPeer* peer = m_ports.mesh.mesh().routes().peers().find(deviceId);
        if (peer == nullptr || !peer->profile.supportsSocialProfile) return std::nullopt;
        return publicLinkFor(peer->profile);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// With incoming, the link answers a frame from that peer and is tied to the ingress it came
// through; without it, the link starts an exchange.
std::optional<ProfilePhotoLink> TransportProfilePhotos::publicLinkFor(const PeerProfile& profile,
                                                                     std::shared_ptr<const MeshPeer> incoming) {
    try {
        // 1
        auto social = m_ports.social.publicLinkFor(profile, incoming);
        const auto& endpoint = m_ports.social.endpoint();
        if (!social || !endpoint || !endpoint->publicPhotosEnabled()) return std::nullopt;
        auto capture = std::make_shared<PublicCapture>();
        capture->owner = this;
        capture->alive = m_alive;
        capture->profile = profile;
        // 2
        MeshRouter& router = m_ports.mesh.mesh();
        if (incoming) {
            // A peer record without a direct ingress is refused, so no answer is built for a frame
            // that did not come straight from its sender.
            if (!incoming->directIngress || !ingressHolds(router, *incoming->directIngress)) return std::nullopt;
            capture->ingress = incoming->directIngress;
        }
        // 3
        const std::optional<std::string> preferred =
            capture->ingress ? std::optional<std::string>(capture->ingress->linkId) : std::nullopt;
        const auto egress = router.directEgress(profile.id, preferred);
        if (!egress) return std::nullopt;
        capture->egress = *egress;
        // 4
        capture->publicScope = endpoint->publicPhotoScope();
        // Unlike a contact's mesh route, a missing discovery identity does not prevent the link;
        // the send then passes null.
        capture->discovery = m_ports.contacts.identityState().hasDiscovery()
                                 ? m_ports.contacts.discoveryIdentity().keyring().current()
                                 : nullptr;
        capture->social = std::move(*social);
        const std::weak_ptr<PublicCapture> weak = capture;
        capture->current = social_link::latching([weak] {
            const auto held = weak.lock();
            if (!held || held->alive.expired() || !social_link::holds(held->social.current)) return false;
            // Looked up afresh at each check, because the endpoint may have been detached or
            // replaced since the capture.
            const auto& attached = held->owner->m_ports.social.endpoint();
            if (!attached || !attached->publicPhotosEnabled()) return false;
            // Compared by identity: once the endpoint offers a different scope object, links made
            // under the earlier one are stale.
            if (attached->publicPhotoScope() != held->publicScope) return false;
            const MeshRouter& mesh = held->owner->m_ports.mesh.mesh();
            if (!ingressHolds(mesh, held->egress)) return false;
            return !held->ingress || ingressHolds(mesh, *held->ingress);
        });
        if (!capture->current()) return std::nullopt;

        std::vector<std::string> fields = capture->social.audience.fields;
        // Makes the egress part of the scope's identity: the same audience over link "a" and over
        // link "b" yields two unequal scopes.
        fields.push_back(capture->egress.linkId);
        auto scope = std::make_shared<TransportPhotoScope>(this, ProfilePhotoPurpose::publicProfile,
                                                           std::move(fields), capture->publicScope);
        // Weak, so that a scope kept after its link is dropped does not hold the capture; the
        // check then answers false.
        scope->current = [weak] {
            const auto held = weak.lock();
            return held && held->current();
        };
        ProfilePhotoLink link;
        link.deviceId = profile.id;
        link.scope = std::move(scope);
        link.purpose = ProfilePhotoPurpose::publicProfile;
        link.current = [capture] { return capture->current(); };
        link.send = [capture](ProfilePhotoControl control, std::function<bool()> stillWanted) {
            return sendPublic(capture, std::move(control), std::move(stillWanted));
        };
        return link;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A null or foreign scope fails the cast, and a contact link fails on its purpose. The check kept
// in the scope is asked besides the link's own, since link.current is a plain field that a holder
// can replace.
bool TransportProfilePhotos::ownsPublicLink(const ProfilePhotoLink& link) const {
    const auto* scope = dynamic_cast<const TransportPhotoScope*>(link.scope.get());
    if (scope == nullptr || scope->owner != this || link.purpose != ProfilePhotoPurpose::publicProfile) return false;
    return social_link::holds(scope->current) && social_link::holds(link.current);
}

// The control goes out in its public encoding without being sealed, as there is no session with a
// stranger. Nothing suspends between the first check and the use of owner, so the owner's life
// needs no second test here.
QCoro::Task<void> TransportProfilePhotos::sendPublic(std::shared_ptr<PublicCapture> capture,
                                                     ProfilePhotoControl control,
                                                     std::function<bool()> stillWanted) {
    const auto wanted = [capture, stillWanted] { return capture->current() && social_link::holds(stillWanted); };
    if (!wanted()) throw ProfilePhotoCancelled();
    Bytes bytes = PublicProfilePhotoControl(std::move(control)).encode();
    MeshDirectOptions options;
    const std::string linkId = capture->egress.linkId;
    options.linkFilter = [linkId, wanted](const std::string& id) -> std::optional<bool> {
        return id == linkId && wanted();
    };
    options.current = wanted;
    options.priority = TransmissionPriority::media;
    auto sending = capture->owner->m_ports.mesh.mesh().sendDirect(
        capture->profile.id, std::move(bytes), std::chrono::duration_cast<std::chrono::microseconds>(kMeshLifetime),
        capture->profile, capture->discovery, std::move(options));
    co_await sending;
}

// --- received controls -----------------------------------------------------------------

void TransportProfilePhotos::deliver(const ProfilePhotoLink& link, const ReceivedProfilePhotoControl& control) const {
    // Without a photo network the control is dropped silently.
    const auto network = m_ports.social.photos();
    if (network) network->receive(link, control);
}

QCoro::Task<void> TransportProfilePhotos::receivePrivate(PeerProfile sender, ValueMap map, PrivateDelivery delivery) {
    // A raw pointer is enough because this coroutine never suspends while using it.
    SecureSession* session = delivery.socialSession.data();
    const Value* payload = map.find("payload");
    if (session == nullptr || payload == nullptr) co_return;
    // Passing the session and the ingress ties the link to the very path the frame took, instead
    // of whichever route the contact has now.
    const auto link = contactLink(sender.id, session, delivery.directIngress);
    if (!link) co_return;
    // A payload out of range is the peer's fault: the frame is dropped.
    std::optional<ReceivedProfilePhotoControl> control;
    try {
        control = ProfilePhotoControl::readPayload(*payload);
    } catch (const Error&) {
        // Just protocol errors are absorbed here; another exception type leaves the coroutine
        // through its task.
        co_return;
    }
    // An empty result without an error means the payload held no control, and nothing is
    // delivered.
    if (control) deliver(*link, *control);
}

// Decoding serves as the test of whether the frame is a public photo control. The result is
// discarded and the raw bytes are passed on, so receivePublic decodes them a second time.
std::optional<Value> TransportProfilePhotos::decodePublic(ByteView frame) {
    if (!PublicProfilePhotoControl::decode(frame)) return std::nullopt;
    return Value(Bytes(frame.begin(), frame.end()));
}

QCoro::Task<void> TransportProfilePhotos::receivePublic(MeshPeer peer, Value frame) {
    const Bytes* bytes = frame.bytes();
    if (bytes == nullptr) co_return;
    const auto control = PublicProfilePhotoControl::decode(*bytes);
    if (!control) co_return;
    // The peer is copied into shared ownership because publicLinkFor takes its ingress from it,
    // which makes the answer prefer the link the frame came in on.
    const auto link = publicLinkFor(peer.profile, std::make_shared<const MeshPeer>(peer));
    if (link) deliver(*link, *control);
}

}  // namespace ulvox::transport
