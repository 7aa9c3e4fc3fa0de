/*
 * Tests the binary wire form at two levels, the eight-byte frame header and the packed map inside
 * it, through exact bytes, exact error texts and round trips. Many map tests read the packed bytes
 * again as plain CBOR, which shows the integer keys and byte tags that the map reader turns back
 * into names and texts. For whole packets the expected bytes come from packedTree, a second packer
 * in this file that builds the full tree before encoding it. The key names and the fields that
 * carry tags are listed in full, so changing one of them in the codec fails here. The last test
 * damages frames at random and accepts only a FormatError or a map that survives another round
 * trip.
 */
#include "ulvox_protocol/binary_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "test_support/expect_error.h"
#include "test_support/vectors.h"
#include "ulvox_protocol/value.h"

namespace ulvox {
namespace {

using test::errorOf;
using test::hex;

// Writes the length with its highest byte first, so 65535 becomes 0, 0, 255, 255. Version, type
// and length are taken as given and not compared with any payload, which lets the cases build
// headers that are wrong on purpose. The casts are required because a braced list does not allow
// narrowing.
Bytes header(std::uint8_t version, std::uint8_t type, std::uint32_t length) {
    return {'U',
            'X',
            version,
            type,
            static_cast<std::uint8_t>(length >> 24),
            static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length)};
}

// ---------------------------------------------------------------------------
// Frames.

TEST(BinaryFrame, EmptyApplicationFrameIsTheBareHeader) {
    const auto framed = BinaryCodec::frame(BinaryFrameType::applicationFrame, {});
    EXPECT_EQ(framed, (Bytes{'U', 'X', 4, 6, 0, 0, 0, 0}));
    // Passing the type as a number must give the same bytes as the named type.
    EXPECT_EQ(BinaryCodec::frame(6, {}), framed);
    const auto parsed = BinaryCodec::parse(framed);
    EXPECT_EQ(parsed.type, 6);
    EXPECT_TRUE(parsed.payload.empty());
}

TEST(BinaryFrame, ParsedPayloadIsAViewOfTheInput) {
    const Bytes payload{1, 2, 3};
    const auto framed = BinaryCodec::frame(255, payload);
    EXPECT_EQ(framed, concat({header(4, 255, 3), payload}));
    const auto parsed = BinaryCodec::parse(framed);
    EXPECT_EQ(parsed.type, 255);
    // The payload points into framed, just past the eight header bytes, and is no copy. framed
    // must therefore stay alive and unchanged while parsed is in use.
    EXPECT_EQ(parsed.payload.data(), framed.data() + 8);
    EXPECT_EQ(Bytes(parsed.payload.begin(), parsed.payload.end()), payload);
}

TEST(BinaryFrame, LargestPayloadFramesAndParses) {
    Bytes payload(65535);
    // A mark in the last byte; with zeros only, a payload whose end was not copied could still
    // compare equal.
    payload.back() = 0x5A;
    const auto framed = BinaryCodec::frame(BinaryFrameType::sessionRecord, payload);
    // 65,535 bytes of payload plus 8 of header. The check stops the test on a mismatch, before the
    // next line reads the first eight bytes.
    ASSERT_EQ(framed.size(), 65543u);
    EXPECT_EQ(Bytes(framed.begin(), framed.begin() + 8), header(4, 3, 65535));
    const auto parsed = BinaryCodec::parse(framed);
    EXPECT_EQ(parsed.type, 3);
    EXPECT_EQ(Bytes(parsed.payload.begin(), parsed.payload.end()), payload);
}

TEST(BinaryFrame, FrameRefusesBadTypesAndOversizedPayloads) {
    // One buffer serves all the cases; each takes the first size bytes of it, the whole for the
    // oversized case and none for the bad types.
    const Bytes tooLong(65536);
    // The type is kept as an int so that 256 and -1 reach the codec as they are; cut to a byte
    // they would turn into 0 and the valid 255.
    const struct {
        int type;
        std::size_t size;
    } cases[] = {{6, 65536}, {0, 0}, {256, 0}, {-1, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf<ArgumentError>([&] { BinaryCodec::frame(c.type, ByteView(tooLong).first(c.size)); }),
                  "Invalid binary frame")
            << c.type << " " << c.size;
    }
}

TEST(BinaryFrame, ParseRefusesMalformedFrames) {
    const Bytes one{0x00};
    // "declared 65536" really carries that many bytes, so length and content agree and only the
    // size limit can refuse it. A reader that took just the low two length bytes would see 0
    // there. Neighbouring versions on both sides get their own message, which tells the user to
    // update.
    const struct {
        const char* name;
        Bytes bytes;
        const char* message;
    } cases[] = {
        {"7 bytes", Bytes{'U', 'X', 4, 6, 0, 0, 0}, "Invalid binary header"},
        {"UX alone", Bytes{'U', 'X'}, "Invalid binary header"},
        {"empty", Bytes{}, "Invalid binary header"},
        {"wrong magic", Bytes{'X', 'U', 4, 6, 0, 0, 0, 0}, "Invalid binary header"},
        {"version 3", header(3, 6, 0), "Update required: unsupported binary version"},
        {"version 5", header(5, 6, 0), "Update required: unsupported binary version"},
        {"one byte short", concat({header(4, 6, 2), one}), "Invalid binary frame length or type"},
        {"one byte extra", concat({header(4, 6, 0), one}), "Invalid binary frame length or type"},
        {"type 0", header(4, 0, 0), "Invalid binary frame length or type"},
        {"declared 65536", concat({header(4, 6, 65536), Bytes(65536)}), "Invalid binary frame length or type"},
        {"declared 2^32-1", header(4, 6, 0xFFFFFFFF), "Invalid binary frame length or type"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf<FormatError>([&] { BinaryCodec::parse(c.bytes); }), c.message) << c.name;
    }
}

TEST(BinaryFrame, IsBinaryLooksOnlyAtTheMagic) {
    // Inputs shorter than the two magic bytes answer false instead of being read past their end. A
    // true answer promises nothing about the rest: version 9 passes here, though parse would
    // refuse it.
    EXPECT_FALSE(BinaryCodec::isBinary(Bytes{}));
    EXPECT_FALSE(BinaryCodec::isBinary(Bytes{'U'}));
    EXPECT_TRUE(BinaryCodec::isBinary(Bytes{'U', 'X'}));
    EXPECT_TRUE(BinaryCodec::isBinary(Bytes{'U', 'X', 9, 9}));
    EXPECT_FALSE(BinaryCodec::isBinary(asBytes("{\"type\":1}")));
}

// ---------------------------------------------------------------------------
// Packed maps.

class PackedMap : public testing::Test {
protected:
    // 32 bytes in canonical standard base64 (with "=" padding, "+" and "/").
    const Bytes keyBytes = [] {
        // The cast keeps the low byte: 0xF8, 0xFB, 0xFE, then 257 wraps to 1. The first three
        // bytes already encode as "+Pv+", which the URL-safe alphabet writes differently, and 32
        // bytes leave one "=" of padding.
        Bytes bytes(32);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xF8 + i * 3);
        return bytes;
    }();
    // Uses keyBytes, so it must stay declared below it. The same holds for identityBytes and
    // identityHex.
    const std::string keyBase64 = base64Encode(keyBytes);
    const std::string identityHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    const Bytes identityBytes = *hexDecode(identityHex);

