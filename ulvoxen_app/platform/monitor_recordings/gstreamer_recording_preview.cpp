#include "ulvoxen_app/platform/monitor_recordings/gstreamer_recording_preview.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <QCoroTask>
#include <QMetaObject>
#include <QPointer>
#include <QVideoFrame>
#include <QVideoFrameFormat>
#include <QVideoSink>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvoxen_app/kernel/platform/background_work.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_native_replies.h"
#include "ulvoxen_app/monitor/recordings/selected_monitor_recording_inspector.h"
#include "ulvoxen_app/platform/monitor_recordings/gstreamer_recording_inspection.h"
#include "ulvoxen_app/platform/monitor_recordings/recording_loan_check.h"
#include "ulvoxen_app/platform/monitor_recordings/recording_preview_textures.h"

namespace ulvox {
namespace {

constexpr const char* kPreviewPrefix = SelectedMonitorRecordingInspector::kMethodPrefix;
constexpr const char* kPreviewChannel = SelectedMonitorRecordingInspector::kChannel;
// Both the sound alone and the sound with its picture.
constexpr std::int64_t kPreviewCapabilities = 3;
// How long the first picture (or the sound's start) may take to arrive: a
// file that cannot preroll in this time is refused rather than held.
constexpr GstClockTime kPrerollLimit = 10 * GST_SECOND;
constexpr std::size_t kTokenLimit = 128;

std::string suffixOf(const std::string& method) {
    const std::string prefix = kPreviewPrefix;
    return method.rfind(prefix, 0) == 0 ? method.substr(prefix.size()) : std::string();
}

struct Binding {
    ValueMap map;
    std::string token;
    std::string fileId;
    bool video = false;
};

// The caller's binding, as given; without one nothing can be echoed.
Binding readBinding(const Value& arguments) {
    const ValueMap* map = arguments.map();
    if (!map) throw PlatformException("invalid-arguments", "Preview arguments are not a map");
    const Value* version = map->find("version");
    const Value* token = map->find("playerToken");
    const Value* fileId = map->find("fileId");
    const Value* kind = map->find("kind");
    if (!version || !version->integer() || !token || !token->text() || token->text()->empty() ||
        token->text()->size() > kTokenLimit || !fileId || !fileId->text() || (kind && !kind->text())) {
        throw PlatformException("invalid-arguments", "Preview binding unavailable");
    }
    const bool video = kind != nullptr;
    if ((video && (*kind->text() != "audioVideo" || *version->integer() != 2)) ||
        (!video && *version->integer() != 1)) {
        throw PlatformException("invalid-arguments", "Preview binding unavailable");
    }
    Binding binding;
    binding.map.set("version", *version);
    if (kind) binding.map.set("kind", *kind);
    binding.map.set("playerToken", *token);
    binding.map.set("fileId", *fileId);
    binding.token = *token->text();
    binding.fileId = *fileId->text();
    binding.video = video;
    return binding;
}

Value previewReleased(const ValueMap& binding) {
    ValueMap details = binding;
    details.set("released", true);
    return Value(std::move(details));
}

std::string fileDigest(const std::string& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) throw PlatformException("preview-refused", "Recording file unavailable");
    crypto::Sha256Stream digest;
    std::vector<std::uint8_t> chunk(1 << 20);
    for (;;) {
        const ssize_t got = ::read(descriptor, chunk.data(), chunk.size());
        if (got < 0) {
            ::close(descriptor);
            throw PlatformException("preview-refused", "Recording file unreadable");
        }
        if (got == 0) break;
        digest.update(ByteView(chunk.data(), static_cast<std::size_t>(got)));
    }
    ::close(descriptor);
    return hexEncode(digest.finish());
}

// The newest picture the streaming thread made, until the loop's thread
// hands it to the sink.
struct FrameBox {
    std::mutex mutex;
    std::optional<QVideoFrame> latest;
    // Read and written on the loop's thread only.
    bool shown = false;
    QSize size;

