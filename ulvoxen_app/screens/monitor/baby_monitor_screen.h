// The baby monitor screen's state (BabyMonitorPage.qml shows it): one
// baby-monitor session with one contact on this device. The user chooses
// the role; the monitor shows its invitation, the listener reads it (typed
// or pasted, or from a picture) and accepts the warning; the monitor starts
// after its own warning; both show the session until one side stops or the
// user leaves. The screen installs its BabyMonitorRuntime through the
// application's BabyMonitorFeaturePort and removes it from the registry
// (which closes it) before the route may pop. Every rule of what shows is
// a table of baby_monitor_page_rules.h; `view` carries its results.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>
#include <QImage>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/media/baby_monitor_link.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/monitor/baby_monitor_control.h"
#include "ulvoxen_app/monitor/local_media_indicators.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording.h"
#include "ulvoxen_app/screens/monitor/baby_monitor_page_rules.h"
#include "ulvoxen_app/screens/monitor/return_voice_hold.h"

namespace ulvox {

class AppServices;
class BabyMonitorRuntime;
class CancellationSource;
struct LocalAudioTrack;
class LocalMonitorVideoOutput;
class LocalVideoRenderer;
class MonitorRecordingStore;
class Timer;
class TimerFactory;

inline constexpr const char* kBabyMonitorPageUrl = "qrc:/qt-project.org/imports/Ulvoxen/Monitor/BabyMonitorPage.qml";

// What the application gives the baby monitor screen: the entry check, the
// feature's installation, the listener's video display and the recordings'
// store. The application binds it over its services; tests script one.
class BabyMonitorFeaturePort {
public:
    using Check = std::function<bool()>;
    using ReceivedTrack = std::function<void(const LocalAudioTrack& track, Check current)>;
    virtual ~BabyMonitorFeaturePort() = default;
    // The baby monitor may be offered for the contact now.
    virtual bool entryAvailable(AppServices& services, const std::string& peerId) = 0;
    // Builds and registers the session's runtime (a registered one is
    // removed, and so closed, first).
    virtual QCoro::Task<std::shared_ptr<BabyMonitorRuntime>> install(
        AppServices& services, BabyMonitorIndicatorCopy copy, std::function<QCoro::Task<void>()> closeVideoOutput,
        Check foreground, std::optional<BabyMonitorQr> invitation, ReceivedTrack receivedTrack, std::string peerId,
        BabyMonitorRole role) = 0;
    // The renderer of the listener's video display, and its latest picture.
    virtual std::unique_ptr<LocalVideoRenderer> makeVideoRenderer() = 0;
    virtual QImage frameOf(const LocalVideoRenderer& renderer) = 0;
    // The profile's recordings, or none without a store.
    virtual std::shared_ptr<MonitorRecordingStore> recordStore(AppServices& services) = 0;
    // The application's timers (the screen's one-second recording timer).
    virtual TimerFactory& timers() = 0;
};

// What the screen asks of the navigation and the dialogs around it.
class BabyMonitorScreenHost {
public:
    virtual ~BabyMonitorScreenHost() = default;
    virtual bool routeCurrent() const = 0;
    virtual bool hasForegroundFocus() const = 0;
    // The application's content is visible (no cover over it).
    virtual bool contentVisible() const { return true; }
    // Pops the screen's route after the current frame, when still current.
    virtual void popRoute() = 0;
    // The recording-action dialog: true only when its action was chosen.
    virtual QCoro::Task<bool> confirm(QString actionLabel, QString message, std::optional<QString> semanticLabel) = 0;
    virtual QCoro::Task<bool> confirmDeletion() = 0;
    // A picture from the camera or the gallery (the kit's file dialog
    // here), or none when cancelled.
    virtual QCoro::Task<std::optional<QString>> pickPicture(bool camera) = 0;
    // The QR code's text in the picture, or none without one.
    virtual QCoro::Task<std::optional<QString>> scanQr(QString path) = 0;
    virtual QCoro::Task<void> openNotificationSettings() = 0;
    virtual QCoro::Task<void> openRecordings(std::shared_ptr<MonitorRecordingStore> store) = 0;
    virtual QCoro::Task<std::optional<MonitorRecording>> openPreview(std::shared_ptr<MonitorRecordingStore> store,
                                                                     MonitorRecording recording) = 0;
    // A short notice (the hold-to-talk hint).
    virtual void notice(QString text) { (void)text; }
};

class BabyMonitorScreen : public QObject, public ReturnVoiceStarter {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made in C++ with its feature port")
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
    Q_PROPERTY(QString peerName READ peerName CONSTANT)
    // Everything the page shows, as the rule tables give it.
    Q_PROPERTY(QVariantMap view READ view NOTIFY changed)
    Q_PROPERTY(QString invitationText READ invitationText WRITE setInvitationText NOTIFY invitationTextChanged)
    Q_PROPERTY(QImage videoFrame READ videoFrame NOTIFY frameChanged)
    Q_PROPERTY(bool dark READ dimScreen NOTIFY changed)
    // Bumped on a new alarm failure or on becoming active: the page jumps
    // its body to the top once. Its own signal: the page takes every
    // notification of it for a jump, and `changed` comes with every refresh
    // (each of a received picture's, each of the session's heartbeat).
    Q_PROPERTY(int scrollRequests READ scrollRequests NOTIFY scrollRequestsChanged)
    // The hold-to-talk button's hold, one per outputs object.
    Q_PROPERTY(ReturnVoiceHold* hold READ hold NOTIFY holdChanged)
public:
    static constexpr std::chrono::seconds kStartForegroundWait{30};

