// Fixed-group LAN peers: the session over the connection, its opening,
// liveness and release.
#include "ulvox_transport/lan/lan_fixed_group_peer.h"

#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/lan/gathering_membership_pairing.h"
#include "ulvox_transport/lan/lan_close_all.h"
#include "ulvox_transport/lan/lan_log.h"
#include "ulvox_transport/lan/lan_prefix.h"
#include "ulvox_transport/lan/lan_transport_state.h"
#include "ulvox_transport/link/web_socket_frame_link.h"
#include "ulvox_transport/session/secure_session.h"

namespace ulvox {

// The session's link: the connection's frames (replayed behind the first one
// for an incoming connection); writes only while the peer is live, and
// closing closes the peer's socket.
class LanFixedGroupLink final : public FrameLink {
public:
    LanFixedGroupLink(LanFixedGroupPeer& peer, FrameLink& inner) : m_peer(peer), m_inner(&inner) {
        QObject::connect(&inner, &FrameLink::received, this, [this](const FrameLinkItem& item) { Q_EMIT received(item); });
        QObject::connect(&inner, &FrameLink::ended, this, [this] { endStream(); });
        if (inner.hasEnded()) endStreamLater();
    }

    QCoro::Task<void> write(Bytes frame) override {
        if (!m_peer.live() || !m_inner) throw StateError(LanFixedGroupPeer::kRetired);
        auto writing = m_inner->write(std::move(frame));
        co_await std::move(writing);
    }
    QCoro::Task<void> close() override {
        auto closing = m_peer.closeSocket();
        co_await closing;
    }
    QCoro::Task<void> ready() override {
        if (!m_inner) throw StateError(kFrameLinkClosed);
        auto waiting = m_inner->ready();
        co_await std::move(waiting);
    }
    bool isReady() const override { return m_inner && m_inner->isReady(); }

private:
    LanFixedGroupPeer& m_peer;
    QPointer<FrameLink> m_inner;
};

LanFixedGroupPeer::LanFixedGroupPeer(LanTransport& transport, std::unique_ptr<WebSocketFrameLink> socket,
                                     std::shared_ptr<GatheringMembershipPairing> pairing, std::int64_t generation,
                                     std::optional<std::string> source, std::unique_ptr<LanPrefix> prefix)
    : m_transport(&transport),
      m_socket(std::move(socket)),
      m_prefix(std::move(prefix)),
      m_pairing(std::move(pairing)),
      m_generation(generation),
      m_source(std::move(source)) {}

LanFixedGroupPeer::~LanFixedGroupPeer() {
    m_tasks.cancel();
    QObject::disconnect(m_stateSubscription);
    // The session goes before the links it runs over.
    m_session.reset();
    m_link.reset();
    m_prefix.reset();
}

void LanFixedGroupPeer::begin(std::chrono::milliseconds handshakeTimeout) {
    auto& d = *m_transport->d;
    FrameLink& inner = m_prefix ? static_cast<FrameLink&>(*m_prefix) : static_cast<FrameLink&>(*m_socket);
    m_link = std::make_unique<LanFixedGroupLink>(*this, inner);
    auto options = SecureSessionOptions::lan(handshakeTimeout);
    options.currentDiscovery = d.options.currentDiscovery;
    options.gathering = m_pairing;
    if (m_pairing->initiator()) {
        std::weak_ptr<GatheringMembershipPairing> weakPairing = m_pairing;
        options.commitAdmission = [weakPairing](const Bytes& hash) -> std::optional<Value> {
            const auto pairing = weakPairing.lock();
            if (!pairing) return std::nullopt;
            const auto from = pairing->localAliasProfile().id;
            const auto to = pairing->remoteAliasProfile().id;
            const auto selector = pairing->selector(from, to, base64UrlEncode(hash, true));
            return Value(ValueMap{{"fixedGroup", ValueMap{{"from", from}, {"to", to}, {"selector", selector}}}});
        };
    }
    if (d.options.tuneSession) d.options.tuneSession(options);
    m_session = std::make_unique<SecureSession>(d.timers, d.options.clock, *m_link, m_pairing->membershipIdentity(),
                                                m_pairing->initiator(), m_pairing->announcedProfile(),
                                                d.currentAlias(), m_pairing->localAliasProfile(), std::move(options));
    if (m_prefix) m_prefix->replay();
    // Not reported on its own: the owner awaits the opening when it cares.
    m_opening = m_tasks.run([this] { return open(); });
}

bool LanFixedGroupPeer::live() const {
    if (m_closed || !m_transport) return false;
    const auto& d = *m_transport->d;
    return d.canHostInvitation(nullptr) && m_generation == d.fixedGroupGeneration &&
           d.fixedGroupPeers.contains(const_cast<LanFixedGroupPeer*>(this)) && m_pairing->current();
}

bool LanFixedGroupPeer::current() const {
    return m_connected && m_session->state() == SessionState::connected && !m_session->declined() && live();
}

QCoro::Task<void> LanFixedGroupPeer::open() {
    std::exception_ptr failure;
    try {
        auto& timers = m_transport->d->timers;
        auto ready = withTimeout(timers, kReadyTime, m_link->ready(), std::string("Local connection timed out"),
                                 m_tasks.token());
        co_await std::move(ready);
        if (!live()) throw StateError(kRetired);
        observe();
        const auto& handOver = m_transport->d->options.onFixedGroupPeer;
        if (handOver) handOver(shared_from_this());
        if (!live()) throw StateError(kRetired);
        auto starting = m_session->start();
        co_await std::move(starting);
        co_await m_connectedSignal.wait(m_tasks.token());
        if (!current()) throw StateError(kRetired);
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        retire();
        std::rethrow_exception(failure);
    }
}

void LanFixedGroupPeer::observe() {
    m_stateSubscription = QObject::connect(m_session.get(), &SecureSession::stateChanged, m_session.get(),
                                           [this](SessionState state) {
                                               if (!live() || state == SessionState::closed) {
                                                   retire();
                                                   return;
                                               }
                                               if (state == SessionState::pairing && !m_consent) {
                                                   m_consent = m_tasks.run([this]() -> QCoro::Task<void> {
                                                       try {
                                                           auto consenting = m_session->consentGathering();
                                                           co_await std::move(consenting);
                                                       } catch (const OperationCancelled&) {
                                                           throw;
                                                       } catch (const std::exception& error) {
                                                           qCDebug(lcLan) << "group consent failed:" << error.what();
                                                           retire();
                                                       }
                                                   });
                                               }
                                               if (state == SessionState::connected && !m_connected) {
                                                   m_connected = true;
                                                   m_connectedSignal.complete();
                                               }
                                           });
}

void LanFixedGroupPeer::retire() {
    if (m_closed) return;
    // Retiring ignores the release's failure; the release logs nothing more.
    (void)close();
}

SharedResult<void> LanFixedGroupPeer::close() {
    if (m_release) return *m_release;
    m_closed = true;
    m_pairing->retire();
    m_connectedSignal.fail(std::make_exception_ptr(StateError(kRetired)));
    m_release = m_tasks.run([this] { return release(); });
    return *m_release;
}

SharedResult<void> LanFixedGroupPeer::closeSocket() {
    if (m_socketClose) return *m_socketClose;
    m_socketClose = m_tasks.run([this]() -> QCoro::Task<void> {
        try {
            auto waiting = m_socket->ready();
            co_await std::move(waiting);
        } catch (const std::exception&) {
            // Never opened: closing starts without being awaited.
            auto closing = m_socket->close();
            Q_UNUSED(closing);
            co_return;
        }
        auto closing = m_socket->close();
        co_await std::move(closing);
    });
    return *m_socketClose;
}

QCoro::Task<void> LanFixedGroupPeer::release() {
    LanCloseAll steps;
    // The session first: closed by its socket, it would name the socket's end
    // instead of the retirement. Its close closes the socket, awaited next.
    auto sessionStep = steps.run([this]() -> QCoro::Task<void> {
        auto closing = m_session->close(kRetired);
        co_await closing.wait(m_tasks.token());
    });
    co_await std::move(sessionStep);
    auto socketStep = steps.run([this]() -> QCoro::Task<void> { co_await closeSocket().wait(m_tasks.token()); });
    co_await std::move(socketStep);
    for (auto pending : {std::optional<SharedResult<void>>(m_opening), m_consent}) {
        if (!pending) continue;
        try {
            co_await pending->wait(m_tasks.token());
        } catch (const OperationCancelled&) {
            throw;
        } catch (const std::exception&) {
            // Their failures are the opening's and the consent's own.
        }
    }
    QObject::disconnect(m_stateSubscription);
    if (m_prefix) m_prefix->cancel();
    if (m_transport) {
        auto& peers = m_transport->d->fixedGroupPeers;
        const auto found = peers.find(this);
        if (found != peers.end()) {
            // Released from the event loop: this release may hold the last reference.
            auto released = std::move(found->second);
            peers.erase(found);
            QMetaObject::invokeMethod(m_transport.data(), [released] {}, Qt::QueuedConnection);
        }
    }
    steps.finish();
}

}  // namespace ulvox
