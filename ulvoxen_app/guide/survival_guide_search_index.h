// SurvivalGuideSearchIndex: the guide's offline full-text search. Every
// passage of every article goes into a contentless FTS5 table of a private
// in-memory SQLite database, created when the guide screen opens and dropped
// when it closes; nothing reaches storage. Searches run one after the other
// in the order asked, a failed one never blocks the next, and the close runs
// after every search asked before it.
#pragma once

#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/guide/survival_guide_catalogue.h"

namespace ulvox {

class SqlDatabase;

// A new private SQLite database in memory (":memory:").
std::unique_ptr<SqlDatabase> openGuideSearchDatabase();
using GuideSearchDatabaseOpener = std::function<std::unique_ptr<SqlDatabase>()>;

class SurvivalGuideSearchIndex {
public:
    using Results = std::vector<SurvivalGuideArticlePtr>;

    // Builds the index in one batch of inserts. A failure (a passage that
    // cannot be split, a database error) closes the database and passes on.
    // The database comes from `opener`, or from openGuideSearchDatabase.
    static std::unique_ptr<SurvivalGuideSearchIndex> open(const SurvivalGuideCatalogue& catalogue);
    static std::unique_ptr<SurvivalGuideSearchIndex> open(const SurvivalGuideCatalogue& catalogue,
                                                          const GuideSearchDatabaseOpener& opener);

    SurvivalGuideSearchIndex(const SurvivalGuideSearchIndex&) = delete;
    SurvivalGuideSearchIndex& operator=(const SurvivalGuideSearchIndex&) = delete;
    ~SurvivalGuideSearchIndex();

    // The articles of that language whose passages hold every word of the
    // query, best match first (a title match weighs four times a body
    // match), each once. Empty, without touching the database, for a query
    // without words or once closing was asked for; a database error reaches
    // this caller only.
    SharedResult<Results> search(const QString& query, const QString& language);

    // Closes the database after the searches already asked for; every call
    // returns the same operation.
    SharedResult<void> close();

    // Passages indexed (rows of the table).
    std::size_t passageCount() const;

    struct State;

private:
    explicit SurvivalGuideSearchIndex(std::shared_ptr<State> state);

    std::shared_ptr<State> m_state;
    OperationChain m_chain;
    std::optional<SharedResult<void>> m_closing;
};

}  // namespace ulvox