    BabyMonitorScreen(AppServices& services, BabyMonitorFeaturePort& feature, BabyMonitorScreenHost& host,
                      TimerFactory& timers, QString peerId, QString peerName, AppLocalizations texts,
                      QObject* parent = nullptr);
    ~BabyMonitorScreen() override;

    QVariantMap texts() const;
    QString peerName() const { return m_peerName; }
    QVariantMap view() const;
    QString invitationText() const { return m_invitationText; }
    void setInvitationText(const QString& text);
    QImage videoFrame() const;
    bool dimScreen() const { return m_dimScreen; }
    int scrollRequests() const { return m_scrollRequests; }
    ReturnVoiceHold* hold() const { return m_hold; }
    bool canStartVoice() const override { return canStartTalking(); }
    std::function<void()> startVoice(std::function<bool()> holdCheck) override { return startTalking(std::move(holdCheck)); }

    const std::shared_ptr<BabyMonitorRuntime>& runtime() const { return m_runtime; }
    std::optional<BabyMonitorPageError> error() const { return m_error; }
    std::optional<BabyMonitorRole> role() const { return m_role; }
    bool busy() const { return m_busy; }
    bool closed() const { return m_closed; }
    bool canPop() const { return m_canPop; }
    bool warningOpen() const { return m_warningOpen; }
    LocalMonitorVideoOutput& videoOutput() const { return *m_videoOutput; }
    // The foreground rule every action and continuation asks.
    bool foreground() const;

    // User operations.
    Q_INVOKABLE void monitorHere();
    Q_INVOKABLE void listenHere();
    Q_INVOKABLE void join();
    Q_INVOKABLE void readImage(bool camera);
    Q_INVOKABLE void start();
    Q_INVOKABLE void retryListening();
    Q_INVOKABLE void stop();
    Q_INVOKABLE void leave();
    Q_INVOKABLE void openNotificationSettings();
    Q_INVOKABLE void chooseVideo(bool on);
    Q_INVOKABLE void acknowledgeNoise();
    Q_INVOKABLE void toggleNoisePause();
    Q_INVOKABLE void confirmCalibration();
    Q_INVOKABLE void recalibrate();
    Q_INVOKABLE void setAdaptive(bool on);
    Q_INVOKABLE void setThreshold(double threshold);
    Q_INVOKABLE void setDimScreen(bool on);
    Q_INVOKABLE void toggleVideo();
    Q_INVOKABLE void setBrighten(bool on);
    Q_INVOKABLE void chooseSound();
    Q_INVOKABLE void stopOutput();
    Q_INVOKABLE void beginRecording(bool video);
    Q_INVOKABLE void finishRecording();
    Q_INVOKABLE void keepRecording();
    Q_INVOKABLE void keepInterrupted();
    Q_INVOKABLE void discardRecording();
    Q_INVOKABLE void previewCompleted();
    Q_INVOKABLE void openRecordings();
    Q_INVOKABLE void holdHint();
    // The calming sound sheet's answer: the selection's code, or -1 when
    // dismissed.
    Q_INVOKABLE void soundSheetClosed(int code);
    bool soundSheetOpen() const { return m_soundSheet.has_value(); }
    // The hold-to-talk button's start: the release, or none when refused.
    std::function<void()> startTalking(std::function<bool()> holdCheck);
    bool canStartTalking() const;

