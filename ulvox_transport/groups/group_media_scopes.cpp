/*
 * Decides whether a group media parcel may be sealed, opened, relayed or stopped, and hands out a
 * scope when it may. The scope makers pass through snapshot(), which runs mediaState() and keeps
 * what it read; the resulting Check replays this through stillCurrent(), so a change of policy,
 * contact, membership, post or generation ends the scope. The apply and cancel coroutines repeat
 * the Check before a step that depends on it and write only inside a state change. Retirement
 * bumps a generation counter first, which ends older scopes at once, and for a peer then rewrites
 * posts and the queue. Watchers stand apart from this and only relay postReached().
 */
#include "ulvox_transport/groups/group_media_scopes.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/groups/group_media_ack.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/groups/group_engine_core.h"
#include "ulvox_transport/groups/group_parcels.h"

namespace ulvox {

namespace {

bool isOneOf(std::string_view kind, std::initializer_list<std::string_view> kinds) {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// Both conditions are needed: an id can be found by member() and still lack a roster entry.
// Callers rely on the non-null half, since they dereference member(id) without a test once
// joinedMember() has said yes.
bool rosterMember(const PrivateGroup& group, const std::string& id) {
    return group.member(id) != nullptr && group.hasRosterEntry(id);
}

bool joinedMember(const PrivateGroup& group, const std::string& id) {
    return rosterMember(group, id) && groupListHas(group.joined, id);
}

// Returns the shared entry itself, so the result stays readable even if the group later holds a
// different entry for that post. Entries whose id is not text are skipped, the first match wins,
// and null means that there is no such post.
GroupEntryMap findPost(const PrivateGroup& group, const std::string& postId) {
    for (const auto& entry : group.messages) {
        if (const auto* id = entry->get("id").text(); id != nullptr && *id == postId) return entry;
    }
    return nullptr;
}

// Guards both the media check and retirement: an attachment of any version but 1 gets no scope,
// and retirement leaves its post unmarked.
bool knownAttachment(const ValueMap& entry) {
    const auto* attachment = entry.get("attachment").map();
    return attachment != nullptr && attachment->get("version") == Value(1);
}

// Empty for a missing status map as well as for a missing or non-text status, so callers treat a
// member the author never listed like one without a status. Comparing the result with
// optional("pending") is therefore false for both.
std::optional<std::string> statusOf(const ValueMap& entry, const std::string& member) {
    const auto* statuses = entry.get("attachmentStatus").map();
    if (statuses == nullptr) return std::nullopt;
    const auto* status = statuses->get(member).text();
    return status == nullptr ? std::nullopt : std::optional<std::string>(*status);
}

// Turns a parse failure into an empty result, because the attachment comes from stored post data
// and a malformed one has to mean "no scope" rather than an exception out of a Check.
std::optional<GroupAttachment> readAttachment(const ValueMap& entry) {
    try {
        return GroupAttachment::fromJson(entry.get("attachment").asMap());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Two attachments count as equal when these texts match, which compares the parsed fields and
// ignores anything in the stored map that GroupAttachment does not carry over.
std::string attachmentText(const GroupAttachment& attachment) { return toJsonText(Value(attachment.toJson())); }

// The one key format for m_attachmentGenerations. Snapshots store the finished key, so a change
// here must reach retireMediaBytes() and the captured scopes alike.
std::string bytesKey(const std::string& groupId, const std::string& postId) { return groupId + "|" + postId; }

// Selects the scopes that retireMediaBytes() ends. Blocks and completes depend on the post's
// bytes, and so does a query when the attachment has a talkieOpus value; a stop, an ack or an
// inventory outlives the bytes. Forwarding is excluded because a relay passes on the parcel it
// received and not the bytes held here.
bool byteBearing(const GroupMediaHeader& header, GroupMediaDirection direction, const GroupAttachment& attachment) {
    if (direction == GroupMediaDirection::forward) return false;
    const std::string& kind = header.fields().kind;
    return kind == "block" || kind == "complete" || (kind == "query" && attachment.talkieOpus().has_value());
}

// A stop or query payload: a CBOR array that is not empty and begins with 1.
bool isControlPayload(ByteView plaintext) {
    try {
        const Value decoded = CanonicalCbor::decode(plaintext);
        const auto* list = decoded.list();
        return list != nullptr && !list->empty() && (*list)[0] == Value(std::int64_t{1});
    } catch (const FormatError&) {
        return false;
    }
}

}  // namespace

// Both profiles come from the authorization and are not looked up again, so the parcel is sealed
// with exactly the keys that the check approved. The second look at the scope discards a finished
// parcel if the permission ended meanwhile.
GroupMediaParcel GroupMediaSendScope::seal(ByteView payload) const {
    if (!isCurrent()) throw StateError("Group media transmission retired");
    const auto& f = m_header.fields();
    GroupMediaParcel parcel = GroupMediaParcel::seal(
        senderProfile(), recipientProfile(), *m_identity,
        GroupMediaSealFields{f.groupId, f.epoch, f.postId, f.kind, f.acknowledged, f.route, f.routeRevision},
        payload);
    if (!isCurrent()) throw StateError("Group media transmission retired");
    return parcel;
}

// Only mediaScope() makes this type, and its incoming direction requires the header's recipient to
// be this device. The recipient profile passed here is therefore the local one, matching
// m_identity.
Bytes GroupMediaScope::open() const { return m_parcel.open(senderProfile(), m_current, *m_identity, recipientProfile()); }

// A relay scope holds no identity, so it can verify the sender's signature but has nothing to open
// the payload with. The result is a copy that does not depend on the scope's lifetime.
Bytes GroupMediaRelayScope::authenticatedBytes() const {
    if (!isCurrent()) throw StateError("Group media relay retired");
    if (!m_parcel.authenticate(m_senderProfile)) throw FormatError("Invalid group media signature");
    if (!isCurrent()) throw StateError("Group media relay retired");
    return Bytes(m_parcel.bytes().begin(), m_parcel.bytes().end());
}

// Everything stillCurrent() needs to ask the same question again and compare the answers. It sits
// behind a shared pointer inside the Check, so copies of a scope share one capture.
struct GroupMediaScopes::Snapshot {
    GroupMediaHeader header;
    GroupMediaDirection direction;
    bool highBandwidth;
    PeerProfile peer;
    std::optional<PeerProfile> nextHop;
    PeerProfile local;
    GroupMediaAuthorization authorization;
    // The committed post the authorization was read from: while the group
    // still holds this very entry, its attachment is the one captured.
    GroupEntryMap entry;
    // One number for the whole engine: when it moves, all scopes captured earlier end, whichever
    // group or peer they concern.
    std::int64_t policyGeneration;
    std::string bytesKey;
    std::int64_t bytesGeneration;
    bool byteBearing;
    // Contact revision and media generation of everybody involved.
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> people;
};

GroupMediaScopes::GroupMediaScopes(GroupEngineCore& core) : m_core(core), m_tasks("Group engine closed") {}

GroupMediaScopes::~GroupMediaScopes() = default;

// A peer that was never retired counts as 0. The first retirement stores 1, so a scope captured at
// 0 fails its comparison while one captured afterwards starts from 1.
std::int64_t GroupMediaScopes::mediaPeerGeneration(const std::string& peerId) const {
    const auto found = m_peerGenerations.find(peerId);
    return found == m_peerGenerations.end() ? 0 : found->second;
}

std::int64_t GroupMediaScopes::mediaAttachmentGeneration(const std::string& groupId, const std::string& postId) const {
    const auto found = m_attachmentGenerations.find(bytesKey(groupId, postId));
    return found == m_attachmentGenerations.end() ? 0 : found->second;
}

// The full media check, without side effects: a result means allowed, empty means refused, and no
// reason is given. The live and the committed group must both pass, so an uncommitted change can
// take permission away but cannot grant it. The order matters, because later steps dereference
// members that earlier steps have proved to exist.
std::optional<GroupMediaAuthorization> GroupMediaScopes::mediaState(const GroupMediaHeader& header,
                                                                    const PeerProfile& peer,
                                                                    GroupMediaDirection direction, bool highBandwidth,
                                                                    const std::optional<PeerProfile>& nextHop,
                                                                    const PeerProfile& localProfile,
                                                                    GroupEntryMap* entry) const {
    const auto& f = header.fields();
    const GroupEngineState& state = m_core.state;
    if (state.closed() || state.quarantinedGroups.contains(f.groupId)) return std::nullopt;
    const std::string& local = localProfile.id;
    // The device must hold the role that the direction claims: recipient of an incoming parcel,
    // sender of an outgoing one or a local stop, and neither when forwarding. The peer is only the
    // neighbour on the link and may differ from both sender and recipient.
    switch (direction) {
        case GroupMediaDirection::incoming:
            if (f.recipient != local) return std::nullopt;
            break;
        case GroupMediaDirection::outgoing:
        case GroupMediaDirection::localStop:
            if (f.sender != local) return std::nullopt;
            break;
        case GroupMediaDirection::forward:
            if (f.recipient == local || f.sender == local) return std::nullopt;
            // Only a stop may be carried before a next hop is known; mediaStopCarryScope() relies
            // on this.
            if (!nextHop && f.kind != "stop") return std::nullopt;
            // A next hop equal to the peer would send the parcel straight back where it came from.
            if (nextHop && nextHop->id == peer.id) return std::nullopt;
            break;
    }
    if (peer.id == local || (nextHop && nextHop->id == local)) return std::nullopt;
    std::vector<std::string> involved = {peer.id, f.sender, f.recipient};
    if (nextHop) involved.push_back(nextHop->id);
    // One blocked or retiring participant is enough to refuse, including a sender or recipient
    // that this device reaches only through others.
    for (const auto& id : involved) {
        if (m_core.blocked(id) || m_retiredPeers.contains(id)) return std::nullopt;
    }
    // Reachability is asked only where this device is about to transmit. Incoming parcels and
    // local stops do without it, so a stop can still be authorized for a recipient that cannot be
    // reached now.
    if (direction == GroupMediaDirection::outgoing || direction == GroupMediaDirection::forward) {
        // Only the contact with the peer's id can have its keys: the one
        // contact is asked, not the whole list of reachable contacts built.
        if (!m_core.reachableContact(peer) || (nextHop && !m_core.reachableContact(*nextHop))) return std::nullopt;
    }

    const GroupRecord* liveRecord = state.tables.groups.find(f.groupId);
    const GroupRecord* committedRecord = state.committedGroups().find(f.groupId);
    if (liveRecord == nullptr || committedRecord == nullptr) return std::nullopt;
    const PrivateGroup& live = **liveRecord;
    const PrivateGroup& committed = **committedRecord;
    // Outside a change the live record is the committed object itself: one
    // look answers for both, and nothing of it needs comparing with itself.
    const bool oneRecord = *liveRecord == *committedRecord;
    const std::array<const PrivateGroup*, 2> both = {&live, &committed};
    const std::span<const PrivateGroup* const> copies(both.data(), oneRecord ? 1 : 2);
    for (const PrivateGroup* copy : copies) {
        if (!copy->accepted || copy->declined || copy->epoch() != f.epoch || !m_core.permitted(*copy)) {
            return std::nullopt;
        }
    }
    // Equal epochs alone do not prove that both copies describe the same membership, so the
    // manifest and its signature have to match too.
    if (!oneRecord && (live.manifest() != committed.manifest() || live.signature() != committed.signature())) {
        return std::nullopt;
    }

    // The local and peer profiles handed in must carry the same keys as the group's own member
    // records; a matching id with other keys is refused. This loop also proves that the sender and
    // recipient exist in each copy, which the dereferences after it depend on.
    for (const PrivateGroup* copy : copies) {
        for (const std::string* id : {&local, &f.sender, &f.recipient, &peer.id}) {
            if (!joinedMember(*copy, *id)) return std::nullopt;
        }
        if (!PrivateGroup::sameKeys(*copy->member(local), localProfile)) return std::nullopt;
        if (!PrivateGroup::sameKeys(*copy->member(peer.id), peer)) return std::nullopt;
        if (nextHop && (!joinedMember(*copy, nextHop->id) || !PrivateGroup::sameKeys(*copy->member(nextHop->id), *nextHop))) {
            return std::nullopt;
        }
    }
    if (!oneRecord && (!PrivateGroup::sameKeys(*live.member(f.sender), *committed.member(f.sender)) ||
                       !PrivateGroup::sameKeys(*live.member(f.recipient), *committed.member(f.recipient)))) {
        return std::nullopt;
    }

    // When there is one record the second search is skipped and both pointers are the same entry,
    // which later comparisons use as a shortcut.
    const GroupEntryMap committedPost = findPost(committed, f.postId);
    const GroupEntryMap livePost = oneRecord ? committedPost : findPost(live, f.postId);
    if (!livePost || !committedPost) return std::nullopt;
    const auto* authorText = committedPost->get("author").text();
    if (authorText == nullptr || livePost->get("author") != committedPost->get("author")) return std::nullopt;
    const std::int64_t nowMs = m_core.nowMs();
    // One shared entry is one post: looked at once.
    const std::array<const ValueMap*, 2> postCopies = {committedPost.get(), livePost.get()};
    const std::span<const ValueMap* const> posts(postCopies.data(), livePost == committedPost ? 1 : 2);
    for (const ValueMap* post : posts) {
        // A post without an integer expiry is refused, not treated as lasting forever. The bound
        // is exclusive: with expires at 5000, the check passes at 4999 and fails at 5000.
        const auto* expires = post->get("expires").integer();
        if (post->get("attachmentStopped").isTrue() || expires == nullptr || *expires <= nowMs ||
            !knownAttachment(*post)) {
            return std::nullopt;
        }
    }
    const std::string author = *authorText;
    const PeerProfile* authorMember = committed.member(author);
    if (authorMember == nullptr || !committed.hasRosterEntry(author) || !authorMember->identity) return std::nullopt;
    try {
        // Ties the post id to its author's identity. If the public id is "ab", then "ab:7" passes
        // while "abc:7" and "a" do not, so a post cannot be claimed for another member. The colon
        // keeps one id from matching as the beginning of a longer one.
        const std::string prefix = MeshIdentity::publicId(*authorMember->identity) + ":";
        if (f.postId.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }

    // Media runs only between the author and one member. If the sender is not the author, the
    // recipient must be; two ordinary members never exchange a post's media with each other,
    // though they may relay it.
    const bool towardAuthor = f.sender != author;
    if (towardAuthor && f.recipient != author) return std::nullopt;
    // Each direction has its own kinds, with "stop" valid in both. A header that is not
    // supported() skips this test, so a parcel of a kind unknown here can still be relayed;
    // mediaSendScope() refuses such headers before they get this far.
    if (header.supported()) {
        const bool fits = towardAuthor ? isOneOf(f.kind, {"ack", "inventory", "stop"})
                                       : isOneOf(f.kind, {"block", "query", "complete", "stop"});
        if (!fits) return std::nullopt;
    }
    // Only the author's device holds the per-member statuses, so only there can they be checked.
    // "delivered" and "read" still admit traffic. "failed" admits nothing but a stop, which keeps
    // a stop scope valid after its own change has turned "pending" into "failed".
    if (author == local) {
        const std::string& other = towardAuthor ? f.sender : f.recipient;
        for (const ValueMap* post : posts) {
            const auto status = statusOf(*post, other);
            const bool admitted = status && (*status == "pending" || *status == "delivered" || *status == "read" ||
                                             (*status == "failed" && f.kind == "stop"));
            if (!admitted) return std::nullopt;
        }
    }
    const auto committedAttachment = readAttachment(*committedPost);
    if (!committedAttachment) return std::nullopt;
    // One shared entry holds one attachment: its texts need no comparing.
    if (livePost != committedPost) {
        const auto liveAttachment = readAttachment(*livePost);
        if (!liveAttachment || attachmentText(*liveAttachment) != attachmentText(*committedAttachment)) {
            return std::nullopt;
        }
    }
    // An unsupported header is counted as a block, so an unknown kind cannot carry a large file
    // past the mesh limit. Without high bandwidth a file of 262144 bytes passes and one of 262145
    // is refused; acks, queries and stops with supported headers are not limited by size.
    const bool blockLike = f.kind == "block" || !header.supported();
    if (blockLike && committedAttachment->fileSize() > kGroupMediaMeshBlockLimit && !highBandwidth) {
        return std::nullopt;
    }
    // Written only on success, so a caller must not read the entry after an empty result.
    if (entry != nullptr) *entry = committedPost;
    return GroupMediaAuthorization{*committedAttachment, *committed.member(f.sender), *committed.member(f.recipient),
                                   author, towardAuthor};
}

// Runs the check once and freezes its inputs and answer. Nothing here waits, so the authorization,
// the generations and the contact revisions all describe the same moment; a suspension between
// them would let a change slip in unnoticed.
std::optional<std::pair<GroupMediaScopes::Check, GroupMediaAuthorization>> GroupMediaScopes::snapshot(
    const GroupMediaHeader& header, const PeerProfile& peer, GroupMediaDirection direction, bool highBandwidth,
    std::optional<PeerProfile> nextHop) {
    GroupEntryMap entry;
    // Read once: the local profile is built anew at every reading.
    PeerProfile local = m_core.localProfile();
    auto authorization = mediaState(header, peer, direction, highBandwidth, nextHop, local, &entry);
    if (!authorization) return std::nullopt;
    const auto& f = header.fields();
    auto captured = std::make_shared<Snapshot>(Snapshot{header,
                                                        direction,
                                                        highBandwidth,
                                                        peer,
                                                        nextHop,
                                                        std::move(local),
                                                        *authorization,
                                                        std::move(entry),
                                                        m_core.policyGeneration(),
                                                        bytesKey(f.groupId, f.postId),
                                                        mediaAttachmentGeneration(f.groupId, f.postId),
                                                        byteBearing(header, direction, authorization->attachment),
                                                        {}});
    // Reads the id from the capture because the local profile has been moved there. The list often
    // repeats an id, as when the peer is also the sender, and the map keeps one record for each.
    std::vector<std::string> ids = {captured->local.id, peer.id, f.sender, f.recipient};
    if (nextHop) ids.push_back(nextHop->id);
    for (const auto& id : ids) captured->people.emplace(id, std::pair{m_core.contactRevision(id), mediaPeerGeneration(id)});
    std::weak_ptr<const GroupMediaScopeOwner> owner = m_owner;
    Check current = [this, owner, captured] { return !owner.expired() && stillCurrent(*captured); };
    return std::pair{std::move(current), std::move(*authorization)};
}

// Compares the cheap counters first and runs the full check last. The counters also catch what the
// check alone would miss: a peer retired and admitted again looks the same to mediaState(), but
// its generation has moved.
bool GroupMediaScopes::stillCurrent(const Snapshot& captured) const {
    if (m_core.state.closed()) return false;
    const PeerProfile local = m_core.localProfile();
    if (local.id != captured.local.id || !PrivateGroup::sameKeys(local, captured.local)) return false;
    if (m_core.policyGeneration() != captured.policyGeneration) return false;
    if (captured.byteBearing) {
        const auto found = m_attachmentGenerations.find(captured.bytesKey);
        if ((found == m_attachmentGenerations.end() ? 0 : found->second) != captured.bytesGeneration) return false;
    }
    for (const auto& [id, pair] : captured.people) {
        if (m_core.contactRevision(id) != pair.first || mediaPeerGeneration(id) != pair.second) return false;
    }
    GroupEntryMap entry;
    const auto again = mediaState(captured.header, captured.peer, captured.direction, captured.highBandwidth,
                                  captured.nextHop, local, &entry);
    // The same entry pointer proves the attachment unchanged without building its text. A
    // different entry is accepted if the text still matches, so a status going from "pending" to
    // "delivered" does not end the scope.
    const GroupMediaAuthorization& before = captured.authorization;
    return again && PrivateGroup::sameKeys(again->senderProfile, before.senderProfile) &&
           PrivateGroup::sameKeys(again->recipientProfile, before.recipientProfile) &&
           again->towardAuthor == before.towardAuthor && again->author == before.author &&
           (entry == captured.entry || attachmentText(again->attachment) == attachmentText(before.attachment));
}

std::optional<GroupMediaSendScope> GroupMediaScopes::mediaSendScope(const GroupMediaHeader& header,
                                                                    const PeerProfile& peer, bool highBandwidth) {
    if (!header.supported()) return std::nullopt;
    auto captured = snapshot(header, peer, GroupMediaDirection::outgoing, highBandwidth, std::nullopt);
    if (!captured) return std::nullopt;
    return GroupMediaSendScope(m_owner, header, m_core.inputs.identity, std::move(captured->second),
                               std::move(captured->first));
}

// Unlike mediaSendScope(), this does not insist on a supported header, so callers must look at the
// kind before acting on the payload, as the apply methods below do.
std::optional<GroupMediaScope> GroupMediaScopes::mediaScope(const GroupMediaParcel& parcel, const PeerProfile& peer,
                                                            bool highBandwidth) {
    auto captured = snapshot(parcel.header(), peer, GroupMediaDirection::incoming, highBandwidth, std::nullopt);
    if (!captured) return std::nullopt;
    return GroupMediaScope(m_owner, parcel, m_core.inputs.identity, std::move(captured->second),
                           std::move(captured->first));
}

std::optional<GroupMediaRelayScope> GroupMediaScopes::mediaRelayScope(const GroupMediaParcel& parcel,
                                                                      const PeerProfile& peer,
                                                                      const PeerProfile& nextHop,
                                                                      bool inboundHighBandwidth,
                                                                      bool outboundHighBandwidth) {
    auto captured = snapshot(parcel.header(), peer, GroupMediaDirection::forward,
                             inboundHighBandwidth && outboundHighBandwidth, nextHop);
    if (!captured) return std::nullopt;
    return GroupMediaRelayScope(parcel, captured->second.senderProfile, captured->second.attachment,
                                std::move(captured->first));
}

std::optional<GroupMediaRelayScope> GroupMediaScopes::mediaStopCarryScope(const GroupMediaParcel& parcel,
                                                                          const PeerProfile& peer) {
    // Tested here because a missing next hop is legal only for a stop. The bandwidth flag passed
    // as false has no effect on a stop with a supported header, which is never held to the block
    // limit.
    if (parcel.header().fields().kind != "stop") return std::nullopt;
    auto captured = snapshot(parcel.header(), peer, GroupMediaDirection::forward, false, std::nullopt);
    if (!captured) return std::nullopt;
    return GroupMediaRelayScope(parcel, captured->second.senderProfile, captured->second.attachment,
                                std::move(captured->first));
}

// The recipient's profile is taken from the group's own member list, so the caller needs only a
// header and no contact. The recipient also stands in as the peer, which means that a blocked or
// retiring recipient still yields no scope.
std::optional<GroupMediaSendScope> GroupMediaScopes::mediaStopScope(const GroupMediaHeader& header) {
    const auto& f = header.fields();
    if (f.kind != "stop" || f.version != 1 || f.sender != m_core.localId()) return std::nullopt;
    const GroupRecord* live = m_core.state.tables.groups.find(f.groupId);
    if (live == nullptr) return std::nullopt;
    const PeerProfile* recipient = (*live)->member(f.recipient);
    if (recipient == nullptr) return std::nullopt;
    auto captured = snapshot(header, *recipient, GroupMediaDirection::localStop, false, std::nullopt);
    if (!captured) return std::nullopt;
    return GroupMediaSendScope(m_owner, header, m_core.inputs.identity, std::move(captured->second),
                               std::move(captured->first));
}

// The scope and request are taken by value because the references to their header fields must stay
// valid across the wait at the end.
QCoro::Task<bool> GroupMediaScopes::applyMediaReceipt(GroupMediaScope scope, Check allowed, GroupMediaParcel request) {
    const auto& ack = scope.parcel().header().fields();
    const auto& asked = request.header().fields();
    // Ties the receipt to one particular request: it must name that request's id, repeat its
    // route, revision, group, epoch and post, and come from the member the request was addressed
    // to. Without this, an ack for one transfer could mark another as delivered.
    const bool bound = scope.belongsTo(m_owner) && scope.towardAuthor() && ack.kind == "ack" &&
                       ack.acknowledged == request.id() && ack.route == asked.route &&
                       ack.routeRevision == asked.routeRevision && request.supported() &&
                       isOneOf(asked.kind, {"block", "query", "complete"}) && ack.groupId == asked.groupId &&
                       ack.epoch == asked.epoch && ack.postId == asked.postId && asked.sender == m_core.localId() &&
                       asked.recipient == ack.sender;
    if (!bound) throw FormatError("Unbound group byte receipt");
    // An empty `allowed` function counts as a refusal, not as consent.
    const Check admitted = [current = scope.current(), allowed] { return current() && allowed && allowed(); };
    if (!admitted()) throw GroupAdmissionCancelled();
    // The request was sent by this device, so its signature is checked against the local profile.
    // This proves that the saved parcel, on which the binding above rests, is really one of its
    // own.
    if (!request.authenticate(m_core.localProfile())) throw FormatError("Invalid saved group media request");
    if (!admitted()) throw GroupAdmissionCancelled();
    Bytes plaintext = scope.open();
    const GroupMediaAck decoded = GroupMediaAck::decode(plaintext);
    if (!admitted()) throw GroupAdmissionCancelled();
    // "stored" is a valid acknowledgement but does not move the status, so no state change is
    // started.
    if (decoded.state() == GroupMediaAckState::stored) co_return false;

    const std::string next = decoded.state() == GroupMediaAckState::read ? "read" : "delivered";
    // The closure is moved into the change, so the outcome comes back through a shared flag. It
    // stays false when the group or post is gone or the status was already as far along.
    auto changed = std::make_shared<bool>(false);
    std::function<QCoro::Task<void>()> applying = [this, admitted, changed, next, groupId = ack.groupId,
                                                   postId = ack.postId, member = ack.sender]() -> QCoro::Task<void> {
        // Asked again inside the change, since permission may have ended between the request for
        // the change and its start.
        if (!admitted()) throw GroupAdmissionCancelled();
        PrivateGroup* group = m_core.state.editGroup(groupId);
        if (group == nullptr) co_return;
        const GroupEntryMap post = findPost(*group, postId);
        if (!post) co_return;
        const auto status = statusOf(*post, member);
        // Status only moves forward: "read" is final, so a late "delivered" receipt cannot undo
        // it, and a repeated "delivered" is no change.
        if (status == std::optional<std::string>("read") || status == next) co_return;
        ValueMap statuses;
        // Starts from the existing map so that the other members' statuses survive, because the
        // whole map is replaced below.
        if (const auto* held = post->get("attachmentStatus").map()) statuses = *held;
        statuses.set(member, Value(next));
        m_core.state.editMessage(*group, post).set("attachmentStatus", Value(std::move(statuses)));
        *changed = true;
    };
    auto change = m_core.state.change(std::move(applying), admitted);
    co_await change;
    co_return *changed;
}

// Accepts only a stop sent by a member toward the author, where the statuses are kept. The payload
// is opened and checked before any change begins, so a malformed stop leaves the post untouched.
QCoro::Task<void> GroupMediaScopes::applyMediaStop(GroupMediaScope scope, Check allowed) {
    if (!scope.belongsTo(m_owner) || !scope.towardAuthor() || scope.parcel().header().fields().kind != "stop") {
        throw FormatError("Unbound group media stop");
    }
    const Check admitted = [current = scope.current(), allowed] { return current() && allowed && allowed(); };
    if (!admitted()) throw GroupAdmissionCancelled();
    Bytes plaintext = scope.open();
    if (!isControlPayload(plaintext)) throw FormatError("Invalid group media stop");
    const auto& f = scope.parcel().header().fields();
    std::function<QCoro::Task<void>()> stopping = [this, admitted, groupId = f.groupId, postId = f.postId,
                                                   member = f.sender]() -> QCoro::Task<void> {
        if (!admitted()) throw GroupAdmissionCancelled();
        PrivateGroup* group = m_core.state.editGroup(groupId);
        if (group == nullptr) co_return;
        const GroupEntryMap post = findPost(*group, postId);
        // Only "pending" can fail. A stop that arrives after "delivered" or "read" is ignored, so
        // it cannot erase a completed delivery.
        if (!post || statusOf(*post, member) != std::optional<std::string>("pending")) co_return;
        ValueMap statuses = post->get("attachmentStatus").asMap();
        statuses.set(member, Value("failed"));
        m_core.state.editMessage(*group, post).set("attachmentStatus", Value(std::move(statuses)));
    };
    auto change = m_core.state.change(std::move(stopping), admitted);
    co_await change;
}

// For the author's own device only: the scope must come from this companion, carry a stop sent
// from here, and concern a post written here. A member giving up its own download is refused.
QCoro::Task<void> GroupMediaScopes::cancelMediaRecipient(GroupMediaSendScope scope) {
    const auto& f = scope.header().fields();
    const std::string local = m_core.localId();
    if (!scope.belongsTo(m_owner) || scope.towardAuthor() || f.kind != "stop" || f.sender != local ||
        scope.author() != local) {
        throw FormatError("Invalid local group file stop");
    }
    const Check current = [scope] { return scope.isCurrent(); };
    std::function<QCoro::Task<void>()> cancelling = [this, current, groupId = f.groupId, postId = f.postId,
                                                     recipient = f.recipient]() -> QCoro::Task<void> {
        if (!current()) throw GroupAdmissionCancelled();
        PrivateGroup* group = m_core.state.editGroup(groupId);
        if (group == nullptr) co_return;
        const GroupEntryMap post = findPost(*group, postId);
        if (!post) co_return;
        // The entry is edited even when the status is no longer "pending", because the stop
        // request below is recorded either way. Only a pending recipient becomes "failed".
        ValueMap& edited = m_core.state.editMessage(*group, post);
        if (statusOf(edited, recipient) == std::optional<std::string>("pending")) {
            ValueMap statuses = edited.get("attachmentStatus").asMap();
            statuses.set(recipient, Value("failed"));
            edited.set("attachmentStatus", Value(std::move(statuses)));
        }
        edited.set("attachmentStopRequested", Value(true));
    };
    auto change = m_core.state.change(std::move(cancelling), current);
    co_await change;
}

// Takes effect without waiting: byte-bearing scopes captured earlier fail their next check, while
// those captured afterwards carry the new number and pass. Nothing stored in the group is changed.
void GroupMediaScopes::retireMediaBytes(const std::string& groupId, const std::string& postId) {
    ++m_attachmentGenerations[bytesKey(groupId, postId)];
}

// A second call while a retirement runs gets the same result back and does not raise the
// generation again.
SharedResult<void> GroupMediaScopes::retireMediaForPeer(const std::string& peerId) {
    if (const auto running = m_retirementWork.find(peerId); running != m_retirementWork.end()) {
        return running->second;
    }
    // Before any wait, so that no scope captured before passes its next check.
    m_retiredPeers.insert(peerId);
    // The two marks do different work. The retired set refuses new scopes while the retirement
    // runs; the generation keeps the old scopes dead after the peer has been taken out of that
    // set.
    ++m_peerGenerations[peerId];
    SharedResult<void> work = m_tasks.run([this, peerId]() -> QCoro::Task<void> {
        auto retiring = retire(peerId);
        co_await retiring;
    });
    // retire() removes its own entry when it ends. If it has already finished by now, adding the
    // entry here would leave a stale one that answers every later call for this peer.
    if (!work.isFinished()) m_retirementWork.emplace(peerId, work);
    return work;
}

// The peer id is taken by value so that it outlives the wait. Posts and queue are altered inside
// one state change.
QCoro::Task<void> GroupMediaScopes::retire(std::string peerId) {
    const std::string local = m_core.localId();
    std::function<QCoro::Task<void>()> retiring = [this, peerId, local]() -> QCoro::Task<void> {
        // Only the peer's posts and this device's own can need a mark; posts by third members are
        // left alone even if the peer was receiving them.
        const auto concerned = [&](const ValueMap& post) {
            const auto* author = post.get("author").text();
            return author != nullptr && (*author == peerId || *author == local) && knownAttachment(post);
        };
        std::vector<std::string> ids;
        // The ids are copied first because editing a group while walking the table could disturb
        // the walk. Each record is then looked up again by id.
        for (const auto& item : m_core.state.tables.groups) ids.push_back(item.first);
        for (const auto& id : ids) {
            const GroupRecord* record = m_core.state.tables.groups.find(id);
            if (record == nullptr) continue;
            const auto& messages = (*record)->messages;
            // Looks before asking for an editable group, so groups without a concerned post are
            // not opened for editing.
            if (std::none_of(messages.begin(), messages.end(), [&](const GroupEntryMap& e) { return concerned(*e); })) {
                continue;
            }
            PrivateGroup* group = m_core.state.editGroup(id);
            // Walks a copy of the list, since editMessage() may alter the group's own list during
            // the loop.
            const std::vector<GroupEntryMap> posts = group->messages;
            for (const auto& post : posts) {
                if (!concerned(*post)) continue;
                const std::string author = post->get("author").asText();
                // A post by the peer is marked stopped unless its file has already arrived
                // completely. For an own post only the peer's "pending" becomes "failed", so
                // transfers to other members go on.
                if (author == peerId && author != local) {
                    if (!post->get("attachmentComplete").isTrue()) {
                        m_core.state.editMessage(*group, post).set("attachmentStopped", Value(true));
                    }
                } else if (author == local && statusOf(*post, peerId) == std::optional<std::string>("pending")) {
                    ValueMap statuses = post->get("attachmentStatus").asMap();
                    statuses.set(peerId, Value("failed"));
                    m_core.state.editMessage(*group, post).set("attachmentStatus", Value(std::move(statuses)));
                }
            }
        }
        // Removes queued "post" packets. Those written by the peer go whether or not they carry an
        // attachment; own ones go only if they target this peer and their post still exists with a
        // known attachment. An own plain text post to the peer therefore stays queued, as does a
        // packet whose body cannot be obtained.
        m_core.state.tables.queue.eraseIf([&](const auto& item) {
            const auto body = m_core.state.packetBody(item.second);
            if (!body || body->get("kind") != Value("post")) return false;
            if (body->get("author") == Value(peerId)) return true;
            if (body->get("author") != Value(local) || body->get("target") != Value(peerId)) return false;
            const auto* groupId = body->get("group").text();
            const auto* messageId = body->get("message").text();
            if (groupId == nullptr || messageId == nullptr) return false;
            const GroupRecord* group = m_core.state.tables.groups.find(*groupId);
            if (group == nullptr) return false;
            const GroupEntryMap post = findPost(**group, *messageId);
            return post && knownAttachment(*post);
        });
        co_return;
    };
    std::exception_ptr failure;
    try {
        auto change = m_core.state.change(std::move(retiring));
        co_await change;
        // Reached only when the change succeeded. After a failure the peer stays in the retired
        // set, so new scopes remain refused until a later retirement succeeds.
        m_retiredPeers.erase(peerId);
    } catch (...) {
        failure = std::current_exception();
    }
    // Cleared on success and failure alike, so that a failed retirement can be started again; the
    // error is then passed on to whoever holds the shared result.
    m_retirementWork.erase(peerId);
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> GroupMediaScopes::retireProtectedDeliveries() {
    // Does nothing unless access is restricted, so it can be called without asking first. The
    // condition is read before the change is requested and is not repeated inside it.
    if (m_core.state.closed() || !m_core.restricted()) co_return;
    std::function<QCoro::Task<void>()> purging = [this]() -> QCoro::Task<void> {
        m_core.purge();
        co_return;
    };
    auto change = m_core.state.change(std::move(purging));
    co_await change;
}

std::function<void()> GroupMediaScopes::watchPostReached(std::function<void()> watcher) {
    // Keys only count up and are not reused, so calling a detacher twice cannot remove a watcher
    // that was added later.
    const std::uint64_t key = ++m_nextWatcher;
    m_reachedWatchers->emplace(key, std::move(watcher));
    // Holds the list weakly, so a detacher kept by a caller neither keeps the watchers alive nor
    // touches freed memory once they are gone.
    return [held = std::weak_ptr<Watchers>(m_reachedWatchers), key] {
        if (const auto watchers = held.lock()) watchers->erase(key);
    };
}

void GroupMediaScopes::postReached() const {
    // A copy: a watcher may detach itself or another while it runs.
    const Watchers watchers = *m_reachedWatchers;
    for (const auto& [key, watcher] : watchers) {
        // A watcher detached earlier in the same round is skipped, and one added during the round
        // waits for the next. The copied function also keeps a watcher alive while it detaches
        // itself.
        if (m_reachedWatchers->contains(key) && watcher) watcher();
    }
}

// Concerns only the retirements started through m_tasks. Scopes are not ended here; they end
// because stillCurrent() sees that the engine state is closed.
QCoro::Task<void> GroupMediaScopes::close() {
    auto closing = m_tasks.close();
    co_await closing;
}

}  // namespace ulvox
