#include "ulvoxen_app/monitor/recordings/selected_recording_preview_output.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_files.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_store.h"
#include "ulvoxen_app/monitor/recordings/native_call_race.h"
#include "ulvoxen_app/monitor/recordings/platform_recording_preview_output.h"

namespace ulvox {

struct SelectedRecordingPreviewOutput::Waits {
    detail::OneShotSignal retired;
    detail::OneShotSignal nativeClosed;
};

namespace {

constexpr const char* kPlaybackRetired = "Recording playback retired";

bool isClosedRecording(const MonitorRecording& recording) {
    return recording.state() == MonitorRecordingState::ready || recording.state() == MonitorRecordingState::retained;
}

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

SelectedRecordingPreviewOutput::SelectedRecordingPreviewOutput(PlatformChannels& channels, TimerFactory& timers,
                                                               SelectedRecordingPreviewMethods methods,
                                                               std::function<std::string()> newTokenSource)
    : m_channels(channels),
      m_timers(timers),
      m_methods(std::move(methods)),
      m_channel(channels, m_methods.channel),
      m_playerToken(newTokenSource ? newTokenSource() : newToken()),
      m_waits(std::make_shared<Waits>()) {}

SelectedRecordingPreviewOutput::~SelectedRecordingPreviewOutput() = default;

std::optional<RecordingPreviewImage> SelectedRecordingPreviewOutput::image() const {
    if (m_disposed) return std::nullopt;
    return m_image;
}

ValueMap SelectedRecordingPreviewOutput::binding() const {
    const bool video = m_recording && m_recording->kind() == MonitorRecordingKind::audioVideo;
    ValueMap map{{"version", video ? 2 : 1}};
    if (video) map.set("kind", "audioVideo");
    map.set("playerToken", m_playerToken);
    map.set("fileId", m_recording ? m_recording->id() : std::string());
    return map;
}

void SelectedRecordingPreviewOutput::guard() const {
    if (m_disposed || !m_read || !m_read->current()) throw StateError(kPlaybackRetired);
}

void SelectedRecordingPreviewOutput::observe(const Value& answer) {
    if (!isNativeReleaseProof(answer, binding())) return;
    m_nativeOpen = false;
    if (m_readLease) m_readLease->confirmNativeClosed();
    m_waits->nativeClosed.fire();
}

QCoro::Task<std::optional<Value>> SelectedRecordingPreviewOutput::invoke(const char* suffix, ValueMap arguments) {
    for (const auto& [key, value] : binding()) arguments.set(key, value);
    auto answer = detail::raceNativeCall(m_tasks, m_channel, m_methods.methodPrefix + suffix, Value(std::move(arguments)),
                                         [this](const Value& seen) { observe(seen); });
    m_waits->retired.attach(answer);
    co_return co_await answer;
}

QCoro::Task<std::optional<std::chrono::microseconds>> SelectedRecordingPreviewOutput::setFilePath(std::string) {
    throw UnsupportedError("Recording playback requires a catalogue read");
    co_return std::nullopt;
}

QCoro::Task<std::optional<std::chrono::microseconds>> SelectedRecordingPreviewOutput::setRecording(
    std::shared_ptr<MonitorRecordingRead> read) {
    if (m_disposed || m_loading || m_read || m_nativeOpen || !read) {
        throw StateError("Recording playback remains owned");
    }
    m_read = read;
    m_recording = read->recording();
    m_loading = true;
    Q_EMIT playerStateChanged(false, PlayerProcessing::loading);
    try {
        guard();
        const MonitorRecording& recording = *m_recording;
        if (!isClosedRecording(recording)) throw StateError("Recording is not a closed catalogue read");
        const std::string path = read->file();
        const std::string& name =
            recording.kind() == MonitorRecordingKind::audioVideo ? m_methods.videoFileName : m_methods.audioFileName;
        if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos ||
            !endsWith(path, "/" + recording.id() + "/" + name)) {
            throw FormatError("Local recording path unavailable");
        }
        // The capability query carries no binding.
        auto capabilities = detail::raceNativeCall(m_tasks, m_channel, m_methods.methodPrefix + "PreviewCapabilities",
                                                   Value(), {});
        m_waits->retired.attach(capabilities);
        const std::optional<Value> mask = co_await capabilities;
        guard();
        const std::int64_t bit = recording.kind() == MonitorRecordingKind::audioVideo ? 2 : 1;
        if (!mask || !mask->integer() || (*mask->integer() & bit) == 0) {
            throw UnsupportedError("Local recording playback unavailable");
        }
        m_readLease = read->claimNativeRead();
        if (m_disposed) m_readLease->confirmNativeClosed();
        guard();
        m_nativeOpen = true;
        ValueMap arguments;
        const Value fields = m_readLease->nativeFields();
        for (const auto& [key, value] : fields.asMap()) arguments.set(key, value);
        arguments.set("path", path);
        arguments.set("bytes", recording.bytes().value_or(0));
        arguments.set("sha256", recording.sha256().value_or(std::string()));
        arguments.set("durationMs", recording.durationMs().value_or(0));
        const std::optional<Value> reply = co_await invoke("PreviewOpen", std::move(arguments));
        guard();
        if (!reply) throw StateError(kPlaybackRetired);
        applyState(*reply);
        m_pollTimer = m_timers.createTimer(kPollInterval, Timer::Mode::periodic);
        connect(m_pollTimer.get(), &Timer::fired, this, [this] { poll(); });
        m_pollTimer->start();
        m_loading = false;
        co_return m_duration;
    } catch (...) {
        m_loading = false;
        throw;
    }
}

void SelectedRecordingPreviewOutput::applyState(const Value& reply) {
    guard();
    PreviewReplyRules rules;
    rules.fixedImageSize = m_methods.fixedImageSize;
    rules.seekLimit = m_methods.seekLimit;
    const PreviewStateReply state = readPreviewState(reply, binding(), *m_recording, rules);
    if (state.image) {
        if (m_textureId && *m_textureId != state.image->textureId) {
            throw FormatError("Original recording image unavailable");
        }
        m_textureId = state.image->textureId;
        if (state.image->imageReady) {
            m_image = RecordingPreviewImage{state.image->textureId, state.image->width, state.image->height};
        } else {
            m_image.reset();
        }
    }
    m_duration = std::chrono::microseconds(state.durationUs);
    Q_EMIT positionChanged(state.positionUs);
    Q_EMIT playerStateChanged(state.playing, state.completed ? PlayerProcessing::completed : PlayerProcessing::ready);
}

void SelectedRecordingPreviewOutput::poll() {
    if (m_disposed || m_pollInFlight || m_controlInFlight || m_failed) return;
    m_tasks.start([this] { return pollOnce(); }, "recording preview poll");
}

QCoro::Task<void> SelectedRecordingPreviewOutput::pollOnce() {
    m_pollInFlight = true;
    const std::int64_t generation = m_controlGeneration;
    auto applies = [&] { return !m_disposed && !m_controlInFlight && generation == m_controlGeneration; };
    try {
        const std::optional<Value> reply = co_await invoke("PreviewState", {});
        if (applies()) {
            if (!reply) throw StateError(kPlaybackRetired);
            applyState(*reply);
        }
    } catch (const std::exception& error) {
        if (applies() && !m_failed) {
            m_failed = true;
            if (m_pollTimer) m_pollTimer->stop();
            Q_EMIT playbackFailed(QString::fromUtf8(error.what()));
        }
    }
    m_pollInFlight = false;
}

QCoro::Task<void> SelectedRecordingPreviewOutput::control(const char* suffix, ValueMap arguments) {
    if (m_disposed || !m_recording || m_loading || !m_nativeOpen || m_failed) {
        throw StateError("Recording playback is not ready");
    }
    const SharedResult<void> previous = m_controlChain;
    SharedResult<void> turn;
    m_controlChain = turn;
    co_await previous;
    std::exception_ptr failure;
    try {
        guard();
        m_controlInFlight = true;
        ++m_controlGeneration;
        const std::optional<Value> reply = co_await invoke(suffix, std::move(arguments));
        guard();
        if (!reply) throw StateError(kPlaybackRetired);
        applyState(*reply);
    } catch (...) {
        failure = std::current_exception();
    }
    m_controlInFlight = false;
    turn.complete();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> SelectedRecordingPreviewOutput::play() { return control("PreviewPlay", {}); }

QCoro::Task<void> SelectedRecordingPreviewOutput::pause() { return control("PreviewPause", {}); }

QCoro::Task<void> SelectedRecordingPreviewOutput::seek(std::chrono::microseconds position) {
    return control("PreviewSeek", {{"positionUs", static_cast<std::int64_t>(position.count())}});
}

QCoro::Task<void> SelectedRecordingPreviewOutput::dispose() {
    m_disposed = true;
    if (m_pollTimer) m_pollTimer->stop();
    m_waits->retired.fire();
    if (m_disposeFinished) co_return;
    auto releasing = m_dispose.run([this] { return release(); });
    co_await releasing;
}

QCoro::Task<void> SelectedRecordingPreviewOutput::release() {
    if (m_nativeOpen) {
        const ValueMap bound = binding();
        auto answer = detail::raceNativeCall(m_tasks, m_channel, m_methods.methodPrefix + "PreviewStop", Value(bound),
                                             [this](const Value& seen) { observe(seen); });
        m_waits->nativeClosed.attach(answer);
        try {
            const std::optional<Value> reply = co_await answer;
            if (m_nativeOpen && !(reply && isNativeReleaseProof(*reply, bound))) {
                throw StateError("Native recording playback remains owned");
            }
        } catch (const PlatformException& refusal) {
            if (m_nativeOpen && !isNativeReleaseProof(refusal.details(), bound)) throw;
        }
        m_nativeOpen = false;
    }
    if (m_readLease) m_readLease->confirmNativeClosed();
    m_disposeFinished = true;
    Q_EMIT closed();
}

std::unique_ptr<RecordingPreviewOutput> createRecordingPreviewOutput(MonitorRecordingKind kind,
                                                                     const RecordingPreviewPlatform& platform) {
    if (!platform.timers) throw ArgumentError("Recording preview needs timers");
    if (kind == MonitorRecordingKind::audioVideo) {
        if (!platform.channels) throw ArgumentError("Recording preview needs the platform channels");
        return std::make_unique<SelectedRecordingPreviewOutput>(*platform.channels, *platform.timers);
    }
    if (!platform.players) throw ArgumentError("Recording preview needs an audio player");
    return std::make_unique<PlatformRecordingPreviewOutput>(*platform.players, *platform.timers);
}

}  // namespace ulvox
