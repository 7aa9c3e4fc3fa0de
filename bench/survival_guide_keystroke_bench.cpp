// One keystroke's search on the guide screen, over the built-in guide and
// its in-memory index: the controller is given the query and its answer is
// waited for until the screen shows it. The bound is the same FTS5 query
// run alone on the same index's table (a bare SQLite database holding the
// built-in guide's passages), read to its end.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <QCoreApplication>
#include <memory>
#include <string>

#include "bench/bench_main.h"
#include "bench/bound_ratio.h"
#include "ulvoxen_app/guide/survival_guide_catalogue.h"
#include "ulvoxen_app/guide/survival_guide_search_index.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/guide/survival_guide_controller.h"

namespace ulvox::guide_keystroke_bench {
namespace {

// Lets the controller use the real search index through the interface it expects. Calls pass
// straight through, so the measured search is the index's own.
class BundledIndex final : public SurvivalGuideIndex {
public:
    explicit BundledIndex(std::unique_ptr<SurvivalGuideSearchIndex> index) : m_index(std::move(index)) {}
    SharedResult<Results> search(const QString& query, const QString& language) override {
        return m_index->search(query, language);
    }
    SharedResult<void> close() override { return m_index->close(); }

private:
    std::unique_ptr<SurvivalGuideSearchIndex> m_index;
};

class BundledHost final : public SurvivalGuideHost {
public:
    SurvivalGuideCore loadCore() override { return SurvivalGuideCore::bundled(); }
    // The index is opened within this call and returned as an already completed result, so the
    // cost of building it falls into the screen's setup and not into a keystroke.
    SharedResult<std::shared_ptr<SurvivalGuideIndex>> openIndex(const SurvivalGuideCatalogue& catalogue) override {
        return SharedResult<std::shared_ptr<SurvivalGuideIndex>>::completed(
            std::static_pointer_cast<SurvivalGuideIndex>(
                std::make_shared<BundledIndex>(SurvivalGuideSearchIndex::open(catalogue))));
    }
    // The guide always counts as the top screen, and opening an article does nothing, so no
    // navigation mixes with the search.
    bool guideIsTop() const override { return true; }
    void openArticle(std::shared_ptr<const SurvivalGuideCatalogue>, const QString&, bool) override {}
};

// The two queries a keystroke alternates between, so that every keystroke
// changes the field.
const QString kQueries[] = {QStringLiteral("burn"), QStringLiteral("burns")};

struct Screen {
    std::unique_ptr<SurvivalGuideController> controller;
    int turn = 0;
};

// The screen is built on the first call and kept for the rest of the process. Setup pumps events
// until the controller has its index; later calls return the same controller.
Screen& screen() {
    static Screen opened = [] {
        Screen made;
        made.controller = std::make_unique<SurvivalGuideController>(std::make_shared<BundledHost>(),
                                                                    AppLocalizations::forLocaleName(u"en"));
        made.controller->start();
        while (!made.controller->hasIndex()) QCoreApplication::processEvents();
        return made;
    }();
    return opened;
}

void ours() {
    Screen& shown = screen();
    // Turn 0 searches "burn", turn 1 "burns", turn 2 "burn" again. The turn lives in the screen,
    // so the alternation carries on from one call to the next.
    shown.controller->setQuery(kQueries[shown.turn++ % 2]);
    while (!shown.controller->showingResults()) QCoreApplication::processEvents();
    benchmark::DoNotOptimize(shown.controller->rows().size());
}

// Plain handles without a destructor, so the setup lambda can return them by value; they stay open
// for as long as the process runs.
struct BareIndex {
    sqlite3* database = nullptr;
    sqlite3_stmt* search = nullptr;
};

BareIndex& bareIndex() {
    static BareIndex opened = [] {
        BareIndex made;
        sqlite3_open(":memory:", &made.database);
        // The empty content option makes the table contentless: it keeps the search index but not
        // the text, so a query can return row ids and scores but not the passages.
        sqlite3_exec(made.database,
                     "CREATE VIRTUAL TABLE guide_passages USING fts5(title, body, content='', contentless_delete=1, "
                     "tokenize='unicode61 remove_diacritics 2')",
                     nullptr, nullptr, nullptr);
        // One transaction around all inserts spares a separate commit for each article.
        sqlite3_exec(made.database, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(made.database, "INSERT INTO guide_passages(rowid,title,body) VALUES (?,?,?)", -1, &insert,
                           nullptr);
        // Incremented before use, so row ids start at 1; bound() relies on this when it counts ids
        // above zero.
        std::int64_t row = 0;
        const SurvivalGuideCore core = SurvivalGuideCore::bundled();
        for (const auto& article : core.catalogue().articles()) {
            const std::string title = article->title.toStdString();
            const std::string body = article->text.toStdString();
            sqlite3_bind_int64(insert, 1, ++row);
            // SQLITE_TRANSIENT makes SQLite take its own copy, as the strings end with this turn
            // of the loop while the statement keeps its bindings.
            sqlite3_bind_text(insert, 2, title.data(), static_cast<int>(title.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 3, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
            sqlite3_step(insert);
            // A stepped statement has to be reset before new values can be bound for the next
            // article.
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        sqlite3_exec(made.database, "COMMIT", nullptr, nullptr, nullptr);
        // A match in the title weighs four times one in the body. bm25() gives better matches
        // lower values, so ascending order puts the best first, and the row id settles ties.
        sqlite3_prepare_v2(made.database,
                           "SELECT rowid, bm25(guide_passages, 4.0, 1.0) AS score FROM guide_passages "
                           "WHERE guide_passages MATCH ? ORDER BY score, rowid",
                           -1, &made.search, nullptr);
        return made;
    }();
    return opened;
}

// Separate from the screen's turn, so both sides alternate their queries in the same order however
// their calls are interleaved.
int boundTurn = 0;

void bound() {
    BareIndex& index = bareIndex();
    // The inner double quotes make the word an FTS5 string. The tokenizer does not stem, so "burn"
    // and "burns" are different terms with their own matches.
    const char* expression = (boundTurn++ % 2) == 0 ? "\"burn\"" : "\"burns\"";
    sqlite3_reset(index.search);
    // SQLITE_STATIC suffices here because the expression is a string literal, which outlives the
    // statement.
    sqlite3_bind_text(index.search, 1, expression, -1, SQLITE_STATIC);
    std::int64_t rows = 0;
    while (sqlite3_step(index.search) == SQLITE_ROW) rows += sqlite3_column_int64(index.search, 0) > 0;
    benchmark::DoNotOptimize(rows);
}

void BM_GuideKeystroke_AgainstBareFts5Query(benchmark::State& state) {
    // Both indexes are built here, before measuring; otherwise the first measured call of each
    // side would include its setup.
    screen();
    bareIndex();
    bench::runAgainstBound(state, ours, bound);
}
BENCHMARK(BM_GuideKeystroke_AgainstBareFts5Query)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace ulvox::guide_keystroke_bench

int main(int argc, char** argv) { return ulvox::bench::runBenchmarks(argc, argv); }
