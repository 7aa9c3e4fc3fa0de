/*
 * Implements the local WebRTC platform on GStreamer: capture pipelines for microphone and camera,
 * and peer connections built around webrtcbin. A captured sample goes from an appsink through a
 * CaptureTrack into the appsrc of each connection branch sending it, where a valve lets it on to
 * the encoder or drops it. A received stream gets a decoding branch whose output feeds a recorder
 * tap and, for video, a frame relay. GStreamer calls back on its own threads, so findings are
 * posted to the application's event loop, where entries and events are handled. GStreamer must be
 * initialized before either pipeline is built, which createPeer() and capture() see to.
 */
#include "ulvoxen_app/platform/webrtc/webrtc_local_audio_sdk.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <atomic>
#include <map>
#include <mutex>

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QPointer>

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/media/local_media_policy.h"
#include "ulvoxen_app/media/live/local_media_sdp.h"
#include "ulvoxen_app/media/live/local_video_frames.h"
#include "ulvoxen_app/platform/webrtc/webrtc_received_tracks.h"

namespace ulvox {

namespace {

Q_LOGGING_CATEGORY(lcWebRtc, "ulvox.platform.webrtc")

constexpr const char* kTimedOut = "WebRTC platform did not answer in time";
// Counts captures and connections together. It goes up once the pipeline exists and down in
// release(), whose body runs once per object because it clears the pipeline pointer.
std::atomic<int> g_livePipelines{0};
// Shared by captures and connections and incremented before use, so numbering starts at 1 and a
// capture and a connection never carry the same number, for instance capture-1 and then pc-2.
std::atomic<int> g_nextId{0};
// Only grows. It is raised when the pipeline description has parsed, before playback is requested,
// so a capture whose device then refuses to open is counted too.
std::atomic<int> g_capturesOpened{0};

template <typename T>
struct GstDeleter {
    void operator()(T* object) const {
        if (object) gst_object_unref(object);
    }
};

// Runs `work` on the application's event loop unless `context` is gone by then.
void post(const QPointer<QObject>& context, std::function<void()> work) {
    QObject* target = context.data();
    if (!target) return;
    // Queued even if the caller is already on the target's thread, so the work never runs inside
    // the call to post(). The context is tested again when the queued call runs, since it may have
    // gone in between.
    QMetaObject::invokeMethod(
        target,
        [context, work = std::move(work)]() {
            if (context) work();
        },
        Qt::QueuedConnection);
}

// Where the decoded frames of a received video go: copied on the streaming
// thread, delivered on the application's event loop while the connection's
// context lives.
struct FrameTarget {
    QPointer<QObject> context;
    std::shared_ptr<LocalVideoFrameRelay> relay;

    // Called by the appsink for each new sample, with the FrameTarget registered in onPadAdded()
    // as data. A sample that cannot be pulled, mapped or turned into a frame is skipped with
    // GST_FLOW_OK, because an error code here would stop the whole branch.
    static GstFlowReturn sample(GstAppSink* sink, gpointer data) {
        auto* target = static_cast<FrameTarget*>(data);
        GstSample* sample = gst_app_sink_pull_sample(sink);
        if (!sample) return GST_FLOW_OK;
        int width = 0;
        int height = 0;
        // The appsink's caps carry the size; the buffer itself holds only pixels. A missing field
        // leaves its dimension at 0, and localVideoFrameFrom decides what that yields.
        const GstStructure* structure = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
        gst_structure_get_int(structure, "width", &width);
        gst_structure_get_int(structure, "height", &height);
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        GstMapInfo map;
        // Declared outside the mapped block because the mapped bytes are valid only until the
        // unmap, while the frame made from them has to last until it is posted.
        std::optional<LocalVideoFrame> frame;
        if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            frame = localVideoFrameFrom(map.data, map.size, width, height);
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
        if (!frame) return GST_FLOW_OK;
        // The queued call holds the relay by its own shared pointer, not through the target, which
        // the appsink may already have destroyed when the event loop gets to the frame.
        const auto relay = target->relay;
        post(target->context, [relay, frame = *frame]() { relay->deliver(frame); });
        return GST_FLOW_OK;
    }
    // The appsink's destroy notification: the target belongs to the sink from registration on, and
    // is deleted with the callbacks.
    static void destroy(gpointer data) { delete static_cast<FrameTarget*>(data); }
};

// One captured track, fanned out to every connection branch that sends it.
class CaptureTrack final : public NativeTrackSource {
public:
    explicit CaptureTrack(std::string kind) : kind(std::move(kind)) {}
    // Gives back the references add() took on branches still attached, and the one sample() took
    // on the caps.
    ~CaptureTrack() override {
        std::lock_guard lock(mutex);
        for (auto* consumer : consumers) gst_object_unref(consumer);
        if (caps) gst_caps_unref(caps);
    }
    // Takes its own reference on the appsrc. The last known caps are handed over at once, since
    // sample() announces caps only when they change, and a branch joining a running capture would
    // otherwise never learn its format.
    void add(GstElement* appsrc) {
        std::lock_guard lock(mutex);
        consumers.push_back(GST_ELEMENT(gst_object_ref(appsrc)));
        if (caps) g_object_set(appsrc, "caps", caps, nullptr);
    }
    // Drops the first match and the reference that add() took for it; an unknown appsrc is
    // ignored. As sample() pushes under the same mutex, no buffer is on its way into this appsrc
    // once the call returns.
    void remove(GstElement* appsrc) {
        std::lock_guard lock(mutex);
        for (auto it = consumers.begin(); it != consumers.end(); ++it) {
            if (*it == appsrc) {
                gst_object_unref(*it);
                consumers.erase(it);
                return;
            }
        }
    }
    // Final for this track, since nothing clears the flag again. Samples are still pulled and caps
    // still followed, but nothing is pushed, so the other track of the same capture carries on
    // undisturbed.
    void stop() {
        std::lock_guard lock(mutex);
        stopped = true;
    }
    // Runs on the capture's streaming thread. A failed pull means the sink has stopped or reached
    // its end, so the flow is ended too.
    static GstFlowReturn sample(GstAppSink* sink, gpointer data) {
        auto* self = static_cast<CaptureTrack*>(data);
        GstSample* sample = gst_app_sink_pull_sample(sink);
        if (!sample) return GST_FLOW_EOS;
        std::lock_guard lock(self->mutex);
        GstCaps* caps = gst_sample_get_caps(sample);
        // Caps go to the consumers before the buffer they describe, and only when they differ from
        // the last ones. The reference taken here keeps them for branches that join later.
        if (caps && (!self->caps || !gst_caps_is_equal(caps, self->caps))) {
            if (self->caps) gst_caps_unref(self->caps);
            self->caps = gst_caps_ref(caps);
            for (auto* consumer : self->consumers) g_object_set(consumer, "caps", caps, nullptr);
        }
        if (!self->stopped) {
            for (auto* consumer : self->consumers) {
                // Each consumer needs a buffer of its own: the timestamps are altered below, and
                // gst_app_src_push_buffer takes ownership of what it is given. The copy shares the
                // media memory with the original where it can.
                GstBuffer* copy = gst_buffer_copy(gst_sample_get_buffer(sample));
                // Times from the capture pipeline mean nothing on the connection pipeline's clock.
                // With both cleared, the appsrc, created with do-timestamp=true, stamps the buffer
                // with its own running time.
                GST_BUFFER_PTS(copy) = GST_CLOCK_TIME_NONE;
                GST_BUFFER_DTS(copy) = GST_CLOCK_TIME_NONE;
                gst_app_src_push_buffer(GST_APP_SRC(consumer), copy);
            }
        }
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    }

