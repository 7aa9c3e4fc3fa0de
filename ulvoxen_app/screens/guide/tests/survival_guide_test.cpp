// The survival guide's screens: the guide screen's controller over a host
// whose index answers when the test says (so answers can arrive in any
// order), the health notice per region, the article screen's texts, and the
// pages as the settings entry opens them over the built-in guide.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QEvent>
#include <QQuickItem>

#include "test_support/async_test.h"
#include "ulvoxen_app/guide/survival_guide_catalogue.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/locale_resolution.h"
#include "ulvoxen_app/screens/guide/show_survival_guide.h"
#include "ulvoxen_app/screens/guide/survival_guide_article_controller.h"
#include "ulvoxen_app/screens/guide/survival_guide_controller.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"

namespace ulvox {
namespace {

// The tests build their expected strings from the same localizations they hand to the controller,
// so most comparisons do not depend on the wording of a translation.
AppLocalizations guideTexts(const char* locale = "en") {
    return AppLocalizations::forLocaleName(QString::fromLatin1(locale));
}

class GuideFixedLocales final : public PreferredLocaleSource {
public:
    explicit GuideFixedLocales(QList<LocaleCode> locales) : m_locales(std::move(locales)) {}
    QList<LocaleCode> preferredLocales() const override { return m_locales; }
    bool alwaysUse24HourFormat() const override { return true; }

private:
    QList<LocaleCode> m_locales;
};

// The process-wide preferred locales for one test.
class GuidePreferredLocales {
public:
    // The order of the names is kept, since the notice looks only at the first locale. An empty
    // list is allowed and stands for a platform that prefers nothing.
    explicit GuidePreferredLocales(const QStringList& names) {
        QList<LocaleCode> locales;
        for (const QString& name : names) locales.append(LocaleCode::parse(name));
        PreferredLocaleSource::setCurrent(std::make_shared<GuideFixedLocales>(locales));
    }
    // This clears the process-wide source instead of putting the previous one back, so two of
    // these must not overlap: whichever is destroyed first also removes the other's locales.
    ~GuidePreferredLocales() { PreferredLocaleSource::setCurrent(nullptr); }
};

// An index that answers nothing by itself. Each search is recorded with a pending result that the
// test completes or fails later, which is how a test picks the order in which answers arrive.
class GuideScriptedIndex final : public SurvivalGuideIndex {
public:
    struct Search {
        QString query;
        QString language;
        SharedResult<Results> answer;
    };
    SharedResult<Results> search(const QString& query, const QString& language) override {
        // The empty braces make a fresh, unanswered result. The copy returned below shares its
        // state with the recorded one, so completing searches[n].answer wakes the controller's
        // steps, even after the vector has grown and moved its elements.
        searches.push_back({query, language, {}});
        return searches.back().answer;
    }
    SharedResult<void> close() override {
        ++closes;
        // The controller gets whatever result is stored here at the moment of the call. A test
        // that wants a slow close has to replace closing before the controller closes the index.
        return closing;
    }
    std::vector<Search> searches;
    int closes = 0;
    // Finished from the start, so a close delays nothing unless a test asks for it.
    SharedResult<void> closing = SharedResult<void>::completed();
};

// A host whose loading, index opening and navigation are steered by the test and counted. The
// catalogue passed to openIndex is ignored, so the scripted index can answer with articles of the
// test's choice.
class GuideScriptedHost final : public SurvivalGuideHost {
public:
    SurvivalGuideCore loadCore() override {
        // Counted before the throw, so a failed load counts as well: one failure followed by one
        // good retry gives 2.
        ++loads;
        if (loadFails) throw FormatError("Invalid guide document");
        return SurvivalGuideCore::bundled();
    }
    SharedResult<std::shared_ptr<SurvivalGuideIndex>> openIndex(const SurvivalGuideCatalogue&) override {
        // One pending entry for each request, so opens.size() tells how often the controller
        // really asked for an index, as distinct from how often a retry was pressed.
        opens.emplace_back();
        return opens.back();
    }
    bool guideIsTop() const override { return top; }
    void openArticle(std::shared_ptr<const SurvivalGuideCatalogue> catalogue, const QString& id,
                     bool medical) override {
        articles.push_back({id, medical});
        lastCatalogue = std::move(catalogue);
    }
    // Opens the next index the controller asked for.
    std::shared_ptr<GuideScriptedIndex> answerOpen() {
        // Needs at least one earlier openIndex call, because back() on an empty vector is
        // undefined. The controller's waiting steps take the index over once they run, so the
        // tests call settle() before they look at the outcome.
        auto index = std::make_shared<GuideScriptedIndex>();
        opens.back().complete(std::static_pointer_cast<SurvivalGuideIndex>(index));
        // Kept here as well, so that endPending() still reaches this index's searches after the
        // test's own pointer is gone.
        indexes.push_back(index);
        return index;
    }
    // Ends whatever a test left unanswered, as a real index does at last: a
    // search's steps hold their index while they wait, and steps that never
    // resume are never freed.
    void endPending() {
        const auto ended = std::make_exception_ptr(StateError("Test ended"));
        // The loops make no distinction between pending and answered results, so they count on a
        // result keeping its first outcome when a second one comes.
        for (const auto& open : opens) open.fail(ended);
        for (const auto& index : indexes) {
            for (const auto& search : index->searches) search.answer.fail(ended);
            index->closing.fail(ended);
        }
    }

