/*
 * Records a connection's received audio, and optionally its video, into an MP4 file through a
 * private GStreamer pipeline, driven by the start, state and stop calls that handle dispatches.
 * Decoded buffers go from a track's tap through a Sink into push, then through the encoders and
 * past the muxing probe into the muxer. Limits, stops and ended tracks meet in finish, which sends
 * end of stream; the bus handler then queues the outcome to the event loop, where state and stop
 * read it. Streaming threads work on the Recording alone, through atomics and two mutexes, and do
 * not touch the map, where an entry stays until stop has released it.
 */
#include "ulvoxen_app/platform/webrtc/webrtc_monitor_recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include <QCoroTask>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/timeouts.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/platform/webrtc/webrtc_local_audio_sdk.h"
#include "ulvoxen_app/platform/webrtc/webrtc_received_tracks.h"

namespace ulvox {

namespace {

Q_LOGGING_CATEGORY(lcRecorder, "ulvox.platform.webrtc.recorder")

constexpr std::int64_t kAudioVersion = 3;
// In a start request, 4 selects video beside the audio and 3 selects audio alone; the capability
// calls answer with the same numbers.
constexpr std::int64_t kVideoVersion = 4;
constexpr std::int64_t kMaxBudget = 2'000'000'000;
// The muxer's boxes around the samples: ftyp, the mdat header and the fixed
// part of moov, then per sample at most its size, time, chunk offset,
// sync and composition entries.
constexpr std::int64_t kFixedBoxes = 16 * 1024;
// Charged for each muxed buffer, so 1,000 samples reserve 40,000 bytes of the budget beyond their
// own payload.
constexpr std::int64_t kPerSample = 40;

// The binding entries a reply echoes.
constexpr const char* kBindingKeys[] = {"version",         "recorderId",        "ulvoxToken",         "fileId",
                                        "recordingKind",   "localMediaToken",   "localMediaAccount",
                                        "localRecordingToken"};

// Kept in an atomic int that starts at 0, so none must stay 0: finish takes 0 to mean that no
// limit is recorded yet.
enum class Completion : int { none = 0, byteLimit, durationLimit, queueLimit };

// Null for none makes the callers leave the completion entry out of their reply.
const char* completionName(Completion completion) {
    switch (completion) {
        case Completion::byteLimit: return "byteLimit";
        case Completion::durationLimit: return "durationLimit";
        case Completion::queueLimit: return "queueLimit";
        case Completion::none: break;
    }
    return nullptr;
}

// Tests the registry without creating an element; the lookup hands back a reference that has to be
// dropped.
bool hasElement(const char* name) {
    GstElementFactory* factory = gst_element_factory_find(name);
    if (!factory) return false;
    gst_object_unref(factory);
    return true;
}

bool audioWorks() {
    // The registry can be searched only after GStreamer is initialized, and a capability call may
    // come before any recording.
    WebRtcLocalAudioSdk::initializeNative();
    for (const char* name : {"appsrc", "audioconvert", "audioresample", "voaacenc", "aacparse", "mp4mux", "fdsink"}) {
        if (!hasElement(name)) return false;
    }
    return true;
}

// A video recording carries the audio branch too, so the audio elements are required here as well.
bool videoWorks() {
    if (!audioWorks()) return false;
    for (const char* name : {"videoconvert", "videorate", "openh264enc", "h264parse"}) {
        if (!hasElement(name)) return false;
    }
    return true;
}

// Skips absent keys, so it also works on arguments that failed validation and can fill the details
// of that refusal.
ValueMap bindingOf(const ValueMap& arguments) {
    ValueMap binding;
    for (const char* key : kBindingKeys) {
        if (const Value* value = arguments.find(key)) binding.append(key, *value);
    }
    return binding;
}

Value released(ValueMap binding) {
    binding.set("released", true);
    return Value(std::move(binding));
}

// The returned reference points into arguments, so the map must outlive it. Empty text and text
// over 4096 bytes are refused like a missing entry.
const std::string& textArgument(const ValueMap& arguments, const char* key) {
    const Value* value = arguments.find(key);
    if (!value || !value->isText() || value->asText().empty() || value->asText().size() > 4096) {
        throw PlatformException("invalid-arguments", std::string("Recording argument ") + key + " missing",
                                released(bindingOf(arguments)));
    }
    return value->asText();
}

// Runs before start and findBound read these entries with get, so the conversions there meet the
// expected types. The token needs 1 to 64 bytes, while an empty fileId passes.
void requireBinding(const ValueMap& arguments) {
    const Value* version = arguments.find("version");
    const Value* recorder = arguments.find("recorderId");
    const Value* token = arguments.find("ulvoxToken");
    const Value* file = arguments.find("fileId");
    const bool valid = version && version->isInteger() && recorder && recorder->isInteger() && token &&
                       token->isText() && !token->asText().empty() && token->asText().size() <= 64 && file &&
                       file->isText() && file->asText().size() <= 64;
    if (!valid) throw PlatformException("invalid-arguments", "Recording binding invalid", released(bindingOf(arguments)));
}

}  // namespace

// Shared with the streaming threads: what they may touch is atomic or set
// before the pipeline starts.
struct WebRtcMonitorRecorder::Recording : std::enable_shared_from_this<Recording> {
    // Holds the recording weakly: the recording keeps the sink in attached, so a strong pointer
    // back would form a cycle. The source pointer tells push which track a buffer belongs to.
    class Sink final : public ReceivedTrackSink {
    public:
        Sink(std::weak_ptr<Recording> recording, GstElement* source) : recording(std::move(recording)), source(source) {}
        void received(GstBuffer* buffer, GstCaps* caps) override {
            const auto owner = recording.lock();
            if (owner) owner->push(source, buffer, caps);
        }
        void ended() override {
            const auto owner = recording.lock();
            if (owner) owner->trackEnded();
        }
        std::weak_ptr<Recording> recording;
        GstElement* source;
    };

