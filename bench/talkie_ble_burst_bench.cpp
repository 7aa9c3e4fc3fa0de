// One heard ten-second live Bluetooth burst through the listening side
// (conversation, audio part, reception and live playback into a scripted
// native player, on virtual time) against decoding its packets with the
// codec binding alone. The burst is 501 packets of a tone in 32 audio
// signals of up to 16 packets and its finish: 160,000 samples and the
// codec's lookahead, the most one press may hold.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QCoroTask>

#include "bench/bench_main.h"
#include "bench/bound_ratio.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_opus/binding/talkie_opus_codec.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/value.h"
#include "ulvox_protocol/voice/talkie_ble_signal.h"
#include "ulvox_protocol/voice/talkie_opus_reception.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/media/talkie/talkie_opus_outgoing.h"
#include "ulvoxen_app/media/talkie/talkie_pcm_output.h"
#include "ulvoxen_app/talkie/live/talkie_ble_audio.h"
#include "ulvoxen_app/transport_service/feature/feature_stream.h"

namespace ulvox {
namespace {

// Plays one prepared burst into a newly built listener on each pass and compares that with a bare
// decoder loop. tonePackets() encodes the audio once, before timing. hearBurst() wires the
// listener to scripted ends, obtains its token, has burstSignals() address the burst to that
// token, and then moves virtual time until playback and closing are done. The player's handler
// counts the samples it is given, and the host counts kept bursts, so a pass that loses the burst
// throws instead of giving a figure.
constexpr int kPackets = 501;
constexpr std::int64_t kSamples = 160'000;
// The samples the packets hold beyond the voice, tripled to go from 16 kHz to 48 kHz units: 501 *
// 320 = 160,320, less 160,000 leaves 320, and 3 * 320 = 960.
constexpr std::int64_t kLookahead48k = 3 * (kPackets * 320 - kSamples);
const std::string kBurst = "BenchBurstBenchBurstBenc";

std::vector<Bytes> tonePackets() {
    // One encoder codes the whole burst, because Opus carries state from packet to packet.
    TalkieOpusEncoder encoder(ULVOX_OPUS_LIBRARY);
    std::vector<Bytes> packets;
    for (int i = 0; i < kPackets; ++i) {
        std::vector<std::int16_t> pcm(320);
        for (std::size_t s = 0; s < pcm.size(); ++s) {
            // The time comes from the position in the whole burst, which keeps the tone's phase
            // continuous. Packet 1 starts at sample 320, or 0.02 s, which is 8.8 cycles in;
            // starting each packet at zero would put a jump at every boundary.
            pcm[s] =
                static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440.0 *
                                                          static_cast<double>(i * 320 + static_cast<int>(s)) / 16000));
        }
        packets.push_back(encoder.encode(pcm));
    }
    return packets;
}

// Allows listening and finishes every request at once, so the host adds next to nothing to the
// measured path.
class BenchAudioHost final : public TalkieBleAudioHost {
public:
    bool active() const override { return true; }
    bool listenAllowed() const override { return true; }
    QCoro::Task<void> stopClips() override { co_return; }
    QCoro::Task<void> retainOutgoing(std::string, TalkieOpusPress, Check) override { co_return; }
    QCoro::Task<void> retainIncoming(std::string, TalkieBleSignal, std::shared_ptr<TalkieOpusReception>,
                                     Check) override {
        // Counts complete receptions handed over for keeping; hearBurst() expects exactly one.
        ++kept;
        co_return;
    }
    void retainIncomingPackets(const std::string&, const TalkieBleSignal&, Check) override {}
    int kept = 0;
};

std::vector<TalkieBleSignal> burstSignals(const std::vector<Bytes>& packets, const std::string& listener);

