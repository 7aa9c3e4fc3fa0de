// Requests, changes and answers of the monitor's video switch.
#include "ulvoxen_app/monitor/baby_monitor_video.h"

#include <utility>

#include "ulvox_async/async_log.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"

namespace ulvox {

BabyMonitorVideo::BabyMonitorVideo(BabyMonitorControl& control, BabyMonitorVideoSender* sender,
                                   std::function<bool()> foreground, std::function<void()> changed,
                                   std::function<std::string()> makeToken)
    : m_control(control),
      m_sender(sender),
      m_foreground(std::move(foreground)),
      m_changed(std::move(changed)),
      m_newToken(makeToken ? std::move(makeToken) : std::function<std::string()>(&newToken)) {
    if ((control.role() == BabyMonitorRole::monitor) != (sender != nullptr)) {
        throw ArgumentError("Only the original monitor owns a video sender");
    }
    // m_awaitingReply and m_requested both start true, so a listener's first tick asks for video
    // with this token even if request() was never called.
    m_requestToken = m_newToken();
    m_incoming = QObject::connect(&m_control, &BabyMonitorControl::signalAccepted,
                                  [this](const BabyMonitorSignal& signal) { receive(signal); });
}

BabyMonitorVideo::~BabyMonitorVideo() { QObject::disconnect(m_incoming); }

void BabyMonitorVideo::notify() {
    if (m_changed) m_changed();
}

bool BabyMonitorVideo::available() const { return !m_closed && m_control.videoNegotiated(); }

bool BabyMonitorVideo::pending() const {
    return available() && (m_changeFuture.has_value() || (!monitorSide() && m_awaitingReply));
}

bool BabyMonitorVideo::suspensionUnconfirmed() const {
    // request() empties m_confirmed, so this holds only once the monitor has answered an off
    // request with video still on, as it does when its change failed.
    return !monitorSide() && available() && !m_requested && m_confirmed == true;
}

bool BabyMonitorVideo::request(bool on) {
    if (!available() || monitorSide()) return false;
    if (on && !m_foreground()) return false;
    m_requested = on;
    // The new token makes answers to an earlier request miss in receive(), and clearing the send
    // time lets tick() send now instead of waiting out kResend.
    m_confirmed.reset();
    m_lastRequestSentAt.reset();
    m_requestToken = m_newToken();
    m_awaitingReply = true;
    tick();
    notify();
    return true;
}

void BabyMonitorVideo::tick() {
    if (m_closed || !m_control.videoNegotiated()) return;
    // A failed change leaves m_applied different from m_requested, so the monitor's next tick
    // tries it again.
    if (monitorSide()) {
        schedule();
        return;
    }
    if (!m_awaitingReply) return;
    const auto now = m_control.now();
    if (m_lastRequestSentAt && now - *m_lastRequestSentAt < kResend) return;
    // The time is kept only when video() returns true, so a refused send is tried again at the
    // next tick. Sent at 10 s, a request is repeated by the first tick at or after 15 s, with the
    // same token.
    if (m_control.video(m_requested, m_requestToken, false)) m_lastRequestSentAt = now;
}

void BabyMonitorVideo::receive(const BabyMonitorSignal& signal) {
    if (m_closed || signal.method() != BabyMonitorMethod::video) return;
    const auto& f = signal.fields();
    const bool* state = f.state ? std::get_if<bool>(&*f.state) : nullptr;
    if (state == nullptr || !f.challenge) return;
    if (!monitorSide()) {
        if (*f.challenge != m_requestToken) return;
        m_confirmed = *state;
        m_awaitingReply = false;
        notify();
        return;
    }
    m_replyToken = *f.challenge;
    m_requested = *state;
    // A repeated request for the applied state is answered at once. During a change, schedule()
    // returns and the running loop picks up the new state and token.
    if (!m_changeFuture && m_applied == m_requested) {
        reply();
    } else {
        schedule();
    }
}

void BabyMonitorVideo::schedule() {
    if (m_closed || !m_control.videoNegotiated() || m_sender == nullptr || m_changeFuture ||
        m_applied == m_requested) {
        return;
    }
    SharedResult<void> done;
    m_changeFuture = done;
    m_tasks.start(
        [this, done]() -> QCoro::Task<void> {
            try {
                co_await change();
            } catch (const OperationCancelled&) {
                done.complete();
                throw;
            }
            // Cleared before `done` completes, so a waiter that resumes finds no change running.
            m_changeFuture.reset();
            done.complete();
            notify();
        },
        "video change");
}

QCoro::Task<void> BabyMonitorVideo::change() {
    try {
        while (!m_closed && m_control.videoNegotiated() && m_applied != m_requested) {
            // m_requested can change during the wait: off, then on while off is being applied,
            // runs the loop twice and sends one answer, to the newest token.
            const bool target = m_requested;
            co_await m_sender->setSending(target);
            if (m_closed || !m_control.videoNegotiated()) co_return;
            m_applied = target;
            m_lastError = nullptr;
        }
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        if (m_closed) co_return;
        qCDebug(lcMonitor) << "video change failed:" << describeException(std::current_exception()).c_str();
        // m_applied keeps its old value, so the answer below carries the last state that was
        // applied.
        m_lastError = std::current_exception();
    }
    if (m_control.videoNegotiated()) reply();
}

void BabyMonitorVideo::reply() {
    if (!m_replyToken || m_closed || !m_control.videoNegotiated()) return;
    m_control.video(m_applied, *m_replyToken, true);
}

QCoro::Task<void> BabyMonitorVideo::close() {
    if (!m_closeFuture) {
        m_closed = true;
        QObject::disconnect(m_incoming);
        SharedResult<void> done;
        m_closeFuture = done;
        if (m_changeFuture) {
            // Copied because the finishing change resets m_changeFuture while this waits.
            const SharedResult<void> running = *m_changeFuture;
            co_await running;
        }
        done.complete();
        co_return;
    }
    const SharedResult<void> closing = *m_closeFuture;
    co_await closing;
}

}  // namespace ulvox
