// The finding screens' text bundles: the distance with exactly one decimal
// in the locale's separator, and the fields that compose texts of their own.
#include <gtest/gtest.h>

#include <limits>

#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/finding/finding_texts.h"

namespace ulvox {
namespace {

TEST(FindingTextsTest, DistancesHaveOneDecimalInTheLocalesSeparator) {
    struct Case {
        const char16_t* locale;
        double metres;
        const char16_t* shown;
    };
    // 12.96 rounds up to 13.0 and keeps its zero, so the decimal is never dropped for a whole
    // number. The German cases repeat the same values with a comma. A negative distance and one
    // that is not a number are both shown as 0.0 m.
    const Case cases[] = {
        {u"en", 0.0, u"0.0 m"},     {u"en", 2.34, u"2.3 m"},  {u"en", 12.96, u"13.0 m"},
        {u"de", 0.0, u"0,0 m"},     {u"de", 2.34, u"2,3 m"},  {u"de", 12.96, u"13,0 m"},
        {u"en", 2.35, u"2.4 m"},    {u"en", -1.0, u"0.0 m"},
        {u"en", std::numeric_limits<double>::quiet_NaN(), u"0.0 m"},
    };
    for (const Case& c : cases) {
        const FindingSearchCopy copy = findingSearchCopy(AppLocalizations::forLocaleName(c.locale));
        // The cases have no names, so a failure prints the locale and the metres to tell which one
        // it was.
        EXPECT_EQ(copy.distance(c.metres), QString::fromUtf16(c.shown)) << QString::fromUtf16(c.locale).toStdString()
                                                                        << " " << c.metres;
    }
}

TEST(FindingTextsTest, TheBundlesTakeTheCataloguesTexts) {
    const AppLocalizations en = AppLocalizations::forLocaleName(u"en");
    // Each bundle is filled from the localizations handed to it, so the expected texts here are
    // those of the English catalogue.
    const FindingSearchCopy search = findingSearchCopy(en);
    EXPECT_EQ(search.strings.title, QStringLiteral("Find someone you trust"));
    EXPECT_EQ(search.strings.start, QStringLiteral("Search active users"));
    EXPECT_EQ(search.searchStopped, QStringLiteral("Search stopped"));
    EXPECT_EQ(findingAccessStrings(en).title, QStringLiteral("Who can find me"));
    const FindingLostCopy lost = findingLostCopy(en);
    EXPECT_EQ(lost.strings.access, QStringLiteral("Who can find me"));
    // The alert text is one message with a line break after SOS, and the comparison covers the
    // break too.
    EXPECT_EQ(lost.alertText, QStringLiteral("SOS\nI don't know where I am. Please help me find my way."));
    EXPECT_TRUE(lost.strings.outdoorDetails.contains(QStringLiteral("\n\n"))) << "two paragraphs";
    // Another language reads its own catalogue.
    EXPECT_NE(findingSearchCopy(AppLocalizations::forLocaleName(u"de")).strings.title, search.strings.title);
}

}  // namespace
}  // namespace ulvox
