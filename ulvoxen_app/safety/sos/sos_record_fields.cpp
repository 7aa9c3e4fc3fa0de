/*
 * Checks, reads and writes the fields that SOS records have in common. Some readers throw when a
 * value is of the wrong kind, while those for times and locations report a failure to the caller,
 * which can then raise its own error. The writers produce the forms these readers take. Sets and
 * maps are plain vectors that keep their order, so single lookups scan them and comparisons of
 * whole sets build a temporary hash set of views.
 */
#include "ulvoxen_app/safety/sos/sos_record_fields.h"

#include <algorithm>
#include <unordered_set>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/iso_time.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_protocol/unicode_text.h"

namespace ulvox::sos {

bool isTokenValue(const Value& value) {
    const auto* text = value.text();
    return text != nullptr && isToken(*text);
}

std::size_t jsonTextSize(std::string_view text) {
    // Starts at 2 for the enclosing quotes. A text of the letter a, a quote and a newline gives 2
    // + 1 + 2 + 2 = 7.
    std::size_t size = 2;
    for (const char byte : text) {
        // Without the cast, the bytes of "é" could be negative where char is signed, pass the test
        // for control characters and count 6 each instead of 1.
        const auto code = static_cast<unsigned char>(byte);
        if (byte == '"' || byte == '\\' || byte == '\b' || byte == '\f' || byte == '\n' || byte == '\r' ||
            byte == '\t') {
            size += 2;
        } else if (code < 0x20) {
            size += 6;
        } else {
            size += 1;
        }
    }
    return size;
}

bool hasContent(std::string_view text) { return isValidUtf8(text) && !isBlankText(text); }

bool lengthWithin(std::string_view text, std::size_t minimum, std::size_t maximum) {
    if (!isValidUtf8(text)) return false;
    // Counted in UTF-16 code units, so a character outside the Basic Multilingual Plane, such as
    // an emoji, takes 2 of the maximum.
    const auto length = utf16Length(text);
    return length >= minimum && length <= maximum;
}

bool isLowerHex64(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool contains(const TextSet& set, std::string_view text) {
    return std::find(set.begin(), set.end(), text) != set.end();
}

bool sharesAny(const TextSet& a, const TextSet& b) {
    const std::unordered_set<std::string_view> members(a.begin(), a.end());
    return std::any_of(b.begin(), b.end(), [&](const std::string& text) { return members.contains(text); });
}

bool within(const TextSet& set, const TextSet& allowed) {
    const std::unordered_set<std::string_view> members(allowed.begin(), allowed.end());
    // An empty `set` is within any other, even an empty one.
    return std::all_of(set.begin(), set.end(), [&](const std::string& text) { return members.contains(text); });
}

const std::string* find(const TextMap& map, std::string_view key) {
    for (const auto& [entryKey, value] : map) {
        // The pointer leads into `map` and is valid only until that entry is moved or removed.
        if (entryKey == key) return &value;
    }
    return nullptr;
}

TextSet keysOf(const TextMap& map) {
    TextSet keys;
    keys.reserve(map.size());
    for (const auto& entry : map) keys.push_back(entry.first);
    return keys;
}

const std::string& requiredText(const ValueMap& map, std::string_view key) { return map.get(key).asText(); }

TextSet readTextSet(const Value& value) {
    const auto& list = value.asList();
    TextSet set;
    std::unordered_set<std::string_view> seen;
    for (const auto& member : list) {
        const auto& text = member.asText();
        if (seen.insert(text).second) set.push_back(text);
    }
    return set;
}

TextMap readTextMap(const Value& value, const char* duplicate) {
    const auto& map = value.asMap();
    TextMap texts;
    texts.reserve(map.size());
    std::unordered_set<std::string_view> seen;
    for (const auto& [key, entry] : map) {
        const auto& keyText = key.asText();
        // A ValueMap can hold the same key twice, because entries may be appended without a
        // lookup, so repeats have to be caught here.
        if (!seen.insert(keyText).second) throw FormatError(duplicate);
        texts.emplace_back(keyText, entry.asText());
    }
    return texts;
}

std::optional<ProtocolTime> readTime(const std::string& text) { return parseIsoTime(text); }

std::optional<SharedLocation> readLocation(const ValueMap& map, std::string_view key, bool& valid) {
    // An absent key leaves `valid` as it was, and a present null goes on to tryParse. The flag is
    // never set to true here, so the caller starts it as true and can share it among several
    // fields.
    const auto* value = map.find(key);
    if (value == nullptr) return std::nullopt;
    auto location = SharedLocation::tryParse(*value);
    if (!location) valid = false;
    return location;
}

Value writeTextSet(const TextSet& set) {
    ValueList list;
    list.reserve(set.size());
    for (const auto& text : set) list.emplace_back(text);
    return Value(std::move(list));
}

Value writeTextMap(const TextMap& map) {
    ValueMap out;
    out.reserve(map.size());
    for (const auto& [key, value] : map) out.append(Value(key), Value(value));
    return Value(std::move(out));
}

Value writeTime(ProtocolTime time) { return Value(isoTimeText(time)); }

}  // namespace ulvox::sos
