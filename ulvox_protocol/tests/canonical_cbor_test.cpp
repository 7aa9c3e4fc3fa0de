/*
 * Runs CanonicalCbor over tables of values, hex bytes and error messages, then at its size limits,
 * over published examples and over damaged input. Nearly every check goes through two helpers that
 * turn a thrown FormatError into its message, so a case passes only with the exact text. Where the
 * encoder refuses to produce an oversized list, the bytes are put together by hand so that the
 * decoder's own limit is reached. The rule behind all of it is that a value has one encoding: what
 * decodes must encode to the same bytes again.
 */
#include "ulvox_protocol/canonical_cbor.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "ulvox_protocol/errors.h"
#include "test_support/expect_error.h"
#include "test_support/text_and_values.h"
#include "test_support/vectors.h"
#include "ulvox_protocol/value.h"

namespace ulvox {
namespace {

using test::repeat;
using test::hex;

// The largest integer accepted in either direction; the bound is symmetric, so -kMaxExact passes
// and one step further is refused.
constexpr std::int64_t kMaxExact = 9007199254740991;  // 2^53 - 1

// Runs the call and returns the FormatError message it throws; any other
// exception escapes and fails the test.
std::optional<std::string> formatErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const FormatError& error) {
        return error.what();
    }
    // No value means that the call succeeded, so comparing it with an expected message fails as it
    // should.
    return std::nullopt;
}

std::optional<std::string> decodeError(ByteView bytes) {
    return formatErrorOf([&] { CanonicalCbor::decode(bytes); });
}

std::optional<std::string> encodeError(const Value& value) {
    return formatErrorOf([&] { CanonicalCbor::encode(value); });
}

// Parentheses make count copies of the element; braces would make a list of the two arguments.
ValueList repeated(std::size_t count, const Value& element) { return ValueList(count, element); }

// Wraps an empty list the given number of times, so the innermost list sits at depth `levels` when
// the outermost counts as depth 0. nestedLists(2) encodes as 81 81 80.
Value nestedLists(int levels) {
    Value value{ValueList{}};
    for (int i = 0; i < levels; ++i) value = Value(ValueList{value});
    return value;
}

// A list of lists whose encoding counts exactly `items` items: `leaf`
// values (each counting `leafItems`) padded with integers.
Value treeWithItems(int items, const Value& leaf, int leafItems) {
    ValueList outer;
    // The outer list is itself an item. For 4096 integers this leaves 4095: fifteen inner lists
    // take 257 each (the list and 256 elements), and a sixteenth takes the last 240.
    int remaining = items - 1;
    while (remaining > 0) {
        ValueList inner;
        --remaining;
        // Inner lists stop at 256 elements, or the list limit would be hit before the item limit
        // under test.
        while (remaining > 0 && inner.size() < 256) {
            if (remaining >= leafItems) {
                inner.push_back(leaf);
                remaining -= leafItems;
            } else {
                // Fills the places where a whole leaf no longer fits. With 4096 items and tags of
                // two, the last inner list has 503 items left: 251 tags and one integer.
                inner.push_back(0);
                --remaining;
            }
        }
        outer.push_back(Value(std::move(inner)));
    }
    return Value(std::move(outer));
}

// Canonical bytes of a list the encoder would refuse as a whole: the head
// followed by the separately encoded elements.
Bytes listBytesUnchecked(const ValueList& list) {
    Bytes out;
    if (list.size() < 24) {
        // The head takes the shortest form for the length: 3 elements give 83, 200 give 98 c8 and
        // 257 give 99 01 01. A longer form would be refused as noncanonical before the limit under
        // test is reached.
        out.push_back(static_cast<std::uint8_t>(0x80 + list.size()));
    } else if (list.size() < 256) {
        out = {0x98, static_cast<std::uint8_t>(list.size())};
    } else {
        out = {0x99, static_cast<std::uint8_t>(list.size() >> 8), static_cast<std::uint8_t>(list.size() & 0xFF)};
    }
    // Each element passes through the real encoder, so it has to keep within the limits on its
    // own; only the outer list may break them.
    for (const auto& element : list) {
        const auto encoded = CanonicalCbor::encode(element);
        out.insert(out.end(), encoded.begin(), encoded.end());
    }
    return out;
}

