// Feeds arbitrary input to the talkie repair payload reader, as a peer's
// repair request body or repair frame would carry it: the first byte picks
// the payload's form (even: the bytes as they are; odd: the rest as text,
// which the reader takes as base64). Only the protocol's own errors may come
// out, and a command read from text is the one its bytes encode.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/value.h"
#include "ulvox_protocol/voice/talkie_opus_payload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool asText = (data[0] & 1) != 0;
    const ulvox::Bytes rest(data + 1, data + size);
    ulvox::fuzz::refuseOnlyWithOwnErrors([&] {
        const ulvox::Value payload = asText ? ulvox::Value(std::string(rest.begin(), rest.end())) : ulvox::Value(rest);
        const auto command = ulvox::readTalkieOpusPayload(payload);
        std::visit(
            [&](const auto& read) {
                const ulvox::Bytes encoded = read.encode();
                if (!asText) {
                    ulvox::fuzz::require(encoded == rest);
                } else {
                    ulvox::fuzz::require(rest.size() <= ulvox::kMaxTalkieOpusPayloadText);
                    ulvox::fuzz::require(ulvox::base64Decode(std::string(rest.begin(), rest.end())) == encoded);
                }
            },
            command);
    });
    return 0;
}
