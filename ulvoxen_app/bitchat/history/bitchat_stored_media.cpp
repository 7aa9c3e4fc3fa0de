/*
 * Turns the raw columns of one media row back into a typed image or voice note, or throws. Both
 * entry points run the shared byte checks first, then inspect the content as their kind, compare
 * the stored figures with it, and move name, digest and clip into the result last. The order
 * matters: the later steps dereference optionals that only the first step has shown to be filled.
 */
#include "ulvoxen_app/bitchat/history/bitchat_stored_media.h"

#include <utility>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox::bitchat {

namespace {

// The checks both kinds share: the bytes are as long as stored, within the
// bound, and hash to the stored digest.
void verifyBytes(const BitchatStoredMediaColumns& columns) {
    if (!columns.content || !columns.byteLength || !columns.fileName || !columns.digest) throw BitchatHistoryConflict();
    const auto length = static_cast<std::int64_t>(columns.content->size());
    // A row of 0 bytes or of 1,048,577 bytes fails here even when its stored length agrees.
    if (length != *columns.byteLength || length < 1 || length > kBitchatStoredMediaBytes) throw BitchatHistoryConflict();
    if (hexEncode(crypto::sha256(*columns.content)) != *columns.digest) throw BitchatHistoryConflict();
}

}  // namespace

BitchatStoredImage verifyStoredImage(BitchatStoredMediaColumns columns) {
    verifyBytes(columns);
    auto clip = BitchatImageClip::inspect(*columns.content);
    // A missing audio figure fails too, since an empty optional is unequal to 0.
    if (clip.mimeType() != "image/jpeg" || clip.width() > 448 || clip.height() > 448 || columns.sampleRate != 0 ||
        columns.samples != 0 || columns.durationUs != 0)
        throw BitchatHistoryConflict();
    return BitchatStoredImage{std::move(*columns.fileName), std::move(*columns.digest), std::move(clip)};
}

BitchatStoredVoice verifyStoredVoice(BitchatStoredMediaColumns columns) {
    verifyBytes(columns);
    auto clip = BitchatVoiceClip::inspect(*columns.content);
    if (columns.sampleRate != clip.sampleRate() || columns.samples != clip.samples() ||
        columns.durationUs != clip.duration().count())
        throw BitchatHistoryConflict();
    return BitchatStoredVoice{std::move(*columns.fileName), std::move(*columns.digest), std::move(clip)};
}

}  // namespace ulvox::bitchat
