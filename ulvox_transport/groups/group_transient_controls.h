// GroupTransientControls: group signals that matter for a few seconds (a
// member claims or releases the group's talkie floor, or invites the group
// to a live video it hosts on the local network). They never enter the
// queue or the store: each is made once per addressed member, signed by its
// author, sealed to that member and pushed to every group member who is a
// neighbour; neighbours pass it on within a hop limit until it reaches its
// addressee. A receiver drops repeats, limits what each neighbour may push,
// and checks the group and every person involved again after each wait.
//
// Beside them: the group's talkie binding for live video, and the admission
// check the receive path takes for reactions and poll controls.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/media/live_video_signal.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/value.h"
#include "ulvox_protocol/voice/talkie_floor_signal.h"
#include "ulvox_transport/groups/group_talkie_binding.h"

namespace ulvox {

class GroupEngineCore;
class PrivateGroup;

// "ulvox/group/" + ("live-video-invitation" or "talkie") + "/v1:" + group
// id + ":" + epoch + ":" + control id.
std::string groupTransientContext(bool liveVideo, std::string_view groupId, std::int64_t epoch,
                                  std::string_view controlId);

// The admission of a received reaction or poll control: holds while the
// committed group of the body's epoch, its author, target and deliverer
// stand; false from the start when the body does not fit the group.
std::function<bool()> captureGroupControlAdmission(const GroupEngineCore& core, const PeerProfile& sender,
                                                   const ValueMap& body);

class GroupTransientControls {
public:
    using Check = std::function<bool()>;
    using Include = std::function<bool(const std::string& memberId)>;

    static constexpr std::int64_t kLifetimeMs = 20'000;
    static constexpr std::int64_t kHopLimit = 15;
    static constexpr std::size_t kMaxSeen = 512;
    static constexpr std::size_t kMaxNeighbours = 512;
    static constexpr std::size_t kMaxNeighbourTimes = 120;
    static constexpr std::int64_t kNeighbourWindowMs = 60'000;
    static constexpr std::size_t kMaxIdLength = 128;

    explicit GroupTransientControls(GroupEngineCore& core);
    ~GroupTransientControls();
    GroupTransientControls(const GroupTransientControls&) = delete;
    GroupTransientControls& operator=(const GroupTransientControls&) = delete;

    // Sends the claim or release to every other joined member; nothing when
    // the group is not usable. The seal's errors pass through; a neighbour
    // send that fails goes to warn.
    QCoro::Task<void> sendTalkieFloor(std::string groupId, TalkieFloorSignal signal, Check current);
    // Sends the invitation to every other joined member that include
    // accepts, over direct neighbours and gathering edges.
    QCoro::Task<void> sendLiveVideoInvitation(std::string groupId, GroupLiveVideoInvitation invitation, Check current,
                                              Include include);
    // A received "talkieFloor" or "groupLiveVideo" packet: {"body",
    // "signature", "hops"} with its decoded body. Anything that fails a test
    // is dropped silently; errors of opening and reading the payload
    // addressed here pass through.
    QCoro::Task<void> receive(PeerProfile deliverer, ValueMap packet, ValueMap body, Check ingress);

    std::optional<GroupTalkieBinding> captureTalkieBinding(const std::string& groupId) const;

    // For tests: the remembered control ids and neighbours of a kind.
    std::size_t seenCount(bool liveVideo) const { return ledger(liveVideo).seen.size(); }

private:
    struct Ledger {
        std::map<std::string, std::int64_t> seen;
        std::map<std::string, std::deque<std::int64_t>> neighbours;
    };
    using Producer = std::function<Bytes()>;

    Ledger& ledger(bool liveVideo) { return liveVideo ? m_liveVideo : m_talkie; }
    const Ledger& ledger(bool liveVideo) const { return liveVideo ? m_liveVideo : m_talkie; }
    QCoro::Task<void> sendControl(std::string groupId, bool liveVideo, Producer payload, Check current,
                                  Include include);
    QCoro::Task<void> fanOut(std::shared_ptr<const PrivateGroup> group, Bytes bytes, Check current, bool liveVideo,
                             std::optional<std::string> except);
    bool usable(const PrivateGroup& group) const;

    GroupEngineCore& m_core;
    Ledger m_talkie;
    Ledger m_liveVideo;
    // Checks handed out (bindings, sends under way) answer false once the
    // engine is gone.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace ulvox
