/*
 * Pins down the byte layouts and limits of the Bitchat records, and what the ingress counters
 * keep. Records made by local are checked strictly and can encode; those made by tryDecode can be
 * read, but most are shown to throw StateError when asked to encode. The tests build wire bytes by
 * hand with entry and join, then change one piece at a time to see whether the record is refused,
 * loses a field or ignores the change. How strict a reader is differs by record: an announcement
 * tolerates a stray last byte, a peer state does not.
 */
#include "ulvox_protocol/bitchat/bitchat_records.h"
#include "test_support/expect_error.h"

#include <gtest/gtest.h>

#include <string>

#include "ulvox_protocol/bitchat/bitchat_ingress_diagnostics.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"

namespace ulvox::bitchat::records_test {
namespace {

using test::expectError;

const Bytes kNoise(32, 0x11);
const Bytes kSigning(32, 0x22);
const Bytes kTag{1, 2, 3, 4, 5, 6, 7, 8};

// One tag byte, one length byte, then the value. The length is cut to eight bits, so a value may
// have at most 255 bytes; 256 would be written as length 0. File records use wider lengths and are
// spelled out by hand instead.
Bytes entry(std::uint8_t tag, const Bytes& value) {
    Bytes out{tag, static_cast<std::uint8_t>(value.size())};
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

TEST(BitchatAnnouncementTest, LocalNicknameBudgets) {
    const auto a = BitchatAnnouncement::local(std::string(22, 'a'), kNoise, std::nullopt, kSigning);
    // The nickname entry takes 2 + 22 bytes, the two keys 2 + 32 each, and the system peer mark 3:
    // 24 + 34 + 34 + 3 = 95.
    EXPECT_EQ(a.encode().size(), 95u);
    EXPECT_TRUE(a.systemPeer());
    EXPECT_TRUE(a.local());
    EXPECT_TRUE(a.matchesPeerId(bitchatPeerId(kNoise)));
    EXPECT_FALSE(a.matchesPeerId(Bytes(7)));
    // A peer id is the first eight bytes of the SHA-256 of the noise key, so anyone holding the
    // key can check the id.
    Bytes digest = crypto::sha256(kNoise);
    digest.resize(8);
    EXPECT_EQ(a.peerId(), digest);
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // 18 bytes
    const std::string cluster25 = family + "\xE2\x80\x8D\xF0\x9F\x91\xA6";  // 25 bytes, one cluster
    // 25 bytes exceed the usual budget of 22 but are accepted because they form a single visible
    // character. Adding one more letter, as below, brings the 22 back.
    EXPECT_EQ(BitchatAnnouncement::local(cluster25, kNoise, std::nullopt, kSigning).nickname(), cluster25);
    const auto tagged = BitchatAnnouncement::local(std::string(16, 'b'), kNoise, ByteView(kTag), kSigning);
    // 73 is the size without nickname text: 2 + 34 + 34 + 3. The tag adds 2 + 8, giving 99 in all.
    // A nickname of 17 would make 100, the size at which a reader stops counting the tag, which is
    // why 16 is the limit here.
    EXPECT_EQ(tagged.encode().size(), 73u + 16 + 10);
    ASSERT_TRUE(tagged.recognitionTag());
    EXPECT_TRUE(std::ranges::equal(*tagged.recognitionTag(), kTag));
    const auto refuse = [](const std::string& nickname, std::optional<ByteView> tag, const Bytes& noise) {
        expectError<FormatError>([&] { BitchatAnnouncement::local(nickname, noise, tag, kSigning); },
                                 "Invalid local Bitchat announcement");
    };
    refuse(std::string(23, 'a'), std::nullopt, kNoise);
    refuse(std::string(17, 'a'), ByteView(kTag), kNoise);
    refuse(cluster25 + "a", std::nullopt, kNoise);
    refuse("", std::nullopt, kNoise);
    // 0xFF never occurs in valid UTF-8.
    refuse("\xFF", std::nullopt, kNoise);
    refuse("a", ByteView(kTag).first(7), kNoise);
    refuse("a", std::nullopt, Bytes(31));
}

TEST(BitchatAnnouncementTest, ReceivedEntries) {
    const Bytes base = join({entry(1, toBytes("bob")), entry(2, kNoise), entry(3, kSigning)});
    // The last byte 7 is too short to hold a tag and a length. It is ignored, whereas an entry
    // that promises more bytes than remain refuses the whole announcement, as {9, 5, 1} does
    // below.
    const auto plain = BitchatAnnouncement::tryDecode(join({base, entry(0xA1, kTag), entry(0xA2, {1}), Bytes{7}}));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->nickname(), "bob");
    EXPECT_TRUE(plain->recognitionTag());
    EXPECT_TRUE(plain->systemPeer());
    EXPECT_FALSE(plain->local());
    expectError<StateError>([&] { plain->encode(); }, "A received Bitchat announcement cannot encode");

    // A repeated optional entry cancels itself: the announcement still decodes but reports no tag.
    // Repeated keys behave differently, as the last one wins.
    EXPECT_FALSE(BitchatAnnouncement::tryDecode(join({base, entry(0xA1, kTag), entry(0xA1, kTag)}))->recognitionTag());
    // Only the value 1 marks a system peer, and only when the entry occurs once.
    EXPECT_FALSE(BitchatAnnouncement::tryDecode(join({base, entry(0xA2, {2})}))->systemPeer());
    EXPECT_FALSE(BitchatAnnouncement::tryDecode(join({base, entry(0xA2, {1}), entry(0xA2, {1})}))->systemPeer());
    // 100 bytes or more: the tag no longer counts, the rest does.
    const Bytes padded = join({base, entry(0xA1, kTag), entry(0x40, Bytes(100 - base.size() - 10 - 2))});
    ASSERT_EQ(padded.size(), 100u);
    const auto large = BitchatAnnouncement::tryDecode(padded);
    ASSERT_TRUE(large);
    EXPECT_FALSE(large->recognitionTag());
    EXPECT_EQ(large->nickname(), "bob");
    // A nickname longer than 19 bytes drops the tag too.
    EXPECT_FALSE(BitchatAnnouncement::tryDecode(join({entry(1, toBytes(std::string(20, 'n'))), entry(2, kNoise),
                                                      entry(3, kSigning), entry(0xA1, kTag)}))
                     ->recognitionTag());
    // A later key replaces an earlier one.
    EXPECT_TRUE(std::ranges::equal(BitchatAnnouncement::tryDecode(join({base, entry(2, Bytes(32, 0x33))}))->noiseKey(),
                                   Bytes(32, 0x33)));
    // Missing or broken pieces.
    EXPECT_FALSE(BitchatAnnouncement::tryDecode(join({entry(2, kNoise), entry(3, kSigning)})));
    // 0xC3 opens a two-byte UTF-8 character whose second byte is absent.
    EXPECT_FALSE(BitchatAnnouncement::tryDecode(join({entry(1, {0xC3}), entry(2, kNoise), entry(3, kSigning)})));
    // A signing key of the wrong length refuses everything, even though a good one came before it.
    EXPECT_FALSE(BitchatAnnouncement::tryDecode(join({base, entry(3, Bytes(31))})));
    EXPECT_FALSE(BitchatAnnouncement::tryDecode(join({base, Bytes{9, 5, 1}})));
    EXPECT_FALSE(BitchatAnnouncement::tryDecode(Bytes(4097)));
}

TEST(BitchatAnnouncementTest, NicknameForUlvoxen) {
    // Outer spaces are removed and inner runs become one space before the text is cut to its
    // budget.
    EXPECT_EQ(BitchatAnnouncement::nicknameForUlvoxen("  Ada   Lovelace "), "Ada Lovelace");
    EXPECT_EQ(BitchatAnnouncement::nicknameForUlvoxen(std::string(30, 'x')), std::string(22, 'x'));
    // One character of 25 bytes fits only through its own budget.
    const std::string cluster25 =
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F\x91\xA6";
    // The cut falls between visible characters, so the 25-byte one is kept whole and the letters
    // after it are dropped.
    EXPECT_EQ(BitchatAnnouncement::nicknameForUlvoxen(cluster25 + "abc"), cluster25);
    // A first character above 25 bytes leaves nothing, which local refuses.
    std::string combining = "a";
    // One letter with 15 two-byte accents is a single visible character of 31 bytes. It cannot be
    // split, so nothing is left.
    for (int i = 0; i < 15; ++i) combining += "\xCC\x81";
    EXPECT_EQ(BitchatAnnouncement::nicknameForUlvoxen(combining), "");
    EXPECT_EQ(BitchatAnnouncement::nicknameForUlvoxen(""), "");
}

TEST(BitchatFilePacketTest, LocalAndReceived) {
    const auto local = BitchatFilePacket::local(toBytes("hello"), "a.jpg", "image/jpeg");
    // The entries are name, size, MIME type and content. The first three have a two-byte length,
    // the content a four-byte one, all with the high byte first: 04 00000005 introduces "hello".
    EXPECT_EQ(hexEncode(local.encode()), "010005612e6a7067" "02000400000005" "03000a696d6167652f6a706567"
                                         "040000000568656c6c6f");
    const auto back = BitchatFilePacket::tryDecode(local.encode());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->fileName(), "a.jpg");
    EXPECT_EQ(back->mimeType(), "image/jpeg");
    EXPECT_EQ(back->size(), 5);
    expectError<StateError>([&] { back->encode(); }, "A received Bitchat file cannot encode");
    expectError<FormatError>([] { BitchatFilePacket::local({}, std::nullopt, "x"); }, "Invalid local Bitchat file size");
    // One byte more than 1 MiB, which is 1048576.
    expectError<FormatError>([] { BitchatFilePacket::local(Bytes(1048577), std::nullopt, "x"); },
                             "Invalid local Bitchat file size");
    // 65536 is the first length that does not fit the two-byte length field.
    expectError<FormatError>([] { BitchatFilePacket::local(Bytes(1), std::string(65536, 'n'), "x"); },
                             "Invalid local Bitchat file field");
    expectError<FormatError>([] { BitchatFilePacket::local(Bytes(1), std::nullopt, "\xC3"); },
                             "Invalid local Bitchat file field");

