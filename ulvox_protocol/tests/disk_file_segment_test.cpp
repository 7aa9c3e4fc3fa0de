/*
 * Checks how DiskFileSegment maps to and from its wire map, which is either a piece of file data
 * with an offset or a closing message with an optional digest. Values built by the segment and
 * closing factories serve as the expected results, compared with what read returns directly, from
 * base64 text, or after a trip through BinaryCodec.
 */
#include "ulvox_protocol/disk_file_segment.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support/expect_error.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/file_transfer.h"

namespace ulvox {
namespace {

const Bytes kWholeSegment(static_cast<std::size_t>(kDiskSegmentBytes), 7);

TEST(DiskFileSegment, RefusesMalformedSegments) {
    struct Case {
        const char* name;
        ValueMap wire;
    };
    // By arithmetic, 16384 bytes take 21848 base64 characters, so the two size cases each go one
    // past those figures. The offset cases carry a whole segment, so only the offset can cause the
    // refusal.
    const Case cases[] = {
        {"16385 bytes", {{"offset", 0}, {"fileSegment", Bytes(16385, 1)}}},
        {"21849 characters", {{"offset", 0}, {"fileSegment", std::string(21849, 'A')}}},
        {"not base64", {{"offset", 0}, {"fileSegment", std::string("not base64!")}}},
        {"no bytes", {{"offset", 0}}},
        {"bytes of another type", {{"offset", 0}, {"fileSegment", 5}}},
        {"text offset", {{"offset", "0"}, {"fileSegment", kWholeSegment}}},
        {"no offset", {{"fileSegment", kWholeSegment}}},
        {"small-file chunks", {{"offset", 0}, {"fileSegment", kWholeSegment}, {"chunks", ValueList{}}}},
        {"done that is not true", {{"done", 1}, {"hash", "h"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one error text, so the trace name is what tells a failing case apart.
        test::expectError<FormatError>([&] { DiskFileSegment::read(c.wire); }, "Invalid disk segment");
    }
}

TEST(DiskFileSegment, ReadsRawBytesAndBase64TextAlike) {
    const auto raw = DiskFileSegment::read({{"offset", 32768}, {"fileSegment", kWholeSegment}});
    EXPECT_EQ(raw, DiskFileSegment::segment(32768, kWholeSegment));
    // Text is decoded on reading, so the result compares equal to the one read from raw bytes.
    const auto text = DiskFileSegment::read({{"offset", 32768}, {"fileSegment", base64Encode(kWholeSegment)}});
    EXPECT_EQ(text, raw);
    // The longest text, the base64 of a whole segment, is within the bound.
    EXPECT_EQ(base64Encode(kWholeSegment).size(), DiskFileSegment::kMaxSegmentTextLength);
    // Placement and length are the assembler's to check, not the reader's.
    EXPECT_EQ(DiskFileSegment::read({{"offset", -100}, {"fileSegment", Bytes(3, 1)}}),
              DiskFileSegment::segment(-100, Bytes(3, 1)));
}

TEST(DiskFileSegment, ClosingMessageKeepsOnlyATextDigest) {
    // A text offset is refused in a data segment, but once done is true the offset is not kept or
    // checked.
    EXPECT_EQ(DiskFileSegment::read({{"done", true}, {"hash", "abc"}, {"offset", "ignored"}}),
              DiskFileSegment::closing("abc"));
    // A digest of the wrong type is dropped, not refused, so the message still closes the
    // transfer.
    const auto withoutDigest = DiskFileSegment::read({{"done", true}, {"hash", 12}});
    EXPECT_TRUE(withoutDigest.done);
    EXPECT_FALSE(withoutDigest.hash);
}

TEST(DiskFileSegment, WritesTheMapItReadsThroughTheBinaryCodec) {
    const DiskFileSegment messages[] = {DiskFileSegment::segment(16384, kWholeSegment),
                                        DiskFileSegment::closing(std::string(64, 'e'))};
    for (const auto& message : messages) {
        const auto wire = message.write();
        EXPECT_EQ(DiskFileSegment::read(wire), message);
        const auto encoded = BinaryCodec::encodeMap(wire);
        // Segments read as raw bytes, or as the base64 text of older readers.
        EXPECT_EQ(DiskFileSegment::read(BinaryCodec::decodeMap(encoded, true)), message);
        EXPECT_EQ(DiskFileSegment::read(BinaryCodec::decodeMap(encoded, false)), message);
    }
    // Writing gives base64 text even for a segment built from bytes: 1 and 2 become "AQI=".
    EXPECT_EQ(DiskFileSegment::segment(0, {1, 2}).write(), (ValueMap{{"offset", 0}, {"fileSegment", "AQI="}}));
    EXPECT_EQ(DiskFileSegment::closing("h").write(), (ValueMap{{"done", true}, {"hash", "h"}}));
}

}  // namespace
}  // namespace ulvox