// The listener's whole path for one burst; answers the samples played.
std::size_t hearBurst(const std::vector<Bytes>& packets) {
    // Everything is built anew for each pass, so no state leaks between bursts. The order matters:
    // locals are destroyed in reverse, so audio goes before the host, output, channels and timers
    // it was given.
    VirtualTimerFactory timers;
    PlatformChannels channels;
    std::size_t played = 0;
    channels.setNativeHandler(kTalkiePcmChannel, [&played](std::string method, Value arguments) -> QCoro::Task<Value> {
        if (method == "write") {
            // Samples are 16-bit, so 640 bytes count as 320. Answering with the full count tells
            // the output that the whole write was taken.
            const auto samples = arguments.map()->get("pcm").bytes()->size() / 2;
            played += samples;
            co_return Value(static_cast<std::int64_t>(samples));
        }
        co_return Value(true);
    });
    TalkiePcmOutput output(channels, true, [] { return std::string("BenchPcmOwnerBenchPcmOwn"); });
    transport::FeatureBroadcast<TalkieBleSignal> incoming;
    transport::TalkieBlePort port;
    port.authority = false;
    port.signals.listen = [&incoming](std::function<void(const TalkieBleSignal&)> onSignal,
                                      std::function<void()> onDone) {
        return incoming.listen(std::move(onSignal), std::move(onDone));
    };
    // Outgoing signals finish at once and go nowhere; no peer answers in this setup.
    port.send = [](TalkieBleSignal, std::chrono::microseconds, std::function<bool()>) -> QCoro::Task<void> {
        co_return;
    };
    port.current = [] { return true; };
    BenchAudioHost host;
    TalkieBleAudio::Setup setup;
    setup.localId = "bbb";
    setup.peerId = "aaa";
    setup.opusLibrary = ULVOX_OPUS_LIBRARY;
    // The clock reads the same virtual time that drives the timers, so timestamps and timeouts
    // move together.
    TalkieBleAudio audio(
        std::move(setup), port, output, [&timers] { return std::chrono::microseconds(timers.now()); }, timers, host);
    audio.setListening(true);
    // Lets the work started by setListening run, so that the listener token can be read next.
    VirtualTimerFactory::settle();
    const auto token = audio.conversation().listenerToken();
    if (!token) throw StateError("no listener token");
    const auto burst = burstSignals(packets, *token);
    // The burst arrives at its pace: a group every 320 ms.
    for (const auto& signal : burst) {
        // Time moves only after the signal is published. A full group is 16 packets of 20 ms,
        // hence 320 ms; the last group holds 5 packets but gets the same step.
        incoming.publish(signal);
        timers.advance(signal.method() == TalkieBleMethod::audio ? std::chrono::milliseconds(320)
                                                                 : std::chrono::milliseconds(0));
    }
    // Lets the rest of the playback drain. The step limit, 200 * 20 ms = 4 s of virtual time,
    // keeps a reception that never ends from hanging the run.
    for (int step = 0; step < 200 && audio.receiving(); ++step) timers.advance(std::chrono::milliseconds(20));
    // Closing may wait on timers too, so virtual time is moved for up to one more second before
    // audio is destroyed.
    const auto closing = audio.close();
    for (int step = 0; step < 100 && !closing.isFinished(); ++step) timers.advance(std::chrono::milliseconds(10));
    VirtualTimerFactory::settle();
    if (host.kept != 1) throw StateError("burst not kept");
    return played;
}

// Gives the signals in the order they are sent: one grant, 32 audio groups and one finish, 34 in
// all.
std::vector<TalkieBleSignal> burstSignals(const std::vector<Bytes>& packets, const std::string& listener) {
    std::vector<TalkieBleSignal> signals;
    TalkieBleSignalFields grant;
    grant.listener = listener;
    grant.burst = kBurst;
    signals.emplace_back(TalkieBleMethod::grant, grant);
    for (std::size_t first = 0; first < packets.size(); first += 16) {
        // Copied from the grant so that every signal names the same listener and burst.
        TalkieBleSignalFields audio = grant;
        // The sequence is the index of the group's first packet: 0, 16, 32 and so on up to 496.
        audio.sequence = static_cast<std::int64_t>(first);
        // Cuts the last group short: min(501, 496 + 16) = 501, which leaves 5 packets.
        const auto end = std::min(packets.size(), first + 16);
        audio.packets.assign(packets.begin() + static_cast<std::ptrdiff_t>(first),
                             packets.begin() + static_cast<std::ptrdiff_t>(end));
        signals.emplace_back(TalkieBleMethod::audio, audio);
    }
    TalkieBleSignalFields finish = grant;
    // One past the last packet's index, continuing the numbering of the audio signals.
    finish.sequence = kPackets;
    finish.samples = kSamples;
    finish.lookahead48k = kLookahead48k;
    finish.digest = Bytes(32, 5);
    signals.emplace_back(TalkieBleMethod::finish, finish);
    return signals;
}

void BM_HeardBurst(benchmark::State& state) {
    const auto packets = tonePackets();
    std::size_t played = 0;
    std::size_t decoded = 0;
    bench::runAgainstBound(
        state, [&] { played = hearBurst(packets); },
        [&] {
            // A new decoder for each pass, as a decoder keeps state from the packets it has seen.
            TalkieOpusDecoder decoder(ULVOX_OPUS_LIBRARY);
            decoded = 0;
            for (const auto& packet : packets) decoded += decoder.decode(ByteView(packet)).size();
            benchmark::DoNotOptimize(decoded);
        });
    // Division rounded up: (501 + 15) / 16 = 32.
    state.counters["audio_signals"] = static_cast<double>((packets.size() + 15) / 16);
    // Both counters hold the figures of the latest pass, not a sum over all passes.
    state.counters["samples_played"] = static_cast<double>(played);
    state.counters["samples_decoded"] = static_cast<double>(decoded);
}
BENCHMARK(BM_HeardBurst)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace ulvox

int main(int argc, char** argv) { return ulvox::bench::runBenchmarks(argc, argv); }
