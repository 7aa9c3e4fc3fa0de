// MessageErasure: the deleting side of message history. Deletes one
// message, one private conversation or the whole history, and keeps only
// the newest messages of a conversation. Each deletion is one transaction
// on the storage worker that also removes what belongs to the deleted
// messages: the records a feature keeps per message (the arrival ingress
// queue, through the MessageRecordEraser registered on the database), and
// the state of the erasure's own participant when one comes with it. The
// deletions are message mutations; erasing the whole history is also an
// erasure of the Bitchat history and retires the public history.
//
// The arrival erasure travels as an explicit HistoryErasureContext, handed
// by withArrivalErasure() to the body it runs: two erasures that run at the
// same time each carry only their own, and work started elsewhere carries
// none.
//
// The message repository calls these under the history guards, after the
// features holding history state have held their work back.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <utility>

#include <QCoroTask>

namespace ulvox {

class DatabaseService;
class HistoryErasureParticipant;

struct HistoryErasureContext {
    // The arrival erasure of this erasure, or none.
    std::shared_ptr<HistoryErasureParticipant> arrival;

    const std::shared_ptr<HistoryErasureParticipant>& currentArrivalErasure() const { return arrival; }
};

// Runs `body` (HistoryErasureContext) -> QCoro::Task<R> with `transaction`
// as its arrival erasure and answers its result. The body takes the context
// by value and hands it to the deletions it runs.
template <typename Body>
auto withArrivalErasure(std::shared_ptr<HistoryErasureParticipant> transaction, Body body)
    -> std::invoke_result_t<Body&, HistoryErasureContext> {
    using Task = std::invoke_result_t<Body&, HistoryErasureContext>;
    auto running = body(HistoryErasureContext{std::move(transaction)});
    if constexpr (std::is_same_v<Task, QCoro::Task<void>>) {
        co_await running;
    } else {
        auto value = co_await running;
        co_return value;
    }
}

class MessageErasure {
public:
    explicit MessageErasure(DatabaseService& service) : m_service(service) {}

    // Deletes the row of that unique id (private or not). DatabaseException
    // "Failed to delete message: ...".
    QCoro::Task<void> deleteMessage(std::string uniqueId, HistoryErasureContext context = {});
    // Deletes every private row between the two devices, in either
    // direction, and answers the distinct non-empty file paths of the rows
    // it deleted, read in the same transaction: a file message stored at the
    // same time is either deleted with its path or kept with its file.
    // DatabaseException "Failed to delete conversation: ...".
    QCoro::Task<std::set<std::string>> deleteConversation(std::string deviceId1, std::string deviceId2,
                                                          HistoryErasureContext context = {});
    // Deletes every message and what hangs on messages (incoming files and
    // chunks, cached public voice, the private outbox, the Bitchat history
    // and the private rooms' texts through their erasure steps) and answers
    // the number of message rows deleted. With `filePaths`, the distinct
    // non-empty file paths of the rows deleted go into it, read in the same
    // transaction. StateError "Database is closed" once closed;
    // DatabaseException "Failed to delete all messages: ...".
    QCoro::Task<std::int64_t> deleteAllMessages(HistoryErasureContext context = {},
                                                std::shared_ptr<std::set<std::string>> filePaths = nullptr);
    // Keeps the `keep` newest rows (by dateTime, then id) between the two
    // devices and deletes the rest with their arrival ingress records, in
    // one transaction, as a message mutation; answers the number deleted.
    // DatabaseException "Failed to enforce message retention policy: ..."
    // (a negative keep too).
    QCoro::Task<std::int64_t> enforceMessageRetentionPolicy(std::string deviceId1, std::string deviceId2,
                                                            std::int64_t keep);
    // How many rows between the two devices enforceMessageRetentionPolicy
    // would delete now: a read, so that a conversation within its limit
    // costs no erasure. Fails as enforceMessageRetentionPolicy.
    QCoro::Task<std::int64_t> retentionExcess(std::string deviceId1, std::string deviceId2, std::int64_t keep);

private:
    DatabaseService& m_service;
};

}  // namespace ulvox
