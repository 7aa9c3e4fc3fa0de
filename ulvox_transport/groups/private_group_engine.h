// PrivateGroupEngine: everything this device knows about private groups:
// the group records, the outgoing parcel queue and receipts, the counters of
// parcels already seen and the smaller tables beside them, persisted as
// keyed records in a GroupStore. The transport service builds it once with
// its collaborators, starts it, lists its groups and closes it at shutdown.
//
// The engine is a facade: its state and change chain, the restore of stored
// records and the housekeeping are companions of their own. Every mutation
// runs as one change of the single chain (see GroupEngineState).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_transport/groups/group_announcements.h"
#include "ulvox_transport/groups/group_delivery.h"
#include "ulvox_transport/groups/group_engine_core.h"
#include "ulvox_transport/groups/group_engine_state.h"
#include "ulvox_transport/groups/group_gathering_delegation.h"
#include "ulvox_transport/groups/group_gathering_recovery.h"
#include "ulvox_transport/groups/group_media_scopes.h"
#include "ulvox_transport/groups/group_membership.h"
#include "ulvox_transport/groups/group_mentions.h"
#include "ulvox_transport/groups/group_polls.h"
#include "ulvox_transport/groups/group_posting.h"
#include "ulvox_transport/groups/group_reactions.h"
#include "ulvox_transport/groups/group_receiver.h"
#include "ulvox_transport/groups/group_routes.h"
#include "ulvox_transport/groups/group_transient_controls.h"
#include "ulvox_transport/groups/private_group_engine_inputs.h"

namespace ulvox {

class PrivateGroupEngine {
public:
    using Check = std::function<bool()>;

    explicit PrivateGroupEngine(PrivateGroupEngineInputs inputs);
    ~PrivateGroupEngine();
    PrivateGroupEngine(const PrivateGroupEngine&) = delete;
    PrivateGroupEngine& operator=(const PrivateGroupEngine&) = delete;

    // Loads and restores every stored record, quarantining what fails, then
    // purges in a change and calls onChanged. May run again at any time; it
    // rebuilds the state from the store. A failure to load installs nothing.
    QCoro::Task<void> start();
    // Completes when every change queued before it has finished; every
    // change after it fails with "Group engine closed".
    QCoro::Task<void> close();
    bool closed() const { return m_state.closed(); }

    // The live records in insertion order.
    std::vector<GroupRecord> groups() const;
    const MeshOrderedMap<std::string, GroupRecord>& committedGroups() const { return m_state.committedGroups(); }
    const std::set<std::string>& quarantinedGroups() const { return m_state.quarantinedGroups; }
    bool hasQuarantinedData() const { return !m_state.quarantinedRecords.empty(); }
    // Why each quarantined group did not restore (the log's detail).
    const std::map<std::string, std::string>& quarantineReasons() const { return m_quarantineReasons; }

    // Erases every group's posts and the queued content in one change; the
    // erasure of all message history awaits it. StateError "Unavailable
    // group history retained" while quarantined data exists.
    QCoro::Task<void> clearHistory();

    // Membership: a new group with its invitees (a gathering group when
    // asked), the answer to an invitation, leaving (closing it for everybody
    // when this device owns it) and the local notification choices.
    QCoro::Task<GroupRecord> create(std::string name, std::vector<PeerProfile> members, bool gathering = false,
                                    Check current = {});
    QCoro::Task<void> decide(std::string groupId, bool accept);
    QCoro::Task<void> leave(std::string groupId);
    QCoro::Task<void> setNotificationSettings(std::string groupId, GroupNotificationSettings settings, Check allowed);

    // A post to every joined member; the message id.
    QCoro::Task<std::string> post(GroupPostRequest request);

    // A group packet from a peer (the text after "GROUP:") on its route.
    QCoro::Task<void> receive(PeerProfile sender, Bytes body, GroupReceiveRoute route = {});
    // Marks received posts read (all, or those named) and answers them.
    QCoro::Task<void> markRead(std::string groupId, Check canAdmit,
                               std::optional<std::vector<std::string>> messageIds = std::nullopt);

    // Delivery of the queue to the members reachable now.
    QCoro::Task<void> flush();
    QCoro::Task<void> resumeAfterSessionLoss(std::string peerId);
    GroupDelivery& delivery() { return m_delivery; }
    // The owner's membership step and the membership rules, for the
    // operations that change membership in other ways.
    GroupMembership& membership() { return m_membership; }

