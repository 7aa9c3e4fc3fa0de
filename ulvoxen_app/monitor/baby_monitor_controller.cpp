#include "ulvoxen_app/monitor/baby_monitor_controller.h"

#include <type_traits>
#include <utility>
#include <variant>

#include <QCoroTask>

#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/media/live/local_audio_peer.h"

namespace ulvox {

namespace {
constexpr const char* kMonitorResources = "Monitor requires its matching physical grant";
constexpr const char* kListenerResources = "Listener requires its receive-only resources";
constexpr const char* kCandidateQueueFull = "Local monitor candidate queue full";
constexpr const char* kMediaQueueFull = "Local media operation queue full";
constexpr const char* kUnexpectedInput = "Unexpected monitor input";
constexpr const char* kDuplicateOffer = "Duplicate local monitor offer";
constexpr const char* kOfferUnavailable = "Local monitor offer unavailable";
constexpr const char* kAnotherOwner = "Another monitor resource owner";

template <typename T>
QCoro::Task<void> awaitShared(SharedResult<T> result) {
    co_await result;
}
}  // namespace

std::shared_ptr<transport::FeatureSubscription> TransportBabyMonitorSessionPort::listen(OnSignal onSignal,
                                                                                       std::function<void()> onDone) {
    if (!m_port.signals.listen) {
        if (onDone) onDone();
        return nullptr;
    }
    return m_port.signals.listen(std::move(onSignal), std::move(onDone));
}

bool TransportBabyMonitorSessionPort::allowed() { return m_port.allowed && m_port.allowed(); }

bool TransportBabyMonitorSessionPort::directOutputAvailable() {
    return m_port.directOutputAvailable && m_port.directOutputAvailable();
}

QCoro::Task<void> BabyMonitorControllerHooks::closeRecordingCapture() { co_return; }

void BabyMonitorControllerHooks::receivedTrack(const LocalAudioTrack&, Check) {}

BabyMonitorController::BabyMonitorController(BabyMonitorControl& control, BabyMonitorSessionPort& port,
                                             BabyMonitorControllerHooks& hooks, Resources resources)
    : m_control(control),
      m_port(port),
      m_hooks(hooks),
      m_capture(resources.capture),
      m_invitation(std::move(resources.invitation)),
      m_peer(resources.peer),
      m_listening(resources.listening) {
    if (control.role() == BabyMonitorRole::monitor) {
        if (!m_capture || !m_invitation || m_peer || m_invitation->qr().id() != control.session()) {
            throw ArgumentError(kMonitorResources);
        }
    } else if (m_capture || m_invitation || !m_peer || m_peer->role() != LocalAudioRole::listener || !m_listening) {
        throw ArgumentError(kListenerResources);
    }
}

BabyMonitorController::~BabyMonitorController() {
    for (const auto& connection : m_connections) QObject::disconnect(connection);
    m_portSubscription.reset();
}

void BabyMonitorController::onInit() {
    if (m_initialized || m_stopping) return;
    m_initialized = true;
    m_connections.push_back(connect(&m_control, &BabyMonitorControl::changed, this, [this] {
        update();
        if (m_control.stage() == BabyMonitorStage::closed) stopInBackground();
    }));
    m_connections.push_back(connect(&m_control, &BabyMonitorControl::signalAccepted, this,
                                    [this](const BabyMonitorSignal& signal) { receiveMedia(signal); }));
    if (m_peer) {
        m_connections.push_back(connect(m_peer, &LocalAudioPeer::published, this,
                                        [this](const LocalAudioEvent& event) { localAudioEvent(event); }));
    }
    m_portSubscription = m_port.listen([this](const BabyMonitorSignal& signal) { receivePortSignal(signal); },
                                       [this] {
                                           if (current()) stopInBackground(BabyMonitorEnd::unavailable);
                                       });
    portChanged();
}

QCoro::Task<void> BabyMonitorController::onClose() {
    try {
        co_await stop();
    } catch (...) {
        // Stored in failure by the release; the close goes on.
    }
    closeLifecycle();
}

bool BabyMonitorController::current() const {
    if (!m_initialized || m_stopping || isClosed() || !m_port.allowed() || !m_control.current()) return false;
    if (isMonitor()) {
        if (m_grant) return m_grant->current();
        return !m_invitationRetired && m_invitation && m_invitation->available();
    }
    return true;
}

void BabyMonitorController::portChanged() {
    if (!m_initialized || m_stopping) return;
    const bool allowed = m_port.allowed();
    (void)m_port.directOutputAvailable();
    if (allowed && (!m_grant || m_grant->current())) {
        refresh();
    } else {
        stopInBackground(BabyMonitorEnd::revoked);
    }
}

void BabyMonitorController::receivePortSignal(const BabyMonitorSignal& signal) {
    if (!current()) return;
    if (isMonitor() && !m_grant && signal.method() == BabyMonitorMethod::join) {
        m_grant = m_invitation->consume(m_control.peer(), signal.session());
        // A join the invitation does not admit never reaches the control.
        if (!m_grant) return;
    }
    if (current()) m_control.receive(m_control.peer(), signal);
}

void BabyMonitorController::refresh() {
    if (m_stopping) return;
    if (awaitingNoiseCalibration() && !foreground()) {
        stopInBackground();
        return;
    }
    m_control.refresh();
    if (!current()) {
        stopInBackground(m_control.end().value_or(BabyMonitorEnd::revoked));
        return;
    }
    if (m_capture) {
        try {
            m_capture->refresh();
        } catch (...) {
            fail(std::current_exception());
        }
    }
}

void BabyMonitorController::tick() {
    refresh();
    if (!current()) return;
    if (m_peer && m_control.stage() == BabyMonitorStage::active) {
        (void)observeOriginalAudio();
        if (m_peer->hasVideo() && !m_videoEnded) {
            if (!m_videoProgressStart) m_videoProgressStart = m_control.now();
            if (!m_videoObservation) {
                auto reading = m_tasks.run([this] { return readVideoFrames(); }, "monitor video frames");
                if (!reading.isFinished()) m_videoObservation = reading;
            }
        }
    }
    m_control.tick();
    refresh();
}

QCoro::Task<void> BabyMonitorController::readVideoFrames() {
    std::optional<ReceivedVideoFrames> result;
    try {
        result = co_await m_peer->receivedVideoFrames();
    } catch (...) {
        // The next tick reads again.
    }
    m_videoObservation.reset();
    if (!current() || !result || m_videoEnded) co_return;
    if (!m_videoTrackId || *m_videoTrackId == result->id) {
        if (result->frames > m_videoFrames) {
            if (!m_lastVideoProgress && m_videoProgressStart) {
                qCInfo(lcMonitor) << "received video progressing:" << result->frames << "frames,"
                                  << std::chrono::duration_cast<std::chrono::milliseconds>(m_control.now() -
                                                                                          *m_videoProgressStart)
                                         .count()
                                  << "ms after its wait began";
            }
            m_videoTrackId = result->id;
            m_videoFrames = result->frames;
            m_lastVideoProgress = m_control.now();
        }
    } else {
        // Frames of another track: the video this session watched is gone.
        qCInfo(lcMonitor) << "received video ended: frames of track" << result->id.c_str() << "after track"
                          << m_videoTrackId->c_str();
        m_videoEnded = true;
        m_lastVideoProgress.reset();
    }
    update();
}

SharedResult<void> BabyMonitorController::observeOriginalAudio() {
    if (!m_peer || !current() || m_control.stage() != BabyMonitorStage::active) return SharedResult<void>::completed();
    if (m_audioObservation) return *m_audioObservation;
    auto reading = m_tasks.run([this] { return readAudioBytes(); }, "monitor audio bytes");
    if (!reading.isFinished()) m_audioObservation = reading;
    return reading;
}

QCoro::Task<void> BabyMonitorController::readAudioBytes() {
    try {
        const auto result = co_await m_peer->receivedAudioBytes();
        m_audioObservation.reset();
        if (current() && result) m_control.observeRtp(result->bytes, result->id);
    } catch (...) {
        m_audioObservation.reset();
        if (current()) fail(std::current_exception());
    }
}

SharedResult<void> BabyMonitorController::requestListeningLocally() {
    if (m_requestTask) return *m_requestTask;
    if (!current() || isMonitor() || !foreground() || m_listeningPresented) return SharedResult<void>::completed();
    auto requesting = m_tasks.run([this] { return requestListening(); }, "monitor listening request");
    if (!requesting.isFinished()) m_requestTask = requesting;
    return requesting;
}

bool BabyMonitorController::canRequestListening() const {
    return current() && !isMonitor() && m_control.stage() == BabyMonitorStage::waiting && !m_listeningPresented &&
           !m_requestTask;
}

QCoro::Task<void> BabyMonitorController::requestListening() {
    m_listeningPresented = true;
    try {
        co_await m_listening->presentListening([this] { return current() && foreground(); });
        if (current() && foreground()) {
            if (!m_control.requestLocally()) stopInBackground();
        } else {
            stopInBackground();
        }
    } catch (...) {
        fail(std::current_exception());
    }
    m_requestTask.reset();
}

SharedResult<bool> BabyMonitorController::startMonitoringLocally() {
    if (m_startTask) return *m_startTask;
    if (!current() || !m_control.canStart() || !m_grant || !m_grant->activate() || !m_control.startLocally()) {
        return SharedResult<bool>::completed(false);
    }
    auto starting = m_tasks.run([this] { return startMonitoring(); }, "monitor start");
    if (!starting.isFinished()) m_startTask = starting;
    return starting;
}

QCoro::Task<bool> BabyMonitorController::startMonitoring() {
    bool result = false;
    try {
        const bool started = co_await m_capture->start();
        if (!started || !current()) {
            if (!m_failure) m_failure = m_capture->lastError();
            stopInBackground();
        } else if (m_control.delivery() == BabyMonitorDelivery::noiseAlerts) {
            // Active once the noise detector is calibrated and confirmed.
            update();
            result = current();
        } else if (!m_control.confirmedLocalCapture()) {
            stopInBackground();
        } else {
            auto offer = std::exchange(m_pendingOffer, std::nullopt);
            if (offer && !m_control.offer(*offer)) throw StateError(kOfferUnavailable);
            for (const auto& candidate : std::exchange(m_localCandidates, {})) {
                if (!current()) break;
                sendLocalCandidate(candidate);
            }
            update();
            result = current();
        }
    } catch (...) {
        fail(std::current_exception());
        result = false;
    }
    m_startTask.reset();
    co_return result;
}

void BabyMonitorController::sendLocalCandidate(const LocalAudioCandidate& candidate) {
    // Audio lines only in live audio; a video line only when video was
    // negotiated. The others are dropped.
    if (!m_control.liveAudio()) return;
    if (candidate.mediaLineIndex != 0 && !m_control.videoNegotiated()) return;
    m_control.candidate(candidate.candidate, candidate.mid, candidate.mediaLineIndex);
}

bool BabyMonitorController::awaitingNoiseCalibration() const {
    return current() && isMonitor() && m_control.stage() == BabyMonitorStage::starting &&
           m_control.delivery() == BabyMonitorDelivery::noiseAlerts && m_capture &&
           m_capture->state() == BabyMonitorCaptureState::active;
}

bool BabyMonitorController::confirmNoiseCalibration() {
    if (!awaitingNoiseCalibration() || !foreground() || !m_hooks.noiseCalibrated()) return false;
    return m_control.confirmedLocalCapture();
}

void BabyMonitorController::localNoise(bool noisy) {
    if (current() && noisy) m_control.noise();
}

void BabyMonitorController::receiveMedia(const BabyMonitorSignal& signal) {
    if (!current()) return;
    switch (signal.method()) {
    case BabyMonitorMethod::noise:
        try {
            m_hooks.receivedNoise();
        } catch (...) {
            fail(std::current_exception());
        }
        return;
    case BabyMonitorMethod::offer:
    case BabyMonitorMethod::answer:
    case BabyMonitorMethod::candidate: {
        if (m_pendingMediaOperations >= kMaxMediaOperations) {
            fail(kMediaQueueFull);
            return;
        }
        ++m_pendingMediaOperations;
        const SharedResult<void> before = m_mediaChain;
        m_mediaChain = m_tasks.run(
            [this, before, signal]() -> QCoro::Task<void> {
                try {
                    co_await before;
                } catch (...) {
                    // That operation's own failure ended the session already.
                }
                try {
                    if (current()) co_await runMediaOperation(signal);
                } catch (...) {
                    if (current()) fail(std::current_exception());
                }
                --m_pendingMediaOperations;
            },
            "monitor media operation");
        return;
    }
    default:
        // Video and recording signals belong to their own negotiations.
        return;
    }
}

QCoro::Task<void> BabyMonitorController::runMediaOperation(BabyMonitorSignal signal) {
    const auto& fields = signal.fields();
    const std::string text = fields.text.value_or(std::string());
    switch (signal.method()) {
    case BabyMonitorMethod::offer:
        if (m_peer) {
            const std::string answer = co_await m_peer->acceptMonitorOffer(text);
            if (current()) m_control.answer(answer);
        }
        break;
    case BabyMonitorMethod::answer:
        if (m_monitorPeer) co_await m_monitorPeer->acceptListenerAnswer(text);
        break;
    case BabyMonitorMethod::candidate:
        if (LocalAudioPeer* peer = m_peer ? m_peer : m_monitorPeer) {
            co_await peer->addCandidate(text, fields.mid, static_cast<int>(fields.mediaLine));
        }
        break;
    default:
        break;
    }
}

void BabyMonitorController::localAudioEvent(const LocalAudioEvent& event) {
    if (!current()) return;
    std::visit(
        [this](const auto& value) {
            using Event = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Event, LocalAudioCandidate>) {
                if (isMonitor() && m_control.stage() == BabyMonitorStage::starting) {
                    if (m_localCandidates.size() >= kMaxLocalCandidates) {
                        fail(kCandidateQueueFull);
                    } else {
                        m_localCandidates.push_back(value);
                    }
                } else {
                    sendLocalCandidate(value);
                }
            } else if constexpr (std::is_same_v<Event, LocalAudioTrack>) {
                if (isMonitor()) {
                    fail(kUnexpectedInput);
                    return;
                }
                try {
                    m_hooks.receivedTrack(value, [this] { return current(); });
                } catch (...) {
                    fail(std::current_exception());
                }
            } else if constexpr (std::is_same_v<Event, LocalAudioFailure>) {
                fail(value.error ? value.error : std::make_exception_ptr(StateError(value.message())));
            } else if constexpr (std::is_same_v<Event, LocalVideoEnded>) {
                m_videoEnded = true;
                m_lastVideoProgress.reset();
                update();
            }
        },
        event);
}