    // The packed form as plain canonical CBOR, integer ids and tags visible.
    static Value raw(const ValueMap& map) { return CanonicalCbor::decode(BinaryCodec::encodeMap(map)); }

    static std::optional<std::string> decodeError(const Value& packed, bool fileSegmentsAsBytes = false) {
        // Encoded outside errorOf, so a failure to build the input breaks the test instead of
        // passing for an error of the reader.
        const auto bytes = CanonicalCbor::encode(packed);
        return errorOf<FormatError>([&] { BinaryCodec::decodeMap(bytes, fileSegmentsAsBytes); });
    }

    static ValueMap decodePacked(const Value& packed, bool fileSegmentsAsBytes = false) {
        return BinaryCodec::decodeMap(CanonicalCbor::encode(packed), fileSegmentsAsBytes);
    }
};

TEST_F(PackedMap, ByteFieldTravelsAsTag22AndComesBackAsTheSameText) {
    ASSERT_NE(keyBase64.find('='), std::string::npos);
    const ValueMap map{{"signing", keyBase64}};
    // "signing" has id 5. The raw view shows 32 tagged bytes in place of 44 characters of text.
    EXPECT_EQ(raw(map), Value(ValueMap{{5, CborBytesTag{22, keyBytes}}}));
    EXPECT_EQ(BinaryCodec::decodeMap(BinaryCodec::encodeMap(map)), map);
}

TEST_F(PackedMap, NonCanonicalBase64InAByteFieldTravelsAsText) {
    std::string unpadded = keyBase64;
    std::erase(unpadded, '=');
    std::string urlSafe = base64UrlEncode(keyBytes, true);
    // Makes sure the key really looks different in the other alphabet; if not, the third case
    // would test the canonical text by mistake.
    ASSERT_NE(urlSafe, keyBase64);
    for (const std::string& text : {std::string("not base64!"), unpadded, urlSafe}) {
        const ValueMap map{{"signing", text}};
        // These texts must not be packed into bytes. The reader always writes bytes back as
        // canonical base64, so a sender would see its own text changed.
        EXPECT_EQ(raw(map), Value(ValueMap{{5, text}})) << text;
        EXPECT_EQ(BinaryCodec::decodeMap(BinaryCodec::encodeMap(map)), map) << text;
    }
}

TEST_F(PackedMap, IdentityFieldTravelsAsTag23OnlyInLowerCaseHex) {
    const ValueMap lower{{"to", identityHex}};
    EXPECT_EQ(raw(lower), Value(ValueMap{{12, CborBytesTag{23, identityBytes}}}));
    EXPECT_EQ(BinaryCodec::decodeMap(BinaryCodec::encodeMap(lower)), lower);

    std::string upper = identityHex;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Upper case, 63 digits and 65 digits. The reader restores tag 23 in lower case and from
    // exactly 32 bytes, so none of these would come back as it was sent.
    for (const std::string& text : {upper, identityHex.substr(1), identityHex + "0"}) {
        const ValueMap map{{"to", text}};
        EXPECT_EQ(raw(map), Value(ValueMap{{12, text}})) << text;
        EXPECT_EQ(BinaryCodec::decodeMap(BinaryCodec::encodeMap(map)), map) << text;
    }
}