    // Covers a recording dropped without an explicit release; after one, this call finds nothing
    // left to free.
    ~Recording() { release(); }

    // Called under the tap's lock on the connection's streaming thread, so it queues the data
    // without waiting for an encoder.
    void push(GstElement* source, GstBuffer* buffer, GstCaps* caps) {
        if (ending.load()) return;
        {
            // Audio and video may arrive on different threads. The caps are replaced only on a
            // change, and before the buffer they describe is queued.
            std::lock_guard lock(capsMutex);
            auto& known = source == audioSource ? audioCaps : videoCaps;
            if (!known || !gst_caps_is_equal(known, caps)) {
                if (known) gst_caps_unref(known);
                known = gst_caps_ref(caps);
                g_object_set(source, "caps", caps, nullptr);
            }
        }
        guint64 level = 0;
        g_object_get(source, "current-level-bytes", &level, nullptr);
        // With max-bytes=0 appsrc sets no limit itself, so this is the bound. At the default
        // 67,108,864 bytes, a queue holding 67,000,000 refuses a buffer of 200,000, and the
        // recording ends rather than continue with a gap.
        if (static_cast<std::int64_t>(level + gst_buffer_get_size(buffer)) > queueBytes) {
            finish(Completion::queueLimit);
            return;
        }
        // The copy leaves the connection's buffer unchanged for other sinks. With its times
        // cleared, do-timestamp stamps it with this pipeline's running time, which puts audio and
        // video on one clock. The push takes ownership of the copy, so it is not unreferenced
        // here.
        GstBuffer* copy = gst_buffer_copy(buffer);
        GST_BUFFER_PTS(copy) = GST_CLOCK_TIME_NONE;
        GST_BUFFER_DTS(copy) = GST_CLOCK_TIME_NONE;
        gst_app_src_push_buffer(GST_APP_SRC(source), copy);
    }

