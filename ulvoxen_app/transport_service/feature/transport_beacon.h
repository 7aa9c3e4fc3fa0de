// TransportBeacon: the transport's side of beacon mode. While a native
// finding beacon owns the radio, every mesh frame for this device goes
// through receiveBeaconMesh, which answers only the beacon's configured
// contacts: a loss notice for a Noise datagram, and the finding controls a
// beacon takes. It also builds the direct Bluetooth path between a beacon and
// its owner's phone for the exit exchange, the exit acknowledgement that
// leaves only once the beacon released the radio, the beacon's SOS to a
// contact, and the lease under which a public SOS may be copied into the
// Bitchat room (that one does not depend on beacon mode).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/finding/finding_control.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_transport/mesh/mesh_peer.h"
#include "ulvox_transport/mesh/mesh_router_options.h"
#include "ulvoxen_app/transport_service/core/transport_feature_registry.h"

namespace ulvox {

struct AreaPost;
class BeaconMode;
class MeshIdentity;
struct Message;

namespace transport {

class NativeFindingBeacon;
class TransportFinding;
struct FindingContactPort;

// A direct Bluetooth path to the contact of a port, for the exit exchange.
struct FindingBeaconPath {
    using Check = std::function<bool()>;
    Check current;
    // Whether a port built for a received control came over this very path.
    std::function<bool(const FindingContactPort& port)> acceptsIngress;
    // Sends beaconExitRequest, beaconExitChallenge or beaconExitConfirm;
    // MessageAdmissionCancelled for anything else or once stale.
    std::function<QCoro::Task<void>(FindingControl control, Check current)> send;
};

// An accepted exit's acknowledgement, sealed while the beacon radio was
// current and delivered once after it was released.
struct FindingBeaconExitAck {
    std::function<bool()> current;
    std::function<QCoro::Task<void>()> deliver;
};

// Whether a public SOS may still be copied into the Bitchat room.
struct BitchatSosCopyLease {
    std::function<void()> release;
    std::function<bool()> current;
};

class TransportBeacon {
public:
    using Check = std::function<bool()>;
    using Lookup = std::function<std::optional<PeerProfile>(const std::string& id)>;

    struct Ports {
        // The native beacon held, whether a beacon-transition close runs,
        // the beacon mode registered with the login, owner eligibility, and
        // the transport's shutdown and closed marks.
        std::function<std::shared_ptr<NativeFindingBeacon>()> beacon;
        std::function<bool()> transitionPending;
        std::function<const BeaconMode*()> beaconMode;
        std::function<bool()> ownerEligible;
        std::function<bool()> shuttingDown;
        std::function<bool()> closed;
        // Contacts: permitted (beacon contacts only, in beacon mode),
        // recognition allowed by discovery, in-person authorized.
        std::function<bool(const std::string& contactId)> contactPermitted;
        std::function<bool(const std::string& contactId)> allowsRecognition;
        std::function<bool(const std::string& contactId)> authorizedContact;
        // The receive path: the sender's recognized profile, the Noise
        // recovery claim, the known contacts and the opening of a signed
        // sealed frame addressed to this device.
        std::function<std::optional<PeerProfile>(const MeshPeer& peer)> recognizedProfile;
        std::function<bool(const std::string& contactId, const std::string& session)> claimRecovery;
        std::function<std::vector<PeerProfile>()> knownContacts;
        std::function<std::pair<Bytes, PeerProfile>(ByteView frame, const std::string& senderId, Lookup lookup)>
            openSealed;
        // The direct links of the router to a peer, the Bluetooth transport
        // running, the router's direct egress over a link (with a guarded
        // writer) and whether it still owns one.
        std::function<std::set<std::string>(const std::string& peer)> directLinkIds;
        std::function<bool()> bluetoothRunning;
        std::function<std::optional<MeshDirectEgress>(const std::string& peer, const std::string& linkId)>
            directEgress;
        std::function<bool(const MeshDirectEgress& egress)> ownsEgress;
        // The SOS: the local device id, protocol time and the application
        // frame of an envelope text.
        std::function<std::string()> localDeviceId;
        std::function<ProtocolTime()> now;
        std::function<Bytes(const std::string& envelope)> encodeApplication;
        // The Bitchat copy: the bound Bitchat runtime, who may communicate,
        // restriction and discoverability, the area author id behind an
        // alias, blocked, hidden and muted ids, and one observer of the
        // hidden content, the muted authors and the blocked ids (answers its
        // removal).
        std::function<std::shared_ptr<const void>()> bitchatRuntime;
        std::function<bool()> canCommunicate;
        std::function<bool()> contactsRestricted;
        std::function<bool()> discoverable;
        std::function<std::string(const std::string& alias)> areaAuthorId;
        std::function<bool(const std::string& id)> blocked;
        std::function<bool(const std::string& contentId)> hidden;
        std::function<bool(const std::string& id)> muted;
        std::function<std::function<void()>(std::function<void()> changed)> observePolicies;
        // Where the beacon takes every mesh delivery while its radio is
        // current, for as long as it lives; none when a test drives it
        // directly.
        BeaconReceivers* receivers = nullptr;
    };

    static constexpr std::chrono::seconds kDirectLifetime{20};

    TransportBeacon(TransportFinding& finding, Ports ports);
    ~TransportBeacon();
    TransportBeacon(const TransportBeacon&) = delete;
    TransportBeacon& operator=(const TransportBeacon&) = delete;

    bool beaconRadioCurrent() const;
    // A beacon mode is registered and does not allow ordinary use.
    bool beaconFencesOrdinary() const;
    bool hasBeaconConsent(const std::string& contactId) const;

    // Every refusal is MessageAdmissionCancelled; the opening's own errors
    // pass through.
    QCoro::Task<void> receiveBeaconMesh(MeshPeer peer, Bytes bytes);

    std::optional<MeshDirectEgress> findingBeaconEgress(const PeerProfile& profile,
                                                        const std::optional<MeshDirectIngress>& ingress) const;
    std::optional<FindingBeaconPath> findingBeaconPath(const FindingContactPort& port,
                                                       const std::optional<FindingContactPort>& incoming);
    // MessageAdmissionCancelled unless the beacon radio is current and the
    // port's own ingress leads back over a Bluetooth egress.
    QCoro::Task<FindingBeaconExitAck> prepareFindingBeaconExitAck(FindingContactPort port, FindingControl control,
                                                                  Check check, ProtocolTime deadline);
    // MessageAdmissionCancelled for every refusal.
    QCoro::Task<void> sendBeaconSos(Message message, SharedResult<void> cancelled, Check current,
                                    ProtocolTime expiresAt, std::string fingerprint);
    std::optional<BitchatSosCopyLease> borrowBitchatSosCopy(const std::shared_ptr<const void>& runtime,
                                                            const AreaPost& post);

    // The checks of an SOS message before anything is sealed.
    static bool beaconSosMessage(const Message& message, const std::string& localDeviceId);

private:
    struct PathState;
    static QCoro::Task<void> sendOnPath(std::shared_ptr<PathState> path, FindingControl control, Check current);

    TransportFinding& m_finding;
    Ports m_ports;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    BeaconReceivers::Registration m_receiving;
};

}  // namespace transport
}  // namespace ulvox
