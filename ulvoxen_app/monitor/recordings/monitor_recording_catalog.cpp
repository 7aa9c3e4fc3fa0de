/*
 * Keeps the recordings of one account as JSON rows of feature_records and controls the steps of
 * their life. allocate reserves storage and inserts a pending row, checkpointClosedPartial and
 * completeClosedFile add what is known of the file, retain marks it kept, and beginDelete must
 * precede forgetDeleted, which removes the row. Database work opens the database, then runs a job
 * that captures its own copies of namespace and account. Normal calls need admission, tested
 * before the work and again afterwards or just before commit; cleanup calls go on after
 * closeAdmission.
 */
#include "ulvoxen_app/monitor/recordings/monitor_recording_catalog.h"

#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/model/message_admission.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox {

struct MonitorRecordingCatalog::State {
    std::string account;
    std::string nameSpace;
    CurrentTest current;
    // closeAdmission clears this and nothing sets it again.
    bool admission = true;

    bool admits(const AdmissionTest& canAdmit) const {
        // A missing current test refuses, whereas a missing canAdmit adds no condition. The tests
        // are asked in this order and stop at the first refusal.
        return admission && current && current() && (!canAdmit || canAdmit());
    }
};

namespace {

constexpr const char* kAdmissionRetired = "Recording admission retired";
constexpr const char* kCleanupRetired = "Recording cleanup retired";
constexpr const char* kIntentUnavailable = "Recording intent unavailable";
constexpr const char* kPurposeChanged = "Recording purpose changed";
constexpr const char* kInvalidCursor = "Invalid recording history cursor";

// rowOf and the paging loops read columns by position: 1 is id, 2 data, 3 updated. The column
// order must stay the same in the row queries.
constexpr const char* kSelectRow =
    "SELECT namespace, id, data, updated FROM feature_records WHERE namespace = ?1 AND id = ?2 LIMIT 1";
// updated is left alone: it holds the creation time in milliseconds, which recentPage sorts by and
// checks against the record.
constexpr const char* kUpdateData = "UPDATE feature_records SET data = ?3 WHERE namespace = ?1 AND id = ?2";
constexpr const char* kDeleteRow = "DELETE FROM feature_records WHERE namespace = ?1 AND id = ?2";
constexpr const char* kInsertRow =
    "INSERT INTO feature_records (namespace, id, data, updated) VALUES (?1, ?2, ?3, ?4)";
// LIMIT 256 has to agree with kPageRows, because a page with that many rows is taken to have a
// successor.
constexpr const char* kFirstPage =
    "SELECT namespace, id, data, updated FROM feature_records WHERE namespace = ?1 ORDER BY id ASC LIMIT 256";
constexpr const char* kNextPage =
    "SELECT namespace, id, data, updated FROM feature_records WHERE namespace = ?1 AND id > ?2 "
    "ORDER BY id ASC LIMIT 256";
// Counts the rows that the recent queries filter out, so they still show up as unreadable.
constexpr const char* kMalformedCount =
    "SELECT COUNT(*) AS count FROM feature_records WHERE namespace = ?1 AND NOT (typeof(updated) = 'integer' AND "
    "typeof(id) = 'text')";
constexpr const char* kFirstRecent =
    "SELECT namespace, id, data, updated FROM feature_records WHERE namespace = ?1 AND typeof(updated) = 'integer' "
    "AND typeof(id) = 'text' ORDER BY updated DESC, id DESC LIMIT 256";
// Continues strictly after the cursor in descending order. After (5000, "b") it takes rows with
// updated below 5000, and those at 5000 whose id sorts before "b", so equal times are neither
// skipped nor repeated.
constexpr const char* kNextRecent =
    "SELECT namespace, id, data, updated FROM feature_records WHERE namespace = ?1 AND typeof(updated) = 'integer' "
    "AND typeof(id) = 'text' AND (updated < ?2 OR (updated = ?2 AND id < ?3)) ORDER BY updated DESC, id DESC "
    "LIMIT 256";

struct Row {
    SqlValue id;
    SqlValue data;
    SqlValue updated;
};

Row rowOf(SqlStatement& statement) { return {statement.value(1), statement.value(2), statement.value(3)}; }

// The record of a row that belongs to this catalogue: text data that
// decodes, naming the row's id and the catalogue's account.
std::optional<MonitorRecording> readable(const Row& row, const std::string& account) {
    const auto* id = row.id.text();
    const auto* data = row.data.text();
    if (id == nullptr || data == nullptr) return std::nullopt;
    auto record = MonitorRecording::decode(*data);
    // The namespace already separates accounts; the record's own id and account must agree as
    // well, so a row whose JSON was copied under another key is refused.
    if (!record || record->id() != *id || record->account() != account) return std::nullopt;
    return record;
}

std::optional<Row> selectRow(SqlDatabase& db, const std::string& nameSpace, const std::string& id) {
    auto statement = db.prepare(kSelectRow);
    statement.bindAll(nameSpace, id);
    if (!statement.step()) return std::nullopt;
    return rowOf(statement);
}

// The caller's tests, asked on the loop thread from inside a job.
struct LoopGuard {
    // Owns the test that onLoop asks. The copies handed to jobs hold null here, while the owner
    // stays in the coroutine that awaits the job.
    std::shared_ptr<const AdmissionCheck> check;
    AdmissionCheck onLoop;
    const char* message;

