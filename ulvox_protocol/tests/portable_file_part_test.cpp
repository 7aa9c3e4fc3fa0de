/*
 * Checks how PortableFilePart turns a payload map into a file part and back. Two tables feed
 * malformed maps to read and expect a FormatError with a fixed text. The last test goes the other
 * way: it builds parts with chunk, batch and done, writes them and expects read to return an equal
 * part.
 */
#include "ulvox_protocol/portable_file_part.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support/expect_error.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

// The base64 text of n bytes; 6144 bytes make exactly 8192 characters.
std::string textOf(std::size_t bytes) { return base64Encode(Bytes(bytes, 3)); }

ValueMap item(std::int64_t offset, std::string data) { return ValueMap{{"offset", offset}, {"data", std::move(data)}}; }

// A single bad item spoils the batch: read throws instead of returning the chunks that were good.
// The rows share one error text, so the text alone does not tell which rule refused a payload.
TEST(PortableFilePart, RefusesMalformedBatchesAsAWhole) {
    struct Case {
        const char* name;
        ValueMap payload;
    };
    const std::string one = textOf(6144);
    // The five chunks are adjacent and full-sized (0, 6144, 12288, 18432, 24576), which leaves
    // their count as the reason for refusal; the last test accepts four. The two "also" rows show
    // that a batch excludes the single-chunk and closing forms in the same map.
    const Case cases[] = {
        {"five chunks",
         {{"uniqueId", "f"},
          {"chunks", ValueList{item(0, one), item(6144, one), item(12288, one), item(18432, one), item(24576, one)}}}},
        {"empty batch", {{"uniqueId", "f"}, {"chunks", ValueList{}}}},
        {"repeated offset", {{"uniqueId", "f"}, {"chunks", ValueList{item(0, one), item(0, one)}}}},
        {"8193 characters", {{"uniqueId", "f"}, {"chunks", ValueList{item(0, one + "A")}}}},
        {"also a chunk", {{"uniqueId", "f"}, {"chunk", one}, {"offset", 0}, {"chunks", ValueList{item(0, one)}}}},
        {"also done", {{"uniqueId", "f"}, {"done", true}, {"chunks", ValueList{item(0, one)}}}},
        {"not a list", {{"uniqueId", "f"}, {"chunks", ValueMap{}}}},
        {"item not a map", {{"uniqueId", "f"}, {"chunks", ValueList{Value(1)}}}},
        {"text offset", {{"uniqueId", "f"}, {"chunks", ValueList{ValueMap{{"offset", "0"}, {"data", one}}}}}},
        {"bytes for data", {{"uniqueId", "f"}, {"chunks", ValueList{ValueMap{{"offset", 0}, {"data", Bytes(4, 1)}}}}}},
        {"not base64", {{"uniqueId", "f"}, {"chunks", ValueList{item(0, "%%%%")}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::expectError<FormatError>([&] { PortableFilePart::read(c.payload); }, "Invalid file chunk batch");
    }
}

// The identifier rows carry a good offset and chunk, so the identifier error can only come from
// the identifier. The other rows use the good identifier "f" and expect the chunk error, which a
// malformed closing shares.
TEST(PortableFilePart, RefusesMalformedChunksIdentifiersAndClosings) {
    struct Case {
        const char* name;
        ValueMap payload;
        const char* error;
    };
    // The identifier limit sits between 128 and 129 characters: 129 fails here and 128 passes in
    // WritesWhatItReads. A closing needs done to be the boolean true, so the integer 1 is refused
    // even with a hash beside it.
    const Case cases[] = {
        {"no identifier", {{"offset", 0}, {"chunk", textOf(1)}}, "Invalid attachment identifier"},
        {"empty identifier", {{"uniqueId", ""}, {"offset", 0}, {"chunk", textOf(1)}}, "Invalid attachment identifier"},
        {"129 characters",
         {{"uniqueId", std::string(129, 'u')}, {"offset", 0}, {"chunk", textOf(1)}},
         "Invalid attachment identifier"},
        {"numeric identifier", {{"uniqueId", 7}, {"offset", 0}, {"chunk", textOf(1)}}, "Invalid attachment identifier"},
        {"no offset", {{"uniqueId", "f"}, {"chunk", textOf(1)}}, "Invalid file chunk"},
        {"8193 characters", {{"uniqueId", "f"}, {"offset", 0}, {"chunk", textOf(6144) + "A"}}, "Invalid file chunk"},
        {"chunk as bytes", {{"uniqueId", "f"}, {"offset", 0}, {"chunk", Bytes(3, 1)}}, "Invalid file chunk"},
        {"done without hash", {{"uniqueId", "f"}, {"done", true}}, "Invalid file chunk"},
        {"done that is not true", {{"uniqueId", "f"}, {"done", 1}, {"hash", "h"}}, "Invalid file chunk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::expectError<FormatError>([&] { PortableFilePart::read(c.payload); }, c.error);
    }
}

TEST(PortableFilePart, WritesWhatItReads) {
    // These parts sit on the edges of what read accepts: the longest identifier with a full
    // 6144-byte chunk, a chunk with no bytes at all, and a batch whose last chunk is a single
    // byte.
    const PortableFilePart parts[] = {
        PortableFilePart::chunk(std::string(128, 'u'), 6144, Bytes(6144, 9)),
        PortableFilePart::chunk("f", 0, Bytes{}),
        PortableFilePart::batch("f", {{0, Bytes(6144, 1)}, {6144, Bytes(1, 2)}}),
        PortableFilePart::done("f", std::string(64, 'a')),
    };
    for (const auto& part : parts) {
        const auto payload = part.write();
        EXPECT_TRUE(PortableFilePart::isContent(payload));
        EXPECT_EQ(PortableFilePart::read(payload), part);
    }
    // A batch carries neither "chunk" nor "done"; 4 chunks of 6144 bytes fit.
    const auto batch =
        PortableFilePart::batch(
            "f", {{0, Bytes(6144, 1)}, {6144, Bytes(6144, 1)}, {12288, Bytes(6144, 1)}, {18432, Bytes(6144, 1)}})
            .write();
    EXPECT_FALSE(batch.contains("chunk"));
    EXPECT_FALSE(batch.contains("done"));
    EXPECT_EQ(PortableFilePart::read(batch).chunks.size(), 4u);
    // An identifier alone does not make a map file content. This one has no chunk, chunks or done,
    // so isContent says no.
    EXPECT_FALSE(PortableFilePart::isContent(ValueMap{{"uniqueId", "f"}, {"fileName", "a.txt"}}));
}

}  // namespace
}  // namespace ulvox
