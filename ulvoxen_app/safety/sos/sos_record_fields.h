// The field rules the SOS work records share: tokens, the JSON size of a
// text, trimmed texts, lowercase digests, and the ordered sets and maps of
// texts the records keep (sets in insertion order, written as JSON lists).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ulvox_protocol/area/shared_location.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"

namespace ulvox::sos {

// Distinct texts in the order they were first given.
using TextSet = std::vector<std::string>;
// Texts by distinct text keys, in insertion order.
using TextMap = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kMaxTextJsonSize = 12'000;
inline constexpr std::size_t kMaxShortTextBytes = 2048;
inline constexpr std::size_t kMaxNameLength = 256;
inline constexpr std::size_t kMaxReferenceLength = 128;
inline constexpr std::size_t kMaxTargets = 1000;

// A text of the token form; false for any other value.
bool isTokenValue(const Value& value);
// The UTF-8 bytes of the text's JSON string literal, quotes and escapes
// included, as the JSON writer escapes it.
std::size_t jsonTextSize(std::string_view text);
// Valid UTF-8, not empty once trimmed of white space.
bool hasContent(std::string_view text);
// Valid UTF-8 of `minimum` to `maximum` UTF-16 code units.
bool lengthWithin(std::string_view text, std::size_t minimum, std::size_t maximum);
// Exactly 64 lowercase hexadecimal digits.
bool isLowerHex64(std::string_view text);
bool contains(const TextSet& set, std::string_view text);
bool sharesAny(const TextSet& a, const TextSet& b);
// Every member of `set` is one of `allowed`.
bool within(const TextSet& set, const TextSet& allowed);
const std::string* find(const TextMap& map, std::string_view key);
TextSet keysOf(const TextMap& map);

// The text under `key`: TypeError when it is absent or of another kind.
const std::string& requiredText(const ValueMap& map, std::string_view key);
// A list of texts as a set (a repeated member counts once): TypeError for
// anything else.
TextSet readTextSet(const Value& value);
// A map of texts: TypeError for anything else; FormatError `duplicate`
// when a key repeats.
TextMap readTextMap(const Value& value, const char* duplicate);
// A time as the records write it (read leniently), or none.
std::optional<ProtocolTime> readTime(const std::string& text);
// The location under a present `key`; `valid` turns false when the key is
// present but its value is no location.
std::optional<SharedLocation> readLocation(const ValueMap& map, std::string_view key, bool& valid);

Value writeTextSet(const TextSet& set);
Value writeTextMap(const TextMap& map);
Value writeTime(ProtocolTime time);

}  // namespace ulvox::sos
