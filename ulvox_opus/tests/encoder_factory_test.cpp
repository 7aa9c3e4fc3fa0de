// Tests of the codec library as the application uses it: loaded with dlopen, every function
// resolved with dlsym under its plain name. Covers the exported symbol set, the encoder
// factory against a reference encoder made through the exported Opus API, the factory's
// failures, and an encode/decode round trip through the exported functions.
#include "ulvox_opus/codec/encoder_factory.h"

#include <dlfcn.h>
#include <opus.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr opus_int32 kSampleRate = 16000;
constexpr opus_int32 kBitrate = 6000;
constexpr int kFrameSamples = kSampleRate / 50;  // 20 ms
constexpr int kMaxPacketBytes = 1275;
// Written into the error cell before a call, to see that the call replaced it.
constexpr opus_int32 kUnwrittenError = 12345;

// The library's functions, resolved once for the whole suite.
struct OpusApi {
    UlvoxOpusEncoderCreate factory = nullptr;
    decltype(&opus_encoder_create) encoderCreate = nullptr;
    decltype(&opus_encode) encode = nullptr;
    decltype(&opus_encode_float) encodeFloat = nullptr;
    decltype(&opus_encoder_destroy) encoderDestroy = nullptr;
    decltype(&opus_encoder_ctl) encoderCtl = nullptr;
    decltype(&opus_decoder_create) decoderCreate = nullptr;
    decltype(&opus_decode) decode = nullptr;
    decltype(&opus_decode_float) decodeFloat = nullptr;
    decltype(&opus_decoder_destroy) decoderDestroy = nullptr;
    decltype(&opus_decoder_ctl) decoderCtl = nullptr;
    decltype(&opus_packet_get_nb_samples) packetGetNbSamples = nullptr;
    decltype(&opus_strerror) strerror = nullptr;
    decltype(&opus_get_version_string) getVersionString = nullptr;
};

