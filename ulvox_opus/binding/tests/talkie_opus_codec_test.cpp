// The codec binding against the real codec library, loaded by path as the
// application loads it by name.
#include "ulvox_opus/binding/talkie_opus_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

using test::errorOf;
using test::expectError;

// The phase runs on across frames, so consecutive indexes form one unbroken 440 Hz tone: sample 5
// of frame 2 is sample 645 of the tone.
std::vector<std::int16_t> toneFrame(int index, int samples = kTalkieOpusFrameSamples) {
    std::vector<std::int16_t> frame(static_cast<std::size_t>(samples));
    for (int i = 0; i < samples; ++i) {
        const double t = static_cast<double>(index * kTalkieOpusFrameSamples + i) / kTalkieOpusSampleRate;
        frame[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * t));
    }
    return frame;
}

TEST(TalkieOpusCodecTest, FramesOfAnyOtherLengthAreRefusedBeforeTheCodec) {
    TalkieOpusEncoder encoder(ULVOX_OPUS_LIBRARY);
    for (const int length : {319, 321, 0}) {
        SCOPED_TRACE(length);
        const auto frame = toneFrame(0, length);
        expectError<ArgumentError>([&] { encoder.encode(frame); },
                                   "Invalid argument (frame.length): " + std::to_string(length));
    }
    // The same encoder is used after three refusals, which shows that a refused frame leaves it
    // able to code.
    const auto packet = encoder.encode(toneFrame(0));
    EXPECT_GE(packet.size(), 1U);
    EXPECT_LE(packet.size(), static_cast<std::size_t>(kTalkieOpusEncodedMaxBytes));
    // The value is three times a whole number of 16 kHz samples, so readers can divide by 3
    // without a remainder.
    EXPECT_EQ(encoder.lookahead48k() % 3, 0);
    EXPECT_GT(encoder.lookahead48k(), 0);
}

TEST(TalkieOpusCodecTest, PacketsOutsideTheBoundsAreRefusedAndALostOneIsConcealed) {
    TalkieOpusDecoder decoder(ULVOX_OPUS_LIBRARY);
    // The lengths just outside the accepted range of 1 to 1276.
    for (const std::size_t length : {std::size_t{0}, std::size_t{1277}}) {
        const Bytes packet(length, 0x08);
        expectError<ArgumentError>([&] { decoder.decode(ByteView(packet)); },
                                   "Invalid argument (packet.length): " + std::to_string(length));
    }
    // The largest packet reaches the codec: it answers with samples or its
    // own refusal, never the binding's.
    const Bytes largest(1276, 0x08);
    // Both outcomes pass, because what the codec makes of these bytes is its own affair. If it
    // refuses, the message must start with the codec's prefix, which rfind at position 0 tests.
    const auto refusal = errorOf<StateError>([&] { decoder.decode(ByteView(largest)); });
    if (refusal) EXPECT_EQ(refusal->rfind("Opus decode: ", 0), 0U) << *refusal;
    EXPECT_EQ(decoder.decode(std::nullopt).size(), static_cast<std::size_t>(kTalkieOpusFrameSamples));
}

TEST(TalkieOpusCodecTest, APacketOfAnotherDurationFailsWithTheCodecsResult) {
    TalkieOpusDecoder decoder(ULVOX_OPUS_LIBRARY);
    // TOC configuration 2: SILK narrowband, one 40 ms frame (RFC 6716, 3.1).
    const Bytes fortyMilliseconds{0x10, 0x55, 0x21, 0x7E, 0x03, 0x44, 0x90, 0x12};
    // At 16 kHz, 40 ms are 640 samples, twice what the buffer of 320 holds, so libopus returns -2,
    // its code for a buffer too small.
    expectError<StateError>([&] { decoder.decode(ByteView(fortyMilliseconds)); }, "Opus decode: -2");
    // The failure left the decoder usable.
    EXPECT_EQ(decoder.decode(std::nullopt).size(), static_cast<std::size_t>(kTalkieOpusFrameSamples));
}

TEST(TalkieOpusCodecTest, ClosingTwiceIsHarmlessAndClosedObjectsRefuse) {
    TalkieOpusEncoder encoder(ULVOX_OPUS_LIBRARY);
    TalkieOpusDecoder decoder(ULVOX_OPUS_LIBRARY);
    encoder.close();
    encoder.close();
    decoder.close();
    decoder.close();
    EXPECT_TRUE(encoder.closed());
    EXPECT_TRUE(decoder.closed());
    // The frame and the missing packet would both be accepted by an open object, so the closed
    // handle is the sole reason for these errors.
    expectError<StateError>([&] { encoder.encode(toneFrame(0)); }, "Opus encoder closed");
    expectError<StateError>([&] { decoder.decode(std::nullopt); }, "Opus decoder closed");
}

TEST(TalkieOpusCodecTest, AMissingLibraryOrFunctionIsAClearStateError) {
    // The path is expected in the message because the binding passes on the loader's own error
    // text.
    const auto missing = errorOf<StateError>([] { TalkieOpusEncoder encoder("/nonexistent/libulvox_opus.so"); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->rfind("Opus codec unavailable: ", 0), 0U) << *missing;
    EXPECT_NE(missing->find("/nonexistent/libulvox_opus.so"), std::string::npos) << *missing;
    // A library that loads but is not the codec.
    expectError<StateError>([] { TalkieOpusEncoder encoder("libm.so.6"); },
                            "Opus codec unavailable: libm.so.6 has no ulvox_opus_encoder_create");
    // This library opens, so the failure comes from the symbol lookup. Each constructor resolves
    // its create function first, and that is the name reported.
    expectError<StateError>([] { TalkieOpusDecoder decoder("libm.so.6"); },
                            "Opus codec unavailable: libm.so.6 has no opus_decoder_create");
}

TEST(TalkieOpusCodecTest, TenThousandCallsRoundTripATone) {
    // Run under the asan preset as well: every call's buffers come and go.
    TalkieOpusEncoder encoder(ULVOX_OPUS_LIBRARY);
    TalkieOpusDecoder decoder(ULVOX_OPUS_LIBRARY);
    double energy = 0;
    // Each round makes one encode and one decode call, hence ten thousand calls in 5000 rounds.
    for (int i = 0; i < 5000; ++i) {
        const auto packet = encoder.encode(toneFrame(i));
        // Every fiftieth packet (49, 99 and so on) is withheld, 100 in all, and the decoder must
        // still return a full frame for it.
        const auto samples = decoder.decode(i % 50 == 49 ? std::nullopt : std::optional<ByteView>(packet));
        ASSERT_EQ(samples.size(), static_cast<std::size_t>(kTalkieOpusFrameSamples));
        // The first ten frames, where the codec delay and start-up fall, stay out of the sum; the
        // divisor 4990 below counts the rest and must change with this limit.
        if (i >= 10) {
            for (const auto sample : samples) energy += static_cast<double>(sample) * sample;
        }
    }
    const double rms = std::sqrt(energy / (4990.0 * kTalkieOpusFrameSamples));
    // The tone's own root mean square is 8000 / sqrt(2).
    EXPECT_GT(rms, 0.3 * 5657);
    // The bounds, about 1697 and 11314, are wide because a lossy codec at this bitrate does not
    // keep the waveform. They catch silence, noise at full scale or wrongly read samples rather
    // than small losses of quality.
    EXPECT_LT(rms, 2.0 * 5657);
}

}  // namespace
}  // namespace ulvox
