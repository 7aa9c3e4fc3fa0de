// AttachmentVideoPageModel: the display state of the full page a video
// plays on. The file bubble opens the video, creates, initializes and starts
// the controller, and disposes it when the page closes; the page only reads
// its value, plays, pauses and seeks. Seeks are drained one at a time and
// coalesced to the latest request, so a slider released many times during
// one seek costs one more seek, not many.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <QCoroFwd>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/media/ports/media_player_ports.h"

namespace ulvox {

class AttachmentVideoPageModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool ready READ ready NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    Q_PROPERTY(bool videoError READ videoError NOTIFY changed)
    Q_PROPERTY(bool playing READ playing NOTIFY changed)
    Q_PROPERTY(bool toggleEnabled READ toggleEnabled NOTIFY changed)
    Q_PROPERTY(double sliderMaximum READ sliderMaximum NOTIFY changed)
    Q_PROPERTY(double sliderValue READ sliderValue NOTIFY changed)
    Q_PROPERTY(double aspectRatio READ aspectRatio NOTIFY changed)
    Q_PROPERTY(QString positionText READ positionText NOTIFY changed)
    Q_PROPERTY(QString durationText READ durationText NOTIFY changed)
    Q_PROPERTY(QString toggleTooltip READ toggleTooltip NOTIFY changed)
    Q_PROPERTY(QString unavailableText READ unavailableText NOTIFY changed)
    Q_PROPERTY(QString positionLabel READ positionLabel NOTIFY changed)
    Q_PROPERTY(QObject* videoSink READ videoSink NOTIFY changed)
public:
    explicit AttachmentVideoPageModel(QObject* parent = nullptr);
    ~AttachmentVideoPageModel() override;

    void bind(VideoPlayerController* controller, AppLocalizations texts);

    bool ready() const;
    bool failed() const { return m_failed; }
    bool videoError() const;
    bool playing() const;
    bool toggleEnabled() const { return ready() && !m_toggling; }
    double sliderMaximum() const;
    double sliderValue() const;
    double aspectRatio() const;
    QString positionText() const;
    QString durationText() const;
    QString toggleTooltip() const;
    QString unavailableText() const { return m_texts ? m_texts->attachmentUnavailable() : QString(); }
    QString positionLabel() const { return m_texts ? m_texts->playbackPositionLabel() : QString(); }
    QObject* videoSink() const { return m_controller ? m_controller->videoSink() : nullptr; }

    // The page's video item, which shows the controller's picture.
    Q_INVOKABLE void attachOutput(QObject* output);
    Q_INVOKABLE void toggle();
    Q_INVOKABLE void startDrag();
    Q_INVOKABLE void drag(double milliseconds);
    Q_INVOKABLE void release(double milliseconds);

    bool draining() const { return m_draining; }

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<void> toggleSteps();
    QCoro::Task<void> drainSeeks();
    std::int64_t durationMs() const;

    QPointer<VideoPlayerController> m_controller;
    std::optional<AppLocalizations> m_texts;
    std::optional<double> m_drag;
    std::optional<std::int64_t> m_pendingSeek;
    bool m_draining = false;
    bool m_dragging = false;
    bool m_toggling = false;
    bool m_failed = false;
    std::shared_ptr<const int> m_alive;
    TaskOwner m_tasks;
};

}  // namespace ulvox
