/*
 * Gives the rest of the program one object to call for private groups and hands nearly every call
 * to a companion that does the work. The companions meet in two places: m_state, which holds the
 * tables and the chain of changes, and m_core, through which they reach that state, the inputs and
 * each other. The constructor wires them together, start fills the tables from the store and
 * purges them, and close shuts the chain down before the media scopes and the delivery. Most
 * methods are coroutines that finish when the companion's task does, and an error from it reaches
 * the caller through the await.
 */
#include "ulvox_transport/groups/private_group_engine.h"

#include <chrono>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_transport/groups/group_arrival_retry.h"
#include "ulvox_transport/groups/group_housekeeping.h"
#include "ulvox_transport/groups/group_record_restore.h"
#include "ulvox_transport/groups/group_store.h"

namespace ulvox {

// The members are built in the order the class declares them, and each takes only ones built
// before it. inputs is moved away first, so everything after it reads m_inputs. Moving a member in
// the class changes this order whatever the list here says: m_routes placed above m_membership
// would receive an object not yet built.
PrivateGroupEngine::PrivateGroupEngine(PrivateGroupEngineInputs inputs)
    : m_inputs(std::move(inputs)),
      m_state(m_inputs.store, m_inputs.onChanged),
      m_core(m_inputs, m_state),
      m_membership(m_core),
      m_posting(m_core),
      m_receiver(m_core, m_membership),
      m_mediaScopes(m_core),
      m_polls(m_core),
      m_reactions(m_core),
      m_mentions(m_core),
      m_transient(m_core),
      m_routes(m_core, m_membership),
      m_announcements(m_core, m_routes),
      m_recovery(m_core, m_routes),
      m_delegation(m_core, m_routes),
      m_delivery(m_core) {
    // These links are set in the body because they point at companions built later than their
    // users. A companion's constructor that called one would find it unset. They capture this,
    // which stays valid because the engine can be neither copied nor moved.
    m_core.kick = [this] { m_delivery.kick(); };
    m_core.mediaPostReached = [this] { m_mediaScopes.postReached(); };
    m_core.routes = &m_routes;
    m_routes.announcements = &m_announcements;
    // Routes and delivery need each other, yet m_delivery has to be declared last so that it is
    // destroyed first. Routes therefore gets callbacks for eligible and flush in place of a
    // reference in its constructor.
    m_routes.eligible = [this](const GroupEntry& entry, const PeerProfile& peer) {
        return m_delivery.eligible(entry, peer);
    };
    m_routes.flush = [this]() -> QCoro::Task<void> {
        auto flushing = m_delivery.flush();
        co_await flushing;
    };
    // A plain call that ends before it returns, so references to the receiver's own objects are
    // enough here, unlike in the coroutine below.
    m_receiver.announcementProposal = [this](PrivateGroup& group, const PeerProfile& sender, const ValueMap& body,
                                             const Check& current) {
        m_announcements.receiveAnnouncementProposal(group, sender, body, current);
    };
    // Takes its arguments by value: they are kept in the coroutine's frame, while references could
    // dangle once the receiver goes on during a suspension.
    m_receiver.transientControls = [this](PeerProfile deliverer, ValueMap packet, ValueMap body,
                                          Check ingress) -> QCoro::Task<void> {
        auto receiving = m_transient.receive(std::move(deliverer), std::move(packet), std::move(body), std::move(ingress));
        co_await receiving;
    };
}

// Members are destroyed in reverse order, m_delivery first, while the core and the state are still
// there. This does not run close; an owner who needs the queued changes finished awaits close
// beforehand.
PrivateGroupEngine::~PrivateGroupEngine() = default;

// The only wait is for the store. The new state is worked out in full before the first table is
// replaced, so an error from the store or from the restore leaves the earlier tables in place.
QCoro::Task<void> PrivateGroupEngine::load() {
    const GroupRecordList records = co_await m_inputs.store->load();
    const PeerProfile local = m_inputs.localProfile ? m_inputs.localProfile() : PeerProfile{};
    // The queue order counter goes in with its present value and comes back in the result, so a
    // repeated start hands on the number reached so far and does not begin again from zero.
    GroupRestoreResult restored = restoreGroupRecords(records, local, m_state.localQueueOrder);
    m_state.tables = std::move(restored.tables);
    m_state.quarantinedGroups = std::move(restored.quarantinedGroups);
    m_state.quarantinedRecords = std::move(restored.quarantinedRecords);
    m_state.localQueueOrder = restored.localQueueOrder;
    m_quarantineReasons = std::move(restored.reasons);
    // Gets the records as they were read, including those that ended in quarantine, and not the
    // tables restored from them.
    m_state.markLoaded(records);
}

// An error in the load leaves this coroutine at the first await, so neither the purge nor the
// notification follows a failed load.
QCoro::Task<void> PrivateGroupEngine::start() {
    std::function<QCoro::Task<void>()> step = [this]() -> QCoro::Task<void> { co_await load(); };
    co_await m_state.exclusive(std::move(step));
    // purge is a plain function; the co_return makes this lambda the coroutine that change
    // expects.
    std::function<QCoro::Task<void>()> purging = [this]() -> QCoro::Task<void> {
        purge();
        co_return;
    };
    co_await m_state.change(std::move(purging));
    // Called whether or not the purge removed anything, since the load itself may have replaced
    // every table.
    if (m_inputs.onChanged) m_inputs.onChanged();
}

// The state closes first, so that no new change can be admitted while the media scopes and then
// the delivery wind down.
QCoro::Task<void> PrivateGroupEngine::close() {
    auto closing = m_state.close();
    co_await closing;
    auto retirements = m_mediaScopes.close();
    co_await retirements;
    // Pumps stop at their next turn once closed; their sends still end.
    auto delivering = m_delivery.close();
    co_await delivering;
}

// Copies the list out of the working tables, so groups added or removed later do not disturb a
// caller's loop. committedGroups gives a view of its own and is not what is read here.
std::vector<GroupRecord> PrivateGroupEngine::groups() const {
    std::vector<GroupRecord> out;
    out.reserve(m_state.tables.groups.size());
    for (const auto& item : m_state.tables.groups) out.push_back(item.second);
    return out;
}

// Opens no change of its own, which lets start call it from inside one. Any other caller has to
// provide the change too.
void PrivateGroupEngine::purge() { m_core.purge(); }

// The erasure has no suspension point inside, so it takes up a single step of the chain.
QCoro::Task<void> PrivateGroupEngine::clearHistory() {
    std::function<QCoro::Task<void>()> clearing = [this]() -> QCoro::Task<void> {
        clearGroupHistory(m_state);
        co_return;
    };
    co_await m_state.change(std::move(clearing));
}

// Arguments are taken by value here and in the other coroutines, as the caller's temporaries may
// be gone by the time a suspended call resumes.
QCoro::Task<GroupRecord> PrivateGroupEngine::create(std::string name, std::vector<PeerProfile> members,
                                                    bool gathering, Check current) {
    auto creating = m_membership.create(std::move(name), std::move(members), gathering, std::move(current));
    GroupRecord record = co_await creating;
    co_return record;
}

QCoro::Task<void> PrivateGroupEngine::decide(std::string groupId, bool accept) {
    auto deciding = m_membership.decide(std::move(groupId), accept);
    co_await deciding;
}

QCoro::Task<void> PrivateGroupEngine::leave(std::string groupId) {
    auto leaving = m_membership.leave(std::move(groupId));
    co_await leaving;
}

QCoro::Task<void> PrivateGroupEngine::setNotificationSettings(std::string groupId, GroupNotificationSettings settings,
                                                              Check allowed) {
    auto setting = m_membership.setNotificationSettings(std::move(groupId), settings, std::move(allowed));
    co_await setting;
}

QCoro::Task<std::string> PrivateGroupEngine::post(GroupPostRequest request) {
    auto posting = m_posting.post(std::move(request));
    std::string id = co_await posting;
    co_return id;
}

// The receiver holds the membership directly and reaches the announcements and the transient
// controls through the two callbacks set in the constructor.
QCoro::Task<void> PrivateGroupEngine::receive(PeerProfile sender, Bytes body, GroupReceiveRoute route) {
    auto receiving = m_receiver.receive(std::move(sender), std::move(body), std::move(route));
    co_await receiving;
}

QCoro::Task<void> PrivateGroupEngine::markRead(std::string groupId, Check canAdmit,
                                               std::optional<std::vector<std::string>> messageIds) {
    auto marking = m_receiver.markRead(std::move(groupId), std::move(canAdmit), std::move(messageIds));
    co_await marking;
}

// The same delivery flush that m_routes reaches through its callback.
QCoro::Task<void> PrivateGroupEngine::flush() {
    auto flushing = m_delivery.flush();
    co_await flushing;
}

QCoro::Task<void> PrivateGroupEngine::resumeAfterSessionLoss(std::string peerId) {
    auto resuming = m_delivery.resumeAfterSessionLoss(std::move(peerId));
    co_await resuming;
}

QCoro::Task<void> PrivateGroupEngine::react(std::string groupId, std::string messageId,
                                            std::optional<PrivateReactionChoice> choice, Check current,
                                            std::int64_t expectedEpoch) {
    auto reacting = m_reactions.react(std::move(groupId), std::move(messageId), choice, std::move(current), expectedEpoch);
    co_await reacting;
}

// The epoch may be left out here and in closePoll, while react demands one.
QCoro::Task<void> PrivateGroupEngine::vote(std::string groupId, std::string messageId, Check current,
                                           std::optional<std::int64_t> expectedEpoch, std::size_t option) {
    auto voting = m_polls.vote(std::move(groupId), std::move(messageId), std::move(current), expectedEpoch, option);
    co_await voting;
}

QCoro::Task<void> PrivateGroupEngine::closePoll(std::string groupId, std::string messageId, Check current,
                                                std::optional<std::int64_t> expectedEpoch) {
    auto closing = m_polls.closePoll(std::move(groupId), std::move(messageId), std::move(current), expectedEpoch);
    co_await closing;
}

QCoro::Task<void> PrivateGroupEngine::sendTalkieFloor(std::string groupId, TalkieFloorSignal signal, Check current) {
    auto sending = m_transient.sendTalkieFloor(std::move(groupId), std::move(signal), std::move(current));
    co_await sending;
}

QCoro::Task<void> PrivateGroupEngine::sendLiveVideoInvitation(std::string groupId, GroupLiveVideoInvitation invitation,
                                                              Check current, GroupTransientControls::Include include) {
    auto sending = m_transient.sendLiveVideoInvitation(std::move(groupId), std::move(invitation), std::move(current),
                                                       std::move(include));
    co_await sending;
}

std::optional<GroupTalkieBinding> PrivateGroupEngine::captureTalkieBinding(const std::string& groupId) const {
    return m_transient.captureTalkieBinding(groupId);
}

// The work is done by a free function on m_core, so it uses the same state and links as the
// companions.
QCoro::Task<void> PrivateGroupEngine::retryArrival(std::string groupId, std::string messageId, std::int64_t epoch) {
    auto retrying = retryGroupArrival(m_core, std::move(groupId), std::move(messageId), epoch);
    co_await retrying;
}

QCoro::Task<void> PrivateGroupEngine::change(std::function<QCoro::Task<void>()> mutation, Check canAdmit) {
    co_await m_state.change(std::move(mutation), std::move(canAdmit));
}

// This and the other scope lookups down to mediaStopScope are plain calls that wait for nothing.
// The answer describes the state at the moment of the call, and an empty one means that no scope
// was given.
std::optional<GroupMediaSendScope> PrivateGroupEngine::mediaSendScope(const GroupMediaHeader& header,
                                                                      const PeerProfile& peer, bool highBandwidth) {
    return m_mediaScopes.mediaSendScope(header, peer, highBandwidth);
}

std::optional<GroupMediaScope> PrivateGroupEngine::mediaScope(const GroupMediaParcel& parcel, const PeerProfile& peer,
                                                              bool highBandwidth) {
    return m_mediaScopes.mediaScope(parcel, peer, highBandwidth);
}

// The two flags are both bool and stand side by side, inbound before outbound, so the compiler
// would not notice a swap.
std::optional<GroupMediaRelayScope> PrivateGroupEngine::mediaRelayScope(const GroupMediaParcel& parcel,
                                                                        const PeerProfile& peer,
                                                                        const PeerProfile& nextHop,
                                                                        bool inboundHighBandwidth,
                                                                        bool outboundHighBandwidth) {
    return m_mediaScopes.mediaRelayScope(parcel, peer, nextHop, inboundHighBandwidth, outboundHighBandwidth);
}

std::optional<GroupMediaRelayScope> PrivateGroupEngine::mediaStopCarryScope(const GroupMediaParcel& parcel,
                                                                            const PeerProfile& peer) {
    return m_mediaScopes.mediaStopCarryScope(parcel, peer);
}

std::optional<GroupMediaSendScope> PrivateGroupEngine::mediaStopScope(const GroupMediaHeader& header) {
    return m_mediaScopes.mediaStopScope(header);
}

QCoro::Task<bool> PrivateGroupEngine::applyMediaReceipt(GroupMediaScope scope, Check allowed,
                                                        GroupMediaParcel request) {
    auto applying = m_mediaScopes.applyMediaReceipt(std::move(scope), std::move(allowed), std::move(request));
    const bool changed = co_await applying;
    co_return changed;
}

QCoro::Task<void> PrivateGroupEngine::applyMediaStop(GroupMediaScope scope, Check allowed) {
    auto applying = m_mediaScopes.applyMediaStop(std::move(scope), std::move(allowed));
    co_await applying;
}

QCoro::Task<void> PrivateGroupEngine::cancelMediaRecipient(GroupMediaSendScope scope) {
    auto cancelling = m_mediaScopes.cancelMediaRecipient(std::move(scope));
    co_await cancelling;
}

void PrivateGroupEngine::retireMediaBytes(const std::string& groupId, const std::string& postId) {
    m_mediaScopes.retireMediaBytes(groupId, postId);
}

// peerId is passed on without a move and stays in this frame until the shared result is ready.
QCoro::Task<void> PrivateGroupEngine::retireMediaForPeer(std::string peerId) {
    const SharedResult<void> retiring = m_mediaScopes.retireMediaForPeer(peerId);
    co_await retiring;
}

QCoro::Task<void> PrivateGroupEngine::retireProtectedDeliveries() {
    auto retiring = m_mediaScopes.retireProtectedDeliveries();
    co_await retiring;
}

}  // namespace ulvox
