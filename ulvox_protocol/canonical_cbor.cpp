/*
 * Converts between Value trees and a strict CBOR subset in which each accepted value has exactly
 * one encoding. The encoder walks the tree recursively, picks the shortest heads and sorts map
 * keys by their encoded bytes; the decoder walks the input once and refuses whatever the encoder
 * would have written differently. Both count items and depth against the same limits and report
 * failures as FormatError. The size, ordering and number rules exist on both sides, so a change to
 * one side must be matched on the other, or encoded packets stop decoding.
 */
#include "ulvox_protocol/canonical_cbor.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

constexpr std::uint64_t kMaxArgument = static_cast<std::uint64_t>(CanonicalCbor::kMaxExactInteger);
// 2^53 - 1, the end of the range in which a double still tells neighbouring integers apart.
constexpr double kMaxExactReal = 9007199254740991.0;

constexpr std::uint8_t kMajorUnsigned = 0;
constexpr std::uint8_t kMajorNegative = 1;
constexpr std::uint8_t kMajorBytes = 2;
constexpr std::uint8_t kMajorText = 3;
constexpr std::uint8_t kMajorList = 4;
constexpr std::uint8_t kMajorMap = 5;
constexpr std::uint8_t kMajorTag = 6;
constexpr std::uint8_t kMajorSimple = 7;

// These are complete initial bytes of major type 7: 7 << 5 is 0xE0, plus 20, 21, 22 or 27 in the
// low five bits.
constexpr std::uint8_t kFalse = 0xF4;
constexpr std::uint8_t kTrue = 0xF5;
constexpr std::uint8_t kNull = 0xF6;
constexpr std::uint8_t kFloat64 = 0xFB;

[[noreturn]] void fail(const char* message) { throw FormatError(message); }

bool isSupportedTag(std::uint64_t tag) {
    return tag == CanonicalCbor::kTagBase64Bytes || tag == CanonicalCbor::kTagIdentityBytes;
}

// Must follow the same steps as writeHead(), since ensureRoom() relies on this size before the
// head is written.
std::size_t headSize(std::uint64_t argument) {
    if (argument < 24) return 1;
    if (argument <= 0xFF) return 2;
    if (argument <= 0xFFFF) return 3;
    if (argument <= 0xFFFFFFFF) return 5;
    return 9;
}

void writeHead(Bytes& out, std::uint8_t major, std::uint64_t argument) {
    if (argument > kMaxArgument) fail("CBOR integer exceeds exact range");
    const auto type = static_cast<std::uint8_t>(major << 5);
    std::array<std::uint8_t, 9> head{};
    std::size_t length = 0;
    // Puts the lowest byte last. For 500 (0x01F4) as an unsigned integer the head is 0x19 0x01
    // 0xF4, where the low bits 25 announce two bytes.
    auto putBigEndian = [&](std::uint8_t lowBits, int byteCount) {
        head[0] = static_cast<std::uint8_t>(type | lowBits);
        for (int i = 0; i < byteCount; ++i) {
            head[static_cast<std::size_t>(byteCount - i)] = static_cast<std::uint8_t>(argument >> (8 * i));
        }
        length = static_cast<std::size_t>(byteCount) + 1;
    };
    // The shortest form that fits is taken; readArgument() refuses a longer one for the same
    // number.
    if (argument < 24) {
        head[0] = static_cast<std::uint8_t>(type | argument);
        length = 1;
    } else if (argument <= 0xFF) {
        putBigEndian(24, 1);
    } else if (argument <= 0xFFFF) {
        putBigEndian(25, 2);
    } else if (argument <= 0xFFFFFFFF) {
        putBigEndian(26, 4);
    } else {
        putBigEndian(27, 8);
    }
    out.insert(out.end(), head.begin(), head.begin() + static_cast<std::ptrdiff_t>(length));
}

void writeInteger(Bytes& out, std::int64_t value) {
    if (value > CanonicalCbor::kMaxExactInteger || value < -CanonicalCbor::kMaxExactInteger) {
        fail("CBOR number exceeds exact range");
    }
    if (value >= 0) {
        writeHead(out, kMajorUnsigned, static_cast<std::uint64_t>(value));
    } else {
        // CBOR stores a negative number n as -1 - n: -500 becomes 499 and is written as 0x39 0x01
        // 0xF3. Zero has no negative form this way.
        writeHead(out, kMajorNegative, static_cast<std::uint64_t>(-1 - value));
    }
}

