// Sending and accepting the return-voice and calming-sound signals.
#include "ulvoxen_app/monitor/baby_monitor_output_signals.h"

#include <utility>

namespace ulvox {
namespace {

using Out = BabyMonitorMethod;

// Requests, acknowledgements and stops, the signals that must rise above the last accepted change
// of their purpose. Offers, answers and candidates are left out, so receive() orders them through
// the replay window alone.
bool changesOutput(Out method) {
    return method == Out::returnVoiceRequest || method == Out::returnVoiceAck || method == Out::returnVoiceStop ||
           method == Out::soundRequest || method == Out::soundAck || method == Out::soundStop;
}

}  // namespace

// The window is built from m_peer and m_session because the parameters have already been moved
// from; this relies on m_window being declared last. Its callback holds this, so the object must
// stay at one address.
BabyMonitorOutputSignals::BabyMonitorOutputSignals(std::int64_t capabilities, std::function<bool()> isCurrent,
                                                   std::string peer,
                                                   std::function<std::optional<std::int64_t>()> remoteCapabilities,
                                                   BabyMonitorRole role, std::string session)
    : m_capabilities(capabilities),
      m_isCurrent(std::move(isCurrent)),
      m_peer(std::move(peer)),
      m_remoteCapabilities(std::move(remoteCapabilities)),
      m_role(role),
      m_session(std::move(session)),
      m_window([this] { return current(); }, m_peer, m_session) {}

// One false answer from m_isCurrent retires the set for good, even if the callback would answer
// true again later.
bool BabyMonitorOutputSignals::current() {
    if (m_retired) return false;
    if (!m_isCurrent()) retire();
    return !m_retired;
}

void BabyMonitorOutputSignals::retire() {
    m_retired = true;
    m_lastOutputSequence.clear();
}

bool BabyMonitorOutputSignals::supports(int purpose) {
    // An unknown purpose is turned away before current() runs, so it cannot retire the set.
    if ((purpose != 64 && purpose != 128) || !current()) return false;
    const auto bit = static_cast<std::uint32_t>(purpose);
    return babyMonitorSupports(m_capabilities, bit) && babyMonitorSupports(m_remoteCapabilities(), bit);
}

// next() asks this with the own role, receive() with the opposite one. Methods outside the two
// outputs fall to default and are refused in both directions.
bool BabyMonitorOutputSignals::allowedSender(BabyMonitorMethod method, BabyMonitorRole role) {
    switch (method) {
        case Out::returnVoiceRequest:
        case Out::returnVoiceOffer:
        case Out::soundRequest:
            return role == BabyMonitorRole::listener;
        case Out::returnVoiceAck:
        case Out::returnVoiceAnswer:
        case Out::soundAck:
            return role == BabyMonitorRole::monitor;
        case Out::returnVoiceCandidate:
        case Out::returnVoiceStop:
        case Out::soundStop:
            return true;
        default:
            return false;
    }
}

std::optional<BabyMonitorSignal> BabyMonitorOutputSignals::next(BabyMonitorMethod method, const std::string& activity,
                                                                std::optional<std::string> mid,
                                                                std::optional<BabyMonitorState> state,
                                                                std::optional<std::string> text) {
    if (!supports(babyMonitorOutputPurpose(method)) || !allowedSender(method, m_role)) return std::nullopt;
    // A used-up sequence space ends the set instead of wrapping, since repeated numbers would
    // collide with the peer's replay check.
    if (m_nextSequence > BabyMonitorSignal::kMaxSequence) {
        retire();
        return std::nullopt;
    }
    BabyMonitorSignalFields fields;
    fields.activity = activity;
    fields.mid = std::move(mid);
    fields.state = std::move(state);
    fields.text = std::move(text);
    BabyMonitorSignal signal(method, m_nextSequence, m_session, std::move(fields));
    // Counted up only after the signal was built, so a constructor that throws leaves the number
    // for the next call.
    ++m_nextSequence;
    return signal;
}

bool BabyMonitorOutputSignals::receive(const std::string& peer, const BabyMonitorSignal& signal) {
    const BabyMonitorMethod method = signal.method();
    const int purpose = babyMonitorOutputPurpose(method);
    if (!supports(purpose)) return false;
    const BabyMonitorRole other =
        m_role == BabyMonitorRole::monitor ? BabyMonitorRole::listener : BabyMonitorRole::monitor;
    if (!allowedSender(method, other)) return false;
    if (!m_window.receive(peer, signal)) return false;
    if (!changesOutput(method)) return true;
    const auto found = m_lastOutputSequence.find(purpose);
    // Starting from -1 lets sequence 0 through. After an accepted soundStop 7, a late soundAck 6
    // fails because 6 <= 7, while a returnVoiceAck 6 is compared with the highest change of its
    // own purpose.
    const std::int64_t highest = found == m_lastOutputSequence.end() ? -1 : found->second;
    if (signal.sequence() <= highest) return false;
    m_lastOutputSequence[purpose] = signal.sequence();
    return true;
}

}  // namespace ulvox
