// TalkieOpusEncoder and TalkieOpusDecoder: the one voice format of the
// talkie (16 kHz, mono, 20 ms frames of 320 samples, 6000 bit/s) over the
// codec library ulvox_opus. The application never links that library: it
// loads it by name at run time (the service graph's opusLibrary) and looks
// each function up once per process, at its first use. Samples and packets
// stay plain arrays on this side; every call copies them in and out.
//
// Errors: StateError when the library or one of its functions cannot be had
// ("Opus codec unavailable: ..."), when the codec refuses to create or code
// ("Opus encoder: ", "Opus decoder: ", "Opus encode: ", "Opus decode: " and
// libopus's result) or when the object is closed; ArgumentError for a frame
// that is not 320 samples or a packet outside 1..1276 bytes, before the codec
// sees it. A failed call leaves the object as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ulvox_protocol/bytes.h"

// libopus's handle types, declared as its header declares them.
struct OpusEncoder;
struct OpusDecoder;

namespace ulvox {

inline constexpr int kTalkieOpusSampleRate = 16000;
inline constexpr int kTalkieOpusBitrate = 6000;
inline constexpr int kTalkieOpusFrameSamples = 320;
// The encoder's output buffer: a 20 ms frame at 6000 bit/s fits with room.
inline constexpr int kTalkieOpusEncodedMaxBytes = 23;
// Where the application finds the codec library when nothing else is said.
inline constexpr const char* kDefaultOpusLibrary = "libulvox_opus.so";

class TalkieOpusEncoder {
public:
    // StateError "Opus encoder: " + libopus's code when the factory refuses.
    explicit TalkieOpusEncoder(const std::string& library = kDefaultOpusLibrary);
    ~TalkieOpusEncoder();
    TalkieOpusEncoder(const TalkieOpusEncoder&) = delete;
    TalkieOpusEncoder& operator=(const TalkieOpusEncoder&) = delete;

    // One frame of exactly 320 samples to a new packet of 1..23 bytes.
    Bytes encode(std::span<const std::int16_t> frame);
    // Frees the native encoder; later calls do nothing.
    void close();

    bool closed() const { return m_handle == nullptr; }
    // The codec delay in 48 kHz units: three times the lookahead at 16 kHz.
    int lookahead48k() const { return m_lookahead48k; }

private:
    using Encode = std::int32_t (*)(OpusEncoder*, const std::int16_t*, int, unsigned char*, std::int32_t);
    using Destroy = void (*)(OpusEncoder*);

    Encode m_encode = nullptr;
    Destroy m_destroy = nullptr;
    OpusEncoder* m_handle = nullptr;
    int m_lookahead48k = 0;
};

class TalkieOpusDecoder {
public:
    // StateError "Opus decoder: " + libopus's code when creation fails.
    explicit TalkieOpusDecoder(const std::string& library = kDefaultOpusLibrary);
    ~TalkieOpusDecoder();
    TalkieOpusDecoder(const TalkieOpusDecoder&) = delete;
    TalkieOpusDecoder& operator=(const TalkieOpusDecoder&) = delete;

    // One packet of 1..1276 bytes, or none for a lost frame (the codec
    // conceals it), to exactly 320 samples.
    std::vector<std::int16_t> decode(std::optional<ByteView> packet);
    void close();

    bool closed() const { return m_handle == nullptr; }

private:
    using Decode = int (*)(OpusDecoder*, const unsigned char*, std::int32_t, std::int16_t*, int, int);
    using Destroy = void (*)(OpusDecoder*);

    Decode m_decode = nullptr;
    Destroy m_destroy = nullptr;
    OpusDecoder* m_handle = nullptr;
};

}  // namespace ulvox
