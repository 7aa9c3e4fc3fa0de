// White space in UTF-8 text as users type it: the set that trimming removes
// (Unicode White_Space, no-break spaces included, and the byte-order mark),
// code point by code point.
#pragma once

#include <cstddef>
#include <string_view>

namespace ulvox {

// The code point at text[at], moving at past it. A byte that does not start
// a well-formed sequence reads as itself, one byte long, so it never counts
// as white space.
char32_t nextCodePoint(std::string_view text, std::size_t& at);

// U+0009 to U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000 and U+FEFF.
bool isWhiteSpace(char32_t code);

// The text without white space at either end.
std::string_view trimWhiteSpace(std::string_view text);

// Empty once white space at both ends is removed.
bool isBlankText(std::string_view text);

}  // namespace ulvox
