/*
 * Runs its checks in a fixed order over one connection and gathers a text for each that fails, so
 * an empty result means that none did.
 */
#include "road_tests/power_loss_history.h"

#include "ulvoxen_app/storage/sql/sql_database.h"

namespace ulvox::test {

std::vector<std::string> historyProblemsAfterPowerCut(SqlDatabase& database) {
    std::vector<std::string> wrong;
    auto integrity = database.prepare("PRAGMA integrity_check");
    if (!integrity.step() || integrity.text(0) != "ok") wrong.push_back("integrity_check failed");
    // The statement has given its row but has not run to its end; the reset ends its read, which
    // would otherwise hinder the checkpoint on this same connection.
    integrity.reset();
    auto checkpoint = database.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!checkpoint.step() || checkpoint.integer(0) != 0) wrong.push_back("the log was not checkpointed");
    checkpoint.reset();
    auto cipherIntegrity = database.prepare("PRAGMA cipher_integrity_check");
    // Each row is a finding, so no row means success; the text of the first one is kept.
    if (cipherIntegrity.step()) wrong.push_back("cipher_integrity_check: " + cipherIntegrity.text(0));
    return wrong;
}

}  // namespace ulvox::test
