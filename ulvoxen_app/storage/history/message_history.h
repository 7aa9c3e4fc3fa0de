// MessageHistory: the reads and small updates of message history that the
// message repository, message delivery, notifications, talkie playback and
// profile transfer use: pages of a private conversation (by offset, and by
// a (dateTime, id) cursor that stays exact while messages arrive), what is
// still to be sent, conversation checks and statistics, ended SOS messages,
// stored attachment paths, marking messages read, claiming a talkie clip's
// playback once, and the stream of one device's private messages for a
// profile transfer.
//
// Every operation is a job of the history connection on the storage worker
// (DatabaseService::run), awaited; the updates count as message mutations.
// A MessageHistory is a view on the service: an operation started through a
// temporary one may run on after it is gone.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QCoroFwd>

#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/model/message_admission.h"
#include "ulvoxen_app/model/message_time.h"

namespace ulvox {

class DatabaseService;

// Where a keyset page of a conversation ends: the stored dateTime text and
// the row id of its oldest row. The next page holds the rows strictly older
// than it in (dateTime, id) order.
struct MessagePageCursor {
    std::string dateTime;
    std::int64_t id = 0;

    bool operator==(const MessagePageCursor&) const = default;
};

struct MessagePage {
    std::vector<Message> messages;
    // The cursor of the page's oldest row; none for an empty page.
    std::optional<MessagePageCursor> last;
};

struct MessageStatistics {
    // Every row.
    std::int64_t total = 0;
    // Rows the device wrote.
    std::int64_t sent = 0;
    // Rows addressed to the device.
    std::int64_t received = 0;
    // Rows of any conversation whose status is "failed".
    std::int64_t failed = 0;

    bool operator==(const MessageStatistics&) const = default;
};

// One device's private messages, oldest row id first, for a profile
// transfer. Only rows stored when the export began are exported. Before
// each row it checks that the service is still open and its owner still
// current, and stops with MessageAdmissionCancelled otherwise; the listener
// cancels by no longer asking (or by dropping the export).
class ProfileTransferExport {
public:
    using Owner = std::function<bool()>;
    static constexpr int kPageSize = 100;

    ProfileTransferExport(DatabaseService& service, std::string deviceId, Owner isCurrent);
    ProfileTransferExport(const ProfileTransferExport&) = delete;
    ProfileTransferExport& operator=(const ProfileTransferExport&) = delete;

    // The next row, read with the device as current user; none once the
    // export ended normally. Once it failed, every later call fails alike.
    // The export must outlive the call.
    QCoro::Task<std::optional<Message>> next();

private:
    // MessageAdmissionCancelled unless open and current.
    void check() const;
    QCoro::Task<void> begin();
    QCoro::Task<void> readPage();

    DatabaseService& m_service;
    std::string m_deviceId;
    Owner m_isCurrent;
    bool m_started = false;
    bool m_ended = false;
    std::exception_ptr m_failure;
    std::int64_t m_highest = 0;
    std::int64_t m_cursor = 0;
    std::deque<Message> m_page;
};

class MessageHistory {
public:
    static constexpr int kPendingPrivateLimit = 256;
    static constexpr int kEndedSosLimit = 128;
    // The largest keyset page read on the loop thread when the history is
    // idle (getMessagesBefore): the screen's page of 20 rows reads in about
    // 0.1 ms, one of 100 in 0.3 to 0.7 ms (bench/history_paging_bench.cpp).
    static constexpr std::int64_t kQuickPageLimit = 50;

    explicit MessageHistory(DatabaseService& service) : m_service(service) {}

    // The private rows between the two devices in either direction, newest
    // first ((dateTime, id) descending), at most `limit` after skipping
    // `offset`; read with deviceId1 as current user. DatabaseException
    // "Failed to get messages for chat: ..." (a negative limit or offset
    // too).
    QCoro::Task<std::vector<Message>> getMessagesForChat(std::string deviceId1, std::string deviceId2, std::int64_t limit,
                                                         std::int64_t offset = 0);
    // As getMessagesForChat, but the rows strictly older than `before` (the
    // newest rows without one): a message stored between two page reads
    // neither shifts nor repeats the rows of the next page. A page of at
    // most kQuickPageLimit rows is read at once on the loop thread when no
    // job is pending (DatabaseService::runQuick), else after those jobs.
    QCoro::Task<MessagePage> getMessagesBefore(std::string deviceId1, std::string deviceId2, std::int64_t limit,
                                               std::optional<MessagePageCursor> before = std::nullopt);

    // The createdAt of the newest row received from the device (private or
    // group), newest createdAt then id; none when there is none or it does
    // not parse.
    QCoro::Task<std::optional<MessageTime>> latestReceivedAt(std::string deviceId);
    // The device's undelivered private texts still to be sent, oldest first,
    // at most 256.
    QCoro::Task<std::vector<Message>> pendingPrivateMessages(std::string fromDeviceId);
    // Whether any row (private or not) went between the two devices.
    // DatabaseException "Failed to check for conversation: ...".
    QCoro::Task<bool> hasConversation(std::string deviceA, std::string deviceB);
    // DatabaseException "Failed to get message statistics: ...".
    QCoro::Task<MessageStatistics> getMessageStatistics(std::string deviceId);
    // Received private SOS messages to the device that ended (resolved or a
    // false alarm), newest row first, at most 128.
    QCoro::Task<std::vector<Message>> endedIncomingSos(std::string deviceId);
    // Every distinct non-empty filePath of every row.
    QCoro::Task<std::set<std::string>> attachmentPaths();
    // Every distinct non-empty filePath of the private rows between the two
    // devices, whatever their number: what erasing the conversation deletes.
    QCoro::Task<std::set<std::string>> conversationFilePaths(std::string deviceId1, std::string deviceId2);

    // Marks the unread private rows of these unique ids read (status "read",
    // readAt and updatedAt one local time), in one transaction; with
    // canAdmit, it must admit before and after the updates, else
    // MessageAdmissionCancelled and nothing changed. Answers the
    // conversations of the rows it marked, each once as (sender, addressee),
    // so a watcher reads those again and no other.
    QCoro::Task<std::vector<std::pair<std::string, std::string>>> markPrivateMessagesRead(
        std::vector<std::string> uniqueIds, AdmissionCheck canAdmit = {});
    // Marks a received, delivered talkie clip played: true for the one call
    // that changed it. Without a group the clip is private to the
    // addressee; with one it is the group's (the addressee is then unused).
    QCoro::Task<bool> claimTalkiePlayback(std::string uniqueId, std::string senderDeviceId,
                                          std::string addresseeDeviceId,
                                          std::optional<std::string> groupId = std::nullopt);

    // The device's private messages for a profile transfer, owned by
    // `isCurrent`: an empty device id or an owner that is not current fails
    // the first next() with MessageAdmissionCancelled.
    std::unique_ptr<ProfileTransferExport> privateMessagesForProfileTransfer(std::string deviceId,
                                                                             ProfileTransferExport::Owner isCurrent);

private:
    DatabaseService& m_service;
};

}  // namespace ulvox
