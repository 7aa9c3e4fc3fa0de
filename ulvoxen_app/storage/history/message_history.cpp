// MessageHistory: conversation pages, history checks, read marks, talkie
// playback claims and the profile-transfer export.
#include "ulvoxen_app/storage/history/message_history.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/async_errors.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/message_row_reader.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox {

namespace {

// A page of one conversation: one branch per direction, each walking
// idx_messages_chat (toDeviceId, fromDeviceId, dateTime, rowid) backwards,
// merged. Each branch reads at most ?3 rows, so a page never sorts the
// whole conversation (an OR of both directions would). ?1 and ?2 are the
// devices; a keyset page adds its cursor as ?6 (dateTime) and ?7 (id).
std::string historyPageQuery(bool keyset) {
    // With a cursor of 10:00 and id 7, a row at 10:00 with id 6 passes, ids 7 and 9 at 10:00 do
    // not, and a row at 09:59 passes whatever its id. The first condition follows from the second,
    // but gives SQLite a plain upper bound on dateTime.
    const std::string_view cursor = keyset ? " AND dateTime <= ?6 AND (dateTime < ?6 OR id < ?7)" : "";
    const auto branch = [&cursor](std::string_view to, std::string_view from) {
        // The outer SELECT is needed because SQLite takes no ORDER BY or LIMIT directly on one
        // side of a UNION ALL.
        std::string text = "SELECT * FROM (SELECT * FROM messages WHERE toDeviceId = ";
        text += to;
        text += " AND fromDeviceId = ";
        text += from;
        text += " AND conversationId IS NULL";
        text += cursor;
        // All rows of a page may come from one direction, so each branch must reach limit + offset
        // rows. For limit 20 and offset 40, ?3 is 60: each branch gives its newest 60, and the
        // outer query skips 40 of the merged rows and keeps 20.
        text += " ORDER BY dateTime DESC, id DESC LIMIT ?3)";
        return text;
    };
    return "SELECT * FROM (" + branch("?2", "?1") + " UNION ALL " + branch("?1", "?2") +
           ") ORDER BY dateTime DESC, id DESC LIMIT ?4 OFFSET ?5";
}

const std::string& historyOffsetPageQuery() {
    // Built on first use and then shared. The initialisation of a local static is thread-safe,
    // which matters since a page may be read on the loop thread or on the worker.
    static const std::string query = historyPageQuery(false);
    return query;
}

const std::string& historyKeysetPageQuery() {
    static const std::string query = historyPageQuery(true);
    return query;
}

void requireHistoryAdmission(const AdmissionCheck& canAdmit) {
    if (!admits(canAdmit)) throw MessageAdmissionCancelled();
}

void requireOpenService(const DatabaseService& service) {
    // Callers run this outside runHistoryRead, so a closed service shows as a StateError and not
    // as a DatabaseException.
    if (service.isClosed()) throw StateError(DatabaseService::kServiceClosed);
}

std::vector<Message> historyRows(SqlStatement& statement,
                                 const std::optional<std::string>& currentUser = std::nullopt) {
    // Rows keep the order of the query. Nothing here bounds their number, so the statement has to
    // carry its own LIMIT.
    std::vector<Message> messages;
    while (statement.step()) messages.push_back(MessageRows::mapRow(statement.row(), currentUser));
    return messages;
}

std::set<std::string> historyTexts(SqlStatement& statement) {
    // The set merges equal texts. Only column 0 is read, and the queries that come here filter out
    // NULL themselves.
    std::set<std::string> texts;
    while (statement.step()) texts.insert(statement.text(0));
    return texts;
}

// Room made for a page's rows at once; a larger page grows as it reads.
constexpr std::int64_t kReservedPageRows = 128;

// The page job: the rows, and the cursor of the last one (its stored
// dateTime text, so that a cursor always matches the text it came from).
MessagePage readHistoryPage(SqlDatabase& db, const std::string& deviceId1, const std::string& deviceId2,
                            std::int64_t limit, std::int64_t offset, const std::optional<MessagePageCursor>& before) {
    // The two queries differ in their parameters: the keyset one takes seven values and the offset
    // one five, so this choice and the binding below must stay in step.
    auto statement = db.prepare(before ? historyKeysetPageQuery() : historyOffsetPageQuery());
    if (before) {
        // The sum cannot overflow, because both callers run checkHistoryPageBounds first.
        statement.bindAll(deviceId1, deviceId2, limit + offset, limit, offset, before->dateTime, before->id);
    } else {
        statement.bindAll(deviceId1, deviceId2, limit + offset, limit, offset);
    }
    MessagePage page;
    // The bounds check has ruled out a negative limit, so the cast keeps its value. A limit of 20
    // reserves 20 rows and one of a million reserves 128, so a huge limit costs no memory by
    // itself.
    page.messages.reserve(static_cast<std::size_t>(std::min<std::int64_t>(limit, kReservedPageRows)));
    // The cursor of each row in turn, the last one's kept: its text is
    // assigned into the same string, which keeps its room from row to row.
    MessagePageCursor last;
    while (statement.step()) {
        SqlRow row = statement.row();
        // The cursor must be taken before the row is handed to readMessageRow, which moves texts
        // out of it.
        const auto* dateTime = row.get("dateTime").text();
        if (dateTime == nullptr) {
            // Clearing keeps the previous row's text from being paired with this row's id.
            last.dateTime.clear();
        } else {
            last.dateTime.assign(*dateTime);
        }
        last.id = row.get("id").optionalInteger().value_or(0);
        // With deviceId1 as current user, the reader sets sent by comparing fromDeviceId with it
        // and ignores the stored sent column. Swapping the two devices gives the same rows with
        // sent judged from the other side.
        page.messages.push_back(readMessageRow(std::move(row), deviceId1));
    }
    // Rows come newest first, so the last one read is the oldest. Without rows the local cursor
    // holds only its defaults and must not get out as a real position.
    if (!page.messages.empty()) page.last = std::move(last);
    return page;
}

void checkHistoryPageBounds(std::int64_t limit, std::int64_t offset) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // Subtracting avoids the signed overflow that limit + offset could cause, and testing offset
    // first keeps the subtraction in range. With offset at the maximum less 10, a limit of 20 is
    // refused as 20 > 10. A limit of 0 is allowed and gives an empty page.
    if (limit < 0 || offset < 0 || limit > kMax - offset) throw ArgumentError("Invalid page bounds");
}