    // Every encoded sample passes here before the muxer takes it.
    GstPadProbeReturn muxing(GstBuffer* buffer) {
        // Samples that still leave the encoders after the end was called are dropped instead of
        // muxed.
        if (ending.load()) return GST_PAD_PROBE_DROP;
        const auto size = static_cast<std::int64_t>(gst_buffer_get_size(buffer));
        // Both encoder branches pass here, so the check and the update of the totals must be one
        // step; otherwise two samples could each fit alone and together exceed the budget.
        std::lock_guard lock(muxMutex);
        if (projectedFileBytes(muxedBytes + size, muxedSamples + 1) > budget) {
            finish(Completion::byteLimit);
            return GST_PAD_PROBE_DROP;
        }
        const GstClockTime time = GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) : GST_BUFFER_DTS(buffer);
        if (GST_CLOCK_TIME_IS_VALID(time)) {
            // The branches can start at different times; the earliest time seen becomes the origin
            // for both.
            if (!GST_CLOCK_TIME_IS_VALID(firstTime) || time < firstTime) firstTime = time;
            const GstClockTime end =
                time + (GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0);
            // The end of the sample counts, not its start: with an origin of 2 s and a limit of 10
            // s, a sample at 11.98 s lasting 40 ms ends at 10.02 s and is refused.
            if (end - firstTime > durationLimit) {
                finish(Completion::durationLimit);
                return GST_PAD_PROBE_DROP;
            }
            // Samples of the two branches interleave, so one that ends earlier must not pull the
            // reported length back.
            if (end - firstTime > mediaTime.load()) mediaTime = end - firstTime;
        }
        muxedBytes += size;
        ++muxedSamples;
        // The atomic copy lets state read the total without taking muxMutex.
        bytes = muxedBytes;
        return GST_PAD_PROBE_OK;
    }

    // Ends the streams once; the muxer then finishes the file.
    void finish(Completion why) {
        int none = 0;
        // The first limit reached is kept. Passing none changes nothing, whether or not a limit
        // was recorded before.
        completion.compare_exchange_strong(none, static_cast<int>(why));
        // A stop, a limit and an ended track can arrive together; only the first caller sends end
        // of stream.
        if (ending.exchange(true)) return;
        for (GstElement* source : {audioSource, videoSource}) {
            if (source) gst_app_src_end_of_stream(GST_APP_SRC(source));
        }
    }

    void trackEnded() {
        // Set before finish, so the flag is already in place when the end of stream sent by this
        // call is reported.
        interrupted = true;
        finish(Completion::none);
    }

    void detach() {
        // The tap's detach waits for its lock, so a delivery in progress has left push by the time
        // it returns.
        for (auto& [tap, sink] : attached) tap->detach(sink.get());
        attached.clear();
    }

    // The order matters: detaching stops new buffers, the NULL state stops the streaming threads,
    // and only then are the sources dropped and the descriptor that fdsink writes to closed.
    // Handles are reset on the way, so a repeated call does nothing.
    void release() {
        detach();
        if (pipeline) {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            GstBus* bus = gst_element_get_bus(pipeline);
            gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
            gst_object_unref(bus);
            if (audioSource) gst_object_unref(audioSource);
            if (videoSource) gst_object_unref(videoSource);
            gst_object_unref(pipeline);
            pipeline = nullptr;
            audioSource = videoSource = nullptr;
        }
        std::lock_guard lock(capsMutex);
        if (audioCaps) gst_caps_unref(audioCaps);
        if (videoCaps) gst_caps_unref(videoCaps);
        audioCaps = videoCaps = nullptr;
        if (fd >= 0) {
            struct stat status {};
            // Taken while the descriptor is still open, for stop to compare with the budget; it
            // stays empty when no file was opened.
            if (fstat(fd, &status) == 0) closedBytes = status.st_size;
            ::close(fd);
            fd = -1;
        }
    }

    ValueMap binding;
    std::string fileId;
    std::int64_t recorderId = 0;
    std::int64_t budget = 0;
    std::int64_t queueBytes = 0;
    GstClockTime durationLimit = 0;
    bool video = false;
    int fd = -1;
    GstElement* pipeline = nullptr;
    GstElement* audioSource = nullptr;
    GstElement* videoSource = nullptr;
    std::vector<std::pair<std::shared_ptr<ReceivedTrackTap>, std::shared_ptr<Sink>>> attached;