    // Also the name of the appsink the samples come from. replaceTrack() compares it with the
    // sender's kind, so that video cannot be attached to an audio branch.
    std::string kind;
    // Guards the members below. The streaming thread walks them in sample() while connections
    // attach and detach branches.
    std::mutex mutex;
    std::vector<GstElement*> consumers;
    // The caps of the latest sample, held by reference; null until the first one arrives.
    GstCaps* caps = nullptr;
    bool stopped = false;
};

// Owns one pipeline with an appsink per track: audio in every case, video only when asked for. Its
// tracks are shared with connections and may outlive it, after which they simply receive no more
// samples.
class WebRtcCapture final : public NativeMediaStream {
public:
    WebRtcCapture(const LocalCaptureConstraints& constraints) : m_id("capture-" + std::to_string(++g_nextId)) {
        // The sinks keep to the pipeline's clock: a source that is not live
        // (the test pattern where no camera is, a tone generator) otherwise
        // runs as fast as the processor allows, and every sender, recorder
        // and viewer downstream gets minutes of media a second.
        std::string description =
            "autoaudiosrc ! audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=" +
            std::to_string(constraints.audio.sampleRate) + ",channels=" + std::to_string(constraints.audio.channelCount) +
            " ! appsink name=audio sync=true max-buffers=8 drop=true";
        // The video chain is appended after a space with no link sign, so the parser builds two
        // independent chains in one pipeline, sharing a clock but not each other's data.
        if (constraints.video) {
            const auto& v = constraints.videoConstraints;
            // The frame rate is written as a fraction over 1, as video caps require. The small
            // dropping queue of the sink lets the oldest picture go when the consumer is late.
            description += " autovideosrc ! videoconvert ! videoscale ! videorate ! video/x-raw,format=I420,width=" +
                           std::to_string(v.width) + ",height=" + std::to_string(v.height) +
                           ",framerate=" + std::to_string(v.frameRate) +
                           "/1 ! appsink name=video sync=true max-buffers=2 drop=true";
        }
        GError* error = nullptr;
        m_pipeline = gst_parse_launch(description.c_str(), &error);
        // The parser can return a pipeline and an error together, for example when one element is
        // missing, so either sign counts as failure. The message is copied before the error that
        // holds it is freed.
        if (!m_pipeline || error) {
            const std::string message = error ? error->message : "no capture pipeline";
            if (error) g_error_free(error);
            if (m_pipeline) gst_object_unref(m_pipeline);
            throw PlatformError("capture", message);
        }
        ++g_livePipelines;
        ++g_capturesOpened;
        // The callbacks are in place before the pipeline plays, so the first sample already finds
        // its track.
        attach("audio", m_audio);
        if (constraints.video) attach("video", m_video);
        if (gst_element_set_state(m_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            // Called by hand because the destructor does not run for an object whose constructor
            // throws; otherwise the pipeline would stay allocated and counted as live.
            release();
            throw PlatformError("capture", "the microphone or camera cannot be opened");
        }
    }
    ~WebRtcCapture() override { release(); }

    std::string id() const override { return m_id; }
    std::vector<NativeTrack> audioTracks() const override {
        // The id is built from the capture's own, such as capture-3-audio, and stopTrack()
        // rebuilds the same text to recognize it. The suffixes must stay equal in both places.
        return {NativeTrack{m_id + "-audio", "audio", m_audio}};
    }
    std::vector<NativeTrack> videoTracks() const override {
        if (!m_video) return {};
        return {NativeTrack{m_id + "-video", "video", m_video}};
    }
    // Stops one track without touching the pipeline, so the device stays open until release(). An
    // id that belongs to neither track is ignored.
    void stopTrack(const std::string& trackId) override {
        if (trackId == m_id + "-audio") m_audio->stop();
        if (m_video && trackId == m_id + "-video") m_video->stop();
    }
    QCoro::Task<void> dispose() override {
        release();
        co_return;
    }

private:
    // The name serves twice: it finds the appsink in the parsed pipeline and becomes the track's
    // kind.
    void attach(const char* name, std::shared_ptr<CaptureTrack>& track) {
        track = std::make_shared<CaptureTrack>(name);
        GstElement* sink = gst_bin_get_by_name(GST_BIN(m_pipeline), name);
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = &CaptureTrack::sample;
        // The sink gets a bare pointer and no destroy function. This holds because the member
        // shared pointer keeps the track for as long as this object lives, and release() stops the
        // pipeline before the members go.
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, track.get(), nullptr);
        gst_object_unref(sink);
    }
    // May be called repeatedly: dispose(), the destructor and a failed constructor all come here,
    // and only the first call finds a pipeline. Going to the NULL state ends the streaming
    // threads, so no sample() runs afterwards.
    void release() {
        if (!m_pipeline) return;
        gst_element_set_state(m_pipeline, GST_STATE_NULL);
        gst_object_unref(m_pipeline);
        m_pipeline = nullptr;
        --g_livePipelines;
    }

    std::string m_id;
    GstElement* m_pipeline = nullptr;
    std::shared_ptr<CaptureTrack> m_audio;
    std::shared_ptr<CaptureTrack> m_video;
};

NativeConnectionState connectionStateFrom(GstWebRTCPeerConnectionState state) {
    switch (state) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return NativeConnectionState::fresh;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return NativeConnectionState::connecting;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return NativeConnectionState::connected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return NativeConnectionState::disconnected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return NativeConnectionState::failed;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return NativeConnectionState::closed;
    }
    // Reached only for a value outside the cases above, which is treated like a connection that
    // has not begun.
    return NativeConnectionState::fresh;
}

// One webrtcbin in its own pipeline, with a branch added per track sent or received. The signal
// handlers and posted calls hold a bare pointer to this object; release() makes that sound by
// stopping the pipeline, disconnecting the handlers and destroying m_context, which discards calls
// still queued.
class WebRtcConnection final : public NativePeerConnection, public std::enable_shared_from_this<WebRtcConnection> {
public:
    WebRtcConnection(TimerFactory& timers, const WebRtcAdapterSettings& settings)
        : m_timers(timers),
          m_bound(settings.callBound),
          m_context(std::make_unique<QObject>()),
          m_tag("pc-" + std::to_string(++g_nextId)) {
        m_pipeline = gst_pipeline_new(nullptr);
        m_webrtc = gst_element_factory_make("webrtcbin", nullptr);
        if (!m_pipeline || !m_webrtc) throw PlatformError("webrtc", "webrtcbin is not installed");
        ++g_livePipelines;
        // The pipeline takes over webrtcbin's floating reference. m_webrtc is therefore only
        // borrowed, and release() clears it without an unref of its own.
        gst_bin_add(GST_BIN(m_pipeline), m_webrtc);
        // max-bundle would mark the second section bundle-only at port 0, which the
        // local media policy refuses; max-compat keeps both at port 9 and still
        // offers one BUNDLE group, which the answer accepts.
        g_object_set(m_webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_COMPAT, nullptr);
        GstWebRTCICE* ice = nullptr;
        g_object_get(m_webrtc, "ice-agent", &ice, nullptr);
        // The agent is set up before any gathering can begin. Only UDP is left on, and naming
        // addresses confines it to them; with an empty list it goes by the addresses it discovers
        // itself. A refused address is logged and the rest are still tried.
        if (ice) {
            g_object_set(ice, "ice-tcp", FALSE, nullptr);
            for (const auto& address : settings.localAddresses) {
                gboolean added = FALSE;
                g_signal_emit_by_name(ice, "add-local-ip-address", address.c_str(), &added);
                if (!added) qCWarning(lcWebRtc, "the ICE agent refused the local address %s", address.c_str());
            }
            gst_object_unref(ice);
        }
        // All handlers are connected before the pipeline plays, so no early state change or
        // candidate is missed.
        g_signal_connect(m_webrtc, "on-ice-candidate", G_CALLBACK(&WebRtcConnection::onIceCandidate), this);
        g_signal_connect(m_webrtc, "notify::connection-state", G_CALLBACK(&WebRtcConnection::onConnectionState), this);
        g_signal_connect(m_webrtc, "notify::ice-gathering-state", G_CALLBACK(&WebRtcConnection::onGatheringState),
                         this);
        g_signal_connect(m_webrtc, "pad-added", G_CALLBACK(&WebRtcConnection::onPadAdded), this);
        gst_element_set_state(m_pipeline, GST_STATE_PLAYING);
    }
    ~WebRtcConnection() override { release(); }