class OpusLibraryTest : public ::testing::Test {
protected:
    // Loads the library and resolves every function once. A library that does not load or
    // lacks a function is noted rather than asserted here: a failure in SetUpTestSuite makes
    // GoogleTest skip the suite's tests, and ctest counts a skipped test as skipped, never as
    // failed, whatever the exit code.
    static void SetUpTestSuite() {
        s_handle = dlopen(ULVOX_OPUS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (s_handle == nullptr) {
            s_loadFailure = dlerror();
            return;
        }
        s_api.factory = resolve<UlvoxOpusEncoderCreate>(ulvox::kOpusEncoderCreateSymbol);
        s_api.encoderCreate = resolve<decltype(s_api.encoderCreate)>("opus_encoder_create");
        s_api.encode = resolve<decltype(s_api.encode)>("opus_encode");
        s_api.encodeFloat = resolve<decltype(s_api.encodeFloat)>("opus_encode_float");
        s_api.encoderDestroy = resolve<decltype(s_api.encoderDestroy)>("opus_encoder_destroy");
        s_api.encoderCtl = resolve<decltype(s_api.encoderCtl)>("opus_encoder_ctl");
        s_api.decoderCreate = resolve<decltype(s_api.decoderCreate)>("opus_decoder_create");
        s_api.decode = resolve<decltype(s_api.decode)>("opus_decode");
        s_api.decodeFloat = resolve<decltype(s_api.decodeFloat)>("opus_decode_float");
        s_api.decoderDestroy = resolve<decltype(s_api.decoderDestroy)>("opus_decoder_destroy");
        s_api.decoderCtl = resolve<decltype(s_api.decoderCtl)>("opus_decoder_ctl");
        s_api.packetGetNbSamples = resolve<decltype(s_api.packetGetNbSamples)>("opus_packet_get_nb_samples");
        s_api.strerror = resolve<decltype(s_api.strerror)>("opus_strerror");
        s_api.getVersionString = resolve<decltype(s_api.getVersionString)>("opus_get_version_string");
    }

    static void TearDownTestSuite() {
        if (s_handle != nullptr) dlclose(s_handle);
        s_handle = nullptr;
        s_api = {};
        s_loadFailure.clear();
    }

    // Every test fails, never skips, while the library is unusable.
    void SetUp() override { ASSERT_EQ(s_loadFailure, "") << "codec library " << ULVOX_OPUS_LIBRARY; }

    template <typename Function>
    static Function resolve(const char* name) {
        void* symbol = dlsym(s_handle, name);
        if (symbol == nullptr) s_loadFailure += std::string(s_loadFailure.empty() ? "missing: " : ", ") + name;
        return reinterpret_cast<Function>(symbol);
    }

    struct EncoderDeleter {
        void operator()(OpusEncoder* encoder) const { s_api.encoderDestroy(encoder); }
    };
    struct DecoderDeleter {
        void operator()(OpusDecoder* decoder) const { s_api.decoderDestroy(decoder); }
    };
    using Encoder = std::unique_ptr<OpusEncoder, EncoderDeleter>;
    using Decoder = std::unique_ptr<OpusDecoder, DecoderDeleter>;

    // What the application would otherwise build by hand: a 16 kHz mono VoIP encoder.
    static Encoder referenceEncoder() {
        int error = OPUS_INTERNAL_ERROR;
        Encoder encoder(s_api.encoderCreate(kSampleRate, 1, OPUS_APPLICATION_VOIP, &error));
        EXPECT_EQ(error, OPUS_OK);
        return encoder;
    }

    static opus_int32 readEncoder(OpusEncoder* encoder, int request) {
        opus_int32 value = -1;
        EXPECT_EQ(s_api.encoderCtl(encoder, request, &value), OPUS_OK) << "request " << request;
        return value;
    }

    static inline void* s_handle = nullptr;
    static inline OpusApi s_api;
    // Empty while the library is loaded with every function; else what went wrong.
    static inline std::string s_loadFailure;
};

TEST_F(OpusLibraryTest, ExportsTheOpusApiAndTheFactoryOnly) {
    // Every function the application resolves is found (SetUp checked each one);
    // libopus internals, including internal functions that share the opus_ prefix, are not.
    for (const char* internal : {"opus_encode_native", "opus_decode_native", "opus_fft_c", "opus_select_arch",
                                 "silk_Encode", "celt_encode_with_ec"}) {
        EXPECT_EQ(dlsym(s_handle, internal), nullptr) << internal;
    }
    EXPECT_EQ(std::string(s_api.getVersionString()).rfind("libopus ", 0), 0U) << s_api.getVersionString();
    EXPECT_STREQ(s_api.strerror(OPUS_BAD_ARG), "invalid argument");
}

TEST_F(OpusLibraryTest, FactoryMakesA16kHzVoipEncoderWithItsLookahead) {
    opus_int32 lookahead = -1;
    opus_int32 error = kUnwrittenError;
    const Encoder encoder(s_api.factory(kSampleRate, kBitrate, &lookahead, &error));
    ASSERT_NE(encoder, nullptr);
    EXPECT_EQ(error, OPUS_OK);

    const Encoder reference = referenceEncoder();
    ASSERT_NE(reference, nullptr);
    EXPECT_GT(lookahead, 0);
    EXPECT_EQ(lookahead, readEncoder(reference.get(), OPUS_GET_LOOKAHEAD_REQUEST));
}

TEST_F(OpusLibraryTest, FactorySetsBitrateAndConstrainedVbrAndLeavesTheRestAtVoipDefaults) {
    opus_int32 lookahead = -1;
    opus_int32 error = kUnwrittenError;
    const Encoder encoder(s_api.factory(kSampleRate, kBitrate, &lookahead, &error));
    ASSERT_NE(encoder, nullptr);
    const Encoder reference = referenceEncoder();
    ASSERT_NE(reference, nullptr);

    struct Setting {
        const char* name;
        int request;
        opus_int32 expected;
    };
    for (const Setting& setting : std::array<Setting, 5>{{
             {"bitrate", OPUS_GET_BITRATE_REQUEST, kBitrate},
             {"vbr", OPUS_GET_VBR_REQUEST, 1},
             {"vbr constraint", OPUS_GET_VBR_CONSTRAINT_REQUEST, 1},
             {"application", OPUS_GET_APPLICATION_REQUEST, OPUS_APPLICATION_VOIP},
             {"sample rate", OPUS_GET_SAMPLE_RATE_REQUEST, kSampleRate},
         }}) {
        EXPECT_EQ(readEncoder(encoder.get(), setting.request), setting.expected) << setting.name;
    }

    struct Default {
        const char* name;
        int request;
    };
    for (const Default& unchanged : std::array<Default, 7>{{
             {"complexity", OPUS_GET_COMPLEXITY_REQUEST},
             {"signal", OPUS_GET_SIGNAL_REQUEST},
             {"max bandwidth", OPUS_GET_MAX_BANDWIDTH_REQUEST},
             {"packet loss", OPUS_GET_PACKET_LOSS_PERC_REQUEST},
             {"inband fec", OPUS_GET_INBAND_FEC_REQUEST},
             {"dtx", OPUS_GET_DTX_REQUEST},
             {"force channels", OPUS_GET_FORCE_CHANNELS_REQUEST},
         }}) {
        EXPECT_EQ(readEncoder(encoder.get(), unchanged.request), readEncoder(reference.get(), unchanged.request))
            << unchanged.name;
    }
}

TEST_F(OpusLibraryTest, FactoryFailuresAnswerNullWithTheFailingStepsCode) {
    struct Case {
        const char* name;
        opus_int32 sampleRate;
        opus_int32 bitrate;
        bool withLookahead;
        opus_int32 expectedError;
    };
    for (const Case& c : std::array<Case, 5>{{
             {"44.1 kHz is no Opus rate (creation)", 44100, kBitrate, true, OPUS_BAD_ARG},
             {"zero sample rate (creation)", 0, kBitrate, true, OPUS_BAD_ARG},
             {"zero bitrate (bitrate request)", kSampleRate, 0, true, OPUS_BAD_ARG},
             {"negative bitrate (bitrate request)", kSampleRate, -6000, true, OPUS_BAD_ARG},
             {"null lookahead (lookahead request)", kSampleRate, kBitrate, false, OPUS_BAD_ARG},
         }}) {
        opus_int32 lookahead = -1;
        opus_int32 error = kUnwrittenError;
        OpusEncoder* encoder = s_api.factory(c.sampleRate, c.bitrate, c.withLookahead ? &lookahead : nullptr, &error);
        EXPECT_EQ(encoder, nullptr) << c.name;
        EXPECT_EQ(error, c.expectedError) << c.name;
        EXPECT_EQ(lookahead, -1) << c.name;
        if (encoder != nullptr) s_api.encoderDestroy(encoder);
    }
}

TEST_F(OpusLibraryTest, FactoryToleratesANullErrorPointer) {
    opus_int32 lookahead = -1;
    const Encoder encoder(s_api.factory(kSampleRate, kBitrate, &lookahead, nullptr));
    EXPECT_NE(encoder, nullptr);
    EXPECT_EQ(s_api.factory(44100, kBitrate, &lookahead, nullptr), nullptr);
    EXPECT_EQ(s_api.factory(kSampleRate, kBitrate, nullptr, nullptr), nullptr);
}

// A 440 Hz tone, continuous across frames, at 0.3 of full scale.
double toneSample(int index) { return 0.3 * std::sin(2.0 * std::numbers::pi * 440.0 * index / kSampleRate); }

// The two sample formats the application uses, with their exported encode and decode calls.
struct Int16Format {
    using Sample = opus_int16;
    static constexpr double kFullScale = 32768.0;
    static Sample fromTone(double value) { return static_cast<Sample>(std::lround(32767.0 * value)); }
    static opus_int32 encode(const OpusApi& api, OpusEncoder* encoder, const Sample* pcm, unsigned char* packet) {
        return api.encode(encoder, pcm, kFrameSamples, packet, kMaxPacketBytes);
    }
    static int decode(const OpusApi& api, OpusDecoder* decoder, const unsigned char* packet, opus_int32 length,
                      Sample* pcm) {
        return api.decode(decoder, packet, length, pcm, kFrameSamples, 0);
    }
};

struct FloatFormat {
    using Sample = float;
    static constexpr double kFullScale = 1.0;
    static Sample fromTone(double value) { return static_cast<Sample>(value); }
    static opus_int32 encode(const OpusApi& api, OpusEncoder* encoder, const Sample* pcm, unsigned char* packet) {
        return api.encodeFloat(encoder, pcm, kFrameSamples, packet, kMaxPacketBytes);
    }
    static int decode(const OpusApi& api, OpusDecoder* decoder, const unsigned char* packet, opus_int32 length,
                      Sample* pcm) {
        return api.decodeFloat(decoder, packet, length, pcm, kFrameSamples, 0);
    }
};

class OpusRoundTripTest : public OpusLibraryTest {
protected:
    void SetUp() override {
        OpusLibraryTest::SetUp();
        if (HasFatalFailure()) return;
        opus_int32 lookahead = -1;
        opus_int32 error = kUnwrittenError;
        m_encoder.reset(s_api.factory(kSampleRate, kBitrate, &lookahead, &error));
        ASSERT_NE(m_encoder, nullptr) << s_api.strerror(error);
        int decoderError = OPUS_INTERNAL_ERROR;
        m_decoder.reset(s_api.decoderCreate(kSampleRate, 1, &decoderError));
        ASSERT_NE(m_decoder, nullptr) << s_api.strerror(decoderError);
    }

