/*
 * Covers the three commands of an Opus file transfer: an offer, a list of missing ranges and a run
 * of packets. Each is a CBOR list that starts with version 1, the id, the digest and a kind
 * number, which is 0, 1 or 2 in that order. Values are checked when a command is made, the encoded
 * size and list length when it is encoded, and decode() takes only the canonical bytes of a valid
 * command. Expected byte forms and exact messages make a changed layout show up.
 */
#include "ulvox_protocol/voice/talkie_opus_transfer.h"
#include "test_support/expect_error.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

using test::expectError;

const std::string kOpusTransferId = "ab-_CDefGHijKLmnOPqrSTuv";
const Bytes kOpusDigest(32, 0xA5);

// A lookahead of 312 counts as 312 / 3 = 104 samples, so 16000 samples end at 16104. At 320
// samples a packet that is inside packet 51, which spans 16000 to 16320, so 51 is the only count
// that fits.
TalkieOpusOffer transferOffer() { return TalkieOpusOffer(kOpusTransferId, kOpusDigest, 4000, 51, 16000, 312); }

// The wire carries the id as its 18 decoded bytes, not as the 24 characters that the command
// classes take and return.
Value transferIdBytes() { return Value(base64Decode(kOpusTransferId)); }

Bytes transferCbor(ValueList items) { return CanonicalCbor::encode(Value(std::move(items))); }

TEST(TalkieOpusTransfer, EachCommandReadsBackFromItsBytes) {
    const auto sent = transferOffer();
    const auto bytes = sent.encode();
    EXPECT_EQ(bytes, transferCbor({1, transferIdBytes(), kOpusDigest, 0, 4000, 51, 16000, 312}));
    const auto read = std::get<TalkieOpusOffer>(TalkieOpusTransfer::decode(bytes));
    EXPECT_TRUE(read.sameOffer(sent));
    EXPECT_EQ(read.transferId(), kOpusTransferId);
    EXPECT_EQ(read.lookahead48k(), 312);

    const TalkieOpusMissing missing(kOpusTransferId, kOpusDigest, {{0, 1}, {2, 3}, {528, 1}});
    // Each range is an item of its own after the kind, with no outer list around them, so the
    // number of ranges counts towards the codec's list limit.
    EXPECT_EQ(missing.encode(), transferCbor({1, transferIdBytes(), kOpusDigest, 1, ValueList{0, 1}, ValueList{2, 3},
                                              ValueList{528, 1}}));
    const auto readMissing = std::get<TalkieOpusMissing>(TalkieOpusTransfer::decode(missing.encode()));
    EXPECT_EQ(readMissing.ranges(), missing.ranges());
    EXPECT_TRUE(readMissing.sameFile(sent));

    const TalkieOpusPackets packets(kOpusTransferId, kOpusDigest, 7, {Bytes{1, 2}, Bytes(1276, 3)});
    // Unlike ranges, the packets sit together in one nested list after the first index.
    EXPECT_EQ(packets.encode(),
              transferCbor({1, transferIdBytes(), kOpusDigest, 2, 7, ValueList{Bytes{1, 2}, Bytes(1276, 3)}}));
    const auto readPackets = std::get<TalkieOpusPackets>(TalkieOpusTransfer::decode(packets.encode()));
    EXPECT_EQ(readPackets.first(), 7);
    EXPECT_EQ(readPackets.packets(), packets.packets());
    EXPECT_EQ(TalkieOpusTransfer::maxPacketCount(), 529);
}

