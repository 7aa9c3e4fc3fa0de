// Conversion between ulvox::Value and nlohmann::json, and JSON text.
//
// Objects map to ValueMaps with text keys, arrays to lists, and strings,
// integers, reals, booleans and null to their own kinds. Bytes and tags have
// no JSON form: converting them throws ArgumentError, as do non-finite reals
// and map keys that are not texts. An integer beyond the 64-bit signed range
// reads as a real, the way a JSON number that large reads elsewhere.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ulvox_protocol/value.h"

namespace ulvox {

// Object members come out sorted by key (nlohmann::json keeps them so).
nlohmann::json toJson(const Value& value);
// Object members keep the map's order.
nlohmann::ordered_json toOrderedJson(const Value& value);

Value fromJson(const nlohmann::json& json);
Value fromJson(const nlohmann::ordered_json& json);

// Arrays and objects nest at most this deep in parsed text.
inline constexpr int kMaxJsonDepth = 64;

// Parses JSON text, keeping member order. FormatError "Invalid JSON" for text
// that is not JSON, holds a number beyond a double's range or nests deeper
// than kMaxJsonDepth; the parser's own message is not passed on because it
// quotes the input, which may be secret.
Value parseJson(std::string_view text);
// The same, returning the parsed tree itself.
nlohmann::ordered_json parseJsonTree(std::string_view text);
// Parses JSON text that a signature covers as text. As parseJson, and also
// FormatError "Duplicate JSON object key" for an object that names a key
// twice: readers differ on which of the two wins, so a signed text with both
// could show one signer's words differently to different readers.
Value parseSignedJson(std::string_view text);
// Compact JSON text in the map's member order. ArgumentError as toJson, and
// "Cannot convert invalid UTF-8 text to JSON".
std::string toJsonText(const Value& value);

}  // namespace ulvox
