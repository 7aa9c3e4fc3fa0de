/*
 * Turns a source into an inspected image or voice note of bounded size, and builds file packets
 * and media file names. Both preparations run the same sequence of optimizing, measuring, reading,
 * inspecting and trying a packet, asking the purpose between steps, and only then construct the
 * object that carries clip and purpose onward. From there packet and requireBudget ask that same
 * purpose, so retiring a file stops both.
 */
#include "ulvoxen_app/bitchat/media/prepared_bitchat_media.h"

#include <utility>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox::bitchat {

namespace {

constexpr const char* kImageMime = "image/jpeg";
constexpr const char* kVoiceMime = "audio/mp4";

// Cuts the 32 hex digits of 16 random bytes into groups of 8, 4, 4, 4 and 12; an empty random
// falls back to the crypto source.
std::string mediaFileName(const BitchatRandomBytes& random, const char* prefix, const char* extension) {
    Bytes uuid = random ? random(16) : crypto::randomBytes(16);
    // The indexes and cuts below count on exactly 16 bytes, and a supplied source may return
    // another number.
    if (uuid.size() != 16) throw StateError("Random source gave no UUID");
    // Sets the version and variant bits of a version 4 UUID and keeps the other random bits: 0xAB
    // becomes 0x4B here, and 0xFF becomes 0xBF in the next line.
    uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);
    uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);
    const auto digits = hexEncode(uuid);
    return std::string(prefix) + "_" + digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) +
           "-" + digits.substr(16, 4) + "-" + digits.substr(20) + "." + extension;
}

}  // namespace

BitchatMediaOptimizer bitchatMediaOptimizer(MediaOptimizationService& service) {
    return [&service](std::shared_ptr<const AttachmentSource> source, AttachmentPurpose purpose) {
        PrepareAttachmentOptions options;
        options.imageHint = purpose == AttachmentPurpose::bitchatImage;
        options.purpose = purpose;
        return service.prepareAttachment(std::move(source), true, options);
    };
}

// --- Images ------------------------------------------------------------------

PreparedBitchatImage::PreparedBitchatImage(BitchatImageClip clip, std::string fileName,
                                           std::shared_ptr<SocialProfileAction> token)
    : PreparedBitchatFile(std::move(fileName)), m_clip(std::move(clip)), m_token(std::move(token)) {}

QCoro::Task<std::shared_ptr<PreparedBitchatImage>> PreparedBitchatImage::prepare(
    std::function<bool()> purpose, std::string fileName, BitchatMediaOptimizer optimizer,
    std::shared_ptr<const AttachmentSource> source) {
    auto token = std::make_shared<SocialProfileAction>(std::move(purpose));
    // Every wait is followed by this test before its result is looked at:
    // a lapsed purpose wins over what the wait produced.
    const auto check = [&token] {
        if (!token->current()) throw BitchatImagePreparationRetired();
    };
    check();
    auto preparing = optimizer(std::move(source), AttachmentPurpose::bitchatImage);
    std::shared_ptr<const AttachmentSource> prepared;
    std::exception_ptr failure;
    try {
        prepared = co_await std::move(preparing);
    } catch (...) {
        // Held until the purpose has been asked, so that a lapsed purpose is reported rather than
        // the optimizer's error.
        failure = std::current_exception();
    }
    check();
    if (failure) std::rethrow_exception(failure);
    if (!prepared) throw ImagePreparationException();
    // The length is asked first so that a file over the limit is refused without being read.
    auto measuring = prepared->length();
    const std::int64_t length = co_await std::move(measuring);
    check();
    if (length < 1 || length > kMaxImageBytes) throw ImagePreparationException();
    auto reading = prepared->readAsBytes();
    const Bytes bytes = co_await std::move(reading);
    check();
    if (static_cast<std::int64_t>(bytes.size()) != length) throw ImagePreparationException();
    auto clip = BitchatImageClip::inspect(bytes);
    // The type comes from the inspected clip, not from the file name, and a side of 448 pixels
    // passes while 449 does not.
    if (clip.mimeType() != kImageMime || clip.width() > kMaxImageSide || clip.height() > kMaxImageSide)
        throw ImagePreparationException();
    // Proves the packet can be built; it is built anew whenever asked for.
    (void)BitchatFilePacket::local(clip.bytes(), fileName, kImageMime);
    check();
    // The constructor is private, which rules out make_shared. The token moves into the image, so
    // the same purpose goes on deciding after the preparation.
    co_return std::shared_ptr<PreparedBitchatImage>(
        new PreparedBitchatImage(std::move(clip), std::move(fileName), std::move(token)));
}

void PreparedBitchatImage::check() {
    if (!current()) throw BitchatImagePreparationRetired();
}

BitchatFilePacket PreparedBitchatImage::packet() {
    check();
    return BitchatFilePacket::local(m_clip.bytes(), fileName(), kImageMime);
}