    // Two content entries join; a size entry above 1 MiB refuses.
    const Bytes two = join({Bytes{4, 0, 0, 0, 10}, Bytes(10, 1), Bytes{4, 0, 0, 0, 10}, Bytes(10, 2)});
    EXPECT_EQ(BitchatFilePacket::tryDecode(two)->content().size(), 20u);
    // 0x001E8480 is 2000000, above the limit of 1048576. The declared size alone refuses the file,
    // though its content is one byte.
    EXPECT_FALSE(BitchatFilePacket::tryDecode(join({Bytes{2, 0, 4, 0x00, 0x1E, 0x84, 0x80}, Bytes{4, 0, 0, 0, 1, 9}})));
    // A content entry whose four-byte length would overrun reads a two-byte one.
    const auto shortLength = BitchatFilePacket::tryDecode(join({Bytes{4, 0, 3}, Bytes{7, 8, 9}}));
    ASSERT_TRUE(shortLength);
    EXPECT_EQ(shortLength->content().size(), 3u);
    // A declared size is kept even where it disagrees.
    EXPECT_EQ(BitchatFilePacket::tryDecode(join({Bytes{2, 0, 4, 0, 0, 0, 9}, Bytes{4, 0, 0, 0, 1, 9}}))->size(), 9);
    // Three broken inputs: a name shorter than its length says, an empty MIME type with no
    // content, and a content tag without a length.
    EXPECT_FALSE(BitchatFilePacket::tryDecode(Bytes{1, 0, 5, 1}));
    EXPECT_FALSE(BitchatFilePacket::tryDecode(Bytes{3, 0, 0}));
    EXPECT_FALSE(BitchatFilePacket::tryDecode(Bytes{4}));
}

TEST(BitchatPrivateRecordsTest, MessagesAndReceipts) {
    const auto message = BitchatPrivateMessage::local("hi", "id-1");
    // Tag 00 carries the message id and tag 01 the body, each with a one-byte length. That length
    // is why a field of 256 bytes is refused below.
    EXPECT_EQ(hexEncode(message.encode()), "000469642d3101026869");
    const auto back = BitchatPrivateMessage::tryDecode(message.encode());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->messageId(), "id-1");
    EXPECT_EQ(back->body(), "hi");
    expectError<StateError>([&] { back->encode(); }, "A received Bitchat private message cannot encode");
    expectError<FormatError>([] { BitchatPrivateMessage::local(std::string(256, 'x'), "i"); },
                             "Invalid local Bitchat private field");
    // Tag 2 stands where the body should be. The next two inputs have no body, and a body that
    // claims five bytes but holds one.
    EXPECT_FALSE(BitchatPrivateMessage::tryDecode(Bytes{0, 1, 'a', 2, 1, 'b'}));
    EXPECT_FALSE(BitchatPrivateMessage::tryDecode(Bytes{0, 1, 'a'}));
    EXPECT_FALSE(BitchatPrivateMessage::tryDecode(Bytes{0, 1, 'a', 1, 5, 'b'}));