// ---------------------------------------------------------------------------
// Values and their one canonical form.

struct EncodingCase {
    const char* name;
    Value value;
    // Lowercase, since it is compared with the text from hexEncode.
    std::string hex;
    // What decoding gives back, when it differs from the value.
    std::optional<Value> decoded;
};

std::vector<EncodingCase> encodingCases() {
    // The integers come in pairs around each change of head size: 23 fits the first byte, 24 needs
    // one more, 256 two more, 65536 four and 2^32 eight. A negative n is stored as -1 - n, so -25
    // becomes 24, written 38 18. Reals with an integral value turn into integers and come back as
    // integers, which is why those rows give a separate decoded value.
    return {
        {"zero", 0, "00", {}},
        {"23", 23, "17", {}},
        {"24", 24, "1818", {}},
        {"255", 255, "18ff", {}},
        {"256", 256, "190100", {}},
        {"65535", 65535, "19ffff", {}},
        {"65536", 65536, "1a00010000", {}},
        {"2^32-1", 4294967295LL, "1affffffff", {}},
        {"2^32", 4294967296LL, "1b0000000100000000", {}},
        {"2^53-1", kMaxExact, "1b001fffffffffffff", {}},
        {"-1", -1, "20", {}},
        {"-24", -24, "37", {}},
        {"-25", -25, "3818", {}},
        {"-(2^53-1)", -kMaxExact, "3b001ffffffffffffe", {}},
        {"1.5", 1.5, "fb3ff8000000000000", {}},
        {"-4.1", -4.1, "fbc010666666666666", {}},
        {"3.0 as integer", 3.0, "03", Value(3)},
        {"-2.0 as integer", -2.0, "21", Value(-2)},
        {"-0.0 as integer", -0.0, "00", Value(0)},
        {"largest exact real", 9007199254740991.0, "1b001fffffffffffff", Value(kMaxExact)},
        {"null", nullptr, "f6", {}},
        {"false", false, "f4", {}},
        {"true", true, "f5", {}},
        {"empty text", "", "60", {}},
        {"text", "IETF", "6449455446", {}},
        {"multibyte text", "\xE6\xB0\xB4", "63e6b0b4", {}},
        {"empty bytes", Bytes{}, "40", {}},
        {"bytes", Bytes{1, 2, 3, 4}, "4401020304", {}},
        {"tag 22", CborBytesTag{22, {1, 2, 3}}, "d643010203", {}},
        {"tag 23", CborBytesTag{23, Bytes(32, 0xAB)}, "d75820" + repeat("ab", 32), {}},
        {"empty list", ValueList{}, "80", {}},
        {"nested list", ValueList{1, ValueList{2, 3}, ValueList{4, 5}}, "8301820203820405", {}},
        {"empty map", ValueMap{}, "a0", {}},
        // Keys sort by encoded length, then bytewise: 1, 10, "a", "b".
        {"key order",
         ValueMap{{"b", 1}, {10, 2}, {"a", 3}, {1, 4}},
         "a401040a02616103616201",
         Value(ValueMap{{1, 4}, {10, 2}, {"a", 3}, {"b", 1}})},
        // 24 (two bytes) sorts after 23 (one byte) and before "a" (0x61 > 0x18).
        {"length before bytes",
         ValueMap{{"a", 1}, {24, 2}, {23, 3}, {-1, 4}},
         "a417032004181802616101",
         Value(ValueMap{{23, 3}, {-1, 4}, {24, 2}, {"a", 1}})},
        {"nested map", ValueMap{{"a", ValueMap{{"b", 1.5}}}}, "a16161a16162fb3ff8000000000000", {}},
    };
}

