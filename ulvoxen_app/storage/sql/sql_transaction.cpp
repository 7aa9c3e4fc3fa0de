#include "ulvoxen_app/storage/sql/sql_transaction.h"

#include <exception>
#include <string>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/storage/sql/sql_database.h"

namespace ulvox {

namespace {

// Savepoints nest by name, so one fixed name serves every depth.
constexpr const char* kSavepoint = "SAVEPOINT ulvox_nested";
constexpr const char* kReleaseSavepoint = "RELEASE ulvox_nested";
constexpr const char* kRollbackSavepoint = "ROLLBACK TO ulvox_nested";

std::string detailOf(const std::exception& error) {
    if (const auto* database = dynamic_cast<const DatabaseException*>(&error)) return database->detail();
    return error.what();
}

}  // namespace

SqlTransaction::SqlTransaction(SqlDatabase& database) : m_database(database), m_nested(database.inTransaction()) {
    try {
        // IMMEDIATE takes the write lock now, so a commit never fails for a
        // lock that a reader of another process took in the meantime.
        m_database.execute(m_nested ? kSavepoint : "BEGIN IMMEDIATE");
    } catch (const std::exception& error) {
        throw DatabaseException("Failed to begin transaction: " + detailOf(error));
    }
}

SqlTransaction::~SqlTransaction() {
    if (!m_finished) rollback();
}

void SqlTransaction::commit() {
    try {
        m_database.execute(m_nested ? kReleaseSavepoint : "COMMIT");
    } catch (const std::exception& error) {
        throw DatabaseException("Failed to commit transaction: " + detailOf(error));
    }
    m_finished = true;
}

void SqlTransaction::rollback() noexcept {
    m_finished = true;
    // SQLite may have rolled back on its own (I/O error, full disk): then
    // there is nothing left to undo at the outer level.
    if (!m_database.isOpen() || (!m_nested && !m_database.inTransaction())) return;
    try {
        if (m_nested) {
            m_database.execute(kRollbackSavepoint);
            m_database.execute(kReleaseSavepoint);
        } else {
            m_database.execute("ROLLBACK");
        }
    } catch (const std::exception& error) {
        qCWarning(lcSqlTransaction) << "rollback failed:" << error.what();
    }
}

}  // namespace ulvox
