#include "ulvoxen_app/platform/audio/qt_audio_recorder.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioInput>
#include <QAudioSource>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QMediaFormat>
#include <QMediaRecorder>
#include <QUrl>
#include <QCoroTask>
#include <QtGlobal>

#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/media/audio/recorded_clip_check.h"
#include "ulvox_async/signal_wait.h"

namespace ulvox {

struct QtAudioRecorder::FileCapture {
    QMediaCaptureSession session;
    QAudioInput input;
    QMediaRecorder recorder;
    std::string path;
};

struct QtAudioRecorder::StreamCapture {
    std::unique_ptr<QAudioSource> source;
    std::shared_ptr<AudioByteStream> stream;
};

QtAudioRecorder::QtAudioRecorder(TimerFactory& timers) : m_timers(timers) {}

QtAudioRecorder::~QtAudioRecorder() {
    stopStream();
    if (m_file) m_file->recorder.stop();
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
    // Now and then (about one capture in ten after the first of a process)
    // Qt 6.4's pipeline never starts the new session's audio source, and the
    // file stays without sound however long it records; a fresh capture
    // session does start. One more, then the failure.
    for (int attempt = 1; attempt <= kCaptureAttempts; ++attempt) {
        const bool sounded = co_await startCapture(settings, path);
        if (sounded) co_return;
        qWarning("No sound reached recording %d of %d within %lld ms", attempt, kCaptureAttempts,
                 static_cast<long long>(kFirstSoundLimit.count()));
    }
    throw PlatformException("audio", kNoSoundArrived);
}

QCoro::Task<bool> QtAudioRecorder::startCapture(AudioRecordSettings settings, std::string path) {
    auto capture = std::make_unique<FileCapture>();
    capture->path = path;
    capture->input.setDevice(QMediaDevices::defaultAudioInput());
    capture->session.setAudioInput(&capture->input);
    capture->session.setRecorder(&capture->recorder);
    QMediaFormat format(QMediaFormat::MPEG4);
    format.setAudioCodec(QMediaFormat::AudioCodec::AAC);
    auto& recorder = capture->recorder;
    recorder.setMediaFormat(format);
    recorder.setAudioSampleRate(settings.sampleRate);
    recorder.setAudioChannelCount(settings.channels);
    if (settings.bitRate) {
        recorder.setEncodingMode(QMediaRecorder::AverageBitRateEncoding);
        recorder.setAudioBitRate(*settings.bitRate);
    }
    recorder.setOutputLocation(QUrl::fromLocalFile(QString::fromStdString(path)));

    NextEmission changed(&recorder, &QMediaRecorder::recorderStateChanged);
    // The recorded duration moves once sound reaches the encoder; the
    // backend says "recording" about two seconds before that.
    NextEmission sounded(&recorder, &QMediaRecorder::durationChanged, [](qint64 duration) { return duration > 0; });
    recorder.record();
    m_file = std::move(capture);
    if (recorder.recorderState() != QMediaRecorder::RecordingState && recorder.error() == QMediaRecorder::NoError) {
        co_await changed.wait(m_timers, kStateChangeLimit);
    }
    if (!m_file || m_file->recorder.recorderState() != QMediaRecorder::RecordingState) {
        const auto reason = m_file ? m_file->recorder.errorString() : QString();
        abandonFile(path);
        throw PlatformException("audio", "Microphone could not start: " +
                                (reason.isEmpty() ? std::string("no answer") : reason.toStdString()));
    }
    // Only now does the caller count recorded seconds: a note stopped
    // before its first sound would hold none.
    if (m_file->recorder.duration() > 0) co_return true;
    const auto first = co_await sounded.wait(m_timers, kFirstSoundLimit);
    if (!m_file) throw PlatformException("audio", "Microphone could not start: the recorder was stopped");
    if (first || m_file->recorder.duration() > 0) co_return true;
    abandonFile(path);
    co_return false;
}

void QtAudioRecorder::abandonFile(const std::string& path) {
    std::filesystem::path written;
    if (m_file) {
        written = m_file->recorder.actualLocation().toLocalFile().toStdString();
        m_file->recorder.stop();
    }
    m_file.reset();
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    if (!written.empty()) std::filesystem::remove(written, ignored);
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
    if (device == nullptr || capture->source->error() != QAudio::NoError) {
        throw PlatformException("audio", "Microphone could not start: the audio source refused the format");
    }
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
    auto& recorder = m_file->recorder;
    NextEmission changed(&recorder, &QMediaRecorder::recorderStateChanged,
                         [](QMediaRecorder::RecorderState state) { return state == QMediaRecorder::StoppedState; });
    recorder.stop();
    if (recorder.recorderState() != QMediaRecorder::StoppedState) {
        co_await changed.wait(m_timers, kStateChangeLimit);
    }
    const auto capture = std::exchange(m_file, nullptr);
    const std::filesystem::path asked(capture->path);
    // The backend adds its own extension when the name lacks it; the file
    // keeps the name it was asked for.
    const std::filesystem::path written(capture->recorder.actualLocation().toLocalFile().toStdString());
    const auto discard = [&] {
        std::error_code ignored;
        std::filesystem::remove(asked, ignored);
        if (!written.empty()) std::filesystem::remove(written, ignored);
    };
    // The backend reports "stopped" once its writer has closed the file;
    // before that the file has no index.
    if (capture->recorder.recorderState() != QMediaRecorder::StoppedState) {
        discard();
        throw PlatformException("audio", kRecordingUnfinished);
    }
    std::error_code error;
    if (!written.empty() && written != asked && std::filesystem::exists(written, error)) {
        std::filesystem::rename(written, asked, error);
        if (error) {
            discard();
            throw PlatformException("audio", "Recording could not be kept: " + error.message());
        }
    }
    try {
        requireCompleteRecording(capture->path);
    } catch (const FormatError& refused) {
        discard();
        throw PlatformException("audio", refused.what());
    }
    co_return capture->path;
}

QCoro::Task<void> QtAudioRecorder::dispose() {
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
