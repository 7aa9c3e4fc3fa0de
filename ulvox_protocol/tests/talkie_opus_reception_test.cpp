/*
 * Exercises the receiving side of a talkie clip: add() stores packets by index in any order,
 * markEnd() fixes the count, lookahead, digest and number of samples, and archive() rebuilds the
 * sender's file once nothing is missing. Packets, archive and digest come from ReceptionClip, so a
 * rebuilt file can be compared byte for byte. Other tests pin the limits on sizes and indexes,
 * what a refused call leaves behind, and how snapshots live on after close().
 */
#include "ulvox_protocol/voice/talkie_opus_reception.h"
#include "test_support/expect_error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/voice/talkie_opus_archive.h"

namespace ulvox {
namespace {

using test::expectError;

// The fill byte index + 1 makes neighbouring packets differ, so a packet put in the wrong slot
// changes the archive.
Bytes receptionPacket(std::size_t index, std::size_t length = 12) {
    return Bytes(length, static_cast<std::uint8_t>(index + 1));
}

std::vector<Bytes> receptionRun(std::size_t first, std::size_t count) {
    std::vector<Bytes> packets;
    for (std::size_t i = first; i < first + count; ++i) packets.push_back(receptionPacket(i));
    return packets;
}

// A sender's clip of five packets: 1500 samples after a lookahead of 120
// (40 samples) end inside packet 5.
struct ReceptionClip {
    std::vector<Bytes> packets = receptionRun(0, 5);
    int lookahead48k = 120;
    std::int64_t samples = 1500;
    // Members are initialised in declaration order: archive needs the three fields above it and
    // digest needs archive, so reordering them breaks the clip.
    Bytes archive = archiveTalkieOpus(packets, lookahead48k, samples);
    Bytes digest = crypto::sha256(archive);
};

TalkieOpusReception fileReception() { return TalkieOpusReception(1276, 529, 169024); }

TEST(TalkieOpusReception, RefusesBoundsOutOfRange) {
    struct Bounds {
        std::int64_t packetSize;
        std::int64_t slots;
        std::int64_t samples;
    };
    // Each entry breaks one bound and keeps the others valid: the packet size must lie in 1 to
    // 1276, and slots and samples must be at least 1.
    for (const auto bounds : std::vector<Bounds>{{0, 1, 1}, {1277, 1, 1}, {1, 0, 1}, {1, 1, 0}}) {
        expectError<ArgumentError>([&] { TalkieOpusReception(bounds.packetSize, bounds.slots, bounds.samples); },
                                   "Invalid talkie reception bounds");
    }
    EXPECT_NO_THROW(TalkieOpusReception(1276, 1, 1));
}

TEST(TalkieOpusReception, RebuildsTheSendersArchiveFromPacketsInAnyOrder) {
    const ReceptionClip clip;
    auto reception = fileReception();
    ASSERT_TRUE(reception.add(4, std::vector<Bytes>{clip.packets[4]}));
    ASSERT_TRUE(reception.add(1, std::vector<Bytes>{clip.packets[1]}));
    EXPECT_TRUE(reception.missing().empty()) << "nothing is missing before the end is known";
    ASSERT_TRUE(reception.markEnd(5, clip.lookahead48k, clip.digest, clip.samples));
    // A range is a first index and a count: with 1 and 4 stored out of five, slot 0 is one gap and
    // slots 2 and 3 form another.
    EXPECT_EQ(reception.missing(), (std::vector<TalkieOpusRange>{{0, 1}, {2, 2}}));
    EXPECT_EQ(reception.archive(), std::nullopt);
    EXPECT_EQ(reception.packet(0), nullptr);
    EXPECT_EQ(*reception.packet(1), clip.packets[1]);
    EXPECT_EQ(reception.packet(5), nullptr);

    ASSERT_TRUE(reception.add(2, std::vector<Bytes>{clip.packets[2], clip.packets[3]}));
    EXPECT_EQ(reception.archive(), std::nullopt);
    ASSERT_TRUE(reception.add(0, std::vector<Bytes>{clip.packets[0]}));
    EXPECT_TRUE(reception.missing().empty());
    EXPECT_EQ(reception.archive(), clip.archive);
    EXPECT_EQ(reception.archive(), clip.archive) << "a complete reception rebuilds any number of times";
}

TEST(TalkieOpusReception, RefusesWholeListsThatDoNotFit) {
    const ReceptionClip clip;
    auto reception = TalkieOpusReception(20, 8, 169024);
    ASSERT_TRUE(reception.add(1, std::vector<Bytes>{receptionPacket(1)}));
    struct Case {
        std::string name;
        std::int64_t first;
        std::vector<Bytes> packets;
    };
    // Some lists start with a packet that would fit, such as the one for slot 2, and must still be
    // refused whole, with nothing kept from before the bad packet. The last case offers bytes for
    // the free slot 0 and a conflict in slot 1.
    const std::vector<Case> cases{
        {"negative index", -1, receptionRun(0, 1)},
        {"no packets", 0, {}},
        {"past the slots", 7, receptionRun(7, 2)},
        {"an empty packet", 2, {receptionPacket(2), Bytes{}}},
        {"a packet above the maximum size", 2, {receptionPacket(2), receptionPacket(3, 21)}},
        {"other bytes in a filled slot", 0, {receptionPacket(0), receptionPacket(9)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(reception.add(c.first, c.packets));
        // receivedEnd is one past the highest stored index, so it stays 2 for the single packet at
        // index 1.
        EXPECT_EQ(reception.receivedEnd(), 2);
        EXPECT_EQ(reception.storedBytes(), 12);
        EXPECT_EQ(reception.packet(0), nullptr);
    }
    // The same bytes again are accepted without effect.
    EXPECT_TRUE(reception.add(1, std::vector<Bytes>{receptionPacket(1)}));
    EXPECT_EQ(reception.storedBytes(), 12);
    // Once the end is announced, it is the limit.
    ASSERT_TRUE(reception.add(0, std::vector<Bytes>{clip.packets[0]}));
    ASSERT_TRUE(reception.markEnd(5, clip.lookahead48k, clip.digest, clip.samples));
    // Index 5 lies within the 8 slots, so only the announced count of five refuses it.
    EXPECT_FALSE(reception.add(5, std::vector<Bytes>{receptionPacket(5)}));
    EXPECT_TRUE(reception.add(4, std::vector<Bytes>{clip.packets[4]}));
}

TEST(TalkieOpusReception, CapsTheStoredBytes) {
    // 205 packets of 1276 bytes and one of 564 fill exactly 262144 bytes.
    auto reception = fileReception();
    std::vector<Bytes> full(205, Bytes(1276, 1));
    ASSERT_TRUE(reception.add(0, full));
    // 205 * 1276 = 261580 leaves room for 564 bytes, so 565 is one too many, and the refusal must
    // leave the total as it was.
    EXPECT_FALSE(reception.add(205, std::vector<Bytes>{Bytes(565, 2)}));
    EXPECT_EQ(reception.storedBytes(), 205 * 1276);
    EXPECT_TRUE(reception.add(205, std::vector<Bytes>{Bytes(564, 2)}));
    EXPECT_EQ(reception.storedBytes(), 262144);
    EXPECT_TRUE(reception.add(0, std::vector<Bytes>{Bytes(1276, 1)})) << "a repeat adds no bytes";
}

TEST(TalkieOpusReception, RecordsOneEndOnly) {
    const ReceptionClip clip;
    const Bytes otherDigest(32, 7);
    auto reception = fileReception();
    ASSERT_TRUE(reception.add(0, receptionRun(0, 3)));
    struct Case {
        std::string name;
        std::int64_t count;
        int lookahead;
        Bytes digest;
        std::int64_t samples;
    };
    // Several cases keep all but one value consistent, so that one rule decides. For example,
    // 65538 / 3 = 21846 plus 45000 samples ends at 66846, inside packet 209 at 320 samples a
    // packet, so only the lookahead limit refuses it. Likewise 640 samples do fill two packets,
    // but three are already stored.
    const std::vector<Case> refused{
        {"count below the received end", 2, 0, clip.digest, 640},
        {"no packets", 0, 0, clip.digest, 1},
        {"count above the slots", 530, 0, clip.digest, 169024},
        {"no samples", 3, 0, clip.digest, 0},
        {"samples above the maximum", 529, 0, clip.digest, 169025},
        {"negative lookahead", 5, -3, clip.digest, 1500},
        {"lookahead above 65535", 209, 65538, clip.digest, 45000},
        {"lookahead not a multiple of 3", 5, 121, clip.digest, 1500},
        {"end in the packet before", 6, clip.lookahead48k, clip.digest, 1500},
        {"end after the last packet", 4, clip.lookahead48k, clip.digest, 1500},
        {"short digest", 5, clip.lookahead48k, Bytes(31, 1), 1500},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(reception.markEnd(c.count, c.lookahead, c.digest, c.samples));
        // Had an end of five been recorded, slots 3 and 4 would now show up as missing.
        EXPECT_TRUE(reception.missing().empty());
    }
    ASSERT_TRUE(reception.markEnd(5, clip.lookahead48k, clip.digest, clip.samples));
    EXPECT_TRUE(reception.markEnd(5, clip.lookahead48k, clip.digest, clip.samples));
    EXPECT_FALSE(reception.markEnd(5, clip.lookahead48k, otherDigest, clip.samples));
    // 1499 samples would still end in packet 5, so this is refused only because it differs from
    // the recorded end.
    EXPECT_FALSE(reception.markEnd(5, clip.lookahead48k, clip.digest, clip.samples - 1));
    EXPECT_EQ(reception.missing(), (std::vector<TalkieOpusRange>{{3, 2}}));
}

TEST(TalkieOpusReception, FarIndexesCostOnlyTheirPackets) {
    const ReceptionClip clip;
    // With this many slots, storage has to follow the packets held; a table with one entry per
    // slot could not be allocated.
    TalkieOpusReception reception(1276, INT64_MAX, INT64_MAX);
    ASSERT_TRUE(reception.add(INT64_MAX - 1, std::vector<Bytes>{receptionPacket(0)}));
    EXPECT_EQ(reception.receivedEnd(), INT64_MAX);
    EXPECT_EQ(reception.packet(INT64_MAX - 2), nullptr);
    // Two packets from INT64_MAX - 1 would end past the largest std::int64_t, so a bound check
    // that adds the index and the count would overflow.
    EXPECT_FALSE(reception.add(INT64_MAX - 1, std::vector<Bytes>{receptionPacket(0), receptionPacket(1)}));
    EXPECT_FALSE(reception.markEnd(INT64_MAX, 0, clip.digest, 1)) << "no clip has that many packets";

    TalkieOpusReception wide(1276, INT64_MAX, INT64_MAX);
    ASSERT_TRUE(wide.add(3, std::vector<Bytes>{clip.packets[3]}));
    ASSERT_TRUE(wide.markEnd(5, clip.lookahead48k, clip.digest, clip.samples));
    EXPECT_EQ(wide.missing(), (std::vector<TalkieOpusRange>{{0, 3}, {4, 1}}));
}

TEST(TalkieOpusReception, RefusesARebuildWithAnotherDigest) {
    const ReceptionClip clip;
    auto reception = fileReception();
    ASSERT_TRUE(reception.add(0, clip.packets));
    auto tampered = clip.digest;
    tampered[0] ^= 1;
    // markEnd accepts the altered digest even though all packets are stored. The mismatch shows
    // only when archive() rebuilds the file, and it is thrown, not returned as an empty result.
    ASSERT_TRUE(reception.markEnd(5, clip.lookahead48k, tampered, clip.samples));
    expectError<FormatError>([&] { (void)reception.archive(); }, "Talkie archive differs from the original");
}

TEST(TalkieOpusReception, RefusesARebuildAboveTheArchiveCap) {
    // 206 packets of 1272 bytes store 262032 bytes, within the cap; their
    // archive adds headers and lacing and passes it.
    const std::vector<Bytes> packets(206, Bytes(1272, 5));
    const std::int64_t samples = 206 * 320;
    const auto archive = archiveTalkieOpus(packets, 0, samples);
    ASSERT_GT(archive.size(), 262144U);
    auto reception = fileReception();
    ASSERT_TRUE(reception.add(0, packets));
    // The digest is the true one of the oversized archive, so the refusal comes from the size,
    // although the message is the same as for a wrong digest.
    ASSERT_TRUE(reception.markEnd(206, 0, crypto::sha256(archive), samples));
    expectError<FormatError>([&] { (void)reception.archive(); }, "Talkie archive differs from the original");
}

TEST(TalkieOpusReception, SnapshotsShareContentAndCloseForgetsIt) {
    const ReceptionClip clip;
    auto reception = fileReception();
    ASSERT_TRUE(reception.add(0, receptionRun(0, 4)));
    ASSERT_TRUE(reception.markEnd(5, clip.lookahead48k, clip.digest, clip.samples));
    auto copy = reception.snapshot();
    EXPECT_EQ(copy.packet(2), reception.packet(2)) << "the snapshot shares the stored packet";
    ASSERT_TRUE(copy.add(4, std::vector<Bytes>{clip.packets[4]}));
    EXPECT_EQ(copy.archive(), clip.archive);
    EXPECT_EQ(reception.missing(), (std::vector<TalkieOpusRange>{{4, 1}})) << "the source does not change";

    // Closing twice is allowed. Afterwards an empty missing() does not mean the clip is complete:
    // archive() returns nothing, and packets and ends are refused.
    reception.close();
    reception.close();
    EXPECT_TRUE(reception.closed());
    EXPECT_FALSE(reception.add(4, std::vector<Bytes>{clip.packets[4]}));
    EXPECT_FALSE(reception.markEnd(5, clip.lookahead48k, clip.digest, clip.samples));
    EXPECT_TRUE(reception.missing().empty());
    EXPECT_EQ(reception.archive(), std::nullopt);
    EXPECT_EQ(reception.packet(0), nullptr);
    EXPECT_EQ(reception.storedBytes(), 0);
    EXPECT_EQ(copy.archive(), clip.archive) << "closing the source leaves the snapshot whole";

    // A snapshot of a closed reception starts open and empty; it does not copy the closed state.
    auto fresh = reception.snapshot();
    EXPECT_FALSE(fresh.closed());
    EXPECT_EQ(fresh.receivedEnd(), 0);
    EXPECT_TRUE(fresh.add(0, std::vector<Bytes>{clip.packets[0]}));
}

}  // namespace
}  // namespace ulvox
