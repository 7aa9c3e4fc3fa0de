/*
 * Checks that a talkie payload reads the same from raw bytes and from base64 text, and that other
 * values are refused with a fixed message. packetsOfEncodedSize builds a command that fills the
 * size limit exactly, so the text limit is tested at its edge and one character past it. The tests
 * share one id and digest, and no state passes between them.
 */
#include "ulvox_protocol/voice/talkie_opus_payload.h"
#include "test_support/expect_error.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

using test::expectError;

const std::string kPayloadId = "ab-_CDefGHijKLmnOPqrSTuv";
const Bytes kPayloadDigest(32, 0x3C);

// Packets whose command encodes to exactly `size` bytes.
TalkieOpusPackets packetsOfEncodedSize(std::size_t size) {
    std::vector<Bytes> packets(23, Bytes(680, 0x11));
    // Only the last packet varies, so the encoded size grows with it. Its CBOR length prefix
    // widens at 24 and at 256 bytes, so the size jumps by two there and some sizes have no match,
    // which ends in the StateError.
    for (std::size_t last = 1; last <= TalkieOpusTransfer::kMaxPacketBytes; ++last) {
        auto attempt = packets;
        attempt.emplace_back(last, 0x22);
        TalkieOpusPackets command(kPayloadId, kPayloadDigest, 0, attempt);
        if (command.encode().size() == size) return command;
    }
    throw StateError("no packet length fits");
}

TEST(TalkieOpusPayload, ReadsBytesAndBase64TextUpToTheLargestCommand) {
    const TalkieOpusPackets largest = packetsOfEncodedSize(TalkieOpusTransfer::kMaxEncodedBytes);
    const std::string text = base64Encode(largest.encode());
    ASSERT_EQ(text.size(), kMaxTalkieOpusPayloadText);

    const auto fromText = std::get<TalkieOpusPackets>(readTalkieOpusPayload(Value(text)));
    EXPECT_TRUE(fromText.sameFile(largest));
    EXPECT_EQ(fromText.packets(), largest.packets());

    const TalkieOpusOffer offer(kPayloadId, kPayloadDigest, 4000, 51, 16000, 312);
    const auto fromBytes = std::get<TalkieOpusOffer>(readTalkieOpusPayload(Value(offer.encode())));
    EXPECT_TRUE(fromBytes.sameOffer(offer));
}

TEST(TalkieOpusPayload, RefusesEveryOtherPayload) {
    const TalkieOpusOffer offer(kPayloadId, kPayloadDigest, 4000, 51, 16000, 312);
    Bytes trailing = offer.encode();
    trailing.push_back(0);
    struct Case {
        const char* name;
        Value payload;
        std::string error;
    };
    // The last two cases pass the payload's own checks and fail in the CBOR reader, so they expect
    // that reader's message instead of kInvalidTalkieOpusPayload.
    const Case cases[] = {
        {"one character past the largest command", Value(std::string(kMaxTalkieOpusPayloadText + 1, 'A')),
         kInvalidTalkieOpusPayload},
        {"text that is not base64", Value(std::string("not base64!")), kInvalidTalkieOpusPayload},
        {"a number", Value(std::int64_t{7}), kInvalidTalkieOpusPayload},
        {"a map", Value(ValueMap{{"data", base64Encode(offer.encode())}}), kInvalidTalkieOpusPayload},
        {"null", Value(), kInvalidTalkieOpusPayload},
        {"base64 of an empty command", Value(std::string()), "Truncated CBOR"},
        {"bytes past the command", Value(trailing), "Trailing CBOR bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectError<FormatError>([&] { readTalkieOpusPayload(c.payload); }, c.error);
    }
}

}  // namespace
}  // namespace ulvox
