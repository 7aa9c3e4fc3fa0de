#include "ulvoxen_app/monitor/recordings/platform_recording_preview_output.h"

#include <algorithm>
#include <utility>

#include <QCoroTask>
#include <QUrl>

#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"

namespace ulvox {

namespace {
constexpr const char* kPreviewOutputRetired = "Recording preview retired";
}  // namespace

PlatformRecordingPreviewOutput::PlatformRecordingPreviewOutput(AudioPlayerFactory& players, TimerFactory& timers)
    : PlatformRecordingPreviewOutput(players, timers, Options{}) {}

PlatformRecordingPreviewOutput::PlatformRecordingPreviewOutput(AudioPlayerFactory& players, TimerFactory& timers,
                                                               Options options)
    : m_players(players), m_timers(timers), m_options(std::move(options)) {
    if (!m_options.newToken) m_options.newToken = [] { return newToken(); };
    m_previewId = "ulvox-preview-" + m_options.newToken();
}

PlatformRecordingPreviewOutput::~PlatformRecordingPreviewOutput() {
    if (m_player) m_player->dispose();
}

void PlatformRecordingPreviewOutput::checkRetired() const {
    if (m_retired) throw StateError(kPreviewOutputRetired);
}

std::chrono::microseconds PlatformRecordingPreviewOutput::currentPosition() const {
    std::chrono::microseconds position = m_lastPosition;
    if (m_stopwatchStart) position += std::chrono::duration_cast<std::chrono::microseconds>(m_timers.now() - *m_stopwatchStart);
    if (m_duration) position = std::min(position, *m_duration);
    return position;
}

void PlatformRecordingPreviewOutput::restartStopwatch(bool running) {
    if (running) {
        m_stopwatchStart = m_timers.now();
    } else {
        m_stopwatchStart.reset();
    }
}

QCoro::Task<bool> PlatformRecordingPreviewOutput::untilRetired(QCoro::Task<void> call) {
    if (m_retired) co_return false;
    SharedResult<bool> wait;
    m_waits.push_back(wait);
    auto held = std::make_shared<QCoro::Task<void>>(std::move(call));
    m_tasks.start(
        [held, wait]() -> QCoro::Task<void> {
            try {
                co_await std::move(*held);
                wait.complete(true);
            } catch (...) {
                wait.fail(std::current_exception());
            }
        },
        "preview player call");
    const bool finished = co_await wait;
    std::erase_if(m_waits, [&](const SharedResult<bool>& held) { return held.sameAs(wait); });
    co_return finished;
}

void PlatformRecordingPreviewOutput::onPlaybackEvent() {
    if (m_retired || !m_player) return;
    m_lastPosition = std::chrono::duration_cast<std::chrono::microseconds>(m_player->position());
    if (auto duration = m_player->duration()) m_duration = std::chrono::duration_cast<std::chrono::microseconds>(*duration);
    m_processing = m_player->state().processing;
    restartStopwatch(m_playing && m_processing == PlayerProcessing::ready);
    if (m_processing == PlayerProcessing::completed) m_playing = false;
    Q_EMIT playerStateChanged(m_playing, m_processing);
    Q_EMIT positionChanged(currentPosition().count());
}

QCoro::Task<std::optional<std::chrono::microseconds>> PlatformRecordingPreviewOutput::setFilePath(std::string path) {
    checkRetired();
    if (m_ownsPlayer) throw StateError("Recording preview already owns a player");
    m_ownsPlayer = true;
    m_player = m_players.createAudioPlayer();
    if (!m_player) throw StateError("Local recording playback unavailable");
    checkRetired();
    AudioPlayer* player = m_player.get();
    connect(player, &AudioPlayer::stateChanged, this, &PlatformRecordingPreviewOutput::onPlaybackEvent);
    connect(player, &AudioPlayer::positionChanged, this, &PlatformRecordingPreviewOutput::onPlaybackEvent);
    connect(player, &AudioPlayer::durationChanged, this, &PlatformRecordingPreviewOutput::onPlaybackEvent);
    connect(player, &AudioPlayer::playbackFailed, this, [this](const QString&) {
        if (!m_retired) Q_EMIT playbackFailed(QStringLiteral("Local recording decoder failed"));
    });
    m_positionTimer = m_timers.createTimer(kPositionInterval, Timer::Mode::periodic);
    connect(m_positionTimer.get(), &Timer::fired, this, [this] {
        if (!m_retired && m_playing && m_processing == PlayerProcessing::ready) {
            Q_EMIT positionChanged(currentPosition().count());
        }
    });
    m_positionTimer->start();
    (void)co_await untilRetired(player->setUrl(QUrl::fromLocalFile(QString::fromStdString(path))));
    checkRetired();
    if (m_options.repeat) player->setLooping(true);
    if (m_options.localVolume) player->setVolume(std::clamp(*m_options.localVolume, 0.0, 1.0));
    checkRetired();
    if (auto duration = player->duration()) m_duration = std::chrono::duration_cast<std::chrono::microseconds>(*duration);
    m_processing = player->state().processing;
    co_return m_duration;
}

QCoro::Task<void> PlatformRecordingPreviewOutput::play() {
    checkRetired();
    if (!m_player) throw StateError("Recording preview not loaded");
    m_playing = true;
    if (m_processing == PlayerProcessing::ready) restartStopwatch(true);
    Q_EMIT playerStateChanged(m_playing, m_processing);
    (void)co_await untilRetired(m_player->play());
}

QCoro::Task<void> PlatformRecordingPreviewOutput::pause() {
    checkRetired();
    if (m_player) (void)co_await untilRetired(m_player->pause());
    if (m_retired) co_return;
    m_lastPosition = currentPosition();
    restartStopwatch(false);
    m_playing = false;
    Q_EMIT playerStateChanged(false, m_processing);
    Q_EMIT positionChanged(m_lastPosition.count());
}

QCoro::Task<void> PlatformRecordingPreviewOutput::seek(std::chrono::microseconds position) {
    checkRetired();
    if (m_player) {
        (void)co_await untilRetired(m_player->seek(std::chrono::duration_cast<std::chrono::milliseconds>(position)));
    }
}

QCoro::Task<void> PlatformRecordingPreviewOutput::dispose() {
    m_retired = true;
    if (m_positionTimer) m_positionTimer->stop();
    restartStopwatch(false);
    for (auto& wait : std::exchange(m_waits, {})) wait.complete(false);
    auto releasing = m_dispose.run([this] { return release(); });
    co_await releasing;
}

QCoro::Task<void> PlatformRecordingPreviewOutput::release() {
    if (m_disposeFinished) co_return;
    if (m_player) {
        disconnect(m_player.get(), nullptr, this, nullptr);
        m_player->dispose();
        m_player.reset();
    }
    m_disposeFinished = true;
    Q_EMIT closed();
}

}  // namespace ulvox
