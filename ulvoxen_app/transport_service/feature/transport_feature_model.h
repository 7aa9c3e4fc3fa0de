// TransportFeatureModel: what every feature port of the transport service
// is built from. It binds the binding snapshot to the live transport
// state, answers the contact admissions the ports share (floor contact,
// local live media, monitor contact), and carries the one transient
// application path: a frame sealed for a contact from the current discovery
// identity and flooded by the router as a short-lived transient frame.
//
// Ports are plain records of values and callbacks; their incoming streams
// are views on the model's broadcasts (FeatureBroadcast), filtered to the
// port's binding and check. Shutdown closes the broadcasts, which ends
// every stream.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/transport_service/feature/feature_binding.h"
#include "ulvoxen_app/transport_service/feature/feature_records.h"

namespace ulvox {

class SecureSession;

namespace transport {

class TransportContactsPort;
struct TransportDependencies;
class TransportDirectSessions;
class TransportLifePort;
class TransportMeshPort;
class TransportMeshPrivateChannel;
class TransportSendRoutes;

class TransportFeatureModel {
public:
    using Check = std::function<bool()>;

    // What the model reads: collaborators, life, contacts, the mesh, the
    // direct sessions and the mesh private channel that seals. Each must
    // outlive the model.
    struct Ports {
        const TransportDependencies& dependencies;
        TransportLifePort& life;
        TransportContactsPort& contacts;
        TransportMeshPort& mesh;
        TransportDirectSessions& directSessions;
        TransportMeshPrivateChannel& meshPrivate;
        // Where the transient application path is registered.
        TransportSendRoutes& sendRoutes;
    };

    explicit TransportFeatureModel(Ports ports);
    ~TransportFeatureModel();
    TransportFeatureModel(const TransportFeatureModel&) = delete;
    TransportFeatureModel& operator=(const TransportFeatureModel&) = delete;

    // The live state every binding compares with; valid for the model's life
    // (afterwards every item reads as absent).
    std::shared_ptr<const FeatureBindingState> state() const { return m_state; }
    FeatureBinding bind(FeatureBindingItems items) const { return FeatureBinding(m_state, std::move(items)); }

    // Not closed, the user may communicate, the contact has conversation
    // consent, is permitted and is not blocked.
    bool floorContactAllowed(const std::string& contactId) const;
    // Live media is supported here, the transport has not begun to shut
    // down, floor contact holds, the community rules are accepted and, with
    // contacts restricted, the contact is verified and authorized.
    bool localLiveMediaContactAllowed(const std::string& contactId) const;
    // Floor contact holds, contacts are unrestricted and the verified
    // fingerprint recorded for the contact is its current one.
    bool monitorContactAllowed(const std::string& contactId) const;
    bool contactsRestricted() const;
    std::string localDeviceId() const;

    // The transient application path. Seals the frame for the contact from
    // the current discovery identity and hands it to the router's transient
    // flood. Before sealing and again before handing over it asks `current`,
    // floor contact (or `beaconConsent` when given: the beacon's own send,
    // written in the router's limited mode) and that the contact's
    // conversation revision is the one it found; when one fails it returns
    // without sending. The sealing's and the router's errors pass through.
    QCoro::Task<void> sendTransientApplication(std::string contactId, Bytes frame, Check current,
                                               Check beaconConsent = {});

    // An application frame (type 6) of the map {"type", "payload"}.
    static Bytes applicationFrame(const ValueMap& frame);

    // The feature broadcasts, ended by close().
    FeatureBroadcasts& broadcasts() { return m_broadcasts; }
    // Ends every stream; from now on every binding reads the state as gone.
    void close();
    bool isClosed() const { return m_closed; }

private:
    Ports m_ports;
    std::shared_ptr<FeatureBindingState> m_state;
    FeatureBroadcasts m_broadcasts;
    bool m_closed = false;
    // The transient route's registration, held opaque: the features that
    // include this header need not read the send routes' header.
    std::shared_ptr<void> m_transientRoute;
};

}  // namespace transport
}  // namespace ulvox
