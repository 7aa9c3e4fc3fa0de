// GroupReceiver: the inbound side of the group engine. receive takes one
// group packet that a peer handed over on any route, admits it, and inside
// one change checks it, applies it to the group (membership, a post, a
// receipt), answers a post with a receipt and queues what travels on to
// another member. markRead marks received posts read and answers them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_transport/groups/group_engine_state.h"

namespace ulvox {

class GroupEngineCore;
class GroupMembership;
struct GroupInbound;

inline constexpr std::size_t kMaxGroupPacketBytes = 16384;

// The packet arrived on a route bound to one group.
struct GatheringIngress {
    std::function<bool()> current;
    // A fixed-group route.
    bool fixed = false;
    std::string group;
};

struct GroupReceiveRoute {
    std::optional<GatheringIngress> gatheringIngress;
    // Set for the Bitchat private tunnel: whether the delivery may still be
    // admitted.
    std::function<bool()> tunnelAdmission;
    // Whether the session or mesh delivery that carried it is current.
    std::function<bool()> reactionIngressCurrent;
};

// Reads the packet's outer form: FormatError "Group packet too large" over
// 16384 bytes, "Invalid JSON" or "Invalid group packet" for anything but
// {"body": JSON text of a map, "signature": text}.
GroupInbound readGroupPacket(const PeerProfile& sender, ByteView bytes);

class GroupReceiver {
public:
    using Check = std::function<bool()>;

    GroupReceiver(GroupEngineCore& core, GroupMembership& membership) : m_core(core), m_membership(membership) {}

    QCoro::Task<void> receive(PeerProfile sender, Bytes bytes, GroupReceiveRoute route);

    // Where "talkieFloor" and "groupLiveVideo" packets go, outside any
    // change: the deliverer, the packet map with its hops, its body and
    // the gathering ingress's check for a live-video invitation.
    std::function<QCoro::Task<void>(PeerProfile deliverer, ValueMap packet, ValueMap body, Check ingress)>
        transientControls;
    // Where "gatheringAnnouncementProposal" packets go, inside the change:
    // the group being edited, the sender, the body and the ingress check.
    std::function<void(PrivateGroup& group, const PeerProfile& sender, const ValueMap& body, const Check& current)>
        announcementProposal;
    QCoro::Task<void> markRead(std::string groupId, Check canAdmit,
                               std::optional<std::vector<std::string>> messageIds = std::nullopt);

private:
    struct Outcome {
        GroupEntry stored;
        // The admission of a reaction or poll control, and the deadline its
        // step sets.
        Check admission;
        std::optional<std::int64_t> deadline;
        // A receipt moved an own post with an attachment forward.
        bool mediaPostReached = false;
    };

    void applyInChange(GroupInbound& packet, Outcome& outcome);
    void applyGroupFrame(GroupInbound& packet, PrivateGroup& group, Outcome& outcome);
    // False when the step ends without remembering the packet.
    bool receivePost(const GroupInbound& packet, PrivateGroup& group, Outcome& outcome);
    // True when it moved an own post that carries an attachment forward.
    bool receiveReceipt(const GroupInbound& packet, PrivateGroup& group);
    void learnFeatures(PrivateGroup& group, const GroupInbound& packet);

    GroupEngineCore& m_core;
    GroupMembership& m_membership;
};

}  // namespace ulvox
