// Reading group media parcels: the size bound before decoding, the signed
// pair, the header's shapes and values with their exact errors, the sealed
// part only for the kinds this version opens, and parcels of a newer
// version or kind read without it so they can be relayed.
#include "ulvox_protocol/groups/group_media_parcel.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "test_support/expect_error.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"

namespace ulvox::group_media_parcel_cases {
namespace {

using test::expectError;

// A valid block header with no acknowledgement and no route. The tests below start from it and
// change what they need, so it must stay valid.
GroupMediaHeader::Fields blockFields() {
    GroupMediaHeader::Fields fields;
    fields.groupId = "group-1";
    fields.epoch = 4;
    fields.sender = "member-a";
    fields.recipient = "member-b";
    fields.postId = "post-1";
    fields.kind = "block";
    return fields;
}

// The header supplies its own numbered keys; 8 is the 32-byte key and 9 the sealed data. Both are
// filler, since parse checks their lengths and does not open them.
ValueMap bodyOf(const GroupMediaHeader::Fields& fields, std::size_t sealed = 100) {
    ValueMap body = GroupMediaHeader(fields).toMap();
    body.set(Value(std::int64_t{8}), Value(Bytes(32, 8)));
    body.set(Value(std::int64_t{9}), Value(Bytes(sealed, 9)));
    return body;
}

// The body is encoded first and then placed in the outer list as a byte string, beside the
// signature. The signature is filler too: parse looks at its length and leaves verifying it to
// authenticate.
Bytes parcelOf(const ValueMap& body, std::size_t signatureBytes = 64) {
    return CanonicalCbor::encode(
        Value(ValueList{Value(CanonicalCbor::encode(Value(body))), Value(Bytes(signatureBytes, 0x5))}));
}

TEST(GroupMediaParcelTest, ReadsAParcelAndKeepsItsParts) {
    const ValueMap body = bodyOf(blockFields());
    const Bytes bytes = parcelOf(body);
    const auto parcel = GroupMediaParcel::parse(bytes);
    EXPECT_TRUE(parcel.supported());
    EXPECT_EQ(Bytes(parcel.bytes().begin(), parcel.bytes().end()), bytes);
    // The body is kept as the bytes that arrived, which is what the id below is computed from.
    EXPECT_EQ(parcel.body(), CanonicalCbor::encode(Value(body)));
    EXPECT_EQ(parcel.signature(), Bytes(64, 0x5));
    EXPECT_EQ(parcel.key(), base64Encode(Bytes(32, 8)));
    EXPECT_EQ(parcel.data(), base64Encode(Bytes(100, 9)));
    // The hash covers the body alone, so the signature has no part in the id.
    EXPECT_EQ(parcel.id(), hexEncode(crypto::sha256(parcel.body())));
    EXPECT_EQ(parcel.header().fields().postId, "post-1");
}

TEST(GroupMediaParcelTest, AcknowledgementsAndRoutesTravelAsRawBytes) {
    auto fields = blockFields();
    fields.kind = "ack";
    fields.acknowledged = std::string(64, 'a');
    // Leading zeros must survive the way from hex to 32 raw bytes and back; a route handled as a
    // number would lose them.
    fields.route = std::string(63, '0') + "f";
    fields.routeRevision = 3;
    const auto parcel = GroupMediaParcel::parse(parcelOf(bodyOf(fields)));
    EXPECT_EQ(parcel.header().fields().acknowledged, std::string(64, 'a'));
    EXPECT_EQ(parcel.header().fields().route, std::string(63, '0') + "f");
    EXPECT_EQ(parcel.header().fields().routeRevision, 3);
    // Keys are integers, so the text "7" finds nothing and get returns a null value. The integer 7
    // on the next line finds the acknowledgement as raw bytes.
    EXPECT_EQ(GroupMediaHeader(fields).toMap().get("7"), Value());
    EXPECT_EQ(*GroupMediaHeader(fields).toMap().find(Value(std::int64_t{7})), Value(Bytes(32, 0xaa)));
    // The route is no part of the context a seal binds to.
    auto other = fields;
    // Both are cleared together, because a revision other than 0 without a route is refused.
    other.route.reset();
    other.routeRevision = 0;
    EXPECT_EQ(GroupMediaHeader(fields).context(), GroupMediaHeader(other).context());
    // The context is base64 over a CBOR list, not a map. The acknowledgement stands in it as its
    // 64 hex characters, unlike the 32 raw bytes in the body.
    EXPECT_EQ(GroupMediaHeader(fields).context(),
              base64Encode(CanonicalCbor::encode(Value(ValueList{Value(std::int64_t{1}), Value("group-1"),
                                                                 Value(std::int64_t{4}), Value("member-a"),
                                                                 Value("member-b"), Value("post-1"), Value("ack"),
                                                                 Value(std::string(64, 'a'))}))));
}

TEST(GroupMediaParcelTest, TheSizeBoundComesBeforeDecoding) {
    // A key this version does not read pads the parcel to exactly the bound.
    const auto padded = [](std::size_t padding) {
        // Uses the largest sealed data allowed, 8192 bytes, so the extra key only has to fill what
        // remains up to the bound.
        ValueMap body = bodyOf(blockFields(), 8192);
        body.set(Value(std::int64_t{12}), Value(Bytes(padding, 0)));
        return parcelOf(body);
    };
    std::size_t padding = 0;
    Bytes exact = padded(padding);
    // One step may miss the bound, because CBOR length prefixes grow with the padding: a byte
    // string of 23 bytes has a one-byte prefix, one of 24 has two. If the parcel becomes 2 bytes
    // too long, the unsigned difference wraps and adding it takes 2 off the padding. Four rounds
    // cap the search, and the assertion after the loop catches a miss.
    for (int round = 0; round < 4 && exact.size() != GroupMediaParcel::kMaxBytes; ++round) {
        padding += GroupMediaParcel::kMaxBytes - exact.size();
        exact = padded(padding);
    }
    ASSERT_EQ(exact.size(), GroupMediaParcel::kMaxBytes);
    EXPECT_NO_THROW(GroupMediaParcel::parse(exact));
    expectError<FormatError>([&] { GroupMediaParcel::parse(padded(padding + 1)); }, "Group media parcel too large");
}

TEST(GroupMediaParcelTest, RefusesEachBreachWithItsMessage) {
    // Changes a finished body, for faults that the header's fields cannot express, such as a wrong
    // type or length under a key.
    const auto with = [](const std::function<void(ValueMap&)>& change) {
        ValueMap body = bodyOf(blockFields());
        change(body);
        return parcelOf(body);
    };
    // Writes the map by hand and does not go through GroupMediaHeader, so values that break the
    // header's rules still reach parse. A new header key must be added here as well.
    const auto fieldsWith = [](const std::function<void(GroupMediaHeader::Fields&)>& change) {
        auto fields = blockFields();
        change(fields);
        ValueMap body;
        body.set(Value(std::int64_t{0}), Value(fields.version));
        body.set(Value(std::int64_t{1}), Value(fields.groupId));
        body.set(Value(std::int64_t{2}), Value(fields.epoch));
        body.set(Value(std::int64_t{3}), Value(fields.sender));
        body.set(Value(std::int64_t{4}), Value(fields.recipient));
        body.set(Value(std::int64_t{5}), Value(fields.postId));
        body.set(Value(std::int64_t{6}), Value(fields.kind));
        if (fields.acknowledged) body.set(Value(std::int64_t{7}), Value(*hexDecode(*fields.acknowledged)));
        body.set(Value(std::int64_t{8}), Value(Bytes(32, 8)));
        body.set(Value(std::int64_t{9}), Value(Bytes(100, 9)));
        // No route is ever written here, so a revision other than 0 stands alone, which is the
        // fault one row needs.
        if (fields.routeRevision != 0) body.set(Value(std::int64_t{11}), Value(fields.routeRevision));
        return parcelOf(body);
    };
    const Value key7(std::int64_t{7});
    // The messages follow the stages of reading: the signed pair, the body as a map, the types and
    // lengths in the header, the values and how they fit together, and last the sealed part. For
    // the post id, 255 letters plus a two-byte é are 256 characters but 257 bytes, so that bound
    // counts bytes. The sealed data is tested at 27 and 8193, one outside each end of its range.
    const struct {
        const char* name;
        Bytes bytes;
        const char* message;
    } cases[] = {
        {"signature of 63", parcelOf(bodyOf(blockFields()), 63), "Invalid signed group media parcel"},
        {"signature of 65", parcelOf(bodyOf(blockFields()), 65), "Invalid signed group media parcel"},
        {"three elements",
         CanonicalCbor::encode(Value(ValueList{Value(Bytes{0xa0}), Value(Bytes(64, 1)), Value(Bytes{})})),
         "Invalid signed group media parcel"},
        {"body as a list", CanonicalCbor::encode(Value(ValueList{Value(CanonicalCbor::encode(Value(ValueList{}))),
                                                                 Value(Bytes(64, 1))})),
         "Invalid group media body"},
        {"group as bytes", with([](ValueMap& b) { b.set(Value(std::int64_t{1}), Value(Bytes{1})); }),
         "Invalid group media header"},
        {"no kind", with([](ValueMap& b) {
             // Copies the pairs except key 6 into a new map and then replaces the body with it, so
             // the kind is absent and not merely null.
             ValueMap without;
             for (const auto& [key, value] : b) {
                 if (key != Value(std::int64_t{6})) without.set(key, value);
             }
             b = without;
         }),
         "Invalid group media header"},
        {"acknowledgement of 31 bytes", with([&](ValueMap& b) { b.set(key7, Value(Bytes(31, 1))); }),
         "Invalid group media header"},
        {"route revision as text", with([](ValueMap& b) { b.set(Value(std::int64_t{11}), Value("1")); }),
         "Invalid group media header"},
        {"route of 33 bytes", with([](ValueMap& b) { b.set(Value(std::int64_t{10}), Value(Bytes(33, 1))); }),
         "Invalid group media header"},
        {"ack without acknowledgement", fieldsWith([](auto& f) { f.kind = "ack"; }), "Invalid group media context"},
        {"block with acknowledgement", with([&](ValueMap& b) { b.set(key7, Value(Bytes(32, 1))); }),
         "Invalid group media context"},
        {"route revision without route", fieldsWith([](auto& f) { f.routeRevision = 5; }), "Invalid group media context"},
        {"group with a colon", fieldsWith([](auto& f) { f.groupId = "a:b"; }), "Invalid group media context"},
        {"group of 65", fieldsWith([](auto& f) { f.groupId = std::string(65, 'g'); }), "Invalid group media context"},
        {"author is the recipient", fieldsWith([](auto& f) { f.recipient = f.sender; }), "Invalid group media context"},
        {"author with a bar", fieldsWith([](auto& f) { f.sender = "a|b"; }), "Invalid group media context"},
        {"post of 257 bytes", fieldsWith([](auto& f) { f.postId = std::string(255, 'p') + "\u00e9"; }),
         "Invalid group media context"},
        {"epoch 0", fieldsWith([](auto& f) { f.epoch = 0; }), "Invalid group media context"},
        {"version 0", fieldsWith([](auto& f) { f.version = 0; }), "Invalid group media context"},
        {"empty kind", fieldsWith([](auto& f) { f.kind = ""; }), "Invalid group media context"},
        {"sealed data of 27", parcelOf(bodyOf(blockFields(), 27)), "Invalid group media ciphertext"},
        {"sealed data of 8193", parcelOf(bodyOf(blockFields(), 8193)), "Invalid group media ciphertext"},
        {"key of 31", with([](ValueMap& b) { b.set(Value(std::int64_t{8}), Value(Bytes(31, 1))); }),
         "Invalid group media ciphertext"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        expectError<FormatError>([&] { GroupMediaParcel::parse(entry.bytes); }, entry.message);
    }
    // The accepted side of two bounds above: a post id of exactly 256 bytes, and on the next line
    // sealed data of exactly 28.
    EXPECT_NO_THROW(GroupMediaParcel::parse(fieldsWith([](auto& f) { f.postId = std::string(256, 'p'); })));
    EXPECT_NO_THROW(GroupMediaParcel::parse(parcelOf(bodyOf(blockFields(), 28))));
    // A route revision of 0 needs no route.
    EXPECT_NO_THROW(GroupMediaParcel::parse(with([](ValueMap& b) { b.set(Value(std::int64_t{11}), Value(std::int64_t{0})); })));
    // Bytes that are no canonical CBOR fail with the decoder's own error.
    EXPECT_THROW(GroupMediaParcel::parse(Bytes{0xff}), FormatError);
}

TEST(GroupMediaParcelTest, NewerVersionsAndKindsReadWithoutTheSealedPart) {
    // Has neither key 8 nor key 9. A version 1 block without them would be refused, so parsing
    // this shows that the sealed part is not required for version 2.
    ValueMap newer;
    newer.set(Value(std::int64_t{0}), Value(std::int64_t{2}));
    newer.set(Value(std::int64_t{1}), Value("group-1"));
    newer.set(Value(std::int64_t{2}), Value(std::int64_t{4}));
    newer.set(Value(std::int64_t{3}), Value("member-a"));
    newer.set(Value(std::int64_t{4}), Value("member-b"));
    newer.set(Value(std::int64_t{5}), Value("post-1"));
    newer.set(Value(std::int64_t{6}), Value("block"));
    // Key 7 of a version this reader cannot open is not examined.
    newer.set(Value(std::int64_t{7}), Value("anything"));
    // A key unknown to this reader does not stop the parcel from being read.
    newer.set(Value(std::int64_t{99}), Value("later"));
    const auto parcel = GroupMediaParcel::parse(parcelOf(newer));
    EXPECT_FALSE(parcel.supported());
    // The accessors return empty optionals for an unsupported parcel, so callers must look at
    // supported() before using the key or the data.
    EXPECT_EQ(parcel.key(), std::nullopt);
    EXPECT_EQ(parcel.data(), std::nullopt);

    // Back at version 1 but with an unknown kind, and key 7 still holds text. Either an unknown
    // version or an unknown kind is enough to make a parcel unsupported and leave that key
    // unexamined.
    ValueMap unknownKind = newer;
    unknownKind.set(Value(std::int64_t{0}), Value(std::int64_t{1}));
    unknownKind.set(Value(std::int64_t{6}), Value("poll"));
    EXPECT_FALSE(GroupMediaParcel::parse(parcelOf(unknownKind)).supported());
}

}  // namespace
}  // namespace ulvox::group_media_parcel_cases
