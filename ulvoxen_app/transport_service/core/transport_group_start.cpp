/*
 * Builds the private group engine and connects it to the rest of the transport through callbacks
 * that turn its requests into envelopes, tunnel sends, gathering sends and contact lookups.
 * buildEngine() comes before start(), which starts the engine, publishes its groups, opens the
 * private room store and then marks groups ready; flush() and resumption after a lost session do
 * nothing before that mark. Fixed-group sends leave an entry in a shared map, through which
 * fixedRoutesChanged() signals that an edge now reaches the member. close() cancels the source
 * that withdraws envelopes under way, then closes the engine and the tasks.
 */
#include "ulvoxen_app/transport_service/core/transport_send_routes.h"
#include "ulvoxen_app/transport_service/core/transport_group_start.h"

#include <chrono>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/async_log.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/groups/group_gathering.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/voice/talkie_floor_signal.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/transport_service/core/transport_bitchat.h"
#include "ulvoxen_app/transport_service/core/transport_collaborators.h"
#include "ulvoxen_app/transport_service/core/transport_envelope_sender.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/core/transport_lifecycle_state.h"
#include "ulvoxen_app/transport_service/core/transport_subsystem_ports.h"
#include "ulvoxen_app/transport_service/core/transport_texts.h"
#include "ulvoxen_app/transport_service/core_ports/talkie_floor_observation.h"
#include "ulvoxen_app/transport_service/core_ports/transport_core_ports.h"

