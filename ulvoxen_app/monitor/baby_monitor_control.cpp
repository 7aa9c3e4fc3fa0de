// The baby-monitor session control: sending, receiving, stages and stops.
#include "ulvoxen_app/monitor/baby_monitor_control.h"

#include <exception>
#include <utility>

#include "ulvox_async/async_log.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/media/local_media_policy.h"
#include "ulvox_protocol/tokens.h"

namespace ulvox {

Q_LOGGING_CATEGORY(lcMonitor, "ulvoxen.monitor")

namespace {

using M = BabyMonitorMethod;
namespace cap = babyMonitorCapability;

// Runs in the constructor's initialiser list, so a set below 0 or above kMaxSequence throws before
// a session exists.
std::int64_t checkedCapabilities(std::int64_t capabilities) {
    if (capabilities < 0 || capabilities > BabyMonitorSignal::kMaxSequence) {
        throw ArgumentError("Invalid local media capabilities");
    }
    return capabilities;
}

// Gives nothing when the state is absent or holds another type, such as the bool of a video
// signal, so callers can drop the signal or use a default.
std::optional<std::int64_t> integerOf(const BabyMonitorSignal& signal) {
    const auto& state = signal.fields().state;
    if (!state) return std::nullopt;
    if (const auto* value = std::get_if<std::int64_t>(&*state)) return *value;
    return std::nullopt;
}

}  // namespace

// The bit argument may be a mask from 1 to 0xFF, and every bit in it must be set: a set of 5
// supports 4 but not 6, since 5 & 6 gives 4. An unknown set supports nothing.
bool babyMonitorSupports(std::optional<std::int64_t> set, std::uint32_t bit) {
    if (!set || bit == 0 || bit > 0xFF) return false;
    return (static_cast<std::uint64_t>(*set) & bit) == bit;
}

// m_window gets the members m_peer and m_session because the parameters are moved from, so both
// must be declared before it. m_createdAt starts the kStartWithin limit that refresh() enforces.
BabyMonitorControl::BabyMonitorControl(BabyMonitorRole role, std::string session, std::string peer,
                                       std::int64_t capabilities, BabyMonitorControlHost& host,
                                       std::function<std::string()> makeToken, std::int64_t firstSequence,
                                       QObject* parent)
    : QObject(parent),
      m_role(role),
      m_session(std::move(session)),
      m_peer(std::move(peer)),
      m_capabilities(checkedCapabilities(capabilities)),
      m_host(host),
      m_newToken(makeToken ? std::move(makeToken) : std::function<std::string()>(&newToken)),
      m_createdAt(host.now()),
      m_nextSequence(firstSequence),
      m_window([this] { return m_stage != BabyMonitorStage::closed && m_host.allowed(); }, m_peer, m_session) {}

BabyMonitorControl::~BabyMonitorControl() = default;

bool BabyMonitorControl::supports(std::uint32_t bit) const { return babyMonitorSupports(m_capabilities, bit); }
bool BabyMonitorControl::remoteSupports(std::uint32_t bit) const {
    return babyMonitorSupports(m_remoteCapabilities, bit);
}

bool BabyMonitorControl::current() const { return m_stage != BabyMonitorStage::closed && m_host.allowed(); }

bool BabyMonitorControl::liveAudio() const {
    return current() && m_stage == BabyMonitorStage::active && m_delivery == BabyMonitorDelivery::liveAudio;
}

// The peer needs only listen; the delivery bits are tested in this side's own set, as the monitor
// is the side that captures. Without a direct route only noise alerts can be started.
bool BabyMonitorControl::canStart() const {
    return m_role == BabyMonitorRole::monitor && m_stage == BabyMonitorStage::ready && m_host.allowed() &&
           m_host.foreground() && remoteSupports(cap::listen) &&
           (supports(cap::noiseAlerts) || (m_host.directRoute() && supports(cap::liveAudio)));
}

bool BabyMonitorControl::videoNegotiated() const { return liveAudio() && m_videoOffered && bothSupport(cap::video); }

bool BabyMonitorControl::canRecordVideo() const {
    return videoNegotiated() && m_answered && bothSupport(cap::recordVideo);
}

bool BabyMonitorControl::returnVoiceRtpReady() const {
    return m_role == BabyMonitorRole::listener && liveAudio() && m_rtpHealth && !m_rtpHealth->closed() &&
           !m_rtpHealth->paused() && !m_rtpHealth->awaitingMedia();
}

// --- sending -------------------------------------------------------------------

std::int64_t BabyMonitorControl::nextSequence() {
    // kMaxSequence itself can still be used. Past it the session closes without a farewell, as no
    // number is left for one, and the throw keeps callers from building a signal.
    if (m_nextSequence > BabyMonitorSignal::kMaxSequence) {
        stop(BabyMonitorEnd::unavailable, false);
        throw StateError("Monitor sequence exhausted");
    }
    return m_nextSequence++;
}

bool BabyMonitorControl::dispatch(BabyMonitorMethod method, BabyMonitorSignalFields fields) {
    // Tested before nextSequence(), so a closed session uses up no numbers.
    if (!current()) return false;
    BabyMonitorSignal signal(method, nextSequence(), m_session, std::move(fields));
    return send(std::move(signal));
}

bool BabyMonitorControl::send(BabyMonitorSignal signal) {
    if (!current()) return false;
    // Reaching the limit ends the session instead of dropping one signal, and does so without a
    // farewell, which would be one more send.
    if (m_sendsInFlight >= kMaxSendsInFlight) {
        stop(BabyMonitorEnd::unavailable, false);
        return false;
    }
    ++m_sendsInFlight;
    auto run = [this, signal = std::move(signal)]() -> QCoro::Task<void> {
        bool failed = false;
        if (current()) {
            try {
                auto still = [this] { return current(); };
                co_await withCancellation(m_tasks.token(), m_host.send(signal, std::move(still)));
            } catch (const OperationCancelled&) {
                // Each way out of the coroutine lowers the counter once; a path that missed it
                // would hold its slot until the limit closed the session.
                --m_sendsInFlight;
                throw;
            } catch (...) {
                qCDebug(lcMonitor) << "monitor signal not sent:" << describeException(std::current_exception()).c_str();
                failed = true;
            }
        }
        --m_sendsInFlight;
        if (failed && current()) stop(BabyMonitorEnd::unavailable, false);
    };
    m_tasks.start(std::move(run), "monitor signal send");
    // The send may already have failed and closed the session, so true means only that the session
    // is still open, not that the signal arrived.
    return current();
}

void BabyMonitorControl::announce() {
    if (!m_disposed) Q_EMIT changed();
}

void BabyMonitorControl::forward(const BabyMonitorSignal& signal) {
    if (!m_disposed) Q_EMIT signalAccepted(signal);
}

// --- stopping and watchdogs -------------------------------------------------

void BabyMonitorControl::stop(BabyMonitorEnd end, bool notifyPeer) {
    // The first stop wins, so m_end keeps the reason that really closed the session.
    if (m_stage == BabyMonitorStage::closed) return;
    std::optional<BabyMonitorSignal> farewell;
    if (notifyPeer && m_host.allowed() && m_sendsInFlight < kMaxSendsInFlight &&
        m_nextSequence <= BabyMonitorSignal::kMaxSequence) {
        // Built before the stage closes, with the number taken directly: nextSequence() would call
        // stop() again and throw when the numbers run out. The condition above has already checked
        // the range.
        farewell.emplace(M::stop, m_nextSequence++, m_session);
    }
    m_stage = BabyMonitorStage::closed;
    m_end = end;
    m_window.retire();
    if (m_challenges) m_challenges->close();
    if (m_rtpHealth) m_rtpHealth->close();
    m_earlyOffer.reset();
    m_earlyReady.reset();
    m_earlyCandidates.clear();
    announce();
    if (farewell && m_host.allowed()) {
        // send() can't be used here because it refuses a closed session, so the farewell runs as
        // its own task and depends only on the host's permission. A failure is just logged, as the
        // session is closed already.
        auto run = [this, signal = std::move(*farewell)]() -> QCoro::Task<void> {
            try {
                co_await withCancellation(m_tasks.token(), m_host.send(signal, [this] { return m_host.allowed(); }));
            } catch (const OperationCancelled&) {
                throw;
            } catch (...) {
                qCDebug(lcMonitor) << "monitor stop not sent:" << describeException(std::current_exception()).c_str();
            }
        };
        m_tasks.start(std::move(run), "monitor stop send");
    }
}

QCoro::Task<void> BabyMonitorControl::dispose() {
    // The order matters: stop() can still announce the closing, and once m_disposed is set
    // announce() and forward() emit nothing while the tasks are closed.
    stop(BabyMonitorEnd::local);
    m_disposed = true;
    co_await m_tasks.close();
}

// Lost permission comes first and sends no farewell. The start limit applies in every stage before
// active and is reached at exactly kStartWithin. A live session whose direct route is gone ends;
// it isn't turned into noise alerts.
void BabyMonitorControl::refresh() {
    if (m_stage == BabyMonitorStage::closed) return;
    if (!m_host.allowed()) {
        stop(BabyMonitorEnd::revoked, false);
        return;
    }
    if (m_stage != BabyMonitorStage::active && m_host.now() - m_createdAt >= kStartWithin) {
        stop(BabyMonitorEnd::expired);
        return;
    }
    if (m_delivery == BabyMonitorDelivery::liveAudio && !m_host.directRoute()) {
        stop(BabyMonitorEnd::routeLost);
        return;
    }
    if ((m_challenges && m_challenges->linkLost()) || (m_rtpHealth && m_rtpHealth->linkLost())) {
        stop(BabyMonitorEnd::expired);
    }
}

void BabyMonitorControl::tick() {
    refresh();
    if (!current() || m_stage != BabyMonitorStage::active || !m_challenges) return;
    // The number is taken before issue() decides, so it is spent even when no heartbeat results.
    // This can leave gaps in the sequence.
    const std::int64_t sequence = nextSequence();
    std::optional<BabyMonitorSignal> heartbeat = m_challenges->issue(sequence);
    if (heartbeat) send(std::move(*heartbeat));
}

// activate() creates m_rtpHealth only for a listener on live audio, so without that this returns
// false.
bool BabyMonitorControl::observeRtp(std::int64_t bytes, const std::string& streamId) {
    return m_rtpHealth && m_rtpHealth->observe(bytes, streamId);
}

bool BabyMonitorControl::pauseRtpForReturnVoice(const std::shared_ptr<const void>& output) {
    return m_role == BabyMonitorRole::listener && liveAudio() && m_rtpHealth &&
           m_rtpHealth->pauseForReturnVoice(output);
}

// Unlike the pause, this asks for neither the role nor live audio; m_rtpHealth alone decides.
bool BabyMonitorControl::resumeRtpAfterReturnVoice(const std::shared_ptr<const void>& output) {
    return m_rtpHealth && m_rtpHealth->resumeAfterReturnVoice(output);
}

// -1 stands for unknown: no reading, one outside 0 to 100, or a host that throws. A reading of 0
// is passed on, and the receiving side turns negatives back into no value.
int BabyMonitorControl::ownBattery() {
    try {
        const std::optional<int> percent = m_host.battery();
        if (percent && *percent >= 0 && *percent <= 100) return *percent;
    } catch (...) {
        qCDebug(lcMonitor) << "battery unreadable:" << describeException(std::current_exception()).c_str();
    }
    return -1;
}

// --- starting -------------------------------------------------------------------

bool BabyMonitorControl::requestLocally() {
    refresh();
    if (m_role != BabyMonitorRole::listener || !current() || !m_host.foreground() || m_requested ||
        !supports(cap::listen)) {
        return false;
    }
    // Set before the first dispatch, so a second call sends nothing and receive() can take a ready
    // or an offer from here on.
    m_requested = true;
    dispatch(M::join);
    BabyMonitorSignalFields fields;
    fields.state = BabyMonitorState{m_capabilities};
    dispatch(M::capabilities, std::move(fields));
    announce();
    return current();
}

// The join and the capabilities may arrive in either order: both cases in receive() call this, and
// the later one makes the monitor ready.
void BabyMonitorControl::refreshReady() {
    if (m_role == BabyMonitorRole::monitor && m_joined && m_stage == BabyMonitorStage::waiting &&
        remoteSupports(cap::listen)) {
        m_stage = BabyMonitorStage::ready;
        announce();
    }
}

bool BabyMonitorControl::startLocally() {
    refresh();
    if (!canStart()) return false;
    // Live audio wins when the route is direct and this side supports it. The stage then stays at
    // starting, and the peer is told nothing, until confirmedLocalCapture() is called.
    m_delivery = m_host.directRoute() && supports(cap::liveAudio) ? BabyMonitorDelivery::liveAudio
                                                                  : BabyMonitorDelivery::noiseAlerts;
    m_stage = BabyMonitorStage::starting;
    announce();
    return current();
}

bool BabyMonitorControl::confirmedLocalCapture() {
    refresh();
    // Leaving the foreground before the capture is confirmed ends the session, not just this call.
    if (m_role == BabyMonitorRole::monitor && m_stage == BabyMonitorStage::starting && !m_host.foreground()) {
        stop(BabyMonitorEnd::local);
    }
    if (m_role != BabyMonitorRole::monitor || !current() || m_stage != BabyMonitorStage::starting ||
        !m_host.foreground()) {
        return false;
    }
    activate();
    BabyMonitorSignalFields fields;
    // The state sent is 1 for live audio and 0 for noise alerts, which receiveReady() reads on the
    // listener.
    fields.state = BabyMonitorState{std::int64_t{m_delivery == BabyMonitorDelivery::liveAudio ? 1 : 0}};
    dispatch(M::ready, std::move(fields));
    return current();
}

// m_delivery must be set before this call, because it decides whether the listener gets an RTP
// watchdog next to the heartbeat challenges.
void BabyMonitorControl::activate() {
    m_stage = BabyMonitorStage::active;
    m_challenges = std::make_unique<BabyMonitorChallenges>([this] { return current(); },
                                                           [this] { return m_host.now(); }, m_peer, m_session,
                                                           m_newToken);
    if (m_role == BabyMonitorRole::listener && m_delivery == BabyMonitorDelivery::liveAudio) {
        m_rtpHealth = std::make_unique<BabyMonitorRtpHealth>([this] { return m_host.now(); });
    }
    announce();
}

void BabyMonitorControl::receiveReady(const BabyMonitorSignal& signal) {
    if (m_role != BabyMonitorRole::listener || !m_requested || m_stage != BabyMonitorStage::waiting) return;
    const std::optional<std::int64_t> state = integerOf(signal);
    if (!state) return;
    // 1 selects live audio, any other integer noise alerts. The monitor must have announced the
    // matching bit, or the signal is dropped and the session keeps waiting; a live start without a
    // direct route on this side ends it.
    const bool live = *state == 1;
    if (!remoteSupports(live ? cap::liveAudio : cap::noiseAlerts)) return;
    if (live && !m_host.directRoute()) {
        stop(BabyMonitorEnd::routeLost);
        return;
    }
    m_delivery = live ? BabyMonitorDelivery::liveAudio : BabyMonitorDelivery::noiseAlerts;
    activate();
    flushEarlyMedia();
}

void BabyMonitorControl::flushEarlyMedia() {
    // Moving from an optional leaves it engaged, hence the explicit reset below. Taking both out
    // first also means that held media is dropped when the session came up with noise alerts.
    std::optional<BabyMonitorSignal> offer = std::move(m_earlyOffer);
    std::vector<BabyMonitorSignal> candidates = std::move(m_earlyCandidates);
    m_earlyOffer.reset();
    m_earlyCandidates.clear();
    if (!liveAudio()) return;
    if (offer) {
        // The offer may have been held before the peer's capabilities were known, so its video is
        // checked again here.
        if (m_videoOffered && !bothSupport(cap::video)) {
            stop(BabyMonitorEnd::unavailable);
            return;
        }
        m_offered = true;
        forward(*offer);
    }
    for (const BabyMonitorSignal& candidate : candidates) {
        // Handlers of the forwarded signals may close the session, so this is tested for each
        // candidate.
        if (!liveAudio()) return;
        forward(candidate);
    }
}

// --- media, noise, video and recording ------------------------------------

bool BabyMonitorControl::offer(const std::string& description) {
    if (m_role != BabyMonitorRole::monitor || !liveAudio() || m_offered) return false;
    // Video is read from the description itself, and m_videoOffered then decides whether video
    // signals, candidates for further media lines and video recording are possible.
    const bool hasVideo = LocalMonitorVideoPolicy::hasVideo(description);
    if (hasVideo && !bothSupport(cap::video)) return false;
    BabyMonitorSignalFields fields;
    fields.text = description;
    // Built before any state changes, so that a refused description leaves
    // the session as it was.
    BabyMonitorSignal probe(M::offer, 0, m_session, fields);
    m_videoOffered = hasVideo;
    m_offered = true;
    return dispatch(M::offer, std::move(fields));
}

bool BabyMonitorControl::answer(const std::string& description) {
    if (m_role != BabyMonitorRole::listener || !liveAudio() || !m_offered || m_answered) return false;
    // The answer must match the offer: an answer with video to an audio-only offer is refused, and
    // so is the reverse.
    if (LocalMonitorVideoPolicy::hasVideo(description) != m_videoOffered) return false;
    BabyMonitorSignalFields fields;
    fields.text = description;
    // As in offer(), a throw-away signal lets a refused description fail before m_answered is set.
    BabyMonitorSignal probe(M::answer, 0, m_session, fields);
    m_answered = true;
    return dispatch(M::answer, std::move(fields));
}

bool BabyMonitorControl::candidate(const std::string& text, std::optional<std::string> mid, std::int64_t mediaLine) {
    if (!liveAudio()) return false;
    if (mediaLine != 0 && !videoNegotiated()) return false;
    BabyMonitorSignalFields fields;
    fields.text = text;
    fields.mid = std::move(mid);
    fields.mediaLine = mediaLine;
    return dispatch(M::candidate, std::move(fields));
}

bool BabyMonitorControl::noise() {
    if (m_role != BabyMonitorRole::monitor || !current() || m_stage != BabyMonitorStage::active ||
        m_delivery != BabyMonitorDelivery::noiseAlerts) {
        return false;
    }
    return dispatch(M::noise);
}

bool BabyMonitorControl::video(bool state, const std::string& challenge, bool reply) {
    // The listener sends with reply false and the monitor with reply true, so a wrong direction is
    // refused. receive() tests the same rule from the other side.
    if (!videoNegotiated() || !m_answered || reply != (m_role == BabyMonitorRole::monitor)) return false;
    BabyMonitorSignalFields fields;
    fields.state = BabyMonitorState{state};
    fields.reply = reply;
    fields.challenge = challenge;
    return dispatch(M::video, std::move(fields));
}

bool BabyMonitorControl::recording(BabyMonitorMethod method, const std::string& token, bool withVideo,
                                   std::optional<bool> accepted) {
    if (!liveAudio()) return false;
    if (withVideo && !canRecordVideo()) return false;
    BabyMonitorSignalFields fields;
    fields.recording = token;
    fields.mediaVideo = withVideo;
    // Only the listener asks and only the monitor acknowledges, with its decision in accepted;
    // either side may stop. Other methods are refused before a number is spent.
    switch (method) {
        case M::recordRequest:
            if (m_role != BabyMonitorRole::listener || !bothSupport(cap::record)) return false;
            break;
        case M::recordAck:
            if (m_role != BabyMonitorRole::monitor || !supports(cap::record) || !accepted) return false;
            fields.state = BabyMonitorState{*accepted};
            break;
        case M::recordStop:
            break;
        default:
            return false;
    }
    return dispatch(method, std::move(fields));
}

// One counter covers the peer's requests, stops and acknowledgements, so after a stop with number
// 9 a late request with number 8 is dropped and can't start the recording again.
bool BabyMonitorControl::acceptRecordingMutation(const BabyMonitorSignal& signal) {
    if (signal.sequence() <= m_lastRecordingSequence) return false;
    m_lastRecordingSequence = signal.sequence();
    return true;
}

// --- receiving --------------------------------------------------------------------

void BabyMonitorControl::receive(const std::string& peer, const BabyMonitorSignal& signal) {
    // Run first, so that an expired or revoked session is closed before the signal is looked at.
    refresh();
    if (isBabyMonitorOutput(signal.method())) return;
    if (!m_window.receive(peer, signal)) return;
    const auto& f = signal.fields();
    switch (signal.method()) {
        case M::stop:
            // The peer has already ended the session, so no farewell goes back.
            stop(BabyMonitorEnd::remote, false);
            return;
        default:
            break;
    }
    if (f.mediaVideo && !(videoNegotiated() && bothSupport(cap::recordVideo))) return;
    switch (signal.method()) {
        case M::join:
            if (m_role == BabyMonitorRole::monitor && !m_joined) {
                m_joined = true;
                BabyMonitorSignalFields fields;
                fields.state = BabyMonitorState{m_capabilities};
                dispatch(M::capabilities, std::move(fields));
                refreshReady();
            }
            return;
        case M::capabilities:
            // The first readable set is kept; a later signal can't change what was negotiated.
            if (!m_remoteCapabilities) m_remoteCapabilities = integerOf(signal);
            refreshReady();
            // A ready that came before the capabilities is played back now, since receiveReady()
            // needs them. It is copied out first so that m_earlyReady is empty when the session
            // activates.
            if (m_earlyReady) {
                const BabyMonitorSignal held = *m_earlyReady;
                m_earlyReady.reset();
                receiveReady(held);
            }
            return;
        case M::ready:
            // Without a request receiveReady() drops the signal, so it is held only for a listener
            // who asked and still waits for the capabilities.
            if (m_remoteCapabilities || !m_requested) {
                receiveReady(signal);
            } else if (!m_earlyReady) {
                m_earlyReady = signal;
            }
            return;
        case M::heartbeat:
            if (m_stage != BabyMonitorStage::active) return;
            // A missing reply flag counts as a challenge too. It is answered with the same
            // challenge text and this side's battery.
            if (f.reply != true) {
                BabyMonitorSignalFields fields;
                fields.challenge = f.challenge;
                fields.reply = true;
                fields.state = BabyMonitorState{std::int64_t{ownBattery()}};
                dispatch(M::heartbeat, std::move(fields));
            } else if (m_challenges && m_challenges->receiveReply(peer, signal)) {
                const std::int64_t battery = integerOf(signal).value_or(-1);
                m_remoteBattery = battery < 0 ? std::nullopt : std::optional<int>(static_cast<int>(battery));
                announce();
            }
            return;
        case M::offer: {
            if (m_role != BabyMonitorRole::listener || !m_requested || m_offered || m_earlyOffer) return;
            const bool hasVideo = f.text && LocalMonitorVideoPolicy::hasVideo(*f.text);
            // While the peer's capabilities are unknown, this side's support is enough;
            // flushEarlyMedia() tests both sides later.
            if (hasVideo && (!supports(cap::video) || (m_remoteCapabilities && !remoteSupports(cap::video)))) {
                return;
            }
            if (m_stage == BabyMonitorStage::waiting) {
                m_videoOffered = hasVideo;
                // Held until ready activates the session. A filled m_earlyOffer also makes the
                // test above refuse a second offer.
                m_earlyOffer = signal;
                return;
            }
            if (!liveAudio()) return;
            m_videoOffered = hasVideo;
            m_offered = true;
            forward(signal);
            return;
        }
        case M::answer:
            if (m_role != BabyMonitorRole::monitor || !liveAudio() || !m_offered || m_answered) return;
            m_answered = true;
            forward(signal);
            return;
        case M::candidate:
            if (m_role == BabyMonitorRole::listener && m_requested && m_stage == BabyMonitorStage::waiting) {
                // Once kMaxEarlyCandidates are held, newer ones are dropped and the session goes
                // on.
                if (m_earlyCandidates.size() < kMaxEarlyCandidates) m_earlyCandidates.push_back(signal);
                return;
            }
            if (liveAudio()) forward(signal);
            return;
        case M::video:
            if (!videoNegotiated() || !m_answered) return;
            // A signal without a reply flag equals neither value and is dropped.
            if (f.reply != (m_role == BabyMonitorRole::listener)) return;
            // Strictly rising numbers keep a delayed older video state from undoing a newer one:
            // after 12, both 11 and a repeated 12 are dropped.
            if (signal.sequence() <= m_lastVideoSequence) return;
            m_lastVideoSequence = signal.sequence();
            forward(signal);
            return;
        case M::noise:
            if (m_role == BabyMonitorRole::listener && m_stage == BabyMonitorStage::active &&
                m_delivery == BabyMonitorDelivery::noiseAlerts) {
                forward(signal);
            }
            return;
        case M::recordRequest:
            // Roles and capabilities are tested before acceptRecordingMutation(), so a refused
            // request doesn't move the shared counter.
            if (m_role != BabyMonitorRole::monitor || !liveAudio() || !supports(cap::record)) return;
            if (acceptRecordingMutation(signal)) forward(signal);
            return;
        case M::recordStop:
            if (!liveAudio()) return;
            if (acceptRecordingMutation(signal)) forward(signal);
            return;
        case M::recordAck:
            if (m_role != BabyMonitorRole::listener || !liveAudio()) return;
            if (acceptRecordingMutation(signal)) forward(signal);
            return;
        default:
            return;
    }
}

}  // namespace ulvox
