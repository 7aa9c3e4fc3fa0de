// History files as older builds wrote them: for each era of the schema
// before version 34, the tables of that era (as the upgrade reads them:
// the legacy message table before 14, the 24-column table of 14, the columns
// and tables each later version added) with a few rows in every table, and
// the readers that tell whether an upgrade kept those rows. The storage
// tests open them through the history's own open path, and the history
// database's fuzz target starts from them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ulvox {
class SqlDatabase;
}

namespace ulvox::test {

struct OlderHistory {
    std::int64_t version;
    // What the era's schema lacks or holds that later ones do not.
    std::string description;
    // Its tables and rows, in order.
    std::vector<std::string> statements;
};

// One history per era, oldest first.
const std::vector<OlderHistory>& olderHistories();

// Writes the history into an empty, keyed database and records its version.
void writeOlderHistory(SqlDatabase& database, const OlderHistory& history);

// Every row of every table (sqlite's own excepted), per table, as texts of
// the named columns' values in row order; a column the table lacks reads
// as missing. Columns that an upgrade rewrites by design (message times,
// legacy identifiers, stored connection keys) are left out by the caller.
using TableRows = std::map<std::string, std::vector<std::string>>;
TableRows tableRows(SqlDatabase& database, const std::map<std::string, std::vector<std::string>>& columns);
// The tables of the database and their column names.
std::map<std::string, std::vector<std::string>> tableColumns(SqlDatabase& database);
// The number of rows in each table.
std::map<std::string, std::int64_t> rowCounts(SqlDatabase& database);

}  // namespace ulvox::test
