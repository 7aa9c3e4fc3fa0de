/*
 * Lowers the sync level of a connection to NORMAL for the lifetime of an object, where it stood
 * higher in write-ahead mode. Each early return leaves m_previous at 0, and the destructor then
 * has nothing to undo.
 */
#include "ulvoxen_app/storage/sql/unsynced_commit.h"

#include <exception>
#include <string>

#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/storage/sql/sql_database.h"

namespace ulvox {

namespace {

// SQLite's levels: 0 OFF, 1 NORMAL, 2 FULL, 3 EXTRA.
constexpr std::int64_t kNormal = 1;

}  // namespace

UnsyncedCommitScope::UnsyncedCommitScope(SqlDatabase& database) : m_database(database) {
    // SQLite refuses to change the sync level inside a transaction.
    if (database.inTransaction()) return;
    {
        auto mode = database.prepare("PRAGMA main.journal_mode");
        if (!mode.step() || mode.text(0) != "wal") return;
    }
    std::int64_t level = 0;
    {
        auto reading = database.prepare("PRAGMA main.synchronous");
        if (reading.step()) level = reading.integer(0);
    }
    if (level <= kNormal) return;
    database.execute("PRAGMA main.synchronous = NORMAL");
    // Kept after the change went through: a level of 2 is stored as 2, makes active() true and is
    // written back as "synchronous = 2".
    m_previous = level;
}

UnsyncedCommitScope::~UnsyncedCommitScope() {
    if (!active()) return;
    try {
        m_database.execute("PRAGMA main.synchronous = " + std::to_string(m_previous));
    } catch (const std::exception& error) {
        qCWarning(lcSqlTransaction) << "sync level not restored, closing the connection:" << error.what();
        m_database.close();
    }
}

}  // namespace ulvox