void PreparedBitchatImage::requireBudget(bool privateTransfer, std::int64_t frameBytes) {
    check();
    // The limit depends on the link and the file name; a clip of exactly maximumBytes passes.
    const auto budget =
        BitchatMediaBudget::forLink(fileName(), privateTransfer, frameBytes, kImageMime, BitchatMediaKind::image);
    if (static_cast<std::int64_t>(m_clip.bytes().size()) > budget.maximumBytes) throw BitchatImageTooLarge();
    check();
}

bool PreparedBitchatImage::retire() {
    m_token->retire();
    return true;
}

// Takes the clip and the name but not the token, so retiring this image leaves the data usable.
PreparedBitchatImageData PreparedBitchatImage::captureData() {
    check();
    return PreparedBitchatImageData{m_clip, fileName()};
}

// The clip was inspected when it was prepared and is not inspected again. Each borrowed image has
// its own token, so retiring one ends neither the others nor the data.
std::shared_ptr<PreparedBitchatImage> PreparedBitchatImageData::borrow(std::function<bool()> check) const {
    auto token = std::make_shared<SocialProfileAction>(std::move(check));
    if (!token->current()) throw BitchatImagePreparationRetired();
    return std::shared_ptr<PreparedBitchatImage>(new PreparedBitchatImage(clip, fileName, std::move(token)));
}

// --- Voice notes ---------------------------------------------------------------

bool VoicePreparationPurpose::current() {
    if (m_retired) return false;
    bool answer = false;
    try {
        // A missing callback counts as ended, unlike in the CapturePurpose of a recording, where
        // it counts as holding.
        answer = m_purpose && m_purpose();
    } catch (...) {
        // A purpose that cannot answer has ended.
        answer = false;
    }
    if (!answer) m_retired = true;
    // m_retired is read again because the callback itself may have called retire().
    return answer && !m_retired;
}

void VoicePreparationPurpose::check() {
    if (!current()) throw BitchatVoicePreparationRetired();
}

PreparedBitchatVoice::PreparedBitchatVoice(BitchatVoiceClip clip, std::string fileName,
                                           std::shared_ptr<VoicePreparationPurpose> purpose)
    : PreparedBitchatFile(std::move(fileName)), m_clip(std::move(clip)), m_purpose(std::move(purpose)) {}

// Follows the image preparation step by step, with the voice limit and without a separate test of
// the type: the inspection judges the format.
QCoro::Task<std::shared_ptr<PreparedBitchatVoice>> PreparedBitchatVoice::prepare(
    std::function<bool()> purpose, std::string fileName, BitchatMediaOptimizer optimizer,
    std::shared_ptr<const AttachmentSource> source) {
    auto held = std::make_shared<VoicePreparationPurpose>(std::move(purpose));
    held->check();
    auto preparing = optimizer(std::move(source), AttachmentPurpose::bitchatVoice);
    std::shared_ptr<const AttachmentSource> prepared;
    std::exception_ptr failure;
    try {
        prepared = co_await std::move(preparing);
    } catch (...) {
        failure = std::current_exception();
    }
    held->check();
    if (failure) std::rethrow_exception(failure);
    if (!prepared) throw AudioPreparationException();
    auto measuring = prepared->length();
    const std::int64_t length = co_await std::move(measuring);
    held->check();
    if (length < 1 || length > kMaxVoiceBytes) throw AudioPreparationException();
    auto reading = prepared->readAsBytes();
    const Bytes bytes = co_await std::move(reading);
    held->check();
    if (static_cast<std::int64_t>(bytes.size()) != length || length > kMaxVoiceBytes)
        throw AudioPreparationException();
    auto clip = BitchatVoiceClip::inspect(bytes);
    (void)BitchatFilePacket::local(clip.bytes(), fileName, kVoiceMime);
    held->check();
    co_return std::shared_ptr<PreparedBitchatVoice>(
        new PreparedBitchatVoice(std::move(clip), std::move(fileName), std::move(held)));
}

BitchatFilePacket PreparedBitchatVoice::packet() {
    m_purpose->check();
    return BitchatFilePacket::local(m_clip.bytes(), fileName(), kVoiceMime);
}

// The purpose is asked again at the end, so a normal return means that the note fits the link and
// its purpose still held.
void PreparedBitchatVoice::requireBudget(bool privateTransfer, std::int64_t frameBytes) {
    m_purpose->check();
    const auto budget = BitchatVoiceBudget::forLink(fileName(), privateTransfer, frameBytes);
    if (static_cast<std::int64_t>(m_clip.bytes().size()) > budget.maximumBytes()) throw BitchatVoiceTooLarge();
    m_purpose->check();
}

// Ends the purpose for this note alone; the caller's callback is no longer asked, and the bytes
// stay readable.
bool PreparedBitchatVoice::retire() {
    m_purpose->retire();
    return true;
}

std::string createBitchatImageFileName(const BitchatRandomBytes& random) { return mediaFileName(random, "img", "jpg"); }

std::string createBitchatVoiceFileName(const BitchatRandomBytes& random) {
    return mediaFileName(random, "voice", "m4a");
}

}  // namespace ulvox::bitchat
