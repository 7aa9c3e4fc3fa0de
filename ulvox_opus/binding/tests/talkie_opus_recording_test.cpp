// Recording microphone bytes to packets and an archive, the archive as two
// independent readers see it (opus-tools' opusinfo and opusdec) and as this
// system decodes it, and a peer's reception of the packets.
#include "ulvox_opus/binding/talkie_opus_recording.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "test_support/own_process.h"
#include "test_support/temporary_folder.h"
#include "ulvox_opus/binding/talkie_opus_archive_decoding.h"
#include "ulvox_opus/testing/talkie_audio.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/voice/talkie_opus_archive.h"
#include "ulvox_protocol/voice/talkie_opus_reception.h"

namespace ulvox {
namespace {

using test::expectError;

// Ten seconds at 16 kHz.
constexpr std::int64_t kLiveMaximum = 160000;

// A 440 Hz sine with a peak of 8000, well inside the 16-bit range, so that nothing clips before
// the codec.
std::vector<std::int16_t> tone(int samples) {
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(samples));
    for (int i = 0; i < samples; ++i) {
        pcm[static_cast<std::size_t>(i)] =
            static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440.0 * i / kTalkieOpusSampleRate));
    }
    return pcm;
}

// The cast to unsigned comes before the shift so that negative samples split by their bit pattern:
// -2 is 0xFFFE and gives the bytes 0xFE, 0xFF.
Bytes littleEndian(const std::vector<std::int16_t>& pcm) {
    Bytes bytes;
    bytes.reserve(pcm.size() * 2);
    for (const auto sample : pcm) {
        bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(sample) & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(sample) >> 8));
    }
    return bytes;
}

// What the packet callback was given, in call order, for comparison with the finished clip.
struct Recorded {
    std::vector<std::int64_t> indexes;
    std::vector<Bytes> packets;
};

// The callback keeps a reference to seen, so the caller must declare it before the recording and
// keep it alive as long as packets can still come, finish included.
std::unique_ptr<TalkieOpusRecording> recording(Recorded& seen, std::int64_t maximum = kLiveMaximum) {
    return std::make_unique<TalkieOpusRecording>(
        maximum,
        [&seen](std::int64_t index, const Bytes& packet) {
            seen.indexes.push_back(index);
            seen.packets.push_back(packet);
        },
        ULVOX_OPUS_LIBRARY);
}

TEST(TalkieOpusRecordingTest, BytesPairInArrivalOrderWhateverTheChunks) {
    // The samples 0x1234 and 0x5678, then a tone, split at odd places; the
    // same samples in one chunk code to the same packets.
    auto pcm = tone(640);
    // The two bytes of each value differ, so a swapped or shifted pair would change the sample:
    // 0x1234 read the wrong way round is 0x3412.
    pcm[0] = 0x1234;
    pcm[1] = 0x5678;
    const Bytes whole = littleEndian(pcm);
    ASSERT_EQ(whole[0], 0x34);
    Recorded oneChunk;
    auto reference = recording(oneChunk);
    reference->addPcm(whole);
    Recorded split;
    auto chunked = recording(split);
    // Leaves 0x34 waiting. The next chunk, 0x12 0x78, completes the first sample and leaves 0x78,
    // which the single byte 0x56 then completes to 0x5678.
    chunked->addPcm(ByteView(whole).subspan(0, 1));
    chunked->addPcm(ByteView(whole).subspan(1, 2));
    chunked->addPcm(ByteView(whole).subspan(3, 1));
    // An empty chunk must change nothing; here no byte is waiting.
    chunked->addPcm(ByteView());
    std::size_t at = 4;
    // These sizes add up to 323, so the last chunk starts at byte 327, in the middle of a sample,
    // and its first byte must join the one left waiting.
    for (const std::size_t size : {7U, 1U, 300U, 13U, 2U}) {
        chunked->addPcm(ByteView(whole).subspan(at, size));
        at += size;
    }
    chunked->addPcm(ByteView(whole).subspan(at));
    EXPECT_EQ(chunked->samples(), 640);
    EXPECT_EQ(split.packets, oneChunk.packets);
    // The 640 samples fill exactly two frames. Without finish there is no padding packet, so the
    // indexes stop at 1.
    EXPECT_EQ(split.indexes, (std::vector<std::int64_t>{0, 1}));
}

