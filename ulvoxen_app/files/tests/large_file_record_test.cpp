// The stored record of a large incoming file: read from the text the inbox
// writes and written back byte for byte, and every damaged record refused.
#include "ulvoxen_app/files/transfer/incoming/large_file_record.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

const std::string kOffered =
    R"({"sender":"peer-device","size":33570916,"hash":"abc","name":"movie.mkv","accepted":false,)"
    R"("received":"AAA=","expires":1714653045123})";
const std::string kFailedWithoutName =
    R"({"sender":"peer-device","size":33570916,"hash":"abc","name":null,"accepted":true,)"
    R"("received":"AAA=","expires":1714653045123,"corruptions":1})";

TEST(LargeFileRecord, ReadsAndWritesTheStoredTextByteForByte) {
    const auto offered = LargeFileRecord::fromJson(kOffered);
    EXPECT_EQ(offered.sender, "peer-device");
    EXPECT_EQ(offered.size, 33570916);
    EXPECT_EQ(offered.hash, "abc");
    EXPECT_EQ(offered.name, "movie.mkv");
    EXPECT_FALSE(offered.accepted);
    EXPECT_EQ(offered.received, "AAA=");
    EXPECT_EQ(offered.expires, 1714653045123);
    EXPECT_EQ(offered.corruptions, 0);
    EXPECT_EQ(offered.toJson(), kOffered);

    const auto failed = LargeFileRecord::fromJson(kFailedWithoutName);
    EXPECT_FALSE(failed.name);
    EXPECT_TRUE(failed.accepted);
    EXPECT_EQ(failed.corruptions, 1);
    EXPECT_EQ(failed.toJson(), kFailedWithoutName);

    // Keys in another order and unknown keys are read; a missing name is none.
    const auto reordered = LargeFileRecord::fromJson(
        R"({"expires":5,"received":"","accepted":true,"hash":"h","size":1,"sender":"s","extra":[1]})");
    EXPECT_FALSE(reordered.name);
    EXPECT_EQ(reordered.expires, 5);
}

TEST(LargeFileRecord, RefusesDamagedRecords) {
    const char* damaged[] = {
        "",
        "not json",
        "[1, 2]",
        R"("text")",
        R"({"size":1,"hash":"h","name":null,"accepted":false,"received":"","expires":5})",
        R"({"sender":1,"size":1,"hash":"h","name":null,"accepted":false,"received":"","expires":5})",
        R"({"sender":"s","size":"1","hash":"h","name":null,"accepted":false,"received":"","expires":5})",
        R"({"sender":"s","size":1.5,"hash":"h","name":null,"accepted":false,"received":"","expires":5})",
        R"({"sender":"s","size":1,"name":null,"accepted":false,"received":"","expires":5})",
        R"({"sender":"s","size":1,"hash":"h","name":3,"accepted":false,"received":"","expires":5})",
        R"({"sender":"s","size":1,"hash":"h","name":null,"accepted":1,"received":"","expires":5})",
        R"({"sender":"s","size":1,"hash":"h","name":null,"received":"","expires":5})",
        R"({"sender":"s","size":1,"hash":"h","name":null,"accepted":false,"expires":5})",
        R"({"sender":"s","size":1,"hash":"h","name":null,"accepted":false,"received":"","expires":null})",
        (R"({"sender":"s","size":1,"hash":"h","name":null,"accepted":false,"received":"","expires":5,)"
         R"("corruptions":"1"})"),
    };
    for (const char* text : damaged) {
        SCOPED_TRACE(text);
        test::expectError<FormatError>([&] { LargeFileRecord::fromJson(text); }, "Invalid file chunk inventory");
    }
}

}  // namespace
}  // namespace ulvox
