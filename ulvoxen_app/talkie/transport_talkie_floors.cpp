/*
 * Hands out floor ports for three scopes: the public area, one group and one contact. Each port
 * joins a filtered view of one shared observation stream, a test of which authors may hold the
 * floor, and a send with its own route: flooding, the group hook or a transient message to the
 * contact. Ports may outlive the object, so their lambdas test a weak reference to its alive flag
 * before touching this.
 */
#include "ulvoxen_app/talkie/transport_talkie_floors.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/mesh_identity.h"
#include "ulvoxen_app/transport_service/feature/transport_feature_model.h"

namespace ulvox::transport {

namespace {

// A missing hook reads as false. An absent permission hook therefore denies, while an absent
// blocked or muted hook blocks nobody.
bool floorHolds(const std::function<bool()>& check) { return check && check(); }

bool floorHolds(const std::function<bool(const std::string&)>& check, const std::string& id) {
    return check && check(id);
}

// The speaking identity of the public port: set by a claim, read and then
// emptied by the release that follows it.
struct SpeakingIdentity {
    std::optional<std::string> id;
    std::optional<PeerProfile> profile;
};

}  // namespace

TransportTalkieFloors::TransportTalkieFloors(Ports ports) : m_ports(std::move(ports)) {}

TransportTalkieFloors::~TransportTalkieFloors() {
    *m_alive = false;
    m_observations.close();
}

Bytes TransportTalkieFloors::floorFrame(const TalkieFloorSignal& signal) {
    return TransportFeatureModel::applicationFrame(
        ValueMap{{Value("type"), Value(TalkieFloorSignal::kKind)}, {Value("payload"), Value(signal.toJson())}});
}

// Scopes are compared as whole strings, so a view of "group:g1" sees neither "group:g10" nor
// "private:g1".
FeatureStream<TalkieFloorObservation> TransportTalkieFloors::scoped(std::string scope) const {
    return m_observations.view<TalkieFloorObservation>(
        [scope = std::move(scope)](const TalkieFloorObservation& observation) -> std::optional<TalkieFloorObservation> {
            if (observation.scope != scope) return std::nullopt;
            return observation;
        });
}

bool TransportTalkieFloors::publicAllows(const std::string& author) const {
    if (!floorHolds(m_ports.areaVoicePermitted)) return false;
    // The author is resolved to another id if a hook is given. Blocking is tested on the resolved
    // id, muting on both, so a mute recorded under either one silences the author.
    const std::string resolved = m_ports.areaAuthorId ? m_ports.areaAuthorId(author) : author;
    if (floorHolds(m_ports.blocked, resolved)) return false;
    return !floorHolds(m_ports.muted, author) && !floorHolds(m_ports.muted, resolved);
}

TalkieFloorPort TransportTalkieFloors::publicTalkieFloor() {
    TalkieFloorPort port;
    port.observations = scoped("public");
    port.observationBound = TalkieFloorPort::kPublicObservationBound;
    const std::weak_ptr<bool> alive = m_alive;
    port.allows = [this, alive](const std::string& author) { return !alive.expired() && publicAllows(author); };
    const std::string device = m_ports.model.localDeviceId();
    // Shared by all copies of this port, so a release sent through one copy finds the claim made
    // through another.
    auto speaking = std::make_shared<SpeakingIdentity>();
    port.send = [this, alive, device, speaking](TalkieFloorSignal signal, Check current) -> QCoro::Task<void> {
        if (alive.expired()) co_return;
        const bool claim = signal.state();
        if (claim) {
            // Only a claim reads the current identity; the release reuses it. If the discovery id
            // changes from A to B while someone speaks, the release still goes out as A and
            // matches its claim.
            speaking->id = m_ports.discoveryId ? m_ports.discoveryId() : std::nullopt;
            speaking->profile =
                m_ports.publicProfile ? std::optional<PeerProfile>(m_ports.publicProfile()) : std::nullopt;
        }
        std::shared_ptr<const MeshIdentity> identity;
        // Looked up again for each signal, since discovery may have dropped the id since the
        // claim.
        if (speaking->id && m_ports.discoveryIdentity) identity = m_ports.discoveryIdentity(*speaking->id);
        std::optional<PeerProfile> profile = speaking->profile;
        // Emptied after the local copies are taken, so this release can still be sent while a
        // second one finds no identity and ends quietly.
        if (!claim) *speaking = SpeakingIdentity{};
        // A release without its claim, or a claim's identity discovery no
        // longer holds: nothing can be signed that listeners would match.
        if (!identity || !profile || !m_ports.floodFloor) co_return;
        std::function<bool()> check = [this, alive, device, claim, current = std::move(current)] {
            if (alive.expired() || !floorHolds(current) || !floorHolds(m_ports.areaVoicePermitted)) return false;
            if (m_ports.model.localDeviceId() != device) return false;
            // A release does not need the right to publish, so a speaker who loses it in mid-claim
            // can still give the floor back. Area voice must be permitted in both cases.
            return !claim || floorHolds(m_ports.canPublishAreaVoice);
        };
        auto flooding =
            m_ports.floodFloor(std::move(signal), std::move(check), std::move(*profile), std::move(identity));
        co_await flooding;
    };
    return port;
}

bool TransportTalkieFloors::groupAllows(const std::string& groupId, const std::string& author) const {
    if (floorHolds(m_ports.closed) || !floorHolds(m_ports.groupsReady) || !m_ports.acceptedMembers) return false;
    // No member list at all refuses everyone, as does an empty one, since the author must be found
    // in it.
    const std::optional<std::vector<std::string>> members = m_ports.acceptedMembers(groupId);
    if (!members || floorHolds(m_ports.quarantined, groupId) || !floorHolds(m_ports.groupPermitted, groupId)) {
        return false;
    }
    if (std::find(members->begin(), members->end(), author) == members->end()) return false;
    return !floorHolds(m_ports.blocked, author) && !floorHolds(m_ports.muted, author);
}

TalkieFloorPort TransportTalkieFloors::groupTalkieFloor(const std::string& groupId) {
    TalkieFloorPort port;
    port.observations = scoped("group:" + groupId);
    port.observationBound = TalkieFloorPort::kGroupObservationBound;
    const std::weak_ptr<bool> alive = m_alive;
    port.allows = [this, alive, groupId](const std::string& author) {
        return !alive.expired() && groupAllows(groupId, author);
    };
    // Without the group hook the send ends quietly, as it does once the object is gone.
    port.send = [this, alive, groupId](TalkieFloorSignal signal, Check current) -> QCoro::Task<void> {
        if (alive.expired() || !m_ports.sendGroupFloor) co_return;
        auto sending = m_ports.sendGroupFloor(groupId, std::move(signal), std::move(current));
        co_await sending;
    };
    return port;
}

TalkieFloorPort TransportTalkieFloors::privateTalkieFloor(const std::string& contactId) {
    TalkieFloorPort port;
    port.observations = scoped("private:" + contactId);
    port.observationBound = TalkieFloorPort::kPrivateObservationBound;
    const std::weak_ptr<bool> alive = m_alive;
    port.allows = [this, alive, contactId](const std::string& author) {
        // Only the contact counts as an author here: in the port for "bob", "alice" is refused
        // before any other rule is asked.
        return !alive.expired() && author == contactId && m_ports.model.floorContactAllowed(contactId) &&
               !floorHolds(m_ports.muted, contactId);
    };
    // The alive test comes before the model is used; after the wait nothing of this object is
    // touched, so it is not repeated.
    port.send = [this, alive, contactId](TalkieFloorSignal signal, Check current) -> QCoro::Task<void> {
        if (alive.expired()) co_return;
        auto sending = m_ports.model.sendTransientApplication(contactId, floorFrame(signal), std::move(current));
        co_await sending;
    };
    return port;
}

}  // namespace ulvox::transport
