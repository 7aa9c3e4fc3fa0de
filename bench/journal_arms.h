// The history's journal as an arm of a benchmark, so that one run measures
// the application's write-ahead log (arm 1, as the history's configure step
// sets it: every commit syncs the log) beside the rollback journal it wrote
// through before (arm 0: synchronous = EXTRA, the journal twice, the file
// and the folder twice per commit), on the same machine at the same moment.
// The arm is applied to a keyed history connection: the service's, as a job
// of its worker, or a raw bound's.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/sql/sql_database.h"

namespace ulvox::bench {

inline const char* journalArmName(std::int64_t arm) { return arm == 0 ? "rollback journal" : "write-ahead log"; }

inline void useJournal(SqlDatabase& database, std::int64_t arm) {
    if (arm != 0) {
        applyHistoryJournal(database);
        if (historyJournalMode(database) != "wal") std::abort();
        return;
    }
    database.execute("PRAGMA journal_mode = DELETE");
    if (historyJournalMode(database) != "delete") std::abort();
    database.execute("PRAGMA synchronous = EXTRA");
}

// The arm as a job of a history connection (a named type: coroutine frames
// defined in headers hold it).
struct JournalJob {
    std::int64_t arm = 1;
    void operator()(SqlDatabase& database) const { useJournal(database, arm); }
};

}  // namespace ulvox::bench
