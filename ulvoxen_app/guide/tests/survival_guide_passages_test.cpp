// Cutting article texts into passages: the piece cuts at 3,000 characters
// or a sentence end, the grouping up to 1,500, and headings.
#include <gtest/gtest.h>

#include <QString>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/guide/survival_guide_passages.h"

namespace ulvox {
namespace {

using test::expectError;

QString letters(qsizetype count, char16_t letter = u'a') { return QString(count, QChar(letter)); }

// A paragraph of `length` letters with ". " written at each position.
QString withPeriods(qsizetype length, std::initializer_list<qsizetype> periods) {
    QString text = letters(length);
    for (const auto at : periods) {
        // The period and space replace two letters, so the length stays as given; a position must
        // be at most `length` - 2.
        text[at] = u'.';
        text[at + 1] = u' ';
    }
    return text;
}

std::vector<qsizetype> passageLengths(const QString& text) {
    std::vector<qsizetype> lengths;
    // size() counts UTF-16 units, which equals the number of characters for the texts measured
    // here.
    for (const auto& passage : SurvivalGuidePassages::split(text)) lengths.push_back(passage.text.size());
    return lengths;
}

TEST(SurvivalGuidePassages, CutsLongParagraphsAtSentenceEndsInReach) {
    struct Case {
        const char* name;
        QString text;
        std::vector<qsizetype> lengths;
    };
    // A cut keeps the period and drops the space after it: with a period at 2,000 the first piece
    // has 2,001 characters and 3,500 - 2,001 - 1 = 1,498 remain. Both period and space must lie
    // within the first 3,000 characters, so 2,998 is the last position that counts. With the
    // period at 2,999 the cut falls at 3,000 anyway, and the skipped space leaves 599.
    const Case cases[] = {
        {"no sentence end: 3,000 then the rest after the skipped space", letters(3000) + u' ' + letters(999),
         {3000, 999}},
        {"4,000 letters without a period", letters(4000), {3000, 1000}},
        {"period at 2,000 ends a 2,001 piece", withPeriods(3500, {2000}), {2001, 1498}},
        {"period at 700 lies before 750", withPeriods(3500, {700}), {3000, 500}},
        {"period at 750 counts", withPeriods(3500, {750}), {751, 2748}},
        {"period at 2,998 counts", withPeriods(3600, {2998}), {2999, 600}},
        {"period at 2,999 is past the window", withPeriods(3600, {2999}), {3000, 599}},
        {"the last period in the window wins", withPeriods(3500, {1000, 2500}), {2501, 998}},
        {"exactly 3,000 stays whole", letters(3000), {3000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(passageLengths(c.text), c.lengths);
    }
}

TEST(SurvivalGuidePassages, GroupsParagraphsAndKeepsHeadingsWithTheirText) {
    struct Case {
        const char* name;
        QString text;
        std::vector<qsizetype> lengths;
    };
    const QString heading = QStringLiteral("## Heading");
    // Joined paragraphs count the two line feeds between them: 700 + 2 + 700 = 1,402 fits in
    // 1,500, while 800 + 2 + 800 = 1,602 does not. The heading is 10 characters long, so starting
    // anew it makes a passage of 10 + 2 + 100 = 112.
    const Case cases[] = {
        {"two of 800 exceed 1,500", letters(800) + QStringLiteral("\n\n") + letters(800), {800, 800}},
        {"two of 700 join with an empty line", letters(700) + QStringLiteral("\n\n") + letters(700), {1402}},
        {"a run of line feeds is one cut", letters(700) + QStringLiteral("\n\n\n\n") + letters(700), {1402}},
        {"a single line feed stays inside", letters(10) + u'\n' + letters(10), {21}},
        {"heading after a group of 150 joins it", letters(148) + QStringLiteral("\n\n") + heading + QStringLiteral("\n\n") + letters(100),
         {148 + 2 + 10 + 2 + 100}},
        {"heading after a group of 250 starts anew", letters(248) + QStringLiteral("\n\n") + heading + QStringLiteral("\n\n") + letters(100),
         {248, 10 + 2 + 100}},
        {"blank paragraphs are skipped", QStringLiteral("  \n\n") + letters(60) + QStringLiteral("\n\n\u00a0\u3000\n\n"), {60}},
        {"empty text has no passage", QString(), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(passageLengths(c.text), c.lengths);
    }
    // Checks the text as well, since the lengths above would not show a changed separator or
    // order.
    const auto passages = SurvivalGuidePassages::split(letters(148) + QStringLiteral("\n\n") + heading + QStringLiteral("\n\n") + letters(100));
    ASSERT_EQ(passages.size(), 1u);
    EXPECT_EQ(passages[0].text, letters(148) + QStringLiteral("\n\n") + heading + QStringLiteral("\n\n") + letters(100));
}

TEST(SurvivalGuidePassages, CountsCodePointsNotUnits) {
    // 3,000 characters of which each is two UTF-16 units stay one piece.
    QString wide;
    // U+1D400 lies above U+FFFF and so takes a surrogate pair, which gives 6,000 units for 3,000
    // characters.
    for (int i = 0; i < 3000; ++i) wide += QString::fromUcs4(U"\U0001D400", 1);
    const auto passages = SurvivalGuidePassages::split(wide);
    ASSERT_EQ(passages.size(), 1u);
    EXPECT_EQ(passages[0].text.size(), 6000);
    // left(2) is one whole character, making 3,001 in all and forcing a cut; left(1) would leave a
    // lone surrogate and raise an error instead.
    EXPECT_EQ(SurvivalGuidePassages::split(wide + wide.left(2)).size(), 2u);
}

TEST(SurvivalGuidePassages, RefusesBrokenSurrogates) {
    // The three breaks are a high surrogate followed by a letter, a low one without a high one
    // before it, and a high one at the very end.
    for (const QString& text : {QString(QChar(0xD800)) + u'a', QStringLiteral("a") + QChar(0xDC00),
                                letters(10) + QChar(0xD83D)}) {
        expectError<FormatError>([&] { SurvivalGuidePassages::split(text); }, "Invalid guide article Unicode");
    }
}

}  // namespace
}  // namespace ulvox