    // Polls, reactions and mentions of group posts.
    GroupPolls& polls() { return m_polls; }
    const GroupPolls& polls() const { return m_polls; }
    GroupReactions& reactions() { return m_reactions; }
    const GroupReactions& reactions() const { return m_reactions; }
    const GroupMentions& mentions() const { return m_mentions; }
    QCoro::Task<void> react(std::string groupId, std::string messageId, std::optional<PrivateReactionChoice> choice,
                            Check current, std::int64_t expectedEpoch);
    QCoro::Task<void> vote(std::string groupId, std::string messageId, Check current,
                           std::optional<std::int64_t> expectedEpoch, std::size_t option);
    QCoro::Task<void> closePoll(std::string groupId, std::string messageId, Check current,
                                std::optional<std::int64_t> expectedEpoch);

    // Transient controls: the group talkie floor and live-video invitations.
    QCoro::Task<void> sendTalkieFloor(std::string groupId, TalkieFloorSignal signal, Check current);
    QCoro::Task<void> sendLiveVideoInvitation(std::string groupId, GroupLiveVideoInvitation invitation, Check current,
                                              GroupTransientControls::Include include);
    std::optional<GroupTalkieBinding> captureTalkieBinding(const std::string& groupId) const;
    GroupTransientControls& transientControls() { return m_transient; }

    // Sends an own arrival check-in post again to the members whose
    // delivery failed.
    QCoro::Task<void> retryArrival(std::string groupId, std::string messageId, std::int64_t epoch);

    // One change of the chain, for the operations built on the engine.
    QCoro::Task<void> change(std::function<QCoro::Task<void>()> mutation, Check canAdmit = {});
    GroupEngineState& state() { return m_state; }
    const GroupEngineState& state() const { return m_state; }
    const PrivateGroupEngineInputs& inputs() const { return m_inputs; }

    // The purge of expired and undeliverable work; runs inside a change.
    void purge();

    // Group media: the scopes that admit each sealed, opened, relayed or
    // stopped media parcel, and the changes media makes to the posts.
    std::optional<GroupMediaSendScope> mediaSendScope(const GroupMediaHeader& header, const PeerProfile& peer,
                                                      bool highBandwidth);
    std::optional<GroupMediaScope> mediaScope(const GroupMediaParcel& parcel, const PeerProfile& peer,
                                              bool highBandwidth);
    std::optional<GroupMediaRelayScope> mediaRelayScope(const GroupMediaParcel& parcel, const PeerProfile& peer,
                                                        const PeerProfile& nextHop, bool inboundHighBandwidth,
                                                        bool outboundHighBandwidth);
    std::optional<GroupMediaRelayScope> mediaStopCarryScope(const GroupMediaParcel& parcel, const PeerProfile& peer);
    std::optional<GroupMediaSendScope> mediaStopScope(const GroupMediaHeader& header);
    QCoro::Task<bool> applyMediaReceipt(GroupMediaScope scope, Check allowed, GroupMediaParcel request);
    QCoro::Task<void> applyMediaStop(GroupMediaScope scope, Check allowed);
    QCoro::Task<void> cancelMediaRecipient(GroupMediaSendScope scope);
    void retireMediaBytes(const std::string& groupId, const std::string& postId);
    QCoro::Task<void> retireMediaForPeer(std::string peerId);
    QCoro::Task<void> retireProtectedDeliveries();
    GroupMediaScopes& mediaScopes() { return m_mediaScopes; }

    // Gatherings: group routes and admission, the pinned announcement,
    // recovery of members who missed an epoch, delegated admission.
    GroupRoutes& routes() { return m_routes; }
    const GroupRoutes& routes() const { return m_routes; }
    PrivateGroupAnnouncements& announcements() { return m_announcements; }
    const PrivateGroupAnnouncements& announcements() const { return m_announcements; }
    PrivateGroupGatheringRecovery& gatheringRecovery() { return m_recovery; }
    PrivateGroupGatheringDelegation& gatheringDelegation() { return m_delegation; }

private:
    QCoro::Task<void> load();

    PrivateGroupEngineInputs m_inputs;
    GroupEngineState m_state;
    std::map<std::string, std::string> m_quarantineReasons;
    GroupEngineCore m_core;
    GroupMembership m_membership;
    GroupPosting m_posting;
    GroupReceiver m_receiver;
    GroupMediaScopes m_mediaScopes;
    GroupPolls m_polls;
    GroupReactions m_reactions;
    GroupMentions m_mentions;
    GroupTransientControls m_transient;
    GroupRoutes m_routes;
    PrivateGroupAnnouncements m_announcements;
    PrivateGroupGatheringRecovery m_recovery;
    PrivateGroupGatheringDelegation m_delegation;
    // Last: its owned pumps end before anything they use.
    GroupDelivery m_delivery;
};

}  // namespace ulvox