TEST_F(PackedMap, TextsInsideListsStayTexts) {
    // Even under "signature", a byte field, a text inside a list is not packed. Only a text
    // directly under the key is.
    const ValueMap map{{"ids", ValueList{identityHex, identityHex}}, {"signature", ValueList{keyBase64}}};
    EXPECT_EQ(raw(map), Value(ValueMap{{23, ValueList{identityHex, identityHex}}, {36, ValueList{keyBase64}}}));
    EXPECT_EQ(BinaryCodec::decodeMap(BinaryCodec::encodeMap(map)), map);
}

TEST_F(PackedMap, KeysOutsideTheTableTravelAsText) {
    // "version" is in the table, but the lookup is exact, so "Version" is an unknown name and
    // keeps its text.
    const ValueMap map{{"custom", 1}, {"Version", 2}};
    EXPECT_EQ(raw(map), Value(ValueMap{{"custom", 1}, {"Version", 2}}));
}

TEST_F(PackedMap, IncomingKeyIdsOutsideTheTable) {
    EXPECT_EQ(decodePacked(ValueMap{{200, "later"}}), (ValueMap{{"#200", "later"}}));
    // 134 is the last id in the table and 135 the first beyond it, which the reader names after
    // its number instead of refusing. A negative id has no such name and is an error.
    EXPECT_EQ(decodePacked(ValueMap{{134, true}, {135, false}}),
              (ValueMap{{"supportsContactCards", true}, {"#135", false}}));
    EXPECT_EQ(decodeError(ValueMap{{-1, 0}}), "Invalid binary field");
}

TEST_F(PackedMap, ANewerTablesKeyIdGoesBackOutAsThatId) {
    // Only the name the reader gives such an id turns back into it; a name
    // that would land inside the table, or is not that decimal form, is text.
    const ValueMap map{{"#200", "later"}, {"#135", 1}, {"#9007199254740991", 2}, {"#5", 3},
                       {"#0200", 4},      {"#2x", 5},  {"#9007199254740992", 6}, {"#", 7}};
    // 9007199254740991 is 2^53 - 1, the largest id turned back into a number; one more stays a
    // text. "#5" stays a text as well, because 5 already has a name of its own.
    const ValueMap packed{{200, "later"}, {135, 1},   {std::int64_t{9007199254740991}, 2}, {"#5", 3},
                          {"#0200", 4},   {"#2x", 5}, {"#9007199254740992", 6},            {"#", 7}};
    // Encoding puts the keys into canonical order, which is not the order of the map above, so
    // only keys and values are compared.
    EXPECT_TRUE(equalIgnoringKeyOrder(raw(map), Value(packed)));
    EXPECT_TRUE(equalIgnoringKeyOrder(Value(BinaryCodec::decodeMap(BinaryCodec::encodeMap(map))), Value(map)));
}

TEST_F(PackedMap, TwoKeysWithOneNameAreAmbiguous) {
    // 2 is the id of "id", so both entries would end up under one name and one value would be
    // lost. The same happens with 200 and "#200", and the check must also reach into nested maps.
    EXPECT_EQ(decodeError(ValueMap{{2, 1}, {"id", 2}}), "Ambiguous binary field");
    EXPECT_EQ(decodeError(ValueMap{{200, 1}, {"#200", 2}}), "Ambiguous binary field");
    EXPECT_EQ(decodeError(ValueMap{{"m", ValueMap{{0, 1}, {"version", 2}}}}), "Ambiguous binary field");
}

