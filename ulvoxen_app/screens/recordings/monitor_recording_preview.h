// MonitorRecordingPreview: plays back one stored baby-monitor recording on
// this device. It borrows the recording's file from the store through a read
// (at most one at a time), hands it to a preview output (the native player
// with its picture for audio with video, the platform audio player
// otherwise), follows the output's state and position, and plays, pauses,
// replays, seeks, keeps or deletes the recording.
//
// Every long step belongs to a generation and an open token: a close, a
// suspension, another open, a lost permission or a removal moves them on,
// and each continuation checks them again after every wait and drops what
// it found when stale. On closing, the output is disposed before the read
// is given back, so no player holds the file when the store releases it.
// A registry service: the preview screen installs it and removes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>
#include <QMetaObject>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording.h"
#include "ulvoxen_app/monitor/recordings/selected_recording_preview_output.h"

namespace ulvox {

class MonitorRecordingRead;
class MonitorRecordingStore;
class RecordingAudioSession;
class RecordingPreviewOutput;

class MonitorRecordingPreview : public AppLifecycle {
    Q_OBJECT
public:
    using Predicate = std::function<bool()>;
    using AudioSessionProvider = std::function<QCoro::Task<std::shared_ptr<RecordingAudioSession>>()>;
    using OutputFactory = std::function<std::shared_ptr<RecordingPreviewOutput>(MonitorRecordingKind)>;

    struct Hooks {
        // The installing profile is still signed in, may communicate and
        // contacts are not restricted.
        Predicate permitted;
        // The screen is mounted, not closing, current and focused.
        Predicate visible;
        // Whether this platform plays recordings at all.
        bool supported = true;
        AudioSessionProvider audioSession;
        OutputFactory createOutput;
    };

    MonitorRecordingPreview(std::shared_ptr<MonitorRecordingStore> store, Hooks hooks);
    ~MonitorRecordingPreview() override;

    // Loads the recording, paused at its start. The same recording while
    // its open runs joins it; another fails "Another recording is loading".
    SharedResult<void> open(MonitorRecording recording);
    // Stops playback, disposes the output and gives the read back; the
    // selection stays.
    SharedResult<void> closeRead();
    // Play, pause or replay; on a suspended preview opens the selection
    // again and plays it.
    SharedResult<void> toggle();
    // Moves the playhead within the effective duration.
    SharedResult<void> seek(std::chrono::microseconds position);
    QCoro::Task<void> keepSelected();
    QCoro::Task<void> removeSelected();
    // Evaluates `permitted` again: false clears the selection and suspends.
    // The installation calls it whenever what the predicate reads changes.
    void checkPermission();

    const std::shared_ptr<MonitorRecordingStore>& store() const { return m_store; }
    const std::optional<MonitorRecording>& selected() const { return m_selected; }
    std::chrono::microseconds position() const { return m_position; }
    bool playing() const { return m_playing; }
    bool completed() const { return m_completed; }
    std::exception_ptr lastError() const { return m_lastError; }
    std::optional<std::chrono::microseconds> playbackDuration() const { return m_playbackDuration; }
    bool opening() const { return m_openFuture.has_value(); }
    bool closing() const { return m_closeFuture.has_value(); }
    bool seeking() const { return m_seekFuture.has_value(); }
    bool toggling() const { return m_toggleFuture.has_value(); }
    // Any of the four in flight.
    bool busy() const { return opening() || closing() || seeking() || toggling(); }

    bool loaded() const;
    std::optional<RecordingPreviewImage> image() const;
    std::optional<std::chrono::microseconds> effectiveDuration() const;

    void onInit() override;
    QCoro::Task<void> onClose() override;

private:
    using Token = std::shared_ptr<const int>;

    bool currentFor(std::uint64_t generation) const;
    bool readCurrent() const;
    QCoro::Task<void> openSteps(MonitorRecording recording, std::uint64_t generation, Token token);
    void subscribe(std::uint64_t generation, Token token);
    QCoro::Task<void> loadSteps(std::shared_ptr<RecordingPreviewOutput> output,
                                std::shared_ptr<MonitorRecordingRead> read, std::uint64_t generation, Token token);
    QCoro::Task<void> retireOutput(Token token);
    QCoro::Task<void> closeSteps();
    SharedResult<void> disposeNative();
    QCoro::Task<void> disposeSteps();
    QCoro::Task<void> toggleSteps();
    QCoro::Task<void> seekSteps(std::shared_ptr<RecordingPreviewOutput> output, std::chrono::microseconds target,
                                std::uint64_t generation);
    void failed(std::exception_ptr error);
    void suspendInBackground();
    void onGuardsChanged();
    void clearSubscriptions();

    std::shared_ptr<MonitorRecordingStore> m_store;
    Hooks m_hooks;

    std::optional<MonitorRecording> m_selected;
    std::chrono::microseconds m_position{0};
    bool m_playing = false;
    bool m_completed = false;
    std::exception_ptr m_lastError;
    std::optional<std::chrono::microseconds> m_playbackDuration;
    std::optional<SharedResult<void>> m_openFuture;
    std::optional<SharedResult<void>> m_closeFuture;
    std::optional<SharedResult<void>> m_seekFuture;
    std::optional<SharedResult<void>> m_toggleFuture;

    std::shared_ptr<RecordingPreviewOutput> m_output;
    std::shared_ptr<MonitorRecordingRead> m_read;
    std::shared_ptr<RecordingAudioSession> m_session;
    QMetaObject::Connection m_stateSubscription;
    QMetaObject::Connection m_positionSubscription;
    QMetaObject::Connection m_eventSubscription;
    QMetaObject::Connection m_interruptionSubscription;
    QMetaObject::Connection m_noisySubscription;
    std::optional<SharedResult<bool>> m_activation;
    bool m_activationRequested = false;
    std::optional<SharedResult<void>> m_loadFuture;
    std::optional<SharedResult<void>> m_disposeFuture;
    Token m_token;
    std::optional<std::string> m_openingId;
    std::uint64_t m_generation = 0;
    std::optional<std::uint64_t> m_loadedGeneration;
    bool m_retired = false;
    bool m_watching = false;
    QMetaObject::Connection m_erasureSubscription;
    // Last: destroyed first.
    TaskOwner m_tasks;
};

}  // namespace ulvox