    void setEvents(NativePeerEvents* events) override { m_events = events; }

    // Sending builds an encoding branch and links it to a requested webrtcbin pad; any other
    // direction yields a receive-only transceiver. Track, stream ids and encoding matter to the
    // sending case alone.
    QCoro::Task<NativeTransceiver> addTransceiver(std::string kind, NativeDirection direction,
                                                  std::optional<NativeTrack> track, std::vector<std::string> streamIds,
                                                  std::optional<NativeSendEncoding> encoding) override {
        requireOpen();
        Entry entry;
        // A handle is the entry's position in m_entries. Entries are only ever appended until
        // release(), so the handle stays a valid index for setCodecPreferences() and can stand in
        // for the media line in snapshot().
        entry.handle = static_cast<int>(m_entries.size());
        entry.kind = kind;
        entry.senderId = m_tag + "-sender-" + std::to_string(entry.handle);
        entry.receiverId = m_tag + "-receiver-" + std::to_string(entry.handle);
        entry.receiverTrack = NativeTrack{m_tag + "-track-" + std::to_string(entry.handle), kind, nullptr};
        if (direction == NativeDirection::sendOnly) {
            // A sender may start without a track (the browser monitor's,
            // whose capture waits for the user): its branch then drops
            // everything until a track is attached.
            std::shared_ptr<CaptureTrack> source;
            if (track) {
                // A track that did not come from a CaptureTrack, such as a received video, gives
                // null here and is refused before the pipeline has been changed.
                source = std::dynamic_pointer_cast<CaptureTrack>(track->source);
                if (!source) throw StateError("Track of another platform");
            }
            const bool video = kind == "video";
            // Used by the audio branch alone, where anything below 6000 is raised to it: no
            // encoding gives 20000, and a maximum of 4000 gives 6000.
            const int bitrate = encoding && encoding->maxBitrate ? *encoding->maxBitrate : 20000;
            // The capture pushes into this branch whatever the encoder's
            // speed: its queue is bounded and lets the oldest go, or a
            // source faster than the encoder (a test pattern, a slow
            // machine) filled memory at hundreds of megabytes a second.
            const std::string branch =
                video ? "appsrc name=src is-live=true format=time do-timestamp=true max-buffers=30 "
                        "leaky-type=downstream ! "
                        "queue ! valve name=valve ! "
                        "videoconvert ! vp8enc deadline=1 keyframe-max-dist=30 ! rtpvp8pay pt=97 ! "
                        "capsfilter caps=\"application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000,payload=97\""
                      : "appsrc name=src is-live=true format=time do-timestamp=true max-buffers=256 "
                        "leaky-type=downstream ! "
                        "queue ! valve name=valve ! "
                        "audioconvert ! audioresample ! opusenc bitrate=" +
                            std::to_string(std::max(bitrate, 6000)) +
                            " ! rtpopuspay pt=96 ! "
                            "capsfilter caps=\"application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,"
                            "encoding-params=(string)2,payload=96\"";
            GError* error = nullptr;
            // TRUE asks for ghost pads: the branch's one unlinked pad, behind the capsfilter,
            // shows up on the bin as "src" and is linked below.
            GstElement* bin = gst_parse_bin_from_description(branch.c_str(), TRUE, &error);
            if (!bin || error) {
                const std::string message = error ? error->message : "no branch";
                if (error) g_error_free(error);
                throw PlatformError("webrtc", message);
            }
            gst_bin_add(GST_BIN(m_pipeline), bin);
            // Requesting a sink pad makes webrtcbin create the transceiver, which is then read
            // back from that pad.
            GstPad* sink = gst_element_request_pad_simple(m_webrtc, "sink_%u");
            // The property is looked up first because setting one the pad class does not have
            // would only raise a GLib warning. Just the first stream id is passed on.
            if (!streamIds.empty() && g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "msid")) {
                g_object_set(sink, "msid", streamIds.front().c_str(), nullptr);
            }
            GstPad* out = gst_element_get_static_pad(bin, "src");
            // The capsfilter at the end of the branch states codec, clock rate and payload type
            // outright, so webrtcbin can describe the section in an offer before any media has
            // flowed, even for a sender without a track.
            gst_pad_link(out, sink);
            gst_object_unref(out);
            GstWebRTCRTPTransceiver* transceiver = nullptr;
            g_object_get(sink, "transceiver", &transceiver, nullptr);
            gst_object_unref(sink);
            // A transceiver made through a pad starts out as send and receive, so it has to be
            // narrowed.
            g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
            // The reference obtained from the pad is kept with the entry, as are those of the
            // appsrc and valve below. release() returns all three.
            entry.transceiver = transceiver;
            entry.appsrc = gst_bin_get_by_name(GST_BIN(bin), "src");
            entry.valve = gst_bin_get_by_name(GST_BIN(bin), "valve");
            entry.source = source;
            entry.senderTrack = track;
            if (!source && entry.valve) g_object_set(entry.valve, "drop", TRUE, nullptr);
            // An element added to a running pipeline does not follow its state unaided. The
            // capture is attached only afterwards, since an appsrc that has not started refuses
            // buffers.
            gst_element_sync_state_with_parent(bin);
            if (source) source->add(entry.appsrc);
            m_entries.push_back(entry);
        } else {
            addReceiver(kind);
        }
        // Both paths above append exactly one entry, so the last one is the transceiver just made.
        co_return snapshot(m_entries.back());
    }

    QCoro::Task<NativeDescription> createOffer() override { co_return co_await describe(true); }
    QCoro::Task<NativeDescription> createAnswer() override { co_return co_await describe(false); }

    QCoro::Task<void> setLocalDescription(NativeDescription description) override {
        co_await applyDescription("set-local-description", std::move(description));
    }
    QCoro::Task<void> setRemoteDescription(NativeDescription description) override {
        requireOpen();
        // A remote offer brings a receiver for each of its sections, as the
        // peer expects of the platform; webrtcbin makes one only when asked.
        if (description.type == "offer") {
            std::size_t section = 0;
            for (const auto line : sdpLines(description.sdp)) {
                if (!line.starts_with("m=")) continue;
                // Sections are matched with entries by position. With one entry and an offer of
                // two sections, the first is skipped because 0 < 1, and the second, at 1, gets a
                // receiver. Each addition raises the size along with the count, so later sections
                // are added as well.
                if (section++ < m_entries.size()) continue;
                const bool video = line.starts_with("m=video ");
                addReceiver(video ? "video" : "audio");
            }
        }
        // Follows the additions so that webrtcbin has transceivers to pair with the offer's
        // sections. The text is moved away here, after the line views into it are done with.
        co_await applyDescription("set-remote-description", std::move(description));
    }

    QCoro::Task<void> addCandidate(NativeIceCandidate candidate) override {
        requireOpen();
        // webrtcbin places a candidate by its media line index, so one without an index, or
        // without text, is passed over without an error.
        if (!candidate.candidate || !candidate.mediaLineIndex) co_return;
        g_signal_emit_by_name(m_webrtc, "add-ice-candidate", static_cast<guint>(*candidate.mediaLineIndex),
                              candidate.candidate->c_str());
        co_return;
    }

    QCoro::Task<std::vector<NativeTransceiver>> transceivers() override {
        requireOpen();
        // Transceivers webrtcbin created by itself would otherwise be absent from the list.
        sync();
        std::vector<NativeTransceiver> list;
        for (const auto& entry : m_entries) list.push_back(snapshot(entry));
        co_return list;
    }