    int loads = 0;
    bool loadFails = false;
    bool top = true;
    std::vector<SharedResult<std::shared_ptr<SurvivalGuideIndex>>> opens;
    std::vector<std::shared_ptr<GuideScriptedIndex>> indexes;
    std::vector<std::pair<QString, bool>> articles;
    std::shared_ptr<const SurvivalGuideCatalogue> lastCatalogue;
};

// Needs at least one built-in article in that language, as front() on an empty list is undefined.
SurvivalGuideArticlePtr guideFirstArticle(const char* language) {
    return SurvivalGuideCore::bundled().catalogue().inLanguage(QString::fromLatin1(language)).front();
}

class SurvivalGuideControllerTest : public test::AsyncTest {
protected:
    void TearDown() override {
        // Runs after the test body, when a controller held in a local variable is already
        // destroyed. The failures therefore reach steps whose controller is gone, and they must
        // come before the base class's tear-down, while the steps can still be resumed.
        host->endPending();
        test::AsyncTest::TearDown();
    }
    // Returns a controller that has loaded the core and is still waiting for its index:
    // host->opens then holds one unanswered request, or none when loadFails is set. Tests that
    // need a ready index call answerOpen() and settle() next.
    std::unique_ptr<SurvivalGuideController> started(const char* locale = "en") {
        auto controller = std::make_unique<SurvivalGuideController>(host, guideTexts(locale));
        controller->start();
        settle();
        return controller;
    }
    // The titles of the article rows shown.
    static QStringList articleIds(const SurvivalGuideController& controller) {
        QStringList ids;
        for (const QVariant& row : controller.rows()) {
            const QVariantMap map = row.toMap();
            // Heading rows are skipped. The ids come out in the order of the rows, so the result
            // can be compared with a list as well as counted.
            if (map.value(u"kind"_qs).toString() == u"article") ids.append(map.value(u"id"_qs).toString());
        }
        return ids;
    }
    static SurvivalGuideIndex::Results only(const SurvivalGuideArticlePtr& article) { return {article}; }