TEST(TalkieOpusTransfer, ChecksCommandsWhenMade) {
    struct Case {
        std::string name;
        std::function<void()> make;
        std::string message;
    };
    const std::string identity = "Invalid Opus file identity";
    const std::string badOffer = "Invalid Opus final offer";
    const std::string badRange = "Invalid missing Opus range";
    const std::string badPackets = "Invalid Opus file packets";
    auto makeOffer = [](std::int64_t size, std::int64_t count, std::int64_t samples, std::int64_t lookahead) {
        // The constructor throws, so the call is wrapped here and run later by expectError. The
        // captures are copies because the arguments are gone by then.
        return [=] { TalkieOpusOffer(kOpusTransferId, kOpusDigest, size, count, samples, lookahead); };
    };
    auto makeMissing = [](std::vector<TalkieOpusRange> ranges) {
        return [ranges] { TalkieOpusMissing(kOpusTransferId, kOpusDigest, ranges); };
    };
    auto makePackets = [](std::int64_t first, std::vector<Bytes> packets) {
        return [=] { TalkieOpusPackets(kOpusTransferId, kOpusDigest, first, packets); };
    };
    // Identity is checked before the rest, and the number of ranges before their order: 266 copies
    // of {0, 1} give the message about the number although they also overlap. Ranges must ascend
    // with at least one packet between them, so {0, 1} followed by {1, 1} is refused and has to be
    // written as one range.
    const std::vector<Case> cases{
        {"23-character id", [] { TalkieOpusOffer("ab-_CDefGHijKLmnOPqrSTu", kOpusDigest, 4000, 51, 16000, 312); },
         identity},
        {"31-byte digest",
         [] {
             TalkieOpusMissing(kOpusTransferId, Bytes(31, 1), {{0, 1}});
         },
         identity},
        {"identity first", [] { TalkieOpusPackets("x", Bytes(32, 1), -1, {}); }, identity},
        {"packet count equal to the size", makeOffer(51, 51, 16000, 312), badOffer},
        {"archive above 262144 bytes", makeOffer(262145, 51, 16000, 312), badOffer},
        {"no packets", makeOffer(4000, 0, 1, 0), badOffer},
        {"530 packets", makeOffer(4000, 530, 169024, 65535 - 65535 % 3), badOffer},
        {"169025 samples", makeOffer(4000, 529, 169025, 0), badOffer},
        {"lookahead not a multiple of 3", makeOffer(4000, 51, 16000, 313), badOffer},
        {"lookahead above 65535", makeOffer(4000, 120, 16000, 65538), badOffer},
        {"end in the packet after", makeOffer(4000, 50, 16000, 312), badOffer},
        {"end before the last packet", makeOffer(4000, 52, 16000, 312), badOffer},
        {"no ranges", makeMissing({}), "Invalid number of missing Opus ranges"},
        {"266 ranges", makeMissing(std::vector<TalkieOpusRange>(266, {0, 1})), "Invalid number of missing Opus ranges"},
        {"touching ranges", makeMissing({{0, 1}, {1, 1}}), badRange},
        {"descending ranges", makeMissing({{4, 1}, {0, 1}}), badRange},
        {"an empty range", makeMissing({{0, 0}}), badRange},
        {"a negative first", makeMissing({{-1, 2}}), badRange},
        {"a range past 529", makeMissing({{528, 2}}), badRange},
        {"25 packets", makePackets(0, std::vector<Bytes>(25, Bytes{1})), badPackets},
        {"an empty packet", makePackets(0, {Bytes{1}, Bytes{}}), badPackets},
        {"a packet of 1277 bytes", makePackets(0, {Bytes(1277, 1)}), badPackets},
        {"two packets at 528", makePackets(528, {Bytes{1}, Bytes{2}}), badPackets},
        {"a negative first packet", makePackets(-1, {Bytes{1}}), badPackets},
        {"no packets at all", makePackets(0, {}), badPackets},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectError<FormatError>(c.make, c.message);
    }
    // The bounds themselves are valid.
    EXPECT_NO_THROW(TalkieOpusOffer(kOpusTransferId, kOpusDigest, 262144, 529, 169024, 0));
    EXPECT_NO_THROW(TalkieOpusMissing(kOpusTransferId, kOpusDigest, {{0, 1}, {2, 1}}));
    // Packets 527 and 528 are the last two of the 529 possible.
    EXPECT_NO_THROW(TalkieOpusPackets(kOpusTransferId, kOpusDigest, 527, {Bytes{1}, Bytes{2}}));
    std::vector<TalkieOpusRange> most;
    // 265 is the most ranges that can exist: single packets at 0, 2 and so on up to 528 leave the
    // smallest gaps, and (529 + 1) / 2 = 265.
    for (std::int64_t i = 0; i < 265; ++i) most.push_back({2 * i, 1});
    EXPECT_NO_THROW(TalkieOpusMissing(kOpusTransferId, kOpusDigest, most));
}

TEST(TalkieOpusTransfer, RefusesCommandsTooLargeToEncode) {
    // 24 packets of 1276 bytes are valid in number and in size, but together carry 30624 bytes, so
    // the refusal comes from encode() and not from the constructor.
    const TalkieOpusPackets full(kOpusTransferId, kOpusDigest, 0, std::vector<Bytes>(24, Bytes(1276, 1)));
    expectError<FormatError>([&] { (void)full.encode(); }, "Opus transfer command too large");
    std::vector<TalkieOpusRange> ranges;
    for (std::int64_t i = 0; i < 253; ++i) ranges.push_back({2 * i, 1});
    // 4 + 253 items pass the codec's list limit of 256.
    const TalkieOpusMissing many(kOpusTransferId, kOpusDigest, ranges);
    EXPECT_THROW((void)many.encode(), FormatError);
    // 252 ranges and the 4 leading items make exactly 256.
    ranges.pop_back();
    EXPECT_NO_THROW((void)TalkieOpusMissing(kOpusTransferId, kOpusDigest, ranges).encode());
}

