/*
 * Drives a self-test run from two inputs: a periodic timer that calls tick() and the router's
 * event signal that calls onEvent(). tick() records each probe in m_pending before sending it, and
 * receiveReply() accepts only replies that match such an entry, so m_pending links the two paths.
 * Nearly every entry point passes through active(), which can itself end the run. Sends suspend,
 * so m_sending, m_roundsStopped and m_closed are checked again where a step may resume in a
 * changed state. SelfTestPort builds runs whose capability and usability checks are read live
 * rather than fixed at opening.
 */
#include "ulvox_transport/mesh/mesh_self_test_session.h"

#include <exception>
#include <utility>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_async/cancellation.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_transport/transport_log.h"

namespace ulvox {

MeshSelfTestRouter::~MeshSelfTestRouter() = default;

MeshSelfTestSession::MeshSelfTestSession(MeshSelfTestRouter& mesh, TimerFactory& timers, Capabilities capabilities,
                                         Usable usable, TokenSource tokens, QObject* parent)
    : QObject(parent),
      m_mesh(mesh),
      m_timers(timers),
      m_capabilities(std::move(capabilities)),
      m_usable(std::move(usable)),
      m_tokens(std::move(tokens)),
      m_opened(mesh.now()) {
    // Comes before the connections: an invalid token throws here while nothing is subscribed yet.
    takeToken();
    m_subscription.push_back(connect(&m_mesh, &MeshSelfTestRouter::selfTestEvent, this, &MeshSelfTestSession::onEvent));
    m_subscription.push_back(
        connect(&m_mesh, &MeshSelfTestRouter::selfTestStreamFailed, this, [this](const QString& message) {
            if (m_closed) return;
            qCWarning(lcSelfTest) << "self-test events failed:" << message;
            m_failed = true;
            emitChange();
        }));
}

MeshSelfTestSession::~MeshSelfTestSession() { close(); }

std::string MeshSelfTestSession::newToken() {
    return base64UrlEncode(crypto::randomBytes(MeshSelfTestPolicy::kTokenBytes));
}

void MeshSelfTestSession::takeToken() {
    auto token = m_tokens();
    // Checked before either member changes, so a refused token leaves the previous token and alias
    // in place.
    if (!MeshSelfTestPolicy::validToken(token)) throw ArgumentError("Invalid test token");
    m_token = std::move(token);
    // Remembers which identity the token was drawn under; tick() compares it to notice an identity
    // change.
    m_tokenAlias = m_mesh.identityId();
}

// More than a query: once the run is 8 hours old it marks it expired and closes it. A false or
// throwing usable check only skips the current step, and the run can go on when the check passes
// again.
bool MeshSelfTestSession::active() {
    if (m_closed) return false;
    if (m_mesh.now() - m_opened < kRunLifetime) {
        try {
            return m_usable();
        } catch (const std::exception& error) {
            qCWarning(lcSelfTest) << "usable check failed:" << error.what();
            return false;
        }
    }
    m_expired = true;
    // Must precede close(), because emitChange() is silent once m_closed is set.
    emitChange();
    close();
    return false;
}

void MeshSelfTestSession::armRounds() {
    m_timer.reset();
    // Callers that resume a stopped test clear m_roundsStopped first, otherwise no timer is made
    // here.
    if (m_closed || m_roundsStopped) return;
    m_timer = m_timers.createPeriodic(kRoundInterval);
    connect(m_timer.get(), &Timer::fired, this,
            [this] { m_tasks.start([this] { return tick(); }, "self-test round"); });
    m_timer->start();
}

// The flag is needed besides the timer: a tick already started would otherwise still send a round.
void MeshSelfTestSession::stopRounds() {
    m_roundsStopped = true;
    m_timer.reset();
}

void MeshSelfTestSession::emitChange() {
    if (!m_closed) Q_EMIT changed();
}

QCoro::Task<void> MeshSelfTestSession::start() {
    if (m_closed || m_startedAt) co_return;
    m_startedAt = m_mesh.now();
    armRounds();
    co_await tick();
}

QCoro::Task<void> MeshSelfTestSession::tick() {
    // m_sending keeps rounds from overlapping while an earlier one is suspended in a send.
    if (!active() || !m_startedAt || m_sending || m_roundsStopped) co_return;
    const auto now = m_mesh.now();
    std::erase_if(m_pending, [now](const auto& entry) { return now - entry.second.sent >= kReplyWindow; });
    // Holds the 30 second spacing across restart() and tryRelay(), which call tick() directly. A
    // restart 10 seconds after a round sends nothing at once; the timer it has just armed brings
    // the next round.
    if (m_lastRound && now - *m_lastRound < kRoundInterval) {
        emitChange();
        co_return;
    }
    // Under a new identity the numbering begins again with a fresh token. This runs before
    // m_sending is raised, so a throw from takeToken() cannot leave that flag set.
    if (m_mesh.identityId() != m_tokenAlias) {
        takeToken();
        m_round = 0;
    }
    // One more increment would wrap the 32-bit counter to 0 and repeat round numbers under the
    // same token, so the run ends instead.
    if (m_round == kLastRound) {
        close();
        co_return;
    }
    m_sending = true;
    m_lastRound = now;
    ++m_round;
    const int capabilities = m_capabilities();
    std::vector<SelfTestMedium> media;
    if (m_relayMode) {
        media.push_back(SelfTestMedium::mixed);
    } else {
        if ((capabilities & kSelfTestBluetoothCapability) != 0) media.push_back(SelfTestMedium::bluetooth);
        if ((capabilities & kSelfTestLocalNetworkCapability) != 0) media.push_back(SelfTestMedium::localNetwork);
    }
    const auto token = m_token;
    const auto round = m_round;
    // Copied because tryRelay() or leaveRelay() may switch the mode while a send is suspended; the
    // whole round keeps the mode it began with.
    const bool relay = m_relayMode;
    try {
        for (const auto medium : media) {
            // Asked again for each medium, since the run may have been closed or become unusable
            // during the previous send.
            if (!active()) break;
            const PendingKey key{token, round, medium};
            // Entered before the send so that a reply arriving while the send is still suspended
            // finds its probe. The limit is the most hops accepted each way: 1 for direct, 2 for
            // relay.
            m_pending[key] = Pending{relay ? 2 : 1, m_mesh.now()};
            try {
                const bool sent = co_await withCancellation(
                    m_tasks.token(), m_mesh.sendSelfTest(capabilities, medium, relay, round, token, std::nullopt));
                if (!sent) m_pending.erase(key);
            } catch (const OperationCancelled&) {
                // Cancellation ends the round and is not counted as a failed probe.
                throw;
            } catch (const std::exception& error) {
                qCWarning(lcSelfTest) << "self-test probe failed:" << error.what();
                m_pending.erase(key);
                // The loop goes on, so a failure on Bluetooth does not keep the local network from
                // being probed.
                m_failed = true;
            }
        }
    } catch (...) {
        // Without this every later tick() would return at its m_sending check.
        m_sending = false;
        emitChange();
        throw;
    }
    m_sending = false;
    emitChange();
}

void MeshSelfTestSession::onEvent(const MeshSelfTestEvent& event) {
    if (!active()) return;
    if (!event.reply) {
        // Answering suspends, so it runs as a task with its own copy of the event.
        m_tasks.start([this, event] { return answerProbe(event); }, "self-test reply");
        return;
    }
    receiveReply(event);
}

QCoro::Task<void> MeshSelfTestSession::answerProbe(MeshSelfTestEvent event) {
    m_peerSeen = true;
    emitChange();
    try {
        co_await withCancellation(m_tasks.token(), m_mesh.replyToSelfTest(std::move(event), m_capabilities()));
    } catch (const OperationCancelled&) {
        co_return;
    } catch (const std::exception& error) {
        if (m_closed) co_return;
        qCWarning(lcSelfTest) << "self-test reply failed:" << error.what();
        m_failed = true;
        emitChange();
    }
}

void MeshSelfTestSession::receiveReply(const MeshSelfTestEvent& event) {
    const auto found = m_pending.find(PendingKey{event.token, event.sequence, event.medium});
    // Replies to unknown, expired or cleared probes end here. A matched entry stays, so another
    // reply to the same probe, perhaps by another path, is judged too.
    if (found == m_pending.end()) return;
    const auto pending = found->second;
    const auto roundTrip = m_mesh.now() - pending.sent;
    // A negative time means the clock moved back. The upper bound repeats the window because
    // tick() removes old entries only when it runs.
    if (roundTrip < ProtocolClock::Duration::zero() || roundTrip >= kReplyWindow) return;
    const int probeHops = event.probeHops.value_or(0);
    if (event.hops > pending.limit || probeHops > pending.limit) return;
    m_peerSeen = true;
    // Set before stillDirect() below, which looks up links to this very peer.
    m_peer = event.origin;
    // Either direction suffices: a reply with 1 hop to a probe that took 2 hops counts as relayed.
    const bool relayed = event.hops >= 2 || probeHops > 1;
    const SelfTestResult result{event.probePath, event.testPath,
                                std::chrono::duration_cast<std::chrono::microseconds>(roundTrip), relayed,
                                event.capabilities};
    if (pending.limit == 1) {
        // An untracked path is an empty optional, which equals no medium, so such a reply cannot
        // pass the direct test.
        if (!relayed && event.testPath == event.medium && event.probePath == event.medium) {
            m_results[event.medium] = result;
            // Stops new probes only. If Bluetooth passes first, a local network reply from the
            // same round is still recorded.
            stopRounds();
        }
    } else if (pending.limit == 2 && m_relayMode && relayed) {
        // While a direct link to the peer remains, the reply is not recorded and rounds continue.
        if (!stillDirect()) {
            m_relayResult = result;
            stopRounds();
        }
    }
    m_failed = false;
    emitChange();
}

QCoro::Task<void> MeshSelfTestSession::restart() {
    if (!active() || !m_startedAt) co_return;
    // A relay restart keeps the direct results, which tryRelay() requires. A direct restart also
    // resets m_startedAt, so timedOut() counts from now.
    if (m_relayMode) {
        m_relayResult.reset();
    } else {
        m_results.clear();
        m_peerSeen = false;
        m_startedAt = m_mesh.now();
    }
    // Late replies to earlier probes no longer match. m_round is kept, so new probes do not reuse
    // an old key.
    m_pending.clear();
    m_roundsStopped = false;
    m_failed = false;
    armRounds();
    emitChange();
    co_await tick();
}

QCoro::Task<void> MeshSelfTestSession::tryRelay() {
    if (!active() || m_results.empty()) co_return;
    m_relayMode = true;
    m_relayResult.reset();
    m_roundsStopped = false;
    armRounds();
    emitChange();
    co_await tick();
}

void MeshSelfTestSession::leaveRelay() {
    if (m_closed) return;
    m_relayMode = false;
    m_pending.clear();
    stopRounds();
    emitChange();
}

// Safe to repeat, and emits no change itself. Tasks still suspended find m_closed set when they
// resume.
void MeshSelfTestSession::close() {
    if (m_closed) return;
    m_closed = true;
    m_timer.reset();
    m_pending.clear();
    for (const auto& connection : m_subscription) disconnect(connection);
    m_subscription.clear();
}

bool MeshSelfTestSession::timedOut() const {
    // Says nothing until a round has begun. Started at 0 s without a direct result, it turns true
    // at 30 s.
    return m_startedAt && m_results.empty() && m_lastRound && m_mesh.now() - *m_startedAt >= kReplyWindow;
}

bool MeshSelfTestSession::stillDirect() const { return m_peer && !m_mesh.directLinkIds(*m_peer).empty(); }

SelfTestPort::SelfTestPort(MeshSelfTestRouter& mesh, TimerFactory& timers, std::function<bool()> transportOpen,
                           std::function<bool()> mayCommunicate, BluetoothCheck bluetooth)
    : m_mesh(mesh),
      m_timers(timers),
      m_transportOpen(std::move(transportOpen)),
      m_mayCommunicate(std::move(mayCommunicate)),
      m_bluetooth(std::move(bluetooth)) {}

QCoro::Task<void> SelfTestPort::selfTestBluetoothCheck() {
    // Stays false when there is no check or the check throws. The shared flag is written only
    // after the await, so readers see the previous answer meanwhile.
    bool supported = false;
    if (m_bluetooth) {
        try {
            supported = co_await m_bluetooth();
        } catch (const std::exception& error) {
            qCWarning(lcSelfTest) << "Bluetooth check failed:" << error.what();
        }
    }
    *m_bluetoothSupported = supported;
}

int SelfTestPort::capabilities() const {
    return kSelfTestLocalNetworkCapability + (*m_bluetoothSupported ? kSelfTestBluetoothCapability : 0);
}

std::unique_ptr<MeshSelfTestSession> SelfTestPort::openSelfTest(std::function<bool()> visible) {
    // The run shares the flag itself, so a later Bluetooth check changes the capabilities of runs
    // already open. The router and timer factory are passed by reference and must outlive the run.
    auto bluetooth = m_bluetoothSupported;
    return std::make_unique<MeshSelfTestSession>(
        m_mesh, m_timers,
        [bluetooth] { return kSelfTestLocalNetworkCapability + (*bluetooth ? kSelfTestBluetoothCapability : 0); },
        [open = m_transportOpen, may = m_mayCommunicate, visible = std::move(visible)] {
            return open() && may() && visible();
        });
}

}  // namespace ulvox
