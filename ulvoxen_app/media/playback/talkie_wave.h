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

// Decodes through the codec binding with the codec library at `library` (a
// file name dlopen finds, or a path): its StateErrors ("Opus codec
// unavailable: ...", "Opus decode: " and libopus's result) and the archive
// reader's FormatErrors.
TalkieWaveDecoder opusTalkieWaveDecoder(std::string library);

}  // namespace ulvox