    QCoro::Task<std::vector<NativeSender>> senders() override {
        requireOpen();
        std::vector<NativeSender> list;
        // Receive-only entries are listed too: each entry has a sender id, and theirs comes with
        // no track.
        for (const auto& entry : m_entries) list.push_back(NativeSender{entry.senderId, entry.senderTrack});
        co_return list;
    }

    // The sender's branch is switched at its valve, and what the valve then
    // says is what the sender reports.
    QCoro::Task<void> replaceTrack(std::string senderId, std::optional<NativeTrack> track) override {
        requireOpen();
        auto& entry = entryOf(senderId);
        // Only entries made by addTransceiver() for sending have a valve; receivers are refused
        // here.
        if (!entry.valve) throw StateError("Sender has no branch");
        // A sender started without a track joins its capture here, once. Detaching later only
        // closes the valve and leaves the appsrc attached, so sending the same capture again needs
        // no new branch.
        if (track && !entry.source) {
            auto source = std::dynamic_pointer_cast<CaptureTrack>(track->source);
            if (!source || source->kind != entry.kind) throw StateError("Track of another platform");
            entry.source = source;
            source->add(entry.appsrc);
        }
        g_object_set(entry.valve, "drop", track ? FALSE : TRUE, nullptr);
        gboolean dropping = FALSE;
        g_object_get(entry.valve, "drop", &dropping, nullptr);
        if (dropping) {
            entry.senderTrack.reset();
        } else if (track) {
            entry.senderTrack = track;
        }
        co_return;
    }

    QCoro::Task<NativeSenderParameters> senderParameters(std::string senderId) override {
        requireOpen();
        auto& entry = entryOf(senderId);
        NativeSenderParameters parameters;
        // A fresh id for each call, from a counter shared by the connection's senders: the first
        // might read pc-2-sender-0-1.
        parameters.transactionId = entry.senderId + "-" + std::to_string(++m_transactions);
        // Whether an encoding is active is read from the valve itself rather than remembered. An
        // entry without a branch reports no encodings, and setSenderParameters() accepts no such
        // list.
        if (entry.valve) {
            gboolean dropping = FALSE;
            g_object_get(entry.valve, "drop", &dropping, nullptr);
            NativeSendEncoding encoding;
            encoding.active = !dropping;
            parameters.encodings.push_back(encoding);
        }
        co_return parameters;
    }

    QCoro::Task<void> setSenderParameters(std::string senderId, NativeSenderParameters parameters) override {
        requireOpen();
        auto& entry = entryOf(senderId);
        if (!entry.valve || parameters.encodings.empty()) throw StateError("Sender has no encoding");
        // The first encoding's active flag is the one setting applied. Unlike replaceTrack(), this
        // leaves the sender's track in place, so a paused sender still names what it sends.
        const bool active = parameters.encodings.front().active;
        g_object_set(entry.valve, "drop", active ? FALSE : TRUE, nullptr);
        gboolean dropping = FALSE;
        g_object_get(entry.valve, "drop", &dropping, nullptr);
        // The valve's flag is the opposite of active: turning a sender on must leave drop at
        // FALSE. Equal values therefore mean that the valve did not take the setting.
        if (static_cast<bool>(dropping) == active) throw StateError("Sender did not switch");
        co_return;
    }

    QCoro::Task<void> setCodecPreferences(int handle, std::vector<RtpCodecCapability> codecs) override {
        requireOpen();
        // The sign is tested before the cast, since a negative handle would become a huge index.
        if (handle < 0 || static_cast<std::size_t>(handle) >= m_entries.size()) throw StateError("No such transceiver");
        GstCaps* caps = gst_caps_new_empty();
        // Only the media type of each codec counts: video maps to the fixed VP8 caps, the rest to
        // the Opus caps. The order is kept, as it expresses preference. Appending hands the single
        // caps over to the list, so they are not released here.
        for (const auto& codec : codecs) {
            const bool video = codec.mimeType.starts_with("video/");
            GstCaps* one = gst_caps_from_string(video ? kVideoCaps : kAudioCaps);
            gst_caps_append(caps, one);
        }
        g_object_set(m_entries[static_cast<std::size_t>(handle)].transceiver, "codec-preferences", caps, nullptr);
        gst_caps_unref(caps);
        co_return;
    }

    QCoro::Task<std::vector<NativeStatsReport>> stats() override {
        requireOpen();
        auto reply = co_await request([this](GstPromise* promise) {
            g_signal_emit_by_name(m_webrtc, "get-stats", nullptr, promise);
        });
        std::vector<NativeStatsReport> reports;
        // The structure belongs to the promise, so reply has to stay alive for the whole loop.
        const GstStructure* structure = gst_promise_get_reply(reply.get());
        if (!structure) co_return reports;
        const int fields = gst_structure_n_fields(structure);
        for (int at = 0; at < fields; ++at) {
            const GValue* value = gst_structure_get_value(structure, gst_structure_nth_field_name(structure, static_cast<guint>(at)));
            if (!value || !GST_VALUE_HOLDS_STRUCTURE(value)) continue;
            const GstStructure* stat = gst_value_get_structure(value);
            GstWebRTCStatsType type{};
            // The reply mixes transports, candidates, codecs and other entries as nested
            // structures. Those without a type, or of a type other than inbound RTP, are left out.
            if (!gst_structure_get(stat, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) continue;
            if (type != GST_WEBRTC_STATS_INBOUND_RTP) continue;

            NativeStatsReport report;
            report.type = "inbound-rtp";
            if (const char* id = gst_structure_get_string(stat, "id")) report.id = id;
            if (const char* kind = gst_structure_get_string(stat, "kind")) report.kind = kind;
            // Under one BUNDLE transport webrtcbin labels every stream with the
            // kind of one transceiver: the remote description's SSRCs, or the
            // stream's clock rate, tell the real one.
            guint ssrc = 0;
            if (gst_structure_get_uint(stat, "ssrc", &ssrc)) {
                if (const auto known = m_remoteSsrcKinds.find(ssrc); known != m_remoteSsrcKinds.end()) {
                    report.kind = known->second;
                } else if (const GstStructure* source = nestedStructure(stat, "gst-rtpsource-stats")) {
                    gint rate = 0;
                    if (gst_structure_get_int(source, "clock-rate", &rate) && rate > 0) {
                        // Enough to tell the two codecs used here apart: VP8 runs at 90000 and
                        // Opus at 48000.
                        report.kind = rate == 90000 ? "video" : "audio";
                    }
                }
            }
            guint64 bytes = 0;
            if (gst_structure_get_uint64(stat, "bytes-received", &bytes)) report.bytesReceived = static_cast<double>(bytes);
            // This number comes from the probe that onPadAdded() puts behind the video decoder,
            // not from webrtcbin's report.
            if (report.kind && *report.kind == "video") report.framesDecoded = static_cast<double>(m_framesDecoded->load());
            reports.push_back(std::move(report));
        }
        co_return reports;
    }

    NativeGatheringState gatheringState() const override {
        // Unlike most calls this one does not throw after release(); it answers complete, as no
        // further candidate can come.
        if (!m_webrtc) return NativeGatheringState::complete;
        GstWebRTCICEGatheringState state{};
        g_object_get(m_webrtc, "ice-gathering-state", &state, nullptr);
        if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return NativeGatheringState::complete;
        if (state == GST_WEBRTC_ICE_GATHERING_STATE_GATHERING) return NativeGatheringState::gathering;
        return NativeGatheringState::fresh;
    }

    QCoro::Task<std::optional<NativeDescription>> localDescription() override {
        requireOpen();
        GstWebRTCSessionDescription* description = nullptr;
        // The property getter returns a copy, so the candidates added below change only this copy,
        // which is freed at the end, and never webrtcbin's own description.
        g_object_get(m_webrtc, "local-description", &description, nullptr);
        if (!description) co_return std::nullopt;
        // webrtcbin writes a candidate into the description only when it is
        // gathered after that description was set; those gathered before
        // (for the draft of a video offer) are added here, each once.
        for (const auto& [line, candidate] : m_localCandidates) {
            // A candidate may name a media line that this description does not have.
            if (line >= gst_sdp_message_medias_len(description->sdp)) continue;
            auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(description->sdp, line));
            // The attribute's name is already "candidate", so the 10 characters of the prefix are
            // cut off: "candidate:1 1 UDP" becomes "1 1 UDP". Without that the comparison below
            // would never match and the prefix would be written twice.
            const std::string value = candidate.rfind("candidate:", 0) == 0 ? candidate.substr(10) : candidate;
            bool present = false;
            for (guint n = 0; const gchar* existing = gst_sdp_media_get_attribute_val_n(media, "candidate", n); ++n) {
                if (value == existing) present = true;
            }
            if (!present) gst_sdp_media_add_attribute(media, "candidate", value.c_str());
        }
        gchar* text = gst_sdp_message_as_text(description->sdp);
        NativeDescription current{description->type == GST_WEBRTC_SDP_TYPE_OFFER ? "offer" : "answer",
                                  text ? text : ""};
        g_free(text);
        gst_webrtc_session_description_free(description);
        co_return current;
    }

