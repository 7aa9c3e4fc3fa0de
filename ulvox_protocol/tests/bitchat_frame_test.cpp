/*
 * Checks how Bitchat packets are read, written, padded, compressed, signed and relayed. Packets
 * come from two sources: a hand-laid byte builder for input the writers would not emit, and the
 * writer functions themselves. Decoding runs in two stages that are tested apart: the frame stage
 * checks lengths, flags and ceilings, and the payload stage inflates, so a frame can be accepted
 * while its payload is refused. Signing needs a locally built frame, a callback that still permits
 * the purpose, and a key; verification then has to survive what a relay may change. Limits are
 * mostly tested in pairs, with the last accepted value next to the first refused one.
 */
#include "ulvox_protocol/bitchat/bitchat_frame.h"
#include "test_support/expect_error.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/errors.h"

namespace ulvox::bitchat {
namespace {

using test::expectError;

const Bytes kSender{1, 2, 3, 4, 5, 6, 7, 8};
const Bytes kRecipient{9, 10, 11, 12, 13, 14, 15, 16};
const Bytes kBroadcast(8, 0xFF);
constexpr std::int64_t kTime = 1'760'000'000'000;

// A packet laid out byte by byte, so that the reader meets what no writer
// of ours would produce.
struct Raw {
    // The defaults describe a plain version 1 packet with an empty payload, so a test sets just
    // the fields it is about.
    int version = 1;
    int type = 2;
    int ttl = 7;
    // Extra flag bits. The recipient, route and signature bits are added by bytes() from the
    // members below, so the compressed flag is the one that has to be set here by hand.
    std::uint8_t flags = 0;
    // Overrides the length field alone and leaves the payload as it is, which lets a packet claim
    // more bytes than it carries. Unset, the real payload size is written.
    std::optional<std::size_t> declaredLength;
    bool recipient = false;
    // An engaged but empty list differs from no list: it sets the route flag and writes a count
    // byte of 0, while an unset one writes neither.
    std::optional<std::vector<Bytes>> route;
    Bytes payload;
    bool signature = false;
    Bytes trailing;

