// A talkie clip decoded for the player: a tone encoded through the codec
// library and archived as a recording archives it comes back as exactly its
// recorded samples, with about its loudness, in a WAVE file a reader takes.
#include "ulvoxen_app/media/playback/talkie_wave.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_opus/binding/talkie_opus_archive_decoding.h"
#include "ulvox_opus/testing/talkie_audio.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/voice/talkie_opus_archive.h"

namespace ulvox {
namespace {

TEST(TalkieWaveTest, ARecordedToneDecodesToItsSamplesInAWave) {
    test::TalkieToneEncoder encoder{ULVOX_OPUS_LIBRARY};
    ASSERT_EQ(encoder.loadFailure(), "");
    for (const int samples : {16000, 169024 - 1000}) {
        SCOPED_TRACE(samples);
        const auto tone = encoder.encode(samples);
        const auto archive = archiveTalkieOpus(tone.packets, tone.lookahead48k, samples);
        const auto wave = opusTalkieWaveDecoder(ULVOX_OPUS_LIBRARY)(archive);
        ASSERT_TRUE(wave);
        ASSERT_EQ(wave->size(), 44 + 2 * static_cast<std::size_t>(samples));
        EXPECT_EQ(*wave, talkieWaveFile(decodeTalkieOpusArchive(archive, kTalkieWaveMaxSamples, ULVOX_OPUS_LIBRARY)));
        std::vector<std::int16_t> decoded(static_cast<std::size_t>(samples));
        std::memcpy(decoded.data(), wave->data() + 44, wave->size() - 44);
        ASSERT_EQ(decoded.size(), static_cast<std::size_t>(samples));
        const double original = test::rms(tone.pcm);
        EXPECT_GT(test::rms(decoded), original * 0.3);
        EXPECT_LT(test::rms(decoded), original * 2);
        // opusdec, reading the same archive apart from this code, agrees on the length.
        EXPECT_EQ(test::decodeWithOpusdec(archive).size(), decoded.size());
    }
}

TEST(TalkieWaveTest, TheWaveHeaderDescribesSixteenKilohertzMono) {
    const std::int16_t samples[] = {0, 1, -1, 32767};
    const Bytes wave = talkieWaveFile(samples);
    ASSERT_EQ(wave.size(), 44u + 8u);
    EXPECT_EQ(std::memcmp(wave.data(), "RIFF", 4), 0);
    EXPECT_EQ(std::memcmp(wave.data() + 8, "WAVEfmt ", 8), 0);
    EXPECT_EQ(wave[22], 1) << "mono";
    EXPECT_EQ(wave[24] | wave[25] << 8, 16000);
    EXPECT_EQ(std::memcmp(wave.data() + 36, "data", 4), 0);
    EXPECT_EQ(wave[40], 8);
    EXPECT_EQ(wave[50], 0xFF);
    EXPECT_EQ(wave[51], 0x7F);
}

TEST(TalkieWaveTest, ABrokenArchiveOrAMissingCodecIsRefused) {
    const Bytes notAnArchive(100, 7);
    EXPECT_THROW(opusTalkieWaveDecoder(ULVOX_OPUS_LIBRARY)(notAnArchive), FormatError);
    test::TalkieToneEncoder encoder{ULVOX_OPUS_LIBRARY};
    const auto tone = encoder.encode(16000);
    const auto archive = archiveTalkieOpus(tone.packets, tone.lookahead48k, 16000);
    const auto missing =
        test::errorOf<StateError>([&] { opusTalkieWaveDecoder("/nonexistent/libulvox_opus.so")(archive); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->rfind("Opus codec unavailable: ", 0), 0U) << *missing;
}

}  // namespace
}  // namespace ulvox