    QCoro::Task<void> close() override {
        // Stops media but keeps the pipeline, entries and context, so calls that need an open
        // connection do not yet throw. The full teardown is left to release().
        if (m_pipeline) gst_element_set_state(m_pipeline, GST_STATE_NULL);
        co_return;
    }

    QCoro::Task<void> dispose() override {
        release();
        co_return;
    }

private:
    // Codec and payload numbers here have to agree with the capsfilters in addTransceiver(): 96
    // for Opus and 97 for VP8 on both the sending and the receiving side.
    static constexpr const char* kAudioCaps =
        "application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,encoding-params=(string)2,payload=96";
    static constexpr const char* kVideoCaps =
        "application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000,payload=97";

    // One transceiver as seen by this class. It has no destructor: copies share the same GStreamer
    // references, and release() drops them once, for the entries in m_entries. The appsrc and
    // valve are null for a receiver, and source is empty while a sender has no capture.
    struct Entry {
        int handle = -1;
        std::string kind;
        GstWebRTCRTPTransceiver* transceiver = nullptr;
        std::string senderId;
        std::string receiverId;
        std::optional<NativeTrack> senderTrack;
        NativeTrack receiverTrack;
        GstElement* appsrc = nullptr;
        GstElement* valve = nullptr;
        std::shared_ptr<CaptureTrack> source;
    };
    using Reply = std::shared_ptr<GstPromise>;

    void requireOpen() const {
        // release() clears the pipeline pointer, which makes it the mark of a disposed connection.
        if (!m_pipeline) throw StateError("WebRTC connection disposed");
    }

    // The reference points into a vector, so it must not be kept across anything that may add an
    // entry, a suspension included.
    Entry& entryOf(const std::string& senderId) {
        for (auto& entry : m_entries) {
            if (entry.senderId == senderId) return entry;
        }
        throw StateError("No such sender");
    }

    // Accepts both CRLF and bare LF endings, and a final line end yields no empty extra line. The
    // results are views into the caller's text, which must outlive them.
    static std::vector<std::string_view> sdpLines(std::string_view sdp) {
        std::vector<std::string_view> lines;
        std::size_t start = 0;
        while (start < sdp.size()) {
            auto end = sdp.find('\n', start);
            if (end == std::string_view::npos) end = sdp.size();
            auto line = sdp.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            lines.push_back(line);
            start = end + 1;
        }
        return lines;
    }

    // Gives null when the field is absent or holds something else. The result is borrowed from the
    // outer structure.
    static const GstStructure* nestedStructure(const GstStructure* structure, const char* field) {
        const GValue* value = gst_structure_get_value(structure, field);
        return value && GST_VALUE_HOLDS_STRUCTURE(value) ? gst_value_get_structure(value) : nullptr;
    }

    // Maps each SSRC to the kind of the section it stands in. After "m=video 9", the line
    // "a=ssrc:1234 cname:x" has its space at 11, so 4 characters from position 7 give 1234,
    // recorded as video. Lines before the first section are ignored.
    static std::map<guint, std::string> ssrcKinds(std::string_view sdp) {
        std::map<guint, std::string> kinds;
        std::string kind;
        for (const auto line : sdpLines(sdp)) {
            if (line.starts_with("m=")) kind = std::string(line.substr(2, line.find(' ') - 2));
            if (!line.starts_with("a=ssrc:") || kind.empty()) continue;
            const auto digits = line.substr(7, line.find(' ') - 7);
            guint value = 0;
            // The largest 32-bit value has ten digits. Limiting the length keeps std::stoull from
            // overflowing and throwing on text sent by the peer.
            bool number = !digits.empty() && digits.size() <= 10;
            for (const char c : digits) {
                if (c < '0' || c > '9') number = false;
            }
            if (!number) continue;
            const auto wide = std::stoull(std::string(digits));
            // Ten digits can still exceed 32 bits, 4294967296 being the first such number, and the
            // cast would wrap it to another stream's value.
            if (wide > G_MAXUINT) continue;
            value = static_cast<guint>(wide);
            kinds[value] = kind;
        }
        return kinds;
    }

    void addReceiver(const std::string& kind) {
        Entry entry;
        entry.handle = static_cast<int>(m_entries.size());
        entry.kind = kind;
        entry.senderId = m_tag + "-sender-" + std::to_string(entry.handle);
        entry.receiverId = m_tag + "-receiver-" + std::to_string(entry.handle);
        // The source stays null until media arrives; trackArrived() fills it in for video.
        entry.receiverTrack = NativeTrack{m_tag + "-track-" + std::to_string(entry.handle), kind, nullptr};
        GstCaps* caps = gst_caps_from_string(kind == "video" ? kVideoCaps : kAudioCaps);
        GstWebRTCRTPTransceiver* transceiver = nullptr;
        // The new transceiver is stored in an entry right away, so a later sync() recognizes it by
        // its pointer and does not list it twice.
        g_signal_emit_by_name(m_webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps,
                              &transceiver);
        gst_caps_unref(caps);
        entry.transceiver = transceiver;
        m_entries.push_back(entry);
    }

    // Takes in the transceivers webrtcbin made for a remote description.
    void sync() {
        GArray* list = nullptr;
        g_signal_emit_by_name(m_webrtc, "get-transceivers", &list);
        if (!list) return;
        for (guint at = 0; at < list->len; ++at) {
            auto* transceiver = g_array_index(list, GstWebRTCRTPTransceiver*, at);
            bool known = false;
            for (const auto& entry : m_entries) known = known || entry.transceiver == transceiver;
            if (known) continue;
            GstWebRTCKind kind = GST_WEBRTC_KIND_UNKNOWN;
            g_object_get(transceiver, "kind", &kind, nullptr);
            Entry entry;
            entry.handle = static_cast<int>(m_entries.size());
            // Any kind other than video, unknown included, is entered as audio.
            entry.kind = kind == GST_WEBRTC_KIND_VIDEO ? "video" : "audio";
            // The array's references go with it below, so the entry needs its own, which release()
            // returns.
            entry.transceiver = GST_WEBRTC_RTP_TRANSCEIVER(gst_object_ref(transceiver));
            entry.senderId = m_tag + "-sender-" + std::to_string(entry.handle);
            entry.receiverId = m_tag + "-receiver-" + std::to_string(entry.handle);
            entry.receiverTrack = NativeTrack{m_tag + "-track-" + std::to_string(entry.handle), entry.kind, nullptr};
            m_entries.push_back(entry);
        }
        g_array_unref(list);
    }

