// GroupMediaScopes: the private group engine's say over group media. Every
// media parcel that this device seals, opens, relays or stops is first given
// a scope: the media check run against the live and the committed copy of
// the group (group, epoch, roster and keys, the post and its attachment, the
// author's per-member statuses, the access of everybody involved), and a
// snapshot of what it read. A scope's `current` runs the check again and
// compares what was captured, so the transfer asks it after every wait and
// gives up as soon as it answers false. Scopes hold no lock.
//
// The companion also owns the few changes that media makes to the group
// records (the author's "attachmentStatus", stop marks) and the retirement
// of media when a peer's access or a post's bytes are revoked.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/groups/group_attachment.h"
#include "ulvox_protocol/groups/group_media_parcel.h"
#include "ulvox_protocol/peer_profile.h"

namespace ulvox {

class GroupEngineCore;
class MeshIdentity;
class PrivateGroup;

// Attachments larger than this never travel as blocks over the mesh.
inline constexpr std::int64_t kGroupMediaMeshBlockLimit = 262'144;

enum class GroupMediaDirection { incoming, outgoing, forward, localStop };

// What the media check grants, read from the committed copy of the group.
struct GroupMediaAuthorization {
    GroupAttachment attachment;
    PeerProfile senderProfile;
    PeerProfile recipientProfile;
    std::string author;
    // The parcel travels from a member to the author.
    bool towardAuthor = false;
};

// Identifies the scopes companion that made a scope; never dereferenced.
struct GroupMediaScopeOwner {};

class GroupMediaSendScope {
public:
    const GroupMediaHeader& header() const { return m_header; }
    const GroupMediaAuthorization& authorization() const { return m_authorization; }
    const PeerProfile& senderProfile() const { return m_authorization.senderProfile; }
    const PeerProfile& recipientProfile() const { return m_authorization.recipientProfile; }
    const GroupAttachment& attachment() const { return m_authorization.attachment; }
    const std::string& author() const { return m_authorization.author; }
    bool towardAuthor() const { return m_authorization.towardAuthor; }
    bool isCurrent() const { return m_current(); }
    bool belongsTo(const std::shared_ptr<const GroupMediaScopeOwner>& owner) const { return m_owner == owner; }
    // The payload sealed under the header; StateError "Group media
    // transmission retired" when the scope is not current before or after.
    GroupMediaParcel seal(ByteView payload) const;

private:
    friend class GroupMediaScopes;
    GroupMediaSendScope(std::shared_ptr<const GroupMediaScopeOwner> owner, GroupMediaHeader header,
                        std::shared_ptr<const MeshIdentity> identity, GroupMediaAuthorization authorization,
                        std::function<bool()> current)
        : m_owner(std::move(owner)), m_header(std::move(header)), m_identity(std::move(identity)),
          m_authorization(std::move(authorization)), m_current(std::move(current)) {}

    std::shared_ptr<const GroupMediaScopeOwner> m_owner;
    GroupMediaHeader m_header;
    std::shared_ptr<const MeshIdentity> m_identity;
    GroupMediaAuthorization m_authorization;
    std::function<bool()> m_current;
};

class GroupMediaScope {
public:
    const GroupMediaParcel& parcel() const { return m_parcel; }
    const GroupMediaAuthorization& authorization() const { return m_authorization; }
    const PeerProfile& senderProfile() const { return m_authorization.senderProfile; }
    const PeerProfile& recipientProfile() const { return m_authorization.recipientProfile; }
    const GroupAttachment& attachment() const { return m_authorization.attachment; }
    const std::string& author() const { return m_authorization.author; }
    bool towardAuthor() const { return m_authorization.towardAuthor; }
    bool isCurrent() const { return m_current(); }
    const std::function<bool()>& current() const { return m_current; }
    bool belongsTo(const std::shared_ptr<const GroupMediaScopeOwner>& owner) const { return m_owner == owner; }
    // The plaintext, the scope's `current` asked between the steps.
    Bytes open() const;

private:
    friend class GroupMediaScopes;
    GroupMediaScope(std::shared_ptr<const GroupMediaScopeOwner> owner, GroupMediaParcel parcel,
                    std::shared_ptr<const MeshIdentity> identity, GroupMediaAuthorization authorization,
                    std::function<bool()> current)
        : m_owner(std::move(owner)), m_parcel(std::move(parcel)), m_identity(std::move(identity)),
          m_authorization(std::move(authorization)), m_current(std::move(current)) {}

    std::shared_ptr<const GroupMediaScopeOwner> m_owner;
    GroupMediaParcel m_parcel;
    std::shared_ptr<const MeshIdentity> m_identity;
    GroupMediaAuthorization m_authorization;
    std::function<bool()> m_current;
};

class GroupMediaRelayScope {
public:
    const GroupMediaParcel& parcel() const { return m_parcel; }
    const PeerProfile& senderProfile() const { return m_senderProfile; }
    const GroupAttachment& attachment() const { return m_attachment; }
    bool isCurrent() const { return m_current(); }
    // The parcel's bytes, unchanged, once its signature holds: FormatError
    // "Invalid group media signature"; StateError "Group media relay
    // retired" when the scope is not current before or after.
    Bytes authenticatedBytes() const;

private:
    friend class GroupMediaScopes;
    GroupMediaRelayScope(GroupMediaParcel parcel, PeerProfile senderProfile, GroupAttachment attachment,
                         std::function<bool()> current)
        : m_parcel(std::move(parcel)), m_senderProfile(std::move(senderProfile)),
          m_attachment(std::move(attachment)), m_current(std::move(current)) {}

