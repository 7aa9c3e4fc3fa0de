// Feeds arbitrary stored media rows to the verification the Bitchat history
// runs before it hands an image or voice note out. Only the history's
// conflict or the inspections' own errors may come out, and a row that
// verifies hands out exactly its stored bytes, name and digest.
//
// Input: one flag byte (bit 0: voice, else image; bit 1: a digest of other
// bytes; bit 2: a stored length one too long), the three audio figures as
// 8-byte big-endian numbers, then the stored bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvoxen_app/bitchat/history/bitchat_stored_media.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ulvox;
    fuzz::FuzzInput input(data, size);
    const auto flags = input.byte();
    bitchat::BitchatStoredMediaColumns columns;
    columns.sampleRate = static_cast<std::int64_t>(input.number());
    columns.samples = static_cast<std::int64_t>(input.number());
    columns.durationUs = static_cast<std::int64_t>(input.number());
    const Bytes content(input.rest().begin(), input.rest().end());
    columns.content = content;
    columns.fileName = std::string("stored");
    columns.byteLength = static_cast<std::int64_t>(content.size()) + ((flags & 4) != 0 ? 1 : 0);
    const auto digest = hexEncode(crypto::sha256(content));
    columns.digest = (flags & 2) != 0 ? std::string(64, '0') : digest;
    try {
        fuzz::refuseOnlyWithOwnErrors([&] {
            if ((flags & 1) != 0) {
                const auto voice = bitchat::verifyStoredVoice(columns);
                fuzz::require(Bytes(voice.clip.bytes().begin(), voice.clip.bytes().end()) == content);
                fuzz::require(voice.digest == digest && voice.fileName == "stored");
            } else {
                const auto image = bitchat::verifyStoredImage(columns);
                fuzz::require(Bytes(image.clip.bytes().begin(), image.clip.bytes().end()) == content);
                fuzz::require(image.digest == digest && image.clip.width() <= 448 && image.clip.height() <= 448);
            }
            fuzz::require((flags & 6) == 0);
        });
    } catch (const BitchatHistoryConflict&) {
    }
    return 0;
}
