#include "ulvoxen_app/platform/monitor_recordings/gstreamer_recording_inspection.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <vector>
#include <optional>
#include <string>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <QCoroTask>

#include "ulvoxen_app/kernel/platform/background_work.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_native_replies.h"
#include "ulvoxen_app/monitor/recordings/selected_monitor_recording_inspector.h"
#include "ulvoxen_app/platform/monitor_recordings/recording_loan_check.h"

namespace ulvox {
namespace {

constexpr const char* kPrefix = SelectedMonitorRecordingInspector::kMethodPrefix;

struct TrackTimes {
    std::int64_t samples = 0;
    std::optional<std::int64_t> first;
    std::optional<std::int64_t> second;
    std::int64_t last = 0;
    std::int64_t end = 0;
    std::string codec;
    std::int64_t rate = 0;
    std::int64_t channels = 0;
};

std::int64_t microseconds(GstClockTime time) { return static_cast<std::int64_t>(time / 1000); }

void readCaps(GstSample* sample, TrackTimes& track) {
    GstCaps* caps = gst_sample_get_caps(sample);
    if (!caps || gst_caps_get_size(caps) == 0) return;
    const GstStructure* structure = gst_caps_get_structure(caps, 0);
    const std::string name = gst_structure_get_name(structure);
    int value = 0;
    if (name == "audio/mpeg" && gst_structure_get_int(structure, "mpegversion", &value) && value == 4) {
        track.codec = kInspectedAudioCodec;
    } else if (name == "video/x-h264") {
        track.codec = "video/avc";
    } else {
        track.codec = name;
    }
    if (gst_structure_get_int(structure, "rate", &value)) track.rate = value;
    if (gst_structure_get_int(structure, "channels", &value)) track.channels = value;
}

void take(GstSample* sample, TrackTimes& track) {
    if (track.samples == 0) readCaps(sample, track);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (buffer && GST_BUFFER_PTS_IS_VALID(buffer)) {
        const std::int64_t at = microseconds(GST_BUFFER_PTS(buffer));
        if (!track.first) {
            track.first = at;
        } else if (!track.second) {
            track.second = at;
        }
        track.last = at;
        const std::int64_t length =
            GST_BUFFER_DURATION_IS_VALID(buffer) ? microseconds(GST_BUFFER_DURATION(buffer)) : 0;
        track.end = std::max(track.end, at + length);
    }
    ++track.samples;
    gst_sample_unref(sample);
}

struct Drained {
    GstAppSink* sink;
    TrackTimes* track;
    bool ended = false;
};

// Pulls both sinks in turn until each has ended or the pipeline failed: one
// streaming thread feeds them, and a sink at its end holds that thread until
// its own samples are taken, so neither may be drained alone.
bool drainAll(GstBus* bus, std::vector<Drained>& sinks) {
    constexpr GstClockTime kTurn = 20 * GST_MSECOND;
    while (std::any_of(sinks.begin(), sinks.end(), [](const Drained& d) { return !d.ended; })) {
        bool progressed = false;
        for (Drained& drained : sinks) {
            if (drained.ended) continue;
            if (GstSample* sample = gst_app_sink_try_pull_sample(drained.sink, 0)) {
                take(sample, *drained.track);
                progressed = true;
            } else if (gst_app_sink_is_eos(drained.sink)) {
                drained.ended = true;
            }
        }
        if (progressed) continue;
        if (GstMessage* failure = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
            gst_message_unref(failure);
            return false;
        }
        for (Drained& drained : sinks) {
            if (drained.ended) continue;
            if (GstSample* sample = gst_app_sink_try_pull_sample(drained.sink, kTurn)) take(sample, *drained.track);
            break;
        }
    }
    return true;
}

Value releasedDetails(const ValueMap& binding) {
    ValueMap details = binding;
    details.set("released", true);
    return Value(std::move(details));
}

std::optional<std::int64_t> regularFileSize(const std::string& path) {
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return static_cast<std::int64_t>(status.st_size);
}

}  // namespace

ValueMap inspectRecordingFile(const std::string& path, bool withVideo) {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    const auto before = regularFileSize(path);
    if (!before || *before <= 0) throw PlatformException("inspect-failed", "Recording file unavailable");

    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* source = gst_element_factory_make("filesrc", nullptr);
    GstElement* demux = gst_element_factory_make("qtdemux", nullptr);
    GstElement* audio = gst_element_factory_make("appsink", nullptr);
    GstElement* video = withVideo ? gst_element_factory_make("appsink", nullptr) : nullptr;
    if (!pipeline || !source || !demux || !audio || (withVideo && !video)) {
        for (GstElement* element : {source, demux, audio, video}) {
            if (element) gst_object_unref(element);
        }
        if (pipeline) gst_object_unref(pipeline);
        throw PlatformException("inspect-failed", "Recording demuxer unavailable");
    }
    g_object_set(source, "location", path.c_str(), nullptr);
    for (GstElement* sink : {audio, video}) {
        // One streaming thread feeds both sinks: a sink that waited for its
        // preroll would hold the other's buffers back for ever.
        if (sink) g_object_set(sink, "sync", FALSE, "async", FALSE, "max-buffers", 0u, "emit-signals", FALSE, nullptr);
    }
    gst_bin_add_many(GST_BIN(pipeline), source, demux, audio, nullptr);
    if (video) gst_bin_add(GST_BIN(pipeline), video);
    gst_element_link(source, demux);
    struct Sinks {
        GstElement* audio;
        GstElement* video;
    } sinks{audio, video};
    g_signal_connect(demux, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer data) {
                         auto* targets = static_cast<Sinks*>(data);
                         gchar* name = gst_pad_get_name(pad);
                         const std::string padName = name;
                         g_free(name);
                         GstElement* target = nullptr;
                         if (padName.rfind("audio_", 0) == 0) target = targets->audio;
                         if (padName.rfind("video_", 0) == 0) target = targets->video;
                         if (!target) return;
                         GstPad* sinkPad = gst_element_get_static_pad(target, "sink");
                         if (!gst_pad_is_linked(sinkPad)) gst_pad_link(pad, sinkPad);
                         gst_object_unref(sinkPad);
                     }),
                     &sinks);

    TrackTimes audioTrack;
    TrackTimes videoTrack;
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    std::vector<Drained> drained{{GST_APP_SINK(audio), &audioTrack}};
    if (video) drained.push_back({GST_APP_SINK(video), &videoTrack});
    bool sound = drainAll(bus, drained);
    if (GstMessage* failure = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
        gst_message_unref(failure);
        sound = false;
    }
    gst_object_unref(bus);
    gint64 duration = -1;
    gst_element_query_duration(pipeline, GST_FORMAT_TIME, &duration);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    if (!sound) throw PlatformException("inspect-failed", "Recording could not be demuxed");
    const auto after = regularFileSize(path);
    if (!after || *after != *before) throw PlatformException("inspect-failed", "Recording changed during inspection");
    if (audioTrack.samples < 2 || !audioTrack.second) {
        throw PlatformException("inspect-failed", "Recording audio track unavailable");
    }

    ValueMap facts;
    facts.set("codec", audioTrack.codec);
    facts.set("bytes", *before);
    const std::int64_t measured = std::max(audioTrack.end, videoTrack.end);
    facts.set("durationUs", duration > 0 ? std::max(microseconds(static_cast<GstClockTime>(duration)), measured) : measured);
    facts.set("sampleRate", audioTrack.rate);
    facts.set("channels", audioTrack.channels);
    facts.set("firstSampleUs", *audioTrack.first);
    facts.set("secondSampleUs", *audioTrack.second);
    facts.set("endSampleUs", audioTrack.last);
    if (withVideo) {
        if (videoTrack.samples < 2 || !videoTrack.second) {
            throw PlatformException("inspect-failed", "Recording video track unavailable");
        }
        facts.set("videoCodec", videoTrack.codec);
        facts.set("videoFrames", videoTrack.samples);
        facts.set("firstFrameUs", *videoTrack.first);
        facts.set("secondFrameUs", *videoTrack.second);
        facts.set("endFrameUs", videoTrack.last);
    }
    return facts;
}

