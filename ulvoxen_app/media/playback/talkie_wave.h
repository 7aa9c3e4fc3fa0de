// A talkie clip as the platform player plays it: the Ogg Opus archive
// checked and decoded to its recorded 16 kHz mono samples with the codec
// library (loaded at run time, as the application loads it), and written as
// a WAVE file in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ulvox_protocol/bytes.h"

namespace ulvox {

inline constexpr int kTalkieWaveRate = 16000;
// The longest clip a talkie records: 10.5 seconds and a little.
inline constexpr std::int64_t kTalkieWaveMaxSamples = 169024;

// A 44-byte RIFF header and the samples as little-endian 16-bit PCM.
Bytes talkieWaveFile(std::span<const std::int16_t> samples, int sampleRate = kTalkieWaveRate);

// Archive bytes to a WAVE file; throws the archive reader's FormatError.
// The buffer is the caller's to wipe in place once it has served.
using TalkieWaveDecoder = std::function<std::shared_ptr<Bytes>(ByteView archive)>;

// Decodes with the Opus decoder of the codec library at `library` (a file
// name dlopen finds, or a path). StateError "Opus codec unavailable" when it
// cannot be loaded; FormatError "Undecodable talkie packet" for a packet
// libopus refuses.
TalkieWaveDecoder opusTalkieWaveDecoder(std::string library);

// The recorded samples of a checked archive: exactly its sample count, the
// codec delay skipped.
std::vector<std::int16_t> decodeTalkieOpusArchive(ByteView archive, std::int64_t maximumSamples,
                                                  const std::string& library);

}  // namespace ulvox
