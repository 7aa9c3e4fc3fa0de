// The video renderer of the desktop: it listens to the decoded RGBA frames
// the WebRTC adapter hands out for a received track and keeps the latest for
// the screen's video item, which repaints on changed().
#pragma once

#include <memory>
#include <optional>

#include <QCoroTask>

#include "ulvoxen_app/media/live/local_monitor_video_output.h"
#include "ulvoxen_app/media/live/local_video_frames.h"

namespace ulvox {

inline constexpr const char* kVideoSourceUnavailable = "Video source unavailable";

class WebRtcVideoRenderer final : public LocalVideoRenderer {
    Q_OBJECT
public:
    QCoro::Task<void> initialize() override;
    bool hasTexture() const override { return m_initialized; }
    // StateError "Video source unavailable" for a track without decoded frames.
    QCoro::Task<void> setSource(std::optional<LocalAudioTrack> source) override;
    QCoro::Task<void> dispose() override;
    bool renderingVideo() const override { return m_frame.has_value(); }
    int videoWidth() const override { return m_frame ? m_frame->width : 0; }
    int videoHeight() const override { return m_frame ? m_frame->height : 0; }
    int rotation() const override { return 0; }

    // The last frame received since the source was set.
    const std::optional<LocalVideoFrame>& latestFrame() const { return m_frame; }

private:
    bool m_initialized = false;
    std::shared_ptr<void> m_listening;
    std::optional<LocalVideoFrame> m_frame;
};

}  // namespace ulvox
