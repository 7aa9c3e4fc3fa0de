// The verification of an image or voice note read back from the Bitchat
// history: the stored columns must agree with the bytes (length, SHA-256
// digest, name) and the bytes must inspect as the kind they claim (a JPEG
// of at most 448 x 448 pixels with no audio figures, or AAC in MP4 whose
// figures are the stored ones). Pure functions over the columns, with no
// Qt and no database, so that they can be fuzzed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ulvox_protocol/bitchat/bitchat_media.h"
#include "ulvox_protocol/bytes.h"

namespace ulvox::bitchat {

struct BitchatStoredImage {
    std::string fileName;
    std::string digest;
    BitchatImageClip clip;
};

struct BitchatStoredVoice {
    std::string fileName;
    std::string digest;
    BitchatVoiceClip clip;
};

// The columns of one media row as SQLite gave them: none where the stored
// value is not of the column's type.
struct BitchatStoredMediaColumns {
    std::optional<std::string> fileName;
    std::optional<std::int64_t> byteLength;
    std::optional<std::string> digest;
    std::optional<std::int64_t> sampleRate;
    std::optional<std::int64_t> samples;
    std::optional<std::int64_t> durationUs;
    std::optional<Bytes> content;
};

inline constexpr std::int64_t kBitchatStoredMediaBytes = 1'048'576;

// BitchatHistoryConflict for columns that do not agree with the bytes or
// the kind; the inspection's own format error for bytes that are no file.
BitchatStoredImage verifyStoredImage(BitchatStoredMediaColumns columns);
BitchatStoredVoice verifyStoredVoice(BitchatStoredMediaColumns columns);

}  // namespace ulvox::bitchat
