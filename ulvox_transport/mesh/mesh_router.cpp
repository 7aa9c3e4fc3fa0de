/*
 * Builds the parts of the mesh router, connects them and puts one interface in front of them.
 * Calls that wait, such as send or publish, are refused or ignored once the router is disposed;
 * otherwise they run as owned tasks in m_tasks and forward to the part that does the work. start()
 * restores the stores and then starts a periodic tick that prunes, announces and retries. addLink
 * and removeLink keep the queue, the routes and the public area in step with the attached links.
 * dispose() closes the entrances first and then waits for the work still in hand.
 */
#include "ulvox_transport/mesh/mesh_router.h"

#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_transport/area/area_flag.h"
#include "ulvox_transport/area/area_notice.h"
#include "ulvox_transport/area/area_voice_control.h"
#include "ulvox_transport/mesh/mesh_admissions.h"
#include "ulvox_transport/mesh/mesh_area_flags.h"
#include "ulvox_transport/mesh/mesh_area_notices.h"
#include "ulvox_transport/mesh/mesh_area_voice.h"
#include "ulvox_transport/mesh/mesh_custody.h"
#include "ulvox_transport/mesh/mesh_direct.h"
#include "ulvox_transport/mesh/mesh_flooding.h"
#include "ulvox_transport/mesh/mesh_frame_tables.h"
#include "ulvox_transport/mesh/mesh_ingress.h"
#include "ulvox_transport/mesh/mesh_links.h"
#include "ulvox_transport/mesh/mesh_log.h"
#include "ulvox_transport/mesh/mesh_presence.h"
#include "ulvox_transport/mesh/mesh_public_area.h"
#include "ulvox_transport/mesh/mesh_public_tunnel.h"
#include "ulvox_transport/mesh/mesh_receipts.h"
#include "ulvox_transport/mesh/mesh_room_frames.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/mesh/mesh_self_test_frames.h"
#include "ulvox_transport/mesh/mesh_store.h"
#include "ulvox_transport/mesh/mesh_transit_queue.h"

