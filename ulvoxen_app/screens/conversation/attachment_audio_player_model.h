// AttachmentAudioPlayerModel: the inline player of one audio attachment.
// An ordinary file is served to the platform player as soon as it is shown;
// a talkie clip (given its digest) only on the first press, checked and
// decoded by the playback registry, and every start is tested again against
// the foreground and the visible content. Leaving the foreground or the
// current route pauses; a talkie clip paused that way is dropped and loaded
// again from the start at the next press.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/media/ports/media_player_ports.h"

namespace ulvox {

class AppServices;
class AppUi;
class AttachmentPlayback;
class AttachmentPlaybackSessions;
class OwnedAttachmentSource;

class AttachmentAudioPlayerModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool completed READ completed NOTIFY changed)
    Q_PROPERTY(bool playing READ playing NOTIFY changed)
    Q_PROPERTY(double sliderMaximum READ sliderMaximum NOTIFY changed)
    Q_PROPERTY(double sliderValue READ sliderValue NOTIFY changed)
    Q_PROPERTY(bool sliderEnabled READ sliderEnabled NOTIFY changed)
    Q_PROPERTY(QString timeText READ timeText NOTIFY changed)
    Q_PROPERTY(QString spokenValue READ spokenValue NOTIFY changed)
    Q_PROPERTY(QString buttonIcon READ buttonIcon NOTIFY changed)
    Q_PROPERTY(QString buttonTooltip READ buttonTooltip NOTIFY changed)
    Q_PROPERTY(QString unavailableText READ unavailableText NOTIFY changed)
    Q_PROPERTY(QString retryText READ retryText NOTIFY changed)
    Q_PROPERTY(QString positionLabel READ positionLabel NOTIFY changed)
public:
    struct Inputs {
        std::string filePath;
        std::shared_ptr<const OwnedAttachmentSource> source;
        std::optional<std::string> mediaType;
        // Present for a talkie clip.
        std::optional<std::string> talkieDigest;
    };

    explicit AttachmentAudioPlayerModel(QObject* parent = nullptr);
    ~AttachmentAudioPlayerModel() override;

    // Reads the playback registry, the audio player factory and AppUi from
    // the registry; an ordinary file starts loading.
    void attach(AppServices& services, Inputs inputs);
    // New inputs: the same path, source object and digest change nothing.
    void setInputs(Inputs inputs);
    // Whether the player's screen is the current route.
    Q_INVOKABLE void setRouteCurrent(bool current);

    bool failed() const { return m_failed; }
    bool busy() const;
    bool completed() const;
    bool playing() const;
    double sliderMaximum() const;
    double sliderValue() const;
    bool sliderEnabled() const;
    QString timeText() const;
    QString spokenValue() const;
    QString buttonIcon() const;
    QString buttonTooltip() const;
    QString unavailableText() const { return m_texts ? m_texts->attachmentUnavailable() : QString(); }
    QString retryText() const { return m_texts ? m_texts->retryMediaAction() : QString(); }
    QString positionLabel() const { return m_texts ? m_texts->playbackPositionLabel() : QString(); }

    Q_INVOKABLE void toggle();
    Q_INVOKABLE void retry();
    Q_INVOKABLE void drag(double milliseconds);
    Q_INVOKABLE void release(double milliseconds);

    // For tests and hosts: the session handed to the player now.
    const std::shared_ptr<AttachmentPlayback>& openPlayback() const { return m_open; }

Q_SIGNALS:
    void changed();

private:
    bool talkie() const { return m_inputs.talkieDigest.has_value(); }
    bool mayPlay() const;
    bool opusForeground() const;
    void startLoad();
    QCoro::Task<void> load();
    QCoro::Task<void> toggleSteps();
    QCoro::Task<void> seekTo(std::int64_t milliseconds);
    void pause();
    void exposureChanged();
    void fail(const std::string& reason);
    void lifecycleChanged();
    void reloadDropped();
    void playbackFailed(const QString& description);

    std::shared_ptr<AttachmentPlaybackSessions> m_sessions;
    std::shared_ptr<AppUi> m_ui;
    std::unique_ptr<AudioPlayer> m_player;
    std::optional<AppLocalizations> m_texts;
    Inputs m_inputs;
    std::shared_ptr<AttachmentPlayback> m_open;
    std::function<bool()> m_exposure;
    bool m_loading = true;
    bool m_loadRunning = false;
    bool m_failed = false;
    std::optional<double> m_drag;
    std::uint64_t m_loadGeneration = 0;
    std::uint64_t m_exposureGeneration = 0;
    bool m_routeCurrent = true;
    bool m_foreground = true;
    std::shared_ptr<const int> m_alive;
    std::vector<QMetaObject::Connection> m_connections;
    TaskOwner m_tasks;
};

}  // namespace ulvox
