// TransportGroupEntries: the transport service's entries for private groups
// and group media. Screens and services reach the group engine only through
// them: each first checks that groups may be used at all (the user may
// communicate and the groups were loaded) and, for posts, the contact-access
// rules. The group media transfer attaches itself here, receives what
// contacts send it, and walks the member links: one per reachable group
// contact, over its fast lane, else its direct session with a committed
// channel, else the mesh. A link is a record made fresh on every walk; it
// goes stale when its admission, its path or the identity it was sealed
// under changes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/groups/group_posting.h"
#include "ulvox_transport/groups/media/group_media_link.h"
#include "ulvox_transport/mesh/mesh_router_options.h"
#include "ulvoxen_app/transport_service/core/transport_feature_registry.h"

namespace ulvox {

class MeshIdentity;
class PrivateGroup;
class PrivateGroupEngine;
class SecureSession;

// Whether the mesh router's transit queue still holds a frame it was
// handed: a probe whose frame it holds is not handed to the router again.
class MeshTransitHolding {
public:
    virtual ~MeshTransitHolding() = default;
    virtual bool holds(const MeshFrameKey& frame) const = 0;
};

namespace transport {

struct PrivateDelivery;
class TransportSendRoutes;

inline constexpr const char* kMeetingPointRestricted = "Meeting point unavailable with restricted contacts";
inline constexpr const char* kGroupMediaAttachedOrClosed = "Group media already attached or transport closed";

// What the transport needs of the group media transfer: it hands the
// transfer every parcel a contact sends with the link it came over, flushes
// it with the connection maintenance and closes it at disposal.
class GroupMediaEndpoint {
public:
    virtual ~GroupMediaEndpoint() = default;
    virtual QCoro::Task<void> receive(GroupMediaLink link, Bytes parcel) = 0;
    virtual QCoro::Task<void> flush() = 0;
    virtual QCoro::Task<void> close() = 0;
};

// Ends a contact's group media while its file access is revoked.
using GroupMediaRevokeHook = std::function<QCoro::Task<void>(std::string contactId)>;

// One carrying path to a contact as the transport finds it now: a fast lane
// or a direct session's committed channel. `live` holds while the same path
// is still registered and connected; `send` writes an application frame,
// asking `current` again before it writes.
struct GroupMediaPath {
    std::function<bool()> live;
    std::function<QCoro::Task<void>(Bytes frame, bool receipted, TransmissionPriority priority,
                                    std::function<bool()> current)>
        send;
};

class TransportGroupEntries {
public:
    using Check = std::function<bool()>;

    // What the entries read of the transport, bound once by the service.
    struct Ports {
        std::function<bool()> closed;
        std::function<bool()> canCommunicate;
        // The groups-ready and unreadable-records cells.
        std::function<bool()> groupsReady;
        std::function<bool()> groupsQuarantined;
        std::function<bool()> contactsRestricted;
        // None before the service's initialisation.
        std::function<std::shared_ptr<PrivateGroupEngine>()> engine;
        // Publishes the engine's groups and its unreadable-records flag,
        // then marks the groups ready.
        std::function<void()> publishGroups;
        // Retires the gathering parcels a leave made obsolete and prunes the
        // gathering resumes.
        std::function<void()> retireGatheringWork;
        std::function<std::string()> localDeviceId;
        std::function<PeerProfile()> localProfile;
        // The known contacts with the group capability, conversation consent
        // and not blocked, in the discovery identity's order.
        std::function<std::vector<PeerProfile>()> groupContacts;
        std::function<std::vector<PeerProfile>()> knownContacts;
        std::function<bool(const std::string& contactId)> authorizedContact;
        std::function<bool(const std::string& contactId)> groupMediaCapable;
        std::function<bool(const std::string& contactId)> consented;
        std::function<bool(const std::string& contactId)> blocked;
        std::function<bool(const std::string& contactId)> contactPermitted;
        // The contact's identity fingerprint as the transport knows it.
        std::function<std::optional<std::string>(const std::string& contactId)> fingerprint;
        std::function<std::uint64_t(const std::string& contactId)> conversationRevision;
        std::function<bool(const std::string& contactId)> revokingFileAccess;
        // The contact's fast lane and direct path, when usable now.
        std::function<std::optional<GroupMediaPath>(const std::string& contactId)> fastPath;
        std::function<std::optional<GroupMediaPath>(const std::string& contactId)> directPath;
        // The direct path of the registered direct session that carried a
        // message; none when no registered endpoint holds that session.
        std::function<std::optional<GroupMediaPath>(const SecureSession* session)> directPathOf;
        // The mesh: the contact's current public profile, whether the router
        // has a route to a router id, the discovery identity's current mesh
        // identity, the contact's direct Bluetooth session as an opaque
        // token (none without one), the sealing of an application frame for
        // the contact, and the send routes a sealed parcel is routed over
        // (none: a mesh link sends nothing, as if its admission ended).
        std::function<std::optional<PeerProfile>(const std::string& contactId)> publicProfile;
        std::function<bool(const std::string& routerId)> hasRoute;
        std::function<std::shared_ptr<const MeshIdentity>()> discoveryAlias;
        std::function<std::shared_ptr<const void>(const std::string& contactId)> bluetoothSession;
        std::function<QCoro::Task<Bytes>(std::string contactId, Bytes frame,
                                         std::shared_ptr<const MeshIdentity> identity)>
            seal;
        TransportSendRoutes* sendRoutes = nullptr;
        // The router's transit queue (none: every probe is handed to the
        // router again).
        std::shared_ptr<const MeshTransitHolding> meshQueue;
        std::function<void(const std::string& text)> warn;
        // Where the entries take the "groupMedia" maps contacts send, for as
        // long as they live; none when a test drives them directly.
        PrivateFeatureAdmissions* admissions = nullptr;
    };

