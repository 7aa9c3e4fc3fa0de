// The labels of express messages, mutual aid and file sizes in the catalogue's
// language.
#include <gtest/gtest.h>

#include <vector>

#include "ulvox_protocol/area/mutual_aid.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/utils/attachment_labels.h"
#include "ulvoxen_app/utils/express_labels.h"

namespace ulvox {
namespace {

// GoogleTest builds a fresh fixture for each test, so the catalogue below is looked up again every
// time and no state passes between tests.
class LabelsTest : public ::testing::Test {
protected:
    // The expected strings are the English wording, so a change to that text in the catalogue has
    // to be repeated in the tables below.
    const AppLocalizations en = lookupAppLocalizations(LocaleCode::parse(u"en"));
};

TEST_F(LabelsTest, ExpressMessagesByCode) {
    struct Case {
        Value code;
        QString expected;
    };
    // Matches no catalogue label in the table, so a row expecting it passes only if the message's
    // own text came through.
    const QString fallback = u"typed text"_qs;
    const std::vector<Case> cases{
        {Value(std::int64_t{1}), u"I'm safe"_qs},
        {Value(std::int64_t{2}), u"I need help"_qs},
        {Value(std::int64_t{3}), u"I need water"_qs},
        {Value(std::int64_t{4}), u"I need medical care"_qs},
        {Value(std::int64_t{5}), u"Where are you?"_qs},
        {Value(std::int64_t{6}), u"Stay where you are"_qs},
        {Value(std::int64_t{7}), u"I'm on my way"_qs},
        {Value(std::int64_t{8}), u"I'm looking for an exit"_qs},
        {Value(std::int64_t{9}), u"Meet at the agreed place"_qs},
        {Value(std::int64_t{10}), u"My battery is low"_qs},
        {Value(std::int64_t{11}), u"Yes"_qs},
        {Value(std::int64_t{12}), u"No"_qs},
        // Unknown codes and anything but an integer keep the message's own text.
        {Value(std::int64_t{0}), fallback},
        {Value(std::int64_t{13}), fallback},
        {Value(std::string("5")), fallback},
        {Value(5.0), fallback},
        {Value(), fallback},
    };
    // The last rows check the type as well as the range: 5 as an integer gives "Where are you?",
    // while the string "5" and the double 5.0 give the fallback.
    for (const auto& row : cases) EXPECT_EQ(expressText(en, row.code, fallback), row.expected);
}

TEST_F(LabelsTest, MutualAidTitlesAndEndings) {
    struct Case {
        MutualAid marker;
        QString title;
        QString ended;
    };
    // The title joins type and category, while the ending follows the type alone: both needs end
    // with "Need met" and both offers with "No longer available", whatever the category.
    const std::vector<Case> cases{
        {{AidType::offer, AidCategory::care}, u"Offer \u00B7 Care and medicines"_qs, u"No longer available"_qs},
        {{AidType::need, AidCategory::water}, u"Need \u00B7 Water"_qs, u"Need met"_qs},
        {{AidType::need, AidCategory::other}, u"Need \u00B7 Other"_qs, u"Need met"_qs},
        {{AidType::offer, AidCategory::foundItem}, u"Offer \u00B7 Found item"_qs, u"No longer available"_qs},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(aidCardTitle(en, row.marker), row.title);
        EXPECT_EQ(aidEndedLabel(en, row.marker), row.ended);
    }
}

TEST_F(LabelsTest, SizesAtTheUnitEdges) {
    struct Case {
        std::int64_t bytes;
        QString expected;
    };
    // The unit is picked from the exact byte count, before rounding. 1048575 is one byte short of
    // a MiB, so it stays in KiB, and 1023.999 rounds up to "1,024 KiB". A zero decimal is dropped,
    // negative sizes show as "0 B", and 20,000 MiB is not moved to a larger unit.
    const std::vector<Case> cases{
        {-5, u"0 B"_qs},
        {0, u"0 B"_qs},
        {1023, u"1,023 B"_qs},
        {1024, u"1 KiB"_qs},
        {1536, u"1.5 KiB"_qs},
        {262144, u"256 KiB"_qs},
        {1048575, u"1,024 KiB"_qs},
        {1048576, u"1 MiB"_qs},
        {5 * 1048576 + 104858, u"5.1 MiB"_qs},
        {std::int64_t{20000} * 1048576, u"20,000 MiB"_qs},
    };
    // All rows share this one assertion, so the byte count is streamed to tell which row failed.
    for (const auto& row : cases) EXPECT_EQ(attachmentSizeLabel(row.bytes, en), row.expected) << row.bytes;
}

TEST_F(LabelsTest, FastLinkNoticeWritesBytesWhenRoundingHidesTheDifference) {
    const QString tail = u"; the Bluetooth limit is 256 KiB. Connect both devices to the same Wi-Fi, even without "
                         u"Internet, then try again."_qs;
    // 262145 is one byte over 256 KiB and would round to "256 KiB", the same text as the limit, so
    // the size is written in bytes.
    EXPECT_EQ(attachmentFastLinkLabel(262145, en), u"This file is 262,145 B"_qs + tail);
    // 400000 / 1024 is 390.625, which differs from the limit even after rounding, so the usual
    // unit stays.
    EXPECT_EQ(attachmentFastLinkLabel(400000, en), u"This file is 390.6 KiB"_qs + tail);
    EXPECT_EQ(attachmentFastLinkLabel(3 * 1048576, en), u"This file is 3 MiB"_qs + tail);
}

TEST_F(LabelsTest, SpaceNoticeWritesBothSizesAndBytesWhenRoundingMakesThemAlike) {
    const QString tail = u" free. Free some space and try again."_qs;
    const QString head = u"Not enough free storage: "_qs;
    // The needed size comes first, then the free one. 52,430,336 bytes is about 50.001 MiB and
    // rounds to 50.
    EXPECT_EQ(attachmentSpaceLabel(52'430'336, 0, en), head + u"50 MiB needed, 0 B"_qs + tail);
    EXPECT_EQ(attachmentSpaceLabel(52'430'336, 1'536, en), head + u"50 MiB needed, 1.5 KiB"_qs + tail);
    // About 1.05 and 1.001 MiB would both read "1 MiB", so both sizes switch to bytes.
    EXPECT_EQ(attachmentSpaceLabel(1'100'000, 1'050'000, en), head + u"1,100,000 B needed, 1,050,000 B"_qs + tail);
}

}  // namespace
}  // namespace ulvox
