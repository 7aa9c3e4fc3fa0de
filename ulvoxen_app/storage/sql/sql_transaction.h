// SqlTransaction: a scoped transaction. It begins on construction (BEGIN
// IMMEDIATE, or a savepoint when a transaction is already open) and rolls
// back on destruction unless commit() ran, so an exception anywhere inside
// leaves nothing of the work behind.
#pragma once

namespace ulvox {

class SqlDatabase;

class SqlTransaction {
public:
    // DatabaseException "Failed to begin transaction: ..."
    explicit SqlTransaction(SqlDatabase& database);
    SqlTransaction(const SqlTransaction&) = delete;
    SqlTransaction& operator=(const SqlTransaction&) = delete;
    ~SqlTransaction();

    SqlDatabase& database() const { return m_database; }
    bool nested() const { return m_nested; }

    // DatabaseException "Failed to commit transaction: ..."; the transaction
    // is rolled back by the destructor after a failed commit.
    void commit();

private:
    void rollback() noexcept;

    SqlDatabase& m_database;
    bool m_nested = false;
    bool m_finished = false;
};

}  // namespace ulvox