    void require() const {
        if (!admits(onLoop)) throw StateError(message);
    }
};

std::string namespaceFor(const std::string& account) {
    // The digest gives a name of fixed length, 64 hex digits after the prefix, and keeps the
    // account's text out of the namespace column.
    return std::string(MonitorRecordingCatalog::kNamespacePrefix) + hexEncode(crypto::sha256(asBytes(account)));
}


struct RecentCursor {
    std::int64_t updated;
    std::string id;
};

RecentCursor readCursor(const std::string& text) {
    Value parsed;
    // Parse failures and wrong shapes raise the same FormatError, so the caller sees one kind of
    // bad cursor. The accepted shape is a two-element list such as [5000,"b"].
    try {
        parsed = parseJson(text);
    } catch (const Error&) {
        throw FormatError(kInvalidCursor);
    }
    const auto* list = parsed.list();
    if (list == nullptr || list->size() != 2 || !(*list)[0].isInteger() || !(*list)[1].isText()) {
        throw FormatError(kInvalidCursor);
    }
    return {*(*list)[0].integer(), *(*list)[1].text()};
}

}  // namespace

MonitorRecordingCatalog::MonitorRecordingCatalog(std::string account, CurrentTest current, DatabaseService& database,
                                                 IdSource newId)
    : m_state(std::make_shared<State>()), m_database(database), m_newId(std::move(newId)) {
    if (!isValidRecordingBinding(account)) throw ArgumentError("Invalid recording account");
    m_state->nameSpace = namespaceFor(account);
    m_state->account = std::move(account);
    m_state->current = std::move(current);
    if (!m_newId) m_newId = [] { return newToken(); };
}

MonitorRecordingCatalog::~MonitorRecordingCatalog() = default;

const std::string& MonitorRecordingCatalog::account() const { return m_state->account; }
const std::string& MonitorRecordingCatalog::nameSpace() const { return m_state->nameSpace; }

void MonitorRecordingCatalog::closeAdmission() { m_state->admission = false; }

void MonitorRecordingCatalog::requireAdmission(const AdmissionTest& canAdmit) const {
    if (!m_state->admits(canAdmit)) throw StateError(kAdmissionRetired);
}

namespace {

// The check captures the shared state, so closing admission while a job is under way is seen at
// the job's next require().
LoopGuard admissionGuard(DatabaseService& database, const std::shared_ptr<MonitorRecordingCatalog::State>& state,
                         MonitorRecordingCatalog::AdmissionTest canAdmit) {
    auto check = std::make_shared<const AdmissionCheck>(
        [state, canAdmit = std::move(canAdmit)] { return state->admits(canAdmit); });
    auto onLoop = database.checkOnLoop(check);
    return {std::move(check), std::move(onLoop), kAdmissionRetired};
}

// Asks the caller's test but not the catalogue's own admission, so cleanup can still change rows
// after closeAdmission. Without a test both the check and onLoop stay empty.
LoopGuard cleanupGuard(DatabaseService& database, MonitorRecordingCatalog::AdmissionTest canAdmit) {
    if (!canAdmit) return {nullptr, {}, kCleanupRetired};
    auto check = std::make_shared<const AdmissionCheck>(std::move(canAdmit));
    auto onLoop = database.checkOnLoop(check);
    return {std::move(check), std::move(onLoop), kCleanupRetired};
}

}  // namespace

