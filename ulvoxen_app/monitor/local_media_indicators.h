// The device's visible capture and recording indicator, owned by the native
// shell behind "fr.korvaldi.ulvoxen/local_media".
//
// LocalMediaIndicators is the one application-wide service over that
// channel; it lends the indicator to at most one monitor session at a time
// as a LocalMediaIndicator. The session presents it before it captures,
// confirms each purpose ("active", "capture"), asks whether it still shows
// ("state"), shows and hides a recording mark, and releases it once its
// media have stopped. The shell may ask the session to stop ("stop" with
// the binding). Every answer of the shell is taken only when the indicator
// is still lent to the same session, not retired, the service not disposed
// and the caller's own check still holds after the wait: a session that
// ended while the shell answered never believes it is shown.
//
// The LocalRecordingIndication it makes is the proof of a shown recording
// mark that the recording code carries.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/monitor/recordings/local_recording_indication.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording.h"

namespace ulvox {

// The localized texts of the indicators, made by the monitor screens.
struct BabyMonitorIndicatorCopy {
    std::string title;
    // "body" of "present" on a monitor without video.
    std::string microphone;
    // "body" of "present" on a listener.
    std::string listening;
    std::string stop;
    std::string stopping;
    // "body" of "recording"; missing or blank: no recording offered.
    std::optional<std::string> recording;
    // "body" of "present" with video; blank: no video offered.
    std::string camera;
    bool rtl = false;

    bool recordingOffered() const;
    bool videoOffered() const;
};

class LocalMediaIndicator;

class LocalMediaIndicators : public std::enable_shared_from_this<LocalMediaIndicators> {
public:
    static constexpr const char* kChannel = "fr.korvaldi.ulvoxen/local_media";
    static constexpr std::size_t kMaxAccountLength = 256;
    // The "recordingCapabilities" answer of a shell whose recording mark
    // tells audio from audio with video.
    static constexpr std::int64_t kTypedRecordingCapabilities = 2;

    using StopHook = std::function<QCoro::Task<void>()>;

    // Made with make_shared: the lent indicators keep a weak reference.
    LocalMediaIndicators(PlatformChannels& channels, bool supported);
    ~LocalMediaIndicators();
    LocalMediaIndicators(const LocalMediaIndicators&) = delete;
    LocalMediaIndicators& operator=(const LocalMediaIndicators&) = delete;

    // Once, unless disposed: when supported, answers the shell's "stop".
    void initialize();
    // Stops and releases a lent indicator, then removes the handler.
    SharedResult<void> dispose();

    // None unless supported, initialised, not disposed and free. FormatError
    // for a token that is not a monitor session identifier; ArgumentError
    // "Invalid local media account binding" for an account outside 1 to 256
    // characters.
    std::shared_ptr<LocalMediaIndicator> reserve(std::string account, bool monitor, StopHook stop, std::string token);
    QCoro::Task<bool> supportsTypedRecordingIndication();

    bool supported() const { return m_supported; }
    bool initialized() const { return m_initialized; }
    bool disposed() const { return m_disposed; }
    std::shared_ptr<LocalMediaIndicator> current() const { return m_current; }

private:
    friend class LocalMediaIndicator;

    bool free() const { return m_supported && m_initialized && !m_disposed && !m_current; }
    QCoro::Task<Value> handleNative(std::string method, Value arguments);
    QCoro::Task<void> runDispose();

    MethodChannel m_channel;
    bool m_supported;
    std::shared_ptr<LocalMediaIndicator> m_current;
    bool m_initialized = false;
    bool m_disposed = false;
    SingleFlight<void> m_dispose;
};

class LocalMediaIndicator : public std::enable_shared_from_this<LocalMediaIndicator> {
public:
    using Check = std::function<bool()>;

    LocalMediaIndicator(std::weak_ptr<LocalMediaIndicators> indicators, MethodChannel channel, std::string token,
                        std::string account, bool monitor, LocalMediaIndicators::StopHook stop);
    ~LocalMediaIndicator();
    LocalMediaIndicator(const LocalMediaIndicator&) = delete;
    LocalMediaIndicator& operator=(const LocalMediaIndicator&) = delete;

    // StateError "Local media indicator unavailable" before anything is sent
    // (not usable, presented already, not normal mode, the check false, the
    // camera on a listener); "Local media presentation retired" for a false
    // or late answer.
    QCoro::Task<void> present(std::string body, bool camera, Check check, bool normalMode, bool rtl, std::string stop,
                              std::string stopping, std::string title);
    // "Local media purpose unavailable" / "Local media purpose retired".
    QCoro::Task<void> active(Check check);
    // Monitor only: "Local microphone purpose unavailable" / "... retired".
    QCoro::Task<void> beforeCapture(Check check);
    // "Recording indicator unavailable", "Typed recording indication
    // unavailable", "Recording indicator not confirmed"; the format error of
    // a recording token that cannot be requested passes on.
    QCoro::Task<void> showRecording(std::string body, Check check, MonitorRecordingKind kind,
                                    std::string recordingToken);
    // Nothing unless lent out with that recording token; StateError
    // "Recording indicator release uncertain" unless the shell confirms.
    SharedResult<void> hideRecording(std::string recordingToken);
    // False without a confirmed presentation; a shell no longer showing it
    // requests the stop.
    QCoro::Task<bool> refresh();
    // Retires the indicator and frees the owner; StateError "Recording still
    // owned" while a recording token is held (the owner stays occupied).
    SharedResult<void> releaseAfterMediaStopped();
    // The shell's stop or a failed refresh: retires and calls the stop hook
    // once (a failed hook may be asked again).
    SharedResult<void> requestStop();

    // The recording indication while current, else none.
    std::shared_ptr<LocalRecordingIndication> recordingIndication();

    // The same operations as hooks bound to this indicator.
    std::function<SharedResult<void>()> releaseHook();
    std::function<QCoro::Task<void>(Check)> beforeCaptureHook();
    std::function<QCoro::Task<void>(Check)> activeHook();
    std::function<SharedResult<void>(std::string)> hideRecordingHook();

    const std::string& token() const { return m_token; }
    const std::string& account() const { return m_account; }
    bool monitor() const { return m_monitor; }
    bool retired() const { return m_retired; }
    bool presented() const { return m_presented; }
    bool confirmed() const { return m_confirmed; }
    bool purposeActive() const { return m_purposeActive; }
    bool stopDone() const { return m_stopDone; }
    const std::optional<std::string>& recordingToken() const { return m_recordingToken; }
    std::optional<MonitorRecordingKind> recordingKind() const { return m_recordingKind; }
    // Lent out, not retired, the owner not disposed.
    bool usable() const;
    ValueMap binding() const;

private:
    friend class LocalMediaIndicators;

    bool owns() const;
    void retire();
    QCoro::Task<void> runStop();
    QCoro::Task<void> runRelease();

    std::weak_ptr<LocalMediaIndicators> m_indicators;
    MethodChannel m_channel;
    std::string m_token;
    std::string m_account;
    bool m_monitor;
    LocalMediaIndicators::StopHook m_stop;
    bool m_retired = false;
    bool m_presented = false;
    bool m_confirmed = false;
    bool m_stopDone = false;
    SingleFlight<void> m_stopTask;
    SingleFlight<void> m_releaseTask;
    bool m_purposeActive = false;
    std::optional<std::string> m_recordingToken;
    std::optional<MonitorRecordingKind> m_recordingKind;
    std::shared_ptr<LocalRecordingIndication> m_recordingIndication;
};

}  // namespace ulvox
