// The local capture's begin and release sequences.
#include "ulvoxen_app/monitor/baby_monitor_capture.h"

#include <utility>

#include "ulvox_async/async_log.h"

namespace ulvox {

BabyMonitorCapture::BabyMonitorCapture(BabyMonitorCaptureBackend& backend, Check wanted, Check foreground,
                                       Check liveRoute, std::function<void()> onChanged)
    : m_backend(backend),
      m_wanted(std::move(wanted)),
      m_foreground(std::move(foreground)),
      m_liveRoute(std::move(liveRoute)),
      m_onChanged(std::move(onChanged)) {}

BabyMonitorCapture::~BabyMonitorCapture() = default;

void BabyMonitorCapture::changed() {
    if (m_onChanged) m_onChanged();
}

bool BabyMonitorCapture::canStart() {
    return m_state == BabyMonitorCaptureState::idle && !m_stopRequested && m_backend.available() && m_wanted() &&
           m_foreground();
}

// A step may go on only for the generation it was started with, so a stop(), which raises
// m_generation, turns the pending checks false. The foreground matters only while starting: an
// active capture may go on in the background, but a live one still needs its route.
bool BabyMonitorCapture::currentFor(std::uint64_t generation) {
    if (generation != m_generation || m_stopRequested || !m_wanted()) return false;
    if (m_delivery == BabyMonitorDelivery::liveAudio && !m_liveRoute()) return false;
    if (m_state == BabyMonitorCaptureState::starting && !m_foreground()) return false;
    return true;
}

SharedResult<bool> BabyMonitorCapture::start() {
    if (!canStart()) return SharedResult<bool>::completed(false);
    const std::uint64_t generation = ++m_generation;
    // Chosen once for the whole capture. If the live route is lost later, currentFor() turns false
    // and refresh() stops the capture instead of falling back to noise alerts.
    m_delivery = m_liveRoute() ? BabyMonitorDelivery::liveAudio : BabyMonitorDelivery::noiseAlerts;
    m_state = BabyMonitorCaptureState::starting;
    changed();
    SharedResult<bool> begun = m_tasks.run([this, generation] { return begin(generation); }, "capture begin");
    // Kept only while begin() is still running, because begin() clears the field itself; a
    // finished result stored here would stay behind.
    if (!begun.isFinished()) m_startFuture = begun;
    return m_tasks.run(
        [this, begun]() -> QCoro::Task<bool> {
            const bool active = co_await begun;
            if (!active) {
                // A failed or overtaken begin is undone before the caller gets false. If a stop()
                // is already running, this joins it.
                SharedResult<void> stopped = stop();
                try {
                    co_await stopped;
                } catch (...) {
                    qCWarning(lcMonitor) << "capture release failed:"
                                         << describeException(std::current_exception()).c_str();
                }
            }
            co_return active;
        },
        "capture start");
}

QCoro::Task<bool> BabyMonitorCapture::begin(std::uint64_t generation) {
    const auto check = [this, generation] { return currentFor(generation); };
    bool result = false;
    try {
        if (check()) {
            // This flag and m_captureStarted are set before the call they stand for, so a step
            // that throws halfway is still undone by release().
            m_indicatorShown = true;
            co_await m_backend.showIndicator(*m_delivery, check);
            if (check()) {
                m_captureStarted = true;
                co_await m_backend.startCapture(*m_delivery, check);
                if (check()) {
                    m_state = BabyMonitorCaptureState::active;
                    changed();
                    // The callback in changed() may have stopped the capture, so the answer is
                    // tested once more.
                    result = check();
                }
            }
        }
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        m_lastError = std::current_exception();
        result = false;
    }
    // After a stop() the generation differs and the field stays, since release() may still have to
    // await it.
    if (m_startFuture && generation == m_generation) m_startFuture.reset();
    co_return result;
}

SharedResult<void> BabyMonitorCapture::stop() {
    if (m_state == BabyMonitorCaptureState::closed) return SharedResult<void>::completed();
    if (m_stopFuture) return *m_stopFuture;
    m_stopRequested = true;
    ++m_generation;
    m_state = BabyMonitorCaptureState::stopping;
    changed();
    SharedResult<void> stopping = m_tasks.run([this] { return release(); }, "capture release");
    // release() clears m_stopFuture at its end, so a result that finished at once must not be
    // stored, or a later stop() would return it instead of trying again.
    if (!stopping.isFinished()) m_stopFuture = stopping;
    return stopping;
}

QCoro::Task<void> BabyMonitorCapture::release() {
    std::exception_ptr failure;
    try {
        // Waiting for begin() first keeps it from acquiring anything after the flags below were
        // read.
        if (m_startFuture) {
            const SharedResult<bool> running = *m_startFuture;
            try {
                co_await running;
            } catch (const OperationCancelled&) {
                throw;
            } catch (...) {
                qCDebug(lcMonitor) << "capture start failed before its release";
            }
        }
        if (m_captureStarted) {
            co_await m_backend.stopCapture();
            // Cleared only on success. If stopCapture() throws, the indicator is not hidden and
            // both flags tell the next stop() what is left to release.
            m_captureStarted = false;
        }
        if (m_indicatorShown) {
            co_await m_backend.hideIndicator();
            m_indicatorShown = false;
        }
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        m_lastError = failure;
    } else {
        m_state = BabyMonitorCaptureState::closed;
    }
    m_stopFuture.reset();
    changed();
    if (failure) std::rethrow_exception(failure);
}

void BabyMonitorCapture::refresh() {
    if (m_state == BabyMonitorCaptureState::idle || m_state == BabyMonitorCaptureState::closed) return;
    if (!m_wanted() || (m_state == BabyMonitorCaptureState::starting && !m_foreground()) ||
        (m_delivery == BabyMonitorDelivery::liveAudio && !m_liveRoute())) {
        stop();
    }
}

}  // namespace ulvox