QCoro::Task<std::optional<MonitorRecording>> MonitorRecordingCatalog::find(std::string id, bool cleanup) {
    if (!cleanup) requireAdmission({});
    auto opening = m_database.open();
    co_await opening;
    struct Found {
        bool exists = false;
        std::optional<MonitorRecording> record;
    };
    auto job = [nameSpace = m_state->nameSpace, account = m_state->account, id = std::move(id)](SqlDatabase& db) {
        Found found;
        const auto row = selectRow(db, nameSpace, id);
        if (!row) return found;
        found.exists = true;
        found.record = readable(*row, account);
        return found;
    };
    auto running = m_database.run(std::move(job));
    auto found = co_await running;
    // Admission may have closed while the coroutine was suspended; a result read before that is
    // not handed out.
    if (!cleanup) requireAdmission({});
    if (!found.exists) co_return std::nullopt;
    // A missing row gives none, but a row that exists and cannot be read is an error, so the
    // caller does not take it for a recording that was never there.
    if (!found.record) throw StateError("Recording intent unreadable");
    co_return std::move(found.record);
}

QCoro::Task<MonitorRecordingPage> MonitorRecordingCatalog::page(std::optional<std::string> cursor, bool cleanup) {
    if (!cleanup) requireAdmission({});
    auto opening = m_database.open();
    co_await opening;
    auto job = [nameSpace = m_state->nameSpace, account = m_state->account,
                cursor = std::move(cursor)](SqlDatabase& db) {
        auto statement = db.prepare(cursor ? kNextPage : kFirstPage);
        statement.bind(1, nameSpace);
        if (cursor) statement.bind(2, *cursor);
        MonitorRecordingPage page;
        int rows = 0;
        std::string lastId;
        while (statement.step()) {
            const auto row = rowOf(statement);
            ++rows;
            lastId = statement.text(1);
            if (auto record = readable(row, account)) {
                page.recordings.push_back(std::move(*record));
            } else {
                ++page.unreadable;
            }
        }
        // A short page is the last. With exactly kPageRows rows left the cursor is set, and the
        // next call returns an empty page without one.
        if (rows == kPageRows) page.cursor = lastId;
        return page;
    };
    auto running = m_database.run(std::move(job));
    auto page = co_await running;
    if (!cleanup) requireAdmission({});
    co_return page;
}

QCoro::Task<MonitorRecordingPage> MonitorRecordingCatalog::recentPage(std::optional<std::string> cursor) {
    requireAdmission({});
    std::optional<RecentCursor> after;
    if (cursor) after = readCursor(*cursor);
    auto opening = m_database.open();
    co_await opening;
    auto job = [nameSpace = m_state->nameSpace, account = m_state->account, after](SqlDatabase& db) {
        MonitorRecordingPage page;
        // Malformed rows have no place in this ordering, so they are counted once, on the first
        // page, and not again on later ones.
        if (!after) {
            auto count = db.prepare(kMalformedCount);
            count.bind(1, nameSpace);
            if (count.step()) page.unreadable = count.integer(0);
        }
        auto statement = db.prepare(after ? kNextRecent : kFirstRecent);
        statement.bind(1, nameSpace);
        if (after) {
            statement.bind(2, after->updated);
            statement.bind(3, after->id);
        }
        int rows = 0;
        std::int64_t lastUpdated = 0;
        std::string lastId;
        while (statement.step()) {
            const auto row = rowOf(statement);
            ++rows;
            lastUpdated = statement.integer(3);
            lastId = statement.text(1);
            auto record = readable(row, account);
            // The sort key must equal the record's creation time; a row whose updated column
            // disagrees would be listed at the wrong place and counts as unreadable.
            if (record && record->createdAtMilliseconds() == lastUpdated) {
                page.recordings.push_back(std::move(*record));
            } else {
                ++page.unreadable;
            }
        }
        // Taken from the last row even if it was unreadable, so the listing moves past bad rows.
        if (rows == kPageRows) page.cursor = toJsonText(Value(ValueList{Value(lastUpdated), Value(lastId)}));
        return page;
    };
    auto running = m_database.run(std::move(job));
    auto page = co_await running;
    requireAdmission({});
    co_return page;
}

