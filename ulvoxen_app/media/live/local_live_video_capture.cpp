#include "ulvoxen_app/media/live/local_live_video_capture.h"

#include <algorithm>

#include <QLoggingCategory>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/media/live/local_audio_peer.h"

namespace ulvox {

namespace {

Q_LOGGING_CATEGORY(lcLiveVideoCapture, "ulvox.media.live.capture")

constexpr const char* kCaptureRetired = "Live video capture retired";

}  // namespace

LocalLiveVideoCapture::LocalLiveVideoCapture(std::function<bool()> current, std::shared_ptr<LocalAudioSdk> sdk,
                                             TimerFactory& timers)
    : m_current(std::move(current)), m_sdk(std::move(sdk)), m_timers(timers) {}

LocalLiveVideoCapture::~LocalLiveVideoCapture() { m_lifetime.reset(); }

bool LocalLiveVideoCapture::live() {
    if (!m_retired && !m_current()) m_retired = true;
    return !m_retired;
}

LocalAudioPeer& LocalLiveVideoCapture::reserveViewer(std::function<bool()> viewerCurrent) {
    if (!live() || !viewerCurrent()) throw StateError("Live video viewer retired");
    if (m_viewers.size() >= kLiveVideoViewerLimit) throw StateError("Live video viewer capacity reached");
    std::weak_ptr<char> lifetime = m_lifetime;
    auto opener = [this, lifetime]() {
        if (lifetime.expired()) {
            return SharedResult<std::shared_ptr<NativeMediaStream>>::failed(StateError(kCaptureRetired));
        }
        return open();
    };
    auto current = [this, lifetime, viewerCurrent = std::move(viewerCurrent)]() {
        return !lifetime.expired() && live() && viewerCurrent();
    };
    m_viewers.push_back(LocalAudioPeer::liveVideoSender(std::move(opener), std::move(current), m_sdk, m_timers));
    return *m_viewers.back();
}

SharedResult<std::shared_ptr<NativeMediaStream>> LocalLiveVideoCapture::open() {
    if (!live()) return SharedResult<std::shared_ptr<NativeMediaStream>>::failed(StateError(kCaptureRetired));
    if (!m_acquisition) m_acquisition = SharedResult<std::shared_ptr<NativeMediaStream>>::fromTask(acquire());
    return *m_acquisition;
}

QCoro::Task<std::shared_ptr<NativeMediaStream>> LocalLiveVideoCapture::acquire() {
    auto stream = co_await m_sdk->capture(localCaptureConstraints(true));
    m_sharedStream = stream;
    if (!live()) throw StateError(kCaptureRetired);
    co_return stream;
}

SharedResult<void> LocalLiveVideoCapture::closeViewer(LocalAudioPeer& viewer) {
    const auto held = std::find_if(m_viewers.begin(), m_viewers.end(),
                                   [&](const std::unique_ptr<LocalAudioPeer>& peer) { return peer.get() == &viewer; });
    if (held == m_viewers.end()) return SharedResult<void>::completed();
    return m_tasks.run([this, viewer = held->get()]() { return closeHeldViewer(viewer); }, "live video viewer close");
}

QCoro::Task<void> LocalLiveVideoCapture::closeHeldViewer(LocalAudioPeer* viewer) {
    auto closing = viewer->close();
    co_await closing;
    const auto held = std::find_if(m_viewers.begin(), m_viewers.end(),
                                   [&](const std::unique_ptr<LocalAudioPeer>& peer) { return peer.get() == viewer; });
    if (held == m_viewers.end()) co_return;
    // The peer's own close task may still be finishing on this turn of the
    // loop: destroy it on a later one.
    std::unique_ptr<LocalAudioPeer> peer = std::move(*held);
    m_viewers.erase(held);
    peer.release()->deleteLater();
}

SharedResult<void> LocalLiveVideoCapture::close() {
    m_retired = true;
    if (m_closeInProgress) return *m_closeInProgress;
    SharedResult<void> closing;
    m_closeInProgress = closing;
    m_tasks.start(
        [this, closing]() -> QCoro::Task<void> {
            std::exception_ptr failure;
            try {
                co_await release();
            } catch (...) {
                failure = std::current_exception();
            }
            if (m_closeInProgress && m_closeInProgress->sameAs(closing)) m_closeInProgress.reset();
            if (failure) {
                closing.fail(failure);
            } else {
                closing.complete();
            }
        },
        "live video capture close");
    return closing;
}

QCoro::Task<void> LocalLiveVideoCapture::release() {
    // Each close may end at once and leave the set: walk a copy.
    std::vector<LocalAudioPeer*> held;
    for (const auto& viewer : m_viewers) held.push_back(viewer.get());
    std::vector<SharedResult<void>> closes;
    closes.reserve(held.size());
    for (auto* viewer : held) closes.push_back(closeViewer(*viewer));
    std::exception_ptr failure;
    for (auto& closing : closes) {
        try {
            co_await closing;
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (m_sharedStream) {
        auto stream = m_sharedStream;
        auto tracks = stream->audioTracks();
        const auto video = stream->videoTracks();
        tracks.insert(tracks.end(), video.begin(), video.end());
        for (const auto& track : tracks) {
            try {
                stream->stopTrack(track.id);
            } catch (const std::exception& error) {
                qCWarning(lcLiveVideoCapture, "stopping a shared capture track failed: %s", error.what());
            }
        }
        co_await stream->dispose();
        m_sharedStream.reset();
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace ulvox
