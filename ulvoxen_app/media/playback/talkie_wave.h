// Stored talkie clips prepared for an ordinary player: an Ogg Opus archive
// checked and decoded to its recorded 16 kHz mono samples with the codec
// library (loaded at run time, as the application loads it) and written as
// a WAVE file in memory, and a received AAC push-to-talk clip read back from
// the attachment store, proved to be the file that was received and
// inspected.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <optional>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/media/aac_container_inspection.h"

namespace ulvox {

inline constexpr int kTalkieWaveRate = 16000;
// The longest clip a talkie records: 10.5 seconds and a little, the same
// ceiling under which received clips are accepted and stored, so that every
// stored clip also plays.
inline constexpr std::int64_t kTalkieWaveMaxSamples = 169024;
inline constexpr std::int64_t kMaxTalkieAttachmentBytes = 262144;
inline constexpr std::int64_t kTalkieAttachmentReadBytes = 16384;

class AttachmentStore;
struct Message;

// A 44-byte RIFF header and the samples as little-endian 16-bit PCM.
Bytes talkieWaveFile(std::span<const std::int16_t> samples, int sampleRate = kTalkieWaveRate);

// The archive decoded through the codec library at `library` and written
// as a WAVE file; the decoded samples are zeroed once written, also on
// failure. The archive reader's FormatErrors (more than 169,024 samples
// among them) and the codec's StateErrors.
Bytes decodeTalkieWave(ByteView archive, const std::string& library);

// The received push-to-talk clip of the message, or none (without touching
// the store) unless the message is a delivered or read clip that this
// device received, with a path, a size of 1..262144 bytes and a digest of
// 64 lower-case hexadecimal digits. FormatErrors "Talkie attachment size
// changed", "Talkie attachment truncated", "Talkie attachment digest
// changed" and those of the AAC inspection; the store's errors pass.
QCoro::Task<std::optional<LocalAacClip>> loadTalkieAttachment(AttachmentStore& store, Message message);

// Archive bytes to a WAVE file; throws the archive reader's FormatError.
// The buffer is the caller's to wipe in place once it has served.
using TalkieWaveDecoder = std::function<std::shared_ptr<Bytes>(ByteView archive)>;

// Decodes through the codec binding with the codec library at `library` (a
// file name dlopen finds, or a path): its StateErrors ("Opus codec
// unavailable: ...", "Opus decode: " and libopus's result) and the archive
// reader's FormatErrors.
TalkieWaveDecoder opusTalkieWaveDecoder(std::string library);

}  // namespace ulvox