    // Lays out the header in wire order, big-endian: version, type, TTL, 8 bytes of time, flags at
    // offset 11, length, then the 8-byte sender. Payload therefore starts at 22 in a plain version
    // 1 packet and at 24 in a plain version 2 packet. Nothing is validated, since refusing bad
    // input is the reader's job.
    Bytes bytes() const {
        Bytes out{static_cast<std::uint8_t>(version), static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(ttl)};
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(kTime >> shift));
        std::uint8_t all = flags;
        if (recipient) all |= kBitchatFlagRecipient;
        if (route) all |= kBitchatFlagRoute;
        if (signature) all |= kBitchatFlagSignature;
        out.push_back(all);
        const std::size_t length = declaredLength.value_or(payload.size());
        // Version 1 has a 2-byte length and any other version gets 4 bytes, so versions 0 and 3
        // are laid out like version 2.
        for (int shift = version == 1 ? 8 : 24; shift >= 0; shift -= 8) {
            out.push_back(static_cast<std::uint8_t>(length >> shift));
        }
        out.insert(out.end(), kSender.begin(), kSender.end());
        if (recipient) out.insert(out.end(), kRecipient.begin(), kRecipient.end());
        // The route is written whatever the version is. That is how a version 1 packet can carry
        // the route flag and route bytes that its reader has to ignore.
        if (route) {
            // The count is a single byte, so a list of more than 255 hops would wrap around here.
            out.push_back(static_cast<std::uint8_t>(route->size()));
            for (const Bytes& hop : *route) out.insert(out.end(), hop.begin(), hop.end());
        }
        out.insert(out.end(), payload.begin(), payload.end());
        // Filler of the right size. It is enough for testing where the signature lies, but it does
        // not verify under a key.
        if (signature) out.insert(out.end(), kBitchatSignatureSize, 0x5A);
        out.insert(out.end(), trailing.begin(), trailing.end());
        return out;
    }
};

Bytes rawDeflate(ByteView data) {
    z_stream stream{};
    // Negative window bits make zlib emit raw DEFLATE with a 32 KiB window, without the zlib
    // header and checksum.
    EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives the worst-case size for this stream, so the single Z_FINISH call below
    // can end the stream without a loop for more output. It has to follow deflateInit2 because the
    // bound depends on those settings.
    Bytes out(deflateBound(&stream, static_cast<uLong>(data.size())));
    // zlib declares next_in without const by default, though deflate only reads from it.
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    // Cuts the worst-case buffer down to the bytes really produced. Leftover zeros would otherwise
    // count as compressed data.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// A compressed payload section: the declared size, then the DEFLATE data.
Bytes compressedSection(std::size_t declared, ByteView deflated, int version = 1) {
    Bytes out;
    // The prefix is as wide as the packet's own length field. In version 1 a declared size of
    // 10330 becomes the two bytes 0x28 0x5A.
    for (int shift = version == 1 ? 8 : 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(declared >> shift));
    }
    out.insert(out.end(), deflated.begin(), deflated.end());
    return out;
}

// Wraps the section in a version 1 packet. The packet's length field counts the prefix too: 10
// deflated bytes give a length of 12. The declared size is not checked against the data, so tests
// can make the two disagree.
Raw compressed(std::size_t declared, ByteView deflated) {
    Raw raw;
    raw.flags = kBitchatFlagCompressed;
    raw.payload = compressedSection(declared, deflated);
    return raw;
}

struct DecodeCase {
    std::string name;
    Bytes input;
    bool accepted;
};

TEST(BitchatFrameTest, DecodeAcceptsAndRefusesByTheReadersRules) {
    // The length field says 3, so a reader that ignores the route takes the count byte and the
    // first two hop bytes as payload and the remainder as trailing bytes. The packet is still
    // accepted.
    Raw v1Route;
    v1Route.route = std::vector<Bytes>{kRecipient};
    v1Route.payload = Bytes(3, 7);
    // With no hops and no payload the count is the last byte of the packet. Dropping it leaves the
    // 24-byte header with the route flag set and nothing after it.
    Raw noCount;
    noCount.version = 2;
    noCount.route = std::vector<Bytes>{};
    Bytes noCountBytes = noCount.bytes();
    noCountBytes.pop_back();  // the count byte itself
    // Two hops need 16 bytes after the count. Cutting one byte off the 41-byte packet leaves 15.
    Raw pastInput;
    pastInput.version = 2;
    pastInput.route = std::vector<Bytes>{kRecipient, kRecipient};
    Bytes pastInputBytes = pastInput.bytes();
    pastInputBytes.resize(pastInputBytes.size() - 1);
    Raw emptyRoute;
    emptyRoute.version = 2;
    emptyRoute.route = std::vector<Bytes>{};
    emptyRoute.payload = Bytes{42};
    Raw trailing;
    trailing.payload = Bytes{1, 2, 3};
    trailing.trailing = Bytes{9, 9, 9, 9};
    Raw oversized;
    oversized.type = 1;
    oversized.payload = Bytes(10, 0);
    // The size is taken while trailing is still empty: 22 header bytes plus 10 of payload. Adding
    // ceiling - 32 + 1 bytes makes the packet exactly one byte too long, which shows that trailing
    // bytes count towards the frame ceiling even though the payload is small.
    oversized.trailing = Bytes(BitchatLimits::frameCeiling(1) - oversized.bytes().size() + 1, 0);
    Raw atCeiling = oversized;
    atCeiling.trailing.pop_back();
    Raw version0;
    version0.version = 0;
    Raw version3;
    version3.version = 3;
    // Declares 5 bytes and carries 4, with nothing behind them that could fill the gap.
    Raw shortPayload;
    shortPayload.declaredLength = 5;
    shortPayload.payload = Bytes(4, 0);
    Raw aboveCeiling;
    aboveCeiling.type = 32;
    aboveCeiling.payload = Bytes(1281, 0);
    // Ten zero bytes are no valid DEFLATE stream. The case declaring 10320 is accepted all the
    // same, because the frame stage only compares sizes: at most 1032 output bytes for each
    // deflated byte, not counting the prefix. 10320 / 10 is exactly 1032, and 10330 / 10 is 1033.
    const Bytes deflated(10, 0);

    const std::vector<DecodeCase> cases{
        {"21 bytes", Bytes(21, 1), false},
        {"version 0", version0.bytes(), false},
        {"version 3", version3.bytes(), false},
        {"one byte above the frame ceiling", oversized.bytes(), false},
        {"at the frame ceiling", atCeiling.bytes(), true},
        {"version 1 ignores the route flag", v1Route.bytes(), true},
        {"version 2 route without its count", noCountBytes, false},
        {"version 2 route past the input", pastInputBytes, false},
        {"version 2 route of 0 entries", emptyRoute.bytes(), true},
        {"trailing bytes", trailing.bytes(), true},
        {"payload past the input", shortPayload.bytes(), false},
        {"payload above the type's ceiling", aboveCeiling.bytes(), false},
        {"compressed: payload only the prefix", compressed(1, {}).bytes(), false},
        {"compressed: declared 0", compressed(0, deflated).bytes(), false},
        {"compressed: declared 1033 times", compressed(10330, deflated).bytes(), false},
        {"compressed: declared 1032 times", compressed(10320, deflated).bytes(), true},
    };
    for (const DecodeCase& c : cases) {
        EXPECT_EQ(BitchatFrame::tryDecode(c.input).has_value(), c.accepted) << c.name;
    }
}

TEST(BitchatFrameTest, IndexesRoutesAndTrailingBytes) {
    Raw emptyRoute;
    emptyRoute.version = 2;
    emptyRoute.route = std::vector<Bytes>{};
    emptyRoute.payload = Bytes{42};
    const auto route0 = BitchatFrame::tryDecode(emptyRoute.bytes());
    ASSERT_TRUE(route0);
    EXPECT_EQ(route0->routeCount(), 0u);
    // An empty route still occupies its count byte, so the payload starts one byte after the route
    // and not at the same place.
    EXPECT_EQ(route0->payloadStart(), route0->routeStart() + 1);
    EXPECT_EQ(Bytes(route0->payloadSection().begin(), route0->payloadSection().end()), Bytes{42});

    Raw routed;
    routed.version = 2;
    routed.recipient = true;
    routed.route = std::vector<Bytes>{kSender, kRecipient};
    routed.payload = Bytes{5, 6};
    const auto withRoute = BitchatFrame::tryDecode(routed.bytes());
    ASSERT_TRUE(withRoute);
    EXPECT_EQ(withRoute->routeCount(), 2u);
    // The view holds the hops alone, 2 times 8 bytes, without the count byte.
    EXPECT_EQ(withRoute->route().size(), 16u);
    EXPECT_EQ(Bytes(withRoute->recipient()->begin(), withRoute->recipient()->end()), kRecipient);
    EXPECT_FALSE(withRoute->isBroadcast());

    Raw trailing;
    trailing.payload = Bytes{1, 2, 3};
    trailing.signature = true;
    trailing.trailing = Bytes{9, 9, 9, 9};
    const auto padded = BitchatFrame::tryDecode(trailing.bytes());
    ASSERT_TRUE(padded);
    // The declared length ends the payload, and the signature is read directly after it. Had the
    // reader measured from the end of the input, the four trailing bytes would have shifted both.
    EXPECT_EQ(Bytes(padded->payloadSection().begin(), padded->payloadSection().end()), (Bytes{1, 2, 3}));
    EXPECT_EQ(Bytes(padded->signature()->begin(), padded->signature()->end()), Bytes(64, 0x5A));
    // A packet without a recipient counts as broadcast. One that came from tryDecode is not local,
    // which matters for signing.
    EXPECT_TRUE(padded->isBroadcast());
    EXPECT_FALSE(padded->local());

    Raw v1Route;
    v1Route.route = std::vector<Bytes>{kRecipient};
    const auto ignored = BitchatFrame::tryDecode(v1Route.bytes());
    ASSERT_TRUE(ignored);
    EXPECT_EQ(ignored->routeCount(), 0u);
    // Offset 11 is the flags byte. Version 1 drops the route bit from the bytes that are signed,
    // in line with ignoring the route itself.
    EXPECT_EQ(ignored->signaturePreimage()[11] & kBitchatFlagRoute, 0);
}

TEST(BitchatFrameTest, InflatesExactlyTheDeclaredSize) {
    // A run of one letter deflates to a few bytes, yet sizes near 500 stay within the ratio limit.
    // All three cases thus pass the frame stage and differ only when inflated.
    const Bytes text(500, 'a');
    const Bytes deflated = rawDeflate(text);
    struct Case {
        std::string name;
        std::size_t declared;
        bool decoded;
    };
    const std::vector<Case> cases{
        {"exact", 500, true},
        {"one byte more than declared", 499, false},
        {"one byte less than declared", 501, false},
    };
    for (const Case& c : cases) {
        const auto frame = BitchatFrame::tryDecode(compressed(c.declared, deflated).bytes());
        ASSERT_TRUE(frame) << c.name;
        // The size comes from the prefix, so it is reported even when it turns out to be wrong.
        EXPECT_EQ(frame->uncompressedSize(), c.declared);
        const auto payload = BitchatPayload::tryDecode(*frame);
        EXPECT_EQ(payload.has_value(), c.decoded) << c.name;
        if (payload) {
            EXPECT_EQ(*payload, text);
        }
    }
    // A back reference before the start of the output, and data that is no
    // DEFLATE stream at all.
    const Bytes farBack{0x03, 0x02, 0x00};
    // Declaring 4 bytes for 3 deflated ones is well within the ratio, so the frame is accepted and
    // the refusal has to come from the inflater.
    const auto back = BitchatFrame::tryDecode(compressed(4, farBack).bytes());
    ASSERT_TRUE(back);
    EXPECT_FALSE(BitchatPayload::tryDecode(*back));
    const auto junk = BitchatFrame::tryDecode(compressed(4, Bytes{0xFF, 0xFF, 0xFF}).bytes());
    ASSERT_TRUE(junk);
    EXPECT_FALSE(BitchatPayload::tryDecode(*junk));
}

TEST(BitchatFrameTest, PadsToTheBlockSizes) {
    struct Case {
        std::size_t length;
        std::size_t padded;
        std::uint8_t fill;
    };
    // The fill byte equals the number of bytes added, so it must fit in one byte. Length 1 grows
    // by 255 to 256, and 240 grows by 16. At 241 only 15 bytes would be left to the block, and the
    // data stays unpadded. Rows with fill 0 add nothing, so the inner loop below does not run for
    // them.
    const std::vector<Case> cases{
        {0, 0, 0},       {1, 256, 255},     {240, 256, 16},   {241, 241, 0},    {256, 256, 0},
        {257, 512, 255}, {496, 512, 16},    {497, 497, 0},    {769, 1024, 255}, {1008, 1024, 16},
        {1009, 1009, 0}, {1793, 2048, 255}, {2032, 2048, 16}, {2033, 2033, 0},
    };
    for (const Case& c : cases) {
        const Bytes padded = BitchatPadding::pad(Bytes(c.length, 0xAB));
        ASSERT_EQ(padded.size(), c.padded) << c.length;
        for (std::size_t i = c.length; i < padded.size(); ++i) ASSERT_EQ(padded[i], c.fill) << c.length;
    }
    expectError<ArgumentError>([] { BitchatPadding::targetSize(-1); }, "Invalid argument: length");
    // Only the Noise types are padded when written.
    EXPECT_EQ(BitchatFrame::v1(Bytes(10, 1), kSender, kTime, 7, 2).bytes().size(), 32u);
    // Type 16 grows from 22 + 10 = 32 bytes to the 256-byte block, while type 2 above keeps its 32
    // bytes.
    EXPECT_EQ(BitchatFrame::v1(Bytes(10, 1), kSender, kTime, 7, 16).bytes().size(), 256u);
}

TEST(BitchatFrameTest, WritersRefuseBadFieldsInOrder) {
    const Bytes seven(7, 1);
    const Bytes nine(9, 1);
    struct Case {
        std::string name;
        std::function<void()> write;
        std::string message;
    };
    // A case may break two rules at once, and then the message tells which check ran first: with
    // TTL 256 and a 7-byte sender the byte field error wins. The lambdas capture the local ids by
    // reference and run within this test.
    const std::vector<Case> cases{
        {"TTL 256 before a bad sender", [&] { BitchatFrame::v1({}, seven, kTime, 256, 2); },
         "Invalid Bitchat byte field"},
        {"type -1", [&] { BitchatFrame::v1({}, kSender, kTime, 7, -1); }, "Invalid Bitchat byte field"},
        {"negative time", [&] { BitchatFrame::v1({}, kSender, -1, 7, 2); }, "Invalid Bitchat field"},
        {"short sender", [&] { BitchatFrame::v1({}, seven, kTime, 7, 2); }, "Invalid Bitchat field"},
        {"long recipient",
         [&] {
             BitchatFrame::v1({}, kSender, kTime, 7, 2, {nine, false});
         },
         "Invalid Bitchat field"},
        {"65536 bytes", [&] { BitchatFrame::v1(Bytes(65536, 0), kSender, kTime, 7, 17); }, "Invalid Bitchat field"},
        {"above the type's ceiling", [&] { BitchatFrame::v1(Bytes(4097, 0), kSender, kTime, 7, 1); },
         "Invalid Bitchat field"},
        {"private file to everyone",
         [&] { BitchatFrame::encryptedPrivateFile(Bytes(20, 0), kBroadcast, kSender, kTime); },
         "Invalid Bitchat private file frame"},
        {"private file of 19 bytes",
         [&] { BitchatFrame::encryptedPrivateFile(Bytes(19, 0), kRecipient, kSender, kTime); },
         "Invalid Bitchat private file frame"},
        {"media too long", [&] { BitchatFrame::fileTransfer(Bytes(1179737, 0), kSender, kTime); },
         "Invalid Bitchat media field"},
        {"private media too long",
         [&] { BitchatFrame::encryptedPrivateFile(Bytes(1179729, 0), kRecipient, kSender, kTime); },
         "Invalid Bitchat media field"},
        {"media with a short sender", [&] { BitchatFrame::fileTransfer(Bytes(1, 0), seven, kTime); },
         "Invalid Bitchat media field"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectError<FormatError>(c.write, c.message);
    }
    // The largest accepted media. Both kinds end at 1179760 bytes in all: 1179736 plus a 24-byte
    // header, or 1179728 plus the same header and an 8-byte recipient. One more payload byte is
    // refused in the cases above.
    EXPECT_EQ(BitchatFrame::fileTransfer(Bytes(1179736, 0), kSender, kTime).bytes().size(), 1179760u);
    EXPECT_EQ(BitchatFrame::encryptedPrivateFile(Bytes(1179728, 0), kRecipient, kSender, kTime).bytes().size(),
              1179760u);
}

TEST(BitchatFrameTest, SignsOnlyWhatMaySignAndVerifiesAfterRelay) {
    const auto key = crypto::Ed25519KeyPair::generate();
    const auto always = [] { return true; };
    Bytes distinct(256);
    for (std::size_t i = 0; i < distinct.size(); ++i) distinct[i] = static_cast<std::uint8_t>(i);
    struct Case {
        std::string name;
        BitchatFrame frame;
        bool signable;
    };
    // The decoded packet is only 9 bytes long, far below the 99 that may be signed when built
    // locally. It is refused because it was read from bytes, since a node signs only what it
    // wrote.
    const std::vector<Case> cases{
        {"99-byte public message", BitchatFrame::v1(Bytes(99, 1), kSender, kTime, 7, 2), true},
        {"100-byte public message", BitchatFrame::v1(Bytes(100, 1), kSender, kTime, 7, 2), false},
        {"file of 256 distinct bytes", BitchatFrame::fileTransfer(distinct, kSender, kTime), true},
        {"file of 300 zero bytes", BitchatFrame::fileTransfer(Bytes(300, 0), kSender, kTime), false},
        {"decoded packet", *BitchatFrame::tryDecode(BitchatFrame::v1(Bytes(9, 1), kSender, kTime, 7, 2).bytes()),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.frame.canAttachSignature(), c.signable);
        if (!c.signable) {
            expectError<StateError>([&] { BitchatSigning::sign(c.frame, always, key); },
                                    "Bitchat frame is not signable");
            continue;
        }
        const BitchatFrame signed_ = BitchatSigning::sign(c.frame, always, key);
        EXPECT_TRUE(BitchatSigning::verify(signed_, key.publicKey));
        // A signed frame cannot be signed a second time.
        EXPECT_FALSE(signed_.canAttachSignature());
        // Relaying rewrites the TTL, so the signature must not cover it. The RSR flag set next is
        // not covered either.
        Bytes relayed = signed_.relayBytes(0);
        EXPECT_TRUE(BitchatSigning::verify(*BitchatFrame::tryDecode(relayed), key.publicKey));
        relayed[11] |= kBitchatFlagRsr;
        EXPECT_TRUE(BitchatSigning::verify(*BitchatFrame::tryDecode(relayed), key.publicKey));
        // Flips one payload bit in a copy that has just verified with its changed TTL and flag, so
        // the failure can only come from the payload.
        relayed[signed_.payloadStart()] ^= 1;
        EXPECT_FALSE(BitchatSigning::verify(*BitchatFrame::tryDecode(relayed), key.publicKey));
        // A key of the wrong length and a frame without a signature both give false and do not
        // throw.
        EXPECT_FALSE(BitchatSigning::verify(signed_, Bytes(31, 0)));
        EXPECT_FALSE(BitchatSigning::verify(c.frame, key.publicKey));
    }
}

TEST(BitchatFrameTest, SigningAndRelayRefusals) {
    const auto key = crypto::Ed25519KeyPair::generate();
    const BitchatFrame frame = BitchatFrame::v1(Bytes(5, 1), kSender, kTime, 3, 2);
    expectError<StateError>(
        [&] {
            BitchatSigning::sign(
                frame, [] { return false; }, key);
        },
        "Retired Bitchat signing purpose");
    // The callback allows the first two questions and refuses the third. The error therefore shows
    // that permission is asked again during signing, and that a purpose retired halfway still
    // stops it.
    int asked = 0;
    expectError<StateError>(
        [&] {
            BitchatSigning::sign(
                frame, [&] { return ++asked < 3; }, key);
        },
        "Retired Bitchat signing purpose");
    // A key pair left at its defaults. The callback agrees here, so the refusal is about the key.
    crypto::Ed25519KeyPair broken;
    expectError<ArgumentError>(
        [&] {
            BitchatSigning::sign(
                frame, [] { return true; }, broken);
        },
        "Expected a Bitchat Ed25519 key");
    expectError<FormatError>([&] { frame.withSignature(Bytes(63, 0)); }, "Invalid Bitchat signature");
    // The frame was built with TTL 3. A relay may not raise it, so 4 is refused, and 2 is accepted
    // below.
    expectError<FormatError>([&] { frame.relayBytes(4); }, "Invalid Bitchat relay TTL");
    expectError<FormatError>([&] { frame.relayBytes(-1); }, "Invalid Bitchat relay TTL");
    const Bytes relayed = frame.relayBytes(2);
    EXPECT_EQ(relayed[2], 2);
    // Offset 2 is the TTL. Comparing against a copy with that one byte changed proves that
    // relaying leaves the other bytes alone.
    Bytes same(frame.bytes().begin(), frame.bytes().end());
    same[2] = 2;
    EXPECT_EQ(relayed, same);
}

TEST(BitchatFrameTest, RandomPacketsSurviveARoundTrip) {
    // The fixed seed repeats the same sequence of packets on each run, so a failing round number
    // can be reproduced. The key pair is generated afresh and is not part of that sequence.
    std::mt19937_64 random(20261217);
    const std::vector<int> types{1, 2, 3, 16, 17, 32, 35, 160, 200};
    const auto key = crypto::Ed25519KeyPair::generate();
    for (int round = 0; round < 300; ++round) {
        const int type = types[random() % types.size()];
        const std::size_t ceiling = std::min<std::size_t>(BitchatLimits::payloadCeiling(type), 3000);
        // The + 1 makes both ends possible, an empty payload and one of exactly the ceiling, which
        // is capped at 3000 to keep the rounds small.
        Bytes payload(random() % (ceiling + 1));
        for (auto& byte : payload) byte = static_cast<std::uint8_t>(random());
        Bytes sender(8);
        for (auto& byte : sender) byte = static_cast<std::uint8_t>(random());
        BitchatFrame::V1Options options;
        if (random() % 2 == 0) options.recipient = kRecipient;
        options.isRsr = random() % 3 == 0;
        // The shift clears the top bit, so the value is never negative as a signed number. The
        // writer refuses negative times.
        const auto time = static_cast<std::int64_t>(random() >> 1);
        const int ttl = static_cast<int>(random() % 256);
        BitchatFrame written = BitchatFrame::v1(payload, sender, time, ttl, type, options);
        // Asking first is necessary because sign throws on a frame that may not be signed. About
        // half of the signable frames stay unsigned, so both forms get read back.
        if (written.canAttachSignature() && random() % 2 == 0) {
            written = BitchatSigning::sign(
                written, [] { return true; }, key);
        }
        const auto read = BitchatFrame::tryDecode(written.bytes());
        ASSERT_TRUE(read) << round;
        EXPECT_EQ(read->type(), type);
        EXPECT_EQ(read->ttl(), ttl);
        EXPECT_EQ(read->timestampMilliseconds(), static_cast<std::uint64_t>(time));
        EXPECT_EQ(Bytes(read->sender().begin(), read->sender().end()), sender);
        EXPECT_EQ(read->hasRecipient(), options.recipient.has_value());
        EXPECT_EQ(read->isRsr(), options.isRsr);
        // Type 16 frames can carry padding behind the payload. Getting exactly the original bytes
        // back shows that the declared length keeps the padding out.
        EXPECT_EQ(BitchatPayload::tryDecode(*read), payload);
        if (read->hasSignature()) {
            EXPECT_TRUE(BitchatSigning::verify(*read, key.publicKey));
        }
    }
}

}  // namespace
}  // namespace ulvox::bitchat
