/*
 * Runs file and PCM captures on one recorder and guards them with leases. beginStart and beginPcm
 * register a start under a new generation and run it as a task; stopNow raises the generation,
 * waits for that start and lets finishNative stop the recorder and keep or delete the file. The
 * starts check their generation again after waits, since a stop or a close can come in there. A
 * lease adds its own checks and then calls the same private operations, while a live lease only
 * marks the microphone as lent.
 */
#include "ulvoxen_app/media/audio/audio_recording_service.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include <QCoroTask>

#include "ulvoxen_app/kernel/logging/graph_log.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvox_async/async_errors.h"
#include "ulvox_async/timer_factory.h"

namespace ulvox {

namespace {

std::int64_t audioSystemMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// A purpose check that stays refused once it refused or failed.
class AudioRecordingService::StickyCheck {
public:
    explicit StickyCheck(PurposeCheck check) : m_check(std::move(check)) {}

    bool holds() {
        if (m_refused) return false;
        if (!m_check) return true;
        try {
            // Compared with false on purpose: an empty optional is not equal to false, so an
            // answer of nothing passes and only a definite no refuses.
            if (m_check() == false) m_refused = true;
        } catch (const std::exception& error) {
            qDebug("Recording purpose check failed: %s", error.what());
            m_refused = true;
        }
        return !m_refused;
    }

private:
    PurposeCheck m_check;
    bool m_refused = false;
};

AudioRecordingService::AudioRecordingService(AppServices& services, std::shared_ptr<AudioRecorder> recorder,
                                             AudioDirectory directory, TimerFactory& timers, WallClock wallClock)
    : AppComponent(services),
      m_recorder(std::move(recorder)),
      m_directory(directory ? std::move(directory) : AudioDirectory(&audioRecordingDirectory)),
      m_wallClock(wallClock ? std::move(wallClock) : WallClock(&audioSystemMilliseconds)),
      m_ticker(timers.createPeriodic(std::chrono::seconds(1))) {
    // Adds one for each firing, so the count follows ticks and not measured time.
    connect(m_ticker.get(), &Timer::fired, this, [this] { m_recordingSeconds = m_recordingSeconds.value() + 1; });
}

AudioRecordingService::~AudioRecordingService() = default;

const AudioRecordSettings& AudioRecordingService::fileSettings() {
    static const AudioRecordSettings settings{AudioRecordSettings::Encoder::aacLc, 16000, 1, 20000};
    return settings;
}

const AudioRecordSettings& AudioRecordingService::pcmSettings() {
    static const AudioRecordSettings settings{AudioRecordSettings::Encoder::pcm16, 16000, 1, std::nullopt};
    return settings;
}

// The task becomes a shared result first, so that the wait on it, and not the task itself, takes
// the cancellation token of m_tasks.
template <typename T>
QCoro::Task<T> AudioRecordingService::owned(QCoro::Task<T> task) {
    const auto result = SharedResult<T>::fromTask(std::move(task));
    auto wait = result.wait(m_tasks.token());
    co_return co_await wait;
}

void AudioRecordingService::log(LogLevel level, const std::string& text) const {
    logInGraph(services(), level, text);
}

// A lease blocks this even while its holder records nothing. Without one, a start or stop under
// way, an active recorder or a file path not yet cleared also counts as busy.
bool AudioRecordingService::captureAvailable() const {
    return !isClosed() && m_leaseToken == 0 && !m_start && !m_stop && !m_nativeActive && !m_filePath;
}

// The counter only grows, so a number that no longer matches never matches again: a start with
// generation 3 is outdated for good once a stop makes it 4.
bool AudioRecordingService::generationHolds(std::uint64_t generation) const {
    return !isClosed() && m_generation == generation;
}

std::shared_ptr<AudioRecordingLease> AudioRecordingService::acquireLease() {
    if (!captureAvailable()) return nullptr;
    // Tokens count up from 1 and are not handed out twice, so an old lease cannot pass for the
    // current one.
    m_leaseToken = ++m_lastToken;
    return std::make_shared<AudioRecordingLease>(*this, m_leaseToken);
}

// An outdated token changes nothing, so a late release cannot take the microphone from a newer
// holder.
void AudioRecordingService::releaseLease(std::uint64_t token) {
    if (holdsLease(token)) m_leaseToken = 0;
}

SharedResult<bool> AudioRecordingService::startRecording() {
    if (m_leaseToken != 0) return SharedResult<bool>::completed(false);
    return beginStart({});
}

AudioRecordingService::FileResult AudioRecordingService::stopRecording() {
    if (m_leaseToken != 0) return FileResult::completed(std::nullopt);
    return stopNow();
}

AudioRecordingService::FileResult AudioRecordingService::cancelRecording() {
    if (m_leaseToken != 0) return FileResult::completed(std::nullopt);
    return cancelNow();
}

QCoro::Task<bool> AudioRecordingService::hasPermission() {
    // The local copy keeps the recorder alive during the wait, and no member is touched after it.
    const auto recorder = m_recorder;
    co_return co_await recorder->hasPermission();
}

// The id is compared so that a start which ends late cannot clear the entry of a newer one.
void AudioRecordingService::forgetStart(std::uint64_t id) {
    if (m_start && m_start->id == id) m_start.reset();
}

// A call during another start joins it: it gets the same result, and its own purpose check is
// dropped without being asked.
SharedResult<bool> AudioRecordingService::beginStart(PurposeCheck purpose) {
    if (isClosed() || m_stop) return SharedResult<bool>::completed(false);
    if (m_start) return m_start->result;
    const auto generation = ++m_generation;
    const auto id = ++m_operationIds;
    auto result = m_tasks.run([this, generation, id, check = StickyCheck(std::move(purpose))]() -> QCoro::Task<bool> {
        // The failure is held back until forgetStart has run, so m_start is cleared on success and
        // on failure alike.
        std::exception_ptr failure;
        bool started = false;
        try {
            started = co_await startFile(generation, check);
        } catch (...) {
            failure = std::current_exception();
        }
        forgetStart(id);
        if (failure) std::rethrow_exception(failure);
        co_return started;
    });
    // If the task already ended within run(), forgetStart found no entry to clear. Storing one now
    // would leave a finished start in m_start, and captureAvailable would stay false.
    if (!result.isFinished()) m_start = StartInProgress{id, result};
    return result;
}

// Names do not repeat within one service even when the clock stands still or goes back: readings
// of 1000, 1000 and 990 give audio_1000.m4a, audio_1001.m4a and audio_1002.m4a.
std::string AudioRecordingService::nextFileName() {
    auto stamp = m_wallClock();
    if (stamp <= m_lastStamp) stamp = m_lastStamp + 1;
    m_lastStamp = stamp;
    return "audio_" + std::to_string(stamp) + ".m4a";
}

void AudioRecordingService::startCounting() {
    m_recordingSeconds = 0;
    m_ticker->start();
}

QCoro::Task<bool> AudioRecordingService::startFile(std::uint64_t generation, StickyCheck purpose) {
    // The generation is checked on both sides of the purpose check, because that is the caller's
    // code and may itself stop the recording or close the service.
    const auto valid = [&] { return generationHolds(generation) && purpose.holds() && generationHolds(generation); };
    if (!valid() || m_nativeActive || m_filePath) co_return false;
    // Cleared before the first wait; after a wait, clearing it could undo a cancel that came in
    // meanwhile.
    m_discard = false;
    const bool granted = co_await owned(m_recorder->hasPermission());
    if (!granted) {
        if (valid()) log(LogLevel::warning, "Microphone permission not granted");
        co_return false;
    }
    if (!valid()) co_return false;
    const auto directory = co_await owned(m_directory());
    if (!valid()) co_return false;
    std::filesystem::create_directories(directory);
    if (!valid()) co_return false;

    const auto path = directory + "/" + nextFileName();
    // Path and active flag are set before the recorder is asked to start, so finishNative has a
    // capture to stop and a file to delete even if the start fails halfway.
    m_filePath = path;
    m_nativeActive = true;
    std::exception_ptr failure;
    try {
        co_await owned(m_recorder->start(fileSettings(), path));
    } catch (...) {
        // A handler cannot co_await, so the exception is stored and the cleanup runs after the
        // handler.
        failure = std::current_exception();
    }
    if (failure) {
        m_discard = true;
        // This call ends by throwing, so the lines below run only after a successful start.
        co_await abandonFailedStart(failure, m_isRecording);
    }
    // The recorder runs by now even if this start is outdated, so isRecording shows it. An answer
    // of false from here on does not mean the microphone is free: m_nativeActive stays set until
    // finishNative runs.
    m_isRecording = true;
    if (!valid()) co_return false;
    startCounting();
    log(LogLevel::info, "Started recording to: " + path);
    co_return true;
}

// Unlike beginStart, a call during another start does not join it but gets null.
AudioRecordingService::StreamResult AudioRecordingService::beginPcm(PurposeCheck check) {
    if (isClosed() || m_start || m_stop || m_nativeActive || m_filePath) return StreamResult::completed(nullptr);
    const auto generation = ++m_generation;
    const auto id = ++m_operationIds;
    // Represents this PCM start in m_start, which holds bool results. stopNow waits on it, and a
    // file start that joins it learns from false that no file recording began.
    SharedResult<bool> startInProgress;
    // Registered before the task runs, so forgetStart clears it even if the task ends within
    // run().
    m_start = StartInProgress{id, startInProgress};
    auto result =
        m_tasks.run([this, generation, id, startInProgress,
                     sticky = StickyCheck(std::move(check))]() -> QCoro::Task<std::shared_ptr<AudioByteStream>> {
            std::exception_ptr failure;
            std::shared_ptr<AudioByteStream> stream;
            try {
                stream = co_await recordPcm(generation, sticky);
            } catch (...) {
                failure = std::current_exception();
            }
            forgetStart(id);
            // Completed on failure too, or a stop waiting for this start would not go on. m_start
            // is cleared first, so whoever wakes no longer finds the entry.
            startInProgress.complete(false);
            if (failure) std::rethrow_exception(failure);
            co_return stream;
        });
    return result;
}

QCoro::Task<std::shared_ptr<AudioByteStream>> AudioRecordingService::recordPcm(std::uint64_t generation,
                                                                               StickyCheck check) {
    const auto valid = [&] { return generationHolds(generation) && check.holds(); };
    if (!valid()) co_return std::shared_ptr<AudioByteStream>();
    const bool granted = co_await owned(m_recorder->hasPermission());
    if (!granted || !valid()) co_return std::shared_ptr<AudioByteStream>();
    // A stream never leaves a file behind.
    m_discard = true;
    m_nativeActive = true;
    // Shows as streaming before the recorder has answered; if the start fails, finishNative turns
    // it off again.
    m_isStreaming = true;
    std::exception_ptr failure;
    std::shared_ptr<AudioByteStream> stream;
    try {
        stream = co_await owned(m_recorder->startStream(pcmSettings()));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_await abandonFailedStart(failure, m_isStreaming);
    if (!valid()) co_return std::shared_ptr<AudioByteStream>();
    startCounting();
    co_return stream;
}

// A std::exception from the stop is logged and not passed on, so it cannot hide the failure of the
// start.
QCoro::Task<void> AudioRecordingService::abandonFailedStart(std::exception_ptr failure, QProperty<bool>& running) {
    try {
        co_await finishNative();
    } catch (const std::exception& error) {
        log(LogLevel::warning, std::string("Recorder did not stop after a failed start: ") + error.what());
        // Whatever the recorder still holds shows as running.
        running = m_nativeActive;
    }
    std::rethrow_exception(failure);
}

AudioRecordingService::FileResult AudioRecordingService::stopNow() {
    // Calls during a stop share its result, so the recorder is not asked to stop twice.
    if (m_stop) return m_stop->result;
    // After the service closed nothing runs any more.
    if (m_tasks.isClosed()) return FileResult::completed(std::nullopt);
    ++m_generation;
    // The seconds keep their last value after a stop; startCounting sets them back to 0.
    m_ticker->stop();
    const auto id = ++m_operationIds;
    std::optional<SharedResult<bool>> start;
    // Copied out, because the start clears m_start when it ends.
    if (m_start) start = m_start->result;
    auto result = m_tasks.run([this, id, start]() -> QCoro::Task<std::optional<std::string>> {
        std::exception_ptr failure;
        std::optional<std::string> file;
        try {
            if (start) {
                // The start's own failure belongs to whoever awaited it.
                try {
                    auto wait = start->wait(m_tasks.token());
                    co_await wait;
                } catch (const OperationCancelled&) {
                    // A cancelled wait is not treated as a failed start: it ends this stop before
                    // finishNative is reached.
                    throw;
                } catch (const std::exception& error) {
                    log(LogLevel::debug, std::string("Recording start failed before the stop: ") + error.what());
                }
            }
            file = co_await finishNative();
        } catch (...) {
            failure = std::current_exception();
        }
        if (m_stop && m_stop->id == id) m_stop.reset();
        if (failure) std::rethrow_exception(failure);
        co_return file;
    });
    // As with a start, a stop that ended within run() is not stored; it would answer later stops
    // with its old result and bar new starts.
    if (!result.isFinished()) m_stop = StopInProgress{id, result};
    return result;
}

// The flag is set before joining a stop that may already run. finishNative reads it after the
// recorder has stopped, so a cancel during that wait still deletes the file, and the earlier
// caller of stop gets nothing as well.
AudioRecordingService::FileResult AudioRecordingService::cancelNow() {
    m_discard = true;
    return stopNow();
}

// Flags and path are cleared whether or not the recorder's stop succeeds, and only then is the
// file dealt with. With no capture active and no path set, it answers nothing, so a stop without a
// recording is harmless.
QCoro::Task<std::optional<std::string>> AudioRecordingService::finishNative() {
    const auto path = m_filePath;
    std::optional<std::string> answer;
    std::exception_ptr failure;
    if (m_nativeActive) {
        try {
            answer = co_await owned(m_recorder->stop());
        } catch (...) {
            failure = std::current_exception();
        }
        // A recorder that failed its stop has let the microphone go too:
        // the next recording may start.
        m_nativeActive = false;
    }
    m_isRecording = false;
    m_isStreaming = false;
    m_filePath.reset();
    if (failure) {
        if (path) {
            std::error_code ignored;
            // The error_code form does not throw on a failed delete, so the recorder's failure is
            // the one passed on.
            std::filesystem::remove(*path, ignored);
        }
        std::rethrow_exception(failure);
    }
    // The recorder's answer counts only as a sign that a file came out; the path handed back is
    // the one chosen at the start.
    if (m_discard || !answer || !path) {
        if (path) {
            std::error_code ignored;
            std::filesystem::remove(*path, ignored);
            if (ignored) log(LogLevel::warning, "Discarded recording could not be deleted: " + ignored.message());
        }
        co_return std::nullopt;
    }
    log(LogLevel::info, "Stopped recording. File saved at: " + *path);
    co_return path;
}

QCoro::Task<void> AudioRecordingService::onClose() {
    // Later calls wait for the first close, so the recorder is disposed of once.
    if (!m_closing) m_closing = SharedResult<void>::fromTask(closeNow());
    const auto closing = *m_closing;
    co_await closing;
}

QCoro::Task<void> AudioRecordingService::closeNow() {
    // From here on every generation check fails.
    closeLifecycle();
    std::exception_ptr failure;
    try {
        // Works after closeLifecycle because stopNow looks at m_tasks and not at isClosed().
        const auto cancel = cancelNow();
        co_await cancel;
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        const auto recorder = m_recorder;
        co_await recorder->dispose();
    } catch (...) {
        // The first failure is kept. It is thrown at the very end, so a failed cancel does not
        // prevent the disposal or the resets below.
        if (!failure) failure = std::current_exception();
    }
    m_nativeActive = false;
    m_leaseToken = 0;
    m_isRecording = false;
    m_isStreaming = false;
    m_ticker->stop();
    // Closed after the cancel, which runs as one of these tasks; with m_tasks closed earlier,
    // stopNow would answer nothing and leave the recorder running.
    co_await m_tasks.close();
    if (failure) std::rethrow_exception(failure);
}

// The lease.

AudioRecordingLease::AudioRecordingLease(AudioRecordingService& service, std::uint64_t token)
    : m_service(&service), m_token(token) {}

AudioRecordingLease::~AudioRecordingLease() {
    // The QPointer turns null when the service is destroyed, so a lease may outlive it.
    if (m_closed || !m_service || !m_service->holdsLease(m_token)) return;
    // Dropped without a close: whatever it captured is discarded.
    auto& service = *m_service;
    // A destructor cannot wait, so the cancel goes on in the service's tasks. While it runs,
    // m_stop keeps captureAvailable false, although the lease is already released.
    service.releaseLease(m_token);
    if (!service.isClosed()) service.cancelNow();
}

bool AudioRecordingLease::isCurrent() const {
    return !m_closed && m_service && !m_service->isClosed() && m_service->holdsLease(m_token);
}

bool AudioRecordingLease::mayCapture() const { return isCurrent() && m_lentLive == 0; }

SharedResult<bool> AudioRecordingLease::start(PurposeCheck current) {
    if (!mayCapture() || m_closing) return SharedResult<bool>::completed(false);
    return m_service->beginStart(std::move(current));
}

AudioRecordingService::StreamResult AudioRecordingLease::startPcm16Stream(PurposeCheck check) {
    if (!mayCapture() || m_closing) return AudioRecordingService::StreamResult::completed(nullptr);
    // Held weakly, since a strong pointer in the service's task would keep a dropped lease alive.
    // Once the lease is gone or no longer current, the check below answers false and the stream
    // start gives up.
    std::weak_ptr<AudioRecordingLease> weak = weak_from_this();
    return m_service->beginPcm([weak, check = std::move(check)]() -> std::optional<bool> {
        const auto lease = weak.lock();
        if (!lease || !lease->isCurrent()) return false;
        return check ? check() : std::nullopt;
    });
}

AudioRecordingService::FileResult AudioRecordingLease::stop() {
    if (!mayCapture()) return AudioRecordingService::FileResult::completed(std::nullopt);
    return m_service->stopNow();
}

AudioRecordingService::FileResult AudioRecordingLease::cancel() {
    if (!mayCapture()) return AudioRecordingService::FileResult::completed(std::nullopt);
    return m_service->cancelNow();
}

// captureAvailable cannot serve here, because it asks that no lease is out; the remaining
// conditions are the same.
bool AudioRecordingLease::canBorrowForLive() const {
    if (!isCurrent() || m_closing || m_lentLive != 0) return false;
    const auto& service = *m_service;
    return !service.m_start && !service.m_stop && !service.m_nativeActive && !service.m_filePath;
}

std::shared_ptr<AudioRecordingLiveLease> AudioRecordingLease::borrowForLive() {
    if (!canBorrowForLive()) return nullptr;
    // Each loan gets a new number, so a live lease from an earlier loan cannot act for this one.
    m_lentLive = ++m_liveIds;
    return std::make_shared<AudioRecordingLiveLease>(weak_from_this(), m_lentLive);
}

SharedResult<void> AudioRecordingLease::close() {
    if (m_closing) return m_closing->second;
    if (m_closed) return SharedResult<void>::completed();
    // Refused, not postponed: the live lease has to be closed first, and then close() called
    // again.
    if (m_lentLive != 0) return SharedResult<void>::failed(StateError(kLiveMicrophoneInUse));
    if (!m_service || m_service->m_tasks.isClosed()) {
        m_closed = true;
        return SharedResult<void>::completed();
    }
    const auto id = ++m_closeIds;
    // Keeps the lease alive until closeNow ends, even if its holder drops it meanwhile.
    auto self = shared_from_this();
    auto result = m_service->m_tasks.run([self, id]() { return self->closeNow(id); });
    if (!result.isFinished()) m_closing.emplace(id, result);
    return result;
}

// If the cancel fails, the release and m_closed are skipped, so the lease keeps its token.
// m_closing is cleared in either case, which lets a later call begin a new close.
QCoro::Task<void> AudioRecordingLease::closeNow(std::uint64_t closeId) {
    std::exception_ptr failure;
    try {
        if (isCurrent()) {
            const auto cancel = m_service->cancelNow();
            co_await cancel;
        }
        if (m_service) m_service->releaseLease(m_token);
        m_closed = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (m_closing && m_closing->first == closeId) m_closing.reset();
    if (failure) std::rethrow_exception(failure);
}

// The live lease.

AudioRecordingLiveLease::AudioRecordingLiveLease(std::weak_ptr<AudioRecordingLease> lease, std::uint64_t id)
    : m_lease(std::move(lease)), m_id(id) {}

// The lease is held weakly, so dropping it ends the loan even if the live lease was not closed.
bool AudioRecordingLiveLease::current() const {
    const auto lease = m_lease.lock();
    return lease && lease->isCurrent() && lease->lends(m_id);
}

// The static coroutine takes the shared pointer by value, so this object outlives the wait for the
// permission.
QCoro::Task<bool> AudioRecordingLiveLease::hasPermission() { return askPermission(shared_from_this()); }

QCoro::Task<bool> AudioRecordingLiveLease::askPermission(std::shared_ptr<AudioRecordingLiveLease> self) {
    if (!self->current()) co_return false;
    const QPointer<AudioRecordingService> service = self->m_lease.lock()->m_service;
    const bool granted = co_await service->hasPermission();
    co_return granted && self->current();
}

// A second close, or one after the lease has gone, does nothing; the number check protects a newer
// loan.
void AudioRecordingLiveLease::close() {
    const auto lease = m_lease.lock();
    if (lease && lease->lends(m_id)) lease->m_lentLive = 0;
}

}  // namespace ulvox
