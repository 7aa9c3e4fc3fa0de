#include "ulvoxen_app/media/live/local_monitor_video_output.h"

#include <utility>

#include "ulvox_protocol/errors.h"

namespace ulvox {

LocalVideoRenderer::~LocalVideoRenderer() = default;

LocalMonitorVideoOutput::LocalMonitorVideoOutput(std::unique_ptr<LocalVideoRenderer> renderer)
    : m_renderer(std::move(renderer)) {
    if (!m_renderer) throw ArgumentError("Video renderer required");
}

LocalMonitorVideoOutput::~LocalMonitorVideoOutput() { QObject::disconnect(m_rendererChanges); }

void LocalMonitorVideoOutput::notify() {
    if (!m_retired) Q_EMIT changed();
}

bool LocalMonitorVideoOutput::visible() const { return !m_retired && m_shown && checkHolds(); }

bool LocalMonitorVideoOutput::hasImage() const { return visible() && m_renderer->renderingVideo(); }

SharedResult<void> LocalMonitorVideoOutput::attach(const LocalAudioTrack& track, Check check, bool show) {
    if (m_retired || !check || !check() || track.track.kind != "video" || track.streams.size() != 1) {
        return SharedResult<void>::failed(StateError(kSelectedVideoDisplayUnavailable));
    }
    const auto& stream = track.streams.front();
    const bool alone = stream.audioTracks.empty() && stream.videoTracks.size() == 1 &&
                       stream.videoTracks.front().id == track.track.id;
    if (!alone || m_track) return SharedResult<void>::failed(StateError(kSelectedVideoSourceChanged));
    m_track = track;
    m_check = std::move(check);
    if (!show) return SharedResult<void>::completed();
    return reveal();
}

SharedResult<void> LocalMonitorVideoOutput::reveal() {
    if (m_retired || !m_track || !checkHolds()) return SharedResult<void>::failed(StateError(kVideoDisplayRetired));
    return m_display.run([this] { return revealStep(); });
}

QCoro::Task<void> LocalMonitorVideoOutput::revealStep() {
    if (m_retired || !checkHolds()) co_return;
    // An initialisation that failed stays failed: the output never tries again.
    if (m_initFailure) std::rethrow_exception(m_initFailure);
    if (!m_initialized) {
        m_initialized = true;
        try {
            co_await SharedResult<void>::fromTask(m_renderer->initialize()).wait(m_tasks.token());
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
            m_initFailure = std::current_exception();
            throw;
        }
    }
    if (!m_listening) {
        m_rendererChanges = QObject::connect(m_renderer.get(), &LocalVideoRenderer::changed, this, [this] { notify(); });
        m_listening = true;
    }
    if (m_retired || !checkHolds()) co_return;
    if (!m_shown) {
        m_sourceSet = true;
        co_await SharedResult<void>::fromTask(m_renderer->setSource(m_track)).wait(m_tasks.token());
        m_shown = true;
    }
    notify();
}

SharedResult<void> LocalMonitorVideoOutput::hide() { return m_display.run([this] { return hideStep(); }); }

QCoro::Task<void> LocalMonitorVideoOutput::hideStep() {
    if (m_sourceSet) {
        co_await SharedResult<void>::fromTask(m_renderer->setSource(std::nullopt)).wait(m_tasks.token());
        m_sourceSet = false;
        m_shown = false;
    }
    notify();
}

SharedResult<void> LocalMonitorVideoOutput::close() {
    if (m_closed) return SharedResult<void>::completed();
    m_retired = true;
    if (m_closeTask) return *m_closeTask;
    auto task = m_display.run([this] { return closeStep(); });
    if (!task.isFinished()) m_closeTask = task;
    return task;
}

QCoro::Task<void> LocalMonitorVideoOutput::closeStep() {
    try {
        if (m_sourceSet) {
            co_await SharedResult<void>::fromTask(m_renderer->setSource(std::nullopt)).wait(m_tasks.token());
            m_sourceSet = false;
            m_shown = false;
        }
        // After a failed initialisation only what the renderer holds is disposed.
        if (m_initialized && (!m_initFailure || m_renderer->hasTexture())) {
            co_await SharedResult<void>::fromTask(m_renderer->dispose()).wait(m_tasks.token());
        }
        m_initialized = false;
        if (m_listening) {
            QObject::disconnect(m_rendererChanges);
            m_listening = false;
        }
        m_track.reset();
        m_check = nullptr;
        m_closed = true;
        m_closeTask.reset();
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        m_closeTask.reset();
        throw;
    }
}

}  // namespace ulvox
