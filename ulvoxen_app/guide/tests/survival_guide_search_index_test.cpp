// The guide's offline search over its in-memory FTS5 index: words without
// accents or case, one result per article, the order of searches, the close.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <QCryptographicHash>
#include <QStringList>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/guide/survival_guide_query.h"
#include "ulvoxen_app/guide/survival_guide_search_index.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/sql/sql_database.h"

namespace ulvox {
namespace {

using test::awaitResult;
using test::expectError;
using test::runTask;

// Keeps the order of the results, so a comparison with an expected list checks the ranking as well
// as the articles found.
QStringList ids(const SurvivalGuideSearchIndex::Results& results) {
    QStringList list;
    for (const auto& article : results) list.push_back(article->id);
    return list;
}

// An article checked as the catalogue checks it, with its own source.
SurvivalGuideArticlePtr makeArticle(const QString& id, const QString& language, const QString& title,
                                    const QString& text, std::vector<std::shared_ptr<const SurvivalGuideSource>>& sources) {
    SurvivalGuideSource source;
    // Derived from the article id: "en-short" gets "en-short-source", so articles with different
    // ids never share a source id.
    source.id = id + QStringLiteral("-source");
    source.title = title;
    source.publisher = QStringLiteral("Publisher");
    source.edition = QStringLiteral("test");
    source.language = language;
    source.url = QUrl(QStringLiteral("https://example.org/"));
    sources.push_back(std::make_shared<const SurvivalGuideSource>(source));
    SurvivalGuideArticle article;
    article.id = id;
    article.title = title;
    article.language = language;
    article.text = text;
    // Computed from the text passed in, so a test can change its wording without a stored digest
    // to update.
    article.sha256 = QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
    // The same object that was just pushed into `sources`, so the article and the list later given
    // to build() agree on it.
    article.source = sources.back();
    article.license = {QStringLiteral("Test"), QStringLiteral("Test notice"), QStringLiteral("Test"), std::nullopt};
    return SurvivalGuideArticle::create(article);
}

// Waits for the result before it returns. Tests that need two searches under way at once call
// index.search() directly instead.
QStringList search(SurvivalGuideSearchIndex& index, const QString& query, const QString& language) {
    return ids(runTask(awaitResult(index.search(query, language))));
}

class SurvivalGuideSearch : public test::AsyncTest {
protected:
    // GoogleTest builds a new fixture for each test, so each one loads its own bundled core.
    SurvivalGuideCore core = SurvivalGuideCore::bundled();
};

TEST_F(SurvivalGuideSearch, FindsWordsWithoutAccentsOrCaseInTheAskedLanguageOnly) {
    auto index = SurvivalGuideSearchIndex::open(core.catalogue());
    // Tied to the bundled sheets: an edit that adds or removes a passage has to change this number
    // too.
    EXPECT_EQ(index->passageCount(), 20u);
    struct Case {
        const char* query;
        const char* language;
        QStringList expected;
    };
    // "EAU potable" stands here twice: it finds fr-water when asked in "fr" and nothing when asked
    // in "en", which shows that the language limits the search and not only the words.
    const Case cases[] = {
        {"EAU potable", "fr", {QStringLiteral("fr-water")}},
        {"eau, EAU, potable !", "fr", {QStringLiteral("fr-water")}},
        {"EAU potable", "en", {}},
        {"BRULURE", "fr", {QStringLiteral("fr-burn")}},
        {"hypothermie", "fr", {QStringLiteral("fr-cold")}},
        {"monoxyde carbone", "fr", {QStringLiteral("fr-co")}},
        {"carbon MONOXIDE", "en", {QStringLiteral("en-co")}},
        {"scalds", "en", {QStringLiteral("en-burn")}},
        {"botulisme", "en", {}},
        {"zzzz", "fr", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(search(*index, QString::fromUtf8(c.query), QString::fromUtf8(c.language)), c.expected) << c.query;
    }
    // A word in every French sheet's emergency advice returns each sheet once.
    auto every = search(*index, QStringLiteral("112"), QStringLiteral("fr"));
    // A lower bound, so that more French sheets can be added. removeDuplicates() returns how many
    // entries it removed, so 0 below means that no id came twice; it edits the list in place,
    // which is why the size is read first.
    EXPECT_GE(every.size(), 8);
    EXPECT_EQ(every.removeDuplicates(), 0);
    runTask(awaitResult(index->close()));
}

TEST_F(SurvivalGuideSearch, ReturnsAnArticleOnceAtItsBestPassage) {
    std::vector<std::shared_ptr<const SurvivalGuideSource>> sources;
    // "short" comes first in the catalogue; "long" has a weak passage (one
    // "kettle" among 300 words) and a strong one, ranked above "short".
    auto shortArticle = makeArticle(QStringLiteral("en-short"), QStringLiteral("en"), QStringLiteral("Short sheet"),
                                    QStringLiteral("kettle boil and some more words"), sources);
    // The weak passage stands before the strong one, so an index that kept the first match in text
    // order would place the article by the wrong passage.
    auto longArticle = makeArticle(QStringLiteral("en-long"), QStringLiteral("en"), QStringLiteral("Long sheet"),
                                   QStringLiteral("kettle ") + QStringLiteral("word ").repeated(300) +
                                       QStringLiteral("\n\nkettle boil kettle boil"),
                                   sources);
    auto french = makeArticle(QStringLiteral("fr-kettle"), QStringLiteral("fr"), QStringLiteral("Bouilloire"),
                              QStringLiteral("kettle boil"), sources);
    auto index =
        SurvivalGuideSearchIndex::open(SurvivalGuideCatalogue::build({shortArticle, longArticle, french}, sources));
    // One passage for en-short, two for en-long and one for fr-kettle. If en-long were not split,
    // no article here could match twice.
    EXPECT_EQ(index->passageCount(), 4u);
    // The reverse of the catalogue order, so results merely listed as they were inserted would
    // fail.
    const QStringList bestFirst{QStringLiteral("en-long"), QStringLiteral("en-short")};
    EXPECT_EQ(search(*index, QStringLiteral("kettle"), QStringLiteral("en")), bestFirst);
    // The words are asked in the opposite order to the text. The 300-word passage has no "boil",
    // so en-long can match both words only through its second passage.
    EXPECT_EQ(search(*index, QStringLiteral("boil kettle"), QStringLiteral("en")), bestFirst);
    // fr-kettle holds the same two words, yet it is absent from both English results above.
    EXPECT_EQ(search(*index, QStringLiteral("kettle"), QStringLiteral("fr")), QStringList{QStringLiteral("fr-kettle")});
}

// Each of the two words is in the title of one article and in the body of the other. Asking for
// both turns the expected order round, so no fixed order of the articles could meet both
// expectations.
TEST_F(SurvivalGuideSearch, ATitleMatchOutranksABodyMatch) {
    std::vector<std::shared_ptr<const SurvivalGuideSource>> sources;
    auto inBody = makeArticle(QStringLiteral("en-a"), QStringLiteral("en"), QStringLiteral("Alpha notes"),
                              QStringLiteral("a note about beta and other things"), sources);
    auto inTitle = makeArticle(QStringLiteral("en-b"), QStringLiteral("en"), QStringLiteral("Beta notes"),
                               QStringLiteral("a note about alpha and other things"), sources);
    auto index = SurvivalGuideSearchIndex::open(SurvivalGuideCatalogue::build({inBody, inTitle}, sources));
    EXPECT_EQ(search(*index, QStringLiteral("beta"), QStringLiteral("en")),
              (QStringList{QStringLiteral("en-b"), QStringLiteral("en-a")}));
    EXPECT_EQ(search(*index, QStringLiteral("alpha"), QStringLiteral("en")),
              (QStringList{QStringLiteral("en-a"), QStringLiteral("en-b")}));
}

TEST_F(SurvivalGuideSearch, WordsThatLookLikeOperatorsStayLiteral) {
    auto index = SurvivalGuideSearchIndex::open(core.catalogue());
    // Passed on unchanged, these would be FTS5 syntax: an unclosed quote, a column filter, boolean
    // operators, a prefix star and NEAR. The last one tries an SQL comment and a second statement.
    for (const char* query : {"\"", "title:eau", "eau OR NOT potable", "eau*", "NEAR(eau potable)", "-- ;DROP TABLE"}) {
        EXPECT_NO_THROW(search(*index, QString::fromUtf8(query), QStringLiteral("fr"))) << query;
    }
    // As a column filter the first query would look for "eau" in titles alone; read as two plain
    // words it has to find as many articles as the second.
    EXPECT_EQ(search(*index, QStringLiteral("title:eau"), QStringLiteral("fr")).size(),
              search(*index, QStringLiteral("title eau"), QStringLiteral("fr")).size());
    // As an operator, OR would return the sheets that contain "eau". As a word it is required
    // along with the others, and "zzzz" is in no French sheet.
    EXPECT_TRUE(search(*index, QStringLiteral("eau OR zzzz"), QStringLiteral("fr")).isEmpty());
}

TEST_F(SurvivalGuideSearch, AQueryWithoutWordsTouchesNoDatabase) {
    SqlDatabase* database = nullptr;
    // The opener runs inside open(), so `database` is set by the time the next statement uses it.
    // It only borrows the connection, whose ownership leaves with the returned pointer.
    auto index = SurvivalGuideSearchIndex::open(core.catalogue(), [&] {
        auto opened = openGuideSearchDatabase();
        database = opened.get();
        return opened;
    });
    // With the table gone any statement would fail: these never reach it.
    database->execute("DROP TABLE guide_passages");
    for (const char* query : {"", "  ", ",;!? -- «»", "\u2014"}) {
        const auto result = index->search(QString::fromUtf8(query), QStringLiteral("fr"));
        // Checked without running the event loop, so the answer has to be ready when search()
        // returns. ASSERT stops the test before value() is read from an unfinished result.
        ASSERT_TRUE(result.isFinished()) << query;
        EXPECT_TRUE(result.value().empty());
    }
}

TEST_F(SurvivalGuideSearch, AFailedSearchDoesNotBlockTheNext) {
    SqlDatabase* database = nullptr;
    auto index = SurvivalGuideSearchIndex::open(core.catalogue(), [&] {
        auto opened = openGuideSearchDatabase();
        database = opened.get();
        return opened;
    });
    // The first statement run after this is interrupted, once.
    static bool interruptNext;
    // Static because a lambda passed as a C callback cannot capture a local. It is assigned here
    // and not in its declaration, so that a repeated run in the same process is armed again.
    interruptNext = true;
    // With a count of 1, SQLite calls the handler after each virtual machine instruction, so even
    // a short statement meets it. A non-zero return interrupts the statement; the flag is cleared
    // first, so later calls return 0.
    sqlite3_progress_handler(
        database->handle(), 1,
        [](void*) -> int {
            if (!interruptNext) return 0;
            interruptNext = false;
            return 1;
        },
        nullptr);
    // Both searches are requested before either is awaited, so the second is already asked for
    // when the first one fails.
    auto failing = index->search(QStringLiteral("eau"), QStringLiteral("fr"));
    auto following = index->search(QStringLiteral("eau potable"), QStringLiteral("fr"));
    EXPECT_THROW(runTask(awaitResult(failing)), DatabaseException);
    EXPECT_EQ(ids(runTask(awaitResult(following))), QStringList{QStringLiteral("fr-water")});
}

TEST_F(SurvivalGuideSearch, CloseRunsAfterEarlierSearchesAndEndsLaterOnes) {
    auto index = SurvivalGuideSearchIndex::open(core.catalogue());
    // Not awaited yet, so close() is called while the result of this search is still to be
    // collected.
    auto before = index->search(QStringLiteral("eau potable"), QStringLiteral("fr"));
    auto closing = index->close();
    EXPECT_TRUE(closing.sameAs(index->close()));
    auto after = index->search(QStringLiteral("eau potable"), QStringLiteral("fr"));
    // Once close() has been called, a new search ends at once with no results and does not throw,
    // while `before` still delivers its article.
    ASSERT_TRUE(after.isFinished());
    EXPECT_TRUE(after.value().empty());
    EXPECT_EQ(ids(runTask(awaitResult(before))), QStringList{QStringLiteral("fr-water")});
    runTask(awaitResult(closing));
    EXPECT_TRUE(index->search(QStringLiteral("eau"), QStringLiteral("fr")).value().empty());
}

TEST_F(SurvivalGuideSearch, AnUnsplittableArticleFailsTheOpening) {
    std::vector<std::shared_ptr<const SurvivalGuideSource>> sources;
    auto good = makeArticle(QStringLiteral("en-good"), QStringLiteral("en"), QStringLiteral("Good"),
                            QStringLiteral("fine text"), sources);
    // The catalogue's own check refuses a broken text; an article built
    // around that check still never reaches the index.
    SurvivalGuideArticle broken = *good;
    // `broken` is altered after the check and wrapped without create(), so it still carries the
    // digest of "fine text".
    broken.id = QStringLiteral("en-broken");
    // U+D800 is half of a surrogate pair; alone it is not valid Unicode text and has no UTF-8
    // form.
    broken.text = QStringLiteral("broken ") + QChar(0xD800);
    std::vector<SurvivalGuideArticlePtr> articles{good, std::make_shared<const SurvivalGuideArticle>(broken)};
    // Stands outside expectError, so build() has to accept the altered article and the error has
    // to come from open().
    const auto catalogue = SurvivalGuideCatalogue::build(articles, sources);
    int opened = 0;
    expectError<FormatError>(
        [&] {
            SurvivalGuideSearchIndex::open(catalogue, [&] {
                ++opened;
                return openGuideSearchDatabase();
            });
        },
        "Invalid guide article Unicode");
    // The failure comes after the database was opened, and the opening is not tried a second time.
    EXPECT_EQ(opened, 1);
}

TEST(SurvivalGuideQuery, KeepsEachWordOnceInOrder) {
    struct Case {
        const char* query;
        QStringList words;
    };
    // Repeats are dropped by exact spelling: "eau eau" gives one word, but "eau" and "EAU" both
    // stay. Both kinds of apostrophe split words, a combining accent stays with its letter without
    // being composed, and a character outside the basic plane is kept whole.
    const Case cases[] = {
        {"eau, EAU, potable !", {QStringLiteral("eau"), QStringLiteral("EAU"), QStringLiteral("potable")}},
        {"eau eau", {QStringLiteral("eau")}},
        {"l’eau d'été", {QStringLiteral("l"), QStringLiteral("eau"), QStringLiteral("d"), QStringLiteral("été")}},
        {"e\u0301te\u0301 112", {QString::fromUtf8("e\u0301te\u0301"), QStringLiteral("112")}},
        {"\"title\":eau*", {QStringLiteral("title"), QStringLiteral("eau")}},
        {"?!,.", {}},
        {"\xF0\x9D\x90\x80x", {QString::fromUtf8("\xF0\x9D\x90\x80x")}},
    };
    for (const auto& c : cases) EXPECT_EQ(SurvivalGuideQuery::words(QString::fromUtf8(c.query)), c.words) << c.query;
    // A lone surrogate separates words here and is not an error, so "a" and "b" come out as two
    // words.
    EXPECT_EQ(SurvivalGuideQuery::words(QStringLiteral("a") + QChar(0xD800) + u'b'),
              (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    // FTS5 reads a quoted word as a plain string, which keeps operators literal, and AND makes
    // every word required.
    EXPECT_EQ(SurvivalGuideQuery::matchExpression({QStringLiteral("eau"), QStringLiteral("potable")}),
              u"\"eau\" AND \"potable\"");
}

}  // namespace
}  // namespace ulvox
