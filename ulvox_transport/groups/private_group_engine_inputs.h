// The collaborators the private group engine is built with, all of them the
// transport service's own callbacks and objects, each under the name the
// engine uses for it. Every parcel handed to a send is the UTF-8 JSON text of
// a group packet; the transport puts its own "GROUP:" prefix in front where
// it sends text.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/media/live_video_signal.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/groups/group_talkie_binding.h"
#include "ulvox_transport/mesh/transmission_priority.h"

namespace ulvox {

class GroupStore;
class MeshIdentity;
class PrivateGroup;
class TimerFactory;

struct PrivateGroupEngineInputs {
    using Check = std::function<bool()>;
    using Group = std::shared_ptr<const PrivateGroup>;

    std::shared_ptr<const MeshIdentity> identity;
    // Always the profile as announced without the LAN media option.
    std::function<PeerProfile()> localProfile;
    // The id of that profile, read without building it; absent, the id is
    // taken from the profile.
    std::function<std::string()> localId;
    std::shared_ptr<GroupStore> store;
    std::function<std::vector<PeerProfile>()> reachableGroupContacts;
    // Whether one of those has the keys of the peer, asked without listing
    // them all; absent, the list is searched.
    std::function<bool(const PeerProfile& peer)> reachableGroupContact;
    // Whether the only way to that reachable contact is a sealed send over
    // the mesh, which floods and stores the parcel on its way by itself (no
    // session of the transport's own with the contact); absent, none is.
    std::function<bool(const PeerProfile& peer)> meshOnlyGroupContact;
    std::function<std::vector<PeerProfile>()> gatheringGroupPeers;
    // The same edges with their group and whether each is a fixed route:
    // live-video invitations cross gathering edges, never fixed ones.
    std::function<std::vector<GatheringGroupPeer>()> gatheringGroupEdges;
    std::function<QCoro::Task<void>(std::string groupId, PeerProfile member, Bytes parcel,
                                    TransmissionPriority priority, Check live, std::int64_t liveDeadlineMs)>
        sendFixedGroupFallback;
    std::function<QCoro::Task<void>(std::string groupId, PeerProfile member, Bytes parcel, std::int64_t expiresMs,
                                    TransmissionPriority priority, Check current, bool gathering, bool fixed)>
        sendLiveGroupParcel;
    std::function<QCoro::Task<void>(std::string groupId, PeerProfile member, Bytes parcel, std::int64_t expiresMs,
                                    TransmissionPriority priority, bool membership, Check current, bool noStore)>
        sendGatheringParcel;
    std::function<std::vector<PeerProfile>()> groupContacts;
    std::function<bool(const std::string& peerId)> blocked;
    std::function<bool(const PrivateGroup& group)> permitted;
    std::function<bool()> contactAccessRestricted;
    std::function<bool(const std::string& peerId)> isAuthorizedContact;
    std::function<std::int64_t(const std::string& peerId)> contactRevision;
    std::function<std::int64_t()> policyGeneration;
    std::function<void(std::exception_ptr error)> warn;
    std::function<void(Group group, std::shared_ptr<const ValueMap> entry)> onGroupMessage;
    std::function<QCoro::Task<void>(std::string peerId, Bytes packet, Check current)> sendTransient;
    std::function<void(std::string groupId, PeerProfile sender, ValueMap signal)> observeTalkieFloor;
    std::function<void(std::string groupId, PeerProfile sender, GroupLiveVideoInvitation invitation, Check current)>
        receiveGroupLiveVideoInvitation;
    std::function<QCoro::Task<void>(std::string groupId, PeerProfile member, Bytes packet, Check current)>
        sendGatheringVideoInvitation;
    std::function<QCoro::Task<void>(std::string peerId, Bytes parcel, TransmissionPriority priority)>
        sendGroupEnvelope;
    std::function<QCoro::Task<bool>(std::string peerId, Bytes parcel, TransmissionPriority priority, Check sent)>
        sendGroupTunnel;
    std::function<QCoro::Task<void>(std::string peerId, Bytes packet, std::int64_t protectedUntilMs, Check current)>
        sendReactionControl;
    std::function<QCoro::Task<void>(std::string peerId, Bytes packet, std::int64_t protectedUntilMs, Check current)>
        sendPollControl;
    std::function<void()> onChanged;
    std::function<ProtocolTime()> now;
    // Bounds each send of the delivery pumps; none: a send takes as long
    // as the transport does.
    TimerFactory* timers = nullptr;
};

}  // namespace ulvox
