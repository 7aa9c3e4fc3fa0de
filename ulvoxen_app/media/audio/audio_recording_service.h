// AudioRecordingService: the single owner of the microphone. It records voice
// into AAC files or hands out raw 16-bit PCM as a stream, and lets one user
// at a time hold the microphone:
//  - AudioRecordingLease: exclusive use by a feature (clips, voice notes,
//    the PCM capture of live voice); the holder may lend the microphone to a
//    live audio path that captures on its own (AudioRecordingLiveLease);
//  - without a lease, the direct voice-note operations record files.
// Screens read isRecording, isStreaming and recordingSeconds. Every running
// start belongs to a generation: a stop or a close moves the generation on,
// so a start that resumes afterwards gives up and leaves the recorder to the
// stop that invalidated it.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QBindable>
#include <QPointer>
#include <QProperty>
#include <QCoroFwd>

#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/media/audio/audio_directory.h"
#include "ulvoxen_app/media/audio/audio_recorder.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"

namespace ulvox {

class AudioRecordingLease;
class Timer;
class TimerFactory;
enum class LogLevel : std::uint8_t;

inline constexpr const char* kLiveMicrophoneInUse = "Live microphone is still in use";

class AudioRecordingService : public AppComponent {
    Q_OBJECT
public:
    // Milliseconds since the epoch, for the file names.
    using WallClock = std::function<std::int64_t()>;
    // Whether the caller's purpose still holds; nothing counts as yes. Once
    // it answered no (or failed) it is not asked again.
    using PurposeCheck = std::function<std::optional<bool>()>;
    using FileResult = SharedResult<std::optional<std::string>>;
    using StreamResult = SharedResult<std::shared_ptr<AudioByteStream>>;

    AudioRecordingService(AppServices& services, std::shared_ptr<AudioRecorder> recorder, AudioDirectory directory,
                          TimerFactory& timers, WallClock wallClock = {});
    ~AudioRecordingService() override;

    // AAC-LC, 16 kHz, mono, 20 kbit/s, without gain, echo or noise processing.
    static const AudioRecordSettings& fileSettings();
    // 16-bit PCM, 16 kHz, mono, without processing.
    static const AudioRecordSettings& pcmSettings();

    // A lease when the microphone is free; else null.
    std::shared_ptr<AudioRecordingLease> acquireLease();
    // Direct voice notes, only while no lease is out: false, or nothing,
    // while one is.
    SharedResult<bool> startRecording();
    FileResult stopRecording();
    FileResult cancelRecording();
    QCoro::Task<bool> hasPermission();

    bool captureAvailable() const;
    QBindable<bool> isRecording() { return &m_isRecording; }
    QBindable<bool> isStreaming() { return &m_isStreaming; }
    QBindable<int> recordingSeconds() { return &m_recordingSeconds; }

    QCoro::Task<void> onClose() override;

private:
    friend class AudioRecordingLease;

    struct StartInProgress {
        std::uint64_t id;
        SharedResult<bool> result;
    };
    struct StopInProgress {
        std::uint64_t id;
        FileResult result;
    };

    class StickyCheck;

    bool generationHolds(std::uint64_t generation) const;
    SharedResult<bool> beginStart(PurposeCheck purpose);
    QCoro::Task<bool> startFile(std::uint64_t generation, StickyCheck purpose);
    StreamResult beginPcm(PurposeCheck check);
    QCoro::Task<std::shared_ptr<AudioByteStream>> recordPcm(std::uint64_t generation, StickyCheck check);
    FileResult stopNow();
    FileResult cancelNow();
    QCoro::Task<std::optional<std::string>> finishNative();
    // Stops what a failed start left running, then passes its failure on.
    QCoro::Task<void> abandonFailedStart(std::exception_ptr failure, QProperty<bool>& running);
    QCoro::Task<void> closeNow();
    std::string nextFileName();
    void startCounting();
    void forgetStart(std::uint64_t id);
    bool holdsLease(std::uint64_t token) const { return m_leaseToken == token && token != 0; }
    void releaseLease(std::uint64_t token);
    // Waits for `task`, or ends with OperationCancelled when the service goes.
    template <typename T>
    QCoro::Task<T> owned(QCoro::Task<T> task);
    void log(LogLevel level, const std::string& text) const;

    std::shared_ptr<AudioRecorder> m_recorder;
    AudioDirectory m_directory;
    WallClock m_wallClock;
    std::unique_ptr<Timer> m_ticker;
    QProperty<bool> m_isRecording{false};
    QProperty<bool> m_isStreaming{false};
    QProperty<int> m_recordingSeconds{0};
    std::optional<std::string> m_filePath;
    std::optional<StartInProgress> m_start;
    std::optional<StopInProgress> m_stop;
    std::uint64_t m_operationIds = 0;
    std::uint64_t m_generation = 0;
    std::int64_t m_lastStamp = 0;
    bool m_discard = false;
    bool m_nativeActive = false;
    // 0: the microphone is not leased.
    std::uint64_t m_leaseToken = 0;
    std::uint64_t m_lastToken = 0;
    std::optional<SharedResult<void>> m_closing;
    TaskOwner m_tasks;
};

class AudioRecordingLiveLease;

// Exclusive use of the microphone. Dropping a lease that was never closed
// gives the microphone back and discards what it was capturing.
class AudioRecordingLease : public std::enable_shared_from_this<AudioRecordingLease> {
public:
    using PurposeCheck = AudioRecordingService::PurposeCheck;

    AudioRecordingLease(AudioRecordingService& service, std::uint64_t token);
    ~AudioRecordingLease();
    AudioRecordingLease(const AudioRecordingLease&) = delete;
    AudioRecordingLease& operator=(const AudioRecordingLease&) = delete;

    bool isCurrent() const;
    bool isClosed() const { return m_closed; }

    SharedResult<bool> start(PurposeCheck current = {});
    AudioRecordingService::StreamResult startPcm16Stream(PurposeCheck check = {});
    AudioRecordingService::FileResult stop();
    AudioRecordingService::FileResult cancel();

    bool canBorrowForLive() const;
    std::shared_ptr<AudioRecordingLiveLease> borrowForLive();

    // Single-flight while it runs; a failed close may be repeated.
    SharedResult<void> close();

private:
    friend class AudioRecordingLiveLease;

    // Current, with no live lease out.
    bool mayCapture() const;
    bool lends(std::uint64_t liveId) const { return m_lentLive == liveId && liveId != 0; }
    QCoro::Task<void> closeNow(std::uint64_t closeId);

    QPointer<AudioRecordingService> m_service;
    std::uint64_t m_token;
    std::optional<std::pair<std::uint64_t, SharedResult<void>>> m_closing;
    std::uint64_t m_closeIds = 0;
    // 0: nothing lent.
    std::uint64_t m_lentLive = 0;
    std::uint64_t m_liveIds = 0;
    bool m_closed = false;
};

// The microphone lent to a live audio path that captures on its own.
class AudioRecordingLiveLease : public std::enable_shared_from_this<AudioRecordingLiveLease> {
public:
    AudioRecordingLiveLease(std::weak_ptr<AudioRecordingLease> lease, std::uint64_t id);

    bool current() const;
    // True only when permission is granted and the live lease is still
    // current afterwards.
    QCoro::Task<bool> hasPermission();
    // Gives the microphone back to its lease.
    void close();

private:
    static QCoro::Task<bool> askPermission(std::shared_ptr<AudioRecordingLiveLease> self);

    std::weak_ptr<AudioRecordingLease> m_lease;
    std::uint64_t m_id;
};

}  // namespace ulvox
