// Nostr events: the NIP-01 identifier and its escapes, the JSON form, the
// strict reader with its fixed messages in their order, signing and
// verification over the real curve, and the native curve's own contract.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "test_support/vectors.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/private_internet/nostr_event.h"
#include "ulvox_protocol/private_internet/private_internet_curve.h"
#include "ulvox_protocol/tests/private_internet_test_curve.h"

namespace ulvox {
namespace {

using namespace private_internet;

// A 32-byte big-endian secret whose value is the given number, so secretKey(3) is the secret 3.
Bytes secretKey(std::uint8_t last) {
    Bytes key(32, 0);
    key[31] = last;
    return key;
}

// The public key is derived from the same secret that signs, because sign() refuses a secret that
// does not match the event. Time, tags and auxiliary bytes are fixed, so equal content gives an
// equal event.
NostrEvent signedNote(const std::string& content = "hello") {
    const auto& curve = *test::internetCurve();
    const Bytes secret = secretKey(7);
    return NostrEvent::unsignedEvent(curve.publicKey(secret), content, 1700000000, 1,
                                     {{"p", std::string(64, 'a')}, {"t", "x", "y"}})
        .sign(curve, secret, Bytes(32, 9));
}

// Reads with a content limit of 1000 UTF-16 units, at most 5 tags and a required signature. The
// kind must equal the expected one.
NostrEvent readSigned(const std::string& text, std::int64_t kind = 1) {
    return NostrEvent::fromJsonText(text, kind, 1000, 5, true);
}

TEST(NostrHex, BytesAndHex) {
    EXPECT_EQ(nostrBytes("00ff7a", 3), (Bytes{0x00, 0xff, 0x7a}));
    EXPECT_EQ(nostrHex(Bytes{0xab, 0x01}), "ab01");
    // The second argument is the number of bytes expected. "AB", "zz" and "0g" have the right
    // length and fail on their characters; "a", "abc" and the empty text fail on length.
    for (const char* text : {"AB", "a", "abc", "zz", "", "0g"}) {
        SCOPED_TRACE(text);
        test::expectError<FormatError>([&] { nostrBytes(text, 1); }, kInvalidNostrHex);
    }
}

// The serialisation NIP-01 fixes: only quotation mark, backslash and the
// controls are escaped, with the short forms where they exist.
TEST(NostrEvent, SerialisationEscapesAsNip01Says) {
    // The NUL is added as a string of length one, since a plain literal would end there. The last
    // part, DEL, a slash and multi-byte UTF-8, must come out unescaped.
    const std::string content = std::string("q\"b\\\b\t\n\f\r") + '\x01' + '\x1f' + std::string(1, '\0') +
                                "\x7f/\xc3\xa9\xf0\x9f\xa6\x84";
    EXPECT_EQ(NostrEvent::serialize("ab", 5, 1, {{"e", "\n"}}, content),
              std::string("[0,\"ab\",5,1,[[\"e\",\"\\n\"]],\"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\\u0000") +
                  "\x7f/\xc3\xa9\xf0\x9f\xa6\x84\"]");
    // The identifier of an event whose fields nostr-tools hashes to this id.
    EXPECT_EQ(NostrEvent::digest(std::string(64, '0'), 0, 1, {}, ""),
              hexEncode(crypto::sha256(asBytes("[0,\"" + std::string(64, '0') + "\",0,1,[],\"\"]"))));
}

TEST(NostrEvent, SignsVerifiesAndReadsBack) {
    const auto& curve = *test::internetCurve();
    const NostrEvent event = signedNote("line\nwith \"quotes\" \xe2\x9c\x93");
    EXPECT_TRUE(event.isSigned());
    EXPECT_TRUE(event.verify(curve));
    const std::string text = event.toJsonText();
    EXPECT_EQ(text.substr(0, 7), "{\"id\":\"");
    EXPECT_EQ(toJsonText(event.toJson()), text);
    const NostrEvent read = readSigned(text);
    // The event compares equal after the round trip, signature included.
    EXPECT_EQ(read, event);
    EXPECT_TRUE(read.verify(curve));

    // One changed signature character still reads, and no longer verifies.
    std::string flipped = text;
    // Seven is the length of the searched text, so sig is the index of the first signature digit.
    const std::size_t sig = flipped.find("\"sig\":\"") + 7;
    // The replacement is still a lower-case hex digit, so the field check passes. Reading compares
    // the identifier but does not check the signature; a caller who needs that has to call
    // verify().
    flipped[sig] = flipped[sig] == '0' ? '1' : '0';
    EXPECT_FALSE(readSigned(flipped).verify(curve));
    // One changed content character no longer matches the identifier.
    std::string changed = text;
    // The reader recomputes the identifier from the fields, so a change in the content is noticed
    // without the curve.
    changed[changed.find("line")] = 'L';
    test::expectError<FormatError>([&] { readSigned(changed); }, kInvalidNostrId);
}

TEST(NostrEvent, SigningIsRefusedForTheWrongKeyOrASignedEvent) {
    const auto& curve = *test::internetCurve();
    const NostrEvent event = signedNote();
    // The secret is the right one here: an event that already has a signature is refused
    // regardless.
    test::expectError<FormatError>([&] { event.sign(curve, secretKey(7), Bytes(32, 1)); }, kInvalidNostrSigning);
    const NostrEvent unsignedOne = NostrEvent::unsignedEvent(curve.publicKey(secretKey(7)), "", 1, 1, {});
    // An event without a signature is simply not valid; verify() answers false and does not throw.
    EXPECT_FALSE(unsignedOne.verify(curve));
    test::expectError<FormatError>([&] { unsignedOne.sign(curve, secretKey(8), Bytes(32, 1)); },
                                   kInvalidNostrSigning);
    test::expectError<FormatError>([&] { unsignedOne.sign(curve, secretKey(7), Bytes(31, 1)); },
                                   kInvalidNostrSigning);
    test::expectError<FormatError>([&] { NostrEvent::unsignedEvent(Bytes(31, 1), "", 1, 1, {}); },
                                   kInvalidNostrPublicKey);
    // Each pair breaks one bound: time runs from 0 to kMaximumNostrTime, kind from 0 to 65535.
    for (const auto& range : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {-1, 1}, {kMaximumNostrTime + 1, 1}, {0, 65536}, {0, -1}}) {
        test::expectError<FormatError>(
            [&] { NostrEvent::unsignedEvent(Bytes(32, 1), "", range.first, range.second, {}); },
                                       kInvalidNostrTimeOrKind);
    }
}

// Each malformed field, with the message its check gives first.
TEST(NostrEvent, ReaderRefusesEachMalformedField) {
    const NostrEvent event = signedNote();
    const Value good = event.toJson();
    // Both helpers alter a single key of a valid signed event, so each case has one deliberate
    // defect.
    auto with = [&](const std::string& key, Value value) {
        Value copy = good;
        copy.map()->set(key, std::move(value));
        return copy;
    };
    auto without = [&](const std::string& key) {
        Value copy = good;
        copy.map()->erase(key);
        return copy;
    };
    const std::string pubkey = event.pubkey();
    struct Case {
        const char* name;
        Value value;
        const char* message;
    };
    // Changing a field such as the kind or the tags also makes the identifier wrong, yet these
    // cases report the field. The identifier is thus compared last, and only the final case, with
    // a well-formed but different id, reaches that check. The type, kind and limit checks share
    // one message; hex, time and tag faults have their own.
    const Case cases[] = {
        {"an eighth key", with("extra", 1), kInvalidNostrFields},
        {"no signature", without("sig"), kInvalidNostrFields},
        {"not an object", Value(Value::List{}), kInvalidNostrFields},
        {"a numeric id", with("id", 5), kInvalidNostrValues},
        {"a real created_at", with("created_at", 1.5), kInvalidNostrValues},
        {"another kind", with("kind", 2), kInvalidNostrValues},
        {"tags not a list", with("tags", "x"), kInvalidNostrValues},
        {"six tags", with("tags", Value::List(6, Value::List{"a"})), kInvalidNostrValues},
        {"content too long", with("content", std::string(1001, 'a')), kInvalidNostrValues},
        {"a numeric sig", with("sig", 1), kInvalidNostrValues},
        {"an upper-case id", with("id", std::string(64, 'A')), kInvalidNostrHex},
        {"a short pubkey", with("pubkey", pubkey.substr(1)), kInvalidNostrHex},
        {"a negative time", with("created_at", -1), kInvalidNostrTimeOrKind},
        {"a short sig", with("sig", std::string(127, 'a')), kInvalidNostrHex},
        {"an empty tag", with("tags", Value::List{Value(Value::List{})}), kInvalidNostrTag},
        {"a numeric tag entry", with("tags", Value::List{Value::List{"p", 1}}), kInvalidNostrTag},
        {"a tag that is text", with("tags", Value::List{"p"}), kInvalidNostrTag},
        {"another id", with("id", std::string(64, 'a')), kInvalidNostrId},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        test::expectError<FormatError>([&] { NostrEvent::fromJson(item.value, 1, 1000, 5, true); }, item.message);
    }
    // The kind check's range: kind 65536 of an event that expects it.
    test::expectError<FormatError>([&] { NostrEvent::fromJson(with("kind", 65536), 65536, 1000, 5, true); },
                                   kInvalidNostrTimeOrKind);
    // An unsigned reader refuses a "sig" key.
    test::expectError<FormatError>([&] { NostrEvent::fromJson(good, 1, 1000, 5, false); }, kInvalidNostrFields);
}

TEST(NostrEvent, ContentLimitCountsUtf16Units) {
    const auto& curve = *test::internetCurve();
    const Bytes secret = secretKey(3);
    // Four unicorns: 16 bytes, 8 UTF-16 units.
    std::string unicorns;
    for (int i = 0; i < 4; ++i) unicorns += "\xf0\x9f\xa6\x84";
    const NostrEvent event =
        NostrEvent::unsignedEvent(curve.publicKey(secret), unicorns, 1, 14, {}).sign(curve, secret, Bytes(32, 0));
    // A limit of 8 accepts and 7 refuses. Counting bytes would give 16 and fail the first check;
    // counting code points would give 4 and pass the second. The tag limit of 0 still admits an
    // empty list.
    EXPECT_NO_THROW(NostrEvent::fromJson(event.toJson(), 14, 8, 0, true));
    test::expectError<FormatError>([&] { NostrEvent::fromJson(event.toJson(), 14, 7, 0, true); },
                                   kInvalidNostrValues);
}

// Text that is not JSON, a lone surrogate escape (no UTF-8 text holds one)
// and a key named twice are refused by the JSON reader.
TEST(NostrEvent, JsonTextTheReaderRefuses) {
    const std::string text = signedNote().toJsonText();
    // The last case puts a second "content" key in front of a valid event; substr(1) drops the
    // original opening brace.
    const std::string cases[] = {
        "{", "[]x", "{\"id\":\"\\ud800\"}",
        "{\"content\":\"a\"," + text.substr(1),
    };
    for (const std::string& item : cases) {
        SCOPED_TRACE(item);
        EXPECT_THROW(readSigned(item), FormatError);
    }
}

// The native curve's own contract: sizes, results, and a context that
// cannot open.
TEST(NativeCurve, SizesAndFailures) {
    const auto& curve = *test::internetCurve();
    test::expectError<FormatError>([&] { curve.publicKey(Bytes(31, 1)); }, kInvalidCurveInputLength);
    test::expectError<FormatError>([&] { curve.sharedX(Bytes(32, 1), Bytes(33, 1)); }, kInvalidCurveInputLength);
    test::expectError<FormatError>([&] { curve.sign(Bytes(32), Bytes(32, 1), Bytes(31)); },
                                   kInvalidCurveInputLength);
    test::expectError<FormatError>([&] { curve.publicKey(Bytes(32, 0)); }, kInvalidCurveInput);
    const Bytes message(32, 5);
    const Bytes signature = curve.sign(message, secretKey(1), Bytes(32, 0));
    ASSERT_EQ(signature.size(), 64u);
    const Bytes key = curve.publicKey(secretKey(1));
    EXPECT_TRUE(curve.verify(message, signature, key));
    // A signature or key of the wrong length makes verify() return false, whereas publicKey(),
    // sharedX() and sign() throw for wrong lengths.
    EXPECT_FALSE(curve.verify(message, Bytes(signature.begin(), signature.end() - 1), key));
    EXPECT_FALSE(curve.verify(message, signature, Bytes(31, 1)));
    EXPECT_FALSE(curve.verify(Bytes(32, 6), signature, key));
    // Messages of other lengths sign too.
    EXPECT_TRUE(curve.verify(asBytes("abc"), curve.sign(asBytes("abc"), secretKey(2), Bytes(32, 0)),
                             curve.publicKey(secretKey(2))));
    // BIP-340's first test vector: secret 3, auxiliary zero, message zero.
    EXPECT_EQ(hexEncode(curve.publicKey(secretKey(3))),
              "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9");
    EXPECT_EQ(hexEncode(curve.sign(Bytes(32, 0), secretKey(3), Bytes(32, 0))),
              "e907831f80848d1069a5371b402410364bdf1c5f8307b0084c55f1ce2dca821525f66a4a85ea8b71e482a74f382d2ce5ebe"
              "ee8fdb2172f477df4900d310536c0");
}

// The open callback is a plain function pointer and cannot capture, so it reports through this
// global: 0 means not called, 1 the expected seed, -1 another seed.
int gOpenedWithSeed = 0;

void* refuseToOpen(const std::uint8_t* seed) {
    // Looks at the first and the last byte, so a seed filled only in part is noticed. The null
    // result stands for a context that cannot open.
    gOpenedWithSeed = seed[0] == 0xa5 && seed[31] == 0xa5 ? 1 : -1;
    return nullptr;
}

TEST(NativeCurve, MissingFunctionOrContextGivesNoCurve) {
    NativeCurveFunctions functions = test::internetCurveFunctions();
    functions.verify = nullptr;
    // The factory returns null where the constructor throws, so callers of the factory must test
    // the result.
    EXPECT_EQ(makeNativeCurve(functions), nullptr);
    test::expectError<ArgumentError>([&] { NativeCurve curve(functions); }, "Private curve function is missing");

    // Starts from a complete set again, since verify was cleared above and would be refused before
    // open is reached.
    functions = test::internetCurveFunctions();
    functions.open = &refuseToOpen;
    int drawn = 0;
    const CurveRandomSource random = [&](std::span<std::uint8_t> out) {
        // The seed is drawn one byte per call, so 32 calls fill its 32 bytes.
        EXPECT_EQ(out.size(), 1u);
        out[0] = 0xa5;
        ++drawn;
    };
    test::expectError<StateError>([&] { NativeCurve curve(functions, random); }, kPrivateCurveUnavailable);
    // Checked before the factory call below, which is handed the same random source and may draw
    // again.
    EXPECT_EQ(drawn, 32);
    EXPECT_EQ(gOpenedWithSeed, 1);
    EXPECT_EQ(makeNativeCurve(functions, random), nullptr);
}

}  // namespace
}  // namespace ulvox
