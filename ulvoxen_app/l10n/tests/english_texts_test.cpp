// The English catalogue: the texts whose exact characters matter (ellipses,
// typographic apostrophes, quotes, the product name) and how the messages
// treat their arguments.
#include <gtest/gtest.h>

#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {
namespace {

class EnglishTexts : public ::testing::Test {
protected:
    const AppLocalizations en = lookupAppLocalizations(LocaleCode::parse(u"en"));
};

QString text(const char16_t* value) { return QString::fromUtf16(value); }

TEST_F(EnglishTexts, StartupTextsKeepTheEllipsisTheApostropheAndTheProductName) {
    EXPECT_EQ(en.startupOpening(), text(u"Opening Ulvoxen\u2026"));
    EXPECT_FALSE(en.startupOpening().contains(u"..."_qs));
    EXPECT_EQ(en.storageTabsInUseBody(), u"Close the other Ulvoxen tabs, then try again."_qs);
    EXPECT_EQ(en.historyKeyMissingBody(), text(u"The conversation history on this device can\u2019t be opened."));
    EXPECT_EQ(en.reset_button(), u"Reset"_qs);
}

TEST_F(EnglishTexts, SetupTextsStateTheirLimitsThemselves) {
    // The argument is not inserted: the text states 40 whatever it is given.
    EXPECT_EQ(en.nickname_too_long(25), u"Nickname cannot exceed 40 characters."_qs);
    EXPECT_EQ(en.nickname_too_long(40), en.nickname_too_long(25));
    EXPECT_EQ(en.nickname_instructions(),
              u"Enter your Nickname to continue. Your Nickname must be at least 3 characters long."_qs);
    for (const QString& withName :
         {en.birthDateResetExplanation(), en.setupUseTitle(), en.ageUnavailableTitle(), en.ageUnavailableBody()}) {
        EXPECT_TRUE(withName.contains(u"Ulvoxen"_qs)) << withName.toStdString();
    }
    EXPECT_TRUE(en.setupBackgroundBattery().contains(u"Android"_qs));
}

}  // namespace
}  // namespace ulvox