void GStreamerRecordingInspection::install(PlatformChannels& channels) {
    channels.setNativeHandler(SelectedMonitorRecordingInspector::kChannel, [this](std::string method, Value arguments) {
        return handle(std::move(method), std::move(arguments));
    });
}

QCoro::Task<Value> GStreamerRecordingInspection::handle(std::string method, Value arguments) {
    const std::string prefix = kPrefix;
    if (method == prefix + "InspectCapabilities") co_return Value(1);
    const bool audio = method == prefix + "InspectAudio";
    const bool media = method == prefix + "InspectMedia";
    const bool stop = method == prefix + "InspectStop";
    if (!audio && !media && !stop) throw MissingPluginException(SelectedMonitorRecordingInspector::kChannel, method);
    const ValueMap* map = arguments.map();
    if (!map) throw PlatformException("invalid-arguments", "Inspection arguments are not a map");
    const Value* version = map->find("version");
    const Value* token = map->find("requestToken");
    const Value* fileId = map->find("fileId");
    if (!version || !version->integer() || !token || !token->text() || !fileId || !fileId->text()) {
        throw PlatformException("invalid-arguments", "Inspection binding unavailable");
    }
    ValueMap binding{{"version", *version}, {"requestToken", *token}, {"fileId", *fileId}};
    if (const Value* kind = map->find("recordingKind")) binding.set("recordingKind", *kind);
    const std::string requestToken = *token->text();
    if (stop) {
        // The file is open only while its inspection runs: the stop waits
        // for it, and then the file is released.
        if (auto reading = m_reading.find(requestToken); reading != m_reading.end()) {
            const SharedResult<void> done = reading->second;
            co_await done;
        }
        co_return releasedDetails(binding);
    }
    const Value* path = map->find("path");
    if (!path || !path->text() || path->text()->empty() || path->text()->front() != '/' ||
        path->text()->find('\0') != std::string::npos) {
        throw PlatformException("invalid-arguments", "Inspection path unavailable", releasedDetails(binding));
    }
    if (m_reading.contains(requestToken)) {
        throw PlatformException("invalid-arguments", "Inspection already running", releasedDetails(binding));
    }
    // A loan comes with protected reads: the lent file is checked against
    // it before it is opened.
    std::optional<ValueMap> loan;
    if (map->contains("fileLock") || map->contains("fileAccount") || map->contains("fileBinding") ||
        map->contains("fileBudget")) {
        loan = *map;
    }
    // Demuxing runs on a pool thread; the loop keeps turning meanwhile.
    SharedResult<void> done;
    m_reading.emplace(requestToken, done);
    ValueMap answer;
    std::optional<PlatformException> refused;
    try {
        answer = co_await runInBackgroundFor(
            "recording inspection", [file = *path->text(), media, loan, id = *fileId->text()] {
                if (loan) (void)checkRecordingLoan(*loan, id, media ? "video.mp4" : "audio.m4a");
                return inspectRecordingFile(file, media);
            });
    } catch (const PlatformException& refusal) {
        refused.emplace(refusal.code(), refusal.what(), releasedDetails(binding));
    } catch (const std::exception& error) {
        refused.emplace("inspect-failed", error.what(), releasedDetails(binding));
    }
    m_reading.erase(requestToken);
    done.complete();
    if (refused) throw *refused;
    const Value released = releasedDetails(binding);
    for (const auto& [key, value] : released.asMap()) answer.set(key, value);
    co_return Value(std::move(answer));
}

}  // namespace ulvox
