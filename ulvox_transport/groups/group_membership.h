// GroupMembership: who belongs to a group. The owner's device creates the
// group with its invitees, applies each decision by signing the manifest of
// the next epoch and telling every member; an invitee decides; a member
// leaves and the owner closes; a member's device takes a new manifest only
// when it keeps the rules of the one before. Everything changes in the
// engine's chain; what is sent goes through the group queue.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/groups/group_gathering.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_transport/groups/group_engine_state.h"

namespace ulvox {

class GroupEngineCore;
struct GroupInbound;

struct GroupMembershipOptions {
    // A member who gets the grant another way and no membership parcel.
    std::optional<std::string> directGrantTo;
    std::optional<GroupGathering> gathering;
    std::optional<std::vector<std::string>> roster;
};

class GroupMembership {
public:
    using Check = std::function<bool()>;

    explicit GroupMembership(GroupEngineCore& core) : m_core(core) {}

    QCoro::Task<GroupRecord> create(std::string name, std::vector<PeerProfile> members, bool gathering = false,
                                    Check current = {});
    QCoro::Task<void> decide(std::string groupId, bool accept);
    QCoro::Task<void> leave(std::string groupId);
    QCoro::Task<void> setNotificationSettings(std::string groupId, GroupNotificationSettings settings, Check allowed);

    // The owner's step inside a change: signs the next manifest with the
    // members given and tells every old and new member.
    void membership(PrivateGroup& group, std::vector<PeerProfile> members, const GroupMembershipOptions& options);
    // The rules a member's device applies to its owner's new manifest.
    static void checkMembershipUpdate(const PrivateGroup& local, const PrivateGroup& next,
                                      const PeerProfile& localProfile);

    // Inbound kinds, inside the receive change. The group is null only for
    // an invitation to a group this device does not hold.
    void receiveInvite(const GroupInbound& packet, PrivateGroup* group);
    void receiveDecision(const GroupInbound& packet, PrivateGroup& group);
    void receiveMembership(const GroupInbound& packet, PrivateGroup& group);
    void receiveClose(const GroupInbound& packet, PrivateGroup& group);

private:
    // The group closed for this device: not accepted, declined, no route
    // keys, media recipients retired and its queue dropped.
    void closeLocally(PrivateGroup& group);
    void rememberSeen(const std::string& key);

    GroupEngineCore& m_core;
};

}  // namespace ulvox