    std::mutex capsMutex;
    GstCaps* audioCaps = nullptr;
    GstCaps* videoCaps = nullptr;
    std::mutex muxMutex;
    std::int64_t muxedBytes = 0;
    std::int64_t muxedSamples = 0;
    // Earliest sample time of either track, guarded by muxMutex like the two totals above.
    GstClockTime firstTime = GST_CLOCK_TIME_NONE;

    std::atomic<bool> ending{false};
    std::atomic<bool> interrupted{false};
    std::atomic<int> completion{0};
    std::atomic<std::int64_t> bytes{0};
    std::atomic<GstClockTime> mediaTime{0};

    // Set on the event loop from the bus.
    bool done = false;
    bool eos = false;
    bool failed = false;
    std::optional<std::int64_t> closedBytes;
    SharedResult<void> finished;
    std::optional<SharedResult<Value>> stopping;
};

// For 1,000,000 media bytes in 500 samples this gives 1,000,000 + 16,384 + 20,000 = 1,036,384. A
// budget of 16,424 or less therefore refuses even a one-byte first sample.
std::int64_t WebRtcMonitorRecorder::projectedFileBytes(std::int64_t media, std::int64_t samples) {
    return media + kFixedBoxes + kPerSample * samples;
}

WebRtcMonitorRecorder::WebRtcMonitorRecorder(TimerFactory& timers, WebRtcRecordingLimits limits)
    : m_timers(timers), m_limits(limits), m_context(std::make_unique<QObject>()) {}

// Stops the pipelines while m_context, the target of their bus handlers, still exists. It does not
// wait for the muxer, so a file still being written stays unfinished.
WebRtcMonitorRecorder::~WebRtcMonitorRecorder() {
    for (auto& [token, recording] : m_recordings) recording->release();
}

// These names must match the ones handle dispatches.
bool WebRtcMonitorRecorder::answers(const std::string& method) const {
    return method == "recordingCapabilities" || method == "recordingVideoCapabilities" ||
           method == "recordingStart" || method == "recordingState" || method == "recordingStop";
}

QCoro::Task<Value> WebRtcMonitorRecorder::handle(std::string method, Value arguments) {
    // The capability calls come before the map check, so they accept arguments of any type.
    if (method == "recordingCapabilities") co_return Value(audioWorks() ? kAudioVersion : 0);
    if (method == "recordingVideoCapabilities") co_return Value(videoWorks() ? kVideoVersion : 0);
    if (!arguments.isMap()) throw PlatformException("invalid-arguments", "Recording arguments must be a map");
    if (method == "recordingStart") co_return co_await start(std::move(arguments));
    if (method == "recordingState") co_return state(arguments);
    if (method == "recordingStop") co_return co_await stop(std::move(arguments));
    throw MissingPluginException("fr.korvaldi.ulvoxen/monitor_recordings", method);
}