namespace ulvox::transport {

namespace {

using Check = PrivateGroupEngineInputs::Check;

}  // namespace

TransportGroupStart::TransportGroupStart(Ports ports) : m_ports(std::move(ports)) {}

// A missing store factory and a factory that returns no store both throw before setEngine(), so no
// half-built engine is left behind. The store gets a callback for the user id rather than its
// present value, so it reads the account that is logged in when it asks.
void TransportGroupStart::buildEngine() {
    const TransportDependencies& dependencies = m_ports.dependencies;
    if (!dependencies.groupStore) throw ArgumentError("Transport collaborators incomplete");
    auto login = dependencies.login;
    std::shared_ptr<GroupStore> store =
        dependencies.groupStore(dependencies.database, [login] { return login->userId.value().toStdString(); });
    if (!store) throw ArgumentError("Transport collaborators incomplete");
    m_ports.groups.setEngine(std::make_shared<PrivateGroupEngine>(inputs(std::move(store))));
}

// Many callbacks capture this object, so it must outlive the engine's use of them. The gathering
// and live video hooks are looked up when a callback runs, so a hook set after the engine was
// built still takes effect.
PrivateGroupEngineInputs TransportGroupStart::inputs(std::shared_ptr<GroupStore> store) {
    PrivateGroupEngineInputs inputs;
    // The identity is read once, here; the local profile and id are asked for anew on each call.
    inputs.identity = m_ports.identity();
    inputs.localProfile = [this] { return m_ports.localProfile(); };
    inputs.localId = [this] { return m_ports.localId(); };
    inputs.store = std::move(store);
    inputs.reachableGroupContacts = [this] { return reachableGroupContacts(); };
    inputs.reachableGroupContact = [this](const PeerProfile& peer) { return reachableGroupContact(peer); };
    inputs.meshOnlyGroupContact = [this](const PeerProfile& peer) {
        return m_ports.usesMeshDelivery && m_ports.usesMeshDelivery(peer.id);
    };
    inputs.groupContacts = [this] { return groupContacts(); };
    inputs.gatheringGroupPeers = [this] {
        return gatherings.groupPeers ? gatherings.groupPeers() : std::vector<PeerProfile>();
    };
    inputs.gatheringGroupEdges = [this] {
        return gatherings.groupEdges ? gatherings.groupEdges() : std::vector<GatheringGroupPeer>();
    };
    // A fixed group's parcel takes the envelope path while no current edge
    // of the group reaches the member; its check turns false once one does,
    // and the edge's arrival replaces the delivery under way.
    inputs.sendFixedGroupFallback = [this](std::string groupId, PeerProfile member, Bytes parcel,
                                           TransmissionPriority priority, Check liveCurrent,
                                           std::int64_t liveUntilMs) -> QCoro::Task<void> {
        const GroupRecord* committed = m_ports.groups.engine().committedGroups().find(groupId);
        // A group that is not committed, or has no fixed route key, is cancelled before an entry
        // is made for the send.
        if (committed == nullptr || !(*committed)->fixedRouteKey) throw GroupAdmissionCancelled();
        // Whether a check was passed decides the kind of send. With one, the parcel goes out live:
        // bound to liveUntilMs and not stored. Without one, it has no deadline and may be stored.
        const bool live = static_cast<bool>(liveCurrent);
        auto fixedEdge = gatherings.fixedEdgeCurrent;
        // Captures copies rather than references, so the check can still be asked after this
        // function's own variables are gone. Without an edge hook only the live check counts; with
        // one, an edge that reaches the member turns the answer to false.
        Check check = [fixedEdge, groupId, member, liveCurrent] {
            if (liveCurrent && !liveCurrent()) return false;
            return !fixedEdge || !fixedEdge(groupId, member);
        };
        // If an edge already reaches the member, the envelope path is not needed and the send ends
        // here, before it is registered.
        if (!check()) throw GroupAdmissionCancelled();
        // Each send has its own number, so several parcels to the same member of the same group
        // can be pending together and each removes only its own entry.
        const std::uint64_t key = m_nextReplacement++;
        const SharedResult<void> replaced;
        // The map and the envelope options share this one signal: completing the map's copy in
        // fixedRoutesChanged() reaches the envelope under way.
        m_fixedReplacements->emplace(key, FixedReplacement{groupId, member, replaced});
        struct Forget {
            std::weak_ptr<std::map<std::uint64_t, FixedReplacement>> replacements;
            std::uint64_t key;
            // Runs when the send returns, throws or is destroyed while suspended, so no finished
            // send stays in the map. The weak pointer lets a coroutine outlive the map.
            ~Forget() {
                if (const auto held = replacements.lock()) held->erase(key);
            }
        } forget{m_fixedReplacements, key};
        auto sending = sendGroupText(member.id, std::move(parcel), priority, std::move(check),
                                     live ? std::optional<std::int64_t>(liveUntilMs) : std::nullopt, live, replaced);
        co_await sending;
    };
    inputs.sendLiveGroupParcel = [this](std::string groupId, PeerProfile member, Bytes parcel, std::int64_t expiresMs,
                                        TransmissionPriority priority, Check current, bool gathering,
                                        bool fixed) -> QCoro::Task<void> {
        // The routes are tried in the order gathering, fixed, plain envelope. A gathering parcel
        // without a sendParcel hook is not cancelled but falls through: with fixed false it goes
        // as a plain envelope that expires at expiresMs and is not stored.
        if (gathering && gatherings.sendParcel) {
            auto sending = gatherings.sendParcel(std::move(groupId), std::move(member), std::move(parcel), expiresMs,
                                                 priority, false, std::move(current), true);
            co_await sending;
            co_return;
        }
        if (fixed) {
            // Passing current on makes the fallback treat the parcel as live when that check is
            // set, with expiresMs as its deadline.
            auto sending = m_inputsFallback(std::move(groupId), std::move(member), std::move(parcel), priority,
                                            std::move(current), expiresMs);
            co_await sending;
            co_return;
        }
        auto sending = sendGroupText(member.id, std::move(parcel), priority, std::move(current), expiresMs, true);
        co_await sending;
    };
    inputs.sendGatheringParcel = [this](std::string groupId, PeerProfile member, Bytes parcel,
                                        std::int64_t expiresMs, TransmissionPriority priority, bool membership,
                                        Check current, bool noStore) -> QCoro::Task<void> {
        // Unlike the live parcel above, this one has no other route, so a missing hook cancels it.
        if (!gatherings.sendParcel) throw GroupAdmissionCancelled();
        auto sending = gatherings.sendParcel(std::move(groupId), std::move(member), std::move(parcel), expiresMs,
                                             priority, membership, std::move(current), noStore);
        co_await sending;
    };
    // The inputs are handed to the engine, so a copy of the fallback stays here for
    // sendLiveGroupParcel, which reads the member only when it is called.
    m_inputsFallback = inputs.sendFixedGroupFallback;
    inputs.blocked = [this](const std::string& peerId) {
        ContactBook* book = m_ports.contactBook();
        // Without a contact book nobody counts as blocked, whereas isAuthorizedContact below then
        // answers false for everybody.
        return book != nullptr && book->blocked(peerId);
    };
    inputs.permitted = [this](const PrivateGroup& group) { return permitted(group); };
    inputs.contactAccessRestricted = [this] { return m_ports.contactsRestricted(); };
    inputs.isAuthorizedContact = [this](const std::string& peerId) {
        ContactBook* book = m_ports.contactBook();
        return book != nullptr && book->isAuthorizedContact(peerId);
    };
    // Gives one number that moves when the contact changes. Verification counts only while
    // contacts are restricted: with contact 4 and verification 2 the answer is 4 unrestricted and
    // 6 restricted, so turning the restriction on can move it as well.
    inputs.contactRevision = [this](const std::string& peerId) -> std::int64_t {
        const ContactRevision revision = m_ports.contacts.contactState().revision(peerId);
        std::uint64_t sum = revision.contact;
        if (m_ports.contactsRestricted()) sum += revision.verification;
        return static_cast<std::int64_t>(sum);
    };
    inputs.policyGeneration = [this] { return m_ports.life.lifecycle().contactPolicyRevision; };
    inputs.warn = [this](std::exception_ptr error) { m_ports.warn(describeException(error)); };
    inputs.onGroupMessage = [this](PrivateGroupEngineInputs::Group group, std::shared_ptr<const ValueMap> entry) {
        const auto& notify = m_ports.dependencies.notifiers.groupMessage;
        if (notify && group && entry) notify(group->id(), toJsonText(Value(*entry)));
    };
    // A transient control is group text like any parcel, flooded instead of
    // queued; a refused send is not reported.
    inputs.sendTransient = [this](std::string peerId, Bytes packet, Check current) -> QCoro::Task<void> {
        Bytes text = toBytes(kGroupPrefix);
        text.insert(text.end(), packet.begin(), packet.end());
        auto sending = m_ports.sendRoutes.sendTransientApplication(std::move(peerId), std::move(text),
                                                                   std::move(current), {});
        co_await sending;
    };
    inputs.observeTalkieFloor = [this](std::string groupId, PeerProfile sender, ValueMap signal) {
        observeTalkieFloor(groupId, sender, signal);
    };
    inputs.receiveGroupLiveVideoInvitation = [this](std::string groupId, PeerProfile sender,
                                                    GroupLiveVideoInvitation invitation, Check current) {
        if (liveVideo.receiveInvitation) {
            liveVideo.receiveInvitation(std::move(groupId), std::move(sender), std::move(invitation),
                                        std::move(current));
        }
    };
    inputs.sendGatheringVideoInvitation = [this](std::string groupId, PeerProfile member, Bytes invitation,
                                                 Check current) -> QCoro::Task<void> {
        // Without the hook the invitation is dropped quietly, and the engine sees a send that
        // ended normally.
        if (!liveVideo.sendGatheringInvitation) co_return;
        auto sending = liveVideo.sendGatheringInvitation(std::move(groupId), std::move(member), std::move(invitation),
                                                         std::move(current));
        co_await sending;
    };
    inputs.sendGroupEnvelope = [this](std::string peerId, Bytes parcel,
                                      TransmissionPriority priority) -> QCoro::Task<void> {
        // The storable form: no check, no deadline, and the envelope may be kept for later
        // delivery.
        auto sending = sendGroupText(std::move(peerId), std::move(parcel), priority, {}, std::nullopt, false);
        co_await sending;
    };
    inputs.sendGroupTunnel = [this](std::string peerId, Bytes parcel, TransmissionPriority priority,
                                    Check current) -> QCoro::Task<bool> {
        auto sending = sendGroupTunnel(std::move(peerId), std::move(parcel), priority, std::move(current));
        // False tells the engine that no tunnel took the parcel, so nothing was sent on this path.
        const bool taken = co_await sending;
        co_return taken;
    };
    inputs.sendReactionControl = [this](std::string peerId, Bytes packet, std::int64_t protectedUntilMs,
                                        Check current) -> QCoro::Task<void> {
        // The deadline is always given here, which is what makes sendGroupText() attach the check.
        // The envelope may still be stored, unlike a live parcel.
        auto sending = sendGroupText(std::move(peerId), std::move(packet), TransmissionPriority::control,
                                     std::move(current), protectedUntilMs, false);
        co_await sending;
    };
    inputs.sendPollControl = inputs.sendReactionControl;
    inputs.onChanged = [this] {
        // The engine is constructed with these inputs before setEngine() stores it, so a change
        // reported that early would find no engine to refresh from.
        if (m_ports.groups.hasEngine()) {
            m_ports.groups.refreshFromEngine();
            announceIfTagsChanged();
        }
        if (gatherings.groupsChanged) gatherings.groupsChanged();
    };
    inputs.now = [clock = m_ports.clock()] { return clock->now(); };
    inputs.timers = &m_ports.life.timers();
    return inputs;
}

// While contacts are unrestricted, being allowed to communicate is enough. Under restriction an
// open gathering is refused outright, and any other group must consist only of the local user and
// authorized contacts: a group of the user, A and B fails if B is not authorized.
bool TransportGroupStart::permitted(const PrivateGroup& group) const {
    if (!m_ports.mayCommunicate()) return false;
    if (!m_ports.contactsRestricted()) return true;
    if (const auto gathering = group.gathering(); gathering && gathering->open()) return false;
    // The local profile comes first because a group that includes the user would otherwise fail
    // the test below. Without a contact book it is the only one allowed.
    std::vector<PeerProfile> allowed{m_ports.localProfile()};
    if (ContactBook* book = m_ports.contactBook()) {
        for (PeerProfile& contact : book->knownContacts()) {
            if (book->isAuthorizedContact(contact.id)) allowed.push_back(std::move(contact));
        }
    }
    return group.includesOnly(allowed);
}

std::vector<PeerProfile> TransportGroupStart::groupContacts() const {
    std::vector<PeerProfile> contacts;
    ContactBook* book = m_ports.contactBook();
    if (book == nullptr) return contacts;
    const auto& capabilities = m_ports.contacts.contactState().groupCapabilities.value();
    for (PeerProfile& contact : book->knownContacts()) {
        const auto capability = capabilities.find(contact.id);
        // A contact whose group capability has not been recorded is treated like one known to lack
        // it.
        if (capability == capabilities.end() || !capability->second) continue;
        if (!book->hasConversationConsent(contact.id) || book->blocked(contact.id)) continue;
        contacts.push_back(std::move(contact));
    }
    return contacts;
}

std::vector<PeerProfile> TransportGroupStart::reachableGroupContacts() const {
    std::vector<PeerProfile> reachable;
    // groupContacts() returns a fresh list, so its profiles can be moved out without touching the
    // contact book.
    for (PeerProfile& contact : groupContacts()) {
        // Either a ready secure session or the ability to queue sealed mail is enough; the contact
        // need not be connected now.
        if (m_ports.isSecureReady(contact.id) || m_ports.canQueueSealed(contact.id)) {
            reachable.push_back(std::move(contact));
        }
    }
    return reachable;
}

// Asked for every queued parcel a flush looks at: only the contact with the
// peer's id can have its keys, so the others' consent and reach are never read.
bool TransportGroupStart::reachableGroupContact(const PeerProfile& peer) const {
    ContactBook* book = m_ports.contactBook();
    if (book == nullptr) return false;
    const ContactState& state = m_ports.contacts.contactState();
    const auto& capabilities = state.groupCapabilities.value();
    const auto capability = capabilities.find(peer.id);
    if (capability == capabilities.end() || !capability->second) return false;
    // Tested before the stored profile is parsed, so a blocked or unconsented peer costs no
    // parsing.
    if (state.knownIdentities.value().find(peer.id) == nullptr || book->blocked(peer.id) ||
        !book->hasConversationConsent(peer.id)) {
        return false;
    }
    // Only this contact's stored profile is read: reading every contact's
    // (the known contacts) for each parcel was a large share of a busy
    // group's passes.
    const Value* record = m_ports.contacts.discoveryIdentity().contactRecords().find(std::string_view(peer.id));
    const ValueMap* stored = record == nullptr ? nullptr : (*record)["profile"].map();
    if (stored == nullptr) return false;
    std::optional<PeerProfile> contact;
    try {
        contact = PeerProfile::fromJson(*stored);
    } catch (const Error&) {
        // A stored profile that cannot be read makes the contact unreachable for this parcel
        // instead of failing the whole flush.
        return false;
    }
    // The id alone is not enough: a group member who carries a contact's id but other keys is not
    // that contact and must not be reached as such.
    if (contact->id != peer.id || !PrivateGroup::sameKeys(*contact, peer)) return false;
    return m_ports.isSecureReady(peer.id) || m_ports.canQueueSealed(peer.id);
}

void TransportGroupStart::announceIfTagsChanged() {
    if (m_ports.life.closed() || !m_ports.groupRecognitionTags || !m_ports.announceProfile) return;
    std::vector<std::string> tags = m_ports.groupRecognitionTags();
    if (tags == m_announcedTags) return;
    // Remembered before the task runs, so further engine changes that leave the tags alone start
    // no second announcement. The comparison includes order: the same tags in another order count
    // as changed.
    m_announcedTags = std::move(tags);
    m_tasks.start([this]() -> QCoro::Task<void> {
        try {
            auto announcing = m_ports.announceProfile();
            co_await announcing;
        } catch (...) {
            // Nothing awaits this task for its result, so a failure is reported here as a warning.
            m_ports.warn("Profile announcement failed: " + describeException(std::current_exception()));
        }
    });
}

void TransportGroupStart::observeTalkieFloor(const std::string& groupId, const PeerProfile& sender,
                                             const ValueMap& signal) {
    if (m_ports.life.closed()) return;
    std::optional<TalkieFloorSignal> parsed;
    try {
        // Parsing can fail in two ways, by throwing or by returning nothing; both drop the signal
        // with a warning, and the engine that passed it on sees no error.
        parsed = TalkieFloorSignal::parse(Value(signal));
    } catch (...) {
        m_ports.warn("Group talkie floor signal dropped: " + describeException(std::current_exception()));
        return;
    }
    if (!parsed) {
        m_ports.warn("Group talkie floor signal dropped: not a talkie floor signal");
        return;
    }
    // The prefix marks the observation as a group's: group id "g1" is reported as "group:g1".
    m_ports.talkieFloorObserved(TalkieFloorObservation{"group:" + groupId, sender.id, sender.name, *parsed});
}

// A failure does not reach the caller: the transport goes on without groups. Groups are marked
// ready last, so flush() and resumeAfterSessionLoss() stay idle while the engine and the room
// store are still opening.
QCoro::Task<void> TransportGroupStart::start() {
    try {
        auto starting = m_ports.groups.engine().start();
        co_await starting;
        m_ports.groups.refreshFromEngine();
        auto rooms = openPrivateRoomStore();
        co_await rooms;
        m_ports.groups.setGroupsReady(true);
        announceIfTagsChanged();
    } catch (...) {
        m_ports.groups.setGroupsReady(false);
        // Takes back what refreshFromEngine() may already have published before a later step
        // failed.
        m_ports.groups.setGroups({});
        m_ports.warn("Private groups unavailable: " + describeException(std::current_exception()));
    }
}

QCoro::Task<void> TransportGroupStart::close() {
    // Cancelled before the engine is closed, so envelopes waiting for a receipt are withdrawn and
    // new group texts are refused while its queued changes end. The test lets close() be called
    // again.
    if (!m_closing.isCancelled()) m_closing.cancel();
    if (!m_ports.groups.hasEngine()) co_return;
    // The engine stays alive while its queued changes end, whatever happens
    // to the service meanwhile.
    std::shared_ptr<PrivateGroupEngine> engine = m_ports.groups.sharedEngine();
    auto closing = engine->close();
    co_await closing;
    // Closed after the engine, because a change it makes while ending can still start a profile
    // announcement through onChanged.
    auto resumptions = m_tasks.close();
    co_await resumptions;
}

QCoro::Task<void> TransportGroupStart::flush() {
    if (!m_ports.groups.hasEngine() || !m_ports.groups.groupsReady()) co_return;
    // The local pointer keeps the engine alive across the await, even if the groups let go of
    // theirs.
    std::shared_ptr<PrivateGroupEngine> engine = m_ports.groups.sharedEngine();
    auto flushing = engine->flush();
    co_await flushing;
}

void TransportGroupStart::resumeAfterSessionLoss(const std::string& peer) {
    if (!m_ports.groups.hasEngine() || !m_ports.groups.groupsReady()) return;
    std::shared_ptr<PrivateGroupEngine> engine = m_ports.groups.sharedEngine();
    // Runs as a task because the caller does not wait. The task holds the engine itself, so it
    // does not depend on the groups keeping theirs.
    m_tasks.start([this, engine, peer]() -> QCoro::Task<void> {
        try {
            auto resuming = engine->resumeAfterSessionLoss(peer);
            co_await resuming;
        } catch (...) {
            m_ports.warn("Group resumption failed: " + describeException(std::current_exception()));
        }
    });
}

void TransportGroupStart::fixedRoutesChanged() {
    const auto& fixedEdge = gatherings.fixedEdgeCurrent;
    if (!fixedEdge) return;
    // Completed after the look: a send that ends at once forgets its entry.
    std::vector<SharedResult<void>> replaced;
    for (const auto& [key, pending] : *m_fixedReplacements) {
        // Signals already completed are skipped, since a send may not have removed its entry yet
        // when the routes change again. With sends pending to A and B of one group and an edge
        // only to A, just A's is replaced.
        if (!pending.replaced.isFinished() && fixedEdge(pending.groupId, pending.member)) {
            replaced.push_back(pending.replaced);
        }
    }
    for (const SharedResult<void>& one : replaced) one.complete();
}

// Returns false, with nothing sent, when the envelopes are absent, the service is closing, a
// native alternative exists for the peer or no egress leads there. True means the tunnel's send
// has ended; its exceptions pass through.
QCoro::Task<bool> TransportGroupStart::sendGroupTunnel(std::string peerId, Bytes parcel,
                                                       TransmissionPriority priority, std::function<bool()> current) {
    if (!m_ports.envelopes || m_closing.isCancelled()) co_return false;
    const EnvelopeTunnelRoute tunnel = m_ports.envelopes().tunnelRoute();
    if (!tunnel.send || (tunnel.hasNativeAlternative && tunnel.hasNativeAlternative(peerId))) co_return false;
    const auto& egressOf = m_ports.bitchat.privateEgress;
    std::shared_ptr<BitchatTunnelEgress> egress = egressOf ? egressOf(peerId) : nullptr;
    if (!egress) co_return false;
    // Text, not a frame: the receiving tunnel hands whatever is no frame to
    // the feature receivers, where the prefix finds the groups.
    Bytes text = toBytes(kGroupPrefix);
    text.insert(text.end(), parcel.begin(), parcel.end());
    auto sending = tunnel.send(std::move(peerId), std::move(text), priority, std::move(egress), std::move(current),
                               std::nullopt);
    co_await sending;
    co_return true;
}

// The common path for group parcels sent as envelopes. Two signals can end one early: withdrawn,
// which close() sets off, and replacement, which only fixed-group sends pass in.
QCoro::Task<void> TransportGroupStart::sendGroupText(std::string peerId, Bytes parcel, TransmissionPriority priority,
                                                     std::function<bool()> current,
                                                     std::optional<std::int64_t> protectedUntilMs, bool noStore,
                                                     std::optional<SharedResult<void>> replacement) {
    // Missing envelopes are an error of state, while closing is an ordinary cancellation; the two
    // throw different types so that callers can tell them apart.
    if (!m_ports.envelopes) throw StateError(kGroupDeliveryUnavailable);
    if (m_closing.isCancelled()) throw GroupAdmissionCancelled();
    const SharedResult<void> withdrawn;
    // Held in a local until the send has ended, so that a cancellation at any point of the wait
    // still reaches this envelope.
    const auto registration = m_closing.token().onCancel([withdrawn] { withdrawn.complete(); });
    std::string text = "GROUP:";
    // The parcel's bytes follow the prefix unchanged, so "abc" becomes "GROUP:abc"; the string
    // serves as a byte container here.
    text.append(parcel.begin(), parcel.end());
    EnvelopeOptions options;
    options.waitForReceipt = true;
    options.priority = priority;
    options.noStore = noStore;
    options.withdrawn = withdrawn;
    options.groupRouteReplacement = std::move(replacement);
    // The check travels only with a deadline. A fixed-group parcel sent without one is withdrawn
    // through the replacement signal instead when an edge arrives.
    if (protectedUntilMs) {
        // Encoded here because text is moved into the send below and is no longer usable after
        // that.
        options.protectedBytes = TransportEnvelopeSender::encodeApplication(text);
        options.protectedCurrent = std::move(current);
        options.protectedUntil = ProtocolTime(std::chrono::milliseconds(*protectedUntilMs));
    }
    auto sending = m_ports.envelopes().sendEnvelope(std::move(peerId), std::move(text), std::move(options));
    co_await sending;
}

// A missing user id, factory or store ends this quietly, and start() still marks the groups ready.
// Only an exception from the factory reaches start() and makes the groups unavailable.
QCoro::Task<void> TransportGroupStart::openPrivateRoomStore() {
    const std::string deviceId = m_ports.dependencies.login->userId.value().toStdString();
    if (deviceId.empty() || !m_ports.dependencies.privateRoomStore) co_return;
    auto store = m_ports.dependencies.privateRoomStore(m_ports.dependencies.database, deviceId,
                                                       [clock = m_ports.clock()] { return clock->now(); });
    if (!store) co_return;
    // Ties the store to the account it was opened for. If the login changes from A to B during the
    // read, the answer turns false and A's store is not put in place for B.
    auto stillCurrent = [this, deviceId] {
        return !m_ports.groups.privateRoomsRetired && !m_ports.life.closed() &&
               m_ports.dependencies.login->userId.value().toStdString() == deviceId;
    };
    try {
        auto reading = store->readInitialPresence(stillCurrent);
        co_await reading;
    } catch (...) {
        // Unreadable presence costs only a warning; the store is still installed below.
        m_ports.warn("Private room presence unreadable: " + describeException(std::current_exception()));
    }
    // Asked again because the account, the service or the rooms may have changed during the await.
    // A private room service that exists by now also keeps this store from being set under it.
    if (stillCurrent() && !m_ports.groups.privateRoomServiceExists) {
        m_ports.groups.privateRoomStore = std::move(store);
        // Recorded beside the store, so that its account can be told later even if the login has
        // changed.
        m_ports.groups.privateRoomStoreAccount = deviceId;
    }
}

}  // namespace ulvox::transport
