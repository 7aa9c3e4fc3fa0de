// ArrivalIngress: the durable queue of received arrival check-ins, kept as
// feature records of the namespace "arrival_ingress". A message carrying a
// check-in records it inside the message's own transaction, so the message
// and its queue entry land together or not at all: attach() registers the
// ingress with the history database, whose message rows call it inside the
// insert's job on the storage worker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ulvox {

class DatabaseService;
class SqlTransaction;
struct ArrivalCheckIn;

class ArrivalIngress {
public:
    static constexpr std::string_view kNamespace = "arrival_ingress";
    static constexpr std::int64_t kMaxRecords = 1000;
    static constexpr std::int64_t kMaxRecordsPerAuthor = 100;

    // Records the check-in of every incoming private message the database
    // stores from now on.
    static void attach(DatabaseService& database);

    // Adds the record [group or null, author, message id] unless it exists.
    // StateError "Arrival admission queue full" when 1000 records are queued,
    // or 100 of the author's.
    static void record(SqlTransaction& transaction, std::string_view author, std::string_view authorName,
                       std::string_view messageId, const ArrivalCheckIn& update, std::int64_t nowMilliseconds,
                       const std::optional<std::string>& groupId = std::nullopt,
                       const std::optional<std::string>& groupName = std::nullopt);
};

}  // namespace ulvox
