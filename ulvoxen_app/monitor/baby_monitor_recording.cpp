// The listener's recording backend: authorization first, then the target.
#include "ulvoxen_app/monitor/baby_monitor_recording.h"

#include <chrono>
#include <utility>

#include "ulvox_async/async_log.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"

namespace ulvox {

// Carries out the steps that the BabyMonitorCapture in m_owner drives: authorization and the
// target's indicator first, then the recording, with the matching teardown. One token, fixed at
// construction, names the recording in both the authorization and its release. The outer class
// forwards to the capture and also ends a pending authorization wait when the capture stops.
class BabyMonitorRecording::Backend final : public BabyMonitorCaptureBackend {
public:
    static constexpr std::chrono::seconds kAuthorizationWait{20};

    Backend(BabyMonitorRecordingTarget& target, TimerFactory& timers, Authorize authorize, Release release,
            std::string token)
        : m_target(target),
          m_timers(timers),
          m_authorize(std::move(authorize)),
          m_release(std::move(release)),
          m_token(std::move(token)) {}

    const std::string& token() const { return m_token; }

    bool available() override { return m_target.available(); }

    QCoro::Task<void> showIndicator(BabyMonitorDelivery, Check current) override {
        // Set before asking, so hideIndicator releases the token even when the request is refused,
        // times out or throws.
        m_authorizationRequested = true;
        // Whichever answers first: the handshake, or a cancellation.
        SharedResult<bool> first;
        const SharedResult<bool> authorized = m_authorize(m_token, current);
        const SharedResult<bool> cancelled = m_authorizationCancel;
        const CancellationToken token = m_tasks.token();
        // An authorization error is passed on through the shared result, so the wait below ends at
        // once instead of running into the timeout.
        m_tasks.start([first, authorized, token]() -> QCoro::Task<void> {
            try {
                first.complete(co_await authorized.wait(token));
            } catch (...) {
                first.fail(std::current_exception());
            }
        });
        m_tasks.start([first, cancelled, token]() -> QCoro::Task<void> {
            first.complete(co_await cancelled.wait(token));
        });
        // A cancellation completes with false and so takes the same path as a refusal. With no
        // answer at all the wait ends after 20 seconds.
        const bool granted = co_await withTimeout(m_timers, kAuthorizationWait, first,
                                                  "Recording authorization timed out", m_tasks.token());
        // The answer may come many seconds after the request, so the caller's check is asked again
        // before anything shows.
        if (!granted || !current()) throw StateError("Recording indicator not authorized");
        // Set before the await: an indicator whose showing fails partway is still hidden later.
        m_indicatorShown = true;
        co_await m_target.showRecordingIndicator();
    }

    QCoro::Task<void> hideIndicator() override {
        // If hiding throws, the flag stays set and the token is not released yet, so a repeated
        // call starts with the hiding again. The release therefore follows only a hidden
        // indicator.
        if (m_indicatorShown) {
            co_await m_target.hideRecordingIndicator();
            m_indicatorShown = false;
        }
        if (m_authorizationRequested) {
            // Cleared first, so one request leads to at most one release, even if that release
            // throws. Such a failure is only logged and does not fail the teardown.
            m_authorizationRequested = false;
            try {
                m_release(m_token);
            } catch (...) {
                qCDebug(lcMonitor) << "recording release failed:" << describeException(std::current_exception()).c_str();
            }
        }
    }

    QCoro::Task<void> startCapture(BabyMonitorDelivery, Check current) override {
        co_await m_target.openRecording(std::move(current));
    }
    QCoro::Task<void> stopCapture() override { co_await m_target.closeRecording(); }

    void cancelAuthorization() {
        // Both stop() and refresh() can come here repeatedly, hence the guard. The result is never
        // renewed, so it stays cancelled for the life of this backend.
        if (!m_authorizationCancel.isFinished()) m_authorizationCancel.complete(false);
    }

private:
    BabyMonitorRecordingTarget& m_target;
    TimerFactory& m_timers;
    Authorize m_authorize;
    Release m_release;
    std::string m_token;
    SharedResult<bool> m_authorizationCancel;
    bool m_authorizationRequested = false;
    bool m_indicatorShown = false;
    TaskOwner m_tasks;
};

BabyMonitorRecording::BabyMonitorRecording(BabyMonitorRecordingTarget& target, TimerFactory& timers,
                                           Authorize authorize, Release release, Check wanted, Check foreground,
                                           std::function<void()> changed, std::function<std::string()> makeToken)
    : m_backend(std::make_unique<Backend>(target, timers, std::move(authorize), std::move(release),
                                          makeToken ? makeToken() : newToken())),
      m_owner(std::make_unique<BabyMonitorCapture>(*m_backend, std::move(wanted), std::move(foreground),
                                                   [] { return true; }, std::move(changed))) {}

BabyMonitorRecording::~BabyMonitorRecording() {
    // The capture's work runs on the backend: it goes first.
    m_owner.reset();
}

const std::string& BabyMonitorRecording::token() const { return m_backend->token(); }

SharedResult<bool> BabyMonitorRecording::start() { return m_owner->start(); }

SharedResult<void> BabyMonitorRecording::stop() {
    // The capture is told to stop before the wait is cancelled, so the resulting refusal reaches a
    // capture that is already ending. Without the cancellation, showIndicator could stay waiting
    // for up to 20 seconds.
    SharedResult<void> stopped = m_owner->stop();
    m_backend->cancelAuthorization();
    return stopped;
}

void BabyMonitorRecording::refresh() {
    m_owner->refresh();
    // Refreshing can itself move the capture towards its end, so the state is read afterwards and
    // a wait still pending is dropped.
    const auto state = m_owner->state();
    if (state == BabyMonitorCaptureState::stopping || state == BabyMonitorCaptureState::closed) {
        m_backend->cancelAuthorization();
    }
}

BabyMonitorCaptureState BabyMonitorRecording::state() const { return m_owner->state(); }
std::exception_ptr BabyMonitorRecording::lastError() const { return m_owner->lastError(); }
bool BabyMonitorRecording::ownsResources() const {
    return m_owner->indicatorShown() || m_owner->captureStarted();
}

}  // namespace ulvox
