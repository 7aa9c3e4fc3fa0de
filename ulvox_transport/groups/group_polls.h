// GroupPolls: polls carried by group posts. A poll belongs to the epoch in
// which it was posted; members vote with signed votes sealed to every other
// member as "pollVote" parcels, and the poll's author closes it with a
// "pollClose" parcel that carries the votes it holds, which become the
// final result everywhere. Here: the availability and authority checks,
// the view the screens show, voting and closing, the receive step of a
// poll control, and the rule that decides whether a queued control may go
// to a peer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/groups/group_poll.h"
#include "ulvox_transport/groups/group_engine_state.h"

namespace ulvox {

class GroupEngineCore;
struct GroupInbound;

struct GroupPollTarget {
    GroupEntry entry;
    GroupPoll poll;
};

// "ulvox/group/poll/parcel/v1:" then group id, epoch, packet id and target
// joined by ":".
std::string groupPollParcelContext(std::string_view groupId, std::int64_t epoch, std::string_view packetId,
                                   std::string_view target);

// Whether the question and the poll fit one post: an acceptable question of
// at most 2048 bytes whose sealed content stays within 8164 bytes.
bool groupPollFits(std::string_view question, const GroupPoll& poll);

// Engine open, group accepted, permitted and not quarantined, the local
// member joined.
bool groupPollGroupAllowed(const GroupEngineCore& core, const PrivateGroup& group);
// And every other joined member (at least one) announced polls and is not
// blocked.
bool groupPollsAvailable(const GroupEngineCore& core, const PrivateGroup& group);

// A live poll: a reaction target of this epoch whose text is a question and
// whose poll reads.
std::optional<GroupPollTarget> groupPollTarget(const GroupEngineCore& core, const PrivateGroup& group,
                                               const std::string& messageId);
// The valid votes the post holds, by member id in roster order.
std::vector<std::pair<std::string, GroupPollVote>> groupPollVotes(const PrivateGroup& group,
                                                                  const GroupPollTarget& target);

// A check that holds while the captured group, its members and the policy
// stand and polls may still be made (creating) or used. GroupAdmissionCancelled
// when it cannot be captured.
std::function<bool()> captureGroupPollAuthority(const GroupEngineCore& core, const std::string& groupId,
                                                std::function<bool()> current, bool creating,
                                                std::optional<std::int64_t> expectedEpoch);

// The poll-control step of the receive path, inside its change; the
// deadline of the packet's admission, or none when the control is ignored.
std::optional<std::int64_t> receiveGroupPollControl(GroupEngineCore& core, PrivateGroup& group,
                                                    const GroupInbound& packet, const std::function<bool()>& current);

// Whether a queued poll control may be given to the peer.
bool groupPollCarriage(const GroupEngineCore& core, const PrivateGroup& group, const ValueMap& body,
                       const std::string& peerId);

class GroupPolls {
public:
    using Check = std::function<bool()>;

    explicit GroupPolls(GroupEngineCore& core) : m_core(core) {}

    bool canCreatePoll(const std::string& groupId) const;
    // None unless a poll may be created now.
    std::optional<Check> capturePollCreation(const std::string& groupId) const;
    std::optional<GroupPollView> pollFor(const std::string& groupId, const std::string& messageId) const;

    // Toggles the local member's choice of the option (a single-choice poll
    // keeps one choice at most). StateError "Poll vote revision exhausted".
    QCoro::Task<void> vote(std::string groupId, std::string messageId, Check current,
                           std::optional<std::int64_t> expectedEpoch, std::size_t option);
    // The author's close with the votes held now.
    QCoro::Task<void> closePoll(std::string groupId, std::string messageId, Check current,
                                std::optional<std::int64_t> expectedEpoch);

private:
    QCoro::Task<void> changePoll(std::string groupId, std::string messageId, Check current,
                                 std::optional<std::int64_t> expectedEpoch, std::optional<std::size_t> option);

    GroupEngineCore& m_core;
};

}  // namespace ulvox
