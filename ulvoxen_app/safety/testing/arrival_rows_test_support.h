// The arrival ingress records that history erasures must keep consistent,
// written and read straight in the feature table, for the tests of the
// erasures beside the rows of storage/testing/history_rows_test_support.h.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ulvoxen_app/storage/sql/sql_database.h"

namespace ulvox::test {

// A queued arrival check-in of a message, private or of a group.
void storeArrivalRecord(SqlDatabase& database, const std::string& author, const std::string& messageId,
                        const std::optional<std::string>& groupId = std::nullopt);

// The message ids of the queued arrival records, in id order.
std::vector<std::string> arrivalRecordMessages(SqlDatabase& database);

}  // namespace ulvox::test