    void lifecycleChanged(AppLifecycleState state);
    // The navigation or the content's visibility changed.
    void routeChanged();
    void exposureChanged();

    // The steps, for callers that await them.
    QCoro::Task<void> prepareSteps(BabyMonitorRole role, std::optional<BabyMonitorQr> invitation);
    QCoro::Task<void> joinSteps();
    QCoro::Task<void> readImageSteps(bool camera);
    QCoro::Task<void> startSteps();
    QCoro::Task<void> retrySteps();
    SharedResult<void> stopSteps();
    QCoro::Task<void> leaveSteps();
    SharedResult<void> closeOwned();
    QCoro::Task<void> chooseSoundSteps();
    QCoro::Task<void> toggleVideoSteps();
    QCoro::Task<void> beginRecordingSteps(MonitorRecordingKind kind);
    SharedResult<void> finishRecordingSteps();
    QCoro::Task<void> recordActionWork(std::function<QCoro::Task<void>()> action);
    QCoro::Task<void> discardSteps();
    QCoro::Task<bool> beforeArchive();
    QCoro::Task<void> previewSteps();
    QCoro::Task<void> openRecordingsSteps();
    QCoro::Task<void> dispose();
    void receivedTrack(const LocalAudioTrack& track, std::function<bool()> current);

Q_SIGNALS:
    void changed();
    void invitationTextChanged();
    void frameChanged();
    void holdChanged();
    void scrollRequestsChanged();
    // The page opens CalmingSoundSheet and answers soundSheetClosed.
    void soundSheetRequested();

private:
    BabyMonitorIndicatorCopy indicatorCopy() const;
    void listen(std::shared_ptr<BabyMonitorRuntime> runtime);
    void runtimeChanged();
    void cancelStart();
    void refresh();
    bool imagesWanted() const;
    bool sameRuntime(const std::shared_ptr<BabyMonitorRuntime>& runtime) const { return runtime && runtime == m_runtime; }
    bool stopRunning() const { return m_stopTask.has_value(); }
    std::shared_ptr<MonitorRecordingStore> recordStore() const;
    QVariantMap sessionView() const;
    QVariantMap recordingView() const;
    QVariantList activityView() const;
    void later(std::function<void()> work);

    AppServices& m_services;
    BabyMonitorFeaturePort& m_feature;
    BabyMonitorScreenHost& m_host;
    TimerFactory& m_timers;
    QString m_peerId;
    QString m_peerName;
    AppLocalizations m_texts;
    QString m_invitationText;
    std::optional<BabyMonitorRole> m_role;
    std::shared_ptr<BabyMonitorRuntime> m_runtime;
    std::optional<SharedResult<void>> m_prepareTask;
    std::optional<SharedResult<void>> m_closeTask;
    std::optional<SharedResult<void>> m_stopTask;
    std::optional<SharedResult<void>> m_finishTask;
    std::optional<SharedResult<void>> m_beginTask;
    // Completed to cancel a start that waits for the foreground.
    std::shared_ptr<CancellationSource> m_startGate;
    std::unique_ptr<LocalMonitorVideoOutput> m_videoOutput;
    std::unique_ptr<Timer> m_recordingTimer;
    std::exception_ptr m_seenAlarmError;
    std::optional<BabyMonitorStage> m_seenStage;
    std::optional<BabyMonitorPageError> m_error;
    std::uint64_t m_generation = 0;
    int m_scrollRequests = 0;
    bool m_choosingSound = false;
    bool m_busy = false;
    bool m_closed = false;
    bool m_canPop = false;
    bool m_warningOpen = false;
    bool m_openingSettings = false;
    bool m_recordDialogOpen = false;
    bool m_recordActionBusy = false;
    bool m_recordingFailed = false;
    bool m_togglingVideo = false;
    bool m_videoFailed = false;
    bool m_brightenVideo = false;
    bool m_dimScreen = false;
    bool m_resumed = true;
    bool m_disposed = false;
    bool m_scanning = false;
    std::vector<QMetaObject::Connection> m_runtimeConnections;
    ReturnVoiceHold* m_hold = nullptr;
    std::optional<SharedResult<std::optional<BabyMonitorSoundSelection>>> m_soundSheet;
    const void* m_holdOutputs = nullptr;
    // Last: destroyed first.
    TaskOwner m_tasks;
};

}  // namespace ulvox
