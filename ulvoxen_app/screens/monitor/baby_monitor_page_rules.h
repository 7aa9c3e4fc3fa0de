// The baby monitor screen's rules as tables: which panel a session shows,
// what the stop bar says and how it looks, the status cards, the video
// panel's texts and button, the output controls' texts and buttons, the
// recording controls along one recording, and the error lines. Each rule
// reads plain facts that BabyMonitorScreen gathers from its runtime, so the
// page holds no rule of its own and each table is tested on its own.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>

#include <QString>

#include "ulvox_protocol/media/baby_monitor_link.h"
#include "ulvoxen_app/monitor/baby_monitor_alarm.h"
#include "ulvoxen_app/monitor/baby_monitor_capture.h"
#include "ulvoxen_app/monitor/baby_monitor_control.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording.h"

namespace ulvox {

class AppLocalizations;

// The errors the screen itself shows, each with its own line.
enum class BabyMonitorPageError : std::uint8_t { invalidCode, notification, microphone, camera, video, generic };

QString babyMonitorErrorText(BabyMonitorPageError error, const AppLocalizations& texts);
// What a failed start shows: the permission and video markers by their
// kind, anything else as the generic error.
BabyMonitorPageError babyMonitorStartError(const std::exception_ptr& failure);
// A failed retry of listening: notifications by their marker, else generic.
BabyMonitorPageError babyMonitorListenError(const std::exception_ptr& failure);

enum class BabyMonitorPanel : std::uint8_t { roleChoice, joining, closed, calibration, active, waiting };

struct BabyMonitorPanelFacts {
    bool runtime = false;
    // The role chosen on this screen (before a runtime exists).
    std::optional<BabyMonitorRole> role;
    BabyMonitorStage stage = BabyMonitorStage::waiting;
    bool awaitingCalibration = false;
};
BabyMonitorPanel babyMonitorPanel(const BabyMonitorPanelFacts& facts);
// "roleChoice", "joining", "closed", "calibration", "active" or "waiting".
QString babyMonitorPanelName(BabyMonitorPanel panel);

struct BabyMonitorStopBarFacts {
    bool runtime = false;
    bool released = false;
    // The controller's stop or the screen's own stop runs.
    bool stopping = false;
    BabyMonitorStage stage = BabyMonitorStage::waiting;
};
struct BabyMonitorStopBar {
    bool shown = false;
    QString label;
    bool filled = false;
    bool enabled = false;
};
BabyMonitorStopBar babyMonitorStopBar(const BabyMonitorStopBarFacts& facts, const AppLocalizations& texts);

// A status card: an icon name of the kit's Icon and its text.
struct BabyMonitorStatusCard {
    QString icon;
    QString text;
    bool operator==(const BabyMonitorStatusCard&) const = default;
};

struct BabyMonitorClosedFacts {
    bool released = false;
    std::optional<BabyMonitorEnd> end;
    bool controllerStopping = false;
    bool screenStopping = false;
    std::exception_ptr failure;
};
// The closed stage: the failure line (empty without one) and its status.
struct BabyMonitorClosedView {
    QString failure;
    BabyMonitorStatusCard status;
};
BabyMonitorClosedView babyMonitorClosedView(const BabyMonitorClosedFacts& facts, const AppLocalizations& texts);

struct BabyMonitorActiveFacts {
    BabyMonitorRole role = BabyMonitorRole::listener;
    bool paused = false;
    std::optional<BabyMonitorDelivery> delivery;
    // The monitor's capture peer is live and carries video.
    bool sendingVideo = false;
};
BabyMonitorStatusCard babyMonitorActiveStatus(const BabyMonitorActiveFacts& facts, const AppLocalizations& texts);

// The one action of the waiting, starting and ready stages.
enum class BabyMonitorWaitingAction : std::uint8_t { listen, start, waiting };
BabyMonitorWaitingAction babyMonitorWaitingAction(BabyMonitorRole role, bool canRequestListening, bool canStart);

struct BabyMonitorVideoFacts {
    // The screen wants images now (foreground, wanted, not answered off,
    // not ended).
    bool imagesWanted = false;
    bool hasState = false;
    bool wanted = false;
    bool pending = false;
    bool suspensionUnconfirmed = false;
    std::optional<bool> confirmed;
    bool changeFailed = false;
    bool ended = false;
    bool stale = false;
    bool fresh = false;
    bool outputFailed = false;
    bool hasImage = false;
};
struct BabyMonitorVideoView {
    bool showing = false;
    // The line shown instead of the picture, or empty.
    QString text;
    bool toggleShown = false;
    QString toggleLabel;
    QString toggleIcon;
    // "Waiting for the other person…" while a request awaits its answer.
    QString pendingText;
    bool brightenShown = false;
};
BabyMonitorVideoView babyMonitorVideoView(const BabyMonitorVideoFacts& facts, const AppLocalizations& texts);

struct BabyMonitorOutputFacts {
    BabyMonitorRole role = BabyMonitorRole::listener;
    bool hasOutput = false;
    bool stopped = false;
    bool voice = false;
    std::optional<BabyMonitorSoundSelection> sound;
    bool soundPlaying = false;
    bool voiceConnected = false;
    bool voiceAvailable = false;
    bool soundAvailable = false;
    bool canChooseSound = false;
    bool canTalk = false;
    bool failed = false;
};
struct BabyMonitorOutputView {
    QString status;
    QString statusIcon;
    bool holdButton = false;
    bool holdEnabled = false;
    bool soundButton = false;
    bool soundEnabled = false;
    // The stop button's label, or empty without one.
    QString stopLabel;
    QString failure;
};
BabyMonitorOutputView babyMonitorOutputView(const BabyMonitorOutputFacts& facts, const AppLocalizations& texts);

struct BabyMonitorRecordingFacts {
    // The monitor shows the listener's recording indicator.
    bool peerRecording = false;
    bool session = false;
    std::optional<BabyMonitorCaptureState> state;
    bool beginTask = false;
    bool finishTask = false;
    // A start, stop or keep of an interrupted recording is in flight.
    bool operationInFlight = false;
    // The screen's own failure flag, or the session's failure with an attempt.
    bool failed = false;
    bool attempt = false;
    bool canKeepInterrupted = false;
    std::optional<MonitorRecordingState> completed;
    bool limitReached = false;
    bool canStartAudio = false;
    bool canStartVideo = false;
    bool dialogOpen = false;
    bool actionBusy = false;
};
struct BabyMonitorRecordingView {
    QString indicator;
    QString progress;
    bool showsTime = false;
    bool progressBar = false;
    bool stopShown = false;
    bool stopEnabled = false;
    QString failure;
    bool failureActions = false;
    bool keepInterrupted = false;
    bool card = false;
    QString limit;
    bool cardKeep = false;
    bool recordAudio = false;
    bool recordVideo = false;
    bool actionsEnabled = false;
    bool recordEnabled = false;
};
BabyMonitorRecordingView babyMonitorRecordingView(const BabyMonitorRecordingFacts& facts, const AppLocalizations& texts);

// The Recordings button: with a store, before any runtime, once released,
// or while active.
bool babyMonitorRecordingsShown(bool store, bool runtime, bool released, BabyMonitorStage stage);

// The activity entry's text.
QString babyMonitorActivityText(const std::optional<BabyMonitorAlarm>& alarm, const AppLocalizations& texts);

// The calming sound sheet's choice: white noise for 15 minutes at first.
struct CalmingSoundChoice {
    BabyMonitorCalmingSound sound = BabyMonitorCalmingSound::whiteNoise;
    BabyMonitorSoundDuration duration = BabyMonitorSoundDuration::fifteenMinutes;
    BabyMonitorSoundSelection selection() const { return {sound, duration}; }
};

}  // namespace ulvox
