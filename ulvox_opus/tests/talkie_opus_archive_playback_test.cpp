// The talkie archive as another program reads it: a tone is encoded through
// the codec library (loaded with dlopen, as the application loads it), padded
// to its end as a recording pads it, written with archiveTalkieOpus and
// decoded by opus-tools' opusdec, an independent Ogg Opus reader. opusdec
// checks every page checksum, honours the pre-skip and trims the end by the
// last granule position, so the decoded length proves the archive's positions.
#include "test_support/own_process.h"
#include "test_support/temporary_folder.h"
#include "ulvox_opus/codec/encoder_factory.h"

#include <dlfcn.h>
#include <opus.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/voice/talkie_opus_archive.h"

namespace {

constexpr int kTalkieFrameSamples = 320;
constexpr int kMaxTalkiePacket = 23;

// Opus packets of a tone of `samples` samples at 16 kHz, with the encoder's
// lookahead in 48 kHz units; frames past the tone's end are silence, as many
// as it takes for the last packet to hold the end shifted by the lookahead.
struct EncodedTone {
    std::vector<ulvox::Bytes> packets;
    int lookahead48k = 0;
    std::vector<std::int16_t> pcm;
};

class TalkieOpusArchivePlaybackTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_library = dlopen(ULVOX_OPUS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_library, nullptr) << dlerror();
        m_factory = reinterpret_cast<UlvoxOpusEncoderCreate>(dlsym(m_library, ulvox::kOpusEncoderCreateSymbol));
        m_encode = reinterpret_cast<decltype(&opus_encode)>(dlsym(m_library, "opus_encode"));
        m_destroy = reinterpret_cast<decltype(&opus_encoder_destroy)>(dlsym(m_library, "opus_encoder_destroy"));
        ASSERT_TRUE(m_factory != nullptr && m_encode != nullptr && m_destroy != nullptr);
    }
    void TearDown() override {
        if (m_library != nullptr) dlclose(m_library);
    }

    EncodedTone encodeTone(int samples) const {
        EncodedTone tone;
        opus_int32 lookahead = 0;
        opus_int32 error = 0;
        OpusEncoder* encoder = m_factory(16000, 6000, &lookahead, &error);
        EXPECT_NE(encoder, nullptr) << error;
        if (encoder == nullptr) return tone;
        tone.lookahead48k = 3 * lookahead;
        for (int i = 0; i < samples; ++i) {
            const double phase = 2 * std::numbers::pi * 440.0 * i / 16000.0;
            tone.pcm.push_back(static_cast<std::int16_t>(8000 * std::sin(phase)));
        }
        std::vector<std::int16_t> padded = tone.pcm;
        while (static_cast<int>(padded.size()) % kTalkieFrameSamples != 0 ||
               static_cast<int>(padded.size()) < samples + lookahead) {
            padded.push_back(0);
        }
        for (std::size_t start = 0; start < padded.size(); start += kTalkieFrameSamples) {
            std::array<unsigned char, kMaxTalkiePacket> out{};
            const auto written =
                m_encode(encoder, padded.data() + start, kTalkieFrameSamples, out.data(), kMaxTalkiePacket);
            EXPECT_GE(written, 1);
            if (written < 1) break;
            tone.packets.emplace_back(out.begin(), out.begin() + written);
        }
        m_destroy(encoder);
        return tone;
    }

    // The samples of opusdec's 16 kHz mono WAVE output of the archive.
    static std::vector<std::int16_t> decodeWithOpusdec(const ulvox::Bytes& archive) {
        const ulvox::test::TemporaryFolder folder;
        const auto input = folder.file("clip.opus");
        const auto output = folder.file("clip.wav");
        std::ofstream(input, std::ios::binary)
            .write(reinterpret_cast<const char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
        const std::string command = "opusdec --quiet --rate 16000 " + ulvox::test::shellQuoted(input) + " " +
                                    ulvox::test::shellQuoted(output) + " 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << command << " (opus-tools: scripts/install-deps.sh)";
        std::ifstream file(output, std::ios::binary);
        const std::vector<char> wave((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // Walk the RIFF chunks to "data".
        std::size_t offset = 12;
        while (offset + 8 <= wave.size()) {
            const std::string id(wave.data() + offset, 4);
            std::uint32_t size = 0;
            for (int i = 3; i >= 0; --i) {
                size = size << 8 | static_cast<unsigned char>(wave[offset + 4 + static_cast<std::size_t>(i)]);
            }
            if (id == "data") {
                std::vector<std::int16_t> samples(std::min<std::size_t>(size, wave.size() - offset - 8) / 2);
                std::memcpy(samples.data(), wave.data() + offset + 8, samples.size() * 2);
                return samples;
            }
            offset += 8 + size + (size & 1);
        }
        ADD_FAILURE() << "no data chunk in opusdec's output";
        return {};
    }

    static double rms(const std::vector<std::int16_t>& samples) {
        double sum = 0;
        for (const auto sample : samples) sum += static_cast<double>(sample) * sample;
        return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
    }

private:
    void* m_library = nullptr;
    UlvoxOpusEncoderCreate m_factory = nullptr;
    decltype(&opus_encode) m_encode = nullptr;
    decltype(&opus_encoder_destroy) m_destroy = nullptr;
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
