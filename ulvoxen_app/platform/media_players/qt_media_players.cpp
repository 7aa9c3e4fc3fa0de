/*
 * Plays sound and video through QMediaPlayer behind the application's own player interfaces.
 * Loading sets the source and then waits in awaitLoaded, which turns Qt's signals into one
 * awaitable outcome; the other controls act at once. Qt's signals are passed on as change notices,
 * and listeners read the current values back through state() or value(). The audio player also
 * restarts itself at the end of a looping pass and hides that restart from its listeners. The Qt
 * objects have no parent and belong to their player; QPointer turns null when they are deleted,
 * which the methods test before use.
 */
#include "ulvoxen_app/platform/media_players/qt_media_players.h"

#include <QAudioOutput>
#include <QCoroTask>
#include <QMediaPlayer>
#include <QPointer>
#include <QSize>
#include <QVideoSink>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

// Invalid media counts as idle here; the failure itself reaches listeners through errorOccurred.
PlayerProcessing processingOf(QMediaPlayer::MediaStatus status) {
    switch (status) {
        case QMediaPlayer::LoadingMedia:
            return PlayerProcessing::loading;
        case QMediaPlayer::StalledMedia:
        case QMediaPlayer::BufferingMedia:
            return PlayerProcessing::buffering;
        case QMediaPlayer::LoadedMedia:
        case QMediaPlayer::BufferedMedia:
            return PlayerProcessing::ready;
        case QMediaPlayer::EndOfMedia:
            return PlayerProcessing::completed;
        case QMediaPlayer::NoMedia:
        case QMediaPlayer::InvalidMedia:
            break;
    }
    return PlayerProcessing::idle;
}

// Completes once the player has loaded the source or failed to.
QCoro::Task<void> awaitLoaded(QPointer<QMediaPlayer> player) {
    SharedResult<void> loaded;
    auto statusWatch = QObject::connect(player.data(), &QMediaPlayer::mediaStatusChanged, player.data(),
                                        [loaded](QMediaPlayer::MediaStatus status) {
                                            if (status == QMediaPlayer::LoadedMedia ||
                                                status == QMediaPlayer::BufferedMedia ||
                                                status == QMediaPlayer::EndOfMedia) {
                                                loaded.complete();
                                            } else if (status == QMediaPlayer::InvalidMedia) {
                                                loaded.fail(std::make_exception_ptr(StateError("Invalid media")));
                                            }
                                        });
    auto errorWatch = QObject::connect(player.data(), &QMediaPlayer::errorOccurred, player.data(),
                                       [loaded](QMediaPlayer::Error, const QString& text) {
                                           loaded.fail(std::make_exception_ptr(StateError(text.toStdString())));
                                       });
    auto goneWatch = QObject::connect(player.data(), &QObject::destroyed, [loaded] {
        loaded.fail(std::make_exception_ptr(StateError("Player disposed")));
    });
    // The source may have finished loading before the connections above existed, in which case no
    // further signal would come.
    const auto status = player->mediaStatus();
    if (status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferedMedia) loaded.complete();
    std::exception_ptr failure;
    try {
        co_await loaded;
    } catch (...) {
        // Held back so that the connections are removed on failure too. Disconnecting one whose
        // player is already gone does nothing.
        failure = std::current_exception();
    }
    QObject::disconnect(statusWatch);
    QObject::disconnect(errorWatch);
    QObject::disconnect(goneWatch);
    if (failure) std::rethrow_exception(failure);
}