    GroupMediaParcel m_parcel;
    PeerProfile m_senderProfile;
    GroupAttachment m_attachment;
    std::function<bool()> m_current;
};

class GroupMediaScopes {
public:
    using Check = std::function<bool()>;

    explicit GroupMediaScopes(GroupEngineCore& core);
    ~GroupMediaScopes();
    GroupMediaScopes(const GroupMediaScopes&) = delete;
    GroupMediaScopes& operator=(const GroupMediaScopes&) = delete;

    // Sealing the header's parcel to the peer; version 1 and a known kind only.
    std::optional<GroupMediaSendScope> mediaSendScope(const GroupMediaHeader& header, const PeerProfile& peer,
                                                      bool highBandwidth);
    // Opening a parcel that came from the peer.
    std::optional<GroupMediaScope> mediaScope(const GroupMediaParcel& parcel, const PeerProfile& peer,
                                              bool highBandwidth);
    // Forwarding a parcel from the peer to the next hop; high-bandwidth
    // only when both links are.
    std::optional<GroupMediaRelayScope> mediaRelayScope(const GroupMediaParcel& parcel, const PeerProfile& peer,
                                                        const PeerProfile& nextHop, bool inboundHighBandwidth,
                                                        bool outboundHighBandwidth);
    // Carrying a stop without a known next hop.
    std::optional<GroupMediaRelayScope> mediaStopCarryScope(const GroupMediaParcel& parcel, const PeerProfile& peer);
    // A stop this device makes for its own transfer to or from the recipient.
    std::optional<GroupMediaSendScope> mediaStopScope(const GroupMediaHeader& header);

    // An acknowledgement from a member applied to the author's post: true
    // when its "attachmentStatus" changed. FormatError "Unbound group byte
    // receipt" or "Invalid saved group media request"; GroupAdmissionCancelled.
    QCoro::Task<bool> applyMediaReceipt(GroupMediaScope scope, Check allowed, GroupMediaParcel request);
    // A stop from a member: its "pending" becomes "failed". FormatError
    // "Unbound group media stop" or "Invalid group media stop".
    QCoro::Task<void> applyMediaStop(GroupMediaScope scope, Check allowed);
    // This device's own stop of its transfer to one recipient. FormatError
    // "Invalid local group file stop".
    QCoro::Task<void> cancelMediaRecipient(GroupMediaSendScope scope);
    // Ends every byte-bearing scope of the post.
    void retireMediaBytes(const std::string& groupId, const std::string& postId);
    // Retires all group media exchanged with the peer; one at a time per
    // peer, and every scope involving the peer ends before this returns.
    SharedResult<void> retireMediaForPeer(const std::string& peerId);
    // Purges protected deliveries while contact access is restricted.
    QCoro::Task<void> retireProtectedDeliveries();
    // Refuses new retirements and waits for the running ones.
    QCoro::Task<void> close();

    // Calls the watcher whenever a member's receipt has moved an own post
    // that carries an attachment forward (after the change committed); the
    // call returned detaches it, also after the engine is gone.
    std::function<void()> watchPostReached(std::function<void()> watcher);
    void postReached() const;

    const std::set<std::string>& retiredMediaPeers() const { return m_retiredPeers; }
    std::int64_t mediaPeerGeneration(const std::string& peerId) const;
    std::int64_t mediaAttachmentGeneration(const std::string& groupId, const std::string& postId) const;

private:
    struct Snapshot;

    std::optional<GroupMediaAuthorization> mediaState(const GroupMediaHeader& header, const PeerProfile& peer,
                                                      GroupMediaDirection direction, bool highBandwidth,
                                                      const std::optional<PeerProfile>& nextHop,
                                                      const PeerProfile& localProfile,
                                                      std::shared_ptr<const ValueMap>* entry = nullptr) const;
    std::optional<std::pair<Check, GroupMediaAuthorization>> snapshot(const GroupMediaHeader& header,
                                                                      const PeerProfile& peer,
                                                                      GroupMediaDirection direction,
                                                                      bool highBandwidth,
                                                                      std::optional<PeerProfile> nextHop);
    bool stillCurrent(const Snapshot& captured) const;
    QCoro::Task<void> retire(std::string peerId);

    GroupEngineCore& m_core;
    std::shared_ptr<const GroupMediaScopeOwner> m_owner = std::make_shared<const GroupMediaScopeOwner>();
    std::set<std::string> m_retiredPeers;
    std::map<std::string, SharedResult<void>> m_retirementWork;
    std::map<std::string, std::int64_t> m_peerGenerations;
    std::map<std::string, std::int64_t> m_attachmentGenerations;
    TaskOwner m_tasks;
    using Watchers = std::map<std::uint64_t, std::function<void()>>;
    std::shared_ptr<Watchers> m_reachedWatchers = std::make_shared<Watchers>();
    std::uint64_t m_nextWatcher = 0;
};

}  // namespace ulvox
