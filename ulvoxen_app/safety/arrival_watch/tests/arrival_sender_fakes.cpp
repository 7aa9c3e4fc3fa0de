/*
 * Answers the sender's ports from two in-memory maps, one of queued messages and one of stored
 * records. A control message put in by queueControl can be read back by its id, while group posts,
 * retries and activity notes leave no trace. Records pass through put and commit and come back
 * from list.
 */
#include "ulvoxen_app/safety/arrival_watch/tests/arrival_sender_fakes.h"

#include <QCoroTask>

namespace ulvox::arrival::test {

QCoro::Task<std::string> SenderCarrier::queueControl(Message message, bool) {
    // The id is copied out first because the message is moved away on the next line. A repeated id
    // keeps the message stored first, since emplace does not overwrite.
    const auto id = message.uniqueId;
    messages.emplace(id, std::move(message));
    co_return id;
}

QCoro::Task<std::string> SenderCarrier::postGroup(std::string, std::string, std::int64_t, ArrivalCheckIn,
                                                  std::string arrivalToken) {
    // The id follows from the token alone, so token 7 gives post-7 each time it is posted.
    co_return "post-" + arrivalToken;
}

QCoro::Task<std::optional<Message>> SenderCarrier::readMessage(std::string uniqueId) {
    const auto found = messages.find(uniqueId);
    if (found == messages.end()) co_return std::nullopt;
    // A copy: QCoro's co_return moves out of a non-const lvalue.
    co_return std::optional<Message>(found->second);
}

QCoro::Task<void> SenderCarrier::retryMessage(Message) { co_return; }

QCoro::Task<void> SenderCarrier::retryGroupArrival(std::string, std::string, std::int64_t) { co_return; }

std::optional<std::vector<std::string>> SenderCarrier::groupPostStatuses(const std::string&,
                                                                         const std::string&) const {
    return std::nullopt;
}

QCoro::Task<void> SenderCarrier::recordLocalMessage(std::string, std::optional<ProtocolTime>) { co_return; }

QCoro::Task<std::vector<FeatureRecord>> SenderRecords::list() {
    std::vector<FeatureRecord> listed;
    for (const auto& [id, data] : records) listed.push_back(FeatureRecord{kNameSpace, id, data});
    co_return listed;
}

QCoro::Task<void> SenderRecords::put(std::string id, std::string data) {
    records[std::move(id)] = std::move(data);
    co_return;
}

QCoro::Task<void> SenderRecords::commit(FeatureUpserts upserts, FeatureDeletes deletes) {
    // Deletes go first, so an id named in both lists ends up holding its new data.
    for (const auto& id : deletes) records.erase(id);
    for (auto& [id, data] : upserts) records[id] = data;
    co_return;
}

}  // namespace ulvox::arrival::test
