// Fixed-group LAN peers: the session over the connection, its opening,
// liveness and release.
#include "ulvox_transport/lan/lan_fixed_group_peer.h"

#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/lan/fixed_group_lan_purpose.h"
#include "ulvox_transport/lan/lan_close_all.h"
#include "ulvox_transport/lan/lan_log.h"
#include "ulvox_transport/lan/lan_peer_link.h"
#include "ulvox_transport/lan/lan_prefix.h"
#include "ulvox_transport/lan/lan_transport_state.h"
#include "ulvox_transport/link/web_socket_frame_link.h"
#include "ulvox_transport/session/secure_session.h"

namespace ulvox {

// Runs one fixed-group session over a WebSocket, from handshake to release. begin() stacks the
// session on a link over the socket or its prefix and starts open() in the background, which waits
// for the link, hands the peer to its owner, starts the session and waits for m_connectedSignal.
// observe() completes that signal from the session's state changes, while close() fails it.
// Failures and lost liveness go through retire() to close(), whose single release() shuts session
// and socket, waits for the work still running and takes the peer out of the transport's set.
LanFixedGroupPeer::LanFixedGroupPeer(LanTransport& transport, std::unique_ptr<WebSocketFrameLink> socket,
                                     std::shared_ptr<FixedGroupLanPurpose> pairing, std::int64_t generation,
                                     std::optional<std::string> source, std::unique_ptr<LanPrefix> prefix)
    : m_transport(&transport),
      m_socket(std::move(socket)),
      m_prefix(std::move(prefix)),
      m_pairing(std::move(pairing)),
      m_generation(generation),
      m_source(std::move(source)) {}

LanFixedGroupPeer::~LanFixedGroupPeer() {
    // Cancelled first, because the running coroutines use the session and the links taken down
    // below.
    m_tasks.cancel();
    QObject::disconnect(m_stateSubscription);
    // The session goes before the links it runs over.
    m_session.reset();
    // The link reads through the prefix by reference, so it goes before it; the socket under both
    // goes later, with the members.
    m_link.reset();
    m_prefix.reset();
}

// The peer must be owned by a shared_ptr and stand in fixedGroupPeers by the time its link is
// ready: open() then checks live() and calls shared_from_this().
void LanFixedGroupPeer::begin(std::chrono::milliseconds handshakeTimeout) {
    auto& d = *m_transport->d;
    FrameLink& inner = m_prefix ? static_cast<FrameLink&>(*m_prefix) : static_cast<FrameLink&>(*m_socket);
    // The connection's frames, replayed behind the first one for an incoming
    // connection.
    m_link = std::make_unique<LanPeerLink>(inner, kRetired, [this] { return live(); },
                                           [this] { return closeSocket(); });
    auto options = SecureSessionOptions::lan(handshakeTimeout);
    options.currentDiscovery = d.options.currentDiscovery;
    options.gathering = m_pairing;
    if (m_pairing->initiator()) {
        // Held weakly, so the callback does not itself keep the pairing alive; once the pairing is
        // gone it answers none.
        std::weak_ptr<FixedGroupLanPurpose> weakPairing = m_pairing;
        options.commitAdmission = [weakPairing](const Bytes& hash) -> std::optional<Value> {
            const auto pairing = weakPairing.lock();
            if (!pairing) return std::nullopt;
            const auto from = pairing->localAliasProfile().id;
            const auto to = pairing->remoteAliasProfile().id;
            // The selector is computed from both alias ids and the commitment's hash, so it
            // belongs to this one commitment.
            const auto selector = pairing->selector(from, to, base64UrlEncode(hash, true));
            return Value(ValueMap{{"fixedGroup", ValueMap{{"from", from}, {"to", to}, {"selector", selector}}}});
        };
    }
    // Runs after the settings above and before the session is built, so what it changes wins.
    if (d.options.tuneSession) d.options.tuneSession(options);
    m_session = std::make_unique<SecureSession>(d.timers, d.options.clock, *m_link, m_pairing->membershipIdentity(),
                                                m_pairing->initiator(), m_pairing->announcedProfile(),
                                                d.currentAlias(), m_pairing->localAliasProfile(), std::move(options));
    if (m_prefix) m_prefix->replay();
    // Not reported on its own: the owner awaits the opening when it cares.
    m_opening = m_tasks.run([this] { return open(); });
}

// Asked again after each wait or outside call, since the answer can change meanwhile: a peer made
// for generation 3 stops being live once the transport's is 4.
bool LanFixedGroupPeer::live() const {
    if (m_closed || !m_transport) return false;
    const auto& d = *m_transport->d;
    return d.canHostInvitation(nullptr) && m_generation == d.fixedGroupGeneration &&
           d.fixedGroupPeers.contains(const_cast<LanFixedGroupPeer*>(this)) && m_pairing->current();
}

// m_connected never goes back to false, so the session's present state is asked as well. It is
// tested first because only observe() sets it, when m_session exists.
bool LanFixedGroupPeer::current() const {
    return m_connected && m_session->state() == SessionState::connected && !m_session->declined() && live();
}

QCoro::Task<void> LanFixedGroupPeer::open() {
    auto opening = lanOpenOrRetire(
        [this]() -> QCoro::Task<void> {
            auto& timers = m_transport->d->timers;
            auto ready = withTimeout(timers, kReadyTime, m_link->ready(), std::string("Local connection timed out"),
                                     m_tasks.token());
            co_await std::move(ready);
            if (!live()) throw StateError(kRetired);
            // Subscribed before the hand-over and the start, so that no state change of the
            // handshake is missed.
            observe();
            const auto& handOver = m_transport->d->options.onFixedGroupPeer;
            if (handOver) handOver(shared_from_this());
            // The owner's callback may have closed the peer or changed the transport, so liveness
            // is checked again before starting.
            if (!live()) throw StateError(kRetired);
            auto starting = m_session->start();
            co_await std::move(starting);
            // start() returning is not taken as connected: this wait ends when observe() sees the
            // connected state, or fails when close() runs first.
            co_await m_connectedSignal.wait(m_tasks.token());
            if (!current()) throw StateError(kRetired);
        },
        [this] { retire(); });
    co_await std::move(opening);
}

void LanFixedGroupPeer::observe() {
    m_stateSubscription = QObject::connect(m_session.get(), &SecureSession::stateChanged, m_session.get(),
                                           [this](SessionState state) {
                                               // Each state change doubles as a liveness check, so
                                               // a peer whose generation has passed retires here
                                               // even if its session is progressing normally.
                                               if (!live() || state == SessionState::closed) {
                                                   retire();
                                                   return;
                                               }
                                               // m_consent also marks that consent was begun, so a
                                               // repeated pairing state does not ask twice.
                                               if (state == SessionState::pairing && !m_consent) {
                                                   m_consent = m_tasks.run([this] {
                                                       return lanConsentOrRetire(
                                                           [this] { return m_session->consentGathering(); },
                                                           "group consent failed:", [this] { retire(); });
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
    // Set before anything else, so live() is false at once and a retire() reached from the steps
    // below returns early.
    m_closed = true;
    m_pairing->retire();
    // Ends an open() still waiting to be connected; release() waits for that opening and would
    // otherwise hang on it.
    m_connectedSignal.fail(std::make_exception_ptr(StateError(kRetired)));
    m_release = m_tasks.run([this] { return release(); });
    return *m_release;
}

// Both the link and release() come here; the first call starts the close and later ones share its
// result.
SharedResult<void> LanFixedGroupPeer::closeSocket() {
    if (m_socketClose) return *m_socketClose;
    m_socketClose = m_tasks.run([this]() -> QCoro::Task<void> {
        bool opened = true;
        // The socket's opening is waited out first, because lanCloseSocket is told whether it
        // succeeded.
        try {
            auto waiting = m_socket->ready();
            co_await std::move(waiting);
        } catch (const std::exception&) {
            opened = false;
        }
        auto closing = lanCloseSocket(*m_socket, opened);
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
    // The opening and the consent use this peer, so both must end before it leaves the set.
    // m_consent is empty when the pairing state was never reached.
    for (auto pending : {std::optional<SharedResult<void>>(m_opening), m_consent}) {
        if (!pending) continue;
        try {
            co_await pending->wait(m_tasks.token());
        } catch (const OperationCancelled&) {
            // Cancellation comes from the destructor, so the rest of the release must not run on a
            // peer being torn down.
            throw;
        } catch (const std::exception&) {
            // Their failures are the opening's and the consent's own.
        }
    }
    QObject::disconnect(m_stateSubscription);
    if (m_prefix) m_prefix->cancel();
    if (m_transport) lanDropReleasedPeer(m_transport.data(), m_transport->d->fixedGroupPeers, this);
    // Raised last, so a failed session or socket close does not keep the peer in the set.
    steps.finish();
}

}  // namespace ulvox