    // Encodes and decodes a run of 20 ms frames of the tone and checks each packet, the
    // decoded frame length and, once the codec has settled, the level of what comes back.
    template <typename Format>
    void roundTrip() {
        constexpr int kFrames = 10;
        std::vector<typename Format::Sample> input(kFrameSamples);
        std::vector<typename Format::Sample> output(kFrameSamples);
        std::vector<unsigned char> packet(kMaxPacketBytes);
        for (int frame = 0; frame < kFrames; ++frame) {
            for (int i = 0; i < kFrameSamples; ++i) {
                input[static_cast<std::size_t>(i)] = Format::fromTone(toneSample(frame * kFrameSamples + i));
            }
            const opus_int32 length = Format::encode(s_api, m_encoder.get(), input.data(), packet.data());
            ASSERT_GT(length, 0) << s_api.strerror(length);
            // 6 kbit/s over 20 ms is 15 bytes; constrained VBR stays near that, well below
            // what the encoder's default bitrate would spend.
            EXPECT_LE(length, 40);
            EXPECT_EQ(s_api.packetGetNbSamples(packet.data(), length, kSampleRate), kFrameSamples);
            ASSERT_EQ(Format::decode(s_api, m_decoder.get(), packet.data(), length, output.data()), kFrameSamples);
        }
        opus_int32 lastDuration = -1;
        EXPECT_EQ(s_api.decoderCtl(m_decoder.get(), OPUS_GET_LAST_PACKET_DURATION_REQUEST, &lastDuration), OPUS_OK);
        EXPECT_EQ(lastDuration, kFrameSamples);

        double sum = 0.0;
        for (const auto sample : output) {
            const double value = static_cast<double>(sample) / Format::kFullScale;
            sum += value * value;
        }
        // The tone's level is 0.3 / sqrt(2), about 0.21, and a settled 6 kbit/s stream keeps it
        // within a broad margin, where a broken codec path answers silence or noise.
        const double level = std::sqrt(sum / kFrameSamples);
        EXPECT_GT(level, 0.15);
        EXPECT_LT(level, 0.27);
    }

    Encoder m_encoder;
    Decoder m_decoder;
};

TEST_F(OpusRoundTripTest, Int16FramesSurviveEncodeAndDecode) { roundTrip<Int16Format>(); }

TEST_F(OpusRoundTripTest, FloatFramesSurviveEncodeAndDecode) { roundTrip<FloatFormat>(); }

}  // namespace
