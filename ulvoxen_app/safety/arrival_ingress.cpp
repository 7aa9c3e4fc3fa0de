/*
 * Queues arrival check-ins as rows of feature_records and deletes them again, running each
 * statement on the caller's transaction so that it shares the fate of the caller's work. attach()
 * hands the database a recorder, which leads to record(), and an eraser, which leads to the
 * removal methods. The two sides meet in the row id: record() writes it as a JSON array and the
 * deletions pick it apart by position, so its order must change in both places or not at all.
 */
#include "ulvoxen_app/safety/arrival_ingress.h"

#include <memory>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/groups/arrival_check_in.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/ports/history_erasure_ports.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox {

namespace {

// Holds no state; it only lets the database reach the static removal methods through an interface.
class ArrivalRecordEraser final : public MessageRecordEraser {
public:
    void removeForHistory(SqlTransaction& transaction, const std::optional<std::string>& messageId,
                          const std::optional<std::pair<std::string, std::string>>& privatePeers) const override {
        ArrivalIngress::removeForHistory(transaction, messageId, privatePeers);
    }
    void removeForMessages(SqlTransaction& transaction, const std::vector<std::string>& messageIds) const override {
        ArrivalIngress::removeForMessages(transaction, messageIds);
    }
};

}  // namespace

void ArrivalIngress::attach(DatabaseService& database) {
    database.setArrivalRecorder([](SqlTransaction& transaction, const Message& message, std::int64_t now) {
        // A message without a check-in adds no row. The group arguments keep their defaults here,
        // so the id begins with null, which is what removeForPrivatePeers() looks for.
        if (!message.arrival) return;
        record(transaction, message.fromDeviceId, message.fromDisplayName, message.uniqueId, *message.arrival, now);
    });
    attachErasure(database);
}

void ArrivalIngress::attachErasure(DatabaseService& database) {
    database.setMessageRecordEraser(std::make_shared<const ArrivalRecordEraser>());
}

void ArrivalIngress::record(SqlTransaction& transaction, std::string_view author, std::string_view authorName,
                            std::string_view messageId, const ArrivalCheckIn& update, std::int64_t nowMilliseconds,
                            const std::optional<std::string>& groupId, const std::optional<std::string>& groupName) {
    auto& database = transaction.database();
    // With no group, author ann and message m1 the id is [null,"ann","m1"]. JSON quoting keeps the
    // parts apart whatever characters they hold.
    const std::string id =
        toJsonText(Value(ValueList{groupId ? Value(*groupId) : Value(), Value(author), Value(messageId)}));

    auto existing = database.prepare("SELECT 1 FROM feature_records WHERE namespace = ?1 AND id = ?2");
    existing.bindAll(kNamespace, id);
    // Comes before the limits, so a repeated message returns quietly even when the queue is full,
    // and the first row's data and time stay as they were.
    if (existing.step()) return;

    auto total = database.prepare("SELECT count(*) FROM feature_records WHERE namespace = ?1");
    total.bindAll(kNamespace);
    // A damaged record counts towards the total but towards no author.
    auto fromAuthor = database.prepare(
        "SELECT count(*) FROM feature_records WHERE namespace = ?1 AND "
        "CASE WHEN json_valid(data) THEN json_extract(data, '$.origin.author') END = ?2");
    fromAuthor.bindAll(kNamespace, author);
    // Both counts are taken before the insert: at 999 rows the 1000th still goes in, at 1000 the
    // next one throws. An author's group and private records share the limit of 100.
    if ((total.step() && total.integer(0) >= kMaxRecords) ||
        (fromAuthor.step() && fromAuthor.integer(0) >= kMaxRecordsPerAuthor)) {
        throw StateError("Arrival admission queue full");
    }

    // The per-author count above reads $.origin.author from this JSON, so renaming the key would
    // leave that limit without effect. Group keys are left out, not written as null, when there is
    // no group.
    ValueMap origin{{Value("author"), Value(author)}, {Value("authorName"), Value(authorName)}};
    if (groupId) origin.append(Value("groupId"), Value(*groupId));
    if (groupName) origin.append(Value("groupName"), Value(*groupName));
    const std::string data = toJsonText(Value(ValueMap{{Value("messageId"), Value(messageId)},
                                                       {Value("origin"), Value(std::move(origin))},
                                                       {Value("update"), update.toJson()}}));
    auto insert =
        database.prepare("INSERT INTO feature_records (namespace, id, data, updated) VALUES (?1, ?2, ?3, ?4)");
    insert.bindAll(kNamespace, id, data, nowMilliseconds).run();
}

// A record's id is the JSON array [group or null, author, message id]. A
// damaged id belongs to no message and no peer; only removeAll() takes it.
void ArrivalIngress::removeForMessages(SqlTransaction& transaction, const std::vector<std::string>& messageIds) {
    if (messageIds.empty()) return;
    ValueList ids;
    ids.reserve(messageIds.size());
    for (const auto& id : messageIds) ids.emplace_back(id);
    // CASE keeps json_extract() away from an id that is not JSON, which would fail the whole
    // statement; it yields NULL instead, which selects no row. The ids are bound as one JSON
    // array, so one statement serves a list of any length.
    auto remove = transaction.database().prepare(
        "DELETE FROM feature_records WHERE namespace = ?1 AND "
        "CASE WHEN json_valid(id) THEN json_extract(id, '$[2]') END IN (SELECT value FROM json_each(?2))");
    remove.bindAll(kNamespace, toJsonText(Value(std::move(ids)))).run();
}

void ArrivalIngress::removeForPrivatePeers(SqlTransaction& transaction, std::string_view firstPeer,
                                           std::string_view secondPeer) {
    // The inner CASE gives NULL for a record with a group, so a peer's group check-ins stay. For
    // peers ann and bob, [null,"ann","m1"] goes and ["g1","ann","m2"] stays.
    auto remove = transaction.database().prepare(
        "DELETE FROM feature_records WHERE namespace = ?1 AND "
        "CASE WHEN json_valid(id) THEN CASE WHEN json_type(id, '$[0]') = 'null' THEN json_extract(id, '$[1]') END "
        "END IN (?2, ?3)");
    remove.bindAll(kNamespace, firstPeer, secondPeer).run();
}

void ArrivalIngress::removeAll(SqlTransaction& transaction) {
    auto remove = transaction.database().prepare("DELETE FROM feature_records WHERE namespace = ?1");
    remove.bindAll(kNamespace).run();
}

void ArrivalIngress::removeForHistory(SqlTransaction& transaction, const std::optional<std::string>& messageId,
                                      const std::optional<std::pair<std::string, std::string>>& privatePeers) {
    // A given message id wins and the peers are then ignored. Leaving both out empties the queue,
    // so a caller must not arrive here with an id it failed to find.
    if (messageId) {
        removeForMessages(transaction, {*messageId});
    } else if (privatePeers) {
        removeForPrivatePeers(transaction, privatePeers->first, privatePeers->second);
    } else {
        removeAll(transaction);
    }
}

}  // namespace ulvox