TEST_F(PackedMap, TagsMustMatchTheFieldTheyArriveUnder) {
    // The bytes 1, 2, 3 read as "AQID" in base64, the text expected wherever this tag is allowed.
    const CborBytesTag bytesTag{22, {1, 2, 3}};
    const CborBytesTag identityTag{23, identityBytes};
    // A case sets either decoded or message: with decoded empty the reader must fail with message,
    // otherwise message is null and unused.
    struct Case {
        const char* name;
        Value packed;
        std::optional<ValueMap> decoded;
        const char* message;
    };
    // The rule goes by the field's name, so tag 23 is refused under "signing" whether the key
    // arrives as 5 or as text. Outside the table both tags are accepted. Tag 23 must hold exactly
    // 32 bytes under any key. The reader also takes tags inside a list under a byte field,
    // although the writer leaves texts in lists untagged.
    const Case cases[] = {
        {"tag 22 under to", ValueMap{{12, bytesTag}}, {}, "Noncanonical byte field"},
        {"tag 23 under signing", ValueMap{{5, identityTag}}, {}, "Noncanonical byte field"},
        {"tag 23 under signing as text", ValueMap{{"signing", identityTag}}, {}, "Noncanonical byte field"},
        {"tag 22 under ids", ValueMap{{23, ValueList{bytesTag}}}, {}, "Noncanonical byte field"},
        {"tag 22 under version", ValueMap{{0, bytesTag}}, {}, "Noncanonical byte field"},
        {"tag 23 of 31 bytes", ValueMap{{"custom", CborBytesTag{23, Bytes(31)}}}, {}, "Invalid hexadecimal identity"},
        {"tag 23 of 33 bytes under to", ValueMap{{12, CborBytesTag{23, Bytes(33)}}}, {}, "Invalid hexadecimal identity"},
        {"either tag outside the table",
         ValueMap{{"custom", bytesTag}, {"other", identityTag}, {200, bytesTag}},
         ValueMap{{"#200", "AQID"}, {"other", identityHex}, {"custom", "AQID"}},
         nullptr},
        {"list under a byte field", ValueMap{{115, ValueList{bytesTag, bytesTag}}},
         ValueMap{{"voiceBlocks", ValueList{"AQID", "AQID"}}}, nullptr},
        {"identity under text key to", ValueMap{{"to", identityTag}}, ValueMap{{"to", identityHex}}, nullptr},
    };
    for (const auto& c : cases) {
        if (c.decoded) {
            EXPECT_EQ(decodePacked(c.packed), *c.decoded) << c.name;
        } else {
            EXPECT_EQ(decodeError(c.packed), c.message) << c.name;
        }
    }
}

TEST_F(PackedMap, FileSegmentsAsBytes) {
    const Bytes segment{0, 1, 2, 250};
    // 103 is the id of "fileSegment". The same four bytes are tried with tag 22 and as a plain
    // byte string.
    const Value tagged = ValueMap{{103, CborBytesTag{22, segment}}};
    const Value untagged = ValueMap{{103, segment}};
    EXPECT_EQ(decodePacked(tagged, true), (ValueMap{{"fileSegment", segment}}));
    // With the flag set the tag is still required, even though a plain byte string already holds
    // the wanted bytes. Without the flag the plain string passes through and the tagged one
    // becomes base64 text.
    EXPECT_EQ(decodeError(untagged, true), "Noncanonical disk segment bytes");
    EXPECT_EQ(decodePacked(tagged, false), (ValueMap{{"fileSegment", base64Encode(segment)}}));
    EXPECT_EQ(decodePacked(untagged, false), (ValueMap{{"fileSegment", segment}}));
    // Only "fileSegment" is read as bytes.
    EXPECT_EQ(decodePacked(ValueMap{{15, CborBytesTag{22, segment}}}, true),
              (ValueMap{{"data", base64Encode(segment)}}));
}

TEST_F(PackedMap, CallerBuiltTagsAndByteArraysPassThrough) {
    const Bytes segment{9, 8, 7};
    const ValueMap map{{"fileSegment", CborBytesTag{22, segment}}, {"blob", segment}};
    // The tag appears once, so the codec does not wrap a tag the caller has made. Plain bytes get
    // no tag.
    EXPECT_EQ(raw(map), Value(ValueMap{{103, CborBytesTag{22, segment}}, {"blob", segment}}));
    EXPECT_EQ(BinaryCodec::decodeMap(BinaryCodec::encodeMap(map), true),
              (ValueMap{{"fileSegment", segment}, {"blob", segment}}));
}

TEST_F(PackedMap, RoundTripsAMapInCanonicalKeyOrder) {
    // The age 2.0 is expected back as the integer 2: canonical encoding writes a whole real as an
    // integer, and the original kind of number is lost.
    const ValueMap profile{{"name", "Ana"}, {"age", 2.0}, {"recognition", ValueList{}}};
    // The keys are given out of order on purpose. Ids 0, 3, 6, 13 and 15 fit into a single CBOR
    // byte and come first; 29 and 70 need a second byte and follow.
    const ValueMap map{
        {"zeta", -0.5},
        {"payload", ValueList{"x", 1, nullptr, ValueMap{{"id", identityHex}}}},
        {"recipient", keyBase64},
        {"data", ""},
        {"from", identityHex},
        {"profile", profile},
        {"a", Bytes{1, 2}},
        {"version", 4},
        {"verified", false},
    };
    // Ids 0 to 23 first, then ids 24 and up (0x18 xx), then texts by length.
    const ValueMap expected{
        {"version", 4},
        {"profile", ValueMap{{"name", "Ana"}, {"age", 2}, {"recognition", ValueList{}}}},
        {"recipient", keyBase64},
        {"from", identityHex},
        {"data", ""},
        {"verified", false},
        {"payload", ValueList{"x", 1, nullptr, ValueMap{{"id", identityHex}}}},
        {"a", Bytes{1, 2}},
        {"zeta", -0.5},
    };
    EXPECT_EQ(BinaryCodec::decodeMap(BinaryCodec::encodeMap(map)), expected);
}

