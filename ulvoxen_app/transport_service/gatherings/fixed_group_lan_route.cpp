#include "ulvoxen_app/transport_service/gatherings/fixed_group_lan_route.h"

#include <exception>
#include <utility>

#include <QCoreApplication>
#include <QCoroTask>
#include <QFuture>
#include <QMetaObject>

#include "ulvox_async/async_errors.h"
#include "ulvox_async/async_log.h"
#include "ulvox_async/cancellation.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_transport/groups/gathering_membership_pairing.h"
#include "ulvox_transport/groups/group_receiver.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvox_transport/lan/lan_fixed_group_peer.h"
#include "ulvox_transport/session/committed_channel.h"
#include "ulvox_transport/session/secure_session.h"

namespace ulvox::transport {

namespace {

// Only committed-channel messages travel on the route: a whole binary frame
// of the committed-message type.
bool committedFrame(const Bytes& bytes) {
    if (bytes.size() < 2 || !BinaryCodec::isBinary(bytes)) return false;
    try {
        return BinaryCodec::parse(bytes).type == static_cast<int>(BinaryFrameType::committedMessage);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

FixedGroupLanRoute::FixedGroupLanRoute(Host& host, TimerFactory& timers, std::shared_ptr<LanFixedGroupPeer> peer,
                                       std::shared_ptr<GatheringMembershipPairing> pairing,
                                       std::shared_ptr<PrivateGroupEngine> engine)
    : m_host(&host),
      m_timers(timers),
      m_peer(std::move(peer)),
      m_pairing(std::move(pairing)),
      m_engine(engine),
      m_group(m_pairing->epoch().group()) {
    CommittedChannelOptions options;
    options.writePrioritized = [this](Bytes bytes, TransmissionPriority priority) -> std::optional<QCoro::Task<void>> {
        return m_peer->session().sendGathering(std::move(bytes), currentCheck(), priority);
    };
    options.writeGuarded = [this](Bytes bytes, TransmissionPriority priority,
                                  CurrentPredicate guard) -> QCoro::Task<void> {
        std::function<bool()> route = currentCheck();
        std::function<bool()> both = [route, guard] { return route() && (!guard || guard()); };
        auto writing = m_peer->session().sendGathering(std::move(bytes), std::move(both), priority);
        co_await writing;
    };
    options.onFailure = [this](std::exception_ptr error) {
        qCDebug(lcAsync, "Fixed-group LAN channel failed: %s", describeException(error).c_str());
        retire();
    };
    m_channel = std::make_unique<CommittedChannel>(
        m_timers, [this](Bytes bytes) { return store(std::move(bytes)); },
        [this](Bytes bytes) { return m_peer->session().sendGathering(std::move(bytes), currentCheck()); },
        std::move(options));
}

FixedGroupLanRoute::~FixedGroupLanRoute() {
    m_host = nullptr;
    QObject::disconnect(m_stateSubscription);
    QObject::disconnect(m_packetSubscription);
}

void FixedGroupLanRoute::detach() {
    m_host = nullptr;
    m_tasks.cancel();
    m_receptions.cancel();
}

std::string FixedGroupLanRoute::peerAlias() const { return m_pairing->remoteAliasProfile().id; }

std::string FixedGroupLanRoute::transcript() const { return m_peer->session().connectionId(); }

bool FixedGroupLanRoute::live() const { return !m_closing && m_peer->current(); }

bool FixedGroupLanRoute::current() const {
    return live() && m_host != nullptr && m_host->routeAllowed(m_engine.lock());
}

std::function<bool()> FixedGroupLanRoute::currentCheck() const {
    std::weak_ptr<const FixedGroupLanRoute> route = weak_from_this();
    return [route] {
        const auto held = route.lock();
        return held && held->current();
    };
}

// --- start ---------------------------------------------------------------------------

void FixedGroupLanRoute::start() {
    // 1: the LAN transport hands the peer over from inside its opening,
    // before that opening is the peer's to await: the admission waits for
    // it from the next turn of the loop.
    QMetaObject::invokeMethod(
        &m_context,
        [this] {
            if (!m_tasks.start([this] { return admit(); }, "fixed-group LAN admission")) {
                m_admission.fail(std::make_exception_ptr(OperationCancelled()));
            }
        },
        Qt::QueuedConnection);
    // 2
    SecureSession& session = m_peer->session();
    m_stateSubscription =
        QObject::connect(&session, &SecureSession::stateChanged, &m_context, [this](SessionState state) {
            if (state == SessionState::closed) retire();
        });
    // 3
    m_packetSubscription =
        session.connectGatheringPackets(&m_context, [this](const ReceivedSessionPacket& packet) { receive(packet); });
    if (session.state() == SessionState::closed) retire();
}

QCoro::Task<void> FixedGroupLanRoute::admit() {
    try {
        co_await m_peer->opening().wait(m_tasks.token());
        if (m_host == nullptr || m_closing) throw GroupAdmissionCancelled();
        auto remembering = m_host->rememberRoute(shared_from_this());
        co_await remembering;
    } catch (const OperationCancelled&) {
        m_admission.fail(std::current_exception());
        throw;
    } catch (...) {
        // Nobody but the route's receptions awaits the admission.
        m_admission.fail(std::current_exception());
        retireLater();
        co_return;
    }
    m_admission.complete();
}

// --- received ------------------------------------------------------------------------

void FixedGroupLanRoute::receive(const ReceivedSessionPacket& packet) {
    // 1
    if (m_closing) return;
    // 2
    if (packet.session.data() != &m_peer->session() || m_receiving >= kMaxReceptions) {
        retire();
        return;
    }
    // 3
    ++m_receiving;
    if (!m_receptions.start([this, bytes = packet.bytes] { return reception(bytes); }, "fixed-group LAN reception")) {
        --m_receiving;
    }
}

QCoro::Task<void> FixedGroupLanRoute::reception(Bytes bytes) {
    struct Counted {
        std::size_t& count;
        ~Counted() { --count; }
    } counted{m_receiving};
    try {
        co_await m_admission.wait(m_receptions.token());
        // A route that no longer stands for its member (its advertisement
        // changed, LAN routes stopped) while its session is still open
        // carries nothing more: a packet on it retires it now. Dropped in
        // silence, a receipt left the send it answers waiting until the next
        // refresh of the LAN or the channel's time-out; the close fails such
        // sends at once, and their parcels stay queued for the next route.
        if (!current()) {
            if (!m_closing) retireLater();
            co_return;
        }
        // A packet of another form ends here without an answer.
        if (!committedFrame(bytes)) co_return;
        auto receiving = m_channel->receive(std::move(bytes));
        co_await receiving;
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        qCDebug(lcAsync, "Fixed-group LAN reception failed: %s", describeException(std::current_exception()).c_str());
        retireLater();
    }
}

QCoro::Task<void> FixedGroupLanRoute::store(Bytes bytes) {
    const std::shared_ptr<PrivateGroupEngine> engine = m_engine.lock();
    if (!m_edge || !engine || !current()) throw GroupAdmissionCancelled();
    GroupReceiveRoute route;
    route.gatheringIngress = GatheringIngress{currentCheck(), true, m_group};
    ++m_stored;
    auto receiving = engine->receive(m_edge->actor, std::move(bytes), std::move(route));
    co_await receiving;
}

// --- sent ----------------------------------------------------------------------------

QCoro::Task<void> FixedGroupLanRoute::send(Bytes parcel, TransmissionPriority priority, std::function<bool()> check,
                                           SharedResult<void> cancelled) {
    if (m_closing || (check && !check())) throw GroupAdmissionCancelled();
    CancellationSource withdrawn;
    if (cancelled.isFinished()) withdrawn.cancel();
    // An abandoned signal (its send gone) fails the future: nothing runs then.
    // The signal can outlive the route, so the continuation runs in the
    // application's context: a context destroyed first is a failed assertion
    // in Qt.
    cancelled.future().then(QCoreApplication::instance(), [withdrawn]() mutable { withdrawn.cancel(); });
    CommittedSendOptions options;
    options.cancelled = withdrawn.token();
    options.current = std::move(check);
    options.priority = priority;
    auto sending = m_channel->send(std::move(parcel), true, std::move(options));
    co_await sending;
}

// --- closing -------------------------------------------------------------------------

void FixedGroupLanRoute::retire() {
    if (m_closing) return;
    if (m_host == nullptr) {
        (void)close();
        return;
    }
    m_host->retireRoute(shared_from_this());
}

void FixedGroupLanRoute::retireLater() {
    // The host's close may let go of the route's last hold at once (its peer
    // already closed): from inside one of the route's own coroutines that
    // would free the route under it. From the loop, the coroutine has ended;
    // a route gone first drops the call with its context.
    QMetaObject::invokeMethod(&m_context, [this] { retire(); }, Qt::QueuedConnection);
}

SharedResult<void> FixedGroupLanRoute::close() {
    if (m_closing) return *m_closing;
    const SharedResult<void> closed;
    m_closing = closed;
    // 1
    m_channel->close();
    // 2, 3
    if (m_host != nullptr) m_host->forgetRouteEdge(m_edge);
    // 4
    const SharedResult<void> peerClosed = m_peer->close();
    QObject::disconnect(m_stateSubscription);
    QObject::disconnect(m_packetSubscription);
    if (!m_tasks.start([this, peerClosed, closed] { return finishClose(peerClosed, closed); }, "fixed-group LAN close")) {
        closed.fail(std::make_exception_ptr(OperationCancelled()));
    }
    return closed;
}

QCoro::Task<void> FixedGroupLanRoute::finishClose(SharedResult<void> peerClosed, SharedResult<void> closed) {
    std::exception_ptr failure;
    try {
        co_await peerClosed.wait(m_tasks.token());
    } catch (const OperationCancelled&) {
        closed.fail(std::current_exception());
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    const auto receptions = SharedResult<void>::fromTask(m_receptions.close());
    co_await receptions.wait(m_tasks.token());
    if (failure) {
        closed.fail(failure);
    } else {
        closed.complete();
    }
}

}  // namespace ulvox::transport
