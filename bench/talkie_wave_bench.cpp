// A stored talkie clip prepared for the player: decodeTalkieWave of a 10.5 s
// archive (the archive read and checked, its packets decoded through the
// codec binding, the WAVE file written and the samples zeroed) against
// decoding its packets with libopus called directly into one reused buffer.
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include <opus.h>

#include "bench/bound_ratio.h"
#include "ulvox_opus/codec/encoder_factory.h"
#include "ulvox_protocol/voice/talkie_opus_archive.h"
#include "ulvoxen_app/media/playback/talkie_wave.h"

namespace {

// At the 16000 Hz used throughout, 168000 samples are 168000 / 16000 = 10.5 s.
constexpr std::int64_t kSamples = 168000;

// The clip is encoded and archived once, before any timing. Both timed sides then decode the same
// packets with the library at the same path: ours from the archive, the bound straight from the
// packet list.
void BM_DecodeTalkieWaveAgainstLibopus(benchmark::State& state) {
    void* library = dlopen(ULVOX_OPUS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    const auto create = reinterpret_cast<UlvoxOpusEncoderCreate>(dlsym(library, ulvox::kOpusEncoderCreateSymbol));
    const auto encode = reinterpret_cast<decltype(&opus_encode)>(dlsym(library, "opus_encode"));
    const auto decoderCreate = reinterpret_cast<decltype(&opus_decoder_create)>(dlsym(library, "opus_decoder_create"));
    const auto decode = reinterpret_cast<decltype(&opus_decode)>(dlsym(library, "opus_decode"));
    const auto decoderDestroy = reinterpret_cast<decltype(&opus_decoder_destroy)>(dlsym(library, "opus_decoder_destroy"));
    opus_int32 lookahead = 0;
    opus_int32 error = 0;
    OpusEncoder* encoder = create(16000, 6000, &lookahead, &error);
    // Enough frames for the clip's end shifted by the codec delay.
    const auto frames = (kSamples + lookahead + 319) / 320;
    // One packet per 320-sample frame. The count above rounds up: a lookahead of 0 gives exactly
    // 525 frames, and one of 1 to 320 samples gives 526.
    std::vector<ulvox::Bytes> packets;
    std::array<opus_int16, 320> frame{};
    std::array<unsigned char, 1276> packet{};
    for (std::int64_t i = 0; i < frames; ++i) {
        for (std::size_t s = 0; s < frame.size(); ++s) {
            // Time runs from the clip's start, not the frame's, so the tone has no phase jump
            // between packets: frame 1 begins at 320 / 16000 = 0.02 s.
            const double t = static_cast<double>(i * 320 + static_cast<std::int64_t>(s)) / 16000;
            frame[s] = static_cast<opus_int16>(6000 * std::sin(2 * std::numbers::pi * 220 * t));
        }
        const int written = encode(encoder, frame.data(), 320, packet.data(), static_cast<opus_int32>(packet.size()));
        // Copies just the bytes written, since the next frame overwrites the buffer.
        packets.emplace_back(packet.begin(), packet.begin() + written);
    }
    reinterpret_cast<decltype(&opus_encoder_destroy)>(dlsym(library, "opus_encoder_destroy"))(encoder);
    // The lookahead is in 16 kHz samples; times 3 it is in the 48 kHz units Opus counts its
    // pre-skip in, so 104 would become 312. The length passed is the clip's own, without the
    // padding of the last frame.
    const auto archive = ulvox::archiveTalkieOpus(packets, static_cast<int>(lookahead) * 3, kSamples);
    int decoderError = 0;
    // Created once and kept across iterations, so the bound pays for decoding alone.
    OpusDecoder* decoder = decoderCreate(16000, 1, &decoderError);
    // Room for every frame, allocated outside the timing; packet i lands at i * 320, so packet 2
    // starts at sample 640.
    std::vector<opus_int16> pcm(static_cast<std::size_t>(frames) * 320);
    long checksum = 0;
    ulvox::bench::runAgainstBound(
        state,
        [&] {
            const auto wave = ulvox::decodeTalkieWave(archive, ULVOX_OPUS_LIBRARY);
            checksum += wave[1000];
        },
        [&] {
            for (std::size_t i = 0; i < packets.size(); ++i) {
                decode(decoder, packets[i].data(), static_cast<opus_int32>(packets[i].size()), pcm.data() + i * 320,
                       320, 0);
            }
            checksum += pcm[1000];
        });
    // One element of each side's output feeds this sum, which keeps the decoded results in use.
    benchmark::DoNotOptimize(checksum);
    decoderDestroy(decoder);
}
BENCHMARK(BM_DecodeTalkieWaveAgainstLibopus)->Unit(benchmark::kMillisecond);

}  // namespace