// Runs a read on the storage worker. A failure other than cancellation is
// reported as a database failure that names the read.
template <typename Job>
QCoro::Task<std::invoke_result_t<Job&, SqlDatabase&>> runHistoryRead(DatabaseService& service, const char* failure,
                                                                     Job job, bool quick = false) {
    // The job has to be awaited inside the try: returning its task unawaited would let a failure
    // pass these handlers. The failure text is kept as a bare pointer across the wait, so callers
    // pass string literals.
    try {
        auto running = quick ? service.runQuick(std::move(job)) : service.run(std::move(job));
        co_return co_await running;
    } catch (const OperationCancelled&) {
        throw;
    } catch (const std::exception& error) {
        // Only the text of the error survives, not its type. This also holds for the ArgumentError
        // of the page bounds, as that check runs inside the job.
        throw DatabaseException(std::string(failure) + error.what());
    }
}

}  // namespace

QCoro::Task<std::vector<Message>> MessageHistory::getMessagesForChat(std::string deviceId1, std::string deviceId2,
                                                                     std::int64_t limit, std::int64_t offset) {
    requireOpenService(m_service);
    // The job owns its strings and captures no `this`, and no member is used after the wait. That
    // is what lets the MessageHistory be a temporary.
    auto job = [deviceId1 = std::move(deviceId1), deviceId2 = std::move(deviceId2), limit, offset](SqlDatabase& db) {
        checkHistoryPageBounds(limit, offset);
        return readHistoryPage(db, deviceId1, deviceId2, limit, offset, std::nullopt).messages;
    };
    auto reading = runHistoryRead(m_service, "Failed to get messages for chat: ", std::move(job));
    co_return co_await reading;
}

