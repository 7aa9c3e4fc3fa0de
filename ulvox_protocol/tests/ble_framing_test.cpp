// The Bluetooth fragmenter: fragment counts, payload slices, headers,
// packet-length clamping and the refused frame sizes.
#include "ulvox_protocol/ble/ble_framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

// Byte i is i * 7 + 3 modulo 256, so the frame starts 3, 10, 17. As 7 is odd, the pattern repeats
// only after 256 bytes, and neighbouring slices that were swapped or shifted would show up in the
// joined frame.
Bytes framingTestFrame(std::size_t size) {
    Bytes frame(size);
    for (std::size_t i = 0; i < size; ++i) frame[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return frame;
}

// Takes the generator by value and drains it until next() returns empty.
std::vector<Bytes> framingAllFragments(BleFraming::Fragments fragments) {
    std::vector<Bytes> out;
    while (auto fragment = fragments.next()) out.push_back(std::move(*fragment));
    return out;
}

TEST(BleFramingTest, CutsFramesIntoSlicesOfThePacketRoom) {
    struct Case {
        std::size_t frameSize;
        std::int64_t packetLength;
        std::size_t count;
        std::size_t firstPayload;
        std::size_t lastPayload;
    };
    // The room is the packet length minus 11 header bytes. At 20 that leaves 9: 2616 full slices
    // hold 23544 of 23552 bytes, and slice 2617 carries the other 8. The pair 174 and 175 at
    // length 185 shows that an exact fit adds no empty fragment.
    const Case cases[] = {
        {1, 20, 1, 1, 1},
        {23552, 20, 2617, 9, 8},
        {23552, 512, 48, 501, 5},
        {1200, 185, 7, 174, 156},
        {174, 185, 1, 174, 174},
        {175, 185, 2, 174, 1},
        // Packet lengths outside 20..512 count as their nearest bound.
        {100, 0, 12, 9, 1},
        {100, 19, 12, 9, 1},
        {1002, 600, 2, 501, 501},
        {1003, 100000, 3, 501, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.frameSize) + " bytes at " + std::to_string(c.packetLength));
        const Bytes frame = framingTestFrame(c.frameSize);
        const auto fragments =
            framingAllFragments(BleFraming::fragment(frame, 0x01020304, 0xa0b0c0d0, 2, c.packetLength));
        ASSERT_EQ(fragments.size(), c.count);
        EXPECT_EQ(BleFraming::fragmentCount(c.frameSize, c.packetLength), c.count);
        EXPECT_EQ(fragments.front().size() - BleFraming::kHeaderSize, c.firstPayload);
        EXPECT_EQ(fragments.back().size() - BleFraming::kHeaderSize, c.lastPayload);
        Bytes joined;
        for (std::size_t i = 0; i < fragments.size(); ++i) {
            const auto& fragment = fragments[i];
            EXPECT_LE(fragment.size(), static_cast<std::size_t>(BleFraming::clampPacketLength(c.packetLength)));
            const Bytes header(fragment.begin(), fragment.begin() + 9);
            // The first byte is 0x80 combined with kind 2; nonce and sequence follow, high byte
            // first.
            EXPECT_EQ(header, (Bytes{0x82, 0x01, 0x02, 0x03, 0x04, 0xa0, 0xb0, 0xc0, 0xd0}));
            const std::uint16_t index = static_cast<std::uint16_t>(fragment[9] << 8 | fragment[10]);
            const bool last = i + 1 == fragments.size();
            // The top bit of the index field marks the last fragment. Of the seven fragments of
            // the 1200-byte frame the last one has 0x8006.
            EXPECT_EQ(index, last ? (i | 0x8000) : i);
            joined.insert(joined.end(), fragment.begin() + BleFraming::kHeaderSize, fragment.end());
        }
        EXPECT_EQ(joined, frame);
    }
}

TEST(BleFramingTest, OneByteFrameIsOneTwelveByteFragment) {
    const auto fragments = framingAllFragments(BleFraming::fragment(Bytes{0x42}, 7, 1, 1, 20));
    ASSERT_EQ(fragments.size(), 1u);
    EXPECT_EQ(fragments[0], (Bytes{0x81, 0, 0, 0, 7, 0, 0, 0, 1, 0x80, 0x00, 0x42}));
}

TEST(BleFramingTest, RefusesFrameSizesOnlyWhenTheFirstFragmentIsAskedFor) {
    for (const std::size_t size : {std::size_t{0}, BleFraming::kMaximumFrameSize + 1}) {
        SCOPED_TRACE(size);
        auto fragments = BleFraming::fragment(Bytes(size, 1), 1, 1, 2, 185);
        // Creating the generator does not throw for a bad size; the error waits for next() or
        // hasNext() and comes back on a repeated call.
        EXPECT_EQ(fragments.produced(), 0u);
        test::expectError<ArgumentError>([&] { fragments.next(); }, "Invalid BLE frame size");
        test::expectError<ArgumentError>([&] { fragments.hasNext(); }, "Invalid BLE frame size");
    }
}

TEST(BleFramingTest, ProducesFragmentsOneAtATimeIntoAReusedBuffer) {
    // Length 20 leaves 9 bytes of room, so 30 bytes make slices of 9, 9, 9 and 3.
    auto fragments = BleFraming::fragment(framingTestFrame(30), 9, 4, 3, 20);
    Bytes buffer;
    std::size_t produced = 0;
    while (fragments.nextInto(buffer)) {
        ++produced;
        EXPECT_EQ(fragments.produced(), produced);
        EXPECT_EQ(buffer[0], 0x83);
    }
    EXPECT_EQ(produced, 4u);
    // An exhausted generator answers with false or empty instead of an error, and may be asked
    // again.
    EXPECT_FALSE(fragments.hasNext());
    EXPECT_FALSE(fragments.next().has_value());
}

}  // namespace
}  // namespace ulvox
