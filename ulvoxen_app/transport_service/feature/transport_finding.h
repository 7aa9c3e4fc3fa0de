// TransportFinding: the finding feature's way to one contact and back. It
// builds the FindingContactPort through which everything finding sends to a
// contact goes (a latching currency check and a send that picks the path by
// method: a direct Bluetooth write for probes, a routed mesh frame for
// permissions and rings, a transient frame for the rest), holds the one
// receiver binding the finding runtime attaches, and hands every finding
// control a contact sends to it, with a port for the answer.
//
// It also answers what the finding runtime reads of a contact: the verified
// fingerprint while finding is allowed, the standing fingerprint stored
// permissions are keyed on, and the access revision a port compares.
#pragma once

#include <chrono>
#include <cstdint>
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
#include "ulvox_protocol/value.h"
#include "ulvox_transport/mesh/mesh_peer.h"
#include "ulvox_transport/mesh/mesh_router_options.h"
#include "ulvoxen_app/transport_service/core/transport_feature_registry.h"

namespace ulvox {

class BleFindingSignalLease;
class MeshIdentity;

namespace transport {

class NativeFindingBeacon;
class TransportSendRoutes;

inline constexpr const char* kFindingContactRetired = "Finding contact retired";
inline constexpr const char* kFindingRouteUnavailable = "Finding route unavailable";
inline constexpr const char* kFindingDirectSendRetired = "Finding direct send retired";
inline constexpr const char* kFindingOperationRetired = "Finding operation retired";
inline constexpr const char* kDirectFindingIngressUnavailable = "Direct finding ingress unavailable";
inline constexpr const char* kFindingReceiverUnavailable = "Finding receiver unavailable";
inline constexpr const char* kFindingReceiverRetired = "Finding receiver retired";
inline constexpr const char* kFindingReceiveRetired = "Finding receive retired before completion";
inline constexpr const char* kFindingReceiverOwned = "Finding receiver already owned or unavailable";
inline constexpr const char* kFindingDirectoryUnavailable = "Finding verified directory unavailable";

// What a port compares as a whole: the own device id, the contact's
// conversation revision, the local mesh identity's id, the contact-policy
// revision and the contact's verification revision.
struct FindingAccessRevision {
    std::string localDeviceId;
    std::uint64_t conversation = 0;
    std::string meshIdentityId;
    std::int64_t contactPolicy = 0;
    std::uint64_t verification = 0;

    bool operator==(const FindingAccessRevision&) const = default;
};

// Everything finding sends to one contact goes through one of these.
struct FindingContactPort {
    using Check = std::function<bool()>;

    std::string peerId;
    // The verified fingerprint at creation; empty when none was recorded,
    // and then the port is never allowed.
    std::string fingerprint;
    // Latches: false once, false for good.
    Check allowed;
    // StateError kFindingContactRetired, kFindingRouteUnavailable,
    // kFindingDirectSendRetired or kFindingOperationRetired;
    // MessageAdmissionCancelled for a beacon-recovery method, and for a
    // permission or ring while a beacon owns the radio.
    std::function<QCoro::Task<void>(FindingControl control, Check current)> send;
    // The direct ingress a received control came over, when it was opened
    // for one.
    std::optional<MeshDirectIngress> ingress;
    // Who made the port: the transport knows the ports it opened for an
    // ingress by this, whatever a holder does to the fields above.
    std::shared_ptr<const void> handle;
};

// The finding runtime's receiver of every admitted control.
using FindingReceiver = std::function<QCoro::Task<void>(FindingContactPort port, FindingControl control)>;

// The one receiver binding: counts receptions in flight so that closing it
// waits for them, and fails a reception that finished after it closed.
class FindingReceiverBinding {
public:
    explicit FindingReceiverBinding(FindingReceiver receiver);

    // StateError kFindingReceiverRetired when closed or the port is not
    // allowed; kFindingReceiveRetired when either turned so meanwhile. The
    // receiver's own errors pass through.
    QCoro::Task<void> receive(FindingContactPort port, FindingControl control);
    // Sets closed and waits for every reception in flight; later calls
    // answer the same operation.
    SharedResult<void> close();
    bool closed() const { return m_closed; }
    std::size_t inFlight() const { return m_inFlight.size(); }

private:
    QCoro::Task<void> drain();

    FindingReceiver m_receiver;
    std::vector<SharedResult<void>> m_inFlight;
    bool m_closed = false;
    std::optional<SharedResult<void>> m_closing;
};

class TransportFinding {
public:
    using Check = std::function<bool()>;