    explicit TransportGroupEntries(Ports ports);
    ~TransportGroupEntries();
    TransportGroupEntries(const TransportGroupEntries&) = delete;
    TransportGroupEntries& operator=(const TransportGroupEntries&) = delete;

    // --- the group entries
    // StateError "Groups unavailable" unless the user may communicate and
    // the groups are ready.
    void requireGroups() const;
    QCoro::Task<std::shared_ptr<const PrivateGroup>> createGroup(std::string name, std::vector<PeerProfile> members);
    // The engine's post without an attachment. StateError "Meeting point
    // unavailable with restricted contacts" for a meeting point, or a
    // location that is not an SOS, while contacts are restricted.
    QCoro::Task<std::string> postGroup(GroupPostRequest request);
    QCoro::Task<void> readGroup(std::string groupId, Check check);
    QCoro::Task<void> decideGroup(std::string groupId, bool accept);
    QCoro::Task<void> leaveGroup(std::string groupId);
    // Reloads the engine unless the groups are ready with every record
    // readable; every caller while one runs shares it.
    SharedResult<void> recoverGroups();
    bool groupPermitted(const std::string& groupId) const;
    // Any group while contacts are open; while restricted, no group with an
    // open gathering, any other only when its roster holds just the local
    // profile and authorized known contacts.
    bool groupPermitted(const PrivateGroup& group) const;
    std::vector<PeerProfile> groupContacts() const;
    std::string localGroupMemberId() const;

    // --- group media
    // StateError "Group media already attached or transport closed". The
    // detach callback drops both while this transfer is still attached.
    std::function<void()> attachGroupMedia(std::shared_ptr<GroupMediaEndpoint> transfer, GroupMediaRevokeHook revoke);
    bool groupMediaAttached() const { return static_cast<bool>(m_media); }
    // One link per group contact with the group-media capability that a
    // path reaches now: its fast lane, else its direct session, else the
    // mesh.
    std::vector<GroupMediaLink> groupMediaLinks() const;
    GroupMediaLink fastGroupMediaLink(const PeerProfile& profile, GroupMediaPath lane) const;
    GroupMediaLink directGroupMediaLink(const PeerProfile& profile, GroupMediaPath direct) const;
    std::optional<GroupMediaLink> meshGroupMediaLink(const PeerProfile& profile) const;
    bool groupMediaPermitted(const PeerProfile& profile, std::uint64_t conversationRevision) const;
    // A "groupMedia" application map from a contact: handed with the link
    // it came over to the attached transfer. False when no transfer is
    // attached, no link carries it or its payload is not bytes.
    QCoro::Task<bool> receiveGroupMedia(PeerProfile sender, Value payload, PrivateDelivery delivery);
    // The attached revoke hook for the contact; nothing without one.
    QCoro::Task<void> revokeGroupMedia(std::string contactId);
    // The maintenance flush of the attached transfer.
    QCoro::Task<void> flushGroupMedia();
    // Detaches and closes the attached transfer, at disposal.
    QCoro::Task<void> closeGroupMedia();

    // The group media frame: an application frame {"type": "groupMedia",
    // "payload": parcel}.
    static Bytes groupMediaFrame(const Bytes& parcel);

private:
    struct Attached {
        std::shared_ptr<GroupMediaEndpoint> transfer;
        GroupMediaRevokeHook revoke;
    };

    // A probe as the router carries it: to a recipient, from an identity.
    struct MeshProbe {
        std::string recipient;
        std::string identity;
        std::string parcel;
        auto operator<=>(const MeshProbe&) const = default;
    };

    std::shared_ptr<PrivateGroupEngine> requireEngine() const;
    bool meshHolds(const MeshProbe& probe) const;
    void heldByMesh(MeshProbe probe, const MeshFrameKey& frame) const;
    QCoro::Task<void> recover();
    GroupMediaLink pathLink(const PeerProfile& profile, GroupMediaPath path) const;

    Ports m_ports;
    PrivateFeatureAdmissions::Registration m_receiving;
    std::shared_ptr<Attached> m_media;
    // The frame each probe last went out in over the mesh, while the
    // router may still hold it; pruned to the frames it holds once there
    // are more entries than its transit queue has places.
    mutable std::map<MeshProbe, MeshFrameKey> m_meshProbes;
    SingleFlight<void> m_recovery;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace transport
}  // namespace ulvox
