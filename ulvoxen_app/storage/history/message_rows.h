// MessageRows: the message table of the history database. Turns rows into
// Messages and back, inserts a message exactly once under its admission
// check, changes its delivery state, and answers what is still to be sent.
//
// Every operation is a job of the history connection (DatabaseService::run):
// writes and lists run on the storage worker, a read by unique id at once
// when the connection is idle. Inserts and status changes that come while
// the worker is busy commit together (DatabaseService::runTogether). Admission checks are asked on the loop thread
// while the job waits, before and after the writes inside the transaction.
// A MessageRows is a view on the service: an operation started through a
// temporary one may run on after it is gone.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/model/message_admission.h"
#include "ulvoxen_app/storage/history/database_service.h"

namespace ulvox {

class SqlDatabase;
class SqlRow;
class SqlStatement;
class SqlTransaction;

struct MessageInsertOptions {
    // Stored as the row's messageHash.
    std::optional<std::string> messageHash;
    std::optional<DeferredApplicationAdmission> deferred;
    // Runs on the storage worker inside the row's transaction, after the row
    // is written or found already stored: what must be durable together
    // with the row (an outgoing message's outbox record) costs no commit of
    // its own. A throw undoes the row as well.
    std::function<void(SqlDatabase& database)> alongside;
    // The status the row is to hold, decided on the storage worker in the
    // row's own transaction, before alongside: asked just before a new row
    // is written (`newRow` true), which is then written with the answer in
    // place of the message's own status, and for a repeat answered by the
    // stored row (`newRow` false, also after a new row's asking when its
    // unique id turns out taken), which then takes the answer as its status
    // (updateStatusInJob). None leaves the status as it is. What the row's
    // own state decides (a text refused at its contact's cap) is so written
    // once, not written and then changed.
    std::function<std::optional<MessageStatus>(SqlDatabase& database, bool newRow)> statusInJob;
};

struct MessageStatusUpdate {
    AdmissionCheck canAdmit;
    // Written for delivered and read; now when not given.
    std::optional<MessageTime> deliveredAt;
    std::optional<MessageTime> readAt;
    // Also written, in the same transaction as the status.
    std::optional<std::int64_t> retryCount;
    // The commit leaves its sync to the history's next synced commit
    // (DatabaseService::runTogether): for a status whose loss in a power cut
    // only has work done again.
    bool leaveSyncToNextCommit = false;
};

// What an insert reads of the event loop's state, taken before its job runs.
struct MessageInsertContext {
    // The row's createdAt and updatedAt (the message time format).
    std::string createdAt;
    // The time of the arrival queue's record.
    std::int64_t nowMilliseconds = 0;
    // Called on the storage worker inside the message's transaction.
    DatabaseService::ArrivalRecorder arrivalRecorder;
    // Asked from the storage worker (DatabaseService::checkOnLoop).
    AdmissionCheck canAdmit;
    MessageInsertOptions options;
};

struct MessageInsertOutcome {
    std::int64_t rowId = 0;
    // False for a repeat answered by the stored row.
    bool inserted = false;
    // The arrival queue recorded the message's check-in.
    bool queuedArrival = false;
};

class MessageRows {
public:
    static constexpr std::size_t kMaxIdsPerLookup = 512;
    // At most this many ids are looked up at once on the loop thread when
    // the history is idle (getPrivateMessagesByIds).
    static constexpr std::size_t kQuickIdsPerLookup = 4;
    static constexpr int kPendingFilesLimit = 256;
    static constexpr int kIncomingSosLimit = 128;

    explicit MessageRows(DatabaseService& database) : m_service(database) {}

    // A stored row as a Message; with currentUserId, sent means "written by
    // that device". FormatError when dateTime, deliveredAt or readAt is not an
    // ISO-8601 time; other damaged columns read as absent. Safe on any
    // thread: it reads only the row.
    static Message mapRow(const SqlRow& row, const std::optional<std::string>& currentUserId = std::nullopt);
    Message mapToMessage(const SqlRow& row, const std::optional<std::string>& currentUserId = std::nullopt) const;

    // Stores a message once under its unique id and answers its row id (the
    // first row's id on a repeat). MessageAdmissionCancelled on refusal;
    // DatabaseException "Failed to insert message (<type>)" otherwise.
    QCoro::Task<std::int64_t> insertMessage(Message message, AdmissionCheck canAdmit,
                                            MessageInsertOptions options = {});
    // The insert inside a job of the history connection: what insertMessage
    // runs, and what a job storing many messages in one transaction calls for
    // each (a message whose one write is its row then takes no savepoint of
    // its own). Errors as insertMessage, unwrapped (a
    // MessageAdmissionCancelled or the failure itself).
    static MessageInsertOutcome insertInJob(SqlDatabase& database, const Message& message,
                                            const MessageInsertContext& context);

    // DatabaseException "Failed to update message by unique ID: ...". A
    // delivered or read status given without its time leaves a row that
    // holds it already as it is, with the time stored before.
    QCoro::Task<void> updateMessageByUniqueId(std::string uniqueId, MessageStatus status,
                                              MessageStatusUpdate update = {});
    QCoro::Task<void> updateRetryCount(std::string uniqueId, std::int64_t count);
    // A status other than delivered and read set inside a job of the history
    // connection, with the row's updatedAt from statusTimeNow() (taken on
    // the loop thread): the status lands in the caller's transaction.
    static void updateStatusInJob(SqlDatabase& database, const std::string& uniqueId, MessageStatus status,
                                  const std::string& updatedAt);
    std::string statusTimeNow() const;
    // Keeps the unsent outgoing messages of a conversation as history only.
    QCoro::Task<void> retainUnsentContactHistory(std::string fromDeviceId, std::string toDeviceId,
                                                 AdmissionCheck canAdmit);
    // DatabaseException "Failed to get message by unique ID: ...".
    QCoro::Task<std::optional<Message>> readMessageByUniqueId(std::string uniqueId, bool privateOnly = false);
    // Looks at the first 512 identifiers only.
    QCoro::Task<std::vector<Message>> getPrivateMessagesByIds(std::vector<std::string> uniqueIds);
    QCoro::Task<std::vector<Message>> getPendingMessages(std::string fromDeviceId, std::string toDeviceId);
    QCoro::Task<std::vector<Message>> pendingPrivateFiles(std::string fromDeviceId,
                                                          std::optional<std::string> toDeviceId);
    QCoro::Task<std::int64_t> queuedMessageCount(std::string fromDeviceId, std::string toDeviceId);
    // The same count inside a job of the history connection.
    static std::int64_t queuedMessageCountInJob(SqlDatabase& database, const std::string& fromDeviceId,
                                                const std::string& toDeviceId);
    QCoro::Task<std::vector<Message>> incomingSos(std::string deviceId);

private:
    DatabaseService& m_service;
};

}  // namespace ulvox
