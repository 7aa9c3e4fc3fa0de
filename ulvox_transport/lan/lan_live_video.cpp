// Live video over the LAN: the peers' sessions, watch rule and release, and
// the listener that accepts them.
#include "ulvox_transport/lan/lan_live_video.h"

#include <exception>
#include <utility>

#include <QCoroTask>
#include <QMetaMethod>

#include "ulvox_async/timeouts.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/media/live_video_lan_notice.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/lan/lan_close_all.h"
#include "ulvox_transport/lan/lan_host.h"
#include "ulvox_transport/lan/lan_log.h"
#include "ulvox_transport/lan/lan_peer_link.h"
#include "ulvox_transport/lan/lan_transport_state.h"
#include "ulvox_transport/link/web_socket_frame_link.h"
#include "ulvox_transport/session/secure_session.h"

namespace ulvox {

namespace {

// Tells whether a later profile belongs to the alias first admitted. Only the other profile is
// tested for the bare alias shape, because the remembered one passed that test before it was
// stored. The id alone is not enough: the signing and recipient keys must match too, and a profile
// without a signing key matches nothing, not even another one without it.
bool liveVideoSameAlias(const PeerProfile& remembered, const PeerProfile& other) {
    if (!LanLiveVideoPeer::isAliasProfile(other) || remembered.id != other.id || !remembered.identity ||
        !other.identity) {
        return false;
    }
    const auto key = [](const PeerProfile& profile, const char* name) {
        const auto* value = profile.identity->find(name);
        return value && value->text() ? *value->text() : std::string();
    };
    return !key(remembered, "signing").empty() && key(remembered, "signing") == key(other, "signing") &&
           key(remembered, "recipient") == key(other, "recipient");
}

}  // namespace

// The wire rule is built from the members, since the id and source parameters have been moved from
// by then. A source marks the accepted side: the host's accept() passes one along with the socket.
LanLiveVideoPeer::LanLiveVideoPeer(LanTransport& transport, std::unique_ptr<WebSocketFrameLink> socket,
                                   std::string liveVideoId, bool group, LiveVideoAdmission admission,
                                   std::function<bool()> ownerCurrent, std::shared_ptr<const MeshIdentity> alias,
                                   std::optional<std::string> source)
    : m_transport(&transport),
      m_socket(std::move(socket)),
      m_liveVideoId(std::move(liveVideoId)),
      m_group(group),
      m_admission(std::move(admission)),
      m_ownerCurrent(std::move(ownerCurrent)),
      m_alias(std::move(alias)),
      m_source(std::move(source)),
      m_wire(m_liveVideoId, m_source.has_value(), m_group) {}

// Cancels the tasks first so that no coroutine resumes into a half-destroyed peer. The session
// then goes before the link it was built on, and the link before the socket it refers to.
LanLiveVideoPeer::~LanLiveVideoPeer() {
    m_tasks.cancel();
    QObject::disconnect(m_data);
    QObject::disconnect(m_states);
    m_session.reset();
    m_link.reset();
}

PeerProfile LanLiveVideoPeer::aliasProfile(const MeshIdentity& alias) {
    PeerProfile profile;
    profile.id = alias.id();
    profile.name = "Ulvoxen";
    profile.identity = alias.publicKeys();
    return profile;
}

// Must accept exactly what aliasProfile() builds: the fixed name, age 0 and no recognition or
// social profile. Changing one without the other makes both ends refuse each other.
bool LanLiveVideoPeer::isAliasProfile(const PeerProfile& profile) {
    return profile.name == "Ulvoxen" && profile.age == 0 && profile.recognition.empty() && !profile.socialProfile;
}

// Wires the link, session and watch timer together and starts the opening. It is separate from the
// constructor, so the peer is complete before a callback can reach it.
void LanLiveVideoPeer::begin() {
    auto& d = *m_transport->d;
    m_link = std::make_unique<LanPeerLink>(*m_socket, kAliasRetired, [this] { return live(); },
                                           [this] { return closeSocket(); });
    auto options = SecureSessionOptions::lan(kPairingTime);
    QPointer<LanLiveVideoPeer> self(this);
    // The first profile seen is checked for admission and alias shape, then remembered in
    // m_remote. From then on live() asks the admission about that id again on each check, so
    // withdrawing it ends a running session.
    options.admitPublicPeer = [self](const PeerProfile& profile) {
        if (!self || !self->live() || !self->m_admission || !self->m_admission(profile.id) || !isAliasProfile(profile)) {
            return false;
        }
        self->m_remote = profile;
        return true;
    };
    // The later hooks admit nobody new. They only confirm that the profile is still the alias
    // remembered above, so a peer cannot change identity partway through the handshake.
    options.admitPeer = [self](PeerProfile profile) -> QCoro::Task<bool> {
        co_return self && self->live() && self->m_remote && liveVideoSameAlias(*self->m_remote, profile) &&
            self->m_remote->id == profile.id;
    };
    options.verifyPrivatePeer = [self](PeerProfile publicPeer, PeerProfile privatePeer, bool) -> QCoro::Task<bool> {
        co_return self && self->live() && self->m_remote && liveVideoSameAlias(*self->m_remote, publicPeer) &&
            liveVideoSameAlias(*self->m_remote, privatePeer);
    };
    if (d.options.tuneSession) d.options.tuneSession(options);
    const auto profile = aliasProfile(*m_alias);
    m_session = std::make_unique<SecureSession>(d.timers, d.options.clock, *m_link, m_alias, !m_source.has_value(),
                                                profile, m_alias, profile, std::move(options));
    // Only created here. observe() starts it once the session is connected, so the 30 seconds do
    // not include socket setup or pairing.
    m_watchTimer = d.timers.createTimer(kWatchTime, Timer::Mode::singleShot);
    QObject::connect(m_watchTimer.get(), &Timer::fired, this, [this] {
        qCDebug(lcLan) << "live video watcher sent no watch in time";
        retire();
    });
    // Comes last because open() uses the session, and the state changes it causes use the watch
    // timer.
    m_opening = m_tasks.run([this] { return open(); });
}

// The check behind nearly every step, and not a plain getter: a false answer from the owner or the
// admission, or an exception from either, retires the peer for good. Before m_remote is known only
// the owner is asked.
bool LanLiveVideoPeer::live() {
    if (m_retired) return false;
    // The callbacks may lead back here. A nested call answers false without retiring the peer, so
    // only the outer call decides.
    if (m_checking) return false;
    m_checking = true;
    bool good = false;
    try {
        good = m_ownerCurrent && m_ownerCurrent() && (!m_remote || (m_admission && m_admission(m_remote->id)));
    } catch (const std::exception& error) {
        qCDebug(lcLan) << "live video check failed:" << error.what();
    }
    m_checking = false;
    if (!good) retire();
    return good;
}

// Until m_ready is set this answers false without reaching live(), so asking too early does not by
// itself retire the peer. Afterwards a call can retire it, as live() does.
bool LanLiveVideoPeer::current() {
    return m_ready && m_session->state() == SessionState::connected && !m_session->closeReason() && live();
}

// Waits for the socket for at most 8 seconds, starts the session, then waits until observe()
// reports readiness or close() fails it. A failure at any of these points retires the peer.
QCoro::Task<void> LanLiveVideoPeer::open() {
    auto opening = lanOpenOrRetire(
        [this]() -> QCoro::Task<void> {
            auto ready = withTimeout(m_transport->d->timers, kPairingTime, m_socket->ready(),
                                     std::string("Local connection timed out"), m_tasks.token());
            co_await std::move(ready);
            // The owner may have changed while the socket was connecting, so it is asked again
            // before the session starts.
            if (!live()) throw StateError(kAliasRetired);
            // Both connections are made before start(), so that no state change or packet of the
            // handshake goes unseen.
            m_data = QObject::connect(m_session.get(), &SecureSession::packetReceived, this,
                                      [this](const Bytes& packet) { receive(packet); });
            m_states = QObject::connect(m_session.get(), &SecureSession::stateChanged, this,
                                        [this](SessionState state) { observe(static_cast<int>(state)); });
            auto starting = m_session->start();
            co_await std::move(starting);
            co_await m_readiness.wait(m_tasks.token());
            // The peer may have been retired between the completion of readiness and this
            // resumption.
            if (!current()) throw StateError(kAliasRetired);
        },
        [this] { retire(); });
    co_await std::move(opening);
}

// Drives the peer from the session's state changes. The state arrives as an int because the header
// only forward-declares the session and does not know its state type.
void LanLiveVideoPeer::observe(int stateValue) {
    const auto state = static_cast<SessionState>(stateValue);
    if (!live() || state == SessionState::closed) {
        retire();
        return;
    }
    // Consent is given once, even if pairing is reported again. The task is kept so that release()
    // can wait for it.
    if (state == SessionState::pairing && !m_consent) {
        m_consent = m_tasks.run([this] {
            return lanConsentOrRetire([this] { return m_session->consent(); }, "live video consent failed:",
                                      [this] { retire(); });
        });
    }
    if (state == SessionState::connected && !m_ready) {
        const auto& peer = m_session->peerProfile();
        if (m_remote && peer && liveVideoSameAlias(*m_remote, *peer)) {
            // Set before readiness completes, because open() then resumes and calls current(),
            // which needs m_ready.
            m_ready = true;
            m_watchTimer->start();
            m_readiness.complete();
        } else {
            retire();
        }
    }
}

// Applies the watch rule to signals in both directions. The watching state is read before admit(),
// which may change it: the first admitted signal finds it false and stops the 30-second timer,
// while later ones leave the timer alone. A refused signal leaves the timer running.
bool LanLiveVideoPeer::allowControl(const LiveVideoSignal& signal, bool outgoing) {
    const bool wasWatching = m_wire.watching();
    if (!m_wire.admit(signal, outgoing)) return false;
    if (!wasWatching) m_watchTimer->stop();
    return true;
}

// A packet that arrives while the peer is not current, including before it is ready, retires the
// peer. An unreadable record, another live video's signal or one the watch rule refuses is merely
// dropped, and the session goes on.
void LanLiveVideoPeer::receive(const Bytes& packet) {
    if (!current()) {
        retire();
        return;
    }
    try {
        const auto signal = LanLiveVideoSession::readRecord(packet);
        if (!signal || signal->session() != m_liveVideoId || !current() || !allowControl(*signal, false)) return;
        Q_EMIT signalReceived(*signal);
    } catch (const FormatError& error) {
        qCDebug(lcLan) << "live video message dropped:" << error.what();
    }
}

SharedResult<void> LanLiveVideoPeer::send(const LiveVideoSignal& signal, std::function<bool()> stillWanted) {
    // allowControl() stands last because it can advance the watch state. A signal refused for
    // another reason must not count as the watch.
    if (signal.session() != m_liveVideoId || !current() || !stillWanted || !stillWanted() ||
        !allowControl(signal, true)) {
        return SharedResult<void>::failed(StateError(kAliasRetired));
    }
    const auto frame = LanLiveVideoSession::writeRecord(signal);
    QPointer<LanLiveVideoPeer> self(this);
    // Handed to the session with the frame, so the conditions tested above can be asked again
    // after this call has returned. The guarded pointer makes it answer false once the peer is
    // gone.
    auto check = [self, stillWanted] { return self && self->current() && stillWanted(); };
    auto sending = m_tasks.run([this, frame, check]() -> QCoro::Task<void> {
        auto writing = m_session->send(frame, TransmissionPriority::control, check);
        co_await std::move(writing);
    });
    // Kept so that release() can wait for the send before the peer is dropped.
    m_sends.push_back(sending);
    return sending;
}

std::optional<std::string> LanLiveVideoPeer::remoteAlias() {
    if (!current() || !m_remote) return std::nullopt;
    return m_remote->id;
}

std::optional<std::string> LanLiveVideoPeer::transcript() {
    if (!current()) return std::nullopt;
    return m_session->connectionId();
}

// For callers that do not wait for the end. It does nothing once a release is recorded, so failing
// checks can call it repeatedly.
void LanLiveVideoPeer::retire() {
    if (m_release) return;
    (void)close();
}

// Marks the peer retired before anything else, so that live() refuses from here on. Failing the
// readiness wakes an open() that still waits for it; otherwise release(), which waits for the
// opening, would be stuck behind it.
SharedResult<void> LanLiveVideoPeer::close() {
    if (m_release) return *m_release;
    m_retired = true;
    if (m_watchTimer) m_watchTimer->stop();
    m_readiness.fail(std::make_exception_ptr(StateError(kAliasRetired)));
    m_release = m_tasks.run([this] { return release(); });
    return *m_release;
}

// Both the link's close callback and release() come here, and the stored result makes them share
// one closing of the socket.
SharedResult<void> LanLiveVideoPeer::closeSocket() {
    if (m_socketClose) return *m_socketClose;
    m_socketClose = m_tasks.run([this] { return lanCloseSocket(*m_socket, m_socket->isReady()); });
    return *m_socketClose;
}

// Takes the peer down in order: socket close begun, opening finished, session closed, socket
// closed, consent and sends finished, then the peer removed from its holders. Cancellation is
// passed on at each wait, since it means the tasks' owner is ending.
QCoro::Task<void> LanLiveVideoPeer::release() {
    auto socketClose = closeSocket();
    LanCloseAll steps;
    auto sessionStep = steps.run([this]() -> QCoro::Task<void> {
        // The opening must have ended first, or the session would be closed while open() is still
        // starting it.
        try {
            co_await m_opening.wait(m_tasks.token());
        } catch (const OperationCancelled&) {
            throw;
        } catch (const std::exception&) {
            // The opening's failure is the opening's own.
        }
        if (!m_session) co_return;
        auto closing = m_session->close("Live video ended");
        co_await closing.wait(m_tasks.token());
    });
    co_await std::move(sessionStep);
    auto socketStep = steps.run([this, socketClose]() -> QCoro::Task<void> { co_await socketClose.wait(m_tasks.token()); });
    co_await std::move(socketStep);
    if (m_consent) {
        try {
            co_await m_consent->wait(m_tasks.token());
        } catch (const OperationCancelled&) {
            throw;
        } catch (const std::exception&) {
            // The consent's failure retired the peer already.
        }
    }
    // Iterates over a copy because the loop suspends between elements.
    const auto sends = m_sends;
    for (const auto& sending : sends) {
        auto sendStep = steps.run([this, sending]() -> QCoro::Task<void> {
            // A failed send is logged here and does not count as a failed closing step.
            try {
                co_await sending.wait(m_tasks.token());
            } catch (const OperationCancelled&) {
                throw;
            } catch (const std::exception& error) {
                qCDebug(lcLan) << "live video send failed:" << error.what();
            }
        });
        co_await std::move(sendStep);
    }
    QObject::disconnect(m_data);
    QObject::disconnect(m_states);
    // The holders drop the peer before ended() is emitted, so a slot that asks the host for its
    // peer count no longer finds this one.
    if (const auto host = m_host.lock()) host->m_peers.erase(shared_from_this());
    if (m_transport) lanDropReleasedPeer(m_transport.data(), m_transport->d->liveVideoPeers, this);
    Q_EMIT ended();
    steps.finish();
}

LanLiveVideoHost::LanLiveVideoHost(LanTransport& transport, std::string liveVideoId,
                                   std::shared_ptr<const MeshIdentity> alias, LiveVideoAdmission admission,
                                   std::function<bool()> ownerCurrent, bool group)
    : m_transport(&transport),
      m_liveVideoId(std::move(liveVideoId)),
      m_alias(std::move(alias)),
      m_admission(std::move(admission)),
      m_ownerCurrent(std::move(ownerCurrent)),
      m_group(group) {}

LanLiveVideoHost::~LanLiveVideoHost() { m_tasks.cancel(); }

// Works like the peer's live(): the first false answer or exception closes the host, and a nested
// call answers false without closing it. The transport is tested first because it may already be
// gone.
bool LanLiveVideoHost::current() {
    if (m_retired || m_checking) return false;
    m_checking = true;
    bool good = false;
    try {
        good = m_transport && m_transport->d->videoAliasCurrent(m_alias) && m_ownerCurrent && m_ownerCurrent();
    } catch (const std::exception& error) {
        qCDebug(lcLan) << "live video host check failed:" << error.what();
    }
    m_checking = false;
    if (!good) (void)close();
    return good;
}

// m_host is set only when the listener has started. Until then notice() throws and addresses()
// gives an empty list.
QCoro::Task<void> LanLiveVideoHost::start() {
    auto& d = *m_transport->d;
    LanHostOptions options;
    options.path = LanTransport::liveVideoPath(m_liveVideoId);
    options.interfaceAddresses = d.options.interfaceAddresses;
    options.listLoopbackAliases = d.options.listLoopbackAliases;
    // The host owns its LanHost: the callback never outlives it.
    options.onSocket = [this](std::unique_ptr<WebSocketFrameLink> link, std::string source) {
        accept(std::move(link), std::move(source));
    };
    auto starting = LanHost::start(d.timers, std::move(options));
    m_host = co_await std::move(starting);
}

// Turns an incoming socket into a peer or refuses it with the session-limit code. The limits are
// strict: with maxSessions at 4, a socket arriving while 4 sessions are reserved is refused.
void LanLiveVideoHost::accept(std::unique_ptr<WebSocketFrameLink> link, std::string source) {
    const bool listened = isSignalConnected(QMetaMethod::fromSignal(&LanLiveVideoHost::peerAccepted));
    if (!m_transport) return;
    auto& d = *m_transport->d;
    const bool admitted = current() && listened && d.sessionReservations() < d.options.maxSessions &&
                          d.pendingInbound() < LanTransport::kMaxPendingInbound &&
                          d.pendingFrom(source) < LanTransport::kMaxPendingFromAddress;
    if (!admitted) {
        auto* socket = link.release();
        m_refusals.push_back(m_tasks.run([socket]() -> QCoro::Task<void> {
            // The coroutine takes ownership back, so the link lives until its closing has
            // completed.
            std::unique_ptr<WebSocketFrameLink> owned(socket);
            auto closing = owned->close(LanTransport::kSessionLimitCode, LanTransport::kSessionLimit);
            co_await std::move(closing);
        }));
        return;
    }
    QPointer<LanLiveVideoHost> self(this);
    // The peer's owner check is this host's current(), so a retired or destroyed host makes each
    // of its peers fail their next check.
    auto peer = d.reserveVideoPeer(std::move(link), m_liveVideoId, m_group, m_admission,
                                   [self] { return self && self->current(); }, m_alias, std::move(source));
    // The back reference and the set entry come before the signal, so a slot that closes the peer
    // at once or asks owns() finds consistent state.
    peer->m_host = weak_from_this();
    m_peers.insert(peer);
    Q_EMIT peerAccepted(peer);
}

std::string LanLiveVideoHost::notice() {
    if (!m_host || !current()) throw StateError(kListenerRetired);
    const auto* listener = m_host.get();
    QPointer<LanLiveVideoHost> self(this);
    // The check given to the signing also compares the listener, so it holds only for the listener
    // whose port is being announced.
    return LiveVideoLanNotice::sign(*m_alias, m_liveVideoId,
                                    [self, listener] { return self && self->current() && self->m_host.get() == listener; },
                                    m_host->port())
        .text();
}

QCoro::Task<std::vector<std::string>> LanLiveVideoHost::addresses() {
    std::vector<std::string> none;
    if (!m_host || !current()) co_return none;
    auto listing = m_host->addresses();
    auto bound = co_await std::move(listing);
    // Asked again because the host may have closed while the addresses were being listed.
    if (!m_host || !current()) co_return none;
    // The listener's only path is the live video's already.
    co_return bound;
}

// Compares addresses one by one, since the caller has only a reference and the set is ordered by
// shared pointers.
bool LanLiveVideoHost::owns(const LanLiveVideoPeer& peer) const {
    for (const auto& held : m_peers) {
        if (held.get() == &peer) return true;
    }
    return false;
}

SharedResult<void> LanLiveVideoHost::close() {
    if (m_release) return *m_release;
    // Set first, so accept() refuses sockets that arrive while the release is running.
    m_retired = true;
    m_release = m_tasks.run([this] { return release(); });
    return *m_release;
}

QCoro::Task<void> LanLiveVideoHost::release() {
    // start() may still be running, and only its end sets m_host. Closing without this wait would
    // miss a listener that comes up a moment later.
    if (m_start) {
        try {
            co_await m_start->wait(m_tasks.token());
        } catch (const OperationCancelled&) {
            throw;
        } catch (const std::exception& error) {
            qCDebug(lcLan) << "live video host start failed before it closed:" << error.what();
        }
    }
    LanCloseAll steps;
    // The listener closes before the peers, so that no new one joins while they are being closed.
    auto listenerStep = steps.run([this]() -> QCoro::Task<void> {
        if (!m_host) co_return;
        auto closing = m_host->close();
        co_await closing.wait(m_tasks.token());
    });
    co_await std::move(listenerStep);
    // Each closing peer erases itself from m_peers, which would invalidate a loop over the set
    // itself. The copy also keeps the peers alive until their close has completed.
    const std::vector<std::shared_ptr<LanLiveVideoPeer>> peers(m_peers.begin(), m_peers.end());
    for (const auto& peer : peers) {
        auto peerStep = steps.run([this, peer]() -> QCoro::Task<void> {
            auto closing = peer->close();
            co_await closing.wait(m_tasks.token());
        });
        co_await std::move(peerStep);
    }
    const auto refusals = m_refusals;
    for (const auto& refusal : refusals) {
        auto refusalStep = steps.run([this, refusal]() -> QCoro::Task<void> { co_await refusal.wait(m_tasks.token()); });
        co_await std::move(refusalStep);
    }
    // Cleared only if the transport still holds this host, so a different one in its place is left
    // alone.
    if (m_transport && m_transport->d->liveVideoHost.get() == this) {
        // Released from the event loop: this release may hold the last reference.
        auto released = std::move(m_transport->d->liveVideoHost);
        QMetaObject::invokeMethod(m_transport.data(), [released] {}, Qt::QueuedConnection);
    }
    steps.finish();
}

}  // namespace ulvox
