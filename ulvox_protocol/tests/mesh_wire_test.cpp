/*
 * Checks that a mesh frame keeps its signed content intact from signing through the wire form,
 * storage and repeated reads. Signing turns a body map or JSON text into a frame that holds the
 * body both as text and as canonical bytes, next to the signature; encoding and decoding carry it
 * across the wire, and restoring brings it back from stored text. Routing fields are added after
 * signing and stay outside the signature. Recently read bodies may be remembered between calls, so
 * some tests use fresh identifiers or clear that memory first to control where an answer comes
 * from.
 */
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_protocol/mesh/mesh_wire_memos.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "test_support/expect_error.h"
#include "test_support/vectors.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/tokens.h"

namespace ulvox {
namespace {

using test::expectError;

// The fixed seeds give the same keys on each run. The identity is built on the first call and then
// shared by the tests through a const reference.
const MeshIdentity& meshWireSender() {
    static const MeshIdentity identity = MeshIdentity::fromPrivateSeeds(Bytes(32, 0x31), Bytes(32, 0x32));
    return identity;
}

ValueMap meshWireProfile(const MeshIdentity& identity) {
    return ValueMap{{"id", identity.id()}, {"name", "Ada"}, {"identity", identity.publicKeys()}};
}

// The argument lets a test give its body an identifier of its own; with the default, two calls
// return equal bodies. The data field is base64 text and not raw bytes, because a byte string in a
// body has no JSON form and signing would refuse it.
ValueMap dataBody(const std::string& id = "AAAAAAAAAAAAAAAAAAAAAAAA") {
    return ValueMap{{"version", 4},
                    {"kind", "data"},
                    {"id", id},
                    {"profile", meshWireProfile(meshWireSender())},
                    {"lifetimeMs", 60000},
                    {"to", std::string(64, 'b')},
                    {"data", base64Encode(Bytes(48, 0x5a))}};
}

// The three routing fields are set after signing, so the signature does not cover them and
// verification still succeeds. A field that has to be protected belongs in the body before the
// call to sign.
ValueMap signedFrame() {
    auto frame = MeshWire::sign(dataBody(), meshWireSender());
    frame.set("hopLimit", 3);
    frame.set("remainingMs", 59000);
    frame.set("highPath", true);
    return frame;
}

// A wire form assembled by hand, for inputs the router itself never writes.
Bytes handWire(int type, ValueMap payload) { return BinaryCodec::frame(type, BinaryCodec::encodeMap(payload)); }

TEST(MeshWire, SigningGivesOnlyTheSignedFieldsAndVerifies) {
    const auto frame = MeshWire::sign(dataBody(), meshWireSender());
    // The four entries are body, signature, hops and _canonicalBody. A hop limit or remaining time
    // is absent until someone sets it.
    ASSERT_EQ(frame.size(), 4u);
    EXPECT_EQ(frame.get("hops"), Value(0));
    EXPECT_EQ(base64Decode(frame.get("_canonicalBody").asText()), BinaryCodec::encodeMap(dataBody()));
    EXPECT_TRUE(MeshWire::verify(frame, meshWireSender().publicKeys()));
    const auto stranger = MeshIdentity::fromPrivateSeeds(Bytes(32, 0x41), Bytes(32, 0x42));
    EXPECT_FALSE(MeshWire::verify(frame, stranger.publicKeys()));
    // "AAAA" decodes to three bytes, far too few for a public key. Verification has to answer
    // false for such a key map, since an exception here would fail the test.
    EXPECT_FALSE(MeshWire::verify(frame, ValueMap{{"signing", "AAAA"}}));
}

TEST(MeshWire, KeyOrderOfTheGivenBodyDoesNotMatter) {
    const auto forward = MeshWire::sign(R"({"version":4,"kind":"presence","id":"x","lifetimeMs":5})", meshWireSender());
    const auto backward =
        MeshWire::sign(R"({"lifetimeMs":5,"id":"x","kind":"presence","version":4})", meshWireSender());
    // Both texts hold the same fields in opposite order, so text, canonical bytes and signature
    // must all agree. Equal signatures also require that signing the same bytes twice gives the
    // same result.
    EXPECT_EQ(forward.get("_canonicalBody"), backward.get("_canonicalBody"));
    EXPECT_EQ(forward.get("body"), backward.get("body"));
    EXPECT_EQ(forward.get("signature"), backward.get("signature"));
}

TEST(MeshWire, SigningRefusesWhatIsNoRenderableObject) {
    // Three different failures: a list is valid JSON but no object, a lone brace does not parse at
    // all and so reports the parser's message, and a map with raw bytes cannot be rendered as
    // JSON.
    expectError<FormatError>([] { MeshWire::sign("[1,2]", meshWireSender()); }, "Invalid mesh body");
    expectError<FormatError>([] { MeshWire::sign("{", meshWireSender()); }, "Invalid JSON");
    expectError<FormatError>([] { MeshWire::sign(ValueMap{{"blob", Bytes{1, 2}}}, meshWireSender()); },
                             "Invalid mesh body");
}

// A signer reads its own body back at once (the frame's key, its flood, each
// link write), and the codec may answer that read from the map it rendered
// the text from: the answer must be the parse's, kind for kind and in the
// same order, for every body a signer may give.
TEST(MeshWire, AnOwnBodyReadsBackAsItsTextParses) {
    // The largest integer the codec carries exactly.
    constexpr std::int64_t kExactLimit = (std::int64_t{1} << 53) - 1;
    ValueMap nested{{"leaf", true}};
    // Each pass wraps the tree so far in a list inside a new map, so after six passes the leaf
    // sits beneath six maps and six lists. The old tree is moved into the new one before the
    // assignment replaces it.
    for (int depth = 0; depth < 6; ++depth) nested = ValueMap{{"inner", Value(ValueList{Value(std::move(nested))})}};
    const std::vector<std::pair<std::string, ValueMap>> bodies{
        {"a data body", dataBody(newToken())},
        {"an empty body", ValueMap{}},
        {"the edges of the numbers",
         ValueMap{{"id", newToken()}, {"low", -kExactLimit}, {"high", kExactLimit}, {"zero", 0}}},
        {"texts that JSON escapes", ValueMap{{"id", newToken()},
                                             {"quote", "\"\\/\n\t"},
                                             {"control", std::string("a\0b\x01", 4)},
                                             {"wide", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x99\x82"}}},
        {"null, truth and lists",
         ValueMap{{"id", newToken()},
                  {"nothing", nullptr},
                  {"yes", true},
                  {"no", false},
                  {"list", ValueList{Value(1), Value("two"), Value(ValueList{}), Value(ValueMap{})}}}},
        {"lists in maps in lists, six deep", ValueMap{{"id", newToken()}, {"nested", nested}}},
        {"reals, and whole numbers given as reals",
         ValueMap{{"id", newToken()}, {"whole", 2.0}, {"tiny", 1e-300}, {"negativeZero", -0.0}, {"half", 0.5}}},
    };
    for (const auto& [name, body] : bodies) {
        const auto frame = MeshWire::sign(body, meshWireSender());
        const auto parsed = parseJson(frame.get("body").asText());
        // The comparison is with the parsed text and not with the map given to sign, because
        // rendering to text may change a value's kind, as for the real number 2.0. The second read
        // has to agree with the first, wherever its answer comes from.
        EXPECT_EQ(Value(MeshWire::body(frame)), parsed) << name;
        EXPECT_EQ(Value(MeshWire::body(frame)), parsed) << name << ", read again";
        EXPECT_TRUE(MeshWire::verify(frame, meshWireSender().publicKeys())) << name;
    }
}

TEST(MeshWire, AlteredBodyTextFailsEvenWithAnIntactSignature) {
    auto frame = signedFrame();
    auto body = MeshWire::body(frame);
    body.set("lifetimeMs", 86400000);
    // Only the readable text changes, with the lifetime going from 60000 to 86400000, while
    // _canonicalBody and the signature stay as signed. Verification therefore has to tie the text
    // to the signed bytes and not just check the signature over those bytes.
    frame.set("body", toJsonText(Value(body)));
    EXPECT_FALSE(MeshWire::verify(frame, meshWireSender().publicKeys()));
}

TEST(MeshWire, LocalKeysNeverReachTheWire) {
    const auto plain = signedFrame();
    auto local = plain;
    local.set("_localDeadline", "2026-01-01T00:00:00.000Z");
    local.set("_localQueueOrder", 5);
    // The leading underscore alone marks a key as local: an unknown name with a map as its value
    // is dropped just like the known ones.
    local.set("_whatever", ValueMap{{"a", 1}});
    EXPECT_EQ(MeshWire::encode(local), MeshWire::encode(plain));
}

TEST(MeshWire, DecodeRoundTripsAndDropsLocalKeysOfThePayload) {
    const auto frame = signedFrame();
    const auto decoded = MeshWire::decode(MeshWire::encode(frame));
    EXPECT_EQ(decoded.get("body"), frame.get("body"));
    EXPECT_EQ(decoded.get("_canonicalBody"), frame.get("_canonicalBody"));
    EXPECT_EQ(decoded.get("hopLimit"), Value(3));
    EXPECT_EQ(decoded.get("_wireType"), Value(4));
    EXPECT_TRUE(MeshWire::verify(decoded, meshWireSender().publicKeys()));

    const Bytes canonical = base64Decode(frame.get("_canonicalBody").asText());
    // The payload claims wire type 4 under a header of type 9. The header's type has to win, other
    // underscore keys from the payload are dropped, and encoding the frame again must keep type 9
    // instead of falling back to 4.
    const auto sneaky = MeshWire::decode(handWire(
        9, ValueMap{{"body", canonical}, {"signature", frame.get("signature")}, {"_wireType", 4}, {"_localX", 1}}));
    EXPECT_EQ(sneaky.get("_wireType"), Value(9));
    EXPECT_FALSE(sneaky.contains("_localX"));
    EXPECT_EQ(MeshWire::decode(MeshWire::encode(sneaky)).get("_wireType"), Value(9));
}

TEST(MeshWire, FrameTypesAndMalformedPayloads) {
    const Bytes canonical = base64Decode(signedFrame().get("_canonicalBody").asText());
    const ValueMap good{{"body", canonical}, {"hops", 0}};
    // Types 4 and 255 are accepted with the same payload that types 1, 5 and 8 are refused with
    // below, so those refusals can only come from the type.
    EXPECT_NO_THROW(MeshWire::decode(handWire(4, good)));
    EXPECT_NO_THROW(MeshWire::decode(handWire(255, good)));
    struct Case {
        const char* name;
        Bytes wire;
        std::string message;
    };
    // The expected message tells which check refused the input. The first three rows fail on the
    // header, before any payload is read: no "UX" at the start, fewer bytes than a header needs,
    // and a version byte of 3. The later rows have a valid header and fail on the type, the
    // payload's shape, the body's kind, or a byte string beside the body.
    const std::vector<Case> cases{
        {"not binary", toBytes("{\"body\":1}"), "Update required: incompatible mesh protocol"},
        {"short header", Bytes{'U', 'X', 4}, "Invalid binary header"},
        {"other version", Bytes{'U', 'X', 3, 4, 0, 0, 0, 0}, "Update required: unsupported binary version"},
        {"type 1", handWire(1, good), "Invalid mesh envelope"},
        {"type 5", handWire(5, good), "Invalid mesh envelope"},
        {"type 8", handWire(8, good), "Invalid mesh envelope"},
        {"not a map", BinaryCodec::frame(4, CanonicalCbor::encode(Value(ValueList{1}))), "Expected binary map"},
        {"body as text", handWire(4, ValueMap{{"body", "{}"}}), "Invalid mesh body"},
        {"no body", handWire(4, ValueMap{{"hops", 0}}), "Invalid mesh body"},
        {"body no map", handWire(4, ValueMap{{"body", CanonicalCbor::encode(Value(3))}}), "Expected binary map"},
        {"bytes beside the body", handWire(4, ValueMap{{"body", canonical}, {"extra", Bytes{1}}}),
         "Invalid mesh envelope"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        expectError<FormatError>([&] { MeshWire::decode(entry.wire); }, entry.message);
    }
}

TEST(MeshWire, BodiesThatJsonCannotRenderAreRefused) {
    // Raw CBOR, so the bodies hold what the packing never writes.
    const auto rawBody = [](Value body) { return handWire(4, ValueMap{{"body", CanonicalCbor::encode(body)}}); };
    // Raw CBOR bypasses the packing, so the test has to write the interned key numbers itself.
    // Both names must be in the table, because the lookup result is dereferenced without a check.
    const auto textKey = *BinaryCodec::internedKeyId("text");
    const auto signingKey = *BinaryCodec::internedKeyId("signing");
    // The tag marks 32 raw bytes that stand for base64 text. It is accepted directly under the
    // signing key, where the body then reads as that text, but not under an unrelated key or
    // inside a list.
    const CborBytesTag tag22{CanonicalCbor::kTagBase64Bytes, Bytes(32, 7)};
    struct Case {
        const char* name;
        Value body;
    };
    const std::vector<Case> refused{
        {"byte string", ValueMap{{textKey, Bytes{1, 2, 3}}}},
        {"nested byte string", ValueMap{{"x", ValueMap{{"y", ValueList{Bytes{1}}}}}}},
        {"tag under a foreign key", ValueMap{{"x", tag22}}},
        {"tag in a list", ValueMap{{signingKey, ValueList{tag22}}}},
    };
    for (const auto& entry : refused) {
        SCOPED_TRACE(entry.name);
        expectError<FormatError>([&] { MeshWire::decode(rawBody(entry.body)); }, "Invalid mesh body");
    }
    // The counterpart to the refused rows: with the same tag in its proper place, decoding gives
    // the key back by name and the bytes as a base64 string.
    const auto accepted = MeshWire::decode(rawBody(ValueMap{{signingKey, tag22}}));
    EXPECT_EQ(MeshWire::body(accepted).get("signing"), Value(base64Encode(Bytes(32, 7))));
}

TEST(MeshWire, NoSingleBitFlipChangesSignedContentUnnoticed) {
    const auto frame = signedFrame();
    const Bytes wire = MeshWire::encode(frame);
    const auto keys = meshWireSender().publicKeys();
    int refusedCount = 0;
    // Each bit of the wire form is flipped on its own, header included. A flip may end in one of
    // three ways: decoding throws, verification fails, or the frame is accepted with its signed
    // parts unchanged.
    for (std::size_t bit = 0; bit < wire.size() * 8; ++bit) {
        const Bytes flipped = test::flipBit(wire, bit);
        ValueMap decoded;
        try {
            decoded = MeshWire::decode(flipped);
        } catch (const Error&) {
            ++refusedCount;
            continue;
        }
        if (!MeshWire::verify(decoded, keys)) {
            ++refusedCount;
            continue;
        }
        // Accepted: the flip may only have touched the unsigned routing fields.
        EXPECT_EQ(decoded.get("_canonicalBody"), frame.get("_canonicalBody")) << "bit " << bit;
        EXPECT_EQ(decoded.get("signature"), frame.get("signature")) << "bit " << bit;
        // An accepted flip still has to show in the decoded frame, so no bit of the wire form may
        // be ignored silently.
        EXPECT_NE(decoded, MeshWire::decode(wire)) << "bit " << bit;
    }
    // The body and signature make up most of the frame, so more than half of the flips have to be
    // refused.
    EXPECT_GT(refusedCount, static_cast<int>(wire.size() * 8 / 2));
}

TEST(MeshWire, RestoreKeepsLocalKeysAndRebuildsTheBody) {
    auto frame = signedFrame();
    frame.set("_localQueueOrder", 5);
    frame.set("_localDeadline", "2026-01-01T00:00:00.000Z");
    // This edit of the stored text must not survive: restoring renders the body anew from
    // _canonicalBody, so the original text returns and the signature still verifies.
    frame.set("body", "{\"edited\":true}");
    const auto restored = MeshWire::restore(MeshWire::storedText(frame));
    EXPECT_EQ(restored.get("_localQueueOrder"), Value(5));
    EXPECT_EQ(restored.get("_localDeadline"), Value("2026-01-01T00:00:00.000Z"));
    EXPECT_EQ(restored.get("body"), signedFrame().get("body"));
    EXPECT_EQ(restored.get("_wireType"), Value(4));
    EXPECT_TRUE(MeshWire::verify(restored, meshWireSender().publicKeys()));

    // Without the canonical bytes there is nothing to rebuild the body from, even though the body
    // text itself is still present.
    auto missing = signedFrame();
    missing.erase("_canonicalBody");
    expectError<FormatError>([&] { MeshWire::restore(MeshWire::storedText(missing)); }, "Invalid mesh body");
    auto badType = signedFrame();
    // Type 5 is refused from storage just as it is from the wire, though with a message of its
    // own.
    badType.set("_wireType", 5);
    expectError<FormatError>([&] { MeshWire::restore(MeshWire::storedText(badType)); }, "Invalid stored mesh frame");
    expectError<FormatError>([] { MeshWire::restore("[]"); }, "Invalid stored mesh frame");
    auto undecodable = signedFrame();
    // A lone 0xff is the CBOR break code and starts no value. Only the error type is checked here,
    // not the message.
    undecodable.set("_canonicalBody", base64Encode(Bytes{0xff}));
    EXPECT_THROW(MeshWire::restore(MeshWire::storedText(undecodable)), FormatError);
}

// Bodies are read again and again on a frame's way through a router; the
// answers must stay those of a fresh parse however many frames came between,
// and a caller's changes to its copy must not reach the next reader.
TEST(MeshWire, BodiesReadAgainAnswerAsTheFirstTime) {
    std::vector<ValueMap> frames;
    for (int i = 0; i < 300; ++i) {
        std::string id(24, 'A');
        // The number overwrites the first characters and the length stays 24, so frame 12 gets
        // "12" followed by 22 letters A. No two of the 300 identifiers are equal.
        id.replace(0, std::to_string(i).size(), std::to_string(i));
        frames.push_back(MeshWire::decode(MeshWire::encode(MeshWire::sign(dataBody(id), meshWireSender()))));
    }
    for (int round = 0; round < 2; ++round) {
        // The first round reads each frame once, the second every seventh, so about 300 other
        // reads lie between two reads of the same frame.
        for (std::size_t i = 0; i < frames.size(); i += round == 0 ? 1 : 7) {
            const auto fresh = parseJson(frames[i].get("body").asText());
            ASSERT_EQ(Value(MeshWire::body(frames[i])), fresh) << i;
        }
    }
    auto copy = MeshWire::body(frames[3]);
    copy.set("lifetimeMs", 1);
    EXPECT_EQ(MeshWire::body(frames[3]).get("lifetimeMs"), Value(60000));

    // A large body and a text that is no object, read after valid ones.
    ValueMap large = dataBody();
    // At 80 KiB of data this body is far larger than the others. It is read twice so that the
    // second answer is also checked, whether or not the first was kept.
    large.set("data", std::string(80 * 1024, 'x'));
    const auto largeFrame = MeshWire::sign(large, meshWireSender());
    for (int i = 0; i < 2; ++i) EXPECT_EQ(MeshWire::body(largeFrame).get("data").asText().size(), 80u * 1024);
    auto notAnObject = frames[0];
    // Only the text is replaced, while _canonicalBody and the signature stay those of a frame
    // already read. The answer has to follow the text the frame holds now, and the refusal has to
    // repeat on the second read.
    notAnObject.set("body", "[1]");
    for (int i = 0; i < 2; ++i) expectError<FormatError>([&] { MeshWire::body(notAnObject); }, "Invalid mesh body");
    // The refused reads of the altered copy must leave the original frame unaffected.
    EXPECT_TRUE(MeshWire::verify(frames[0], meshWireSender().publicKeys()));
}

// A decoded frame's body is answered from the map its text was rendered
// from: that must be exactly what parsing the text gives.
TEST(MeshWire, ADecodedBodyReadsAsItsTextParses) {
    struct Case {
        const char* name;
        Value extra;
    };
    // The rows hold values whose kind or spelling could differ between the decoded map and the
    // parsed text, such as 2.0, negative zero, the smallest double 5e-324, control characters and
    // empty containers.
    const Case cases[] = {
        {"reals", Value(ValueList{0.1, 2.0, -0.0, 1.5e-300, 5e-324, -2.5, 123456.789})},
        // The canonical form carries integers a double holds exactly.
        {"integers", Value(ValueList{0, -1, std::int64_t{9007199254740991}, std::int64_t{-9007199254740991}})},
        {"texts", Value(ValueList{"gr\xC3\xBC\xC3\x9F\x65 \xE2\x98\x83 \xF0\x9D\x84\x9E", std::string("\x01\x1f\t\n\0", 5),
                                  "\"\\/\x7f"})},
        {"nesting", Value(ValueMap{{"list", ValueList{ValueMap{{"a", ValueList{}}}, ValueMap{}, nullptr, true}},
                                   {"deep", ValueList{ValueList{ValueList{ValueList{ValueMap{{"x", false}}}}}}}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ValueMap body = dataBody(newToken());
        body.set("extra", c.extra);
        const auto wire = MeshWire::encode(MeshWire::sign(body, meshWireSender()));
        // Signing has just handled this same body, so its memory is cleared before decoding;
        // otherwise the first read could be answered from the signer's map instead of the
        // decoder's.
        forgetRecentMeshBodies();
        const auto frame = MeshWire::decode(wire);
        const Value parsed = parseJson(frame.get("body").asText());
        EXPECT_EQ(Value(MeshWire::body(frame)), parsed);
        // Clearing once more takes away what decoding left behind, so this read has to reach the
        // same value from the frame alone.
        forgetRecentMeshBodies();
        EXPECT_EQ(Value(MeshWire::body(frame)), parsed);
        EXPECT_TRUE(MeshWire::verify(frame, meshWireSender().publicKeys()));
    }
}

TEST(MeshWire, HopLimitDefaultsToSeven) {
    auto frame = MeshWire::sign(dataBody(newToken()), meshWireSender());
    // A freshly signed frame carries no hop limit, so the default of 7 applies. An explicit 1 has
    // to survive the wire and not be replaced by it.
    EXPECT_EQ(MeshWire::hopLimit(frame), 7);
    frame.set("hopLimit", 1);
    EXPECT_EQ(MeshWire::hopLimit(MeshWire::decode(MeshWire::encode(frame))), 1);
}

}  // namespace
}  // namespace ulvox