QCoro::Task<MessagePage> MessageHistory::getMessagesBefore(std::string deviceId1, std::string deviceId2,
                                                           std::int64_t limit,
                                                           std::optional<MessagePageCursor> before) {
    requireOpenService(m_service);
    auto job = [deviceId1 = std::move(deviceId1), deviceId2 = std::move(deviceId2), limit,
                before = std::move(before)](SqlDatabase& db) {
        // The cursor does the skipping, so the offset is 0 and each branch reads at most limit
        // rows.
        checkHistoryPageBounds(limit, 0);
        return readHistoryPage(db, deviceId1, deviceId2, limit, 0, before);
    };
    // A keyset page walks the index from its cursor, so a screen's page
    // costs about as much as its rows: read at once on the loop thread while
    // no job is pending, where the two thread hops of a worker job cost more
    // than the read (bench/history_bench.cpp). Larger pages, and any page
    // behind pending writes, go through the worker in order.
    const bool quick = limit >= 0 && limit <= kQuickPageLimit;
    auto reading = runHistoryRead(m_service, "Failed to get messages for chat: ", std::move(job), quick);
    co_return co_await reading;
}

QCoro::Task<std::optional<MessageTime>> MessageHistory::latestReceivedAt(std::string deviceId) {
    auto job = [deviceId = std::move(deviceId)](SqlDatabase& db) -> std::optional<MessageTime> {
        // createdAt is compared as stored text, so "newest" means last in text order, with the id
        // deciding between equal texts.
        auto statement = db.prepare(
            "SELECT createdAt FROM messages WHERE sent = 0 AND fromDeviceId = ?1 "
            "ORDER BY createdAt DESC, id DESC LIMIT 1");
        statement.bind(1, deviceId);
        if (!statement.step()) return std::nullopt;
        const auto createdAt = statement.optionalText(0);
        // If the newest row's text does not parse, the answer is none; no older row is tried.
        return createdAt ? tryParseIsoDateTime(*createdAt) : std::nullopt;
    };
    auto running = m_service.run(std::move(job));
    co_return co_await running;
}

QCoro::Task<std::vector<Message>> MessageHistory::pendingPrivateMessages(std::string fromDeviceId) {
    auto job = [fromDeviceId = std::move(fromDeviceId)](SqlDatabase& db) {
        // IS NOT is used because `NULL != 'file'` is not true in SQL and would drop rows without a
        // messageType, which readMessageRow treats as text. The query is built once, and the only
        // thing joined to it is a constant.
        static const std::string query =
            "SELECT * FROM messages WHERE conversationId IS NULL AND historyOnly = 0 AND fromDeviceId = ?1 "
            "AND isDelivered = 0 AND messageType IS NOT 'file' AND status IN ('pending', 'sent', 'relayed') "
            "ORDER BY createdAt ASC, id ASC LIMIT " +
            std::to_string(kPendingPrivateLimit);
        auto statement = db.prepare(query);
        statement.bind(1, fromDeviceId);
        return historyRows(statement);
    };
    auto running = m_service.run(std::move(job));
    co_return co_await running;
}

QCoro::Task<bool> MessageHistory::hasConversation(std::string deviceA, std::string deviceB) {
    requireOpenService(m_service);
    auto job = [deviceA = std::move(deviceA), deviceB = std::move(deviceB)](SqlDatabase& db) {
        // One count per direction: 0 rows one way and 3 the other add up to 3, so the answer is
        // true. There is no conversationId condition, hence group rows count too.
        auto statement = db.prepare(
            "SELECT (SELECT count(*) FROM messages WHERE toDeviceId = ?2 AND fromDeviceId = ?1) + "
            "(SELECT count(*) FROM messages WHERE toDeviceId = ?1 AND fromDeviceId = ?2)");
        statement.bindAll(deviceA, deviceB);
        return statement.step() && statement.integer(0) > 0;
    };
    auto reading = runHistoryRead(m_service, "Failed to check for conversation: ", std::move(job));
    co_return co_await reading;
}

