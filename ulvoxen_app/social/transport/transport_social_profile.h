// The social feature's side of the social profile on the transport: the slot
// of the one attached endpoint, the revision that every detach raises (so
// that public links made under the old endpoint stop being current), the
// links a profile pull runs over (a contact's secure session, the mesh
// private session or a direct session with its committed channel; a
// stranger's transient frames over the mesh), the received controls handed to
// the endpoint with the link they came on, and the close of the attached
// endpoint when the service shuts down.
//
// Every link's current check latches false, and its send re-checks the link
// and the caller's wish after each wait; a send that no longer holds fails
// with SocialProfileRequestCancelled and sends nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/social/social_profile_link.h"
#include "ulvoxen_app/transport_service/core/transport_feature_registry.h"
#include "ulvoxen_app/transport_service/core/transport_private_ports.h"
#include "ulvoxen_app/transport_service/feature/transport_finding.h"

namespace ulvox {

class CommittedChannel;
class MeshIdentity;
class ProfilePhotoNetwork;
class SecureSession;
class SocialProfileEndpoint;
struct MeshPeer;

namespace transport {

class TransportContactsPort;
class TransportDirectSessions;
class TransportLifePort;
class TransportMeshPort;

inline constexpr const char* kProfileEndpointUnavailable = "Profile endpoint unavailable";

// The session a contact's private link goes over: the mesh private session
// under its datagram token, or a direct session with the committed channel
// of its endpoint (which may be missing).
struct SocialContactRoute {
    bool mesh = false;
    std::weak_ptr<SecureSession> meshSession;
    std::string meshToken;
    QPointer<SecureSession> directSession;
    std::string endpointId;
    std::weak_ptr<CommittedChannel> channel;
    bool hasChannel = false;

    // None once the session is gone.
    SecureSession* session() const;
};

class TransportSocialProfile {
public:
    // What the social links read of the transport. The references must
    // outlive the companion; the hooks are asked on every use.
    struct Ports {
        TransportLifePort& life;
        TransportContactsPort& contacts;
        TransportMeshPort& mesh;
        TransportDirectSessions& directSessions;
        std::function<bool()> canCommunicate;
        std::function<bool()> discoverable;
        std::function<bool()> contactsRestricted;
        std::function<FindingAccessRevision(const std::string& contactId)> accessRevision;
        // Whether the community policy shows the contact's profile.
        std::function<bool(const std::string& contactId)> showsProfile;
        // The contact id a public alias resolves to, else the alias.
        std::function<std::string(const std::string& alias)> authorId;
        // Reuses the contact's connected mesh private session or opens one.
        std::function<QCoro::Task<void>(std::string contactId)> prepareMeshSend;
        // Announces the local profile again (joining a running announcement).
        std::function<SharedResult<void>()> announceProfile;
        // Where the companion takes the "profile" maps contacts send, for as
        // long as it lives; none when a test drives it directly.
        PrivateProfileReceivers* receivers = nullptr;
        // Where it takes public social profiles off the mesh, likewise.
        PublicControlReceivers* publicControls = nullptr;
    };

    explicit TransportSocialProfile(Ports ports);
    ~TransportSocialProfile();
    TransportSocialProfile(const TransportSocialProfile&) = delete;
    TransportSocialProfile& operator=(const TransportSocialProfile&) = delete;

    // StateError kProfileEndpointUnavailable when the service is closed or
    // an endpoint is attached. The detach callback empties the slot when it
    // still holds this endpoint (raising the revision) and then, in every
    // case, waits for the endpoint's close.
    std::function<QCoro::Task<void>()> attach(std::shared_ptr<SocialProfileEndpoint> endpoint);

    const std::shared_ptr<SocialProfileEndpoint>& endpoint() const { return m_endpoint; }
    std::int64_t endpointRevision() const { return m_revision; }
    // The attached endpoint's photo network, or none.
    std::shared_ptr<ProfilePhotoNetwork> photos() const;
    bool attached() const;
    bool publicPhotosEnabled() const;
    // The profile this device shows declares social profiles while an
    // endpoint is attached, whether or not it answers at this moment, and
    // carries its announcement and the age the announcement declares while
    // it is active.
    void describe(PeerProfile& profile) const;

