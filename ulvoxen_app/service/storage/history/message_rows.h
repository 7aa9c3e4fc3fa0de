// MessageRows: the message table of the history database. Turns rows into
// Messages and back, inserts a message exactly once under its admission
// check, changes its delivery state, and answers what is still to be sent.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/model/message_admission.h"
#include "ulvoxen_app/service/storage/history/database_service.h"

namespace ulvox {

class SqlRow;
class SqlStatement;
class SqlTransaction;

// The admission of a deferred message, completed inside the message's own
// transaction.
struct DeferredApplicationAdmission {
    std::string uniqueId;
    // Whether it admits a file (true) or a text (false).
    bool file = false;
    // Runs inside the message's transaction once the message is admitted.
    std::function<void(SqlTransaction&)> inTransaction;
};

struct MessageInsertOptions {
    // Stored as the row's messageHash.
    std::optional<std::string> messageHash;
    std::optional<DeferredApplicationAdmission> deferred;
};

struct MessageStatusUpdate {
    AdmissionCheck canAdmit;
    // Written for delivered and read; now when not given.
    std::optional<MessageTime> deliveredAt;
    std::optional<MessageTime> readAt;
};

class MessageRows {
public:
    static constexpr std::size_t kMaxIdsPerLookup = 512;
    static constexpr int kPendingFilesLimit = 256;
    static constexpr int kIncomingSosLimit = 128;

    explicit MessageRows(DatabaseService& database) : m_service(database) {}

    // A stored row as a Message; with currentUserId, sent means "written by
    // that device". FormatError when dateTime, deliveredAt or readAt is not an
    // ISO-8601 time; other damaged columns read as absent.
    Message mapToMessage(const SqlRow& row, const std::optional<std::string>& currentUserId = std::nullopt) const;
    // Stores a message once under its unique id and answers its row id (the
    // first row's id on a repeat). MessageAdmissionCancelled on refusal;
    // DatabaseException "Failed to insert message (<type>)" otherwise.
    std::int64_t insertMessage(const Message& message, const AdmissionCheck& canAdmit,
                               const MessageInsertOptions& options = {});
    // DatabaseException "Failed to update message by unique ID: ...".
    void updateMessageByUniqueId(const std::string& uniqueId, MessageStatus status,
                                 const MessageStatusUpdate& update = {});
    void updateRetryCount(const std::string& uniqueId, std::int64_t count);
    // Keeps the unsent outgoing messages of a conversation as history only.
    void retainUnsentContactHistory(const std::string& fromDeviceId, const std::string& toDeviceId,
                                    const AdmissionCheck& canAdmit);
    // DatabaseException "Failed to get message by unique ID: ...".
    std::optional<Message> readMessageByUniqueId(const std::string& uniqueId, bool privateOnly = false);
    // Looks at the first 512 identifiers only.
    std::vector<Message> getPrivateMessagesByIds(std::span<const std::string> uniqueIds);
    std::vector<Message> getPendingMessages(const std::string& fromDeviceId, const std::string& toDeviceId);
    std::vector<Message> pendingPrivateFiles(const std::string& fromDeviceId,
                                             const std::optional<std::string>& toDeviceId);
    std::int64_t queuedMessageCount(const std::string& fromDeviceId, const std::string& toDeviceId);
    std::vector<Message> incomingSos(const std::string& deviceId);

private:
    // The arrival queue: hands an incoming check-in to the registered ingress.
    void queueArrival(SqlTransaction& transaction, const Message& message);
    std::vector<Message> queryMessages(SqlStatement& statement);

    DatabaseService& m_service;
};

}  // namespace ulvox