    // What finding reads of the transport, bound once by the service and
    // faked by tests. Every member is asked when needed.
    struct Ports {
        std::function<bool()> disposed;
        // Initialized, not disposed and not closed.
        std::function<bool()> open;
        std::function<bool(const std::string& contactId)> floorContactAllowed;
        std::function<bool(const std::string& contactId)> hasBeaconConsent;
        std::function<std::shared_ptr<NativeFindingBeacon>()> beacon;
        std::function<std::optional<std::string>(const std::string& contactId)> verifiedFingerprint;
        std::function<std::optional<std::string>(const std::string& contactId)> identityFingerprint;
        std::function<bool(const std::string& contactId)> blocked;
        std::function<bool()> contactsRestricted;
        std::function<bool(const std::string& contactId)> authorizedContact;
        std::function<FindingAccessRevision(const std::string& contactId)> accessRevision;
        // The contact's current public profile in discovery, and the current
        // mesh identity of discovery.
        std::function<std::optional<PeerProfile>(const std::string& contactId)> publicProfile;
        std::function<std::shared_ptr<const MeshIdentity>()> meshIdentity;
        // A sealed mesh application for the contact from the identity.
        std::function<QCoro::Task<Bytes>(std::string contactId, Bytes frame, std::shared_ptr<const MeshIdentity> from,
                                         Check consent)>
            seal;
        // The direct, routed and transient sends of the frames (and the
        // beacon's); none refuses with StateError "Transport service is not
        // initialized".
        TransportSendRoutes* sendRoutes = nullptr;
        std::function<bool(const MeshDirectIngress& ingress)> ownsIngress;
        // The Bluetooth mesh transport: whether one exists, whether it owns
        // the physical link of a mesh link id, and its finding signal lease.
        std::function<bool()> hasBluetooth;
        std::function<bool(const std::string& linkId)> ownsPhysicalLink;
        std::function<std::shared_ptr<BleFindingSignalLease>(MeshDirectIngress ingress, Check check)> captureSignal;
        // Where the feature takes the "finding" maps contacts send, for as
        // long as it lives; none when a test drives it directly.
        PrivateFeatureReceivers* receivers = nullptr;
    };

    static constexpr std::chrono::seconds kDirectLifetime{20};
    static constexpr std::chrono::seconds kRoutedLifetime{86400};

    explicit TransportFinding(Ports ports);
    ~TransportFinding();
    TransportFinding(const TransportFinding&) = delete;
    TransportFinding& operator=(const TransportFinding&) = delete;

    // A port without ingress whose holder always holds.
    FindingContactPort findingContactPort(const std::string& peerId);
    // Never fails: a port for a contact that is not admitted is never
    // allowed.
    FindingContactPort contactPort(const std::string& peerId, Check holderCheck,
                                   std::optional<MeshDirectIngress> ingress = std::nullopt);
    // Floor contact or beacon consent, and a verified fingerprint equal to
    // the contact's identity fingerprint.
    bool contactAllowed(const std::string& peerId) const;
    std::optional<std::string> findingFingerprint(const std::string& peerId) const;
    // StateError kFindingDirectoryUnavailable unless the transport is open.
    std::optional<std::string> findingStandingFingerprint(const std::string& peerId) const;
    FindingAccessRevision findingAccessRevision(const std::string& peerId) const;

    // StateError kFindingReceiverOwned when closed or already attached.
    std::function<QCoro::Task<void>()> attachFindingReceiver(FindingReceiver receiver);
    bool receiverAttached() const { return m_binding != nullptr; }
    // The dispatcher's entry for a "finding" frame from a contact, and the
    // beacon receive path's for a control it accepted.
    QCoro::Task<void> receiveFindingApplication(std::string peerId, Value payload,
                                                std::shared_ptr<const MeshDirectIngress> ingress);
    // Closes the binding, waits for its receptions and clears the slot.
    QCoro::Task<void> close();

    // The Bluetooth signal of the contact a port was opened for over its
    // ingress; none unless the port is one this transport made for it.
    std::shared_ptr<BleFindingSignalLease> captureFindingSignal(const FindingContactPort& port, Check authorized);
    // The ingress this transport opened the port with, if any.
    std::optional<MeshDirectIngress> portIngress(const FindingContactPort& port) const;
    // The port's ingress field is the one it was opened with.
    bool opensOwnIngress(const FindingContactPort& port) const;

    // The finding application frame of a control.
    static Bytes findingControlFrame(const FindingControl& control);
    static bool sameIngress(const MeshDirectIngress& a, const MeshDirectIngress& b);

    const Ports& ports() const { return m_ports; }
    // StateError "Transport service is not initialized" without routes.
    TransportSendRoutes& sendRoutes() const;

private:
    struct PortState;

    static QCoro::Task<void> sendGuarded(std::weak_ptr<bool> alive, TransportFinding* self,
                                         std::shared_ptr<PortState> state, FindingControl control, Check current);
    QCoro::Task<void> sendOnPort(std::shared_ptr<PortState> state, FindingControl control, Check current);
    bool ingressHolds(const MeshDirectIngress& ingress) const;

    Ports m_ports;
    std::shared_ptr<FindingReceiverBinding> m_binding;
    PrivateFeatureReceivers::Registration m_receiving;
    // Port handle to the ingress it was opened with; entries go with their
    // ports.
    std::vector<std::pair<std::weak_ptr<const void>, MeshDirectIngress>> m_portIngresses;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace transport
}  // namespace ulvox
