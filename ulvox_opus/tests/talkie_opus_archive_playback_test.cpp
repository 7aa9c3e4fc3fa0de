// The talkie archive as another program reads it: a tone is encoded through
// the codec library (loaded with dlopen, as the application loads it), padded
// to its end as a recording pads it, written with archiveTalkieOpus and
// decoded by opus-tools' opusdec, an independent Ogg Opus reader. opusdec
// checks every page checksum, honours the pre-skip and trims the end by the
// last granule position, so the decoded length proves the archive's positions.
#include "ulvox_opus/testing/talkie_audio.h"

#include <gtest/gtest.h>

#include <cstddef>

#include "ulvox_protocol/voice/talkie_opus_archive.h"

namespace {

using ulvox::test::decodeWithOpusdec;
using ulvox::test::rms;

class TalkieOpusArchivePlaybackTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(encoder.loadFailure(), ""); }
    ulvox::test::EncodedTone encodeTone(int samples) const { return encoder.encode(samples); }

    ulvox::test::TalkieToneEncoder encoder{ULVOX_OPUS_LIBRARY};
};

TEST_F(TalkieOpusArchivePlaybackTest, OpusdecDecodesExactlyTheRecordedSamples) {
    // One second fits one audio page; ten and a half seconds take three.
    for (const int samples : {16000, 169024 - 1000}) {
        SCOPED_TRACE(samples);
        const auto tone = encodeTone(samples);
        ASSERT_FALSE(tone.packets.empty());
        EXPECT_EQ(tone.lookahead48k % 3, 0);
        const auto archive = ulvox::archiveTalkieOpus(tone.packets, tone.lookahead48k, samples);
        const auto contents = ulvox::readTalkieOpusArchive(archive, 169024);
        EXPECT_EQ(contents.samples, samples);
        EXPECT_EQ(contents.packets.size(), tone.packets.size());

        const auto decoded = decodeWithOpusdec(archive);
        EXPECT_EQ(decoded.size(), static_cast<std::size_t>(samples));
        // A 6 kbit/s voice codec keeps a steady tone's loudness roughly.
        const double original = rms(tone.pcm);
        EXPECT_GT(rms(decoded), original * 0.3);
        EXPECT_LT(rms(decoded), original * 2);
    }
}

}  // namespace