// Shared path of the state changes: reads the row, lets change compute the next record, and writes
// it in one transaction. change runs inside the job and refuses by throwing. expected is the
// caller's copy; just its immutable part is compared, so an older state in it does not matter.
QCoro::Task<MonitorRecording> MonitorRecordingCatalog::mutate(std::string id, Change change,
                                                              MonitorRecording expected, AdmissionTest canAdmit,
                                                              bool cleanup) {
    auto guard = cleanup ? cleanupGuard(m_database, canAdmit) : admissionGuard(m_database, m_state, canAdmit);
    // The first test runs here, on the loop, before anything is opened.
    if (cleanup) {
        if (canAdmit && !canAdmit()) throw StateError(kCleanupRetired);
    } else {
        requireAdmission(canAdmit);
    }
    auto opening = m_database.open();
    co_await opening;
    auto job = [nameSpace = m_state->nameSpace, account = m_state->account, id = std::move(id),
                change = std::move(change), expected = std::move(expected),
                guard = LoopGuard{nullptr, guard.onLoop, guard.message}](SqlDatabase& db) {
        SqlTransaction transaction(db);
        const auto row = selectRow(db, nameSpace, id);
        auto record = row ? readable(*row, account) : std::nullopt;
        if (!record) throw StateError(kIntentUnavailable);
        guard.require();
        if (!record->samePurpose(expected)) throw StateError(kPurposeChanged);
        auto next = change(*record);
        db.prepare(kUpdateData).bindAll(nameSpace, id, next.encode()).run();
        // Asked again after the write: an admission withdrawn since the first test stops the
        // change here, before commit.
        guard.require();
        transaction.commit();
        return next;
    };
    auto running = m_database.run(std::move(job));
    co_return co_await running;
}

QCoro::Task<MonitorRecording> MonitorRecordingCatalog::checkpointClosedPartial(std::string id,
                                                                               std::int64_t closedBytes,
                                                                               AdmissionTest canAdmit,
                                                                               MonitorRecording expected) {
    auto change = [closedBytes](const MonitorRecording& record) {
        constexpr const char* kSizeChanged = "Closed recording size changed";
        if (closedBytes < 0) throw StateError(kSizeChanged);
        if (record.closedBytes() && *record.closedBytes() != closedBytes) throw StateError(kSizeChanged);
        if (record.bytes() && *record.bytes() != closedBytes) throw StateError(kSizeChanged);
        // A repeat with the same size returns the record as it is. With 4096 stored, 4096 succeeds
        // and 5000 throws; once the final bytes are known they serve as the closed size and none
        // is added.
        if (record.closedBytes() || record.bytes()) return record;
        return record.withState(record.state(), {.closedBytes = closedBytes});
    };
    // cleanup is true, so a partial can be recorded after admission has closed. Its size then
    // replaces the reservation in budgetCost, which frees the unused part for later allocations.
    auto mutating = mutate(std::move(id), std::move(change), std::move(expected), std::move(canAdmit), true);
    co_return co_await mutating;
}

QCoro::Task<MonitorRecording> MonitorRecordingCatalog::completeClosedFile(std::string id, std::int64_t bytes,
                                                                          AdmissionTest canAdmit,
                                                                          std::int64_t durationMs,
                                                                          MonitorRecording expected,
                                                                          std::string sha256) {
    auto change = [bytes, durationMs, sha256 = std::move(sha256)](const MonitorRecording& record) {
        const auto state = record.state();
        // Repeating a completion with the same proof succeeds, and a retained record is not set
        // back to ready. Ready or retained with other values falls through to the error below, as
        // does deleting.
        if ((state == MonitorRecordingState::ready || state == MonitorRecordingState::retained) &&
            record.bytes() == bytes && record.durationMs() == durationMs && record.sha256() == sha256) {
            return record;
        }
        if (state != MonitorRecordingState::pending) throw StateError("Recording cannot complete after retirement");
        // closedBytes left empty keeps a stored checkpoint, and the constructor requires it to
        // equal bytes: after a checkpoint of 4096, completing with 5000 throws.
        return record.withState(MonitorRecordingState::ready,
                                {.bytes = bytes, .closedBytes = std::nullopt, .durationMs = durationMs,
                                 .sha256 = sha256});
    };
    auto mutating = mutate(std::move(id), std::move(change), std::move(expected), std::move(canAdmit), false);
    co_return co_await mutating;
}

QCoro::Task<MonitorRecording> MonitorRecordingCatalog::beginDelete(std::string id, MonitorRecording expected) {
    auto change = [](const MonitorRecording& record) {
        // Accepted from every state, with or without a proof, and again when already deleting. The
        // row stays until forgetDeleted, so the intent to delete survives an interruption.
        return record.withState(MonitorRecordingState::deleting);
    };
    auto mutating = mutate(std::move(id), std::move(change), std::move(expected), {}, true);
    co_return co_await mutating;
}

