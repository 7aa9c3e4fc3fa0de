// Blank texts: a text is blank only when every code point of it is white
// space, wherever the first other character stands.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "ulvox_protocol/unicode_text.h"

namespace ulvox {
namespace {

struct BlankCase {
    const char* name;
    std::string text;
    bool blank;
};

TEST(UnicodeTextTest, ATextIsBlankOnlyWhenEveryCodePointIsWhiteSpace) {
    const BlankCase cases[] = {
        {"empty", "", true},
        {"ASCII spaces, tabs and line ends", " \t\r\n\v\f", true},
        {"no-break, ideographic spaces and the byte-order mark", "\xc2\xa0\xe3\x80\x80\xef\xbb\xbf", true},
        {"a letter first", "a   ", false},
        {"a letter last, after long white space", std::string(4096, ' ') + "\xe2\x80\x83" + "x", false},
        {"a zero-width space, which is not white space", "\xe2\x80\x8b", false},
        {"a sequence cut short", " \xe3\x80", false},
        {"an embedded NUL", std::string(" \0 ", 3), false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(isBlankText(testCase.text), testCase.blank);
        EXPECT_EQ(isBlankText(testCase.text), trimWhiteSpace(testCase.text).empty());
    }
}

}  // namespace
}  // namespace ulvox