TEST(TalkieOpusRecordingTest, OneSecondGivesFiftyPacketsThenTheLookaheadsPadding) {
    Recorded seen;
    auto recorder = recording(seen);
    const auto lookahead = recorder->lookahead48k() / 3;
    recorder->addPcm(littleEndian(tone(16000)));
    // 16000 / 320 = 50: the packets are handed on during addPcm, before finish is called.
    EXPECT_EQ(seen.packets.size(), 50U);
    const auto clip = recorder->finish();
    ASSERT_TRUE(clip);
    EXPECT_TRUE(recorder->closed());
    // Rounds up to whole frames. With a lookahead of 104 this is 16423 / 320, so 51 packets.
    const auto expected = (16000 + lookahead + kTalkieOpusFrameSamples - 1) / kTalkieOpusFrameSamples;
    EXPECT_EQ(static_cast<int>(clip->packets.size()), expected);
    // Padding packets made by finish must reach the callback too, or a peer fed from it would lack
    // the end of the clip.
    EXPECT_EQ(seen.packets, clip->packets);
    for (std::size_t i = 0; i < seen.indexes.size(); ++i) EXPECT_EQ(seen.indexes[i], static_cast<std::int64_t>(i));
    EXPECT_EQ(clip->samples, 16000);
    // Reading the archive back shows that it keeps the recorded length, not the padded one: 51
    // packets would hold 16320 samples, yet 16000 are reported.
    const auto contents = readTalkieOpusArchive(clip->bytes, 169024);
    EXPECT_EQ(contents.samples, 16000);
    EXPECT_EQ(contents.lookahead48k, clip->lookahead48k);
    EXPECT_EQ(contents.packets.size(), clip->packets.size());
}

TEST(TalkieOpusRecordingTest, EdgesOfARecording) {
    {
        SCOPED_TRACE("the maximum reached, later chunks are ignored");
        Recorded seen;
        // A maximum that is not a multiple of 320, so the recording ends inside its second frame.
        auto recorder = recording(seen, 500);
        recorder->addPcm(littleEndian(tone(400)));
        // Just the first 100 samples of this chunk still fit; the other 300 are dropped without an
        // error.
        recorder->addPcm(littleEndian(tone(400)));
        // If this byte were kept as half a sample, finish would throw instead of returning the
        // clip.
        recorder->addPcm(Bytes{0x01});
        EXPECT_EQ(recorder->samples(), 500);
        const auto clip = recorder->finish();
        ASSERT_TRUE(clip);
        EXPECT_EQ(clip->samples, 500);
    }
    {
        SCOPED_TRACE("no sample: nothing, closed");
        Recorded seen;
        auto recorder = recording(seen);
        // The empty case returns before the padding loop, so the codec delay alone produces no
        // packet.
        EXPECT_FALSE(recorder->finish());
        EXPECT_TRUE(recorder->closed());
        EXPECT_TRUE(seen.packets.empty());
    }
    {
        SCOPED_TRACE("an odd byte left over");
        Recorded seen;
        auto recorder = recording(seen);
        // The bytes 1 and 2 make one sample and 3 is left waiting, so finish refuses although a
        // sample was taken. It must close the recording even as it throws, which the calls below
        // check.
        recorder->addPcm(Bytes{1, 2, 3});
        expectError<FormatError>([&] { recorder->finish(); }, "Incomplete PCM sample");
        EXPECT_TRUE(recorder->closed());
        expectError<StateError>([&] { recorder->addPcm(Bytes{1, 2}); }, "Talkie PCM capture closed");
        expectError<StateError>([&] { recorder->finish(); }, "Talkie PCM capture closed");
    }
    // An empty callback is allowed; the maximum alone is at fault here.
    expectError<ArgumentError>([] { TalkieOpusRecording(0, {}, ULVOX_OPUS_LIBRARY); },
                               "Invalid argument (maximumSamples): 0");
}