    NativeTransceiver snapshot(const Entry& entry) const {
        NativeTransceiver view;
        view.handle = entry.handle;
        gchar* mid = nullptr;
        if (entry.transceiver) g_object_get(entry.transceiver, "mid", &mid, nullptr);
        if (mid) {
            // The mid doubles as the transceiver's id, so both stay empty until it is known.
            view.mid = view.transceiverId = mid;
            g_free(mid);
        }
        // webrtcbin names a transceiver's mid only once negotiation ends; until
        // then its media line in the applied descriptions tells it.
        if (view.mid.empty() && entry.transceiver) {
            guint line = G_MAXUINT;
            g_object_get(entry.transceiver, "mlineindex", &line, nullptr);
            // Not yet placed: webrtcbin lays out media lines in transceiver order.
            if (line == G_MAXUINT) line = static_cast<guint>(entry.handle);
            // The local description is asked first, then the remote one. With handle 1, no line
            // placed and local mids "0" and "1", the result is "1". If neither list reaches that
            // line, the mid stays empty.
            for (const auto* mids : {&m_localMids, &m_remoteMids}) {
                if (view.mid.empty() && line < mids->size()) view.mid = view.transceiverId = (*mids)[line];
            }
        }
        view.senderId = entry.senderId;
        view.senderTrack = entry.senderTrack;
        view.receiverId = entry.receiverId;
        view.receiverTrack = entry.receiverTrack;
        return view;
    }

    // Starts a promise-based call and waits, bounded, for its reply on the event loop.
    template <typename Start>
    QCoro::Task<Reply> request(Start start) {
        // The result is shared by three parties: the promise callback completes it, release() can
        // fail it through m_pending, and the coroutine waits on it with a time limit.
        SharedResult<Reply> result;
        struct Link {
            QPointer<QObject> context;
            SharedResult<Reply> result;
        };
        // Belongs to the promise, whose destroy function deletes it. The callback may run on a
        // GStreamer thread, so it reaches the event loop through the guarded context alone.
        auto* link = new Link{m_context.get(), result};
        GstPromise* promise = gst_promise_new_with_change_func(
            [](GstPromise* changed, gpointer data) {
                auto* self = static_cast<Link*>(data);
                // The callback only borrows the promise, while the reply is read later on the
                // event loop. The extra reference is returned by the shared pointer's deleter.
                gst_promise_ref(changed);
                Reply reply(changed, [](GstPromise* p) { gst_promise_unref(p); });
                auto result = self->result;
                post(self->context, [result, reply]() {
                    // The promise has already changed by now, so this wait returns at once and
                    // merely tells how it ended. Interrupted or expired promises become a failure.
                    if (gst_promise_wait(reply.get()) == GST_PROMISE_RESULT_REPLIED) {
                        result.complete(reply);
                    } else {
                        result.fail(std::make_exception_ptr(StateError("WebRTC call interrupted")));
                    }
                });
            },
            link, [](gpointer data) { delete static_cast<Link*>(data); });
        // Registered before the call starts, so that a release() during the wait finds the call
        // and fails it.
        m_pending.emplace_back(promise, result);
        start(promise);
        std::exception_ptr failure;
        Reply reply;
        try {
            reply = co_await withTimeout(m_timers, m_bound, result, kTimedOut);
        } catch (...) {
            // Kept back so that the cleanup below runs alike after success, failure and timeout.
            failure = std::current_exception();
        }
        // The promise's address is the key here. It cannot be reused by another call in the
        // meantime, because this coroutine drops its reference only afterwards.
        std::erase_if(m_pending, [promise](const auto& pending) { return pending.first == promise; });
        gst_promise_unref(promise);
        if (failure) std::rethrow_exception(failure);
        // webrtcbin answers a failed call with an ordinary reply that carries an "error" field, so
        // a reply alone does not mean success. The error read from it is a copy and is freed here.
        const GstStructure* structure = gst_promise_get_reply(reply.get());
        if (structure && gst_structure_has_field(structure, "error")) {
            GError* error = nullptr;
            gst_structure_get(structure, "error", G_TYPE_ERROR, &error, nullptr);
            const std::string message = error ? error->message : "WebRTC call failed";
            if (error) g_error_free(error);
            throw PlatformError("webrtc", message);
        }
        co_return reply;
    }

    QCoro::Task<NativeDescription> describe(bool offer) {
        requireOpen();
        auto reply = co_await request([this, offer](GstPromise* promise) {
            g_signal_emit_by_name(m_webrtc, offer ? "create-offer" : "create-answer", nullptr, promise);
        });
        const GstStructure* structure = gst_promise_get_reply(reply.get());
        GstWebRTCSessionDescription* description = nullptr;
        if (structure) {
            // The reply names its field after the kind of description. The value comes out as a
            // copy, freed below once its text has been taken.
            gst_structure_get(structure, offer ? "offer" : "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description,
                              nullptr);
        }
        if (!description) throw PlatformError("webrtc", "no description");
        gchar* text = gst_sdp_message_as_text(description->sdp);
        NativeDescription made{offer ? "offer" : "answer", text ? text : ""};
        g_free(text);
        gst_webrtc_session_description_free(description);
        co_return made;
    }