    const auto receipt = BitchatReceipt::local(BitchatReceiptKind::delivered, "id-1");
    // The bytes are the bare message id. Whether it was delivered or read is told by the payload
    // type around it, so tryDecode has to be given the kind.
    EXPECT_EQ(receipt.encode(), toBytes("id-1"));
    EXPECT_EQ(bitchatReceiptType(BitchatReceiptKind::read), BitchatPrivatePayloadType::readReceipt);
    EXPECT_EQ(static_cast<int>(bitchatReceiptType(BitchatReceiptKind::delivered)), 3);
    const auto read = BitchatReceipt::tryDecode(BitchatReceiptKind::read, toBytes("m"));
    ASSERT_TRUE(read);
    expectError<StateError>([&] { read->encode(); }, "A received Bitchat receipt cannot encode");
    EXPECT_FALSE(BitchatReceipt::tryDecode(BitchatReceiptKind::read, Bytes{0xFF}));
    EXPECT_FALSE(BitchatReceipt::tryDecode(BitchatReceiptKind::read, Bytes(256, 'a')));
    // These three bytes encode U+D800, a surrogate, which UTF-8 does not allow.
    expectError<FormatError>([] { BitchatReceipt::local(BitchatReceiptKind::read, "\xED\xA0\x80"); },
                             "Invalid local Bitchat private field");
}

