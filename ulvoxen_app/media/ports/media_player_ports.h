// The platform players the conversation's attachment players drive: an
// audio player (a URL, play, pause, stop, seek, and streams of its state,
// duration, position and errors) and a video player controller (initialize,
// play, pause, seek and one observable value). The shell binds them to Qt
// Multimedia; tests script them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>
#include <QObject>
#include <QString>
#include <QUrl>

namespace ulvox {

enum class PlayerProcessing : std::uint8_t { idle, loading, buffering, ready, completed };

struct AudioPlayerState {
    bool playing = false;
    PlayerProcessing processing = PlayerProcessing::idle;
    bool operator==(const AudioPlayerState&) const = default;
};

class AudioPlayer : public QObject {
    Q_OBJECT
public:
    ~AudioPlayer() override = default;

    // Loads the address; fails with the player's error when it cannot.
    virtual QCoro::Task<void> setUrl(QUrl url) = 0;
    virtual QCoro::Task<void> play() = 0;
    virtual QCoro::Task<void> pause() = 0;
    virtual QCoro::Task<void> stop() = 0;
    virtual QCoro::Task<void> seek(std::chrono::milliseconds position) = 0;
    // Releases the platform player; nothing is emitted afterwards.
    virtual void dispose() = 0;
    // Repeats the loaded file (the calming sound); a player without the
    // option plays it once.
    virtual void setLooping(bool looping) { (void)looping; }
    // From 0 to 1; a player without the option keeps its volume.
    virtual void setVolume(double volume) { (void)volume; }

    virtual AudioPlayerState state() const = 0;
    virtual std::optional<std::chrono::milliseconds> duration() const = 0;
    virtual std::chrono::milliseconds position() const = 0;

Q_SIGNALS:
    void stateChanged();
    void durationChanged();
    void positionChanged();
    // An error of the playback-event stream.
    void playbackFailed(const QString& description);
};

class AudioPlayerFactory {
public:
    virtual ~AudioPlayerFactory() = default;
    virtual std::unique_ptr<AudioPlayer> createAudioPlayer() = 0;
};

struct VideoPlayerValue {
    std::chrono::microseconds duration{0};
    std::chrono::microseconds position{0};
    bool initialized = false;
    bool playing = false;
    std::optional<std::string> errorDescription;
    double aspectRatio = 1;
};

class VideoPlayerController : public QObject {
    Q_OBJECT
public:
    ~VideoPlayerController() override = default;

    virtual QCoro::Task<void> initialize() = 0;
    virtual QCoro::Task<void> play() = 0;
    virtual QCoro::Task<void> pause() = 0;
    virtual QCoro::Task<void> seekTo(std::chrono::microseconds position) = 0;
    virtual QCoro::Task<void> dispose() = 0;
    virtual VideoPlayerValue value() const = 0;
    // The item the page shows the picture in; null without a picture.
    virtual QObject* videoSink() const { return nullptr; }
    // Draws the picture into the page's video item (a VideoOutput).
    virtual void setVideoOutput(QObject* output) { (void)output; }

Q_SIGNALS:
    void valueChanged();
};

// Makes the platform's video controller for a loopback address or a local
// file the player reads.
class VideoPlayerFactory {
public:
    virtual ~VideoPlayerFactory() = default;
    virtual std::unique_ptr<VideoPlayerController> createVideoPlayer(QUrl source) = 0;
};

}  // namespace ulvox