// Arguments and tracks are checked before the file is opened, because opening truncates it.
// Nothing is awaited between the token check and the final emplace, so no other start on the event
// loop can come in between.
QCoro::Task<Value> WebRtcMonitorRecorder::start(Value argumentsValue) {
    const ValueMap& arguments = argumentsValue.asMap();
    requireBinding(arguments);
    const ValueMap binding = bindingOf(arguments);
    const std::string token = arguments.get("ulvoxToken").asText();
    const std::int64_t version = arguments.get("version").asInteger();
    const bool video = version == kVideoVersion;
    if (version != kAudioVersion && !video) {
        throw PlatformException("invalid-arguments", "Recording version unsupported", released(binding));
    }
    // This refusal carries no released entry, since a recording with this token is still held
    // here.
    if (m_recordings.contains(token)) throw PlatformException("recording-busy", "Recording already started");
    // A recording that ended by itself still counts until a stop removes it.
    if (m_recordings.size() >= m_limits.recordings) {
        throw PlatformException("recording-busy", "Too many recordings", released(binding));
    }
    const Value* budgetValue = arguments.find("fileBudget");
    if (!budgetValue || !budgetValue->isInteger() || budgetValue->asInteger() < 1 ||
        budgetValue->asInteger() > kMaxBudget) {
        throw PlatformException("invalid-arguments", "Recording file budget invalid", released(binding));
    }
    const std::string& path = textArgument(arguments, "path");
    const std::string name = video ? "/video.mp4" : "/audio.m4a";
    // The path must be absolute, without "." or ".." segments, and end in the fixed name below
    // some directory: for audio "/rec/audio.m4a" passes, while "/audio.m4a" fails because nothing
    // precedes the name.
    if (path.front() != '/' || path.find("/../") != std::string::npos || path.find("/./") != std::string::npos ||
        path.size() <= name.size() || path.compare(path.size() - name.size(), name.size(), name) != 0) {
        throw PlatformException("invalid-arguments", "Recording path refused", released(binding));
    }
    const std::string& connection = textArgument(arguments, "peerConnectionId");
    auto audioTap = received_tracks::find(connection, textArgument(arguments, "receiverId"),
                                          textArgument(arguments, "trackId"));
    std::shared_ptr<ReceivedTrackTap> videoTap;
    if (video) {
        videoTap = received_tracks::find(connection, textArgument(arguments, "videoReceiverId"),
                                         textArgument(arguments, "videoTrackId"));
    }
    // The kind of each tap is compared too, so ids that name a track of the other kind are
    // refused.
    if (!audioTap || audioTap->video() || (video && (!videoTap || !videoTap->video()))) {
        throw PlatformException("target-unavailable", "Received track unavailable", released(binding));
    }

    WebRtcLocalAudioSdk::initializeNative();
    auto recording = std::make_shared<Recording>();
    recording->binding = binding;
    recording->fileId = arguments.get("fileId").asText();
    recording->recorderId = arguments.get("recorderId").asInteger();
    recording->budget = budgetValue->asInteger();
    recording->queueBytes = m_limits.queueBytes;
    recording->durationLimit =
        static_cast<GstClockTime>(std::chrono::duration_cast<std::chrono::nanoseconds>(m_limits.duration).count());
    recording->video = video;

    // The buffers leaving audioout and videoout are single encoded samples (aacparse frames,
    // alignment=au for video), which the per-sample count in muxing relies on.
    std::string description =
        "appsrc name=audio is-live=true format=time do-timestamp=true block=false max-bytes=0 ! audioconvert ! "
        "audioresample ! voaacenc bitrate=64000 ! aacparse name=audioout ! mux. "
        "mp4mux name=mux ! fdsink name=file sync=false";
    if (video) {
        // videorate repeats or drops pictures to hold 30 a second, so gop-size=60 gives a key
        // frame about every two seconds.
        description +=
            " appsrc name=video is-live=true format=time do-timestamp=true block=false max-bytes=0 ! videoconvert ! "
            "videorate ! video/x-raw,format=I420,framerate=30/1 ! "
            "openh264enc bitrate=1000000 rate-control=bitrate complexity=low gop-size=60 ! h264parse ! "
            "capsfilter name=videoout caps=video/x-h264,stream-format=avc,alignment=au ! mux.";
    }
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    // The parser can return a pipeline together with an error; that counts as a refusal too, and
    // both are freed.
    if (!pipeline || error) {
        const std::string message = error ? error->message : "no recording pipeline";
        if (error) g_error_free(error);
        if (pipeline) gst_object_unref(pipeline);
        throw PlatformException("recording-refused", message, released(binding));
    }
    recording->pipeline = pipeline;
    recording->audioSource = gst_bin_get_by_name(GST_BIN(pipeline), "audio");
    if (video) recording->videoSource = gst_bin_get_by_name(GST_BIN(pipeline), "video");

    // The claimed file, never through a link; the muxer seeks in it at the end.
    recording->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (recording->fd < 0) {
        recording->release();
        throw PlatformException("recording-refused", "Recording file cannot be opened", released(binding));
    }
    GstElement* file = gst_bin_get_by_name(GST_BIN(pipeline), "file");
    g_object_set(file, "fd", recording->fd, nullptr);
    gst_object_unref(file);

    // Every encoded sample is weighed on its way into the muxer.
    for (const char* element : {"audioout", "videoout"}) {
        // An audio recording has no videoout, so the lookup yields null and the loop moves on.
        GstElement* encoded = gst_bin_get_by_name(GST_BIN(pipeline), element);
        if (!encoded) continue;
        GstPad* pad = gst_element_get_static_pad(encoded, "src");
        gst_pad_add_probe(
            pad, GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad*, GstPadProbeInfo* info, gpointer data) {
                // The recording owns the pipeline and with it this probe, so the probe may hold
                // the recording only weakly.
                const auto owner = static_cast<std::weak_ptr<Recording>*>(data)->lock();
                if (!owner) return GST_PAD_PROBE_DROP;
                return owner->muxing(GST_PAD_PROBE_INFO_BUFFER(info));
            },
            new std::weak_ptr<Recording>(recording),
            [](gpointer data) { delete static_cast<std::weak_ptr<Recording>*>(data); });
        gst_object_unref(pad);
        gst_object_unref(encoded);
    }

    // The end of the file or a failure, told on the event loop.
    struct BusLink {
        QPointer<QObject> context;
        std::weak_ptr<Recording> recording;
    };
    GstBus* bus = gst_element_get_bus(pipeline);
    // Runs on the thread that posts the message, so it only forwards the outcome. Messages are
    // dropped because nothing pops this bus and they would pile up.
    gst_bus_set_sync_handler(
        bus,
        [](GstBus*, GstMessage* message, gpointer data) {
            const auto type = GST_MESSAGE_TYPE(message);
            if (type != GST_MESSAGE_EOS && type != GST_MESSAGE_ERROR) return GST_BUS_DROP;
            const bool eos = type == GST_MESSAGE_EOS;
            if (!eos) {
                GError* failure = nullptr;
                gst_message_parse_error(message, &failure, nullptr);
                qCWarning(lcRecorder, "recording failed: %s", failure ? failure->message : "unknown");
                if (failure) g_error_free(failure);
            }
            auto* link = static_cast<BusLink*>(data);
            QObject* target = link->context.data();
            if (target) {
                QMetaObject::invokeMethod(
                    target,
                    [weak = link->recording, eos]() {
                        const auto owner = weak.lock();
                        // The first outcome decides; a later error or end of stream changes
                        // nothing.
                        if (!owner || owner->done) return;
                        owner->done = true;
                        owner->eos = eos;
                        owner->failed = !eos;
                        // After an error this makes push and muxing turn data away, and a later
                        // finish sends no end of stream.
                        owner->ending = true;
                        owner->finished.complete();
                    },
                    Qt::QueuedConnection);
            }
            return GST_BUS_DROP;
        },
        new BusLink{m_context.get(), recording}, [](gpointer data) { delete static_cast<BusLink*>(data); });
    gst_object_unref(bus);

    // Comes before the sinks are attached, since an appsrc that is not yet paused or playing
    // refuses buffers.
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        recording->release();
        throw PlatformException("recording-refused", "Recording pipeline did not start", released(binding));
    }
    auto audioSink = std::make_shared<Recording::Sink>(recording, recording->audioSource);
    // Listed before attaching, so release detaches it on every path; detaching a sink the tap
    // refused matches nothing.
    recording->attached.emplace_back(audioTap, audioSink);
    bool attached = audioTap->attach(audioSink);
    if (video) {
        auto videoSink = std::make_shared<Recording::Sink>(recording, recording->videoSource);
        recording->attached.emplace_back(videoTap, videoSink);
        attached = videoTap->attach(videoSink) && attached;
    }
    // A tap can end between find and attach. It then answers false and will not call ended on this
    // sink, so the start has to fail here.
    if (!attached) {
        recording->release();
        throw PlatformException("target-unavailable", "Received track ended", released(binding));
    }
    m_recordings.emplace(token, recording);
    ValueMap reply = binding;
    reply.set("started", true);
    co_return Value(std::move(reply));
}