TEST(BitchatPeerStateTest, CapabilitiesAndKey) {
    const auto state = BitchatPeerState::local(0x300, kSigning);
    // A leading 1 as version, then tag 1, length 2 and the bytes 00 03: 0x300 with the low byte
    // first and no unused high bytes.
    EXPECT_EQ(hexEncode(ByteView(state.encode()).first(5)), "0101020003");
    EXPECT_EQ(BitchatPeerState::tryDecode(state.encode())->capabilities(), 0x300u);
    expectError<FormatError>([] { BitchatPeerState::local(1, Bytes(31)); }, "Invalid local Bitchat peer state");
    const Bytes key = entry(2, kSigning);
    struct Case {
        Bytes capabilities;
        std::optional<std::uint64_t> expected;
    };
    // A value must have its shortest form: zero is one 0 byte, so {0, 0} is refused, as are an
    // empty value and one wider than 64 bits.
    const Case cases[] = {
        {{0}, 0},
        {{0, 0}, std::nullopt},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, UINT64_MAX},
        {Bytes(9, 1), std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto decoded = BitchatPeerState::tryDecode(join({Bytes{1}, entry(1, c.capabilities), key}));
        EXPECT_EQ(decoded ? std::optional(decoded->capabilities()) : std::nullopt, c.expected)
            << hexEncode(c.capabilities);
    }
    // The unknown tag 9 is skipped, so a record with additional entries can still be read.
    const auto received = BitchatPeerState::tryDecode(join({Bytes{1}, entry(9, {1}), entry(1, {1}), key}));
    ASSERT_TRUE(received);
    expectError<StateError>([&] { received->encode(); }, "A received Bitchat peer state cannot encode");
    EXPECT_FALSE(BitchatPeerState::tryDecode(join({Bytes{2}, entry(1, {1}), key})));
    // Unlike an announcement, a peer state refuses a repeated entry outright. A missing key or one
    // stray byte at the end refuses it as well.
    EXPECT_FALSE(BitchatPeerState::tryDecode(join({Bytes{1}, entry(1, {1}), entry(1, {1}), key})));
    EXPECT_FALSE(BitchatPeerState::tryDecode(join({Bytes{1}, entry(1, {1}), key, key})));
    EXPECT_FALSE(BitchatPeerState::tryDecode(join({Bytes{1}, entry(1, {1})})));
    EXPECT_FALSE(BitchatPeerState::tryDecode(join({Bytes{1}, entry(1, {1}), key, Bytes{5}})));
}

