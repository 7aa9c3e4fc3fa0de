// ArrivalIngress: the durable queue of received arrival check-ins, kept as
// feature records of the namespace "arrival_ingress". A message carrying a
// check-in records it inside the message's own transaction, so the message
// and its queue entry land together or not at all: attach() registers the
// ingress with the history database, whose message rows call it inside the
// insert's job on the storage worker. Erasing messages removes their records
// inside the erasure's transaction the same way, so no record outlives its
// message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ulvox {

class DatabaseService;
class SqlTransaction;
class ArrivalCheckIn;

class ArrivalIngress {
public:
    static constexpr std::string_view kNamespace = "arrival_ingress";
    static constexpr std::int64_t kMaxRecords = 1000;
    static constexpr std::int64_t kMaxRecordsPerAuthor = 100;

    // Records the check-in of every incoming private message the database
    // stores from now on, and removes the records with their messages
    // (attachErasure).
    static void attach(DatabaseService& database);
    // Removes the records of the messages the database erases from now on,
    // inside each erasure's transaction.
    static void attachErasure(DatabaseService& database);

    // Adds the record [group or null, author, message id] unless it exists.
    // StateError "Arrival admission queue full" when 1000 records are queued,
    // or 100 of the author's.
    static void record(SqlTransaction& transaction, std::string_view author, std::string_view authorName,
                       std::string_view messageId, const ArrivalCheckIn& update, std::int64_t nowMilliseconds,
                       const std::optional<std::string>& groupId = std::nullopt,
                       const std::optional<std::string>& groupName = std::nullopt);

    // Inside the transaction, removes the records of that message, or else
    // those of the private messages either peer wrote, or else every record.
    static void removeForHistory(SqlTransaction& transaction, const std::optional<std::string>& messageId = std::nullopt,
                                 const std::optional<std::pair<std::string, std::string>>& privatePeers = std::nullopt);
    // The records of exactly these messages, whoever wrote them, in one pass.
    static void removeForMessages(SqlTransaction& transaction, const std::vector<std::string>& messageIds);
    // The records of the private messages either peer wrote.
    static void removeForPrivatePeers(SqlTransaction& transaction, std::string_view firstPeer,
                                      std::string_view secondPeer);
    static void removeAll(SqlTransaction& transaction);
};

}  // namespace ulvox
