#include "ulvox_transport/mesh/mesh_router.h"

#include <exception>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_transport/mesh/mesh_log.h"
#include "ulvox_transport/mesh/mesh_store.h"

namespace ulvox {

MeshRouter::MeshRouter(std::shared_ptr<const MeshIdentity> identity, MeshRouterStores stores,
                       MeshRouterCallbacks callbacks, TimerFactory& timers, QObject* parent)
    : QObject(parent),
      m_context(std::make_shared<MeshRouterContext>(std::move(identity), std::move(callbacks), timers)),
      m_stores(std::move(stores)),
      m_links(
          *m_context, m_tasks, [this](const std::string& linkId) { removeLink(linkId); },
          [this](const MeshFrameKey& key) { return m_frames.expiryOf(key); }),
      m_routes(*m_context, m_context, m_links, [this] { emitChanges(); }),
      m_admissions(
          *m_context, m_links,
          [this](const MeshFrameKey& key, const MeshLimitedOwner& owner) {
              return m_queue.ownsLimitedReceipt(key, owner);
          },
          [this](const MeshFrameKey& key) { return m_queue.contains(key); }),
      m_queue(*m_context, m_frames, m_admissions, m_stores.queue) {}

MeshRouter::~MeshRouter() = default;

void MeshRouter::emitChanges() {
    if (m_phase != Phase::disposed) Q_EMIT changes();
}

QCoro::Task<void> MeshRouter::start() {
    if (m_phase != Phase::created) throw StateError(kAlreadyStarted);
    m_phase = Phase::started;
    // FIXME: public posts, the update journal, the public history, the notice
    // journal and area flags are restored here, before the queue, once the
    // public area is built.
    co_await m_queue.restore();
    if (m_phase == Phase::disposed) co_return;
    m_timer = m_context->timers().createPeriodic(kTickPeriod);
    connect(m_timer.get(), &Timer::fired, this, [this] {
        m_tasks.start([this] { return tick(); }, "mesh tick");
    });
    m_timer->start();
}

QCoro::Task<void> MeshRouter::tick() {
    // FIXME: the self-test table is pruned here, also after dispose.
    if (m_phase == Phase::disposed) co_return;
    // FIXME: area flags, departures, departure frames, public posts and the
    // two journals are pruned here once they exist.
    const auto now = m_context->now();
    m_frames.pruneSeen(now);
    m_routes.pruneHighPathIds([this](const MeshFrameKey& key) { return m_frames.seen().contains(key); });
    m_routes.prunePeers(now);
    m_admissions.pruneEphemeral(now);
    // FIXME: presence is announced here at the announcement interval.
    m_frames.pruneExpiry(
        now, [this](const MeshFrameKey& key) { return m_queue.contains(key); },
        [this](const MeshFrameKey& key) {
            return m_admissions.voiceTransientAdmissions().contains(key) ||
                   m_admissions.transientAdmissions().contains(key);
        });
    // FIXME: pending frames are retried and notice inventories sent here.
    emitChanges();
    co_return;
}

QCoro::Task<void> MeshRouter::dispose() {
    if (m_phase == Phase::disposed) co_return;
    m_phase = Phase::disposed;
    m_context->markDisposed();
    m_queue.failDirectReceipts();
    m_frames.deliveredOwners().clear();
    if (m_timer) {
        m_timer->stop();
        m_timer.reset();
    }
    m_links.clear();
    m_queue.clearRetaining();
    m_routes.areaVoiceCapabilities().clear();
    m_admissions.clearEphemeral();
    m_queue.clearIngress();
    m_frames.forwardedReceipts().clear();
    m_frames.receiptReplays().clear();
    m_queue.failReceiptWaiters();
    // Owned work (writes, ticks) ends now; its waits carry the owner's token.
    m_tasks.cancel();
    co_await m_tasks.close();
}

QCoro::Task<void> MeshRouter::addLink(std::string linkId, MeshLinkWriters writers, MeshLinkOptions options) {
    if (m_phase == Phase::disposed) throw StateError(kRouterDisposed);
    const auto generation = m_links.attach(linkId, std::move(writers), options);
    m_queue.forgetIngressOf(linkId);
    // FIXME: remembered departures are sent and presence announced here.

    // The newcomer learns every known peer at once from its latest presence.
    std::vector<std::string> presence;
    for (const auto& [peer, text] : m_routes.presenceFrames()) presence.push_back(text);
    for (const auto& text : presence) {
        if (!m_links.isAttached(linkId, generation)) break;
        std::optional<Bytes> bytes;
        try {
            MeshFrame frame;
            frame.map = MeshWire::restore(text);
            const auto body = MeshWire::body(frame.map);
            frame.key = MeshFrameKey::ofBody(body);
            frame.map = m_links.forLink(frame.map, body, linkId);
            bytes = m_links.wireFrame(frame, body);
        } catch (const Error& error) {
            qCDebug(lcMesh) << "presence not replayed:" << error.what();
            continue;
        }
        if (!bytes) continue;
        bool failed = false;
        try {
            auto replay = m_links.invoke(linkId, generation, std::move(*bytes), TransmissionPriority::control,
                                         MeshCurrency{}, options.sendTimeout);
            co_await replay;
        } catch (const OperationCancelled&) {
            throw;
        } catch (const std::exception& error) {
            qCDebug(lcMesh) << "presence replay failed:" << error.what();
            failed = true;
        }
        if (failed) {
            if (m_links.isAttached(linkId, generation)) {
                removeLink(linkId);
                m_context->reportLinkFailed(linkId);
            }
            break;
        }
    }
    // FIXME: the transit queue is retried at once here.
}

void MeshRouter::removeLink(const std::string& linkId) {
    if (!m_links.detach(linkId)) return;
    m_queue.failDirectReceiptsOver(linkId);
    m_queue.forgetIngressOf(linkId);
    m_routes.forgetLink(linkId);
    emitChanges();
    // FIXME: the transit queue is retried without waiting here.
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

MeshDiagnostics MeshRouter::diagnostics() const { return meshDiagnostics(m_links, m_routes, m_queue); }

MeshRelayStatistics MeshRouter::relayStatistics() const { return meshRelayStatistics(m_links, m_routes, m_queue); }

}  // namespace ulvox
