// What may be sent over Bitchat as media, decided before anything is
// written: image clips (JPEG, PNG, GIF, BMP, WebP of at most 1 MiB with a
// readable size header), AAC voice clips (the AAC container inspection
// under the voice-note budget), and the largest file one transfer carries
// over a link of a given write size.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/bytes.h"

namespace ulvox::bitchat {

class BitchatFilePacket;

class BitchatImageClip {
public:
    // FormatError "Bitchat image size exceeds budget" outside 1 to 1048576
    // bytes, "Unsupported Bitchat image format" for other leading bytes, and
    // the size reader's errors.
    static BitchatImageClip inspect(ByteView bytes);
    // Also "Inconsistent Bitchat image size" when the declared size is not
    // the content's and "Bitchat image MIME and content differ".
    static BitchatImageClip inspectFile(const BitchatFilePacket& packet);

    ByteView bytes() const { return m_bytes; }
    const std::string& mimeType() const { return m_mimeType; }
    std::int64_t width() const { return m_width; }
    std::int64_t height() const { return m_height; }

private:
    BitchatImageClip() = default;

    Bytes m_bytes;
    std::string m_mimeType;
    std::int64_t m_width = 0;
    std::int64_t m_height = 0;
};

class BitchatVoiceClip {
public:
    // The inspection's errors, unchanged.
    static BitchatVoiceClip inspect(ByteView bytes);
    // Also "Unsupported Bitchat voice file" for a declared size that is not
    // the content's or a MIME type other than audio/mp4, audio/m4a or
    // audio/aac (in any case).
    static BitchatVoiceClip inspectFile(const BitchatFilePacket& packet);
    // Two minutes of audio at that rate plus 3136 samples.
    static std::int64_t maximumRawSamples(std::int64_t sampleRate) { return 120 * sampleRate + 3136; }

    std::int64_t sampleRate() const { return m_sampleRate; }
    std::int64_t samples() const { return m_samples; }
    std::chrono::microseconds duration() const { return m_duration; }
    ByteView bytes() const { return m_bytes; }

private:
    BitchatVoiceClip() = default;

    std::int64_t m_sampleRate = 0;
    std::int64_t m_samples = 0;
    std::chrono::microseconds m_duration{0};
    Bytes m_bytes;
};

enum class BitchatMediaKind { image, voice };

struct BitchatMediaBudget {
    std::int64_t packetLength = 0;
    std::int64_t maximumBytes = 0;

    // hasRecipient is true for private transfers. The file name and MIME
    // type enter through the file packet's overhead; their errors are the
    // file packet's.
    static BitchatMediaBudget forLink(std::optional<std::string_view> fileName, bool hasRecipient,
                                      std::int64_t packetLength, std::string_view mimeType, BitchatMediaKind kind);
};

struct BitchatVoiceBudget {
    BitchatMediaBudget media;

    std::int64_t maximumBytes() const { return media.maximumBytes; }
    static BitchatVoiceBudget forLink(std::optional<std::string_view> fileName, bool hasRecipient,
                                      std::int64_t packetLength);
};

}  // namespace ulvox::bitchat
