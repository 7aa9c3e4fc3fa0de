// The social feature's photo links on the transport: a contact's link, built
// on the contact's private social-profile link (over the mesh private
// session, one direct mesh link only, or a direct session), and a stranger's
// public link, built on the stranger's public social-profile link over one
// direct mesh link. Received photo controls go to the attached endpoint's
// photo network with a link rebuilt for the frame; its scope records the
// social link's audience, so it finds the work of the link the exchange began
// on.
//
// Mesh frames of photo links live 90 seconds and go at media priority; every
// send re-checks its link and the caller's wish after sealing and fails with
// ProfilePhotoCancelled, sending nothing, once either no longer holds.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/social/profile_photo_link.h"
#include "ulvoxen_app/transport_service/core/transport_feature_registry.h"
#include "ulvoxen_app/transport_service/core/transport_private_ports.h"

namespace ulvox {

class SecureSession;
struct MeshDirectIngress;
struct MeshPeer;

namespace transport {

class TransportContactsPort;
class TransportLifePort;
class TransportMeshPort;
class TransportSocialProfile;

class TransportProfilePhotos {
public:
    static constexpr std::chrono::seconds kMeshLifetime{90};

    struct Ports {
        TransportLifePort& life;
        TransportContactsPort& contacts;
        TransportMeshPort& mesh;
        TransportSocialProfile& social;
        // Where the feature takes the "profilePhoto" maps contacts send, for
        // as long as it lives; none when a test drives it directly.
        PrivateFeatureReceivers* receivers = nullptr;
        // Where it takes public profile photos off the mesh, likewise.
        PublicControlReceivers* publicControls = nullptr;
    };

    explicit TransportProfilePhotos(Ports ports);
    ~TransportProfilePhotos();
    TransportProfilePhotos(const TransportProfilePhotos&) = delete;
    TransportProfilePhotos& operator=(const TransportProfilePhotos&) = delete;

    // The consented-contact link, or none. `incoming` is the direct ingress
    // of a received frame: the answer prefers its link and ends with it.
    std::optional<ProfilePhotoLink> contactLink(const std::string& contactId,
                                                const SecureSession* expectedSession = nullptr,
                                                std::shared_ptr<const MeshDirectIngress> incoming = nullptr);
    // A stranger's public link from the router's table of known peers.
    std::optional<ProfilePhotoLink> publicLink(const std::string& deviceId);
    std::optional<ProfilePhotoLink> publicLinkFor(const PeerProfile& profile,
                                                  std::shared_ptr<const MeshPeer> incoming = nullptr);
    // The link is a current public link this transport made.
    bool ownsPublicLink(const ProfilePhotoLink& link) const;

    // A "profilePhoto" frame from an approved contact.
    QCoro::Task<void> receivePrivate(PeerProfile sender, ValueMap map, PrivateDelivery delivery);
    // A transient mesh frame that decoded as a public photo control (its
    // bytes, read again here).
    QCoro::Task<void> receivePublic(MeshPeer peer, Value frame);
    // The mesh receiver's decoder: the frame's bytes when they are a public
    // photo control, else none.
    static std::optional<Value> decodePublic(ByteView frame);

    struct ContactCapture;
    struct PublicCapture;

private:
    void deliver(const ProfilePhotoLink& link, const ReceivedProfilePhotoControl& control) const;
    static QCoro::Task<void> sendContact(std::shared_ptr<ContactCapture> capture, ProfilePhotoControl control,
                                         std::function<bool()> stillWanted);
    static QCoro::Task<void> sendPublic(std::shared_ptr<PublicCapture> capture, ProfilePhotoControl control,
                                        std::function<bool()> stillWanted);

    Ports m_ports;
    PrivateFeatureReceivers::Registration m_receiving;
    PublicControlReceivers::Registration m_publicReceiving;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace transport
}  // namespace ulvox