TEST_F(PackedMap, EncodeRefusesNonTextKeys) {
    EXPECT_EQ(errorOf<FormatError>([] { BinaryCodec::encodeMap(ValueMap{{1, 1}}); }), "Non-text application key");
    // The key rule holds at every depth, here for a map inside a list inside a map.
    EXPECT_EQ(errorOf<FormatError>([] {
                  BinaryCodec::encodeMap(ValueMap{{"payload", ValueList{ValueMap{{true, 1}}}}});
              }),
              "Non-text application key");
}

// The packed tree built on its own and then encoded, as the codec did before
// it packed while encoding: the bytes on the wire must not change.
Value packedTree(const Value& value, std::optional<std::int64_t> field);

// Replaces known names by their ids and hands each value to the other overload, which calls back
// here for nested maps. The id goes along with the value, since the field decides whether a text
// may become tagged bytes.
ValueMap packedTree(const ValueMap& map) {
    ValueMap packed;
    for (const auto& [key, entry] : map) {
        const std::string* name = key.text();
        if (name == nullptr) throw FormatError("Non-text application key");
        if (const auto id = BinaryCodec::internedKeyId(*name)) {
            // The id is written as the key and also passed down as the field of the value.
            packed.append(Value(*id), packedTree(entry, *id));
            continue;
        }
        std::int64_t later = 0;
        // Matches "#" and up to 16 digits with no leading zero. The length limit keeps std::stoll
        // from overflowing, and "#0200" stays text because it would come back as "#200".
        const bool digits = name->size() >= 2 && name->size() <= 17 && (*name)[0] == '#' && (*name)[1] != '0' &&
                            std::all_of(name->begin() + 1, name->end(), [](char c) { return c >= '0' && c <= '9'; });
        if (digits) later = std::stoll(name->substr(1));
        // "#9007199254740992" has 16 digits and passes the digit test, but is one over the exact
        // range, so the text is kept. Numbers inside the table are kept as text as well.
        if (digits && later >= BinaryCodec::kInternedKeyCount && later <= CanonicalCbor::kMaxExactInteger) {
            // No field is passed, because nothing is known here about how a field beyond the table
            // treats its texts.
            packed.append(Value(later), packedTree(entry, std::nullopt));
        } else {
            packed.append(key, packedTree(entry, std::nullopt));
        }
    }
    return packed;
}