QCoro::Task<MessageStatistics> MessageHistory::getMessageStatistics(std::string deviceId) {
    requireOpenService(m_service);
    auto job = [deviceId = std::move(deviceId)](SqlDatabase& db) {
        // Each comparison yields 1 or 0, so sum counts the matches; over an empty table sum is
        // NULL, which coalesce turns into 0. Sent and received need not add up to the total: a row
        // between two other devices counts only in the total, and a row from the device to itself
        // counts in both.
        auto statement = db.prepare(
            "SELECT count(*), coalesce(sum(fromDeviceId = ?1), 0), coalesce(sum(toDeviceId = ?1), 0), "
            "coalesce(sum(status = 'failed'), 0) FROM messages");
        statement.bind(1, deviceId);
        MessageStatistics statistics;
        if (statement.step()) {
            statistics.total = statement.integer(0);
            statistics.sent = statement.integer(1);
            statistics.received = statement.integer(2);
            statistics.failed = statement.integer(3);
        }
        return statistics;
    };
    auto reading = runHistoryRead(m_service, "Failed to get message statistics: ", std::move(job));
    co_return co_await reading;
}

QCoro::Task<std::vector<Message>> MessageHistory::endedIncomingSos(std::string deviceId) {
    auto job = [deviceId = std::move(deviceId)](SqlDatabase& db) {
        // IN is not true for NULL, so an SOS without a final status is left out. The order follows
        // the row id, not the message's dateTime.
        static const std::string query =
            "SELECT * FROM messages WHERE sos = 1 AND sent = 0 AND toDeviceId = ?1 AND conversationId IS NULL "
            "AND sosFinalStatus IN ('resolved', 'falseAlarm') ORDER BY id DESC LIMIT " +
            std::to_string(kEndedSosLimit);
        auto statement = db.prepare(query);
        statement.bind(1, deviceId);
        return historyRows(statement);
    };
    auto running = m_service.run(std::move(job));
    co_return co_await running;
}

QCoro::Task<std::set<std::string>> MessageHistory::attachmentPaths() {
    auto job = [](SqlDatabase& db) {
        auto statement =
            db.prepare("SELECT DISTINCT filePath FROM messages WHERE filePath IS NOT NULL AND filePath != ''");
        return historyTexts(statement);
    };
    auto running = m_service.run(std::move(job));
    co_return co_await running;
}

QCoro::Task<std::set<std::string>> MessageHistory::conversationFilePaths(std::string deviceId1, std::string deviceId2) {
    auto job = [deviceId1 = std::move(deviceId1), deviceId2 = std::move(deviceId2)](SqlDatabase& db) {
        // UNION, unlike UNION ALL, drops duplicates, so a path used in both directions comes once.
        // Group rows are excluded here, whereas attachmentPaths includes them.
        auto statement = db.prepare(
            "SELECT filePath FROM messages WHERE toDeviceId = ?2 AND fromDeviceId = ?1 AND conversationId IS NULL "
            "AND filePath IS NOT NULL AND filePath != '' UNION "
            "SELECT filePath FROM messages WHERE toDeviceId = ?1 AND fromDeviceId = ?2 AND conversationId IS NULL "
            "AND filePath IS NOT NULL AND filePath != ''");
        statement.bindAll(deviceId1, deviceId2);
        return historyTexts(statement);
    };
    auto running = m_service.run(std::move(job));
    co_return co_await running;
}

