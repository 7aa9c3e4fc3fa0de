/*
 * Records from the default input either into a file through AacFileCapture or as raw samples
 * through a QAudioSource, one at a time. ensureIdle() guards both starts; stop() ends whichever
 * runs and gives a path for a file alone. m_file and m_stream say what is running, and since
 * stop() or dispose() may clear m_file while another coroutine waits, start() and stopFile()
 * compare it with their own pointer after the wait.
 */
#include "ulvoxen_app/platform/audio/qt_audio_recorder.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSource>
#include <QCoroTask>
#include <QMediaDevices>
#include <QtGlobal>

#include "ulvox_async/signal_wait.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/media/audio/recorded_clip_check.h"
#include "ulvoxen_app/platform/audio/aac_file_capture.h"

namespace ulvox {

struct QtAudioRecorder::StreamCapture {
    std::unique_ptr<QAudioSource> source;
    std::shared_ptr<AudioByteStream> stream;
};

QtAudioRecorder::QtAudioRecorder(TimerFactory& timers) : m_timers(timers) {}

QtAudioRecorder::~QtAudioRecorder() {
    // A destructor cannot wait for the muxer; dispose() is what gives a running file its orderly
    // end.
    stopStream();
    m_file.reset();
}

QCoro::Task<bool> QtAudioRecorder::hasPermission() {
    const bool present = !m_disposed && !QMediaDevices::defaultAudioInput().isNull();
    co_return present;
}

void QtAudioRecorder::ensureIdle() const {
    if (m_disposed) throw PlatformException("audio", "Recorder disposed");
    if (m_file || m_stream) throw PlatformException("audio", "Recorder already running");
}

QCoro::Task<void> QtAudioRecorder::start(AudioRecordSettings settings, std::string path) {
    ensureIdle();
    auto capture = std::make_unique<AacFileCapture>(settings, path);
    // A source that fails ends the pipeline: the wait is for whichever of
    // the first sound and the end comes first.
    NextEmission settled(capture.get(), &AacFileCapture::changed);
    try {
        capture->start();
    } catch (const PlatformException&) {
        // The pipeline goes first, so that the file is closed before it is removed.
        capture.reset();
        removeFile(path);
        throw;
    }
    auto* file = capture.get();
    // Stored before the wait, so that stop() can reach the capture and a second start() is refused
    // meanwhile.
    m_file = std::move(capture);
    // Only now does the caller count recorded seconds: a note stopped
    // before its first sound would hold none.
    if (!file->hasSound() && !file->hasEnded()) co_await settled.wait(m_timers, kFirstSoundLimit);
    // The capture may be gone after the wait, so the pointer is only compared until this check has
    // passed.
    if (m_file.get() != file) throw PlatformException("audio", "Microphone could not start: the recorder was stopped");
    if (file->hasSound() && !file->hasEnded()) co_return;
    // A copy, because failure() refers into the capture that the next line destroys.
    const auto failure = file->failure();
    m_file.reset();
    removeFile(path);
    if (failure) throw PlatformException("audio", "Microphone could not start: " + *failure);
    throw PlatformException("audio", kNoSoundArrived);
}

void QtAudioRecorder::removeFile(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

QCoro::Task<std::shared_ptr<AudioByteStream>> QtAudioRecorder::startStream(AudioRecordSettings settings) {
    ensureIdle();
    QAudioFormat format;
    format.setSampleRate(settings.sampleRate);
    format.setChannelCount(settings.channels);
    format.setSampleFormat(QAudioFormat::Int16);
    auto capture = std::make_unique<StreamCapture>();
    capture->source = std::make_unique<QAudioSource>(QMediaDevices::defaultAudioInput(), format);
    capture->stream = std::make_shared<AudioByteStream>();
    QIODevice* device = capture->source->start();
    // m_stream is not set yet, so a throw leaves the recorder idle.
    if (device == nullptr || capture->source->error() != QAudio::NoError) {
        throw PlatformException("audio", "Microphone could not start: the audio source refused the format");
    }
    // Weak, so the connection does not keep the stream alive by itself.
    std::weak_ptr<AudioByteStream> weak = capture->stream;
    QObject::connect(device, &QIODevice::readyRead, capture->stream.get(), [device, weak] {
        if (const auto stream = weak.lock()) stream->push(device->readAll());
    });
    auto stream = capture->stream;
    m_stream = std::move(capture);
    co_return stream;
}

void QtAudioRecorder::stopStream() {
    if (!m_stream) return;
    const auto capture = std::exchange(m_stream, nullptr);
    // The source stops before finish(), so no samples are pushed behind the end.
    capture->source->stop();
    capture->stream->finish();
}

QCoro::Task<std::optional<std::string>> QtAudioRecorder::stop() {
    if (m_stream) {
        stopStream();
        co_return std::nullopt;
    }
    co_return co_await stopFile();
}

QCoro::Task<std::optional<std::string>> QtAudioRecorder::stopFile() {
    if (!m_file) co_return std::nullopt;
    auto* file = m_file.get();
    if (!file->hasEnded()) {
        NextEmission ended(file, &AacFileCapture::ended);
        file->finish();
        co_await ended.wait(m_timers, kFinishLimit);
    }
    // With two overlapping stops the first to resume takes the file and the other answers none.
    if (!m_file || m_file.get() != file) co_return std::nullopt;
    auto capture = std::exchange(m_file, nullptr);
    const std::string path = capture->path();
    // The muxer writes the index when the end of stream reaches it; before
    // that the file is not whole.
    const bool finished = capture->hasEnded() && !capture->failure();
    const auto failure = capture->failure();
    // Closes the file before it is checked or removed; path and failure were copied for this.
    capture.reset();
    // Covers both a pipeline error and an end that did not come within kFinishLimit.
    if (!finished) {
        removeFile(path);
        if (failure) throw PlatformException("audio", "Recording did not finish: " + *failure);
        throw PlatformException("audio", kRecordingUnfinished);
    }
    try {
        requireCompleteRecording(path);
    } catch (const FormatError& refused) {
        removeFile(path);
        throw PlatformException("audio", refused.what());
    }
    co_return path;
}

QCoro::Task<void> QtAudioRecorder::dispose() {
    // Set before any wait, so that no start() gets past ensureIdle() while stopFile() is pending.
    m_disposed = true;
    stopStream();
    if (!m_file) co_return;
    try {
        co_await stopFile();
    } catch (const PlatformException& error) {
        qDebug("Recording ended with the recorder: %s", error.what());
    }
}

}  // namespace ulvox
