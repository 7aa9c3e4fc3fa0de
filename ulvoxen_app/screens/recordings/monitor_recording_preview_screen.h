// The recording preview screen's state (MonitorRecordingPreviewPage.qml
// shows it): it installs and owns a MonitorRecordingPreview while shown,
// opens the recording when it is in the foreground, stops playback whenever
// it leaves the foreground (the application paused or unfocused, a route
// over it), and keeps or deletes the recording. Leaving releases the
// preview first and only then pops the route, with the recording as it
// stands, or nothing after a deletion.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <QtQml/qqmlregistration.h>
#include <QCoroFwd>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording.h"

namespace ulvox {

class AppServices;
class MonitorRecordingPreview;
class MonitorRecordingStore;
class RecordingScreenHost;
class RecordingScreensPort;

inline constexpr const char* kMonitorRecordingPreviewPageUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/Recordings/MonitorRecordingPreviewPage.qml";

class MonitorRecordingPreviewScreen : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made in C++ with its recording and store")
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool showsError READ showsError NOTIFY changed)
    Q_PROPERTY(bool showsRetry READ showsRetry NOTIFY changed)
    Q_PROPERTY(bool closing READ closing NOTIFY changed)
    Q_PROPERTY(bool leaveRetryEnabled READ leaveRetryEnabled NOTIFY changed)
    Q_PROPERTY(bool showsPlayer READ showsPlayer NOTIFY changed)
    Q_PROPERTY(bool showsPicture READ showsPicture NOTIFY changed)
    Q_PROPERTY(qint64 pictureTextureId READ pictureTextureId NOTIFY changed)
    Q_PROPERTY(double pictureAspect READ pictureAspect NOTIFY changed)
    Q_PROPERTY(bool showsWaiting READ showsWaiting NOTIFY changed)
    Q_PROPERTY(QString playIcon READ playIcon NOTIFY changed)
    Q_PROPERTY(QString playLabel READ playLabel NOTIFY changed)
    Q_PROPERTY(double sliderMaximum READ sliderMaximum NOTIFY changed)
    Q_PROPERTY(double sliderValue READ sliderValue NOTIFY changed)
    Q_PROPERTY(bool sliderEnabled READ sliderEnabled NOTIFY changed)
    Q_PROPERTY(QString positionText READ positionText NOTIFY changed)
    Q_PROPERTY(bool hasSummary READ hasSummary NOTIFY changed)
    Q_PROPERTY(QVariantMap summary READ summary NOTIFY changed)
    Q_PROPERTY(bool showsKeep READ showsKeep NOTIFY changed)
    Q_PROPERTY(bool showsDelete READ showsDelete NOTIFY changed)
public:
    MonitorRecordingPreviewScreen(AppServices& services, RecordingScreensPort& port, RecordingScreenHost& host,
                                  std::shared_ptr<MonitorRecordingStore> store, MonitorRecording recording,
                                  std::optional<QString> peerName, AppLocalizations texts, QObject* parent = nullptr);
    ~MonitorRecordingPreviewScreen() override;

    QVariantMap texts() const;
    bool busy() const;
    bool showsError() const;
    bool showsRetry() const { return showsError() && !busy() && !m_closing; }
    bool closing() const { return m_closing; }
    bool leaveRetryEnabled() const { return m_closing && !m_closeFuture; }
    bool playable() const;
    bool showsPlayer() const { return !m_closing && m_controller && playable(); }
    bool showsPicture() const;
    qint64 pictureTextureId() const;
    double pictureAspect() const;
    bool showsWaiting() const;
    QString playIcon() const;
    QString playLabel() const;
    double sliderMaximum() const;
    double sliderValue() const;
    bool sliderEnabled() const;
    QString positionText() const;
    bool hasSummary() const;
    QVariantMap summary() const;
    bool showsKeep() const;
    bool showsDelete() const;
    bool failed() const { return m_failed; }
    bool canPop() const { return m_canPop; }
    const std::shared_ptr<MonitorRecordingPreview>& controller() const { return m_controller; }

    // The screen is mounted, not closing, current and focused: the preview's
    // visibility test.
    bool foreground() const;

    // The first showing: installs the preview and opens the recording.
    Q_INVOKABLE void start();
    // The application's life cycle or the route's cover changed: playback
    // stops unless the screen is in the foreground (resumed: the state is
    // resumed).
    Q_INVOKABLE void lifecycleChanged(bool resumed);
    Q_INVOKABLE void foregroundChanged();
    Q_INVOKABLE void toggle();
    // The slider follows the finger; playback moves only when the drag ends.
    Q_INVOKABLE void drag(double positionUs);
    Q_INVOKABLE void dragEnded(double positionUs);
    Q_INVOKABLE void keep();
    Q_INVOKABLE void remove();
    Q_INVOKABLE void retry();
    // Back, and the leave retry: releases the preview, then pops.
    Q_INVOKABLE void leave();
    // Shows the native player's frames in the page's video output (its
    // QVideoSink), following the picture's texture.
    Q_INVOKABLE void showPictureIn(QObject* videoSink);

    // The prepare in flight, for tests that wait for it.
    std::optional<SharedResult<void>> preparing() const { return m_prepareFuture; }
    // Releases the preview, ignoring failures (the screen is going).
    QCoro::Task<void> dispose();

Q_SIGNALS:
    void changed();

private:
    using Action = std::function<QCoro::Task<void>()>;
    QCoro::Task<void> prepareSteps();
    void suspend();
    void perform(Action action);
    QCoro::Task<void> performSteps(Action action);
    QCoro::Task<void> deleteSteps();
    QCoro::Task<void> leaveSteps();
    SharedResult<void> closeOwned();
    QCoro::Task<void> closeOwnedSteps();
    void listen();
    void relayPicture();

    AppServices& m_services;
    RecordingScreensPort& m_port;
    RecordingScreenHost& m_host;
    std::shared_ptr<MonitorRecordingStore> m_store;
    MonitorRecording m_recording;
    std::optional<QString> m_peerName;
    AppLocalizations m_texts;
    std::shared_ptr<MonitorRecordingPreview> m_controller;
    QMetaObject::Connection m_listening;
    std::optional<SharedResult<void>> m_prepareFuture;
    std::optional<SharedResult<void>> m_closeFuture;
    bool m_acting = false;
    bool m_closing = false;
    bool m_canPop = false;
    bool m_failed = false;
    bool m_prepared = false;
    bool m_disposed = false;
    std::optional<double> m_dragPosition;
    QPointer<QObject> m_pictureTarget;
    qint64 m_relayedTexture = 0;
    QMetaObject::Connection m_pictureRelay;
    // Last: destroyed first.
    TaskOwner m_tasks;
};

}  // namespace ulvox
