#include "ulvoxen_app/monitor/recordings/selected_monitor_recording_inspector.h"

#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_files.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_native_replies.h"
#include "ulvoxen_app/monitor/recordings/native_call_race.h"

namespace ulvox {
namespace {

constexpr const char* kInspectorRetired = "Recording inspector retired";
constexpr const char* kInspectorInspectionRetired = "Recording inspection retired";

struct RecordingInspection {
    std::shared_ptr<MonitorRecordingOutput> output;
    std::int64_t version = 1;
    bool typed = false;
    std::string fileId;
    MonitorRecordingKind kind = MonitorRecordingKind::audio;
    std::shared_ptr<MonitorRecordingReadLease> readLease;
    std::string requestToken;
    detail::OneShotSignal retiredSignal;
    detail::OneShotSignal nativeClosed;
    bool nativeStarted = false;
    bool nativeOpen = false;
    bool retired = false;
    std::optional<SharedResult<MonitorRecordingMedia>> pending;
    SingleFlight<void> drain;

    ValueMap binding() const {
        ValueMap map{{"version", version}, {"requestToken", requestToken}, {"fileId", fileId}};
        if (typed) map.set("recordingKind", std::string(monitorRecordingKindName(kind)));
        return map;
    }

    void confirmClosed() {
        if (readLease) readLease->confirmNativeClosed();
        nativeOpen = false;
        nativeClosed.fire();
    }
};

}  // namespace

struct SelectedMonitorRecordingInspector::State {
    State(CurrentTest test, PlatformChannels& channels, RecordingInspectorSettings values)
        : current(std::move(test)), channel(channels, values.channel), settings(std::move(values)) {}

    CurrentTest current;
    MethodChannel channel;
    RecordingInspectorSettings settings;
    bool ready = false;
    bool closed = false;
    SingleFlight<bool> preparation;
    std::shared_ptr<RecordingInspection> inHand;
    // Last: destroyed first.
    TaskOwner calls;

    bool isCurrent() const { return !current || current(); }
    bool available() const { return ready && !closed && isCurrent(); }
    std::string method(const char* suffix) const { return settings.methodPrefix + suffix; }