    // --- links
    // The contact's private link, or none when any check fails. With an
    // expected session only that session is taken.
    std::optional<SocialProfileLink> privateLink(const std::string& contactId,
                                                 const SecureSession* expectedSession = nullptr);
    // The route the private link of the contact would take now.
    std::optional<SocialContactRoute> contactRoute(const std::string& contactId,
                                                   const SecureSession* expectedSession) const;
    // A stranger's public link from the router's table of known peers.
    std::optional<SocialProfileLink> publicLink(const std::string& deviceId);
    // The public link for a peer profile; with `incoming`, the frame it
    // answers must have been received for the current discovery identity.
    std::optional<SocialProfileLink> publicLinkFor(const PeerProfile& profile,
                                                   std::shared_ptr<const MeshPeer> incoming = nullptr);
    // The private link after reusing or opening the contact's mesh private
    // session, while the preparation's own check and `stillWanted` hold;
    // none otherwise. StateError "Profile endpoint retired" from a closed
    // or disabled endpoint.
    QCoro::Task<std::optional<SocialProfileLink>> preparePrivateLink(std::shared_ptr<SocialProfileEndpoint> endpoint,
                                                                     std::string contactId,
                                                                     std::function<bool()> stillWanted);
    // Announces the local profile again while the service is open and the
    // user may communicate.
    QCoro::Task<void> refresh();
    // False when the service is closed, the user may not communicate,
    // contacts are restricted, the user is not discoverable, or no enabled
    // endpoint is attached.
    bool publicAllowed() const;

    // --- received controls
    // A "profile" application frame from an approved contact.
    QCoro::Task<void> receivePrivate(PeerProfile sender, ValueMap map, PrivateDelivery delivery,
                                     PrivateProfileAudience audience);
    // A transient mesh frame that decoded as a public control: the frame's
    // bytes, read again with the public-photo hint.
    QCoro::Task<void> receivePublic(MeshPeer peer, Value frame);
    // The mesh receiver's decoder: the frame's bytes when they are a public
    // social-profile control, else none.
    static std::optional<Value> decodePublic(ByteView frame, bool publicPhotoHints);

    // At shutdown: closes the attached endpoint, waits for it and empties
    // the slot.
    QCoro::Task<void> close();

    // Internal state shared with the links' hooks.
    struct PrivateCapture;
    struct PublicCapture;

private:
    bool serviceClosed() const;
    std::shared_ptr<const MeshIdentity> currentDiscovery() const;
    std::optional<std::string> fingerprintOf(const std::string& contactId) const;
    void deliver(const SocialProfileLink& link, const ReceivedSocialProfileControl& control, ProfileAudience audience);
    bool privateCurrent(const PrivateCapture& capture) const;
    bool publicCurrent(const PublicCapture& capture) const;
    static QCoro::Task<void> detach(TransportSocialProfile* self, std::weak_ptr<bool> alive,
                                    std::shared_ptr<SocialProfileEndpoint> endpoint);
    static QCoro::Task<void> sendPrivate(std::shared_ptr<PrivateCapture> capture, SocialProfileControl control,
                                         std::function<bool()> stillWanted);
    static QCoro::Task<void> sendPublic(std::shared_ptr<PublicCapture> capture, SocialProfileControl control,
                                        std::function<bool()> stillWanted);
    static QCoro::Task<std::optional<SocialProfileLink>> prepared(TransportSocialProfile* self,
                                                                  std::weak_ptr<bool> alive, std::string contactId,
                                                                  std::function<bool()> check);

    Ports m_ports;
    PrivateProfileReceivers::Registration m_receiving;
    PublicControlReceivers::Registration m_publicReceiving;
    std::shared_ptr<SocialProfileEndpoint> m_endpoint;
    std::int64_t m_revision = 0;
    // Raised by every attach: the endpoint's part of a link's audience.
    std::uint64_t m_attachSerial = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace transport
}  // namespace ulvox
