// TalkieOpusRecording: raw microphone bytes (little-endian 16-bit mono at
// 16 kHz, in chunks of any length) to numbered 20 ms Opus packets as they are
// spoken, each handed on at once, and on finish the clip padded past the
// codec delay and written as the talkie's Ogg Opus archive.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ulvox_opus/binding/talkie_opus_codec.h"
#include "ulvox_protocol/bytes.h"

namespace ulvox {

// A finished voice recording.
struct TalkieOpusClip {
    // The Ogg Opus archive.
    Bytes bytes;
    // The encoder's lookahead at 48 kHz, the archive's pre-skip.
    int lookahead48k = 0;
    std::vector<Bytes> packets;
    // Recorded samples at 16 kHz.
    std::int64_t samples = 0;
};

class TalkieOpusRecording {
public:
    // Called with the packet's index (from 0) and its bytes, inside addPcm or
    // finish.
    using PacketCallback = std::function<void(std::int64_t index, const Bytes& packet)>;

    // ArgumentError for a maximum below 1; the encoder's StateError.
    TalkieOpusRecording(std::int64_t maximumSamples, PacketCallback onPacket,
                        const std::string& library = kDefaultOpusLibrary);
    ~TalkieOpusRecording();
    TalkieOpusRecording(const TalkieOpusRecording&) = delete;
    TalkieOpusRecording& operator=(const TalkieOpusRecording&) = delete;

    // StateError "Talkie PCM capture closed" once finished or closed; chunks
    // past the maximum are ignored; an odd byte waits for the next chunk.
    void addPcm(ByteView chunk);
    // The clip, or nothing when no sample was taken; FormatError "Incomplete
    // PCM sample" for an odd byte left over. Closes the recording on every
    // path.
    std::optional<TalkieOpusClip> finish();
    void close();

    int lookahead48k() const { return m_encoder.lookahead48k(); }
    std::int64_t samples() const { return m_samples; }
    bool closed() const { return m_closed; }

private:
    void take(std::int16_t sample);
    void encodeFrame();

    std::int64_t m_maximumSamples;
    PacketCallback m_onPacket;
    TalkieOpusEncoder m_encoder;
    std::array<std::int16_t, kTalkieOpusFrameSamples> m_frame{};
    int m_fill = 0;
    std::int64_t m_samples = 0;
    std::optional<std::uint8_t> m_pendingByte;
    std::vector<Bytes> m_packets;
    bool m_closed = false;
};

}  // namespace ulvox
