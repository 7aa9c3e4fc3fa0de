// What a restart after a power cut checks of the encrypted history itself,
// beside what each test checks of its own rows.
#pragma once

#include <string>
#include <vector>

namespace ulvox {
class SqlDatabase;
}  // namespace ulvox

namespace ulvox::test {

// The database's integrity check, a checkpoint of its log and the cipher's
// check of every page; answers each that failed. cipher_integrity_check
// reads the file alone, so the log's pages go into it first: a page a cut
// tore in the middle of a checkpoint is rewritten there from the log's
// copy, as the application's next checkpoint would; one the log cannot
// mend stays torn and is reported.
std::vector<std::string> historyProblemsAfterPowerCut(SqlDatabase& database);

}  // namespace ulvox::test