    QCoro::Task<void> applyDescription(const char* signal, NativeDescription description) {
        requireOpen();
        GstSDPMessage* sdp = nullptr;
        gst_sdp_message_new(&sdp);
        if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(description.sdp.data()),
                                         static_cast<guint>(description.sdp.size()), sdp) != GST_SDP_OK) {
            // Needed on this path only: once wrapped below, the message belongs to the session
            // description and is freed with it.
            gst_sdp_message_free(sdp);
            throw FormatError("Unreadable session description");
        }
        auto* native = gst_webrtc_session_description_new(
            description.type == "offer" ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
        // webrtcbin takes its own copy while the signal is being emitted, so the description can
        // be freed without waiting for the reply.
        co_await request([this, signal, native](GstPromise* promise) {
            g_signal_emit_by_name(m_webrtc, signal, native, promise);
            gst_webrtc_session_description_free(native);
        });
        // Reached only if webrtcbin accepted the description, as request() throws otherwise; a
        // refused one leaves the earlier ids in place. The ids are stored in media line order,
        // which snapshot() indexes.
        if (std::string_view(signal) == "set-local-description") {
            m_localMids = remoteMediaIds(description.sdp);
        } else {
            m_remoteMids = remoteMediaIds(description.sdp);
            m_remoteSsrcKinds = ssrcKinds(description.sdp);
        }
    }

    static void onIceCandidate(GstElement*, guint mediaLine, gchar* candidate, gpointer data) {
        auto* self = static_cast<WebRtcConnection*>(data);
        NativeIceCandidate found{std::string(candidate ? candidate : ""), std::nullopt, static_cast<int>(mediaLine)};
        post(self->m_context.get(), [self, found, mediaLine]() {
            // Remembered for localDescription(), which adds those the description lacks. An empty
            // candidate has nothing to add there, but is still reported to the listener.
            if (!found.candidate->empty()) self->m_localCandidates.emplace_back(mediaLine, *found.candidate);
            if (self->m_events) self->m_events->iceCandidate(found);
        });
    }

    static void onGatheringState(GstElement* webrtc, GParamSpec*, gpointer data) {
        auto* self = static_cast<WebRtcConnection*>(data);
        GstWebRTCICEGatheringState state{};
        // Read on the notifying thread and carried along by value, so the event reports the state
        // at the notification and not whatever holds when the event loop gets to it.
        g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
        const NativeGatheringState native = state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE
                                                ? NativeGatheringState::complete
                                                : state == GST_WEBRTC_ICE_GATHERING_STATE_GATHERING
                                                      ? NativeGatheringState::gathering
                                                      : NativeGatheringState::fresh;
        post(self->m_context.get(), [self, native]() {
            if (self->m_events) self->m_events->iceGatheringState(native);
        });
    }

    static void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
        auto* self = static_cast<WebRtcConnection*>(data);
        GstWebRTCPeerConnectionState state{};
        g_object_get(webrtc, "connection-state", &state, nullptr);
        qCDebug(lcWebRtc, "%s connection state %d", self->m_tag.c_str(), static_cast<int>(state));
        post(self->m_context.get(), [self, state]() {
            if (self->m_events) self->m_events->connectionState(connectionStateFrom(state));
        });
    }

    // Received media is decoded right here, on the streaming thread, as
    // webrtcbin expects; the track is reported on the event loop.
    static void onPadAdded(GstElement*, GstPad* pad, gpointer data) {
        auto* self = static_cast<WebRtcConnection*>(data);
        // webrtcbin also announces the sink pads that addTransceiver() requests; only source pads
        // bring received media.
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
        GstWebRTCRTPTransceiver* transceiver = nullptr;
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(pad), "transceiver")) {
            g_object_get(pad, "transceiver", &transceiver, nullptr);
        }
        // Held so that a report dropped with a disposed connection still lets it go.
        std::shared_ptr<GstWebRTCRTPTransceiver> held(transceiver, [](GstWebRTCRTPTransceiver* t) {
            if (t) gst_object_unref(t);
        });
        // Under one BUNDLE transport webrtcbin may hand a pad the other
        // transceiver: the stream's own caps tell its kind.
        GstCaps* caps = gst_pad_get_current_caps(pad);
        // A pad that has not negotiated yet has no current caps, but can still say what it will
        // produce.
        if (!caps) caps = gst_pad_query_caps(pad, nullptr);
        const GstStructure* structure = caps && !gst_caps_is_empty(caps) ? gst_caps_get_structure(caps, 0) : nullptr;
        const char* media = structure ? gst_structure_get_string(structure, "media") : nullptr;
        const char* encoding = structure ? gst_structure_get_string(structure, "encoding-name") : nullptr;
        bool video = (media && std::string_view(media) == "video") || (encoding && std::string_view(encoding) == "VP8");
        // The transceiver's kind is a last resort, used only when the caps name neither media nor
        // encoding.
        if (!media && !encoding && transceiver) {
            GstWebRTCKind kind = GST_WEBRTC_KIND_UNKNOWN;
            g_object_get(transceiver, "kind", &kind, nullptr);
            video = kind == GST_WEBRTC_KIND_VIDEO;
        }
        // Released only now because media and encoding point into these caps.
        if (caps) gst_caps_unref(caps);
        // Decoded video goes on as RGBA frames to whatever shows the track.
        const std::string branch = video ? "queue ! rtpvp8depay ! vp8dec name=decoder ! videoconvert ! "
                                           "video/x-raw,format=RGBA ! appsink name=frames sync=false max-buffers=1 "
                                           "drop=true"
                                         : "queue ! rtpopusdepay ! opusdec name=decoder ! fakesink sync=false";
        GstElement* bin = gst_parse_bin_from_description(branch.c_str(), TRUE, nullptr);
        if (!bin) return;
        gst_bin_add(GST_BIN(self->m_pipeline), bin);
        // Both kinds get a tap, placed before the branch starts so that the first decoded buffer
        // is not missed.
        auto tap = tapDecoded(bin, video);
        if (video) {
            GstElement* decoder = gst_bin_get_by_name(GST_BIN(bin), "decoder");
            GstPad* decoded = gst_element_get_static_pad(decoder, "src");
            gst_pad_add_probe(
                decoded, GST_PAD_PROBE_TYPE_BUFFER,
                [](GstPad*, GstPadProbeInfo*, gpointer counter) {
                    // The counter is passed as a bare pointer. The connection owns it and stops
                    // the pipeline before its members go, so the probe cannot outlast it.
                    ++*static_cast<std::atomic<long>*>(counter);
                    return GST_PAD_PROBE_OK;
                },
                self->m_framesDecoded.get(), nullptr);
            gst_object_unref(decoded);
            gst_object_unref(decoder);
            GstElement* frames = gst_bin_get_by_name(GST_BIN(bin), "frames");
            // Handed to the appsink along with its destroy function; it is not deleted here.
            auto* target = new FrameTarget{self->m_context.get(), self->m_receivedFrames};
            GstAppSinkCallbacks callbacks{};
            callbacks.new_sample = &FrameTarget::sample;
            gst_app_sink_set_callbacks(GST_APP_SINK(frames), &callbacks, target, &FrameTarget::destroy);
            gst_object_unref(frames);
        }
        // The branch is brought to the pipeline's state before it is linked, since data may flow
        // the moment the link exists and a stopped element would refuse it.
        gst_element_sync_state_with_parent(bin);
        GstPad* in = gst_element_get_static_pad(bin, "sink");
        gst_pad_link(pad, in);
        gst_object_unref(in);
        post(self->m_context.get(), [self, held, video, tap]() { self->trackArrived(held.get(), video, tap); });
    }

    // What the decoder gives is offered to the recorders of the track.
    static std::shared_ptr<ReceivedTrackTap> tapDecoded(GstElement* bin, bool video) {
        auto tap = std::make_shared<ReceivedTrackTap>(video);
        GstElement* decoder = gst_bin_get_by_name(GST_BIN(bin), "decoder");
        GstPad* decoded = gst_element_get_static_pad(decoder, "src");
        gst_pad_add_probe(
            decoded, GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad* pad, GstPadProbeInfo* info, gpointer data) {
                GstCaps* caps = gst_pad_get_current_caps(pad);
                // A buffer without known caps could not be interpreted, so it is not offered. The
                // probe only looks on: returning OK lets the buffer continue to the rest of the
                // branch.
                if (caps) {
                    (*static_cast<std::shared_ptr<ReceivedTrackTap>*>(data))->deliver(GST_PAD_PROBE_INFO_BUFFER(info),
                                                                                      caps);
                    gst_caps_unref(caps);
                }
                return GST_PAD_PROBE_OK;
            },
            new std::shared_ptr<ReceivedTrackTap>(tap),
            [](gpointer data) { delete static_cast<std::shared_ptr<ReceivedTrackTap>*>(data); });
        gst_object_unref(decoded);
        gst_object_unref(decoder);
        return tap;
    }

    void trackArrived(GstWebRTCRTPTransceiver* transceiver, bool video, const std::shared_ptr<ReceivedTrackTap>& tap) {
        if (!m_pipeline) return;
        // Brings in transceivers webrtcbin made for the remote description, so that the search
        // below can find them.
        sync();
        // The pad's own transceiver when its kind fits, else the first
        // receiving transceiver of the stream's kind.
        const std::string kind = video ? "video" : "audio";
        Entry* entry = nullptr;
        for (auto& candidate : m_entries) {
            if (candidate.transceiver == transceiver && candidate.kind == kind) entry = &candidate;
        }
        for (auto& candidate : m_entries) {
            if (!entry && !candidate.senderTrack && candidate.kind == kind) entry = &candidate;
        }
        // With no entry to attach to, the stream goes on being decoded but is not reported.
        if (!entry) return;
        // Published before the event goes out, so a listener can look up the tap as soon as it
        // hears of the track.
        received_tracks::publish(m_tag, entry->receiverId, entry->receiverTrack.id, tap);
        if (video) entry->receiverTrack.source = m_receivedFrames;
        (video ? m_received.videoTracks : m_received.audioTracks).push_back(entry->receiverTrack);
        // All received tracks of a connection gather in one stream, such as pc-2-stream. The event
        // shows those that have arrived so far: the first lists one track, the second both.
        m_received.id = m_tag + "-stream";
        m_received.ownerTag = m_tag;
        NativeTrackEvent event{entry->receiverTrack, entry->receiverId, entry->receiverTrack, {m_received}};
        if (m_events) m_events->trackAdded(event);
    }

    void release() {
        if (!m_pipeline) return;
        // Cleared first, so that nothing is reported to the listener during the teardown.
        m_events = nullptr;
        received_tracks::withdraw(m_tag);
        // Every call still waiting fails now, not at its bound.
        for (auto& [promise, result] : std::exchange(m_pending, {})) {
            // The loop runs over a list already taken out of m_pending. A waiter resumed by fail()
            // may try to remove its own entry, and that must not disturb the iteration.
            gst_promise_interrupt(promise);
            result.fail(std::make_exception_ptr(StateError("WebRTC connection disposed")));
        }
        for (auto& entry : m_entries) {
            // Detached before the branches stop, because the capture runs in a pipeline of its own
            // and would go on pushing into them.
            if (entry.source && entry.appsrc) entry.source->remove(entry.appsrc);
        }
        // Waits for the streaming threads to finish, after which no probe or pad callback runs on
        // this object.
        gst_element_set_state(m_pipeline, GST_STATE_NULL);
        g_signal_handlers_disconnect_by_data(m_webrtc, this);
        for (auto& entry : m_entries) {
            if (entry.appsrc) gst_object_unref(entry.appsrc);
            if (entry.valve) gst_object_unref(entry.valve);
            if (entry.transceiver) gst_object_unref(entry.transceiver);
        }
        m_entries.clear();
        // The last reference takes webrtcbin and the branches with it, so the entries' own
        // references had to be returned first.
        gst_object_unref(m_pipeline);
        m_pipeline = nullptr;
        m_webrtc = nullptr;
        // Destroying the context discards posted calls that have not run yet; each of them holds a
        // bare pointer to this connection.
        m_context.reset();
        --g_livePipelines;
    }

    // Held by reference, so the factory must outlive the connection.
    TimerFactory& m_timers;
    std::chrono::milliseconds m_bound;
    std::unique_ptr<QObject> m_context;
    std::string m_tag;
    GstElement* m_pipeline = nullptr;
    GstElement* m_webrtc = nullptr;
    NativePeerEvents* m_events = nullptr;
    // Every local candidate gathered so far, by media line.
    std::vector<std::pair<guint, std::string>> m_localCandidates;
    std::vector<Entry> m_entries;
    // Calls still waiting for webrtcbin, keyed by promise; request() adds and removes them,
    // release() fails what is left.
    std::vector<std::pair<GstPromise*, SharedResult<Reply>>> m_pending;
    NativeStreamInfo m_received;
    // Media ids by media line index, taken from the last description applied on each side.
    std::vector<std::string> m_localMids;
    std::vector<std::string> m_remoteMids;
    std::map<guint, std::string> m_remoteSsrcKinds;
    // Raised on the streaming thread and read by stats() on the event loop, hence atomic.
    std::shared_ptr<std::atomic<long>> m_framesDecoded = std::make_shared<std::atomic<long>>(0);
    // One relay for the connection: received video is delivered into it, and it becomes the source
    // of the reported video track.
    std::shared_ptr<LocalVideoFrameRelay> m_receivedFrames = std::make_shared<LocalVideoFrameRelay>();
    int m_transactions = 0;
};

