// Screenshots of the survival guide (written under Xvfb only, asserting
// nothing): the listing with the health notice, a search's answer and a
// medical article with its notice, in each of the
// fixture's looks.
#include <gtest/gtest.h>

#include "ulvoxen_app/guide/survival_guide_catalogue.h"
#include "ulvoxen_app/l10n/locale_resolution.h"
#include "ulvoxen_app/screens/guide/show_survival_guide.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"

namespace ulvox {
namespace {

class GuideShotRegion final : public PreferredLocaleSource {
public:
    QList<LocaleCode> preferredLocales() const override { return {LocaleCode::parse(u"fr_BF")}; }
    bool alwaysUse24HourFormat() const override { return true; }
};

class SurvivalGuideScreenshotTest : public test::ScreenFixture {
protected:
    void TearDown() override {
        PreferredLocaleSource::setCurrent(nullptr);
        ScreenFixture::TearDown();
    }
};

TEST_F(SurvivalGuideScreenshotTest, TheGuideAndAMedicalArticleInEveryLook) {
    // A region with several numbers: the notice's longest form.
    PreferredLocaleSource::setCurrent(std::make_shared<GuideShotRegion>());
    for (const ScreenshotLook& look : screenshotLooks()) {
        applyLook(look);
        const QString name = QString::fromLatin1(look.name);
        load(moduleUrl("Home", "PlaceholderPage.qml"), look.size, {{u"pageName"_qs, u"Home"_qs}});
        showSurvivalGuide(graph());
        settleScreen();
        saveScreenshot(u"guide_listing_"_qs + name);
        typeInto(u"guide-search"_qs, u"burn"_qs);
        for (int turn = 0; turn < 20 && !shows(u"guide-article-en-burn"_qs); ++turn) settleScreen();
        saveScreenshot(u"guide_search_"_qs + name);
        tap(u"guide-article-en-burn"_qs);
        for (int turn = 0; turn < 20 && !shows(u"survivalGuideArticlePage"_qs); ++turn) settleScreen();
        saveScreenshot(u"guide_article_"_qs + name);
    }
}

}  // namespace
}  // namespace ulvox