// Loops by stopping at the end of the file and playing it again. Qt's own
// loop seeks back while the pipeline runs, and on a busy machine that seek
// can throw the PulseAudio sink's clock slaving off by thousands of hours:
// the sink then drops every later sample, and the sound goes silent for
// good while the player still reports that it plays.
class QtAudioPlayer final : public AudioPlayer {
public:
    QtAudioPlayer() : m_player(new QMediaPlayer) {
        m_output = new QAudioOutput;
        m_player->setAudioOutput(m_output);
        // Signals raised while m_restarting is set belong to the loop's own stop and play, and are
        // kept from listeners.
        connect(m_player, &QMediaPlayer::playbackStateChanged, this, [this] {
            if (!m_restarting) Q_EMIT stateChanged();
        });
        connect(m_player, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
            if (status == QMediaPlayer::EndOfMedia && m_looping && m_player) {
                // The end of one pass is no change to whoever listens.
                m_restarting = true;
                // Stopping also puts the position back to the start, so play() below begins a new
                // pass. Status changes raised in between enter this same handler again and end at
                // its m_restarting test.
                m_player->stop();
                // A fresh sink: the one that played the pass keeps the clock
                // it slaved to.
                auto* output = new QAudioOutput;
                // The new output would start at full volume, so the current one is carried over.
                output->setVolume(m_output ? m_output->volume() : 1.0f);
                m_player->setAudioOutput(output);
                // Deleted only after the player has been given the new output.
                delete m_output.data();
                m_output = output;
                m_player->play();
                m_restarting = false;
                return;
            }
            if (!m_restarting) Q_EMIT stateChanged();
        });
        connect(m_player, &QMediaPlayer::durationChanged, this, &AudioPlayer::durationChanged);
        connect(m_player, &QMediaPlayer::positionChanged, this, [this](qint64) {
            if (!m_restarting) Q_EMIT positionChanged();
        });
        connect(m_player, &QMediaPlayer::errorOccurred, this,
                [this](QMediaPlayer::Error, const QString& text) { Q_EMIT playbackFailed(text); });
    }
    ~QtAudioPlayer() override { dispose(); }

    // Returns once the source is loaded and throws StateError when loading fails or the player is
    // disposed meanwhile. Unlike the controls below, which do nothing without a player, it throws
    // after dispose().
    QCoro::Task<void> setUrl(QUrl url) override {
        if (!m_player) throw StateError("Player disposed");
        m_player->setSource(url);
        auto loading = awaitLoaded(m_player);
        co_await loading;
    }
    QCoro::Task<void> play() override {
        if (m_player) m_player->play();
        co_return;
    }
    QCoro::Task<void> pause() override {
        if (m_player) m_player->pause();
        co_return;
    }
    QCoro::Task<void> stop() override {
        if (m_player) m_player->stop();
        co_return;
    }
    QCoro::Task<void> seek(std::chrono::milliseconds position) override {
        if (m_player) m_player->setPosition(position.count());
        co_return;
    }
    // Can be called repeatedly: deleting the player clears m_player, so the destructor's call
    // returns at once after an explicit one.
    void dispose() override {
        if (!m_player) return;
        // Removes only the connections that lead to this object, so stopping raises no more
        // notices. Those of awaitLoaded stay, and deleting the player ends a pending setUrl with
        // "Player disposed".
        disconnect(m_player, nullptr, this, nullptr);
        m_player->stop();
        delete m_player.data();
        delete m_output.data();
    }
    // Read when a pass ends, so a change during playback decides whether the current pass is the
    // last.
    void setLooping(bool looping) override { m_looping = looping; }
    void setVolume(double volume) override {
        if (m_output) m_output->setVolume(static_cast<float>(volume));
    }
    AudioPlayerState state() const override {
        if (!m_player) return {};
        // A looping player reaches no end: between two passes it is still
        // playing.
        if (m_looping && (m_restarting || m_player->mediaStatus() == QMediaPlayer::EndOfMedia)) {
            // Reported as playing and ready, so that a listener asking at this moment does not
            // take the sound for finished.
            return {true, PlayerProcessing::ready};
        }
        return {m_player->playbackState() == QMediaPlayer::PlayingState, processingOf(m_player->mediaStatus())};
    }
    std::optional<std::chrono::milliseconds> duration() const override {
        // Qt reports 0 while the length is unknown, which becomes none here.
        if (!m_player || m_player->duration() <= 0) return std::nullopt;
        return std::chrono::milliseconds(m_player->duration());
    }
    std::chrono::milliseconds position() const override {
        return std::chrono::milliseconds(m_player ? m_player->position() : 0);
    }

private:
    QPointer<QMediaPlayer> m_player;
    QPointer<QAudioOutput> m_output;
    bool m_looping = false;
    bool m_restarting = false;
};

