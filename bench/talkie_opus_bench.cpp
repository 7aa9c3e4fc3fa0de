// The talkie's voice path against its bounds: ten seconds of voice coded
// both ways through the codec binding against libopus called directly with
// reused buffers (what the binding adds: its checks, a copy in and a fresh
// array out per frame), and a 529-packet archive written and read against
// its page checksums alone (writer and reader each checksum every page).
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <vector>

#include <opus.h>

#include "bench/bound_ratio.h"
#include "ulvox_opus/binding/talkie_opus_codec.h"
#include "ulvox_opus/codec/encoder_factory.h"
#include "ulvox_protocol/voice/talkie_opus_archive.h"

namespace {

// Holds two independent comparisons. The codec one runs the same frames through the binding and
// through function pointers looked up in the same shared library, each side with its own encoder
// and decoder. The archive one writes and reads a whole archive, while its bound only checksums
// pages that were split out beforehand. Every side feeds a running sum, so the compiler cannot
// drop the work.
constexpr int kFrames = 500;

std::vector<std::int16_t> voice() {
    // 500 frames of 320 samples are 160,000, which is ten seconds at 16 kHz.
    std::vector<std::int16_t> samples(static_cast<std::size_t>(kFrames) * 320);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / 16000;
        // The two amplitudes add up to at most 8,000, well inside the 16-bit range.
        samples[i] = static_cast<std::int16_t>(6000 * std::sin(2 * std::numbers::pi * 220 * t) +
                                               2000 * std::sin(2 * std::numbers::pi * 1330 * t));
    }
    return samples;
}

void BM_TalkieOpusCodecAgainstLibopus(benchmark::State& state) {
    const auto samples = voice();
    ulvox::TalkieOpusEncoder encoder(ULVOX_OPUS_LIBRARY);
    ulvox::TalkieOpusDecoder decoder(ULVOX_OPUS_LIBRARY);
    void* library = dlopen(ULVOX_OPUS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    const auto create = reinterpret_cast<UlvoxOpusEncoderCreate>(dlsym(library, ulvox::kOpusEncoderCreateSymbol));
    // decltype only borrows the signature from opus.h and does not call or link the function; the
    // address comes from the loaded library.
    const auto encode = reinterpret_cast<decltype(&opus_encode)>(dlsym(library, "opus_encode"));
    const auto decoderCreate = reinterpret_cast<decltype(&opus_decoder_create)>(dlsym(library, "opus_decoder_create"));
    const auto decode = reinterpret_cast<decltype(&opus_decode)>(dlsym(library, "opus_decode"));
    opus_int32 lookahead = 0;
    opus_int32 error = 0;
    OpusEncoder* rawEncoder = create(16000, 6000, &lookahead, &error);
    int decoderError = 0;
    OpusDecoder* rawDecoder = decoderCreate(16000, 1, &decoderError);
    // Its size is also passed to opus_encode as the byte limit, so the two numbers must stay
    // equal.
    std::array<unsigned char, 23> packet{};
    std::array<opus_int16, 320> frame{};
    long checksum = 0;
    ulvox::bench::runAgainstBound(
        state,
        [&] {
            for (int i = 0; i < kFrames; ++i) {
                // A view into the samples, with no copy. Frame 499 starts at 159,680 and ends at
                // 160,000, the end of the recording.
                const auto coded = encoder.encode(std::span(samples).subspan(static_cast<std::size_t>(i) * 320, 320));
                checksum += decoder.decode(ulvox::ByteView(coded))[100];
            }
        },
        [&] {
            for (int i = 0; i < kFrames; ++i) {
                const int written =
                    encode(rawEncoder, samples.data() + static_cast<std::size_t>(i) * 320, 320, packet.data(), 23);
                // The length is what the encoder just returned, not the buffer's size. The final 0
                // asks for normal decoding, without forward error correction.
                decode(rawDecoder, packet.data(), written, frame.data(), 320, 0);
                checksum += frame[100];
            }
        });
    benchmark::DoNotOptimize(checksum);
    // The raw coders are released by the library that created them, once the timed work is over.
    reinterpret_cast<decltype(&opus_encoder_destroy)>(dlsym(library, "opus_encoder_destroy"))(rawEncoder);
    reinterpret_cast<decltype(&opus_decoder_destroy)>(dlsym(library, "opus_decoder_destroy"))(rawDecoder);
}
BENCHMARK(BM_TalkieOpusCodecAgainstLibopus)->Unit(benchmark::kMillisecond);

void BM_TalkieOpusArchiveAgainstPageChecksums(benchmark::State& state) {
    std::vector<ulvox::Bytes> packets;
    // Sizes cycle from 12 to 22 bytes: packet 10 has 22 and packet 11 is back at 12.
    for (int i = 0; i < 529; ++i) packets.push_back(ulvox::Bytes(static_cast<std::size_t>(12 + i % 11), 0x5A));
    const int lookahead48k = 312;
    // With 312 / 3 = 104 samples of lookahead this makes 169,128. That takes 529 packets of 320,
    // as 528 hold only 168,960.
    const std::int64_t samples = 169024;
    const auto archive = ulvox::archiveTalkieOpus(packets, lookahead48k, samples);
    // The pages of the archive, for the bound.
    std::vector<ulvox::ByteView> pages;
    // Walks the Ogg pages by their headers. Byte 26 holds the number of segments, the table of
    // segment lengths starts at byte 27, and the payload follows. A page with one 19-byte segment
    // is 27 + 1 + 19 = 47 bytes long. The walk relies on the archive being whole pages laid end to
    // end.
    for (std::size_t at = 0; at < archive.size();) {
        const std::size_t segments = archive[at + 26];
        std::size_t size = 27 + segments;
        for (std::size_t i = 0; i < segments; ++i) size += archive[at + 27 + i];
        // Each view points into archive, which therefore has to outlive the timed runs.
        pages.push_back(ulvox::ByteView(archive).subspan(at, size));
        at += size;
    }
    std::uint32_t checksum = 0;
    ulvox::bench::runAgainstBound(
        state,
        [&] {
            const auto written = ulvox::archiveTalkieOpus(packets, lookahead48k, samples);
            const auto read = ulvox::readTalkieOpusArchive(written, 169024);
            checksum += static_cast<std::uint32_t>(read.packets.size());
        },
        [&] {
            for (int pass = 0; pass < 2; ++pass) {
                for (const auto page : pages) checksum += ulvox::oggChecksum(page);
            }
        });
    benchmark::DoNotOptimize(checksum);
}
BENCHMARK(BM_TalkieOpusArchiveAgainstPageChecksums)->Unit(benchmark::kMicrosecond);

}  // namespace