QCoro::Task<std::vector<std::pair<std::string, std::string>>> MessageHistory::markPrivateMessagesRead(
    std::vector<std::string> uniqueIds, AdmissionCheck canAdmit) {
    using Conversations = std::vector<std::pair<std::string, std::string>>;
    // This lives in the coroutine's frame, so it spans the wait for the job and not just its
    // start.
    const DatabaseService::MessageMutation mutation(m_service);
    // With no ids, no job runs and canAdmit is not asked, so this path cannot be refused.
    if (uniqueIds.empty()) co_return Conversations{};
    // The frame keeps its share of the check until the awaited job has ended.
    const auto check = std::make_shared<const AdmissionCheck>(std::move(canAdmit));
    // Taken once before the job is queued, so all rows get the same text, and it is the time of
    // the call rather than of the write.
    const std::string now = formatLocalIsoDateTime(m_service.now());
    auto job = [uniqueIds = std::move(uniqueIds), now, canAdmit = m_service.checkOnLoop(check)](SqlDatabase& db) {
        SqlTransaction transaction(db);
        requireHistoryAdmission(canAdmit);
        // The isRead = 0 condition makes a repeat harmless: an id already read, or listed twice,
        // returns no row the second time and so adds no conversation.
        auto update = db.prepare(
            "UPDATE messages SET isRead = 1, status = 'read', readAt = ?1, updatedAt = ?1 "
            "WHERE uniqueId = ?2 AND conversationId IS NULL AND isRead = 0 RETURNING fromDeviceId, toDeviceId");
        Conversations marked;
        for (const auto& uniqueId : uniqueIds) {
            update.bindAll(now, uniqueId);
            while (update.step()) {
                std::pair<std::string, std::string> conversation{update.text(0), update.text(1)};
                // Marking two messages from A to B and one from C to B answers (A, B) and (C, B),
                // in the order first met.
                if (std::find(marked.begin(), marked.end(), conversation) == marked.end()) {
                    marked.push_back(std::move(conversation));
                }
            }
            // SQLite accepts new bindings only on a statement that has been reset, so this must
            // come before the next id is bound.
            update.reset();
        }
        // Asked again because the answer may have changed during the updates. A refusal throws
        // before the commit, which is what keeps the updates from taking effect.
        requireHistoryAdmission(canAdmit);
        transaction.commit();
        return marked;
    };
    auto running = m_service.run(std::move(job));
    co_return co_await running;
}

QCoro::Task<bool> MessageHistory::claimTalkiePlayback(std::string uniqueId, std::string senderDeviceId,
                                                      std::string addresseeDeviceId,
                                                      std::optional<std::string> groupId) {
    const DatabaseService::MessageMutation mutation(m_service);
    // A group clip is addressed to the group's conversation and belongs to it.
    std::optional<std::string> conversation;
    // For group g7 this is "group:g7", and the row must carry it both as toDeviceId and as
    // conversationId.
    if (groupId) conversation = "group:" + *groupId;
    std::string addressee = conversation ? *conversation : std::move(addresseeDeviceId);
    auto job = [uniqueId = std::move(uniqueId), senderDeviceId = std::move(senderDeviceId),
                addressee = std::move(addressee), conversation = std::move(conversation)](SqlDatabase& db) {
        // Test and mark are one UPDATE, so two claims cannot both win: the second finds pttPlayed
        // at 1 and changes nothing. `IS ?4` also matches NULL with NULL, so a claim without a
        // group finds private rows, where `=` would find none.
        auto claim = db.prepare(
            "UPDATE messages SET pttPlayed = 1 WHERE uniqueId = ?1 AND sent = 0 AND fromDeviceId = ?2 "
            "AND messageType = 'file' AND ptt = 1 AND pttPlayed = 0 AND filePath IS NOT NULL AND isDelivered = 1 "
            "AND status IN ('delivered', 'read') AND toDeviceId = ?3 AND conversationId IS ?4");
        claim.bindAll(uniqueId, senderDeviceId, addressee, conversation).run();
        // This count belongs to the connection's latest write, so it must be read in the same job
        // as the claim.
        return db.changes() == 1;
    };
    auto running = m_service.run(std::move(job));
    co_return co_await running;
}

std::unique_ptr<ProfileTransferExport> MessageHistory::privateMessagesForProfileTransfer(
    std::string deviceId, ProfileTransferExport::Owner isCurrent) {
    // Nothing is read or checked until the first next(). The export keeps a reference to the
    // service, which must outlive it.
    return std::make_unique<ProfileTransferExport>(m_service, std::move(deviceId), std::move(isCurrent));
}

// --- Profile-transfer export ---------------------------------------------------