    std::shared_ptr<GuideScriptedHost> host = std::make_shared<GuideScriptedHost>();
};

TEST_F(SurvivalGuideControllerTest, TheGuideLanguageFollowsTheApplicationLanguageOnlyForFrenchAndEnglish) {
    // Only the language part of a locale name decides: "fr_CA" gives French, while every other
    // language in the table, "pt_BR" included, falls back to English.
    const std::pair<const char*, const char*> cases[] = {
        {"en", "en"}, {"fr", "fr"}, {"es", "en"}, {"de", "en"}, {"ar", "en"}, {"pt_BR", "en"}, {"fr_CA", "fr"}};
    for (const auto& [locale, language] : cases) {
        EXPECT_EQ(guideLanguageFor(QString::fromLatin1(locale)), QString::fromLatin1(language)) << locale;
    }
    const auto controller = started("es");
    EXPECT_EQ(controller->language(), u"en"_qs);
    // The listing holds the English articles only, under the three themes.
    const auto english = SurvivalGuideCore::bundled().catalogue().inLanguage(u"en"_qs);
    // Each article takes exactly one row, so a French article slipping in or an English one shown
    // twice would change the count.
    EXPECT_EQ(articleIds(*controller).size(), static_cast<qsizetype>(english.size()));
    int headings = 0;
    // The comparison binds tighter than +=, so each row adds 1 for a heading and 0 for an article.
    for (const QVariant& row : controller->rows()) headings += row.toMap().value(u"kind"_qs).toString() == u"heading";
    EXPECT_EQ(headings, 3);
}

TEST_F(SurvivalGuideControllerTest, OnlyTheLastKeystrokesAnswerShowsWhateverOrderTheAnswersComeIn) {
    const auto controller = started();
    const auto index = host->answerOpen();
    settle();
    controller->setQuery(u"w"_qs);
    controller->setQuery(u"wa"_qs);
    controller->setQuery(u"wat"_qs);
    // No settle() has run since the first query, so each setQuery() must reach the index within
    // the call itself. A delay that gathered keystrokes would leave fewer than three searches
    // here.
    ASSERT_EQ(index->searches.size(), 3u);
    EXPECT_EQ(index->searches[2].query, u"wat"_qs);
    EXPECT_EQ(index->searches[2].language, u"en"_qs);
    const auto english = SurvivalGuideCore::bundled().catalogue().inLanguage(u"en"_qs);
    // The last answer first, then the older ones: they are dropped.
    index->searches[2].answer.complete(only(english[2]));
    settle();
    // By now the answer for "wat" is on show. These two belong to older generations; without that
    // check the answer for "wa", arriving last, would replace it.
    index->searches[0].answer.complete(only(english[0]));
    index->searches[1].answer.complete(only(english[1]));
    settle();
    EXPECT_TRUE(controller->showingResults());
    EXPECT_EQ(articleIds(*controller), QStringList{english[2]->id});
}

TEST_F(SurvivalGuideControllerTest, AQueryTypedWhileTheIndexOpensIsSearchedOnceItIsReady) {
    const auto controller = started();
    EXPECT_TRUE(controller->opening());
    controller->setQuery(u"burn"_qs);
    // There is no index to ask yet, so the query is only remembered and the full listing stays.
    EXPECT_FALSE(controller->showingResults());
    const auto index = host->answerOpen();
    settle();
    EXPECT_FALSE(controller->opening());
    // Exactly one search, made when the index arrived, with the text the field held at that time.
    ASSERT_EQ(index->searches.size(), 1u);
    EXPECT_EQ(index->searches[0].query, u"burn"_qs);
    // An empty answer differs from no answer: the results then hold an empty list, so noMatches()
    // is true, whereas before any answer both showingResults() and noMatches() are false.
    index->searches[0].answer.complete(SurvivalGuideIndex::Results{});
    settle();
    EXPECT_TRUE(controller->noMatches());
}

TEST_F(SurvivalGuideControllerTest, SpacesAloneAskNothingAndShowTheClearButton) {
    const auto controller = started();
    const auto index = host->answerOpen();
    settle();
    controller->setQuery(u"   "_qs);
    // The blank text is never sent to the index, yet it is kept as typed: showClear() looks at the
    // untrimmed query, and three spaces are not empty.
    EXPECT_TRUE(index->searches.empty());
    EXPECT_TRUE(controller->showClear());
    EXPECT_FALSE(controller->showingResults());
    controller->clearQuery();
    EXPECT_FALSE(controller->showClear());
}

TEST_F(SurvivalGuideControllerTest, SwitchingTheLanguageSearchesTheQueryAgainInTheNewLanguage) {
    const auto controller = started();
    const auto index = host->answerOpen();
    settle();
    controller->setQuery(u"eau"_qs);
    controller->chooseLanguage(u"fr"_qs);
    // The same index serves both languages, since the language travels with each search. The first
    // search is still unanswered here, and the switch does not wait for it.
    ASSERT_EQ(index->searches.size(), 2u);
    EXPECT_EQ(index->searches[1].language, u"fr"_qs);
    EXPECT_EQ(controller->language(), u"fr"_qs);
}

TEST_F(SurvivalGuideControllerTest, AFailedSearchClosesTheIndexAndARetryWaitsForThatClose) {
    const auto controller = started();
    const auto index = host->answerOpen();
    settle();
    index->closing = SharedResult<void>();  // the close runs until the test ends it
    controller->setQuery(u"water"_qs);
    // The failure makes the controller let go of the index and close it once. The close result put
    // in place above is still pending, and a new index has to wait for it.
    index->searches[0].answer.fail(std::make_exception_ptr(StateError("disk I/O error")));
    settle();
    EXPECT_TRUE(controller->searchUnavailable());
    EXPECT_FALSE(controller->hasIndex());
    EXPECT_EQ(index->closes, 1);
    EXPECT_FALSE(controller->showingResults());
    // No index while the old one still closes.
    controller->retrySearch();
    settle();
    // The retry clears the failure at once, although the opening itself is still held back by the
    // pending close.
    EXPECT_FALSE(controller->searchUnavailable());
    EXPECT_EQ(host->opens.size(), 1u);
    // Even a close that fails releases the wait: what counts is that the old index has ended, not
    // that it ended well. Otherwise one bad close would block search for as long as the screen is
    // open.
    index->closing.fail(std::make_exception_ptr(StateError("close failed")));
    settle();
    ASSERT_EQ(host->opens.size(), 2u);
    const auto second = host->answerOpen();
    settle();
    EXPECT_TRUE(controller->hasIndex());
    // The query still in the field is searched on the new index.
    ASSERT_EQ(second->searches.size(), 1u);
    EXPECT_EQ(second->searches[0].query, u"water"_qs);
}

TEST_F(SurvivalGuideControllerTest, AnIndexThatCannotOpenLeavesTheListingAndOffersRetry) {
    const auto controller = started();
    host->opens.back().fail(std::make_exception_ptr(StateError("out of memory")));
    settle();
    EXPECT_TRUE(controller->searchUnavailable());
    EXPECT_FALSE(controller->opening());
    // The listing comes from the loaded core and not from the index, so it survives the failure.
    EXPECT_FALSE(articleIds(*controller).isEmpty());
    controller->retrySearch();
    // Checked without settle(): no index was ever opened, so there is no earlier close to wait for
    // and the retry asks the host within the call.
    EXPECT_EQ(host->opens.size(), 2u);
}

TEST_F(SurvivalGuideControllerTest, ClosingDuringASearchDropsTheAnswerAndClosesTheIndex) {
    auto controller = started();
    const auto index = host->answerOpen();
    settle();
    controller->setQuery(u"water"_qs);
    controller.reset();
    // Checked before any settle(), so the destructor itself must ask for the close, even with a
    // search still waiting.
    EXPECT_EQ(index->closes, 1);
    // The waiting steps hold a plain pointer to the controller, which no longer exists. They have
    // to notice through their weak alive token that it is gone, and stop before using that
    // pointer.
    index->searches[0].answer.complete(only(guideFirstArticle("en")));
    settle();
}

TEST_F(SurvivalGuideControllerTest, AnIndexThatOpensAfterTheScreenClosedIsClosedAtOnce) {
    auto controller = started();
    // At this point the controller has no index to close, only a request for one. The steps that
    // receive the index later are the only ones left to close it.
    controller.reset();
    const auto index = host->answerOpen();
    settle();
    EXPECT_EQ(index->closes, 1);
}

TEST_F(SurvivalGuideControllerTest, AGuideThatCannotLoadShowsTheFailureAndRetries) {
    host->loadFails = true;
    const auto controller = started();
    EXPECT_TRUE(controller->loadFailed());
    EXPECT_TRUE(controller->rows().isEmpty());
    // Without a core there is no catalogue to index, so the host must not be asked to open one.
    EXPECT_TRUE(host->opens.empty());
    host->loadFails = false;
    controller->retryLoad();
    // These checks run without settle(), so retryLoad() has to load the core and request the index
    // before it returns.
    EXPECT_FALSE(controller->loadFailed());
    EXPECT_EQ(host->loads, 2);
    EXPECT_EQ(host->opens.size(), 1u);
}

TEST_F(SurvivalGuideControllerTest, AnArticleOpensOnlyWhileTheGuideIsTheTopScreen) {
    const auto controller = started();
    const auto core = SurvivalGuideCore::bundled();
    const QString medicalId = *core.medical().begin();
    controller->openArticle(medicalId);
    ASSERT_EQ(host->articles.size(), 1u);
    // The caller passes only an id; the controller itself finds out from the core that the article
    // is medical and tells the host.
    EXPECT_TRUE(host->articles[0].second);
    // Stands for a second tap that comes when another screen already covers the guide. It must not
    // push a second article.
    host->top = false;
    controller->openArticle(medicalId);
    EXPECT_EQ(host->articles.size(), 1u);
}

// The notice per first preferred locale: one number in one sentence, several
// as lines after the general notice, none as the general notice alone; every
// number in a left-to-right isolate.
TEST(GuideHealthNotice, NamesTheRegionsNumbersIsolatedLeftToRight) {
    const QString general = guideTexts().guideHealthNotice();
    // U+2066 opens a left-to-right isolate and U+2069 closes it, which keeps a number's digits and
    // signs in order inside right-to-left text.
    const QString lri = QString(QChar(0x2066));
    const QString pdi = QString(QChar(0x2069));
    struct Case {
        QStringList locales;
        QString notice;
    };
    // The region comes from the first locale and the labels from the texts, so "fr_BF" still gives
    // English labels. There, ambulance and fire service share 18 and are merged into one line,
    // while police keeps 17. With "ca_AD" before "en_GB" only Andorra's three numbers appear. A
    // locale without a region, a region without numbers and an empty list all give the general
    // notice.
    const Case cases[] = {
        {{u"en_GB"_qs}, guideTexts().guideHealthNoticeWithNumber(lri + u"999"_qs + pdi)},
        {{u"ca_AD"_qs, u"en_GB"_qs},
         general + u"\nPolice  "_qs + lri + u"110"_qs + pdi + u"\nAmbulance  "_qs + lri + u"116"_qs + pdi +
             u"\nFire service  "_qs + lri + u"118"_qs + pdi},
        {{u"fr_BF"_qs}, general + u"\nPolice  "_qs + lri + u"17"_qs + pdi + u"\nAmbulance / Fire service  "_qs + lri +
                            u"18"_qs + pdi},
        {{u"fr_ZR"_qs}, general + u"\nPolice  "_qs + lri + u"113"_qs + pdi + u"\nAmbulance  "_qs + lri + u"114"_qs +
                            pdi + u"\nFire service  "_qs + lri + u"118"_qs + pdi},
        {{u"en"_qs}, general},
        {{u"en_AQ"_qs}, general},
        {{}, general},
    };
    for (const Case& c : cases) {
        // Lives for one turn of the loop, so each case's locales are cleared before the next case
        // sets its own.
        const GuidePreferredLocales scope(c.locales);
        EXPECT_EQ(currentGuideHealthNotice(guideTexts()), c.notice) << c.locales.join(u',').toStdString();
    }
}

TEST(GuideHealthNotice, TheGuideScreenFollowsAChangeOfThePreferredLocales) {
    auto scope = std::make_unique<GuidePreferredLocales>(QStringList{u"en_GB"_qs});
    // start() is never called: the notice must be ready from construction on, independent of the
    // core and the index.
    SurvivalGuideController controller(std::make_shared<GuideScriptedHost>(), guideTexts());
    EXPECT_TRUE(controller.notice().contains(u"999"_qs));
    // Must come before the assignment below. Assigning directly would build the new scope first
    // and then destroy the old one, whose destructor would clear the locales just set.
    scope.reset();
    scope = std::make_unique<GuidePreferredLocales>(QStringList{u"en_US"_qs});
    QEvent change(QEvent::LocaleChange);
    // The controller learns of the change by filtering events. sendEvent delivers before it
    // returns, so the notice can be checked straight away without settle().
    QCoreApplication::sendEvent(QCoreApplication::instance(), &change);
    EXPECT_TRUE(controller.notice().contains(u"911"_qs));
}

// An article made for the case, in a catalogue of its own.
std::shared_ptr<const SurvivalGuideCatalogue> guideCatalogueWith(const QString& text, bool published, bool summary) {
    const SurvivalGuideArticlePtr model = guideFirstArticle("en");
    // A copy, so that changing the dates leaves the built-in guide's own source as it was.
    auto source = std::make_shared<SurvivalGuideSource>(*model->source);
    if (published) {
        source->published = SurvivalGuideDate{2021, 3, 4};
    } else {
        source->published.reset();
    }
    source->reviewed = SurvivalGuideDate{2024, 5, 6};
    SurvivalGuideArticle article = *model;
    article.text = text;
    // The article and the list given to build() refer to the same source object, so the two cannot
    // disagree.
    article.source = source;
    article.editorialSummary = summary;
    // The text was replaced, so the hash is computed again over its UTF-8 bytes; the one copied
    // from the model would belong to the old text.
    article.sha256 =
        QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
    return std::make_shared<const SurvivalGuideCatalogue>(
        SurvivalGuideCatalogue::build({SurvivalGuideArticle::create(article)}, {source}));
}

TEST(SurvivalGuideArticle, EachParagraphTakesTheDirectionOfItsFirstStrongCharacter) {
    const QString text = u"Keep calm.\n\nابق هادئا.\n\n\"שלום\" עולם\n\n123 water."_qs;
    const auto catalogue = guideCatalogueWith(text, false, true);
    const QString id = catalogue->articles().front()->id;
    SurvivalGuideArticleController controller(catalogue, id, false, guideTexts());
    ASSERT_TRUE(controller.available());
    std::vector<bool> directions;
    for (const QVariant& paragraph : controller.paragraphs()) {
        directions.push_back(paragraph.toMap().value(u"rightToLeft"_qs).toBool());
    }
    // Quotation marks, digits and spaces have no strong direction and are skipped: the third
    // paragraph is decided by its first Hebrew letter, the fourth by the "w" of "water".
    EXPECT_EQ(directions, (std::vector<bool>{false, true, true, false}));
    EXPECT_TRUE(controller.notice().isEmpty());
}

TEST(SurvivalGuideArticle, TheDateLineAndSourceSectionFollowThePublicationDate) {
    for (const bool published : {true, false}) {
        SCOPED_TRACE(published);
        const auto catalogue = guideCatalogueWith(u"Text."_qs, published, false);
        const auto& article = *catalogue->articles().front();
        SurvivalGuideArticleController controller(catalogue, article.id, true, guideTexts());
        const QString dateLine = controller.lines().value(u"dateLine"_qs).toMap().value(u"text"_qs).toString();
        // With a publication date the line shows March 4, 2021; without one it falls back to the
        // date the source was reviewed, May 6, 2024.
        EXPECT_EQ(dateLine, published ? u"Published on Mar 4, 2021"_qs : u"Source checked on May 6, 2024"_qs);
        EXPECT_EQ(controller.lines().value(u"byline"_qs).toMap().value(u"text"_qs).toString(), article.source->publisher);
        bool publishedLine = false;
        for (const QVariant& line : controller.sourceLines()) {
            publishedLine |= line.toMap().value(u"text"_qs).toString().startsWith(u"Published on"_qs);
        }
        // The source section names a publication date exactly when there is one, with no fallback
        // as in the date line.
        EXPECT_EQ(publishedLine, published);
        EXPECT_FALSE(controller.notice().isEmpty());
    }
}

TEST(SurvivalGuideArticle, AVanishedArticleLeavesOnlyTheUnavailableText) {
    SurvivalGuideArticleController controller(guideCatalogueWith(u"Text."_qs, true, true), u"gone"_qs, true, guideTexts());
    EXPECT_FALSE(controller.available());
    EXPECT_TRUE(controller.paragraphs().isEmpty());
    EXPECT_EQ(controller.texts().value(u"unavailable"_qs).toString(), guideTexts().guideUnavailable());
}

// The pages as a user reaches them, over the built-in guide and its index.
class SurvivalGuidePageTest : public test::ScreenFixture {
protected:
    void openGuide() {
        load(moduleUrl("Home", "PlaceholderPage.qml"), {420, 800}, {{u"pageName"_qs, u"Home"_qs}});
        showSurvivalGuide(graph());
        settleScreen();
        // A failed ASSERT leaves only this helper, not the test that called it, so the caller's
        // next lines still run.
        ASSERT_TRUE(shows(u"survivalGuidePage"_qs));
    }
    // The real index answers after an unknown number of event loop turns, so the condition is
    // tried before each settle and once more after the fiftieth. The last check keeps a condition
    // that comes true in the final turn from being reported as a failure.
    template <typename Condition>
    bool settleUntil(Condition condition) {
        for (int turn = 0; turn < 50; ++turn) {
            if (condition()) return true;
            settleScreen();
        }
        return condition();
    }
};

TEST_F(SurvivalGuidePageTest, ASearchFindsAnArticleThatOpensWithItsNotice) {
    // Set before the guide opens, because the first notice is made along with the screen.
    const GuidePreferredLocales scope({u"en_GB"_qs});
    openGuide();
    EXPECT_TRUE(textOf(u"guideHealthNotice-text"_qs).contains(u"999"_qs));
    const auto core = SurvivalGuideCore::bundled();
    SurvivalGuideArticlePtr medical;
    for (const auto& article : core.catalogue().inLanguage(u"en"_qs)) {
        if (core.medical().count(article->id)) {
            medical = article;
            break;
        }
    }
    // Ends the test here if the English guide has no medical article, before the null pointer
    // would be used below.
    ASSERT_TRUE(medical);
    EXPECT_TRUE(shows(u"guide-article-"_qs + medical->id));
    typeInto(u"guide-search"_qs, u"zzzzqqq"_qs);
    ASSERT_TRUE(settleUntil([&] { return shows(u"guideNoMatches"_qs); }));
    // An empty answer replaces the whole listing; clearing the field must then bring the same
    // article back without a new search result.
    EXPECT_FALSE(shows(u"guide-article-"_qs + medical->id));
    tap(u"guide-search-clear"_qs);
    ASSERT_TRUE(settleUntil([&] { return shows(u"guide-article-"_qs + medical->id); }));
    tap(u"guide-article-"_qs + medical->id);
    ASSERT_TRUE(settleUntil([&] { return shows(u"survivalGuideArticlePage"_qs); }));
    EXPECT_EQ(textOf(u"guide-article-title"_qs), medical->title);
    EXPECT_TRUE(shows(u"guideArticleNotice"_qs));
    // The source section starts folded, so its first line appears only after a tap on the header.
    EXPECT_FALSE(shows(u"guide-source-line-0"_qs));
    tap(u"guide-source-header"_qs);
    settleScreen();
    EXPECT_TRUE(shows(u"guide-source-line-0"_qs));
}

TEST_F(SurvivalGuidePageTest, FrenchShowsTheFrenchArticles) {
    openGuide();
    tap(u"guide-language-fr"_qs);
    settleScreen();
    const auto french = SurvivalGuideCore::bundled().catalogue().inLanguage(u"fr"_qs);
    ASSERT_FALSE(french.empty());
    EXPECT_TRUE(shows(u"guide-article-"_qs + french.front()->id));
}

}  // namespace
}  // namespace ulvox
