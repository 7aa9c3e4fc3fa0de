// TransportApplicationDispatch: the transport service's companion that hands
// every authenticated private application map, whichever path brought it,
// to the feature that owns its "type", and every private feature payload
// ("GROUP:" text) to the group engine. It decides who may deliver, which
// rows need a session or a direct link, and what is dropped in silence.
#pragma once

#include <functional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/transport_service/core/transport_feature_registry.h"
#include "ulvoxen_app/transport_service/core/transport_private_ports.h"

namespace ulvox::transport {

struct TalkieFloorObservation;
class TransportContactsPort;
struct TransportDependencies;
class TransportFeatures;
class TransportMeshPort;

inline constexpr const char* kUnapprovedApplicationPeer = "Unapproved application peer";
inline constexpr const char* kGroupMediaUnavailable = "Group media unavailable on this link";
inline constexpr const char* kUnsupportedFeatureSender = "Unsupported or unconsented feature sender";
inline constexpr const char* kUnknownPrivateFeature = "Unknown private feature";
inline constexpr const char* kPrivateMessagingUnavailable = "Private messaging unavailable";

class TransportApplicationDispatch {
public:
    // What the dispatch reads of the transport: its collaborators (the logger),
    // the contacts, the private mesh sessions, and where heard talkie floor
    // signals go, and the registered features, whose types come first.
    // Each must outlive the companion.
    struct Ports {
        const TransportDependencies& dependencies;
        TransportContactsPort& contacts;
        TransportMeshPort& mesh;
        std::function<void(TalkieFloorObservation)> talkieFloorObserved;
        TransportFeatures& registered;
    };

    explicit TransportApplicationDispatch(Ports ports);
    ~TransportApplicationDispatch();
    TransportApplicationDispatch(const TransportApplicationDispatch&) = delete;
    TransportApplicationDispatch& operator=(const TransportApplicationDispatch&) = delete;

    // StateError "Unapproved application peer" for a peer that is not
    // permitted, blocked or without consent; the handlers' own failures.
    QCoro::Task<void> receiveApplicationData(std::string peer, ValueMap map, PrivateDelivery delivery = {});
    // StateError "Unsupported or unconsented feature sender", FormatError
    // "Unknown private feature" for text without the "GROUP:" prefix.
    QCoro::Task<void> receiveFeature(PeerProfile sender, Bytes bytes, std::function<bool()> reactionIngressCurrent = {},
                                     std::function<bool()> tunnelAdmission = {});

    // Hands the map to a feature, or notes that none is attached to take it.
    QCoro::Task<void> handOn(const PrivateFeatureReceiver& receiver, std::string feature, PeerProfile sender,
                             ValueMap map, PrivateDelivery delivery);
    // The same for the feature registered under the key.
    QCoro::Task<void> handOn(std::string key, std::string feature, PeerProfile sender, ValueMap map,
                             PrivateDelivery delivery);

    // The feature registration the dispatch reads first.
    TransportFeatures& registered() const { return m_ports.registered; }

    TransportFeatureHooks features;
    // The features that registered for a "type" of application map, and
    // those of them that answer whether they admitted it.
    PrivateFeatureReceivers receivers;
    PrivateFeatureAdmissions admissions;
    PrivateProfileReceivers profiles;
    // The features of prefixed payloads, by the prefix, and of binary
    // frames of their own, by the frame's name.
    FeaturePayloadReceivers payloads;
    PrivateFrameReceivers frames;
    // The mesh receive path's features that are no contact's private map:
    // the beacon radio, the features' exchange frames, public maps and
    // public controls, and public area voice.
    BeaconReceivers beacons;
    MeshExchangeReceivers exchanges;
    PublicApplicationReceivers publicMaps;
    PublicControlReceivers publicControls;
    AreaVoiceReceivers areaVoice;
    // What features capture of a contact's mesh session as a datagram of it
    // comes in.
    SessionScopeCaptures sessionScopes;

private:
    void debug(const std::string& text) const;

    Ports m_ports;
};

}  // namespace ulvox::transport
