/*
 * Turns group actions into calls on the group engine and carries group media parcels between one
 * attached endpoint and the contacts. The user's actions first pass a readiness check, then hold
 * the engine in a local until its task ends; recovery skips that check. Outgoing parcels travel
 * over links built for each contact from a fast path, a direct path or the mesh, and a link tests
 * its own conditions again at each send. Incoming parcels come through the handler registered at
 * construction and reach the endpoint with a link back to their sender. Callbacks and recovery
 * watch a weak pointer to m_alive, since they can outlast this object.
 */
#include "ulvoxen_app/transport_service/core/transport_send_routes.h"
#include "ulvoxen_app/transport_service/feature/transport_group_entries.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/groups/group_gathering.h"
#include "ulvox_protocol/groups/group_media_parcel.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/peer_fingerprint.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvox_transport/mesh/mesh_transit_queue.h"
#include "ulvoxen_app/transport_service/core/transport_private_ports.h"
#include "ulvoxen_app/transport_service/feature/transport_feature_model.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_offers.h"

namespace ulvox::transport {

namespace {

constexpr const char* kGroupMediaQueryKind = "query";

// An unset check counts as false. A port that must hold, such as consented, therefore refuses when
// unset, while one that forbids, such as blocked or contactsRestricted, then forbids nothing.
bool entryHolds(const std::function<bool()>& check) { return check && check(); }

bool entryHolds(const std::function<bool(const std::string&)>& check, const std::string& id) {
    return check && check(id);
}

// A query goes without waiting for a receipt: its answer is the receipt.
// The parcel's own format errors reach the caller.
bool groupMediaReceipted(const Bytes& parcel) {
    return GroupMediaParcel::parse(parcel).header().fields().kind != kGroupMediaQueryKind;
}

}  // namespace

TransportGroupEntries::TransportGroupEntries(Ports ports) : m_ports(std::move(ports)) {
    // Without admissions no parcel is received here, but the group entries and the outgoing links
    // still work.
    if (m_ports.admissions == nullptr) return;
    m_receiving = m_ports.admissions->add("groupMedia", [this](PeerProfile sender, ValueMap map, PrivateDelivery delivery) {
        const Value* payload = map.find("payload");
        return receiveGroupMedia(std::move(sender), payload ? *payload : Value(), std::move(delivery));
    });
}

// The guards in this code ask whether their weak pointer has expired, which happens when the
// member itself is destroyed. m_alive must therefore keep a single owner: a strong copy inside a
// callback would make a destroyed object look alive.
TransportGroupEntries::~TransportGroupEntries() { *m_alive = false; }

// --- the group entries ----------------------------------------------------------------

void TransportGroupEntries::requireGroups() const {
    if (!entryHolds(m_ports.canCommunicate) || !entryHolds(m_ports.groupsReady)) throw StateError(kGroupsUnavailable);
}

// The engine is asked for on each call and not cached, so a replaced engine serves the next call
// while a running one keeps its own. An unset port and an empty answer give the same error.
std::shared_ptr<PrivateGroupEngine> TransportGroupEntries::requireEngine() const {
    std::shared_ptr<PrivateGroupEngine> engine = m_ports.engine ? m_ports.engine() : nullptr;
    if (!engine) throw StateError(kGroupsUnavailable);
    return engine;
}

QCoro::Task<std::shared_ptr<const PrivateGroup>> TransportGroupEntries::createGroup(std::string name,
                                                                                    std::vector<PeerProfile> members) {
    // This runs inside the coroutine, so its StateError is kept in the task and reaches the caller
    // at the await, not at the call.
    requireGroups();
    // The engine stays while its change runs, whatever happens meanwhile.
    const std::shared_ptr<PrivateGroupEngine> engine = requireEngine();
    auto creating = engine->create(std::move(name), std::move(members));
    co_return co_await creating;
}

QCoro::Task<std::string> TransportGroupEntries::postGroup(GroupPostRequest request) {
    requireGroups();
    // A meeting point or a location would show where members are to
    // people the restriction keeps out; an SOS may still say where.
    if (entryHolds(m_ports.contactsRestricted) && (request.meetingPoint || (request.location && !request.sos))) {
        // Under the restriction, a location with sos set passes and a location without it is
        // refused. A meeting point is refused even with sos set.
        throw StateError(kMeetingPointRestricted);
    }
    // An attachment never reaches the engine through this entry; it is dropped without an error.
    request.attachment.reset();
    const std::shared_ptr<PrivateGroupEngine> engine = requireEngine();
    auto posting = engine->post(std::move(request));
    co_return co_await posting;
}

QCoro::Task<void> TransportGroupEntries::readGroup(std::string groupId, Check check) {
    requireGroups();
    const std::shared_ptr<PrivateGroupEngine> engine = requireEngine();
    auto reading = engine->markRead(std::move(groupId), std::move(check));
    co_await reading;
}

QCoro::Task<void> TransportGroupEntries::decideGroup(std::string groupId, bool accept) {
    requireGroups();
    const std::shared_ptr<PrivateGroupEngine> engine = requireEngine();
    auto deciding = engine->decide(std::move(groupId), accept);
    co_await deciding;
}

QCoro::Task<void> TransportGroupEntries::leaveGroup(std::string groupId) {
    requireGroups();
    const std::shared_ptr<PrivateGroupEngine> engine = requireEngine();
    // Starting and awaiting are separate steps so that the retirement falls between them. Awaiting
    // in the same expression would put it off until the leave had finished.
    auto leaving = engine->leave(std::move(groupId));
    // The leave has queued its change: gathering parcels it makes obsolete
    // go before they are sent while it commits.
    if (m_ports.retireGatheringWork) m_ports.retireGatheringWork();
    co_await leaving;
}

SharedResult<void> TransportGroupEntries::recoverGroups() {
    return m_recovery.run([this] { return recover(); });
}

QCoro::Task<void> TransportGroupEntries::recover() {
    // Being ready is not enough: groups that are ready but quarantined are started again.
    // requireGroups is not used here, because groups that are not ready are the very case to
    // recover.
    if (entryHolds(m_ports.groupsReady) && !entryHolds(m_ports.groupsQuarantined)) co_return;
    const std::weak_ptr<bool> alive = m_alive;
    const std::shared_ptr<PrivateGroupEngine> engine = requireEngine();
    auto starting = engine->start();
    co_await starting;
    // The object may have gone during the await, and then m_ports must not be touched. The groups
    // are published before the flush, so a failing flush does not hold them back. Nothing after
    // the second await uses a member, so it needs no such test.
    if (alive.expired()) co_return;
    if (m_ports.publishGroups) m_ports.publishGroups();
    auto flushing = engine->flush();
    co_await flushing;
}

// Only the engine's committed groups are looked up. Without an engine, for an unknown id or for a
// record that holds no group the answer is false, even when no restriction applies.
bool TransportGroupEntries::groupPermitted(const std::string& groupId) const {
    const std::shared_ptr<PrivateGroupEngine> engine = m_ports.engine ? m_ports.engine() : nullptr;
    if (!engine) return false;
    const GroupRecord* record = engine->committedGroups().find(groupId);
    return record != nullptr && *record && groupPermitted(**record);
}

// Without the restriction every group passes. With it, an open gathering is refused whoever its
// members are, and other groups are measured against the local profile and the authorized
// contacts. For a group of the local user, A and B with only A authorized, the list given to
// includesOnly lacks B.
bool TransportGroupEntries::groupPermitted(const PrivateGroup& group) const {
    if (!entryHolds(m_ports.contactsRestricted)) return true;
    if (const auto gathering = group.gathering(); gathering && gathering->open()) return false;
    std::vector<PeerProfile> allowed;
    if (m_ports.localProfile) allowed.push_back(m_ports.localProfile());
    if (m_ports.knownContacts) {
        for (PeerProfile& contact : m_ports.knownContacts()) {
            if (entryHolds(m_ports.authorizedContact, contact.id)) allowed.push_back(std::move(contact));
        }
    }
    return group.includesOnly(allowed);
}

std::vector<PeerProfile> TransportGroupEntries::groupContacts() const {
    return m_ports.groupContacts ? m_ports.groupContacts() : std::vector<PeerProfile>();
}

std::string TransportGroupEntries::localGroupMemberId() const {
    return m_ports.localDeviceId ? m_ports.localDeviceId() : std::string();
}

// --- group media ----------------------------------------------------------------------

std::function<void()> TransportGroupEntries::attachGroupMedia(std::shared_ptr<GroupMediaEndpoint> transfer,
                                                              GroupMediaRevokeHook revoke) {
    // One endpoint is attached at a time, and a null one is refused here, so the later methods use
    // attached->transfer without testing it.
    if (entryHolds(m_ports.closed) || m_media || !transfer) throw StateError(kGroupMediaAttachedOrClosed);
    m_media = std::make_shared<Attached>(Attached{std::move(transfer), std::move(revoke)});
    // Detaches only the attachment it was made for: if A was closed and B attached since, calling
    // A's function leaves B in place. It does not close the endpoint; closeGroupMedia does that.
    return [this, alive = std::weak_ptr<bool>(m_alive), attached = std::weak_ptr<Attached>(m_media)] {
        if (alive.expired()) return;
        const auto mine = attached.lock();
        if (mine && m_media == mine) m_media.reset();
    };
}

bool TransportGroupEntries::groupMediaPermitted(const PeerProfile& profile, std::uint64_t conversationRevision) const {
    const std::string& id = profile.id;
    if (entryHolds(m_ports.closed) || !entryHolds(m_ports.groupsReady) || !entryHolds(m_ports.canCommunicate)) {
        return false;
    }
    if (!entryHolds(m_ports.groupMediaCapable, id) || entryHolds(m_ports.revokingFileAccess, id)) return false;
    // The revision is the one captured when the link was made. A link made at revision 4 stops
    // being permitted once the conversation is at 5, and a new link has to be built.
    if (!m_ports.conversationRevision || m_ports.conversationRevision(id) != conversationRevision) return false;
    if (!entryHolds(m_ports.consented, id) || entryHolds(m_ports.blocked, id)) return false;
    if (!entryHolds(m_ports.contactPermitted, id)) return false;
    const std::optional<std::string> known = m_ports.fingerprint ? m_ports.fingerprint(id) : std::nullopt;
    const std::optional<std::string> announced = announcedFingerprint(profile);
    // Both fingerprints must be present; two missing ones do not count as a match.
    return known && announced && *known == *announced;
}

GroupMediaLink TransportGroupEntries::pathLink(const PeerProfile& profile, GroupMediaPath path) const {
    // The 0 for an unset port opens nothing, as groupMediaPermitted refuses without that port.
    const std::uint64_t revision = m_ports.conversationRevision ? m_ports.conversationRevision(profile.id) : 0;
    const std::weak_ptr<bool> alive = m_alive;
    auto live = std::move(path.live);
    Check current = [this, alive, profile, revision, live] {
        // The expiry test must come first, because the permission check uses this object. A path
        // that brings no live check is never current.
        return !alive.expired() && groupMediaPermitted(profile, revision) && entryHolds(live);
    };
    GroupMediaLink link;
    link.peer = profile;
    link.highBandwidth = true;
    link.current = current;
    // The captures live in the function object and not in the coroutine's frame, so a caller must
    // keep the link until the task it returned is done.
    link.send = [current, send = std::move(path.send)](Bytes parcel,
                                                       TransmissionPriority priority) -> QCoro::Task<void> {
        // A link can be kept for long after it was built, so its conditions are tested at the send
        // itself and also handed on to the path's own send.
        if (!current()) throw GroupAdmissionCancelled();
        const bool receipt = groupMediaReceipted(parcel);
        auto sending = send(groupMediaFrame(parcel), receipt, priority, current);
        co_await sending;
    };
    return link;
}

GroupMediaLink TransportGroupEntries::fastGroupMediaLink(const PeerProfile& profile, GroupMediaPath lane) const {
    return pathLink(profile, std::move(lane));
}

GroupMediaLink TransportGroupEntries::directGroupMediaLink(const PeerProfile& profile, GroupMediaPath direct) const {
    return pathLink(profile, std::move(direct));
}

// Two ids are in play: permission, revision, Bluetooth session and sealing go by the contact's id,
// while the route and the mesh recipient go by the id of its public profile. Mixing them up would
// look up or address the wrong peer.
std::optional<GroupMediaLink> TransportGroupEntries::meshGroupMediaLink(const PeerProfile& profile) const {
    const std::optional<PeerProfile> recipient =
        m_ports.publicProfile ? m_ports.publicProfile(profile.id) : std::nullopt;
    if (!recipient || !m_ports.hasRoute || !m_ports.hasRoute(recipient->id)) return std::nullopt;
    const std::shared_ptr<const MeshIdentity> alias = m_ports.discoveryAlias ? m_ports.discoveryAlias() : nullptr;
    // Nothing can be sealed without the identity the link speaks as.
    if (!alias) return std::nullopt;
    const std::uint64_t revision = m_ports.conversationRevision ? m_ports.conversationRevision(profile.id) : 0;
    const std::shared_ptr<const void> bluetooth =
        m_ports.bluetoothSession ? m_ports.bluetoothSession(profile.id) : nullptr;
    const std::weak_ptr<bool> alive = m_alive;
    // Compared as the very objects; held weakly, so that the link keeps
    // neither the identity nor the session alive.
    const std::weak_ptr<const MeshIdentity> weakAlias = alias;
    const std::weak_ptr<const void> weakBluetooth = bluetooth;
    // An expired weak pointer and one that never held a session look alike, so this flag tells
    // them apart. A link built with a session ends when that session goes or is replaced; a link
    // built without one ends when a session appears.
    const bool hadBluetooth = static_cast<bool>(bluetooth);
    Check current = [this, alive, profile, revision, weakAlias, weakBluetooth, hadBluetooth, publicId = recipient->id] {
        if (alive.expired() || !groupMediaPermitted(profile, revision)) return false;
        const auto aliasNow = weakAlias.lock();
        if (!aliasNow || !m_ports.discoveryAlias || m_ports.discoveryAlias() != aliasNow) return false;
        const std::shared_ptr<const void> session =
            m_ports.bluetoothSession ? m_ports.bluetoothSession(profile.id) : nullptr;
        if (hadBluetooth) {
            const auto captured = weakBluetooth.lock();
            if (!captured || session != captured) return false;
        } else if (session) {
            return false;
        }
        return m_ports.hasRoute && m_ports.hasRoute(publicId);
    };
    GroupMediaLink link;
    link.peer = profile;
    link.highBandwidth = false;
    link.current = current;
    link.send = [this, alive, current, weakAlias, contactId = profile.id, recipient = *recipient](
                    Bytes parcel, TransmissionPriority priority) -> QCoro::Task<void> {
        if (!current()) throw GroupAdmissionCancelled();
        const GroupMediaParcel parsed = GroupMediaParcel::parse(parcel);
        const bool receipt = parsed.header().fields().kind != kGroupMediaQueryKind;
        // A probe waits for no receipt, so the router keeps its frame and
        // floods it again itself until the recipient's mesh receipt comes.
        // Handed again meanwhile, each flush would add one more long-lived
        // copy to every transit queue of the mesh, until blocks find no room.
        std::optional<MeshProbe> probe;
        if (!receipt) {
            const auto identity = weakAlias.lock();
            if (!identity) throw GroupAdmissionCancelled();
            // The key joins recipient, speaking identity and parcel id, so the same query under a
            // new identity counts as a new probe and is sent.
            probe = MeshProbe{recipient.id, identity->id(), parsed.id()};
            // A probe still held ends the send without an error, so the caller sees it as sent.
            if (meshHolds(*probe)) co_return;
        }
        auto sealing = [&] {
            // The strong reference taken here ends when the lambda returns, so this frame does not
            // itself hold the identity while it awaits the sealing.
            const auto identity = weakAlias.lock();
            if (!identity || !m_ports.seal) throw GroupAdmissionCancelled();
            return m_ports.seal(contactId, groupMediaFrame(parcel), identity);
        }();
        Bytes sealed = co_await sealing;
        // Sealing may suspend, and the route, session or permission can change meanwhile. The
        // sealed bytes are then dropped instead of being sent on an ended link.
        if (alive.expired() || !current()) throw GroupAdmissionCancelled();
        const auto identity = weakAlias.lock();
        if (!identity || m_ports.sendRoutes == nullptr) throw GroupAdmissionCancelled();
        MeshSendOptions options;
        options.waitForReceipt = receipt;
        options.bulk = priority == TransmissionPriority::media;
        options.recipientProfile = recipient;
        options.priority = priority;
        if (probe) {
            // The probe is recorded only when this callback reports its frame. A send that fails
            // before that leaves no entry, and the next flush tries again.
            options.queued = [this, alive, probe = std::move(*probe)](const MeshFrameKey& frame) {
                if (!alive.expired()) heldByMesh(probe, frame);
            };
        }
        auto sending = m_ports.sendRoutes->sendMesh(recipient.id, std::move(sealed), identity, std::move(options));
        co_await sending;
    };
    return link;
}

// Looking up also tidies: once the queue no longer holds the frame, the entry is erased and the
// probe may be sent again. Without a queue nothing counts as held.
bool TransportGroupEntries::meshHolds(const MeshProbe& probe) const {
    const auto found = m_meshProbes.find(probe);
    if (found == m_meshProbes.end()) return false;
    if (m_ports.meshQueue && m_ports.meshQueue->holds(found->second)) return true;
    m_meshProbes.erase(found);
    return false;
}

void TransportGroupEntries::heldByMesh(MeshProbe probe, const MeshFrameKey& frame) const {
    // A probe sent again replaces its old frame, so there is one entry per probe.
    m_meshProbes.insert_or_assign(std::move(probe), frame);
    // Each entry names a distinct frame, so once pruned they are no more
    // than the transit queue holds.
    if (m_meshProbes.size() <= MeshTransitQueue::kQueueLimit) return;
    std::erase_if(m_meshProbes, [this](const auto& entry) {
        return !m_ports.meshQueue || !m_ports.meshQueue->holds(entry.second);
    });
}

// Each contact gets at most one link, the first found in the order fast, direct, mesh; one with
// both a fast and a direct path gets only the fast link. Just the media capability is tested here,
// so a returned link may not be current, and its send then throws.
std::vector<GroupMediaLink> TransportGroupEntries::groupMediaLinks() const {
    std::vector<GroupMediaLink> links;
    for (const PeerProfile& contact : groupContacts()) {
        if (!entryHolds(m_ports.groupMediaCapable, contact.id)) continue;
        if (auto lane = m_ports.fastPath ? m_ports.fastPath(contact.id) : std::nullopt) {
            links.push_back(fastGroupMediaLink(contact, std::move(*lane)));
            continue;
        }
        if (auto direct = m_ports.directPath ? m_ports.directPath(contact.id) : std::nullopt) {
            links.push_back(directGroupMediaLink(contact, std::move(*direct)));
            continue;
        }
        if (auto mesh = meshGroupMediaLink(contact)) links.push_back(std::move(*mesh));
    }
    return links;
}

QCoro::Task<bool> TransportGroupEntries::receiveGroupMedia(PeerProfile sender, Value payload,
                                                           PrivateDelivery delivery) {
    // The pointer stays valid across the await because payload is a parameter held in the
    // coroutine's frame.
    const Bytes* parcel = payload.bytes();
    // The copy keeps the endpoint alive if it is detached while it is still receiving.
    const std::shared_ptr<Attached> attached = m_media;
    if (!attached || parcel == nullptr) co_return false;
    // The member as a group contact, with the keys the links compare.
    std::optional<PeerProfile> contact;
    for (PeerProfile& candidate : groupContacts()) {
        if (candidate.id == sender.id) {
            contact = std::move(candidate);
            break;
        }
    }
    const PeerProfile& member = contact ? *contact : sender;
    std::optional<GroupMediaLink> link;
    if (delivery.groupMediaLink) {
        // Only a lane names its link; a lane gone meanwhile carries nothing.
        if (*delivery.groupMediaLink == "fast:" + sender.id) {
            if (auto lane = m_ports.fastPath ? m_ports.fastPath(sender.id) : std::nullopt) {
                link = fastGroupMediaLink(member, std::move(*lane));
            }
        }
    } else if (auto direct = m_ports.directPathOf && delivery.socialSession
                                 ? m_ports.directPathOf(delivery.socialSession.data())
                                 : std::nullopt) {
        // The path is found by the session the parcel came on, not by the contact's id as in
        // groupMediaLinks, so the link belongs to that very session.
        link = directGroupMediaLink(member, std::move(*direct));
    } else if (contact) {
        // The mesh serves only a sender found among the group contacts; the lane and direct cases
        // fall back to the profile as delivered.
        link = meshGroupMediaLink(*contact);
    }
    if (!link) co_return false;
    auto receiving = attached->transfer->receive(std::move(*link), *parcel);
    co_await receiving;
    // True means the endpoint has finished with the parcel; an error from it passes through the
    // await instead.
    co_return true;
}

QCoro::Task<void> TransportGroupEntries::revokeGroupMedia(std::string contactId) {
    const std::shared_ptr<Attached> attached = m_media;
    if (!attached || !attached->revoke) co_return;
    auto revoking = attached->revoke(std::move(contactId));
    co_await revoking;
}

QCoro::Task<void> TransportGroupEntries::flushGroupMedia() {
    const std::shared_ptr<Attached> attached = m_media;
    if (!attached) co_return;
    auto flushing = attached->transfer->flush();
    co_await flushing;
}

QCoro::Task<void> TransportGroupEntries::closeGroupMedia() {
    // The attachment is taken out before the await, so a second close finds nothing to do and no
    // new parcel reaches an endpoint that is closing.
    const std::shared_ptr<Attached> attached = std::exchange(m_media, nullptr);
    if (!attached) co_return;
    auto closing = attached->transfer->close();
    co_await closing;
}

// The payload key must stay the one the constructor's handler reads, or the receiver finds no
// parcel.
Bytes TransportGroupEntries::groupMediaFrame(const Bytes& parcel) {
    return TransportFeatureModel::applicationFrame(
        ValueMap{{Value("type"), Value("groupMedia")}, {Value("payload"), Value(parcel)}});
}

}  // namespace ulvox::transport