QCoro::Task<MonitorRecording> MonitorRecordingCatalog::retain(std::string id, AdmissionTest canAdmit,
                                                              MonitorRecording expected) {
    auto change = [](const MonitorRecording& record) {
        const auto state = record.state();
        if (state != MonitorRecordingState::ready && state != MonitorRecordingState::retained) {
            throw StateError("Only validated closed recordings can be kept");
        }
        return record.withState(MonitorRecordingState::retained);
    };
    auto mutating = mutate(std::move(id), std::move(change), std::move(expected), std::move(canAdmit), false);
    co_return co_await mutating;
}

QCoro::Task<void> MonitorRecordingCatalog::forgetDeleted(std::string id, MonitorRecording expected) {
    auto opening = m_database.open();
    co_await opening;
    auto job = [nameSpace = m_state->nameSpace, account = m_state->account, id = std::move(id),
                expected = std::move(expected)](SqlDatabase& db) {
        SqlTransaction transaction(db);
        const auto row = selectRow(db, nameSpace, id);
        // A row already gone counts as success, so the call can be repeated after an interruption.
        if (!row) return;
        const auto record = readable(*row, account);
        if (!record) throw StateError(kIntentUnavailable);
        if (!record->samePurpose(expected)) throw StateError(kPurposeChanged);
        // Requires an earlier beginDelete; a pending, ready or retained row is not removed.
        if (record->state() != MonitorRecordingState::deleting) {
            throw StateError("Recording bytes have not been retired");
        }
        db.prepare(kDeleteRow).bindAll(nameSpace, id).run();
        transaction.commit();
    };
    auto running = m_database.run(std::move(job));
    co_await running;
}

QCoro::Task<MonitorRecording> MonitorRecordingCatalog::allocate(AdmissionTest canAdmit, ProtocolTime createdAt,
                                                                MonitorRecordingKind kind, std::string peer) {
    requireAdmission(canAdmit);
    // Drawn on the loop: the identifier source need not be thread-safe.
    auto id = m_newId();
    auto guard = admissionGuard(m_database, m_state, canAdmit);
    auto opening = m_database.open();
    co_await opening;
    auto job = [nameSpace = m_state->nameSpace, account = m_state->account, id = std::move(id),
                peer = std::move(peer), createdAt, kind,
                guard = LoopGuard{nullptr, guard.onLoop, guard.message}](SqlDatabase& db) {
        SqlTransaction transaction(db);
        guard.require();
        // The new recording reserves all that the account has left: with records costing
        // 500,000,000 and 300,000,000 it gets 1,200,000,000. Until its closed size or final bytes
        // are stored, or its row is removed, another allocation finds nothing left.
        std::int64_t available = kMonitorRecordingBudget;
        std::optional<std::string> cursor;
        bool walking = true;
        while (walking) {
            guard.require();
            auto statement = db.prepare(cursor ? kNextPage : kFirstPage);
            statement.bind(1, nameSpace);
            if (cursor) statement.bind(2, *cursor);
            std::vector<Row> rows;
            while (statement.step()) rows.push_back(rowOf(statement));
            guard.require();
            for (const auto& row : rows) {
                const auto record = readable(row, account);
                // The cost of an unreadable row is unknown, so allocation stops rather than
                // overstate what is free.
                if (!record) throw StateError("Recording storage budget unreadable");
                const auto cost = record->budgetCost();
                // Comparing before subtracting keeps available at 1 or more while walking; 0 is
                // set just here, which ends both loops.
                if (cost >= available) {
                    available = 0;
                    walking = false;
                    break;
                }
                available -= cost;
            }
            if (!walking) break;
            if (rows.size() < static_cast<std::size_t>(kPageRows)) break;
            // Each row passed readable above, which requires a text id, so the pointer is not
            // null.
            cursor = *rows.back().id.text();
        }
        if (available < 1) throw StateError("Recording storage budget exhausted");
        MonitorRecording record({.id = id,
                                 .account = account,
                                 .peer = peer,
                                 .createdAt = createdAt,
                                 .kind = kind,
                                 .reservedBytes = available});
        db.prepare(kInsertRow).bindAll(nameSpace, id, record.encode(), record.createdAtMilliseconds()).run();
        guard.require();
        transaction.commit();
        return record;
    };
    auto running = m_database.run(std::move(job));
    co_return co_await running;
}

}  // namespace ulvox