void writeReal(Bytes& out, double value) {
    // The range test must come before the cast to an integer below, which would be undefined for
    // NaN, infinity or a value too large for 64 bits.
    if (!std::isfinite(value) || std::fabs(value) > kMaxExactReal) fail("CBOR number exceeds exact range");
    // Integral reals (2.0, -0.0) have the integer form, so one number has one encoding.
    if (value == std::trunc(value)) {
        writeInteger(out, static_cast<std::int64_t>(value));
        return;
    }
    // The raw IEEE 754 bits follow the marker byte, highest byte first: 1.5 gives 0xFB 0x3F 0xF8
    // and six zero bytes.
    const auto bits = std::bit_cast<std::uint64_t>(value);
    out.push_back(kFloat64);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
}

// The output must not grow past the packet limit, counted from `base`, where
// this encoding starts; checking before a string is copied fails the same
// way as checking after it, without the copy.
void ensureRoom(const Bytes& out, std::size_t base, std::size_t extra) {
    // Testing the extra size alone first keeps the sum in the second test from wrapping around.
    if (extra > CanonicalCbor::kMaxBytes || out.size() - base + extra > CanonicalCbor::kMaxBytes) {
        fail("CBOR packet too large");
    }
}

void writeString(Bytes& out, std::size_t base, std::uint8_t major, ByteView bytes) {
    ensureRoom(out, base, headSize(bytes.size()) + bytes.size());
    writeHead(out, major, bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void writeText(Bytes& out, std::size_t base, const std::string& text) {
    if (!isValidUtf8(text)) fail("Invalid Unicode text");
    writeString(out, base, kMajorText, asBytes(text));
}

// Encodes one value tree into one growing buffer, from its end on. Map keys
// are encoded into a scratch arena shared by all maps of the tree (used as a
// stack), so sorting them costs no allocation per map. With a packing, keys
// and texts are rewritten as they are met.
class Encoder {
public:
    // The buffer may already hold other data. Remembering its size here makes the packet limit
    // count only what this encoder adds.
    explicit Encoder(Bytes& out, const CborPacking* packing = nullptr)
        : m_out(out), m_base(out.size()), m_packing(packing) {}

    // The field is what the packing reported for the key this value belongs to, and only texts use
    // it. Elements of a list are encoded without one.
    void encode(const Value& value, int depth, int field = CborPacking::kNoField) {
        countItem(depth);
        switch (value.kind()) {
            case Value::Kind::Null: m_out.push_back(kNull); break;
            case Value::Kind::Bool: m_out.push_back(*value.boolean() ? kTrue : kFalse); break;
            case Value::Kind::Integer: writeInteger(m_out, *value.integer()); break;
            case Value::Kind::Real: writeReal(m_out, *value.real()); break;
            case Value::Kind::Text: encodeText(*value.text(), depth, field); break;
            case Value::Kind::ByteArray: writeString(m_out, m_base, kMajorBytes, *value.bytes()); break;
            case Value::Kind::Tag: encodeTag(*value.tag(), depth); break;
            case Value::Kind::List: encodeList(*value.list(), depth); break;
            case Value::Kind::Map: encodeMap(*value.map(), depth); break;
            default: fail("Unsupported CBOR value");
        }
        // Heads, numbers and copied map keys are not measured beforehand, so this catches them. It
        // runs after every value, nested ones included, so an oversized tree stops early.
        if (m_out.size() - m_base > CanonicalCbor::kMaxBytes) fail("CBOR packet too large");
    }

    // A map at the top: the same as encode() of a value holding it.
    void encodeTop(const ValueMap& map) {
        countItem(0);
        encodeMap(map, 0);
        if (m_out.size() - m_base > CanonicalCbor::kMaxBytes) fail("CBOR packet too large");
    }

private:
    // Keys are held as offsets because m_keys may reallocate while it grows. The value pointer
    // refers to the caller's map, which must stay unchanged during the encoding.
    struct KeySlot {
        std::size_t offset;
        std::size_t length;
        const Value* value;
        int field;
    };

    void countItem(int depth) {
        if (depth > CanonicalCbor::kMaxDepth) fail("CBOR complexity exceeded");
        countItem();
    }

    // Used directly for map keys, which need no depth test of their own: the value beside each key
    // sits at the same depth and is tested in encode().
    void countItem() {
        if (++m_items > CanonicalCbor::kMaxItems) fail("CBOR complexity exceeded");
    }

    void encodeText(const std::string& text, int depth, int field) {
        if (m_packing != nullptr) {
            // In the rewritten tree the tag stands where the text stood.
            if (const auto tag = m_packing->text(text, field)) {
                encodeTag(*tag, depth);
                return;
            }
        }
        writeText(m_out, m_base, text);
    }

    void encodeTag(const CborBytesTag& tag, int depth) {
        if (!isSupportedTag(tag.tag)) fail("Unsupported CBOR tag");
        writeHead(m_out, kMajorTag, tag.tag);
        // The tagged byte string is an item of its own, one level deeper.
        countItem(depth + 1);
        writeString(m_out, m_base, kMajorBytes, tag.bytes);
    }

    void encodeList(const ValueList& list, int depth) {
        if (list.size() > CanonicalCbor::kMaxListSize) fail("CBOR list too large");
        writeHead(m_out, kMajorList, list.size());
        for (const auto& element : list) encode(element, depth + 1);
    }

    // Each key is encoded on its own as the top value of a separate encoding;
    // the field its value sits at comes back.
    int encodeKey(const Value& key) {
        const auto start = m_keys.size();
        // Only a text key under a packing can change this; integer keys leave their value without
        // a field.
        int field = CborPacking::kNoField;
        if (const auto* text = key.text()) {
            std::optional<std::int64_t> id;
            if (m_packing != nullptr) {
                const CborPacking::Key packed = m_packing->key(*text);
                id = packed.id;
                field = packed.field;
            }
            if (id) {
                // The id replaces the text entirely, so the key is sorted as an integer and can
                // collide with an integer key already in the map, which encodeMap() then refuses.
                writeInteger(m_keys, *id);
            } else {
                // Base 0 measures the whole arena, including keys of enclosing maps. All of them
                // are still to appear in this packet or already do, so an arena over the limit
                // means a packet over the limit.
                writeText(m_keys, 0, *text);
            }
        } else if (const auto* number = key.integer()) {
            writeInteger(m_keys, *number);
        } else {
            fail("Unsupported CBOR key");
        }
        if (m_keys.size() - start > CanonicalCbor::kMaxBytes) fail("CBOR packet too large");
        return field;
    }

    bool keyBefore(const KeySlot& a, const KeySlot& b) const {
        // Shorter encodings come first and only equal lengths are compared byte by byte: -1 (0x20)
        // precedes 24 (0x18 0x18) although its first byte is larger.
        if (a.length != b.length) return a.length < b.length;
        return std::memcmp(m_keys.data() + a.offset, m_keys.data() + b.offset, a.length) < 0;
    }

    void encodeMap(const ValueMap& map, int depth) {
        if (map.size() > CanonicalCbor::kMaxMapSize) fail("CBOR map too large");
        // Marks where this map's entries begin on the two shared stacks. Entries below belong to
        // enclosing maps that are still being written.
        const auto slotBase = m_slots.size();
        const auto keyBase = m_keys.size();
        for (const auto& [key, value] : map) {
            if (!key.isText() && !key.isInteger()) fail("Unsupported CBOR key");
            countItem();
            const auto offset = m_keys.size();
            // All keys are encoded before any value, because their order in the output is known
            // only after sorting.
            const int field = encodeKey(key);
            m_slots.push_back({offset, m_keys.size() - offset, &value, field});
        }
        const auto first = m_slots.begin() + static_cast<std::ptrdiff_t>(slotBase);
        std::sort(first, m_slots.end(), [this](const KeySlot& a, const KeySlot& b) { return keyBefore(a, b); });
        // Two equal keys would give bytes that no decoder accepts back.
        for (auto i = slotBase + 1; i < m_slots.size(); ++i) {
            // After sorting, neighbours that are not strictly ordered must be equal, so comparing
            // adjacent slots finds every duplicate.
            if (!keyBefore(m_slots[i - 1], m_slots[i])) fail("Duplicate or noncanonical CBOR key");
        }
        writeHead(m_out, kMajorMap, map.size());
        const auto slotEnd = m_slots.size();
        for (auto i = slotBase; i < slotEnd; ++i) {
            // Nested maps push onto and pop off the arena, so copy the slot
            // and address keys by offset.
            const KeySlot slot = m_slots[i];
            const auto keyStart = m_keys.begin() + static_cast<std::ptrdiff_t>(slot.offset);
            // The key has to be copied before the value is encoded: a nested map may grow m_keys
            // and leave keyStart dangling.
            m_out.insert(m_out.end(), keyStart, keyStart + static_cast<std::ptrdiff_t>(slot.length));
            encode(*slot.value, depth + 1, slot.field);
        }
        // Popping both stacks restores what the enclosing map expects. Shrinking keeps the
        // capacity, so later maps reuse the memory.
        m_slots.resize(slotBase);
        m_keys.resize(keyBase);
    }

    Bytes& m_out;
    const std::size_t m_base;
    const CborPacking* m_packing;
    // Counts over the whole tree: values, map keys and the byte strings inside tags.
    int m_items = 0;
    Bytes m_keys;
    std::vector<KeySlot> m_slots;
};

// Reads one value tree in a single forward pass. Its position and item count are shared by all
// nested reads, and it only views the input, which must outlive it.
class Decoder {
public:
    explicit Decoder(ByteView input) : m_input(input) {}

    Value read(int depth) {
        // Tested before anything is read at this level, so deeply nested input cannot drive the
        // recursion beyond the limit.
        if (depth > CanonicalCbor::kMaxDepth || ++m_items > CanonicalCbor::kMaxItems) {
            fail("CBOR complexity exceeded");
        }
        const auto initial = nextByte();
        const auto major = static_cast<std::uint8_t>(initial >> 5);
        // Must come before readArgument(), which would take the eight bytes of a float for an
        // integer and apply the integer range to them.
        if (major == kMajorSimple) return readSimple(initial);
        const auto argument = readArgument(static_cast<std::uint8_t>(initial & 0x1F));
        switch (major) {
            // readArgument() has already bounded the value, so it fits a signed 64-bit integer.
            case kMajorUnsigned: return Value(static_cast<std::int64_t>(argument));
            case kMajorNegative:
                // -1 - (2^53 - 1) is -2^53, one past the exact range.
                if (argument == kMaxArgument) fail("CBOR integer exceeds exact range");
                return Value(-1 - static_cast<std::int64_t>(argument));
            case kMajorBytes: {
                const auto bytes = take(argument);
                return Value(Bytes(bytes.begin(), bytes.end()));
            }
            case kMajorText: {
                const auto bytes = take(argument);
                std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                if (!isValidUtf8(text)) fail("Invalid UTF-8");
                return Value(std::move(text));
            }
            case kMajorList: return readList(argument, depth);
            case kMajorMap: return readMap(argument, depth);
            // Major types 0 to 5 and 7 are handled above, and three bits leave only 6, the tag.
            default: return readTag(argument, depth);
        }
    }

    bool atEnd() const { return m_position == m_input.size(); }

private:
    std::uint8_t nextByte() {
        if (m_position >= m_input.size()) fail("Truncated CBOR");
        return m_input[m_position++];
    }

    ByteView take(std::uint64_t length) {
        // Comparing with the bytes that remain, instead of adding the length to the position,
        // cannot overflow, and it rejects a false length before anything is copied.
        if (length > m_input.size() - m_position) fail("Truncated CBOR value");
        const auto view = m_input.subspan(m_position, static_cast<std::size_t>(length));
        m_position += static_cast<std::size_t>(length);
        return view;
    }

    std::uint64_t readBigEndian(int byteCount) {
        std::uint64_t value = 0;
        for (int i = 0; i < byteCount; ++i) value = (value << 8) | nextByte();
        return value;
    }

    std::uint64_t readArgument(std::uint8_t info) {
        if (info < 24) return info;
        // CBOR reserves 28 to 30 and uses 31 for indefinite lengths, which would allow several
        // encodings of one value.
        if (info > 27) fail("Indefinite or invalid CBOR");
        // The smallest argument that needs each width of 1, 2, 4 or 8 bytes. The input 0x18 0x10
        // carries 16, which is below 24 and belongs in the initial byte, so it is refused.
        static constexpr std::array<std::uint64_t, 4> kShortestFrom{24, 0x100, 0x10000, 0x100000000};
        const auto index = static_cast<std::size_t>(info - 24);
        const auto argument = readBigEndian(1 << index);
        if (argument > kMaxArgument) fail("CBOR integer exceeds exact range");
        if (argument < kShortestFrom[index]) fail("Noncanonical CBOR integer");
        return argument;
    }

    Value readSimple(std::uint8_t initial) {
        switch (initial) {
            case kFalse: return Value(false);
            case kTrue: return Value(true);
            case kNull: return Value();
            case kFloat64: {
                const auto value = std::bit_cast<double>(readBigEndian(8));
                // Integral numbers travel as integers, so an integral float
                // is a second encoding of a value that already has one.
                if (!std::isfinite(value) || std::fabs(value) > kMaxExactReal || value == std::trunc(value)) {
                    fail("Noncanonical CBOR float");
                }
                return Value(value);
            }
            default: fail("Unsupported CBOR simple value");
        }
    }

    Value readList(std::uint64_t count, int depth) {
        if (count > CanonicalCbor::kMaxListSize) fail("CBOR list too large");
        ValueList list;
        // The count comes from the input, so it is held to the limit before memory is reserved for
        // it.
        list.reserve(static_cast<std::size_t>(count));
        for (std::uint64_t i = 0; i < count; ++i) list.push_back(read(depth + 1));
        return Value(std::move(list));
    }

    Value readMap(std::uint64_t count, int depth) {
        if (count > CanonicalCbor::kMaxMapSize) fail("CBOR map too large");
        ValueMap map;
        map.reserve(static_cast<std::size_t>(count));
        // A view into the input rather than into the decoded key, so it stays valid after the key
        // is moved into the map.
        ByteView previous;
        for (std::uint64_t i = 0; i < count; ++i) {
            const auto start = m_position;
            Value key = read(depth + 1);
            if (!key.isText() && !key.isInteger()) fail("Unsupported CBOR key");
            const auto encoded = m_input.subspan(start, m_position - start);
            // Strictly rising keys rule out duplicates and a wrong order with one comparison per
            // entry. The first key has no predecessor.
            if (i > 0 && !sortsAfter(encoded, previous)) fail("Duplicate or noncanonical CBOR key");
            previous = encoded;
            Value value = read(depth + 1);
            map.append(std::move(key), std::move(value));
        }
        return Value(std::move(map));
    }

    Value readTag(std::uint64_t tag, int depth) {
        if (!isSupportedTag(tag)) fail("Unsupported CBOR tag");
        // The content is read as an ordinary item, so it counts towards the item and depth limits,
        // as it does in encodeTag().
        Value content = read(depth + 1);
        auto* bytes = content.bytes();
        if (bytes == nullptr) fail("Invalid CBOR byte tag");
        return Value(CborBytesTag{tag, std::move(*bytes)});
    }

    // The same order as Encoder::keyBefore(); if the two differed, maps written here would be
    // refused on reading.
    static bool sortsAfter(ByteView key, ByteView previous) {
        if (key.size() != previous.size()) return key.size() > previous.size();
        return std::memcmp(key.data(), previous.data(), key.size()) > 0;
    }

    ByteView m_input;
    std::size_t m_position = 0;
    int m_items = 0;
};

}  // namespace

Bytes CanonicalCbor::encode(const Value& value) {
    Bytes out;
    out.reserve(256);
    Encoder(out).encode(value, 0);
    return out;
}

void CanonicalCbor::encodeMap(Bytes& out, const ValueMap& map, const CborPacking& packing) {
    // Appends behind whatever the buffer already holds. When encoding throws, the bytes written so
    // far stay in it.
    Encoder(out, &packing).encodeTop(map);
}

Value CanonicalCbor::decode(ByteView bytes) {
    if (bytes.size() > kMaxBytes) fail("CBOR packet too large");
    Decoder decoder(bytes);
    Value value = decoder.read(0);
    // The input must be exactly one value; otherwise differing tails would decode to the same
    // result.
    if (!decoder.atEnd()) fail("Trailing CBOR bytes");
    return value;
}

}  // namespace ulvox
