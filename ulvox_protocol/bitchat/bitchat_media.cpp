/*
 * Checks image and voice bytes before they become clips, and works out how large a file a link can
 * carry. Each inspectFile first compares what the file packet declares with its content, then
 * relies on inspect, which judges the bytes alone. A clip has a private constructor and holds its
 * own copy of the bytes, so one obtained from these functions has passed inspection. The budgets
 * are computed separately, and inspect doesn't consult them.
 */
#include "ulvox_protocol/bitchat/bitchat_media.h"

#include <algorithm>
#include <cstring>

#include "ulvox_protocol/bitchat/bitchat_fragments.h"
#include "ulvox_protocol/bitchat/bitchat_records.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/media/aac_container_inspection.h"
#include "ulvox_protocol/social/encoded_image_size.h"

namespace ulvox::bitchat {
namespace {

constexpr std::int64_t kLargestTransfer = 1179760;
// Caps the budget at 512 KiB, half of the 1 MiB that image inspection accepts.
constexpr std::int64_t kLargestMediaFile = 524288;
constexpr std::int64_t kFrameOverhead = 23;
constexpr std::int64_t kPrivateOverhead = 29;
constexpr std::int64_t kPublicOverhead = 64;

bool leading(ByteView bytes, std::size_t at, const char* text) {
    const std::size_t length = std::strlen(text);
    // The length test must come first, since memcmp would otherwise read past the end of a short
    // input.
    return bytes.size() >= at + length && std::memcmp(bytes.data() + at, text, length) == 0;
}

std::optional<std::string> imageMimeType(ByteView b) {
    if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return "image/jpeg";
    static constexpr std::uint8_t kPng[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    if (b.size() >= sizeof kPng && std::memcmp(b.data(), kPng, sizeof kPng) == 0) return "image/png";
    if (leading(b, 0, "GIF87a") || leading(b, 0, "GIF89a")) return "image/gif";
    if (leading(b, 0, "BM")) return "image/bmp";
    // RIFF also wraps other formats, such as WAV, so the tag at offset 8 decides; the four size
    // bytes between are not looked at.
    if (b.size() >= 12 && leading(b, 0, "RIFF") && leading(b, 8, "WEBP")) return "image/webp";
    return std::nullopt;
}

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Only A to Z change, whatever the locale: "Image/PNG" becomes "image/png", and bytes
        // above 127 stay as they are.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool declaresItsContent(const BitchatFilePacket& packet) {
    return packet.size() == static_cast<std::int64_t>(packet.content().size());
}

}  // namespace

BitchatImageClip BitchatImageClip::inspect(ByteView bytes) {
    if (bytes.empty() || bytes.size() > kBitchatMaxFileContent) throw FormatError("Bitchat image size exceeds budget");
    // The format is settled before the size reader runs, so unknown leading bytes get the format
    // error and not one from the reader.
    std::optional<std::string> mime = imageMimeType(bytes);
    if (!mime) throw FormatError("Unsupported Bitchat image format");
    const EncodedImageSize size = encodedImageSize(bytes);
    BitchatImageClip clip;
    clip.m_bytes.assign(bytes.begin(), bytes.end());
    clip.m_mimeType = std::move(*mime);
    clip.m_width = size.width;
    clip.m_height = size.height;
    return clip;
}

BitchatImageClip BitchatImageClip::inspectFile(const BitchatFilePacket& packet) {
    if (!declaresItsContent(packet)) throw FormatError("Inconsistent Bitchat image size");
    BitchatImageClip clip = inspect(packet.content());
    // The type found in the bytes is the reference. A packet without a MIME type fails, and so
    // does "image/jpg", because JPEG content yields "image/jpeg".
    if (!packet.mimeType() || lowerAscii(*packet.mimeType()) != clip.m_mimeType) {
        throw FormatError("Bitchat image MIME and content differ");
    }
    return clip;
}

BitchatVoiceClip BitchatVoiceClip::inspect(ByteView bytes) {
    const AacContainerInspection inspection =
        AacContainerInspection::inspect(bytes, AacInspectionLimits::bitchatVoiceNote());
    BitchatVoiceClip clip;
    clip.m_sampleRate = inspection.sampleRate();
    clip.m_samples = inspection.frameCount();
    clip.m_duration = inspection.duration();
    // The clip keeps the content the inspection returns, copied because the inspection object ends
    // with this function.
    clip.m_bytes.assign(inspection.content().begin(), inspection.content().end());
    return clip;
}

BitchatVoiceClip BitchatVoiceClip::inspectFile(const BitchatFilePacket& packet) {
    // A missing MIME type becomes an empty string, which matches none of the three accepted names
    // and is refused below.
    const std::string mime = packet.mimeType() ? lowerAscii(*packet.mimeType()) : std::string();
    if (!declaresItsContent(packet) || (mime != "audio/mp4" && mime != "audio/m4a" && mime != "audio/aac")) {
        throw FormatError("Unsupported Bitchat voice file");
    }
    return inspect(packet.content());
}

BitchatMediaBudget BitchatMediaBudget::forLink(std::optional<std::string_view> fileName, bool hasRecipient,
                                               std::int64_t packetLength, std::string_view mimeType,
                                               BitchatMediaKind) {
    const std::uint8_t one = 0;
    // Encoding a one-byte file measures what this file name and MIME type add; the measured size
    // includes that one byte.
    const auto packetOverhead =
        static_cast<std::int64_t>(BitchatFilePacket::local(ByteView(&one, 1), fileName, mimeType).encode().size());
    std::int64_t available = std::min<std::int64_t>(
        static_cast<std::int64_t>(BitchatFragments::maximumOriginalBytes(hasRecipient, packetLength)),
        kLargestTransfer);
    // The sum is signed so that it can drop below zero on a small link. With a measured size of
    // 60, a public transfer of capacity 100 gives 100 - 60 - 23 - 64 = -47, which the clamp turns
    // into 0. A private one at the full 1179760 leaves 1179648, which the clamp cuts to 524288.
    available -= packetOverhead + kFrameOverhead + (hasRecipient ? kPrivateOverhead : kPublicOverhead);
    return BitchatMediaBudget{packetLength, std::clamp<std::int64_t>(available, 0, kLargestMediaFile)};
}

BitchatVoiceBudget BitchatVoiceBudget::forLink(std::optional<std::string_view> fileName, bool hasRecipient,
                                               std::int64_t packetLength) {
    return BitchatVoiceBudget{
        BitchatMediaBudget::forLink(fileName, hasRecipient, packetLength, "audio/mp4", BitchatMediaKind::voice)};
}

}  // namespace ulvox::bitchat