TEST(BitchatPrivateMediaIdentityTest, StableIdentifiers) {
    const Bytes a(32, 0xAA);
    const Bytes b(32, 0xBB);
    const std::string uuid = "0123abcd-4567-89ab-cdef-0123456789AB";
    struct Case {
        std::optional<std::string> name;
        bool qualifies;
    };
    // A name qualifies through an identifier in it: 16 hex digits after voice_, or a UUID. The
    // extension may be upper case, but the prefix may not, and a folder in front rules the name
    // out.
    const Case cases[] = {
        {"voice_0123456789abcdef.m4a", true},
        {"voice_0123456789abcdeg.m4a", false},
        {"img_photo.png", false},
        {"img_photo.jpg", false},
        {"img_x_" + uuid + ".JPG", true},
        {"img_" + uuid + ".jpeg", true},
        {"voice_x_" + uuid + ".m4a", true},
        {"voice_" + uuid + "_.m4a", true},
        {"dir/img_" + uuid + ".jpg", false},
        {"IMG_" + uuid + ".jpg", false},
        {"img_" + uuid, false},
        {"", false},
        {std::nullopt, false},
    };
    for (const Case& c : cases) {
        const auto id = BitchatPrivateMediaIdentity::stableId(c.name, b, a);
        EXPECT_EQ(id.has_value(), c.qualifies) << c.name.value_or("(none)");
        if (id) {
            // "media-" and 32 more characters.
            EXPECT_EQ(id->size(), 38u);
            EXPECT_EQ(id->substr(0, 6), "media-");
        }
    }
    // Both ends derive the same identifier: the sender from keys, the
    // receiver from peer ids.
    const std::string name = "voice_0123456789abcdef.m4a";
    // The arguments are name, recipient, sender. A 32-byte key counts as its eight-byte peer id,
    // so both forms give one result; a length of 9 is neither and gives none. Swapping the two
    // ends gives a different identifier.
    EXPECT_EQ(BitchatPrivateMediaIdentity::stableId(name, b, a),
              BitchatPrivateMediaIdentity::stableId(name, bitchatPeerId(b), bitchatPeerId(a)));
    EXPECT_NE(BitchatPrivateMediaIdentity::stableId(name, b, a), BitchatPrivateMediaIdentity::stableId(name, a, b));
    EXPECT_FALSE(BitchatPrivateMediaIdentity::stableId(name, Bytes(9), a));
}

TEST(BitchatIngressDiagnosticsTest, KeepsTheFirstAndStopsWhenClosed) {
    BitchatIngressDiagnostics diagnostics;
    // The first rejection stays, since later ones are often mere consequences; frameSize below
    // does not replace it.
    diagnostics.reject(BitchatIngressRejection::fragmentBounds, {32, 600, std::nullopt});
    diagnostics.reject(BitchatIngressRejection::frameSize);
    EXPECT_EQ(diagnostics.firstRejection(), BitchatIngressRejection::fragmentBounds);
    diagnostics.frame(32);
    diagnostics.frame(34);
    diagnostics.file();
    diagnostics.accepted();
    // Both frames are counted, but only one of the two types counts as a fragment as well.
    EXPECT_EQ(diagnostics.frameCount(), 2u);
    EXPECT_EQ(diagnostics.fragmentCount(), 1u);
    EXPECT_EQ(diagnostics.fileCount(), 1u);
    EXPECT_EQ(diagnostics.acceptedCount(), 1u);
    // Closing clears what was gathered and makes later calls do nothing, so the sum below must be
    // 0.
    diagnostics.close();
    diagnostics.reject(BitchatIngressRejection::frameSyntax);
    diagnostics.frame(32);
    diagnostics.file();
    diagnostics.accepted();
    EXPECT_FALSE(diagnostics.firstRejection());
    EXPECT_EQ(diagnostics.frameCount() + diagnostics.fragmentCount() + diagnostics.fileCount() +
                  diagnostics.acceptedCount(),
              0u);
    EXPECT_STREQ(bitchatIngressRejectionName(BitchatIngressRejection::policyOrQuota), "policyOrQuota");
    // A hook that throws is the reporter's no concern.
    int calls = 0;
    // The exception must not reach the caller, or an observer could break the handling of packets.
    // A null hook is simply not called, so the count stays at 1.
    reportBitchatIngressRejection(
        [&](BitchatIngressRejection) {
            ++calls;
            throw StateError("observer");
        },
        BitchatIngressRejection::history);
    reportBitchatIngressRejection(nullptr, BitchatIngressRejection::history);
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace ulvox::bitchat::records_test
