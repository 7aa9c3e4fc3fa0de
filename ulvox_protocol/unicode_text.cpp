/*
 * Walks UTF-8 text one code point at a time and builds the trimming and the blank test on that
 * walk.
 */
#include "ulvox_protocol/unicode_text.h"

namespace ulvox {

// The caller must keep at below text.size(). Each call moves at forward by at least one byte, so
// the loops below end even on broken text.
char32_t nextCodePoint(std::string_view text, std::size_t& at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80           ? 1
                               : (lead >> 5) == 0x6  ? 2
                               : (lead >> 4) == 0xe  ? 3
                               : (lead >> 3) == 0x1e ? 4
                                                     : 1;
    if (length == 1 || at + length > text.size()) {
        ++at;
        return lead;
    }
    // Keeps the payload bits of the lead byte. For e3 80 80 the mask is 0xff >> 4 = 0x0f, leaving
    // 3, and two shifts by 6 give U+3000.
    char32_t code = lead & (0xffu >> (length + 1));
    for (std::size_t index = 1; index < length; ++index) {
        const auto next = static_cast<unsigned char>(text[at + index]);
        if ((next & 0xc0) != 0x80) {
            // Only the lead byte is consumed, so the byte that broke the sequence is read afresh
            // next.
            ++at;
            return lead;
        }
        code = (code << 6) | (next & 0x3fu);
    }
    at += length;
    return code;
}

bool isWhiteSpace(char32_t code) {
    if ((code >= 0x09 && code <= 0x0d) || code == 0x20 || code == 0x85 || code == 0xa0 || code == 0x1680) return true;
    if (code >= 0x2000 && code <= 0x200a) return true;
    return code == 0x2028 || code == 0x2029 || code == 0x202f || code == 0x205f || code == 0x3000 || code == 0xfeff;
}

// One forward pass: start is the first code point kept, end lies just past the last one. "  a b "
// gives 2 and 5, hence "a b". The result points into the caller's text.
std::string_view trimWhiteSpace(std::string_view text) {
    std::size_t start = 0;
    std::size_t end = 0;
    bool seen = false;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t from = at;
        if (isWhiteSpace(nextCodePoint(text, at))) continue;
        if (!seen) start = from;
        seen = true;
        end = at;
    }
    return seen ? text.substr(start, end - start) : std::string_view();
}

bool isBlankText(std::string_view text) {
    // Stops at the first code point that is not white space: a text is
    // mostly not blank, and its first character tells.
    std::size_t at = 0;
    while (at < text.size()) {
        if (!isWhiteSpace(nextCodePoint(text, at))) return false;
    }
    return true;
}

}  // namespace ulvox