namespace ulvox {

// The order of construction matters. A part that takes another by reference dereferences its
// pointer on the spot, so that other part must exist already. Where two parts need each other, the
// earlier one gets a lambda that looks the later one up through `this` when called, or a setter
// call near the end. Such a lambda must not be called before the constructor has finished making
// the part it names.
MeshRouter::MeshRouter(std::shared_ptr<const MeshIdentity> identity, MeshRouterStores stores,
                       MeshRouterCallbacks callbacks, TimerFactory& timers, QObject* parent)
    : QObject(parent),
      m_context(std::make_shared<MeshRouterContext>(std::move(identity), std::move(callbacks), timers)),
      m_stores(std::move(stores)) {
    // Posts and updates work only as a pair: with just one of the two stores the public area,
    // though built, is neither restored nor reachable from ingress.
    const bool publicStores = m_stores.publicPosts && m_stores.updates;
    m_frames = std::make_unique<MeshFrameTables>();
    m_links = std::make_unique<MeshLinks>(
        *m_context, m_tasks, [this](const std::string& linkId) { removeLink(linkId); },
        [this](const MeshFrameKey& key) { return m_frames->expiryOf(key); });
    m_routes = std::make_unique<MeshRoutes>(*m_context, m_context, *m_links, [this] { emitChanges(); });
    // Both lambdas ask m_queue, which is made only in the next step because it needs the
    // admissions itself. They are fine as long as no admission is asked for during construction.
    m_admissions = std::make_unique<MeshAdmissions>(
        *m_context, *m_links,
        [this](const MeshFrameKey& key, const MeshLimitedOwner& owner) {
            return m_queue->ownsLimitedReceipt(key, owner);
        },
        [this](const MeshFrameKey& key) { return m_queue->contains(key); });
    m_queue = std::make_unique<MeshTransitQueue>(*m_context, *m_frames, *m_admissions, m_stores.queue);
    m_custody = std::make_unique<MeshCustody>(*m_context, *m_links, *m_queue, *m_frames, m_stores.queue);
    m_flooding = std::make_unique<MeshFlooding>(*m_context, m_tasks, *this, *m_links, *m_routes, *m_admissions,
                                                *m_queue, *m_frames, *m_custody, m_stores.queue);
    m_receipts = std::make_unique<MeshReceipts>(*m_context, *m_frames, *m_flooding);
    m_presence = std::make_unique<MeshPresence>(
        *m_context, *m_links, *m_routes, *m_frames, *m_flooding, [this] { emitChanges(); },
        [this](const std::string& linkId) { removeLink(linkId); });
    m_selfTests =
        std::make_unique<MeshSelfTestFrames>(*m_context, *m_links, *m_routes, *m_admissions, *m_frames, *m_flooding);
    m_direct = std::make_unique<MeshDirect>(*m_context, m_context, *m_links, *m_routes, *m_admissions, *m_queue,
                                            *m_frames, *m_flooding,
                                            [this](const std::string& linkId) { removeLink(linkId); });
    m_rooms = std::make_unique<MeshRoomFrames>(*m_context, *m_admissions, *m_frames, *m_flooding);
    m_public = std::make_unique<MeshPublicArea>(
        MeshPublicArea::Parts{*m_context, m_tasks, *m_links, *m_routes, *m_admissions, *m_frames, *m_flooding,
                              *m_custody, m_stores.publicPosts, m_stores.updates,
                              [this](const std::string& linkId) { removeLink(linkId); },
                              m_context->callbacks().onAreaPost});
    // Without all three stores m_notices stays null, and each later use in this class tests for
    // that.
    if (publicStores && m_stores.notices) {
        m_notices = std::make_unique<MeshAreaNotices>(
            MeshAreaNotices::Parts{*m_context, m_tasks, *m_links, *m_routes, *m_admissions, *m_frames, *m_flooding,
                                   *m_public, m_stores.notices, [this] { emitChanges(); }});
    }
    if (publicStores) {
        // The first lambda reaches m_ingress and the other two reach m_flags, neither of which
        // exists yet at this point. They need no null test later, because both parts are built
        // whatever stores are given.
        m_tunnel = std::make_unique<MeshPublicTunnel>(MeshPublicTunnel::Parts{
            *m_context,
            m_context,
            *m_links,
            *m_admissions,
            *m_frames,
            *m_queue,
            *m_public,
            [this](std::string linkId, Bytes bytes, MeshCurrency current, std::optional<ProtocolTime> deadline) {
                return m_ingress->receive(std::move(linkId), std::move(bytes), std::move(current), deadline);
            },
            [this](const ValueMap& body) { return m_flags->isNoticeFlag(body); },
            [this](const std::string& id) -> std::optional<ValueMap> {
                // The flag table hands out a pointer to its own frame; the copy made here lets the
                // caller keep the frame after the table changes.
                if (const auto* frame = m_flags->flagFrame(id)) return *frame;
                return std::nullopt;
            }});
    }
    // Built even without a flags store, so areaFlags() and the tunnel's lambdas have an object to
    // ask. It must come after the notices: noticeFlagTargets() reads m_notices at this moment and
    // would return empty targets if they were made later.
    m_flags = std::make_unique<MeshAreaFlags>(MeshAreaFlags::Parts{*m_context,
                                                                   m_tasks,
                                                                   *m_admissions,
                                                                   *m_frames,
                                                                   *m_flooding,
                                                                   *m_public,
                                                                   m_stores.flags,
                                                                   [this] { emitChanges(); },
                                                                   noticeFlagTargets()});
    m_voice = std::make_unique<MeshAreaVoice>(MeshAreaVoice::Parts{
        *m_context, m_context, m_tasks, *m_links, *m_routes, *m_direct, *m_frames,
        publicStores ? m_public.get() : nullptr, [this](const std::string& linkId) { removeLink(linkId); }});
    // Comes last of the parts since it takes nearly all the others. The raw pointers may be null,
    // and each null tells ingress that this part is not available, while m_voice is always given.
    m_ingress = std::make_unique<MeshIngress>(MeshIngressParts{
        *m_context, m_context, *m_links, *m_routes, *m_admissions, *m_queue, *m_frames, *m_flooding, *m_presence,
        *m_receipts, *m_selfTests, *m_custody, *m_direct, m_stores.queue,
        // Without its stores the public area stays closed.
        publicStores ? m_public.get() : nullptr, m_notices.get(), m_tunnel.get(),
        publicStores && m_stores.flags ? m_flags.get() : nullptr, m_voice.get()});
    // The public area was built before the flags and the tunnel, so it learns of them only now.
    // When the flags store is missing, neither this link nor the one from flags to tunnel is made,
    // and ingress was given no flags either, so the three agree.
    if (m_stores.publicPosts && m_stores.updates && m_stores.flags) {
        m_public->setFlags(m_flags.get());
        m_flags->setTunnel(m_tunnel.get());
        if (m_notices) m_notices->setFlagSource(m_flags->noticeFlagSource());
    }
    // May pass null: without the public stores there is no tunnel.
    m_public->setTunnel(m_tunnel.get());
    if (m_stores.publicPosts && m_stores.updates) {
        // Custody was built long before the public area. These two functions let it find a frame
        // the public area holds and record there what was accepted, without custody knowing that
        // class.
        m_custody->setPublicFrames([this](const MeshFrameKey& key) { return m_public->heldFrame(key); },
                                  [this](MeshFrameKey key, ValueMap accepted) {
                                      return m_public->recordCustody(std::move(key), std::move(accepted));
                                  });
    }
    if (m_notices) {
        // The links are the oldest part and the notices one of the youngest, so the link layer
        // gets its questions about notices as functions. With no notices it is left without them.
        m_links->setNoticeBoard(
            [this](const ValueMap& frame, const ValueMap& body) { return m_notices->writableUntil(frame, body); },
            [this](const std::string& linkId) { return m_notices->noticeLinkReady(linkId); });
    }
}

// Defined here because destroying a unique_ptr needs the complete type of the part, which the
// includes above provide. A destructor cannot await anything, so waiting for work in hand is the
// task of dispose().
MeshRouter::~MeshRouter() = default;

// Callers may meet the same failure from the router or from the queue. The comparison goes by
// content, since string_view compares characters, and the build stops if one of the two texts is
// changed alone.
static_assert(std::string_view(MeshRouter::kRouterDisposed) == MeshTransitQueue::kRouterDisposed);

std::chrono::milliseconds MeshRouter::announcementInterval() const { return m_presence->announcementInterval(); }

void MeshRouter::setAnnouncementInterval(std::chrono::milliseconds interval) {
    m_presence->setAnnouncementInterval(interval);
}

bool MeshRouter::isDeparted(const std::string& peer) const { return m_presence->isDeparted(peer); }

std::optional<MeshDirectEgress> MeshRouter::directEgress(const std::string& peer,
                                                         const std::optional<std::string>& linkId,
                                                         bool requireGuardedWriter) const {
    return m_direct->directEgress(peer, linkId, requireGuardedWriter);
}

std::vector<AreaPost> MeshRouter::publicHistory() const { return m_public->publicHistory(); }

std::size_t MeshRouter::estimatedAudience(AreaReach reach) const { return m_public->estimatedAudience(reach); }

std::vector<AreaFlag> MeshRouter::areaFlags() const { return m_flags->areaFlags(); }

MeshAreaVoiceLinks MeshRouter::areaVoiceLinks() { return m_voice->areaVoiceLinks(); }

std::optional<AreaVoiceLink> MeshRouter::areaVoiceIngress(const MeshPeer& sender) {
    return m_voice->areaVoiceIngress(sender);
}

std::vector<std::string> MeshRouter::areaVoiceLinkIds(const std::string& peer) const {
    return m_voice->areaVoiceLinkIds(peer);
}

MeshSelfTestRouter& MeshRouter::selfTest() { return *m_selfTests; }

bool MeshRouter::hasLink(const std::string& linkId) const { return m_links->hasLink(linkId); }

bool MeshRouter::hasLinks() const { return m_links->hasLinks(); }

std::set<std::string> MeshRouter::activeLinkIds() const { return m_links->activeLinkIds(); }

bool MeshRouter::hasRoute(const std::string& peer) const { return m_routes->hasRoute(peer); }

std::set<std::string> MeshRouter::directLinkIds(const std::string& peer) const {
    return m_routes->directLinkIds(peer);
}

bool MeshRouter::hasHighBandwidthRoute(const std::string& peer) const {
    return m_routes->hasHighBandwidthRoute(peer);
}

std::optional<std::int64_t> MeshRouter::routeHops(const std::string& peer) const { return m_routes->routeHops(peer); }

std::optional<MeshCurrency> MeshRouter::captureLearnedRoute(const std::string& peer) const {
    return m_routes->captureLearnedRoute(peer);
}

// Lets the flags treat notices as targets. With no notices the three functions stay empty.
// Otherwise they capture the notices object itself and ask its board at each call, so a notice
// that is gone from the board by then yields none instead of an old frame.
MeshNoticeFlagTargets MeshRouter::noticeFlagTargets() {
    MeshNoticeFlagTargets targets;
    if (!m_notices) return targets;
    auto* notices = m_notices.get();
    targets.live = [notices](const std::string& id) -> std::optional<MeshFlagTarget> {
        const auto record = notices->board().post(id);
        if (!record) return std::nullopt;
        return MeshFlagTarget{notices->board().deadline(*record), record->frame, true};
    };
    targets.knows = [notices](const std::string& id) { return notices->board().knows(id); };
    targets.linkReady = [notices](const std::string& linkId) { return notices->noticeLinkReady(linkId); };
    return targets;
}

void MeshRouter::emitChanges() {
    // Parts hold this as their change callback and may still call it while they are being closed;
    // listeners hear nothing from then on.
    if (m_phase != Phase::disposed) Q_EMIT changes();
}

// Can run once only. The phase changes before the first wait, so a second call throws even while
// the first is still restoring, and so does a call after disposal. dispose() may run during any of
// the waits, which is why the phase is asked again after each one; without that a timer could be
// started on a router already closed.
QCoro::Task<void> MeshRouter::start() {
    if (m_phase != Phase::created) throw StateError(kAlreadyStarted);
    m_phase = Phase::started;
    if (m_stores.publicPosts && m_stores.updates) {
        auto restoring = m_public->restore();
        co_await restoring;
        if (m_phase == Phase::disposed) co_return;
    }
    if (m_notices) {
        auto restoring = m_notices->restore();
        co_await restoring;
        if (m_phase == Phase::disposed) co_return;
    }
    if (m_stores.publicPosts && m_stores.updates && m_stores.flags) {
        auto restoringFlags = m_flags->restore();
        co_await restoringFlags;
        if (m_phase == Phase::disposed) co_return;
    }
    co_await m_queue->restore();
    if (m_phase == Phase::disposed) co_return;
    // Frames restored from the store did not pass through the usual intake in this run, so custody
    // is told of each one here.
    for (const auto& [key, frame] : m_queue->frames()) m_custody->notify(key, frame.map);
    m_timer = m_context->timers().createPeriodic(kTickPeriod);
    // Started as an owned task, so dispose() can cancel a tick in progress and wait for its end.
    connect(m_timer.get(), &Timer::fired, this, [this] { m_tasks.start([this] { return tick(); }, "mesh tick"); });
    m_timer->start();
}

// One round of upkeep. The stores are pruned first, each with a wait, and the phase is asked again
// after each because the router may have been disposed meanwhile. The in-memory tables follow in
// one stretch without a wait, and pending frames are retried only after that, against the tidied
// tables.
QCoro::Task<void> MeshRouter::tick() {
    m_selfTests->prune();
    if (m_phase == Phase::disposed) co_return;
    if (m_stores.publicPosts && m_stores.updates && m_stores.flags) {
        auto pruningFlags = m_flags->prune();
        co_await pruningFlags;
        if (m_phase == Phase::disposed) co_return;
    }
    if (m_stores.publicPosts && m_stores.updates) {
        auto pruning = m_public->prune();
        co_await pruning;
        if (m_phase == Phase::disposed) co_return;
    }
    if (m_notices) {
        auto pruning = m_notices->prune();
        co_await pruning;
        if (m_phase == Phase::disposed) co_return;
    }
    // Taken after the waits above, so the time they used counts and all the table pruning below
    // works with one and the same moment.
    const auto now = m_context->now();
    m_frames->pruneSeen(now);
    // Asks which keys are still in the seen table, so it has to follow pruneSeen; the other way
    // round it would keep path ids for keys about to be dropped.
    m_routes->pruneHighPathIds([this](const MeshFrameKey& key) { return m_frames->seen().contains(key); },
                               m_frames->seen().removals());
    m_routes->prunePeers(now);
    m_admissions->pruneEphemeral(now);
    m_presence->prune(now);
    if (m_presence->announcementDue(now)) m_tasks.start([this] { return m_presence->announce(); }, "mesh announcement");
    // A deadline may still be needed by another table. The first function tells whether the queue
    // or the public area still holds the frame, the second whether a transient admission exists
    // for it.
    m_frames->pruneExpiry(
        now, [this](const MeshFrameKey& key) { return m_queue->contains(key) || m_public->isRetaining(key); },
        [this](const MeshFrameKey& key) {
            return m_admissions->voiceTransientAdmissions().contains(key) ||
                   m_admissions->transientAdmissions().contains(key);
        });
    auto retrying = m_flooding->retryPending();
    co_await retrying;
    // The retry may have suspended for long enough for the router to be disposed, so the phase is
    // asked once more before anything new is sent.
    if (m_notices && m_phase != Phase::disposed) {
        auto inventories = m_notices->sendInventories();
        co_await inventories;
    }
    emitChanges();
}

// Closes in a fixed order: entrances, timer, links, tables and waiters, owned tasks, and last the
// parts with stores. The phase is set before any wait, so new calls are turned away at once. A
// second call returns immediately and does not wait for the first to finish.
QCoro::Task<void> MeshRouter::dispose() {
    if (m_phase == Phase::disposed) co_return;
    m_phase = Phase::disposed;
    m_context->markDisposed();
    m_queue->failDirectReceipts();
    m_frames->deliveredOwners().clear();
    std::optional<QCoro::Task<void>> noticesClosing;
    // A QCoro task starts running when it is created, so closing the notices begins here, while
    // the links still exist, and only its end is awaited at the bottom. The optional covers a
    // router without notices.
    if (m_notices) noticesClosing.emplace(m_notices->close());
    if (m_timer) {
        m_timer->stop();
        m_timer.reset();
    }
    m_links->clear();
    m_queue->clearRetaining();
    m_routes->areaVoiceCapabilities().clear();
    m_admissions->clearEphemeral();
    m_queue->clearIngress();
    m_frames->forwardedReceipts().clear();
    m_frames->receiptReplays().clear();
    // Waiters get a failure now; a send that waits for a receipt could otherwise keep its owned
    // task, and with it the close below, waiting.
    m_queue->failReceiptWaiters();
    m_flooding->clear();
    auto custodyClosing = m_custody->close();
    // Owned work (writes, ticks) ends now; its waits carry the owner's token.
    m_tasks.cancel();
    co_await m_tasks.close();
    // Begun only after the owned tasks have ended, so no publication or prune started by this
    // router is still at work on the public area.
    auto publicClosing = m_public->close();
    co_await publicClosing;
    co_await custodyClosing;
    if (noticesClosing) co_await *noticesClosing;
}

// Attaches the link, then tells the newcomer about departures, this device and the known peers, in
// that order. Every wait gives the link time to vanish or be replaced under the same id, so the
// method goes on only while its own attachment stands. If it is gone after the departures, nothing
// more is done.
QCoro::Task<void> MeshRouter::addLink(std::string linkId, MeshLinkWriters writers, MeshLinkOptions options) {
    if (m_phase == Phase::disposed) throw StateError(kRouterDisposed);
    // The generation tells this attachment from a later one with the same id. If link "a" is
    // removed and added again during a wait, the check with the old number fails and the older
    // call stops, leaving the new link to its own call.
    const auto generation = m_links->attach(linkId, std::move(writers), options);
    m_queue->forgetIngressOf(linkId);
    auto departures = m_presence->sendDepartures(linkId);
    co_await departures;
    if (!m_links->isAttached(linkId, generation)) co_return;
    auto announcing = m_presence->announce();
    co_await announcing;

    // The newcomer learns every known peer at once from its latest presence.
    std::vector<std::string> presence;
    // The texts are copied out first, because the loop below suspends and the presence table may
    // change under an open iteration.
    for (const auto& [peer, text] : m_routes->presenceFrames()) presence.push_back(text);
    for (const auto& text : presence) {
        if (!m_links->isAttached(linkId, generation)) break;
        std::optional<Bytes> bytes;
        try {
            MeshFrame frame;
            frame.map = MeshWire::restore(text);
            const auto body = MeshWire::body(frame.map);
            frame.key = MeshFrameKey::ofBody(body);
            frame.map = m_links->forLink(frame.map, body, linkId);
            bytes = m_links->wireFrame(frame, body);
        } catch (const Error& error) {
            qCDebug(lcMesh) << "presence not replayed:" << error.what();
            // One stored presence that cannot be restored or prepared costs only itself; the next
            // peer is still tried.
            continue;
        }
        if (!bytes) continue;
        bool failed = false;
        try {
            auto replay = m_links->invoke(linkId, generation, std::move(*bytes), TransmissionPriority::control,
                                         MeshCurrency{}, options.sendTimeout);
            co_await replay;
        } catch (const OperationCancelled&) {
            // Must stand before the general handler: a cancelled write ends this call and says
            // nothing about the link, so the link is not removed for it.
            throw;
        } catch (const std::exception& error) {
            qCDebug(lcMesh) << "presence replay failed:" << error.what();
            failed = true;
        }
        if (failed) {
            // During the failed write the link may have been removed or replaced already. Only the
            // attachment this call made is taken down and reported, so a fresh link under the same
            // id survives and no failure is reported twice from here.
            if (m_links->isAttached(linkId, generation)) {
                removeLink(linkId);
                m_context->reportLinkFailed(linkId);
            }
            break;
        }
    }
    // Also reached when the replay broke off, since frames that wait may go out over other links.
    m_flooding->retryPendingSoon(true);
}

// The one way a link leaves: the parts that notice a dead link call back to here. detach answers
// false for a link that is not attached, so repeated calls from several parts do the clean-up
// once. Direct receipts awaited over the link fail at once instead of running into their timeout,
// the queue, routes and public area forget the link, and pending frames are tried again over what
// is left.
void MeshRouter::removeLink(const std::string& linkId) {
    if (!m_links->detach(linkId)) return;
    m_queue->failDirectReceiptsOver(linkId);
    m_queue->forgetIngressOf(linkId);
    m_routes->forgetLink(linkId);
    m_public->forgetLink(linkId);
    emitChanges();
    m_flooding->retryPendingSoon(true);
}

// Frames that arrive after disposal are dropped without an error, as a transport may still deliver
// a few while it shuts down.
QCoro::Task<void> MeshRouter::receive(std::string linkId, Bytes bytes) {
    if (m_phase == Phase::disposed) co_return;
    // Owned, so that dispose waits for every frame in hand.
    auto handled = m_tasks.run([this, linkId = std::move(linkId), bytes = std::move(bytes)]() mutable {
        return m_ingress->receive(std::move(linkId), std::move(bytes));
    });
    co_await handled;
}

QCoro::Task<void> MeshRouter::send(std::string recipient, Bytes data, std::shared_ptr<const MeshIdentity> identity,
                                   MeshSendOptions options) {
    if (m_phase == Phase::disposed) throw StateError(kRouterDisposed);
    // The pattern of the forwarding calls below. The arguments move into the lambda and from there
    // into the part's own parameters, so nothing refers to the caller's variables once this call
    // suspends. `mutable` is needed for the second move; without it the captures would be const
    // and be copied.
    auto sent = m_tasks.run([this, recipient = std::move(recipient), data = std::move(data),
                             identity = std::move(identity), options = std::move(options)]() mutable {
        return m_flooding->send(std::move(recipient), std::move(data), std::move(identity), std::move(options));
    });
    co_await sent;
}

QCoro::Task<void> MeshRouter::announce() {
    if (m_phase == Phase::disposed) co_return;
    auto announced = m_tasks.run([this] { return m_presence->announce(); });
    co_await announced;
}

QCoro::Task<void> MeshRouter::retireAlias(std::shared_ptr<const MeshIdentity> alias) {
    if (m_phase == Phase::disposed) throw StateError(kRouterDisposed);
    auto retired = m_tasks.run([this, alias = std::move(alias)] { return m_presence->retireAlias(alias); });
    co_await retired;
}

QCoro::Task<void> MeshRouter::sendPrivateRoom(PrivateRoomMeshKind kind, Bytes packet, MeshCurrency current,
                                              std::chrono::microseconds lifetime,
                                              std::shared_ptr<const MeshIdentity> identity) {
    // After disposal the packet is not even examined, so an invalid one raises its FormatError
    // only while the router lives.
    if (m_phase == Phase::disposed) co_return;
    auto sent = m_tasks.run([this, kind, packet = std::move(packet), current = std::move(current), lifetime,
                             identity = std::move(identity)]() mutable {
        return m_rooms->sendPrivateRoom(kind, std::move(packet), std::move(current), lifetime, std::move(identity));
    });
    co_await sent;
}

QCoro::Task<void> MeshRouter::sendTalkieFloor(TalkieFloorSignal signal, MeshCurrency current, PeerProfile profile,
                                              std::shared_ptr<const MeshIdentity> identity) {
    if (m_phase == Phase::disposed) co_return;
    auto sent = m_tasks.run([this, signal = std::move(signal), current = std::move(current),
                             profile = std::move(profile), identity = std::move(identity)]() mutable {
        return m_rooms->sendTalkieFloor(std::move(signal), std::move(current), std::move(profile), std::move(identity));
    });
    co_await sent;
}

QCoro::Task<void> MeshRouter::sendDirect(std::string recipient, Bytes data, std::chrono::microseconds lifetime,
                                         std::optional<PeerProfile> recipientProfile,
                                         std::shared_ptr<const MeshIdentity> identity, MeshDirectOptions options) {
    // Disposal is reported as a missing direct route, so a caller needs no second handler for it.
    if (m_phase == Phase::disposed) throw MeshDirectRouteUnavailable();
    auto sent = m_tasks.run([this, recipient = std::move(recipient), data = std::move(data), lifetime,
                             recipientProfile = std::move(recipientProfile), identity = std::move(identity),
                             options = std::move(options)]() mutable {
        return m_direct->sendDirect(std::move(recipient), std::move(data), lifetime, std::move(recipientProfile),
                                   std::move(identity), std::move(options));
    });
    co_await sent;
}

QCoro::Task<void> MeshRouter::sendTransient(std::string recipient, Bytes data, MeshCurrency current,
                                            PeerProfile recipientProfile, std::shared_ptr<const MeshIdentity> identity,
                                            bool limitedMode) {
    if (m_phase == Phase::disposed) co_return;
    auto sent = m_tasks.run([this, recipient = std::move(recipient), data = std::move(data),
                             current = std::move(current), recipientProfile = std::move(recipientProfile),
                             identity = std::move(identity), limitedMode]() mutable {
        // The direct part takes the identity before the recipient's profile, the reverse of this
        // method's parameters.
        return m_direct->sendTransient(std::move(recipient), std::move(data), std::move(current), std::move(identity),
                                      std::move(recipientProfile), limitedMode);
    });
    co_await sent;
}

QCoro::Task<AreaPost> MeshRouter::publish(std::string text, bool alert, MeshPublishOptions options) {
    if (m_phase == Phase::disposed) throw StateError(kRouterDisposed);
    auto published = m_tasks.run([this, text = std::move(text), alert, options = std::move(options)]() mutable {
        return m_public->publish(std::move(text), alert, std::move(options));
    });
    auto post = co_await published;
    co_return post;
}

QCoro::Task<AreaPost> MeshRouter::publishUpdate(std::string ref, std::string text, std::optional<std::string> id,
                                                AuthorUpdateStatus status) {
    // Disposal uses the error text of the public area here, not the router's general one; the
    // methods below likewise use the text of the part they forward to.
    if (m_phase == Phase::disposed) throw StateError(MeshPublicArea::kOriginalUnavailable);
    auto published =
        m_tasks.run([this, ref = std::move(ref), text = std::move(text), id = std::move(id), status]() mutable {
            return m_public->publishUpdate(std::move(ref), std::move(text), std::move(id), status);
        });
    auto post = co_await published;
    co_return post;
}

QCoro::Task<void> MeshRouter::publishExternalPublic(std::function<bool()> admitted,
                                                    std::function<QCoro::Task<void>()> publication) {
    if (m_phase == Phase::disposed) throw StateError(MeshPublicArea::kExternalRetired);
    auto published = m_tasks.run([this, admitted = std::move(admitted), publication = std::move(publication)]() {
        // Both functions are lent to the public area as captures of the owned task. As the
        // publication runs inside that task, dispose() waits for it too.
        return m_public->publishExternalPublic(admitted, publication);
    });
    co_await published;
}

QCoro::Task<void> MeshRouter::flagPublic(std::string target, std::function<bool()> admission) {
    if (m_phase == Phase::disposed) co_return;
    auto flagged = m_tasks.run([this, target = std::move(target), admission = std::move(admission)]() mutable {
        return m_flags->flagPublic(std::move(target), std::move(admission));
    });
    co_await flagged;
}

QCoro::Task<void> MeshRouter::sendAreaVoice(std::string peer, AreaVoiceControl control, std::string linkId) {
    if (m_phase == Phase::disposed) throw StateError(MeshAreaVoice::kDirectUnavailable);
    auto sent =
        m_tasks.run([this, peer = std::move(peer), control = std::move(control), linkId = std::move(linkId)]() mutable {
            return m_voice->sendAreaVoice(std::move(peer), std::move(control), std::move(linkId));
        });
    co_await sent;
}

QCoro::Task<AreaPost> MeshRouter::publishVoiceOnce(std::string id, std::string text, std::function<bool()> admitted,
                                                   MeshAreaVoice::PersistVoice persistVoice,
                                                   AreaVoiceDescriptor voice) {
    if (m_phase == Phase::disposed) throw StateError(MeshAreaVoice::kAdmissionRetired);
    auto published = m_tasks.run([this, id = std::move(id), text = std::move(text), admitted = std::move(admitted),
                                  persistVoice = std::move(persistVoice), voice = std::move(voice)]() mutable {
        return m_voice->publishVoiceOnce(std::move(id), std::move(text), std::move(admitted), std::move(persistVoice),
                                        std::move(voice));
    });
    auto post = co_await published;
    co_return post;
}

QCoro::Task<void> MeshRouter::clearPublicHistory() {
    if (m_phase == Phase::disposed) co_return;
    auto cleared = m_tasks.run([this] { return m_public->clearPublicHistory(); });
    co_await cleared;
}

QCoro::Task<AreaNotice> MeshRouter::publishNotice(AreaNoticeContent content, std::function<bool()> admission) {
    // A router without a notices store answers like a disposed one: publishing and withdrawing
    // throw, while the two notice queries further down return empty results.
    if (m_phase == Phase::disposed || !m_notices) throw StateError(MeshAreaNotices::kPublicationUnavailable);
    auto published = m_tasks.run([this, content = std::move(content), admission = std::move(admission)]() mutable {
        return m_notices->publishNotice(std::move(content), std::move(admission));
    });
    auto notice = co_await published;
    co_return notice;
}

QCoro::Task<void> MeshRouter::withdrawNotice(std::string id, std::function<bool()> admission) {
    if (m_phase == Phase::disposed || !m_notices) throw StateError(MeshAreaNotices::kWithdrawalUnavailable);
    auto withdrawn = m_tasks.run([this, id = std::move(id), admission = std::move(admission)]() mutable {
        return m_notices->withdrawNotice(std::move(id), std::move(admission));
    });
    co_await withdrawn;
}

QCoro::Task<void> MeshRouter::receivePublicTunnel(std::string sourceKey,
                                                  std::shared_ptr<BitchatPublicTunnelPacket> packet) {
    // Without the public stores there is no tunnel, and the packet is dropped quietly.
    if (m_phase == Phase::disposed || !m_tunnel) co_return;
    // Owned, so that dispose waits for every reception in hand.
    auto received = m_tasks.run([this, sourceKey = std::move(sourceKey), packet = std::move(packet)]() mutable {
        return m_tunnel->receivePublicTunnel(std::move(sourceKey), std::move(packet));
    });
    co_await received;
}

bool MeshRouter::claimExternalPublicIngress(const std::string& authorKey, bool content, const std::string& linkKey) {
    // No tunnel means the claim is refused, so a caller that asks first lets no external public
    // traffic in.
    return m_tunnel && m_tunnel->claimExternalPublicIngress(authorKey, content, linkKey);
}

std::vector<AreaNotice> MeshRouter::areaNotices() const {
    if (!m_notices) return {};
    return m_notices->areaNotices();
}

std::set<std::string> MeshRouter::activeNoticeLinkIds() const {
    if (!m_notices) return {};
    return m_notices->activeNoticeLinkIds();
}

QCoro::Task<void> MeshRouter::retryPending(bool force) {
    if (m_phase == Phase::disposed) co_return;
    // Goes through m_tasks like the other calls, unlike the tick, which awaits the same retry from
    // inside its own task.
    auto retried = m_tasks.run([this, force] { return m_flooding->retryPending(force); });
    co_await retried;
}

std::optional<MeshReceivedLifetime> MeshRouter::receivedLifetime(const MeshPeer& peer) const {
    return mesh_received::lifetime(m_context, peer);
}

bool MeshRouter::ownsReceivedRecipient(const MeshPeer& peer) const {
    return mesh_received::ownsRecipient(*m_context, peer);
}

bool MeshRouter::receivedForCurrentIdentity(const MeshPeer& peer) const {
    return mesh_received::forCurrentIdentity(*m_context, peer);
}

bool MeshRouter::ownsDirectIngress(const MeshDirectIngress& ingress) const {
    return mesh_received::ownsDirectIngress(*m_context, ingress);
}

// Put together from the live tables at each call, so two calls may differ; the same holds for the
// statistics below.
MeshDiagnostics MeshRouter::diagnostics() const { return meshDiagnostics(*m_links, *m_routes, *m_queue); }

MeshRelayStatistics MeshRouter::relayStatistics() const { return meshRelayStatistics(*m_links, *m_routes, *m_queue); }

}  // namespace ulvox