struct OpusinfoReport {
    std::string text;
    // opusinfo's exit status: 0 without warnings.
    int status = -1;
};

OpusinfoReport opusinfo(const Bytes& archive) {
    const test::TemporaryFolder folder;
    const auto input = folder.file("clip.opus");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before opusinfo opens it.
    std::ofstream(input, std::ios::binary)
        .write(reinterpret_cast<const char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
    // popen captures standard output alone; the redirection brings warnings and errors on the
    // error stream into the report as well.
    const std::string command = "opusinfo " + test::shellQuoted(input) + " 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    if (pipe == nullptr) return {};
    OpusinfoReport report;
    std::array<char, 512> buffer{};
    while (const auto read = std::fread(buffer.data(), 1, buffer.size(), pipe)) report.text.append(buffer.data(), read);
    // pclose waits for the program to end and returns its wait status, which is 0 exactly when it
    // exited with 0.
    report.status = pclose(pipe);
    return report;
}

TEST(TalkieOpusRecordingTest, TheArchiveIsReadAlikeByOpusToolsAndByTheBinding) {
    // One second stays within a single page of 255 packets, while ten seconds, at least 500
    // packets, need more than one.
    for (const int samples : {16000, 160000}) {
        SCOPED_TRACE(samples);
        Recorded seen;
        auto recorder = recording(seen);
        const auto pcm = tone(samples);
        recorder->addPcm(littleEndian(pcm));
        const auto clip = recorder->finish();
        ASSERT_TRUE(clip);
        const auto [report, status] = opusinfo(clip->bytes);
        EXPECT_NE(report.find("Encoded with Ulvoxen"), std::string::npos) << report;
        EXPECT_NE(report.find("Pre-skip: " + std::to_string(clip->lookahead48k)), std::string::npos) << report;
        EXPECT_NE(report.find("Channels: 1"), std::string::npos) << report;
        EXPECT_NE(report.find("Original sample rate: 16000 Hz"), std::string::npos) << report;
        EXPECT_NE(report.find("Packet duration:   20.0ms (max),   20.0ms (avg),   20.0ms (min)"), std::string::npos)
            << report;
        const int seconds = samples / 16000;
        // The padded form matches opusinfo's text: 16000 samples give 0m:01.000s and 160000 give
        // 0m:10.000s. The whole second holds only if the delay and the padding are excluded from
        // the length.
        const auto length =
            "Playback length: 0m:" + std::string(seconds < 10 ? "0" : "") + std::to_string(seconds) + ".000s";
        EXPECT_NE(report.find(length), std::string::npos) << report;
        // Pages of 255 packets hold 5.1 s: the fixed page layout that lets a
        // receiver rebuild the sender's bytes. opusinfo calls that a high
        // muxing delay, and nothing else.
        const auto warning = report.find("WARNING");
        if (samples <= 16000) {
            EXPECT_EQ(warning, std::string::npos) << report;
            EXPECT_EQ(status, 0) << report << " (opus-tools: scripts/install-deps.sh)";
        } else {
            // Equal positions mean that the first warning in the report is the expected one; the
            // search after it then rules out a second.
            EXPECT_EQ(report.find("WARNING: stream 1 has high muxing delay"), warning) << report;
            EXPECT_EQ(report.find("WARNING", warning + 1), std::string::npos) << report;
        }
        EXPECT_EQ(report.find("ERROR"), std::string::npos) << report;

        const double loudness = test::rms(pcm);
        const auto byOpusdec = test::decodeWithOpusdec(clip->bytes);
        const auto byBinding = decodeTalkieOpusArchive(clip->bytes, 169024, ULVOX_OPUS_LIBRARY);
        // Both decoders must give the exact recorded count, so a mistake in trimming shows up even
        // where the loudness still fits its wide bounds.
        for (const auto* decoded : {&byOpusdec, &byBinding}) {
            EXPECT_EQ(decoded->size(), static_cast<std::size_t>(samples));
            EXPECT_GT(test::rms(*decoded), 0.3 * loudness);
            EXPECT_LT(test::rms(*decoded), 2.0 * loudness);
        }
    }
}

TEST(TalkieOpusRecordingTest, ArchiveDecodingFailsWithTheReaderOrTheCodec) {
    // The reader refuses the empty archive before a decoder is created, so the message is the
    // reader's.
    expectError<FormatError>([] { decodeTalkieOpusArchive(Bytes{}, 169024, ULVOX_OPUS_LIBRARY); },
                             "Unfinished talkie recording");
    // A 40 ms packet in an otherwise sound archive.
    const std::vector<Bytes> packets{Bytes{0x10, 0x55, 0x21, 0x7E}};
    // No delay and 300 samples fit a single 320-sample frame, so the reader accepts the archive
    // and the failure comes from decoding: the packet holds 640 samples.
    const auto archive = archiveTalkieOpus(packets, 0, 300);
    expectError<StateError>([&] { decodeTalkieOpusArchive(archive, 169024, ULVOX_OPUS_LIBRARY); }, "Opus decode: -2");
}

TEST(TalkieOpusRecordingTest, AReceptionOfShuffledRepeatedPacketsRebuildsTheSendersArchive) {
    Recorded seen;
    auto recorder = recording(seen);
    recorder->addPcm(littleEndian(tone(24000)));
    const auto clip = recorder->finish();
    ASSERT_TRUE(clip);
    // Taken over the sender's finished archive, so the receiver can check its own rebuilt bytes
    // against it.
    const auto digest = crypto::sha256(clip->bytes);
    const auto count = static_cast<std::int64_t>(clip->packets.size());

    std::vector<std::int64_t> order;
    for (std::int64_t i = 0; i < count; ++i) order.push_back(i);
    order.insert(order.end(), order.begin(), order.begin() + 20);
    // The fixed seed makes the generator yield the same numbers on each run.
    std::mt19937 shuffle(7);
    std::shuffle(order.begin(), order.end(), shuffle);

    TalkieOpusReception reception(1276, 529, 169024);
    // The end is announced before any packet is added, so the reception must accept count, delay,
    // digest and length in advance.
    ASSERT_TRUE(reception.markEnd(count, clip->lookahead48k, digest, clip->samples));
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i + 1 == order.size()) EXPECT_FALSE(reception.archive());
        const std::vector<Bytes> one{clip->packets[static_cast<std::size_t>(order[i])]};
        ASSERT_TRUE(reception.add(order[i], one));
    }
    // archiveTalkieOpus takes only the packets, the delay and the sample count. The receiver has
    // all three, so the bytes can match exactly.
    EXPECT_EQ(reception.archive(), clip->bytes);

    // One byte off in one packet: the rebuilt archive is not the sender's.
    TalkieOpusReception altered(1276, 529, 169024);
    ASSERT_TRUE(altered.markEnd(count, clip->lookahead48k, digest, clip->samples));
    auto packets = clip->packets;
    // Flips the lowest bit of the first byte in a copy of the packets; the clip itself stays as it
    // was.
    packets[3][0] ^= 0x01;
    ASSERT_TRUE(altered.add(0, packets));
    // Adding the altered packet succeeds. The difference shows when the archive is asked for,
    // since the digest covers the whole and not single packets.
    expectError<FormatError>([&] { altered.archive(); }, "Talkie archive differs from the original");
}

}  // namespace
}  // namespace ulvox
