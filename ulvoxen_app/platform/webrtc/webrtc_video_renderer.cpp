/*
 * Keeps the newest decoded frame of one track: setSource() swaps the listening, each frame
 * replaces m_frame and raises changed(), and dispose() drops both.
 */
#include "ulvoxen_app/platform/webrtc/webrtc_video_renderer.h"

#include <utility>

#include "ulvox_protocol/errors.h"

namespace ulvox {

QCoro::Task<void> WebRtcVideoRenderer::initialize() {
    m_initialized = true;
    co_return;
}

QCoro::Task<void> WebRtcVideoRenderer::setSource(std::optional<LocalAudioTrack> source) {
    // The old listening and frame go first, so a null source, or a track without LocalVideoFrames
    // that throws below, leaves no stale frame.
    m_listening.reset();
    m_frame.reset();
    if (source) {
        const auto frames = std::dynamic_pointer_cast<LocalVideoFrames>(source->track.source);
        if (!frames) throw StateError(kVideoSourceUnavailable);
        m_listening = frames->listen([this](const LocalVideoFrame& frame) {
            m_frame = frame;
            Q_EMIT changed();
        });
    }
    Q_EMIT changed();
    co_return;
}

QCoro::Task<void> WebRtcVideoRenderer::dispose() {
    m_listening.reset();
    m_frame.reset();
    m_initialized = false;
    co_return;
}

}  // namespace ulvox
