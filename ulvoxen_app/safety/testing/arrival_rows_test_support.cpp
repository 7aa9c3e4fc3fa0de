/*
 * Writes one arrival ingress record in a transaction of its own, committed before it returns, and
 * reads back the message ids of the stored ones, so a test can compare what an erasure left as a
 * plain list.
 */
#include "ulvoxen_app/safety/testing/arrival_rows_test_support.h"

#include "ulvox_protocol/groups/arrival_check_in.h"
#include "ulvoxen_app/safety/arrival_ingress.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox::test {

void storeArrivalRecord(SqlDatabase& database, const std::string& author, const std::string& messageId,
                        const std::optional<std::string>& groupId) {
    SqlTransaction transaction(database);
    ArrivalIngress::record(transaction, author, "Author", messageId,
                           ArrivalCheckIn{"AAAAAAAAAAAAAAAAAAAAAAAA", 1, ArrivalState::active, 600, {}}, 1000,
                           groupId, groupId ? std::optional<std::string>("Group") : std::nullopt);
    transaction.commit();
}

std::vector<std::string> arrivalRecordMessages(SqlDatabase& database) {
    // A record's id is a JSON array whose third element is the message id; ORDER BY 1 sorts by
    // that element.
    auto statement = database.prepare(
        "SELECT json_extract(id, '$[2]') FROM feature_records WHERE namespace = 'arrival_ingress' ORDER BY 1");
    std::vector<std::string> ids;
    while (statement.step()) ids.push_back(statement.text(0));
    return ids;
}

}  // namespace ulvox::test