TEST(TalkieOpusTransfer, DecodesOnlyTheCanonicalFormOfValidCommands) {
    struct Case {
        std::string name;
        Bytes bytes;
        std::string message;
    };
    const std::string invalid = "Invalid Opus transfer command";
    const Bytes id = base64Decode(kOpusTransferId);
    // The message tells which check refused. A wrong layout or type mostly gives the general one,
    // while a well-formed list with bad values gets the message of the command's own check, as for
    // the 31-byte digest or the offer whose size equals its packet count. A 17-byte id counts as a
    // wrong layout.
    const std::vector<Case> cases{
        {"too large", Bytes(16385, 0), "Opus transfer command too large"},
        {"a map", CanonicalCbor::encode(Value(ValueMap{{"a", 1}})), invalid},
        {"two items", transferCbor({1, id}), invalid},
        {"version 2", transferCbor({2, id, kOpusDigest, 0, 4000, 51, 16000, 312}), invalid},
        {"a 17-byte id", transferCbor({1, Bytes(17, 1), kOpusDigest, 0, 4000, 51, 16000, 312}), invalid},
        {"a text digest", transferCbor({1, id, "digest", 0, 4000, 51, 16000, 312}), invalid},
        {"a short digest", transferCbor({1, id, Bytes(31, 1), 0, 4000, 51, 16000, 312}), "Invalid Opus file identity"},
        {"no kind", transferCbor({1, id, kOpusDigest}), invalid},
        {"kind 3", transferCbor({1, id, kOpusDigest, 3, 1}), invalid},
        {"an offer of 3 numbers", transferCbor({1, id, kOpusDigest, 0, 4000, 51, 16000}), invalid},
        {"an offer with a text", transferCbor({1, id, kOpusDigest, 0, 4000, 51, 16000, "312"}), invalid},
        {"an invalid offer", transferCbor({1, id, kOpusDigest, 0, 51, 51, 16000, 312}), "Invalid Opus final offer"},
        {"a range of three", transferCbor({1, id, kOpusDigest, 1, ValueList{0, 1, 2}}), "Invalid Opus packet range"},
        {"a range that is no list", transferCbor({1, id, kOpusDigest, 1, 0}), "Invalid Opus packet range"},
        {"no ranges", transferCbor({1, id, kOpusDigest, 1}), "Invalid number of missing Opus ranges"},
        {"packets without a list", transferCbor({1, id, kOpusDigest, 2, 0, Bytes{1}}), invalid},
        {"a packet that is a text", transferCbor({1, id, kOpusDigest, 2, 0, ValueList{"a"}}), invalid},
        {"packets with an extra item", transferCbor({1, id, kOpusDigest, 2, 0, ValueList{Bytes{1}}, 0}), invalid},
        {"an invalid packets command", transferCbor({1, id, kOpusDigest, 2, 528, ValueList{Bytes{1}, Bytes{1}}}),
         "Invalid Opus file packets"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectError<FormatError>([&] { (void)TalkieOpusTransfer::decode(c.bytes); }, c.message);
    }

    // The version written in two bytes (0x18 0x01) instead of one: the codec
    // or the re-encoding refuses it.
    auto longer = transferOffer().encode();
    // Byte 0 is the list head, a single byte for eight items, so the version is byte 1. The check
    // keeps the edit below from hitting another field if the layout changes.
    ASSERT_EQ(longer[1], 0x01);
    longer[1] = 0x18;
    longer.insert(longer.begin() + 2, 0x01);
    EXPECT_THROW((void)TalkieOpusTransfer::decode(longer), FormatError);
    auto trailing = transferOffer().encode();
    // The offer itself stays whole, so only the extra byte can cause the refusal.
    trailing.push_back(0);
    EXPECT_THROW((void)TalkieOpusTransfer::decode(trailing), FormatError);
}

TEST(TalkieOpusTransfer, ComparesFilesAndOffers) {
    const auto base = transferOffer();
    const TalkieOpusOffer otherSize(kOpusTransferId, kOpusDigest, 4001, 51, 16000, 312);
    const TalkieOpusOffer otherDigest(kOpusTransferId, Bytes(32, 0xA4), 4000, 51, 16000, 312);
    // This id differs only in the case of its first letter, which makes it another id in base64.
    const TalkieOpusOffer otherId("Ab-_CDefGHijKLmnOPqrSTuv", kOpusDigest, 4000, 51, 16000, 312);
    // The same id and digest are enough for sameFile, so the size of 4001 makes no difference
    // there; sameOffer compares it too.
    EXPECT_TRUE(base.sameFile(otherSize));
    EXPECT_FALSE(base.sameOffer(otherSize));
    EXPECT_FALSE(base.sameFile(otherDigest));
    EXPECT_FALSE(base.sameFile(otherId));
    EXPECT_TRUE(base.sameOffer(transferOffer()));

    // A post matches when its name ends in a colon followed by the id. The part before the colon
    // may be empty, but the colon is required and nothing may follow the id.
    EXPECT_TRUE(base.belongsToGroupPost("post:" + kOpusTransferId));
    EXPECT_TRUE(base.belongsToGroupPost(":" + kOpusTransferId));
    EXPECT_FALSE(base.belongsToGroupPost(kOpusTransferId));
    EXPECT_FALSE(base.belongsToGroupPost("post-" + kOpusTransferId));
    EXPECT_FALSE(base.belongsToGroupPost("post:" + kOpusTransferId + "x"));
}

}  // namespace
}  // namespace ulvox
