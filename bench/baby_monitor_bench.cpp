// The browser monitor's frame reader and the baby monitor's noise detector,
// each against the bound it chases. BM_BrowserFrameDecode reads a 64 KiB
// request (header, MAC check, copy of the payload) against one HMAC-SHA-256
// over the same bytes; BM_NoiseAdd measures 60 seconds of 16 kHz PCM in
// 4 KiB chunks against a plain sum of squares over the same samples;
// BM_CalmingSound synthesizes one calming sound's whole file against
// drawing its 256,000 random numbers alone (the noises draw about that
// many; the pink noise a second row value for about every other sample;
// the heartbeat none past the first eight, so its bound is the arithmetic
// a sound of random numbers would cost).
// ratio = bound / ours (1 is at the bound).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "bound_ratio.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/media/browser_monitor_wire.h"
#include "ulvoxen_app/monitor/baby_monitor_noise.h"
#include "ulvoxen_app/monitor/baby_monitor_sound.h"

namespace {

using namespace ulvox;

Bytes browserRequest(const BrowserMonitorWire& wire, std::size_t payloadBytes) {
    Bytes out{1, 1, 3};
    const Bytes id = base64Decode(wire.sessionId());
    out.insert(out.end(), id.begin(), id.end());
    for (const std::uint32_t v : {1u, 0u, 0u, static_cast<std::uint32_t>(payloadBytes)}) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    out.insert(out.end(), payloadBytes, 'a');
    const std::string label("ulvoxen/browser-monitor/v1\0frame\0", 33);
    Bytes input(label.begin(), label.end());
    input.insert(input.end(), out.begin(), out.end());
    const Bytes tag = crypto::hmacSha256(wire.key(BrowserMonitorDirection::toMonitor), input);
    out.insert(out.end(), tag.begin(), tag.end());
    return out;
}

void BM_BrowserFrameDecode(benchmark::State& state) {
    const BrowserMonitorWire wire("AbCdEfGhIjKlMnOpQrStUv-_");
    const Bytes request = browserRequest(wire, BrowserMonitorWire::kMaxPayloadBytes);
    const Bytes key(wire.key(BrowserMonitorDirection::toMonitor).begin(),
                    wire.key(BrowserMonitorDirection::toMonitor).end());
    if (!wire.decode(request)) state.SkipWithError("the request does not decode");
    bench::runAgainstBound(
        state, [&] { benchmark::DoNotOptimize(wire.decode(request)); },
        [&] { benchmark::DoNotOptimize(crypto::hmacSha256(key, request)); });
}
BENCHMARK(BM_BrowserFrameDecode)->Unit(benchmark::kMicrosecond);

void BM_NoiseAdd(benchmark::State& state) {
    constexpr std::size_t kBytes = 60 * 16000 * 2;
    constexpr std::size_t kChunk = 4096;
    Bytes pcm(kBytes);
    for (std::size_t i = 0; i < kBytes; ++i) pcm[i] = static_cast<std::uint8_t>(i * 131 + 7);
    std::chrono::microseconds clock{0};
    bench::runAgainstBound(
        state,
        [&] {
            BabyMonitorNoise noise([&] { return clock; }, [] { return true; });
            noise.beginCalibration();
            for (std::size_t at = 0; at < kBytes; at += kChunk) {
                benchmark::DoNotOptimize(noise.add(std::span(pcm).subspan(at, std::min(kChunk, kBytes - at))));
            }
        },
        [&] {
            std::int64_t sum = 0;
            for (std::size_t at = 0; at + 1 < kBytes; at += 2) {
                const auto sample = static_cast<std::int16_t>(pcm[at] | (pcm[at + 1] << 8));
                sum += static_cast<std::int64_t>(sample) * sample;
            }
            benchmark::DoNotOptimize(sum);
        });
}
BENCHMARK(BM_NoiseAdd)->Unit(benchmark::kMillisecond);

void BM_CalmingSound(benchmark::State& state) {
    const auto sound = static_cast<BabyMonitorCalmingSound>(state.range(0));
    bench::runAgainstBound(
        state, [&] { benchmark::DoNotOptimize(synthesizeBabyMonitorSound(sound)); },
        [&] {
            BabyMonitorSoundRandom random(static_cast<std::uint64_t>(sound) + 1);
            double sum = 0;
            for (std::size_t i = 0; i < kBabyMonitorSoundSamples; ++i) sum += random.next();
            benchmark::DoNotOptimize(sum);
        });
}
BENCHMARK(BM_CalmingSound)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace
