/*
 * Publishes, withdraws, distributes and displays the one current gathering announcement of a
 * private group. The group owner alone writes it: other organizers seal a proposal to the owner,
 * who checks it and raises announcementRevision. The owner then hands members a signed grant with
 * the remaining time, and a member installs it only if its revision is newer than the one held.
 * Operations that wait capture the group first and pass an admission check to the state change, so
 * a decision made on outdated state is cancelled.
 */
#include "ulvox_transport/groups/group_announcements.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/groups/group_gathering.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/sealed_payload.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_transport/groups/group_engine_core.h"
#include "ulvox_transport/groups/group_parcels.h"
#include "ulvox_transport/groups/group_stored_checks.h"

namespace ulvox {
namespace {

// Equals 9,007,199,254,740,991; AnnouncementGrant::open refuses a larger revision.
constexpr std::int64_t kMaxRevision = (std::int64_t{1} << 53) - 1;
// 7 x 24 x 3,600 x 1,000 ms. It bounds the remaining time of a withdrawal, whereas an announcement
// is bounded by its own lifetime.
constexpr std::int64_t kSevenDaysMs = 604'800'000;
// 20 seconds in microseconds, the unit in which openAnnouncementGrant reads the carrier's
// remaining lifetime.
constexpr std::int64_t kCarrierUs = 20'000'000;
// Base64 has no colon, so an encoded announcement cannot begin with this prefix.
constexpr std::string_view kWithdrawPrefix = "withdraw:";
constexpr const char* kProposalKind = "gatheringAnnouncementProposal";

Bytes labelled(std::string_view label, ByteView content) {
    Bytes out(label.begin(), label.end());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// A missing or non-integer entry reads as 0, which the expiry comparisons treat as long past.
std::int64_t stateTime(const ValueMap& state, const char* key) {
    const auto* value = state.get(key).integer();
    return value != nullptr ? *value : 0;
}

// Looks at committed groups, not at edits of a change still running. Methods that wait copy the
// GroupRecord instead of keeping this pointer.
const GroupRecord* announcedGroup(const GroupEngineCore& core, const std::string& groupId) {
    return core.state.committedGroups().find(groupId);
}

// The delivered and the read receipt of one announcement get the same parcel id, because the kind
// of receipt is not part of it.
std::string receiptParcel(const PrivateGroup& group, const std::string& reference, const std::string& local) {
    return group.id() + ":" + reference + ":" + local;
}

}  // namespace

// The signature covers the label followed by the content, but only the content travels, so open()
// has to put the same label in front again. The content is nested as encoded bytes, which lets the
// reader verify exactly the bytes that were signed.
Bytes AnnouncementGrant::sign(const MeshIdentity& identity) const {
    ValueList items;
    items.emplace_back(1);
    items.emplace_back(group);
    items.emplace_back(revision);
    items.emplace_back(remainingMs);
    // The type of the fifth item tells the reader what the grant is: bytes hold an announcement,
    // text holds the reference of a withdrawn one.
    if (const auto* wire = std::get_if<Bytes>(&payload)) {
        items.emplace_back(*wire);
    } else {
        items.emplace_back(std::get<std::string>(payload));
    }
    const Bytes content = CanonicalCbor::encode(Value(std::move(items)));
    const std::string signature = identity.signBytes(labelled(kLabel, content));
    return CanonicalCbor::encode(Value(ValueList{Value(content), Value(signature)}));
}

// Works from the outside in: the shape of the pair, then the owner's signature, and only then the
// signed content. Malformed CBOR at either level is reported with the same FormatError as a wrong
// shape.
AnnouncementGrant AnnouncementGrant::open(ByteView bytes, const PeerProfile& owner, std::string_view groupId) {
    constexpr const char* kInvalid = "Invalid gathering announcement grant";
    Value pair;
    try {
        pair = CanonicalCbor::decode(bytes);
    } catch (const FormatError&) {
        throw FormatError(kInvalid);
    }
    const auto* items = pair.list();
    if (items == nullptr || items->size() != 2 || !(*items)[0].isBytes() || (*items)[1].text() == nullptr) {
        throw FormatError(kInvalid);
    }
    const Bytes& content = *(*items)[0].bytes();
    if (!owner.identity ||
        !MeshIdentity::verifyBytes(labelled(kLabel, content), *(*items)[1].text(), *owner.identity)) {
        throw FormatError("Invalid gathering announcement owner");
    }
    Value decoded;
    try {
        decoded = CanonicalCbor::decode(content);
    } catch (const FormatError&) {
        throw FormatError(kInvalid);
    }
    const auto* fields = decoded.list();
    if (fields == nullptr || fields->size() != 5) throw FormatError(kInvalid);
    const auto* version = (*fields)[0].integer();
    const auto* group = (*fields)[1].text();
    const auto* revision = (*fields)[2].integer();
    const auto* remaining = (*fields)[3].integer();
    const Value& payload = (*fields)[4];
    // The group is compared as well, because one owner may sign grants for several groups and a
    // grant for another one must not be taken here. Revisions start at 1.
    if (version == nullptr || *version != 1 || group == nullptr || *group != groupId || revision == nullptr ||
        *revision < 1 || *revision > kMaxRevision || remaining == nullptr ||
        !(payload.isBytes() || payload.text() != nullptr)) {
        throw FormatError(kInvalid);
    }
    AnnouncementGrant grant;
    grant.group = *group;
    grant.revision = *revision;
    // Only the type of the remaining time was checked. Its range is left to openAnnouncementGrant,
    // which knows the lifetime it has to fit.
    grant.remainingMs = *remaining;
    if (payload.isBytes()) {
        grant.payload = *payload.bytes();
    } else {
        grant.payload = *payload.text();
    }
    return grant;
}

// Yields a reference for a withdrawal and a decoded announcement otherwise. Whether the author may
// propose it, and whether the signature verifies, is up to the caller.
std::variant<GatheringAnnouncement, std::string> readAnnouncementProposal(std::string_view text) {
    if (text.starts_with(kWithdrawPrefix)) {
        const std::string reference(text.substr(kWithdrawPrefix.size()));
        if (!GatheringAnnouncement::isReference(reference)) {
            throw FormatError("Invalid gathering announcement proposal");
        }
        return reference;
    }
    const auto bytes = decodeCanonicalBase64(text);
    if (!bytes || bytes->empty()) throw FormatError("Invalid gathering announcement proposal");
    return GatheringAnnouncement::decode(*bytes);
}

// Group, epoch, owner and proposal id all enter the context. A proposal sealed at epoch 4 is
// opened with a different context once the group is at epoch 5, so sender and owner have to agree
// on the epoch.
std::string announcementProposalContext(const PrivateGroup& group, std::string_view proposalId) {
    return "ulvox/group/gathering/announcement-proposal/v1:" + group.id() + ":" + std::to_string(group.epoch()) +
           ":" + group.owner() + ":" + std::string(proposalId);
}

std::optional<GatheringAnnouncement> PrivateGroupAnnouncements::activeGatheringAnnouncement(
    const PrivateGroup& group) const {
    // The qualified name picks the free function; without it the call would resolve to this
    // member. An announcement whose author is no longer an organizer counts as none, although its
    // state stays in the group.
    auto active = ulvox::activeGatheringAnnouncement(group, m_core.nowMs());
    if (!active || !gatheringOrganizerOf(group, active->author())) return std::nullopt;
    return active;
}

// Writes the current state and makes sure the group has one message for the announcement. The
// caller chooses the revision and has to make sure it is newer.
void PrivateGroupAnnouncements::install(PrivateGroup& group, const GatheringAnnouncement& announcement,
                                        std::int64_t admitted, std::int64_t expires, std::int64_t revision) {
    group.announcementRevision = revision;
    ValueMap state;
    state.append("wire", base64Encode(announcement.encoded()));
    state.append("admitted", admitted);
    state.append("expires", expires);
    group.currentAnnouncement = std::move(state);
    // The message may exist from an earlier copy. If author and text agree it is left alone, which
    // keeps its read flag and statuses; the same id with other content is a conflict.
    for (const auto& entry : group.messages) {
        if (entry->get("id") != Value(announcement.reference())) continue;
        if (entry->get("gatheringAnnouncement").isTrue() && entry->get("author") == Value(announcement.author()) &&
            entry->get("text") == Value(announcement.text())) {
            return;
        }
        throw FormatError("Conflicting gathering announcement");
    }
    const std::string local = m_core.localId();
    const PeerProfile* author = group.member(announcement.author());
    ValueMap statuses;
    // Only the author's own copy tracks delivery per member, starting at pending for each joined
    // member that is neither the author nor blocked. Other copies carry an empty status map.
    if (announcement.author() == local) {
        for (const auto& member : group.joined) {
            if (member != local && !m_core.blocked(member)) statuses.append(member, "pending");
        }
    }
    ValueMap entry;
    entry.append("id", announcement.reference());
    entry.append("author", announcement.author());
    entry.append("authorName", author != nullptr ? author->name : std::string());
    entry.append("text", announcement.text());
    entry.append("contentType", "text");
    entry.append("gatheringAnnouncement", true);
    entry.append("time", admitted);
    entry.append("expires", expires);
    // The author has nothing left to read, so its own copy starts as read.
    entry.append("read", announcement.author() == local);
    entry.append("status", Value(std::move(statuses)));
    group.messages.push_back(std::make_shared<const ValueMap>(std::move(entry)));
    trimGroupMessages(group, m_core.nowMs());
}

void PrivateGroupAnnouncements::publish(PrivateGroup& group, const GatheringAnnouncement& announcement) {
    // One clock reading serves both times. At t = 1,000,000 with a lifetime of 3,600,000 ms the
    // expiry is 4,600,000, and a group at revision 4 moves to 5.
    const std::int64_t t = m_core.nowMs();
    install(group, announcement, t, t + announcement.lifetime().count(), group.announcementRevision + 1);
}

// Replaces the current state with a withdrawal marker that still has an expiry, so the withdrawal
// can be passed on to members. The message in the group's list is not touched.
void PrivateGroupAnnouncements::installWithdrawal(PrivateGroup& group, const std::string& reference,
                                                  std::int64_t admitted, std::int64_t expires,
                                                  std::int64_t revision) {
    group.announcementRevision = revision;
    ValueMap state;
    state.append("withdrawn", reference);
    state.append("admitted", admitted);
    state.append("expires", expires);
    group.currentAnnouncement = std::move(state);
}

void PrivateGroupAnnouncements::withdraw(PrivateGroup& group, const std::string& reference) {
    // Read before installWithdrawal overwrites the state. The withdrawal keeps the announcement's
    // end time, so it lasts as long as a copy could still be shown; without any state the expiry
    // is 0 and it is over at once.
    const std::int64_t expires = group.currentAnnouncement ? stateTime(*group.currentAnnouncement, "expires") : 0;
    installWithdrawal(group, reference, m_core.nowMs(), expires, group.announcementRevision + 1);
}

// The proposal is readable by the owner only and is sent to the owner only. It takes either the
// Base64 of a signed announcement or the withdrawal prefix with a reference.
void PrivateGroupAnnouncements::enqueueProposal(PrivateGroup& group, const std::string& text) {
    const PeerProfile* owner = group.member(group.owner());
    if (owner == nullptr || !owner->identity) throw GroupAdmissionCancelled();
    // Needed before sealing, since the id is part of the sealing context as well as of the packet
    // body.
    const std::string id = newToken();
    ValueMap body;
    body.append("kind", kProposalKind);
    body.append("id", id);
    body.append("group", group.id());
    body.append("epoch", group.epoch());
    body.append("author", m_core.localId());
    body.append("target", group.owner());
    body.append("sealed", Value(SealedPayload::seal(*owner->identity, text, announcementProposalContext(group, id))));
    GroupEnqueueOptions options;
    options.priority = TransmissionPriority::control;
    options.recipient = group.owner();
    enqueueGroupPacket(m_core, signGroupPacket(m_core, std::move(body)), group.id(), options);
}

// The receipt goes to the announcement's author, who need not be the owner that distributed it.
void PrivateGroupAnnouncements::deliveredReceipt(PrivateGroup& group, const GatheringAnnouncement& announcement) {
    const std::string local = m_core.localId();
    queueGroupReceipt(m_core, group, receiptParcel(group, announcement.reference(), local), announcement.reference(),
                      announcement.author(), "delivered", false);
}

// The owner publishes directly; another organizer only queues a proposal, so for them the returned
// announcement is not yet the group's current one. In the meantime gatheringAnnouncementPending
// can report it.
QCoro::Task<GatheringAnnouncement> PrivateGroupAnnouncements::publishGatheringAnnouncement(
    std::string groupId, std::string text, Check current, std::chrono::milliseconds lifetime,
    std::optional<std::string> replaces) {
    const GroupRecord* found = announcedGroup(m_core, groupId);
    const PeerProfile local = m_core.localProfile();
    if (found == nullptr || !gatheringOrganizerOf(**found, local.id) || !m_core.inputs.identity) {
        throw GroupAdmissionCancelled();
    }
    const GroupRecord captured = *found;
    const std::int64_t policy = m_core.policyGeneration();
    // Runs before signing, again inside the mutation, and is also handed to the state change. The
    // captured values reveal a changed manifest, signature, policy or local key that would make
    // the earlier decision outdated.
    const Check allowed = [this, groupId, current, local, policy, captured, replaces] {
        if (m_core.state.closed() || m_core.blocked(local.id) || (current && !current()) ||
            !PrivateGroup::sameKeys(local, m_core.localProfile()) || m_core.policyGeneration() != policy) {
            return false;
        }
        const GroupRecord* now = announcedGroup(m_core, groupId);
        if (now == nullptr || (*now)->manifest() != captured->manifest() ||
            (*now)->signature() != captured->signature() || !gatheringOrganizerOf(**now, local.id) ||
            !m_core.permitted(**now)) {
            return false;
        }
        const auto active = activeGatheringAnnouncement(**now);
        const std::optional<std::string> activeReference =
            active ? std::optional<std::string>(active->reference()) : std::nullopt;
        // The caller has to name exactly what it replaces. If it names A and B has become active
        // meanwhile, the publication is cancelled; no value means that nothing may be active.
        return activeReference == replaces;
    };
    if (!allowed()) throw GroupAdmissionCancelled();
    const GatheringAnnouncement announcement = GatheringAnnouncement::sign(
        local.id, groupId, *m_core.inputs.identity, lifetime, newToken(), replaces, text);
    // groupId and the announcement are captured by reference. They live in this coroutine's frame,
    // which awaits the change before it ends.
    std::function<QCoro::Task<void>()> mutation = [this, &groupId, &announcement, allowed]() -> QCoro::Task<void> {
        if (!allowed()) throw GroupAdmissionCancelled();
        // The result is used without a null check because allowed() has just found the group.
        PrivateGroup* group = m_core.state.editGroup(groupId);
        if (group->owner() == m_core.localId()) {
            publish(*group, announcement);
        } else {
            enqueueProposal(*group, base64Encode(announcement.encoded()));
        }
        co_return;
    };
    auto changing = m_core.state.change(std::move(mutation), allowed);
    co_await changing;
    if (m_core.kick) m_core.kick();
    co_return announcement;
}

QCoro::Task<void> PrivateGroupAnnouncements::withdrawGatheringAnnouncement(std::string groupId, std::string reference,
                                                                           Check current) {
    const GroupRecord* found = announcedGroup(m_core, groupId);
    // An unknown group gives a null record, which the check below turns into a cancellation.
    const GroupRecord captured = found != nullptr ? *found : nullptr;
    const PeerProfile local = m_core.localProfile();
    const std::int64_t policy = m_core.policyGeneration();
    const Check allowed = [this, groupId, reference, current, captured, local, policy] {
        if (m_core.state.closed() || (current && !current()) || !captured) return false;
        const GroupRecord* now = announcedGroup(m_core, groupId);
        return now != nullptr && (*now)->signature() == captured->signature() &&
               (*now)->announcementRevision == captured->announcementRevision &&
               PrivateGroup::sameKeys(local, m_core.localProfile()) && m_core.policyGeneration() == policy &&
               mayWithdrawGatheringAnnouncement(groupId, reference);
    };
    if (!allowed()) throw GroupAdmissionCancelled();
    std::function<QCoro::Task<void>()> mutation = [this, &groupId, &reference, allowed]() -> QCoro::Task<void> {
        if (!allowed()) throw GroupAdmissionCancelled();
        PrivateGroup* group = m_core.state.editGroup(groupId);
        // The owner withdraws at once; any other author asks the owner with the prefixed
        // reference.
        if (group->owner() == m_core.localId()) {
            withdraw(*group, reference);
        } else {
            enqueueProposal(*group, std::string(kWithdrawPrefix) + reference);
        }
        co_return;
    };
    auto changing = m_core.state.change(std::move(mutation), allowed);
    co_await changing;
    if (m_core.kick) m_core.kick();
}

// The owner may withdraw whatever is active, another organizer only an announcement of its own.
// The reference has to name the active one, so an expired or replaced announcement cannot be
// withdrawn.
bool PrivateGroupAnnouncements::mayWithdrawGatheringAnnouncement(const std::string& groupId,
                                                                 const std::string& reference) const {
    const GroupRecord* found = announcedGroup(m_core, groupId);
    const std::string local = m_core.localId();
    if (found == nullptr || !m_core.permitted(**found) || m_core.blocked(local) ||
        !gatheringOrganizerOf(**found, local)) {
        return false;
    }
    const auto active = activeGatheringAnnouncement(**found);
    return active && active->reference() == reference && ((*found)->owner() == local || active->author() == local);
}

std::optional<GatheringAnnouncementDisplay> PrivateGroupAnnouncements::gatheringAnnouncementDisplay(
    const std::string& groupId) const {
    const GroupRecord* found = announcedGroup(m_core, groupId);
    if (found == nullptr || !(*found)->accepted || !m_core.permitted(**found)) return std::nullopt;
    const auto active = activeGatheringAnnouncement(**found);
    if (!active || m_core.blocked(active->author())) return std::nullopt;
    // The end comes from the stored state, since it counts from admission and cannot be derived
    // from the announcement's lifetime alone. An active announcement implies that
    // currentAnnouncement is set.
    const std::int64_t expires = stateTime(*(*found)->currentAnnouncement, "expires");
    return GatheringAnnouncementDisplay{*active, ProtocolTime(std::chrono::milliseconds(expires))};
}

std::optional<GatheringAnnouncement> PrivateGroupAnnouncements::gatheringAnnouncementFor(
    const std::string& groupId) const {
    auto display = gatheringAnnouncementDisplay(groupId);
    if (!display) return std::nullopt;
    return std::move(display->announcement);
}

// True while a proposal from this organizer still waits to reach the owner. Withdrawals count too,
// because both proposals use the same packet kind.
bool PrivateGroupAnnouncements::gatheringAnnouncementPending(const std::string& groupId) const {
    const GroupRecord* found = announcedGroup(m_core, groupId);
    if (found == nullptr || !gatheringOrganizerOf(**found, m_core.localId())) return false;
    const PrivateGroup& group = **found;
    const std::int64_t now = m_core.nowMs();
    for (const auto& [id, live] : m_core.state.tables.queue) {
        // During a change the live queue may hold uncommitted edits, so the committed entry is
        // used. Null means the entry has no committed form yet and is skipped.
        const GroupEntry* committed = m_core.state.inChange() ? m_core.state.committedQueueEntry(id) : &live;
        if (committed == nullptr) continue;
        const GroupEntry& entry = *committed;
        const auto* expires = entry->get("expires").integer();
        if (entry->get("group") != Value(groupId) || expires == nullptr || now >= *expires) continue;
        // Once the packet is marked as sent to the owner it no longer counts as pending.
        if (const auto* sent = entry->get("sent").map(); sent != nullptr && sent->get(group.owner()).isTrue()) continue;
        const auto body = m_core.state.packetBody(entry);
        // A proposal from another epoch is ignored, as the owner would open it with a different
        // context.
        if (body && body->get("kind") == Value(kProposalKind) && body->get("epoch") == Value(group.epoch())) {
            return true;
        }
    }
    return false;
}

// Returns quietly when there is nothing to do: unknown group or message, already read, or written
// by this device's own member. A change of circumstances after that point cancels with an
// exception instead.
QCoro::Task<void> PrivateGroupAnnouncements::markGatheringAnnouncementRead(std::string groupId, std::string reference,
                                                                           Check current) {
    const GroupRecord* found = announcedGroup(m_core, groupId);
    if (found == nullptr) co_return;
    const GroupRecord captured = *found;
    GroupEntry target;
    for (const auto& entry : captured->messages) {
        if (entry->get("id") == Value(reference) && entry->get("gatheringAnnouncement").isTrue()) {
            target = entry;
            break;
        }
    }
    if (!target || target->get("read").isTrue()) co_return;
    const auto* authorText = target->get("author").text();
    if (authorText == nullptr || *authorText == m_core.localId()) co_return;
    const std::string author = *authorText;
    const std::int64_t policy = m_core.policyGeneration();
    const std::int64_t revision = m_core.contactRevision(author);
    const PeerProfile local = m_core.localProfile();
    const Check allowed = [this, groupId, current, captured, target, author, policy, revision, local] {
        if (m_core.state.closed() || (current && !current())) return false;
        const GroupRecord* now = announcedGroup(m_core, groupId);
        if (now == nullptr || !(*now)->accepted || (*now)->manifest() != captured->manifest() ||
            (*now)->signature() != captured->signature()) {
            return false;
        }
        const auto& messages = (*now)->messages;
        // GroupEntry is a shared pointer, so the search is by identity: if the message was edited
        // and replaced since, it is not found and the update is cancelled.
        return std::find(messages.begin(), messages.end(), target) != messages.end() && !m_core.blocked(author) &&
               m_core.contactRevision(author) == revision && m_core.permitted(**now) &&
               PrivateGroup::sameKeys(local, m_core.localProfile()) && m_core.policyGeneration() == policy;
    };
    std::function<QCoro::Task<void>()> mutation = [this, &groupId, &reference, allowed, target,
                                                   author]() -> QCoro::Task<void> {
        if (!allowed()) throw GroupAdmissionCancelled();
        PrivateGroup* group = m_core.state.editGroup(groupId);
        // An author who is not in the joined list gets no receipt, but the message is still marked
        // as read locally.
        if (groupListHas(group->joined, author)) {
            queueGroupReceipt(m_core, *group, receiptParcel(*group, reference, m_core.localId()), reference, author,
                              "read", false);
        }
        m_core.state.editMessage(*group, target).set("read", true);
        co_return;
    };
    auto changing = m_core.state.change(std::move(mutation), allowed);
    co_await changing;
    if (m_core.kick) m_core.kick();
}

// Tells the owner which revision, if any, still has to be carried to members. No value means there
// is nothing to carry.
std::optional<std::int64_t> PrivateGroupAnnouncements::ownedGatheringAnnouncementRevision(
    const std::string& groupId) const {
    const GroupRecord* found = announcedGroup(m_core, groupId);
    if (found == nullptr || (*found)->owner() != m_core.localId() || !m_core.permitted(**found)) return std::nullopt;
    const PrivateGroup& group = **found;
    if (!group.currentAnnouncement) return std::nullopt;
    // A withdrawal is carried until the withdrawn announcement would have expired, so members
    // holding an earlier copy can still learn of it.
    if (group.currentAnnouncement->contains("withdrawn")) {
        if (m_core.nowMs() < stateTime(*group.currentAnnouncement, "expires")) return group.announcementRevision;
        return std::nullopt;
    }
    const auto active = activeGatheringAnnouncement(group);
    if (active && !m_core.blocked(active->author())) return group.announcementRevision;
    return std::nullopt;
}

QCoro::Task<std::optional<GatheringAdmission>> PrivateGroupAnnouncements::gatheringAnnouncementCarrier(
    std::string groupId, std::int64_t revision, Check current) {
    // Asked before and after the grant is prepared. An absent revision does not equal the
    // requested one, so expiry, a withdrawal or a newer announcement in between yields no carrier.
    const auto still = [this, &groupId, revision, &current] {
        return announcedGroup(m_core, groupId) != nullptr && !m_core.state.closed() && (!current || current()) &&
               ownedGatheringAnnouncementRevision(groupId) == revision;
    };
    if (!still()) co_return std::nullopt;
    // The same reading fixes the remaining time in the grant and the end of the carrier, which
    // keeps the two consistent.
    const std::int64_t t = m_core.nowMs();
    auto preparing = prepareAnnouncementGrant(*announcedGroup(m_core, groupId), t);
    const std::optional<Bytes> grant = co_await preparing;
    if (!grant || !still()) co_return std::nullopt;
    co_return GatheringAdmission{*grant, t + GroupRoutes::kCarrierMs};
}

// The record is taken by value, which keeps it alive for the references into it across the
// coroutine.
QCoro::Task<std::optional<Bytes>> PrivateGroupAnnouncements::prepareAnnouncementGrant(GroupRecord group,
                                                                                      std::int64_t timeMs) {
    if (!group || !group->currentAnnouncement || !m_core.inputs.identity) co_return std::nullopt;
    const ValueMap& state = *group->currentAnnouncement;
    AnnouncementGrant grant;
    std::int64_t longest = kSevenDaysMs;
    if (const auto* withdrawn = state.get("withdrawn").text()) {
        grant.payload = *withdrawn;
    } else {
        const auto active = activeGatheringAnnouncement(*group);
        if (!active || m_core.blocked(active->author())) co_return std::nullopt;
        grant.payload = active->encoded();
        longest = active->lifetime().count();
    }
    // With an expiry of 4,600,000 and a time of 1,600,000 the grant says 3,000,000 ms. A result
    // above the allowed maximum, as after a clock moved back, gives no grant, since receivers
    // would refuse it.
    const std::int64_t remaining = stateTime(state, "expires") - timeMs;
    if (remaining <= 0 || remaining > longest) co_return std::nullopt;
    grant.group = group->id();
    grant.revision = group->announcementRevision;
    grant.remainingMs = remaining;
    co_return grant.sign(*m_core.inputs.identity);
}

// Distinguishes two outcomes: no value for a grant that cannot be used now, such as one that
// expired, has no valid sample or comes from a blocked author, and FormatError for one whose
// contents break the rules.
QCoro::Task<std::optional<OpenedAnnouncementGrant>> PrivateGroupAnnouncements::openAnnouncementGrant(
    const PrivateGroup& group, Bytes bytes, std::optional<GatheringLifetimeSample> sample) {
    // Keeps the carrier's remaining lifetime between 1 and 20,000,000 microseconds, so the age
    // computed below lies between 0 and 19,999 ms.
    if (!sample || sample->second.count() <= 0 || sample->second.count() > kCarrierUs) co_return std::nullopt;
    const PeerProfile* owner = group.member(group.owner());
    if (owner == nullptr) throw FormatError("Invalid gathering announcement owner");
    const AnnouncementGrant grant = AnnouncementGrant::open(bytes, *owner, group.id());
    const std::int64_t admitted =
        std::chrono::duration_cast<std::chrono::milliseconds>(sample->first.time_since_epoch()).count();
    // The grant aged while its carrier was under way, and that age is taken off. With 15,000,000
    // microseconds left the age is 5,000 ms, so a grant of 60,000 ms admitted at 1,000,000 expires
    // at 1,055,000.
    const std::int64_t carrierAgeMs = (kCarrierUs - sample->second.count()) / 1000;
    const std::int64_t expires = admitted + grant.remainingMs - carrierAgeMs;
    const std::int64_t now = m_core.nowMs();
    if (const auto* reference = std::get_if<std::string>(&grant.payload)) {
        // There is no announcement here to supply a lifetime, so the seven-day limit bounds the
        // remaining time.
        if (!GatheringAnnouncement::isReference(*reference) || grant.remainingMs < 1 ||
            grant.remainingMs > kSevenDaysMs) {
            throw FormatError("Invalid gathering announcement withdrawal");
        }
        if (now >= expires) co_return std::nullopt;
        co_return OpenedAnnouncementGrant{admitted, expires, grant.revision, *reference};
    }
    constexpr const char* kAuthor = "Invalid gathering announcement author";
    GatheringAnnouncement announcement = GatheringAnnouncement::decode(std::get<Bytes>(grant.payload));
    const PeerProfile* author = group.member(announcement.author());
    if (announcement.group() != group.id() || author == nullptr || !group.hasRosterEntry(announcement.author())) {
        throw FormatError(kAuthor);
    }
    const auto settings = group.gathering();
    // Organizers are listed as commitments, so the author's profile is converted before the
    // lookup. The remaining time may not exceed the announcement's lifetime, which keeps the owner
    // from stretching it.
    if (!settings || !settings->organizers().contains(PrivateGroup::memberCommitment(group.id(), *author)) ||
        grant.remainingMs < 1 || grant.remainingMs > announcement.lifetime().count()) {
        throw FormatError(kAuthor);
    }
    // The grant proved only the owner's signature; the author's own signature is checked
    // separately.
    if (!announcement.verifies(*author)) throw FormatError(kAuthor);
    if (m_core.blocked(announcement.author()) || now >= expires) co_return std::nullopt;
    co_return OpenedAnnouncementGrant{admitted, expires, grant.revision, std::move(announcement)};
}

QCoro::Task<void> PrivateGroupAnnouncements::admitAnnouncementCopy(PrivateGroup& group, OpenedAnnouncementGrant opened,
                                                                   PeerProfile localProfile) {
    // Only a strictly newer revision is installed: a group at 5 ignores 4 and 5 and takes 6, so
    // repeated deliveries change nothing. The expiry is tested again because time has passed since
    // the grant was opened.
    if (group.announcementRevision >= opened.revision || m_core.nowMs() >= opened.expires) co_return;
    if (const auto* reference = std::get_if<std::string>(&opened.value)) {
        installWithdrawal(group, *reference, opened.admitted, opened.expires, opened.revision);
        co_return;
    }
    const auto& announcement = std::get<GatheringAnnouncement>(opened.value);
    install(group, announcement, opened.admitted, opened.expires, opened.revision);
    // A withdrawal returned above without a receipt, and an author needs none for its own
    // announcement.
    if (announcement.author() != localProfile.id) deliveredReceipt(group, announcement);
}

QCoro::Task<void> PrivateGroupAnnouncements::receiveGatheringAnnouncement(
    std::string groupId, PeerProfile sender, Bytes bytes, Check current, std::optional<GatheringLifetimeSample> sample) {
    const GroupRecord* found = announcedGroup(m_core, groupId);
    // Copies are accepted from the group owner alone, even when another organizer wrote the
    // announcement.
    if (found == nullptr || (*found)->owner() != sender.id) throw GroupAdmissionCancelled();
    const GroupRecord captured = *found;
    const Check allowed = [this, groupId, sender, current, captured] {
        const GroupRecord* now = announcedGroup(m_core, groupId);
        return !m_core.state.closed() && (!current || current()) && m_core.state.committedGroups().contains(groupId) &&
               m_routes.gatheringMemberCurrent(groupId, sender) && now != nullptr &&
               (*now)->signature() == captured->signature();
    };
    if (!allowed()) throw GroupAdmissionCancelled();
    auto opening = openAnnouncementGrant(*captured, std::move(bytes), sample);
    std::optional<OpenedAnnouncementGrant> opened = co_await opening;
    // An unusable grant ends here without an error and without a state change.
    if (!opened) co_return;
    std::function<QCoro::Task<void>()> mutation = [this, &groupId, &opened, allowed]() -> QCoro::Task<void> {
        if (!allowed()) throw GroupAdmissionCancelled();
        PrivateGroup* group = m_core.state.editGroup(groupId);
        auto copying = admitAnnouncementCopy(*group, *opened, m_core.localProfile());
        co_await copying;
    };
    auto changing = m_core.state.change(std::move(mutation), allowed);
    co_await changing;
    if (m_core.kick) m_core.kick();
}

// The owner's side of enqueueProposal. The packet's author must be the sender itself, a current
// organizer and not the owner, and the target must be this device.
void PrivateGroupAnnouncements::receiveAnnouncementProposal(PrivateGroup& group, const PeerProfile& sender,
                                                            const ValueMap& body, const Check& current) {
    const auto* author = body.get("author").text();
    const std::string local = m_core.localId();
    // An empty check refuses here, unlike in the other methods of this class, where it counts as
    // passing.
    if (author == nullptr || !current || !current() || sender.id != *author || *author == local ||
        group.owner() != local || body.get("target") != Value(local) || !gatheringOrganizerOf(group, *author)) {
        throw GroupAdmissionCancelled();
    }
    const auto* id = body.get("id").text();
    const auto* sealed = body.get("sealed").map();
    if (id == nullptr || sealed == nullptr || !m_core.inputs.identity) throw GroupAdmissionCancelled();
    const std::string text =
        SealedPayload::open(*m_core.inputs.identity, *sealed, announcementProposalContext(group, *id));
    const auto proposal = readAnnouncementProposal(text);
    const auto active = activeGatheringAnnouncement(group);
    if (const auto* reference = std::get_if<std::string>(&proposal)) {
        // By proposal an organizer can withdraw only its own announcement, and only while it is
        // the active one.
        if (!active || active->reference() != *reference || active->author() != *author || !current()) {
            throw GroupAdmissionCancelled();
        }
        withdraw(group, *reference);
        return;
    }
    const auto& announcement = std::get<GatheringAnnouncement>(proposal);
    const std::optional<std::string> activeReference =
        active ? std::optional<std::string>(active->reference()) : std::nullopt;
    if (announcement.group() != group.id() || !announcement.verifies(sender) ||
        announcement.replaces() != activeReference || !current()) {
        throw GroupAdmissionCancelled();
    }
    // The lifetime starts at the owner's clock when the proposal is admitted, not when the author
    // signed it. The receipt then tells the author that the owner has it.
    publish(group, announcement);
    deliveredReceipt(group, announcement);
}

}  // namespace ulvox
