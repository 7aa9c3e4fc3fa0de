// The local audio peer on GStreamer against its bounds, each as a ratio in one
// run: offer, answer and a connected audio pair of two peers against two bare
// webrtcbin elements negotiated in the same process; and the policy check of
// a 64 KiB description against splitting it into lines. ICE gathers on
// 127.0.0.1 only: run it inside a network namespace that holds only lo
// (`unshare --net sh -c 'ip link set lo up; exec ./local_audio_peer_bench'`),
// with GST_PLUGIN_FEATURE_RANK=audiotestsrc:MAX so no microphone is opened.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include "bench/bench_main.h"
#include "bench/bound_ratio.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/media/local_media_policy.h"
#include "ulvoxen_app/media/live/local_audio_peer.h"
#include "ulvoxen_app/platform/webrtc/webrtc_local_audio_sdk.h"

namespace {

using namespace ulvox;

// Keeps the event loop turning while the result is pending, since blocking this thread would stop
// any work that finishes through its events. Each pass handles events for at most 5 ms, and the
// wait ends after 20 seconds even if the result is still open.
template <typename T>
T settle(SharedResult<T> result) {
    QElapsedTimer clock;
    clock.start();
    while (!result.isFinished() && clock.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if constexpr (std::is_void_v<T>) {
        result.value();
    } else {
        return result.value();
    }
}

// Runs one full offer and answer exchange between two peers on this thread, waits for the
// connection, then closes both. The closes are part of the measured work. Only the listener's
// events can set `connected`; the monitor's are used for their candidates alone.
void ourPair(const std::shared_ptr<WebRtcLocalAudioSdk>& sdk, TimerFactory& timers) {
    LocalAudioPeer monitor([] { return true; }, LocalAudioRole::monitor, sdk, timers);
    LocalAudioPeer listener([] { return true; }, LocalAudioRole::listener, sdk, timers);
    bool connected = false;
    const auto carry = [](LocalAudioPeer& to, bool* flag) {
        return [&to, flag](const LocalAudioEvent& event) {
            if (const auto* c = std::get_if<LocalAudioCandidate>(&event)) to.addCandidate(c->candidate, c->mid, c->mediaLineIndex);
            if (const auto* s = std::get_if<LocalAudioConnection>(&event); s && flag) {
                *flag = *flag || s->state == NativeConnectionState::connected;
            }
        };
    };
    // Both directions are wired before the offer is started, because a Qt signal emitted before
    // its connection is made is lost, and a candidate with it.
    QObject::connect(&monitor, &LocalAudioPeer::published, &listener, carry(listener, nullptr));
    QObject::connect(&listener, &LocalAudioPeer::published, &monitor, carry(monitor, &connected));
    const auto offer = settle(monitor.startLocalMonitor());
    const auto answer = settle(listener.acceptMonitorOffer(offer));
    settle(monitor.acceptListenerAnswer(answer));
    QElapsedTimer clock;
    clock.start();
    while (!connected && clock.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    settle(monitor.close());
    settle(listener.close());
}

// The structure returned still belongs to the promise: read it before the promise is unreferenced,
// and do not free it.
GstStructure* reply(GstPromise* promise) {
    gst_promise_wait(promise);
    return const_cast<GstStructure*>(gst_promise_get_reply(promise));
}

void onCandidate(GstElement*, guint line, gchar* candidate, gpointer other) {
    g_signal_emit_by_name(static_cast<GstElement*>(other), "add-ice-candidate", line, candidate);
}

// Gives the received stream somewhere to flow. Sink pads are skipped, as only a source pad carries
// media out of the element.
void onPad(GstElement*, GstPad* pad, gpointer pipeline) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    gst_bin_add(GST_BIN(pipeline), sink);
    // An element added to a running pipeline does not follow its state by itself. The sink is
    // brought up before the link, so the first buffers don't meet an inactive pad.
    gst_element_sync_state_with_parent(sink);
    GstPad* in = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, in);
    // The static pad came with a reference of its own, dropped here; the sink needs none dropped,
    // since the bin took over its floating reference.
    gst_object_unref(in);
}

// Two webrtcbins, one sending test Opus, negotiated directly until connected.
void barePair() {
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(
        "audiotestsrc is-live=true ! audioconvert ! audioresample ! opusenc ! rtpopuspay pt=96 ! "
        "application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=96 ! webrtcbin name=a "
        "bundle-policy=max-compat webrtcbin name=b bundle-policy=max-compat",
        &error);
    if (error) g_error_free(error);
    GstElement* a = gst_bin_get_by_name(GST_BIN(pipeline), "a");
    GstElement* b = gst_bin_get_by_name(GST_BIN(pipeline), "b");
    // Narrows gathering to UDP on loopback for both elements. This has to come before the local
    // descriptions are set, as that is what starts gathering.
    for (GstElement* element : {a, b}) {
        GstWebRTCICE* ice = nullptr;
        g_object_get(element, "ice-agent", &ice, nullptr);
        gboolean added = FALSE;
        g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
        g_object_set(ice, "ice-tcp", FALSE, nullptr);
        gst_object_unref(ice);
    }
    g_signal_connect(a, "on-ice-candidate", G_CALLBACK(onCandidate), b);
    g_signal_connect(b, "on-ice-candidate", G_CALLBACK(onCandidate), a);
    g_signal_connect(b, "pad-added", G_CALLBACK(onPad), pipeline);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstWebRTCRTPTransceiver* receiving = nullptr;
    GstCaps* caps = gst_caps_from_string("application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=96");
    // Announces on b one receive-only Opus stream with the payload type 96 that a sends, before
    // the offer reaches it.
    g_signal_emit_by_name(b, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &receiving);
    gst_caps_unref(caps);
    if (receiving) gst_object_unref(receiving);

    // Applies a description and blocks until the element has answered. The description is not
    // given away, so the same offer can go to both elements and is freed once at the end.
    const auto step = [](GstElement* element, const char* signal, GstWebRTCSessionDescription* description) {
        GstPromise* promise = gst_promise_new();
        g_signal_emit_by_name(element, signal, description, promise);
        gst_promise_wait(promise);
        gst_promise_unref(promise);
    };
    // Asks for an offer or answer and returns it as a copy the caller must free: gst_structure_get
    // copies boxed values, so it outlives the promise.
    const auto make = [](GstElement* element, const char* signal, const char* field) {
        GstPromise* promise = gst_promise_new();
        g_signal_emit_by_name(element, signal, nullptr, promise);
        GstWebRTCSessionDescription* description = nullptr;
        gst_structure_get(reply(promise), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
        gst_promise_unref(promise);
        return description;
    };
    // The order is fixed by the signalling states: b can create an answer only after it holds a's
    // offer as its remote description.
    auto* offer = make(a, "create-offer", "offer");
    step(a, "set-local-description", offer);
    step(b, "set-remote-description", offer);
    auto* answer = make(b, "create-answer", "answer");
    step(b, "set-local-description", answer);
    step(a, "set-remote-description", answer);
    gst_webrtc_session_description_free(offer);
    gst_webrtc_session_description_free(answer);
    QElapsedTimer clock;
    clock.start();
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    // Polls a's state about once a millisecond without blocking in the main context, for up to 20
    // seconds.
    while (state != GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED && clock.elapsed() < 20000) {
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
        g_object_get(a, "connection-state", &state, nullptr);
    }
    // The pipeline must reach NULL before its last reference goes, which stops its streaming
    // threads. The lookups by name returned references too, so a and b are released separately.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(a);
    gst_object_unref(b);
    gst_object_unref(pipeline);
}

void BM_ConnectedAudioPair(benchmark::State& state) {
    SystemTimerFactory timers;
    auto sdk = std::make_shared<WebRtcLocalAudioSdk>(timers, WebRtcAdapterSettings{{"127.0.0.1"}, std::chrono::seconds(20)});
    // Done once ahead of the measured pairs, which keeps start-up out of the ratio; barePair does
    // no GStreamer initialization of its own.
    WebRtcLocalAudioSdk::initializeNative();
    bench::runAgainstBound(state, [&] { ourPair(sdk, timers); }, [] { barePair(); });
}
BENCHMARK(BM_ConnectedAudioPair)->Unit(benchmark::kMillisecond)->Iterations(10);

std::string largeDescription() {
    std::string fingerprint = "a=fingerprint:sha-256 AB";
    // One AB and 31 more make the 32 octets of a SHA-256 fingerprint.
    for (int i = 1; i < 32; ++i) fingerprint += ":AB";
    std::string sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" + fingerprint +
                      "\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=sendonly\r\n"
                      "a=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\n";
    int n = 1;
    // Stops at the first size of 65456 or more. A candidate line with a four-digit number takes 60
    // bytes, so the text ends at 65515 bytes at most, under 64 KiB.
    while (sdp.size() < 65536 - 80) {
        sdp += "a=candidate:" + std::to_string(n++) + " 1 udp 2122260223 127.0.0.1 50000 typ host\r\n";
    }
    return sdp;
}

void BM_PolicyOfALargeDescription(benchmark::State& state) {
    const auto sdp = largeDescription();
    bool accepted = false;
    std::size_t lines = 0;
    bench::runAgainstBound(
        state, [&] { accepted = LocalMonitorVideoPolicy::accepts(sdp, true, false); },
        [&] {
            std::vector<std::string_view> split;
            // The pieces are views into `sdp`, so no line's bytes are copied. For "v=0\r\no=-",
            // the break is found at 3, "v=0" is kept and 5 characters are dropped.
            std::string_view rest(sdp);
            while (!rest.empty()) {
                const auto end = rest.find("\r\n");
                split.push_back(rest.substr(0, end));
                // Without this exit, npos + 2 would wrap round to 1 and the rest would be cut one
                // character at a time.
                if (end == std::string_view::npos) break;
                rest.remove_prefix(end + 2);
            }
            lines = split.size();
            benchmark::DoNotOptimize(split.data());
        },
        10);
    // Both values come from the last run of each side; a refusal might return early and make the
    // timing meaningless.
    if (!accepted || lines == 0) state.SkipWithError("the description was refused");
    state.counters["bytes"] = static_cast<double>(sdp.size());
}
BENCHMARK(BM_PolicyOfALargeDescription);

}  // namespace

int main(int argc, char** argv) { return ulvox::bench::runBenchmarks(argc, argv); }
