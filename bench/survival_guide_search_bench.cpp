// Opening the survival guide's search index and one search, on a synthetic
// guide of 2,000 articles, against its bound: bare SQLite FTS5 inserts of
// the same rows into the same table in one transaction, and one MATCH of
// the same expression read to its end.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QStringList>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "bench/bound_ratio.h"
#include "ulvoxen_app/guide/survival_guide_catalogue.h"
#include "ulvoxen_app/guide/survival_guide_search_index.h"

namespace ulvox::guide_bench {
namespace {

// Times a full open, search and close of the search index beside the plainest SQLite route to a
// comparable answer. A fixed set of articles is generated once per process and shared by both
// sides through guide(), which has to run before timing starts. ours() goes through the catalogue
// and drives the Qt event loop until the asynchronous results arrive. bound() feeds the same
// titles and texts to an in-memory table and steps the query synchronously.
constexpr int kArticles = 2000;

const char* const kWords[] = {"water", "boil",   "shelter", "power",  "cold",  "heat",  "burn",  "bleeding",
                              "call",  "number", "radio",   "battery", "keep", "stay",  "warm",  "cool",
                              "press", "wound",  "safe",    "food",   "store", "check", "help",  "outside"};

struct SyntheticGuide {
    std::vector<std::shared_ptr<const SurvivalGuideSource>> sources;
    std::vector<SurvivalGuideArticlePtr> articles;
    std::unique_ptr<SurvivalGuideCatalogue> catalogue;
};

// Built on the first call and kept for the life of the process, so later calls cost only a
// reference. The fixed seed makes the text the same in every run.
const SyntheticGuide& guide() {
    static const SyntheticGuide built = [] {
        SyntheticGuide guide;
        std::uint32_t seed = 7;
        // A linear congruential step in wrapping 32-bit arithmetic. The low bits of such a
        // generator repeat quickly, so the high 16 are used. From seed 7 the first state is
        // 3429651764, its high half is 52332, and 52332 % 24 = 12 picks "keep".
        const auto next = [&seed] {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 16) % std::size(kWords);
        };
        for (int i = 0; i < kArticles; ++i) {
            const QString id = QStringLiteral("en-topic-%1").arg(i);
            QStringList words;
            // Each article takes 60 draws here and one more for its title, so changing either
            // count shifts the words of every later article.
            for (int w = 0; w < 60; ++w) words.push_back(QString::fromLatin1(kWords[next()]));
            // Two paragraphs of 30 words, each closed by a full stop and parted by a blank line.
            const QString text = words.mid(0, 30).join(u' ') + QStringLiteral(".\n\n") + words.mid(30).join(u' ') +
                                 QStringLiteral(".");
            SurvivalGuideSource source;
            source.id = id + QStringLiteral("-source");
            source.title = QStringLiteral("Source");
            source.publisher = QStringLiteral("Publisher");
            source.edition = QStringLiteral("bench");
            source.language = QStringLiteral("en");
            source.url = QUrl(QStringLiteral("https://example.org/"));
            guide.sources.push_back(std::make_shared<const SurvivalGuideSource>(source));
            SurvivalGuideArticle article;
            article.id = id;
            article.title = QStringLiteral("Topic %1 %2").arg(i).arg(QString::fromLatin1(kWords[next()]));
            article.language = QStringLiteral("en");
            article.text = text;
            // Taken over the UTF-8 bytes of the same string stored in text, so the two must change
            // together.
            article.sha256 = QString::fromLatin1(
                QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
            // Shares the object just added to sources instead of making a second copy.
            article.source = guide.sources.back();
            article.license = {QStringLiteral("Bench"), QStringLiteral("Bench"), QStringLiteral("Bench"), std::nullopt};
            guide.articles.push_back(SurvivalGuideArticle::create(article));
        }
        guide.catalogue = std::make_unique<SurvivalGuideCatalogue>(
            SurvivalGuideCatalogue::build(guide.articles, guide.sources));
        return guide;
    }();
    return built;
}

void ours() {
    // Opening is inside the timed work, and the search is asked for at once, without a separate
    // wait for the index to be ready.
    auto index = SurvivalGuideSearchIndex::open(*guide().catalogue);
    // The loop below polls processEvents without sleeping, so a finished result is noticed
    // promptly, at the cost of a busy thread.
    auto result = index->search(QStringLiteral("boil water"), QStringLiteral("en"));
    while (!result.isFinished()) QCoreApplication::processEvents();
    benchmark::DoNotOptimize(result.value().size());
    // Closing is waited for while index is still alive, and its time counts, as the bound's
    // sqlite3_close does.
    auto closing = index->close();
    while (!closing.isFinished()) QCoreApplication::processEvents();
}

void bound() {
    sqlite3* database = nullptr;
    // Each pass gets a new, empty in-memory database, so no rows carry over and no database file
    // is written.
    sqlite3_open(":memory:", &database);
    sqlite3_exec(database,
                 "CREATE VIRTUAL TABLE guide_passages USING fts5(title, body, content='', contentless_delete=1, "
                 "tokenize='unicode61 remove_diacritics 2')",
                 nullptr, nullptr, nullptr);
    // Without an open transaction every insert would commit by itself, and the bound would measure
    // commits more than indexing.
    sqlite3_exec(database, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(database, "INSERT INTO guide_passages(rowid,title,body) VALUES (?,?,?)", -1, &insert, nullptr);
    std::int64_t row = 0;
    for (const auto& article : guide().articles) {
        const std::string title = article->title.toStdString();
        const std::string body = article->text.toStdString();
        // Row ids run from 1 to 2,000, in article order.
        sqlite3_bind_int64(insert, 1, ++row);
        // SQLITE_TRANSIENT has SQLite copy the text, since title and body end with each turn of
        // the loop.
        sqlite3_bind_text(insert, 2, title.data(), static_cast<int>(title.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
        sqlite3_step(insert);
        // A stepped statement must be reset before new values can be bound to it.
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(database, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_stmt* search = nullptr;
    // A title hit weighs four times a body hit. FTS5's bm25 gives better matches lower numbers, so
    // ascending order puts the best first, and rowid settles ties.
    sqlite3_prepare_v2(database,
                       "SELECT rowid, bm25(guide_passages, 4.0, 1.0) AS score FROM guide_passages "
                       "WHERE guide_passages MATCH ? ORDER BY score, rowid",
                       -1, &search, nullptr);
    sqlite3_bind_text(search, 1, "\"boil\" AND \"water\"", -1, SQLITE_STATIC);
    // Row ids start at 1, so each result adds one and the sum is the number of matches. Reading
    // the column also keeps the fetch in the measured work.
    std::int64_t rows = 0;
    while (sqlite3_step(search) == SQLITE_ROW) rows += sqlite3_column_int64(search, 0) > 0;
    benchmark::DoNotOptimize(rows);
    // sqlite3_close refuses a connection that still has unfinalized statements, so both statements
    // are finalized before it.
    sqlite3_finalize(search);
    sqlite3_close(database);
}

void BM_GuideOpenAndSearch_AgainstBareFts5(benchmark::State& state) {
    // Builds the articles and catalogue now; otherwise the first timed call would pay for them.
    guide();
    bench::runAgainstBound(state, ours, bound);
}
// Wall time also covers work done on other threads while this one waits, which this thread's CPU
// time would miss.
BENCHMARK(BM_GuideOpenAndSearch_AgainstBareFts5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ulvox::guide_bench

int main(int argc, char** argv) { return ulvox::bench::runBenchmarks(argc, argv); }