void BabyMonitorController::localOffer(const std::string& description) {
    if (!current() || !isMonitor()) return;
    if (m_control.stage() == BabyMonitorStage::starting) {
        if (m_pendingOffer) {
            fail(kDuplicateOffer);
        } else {
            m_pendingOffer = description;
        }
    } else if (!m_control.offer(description)) {
        fail(kOfferUnavailable);
    }
}

void BabyMonitorController::bindMonitorPeer(LocalAudioPeer& peer) {
    if (!current() || !isMonitor() || peer.role() != LocalAudioRole::monitor ||
        (m_monitorPeer && m_monitorPeer != &peer)) {
        throw StateError(kAnotherOwner);
    }
    m_monitorPeer = &peer;
}

bool BabyMonitorController::videoFresh() const {
    return !m_videoEnded && m_lastVideoProgress && m_control.now() - *m_lastVideoProgress < kVideoStaleAfter;
}

bool BabyMonitorController::videoStale() const {
    if (m_videoEnded) return true;
    if (!m_videoProgressStart) return false;
    const auto since = m_lastVideoProgress ? *m_lastVideoProgress : *m_videoProgressStart;
    return m_control.now() - since >= kVideoStaleAfter;
}

void BabyMonitorController::restartVideoProgress() {
    m_lastVideoProgress.reset();
    m_videoProgressStart = m_control.now();
    update();
}

