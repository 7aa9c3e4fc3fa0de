/*
 * Turns a carrier's value into a checked transfer command. Raw bytes go straight to the command
 * decoder, while text is first bounded by length, so an oversized one is refused before any base64
 * decoding.
 */
#include "ulvox_protocol/voice/talkie_opus_payload.h"

#include <optional>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {

TalkieOpusCommand readTalkieOpusPayload(const Value& payload) {
    if (const Bytes* bytes = payload.bytes()) return TalkieOpusTransfer::decode(*bytes);
    const std::string* text = payload.text();
    if (text == nullptr || text->size() > kMaxTalkieOpusPayloadText) throw FormatError(kInvalidTalkieOpusPayload);
    const std::optional<Bytes> decoded = tryBase64Decode(*text);
    if (!decoded) throw FormatError(kInvalidTalkieOpusPayload);
    return TalkieOpusTransfer::decode(*decoded);
}

}  // namespace ulvox
