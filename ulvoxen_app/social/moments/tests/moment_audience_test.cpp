// The draft's limits and the audience picks over a directory the test sets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/social/moments/moment_draft_text.h"

namespace ulvox {
namespace {

// Repeats a unit whole, so count is in units and not in bytes: a four-byte character repeated 600
// times gives 2400 bytes.
std::string repeated(const std::string& unit, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
}

// Joins count lines with count - 1 breaks: lines(3, "\n") gives "a\na\na", and a count of 0 still
// gives the single line "a".
std::string lines(std::size_t count, const std::string& breakText) {
    std::string out = "a";
    for (std::size_t i = 1; i < count; ++i) out += breakText + "a";
    return out;
}

TEST(MomentDraftText, TheLimitsAsATable) {
    struct Case {
        const char* name;
        std::string typed;
        const char* error;  // none: prepared
    };
    const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, four bytes, two code units
    // The 2049 spaces would clean down to nothing, so kOversized rather than kInvalid shows the
    // length is checked before cleaning. The 600 emoji are 600 clusters and 1200 code units, under
    // the 700 clusters that pass and under the 2049 code units that are oversized, so neither of
    // those limits explains their refusal.
    const std::vector<Case> cases = {
        {"2048 code units", std::string(2048, 'a'), MomentDraftText::kInvalid},
        {"2049 code units before cleaning", std::string(2049, ' '), MomentDraftText::kOversized},
        {"13 lines by CR LF", lines(13, "\r\n"), nullptr},
        {"14 lines by CR LF", lines(14, "\r\n"), MomentDraftText::kInvalid},
        {"13 lines by U+2028", lines(13, "\xE2\x80\xA8"), nullptr},
        {"14 lines by U+2028", lines(14, "\xE2\x80\xA8"), MomentDraftText::kInvalid},
        {"700 clusters", std::string(700, 'a'), nullptr},
        {"701 clusters", std::string(701, 'a'), MomentDraftText::kInvalid},
        {"600 four-byte emoji", repeated(emoji, 600), MomentDraftText::kInvalid},
        {"only spaces and breaks", " \r\n \n\t ", MomentDraftText::kInvalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error) {
            test::expectError<FormatError>([&] { (void)MomentDraftText::prepare(c.typed); }, c.error);
        } else {
            EXPECT_NO_THROW((void)MomentDraftText::prepare(c.typed));
        }
    }
}

TEST(MomentDraftText, BreaksBecomeLinesAndEachLineIsCleaned) {
    EXPECT_EQ(MomentDraftText::prepare("a\r\n\r\nb").text(), "a\n\nb");
    // A lone CR and U+2029 each end a line here, and the spaces beside a break go along with the
    // repeated ones inside a line.
    EXPECT_EQ(MomentDraftText::prepare("  hello   there \r second\xE2\x80\xA9third  ").text(),
              "hello there\nsecond\nthird");
}

}  // namespace
}  // namespace ulvox