namespace {

// The recording the binding names, when every entry of its binding matches.
template <typename Map>
auto findBound(Map& recordings, const ValueMap& arguments) -> decltype(recordings.begin()) {
    requireBinding(arguments);
    const auto found = recordings.find(arguments.get("ulvoxToken").asText());
    if (found == recordings.end()) return found;
    // Goes by the stored entries: a key absent at start is not asked for, and an extra one is
    // ignored. A mismatch looks the same to the caller as an unknown token.
    for (const auto& [key, value] : found->second->binding) {
        const Value* given = arguments.find(std::string_view(key.asText()));
        if (!given || !(*given == value)) return recordings.end();
    }
    return found;
}

}  // namespace

Value WebRtcMonitorRecorder::state(const Value& arguments) {
    const auto found = findBound(m_recordings, arguments.asMap());
    if (found == m_recordings.end()) throw PlatformException("recording-unknown", "No such recording");
    const auto& recording = found->second;
    ValueMap reply = recording->binding;
    reply.set("started", true);
    reply.set("released", false);
    // Finishing after a limit still reads as recording: the completion
    // shows only with the finished file.
    // A track that ended under the recording (its connection went) leaves a
    // whole file, but not the recording that was asked for.
    const bool interrupted = recording->interrupted.load();
    const bool finishedCleanly = recording->done && recording->eos && !recording->failed && !interrupted;
    reply.set("active", !recording->done);
    // An interruption shows as a failure only once the file is finished, so active and failed are
    // never both true.
    reply.set("failed", recording->failed || (recording->done && interrupted));
    reply.set("finalized", finishedCleanly);
    if (finishedCleanly) {
        if (const char* why = completionName(static_cast<Completion>(recording->completion.load()))) {
            reply.set("completion", why);
        }
    }
    // Counts muxed sample bytes, not the file's size with its boxes.
    reply.set("bytes", recording->bytes.load());
    // Nanoseconds to microseconds: 2,500,000,000 becomes 2,500,000.
    reply.set("durationUs", static_cast<std::int64_t>(recording->mediaTime.load() / 1000));
    return Value(std::move(reply));
}

