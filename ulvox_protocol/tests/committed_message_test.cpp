// The committed channel's messages: written and read back unchanged, told
// apart from plain data, and refused with their exact errors.
#include "ulvox_protocol/session/committed_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/value.h"

namespace ulvox {
namespace {

// Has the 24-character length that the packet reader accepts; the four-character "AAAA" below is
// refused. A receipt is not held to this shape.
constexpr const char* kCommittedToken = "AAAAAAAAAAAAAAAAAAAAAAAA";

// Frames a bare map without going through the message types, so the bytes expected from write()
// come from a second source and the refusal cases can hold maps of any shape.
Bytes committedMapFrame(const ValueMap& map) {
    return BinaryCodec::frame(BinaryFrameType::committedMessage, BinaryCodec::encodeMap(map));
}

// Unwraps the frame, then decodes its payload. The payload is dereferenced unchecked, so the frame
// must be one that committedFramePayload recognises.
CommittedMessage readCommittedFrame(ByteView frame) { return readCommittedMessage(*committedFramePayload(frame)); }

TEST(CommittedMessage, WritesTheWireMapsAndReadsThemBack) {
    const CommittedPacket packet{kCommittedToken, Bytes{1, 2, 3}};
    const CommittedReceipt receipt{kCommittedToken};
    EXPECT_EQ(packet.write(),
              committedMapFrame({{"ulvoxCommitted", 1}, {"token", kCommittedToken}, {"data", Bytes{1, 2, 3}}}));
    EXPECT_EQ(receipt.write(), committedMapFrame({{"ulvoxReceipt", kCommittedToken}}));
    EXPECT_EQ(std::get<CommittedPacket>(readCommittedFrame(packet.write())), packet);
    EXPECT_EQ(std::get<CommittedReceipt>(readCommittedFrame(receipt.write())), receipt);
    // A receipt may name any text: one that matches no pending send is ignored.
    EXPECT_EQ(std::get<CommittedReceipt>(readCommittedFrame(CommittedReceipt{"x"}.write())).token, "x");
}

TEST(CommittedMessage, TellsChannelFramesFromPlainData) {
    Bytes otherVersion = CommittedReceipt{kCommittedToken}.write();
    // Index 2 is the version byte. With it changed the frame throws, whereas bytes that are no
    // frame, or a frame of another type, just give no payload.
    otherVersion[2] = 3;
    EXPECT_FALSE(committedFramePayload(Bytes{1, 2, 3}));
    EXPECT_FALSE(committedFramePayload(Bytes{}));
    EXPECT_FALSE(committedFramePayload(BinaryCodec::frame(BinaryFrameType::applicationFrame, Bytes{1})));
    test::expectError<FormatError>([&] { (void)committedFramePayload(otherVersion); },
                                   "Update required: unsupported binary version");
}

TEST(CommittedMessage, RefusesMalformedMessages) {
    struct Case {
        const char* name;
        ValueMap map;
        const char* message;
    };
    // The presence of "ulvoxReceipt" decides the kind, whatever its value: null beside a complete
    // packet still gives the receipt error. Without that key the map must be a packet whose marker
    // is the integer 1, not the text "1".
    const std::vector<Case> cases{
        {"receipt of an integer", {{"ulvoxReceipt", 7}}, kInvalidReceipt},
        {"receipt of null beside a packet",
         {{"ulvoxReceipt", nullptr}, {"ulvoxCommitted", 1}, {"token", kCommittedToken}, {"data", Bytes{}}},
         kInvalidReceipt},
        {"no marker", {{"token", kCommittedToken}, {"data", Bytes{}}}, kInvalidCommittedPacket},
        {"marker 2", {{"ulvoxCommitted", 2}, {"token", kCommittedToken}, {"data", Bytes{}}}, kInvalidCommittedPacket},
        {"marker as text",
         {{"ulvoxCommitted", "1"}, {"token", kCommittedToken}, {"data", Bytes{}}},
         kInvalidCommittedPacket},
        {"short token", {{"ulvoxCommitted", 1}, {"token", "AAAA"}, {"data", Bytes{}}}, kInvalidCommittedPacket},
        {"no data", {{"ulvoxCommitted", 1}, {"token", kCommittedToken}}, kInvalidCommittedPacket},
        {"data as an integer",
         {{"ulvoxCommitted", 1}, {"token", kCommittedToken}, {"data", 5}},
         kInvalidCommittedPacket},
    };
    for (const auto& [name, map, message] : cases) {
        SCOPED_TRACE(name);
        // The init-capture gives the lambda a plain reference to the map, since a structured
        // binding can be captured by name only from C++20 on.
        test::expectError<FormatError>([&map = map] { (void)readCommittedFrame(committedMapFrame(map)); }, message);
    }
    // 0xff is the CBOR break code, not a map. The decoder's own error comes through instead of
    // kInvalidCommittedPacket.
    test::expectError<FormatError>([] { (void)readCommittedMessage(Bytes{0xff}); }, "Unsupported CBOR simple value");
}

}  // namespace
}  // namespace ulvox
