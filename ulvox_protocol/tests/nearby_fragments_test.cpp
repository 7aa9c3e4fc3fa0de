// The Nearby fragment layout as its readers on other devices expect it.
#include <gtest/gtest.h>

#include "test_support/expect_error.h"
#include "test_support/vectors.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/nearby/nearby_fragments.h"

namespace ulvox {
namespace {

TEST(NearbyFragments, HeaderIsMagicSequenceIndexAndCountBigEndian) {
    // One full fragment holds 24000 bytes, so this frame leaves exactly the two marked bytes for
    // fragment 1. Its header is twelve bytes: four of magic, four of sequence, two of index and
    // two of count.
    Bytes frame(24002, 0xab);
    frame[24000] = 0x01;
    frame[24001] = 0x02;
    EXPECT_EQ(NearbyFragments::fragment(0x01020304, frame, 1), test::hex("4e534331" "01020304" "0001" "0002" "0102"));
    EXPECT_EQ(NearbyFragments::countFor(0), 0);
    EXPECT_EQ(NearbyFragments::countFor(24000), 1);
    EXPECT_EQ(NearbyFragments::countFor(24001), 2);
    // The count rounds up: 65536 bytes fill two fragments with 48000 and leave 17536 for a third.
    // One byte more is refused as a frame size.
    EXPECT_EQ(NearbyFragments::countFor(65536), 3);
    test::expectError<ArgumentError>([] { NearbyFragments::fragment(0, Bytes{}, 0); }, "Invalid Nearby frame size");
    test::expectError<ArgumentError>([] { NearbyFragments::fragment(0, Bytes(65537, 1), 0); },
                                     "Invalid Nearby frame size");
    test::expectError<ArgumentError>([&] { NearbyFragments::fragment(0, frame, 2); }, "Invalid Nearby fragment index");
}

TEST(NearbyFragments, AssemblerKeepsAtMostTheWindowAndForgetsOnClear) {
    NearbyFragmentAssembler assembler;
    for (std::uint32_t sequence = 1; sequence < 8; ++sequence) {
        // Each of these frames is complete in a single fragment, yet none can be taken while
        // sequence 0 is missing, because frames are handed out in order.
        assembler.receive(NearbyFragments::fragment(sequence, Bytes(24000, 1), 0));
    }
    EXPECT_EQ(assembler.pendingFrames(), 7u);
    EXPECT_FALSE(assembler.takeNext().has_value());
    assembler.receive(NearbyFragments::fragment(0, Bytes(5, 2), 0));
    EXPECT_EQ(assembler.takeNext(), Bytes(5, 2));
    assembler.clear();
    EXPECT_EQ(assembler.pendingFrames(), 0u);
    EXPECT_EQ(assembler.storedBytes(), 0u);
    // Clearing drops the seven waiting frames but keeps the position: sequence 0 has been taken,
    // so 1 is still expected next.
    EXPECT_EQ(assembler.nextIncoming(), 1u);
    EXPECT_FALSE(assembler.takeNext().has_value());
}

}  // namespace
}  // namespace ulvox
