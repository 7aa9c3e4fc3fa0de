/*
 * Runs a secure session over an already open fast link and accepts it only when the peer shows the
 * ids and identity keys named in the setup. open() wires session, committed channel and signal
 * handlers together, starts the session and waits on m_authenticated, which onState() settles as
 * the session changes state. Afterwards packets go from the session through the channel to the
 * owner's deliver callback, and send() goes the other way through writes that ask the owner's
 * check again. A refused peer, a bad packet or a channel failure ends in close(), whose result is
 * shared.
 */
#include "ulvox_transport/fast_lane/authenticated_fast_lane.h"

#include <exception>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_transport/fast_lane/fast_lane_log.h"
#include "ulvox_transport/session/committed_channel.h"
#include "ulvox_transport/session/secure_session.h"

namespace ulvox {

namespace {

// Gives the comparable id of a profile's keys, or none when there are no keys or publicId()
// rejects them.
std::optional<std::string> authenticatedLanePublicId(const PeerProfile& profile) {
    if (!profile.identity) return std::nullopt;
    try {
        return MeshIdentity::publicId(*profile.identity);
    } catch (const Error&) {
        // Treated as no identity, so the match fails instead of an exception leaving a session
        // callback.
        return std::nullopt;
    }
}

}  // namespace

// m_session and m_channel stay null here; open() fills them before it connects onState(), which
// uses them unchecked.
AuthenticatedFastLane::AuthenticatedFastLane(AuthenticatedFastLaneSetup setup)
    : m_setup(std::move(setup)), m_tasks(std::make_unique<TaskOwner>(kFastLinkClosed)) {}

// The order matters. Cutting the subscriptions first keeps signals from reaching a half-destroyed
// lane. The tasks go next because their coroutines use the channel and session through a plain
// pointer, and the channel goes before the session because its write callbacks hold the raw
// session pointer.
AuthenticatedFastLane::~AuthenticatedFastLane() {
    QObject::disconnect(m_stateSubscription);
    QObject::disconnect(m_packetSubscription);
    m_tasks.reset();
    m_channel.reset();
    m_session.reset();
}

// Matches the hello profile against the one from the negotiation, by id and by key. A missing key
// on either side is a mismatch, so two profiles without keys do not count as equal.
bool AuthenticatedFastLane::publicMatch(const PeerProfile& announced) const {
    if (!currentNow() || announced.id != m_setup.discovery.id) return false;
    const auto announcedId = authenticatedLanePublicId(announced);
    const auto expectedId = authenticatedLanePublicId(m_setup.discovery);
    return announcedId && expectedId && *announcedId == *expectedId;
}

// The profiles are taken by value so that they live in the coroutine frame. The private profile is
// held to peerId and identityKey, while the announced one is held to the negotiated discovery
// profile.
QCoro::Task<bool> AuthenticatedFastLane::privateMatch(PeerProfile announced, PeerProfile privateProfile,
                                                      bool verdict) const {
    // A false verdict is final. publicMatch() is asked again because the owner's check may have
    // changed since the hello.
    if (!verdict || !publicMatch(announced) || privateProfile.id != m_setup.peerId) co_return false;
    const auto privateId = authenticatedLanePublicId(privateProfile);
    co_return privateId && *privateId == m_setup.identityKey;
}

QCoro::Task<std::shared_ptr<AuthenticatedFastLane>> AuthenticatedFastLane::open(AuthenticatedFastLaneSetup setup) {
    // The callbacks below capture the raw pointer: a shared pointer inside the lane's own session
    // would form a cycle and keep the lane alive for ever.
    std::shared_ptr<AuthenticatedFastLane> lane(new AuthenticatedFastLane(std::move(setup)));
    AuthenticatedFastLane* raw = lane.get();
    // Refers to the stored setup, since the parameter has been moved from.
    const auto& config = raw->m_setup;

    SecureSessionOptions options;
    // These two limits apply per stage; the withTimeout() below bounds the whole opening, so two
    // slow stages of 5 seconds each still fail at 8.
    options.handshakeTimeout = kFastLaneAuthenticationTimeout;
    options.pairingTimeout = kFastLaneAuthenticationTimeout;
    options.keepAliveInterval = std::chrono::seconds(5);
    options.keepAliveTimeout = std::chrono::seconds(30);
    options.currentDiscovery = config.currentDiscovery;
    options.admitPeer = [raw](PeerProfile announced) -> QCoro::Task<bool> { co_return raw->publicMatch(announced); };
    options.authorizeAutomatic = [raw](const PeerProfile& announced) { return raw->publicMatch(announced); };
    options.verifyPrivatePeer = [raw](PeerProfile announced, PeerProfile privateProfile,
                                      bool verdict) -> QCoro::Task<bool> {
        return raw->privateMatch(std::move(announced), std::move(privateProfile), verdict);
    };
    raw->m_session = std::make_unique<SecureSession>(*config.timers, config.clock, *config.link, config.identity,
                                                     config.initiator, config.localProfile, config.proof.identity,
                                                     config.proof.profile, std::move(options));

    SecureSession* session = raw->m_session.get();
    // Asks the owner's check once, as the write is handed over. The captures live in the lambda
    // object and not in the coroutine frame, so the copies kept by the channel's callbacks must
    // outlast a pending send.
    const auto guardedSend = [raw, session](Bytes bytes, TransmissionPriority priority) -> QCoro::Task<void> {
        if (!raw->currentNow()) throw StateError(kFastPeerRevoked);
        auto sending = session->send(std::move(bytes), priority);
        co_await sending;
    };
    CommittedChannelOptions channelOptions;
    channelOptions.writePrioritized = [guardedSend](Bytes bytes,
                                                    TransmissionPriority priority) -> std::optional<QCoro::Task<void>> {
        return guardedSend(std::move(bytes), priority);
    };
    channelOptions.writeGuarded = [raw, session](Bytes bytes, TransmissionPriority priority,
                                                 CurrentPredicate guard) -> QCoro::Task<void> {
        // Passed on to the session instead of being asked here, so it can still stop a write after
        // this call. An empty guard leaves the lane's own check alone to decide.
        auto both = [raw, guard] { return raw->currentNow() && (!guard || guard()); };
        auto sending = session->send(std::move(bytes), priority, both);
        co_await sending;
    };
    channelOptions.onFailure = [raw](std::exception_ptr) { raw->closeQuietly(); };
    raw->m_channel = std::make_unique<CommittedChannel>(
        *config.timers,
        [raw](Bytes bytes) -> QCoro::Task<void> {
            // Asked per delivery, so a message from a contact who no longer qualifies does not
            // reach the owner.
            if (!raw->currentNow()) throw StateError(kFastPeerRevoked);
            auto delivering = raw->m_setup.deliver(std::move(bytes));
            co_await delivering;
        },
        [guardedSend](Bytes bytes) -> QCoro::Task<void> { return guardedSend(std::move(bytes), TransmissionPriority::message); },
        std::move(channelOptions));

    // Both subscriptions are made before the session starts, so its first state changes and
    // packets are not missed. The packet is copied into the task because the signal's reference
    // need not outlive the emission.
    raw->m_packetSubscription =
        QObject::connect(session, &SecureSession::packetReceived, raw, [raw](const Bytes& packet) {
            raw->m_tasks->start(
                [raw, packet]() -> QCoro::Task<void> {
                    try {
                        auto receiving = raw->m_channel->receive(packet);
                        co_await receiving;
                    } catch (const OperationCancelled&) {
                        // Caught first so that cancelling the task is not taken for a bad packet.
                        throw;
                    } catch (const std::exception& error) {
                        qCDebug(lcFastLane, "fast lane packet refused: %s", error.what());
                        raw->closeQuietly();
                    }
                },
                "fast lane receive");
        });
    raw->m_stateSubscription = QObject::connect(session, &SecureSession::stateChanged, raw,
                                                [raw](SessionState state) { raw->onState(state); });

    // Kept in a variable because a catch block cannot co_await, and the lane has to be closed
    // before the error goes on.
    std::exception_ptr failure;
    try {
        auto authenticating = raw->authenticate();
        auto bounded = withTimeout(*config.timers, kFastLaneAuthenticationTimeout, std::move(authenticating),
                                   std::string(kFastAuthenticationTimedOut));
        co_await bounded;
        // The session may have closed, or the owner's check turned false, between the signal and
        // this point.
        if (!raw->connected()) throw StateError(kFastPeerRevoked);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        auto closing = raw->close();
        try {
            co_await closing;
        } catch (const std::exception& error) {
            // Only logged, so the caller gets the reason the opening failed and not the later
            // close error.
            qCDebug(lcFastLane, "fast lane close after a failed opening: %s", error.what());
        }
        std::rethrow_exception(failure);
    }
    co_return lane;
}

// start() returning is not yet success; the outcome comes from onState() through the shared
// result.
QCoro::Task<void> AuthenticatedFastLane::authenticate() {
    auto signal = m_authenticated;
    auto starting = m_session->start();
    co_await starting;
    co_await signal;
}

void AuthenticatedFastLane::onState(SessionState state) {
    switch (state) {
        case SessionState::pairing: {
            const auto& announced = m_session->peerHelloProfile();
            // Without a hello profile there is nothing to match, so no consent is given.
            if (!announced) return;
            if (!publicMatch(*announced)) {
                // Failed before the close, so that open() reports the unexpected peer and not the
                // general error of the closed state.
                m_authenticated.fail(std::make_exception_ptr(StateError(kUnexpectedFastPeer)));
                closeQuietly();
                return;
            }
            // Consent is given once per lane, even if pairing is reported again.
            if (m_consentStarted) return;
            m_consentStarted = true;
            m_tasks->start(
                [this]() -> QCoro::Task<void> {
                    try {
                        auto consenting = m_session->consent(true);
                        co_await consenting;
                    } catch (const OperationCancelled&) {
                        throw;
                    } catch (...) {
                        m_authenticated.fail(std::current_exception());
                        closeQuietly();
                    }
                },
                "fast lane consent");
            return;
        }
        case SessionState::connected: m_authenticated.complete(); return;
        // Also reached when opening fails, so onClosed can run for a lane the caller never
        // received.
        case SessionState::closed:
            m_channel->close();
            m_authenticated.fail(std::make_exception_ptr(StateError(kFastAuthenticationFailed)));
            if (!m_closedReported) {
                m_closedReported = true;
                if (m_setup.onClosed) m_setup.onClosed();
            }
            return;
    }
}

bool AuthenticatedFastLane::connected() const {
    // m_closing makes this false as soon as a close is under way, even while the session still
    // reports connected.
    return m_session && m_session->state() == SessionState::connected && !m_session->closeReason() && currentNow() &&
           !m_closing;
}

QCoro::Task<void> AuthenticatedFastLane::send(Bytes data, bool receipted, TransmissionPriority priority,
                                              std::function<bool()> current) {
    if (!connected()) throw StateError(kFastLinkClosed);
    CommittedSendOptions options;
    options.priority = priority;
    options.current = std::move(current);
    auto sending = m_channel->send(std::move(data), receipted, std::move(options));
    co_await sending;
}

SharedResult<void> AuthenticatedFastLane::close() {
    // m_closing is never cleared, so later callers get the same outcome, a failure included.
    if (!m_closing) m_closing = SharedResult<void>::fromTask(runClose());
    return *m_closing;
}

// For signal handlers and callbacks that cannot wait. The close begins in this call; the task only
// waits for it and logs an error.
void AuthenticatedFastLane::closeQuietly() {
    auto closing = close();
    m_tasks->start(
        [closing]() -> QCoro::Task<void> {
            try {
                co_await closing;
            } catch (const std::exception& error) {
                qCDebug(lcFastLane, "fast lane close failed: %s", error.what());
            }
        },
        "fast lane close");
}

QCoro::Task<void> AuthenticatedFastLane::runClose() {
    // The channel closes ahead of the session that carries its writes.
    m_channel->close();
    auto closing = m_session->close();
    std::exception_ptr failure;
    try {
        co_await closing;
    } catch (...) {
        failure = std::current_exception();
    }
    // Cut only after the session has closed, so its closed state can still reach onState() and
    // onClosed. The error is stored so that this also happens when the close fails.
    QObject::disconnect(m_stateSubscription);
    QObject::disconnect(m_packetSubscription);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace ulvox