    void showIn(QVideoSink* sink) {
        std::optional<QVideoFrame> frame;
        {
            const std::lock_guard lock(mutex);
            frame.swap(latest);
        }
        if (!frame || !sink) return;
        size = frame->size();
        shown = true;
        sink->setVideoFrame(*frame);
    }
};

struct FrameTarget {
    std::shared_ptr<FrameBox> box;
    QPointer<QVideoSink> sink;
};

// One RGBA picture copied out of GStreamer's buffer (which goes back to its
// pool at once).
std::optional<QVideoFrame> pictureOf(GstSample* sample) {
    GstVideoInfo info;
    GstCaps* caps = gst_sample_get_caps(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (!caps || !buffer || !gst_video_info_from_caps(&info, caps)) return std::nullopt;
    GstVideoFrame mapped;
    if (!gst_video_frame_map(&mapped, &info, buffer, GST_MAP_READ)) return std::nullopt;
    const int width = GST_VIDEO_FRAME_WIDTH(&mapped);
    const int height = GST_VIDEO_FRAME_HEIGHT(&mapped);
    QVideoFrame frame(QVideoFrameFormat(QSize(width, height), QVideoFrameFormat::Format_RGBA8888));
    if (width <= 0 || height <= 0 || !frame.map(QVideoFrame::WriteOnly)) {
        gst_video_frame_unmap(&mapped);
        return std::nullopt;
    }
    const auto* from = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&mapped, 0));
    const int fromStride = GST_VIDEO_FRAME_PLANE_STRIDE(&mapped, 0);
    const int toStride = frame.bytesPerLine(0);
    const auto row = static_cast<std::size_t>(std::min(std::min(fromStride, toStride), width * 4));
    for (int y = 0; y < height; ++y) {
        std::memcpy(frame.bits(0) + static_cast<std::ptrdiff_t>(y) * toStride,
                    from + static_cast<std::ptrdiff_t>(y) * fromStride, row);
    }
    frame.unmap();
    gst_video_frame_unmap(&mapped);
    frame.setStartTime(GST_BUFFER_PTS_IS_VALID(buffer) ? static_cast<qint64>(GST_BUFFER_PTS(buffer) / 1000) : -1);
    return frame;
}

GstFlowReturn takePicture(GstSample* sample, gpointer data) {
    auto* target = static_cast<FrameTarget*>(data);
    if (!sample) return GST_FLOW_OK;
    std::optional<QVideoFrame> frame = pictureOf(sample);
    gst_sample_unref(sample);
    if (!frame) return GST_FLOW_OK;
    {
        const std::lock_guard lock(target->box->mutex);
        target->box->latest = std::move(frame);
    }
    // The sink is shown on the loop's thread; a sink gone meanwhile takes
    // its pending deliveries with it.
    if (QVideoSink* sink = target->sink.data()) {
        QMetaObject::invokeMethod(
            sink, [box = target->box, sink] { box->showIn(sink); }, Qt::QueuedConnection);
    }
    return GST_FLOW_OK;
}

}  // namespace

struct GStreamerRecordingPreview::Player {
    Binding binding;
    std::int64_t bytes = 0;
    std::string sha256;
    std::int64_t durationUs = 0;
    GstElement* pipeline = nullptr;
    std::unique_ptr<QVideoSink> sink;
    std::shared_ptr<FrameBox> frames = std::make_shared<FrameBox>();
    RecordingPreviewTextures* textures = nullptr;
    std::int64_t textureId = 0;
    bool playing = false;
    bool completed = false;
    bool failed = false;
    // A flushing seek answers its target until the pipeline settles there.
    std::optional<std::int64_t> seekTarget;
    std::int64_t positionUs = 0;

    ~Player() { close(); }

    // Stops the pipeline (its streaming threads end, the file is closed),
    // then retires the picture.
    void close() {
        if (pipeline) {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(pipeline);
            pipeline = nullptr;
        }
        if (textures && textureId > 0) textures->remove(textureId);
        textureId = 0;
        sink.reset();
    }

