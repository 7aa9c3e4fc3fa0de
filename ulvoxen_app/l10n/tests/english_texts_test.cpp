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

}  // namespace
}  // namespace ulvox
