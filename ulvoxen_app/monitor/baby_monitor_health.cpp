// The heartbeat challenges, the link health and the RTP watchdog.
#include "ulvoxen_app/monitor/baby_monitor_health.h"

#include <algorithm>
#include <array>
#include <utility>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/media/baby_monitor_signal.h"
#include "ulvox_protocol/tokens.h"

namespace ulvox {

// Decides whether a session's link is still alive, from the time that has passed on an injected
// clock. BabyMonitorHealth latches the loss; the other two classes each own one and feed it rising
// ordinals, from answered heartbeats or from a growing audio byte count. Silence is noticed only
// when some call evaluates linkLost, and a link once lost stays lost.
BabyMonitorHealth::BabyMonitorHealth(BabyMonitorClock now) : m_now(std::move(now)), m_lastActivityAt(m_now()) {}

bool BabyMonitorHealth::linkLost() {
    if (!m_lost && m_now() - m_lastActivityAt >= kSilence) m_lost = true;
    return m_lost;
}

bool BabyMonitorHealth::receiveActivity(std::int64_t ordinal) {
    // Asking linkLost here stops activity that arrives after 30 seconds of silence from reviving
    // the link, even if nobody polled in between.
    if (ordinal < 0 || ordinal > BabyMonitorSignal::kMaxSequence || ordinal <= m_lastOrdinal || linkLost()) {
        return false;
    }
    m_lastOrdinal = ordinal;
    m_lastActivityAt = m_now();
    return true;
}

std::optional<BatteryBand> BabyMonitorHealth::receiveBattery(std::optional<int> percent) {
    PowerScheduleInputs inputs;
    inputs.batteryPercent = percent;
    const BatteryBand band = PowerSchedule::resolve(true, false, inputs).band();
    switch (band) {
        case BatteryBand::unknown:
            return std::nullopt;
        case BatteryBand::normal:
            m_raisedBands.clear();
            return std::nullopt;
        // Critical followed by low raises only critical, while low followed by critical raises
        // both. Only a normal reading arms the bands again; an unknown one leaves them as they
        // were.
        case BatteryBand::low:
            if (m_raisedBands.count(BatteryBand::critical) != 0) return std::nullopt;
            break;
        case BatteryBand::critical:
            break;
    }
    if (!m_raisedBands.insert(band).second) return std::nullopt;
    return band;
}

BabyMonitorChallenges::BabyMonitorChallenges(BabyMonitorCheck isCurrent, BabyMonitorClock now, std::string peer,
                                             std::string session, std::function<std::string()> makeToken)
    : m_isCurrent(std::move(isCurrent)),
      m_now(std::move(now)),
      m_peer(std::move(peer)),
      m_session(std::move(session)),
      m_newToken(makeToken ? std::move(makeToken) : std::function<std::string()>(&newToken)),
      m_health(m_now) {
    if (m_peer.empty() || !isValidUtf8(m_peer) || utf16Length(m_peer) > 256) {
        throw ArgumentError("Invalid monitor peer");
    }
    const std::array<std::string, 1> ids{m_session};
    InventoryIds::pack(ids);
}

std::optional<BabyMonitorSignal> BabyMonitorChallenges::issue(std::int64_t sequence) {
    if (linkLost()) return std::nullopt;
    const auto now = m_now();
    // Expired challenges go before the count is checked, so unanswered ones cannot block new ones
    // for good. With challenges issued at 0, 5 and so on to 25 seconds, six are held; at 30 the
    // first goes.
    std::erase_if(m_outstanding, [&](const auto& entry) { return now - entry.second.at >= kAnswerWithin; });
    if (m_lastIssuedAt && now - *m_lastIssuedAt < kInterval) return std::nullopt;
    if (m_outstanding.size() >= kMaxOutstanding) return std::nullopt;
    std::string token = m_newToken();
    BabyMonitorSignalFields fields;
    fields.challenge = token;
    fields.reply = false;
    fields.state = BabyMonitorState{std::int64_t{-1}};
    BabyMonitorSignal signal(BabyMonitorMethod::heartbeat, sequence, m_session, std::move(fields));
    ++m_ordinal;
    m_outstanding[token] = Issued{now, m_ordinal};
    m_lastIssuedAt = now;
    return signal;
}

bool BabyMonitorChallenges::receiveReply(std::string_view peer, const BabyMonitorSignal& signal) {
    if (linkLost() || peer != m_peer || signal.session() != m_session ||
        signal.method() != BabyMonitorMethod::heartbeat || signal.fields().reply != true ||
        !signal.fields().challenge) {
        return false;
    }
    const auto found = m_outstanding.find(*signal.fields().challenge);
    if (found == m_outstanding.end()) return false;
    const Issued issued = found->second;
    // Erased before the age check, so a token is used up even by a late answer. An answer to
    // challenge 2 after challenge 3 was counted also returns false, because its ordinal is older.
    m_outstanding.erase(found);
    if (m_now() - issued.at >= kAnswerWithin) return false;
    return m_health.receiveActivity(issued.ordinal);
}

bool BabyMonitorChallenges::linkLost() {
    if (m_closed) return true;
    if (!m_isCurrent() || m_health.linkLost()) {
        close();
        return true;
    }
    return false;
}

void BabyMonitorChallenges::close() {
    m_closed = true;
    m_outstanding.clear();
}

// The inner watchdog runs on a clock that leaves out paused time. Its constructor reads that clock
// at once, so m_health must stay declared after the members the lambda uses. The lambda holds
// `this`, so the object has to stay at its address.
BabyMonitorRtpHealth::BabyMonitorRtpHealth(BabyMonitorClock now)
    : m_now(std::move(now)), m_health([this] { return m_now() - m_pausedTotal - pausedTime(); }) {}

// A pause that has lasted 14 seconds gives 10: the watchdog's clock stood still for 10 seconds,
// then ran for 4, so a pause never resumed cannot hide silence.
std::chrono::microseconds BabyMonitorRtpHealth::pausedTime() const {
    if (!m_pausedAt) return std::chrono::microseconds{0};
    const auto paused = m_now() - *m_pausedAt;
    return std::clamp<std::chrono::microseconds>(paused, std::chrono::microseconds{0}, kMaxPause);
}

bool BabyMonitorRtpHealth::observe(std::int64_t bytes, std::string_view streamId) {
    if (m_closed || m_health.linkLost()) return false;
    if (streamId.empty() || streamId.size() > 4 * 256 || !isValidUtf8(streamId) || utf16Length(streamId) > 256) {
        return false;
    }
    if (bytes <= m_lastBytes || bytes > kMaxBytes) return false;
    if (m_streamId && *m_streamId != streamId) return false;
    m_streamId = std::string(streamId);
    m_lastBytes = bytes;
    // Bytes received during a pause move m_lastBytes but count as no activity, so they cannot pass
    // as fresh media after it.
    if (paused()) return true;
    ++m_ordinal;
    if (!m_health.receiveActivity(m_ordinal)) return false;
    m_awaitingMedia = false;
    return true;
}

bool BabyMonitorRtpHealth::pauseForReturnVoice(const std::shared_ptr<const void>& output) {
    // m_awaitingMedia starts true and is cleared only by growth outside a pause, so each pause
    // needs new media first and pauses cannot be chained over a silent stream.
    if (m_closed || m_health.linkLost() || paused() || m_awaitingMedia || output == nullptr) return false;
    m_pausingOutput = output;
    m_pausedAt = m_now();
    m_awaitingMedia = true;
    return true;
}

bool BabyMonitorRtpHealth::resumeAfterReturnVoice(const std::shared_ptr<const void>& output) {
    if (!paused() || output != m_pausingOutput) return false;
    // Added before m_pausedAt is reset, since pausedTime would then give zero and the watchdog's
    // clock would jump forward.
    m_pausedTotal += pausedTime();
    m_pausedAt.reset();
    m_pausingOutput.reset();
    return true;
}

bool BabyMonitorRtpHealth::linkLost() { return m_closed || m_health.linkLost(); }

void BabyMonitorRtpHealth::close() {
    m_closed = true;
    m_pausedAt.reset();
    m_pausingOutput.reset();
}

}  // namespace ulvox