    void readBus() {
        GstBus* bus = gst_element_get_bus(pipeline);
        while (GstMessage* message = gst_bus_pop(bus)) {
            switch (GST_MESSAGE_TYPE(message)) {
                case GST_MESSAGE_EOS:
                    completed = true;
                    playing = false;
                    break;
                case GST_MESSAGE_ERROR:
                    failed = true;
                    playing = false;
                    break;
                case GST_MESSAGE_ASYNC_DONE:
                    seekTarget.reset();
                    break;
                default:
                    break;
            }
            gst_message_unref(message);
        }
        gst_object_unref(bus);
    }

    void measure() {
        readBus();
        frames->showIn(sink.get());
        if (completed) {
            positionUs = durationUs;
        } else if (seekTarget) {
            positionUs = *seekTarget;
        } else {
            gint64 position = -1;
            if (gst_element_query_position(pipeline, GST_FORMAT_TIME, &position) && position >= 0) {
                positionUs = static_cast<std::int64_t>(position / 1000);
            }
        }
        positionUs = std::clamp<std::int64_t>(positionUs, 0, durationUs);
    }

    Value state() {
        measure();
        ValueMap reply = binding.map;
        reply.set("released", false);
        reply.set("ready", !failed);
        reply.set("failed", failed);
        reply.set("playing", playing);
        reply.set("completed", completed);
        reply.set("bytes", bytes);
        reply.set("sha256", sha256);
        reply.set("positionUs", positionUs);
        reply.set("durationUs", durationUs);
        if (binding.video) {
            reply.set("textureId", textureId);
            reply.set("width", static_cast<std::int64_t>(frames->size.width()));
            reply.set("height", static_cast<std::int64_t>(frames->size.height()));
            reply.set("imageReady", frames->shown);
        }
        return Value(std::move(reply));
    }

    void seekTo(std::int64_t targetUs) {
        const std::int64_t target = std::clamp<std::int64_t>(targetUs, 0, durationUs);
        if (!gst_element_seek_simple(pipeline, GST_FORMAT_TIME,
                                     static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                                     target * 1000)) {
            throw PlatformException("preview-refused", "Recording seek refused");
        }
        completed = false;
        seekTarget = target;
    }
};

GStreamerRecordingPreview::GStreamerRecordingPreview(RecordingPreviewTextures& textures)
    : GStreamerRecordingPreview(textures, Options{}) {}

GStreamerRecordingPreview::GStreamerRecordingPreview(RecordingPreviewTextures& textures, Options options)
    : m_textures(textures), m_options(std::move(options)) {}

GStreamerRecordingPreview::~GStreamerRecordingPreview() = default;

bool GStreamerRecordingPreview::answers(const std::string& method) {
    static const std::array<const char*, 7> suffixes = {"PreviewCapabilities", "PreviewOpen",  "PreviewState",
                                                         "PreviewPlay",         "PreviewPause", "PreviewSeek",
                                                         "PreviewStop"};
    const std::string suffix = suffixOf(method);
    return std::any_of(suffixes.begin(), suffixes.end(), [&](const char* s) { return suffix == s; });
}