    void guard(const std::shared_ptr<RecordingInspection>& inspection) const {
        if (!available() || inspection->retired || inHand != inspection) throw StateError(kInspectorInspectionRetired);
        const MonitorRecording& recording = inspection->output->recording();
        if (recording.kind() != inspection->kind || recording.id() != inspection->fileId) {
            inspection->retired = true;
            throw StateError(kInspectorInspectionRetired);
        }
    }
};

namespace {

using InspectorState = SelectedMonitorRecordingInspector::State;

QCoro::Task<bool> prepareInspector(std::shared_ptr<InspectorState> state) {
    try {
        const Value answer = co_await state->channel.invokeMethod(state->method("InspectCapabilities"));
        const std::int64_t* version = answer.integer();
        state->ready = version && *version == state->settings.version && !state->closed && state->isCurrent();
    } catch (...) {
        state->ready = false;
    }
    co_return state->ready;
}

QCoro::Task<MonitorRecordingMedia> runRecordingInspection(std::shared_ptr<InspectorState> state,
                                                 std::shared_ptr<RecordingInspection> inspection) {
    try {
        state->guard(inspection);
        MonitorRecordingOutput& output = *inspection->output;
        if (state->settings.protectedReads) inspection->readLease = output.claimNativeRead();
        const std::string path = output.closedFile();
        const std::int64_t length = co_await output.length();
        state->guard(inspection);
        std::string digest;
        if (state->settings.protectedReads) {
            digest = co_await output.digest();
            state->guard(inspection);
        }
        if (length <= 0 || output.closedFile() != path) throw StateError("Recording changed before inspection");

        inspection->nativeStarted = true;
        inspection->nativeOpen = true;
        const ValueMap binding = inspection->binding();
        ValueMap arguments = binding;
        arguments.set("path", path);
        if (inspection->readLease) {
            const Value fields = inspection->readLease->nativeFields();
            for (const auto& [key, value] : fields.asMap()) arguments.set(key, value);
            arguments.set("bytes", length);
            arguments.set("sha256", digest);
        }
        const std::weak_ptr<RecordingInspection> weak = inspection;
        auto answer = detail::raceNativeCall(
            state->calls, state->channel, state->method(inspection->typed ? "InspectMedia" : "InspectAudio"),
            Value(std::move(arguments)), [weak, binding](const Value& details) {
                if (auto held = weak.lock(); held && isNativeReleaseProof(details, binding)) held->confirmClosed();
            });
        inspection->retiredSignal.attach(answer);
        const std::optional<Value> reply = co_await answer;

        if (reply && isNativeReleaseProof(*reply, binding)) inspection->confirmClosed();
        state->guard(inspection);
        if (inspection->nativeOpen || !reply) throw FormatError("Native reader closure proof unavailable");
        MonitorRecordingMedia media =
            readInspectedMedia(*reply, inspection->fileId, inspection->kind, state->settings.videoCodec);
        if (state->settings.protectedReads) {
            const Value* hash = reply->asMap().find("sha256");
            if (!hash || !hash->text() || *hash->text() != digest) throw FormatError("Native recording hash mismatch");
        }
        if (length != media.bytes) throw StateError("Recording changed during inspection");
        const std::int64_t again = co_await output.length();
        if (again != media.bytes) throw StateError("Recording changed during inspection");
        if (state->settings.protectedReads) {
            const std::string digestAgain = co_await output.digest();
            if (digestAgain != digest) throw StateError("Recording changed during inspection");
        }
        if (output.closedFile() != path) throw StateError("Recording changed during inspection");
        state->guard(inspection);
        co_return media;
    } catch (...) {
        if (!inspection->nativeStarted) inspection->confirmClosed();
        throw;
    }
}

QCoro::Task<void> runInspectionDrain(std::shared_ptr<InspectorState> state, std::shared_ptr<RecordingInspection> inspection) {
    if (inspection->nativeStarted && inspection->nativeOpen) {
        const ValueMap binding = inspection->binding();
        try {
            auto answer = detail::raceNativeCall(state->calls, state->channel, state->method("InspectStop"),
                                                 Value(binding), {});
            inspection->nativeClosed.attach(answer);
            const std::optional<Value> reply = co_await answer;
            if (inspection->nativeOpen && !(reply && isNativeReleaseProof(*reply, binding))) {
                throw StateError("Native recording reader remains owned");
            }
        } catch (const PlatformException& refusal) {
            if (inspection->nativeOpen && !isNativeReleaseProof(refusal.details(), binding)) throw;
        } catch (const StateError&) {
            throw;
        } catch (...) {
            // Any other failure of the stop proves nothing.
            if (inspection->nativeOpen) throw StateError("Native recording reader remains owned");
        }
    }
    inspection->confirmClosed();
    inspection->retiredSignal.fire();
    if (state->inHand == inspection) state->inHand.reset();
}

}  // namespace

SelectedMonitorRecordingInspector::SelectedMonitorRecordingInspector(CurrentTest current, PlatformChannels& channels,
                                                                     RecordingInspectorSettings settings)
    : m_state(std::make_shared<State>(std::move(current), channels, std::move(settings))) {
    if (!m_state->settings.newToken) m_state->settings.newToken = [] { return newToken(); };
}

SelectedMonitorRecordingInspector::~SelectedMonitorRecordingInspector() = default;

bool SelectedMonitorRecordingInspector::available() const { return m_state->available(); }

bool SelectedMonitorRecordingInspector::holdsInspection() const { return m_state->inHand != nullptr; }

QCoro::Task<bool> SelectedMonitorRecordingInspector::initialize() {
    auto state = m_state;
    if (state->closed || !state->isCurrent()) co_return false;
    auto preparing = state->preparation.run([state] { return prepareInspector(state); });
    co_return co_await preparing;
}

QCoro::Task<MonitorRecordingMedia> SelectedMonitorRecordingInspector::inspect(
    std::shared_ptr<MonitorRecordingOutput> output) {
    auto state = m_state;
    if (!state->available()) throw StateError(kInspectorRetired);
    if (!state->inHand) {
        auto inspection = std::make_shared<RecordingInspection>();
        const MonitorRecording& recording = output->recording();
        inspection->output = output;
        inspection->kind = recording.kind();
        inspection->fileId = recording.id();
        const bool video = recording.kind() == MonitorRecordingKind::audioVideo;
        inspection->version = video && state->settings.videoVersion ? *state->settings.videoVersion
                                                                    : state->settings.version;
        inspection->typed = !state->settings.videoVersion || video;
        inspection->requestToken = state->settings.newToken();
        state->inHand = inspection;
        SharedResult<MonitorRecordingMedia> pending;
        inspection->pending = pending;
        const bool started = state->calls.start(
            [state, inspection, pending]() -> QCoro::Task<void> {
                std::exception_ptr error;
                std::optional<MonitorRecordingMedia> media;
                try {
                    media = co_await runRecordingInspection(state, inspection);
                } catch (...) {
                    error = std::current_exception();
                }
                inspection->pending.reset();
                if (!inspection->nativeOpen && state->inHand == inspection) state->inHand.reset();
                if (error) {
                    pending.fail(error);
                } else {
                    pending.complete(std::move(*media));
                }
            },
            "recording inspection");
        if (!started) {
            state->inHand.reset();
            throw StateError(kInspectorRetired);
        }
        co_return co_await pending;
    }
    const auto& held = state->inHand;
    if (!held->retired && held->output == output && held->pending) {
        auto joined = *held->pending;
        co_return co_await joined;
    }
    throw StateError("Native inspection remains owned");
}

QCoro::Task<void> SelectedMonitorRecordingInspector::drain(std::string fileId) {
    auto state = m_state;
    auto inspection = state->inHand;
    if (!inspection || inspection->fileId != fileId) co_return;
    inspection->retired = true;
    auto draining = inspection->drain.run([state, inspection] { return runInspectionDrain(state, inspection); });
    co_await draining;
}

QCoro::Task<void> SelectedMonitorRecordingInspector::close() {
    m_state->closed = true;
    if (auto inspection = m_state->inHand) co_await drain(inspection->fileId);
}

std::unique_ptr<MonitorRecordingInspector> createMonitorRecordingInspector(
    SelectedMonitorRecordingInspector::CurrentTest current, PlatformChannels& channels) {
    return std::make_unique<SelectedMonitorRecordingInspector>(std::move(current), channels);
}

}  // namespace ulvox
