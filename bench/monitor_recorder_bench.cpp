// The shell's recorder of received monitor media against its bound, in one
// run (bench/bound_ratio.h): the processor time of recording 60 s of
// 640x480 pictures at 30 a second with 48 kHz stereo sound.
//
// - Ours: the decoded media reaches the recorder through the taps of a
//   received track at the pace it would arrive (one picture every 33 ms,
//   20 ms of sound every 20 ms), started and stopped over the monitor
//   recordings channel's methods: the copy into the recording's own
//   pipeline, its limits' probes, voaacenc, openh264enc and mp4mux into the
//   claimed file.
// - Bound: the same encoders and muxer in a bare pipeline fed the same
//   buffers, already timed, as fast as they go.
//
// The counters are processor times of the whole process (every thread of
// both pipelines), per second of media; cpu_ratio is bound / ours.
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QCoroTask>
#include <QMetaObject>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/timer_factory.h"
#include "ulvoxen_app/platform/webrtc/webrtc_local_audio_sdk.h"
#include "ulvoxen_app/platform/webrtc/webrtc_monitor_recorder.h"
#include "ulvoxen_app/platform/webrtc/webrtc_received_tracks.h"

namespace ulvox::bench {
namespace {

constexpr int kSeconds = 60;
constexpr int kPictures = kSeconds * 30;
constexpr int kSounds = kSeconds * 50;
constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kSoundBytes = 48000 / 50 * 2 * 2;

double processSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

template <typename T>
T wait(QCoro::Task<T> task) {
    auto result = SharedResult<T>::fromTask(std::move(task));
    while (!result.isFinished()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return result.value();
}

// A second of distinct pictures, shown in turn, so the encoder codes motion.
constexpr int kDistinctPictures = 30;

struct Media {
    std::vector<GstBuffer*> pictures;
    GstCaps* pictureCaps = nullptr;
    GstBuffer* sound = nullptr;
    GstCaps* soundCaps = nullptr;
    Media() {
        GstMapInfo map;
        for (int n = 0; n < kDistinctPictures; ++n) {
            GstBuffer* picture = gst_buffer_new_allocate(nullptr, kWidth * kHeight * 3 / 2, nullptr);
            gst_buffer_map(picture, &map, GST_MAP_WRITE);
            // A pattern that moves by a few pixels from one picture to the next.
            for (gsize at = 0; at < map.size; ++at) {
                const gsize x = at % kWidth + static_cast<gsize>(n) * 5;
                const gsize y = at / kWidth + static_cast<gsize>(n) * 3;
                map.data[at] = static_cast<guint8>(((x / 16) ^ (y / 16)) * 37 + ((x * y) >> 7));
            }
            gst_buffer_unmap(picture, &map);
            pictures.push_back(picture);
        }
        pictureCaps = gst_caps_from_string("video/x-raw,format=I420,width=640,height=480,framerate=30/1");
        sound = gst_buffer_new_allocate(nullptr, kSoundBytes, nullptr);
        gst_buffer_map(sound, &map, GST_MAP_WRITE);
        auto* samples = reinterpret_cast<gint16*>(map.data);
        for (int at = 0; at < kSoundBytes / 2; ++at) samples[at] = static_cast<gint16>((at * 811) % 20000 - 10000);
        gst_buffer_unmap(sound, &map);
        soundCaps = gst_caps_from_string("audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=2");
    }
    ~Media() {
        for (GstBuffer* picture : pictures) gst_buffer_unref(picture);
        gst_buffer_unref(sound);
        gst_caps_unref(pictureCaps);
        gst_caps_unref(soundCaps);
    }
};

std::string folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "monitor-recorder-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

// Ours: the recorder fed through the taps at the media's own pace.
double recordThroughTheTaps(Media& media, const std::string& path, int run) {
    SystemTimerFactory timers;
    WebRtcMonitorRecorder recorder(timers, {.queueBytes = 256LL * 1024 * 1024});
    const std::string connection = "bench-pc-" + std::to_string(run);
    auto soundTap = std::make_shared<ReceivedTrackTap>(false);
    auto pictureTap = std::make_shared<ReceivedTrackTap>(true);
    received_tracks::publish(connection, "receiver-a", "track-a", soundTap);
    received_tracks::publish(connection, "receiver-v", "track-v", pictureTap);
    const ValueMap binding{{"version", 4},
                           {"recorderId", 1},
                           {"ulvoxToken", "benchbenchbenchbenchbenc"},
                           {"fileId", "AAAAAAAAAAAAAAAAAA000001"},
                           {"recordingKind", "audioVideo"}};
    ValueMap start = binding;
    start.set("path", path);
    start.set("fileBudget", 2'000'000'000);
    start.set("peerConnectionId", connection);
    start.set("receiverId", "receiver-a");
    start.set("trackId", "track-a");
    start.set("videoReceiverId", "receiver-v");
    start.set("videoTrackId", "track-v");
    const double before = processSeconds();
    wait(recorder.handle("recordingStart", Value(start)));
    std::atomic<bool> fed{false};
    std::thread feeder([&] {
        const auto begin = std::chrono::steady_clock::now();
        int pictures = 0;
        int sounds = 0;
        while (pictures < kPictures || sounds < kSounds) {
            const auto pictureAt = begin + std::chrono::microseconds(pictures * 1'000'000LL / 30);
            const auto soundAt = begin + std::chrono::milliseconds(sounds * 20LL);
            const bool picture = pictures < kPictures && (sounds >= kSounds || pictureAt <= soundAt);
            std::this_thread::sleep_until(picture ? pictureAt : soundAt);
            if (picture) {
                pictureTap->deliver(media.pictures[static_cast<std::size_t>(pictures % kDistinctPictures)],
                                    media.pictureCaps);
                ++pictures;
            } else {
                soundTap->deliver(media.sound, media.soundCaps);
                ++sounds;
            }
        }
        fed = true;
        QMetaObject::invokeMethod(QCoreApplication::instance(), [] {}, Qt::QueuedConnection);
    });
    // The recorder's bus is answered on this loop while the feeder runs.
    while (!fed.load()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    feeder.join();
    const Value stopped = wait(recorder.handle("recordingStop", Value(binding)));
    const double spent = processSeconds() - before;
    received_tracks::withdraw(connection);
    if (!stopped["finalized"].isTrue()) std::abort();
    return spent;
}

// The bound: the same encoders in a bare pipeline, the same buffers timed
// in advance.
double encodeBare(Media& media, const std::string& path) {
    const std::string description =
        "appsrc name=audio format=time ! audioconvert ! audioresample ! voaacenc bitrate=64000 ! aacparse ! mux. "
        "appsrc name=video format=time ! videoconvert ! videorate ! video/x-raw,format=I420,framerate=30/1 ! "
        "openh264enc bitrate=1000000 rate-control=bitrate complexity=low gop-size=60 ! h264parse ! "
        "video/x-h264,stream-format=avc,alignment=au ! mux. mp4mux name=mux ! filesink location=" +
        path;
    const double before = processSeconds();
    GstElement* pipeline = gst_parse_launch(description.c_str(), nullptr);
    GstElement* audio = gst_bin_get_by_name(GST_BIN(pipeline), "audio");
    GstElement* video = gst_bin_get_by_name(GST_BIN(pipeline), "video");
    g_object_set(audio, "caps", media.soundCaps, "max-bytes", guint64{4 * 1024 * 1024}, "block", TRUE, nullptr);
    g_object_set(video, "caps", media.pictureCaps, "max-bytes", guint64{16 * 1024 * 1024}, "block", TRUE, nullptr);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    std::thread sound([&] {
        for (int at = 0; at < kSounds; ++at) {
            GstBuffer* copy = gst_buffer_copy(media.sound);
            GST_BUFFER_PTS(copy) = static_cast<GstClockTime>(at) * 20 * GST_MSECOND;
            GST_BUFFER_DURATION(copy) = 20 * GST_MSECOND;
            gst_app_src_push_buffer(GST_APP_SRC(audio), copy);
        }
        gst_app_src_end_of_stream(GST_APP_SRC(audio));
    });
    for (int at = 0; at < kPictures; ++at) {
        GstBuffer* copy = gst_buffer_copy(media.pictures[static_cast<std::size_t>(at % kDistinctPictures)]);
        GST_BUFFER_PTS(copy) = gst_util_uint64_scale(static_cast<guint64>(at), GST_SECOND, 30);
        GST_BUFFER_DURATION(copy) = GST_SECOND / 30;
        gst_app_src_push_buffer(GST_APP_SRC(video), copy);
    }
    gst_app_src_end_of_stream(GST_APP_SRC(video));
    sound.join();
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* end = gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE,
                                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool finished = GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS;
    gst_message_unref(end);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(audio);
    gst_object_unref(video);
    gst_object_unref(pipeline);
    const double spent = processSeconds() - before;
    if (!finished) std::abort();
    return spent;
}

void BM_RecordAMinuteOfReceivedMedia(benchmark::State& state) {
    WebRtcLocalAudioSdk::initializeNative();
    Media media;
    const std::string where = folder();
    double ours = 0;
    double bound = 0;
    int run = 0;
    bool oursFirst = true;
    for (auto _ : state) {
        const std::string oursPath = where + "/ours-" + std::to_string(run) + "/video.mp4";
        std::filesystem::create_directories(std::filesystem::path(oursPath).parent_path());
        const std::string boundPath = where + "/bound-" + std::to_string(run) + ".mp4";
        if (oursFirst) {
            ours += recordThroughTheTaps(media, oursPath, run);
            bound += encodeBare(media, boundPath);
        } else {
            bound += encodeBare(media, boundPath);
            ours += recordThroughTheTaps(media, oursPath, run);
        }
        oursFirst = !oursFirst;
        ++run;
    }
    std::filesystem::remove_all(where);
    const double seconds = static_cast<double>(state.iterations()) * kSeconds;
    state.counters["ours_cpu_ms_per_media_s"] = ours * 1000.0 / seconds;
    state.counters["bound_cpu_ms_per_media_s"] = bound * 1000.0 / seconds;
    state.counters["cpu_ratio"] = ours <= 0 ? 0.0 : bound / ours;
}
BENCHMARK(BM_RecordAMinuteOfReceivedMedia)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

}  // namespace
}  // namespace ulvox::bench

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