QCoro::Task<Value> GStreamerRecordingPreview::handle(std::string method, Value arguments) {
    if (!answers(method)) throw MissingPluginException(kPreviewChannel, method);
    const std::string suffix = suffixOf(method);
    if (suffix == "PreviewCapabilities") co_return Value(kPreviewCapabilities);
    const Binding binding = readBinding(arguments);
    const ValueMap& given = arguments.asMap();

    if (suffix == "PreviewStop") {
        // A stop during the opening waits for it and closes what it opened.
        if (auto opening = m_opening.find(binding.token); opening != m_opening.end()) {
            const std::shared_ptr<Opening> pending = opening->second;
            pending->stopRequested = true;
            co_await pending->done;
        }
        if (auto player = m_players.find(binding.token); player != m_players.end()) {
            if (player->second->binding.map != binding.map) {
                throw PlatformException("invalid-arguments", "Preview binding belongs to another player");
            }
            m_players.erase(player);
        }
        co_return previewReleased(binding.map);
    }

    if (suffix == "PreviewOpen") {
        if (m_players.contains(binding.token) || m_opening.contains(binding.token)) {
            throw PlatformException("preview-busy", "Preview player already open");
        }
        if (m_players.size() + m_opening.size() >= m_options.maxPlayers) {
            throw PlatformException("preview-busy", "Too many recording previews", previewReleased(binding.map));
        }
        const Value* bytes = given.find("bytes");
        const Value* sha256 = given.find("sha256");
        const Value* durationMs = given.find("durationMs");
        if (!bytes || !bytes->integer() || *bytes->integer() <= 0 || !sha256 || !sha256->text() ||
            sha256->text()->size() != 64 || !durationMs || !durationMs->integer() || *durationMs->integer() <= 0) {
            throw PlatformException("invalid-arguments", "Preview recording facts unavailable",
                                    previewReleased(binding.map));
        }
        auto opening = std::make_shared<Opening>();
        m_opening.emplace(binding.token, opening);
        auto player = std::make_unique<Player>();
        player->binding = binding;
        player->bytes = *bytes->integer();
        player->sha256 = *sha256->text();
        player->textures = &m_textures;
        std::optional<PlatformException> refused;
        try {
            // The loan, then what the file holds, off the loop's thread.
            const std::int64_t expectedBytes = player->bytes;
            const std::string expectedDigest = player->sha256;
            const std::int64_t expectedMs = *durationMs->integer();
            const bool video = binding.video;
            const std::string fileName = video ? "video.mp4" : "audio.m4a";
            const ValueMap loanArguments = given;
            const std::string fileId = binding.fileId;
            const auto checked = co_await runInBackgroundFor("recording preview check", [=] {
                const CheckedRecordingLoan loan = checkRecordingLoan(loanArguments, fileId, fileName);
                if (loan.bytes != expectedBytes) throw PlatformException("preview-refused", "Recording length changed");
                if (fileDigest(loan.path) != expectedDigest) {
                    throw PlatformException("preview-refused", "Recording digest changed");
                }
                const ValueMap facts = inspectRecordingFile(loan.path, video);
                const std::int64_t durationUs = facts.get("durationUs").asInteger();
                if (durationUs <= 0 || coveringMilliseconds(durationUs) != expectedMs) {
                    throw PlatformException("preview-refused", "Recording timeline changed");
                }
                return std::make_pair(loan.path, durationUs);
            });
            player->durationUs = checked.second;
            if (opening->stopRequested) throw PlatformException("preview-closed", "Preview stopped while opening");

            if (!gst_is_initialized()) gst_init(nullptr, nullptr);
            GError* error = nullptr;
            GstElement* playbin = gst_element_factory_make("playbin", nullptr);
            if (!playbin) throw PlatformException("preview-refused", "Recording player unavailable");
            player->pipeline = playbin;
            gchar* uri = gst_filename_to_uri(checked.first.c_str(), &error);
            if (!uri) {
                if (error) g_error_free(error);
                throw PlatformException("preview-refused", "Recording path unavailable");
            }
            g_object_set(playbin, "uri", uri, nullptr);
            g_free(uri);
            GstElement* audio = gst_parse_bin_from_description(m_options.audioSink.c_str(), TRUE, &error);
            if (!audio) {
                if (error) g_error_free(error);
                throw PlatformException("preview-refused", "Recording sound output unavailable");
            }
            g_object_set(playbin, "audio-sink", audio, nullptr);
            if (video) {
                GstElement* pictures = gst_parse_bin_from_description(
                    "videoconvert ! video/x-raw,format=RGBA ! appsink name=frames sync=true", TRUE, &error);
                if (!pictures) {
                    if (error) g_error_free(error);
                    throw PlatformException("preview-refused", "Recording picture output unavailable");
                }
                g_object_set(playbin, "video-sink", pictures, nullptr);
                player->sink = std::make_unique<QVideoSink>();
                GstElement* frames = gst_bin_get_by_name(GST_BIN(pictures), "frames");
                GstAppSinkCallbacks callbacks{};
                callbacks.new_preroll = +[](GstAppSink* sink, gpointer data) {
                    return takePicture(gst_app_sink_pull_preroll(sink), data);
                };
                callbacks.new_sample = +[](GstAppSink* sink, gpointer data) {
                    return takePicture(gst_app_sink_pull_sample(sink), data);
                };
                gst_app_sink_set_callbacks(GST_APP_SINK(frames), &callbacks,
                                           new FrameTarget{player->frames, player->sink.get()},
                                           +[](gpointer data) { delete static_cast<FrameTarget*>(data); });
                gst_object_unref(frames);
            } else {
                // The sound alone: no picture is decoded.
                constexpr guint kAudioOnly = 0x2 | 0x10;  // audio, soft volume
                g_object_set(playbin, "flags", kAudioOnly, nullptr);
            }
            if (gst_element_set_state(playbin, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
                throw PlatformException("preview-refused", "Recording could not be played");
            }
            const GstStateChangeReturn prerolled = co_await runInBackgroundFor(
                "recording preview preroll", [playbin] { return gst_element_get_state(playbin, nullptr, nullptr, kPrerollLimit); });
            if (opening->stopRequested) throw PlatformException("preview-closed", "Preview stopped while opening");
            if (prerolled != GST_STATE_CHANGE_SUCCESS) {
                throw PlatformException("preview-refused", "Recording could not be played");
            }
            player->readBus();
            if (player->failed) throw PlatformException("preview-refused", "Recording could not be played");
            if (video) {
                player->frames->showIn(player->sink.get());
                if (!player->frames->shown) throw PlatformException("preview-refused", "Recording has no picture");
                player->textureId = m_textures.add(player->sink.get());
            }
        } catch (const PlatformException& refusal) {
            refused.emplace(refusal.code(), refusal.what(), previewReleased(binding.map));
        } catch (const std::exception& error) {
            refused.emplace("preview-refused", error.what(), previewReleased(binding.map));
        }
        m_opening.erase(binding.token);
        if (refused) {
            player->close();
            opening->done.complete();
            throw *refused;
        }
        // The state before the opening completes: a stop waiting on it
        // closes the player at once.
        Value state = player->state();
        m_players.emplace(binding.token, std::move(player));
        opening->done.complete();
        co_return state;
    }

    const auto found = m_players.find(binding.token);
    if (found == m_players.end()) {
        if (m_opening.contains(binding.token)) throw PlatformException("preview-busy", "Preview player opening");
        // Nothing of this player holds the file.
        throw PlatformException("preview-closed", "Preview player not open", previewReleased(binding.map));
    }
    Player& player = *found->second;
    if (player.binding.map != binding.map) {
        throw PlatformException("invalid-arguments", "Preview binding belongs to another player");
    }
    player.readBus();
    if (!player.failed) {
        if (suffix == "PreviewPlay") {
            if (player.completed) player.seekTo(0);
            if (gst_element_set_state(player.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
                player.failed = true;
            }
            player.playing = !player.failed;
        } else if (suffix == "PreviewPause") {
            player.measure();
            if (gst_element_set_state(player.pipeline, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
                player.failed = true;
            }
            player.playing = false;
        } else if (suffix == "PreviewSeek") {
            const Value* position = given.find("positionUs");
            if (!position || !position->integer() || *position->integer() < 0) {
                throw PlatformException("invalid-arguments", "Preview seek position unavailable");
            }
            player.seekTo(*position->integer());
        }
    }
    co_return player.state();
}

}  // namespace ulvox
