// Group attachment descriptors and blocks: every rule of the descriptor, its
// JSON shape and Opus offer, and the block's wire form and bounds.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_attachment.h"
#include "ulvox_protocol/json.h"

namespace ulvox::group_attachment_cases {
namespace {

// Read as hex this is 32 bytes of 0xaa, the form in which the block's wire tests expect it.
const std::string kHash = std::string(64, 'a');
constexpr const char* kTransfer = "ab-_CDefGHijKLmnOPqrSTuv";
// Differs from kHash on purpose: an attachment that pairs kHash with the offer has a hash that
// disagrees with the offer's digest.
const Bytes kDigest(32, 0xab);

// The digest and the 4000 must come back as the attachment's file hash and file size. The rows
// with kHash and with 4001 each break one of these two links.
TalkieOpusOffer offer() { return TalkieOpusOffer(kTransfer, kDigest, 4000, 51, 16000, 312); }

// The construction is kept as a function so that it runs, and throws, inside the assertion and not
// while the table is being built. A flag is enough for the outcome because the refusals here share
// one message.
struct DescriptorCase {
    const char* name;
    std::function<void()> make;
    bool valid;
};

TEST(GroupAttachment, ChecksEveryRuleWhenMade) {
    // Captures by value, since the returned function runs long after these parameters are gone.
    // The defaults form a valid 10-byte file without a type, so a row changes only what it tests.
    const auto file = [](std::string name, std::optional<std::string> mime = std::nullopt, std::int64_t size = 10) {
        return [=] { GroupAttachment(kHash, mime, name, false, size); };
    };
    // The flag switches the hash and the offer together, so a row with an offer has a matching
    // hash and can fail only for its size, type or name.
    const auto voice = [](std::int64_t size, std::optional<std::string> mime, bool withOffer,
                          std::string name = "voice.m4a") {
        return [=] {
            GroupAttachment(withOffer ? hexEncode(kDigest) : kHash, mime, name, true, size,
                            withOffer ? std::optional<TalkieOpusOffer>(offer()) : std::nullopt);
        };
    };
    // The name limit counts bytes: 2046 letters plus a two-byte é make 2048, while 2047 plus é
    // make 2049 bytes but only 2048 characters. The type limit includes the slash: 1000 + 1 + 1047
    // = 2048. A plain file may be empty and may reach 32 * 1024 * 1024 = 33554432 bytes; a voice
    // needs at least one byte and stops at 256 * 1024 = 262144. A voice without an offer must be
    // audio/mp4 in these rows, and one with an offer must be audio/ogg and named talkie.opus.
    const std::vector<DescriptorCase> cases = {
        {"plain", file("notes.txt"), true},
        {"three dots", file("..."), true},
        {"dot inside", file("a.b"), true},
        {"blank", file("   "), false},
        {"dot", file("."), false},
        {"dot dot", file(".."), false},
        {"slash", file("a/b"), false},
        {"backslash", file("a\\b"), false},
        {"tab", file("a\tb"), false},
        {"delete", file("a\x7f"), false},
        {"right-to-left override", file("a\u202eb"), false},
        {"isolate", file("a\u2067b"), false},
        {"2048 bytes", file(std::string(2046, 'a') + "\u00e9"), true},
        {"2049 bytes", file(std::string(2047, 'a') + "\u00e9"), false},
        {"text/plain", file("a", "text/plain"), true},
        {"vendor type", file("a", "application/vnd.example+json"), true},
        {"no subtype", file("a", "text"), false},
        {"ending slash", file("a", "text/"), false},
        {"parameters", file("a", "text/plain;charset=utf-8"), false},
        {"mime of 2048", file("a", std::string(1000, 'a') + "/" + std::string(1047, 'b')), true},
        {"mime of 2049", file("a", std::string(1000, 'a') + "/" + std::string(1048, 'b')), false},
        {"32 MiB", file("a", std::nullopt, 33'554'432), true},
        {"past 32 MiB", file("a", std::nullopt, 33'554'433), false},
        {"empty file", file("a", std::nullopt, 0), true},
        {"negative size", file("a", std::nullopt, -1), false},
        {"upper-case hash", [] { GroupAttachment(std::string(64, 'A'), std::nullopt, "a", false, 1); }, false},
        {"short hash", [] { GroupAttachment(std::string(63, 'a'), std::nullopt, "a", false, 1); }, false},
        {"voice of 262144", voice(262'144, "audio/mp4", false), true},
        {"voice of 262145", voice(262'145, "audio/mp4", false), false},
        {"empty voice", voice(0, "audio/mp4", false), false},
        {"voice as ogg without offer", voice(100, "audio/ogg", false), false},
        {"voice without type", voice(100, std::nullopt, false), false},
        {"opus offer", voice(4000, "audio/ogg", true, "talkie.opus"), true},
        {"opus offer as mp4", voice(4000, "audio/mp4", true, "talkie.opus"), false},
        {"opus offer named otherwise", voice(4000, "audio/ogg", true, "voice.opus"), false},
        {"opus offer of another size", voice(4001, "audio/ogg", true, "talkie.opus"), false},
        {"opus offer of another hash",
         [] { GroupAttachment(kHash, "audio/ogg", "talkie.opus", true, 4000, offer()); }, false},
        {"opus offer not a voice",
         [] { GroupAttachment(hexEncode(kDigest), "audio/ogg", "talkie.opus", false, 4000, offer()); }, false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        if (entry.valid) {
            EXPECT_NO_THROW(entry.make());
        } else {
            test::expectError<FormatError>(entry.make, "Invalid group attachment");
        }
    }
}

TEST(GroupAttachment, ReadsAndWritesItsJsonForm) {
    // Holds a false ptt and a key the descriptor does not know; neither is an error when read.
    const ValueMap plain{{"version", 1}, {"fileName", "a.txt"}, {"fileSize", 5}, {"fileHash", kHash}, {"ptt", false},
                         {"extra", "ignored"}};
    const GroupAttachment read = GroupAttachment::fromJson(plain);
    EXPECT_FALSE(read.ptt());
    // Writing is not a copy of what was read: the unknown key is dropped, a false ptt is left out,
    // and an absent type gets no key.
    EXPECT_EQ(toJsonText(Value(read.toJson())),
              "{\"version\":1,\"fileName\":\"a.txt\",\"fileSize\":5,\"fileHash\":\"" + kHash + "\"}");

    const GroupAttachment talkie(hexEncode(kDigest), "audio/ogg", "talkie.opus", true, 4000, offer());
    const ValueMap written = talkie.toJson();
    // The offer travels inside the JSON as the base64 text of its own encoding, after ptt. The
    // full text is compared, so a changed key order fails here too.
    EXPECT_EQ(toJsonText(Value(written)),
              "{\"version\":1,\"fileName\":\"talkie.opus\",\"fileSize\":4000,\"fileHash\":\"" + hexEncode(kDigest) +
                  "\",\"mimeType\":\"audio/ogg\",\"ptt\":true,\"talkieOpus\":\"" + base64Encode(offer().encode()) +
                  "\"}");
    const GroupAttachment again = GroupAttachment::fromJson(written);
    // Asserted and not merely expected, because the next line dereferences the optional.
    ASSERT_TRUE(again.talkieOpus());
    EXPECT_TRUE(again.talkieOpus()->sameOffer(offer()));
    // Comparing the maps after a second pass shows that nothing is lost between toJson and
    // fromJson when an offer is present.
    EXPECT_EQ(again.toJson(), written);
}

// The message tells how far reading got: a wrong version or type is a descriptor error, a
// talkieOpus that is no text or too long is a metadata error, text that does not decode to an
// offer is an offer error, and well-typed values that break a rule get the constructor's message.
TEST(GroupAttachment, RefusesBadShapesWithTheirOwnMessages) {
    const ValueMap base{{"version", 1}, {"fileName", "a"}, {"fileSize", 5}, {"fileHash", kHash}};
    const ValueMap talkie = GroupAttachment(hexEncode(kDigest), "audio/ogg", "talkie.opus", true, 4000, offer()).toJson();
    const std::string encodedOffer = base64Encode(offer().encode());
    struct Case {
        const char* name;
        ValueMap map;
        std::function<void(ValueMap&)> edit;
        const char* error;
    };
    // Carries the same transfer and digest as the offer but is another kind of message. Its base64
    // is well formed, so the refusal has to come from decoding it as an offer.
    const TalkieOpusMissing missing(kTransfer, kDigest, {{0, 1}});
    // The row for non-canonical base64 cuts the text at its first padding sign. It depends on the
    // encoded offer having padding: without one, find returns npos, substr keeps the whole text
    // and the row would test a valid offer. The last row has the right shape throughout and fails
    // only because ".." is no allowed name.
    const std::vector<Case> cases = {
        {"version 2", base, [](ValueMap& m) { m.set("version", 2); }, "Invalid group attachment descriptor"},
        {"no version", base, [](ValueMap& m) { m.erase("version"); }, "Invalid group attachment descriptor"},
        {"name number", base, [](ValueMap& m) { m.set("fileName", 1); }, "Invalid group attachment descriptor"},
        {"size text", base, [](ValueMap& m) { m.set("fileSize", "5"); }, "Invalid group attachment descriptor"},
        {"hash number", base, [](ValueMap& m) { m.set("fileHash", 5); }, "Invalid group attachment descriptor"},
        {"mime number", base, [](ValueMap& m) { m.set("mimeType", 5); }, "Invalid group attachment descriptor"},
        {"ptt one", base, [](ValueMap& m) { m.set("ptt", 1); }, "Invalid group attachment descriptor"},
        {"opus number", talkie, [](ValueMap& m) { m.set("talkieOpus", 1); }, "Invalid group Opus metadata"},
        {"opus of 257", talkie, [](ValueMap& m) { m.set("talkieOpus", std::string(257, 'A')); },
         "Invalid group Opus metadata"},
        {"opus not canonical base64", talkie,
         [&](ValueMap& m) { m.set("talkieOpus", encodedOffer.substr(0, encodedOffer.find('=')) ); },
         "Invalid group Opus offer"},
        {"opus not a final offer", talkie, [&](ValueMap& m) { m.set("talkieOpus", base64Encode(missing.encode())); },
         "Invalid group Opus offer"},
        {"bad values", base, [](ValueMap& m) { m.set("fileName", ".."); }, "Invalid group attachment"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // The table is const and the edit changes its argument, so each row works on its own copy.
        ValueMap map = entry.map;
        entry.edit(map);
        test::expectError<FormatError>([&] { GroupAttachment::fromJson(map); }, entry.error);
    }
}

TEST(GroupAttachmentBlock, CutsFilesIntoBlocksOf6144Bytes) {
    // One byte more than a full block, so the file has exactly two blocks: 6144 bytes at offset 0
    // and 1 byte at offset 6144.
    const std::int64_t size = 6145;
    EXPECT_NO_THROW(GroupAttachmentBlock(Bytes(6144, 1), kHash, 0, "post", size));
    EXPECT_NO_THROW(GroupAttachmentBlock(Bytes(1, 1), kHash, 6144, "post", size));
    // In order: two bytes where only one is left, an offset that is no multiple of 6144, a first
    // block one byte short though more of the file follows, an offset at the end of the file, and
    // a negative multiple of 6144.
    for (const auto& shape : std::vector<std::pair<std::size_t, std::int64_t>>{
             {2, 6144}, {6144, 100}, {6143, 0}, {1, 6145}, {1, -6144}}) {
        const std::size_t bytes = shape.first;
        const std::int64_t offset = shape.second;
        SCOPED_TRACE(offset);
        test::expectError<FormatError>([&] { GroupAttachmentBlock(Bytes(bytes, 1), kHash, offset, "post", size); },
                                       "Invalid group attachment block");
    }
    // One byte of a one-byte file is a valid cut, so only the post id can be the reason for
    // refusal: empty, holding a bar, or one past 256 bytes.
    for (const std::string& post : {std::string(), std::string("a|b"), std::string(257, 'p')}) {
        test::expectError<FormatError>([&] { GroupAttachmentBlock(Bytes(1, 1), kHash, 0, post, 1); },
                                       "Invalid group attachment block");
    }
    // A descriptor may describe an empty file, but such a file has no block at all, not one of
    // zero bytes.
    test::expectError<FormatError>([&] { GroupAttachmentBlock(Bytes(), kHash, 0, "post", 0); },
                                   "Invalid group attachment block");

    const GroupAttachment descriptor(kHash, std::nullopt, "a", false, size);
    EXPECT_NO_THROW(descriptor.checkBlock(GroupAttachmentBlock(Bytes(1, 1), kHash, 6144, "post", size)));
    // A block can be valid by itself and still belong to another file. Here the hash differs from
    // the descriptor's.
    test::expectError<FormatError>(
        [&] { descriptor.checkBlock(GroupAttachmentBlock(Bytes(1, 1), std::string(64, 'b'), 6144, "post", size)); },
        "Group attachment descriptor changed");
    // One byte at offset 0 is a complete file of size 1, so the block builds; checkBlock refuses
    // it because the descriptor says 6145.
    test::expectError<FormatError>(
        [&] { descriptor.checkBlock(GroupAttachmentBlock(Bytes(1, 1), kHash, 0, "post", 1)); },
        "Group attachment descriptor changed");
}

TEST(GroupAttachmentBlock, EncodesAndDecodesItsWireForm) {
    // A post id at its limit together with full block data, to bring the encoding close to its
    // largest size.
    const GroupAttachmentBlock block(Bytes(6144, 7), kHash, 0, std::string(256, 'p'), 7000);
    const Bytes encoded = block.encode();
    EXPECT_LE(encoded.size(), GroupAttachmentBlock::kMaxEncodedBytes);
    const Value wire = CanonicalCbor::decode(encoded);
    // The wire form is a list of six in fixed order: version, post id, file size, hash, offset,
    // data. The hash is sent as 32 raw bytes, half the length of its hex text.
    EXPECT_EQ(wire, Value(ValueList{Value(1), Value(std::string(256, 'p')), Value(7000), Value(Bytes(32, 0xaa)),
                                    Value(0), Value(Bytes(6144, 7))}));
    const GroupAttachmentBlock again = GroupAttachmentBlock::decode(encoded);
    EXPECT_EQ(again.fileHash(), kHash);
    EXPECT_EQ(again.bytes(), block.bytes());
    EXPECT_EQ(again.postId(), block.postId());

    const auto encode = [](ValueList items) { return CanonicalCbor::encode(Value(std::move(items))); };
    // A five-byte file sent whole, so its only block starts at offset 0 and carries exactly five
    // bytes.
    const ValueList good = {Value(1), Value("post"), Value(5), Value(Bytes(32, 0xaa)), Value(0), Value(Bytes(5, 1))};
    EXPECT_NO_THROW(GroupAttachmentBlock::decode(encode(good)));
    // Each copy gets one fault: another version, a seventh element, a hash one byte short, a post
    // id sent as bytes, and four bytes of data where the file size calls for five.
    std::vector<ValueList> bad(5, good);
    bad[0][0] = Value(2);
    bad[1].push_back(Value(1));
    bad[2][3] = Value(Bytes(31, 0xaa));
    bad[3][1] = Value(Bytes(4, 1));
    bad[4][5] = Value(Bytes(4, 1));
    for (const auto& items : bad) {
        test::expectError<FormatError>([&] { GroupAttachmentBlock::decode(encode(items)); },
                                       "Invalid group attachment block");
    }
    // These bytes are not valid CBOR, and the failure is reported with the block's own message, so
    // callers see the same error as for a wrong shape.
    test::expectError<FormatError>([] { GroupAttachmentBlock::decode(Bytes{0xff, 0x00}); },
                                   "Invalid group attachment block");
    // The length is checked before decoding: zeros that reached the decoder would be refused as an
    // invalid block, not as one too large.
    test::expectError<FormatError>([] { GroupAttachmentBlock::decode(Bytes(8165, 0)); },
                                   "Group attachment block too large");
}

}  // namespace
}  // namespace ulvox::group_attachment_cases