QCoro::Task<Value> WebRtcMonitorRecorder::stop(Value argumentsValue) {
    const ValueMap& arguments = argumentsValue.asMap();
    const auto found = findBound(m_recordings, arguments);
    // A stop repeated after the entry was removed also lands here and gets finalized false,
    // whatever the first one answered.
    if (found == m_recordings.end()) {
        // Nothing of this binding is held here (any more).
        ValueMap reply = bindingOf(arguments);
        reply.set("released", true);
        reply.set("finalized", false);
        co_return Value(std::move(reply));
    }
    auto recording = found->second;
    // Only the first stop does the work; one that arrives during its wait finds stopping set and
    // awaits the same reply.
    if (!recording->stopping) {
        SharedResult<Value> result;
        recording->stopping = result;
        // Does nothing if the streams were already ended; a limit recorded then still reaches the
        // reply.
        recording->finish(Completion::none);
        recording->detach();
        bool inTime = true;
        // The wait ends on a bus failure as well as on a finished file. Past the bound, the
        // pipeline is stopped as it stands and the reply says finalized false.
        try {
            co_await withTimeout(m_timers, m_limits.finishBound, recording->finished, "Recording did not finish");
        } catch (const TimeoutError&) {
            inTime = false;
        }
        // Must come before the size check, because release fills closedBytes.
        recording->release();
        std::erase_if(m_recordings, [&recording](const auto& entry) { return entry.second == recording; });
        const bool fits = recording->closedBytes && *recording->closedBytes > 0 &&
                          *recording->closedBytes <= recording->budget;
        if (recording->closedBytes && *recording->closedBytes > recording->budget) {
            qCWarning(lcRecorder, "recording passed its budget: %lld bytes", static_cast<long long>(*recording->closedBytes));
        }
        ValueMap reply = recording->binding;
        reply.set("released", true);
        const bool finalized = inTime && recording->eos && !recording->failed && !recording->interrupted && fits;
        reply.set("finalized", finalized);
        if (finalized) {
            if (const char* why = completionName(static_cast<Completion>(recording->completion.load()))) {
                reply.set("completion", why);
            }
        }
        // Completed after the entry is gone, so callers resume with the token free for a new
        // start.
        result.complete(Value(std::move(reply)));
    }
    co_return co_await *recording->stopping;
}

}  // namespace ulvox
