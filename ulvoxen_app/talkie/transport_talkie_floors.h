// TransportTalkieFloors: the walkie-talkie's floor ports, one per scope (the
// public area, a private group, one contact). A port shows the floor signals
// observed in its scope, sends the device's own claims and releases, tells
// whose signals count there, and says how many speakers the floor of that
// scope tracks. The voice itself travels elsewhere.
//
// The public port signs a release with the discovery identity of its claim,
// even when discovery rotated in between: a listener must be able to match
// the two. A port is built afresh at every call and keeps no retired flag;
// `allows` answers from live state.
//
// It takes part in the transport through the feature registration, which
// owns it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/voice/talkie_floor_signal.h"
#include "ulvoxen_app/transport_service/core_ports/talkie_floor_observation.h"
#include "ulvoxen_app/transport_service/feature/feature_stream.h"

namespace ulvox {

class MeshIdentity;

namespace transport {

class TransportFeatureModel;

struct TalkieFloorPort {
    using Check = std::function<bool()>;
    static constexpr std::int64_t kPublicObservationBound = 256;
    static constexpr std::int64_t kGroupObservationBound = 16;
    static constexpr std::int64_t kPrivateObservationBound = 1;
    static constexpr std::int64_t kObservationLimit = 512;

    FeatureStream<TalkieFloorObservation> observations;
    // Completes without sending when the scope's path does not admit it.
    std::function<QCoro::Task<void>(TalkieFloorSignal signal, Check current)> send;
    std::function<bool(const std::string& authorId)> allows;
    std::int64_t observationBound = 0;
    std::int64_t observationLimit = kObservationLimit;
};

class TransportTalkieFloors {
public:
    using Check = std::function<bool()>;

    // What the floors read of the transport: the feature model (private
    // path, local device id, the floor broadcast) and the rest as
    // callbacks, bound once over the transport service
    // (talkie_floors_transport_binding.h).
    struct Ports {
        TransportFeatureModel& model;
        std::function<bool()> closed;
        std::function<bool(const std::string& id)> blocked;
        std::function<bool(const std::string& id)> muted;
        // The public area: area voice permitted, may be published, and the
        // author id behind an alias.
        std::function<bool()> areaVoicePermitted;
        std::function<bool()> canPublishAreaVoice;
        std::function<std::string(const std::string& alias)> areaAuthorId;
        // The current discovery identity's id, the identity discovery still
        // holds for an id, and the public profile announced.
        std::function<std::optional<std::string>()> discoveryId;
        std::function<std::shared_ptr<const MeshIdentity>(const std::string& id)> discoveryIdentity;
        std::function<PeerProfile()> publicProfile;
        // The router's flood of a floor signal; it asks `current` before
        // signing and again before flooding.
        std::function<QCoro::Task<void>(TalkieFloorSignal signal, std::function<bool()> current, PeerProfile profile,
                                        std::shared_ptr<const MeshIdentity> identity)>
            floodFloor;
        // Groups: loaded, the group's joined members when the engine knows
        // it as accepted (none otherwise), its records quarantined, the group
        // permitted, and the engine's floor send to the members.
        std::function<bool()> groupsReady;
        std::function<std::optional<std::vector<std::string>>(const std::string& groupId)> acceptedMembers;
        std::function<bool(const std::string& groupId)> quarantined;
        std::function<bool(const std::string& groupId)> groupPermitted;
        std::function<QCoro::Task<void>(std::string groupId, TalkieFloorSignal signal, Check current)> sendGroupFloor;
    };

    explicit TransportTalkieFloors(Ports ports);
    ~TransportTalkieFloors();
    TransportTalkieFloors(const TransportTalkieFloors&) = delete;
    TransportTalkieFloors& operator=(const TransportTalkieFloors&) = delete;

    TalkieFloorPort publicTalkieFloor();
    TalkieFloorPort groupTalkieFloor(const std::string& groupId);
    TalkieFloorPort privateTalkieFloor(const std::string& contactId);

    // Publishes an observation on every open port of its scope; nothing
    // once closed.
    void observe(const TalkieFloorObservation& observation) const { m_observations.publish(observation); }
    // Ends every port's stream.
    void close() const { m_observations.close(); }

    static Bytes floorFrame(const TalkieFloorSignal& signal);

private:
    FeatureStream<TalkieFloorObservation> scoped(std::string scope) const;
    bool publicAllows(const std::string& author) const;
    bool groupAllows(const std::string& groupId, const std::string& author) const;

    Ports m_ports;
    FeatureBroadcast<TalkieFloorObservation> m_observations;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace transport
}  // namespace ulvox
