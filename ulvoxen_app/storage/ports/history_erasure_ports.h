// The ports through which features above storage take part in erasures of
// message history. Storage owns no feature's tables: a feature that keeps
// state per message implements these, and the erasure runs them inside its
// own transaction on the storage worker, so that state goes exactly when
// the messages go.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ulvox {

class SqlTransaction;

// The records a feature keeps per message, registered on the history
// database (DatabaseService::setMessageRecordEraser). Called on the storage
// worker inside the erasure's transaction: an implementation may use the
// transaction and what it holds, nothing of the event loop, and keeps no
// state of its own, since erasures may run it at the same time.
class MessageRecordEraser {
public:
    virtual ~MessageRecordEraser() = default;
    // The records of that message, or else of the private messages either
    // peer wrote, or else every record.
    virtual void removeForHistory(SqlTransaction& transaction, const std::optional<std::string>& messageId,
                                  const std::optional<std::pair<std::string, std::string>>& privatePeers) const = 0;
    // The records of exactly these messages, whoever wrote them.
    virtual void removeForMessages(SqlTransaction& transaction, const std::vector<std::string>& messageIds) const = 0;
};

// One feature's side of one erasure, carried by the erasure that runs it
// (HistoryErasureContext): applied inside the erasure's transaction on the
// storage worker, then told on the event loop once that transaction
// committed. An erasure that failed never tells it.
class HistoryErasureParticipant {
public:
    virtual ~HistoryErasureParticipant() = default;
    virtual void apply(SqlTransaction& transaction) const = 0;
    virtual void didCommit() = 0;
};

}  // namespace ulvox