ProfileTransferExport::ProfileTransferExport(DatabaseService& service, std::string deviceId, Owner isCurrent)
    : m_service(service), m_deviceId(std::move(deviceId)), m_isCurrent(std::move(isCurrent)) {}

void ProfileTransferExport::check() const {
    // The service closes for good, so an open service still holds the
    // connection the export started on.
    if (m_service.isClosed() || !m_service.isOpen() || !m_isCurrent || !m_isCurrent()) {
        throw MessageAdmissionCancelled();
    }
}

QCoro::Task<void> ProfileTransferExport::begin() {
    if (m_deviceId.empty()) throw MessageAdmissionCancelled();
    check();
    auto job = [deviceId = m_deviceId](SqlDatabase& db) {
        // The row conditions must match those in readPage, so that the highest id belongs to a row
        // the pages can reach. Without rows it is 0, equal to the starting cursor, and next() ends
        // without reading a page.
        auto statement = db.prepare(
            "SELECT coalesce(max(id), 0) FROM messages WHERE conversationId IS NULL AND fromDeviceId != toDeviceId "
            "AND (fromDeviceId = ?1 OR toDeviceId = ?1)");
        statement.bind(1, deviceId);
        return statement.step() ? statement.integer(0) : std::int64_t{0};
    };
    auto running = m_service.run(std::move(job));
    m_highest = co_await running;
    // The owner may have changed while the job was awaited, so it is asked again.
    check();
}

QCoro::Task<void> ProfileTransferExport::readPage() {
    check();
    // Cursor and bound are copied, so the worker never touches the export's own fields. With ids 1
    // to 250 and a page size of 100, the pages are 1 to 100, 101 to 200 and 201 to 250.
    auto job = [deviceId = m_deviceId, cursor = m_cursor, highest = m_highest](SqlDatabase& db) {
        static const std::string query =
            "SELECT * FROM messages WHERE conversationId IS NULL AND fromDeviceId != toDeviceId "
            "AND (fromDeviceId = ?1 OR toDeviceId = ?1) AND id > ?2 AND id <= ?3 ORDER BY id LIMIT " +
            std::to_string(kPageSize);
        auto statement = db.prepare(query);
        statement.bindAll(deviceId, cursor, highest);
        return historyRows(statement, deviceId);
    };
    auto running = m_service.run(std::move(job));
    auto page = co_await running;
    // Checked before the rows are kept, so a page that arrives after the owner has lapsed is
    // dropped.
    check();
    for (auto& message : page) m_page.push_back(std::move(message));
}

// Await each call before making the next: the cursor, the page and the started flag are shared
// between calls without a lock.
QCoro::Task<std::optional<Message>> ProfileTransferExport::next() {
    if (m_failure) std::rethrow_exception(m_failure);
    try {
        if (!m_started) {
            // Set before the wait, so begin() runs at most once, even when it fails.
            m_started = true;
            auto beginning = begin();
            co_await beginning;
        }
        while (!m_ended) {
            if (!m_page.empty()) {
                check();
                Message message = std::move(m_page.front());
                m_page.pop_front();
                // The cursor moves as rows are handed out, not as they are read. It is right for
                // the next page only once m_page is empty, which is when readPage is called.
                m_cursor = message.id.value_or(m_cursor);
                co_return message;
            }
            // Saves a final query that could return nothing.
            if (m_cursor >= m_highest) break;
            auto reading = readPage();
            co_await reading;
            // An empty page below the highest id means that the remaining rows are gone since
            // begin(); this is a normal end.
            if (m_page.empty()) break;
        }
        // Later calls skip the loop and answer none without asking the owner again.
        m_ended = true;
        co_return std::nullopt;
    } catch (const MessageAdmissionCancelled&) {
        m_failure = std::current_exception();
    } catch (...) {
        // A read cut short by closing the service ends the export as a
        // refused owner would.
        m_failure =
            m_service.isClosed() ? std::make_exception_ptr(MessageAdmissionCancelled()) : std::current_exception();
    }
    // Reached only from the handlers, since each path through the try block returns. The stored
    // failure is what later calls throw again at the top.
    std::rethrow_exception(m_failure);
}

}  // namespace ulvox
