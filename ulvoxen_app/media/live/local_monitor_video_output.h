// LocalMonitorVideoOutput: one received video track on screen through a
// video renderer (the baby monitor's listener, a watched live video). It
// takes only a video track that is alone in its one stream, shows or hides
// it on demand, tells whether a picture is really on screen, and runs every
// renderer step one at a time, so attach, reveal, hide and close never
// overlap.
//
// The renderer's initialisation succeeds or fails for good: after a failure
// every reveal fails with it, and close disposes whatever the renderer holds
// and succeeds, so a screen that closes its output is never held open.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QCoroTask>

#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/media/live/local_audio_events.h"

namespace ulvox {

inline constexpr const char* kSelectedVideoDisplayUnavailable = "Selected video display unavailable";
inline constexpr const char* kSelectedVideoSourceChanged = "Selected video source changed";
inline constexpr const char* kVideoDisplayRetired = "Video display retired";

// The platform's video renderer: decoded frames of one track into the
// screen's video item.
class LocalVideoRenderer : public QObject {
    Q_OBJECT
public:
    ~LocalVideoRenderer() override;

    virtual QCoro::Task<void> initialize() = 0;
    // The renderer holds a texture (or sink) that must be disposed.
    virtual bool hasTexture() const = 0;
    // The track to render, or none to stop rendering.
    virtual QCoro::Task<void> setSource(std::optional<LocalAudioTrack> source) = 0;
    virtual QCoro::Task<void> dispose() = 0;
    // Frames of the source are being rendered.
    virtual bool renderingVideo() const = 0;
    virtual int videoWidth() const = 0;
    virtual int videoHeight() const = 0;
    // 0, 90, 180 or 270 degrees.
    virtual int rotation() const = 0;

Q_SIGNALS:
    void changed();
};

class LocalMonitorVideoOutput final : public QObject {
    Q_OBJECT
public:
    using Check = std::function<bool()>;

    explicit LocalMonitorVideoOutput(std::unique_ptr<LocalVideoRenderer> renderer);
    ~LocalMonitorVideoOutput() override;

    // StateError "Selected video display unavailable" when retired, the
    // check fails, or the track is not video or not in exactly one stream;
    // "Selected video source changed" when its stream holds other tracks or
    // a stream is attached already.
    SharedResult<void> attach(const LocalAudioTrack& track, Check check, bool show = true);
    // StateError "Video display retired" after close, without a stream or
    // with a failing check; the renderer's initialisation failure.
    SharedResult<void> reveal();
    SharedResult<void> hide();
    SharedResult<void> close();

    bool visible() const;
    bool hasImage() const;
    bool closed() const { return m_closed; }
    bool retired() const { return m_retired; }
    LocalVideoRenderer& renderer() const { return *m_renderer; }

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<void> revealStep();
    QCoro::Task<void> hideStep();
    QCoro::Task<void> closeStep();
    bool checkHolds() const { return m_check && m_check(); }
    void notify();

    std::unique_ptr<LocalVideoRenderer> m_renderer;
    std::optional<LocalAudioTrack> m_track;
    Check m_check;
    bool m_initialized = false;
    bool m_sourceSet = false;
    bool m_retired = false;
    bool m_closed = false;
    bool m_shown = false;
    bool m_listening = false;
    std::exception_ptr m_initFailure;
    QMetaObject::Connection m_rendererChanges;
    std::optional<SharedResult<void>> m_closeTask;
    OperationChain m_display;
    TaskOwner m_tasks;
};

}  // namespace ulvox