Value packedTree(const Value& value, std::optional<std::int64_t> field) {
    // Containers come first and drop the field: elements of a list get none, which is what leaves
    // their texts unpacked.
    if (const auto* map = value.map()) return Value(packedTree(*map));
    if (const auto* list = value.list()) {
        ValueList packed;
        for (const auto& element : *list) packed.push_back(packedTree(element, std::nullopt));
        return Value(std::move(packed));
    }
    const std::string* text = value.text();
    // Numbers, booleans, byte strings and tags made by the caller leave unchanged, as does any
    // text without a known field.
    if (text == nullptr || !field) return value;
    // The cast loses nothing, since a field is only ever passed for an id from the table.
    const std::string name(BinaryCodec::internedKeyName(static_cast<int>(*field)));
    static const std::set<std::string> byteFields{"signing", "recipient", "nonce",     "data",
                                                  "proof",   "wireProof", "signature", "key",
                                                  "packedIds", "receivedChunks", "fileSegment", "voiceBlocks"};
    static const std::set<std::string> identityFields{"id", "to", "from", "fromDeviceId", "toDeviceId",
                                                      "originalMessageId"};
    if (byteFields.contains(name)) {
        // If the text is not canonical base64, control falls through to the last line and the text
        // is returned as it is.
        if (auto bytes = decodeCanonicalBase64(*text)) return Value(CborBytesTag{22, std::move(*bytes)});
    } else if (identityFields.contains(name) && text->size() == 64 &&
               std::all_of(text->begin(), text->end(),
                           [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
        // The 64 lower-case digits were checked just above, so the decoder has a result to take.
        return Value(CborBytesTag{23, *hexDecode(*text)});
    }
    return value;
}

TEST_F(PackedMap, PackingWhileEncodingWritesTheBytesOfThePackedTree) {
    const std::string chunk = base64Encode(Bytes(32768, 0xA5));
    ValueList manyTexts;
    for (int i = 0; i < 40; ++i) manyTexts.push_back(std::string(40, static_cast<char>('a' + i % 26)));
    // 257 distinct keys for the case named "a map too wide". append takes them in order.
    ValueMap wide;
    for (int i = 0; i < 257; ++i) wide.append(Value("k" + std::to_string(i)), Value(i));
    // Wraps the value once per pass, giving 18 nested maps around the 1.
    Value deep = Value(1);
    for (int i = 0; i < 18; ++i) deep = Value(ValueMap{{"payload", deep}});
    // A packet of this many bytes (16 of them around the message); 65535 is
    // the limit.
    const auto textOfPacket = [](std::size_t packet) {
        // The 16 bytes are: outer map 1, id 26 2, "text" 5, id 70 2, inner map 1, id 54 2, and the
        // header of the message 3. For a packet of 65,535 bytes the message is 65,519 long.
        return ValueMap{{"type", "text"}, {"payload", ValueMap{{"message", std::string(packet - 16, 'm')}}}};
    };
    // The table names no expected result; the test only asks that all routes agree, be it on bytes
    // or on an error. In "a nested non-text key after a bad text" packedTree fails on the key
    // before any text is encoded. The codec meets the bad text first, yet must report the key too.
    const std::vector<std::pair<const char*, ValueMap>> cases{
        {"an empty map", ValueMap{}},
        {"a private text",
         {{"type", "text"},
          {"payload", ValueMap{{"uniqueId", "u-1"}, {"message", "hi"}, {"messageType", "text"}, {"express", 1}}}}},
        {"a file chunk",
         {{"type", "file"}, {"payload", ValueMap{{"uniqueId", "f"}, {"offset", 65536}, {"chunk", chunk}}}}},
        {"a disk segment in base64 and as a tag",
         {{"fileSegment", chunk}, {"payload", ValueMap{{"fileSegment", CborBytesTag{22, Bytes{1, 2}}}}}}},
        {"byte and identity fields",
         {{"signing", keyBase64},
          {"nonce", "not base64!"},
          {"from", identityHex},
          {"to", "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF"},
          {"id", "short"},
          {"data", ValueList{keyBase64, identityHex}}}},
        {"names outside the table and of a newer one",
         {{"#135", 1}, {"#134", 2}, {"#0135", 3}, {"#9007199254740992", 4}, {"#", 5}, {"zeta", -0.5}}},
        {"every kind", {{"n", nullptr}, {"t", true}, {"f", false}, {"i", -24}, {"r", 1.5}, {"two", 2.0}, {"b", Bytes{7}}}},
        {"lists and nesting", {{"payload", ValueList{manyTexts, ValueMap{{"id", identityHex}}, ValueList{}}}}},
        {"the largest packet", textOfPacket(65535)},
        {"a byte past it", textOfPacket(65536)},
        {"invalid UTF-8", {{"message", std::string("\xC0\xAF")}}},
        {"a nested non-text key after a bad text", {{"message", std::string("\xFF")}, {"z", ValueMap{{false, 1}}}}},
        {"a map too wide", {{"payload", wide}}},
        {"too deep", {{"payload", deep}}},
        {"a real beyond the exact range", {{"r", 1e300}}},
        {"an unsupported tag", {{"t", CborBytesTag{7, Bytes{1}}}}},
    };
    for (const auto& [name, map] : cases) {
        SCOPED_TRACE(name);
        std::optional<Bytes> before;
        std::string beforeError;
        try {
            // The reference result. Errors are caught by their base type and kept as text, because
            // packing and encoding may both fail and only the message is compared.
            before = CanonicalCbor::encode(Value(packedTree(map)));
        } catch (const Error& error) {
            beforeError = error.what();
        }
        std::optional<Bytes> now;
        std::optional<Bytes> framed;
        std::string nowError;
        std::string framedError;
        try {
            now = BinaryCodec::encodeMap(map);
        } catch (const Error& error) {
            nowError = error.what();
        }
        try {
            // The same map written straight into a frame. It must fail with the same message and
            // otherwise hold the same packet.
            framed = BinaryCodec::frameMap(BinaryFrameType::applicationFrame, map);
        } catch (const Error& error) {
            framedError = error.what();
        }
        EXPECT_EQ(nowError, beforeError);
        EXPECT_EQ(framedError, beforeError);
        // Both results are read through below, so the test stops here if one route succeeded and
        // the other did not.
        ASSERT_EQ(now.has_value(), before.has_value());
        ASSERT_EQ(framed.has_value(), before.has_value());
        // A refused map has no bytes to compare; its messages were compared above.
        if (!before) continue;
        EXPECT_EQ(*now, *before);
        EXPECT_EQ(*framed, BinaryCodec::frame(BinaryFrameType::applicationFrame, *before));
    }
    // The limit counts from the map's start, not from the frame's.
    EXPECT_EQ(BinaryCodec::frameMap(BinaryFrameType::applicationFrame, textOfPacket(65535)).size(), 65535u + 8u);
    // The same text made one byte longer: 65,520 characters plus 16 bytes around them is 65,536.
    EXPECT_EQ(errorOf<FormatError>(
                  [&] { BinaryCodec::frameMap(BinaryFrameType::applicationFrame, textOfPacket(65536)); }),
              "CBOR packet too large");
}

TEST_F(PackedMap, DecodeNeedsAMapAndPassesCborErrorsThrough) {
    EXPECT_EQ(decodeError(ValueList{1}), "Expected binary map");
    EXPECT_EQ(decodeError(Value("text")), "Expected binary map");
    // "a1" announces one entry and then ends. In the next input the key "b" comes before "a",
    // which is refused although no key repeats.
    EXPECT_EQ(errorOf<FormatError>([] { BinaryCodec::decodeMap(hex("a1")); }), "Truncated CBOR");
    EXPECT_EQ(errorOf<FormatError>([] { BinaryCodec::decodeMap(hex("a2616201616102")); }),
              "Duplicate or noncanonical CBOR key");
}

// The interned table is the wire vocabulary: every name must keep its id.
TEST(InternedKeys, EveryNameTravelsAsItsId) {
    // The position in this list is the id on the wire. Inserting or removing a name in the middle
    // shifts all ids after it, so peers would read those fields under other names.
    const char* const names[] = {
        "version", "kind", "id", "profile", "identity", "signing", "recipient", "name", "age", "gender",
        "recognition", "visible", "to", "from", "nonce", "data", "lifetimeMs", "alert", "reach", "text",
        "location", "latitude", "longitude", "ids", "ack", "large", "type", "sequence", "automatic", "verified",
        "proof", "discovery", "generation", "wireProof", "hello", "body", "signature", "hops", "highPath",
        "remainingMs", "key", "initiator", "verificationOnly", "supportsConsent", "supportsGroups",
        "requestedConversation", "supportsBinary", "supportsNoiseXX", "wireVersion", "uniqueId",
        "fromDeviceId", "toDeviceId", "fromDisplayName", "toDisplayName", "message", "dateTime", "messageType",
        "fileName", "fileSize", "filePath", "mimeType", "status", "isDelivered", "isRead", "deliveredAt",
        "readAt", "retryCount", "originalMessageId", "ackType", "timestamp", "payload", "token",
        "ulvoxCommitted", "ulvoxReceipt", "packedIds", "supportsPackedInventory", "latitudeE7", "longitudeE7",
        "accuracyMeters", "fixAgeSeconds", "sos", "wantCustody", "arrival", "revision", "state",
        "remainingSeconds", "note", "requireCodeApproval", "directOnly", "supportsSessionPolicy", "inPerson",
        "lanAdmission", "fastLane", "method", "fileResume", "fileHash", "receivedChunks", "chunks",
        "fileChunkBatch", "fileStopped", "fileDiskResume", "fileBlockBytes", "filePending", "fileSegment",
        "fileFailed", "express", "update", "ref", "sosUpdate", "updatePosts", "aid", "category", "ptt",
        "supportsGroupMedia", "areaVoice", "voiceBlocks", "supportsAreaVoice", "supportsAreaVoiceFast",
        "voiceFastReach", "mediaLine", "mediaVideo", "socialProfile", "supportsSocialProfile",
        "supportsSociable", "wave", "deferredPrekeys", "notice", "supportsNoticeBoard", "replyTo",
        "supportsPrivateReactions", "translationRequest", "supportsBleTalkieLive", "privateInternet",
        "contactRecorded", "supportsContactCards",
    };
    // Stops the test if the list has another length, since the loop below reads exactly 135
    // entries.
    ASSERT_EQ(std::size(names), 135u);
    for (int id = 0; id < 135; ++id) {
        const std::string name = names[id];
        EXPECT_EQ(BinaryCodec::internedKeyId(name), id) << name;
        EXPECT_EQ(BinaryCodec::internedKeyName(id), name);
        // A null value is never packed, so the comparison covers the key alone.
        const ValueMap map{{name, nullptr}};
        EXPECT_EQ(CanonicalCbor::decode(BinaryCodec::encodeMap(map)), Value(ValueMap{{id, nullptr}})) << name;
        EXPECT_EQ(BinaryCodec::decodeMap(BinaryCodec::encodeMap(map)), map) << name;
    }
    EXPECT_FALSE(BinaryCodec::internedKeyId("#5"));
    // Ids just outside both ends of the table answer an empty name instead of reading past it.
    EXPECT_EQ(BinaryCodec::internedKeyName(135), "");
    EXPECT_EQ(BinaryCodec::internedKeyName(-1), "");
}

// The 12 byte fields pack canonical base64 into tag 22, the 6 identity
// fields pack lower-case hex into tag 23, and no other name packs either.
TEST(InternedKeys, OnlyTheByteAndIdentityFieldsCarryTags) {
    // 44 characters ending in "=", which can never pass for 64 hex digits. Tag 23 is therefore
    // ruled out for this text.
    const std::string base64 = base64Encode(Bytes(32, 0x42));
    const std::string identity(64, 'a');
    const std::set<std::string> byteFields{"signing", "recipient", "nonce", "data", "proof", "wireProof",
                                           "signature", "key", "packedIds", "receivedChunks", "fileSegment",
                                           "voiceBlocks"};
    const std::set<std::string> identityFields{"id", "to", "from", "fromDeviceId", "toDeviceId",
                                               "originalMessageId"};
    for (int id = 0; id < 135; ++id) {
        const std::string name(BinaryCodec::internedKeyName(id));
        const auto packedBase64 = CanonicalCbor::decode(BinaryCodec::encodeMap({{name, base64}}));
        const auto packedIdentity = CanonicalCbor::decode(BinaryCodec::encodeMap({{name, identity}}));
        // Each packed map has one entry, so the first is the one to look at. 0 stands for no tag.
        const auto tagOf = [](const Value& packed) {
            const auto* tag = packed.map()->begin()->second.tag();
            return tag == nullptr ? std::uint64_t{0} : tag->tag;
        };
        EXPECT_EQ(tagOf(packedBase64), byteFields.contains(name) ? 22u : 0u) << name;
        // 64 "a" is canonical base64 as well, so byte fields pack it too.
        EXPECT_EQ(tagOf(packedIdentity), identityFields.contains(name) ? 23u : byteFields.contains(name) ? 22u : 0u)
            << name;
    }
}

// ---------------------------------------------------------------------------
// Hostile input.

// With segments read as raw bytes, a "fileSegment" goes back out the way
// the file sender writes it, as a tag 22 value, and comes back as bytes;
// a segment that arrived as text in canonical base64 comes back as bytes too,
// unless it sits in a list.
void retagSegments(Value& value, bool underSegment, bool outgoing) {
    // Outgoing gives segment bytes the tag that the reader demands when it reads segments as
    // bytes.
    if (underSegment && outgoing && value.isBytes()) {
        value = Value(CborBytesTag{22, *value.bytes()});
    } else if (underSegment && !outgoing && value.isText()) {
        // Otherwise the value is turned into what the reader will answer: the writer tags a
        // segment text in canonical base64, so it returns as bytes. Other texts stay as they are.
        if (auto bytes = decodeCanonicalBase64(*value.text())) value = Value(std::move(*bytes));
    } else if (auto* list = value.list()) {
        // Packing leaves texts in lists alone, but tags in lists pass through.
        for (auto& element : *list) retagSegments(element, underSegment && outgoing, outgoing);
    } else if (auto* map = value.map()) {
        // The key of each entry decides afresh, so a map below a segment does not inherit its
        // state.
        for (auto& [key, entry] : *map) retagSegments(entry, key == Value("fileSegment"), outgoing);
    }
}

TEST(BinaryCodecRobustness, TamperedFramesFailWithFormatErrorOrRoundTrip) {
    // A fixed seed and a generator whose output the standard defines, so a failing round can be
    // repeated.
    std::mt19937 random(7);
    // Combines the forms the writer treats differently: packed identities and base64, a tag from
    // the caller, a segment given as text and a tag under a name outside the table.
    const ValueMap sample{
        {"version", 4},
        {"id", std::string(64, 'e')},
        {"signature", base64Encode(Bytes(64, 3))},
        {"fileSegment", CborBytesTag{22, Bytes{1, 2, 3}}},
        {"payload", ValueList{1, "x", ValueMap{{"to", std::string(64, '0')}, {"fileSegment", "AAAA"}}}},
        {"custom", CborBytesTag{23, Bytes(32, 1)}},
    };
    const auto frame = BinaryCodec::frame(BinaryFrameType::meshEnvelope, BinaryCodec::encodeMap(sample));
    int decoded = 0;
    for (int round = 0; round < 20000; ++round) {
        Bytes input = frame;
        const auto edits = 1 + random() % 3;
        for (std::uint32_t e = 0; e < edits; ++e) {
            // Needs an input that is not empty, as the size is the divisor.
            const auto at = static_cast<std::ptrdiff_t>(random() % input.size());
            // Replaces, inserts or deletes one byte, or cuts the input at that point. A cut at 0
            // leaves nothing.
            switch (random() % 4) {
                case 0: input[static_cast<std::size_t>(at)] = static_cast<std::uint8_t>(random()); break;
                case 1: input.insert(input.begin() + at, static_cast<std::uint8_t>(random())); break;
                case 2: input.erase(input.begin() + at); break;
                default: input.resize(static_cast<std::size_t>(at)); break;
            }
            // Keeps one byte for the next edit, which would otherwise divide by zero.
            if (input.empty()) input.push_back(0);
        }
        // A tampered frame parses or fails; its payload is read as a map either way.
        ByteView payload = ByteView(input).subspan(std::min<std::size_t>(8, input.size()));
        try {
            // If the header is refused, payload keeps what follows the first eight bytes, so
            // damage to the header does not keep the map reader from being tried. Either way it is
            // a view of input.
            payload = BinaryCodec::parse(input).payload;
        } catch (const FormatError&) {
        }
        // Each input is read in both modes, so 20,000 rounds make 40,000 attempts.
        for (bool asBytes : {false, true}) {
            ValueMap map;
            try {
                // Only a FormatError counts as a proper refusal. Any other exception leaves the
                // loop and fails the test.
                map = BinaryCodec::decodeMap(payload, asBytes);
            } catch (const FormatError&) {
                continue;
            }
            ++decoded;
            Value outgoing{map};
            Value expected{map};
            // In this mode the map read is not yet what the writer should get, nor what comes
            // back, so each copy is adjusted in its own direction.
            if (asBytes) {
                retagSegments(outgoing, false, true);
                retagSegments(expected, false, false);
            }
            // Anything the reader has accepted must be accepted by the writer as well; an
            // exception here fails the test.
            const auto again = BinaryCodec::decodeMap(BinaryCodec::encodeMap(*outgoing.map()), asBytes);
            // Order is ignored because a known name that arrived as text goes back out as an id,
            // which moves it to another place.
            ASSERT_TRUE(ulvox::equalIgnoringKeyOrder(Value(again), expected)) << expected.debugString();
        }
    }
    // Guards against an empty success: if nearly every damaged frame were refused, the round trip
    // above would hardly ever run.
    EXPECT_GT(decoded, 1000);
}

}  // namespace
}  // namespace ulvox
