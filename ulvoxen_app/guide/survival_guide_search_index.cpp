/*
 * Building the index splits each article into passages, numbers them from 1 across the catalogue,
 * and stores each number both as a table rowid and as a key leading back to its article. A search
 * turns the query into a match expression, reads the ranked rowids and maps them to articles.
 * Searches and the close go through one operation chain, so they never use the database at the
 * same time.
 */
#include "ulvoxen_app/guide/survival_guide_search_index.h"

#include <set>
#include <utility>

#include "ulvoxen_app/guide/survival_guide_passages.h"
#include "ulvoxen_app/guide/survival_guide_query.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox {

// Queued operations capture their own shared pointer to this state, apart from the one the index
// holds.
struct SurvivalGuideSearchIndex::State {
    std::unique_ptr<SqlDatabase> database;
    std::map<std::int64_t, SurvivalGuideArticlePtr> rowArticles;
};

namespace {

// With content='' the table keeps only the index and not the text, so a match can give back no
// more than its rowid; `rowArticles` supplies the rest. Removing diacritics lets "evacuer" find
// "évacuer".
constexpr std::string_view kCreateTable =
    "CREATE VIRTUAL TABLE guide_passages USING fts5(title, body, content='', contentless_delete=1, "
    "tokenize='unicode61 remove_diacritics 2')";
constexpr std::string_view kInsert = "INSERT INTO guide_passages(rowid,title,body) VALUES (?,?,?)";
// The match expression is bound: only the quoted words reach FTS5's parser.
constexpr std::string_view kSearch =
    "SELECT rowid, bm25(guide_passages, 4.0, 1.0) AS score FROM guide_passages "
    "WHERE guide_passages MATCH ? ORDER BY score, rowid";

}  // namespace

std::unique_ptr<SqlDatabase> openGuideSearchDatabase() {
    return SqlDatabase::openExisting(":memory:", SqlDatabase::ExistingMode::readWrite);
}

SurvivalGuideSearchIndex::SurvivalGuideSearchIndex(std::shared_ptr<State> state) : m_state(std::move(state)) {}

SurvivalGuideSearchIndex::~SurvivalGuideSearchIndex() = default;

std::unique_ptr<SurvivalGuideSearchIndex> SurvivalGuideSearchIndex::open(const SurvivalGuideCatalogue& catalogue) {
    return open(catalogue, openGuideSearchDatabase);
}

std::unique_ptr<SurvivalGuideSearchIndex> SurvivalGuideSearchIndex::open(const SurvivalGuideCatalogue& catalogue,
                                                                         const GuideSearchDatabaseOpener& opener) {
    auto state = std::make_shared<State>();
    state->database = opener();
    try {
        state->database->execute(kCreateTable);
        std::map<std::int64_t, SurvivalGuideArticlePtr> rows;
        SqlTransaction batch(*state->database);
        auto insert = state->database->prepare(kInsert);
        std::int64_t row = 0;
        for (const auto& article : catalogue.articles()) {
            // The title is repeated in each passage's row, so one word from the title and one from
            // the body can match together in a single row.
            const std::string title = article->title.toStdString();
            for (const auto& passage : SurvivalGuidePassages::split(article->text)) {
                rows.emplace(++row, article);
                insert.bindAll(row, title, passage.text.toStdString());
                insert.run();
                insert.reset();
            }
        }
        batch.commit();
        state->rowArticles = std::move(rows);
    } catch (...) {
        // Unwinding has already destroyed the insert statement and then the transaction, so
        // neither is still in use when the database closes.
        state->database->close();
        throw;
    }
    return std::unique_ptr<SurvivalGuideSearchIndex>(new SurvivalGuideSearchIndex(std::move(state)));
}

SharedResult<SurvivalGuideSearchIndex::Results> SurvivalGuideSearchIndex::search(const QString& query,
                                                                                 const QString& language) {
    if (m_closing) return SharedResult<Results>::completed(Results{});
    const QStringList words = SurvivalGuideQuery::words(query);
    if (words.isEmpty()) return SharedResult<Results>::completed(Results{});
    std::string expression = SurvivalGuideQuery::matchExpression(words).toStdString();
    // The chain runs each search after the previous one ended, and a failure
    // stays with its own caller.
    return m_chain.run([state = m_state, expression = std::move(expression), language]() -> QCoro::Task<Results> {
        auto statement = state->database->prepare(kSearch);
        statement.bind(1, expression);
        Results results;
        std::set<const SurvivalGuideArticle*> taken;
        while (statement.step()) {
            const auto found = state->rowArticles.find(statement.integer(0));
            if (found == state->rowArticles.end()) continue;
            const auto& article = found->second;
            // Rows arrive best first, so an article takes the place of its best passage: rows of
            // A, B, A give A, B.
            if (article->language == language && taken.insert(article.get()).second) results.push_back(article);
        }
        co_return results;
    });
}

SharedResult<void> SurvivalGuideSearchIndex::close() {
    if (!m_closing) {
        // Set as soon as closing is asked for, so later searches return empty even while earlier
        // ones still run.
        m_closing = m_chain.run([state = m_state]() -> QCoro::Task<void> {
            state->database->close();
            co_return;
        });
    }
    return *m_closing;
}

// Closing does not clear the map, so the count stays the same afterwards.
std::size_t SurvivalGuideSearchIndex::passageCount() const { return m_state->rowArticles.size(); }

}  // namespace ulvox