TEST(CanonicalCborEncode, WritesTheOneFormThatDecodesBack) {
    for (const auto& c : encodingCases()) {
        const auto encoded = CanonicalCbor::encode(c.value);
        EXPECT_EQ(hexEncode(encoded), c.hex) << c.name;
        // Rows without a decoded value must come back equal to the value that went in.
        EXPECT_EQ(CanonicalCbor::decode(encoded), c.decoded.value_or(c.value)) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Values the encoder refuses.

struct EncodeErrorCase {
    const char* name;
    Value value;
    // The exact text of the FormatError, which also tells which check refused the value.
    const char* message;
};

TEST(CanonicalCborEncode, RefusesValuesWithoutACanonicalForm) {
    // NaN and the infinities are reported with the same message as numbers out of range. Bool,
    // real, null and bytes are valid as values but not as map keys. The 65533 bytes need a 3-byte
    // head and so reach 65536, one over the limit; in the last row each string fits by itself and
    // only their sum, with heads 80007 bytes, does not.
    const EncodeErrorCase cases[] = {
        {"2^53", kMaxExact + 1, "CBOR number exceeds exact range"},
        {"-2^53", -kMaxExact - 1, "CBOR number exceeds exact range"},
        {"int64 min", std::numeric_limits<std::int64_t>::min(), "CBOR number exceeds exact range"},
        {"real 2^53", 9007199254740992.0, "CBOR number exceeds exact range"},
        {"real -2^53", -9007199254740992.0, "CBOR number exceeds exact range"},
        {"NaN", std::numeric_limits<double>::quiet_NaN(), "CBOR number exceeds exact range"},
        {"infinity", std::numeric_limits<double>::infinity(), "CBOR number exceeds exact range"},
        {"truncated UTF-8", "\xC3", "Invalid Unicode text"},
        {"lone surrogate", "\xED\xA0\x80", "Invalid Unicode text"},
        {"bad text key", ValueMap{{"\xFF", 1}}, "Invalid Unicode text"},
        {"key beyond exact range", ValueMap{{kMaxExact + 1, 1}}, "CBOR number exceeds exact range"},
        {"tag 24", CborBytesTag{24, {}}, "Unsupported CBOR tag"},
        {"tag 0", CborBytesTag{0, {}}, "Unsupported CBOR tag"},
        {"257 elements", repeated(257, 0), "CBOR list too large"},
        {"bool key", ValueMap{{true, 1}}, "Unsupported CBOR key"},
        {"real key", ValueMap{{1.5, 1}}, "Unsupported CBOR key"},
        {"null key", ValueMap{{nullptr, 1}}, "Unsupported CBOR key"},
        {"bytes key", ValueMap{{Bytes{1}, 1}}, "Unsupported CBOR key"},
        {"17 levels", nestedLists(17), "CBOR complexity exceeded"},
        {"tag content at depth 17", [] {
             Value value{CborBytesTag{22, {}}};
             // Sixteen lists put the tag at depth 16, which is still allowed, and its content at
             // 17, which is not.
             for (int i = 0; i < 16; ++i) value = Value(ValueList{value});
             return value;
         }(),
         "CBOR complexity exceeded"},
        {"65533 bytes", Bytes(65533), "CBOR packet too large"},
        {"packet grows past the limit", ValueList{Bytes(40000), Bytes(40000)}, "CBOR packet too large"},
    };
    for (const auto& c : cases) EXPECT_EQ(encodeError(c.value), c.message) << c.name;
}

TEST(CanonicalCborEncode, RefusesAMapWithTheSameKeyTwice) {
    ValueMap map;
    // The test relies on append keeping both entries, so that it is the encoder that has to notice
    // the repeated key.
    map.append("a", 1);
    map.append("a", 2);
    EXPECT_EQ(encodeError(map), "Duplicate or noncanonical CBOR key");
}

TEST(CanonicalCborEncode, RefusesAMapOfMoreThan256Entries) {
    ValueMap map;
    // The 257 keys are all different, so the count is the only reason to refuse the map.
    for (int i = 0; i < 257; ++i) map.append(i, i);
    EXPECT_EQ(encodeError(map), "CBOR map too large");
}

// ---------------------------------------------------------------------------
// Inputs the decoder refuses.

struct DecodeErrorCase {
    const char* name;
    // May contain spaces to set entries apart; the test removes them before decoding.
    std::string hex;
    const char* message;
};

TEST(CanonicalCborDecode, RefusesEveryNoncanonicalOrMalformedInput) {
    // Many rows also fix which check comes first. 990101 announces 257 elements and holds none,
    // yet the count is refused and not the missing data; f9 alone is an unsupported value, not a
    // truncated one. A number has to use its shortest head, so 1805 is refused because 05 says the
    // same. The float 3.0 is refused because its canonical form is the integer 03. In
    // 3b001fffffffffffff the argument 2^53 - 1 means -2^53, just out of range.
    const DecodeErrorCase cases[] = {
        {"empty input", "", "Truncated CBOR"},
        {"2^53", "1b0020000000000000", "CBOR integer exceeds exact range"},
        {"2^64-1", "1bffffffffffffffff", "CBOR integer exceeds exact range"},
        {"-2^53", "3b001fffffffffffff", "CBOR integer exceeds exact range"},
        {"string length 2^53", "5b0020000000000000", "CBOR integer exceeds exact range"},
        {"float 3.0", "fb4008000000000000", "Noncanonical CBOR float"},
        {"float -0.0", "fb8000000000000000", "Noncanonical CBOR float"},
        {"float 2^53+2", "fb4340000000000001", "Noncanonical CBOR float"},
        {"float NaN", "fb7ff8000000000000", "Noncanonical CBOR float"},
        {"float infinity", "fb7ff0000000000000", "Noncanonical CBOR float"},
        {"half float head", "f9", "Unsupported CBOR simple value"},
        {"half float 1.0", "f93c00", "Unsupported CBOR simple value"},
        {"single float 1.5", "fa3fc00000", "Unsupported CBOR simple value"},
        {"undefined", "f7", "Unsupported CBOR simple value"},
        {"simple 0", "e0", "Unsupported CBOR simple value"},
        {"simple 32", "f820", "Unsupported CBOR simple value"},
        {"break", "ff", "Unsupported CBOR simple value"},
        {"5 in one byte", "1805", "Noncanonical CBOR integer"},
        {"255 in two bytes", "1900ff", "Noncanonical CBOR integer"},
        {"65535 in four bytes", "1a0000ffff", "Noncanonical CBOR integer"},
        {"2^32-1 in eight bytes", "1b00000000ffffffff", "Noncanonical CBOR integer"},
        {"length 5 in one byte", "58050102030405", "Noncanonical CBOR integer"},
        {"tag 22 in one byte", "d81640", "Noncanonical CBOR integer"},
        {"indefinite bytes", "5f", "Indefinite or invalid CBOR"},
        {"indefinite list", "9fff", "Indefinite or invalid CBOR"},
        {"reserved 28", "1c", "Indefinite or invalid CBOR"},
        {"reserved 30 in a list", "813e", "Indefinite or invalid CBOR"},
        {"keys b then a", "a2616201616102", "Duplicate or noncanonical CBOR key"},
        {"same key twice", "a2616101616102", "Duplicate or noncanonical CBOR key"},
        {"longer key first", "a261610101 02", "Duplicate or noncanonical CBOR key"},
        {"24 before 1", "a2181801 0102", "Duplicate or noncanonical CBOR key"},
        {"bool key", "a1f401", "Unsupported CBOR key"},
        {"list key", "a18001", "Unsupported CBOR key"},
        {"tag key", "a1d64001", "Unsupported CBOR key"},
        {"float key", "a1fb3ff800000000000001", "Unsupported CBOR key"},
        {"257 elements", "990101", "CBOR list too large"},
        {"257 entries", "b90101", "CBOR map too large"},
        {"ends inside an argument", "1901", "Truncated CBOR"},
        {"ends inside a float", "fb3ff8", "Truncated CBOR"},
        {"ends before a list element", "8201", "Truncated CBOR"},
        {"ends before a map value", "a16161", "Truncated CBOR"},
        {"ends inside a text", "626a", "Truncated CBOR value"},
        {"ends inside bytes", "4401", "Truncated CBOR value"},
        {"trailing byte", "0000", "Trailing CBOR bytes"},
        {"trailing after a map", "a000", "Trailing CBOR bytes"},
        {"tag 22 around text", "d66161", "Invalid CBOR byte tag"},
        {"tag 23 around an integer", "d701", "Invalid CBOR byte tag"},
        {"tag 24", "d81840", "Unsupported CBOR tag"},
        {"tag 0", "c040", "Unsupported CBOR tag"},
        {"bignum tag", "c249010000000000000000", "Unsupported CBOR tag"},
        {"malformed UTF-8", "61ff", "Invalid UTF-8"},
        {"encoded surrogate", "63eda080", "Invalid UTF-8"},
        {"overlong slash", "62c0af", "Invalid UTF-8"},
    };
    for (const auto& c : cases) {
        std::string digits = c.hex;
        std::erase(digits, ' ');
        EXPECT_EQ(decodeError(hex(digits)), c.message) << c.name;
    }
}

TEST(CanonicalCborDecode, RefusesInputAboveThePacketLimit) {
    // A byte string of 65532 bytes fills 65535 bytes exactly.
    Bytes atLimit{0x59, 0xFF, 0xFC};
    // The three head bytes announce 0xFFFC = 65532 bytes; resizing fills them with zeros, up to
    // 65535 in all.
    atLimit.resize(65535);
    EXPECT_EQ(CanonicalCbor::decode(atLimit), Value(Bytes(65532)));
    EXPECT_EQ(CanonicalCbor::encode(Bytes(65532)), atLimit);

    // Five head bytes and 0xFFFB = 65531 content bytes make 65536. This head is also longer than
    // needed, so the expected message shows that the size is checked before the head is read.
    Bytes tooLong{0x5A, 0x00, 0x00, 0xFF, 0xFB};
    tooLong.resize(65536);
    EXPECT_EQ(decodeError(tooLong), "CBOR packet too large");
}

// ---------------------------------------------------------------------------
// Limits, both directions.

TEST(CanonicalCborLimits, ListOf256EncodesAndDecodes257FailsBothWays) {
    const Value list256{repeated(256, 7)};
    EXPECT_EQ(CanonicalCbor::decode(CanonicalCbor::encode(list256)), list256);
    EXPECT_EQ(encodeError(Value(repeated(257, 7))), "CBOR list too large");
    // The encoder refuses this list, so its bytes have to come from the helper to reach the
    // decoder's limit.
    EXPECT_EQ(decodeError(listBytesUnchecked(repeated(257, 7))), "CBOR list too large");
}

TEST(CanonicalCborLimits, MapOf256EncodesAndDecodes) {
    ValueMap map;
    // Keys 0 to 255 are appended in canonical order already: those below 24 take one byte and the
    // others two.
    for (int i = 0; i < 256; ++i) map.append(i, i);
    const Value value{map};
    const auto encoded = CanonicalCbor::encode(value);
    EXPECT_EQ(CanonicalCbor::decode(encoded), value);
}

TEST(CanonicalCborLimits, SixteenLevelsOfNestingAndNoMore) {
    const auto sixteen = nestedLists(16);
    const auto encoded = CanonicalCbor::encode(sixteen);
    // Sixteen heads of one-element lists and then the empty list, which sits at depth 16.
    EXPECT_EQ(encoded, concat({Bytes(16, 0x81), Bytes{0x80}}));
    EXPECT_EQ(CanonicalCbor::decode(encoded), sixteen);
    EXPECT_EQ(decodeError(concat({Bytes(17, 0x81), Bytes{0x80}})), "CBOR complexity exceeded");
    EXPECT_EQ(encodeError(nestedLists(17)), "CBOR complexity exceeded");
    // The content of a tag and the keys and values of a map sit one level deeper.
    EXPECT_EQ(decodeError(concat({Bytes(16, 0x81), Bytes{0xD6, 0x40}})), "CBOR complexity exceeded");
    // A1 00 00 is the map {0: 0}. It sits at depth 16, so its key and value would be at 17.
    EXPECT_EQ(decodeError(concat({Bytes(16, 0x81), Bytes{0xA1, 0x00, 0x00}})), "CBOR complexity exceeded");
    // A map at depth 14 holds a tag whose content sits at depth 16.
    EXPECT_NO_THROW(CanonicalCbor::decode(concat({Bytes(14, 0x81), Bytes{0xA1, 0x00, 0xD6, 0x40}})));
    // One list more than in the accepted case moves the map to depth 15, the tag to 16 and its
    // content to 17.
    EXPECT_EQ(decodeError(concat({Bytes(15, 0x81), Bytes{0xA1, 0x00, 0xD6, 0x40}})), "CBOR complexity exceeded");
}

// Every value counts once, every map key once more, a tag and its content twice.
TEST(CanonicalCborLimits, At4096ItemsAndNotOneMore) {
    struct Leaf {
        const char* name;
        Value value;
        // What one leaf adds to the codec's count: the map has itself, its key and its value,
        // which makes 3. If this number did not match, the trees would miss the limit.
        int items;
    };
    const Leaf leaves[] = {
        {"integers", 0, 1},
        {"tags", CborBytesTag{22, {}}, 2},
        {"maps", ValueMap{{0, 0}}, 3},
    };
    for (const auto& leaf : leaves) {
        const auto atLimit = treeWithItems(4096, leaf.value, leaf.items);
        const auto encoded = CanonicalCbor::encode(atLimit);
        EXPECT_EQ(CanonicalCbor::decode(encoded), atLimit) << leaf.name;

        // The same tree with one item more. No list in it exceeds 256 elements and its depth stays
        // small, so only the item count can be the reason for refusing it.
        const auto over = treeWithItems(4097, leaf.value, leaf.items);
        EXPECT_EQ(encodeError(over), "CBOR complexity exceeded") << leaf.name;
        // The outer list is taken apart because the encoder refuses the whole tree, while each
        // inner list stays far below 4096 items and encodes.
        EXPECT_EQ(decodeError(listBytesUnchecked(*over.list())), "CBOR complexity exceeded") << leaf.name;
    }
}

// ---------------------------------------------------------------------------
// RFC 8949 Appendix A examples (cbor/test-vectors collection,
// vectors/cbor/appendix_a.json).

Value fromJson(const nlohmann::json& json) {
    // The JSON parser gives separate types to negative integers, nonnegative integers and reals,
    // and each is read with its own C++ type so that no integer passes through a double.
    switch (json.type()) {
        case nlohmann::json::value_t::null: return Value();
        case nlohmann::json::value_t::boolean: return Value(json.get<bool>());
        case nlohmann::json::value_t::number_integer: return Value(json.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: return Value(json.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float: return Value(json.get<double>());
        case nlohmann::json::value_t::string: return Value(json.get<std::string>());
        case nlohmann::json::value_t::array: {
            ValueList list;
            for (const auto& element : json) list.push_back(fromJson(element));
            return Value(std::move(list));
        }
        case nlohmann::json::value_t::object: {
            ValueMap map;
            // JSON keys are text, so this can build only maps with text keys.
            for (const auto& [key, element] : json.items()) map.append(key, fromJson(element));
            return Value(std::move(map));
        }
        // An exception other than FormatError, so an unexpected kind of vector fails the test
        // instead of being taken for a refusal.
        default: throw std::invalid_argument("unexpected JSON in vector");
    }
}

// The examples outside the canonical subset, each with the error it must
// raise (worked out from the first byte the decoder rejects).
const std::map<std::string, std::string>& refusedAppendixExamples() {
    // Keyed by the exact hex digits of the vector file and built once, at the first call. An entry
    // that the file does not contain makes the final count in the test fail.
    static const std::map<std::string, std::string> refused{
        // Integers beyond 2^53 - 1 and bignum tags 2 and 3.
        {"1bffffffffffffffff", "CBOR integer exceeds exact range"},
        {"3bffffffffffffffff", "CBOR integer exceeds exact range"},
        {"c249010000000000000000", "Unsupported CBOR tag"},
        {"c349010000000000000000", "Unsupported CBOR tag"},
        // Half and single precision floats.
        {"f90000", "Unsupported CBOR simple value"},
        {"f98000", "Unsupported CBOR simple value"},
        {"f93c00", "Unsupported CBOR simple value"},
        {"f93e00", "Unsupported CBOR simple value"},
        {"f97bff", "Unsupported CBOR simple value"},
        {"fa47c35000", "Unsupported CBOR simple value"},
        {"fa7f7fffff", "Unsupported CBOR simple value"},
        {"f90001", "Unsupported CBOR simple value"},
        {"f90400", "Unsupported CBOR simple value"},
        {"f9c400", "Unsupported CBOR simple value"},
        {"f97c00", "Unsupported CBOR simple value"},
        {"f97e00", "Unsupported CBOR simple value"},
        {"f9fc00", "Unsupported CBOR simple value"},
        {"fa7f800000", "Unsupported CBOR simple value"},
        {"fa7fc00000", "Unsupported CBOR simple value"},
        {"faff800000", "Unsupported CBOR simple value"},
        // Doubles that are integral (1e300), infinite or NaN.
        {"fb7e37e43c8800759c", "Noncanonical CBOR float"},
        {"fb7ff0000000000000", "Noncanonical CBOR float"},
        {"fb7ff8000000000000", "Noncanonical CBOR float"},
        {"fbfff0000000000000", "Noncanonical CBOR float"},
        // undefined and other simple values.
        {"f7", "Unsupported CBOR simple value"},
        {"f0", "Unsupported CBOR simple value"},
        {"f818", "Unsupported CBOR simple value"},
        {"f8ff", "Unsupported CBOR simple value"},
        // Tags other than 22 and 23.
        {"c074323031332d30332d32315432303a30343a30305a", "Unsupported CBOR tag"},
        {"c11a514b67b0", "Unsupported CBOR tag"},
        {"c1fb41d452d9ec200000", "Unsupported CBOR tag"},
        {"d818456449455446", "Unsupported CBOR tag"},
        {"d82076687474703a2f2f7777772e6578616d706c652e636f6d", "Unsupported CBOR tag"},
        // Indefinite lengths, at the top or nested.
        {"5f42010243030405ff", "Indefinite or invalid CBOR"},
        {"7f657374726561646d696e67ff", "Indefinite or invalid CBOR"},
        {"9fff", "Indefinite or invalid CBOR"},
        {"9f018202039f0405ffff", "Indefinite or invalid CBOR"},
        {"9f01820203820405ff", "Indefinite or invalid CBOR"},
        {"83018202039f0405ff", "Indefinite or invalid CBOR"},
        {"83019f0203ff820405", "Indefinite or invalid CBOR"},
        {"9f0102030405060708090a0b0c0d0e0f101112131415161718181819ff", "Indefinite or invalid CBOR"},
        {"bf61610161629f0203ffff", "Indefinite or invalid CBOR"},
        {"826161bf61626163ff", "Indefinite or invalid CBOR"},
        {"bf6346756ef563416d7421ff", "Indefinite or invalid CBOR"},
    };
    return refused;
}

TEST(CanonicalCborVectors, AppendixAExamplesRoundTripOrFailWithTheirError) {
    const auto vectors = test::readVectors("cbor/appendix_a.json");
    const auto& refused = refusedAppendixExamples();
    std::size_t refusedSeen = 0;
    std::size_t accepted = 0;
    for (const auto& vector : vectors) {
        const auto digits = vector.at("hex").get<std::string>();
        const auto bytes = hex(digits);
        // Each vector gives its bytes in base64 and in hex; both must agree before the bytes are
        // used.
        EXPECT_EQ(base64Decode(vector.at("cbor").get<std::string>()), bytes) << digits;
        // A listed example must fail with its own message; any other example has to decode and
        // encode back to the same bytes.
        if (const auto found = refused.find(digits); found != refused.end()) {
            ++refusedSeen;
            EXPECT_EQ(decodeError(bytes), found->second) << digits;
            continue;
        }
        ++accepted;
        Value decoded;
        // Ends the test on a throw, because the lines below would otherwise work on an empty
        // value.
        ASSERT_NO_THROW(decoded = CanonicalCbor::decode(bytes)) << digits;
        EXPECT_EQ(CanonicalCbor::encode(decoded), bytes) << digits;
        // An example without a JSON form is checked by the round trip alone.
        if (vector.contains("decoded")) {
            EXPECT_EQ(decoded, fromJson(vector.at("decoded"))) << digits;
        }
    }
    // Shows that each listed refusal was met in the file, so a mistyped key cannot pass unnoticed.
    EXPECT_EQ(refusedSeen, refused.size());
    EXPECT_EQ(accepted + refusedSeen, vectors.size());
}

// ---------------------------------------------------------------------------
// Hostile input: never a crash, only FormatError; whatever decodes is canonical.

Value richSample() {
    // Puts a four-byte UTF-8 character, an integer key among text keys and a real with a fraction
    // into a nested map, so that damage can strike many kinds of heads.
    ValueMap inner{{"x", -4.25}, {"flag", false}, {1000, ValueList{"\xF0\x9F\x98\x80", Bytes{0, 255}}}};
    // The keys are not in canonical order here; the encoder sorts them.
    return ValueMap{
        {"version", 4},
        {-3, nullptr},
        {"payload", ValueList{1, -1, 1.5, "text", ValueList{}, inner}},
        {"id", CborBytesTag{23, Bytes(32, 7)}},
        {"data", CborBytesTag{22, Bytes(40, 9)}},
        {"big", kMaxExact},
        {"nested", nestedLists(6)},
    };
}

// Decodes; a success must re-encode to the same bytes.
void expectCanonicalOrFormatError(ByteView input) {
    Value decoded;
    try {
        decoded = CanonicalCbor::decode(input);
    } catch (const FormatError&) {
        // A FormatError is a proper answer to bad input. Any other exception leaves the function
        // and fails the test.
        return;
    }
    // Compared as hex so that a failure prints readable bytes. A failing ASSERT leaves only this
    // helper, and the caller's loop goes on.
    ASSERT_EQ(hexEncode(CanonicalCbor::encode(decoded)), hexEncode(input));
}

TEST(CanonicalCborRobustness, EveryProperPrefixIsTruncated) {
    const auto encoded = CanonicalCbor::encode(richSample());
    // Starts with the empty input and stops one byte short of the whole, which would decode.
    for (std::size_t length = 0; length < encoded.size(); ++length) {
        const auto error = decodeError(ByteView(encoded).first(length));
        // Heads announce how much follows, so a cut anywhere leaves something missing. Both
        // messages are allowed, because the cut may fall in a head or between items, or inside the
        // content of a string.
        ASSERT_TRUE(error == "Truncated CBOR" || error == "Truncated CBOR value") << length << ": " << error.value_or("none");
    }
}

TEST(CanonicalCborRobustness, RandomAndTamperedInputOnlyFailsWithFormatError) {
    // The fixed seed gives the same inputs on each run, so a failure can be repeated. The numbers
    // are reduced with % and not with a standard distribution, whose results may differ between
    // libraries.
    std::mt19937 random(20240611);
    auto byte = [&] { return static_cast<std::uint8_t>(random() & 0xFF); };
    for (int round = 0; round < 20000; ++round) {
        // Lengths from 0 to 47, so the empty input is covered too.
        Bytes input(random() % 48);
        for (auto& b : input) b = byte();
        expectCanonicalOrFormatError(input);
    }
    // Random bytes rarely get far into the decoder; starting from a valid encoding, the edits
    // reach nested maps, tags and strings.
    const auto sample = CanonicalCbor::encode(richSample());
    for (int round = 0; round < 20000; ++round) {
        Bytes input = sample;
        // One to three edits. Even three deletions cannot empty the sample, so the remainder by
        // input.size() below never divides by zero.
        const auto edits = 1 + random() % 3;
        for (std::uint32_t e = 0; e < edits; ++e) {
            const auto at = static_cast<std::ptrdiff_t>(random() % input.size());
            // Replaces, inserts or deletes one byte. A replacement may draw the byte that is
            // already there; the input is then still valid and must pass the round trip.
            switch (random() % 3) {
                case 0: input[static_cast<std::size_t>(at)] = byte(); break;
                case 1: input.insert(input.begin() + at, byte()); break;
                default: input.erase(input.begin() + at); break;
            }
        }
        expectCanonicalOrFormatError(input);
    }
}

}  // namespace
}  // namespace ulvox