// The machine's addresses the local media policy admits, so the ICE agent
// never gathers a candidate the peer would drop.
std::vector<std::string> policyAddresses() {
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    // If the interfaces cannot be read, the list stays empty and no address is imposed on the
    // agent.
    if (getifaddrs(&list) != 0) return addresses;
    for (ifaddrs* at = list; at; at = at->ifa_next) {
        // An interface may be listed without an address.
        if (!at->ifa_addr) continue;
        // Sized for the longer IPv6 form, so it holds either family, and cleared so that a failed
        // conversion leaves empty text.
        char text[INET6_ADDRSTRLEN] = {};
        const int family = at->ifa_addr->sa_family;
        if (family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(at->ifa_addr)->sin_addr, text, sizeof text);
        } else if (family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(at->ifa_addr)->sin6_addr, text, sizeof text);
        } else {
            continue;
        }
        if (LocalMediaPolicy::localAddress(text, false, true)) addresses.emplace_back(text);
    }
    freeifaddrs(list);
    return addresses;
}

// Asks the plugin registry only and creates no element. The lookup returns a reference, which has
// to be given back.
bool elementExists(const char* name) {
    GstElementFactory* factory = gst_element_factory_find(name);
    if (!factory) return false;
    gst_object_unref(factory);
    return true;
}

}  // namespace

WebRtcLocalAudioSdk::WebRtcLocalAudioSdk(TimerFactory& timers, WebRtcAdapterSettings settings, bool returnVoice)
    : m_timers(timers), m_settings(std::move(settings)), m_returnVoice(returnVoice) {
    // Addresses given by the caller win. Otherwise they are read once here, so later network
    // changes do not reach peers made from this object.
    if (m_settings.localAddresses.empty()) m_settings.localAddresses = policyAddresses();
}

WebRtcLocalAudioSdk::~WebRtcLocalAudioSdk() = default;

void WebRtcLocalAudioSdk::initializeNative(const LocalNativeOptions&) {
    static std::once_flag once;
    // Runs once per process, and other callers wait until it is done. gst_init_check reports a
    // failure where gst_init would end the program; it is logged and not tried again, as the flag
    // is spent either way.
    std::call_once(once, [] {
        GError* error = nullptr;
        if (!gst_init_check(nullptr, nullptr, &error)) {
            qCWarning(lcWebRtc, "GStreamer did not start: %s", error ? error->message : "unknown");
            if (error) g_error_free(error);
        }
    });
}

// Back at zero once every capture and connection has been released.
int WebRtcLocalAudioSdk::livePipelines() { return g_livePipelines.load(); }

int WebRtcLocalAudioSdk::capturesOpened() { return g_capturesOpened.load(); }

QCoro::Task<void> WebRtcLocalAudioSdk::prepareAudioSession(LocalAudioRole) { co_return; }

QCoro::Task<std::vector<RtpCodecCapability>> WebRtcLocalAudioSdk::audioCapabilities(bool senderSide) {
    initializeNative();
    std::vector<RtpCodecCapability> codecs;
    // Sending needs the encoder, receiving the decoder. If the plugin is not installed the list is
    // empty, which tells callers the codec is unavailable without an error. Rate and channels
    // match the Opus caps of the connection.
    if (elementExists(senderSide ? "opusenc" : "opusdec")) codecs.push_back({"audio/opus", 48000, 2, {}});
    co_return codecs;
}

QCoro::Task<std::vector<RtpCodecCapability>> WebRtcLocalAudioSdk::videoCapabilities(bool senderSide) {
    initializeNative();
    std::vector<RtpCodecCapability> codecs;
    // Encoder or decoder by side, as for audio. The clock rate is the one in the VP8 caps, and the
    // channel count is 0 because video has none.
    if (elementExists(senderSide ? "vp8enc" : "vp8dec")) codecs.push_back({"video/VP8", 90000, 0, {}});
    co_return codecs;
}

QCoro::Task<std::shared_ptr<NativePeerConnection>> WebRtcLocalAudioSdk::createPeer(LocalPeerConfiguration) {
    initializeNative();
    // The connection gets its own copy of what it needs from the settings but shares the timers.
    // If webrtcbin is not available, its constructor throws and the error reaches the awaiting
    // caller.
    co_return std::make_shared<WebRtcConnection>(m_timers, m_settings);
}

QCoro::Task<std::shared_ptr<NativeMediaStream>> WebRtcLocalAudioSdk::capture(LocalCaptureConstraints constraints) {
    initializeNative();
    // The constructor already starts the pipeline, so devices are being opened by the time this
    // returns. A refusal surfaces as the PlatformError thrown there.
    co_return std::make_shared<WebRtcCapture>(constraints);
}

std::shared_ptr<LocalAudioSdk> WebRtcLocalAudioSdk::forReturnVoice() const {
    // The new object shares the timers and copies the settings with any addresses already filled
    // in, so these are not looked up again. Pipeline counters are process-wide and cover both
    // objects.
    return std::make_shared<WebRtcLocalAudioSdk>(m_timers, m_settings, true);
}

}  // namespace ulvox