SharedResult<void> BabyMonitorController::stop(BabyMonitorEnd end) {
    if (m_released) return SharedResult<void>::completed();
    m_stopping = true;
    m_invitationRetired = true;
    m_control.stop(end);
    m_pendingOffer.reset();
    m_localCandidates.clear();
    if (!m_stopTask) m_stopTask = m_tasks.run([this] { return release(); }, "monitor session release");
    return *m_stopTask;
}

QCoro::Task<void> BabyMonitorController::release() {
    // The session retired at once above; its resources go in a later turn,
    // never inside the emission that ended it.
    co_await yieldToEventLoop();
    std::exception_ptr first;
    auto step = [&first](auto&& make) -> QCoro::Task<void> {
        try {
            co_await make();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    };
    // Each step runs even when one before it failed: nothing stays held.
    co_await step([this] { return m_hooks.closeRecordingCapture(); });
    if (m_capture) co_await step([this] { return awaitShared(m_capture->stop()); });
    if (m_listening) co_await step([this] { return m_listening->closeVideoOutput(); });
    if (m_peer) co_await step([this] { return awaitShared(m_peer->close()); });
    if (m_requestTask) co_await step([this] { return awaitShared(*m_requestTask); });
    if (m_listening && m_listeningPresented) {
        co_await step([this] { return m_listening->releaseListening(); });
        m_listeningPresented = false;
    }
    m_portSubscription.reset();
    for (const auto& connection : std::exchange(m_connections, {})) QObject::disconnect(connection);
    co_await step([this] { return m_control.dispose(); });
    m_released = true;
    update();
    if (first) std::rethrow_exception(first);
}

void BabyMonitorController::stopInBackground(BabyMonitorEnd end) {
    if (m_released) return;
    auto stopping = stop(end);
    m_tasks.start(
        [this, stopping]() -> QCoro::Task<void> {
            try {
                co_await stopping;
            } catch (...) {
                m_failure = std::current_exception();
                update();
            }
        },
        "monitor background stop");
}

void BabyMonitorController::recordFailure(std::exception_ptr error) {
    if (!error) return;
    m_failure = std::move(error);
    update();
}

void BabyMonitorController::fail(std::exception_ptr error) {
    m_failure = std::move(error);
    update();
    stopInBackground(BabyMonitorEnd::unavailable);
}

void BabyMonitorController::fail(const std::string& stateError) { fail(std::make_exception_ptr(StateError(stateError))); }

}  // namespace ulvox
