// The recorded samples of a talkie Ogg Opus archive: the archive checked by
// its reader, every packet decoded through the codec binding, the codec delay
// dropped from the front and the padding after the last recorded sample from
// the end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ulvox_opus/binding/talkie_opus_codec.h"
#include "ulvox_protocol/bytes.h"

namespace ulvox {

// Exactly the archive's recorded sample count, 16 kHz mono. The reader's
// FormatErrors, the codec's StateErrors ("Opus decode: " + result), or
// FormatError "Truncated talkie PCM".
std::vector<std::int16_t> decodeTalkieOpusArchive(ByteView archive, std::int64_t maximumSamples,
                                                  const std::string& library = kDefaultOpusLibrary);

}  // namespace ulvox