// Each signal leads to the one valueChanged notice, and value() puts together a fresh snapshot
// when asked. Nothing is loaded until initialize(): the constructor only keeps the source.
class QtVideoPlayerController final : public VideoPlayerController {
public:
    explicit QtVideoPlayerController(QUrl source)
        : m_source(std::move(source)), m_player(new QMediaPlayer), m_sink(new QVideoSink) {
        m_output = new QAudioOutput;
        m_player->setAudioOutput(m_output);
        m_player->setVideoSink(m_sink);
        for (auto signal : {&QMediaPlayer::playbackStateChanged}) connect(m_player, signal, this, &VideoPlayerController::valueChanged);
        connect(m_player, &QMediaPlayer::mediaStatusChanged, this, &VideoPlayerController::valueChanged);
        connect(m_player, &QMediaPlayer::durationChanged, this, &VideoPlayerController::valueChanged);
        connect(m_player, &QMediaPlayer::positionChanged, this, &VideoPlayerController::valueChanged);
        connect(m_player, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error, const QString& text) {
            // Stored before the notice goes out, so a listener that calls value() in response
            // already finds the text.
            m_error = text.toStdString();
            Q_EMIT valueChanged();
        });
        connect(m_sink, &QVideoSink::videoSizeChanged, this, &VideoPlayerController::valueChanged);
    }
    ~QtVideoPlayerController() override {
        // The player goes first, as it still uses the output and the sink.
        delete m_player.data();
        delete m_output.data();
        delete m_sink.data();
    }
    QCoro::Task<void> initialize() override {
        if (!m_player) throw StateError("Player disposed");
        m_player->setSource(m_source);
        auto loading = awaitLoaded(m_player);
        co_await loading;
        // Reached only when loading succeeded; a failure is thrown from the wait and leaves the
        // flag false.
        m_initialized = true;
        Q_EMIT valueChanged();
    }
    QCoro::Task<void> play() override {
        if (m_player) m_player->play();
        co_return;
    }
    QCoro::Task<void> pause() override {
        if (m_player) m_player->pause();
        co_return;
    }
    QCoro::Task<void> seekTo(std::chrono::microseconds position) override {
        // Qt seeks in whole milliseconds, so the rest is cut off: 1234567 microseconds become 1234
        // ms.
        if (m_player) m_player->setPosition(position.count() / 1000);
        co_return;
    }
    // Only stops playback. The Qt objects live until the destructor, so value() and videoSink()
    // still answer afterwards.
    QCoro::Task<void> dispose() override {
        if (m_player) m_player->stop();
        co_return;
    }
    VideoPlayerValue value() const override {
        VideoPlayerValue value;
        if (!m_player) return value;
        value.duration = std::chrono::milliseconds(m_player->duration());
        value.position = std::chrono::milliseconds(m_player->position());
        value.initialized = m_initialized;
        value.playing = m_player->playbackState() == QMediaPlayer::PlayingState;
        value.errorDescription = m_error;
        const QSize size = m_sink ? m_sink->videoSize() : QSize();
        // The cast keeps the fraction: 1920 by 1080 gives about 1.78, where integer division would
        // give 1. Until a frame size is known the height is not positive and the ratio is 1, which
        // also avoids dividing by zero.
        value.aspectRatio = size.height() > 0 ? static_cast<double>(size.width()) / size.height() : 1;
        return value;
    }
    QObject* videoSink() const override { return m_sink.data(); }
    void setVideoOutput(QObject* output) override {
        if (!m_player) return;
        if (output) {
            m_player->setVideoOutput(output);
        } else {
            // A null output sends the frames back to the controller's own sink, the one
            // videoSink() returns.
            m_player->setVideoSink(m_sink);
        }
    }

private:
    QUrl m_source;
    QPointer<QMediaPlayer> m_player;
    QPointer<QAudioOutput> m_output;
    QPointer<QVideoSink> m_sink;
    bool m_initialized = false;
    std::optional<std::string> m_error;
};

}  // namespace

std::unique_ptr<AudioPlayer> QtAudioPlayerFactory::createAudioPlayer() { return std::make_unique<QtAudioPlayer>(); }

// Goes through the free function, so both ways of creating a controller give the same kind.
std::unique_ptr<VideoPlayerController> QtVideoPlayerFactory::createVideoPlayer(QUrl source) {
    return createQtVideoPlayerController(std::move(source));
}

std::unique_ptr<VideoPlayerController> createQtVideoPlayerController(QUrl source) {
    return std::make_unique<QtVideoPlayerController>(std::move(source));
}

}  // namespace ulvox
