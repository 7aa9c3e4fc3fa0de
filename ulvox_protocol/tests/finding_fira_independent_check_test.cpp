// The FiRa offer and answer read by cbor2 (finding_fira_independent_check.py):
// Python sees the version, the address, the channel, the preamble and the
// key as the list they are meant to be, and its canonical encoder writes the
// very same bytes again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "test_support/own_process.h"
#include "test_support/temporary_folder.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/finding/finding_fira_parameters.h"
#include "ulvox_protocol/json.h"

namespace ulvox::finding_fira_check_cases {
namespace {

// Debian's own interpreter, where python3-cbor2 is installed (scripts/install-deps.sh).
constexpr const char* kPython = "/usr/bin/python3";

// Byte strings reach JSON as a one-entry map from "bytes" to their hex, so a key or address that
// Python read as text would compare unequal here.
Value bytesValue(const Bytes& bytes) { return Value(ValueMap{{"bytes", hexEncode(bytes)}}); }

TEST(FindingFiraIndependentCheck, Cbor2ReadsBothListsAndWritesTheSameBytes) {
    // A missing module fails the test at once instead of skipping it, and the assertion ends the
    // body before any file is written.
    ASSERT_EQ(std::system((std::string(kPython) + " -c 'import cbor2' > /dev/null 2>&1").c_str()), 0)
        << "python3-cbor2 is part of scripts/install-deps.sh";
    const Bytes extended{1, 2, 3, 4, 5, 6, 7, 8};
    const Bytes key(16, 0x5a);
    const Bytes shortAddress{0xa1, 0xb2};
    const FindingFiraOffer offer(9, extended, 10, key);
    // This offer takes the largest channel that can be built, 2147483647, which CBOR writes with a
    // four-byte argument. 24 is the first integer that no longer fits in CBOR's initial byte, so a
    // wrong integer width would show up here.
    const FindingFiraOffer wide(2147483647, shortAddress, 24, Bytes(16, 0xee));
    const FindingFiraAnswer answer(shortAddress);
    // The order matters: results come back by position, and indexes 0, 1 and 2 below mean offer,
    // wide and answer.
    const Bytes encodings[] = {offer.encode(), wide.encode(), answer.encode()};
    ValueList hexes;
    for (const auto& encoded : encodings) hexes.emplace_back(hexEncode(encoded));

    const test::TemporaryFolder folder;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the script opens it.
    std::ofstream(folder.file("in.json")) << toJsonText(Value(std::move(hexes)));
    const auto script =
        std::filesystem::path(ULVOX_VECTORS_DIR) / "../../ulvox_protocol/tests/finding_fira_independent_check.py";
    const std::string command = std::string(kPython) + " " + test::shellQuoted(script.string()) + " " +
                                test::shellQuoted(folder.file("in.json")) + " > " +
                                test::shellQuoted(folder.file("out.json"));
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream file(folder.file("out.json"));
    const Value out = parseJson(std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>()));

    ASSERT_EQ(out.asList().size(), 3U);
    // The leading 1 is the format version, and the address comes before the channel although the
    // constructor takes the channel first.
    EXPECT_EQ(out.asList()[0]["value"], Value(ValueList{Value(1), bytesValue(extended), Value(9), Value(10),
                                                        bytesValue(key)}));
    EXPECT_EQ(out.asList()[1]["value"], Value(ValueList{Value(1), bytesValue(shortAddress), Value(2147483647),
                                                        Value(24), bytesValue(Bytes(16, 0xee))}));
    EXPECT_EQ(out.asList()[2]["value"], Value(ValueList{Value(1), bytesValue(shortAddress)}));
    // Equal values alone would not prove canonical bytes, because CBOR can spell one number in
    // several widths. Encoding again and comparing the hex does.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(out.asList()[i]["again"], Value(hexEncode(encodings[i]))) << i;
    }
}

}  // namespace
}  // namespace ulvox::finding_fira_check_cases
