// Talkie audio for tests: a tone encoded through the codec library, loaded
// with dlopen exactly as the application loads it and padded to its end as
// a recording pads it, and opus-tools' opusdec as an independent reader of
// the Ogg Opus archives the tests write (it checks every page checksum,
// honours the pre-skip and trims the end by the last granule position).
// A test tree that includes this takes the Opus header's include folder and
// the codec library's path; it links neither libopus nor the library.
#pragma once

#include <dlfcn.h>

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

#include "test_support/own_process.h"
#include "test_support/temporary_folder.h"
#include "ulvox_opus/codec/encoder_factory.h"
#include "ulvox_protocol/bytes.h"

namespace ulvox::test {

inline constexpr int kTalkieSampleRate = 16000;
inline constexpr int kTalkieBitrate = 6000;
inline constexpr int kTalkieFrameSamples = 320;
inline constexpr int kTalkieMaxPacketBytes = 23;

// Opus packets of a tone at 16 kHz, with the encoder's lookahead in 48 kHz
// units; frames past the tone's end are silence, as many as it takes for
// the last packet to hold the end shifted by the lookahead.
struct EncodedTone {
    std::vector<Bytes> packets;
    int lookahead48k = 0;
    std::vector<std::int16_t> pcm;
};

class TalkieToneEncoder {
public:
    explicit TalkieToneEncoder(const char* library) {
        m_library = dlopen(library, RTLD_NOW | RTLD_LOCAL);
        if (m_library == nullptr) {
            m_failure = dlerror();
            return;
        }
        m_factory = reinterpret_cast<UlvoxOpusEncoderCreate>(dlsym(m_library, kOpusEncoderCreateSymbol));
        m_encode = reinterpret_cast<decltype(&opus_encode)>(dlsym(m_library, "opus_encode"));
        m_destroy = reinterpret_cast<decltype(&opus_encoder_destroy)>(dlsym(m_library, "opus_encoder_destroy"));
        if (m_factory == nullptr || m_encode == nullptr || m_destroy == nullptr) {
            m_failure = std::string("the codec library lacks a function: ") + library;
        }
    }
    ~TalkieToneEncoder() {
        if (m_library != nullptr) dlclose(m_library);
    }
    TalkieToneEncoder(const TalkieToneEncoder&) = delete;
    TalkieToneEncoder& operator=(const TalkieToneEncoder&) = delete;

    // Empty once every function resolved; otherwise why not.
    const std::string& loadFailure() const { return m_failure; }

    // A 440 Hz tone of `samples` samples.
    EncodedTone encode(int samples) const {
        EncodedTone tone;
        if (!m_failure.empty()) {
            ADD_FAILURE() << m_failure;
            return tone;
        }
        opus_int32 lookahead = 0;
        opus_int32 error = 0;
        OpusEncoder* encoder = m_factory(kTalkieSampleRate, kTalkieBitrate, &lookahead, &error);
        EXPECT_NE(encoder, nullptr) << error;
        if (encoder == nullptr) return tone;
        tone.lookahead48k = 3 * lookahead;
        for (int i = 0; i < samples; ++i) {
            const double phase = 2 * std::numbers::pi * 440.0 * i / kTalkieSampleRate;
            tone.pcm.push_back(static_cast<std::int16_t>(8000 * std::sin(phase)));
        }
        std::vector<std::int16_t> padded = tone.pcm;
        while (static_cast<int>(padded.size()) % kTalkieFrameSamples != 0 ||
               static_cast<int>(padded.size()) < samples + lookahead) {
            padded.push_back(0);
        }
        for (std::size_t start = 0; start < padded.size(); start += kTalkieFrameSamples) {
            std::array<unsigned char, kTalkieMaxPacketBytes> out{};
            const auto written =
                m_encode(encoder, padded.data() + start, kTalkieFrameSamples, out.data(), kTalkieMaxPacketBytes);
            EXPECT_GE(written, 1);
            if (written < 1) break;
            tone.packets.emplace_back(out.begin(), out.begin() + written);
        }
        m_destroy(encoder);
        return tone;
    }

private:
    void* m_library = nullptr;
    std::string m_failure;
    UlvoxOpusEncoderCreate m_factory = nullptr;
    decltype(&opus_encode) m_encode = nullptr;
    decltype(&opus_encoder_destroy) m_destroy = nullptr;
};

// Whether opusdec is on the PATH (scripts/install-deps.sh installs it).
inline bool opusdecInstalled() { return std::system("command -v opusdec >/dev/null 2>&1") == 0; }

// The samples of opusdec's 16 kHz mono WAVE output of the archive.
inline std::vector<std::int16_t> decodeWithOpusdec(const Bytes& archive) {
    const TemporaryFolder folder;
    const auto input = folder.file("clip.opus");
    const auto output = folder.file("clip.wav");
    std::ofstream(input, std::ios::binary)
        .write(reinterpret_cast<const char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
    const std::string command =
        "opusdec --quiet --rate 16000 " + shellQuoted(input) + " " + shellQuoted(output) + " 2>&1";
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

inline double rms(const std::vector<std::int16_t>& samples) {
    double sum = 0;
    for (const auto sample : samples) sum += static_cast<double>(sample) * sample;
    return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

}  // namespace ulvox::test
