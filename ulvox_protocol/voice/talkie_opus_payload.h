// The payload of a talkie Opus transfer as the repair exchange carries it:
// the command's encoded bytes, either as they are or as standard base64 text
// (the form a text-only carrier such as a JSON control body can hold).
#pragma once

#include <cstddef>

#include "ulvox_protocol/value.h"
#include "ulvox_protocol/voice/talkie_opus_transfer.h"

namespace ulvox {

// The base64 length of the largest command: 16384 bytes in 21848 characters.
inline constexpr std::size_t kMaxTalkieOpusPayloadText = 21848;
inline constexpr const char* kInvalidTalkieOpusPayload = "Invalid Opus transfer payload";

// Decodes bytes as they are, and text of at most 21848 characters from
// base64; anything else, a longer text or text that is not base64 fails
// with FormatError "Invalid Opus transfer payload". The command itself is
// read by TalkieOpusTransfer::decode, with its own errors.
TalkieOpusCommand readTalkieOpusPayload(const Value& payload);

}  // namespace ulvox
