// UnsyncedCommitScope: the commits made while it lives leave their sync to
// the next synced commit of the connection.
//
// In the write-ahead log a commit appends its pages to the log; with
// synchronous = FULL the log is synced before the commit returns. With
// synchronous = NORMAL the pages are written all the same (a killed process
// loses nothing: they are in the system's cache) and reach the disk with
// the next commit at FULL, or the next checkpoint, which sync the log up to
// their own end. The log keeps its order and its checksums: a power cut
// loses such a commit only together with every later one not synced yet,
// and never leaves the database inconsistent. For writes whose loss in a
// power cut only has work done again, never a loss nor a change the user
// sees. Outside the log (a rollback journal, a database in memory), and
// inside a caller's transaction, it changes nothing.
#pragma once

#include <cstdint>

namespace ulvox {

class SqlDatabase;

class UnsyncedCommitScope {
public:
    // DatabaseException when the journal or sync level cannot be read or set.
    explicit UnsyncedCommitScope(SqlDatabase& database);
    UnsyncedCommitScope(const UnsyncedCommitScope&) = delete;
    UnsyncedCommitScope& operator=(const UnsyncedCommitScope&) = delete;
    // Puts the sync level back; a connection where that fails is closed, so
    // that no later commit goes unsynced unasked.
    ~UnsyncedCommitScope();

    // Whether the commits in scope skip their sync.
    bool active() const { return m_previous > 0; }

private:
    SqlDatabase& m_database;
    std::int64_t m_previous = 0;
};

}  // namespace ulvox
