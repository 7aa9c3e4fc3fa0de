// The history database's hot paths against their raw SQLCipher bound. Every
// pair registers its bound first; the path of ours then reports "vs_bound"
// (ours/bound in throughput, from the same run) and the time ratio as its
// label.
//
// Inserts: one message per iteration through MessageRows::insertMessage
// (duplicate lookup, admission checks, the insert, in its own transaction,
// as a job on the storage worker awaited from the event loop) against the
// same row written by one raw sqlite3 INSERT on an identically keyed
// connection with the same schema. "Durable" commits every row, as the
// application writes, both ways in one benchmark with each side's syncs
// counted; "Batched" stores 1000 rows
// inside one transaction: MessageRows::insertInJob for each row inside one
// job against raw INSERTs, which leaves the per-row CPU cost. The batches'
// commits are not synced (synchronous=OFF on both connections): a sync's
// time varies far more than the rows' cost, and both would wait for it
// alike. Their CPU times (of the worker, and of the raw bound's thread) are
// compared too, as "cpu_vs_bound".
//
// Page: the newest 50 messages (Arg 0), and 50 from the middle (Arg 1), of a
// 10,000-message conversation in a history of 20,000. Ours: the page query
// with its LIMIT bound (on a connection with the query planner stability
// guarantee, so the pooled statement is not prepared again per call), read
// as a quick read of the history connection and mapped to Message records;
// "OnWorker" is the same read as a job on the storage worker, with its two
// thread hops. The bound: the same SQL with a literal LIMIT stepped raw with
// every column copied out. The raw query with a bound LIMIT on a connection
// without the guarantee shows what a bound LIMIT cost before: SQLite
// prepares it again on every call. A page walks an index from its cursor,
// so its time does not grow with the history.
//
// The screen's page: MessageHistory::getMessagesBefore of the newest 20
// rows as the application reads them (at once on the loop thread while the
// history is idle, else behind the pending jobs on the worker), against the
// literal-limit query on a read-only connection of its own to the file, in
// both journals (journal_arms.h).
//
// Single rows in a 100,000-message history: a read by unique id (run at
// once on the loop thread when the connection is idle), an insert and a
// status update by unique id (each its own durable transaction, on the
// worker), with the raw SQLCipher bound of each. The reads decide what may
// run on the event loop (under ~1 ms).
//
// Rates are per wall-clock second: the durable writes wait on the disk.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app_bench_support.h"
#include "bound_ratio.h"
#include "journal_arms.h"
#include "sync_counter.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/history/history_schema.h"
#include "ulvoxen_app/storage/history/message_history.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

// A named namespace: the jobs' lambdas become members of coroutine frames
// defined in a header, which wants types with linkage.
namespace ulvox::history_bench {

constexpr const char* kMe = "4f1c2a9e0b7d4c3a8e6f5b2d1c0a9f8e";
constexpr const char* kPeer = "9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d";
constexpr int kBatch = 1000;
constexpr int kConversationSize = 10'000;
constexpr int kPageSize = 50;

Bytes benchKey() {
    Bytes key(32);
    for (std::size_t index = 0; index < key.size(); ++index) key[index] = static_cast<std::uint8_t>(index * 7 + 1);
    return key;
}

std::unique_ptr<DatabaseService> openService(const std::string& path) {
    auto service = std::make_unique<DatabaseService>(encryptedHistoryOptions(path, SecretBytes(benchKey())));
    bench::runOnLoop(service->open());
    return service;
}

// A raw connection keyed and configured like the service's (the same
// journal: every commit syncs the log), with the same schema.
std::unique_ptr<SqlDatabase> openRaw(const std::string& path) {
    auto database = SqlDatabase::open(path);
    database->execute("PRAGMA cipher_log_level = NONE");
    database->applyKey(benchKey());
    database->execute("PRAGMA temp_store = MEMORY");
    applyHistoryJournal(*database);
    SqlTransaction transaction(*database);
    HistorySchema::createTables(*database);
    database->setUserVersion(HistorySchema::kVersion);
    transaction.commit();
    return database;
}

Message messageNumber(std::int64_t index) {
    Message message;
    message.sent = index % 2 == 0;
    message.fromDeviceId = message.sent ? kMe : kPeer;
    message.toDeviceId = message.sent ? kPeer : kMe;
    message.fromDisplayName = message.sent ? "Me" : "Peer";
    message.toDisplayName = message.sent ? "Peer" : "Me";
    message.message = "Message number " + std::to_string(index) + ": on my way, meet at the north gate.";
    message.uniqueId = "bench-" + std::to_string(index);
    message.dateTime = MessageTime(std::chrono::seconds(1'700'000'000 + index));
    message.status = message.sent ? MessageStatus::sent : MessageStatus::delivered;
    return message;
}

// The context an insert job gets from the event loop.
MessageInsertContext insertContext(const DatabaseService& service) {
    MessageInsertContext context;
    context.createdAt = service.messageCreationTimestamp();
    context.nowMilliseconds = service.nowMilliseconds();
    return context;
}

// The jobs are named types: a lambda defined here has no linkage, and the
// coroutine frames that hold a job are defined in a header.

// Stores the messages in one transaction.
struct InsertAllJob {
    std::vector<Message> messages;
    MessageInsertContext context;

    void operator()(SqlDatabase& database) const {
        SqlTransaction transaction(database);
        for (const auto& message : messages) MessageRows::insertInJob(database, message, context);
        transaction.commit();
    }
};

// Builds and stores a batch of fresh messages in one transaction, as the raw
// bound does, and adds the CPU time it took on the worker to cpuSeconds.
struct InsertBatchJob {
    MessageInsertContext context;
    double* cpuSeconds;

    void operator()(SqlDatabase& database) const;
};

// Lets commits go unsynced, for the batched inserts.
struct UnsyncedCommitsJob {
    void operator()(SqlDatabase& database) const { database.execute("PRAGMA synchronous = OFF"); }
};

// Reads a page with the query and maps its rows.
struct PageJob {
    const std::string* query;
    std::string cursor;

    std::vector<Message> operator()(SqlDatabase& database) const;
};

void insertAll(DatabaseService& service, std::vector<Message> messages) {
    bench::runOnLoop(service.run(InsertAllJob{std::move(messages), insertContext(service)}));
}

constexpr const char* kRawInsert =
    "INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, message, replyTo, "
    "translationRequest, sos, sosUpdateRef, sosUpdateStatus, express, location, arrival, encryptedMessage, "
    "messageHash, dateTime, isDelivered, isRead, retryCount, historyOnly, status, uniqueId, deliveredAt, readAt, "
    "createdAt, updatedAt, messageType, fileName, filePath, fileSize, fileHash, ptt, filePayloadId) VALUES (?1, ?2, "
    "?3, ?4, ?5, ?6, NULL, NULL, 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, ?7, 0, 0, 0, 0, ?8, ?9, NULL, NULL, "
    "?10, ?10, 'text', NULL, NULL, NULL, NULL, 0, NULL)";

void bindText(sqlite3_stmt* statement, int index, const std::string& text) {
    sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// One raw INSERT of the row the API would write for this message.
void rawInsert(sqlite3_stmt* statement, const Message& message, const std::string& createdAt) {
    sqlite3_bind_int64(statement, 1, message.sent ? 1 : 0);
    bindText(statement, 2, message.toDeviceId);
    bindText(statement, 3, message.toDisplayName);
    bindText(statement, 4, message.fromDeviceId);
    bindText(statement, 5, message.fromDisplayName);
    bindText(statement, 6, *message.message);
    bindText(statement, 7, encodeMessageTimestamp(message.dateTime));
    bindText(statement, 8, std::string(messageStatusName(message.status)));
    bindText(statement, 9, message.uniqueId);
    bindText(statement, 10, createdAt);
    if (sqlite3_step(statement) != SQLITE_DONE) std::abort();
    sqlite3_reset(statement);
}

// Unique ids no earlier iteration or repetition used.
std::int64_t freshIndex() {
    static std::int64_t next = 10'000'000;
    return next++;
}

// --- Inserts ---------------------------------------------------------------------

// One durable insert through MessageRows::insertMessage against the raw
// statement. Run as two benchmarks, minutes apart, their ratio divided
// times measured under different loads: here each iteration stores one
// message both ways, alternating which goes first, each on its own fresh database at
// the history's synchronous setting; the syncs of each side are counted
// around it (the worker's included), per message.
void BM_InsertDurable_MessageApiAgainstRaw(benchmark::State& state) {
    bench::TempFolder folder;
    auto service = openService(folder.file("api.db"));
    MessageRows rows(*service);
    auto raw = openRaw(folder.file("raw.db"));
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(raw->handle(), kRawInsert, -1, &statement, nullptr);
    const std::string createdAt = encodeMessageTimestamp(ProtocolClock::systemWallClock());
    std::uint64_t oursSyncs = 0;
    std::uint64_t boundSyncs = 0;
    bench::PairedRun paired;
    const auto ours = [&] {
        const auto syncs = bench::syncCalls();
        benchmark::DoNotOptimize(bench::runOnLoop(rows.insertMessage(messageNumber(freshIndex()), {})));
        oursSyncs += bench::syncCalls() - syncs;
    };
    const auto bound = [&] {
        const auto syncs = bench::syncCalls();
        rawInsert(statement, messageNumber(freshIndex()), createdAt);
        boundSyncs += bench::syncCalls() - syncs;
    };
    paired.run(state, ours, bound);
    sqlite3_finalize(statement);
    const double messages = static_cast<double>(state.iterations());
    paired.report(state, "message", messages);
    // Ours runs on the storage worker, whose CPU time this side cannot read.
    state.counters.erase("cpu_ratio");
    state.counters["ours_syncs_per_message"] = static_cast<double>(oursSyncs) / messages;
    state.counters["bound_syncs_per_message"] = static_cast<double>(boundSyncs) / messages;
}
BENCHMARK(BM_InsertDurable_MessageApiAgainstRaw)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

void BM_InsertBatched_RawSqlcipher(benchmark::State& state) {
    bench::TempFolder folder;
    auto database = openRaw(folder.file("raw.db"));
    UnsyncedCommitsJob{}(*database);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(database->handle(), kRawInsert, -1, &statement, nullptr);
    const std::string createdAt = encodeMessageTimestamp(ProtocolClock::systemWallClock());
    bench::ItemTimer timer;
    const double cpuStarted = bench::threadCpuSeconds();
    for (auto _ : state) {
        SqlTransaction batch(*database);
        for (int row = 0; row < kBatch; ++row) rawInsert(statement, messageNumber(freshIndex()), createdAt);
        batch.commit();
    }
    bench::BoundRatios::recordBound("insert batched", timer, state.iterations() * kBatch);
    bench::BoundRatios::recordBoundCpu("insert batched", bench::threadCpuSeconds() - cpuStarted,
                                       state.iterations() * kBatch);
    sqlite3_finalize(statement);
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_InsertBatched_RawSqlcipher)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InsertBatched_MessageApi(benchmark::State& state) {
    bench::TempFolder folder;
    auto service = openService(folder.file("api.db"));
    bench::runOnLoop(service->run(UnsyncedCommitsJob{}));
    bench::ItemTimer timer;
    double cpuSeconds = 0.0;
    for (auto _ : state) bench::runOnLoop(service->run(InsertBatchJob{insertContext(*service), &cpuSeconds}));
    bench::BoundRatios::reportOurs(state, "insert batched", timer, state.iterations() * kBatch);
    bench::BoundRatios::reportOursCpu(state, "insert batched", cpuSeconds, state.iterations() * kBatch);
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_InsertBatched_MessageApi)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two batched benchmarks above run minutes apart on a shared machine,
// and their ratio moves with its load. Here each iteration stores one batch
// both ways, one right after the other in alternating order (bound_ratio.h's
// scheme), on two fresh databases of the same schema: the ratio compares
// batches that saw the same moment. cpu_ratio compares the CPU time of the
// thread that wrote (the worker for ours, the calling thread for the raw
// inserts), which the waits for the processor do not blur.
void BM_InsertBatched_MessageApiAgainstRaw(benchmark::State& state) {
    bench::TempFolder folder;
    auto service = openService(folder.file("api.db"));
    bench::runOnLoop(service->run(UnsyncedCommitsJob{}));
    auto raw = openRaw(folder.file("raw.db"));
    UnsyncedCommitsJob{}(*raw);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(raw->handle(), kRawInsert, -1, &statement, nullptr);
    const std::string createdAt = encodeMessageTimestamp(ProtocolClock::systemWallClock());
    bench::PairedRun paired;
    const auto ours = [&] {
        bench::runOnLoop(service->run(InsertBatchJob{insertContext(*service), &paired.oursCpu}));
    };
    const auto bound = [&] {
        const double cpuStarted = bench::threadCpuSeconds();
        SqlTransaction batch(*raw);
        for (int row = 0; row < kBatch; ++row) rawInsert(statement, messageNumber(freshIndex()), createdAt);
        batch.commit();
        paired.boundCpu += bench::threadCpuSeconds() - cpuStarted;
    };
    paired.run(state, ours, bound);
    sqlite3_finalize(statement);
    paired.report(state, "row", static_cast<double>(state.iterations()) * kBatch);
}
BENCHMARK(BM_InsertBatched_MessageApiAgainstRaw)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// --- Pages -----------------------------------------------------------------------

// A history with a 10,000-message conversation and as many others, built once.
struct History {
    bench::TempFolder folder;
    std::unique_ptr<DatabaseService> service;

    History() : service(openService(folder.file("history.db"))) {
        std::vector<Message> messages;
        for (int index = 0; index < 2 * kConversationSize; ++index) {
            Message message = messageNumber(index);
            if (index % 2 == 1) {
                message.fromDeviceId = "other-" + std::to_string(index % 97);
                message.sent = false;
                message.toDeviceId = kMe;
            }
            messages.push_back(std::move(message));
        }
        insertAll(*service, std::move(messages));
    }
};

std::unique_ptr<History>& historySlot() {
    static std::unique_ptr<History> instance;
    return instance;
}

History& history() {
    auto& slot = historySlot();
    if (!slot) slot = std::make_unique<History>();
    return *slot;
}

// One branch per direction, each walking idx_messages_chat (to, from, dateTime,
// rowid) backwards from the cursor, merged: at most twice a page is read.
// LIMIT is written in as "?4" or as the page size.
std::string pageQuery(const std::string& limit) {
    return "SELECT * FROM (SELECT * FROM (SELECT * FROM messages WHERE toDeviceId = ?2 AND fromDeviceId = ?1 "
           "AND conversationId IS NULL AND dateTime < ?3 ORDER BY dateTime DESC, id DESC LIMIT " +
           limit +
           ") UNION ALL "
           "SELECT * FROM (SELECT * FROM messages WHERE toDeviceId = ?1 AND fromDeviceId = ?2 "
           "AND conversationId IS NULL AND dateTime < ?3 ORDER BY dateTime DESC, id DESC LIMIT " +
           limit + ")) ORDER BY dateTime DESC, id DESC LIMIT " + limit;
}

const std::string& boundLimitPageQuery() {
    static const std::string query = pageQuery("?4");
    return query;
}

const std::string& literalLimitPageQuery() {
    static const std::string query = pageQuery(std::to_string(kPageSize));
    return query;
}

// The same page as one OR query: SQLite cannot merge the two index orders, so
// it reads and sorts the whole conversation. Kept to show what to avoid.
constexpr const char* kOrPageQuery =
    "SELECT * FROM messages WHERE conversationId IS NULL AND ((fromDeviceId = ?1 AND toDeviceId = ?2) OR "
    "(fromDeviceId = ?2 AND toDeviceId = ?1)) AND dateTime < ?3 ORDER BY dateTime DESC, id DESC LIMIT ?4";

// Cursor: the newest page (after the end) or the middle of the conversation.
std::string pageCursor(std::int64_t page) {
    return page == 0 ? std::string("9999") : encodeMessageTimestamp(messageNumber(kConversationSize).dateTime);
}

// Steps the raw statement with every column copied out, as the bound of a
// page read.
void stepRawPage(sqlite3_stmt* statement, const std::string& cursor, bool bindLimit) {
    bindText(statement, 1, kMe);
    bindText(statement, 2, kPeer);
    bindText(statement, 3, cursor);
    if (bindLimit) sqlite3_bind_int(statement, 4, kPageSize);
    std::vector<std::string> values;
    int rows = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        ++rows;
        const int columns = sqlite3_column_count(statement);
        for (int column = 0; column < columns; ++column) {
            const auto* text = sqlite3_column_text(statement, column);
            values.emplace_back(text == nullptr ? "" : reinterpret_cast<const char*>(text),
                                static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
        }
    }
    sqlite3_reset(statement);
    if (rows != kPageSize) std::abort();
    benchmark::DoNotOptimize(values.data());
}

std::string pagePair(const benchmark::State& state) { return "page " + std::to_string(state.range(0)); }

void BM_ConversationPage_RawSqlcipherLiteralLimit(benchmark::State& state) {
    sqlite3* handle = history().service->database().handle();
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(handle, literalLimitPageQuery().c_str(), -1, &statement, nullptr);
    const std::string cursor = pageCursor(state.range(0));
    bench::ItemTimer timer;
    for (auto _ : state) stepRawPage(statement, cursor, false);
    bench::BoundRatios::recordBound(pagePair(state), timer, state.iterations());
    sqlite3_finalize(statement);
    state.SetItemsProcessed(state.iterations() * kPageSize);
}
BENCHMARK(BM_ConversationPage_RawSqlcipherLiteralLimit)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A bound LIMIT where the planner may look at bound values: every bind of
// the limit expires the statement, and the next step prepares it again. It
// runs on a connection of its own to the same file, opened without the
// planner stability guarantee (which a re-preparation reads again).
void BM_ConversationPage_RawSqlcipherBoundLimitReprepared(benchmark::State& state) {
    auto database = SqlDatabase::open(history().service->path());
    database->execute("PRAGMA cipher_log_level = NONE");
    database->applyKey(benchKey());
    database->execute("PRAGMA temp_store = MEMORY");
    sqlite3* handle = database->handle();
    sqlite3_db_config(handle, SQLITE_DBCONFIG_ENABLE_QPSG, 0, nullptr);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(handle, boundLimitPageQuery().c_str(), -1, &statement, nullptr);
    const std::string cursor = pageCursor(state.range(0));
    bench::ItemTimer timer;
    for (auto _ : state) stepRawPage(statement, cursor, true);
    bench::BoundRatios::reportOurs(state, pagePair(state), timer, state.iterations());
    if (sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_REPREPARE, 0) < state.iterations()) {
        state.SkipWithError("the statement was not prepared again on every call");
    }
    sqlite3_finalize(statement);
    state.SetItemsProcessed(state.iterations() * kPageSize);
}
BENCHMARK(BM_ConversationPage_RawSqlcipherBoundLimitReprepared)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void InsertBatchJob::operator()(SqlDatabase& database) const {
    const double started = bench::threadCpuSeconds();
    SqlTransaction batch(database);
    for (int row = 0; row < kBatch; ++row) {
        benchmark::DoNotOptimize(MessageRows::insertInJob(database, messageNumber(freshIndex()), context));
    }
    batch.commit();
    *cpuSeconds += bench::threadCpuSeconds() - started;
}

std::vector<Message> PageJob::operator()(SqlDatabase& database) const {
    auto statement = database.prepare(*query);
    statement.bindAll(kMe, kPeer, cursor);
    // The literal-limit text has no fourth parameter.
    if (query != &literalLimitPageQuery()) statement.bind(4, kPageSize);
    std::vector<Message> page;
    page.reserve(kPageSize);
    while (statement.step()) page.push_back(MessageRows::mapRow(statement.row()));
    return page;
}

// The page as the application reads it: a quick read of the history
// connection (at once on the loop thread while no job is pending), or a job
// on the worker, where it goes behind pending writes.
void pageThroughApi(benchmark::State& state, const std::string& query, bool onWorker) {
    auto& service = *history().service;
    const std::string cursor = pageCursor(state.range(0));
    bench::ItemTimer timer;
    for (auto _ : state) {
        PageJob job{&query, cursor};
        const auto page = bench::runOnLoop(onWorker ? service.run(std::move(job)) : service.runQuick(std::move(job)));
        if (page.size() != kPageSize) std::abort();
        benchmark::DoNotOptimize(page.data());
    }
    bench::BoundRatios::reportOurs(state, pagePair(state), timer, state.iterations());
    state.SetItemsProcessed(state.iterations() * kPageSize);
}

void BM_ConversationPage_MessageApi(benchmark::State& state) { pageThroughApi(state, boundLimitPageQuery(), false); }
BENCHMARK(BM_ConversationPage_MessageApi)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same read with the limit written in: what is left against the bound
// is the mapping to Message records alone, apart from the plan a bound
// limit gets.
void BM_ConversationPage_MessageApiLiteralLimit(benchmark::State& state) {
    pageThroughApi(state, literalLimitPageQuery(), false);
}
BENCHMARK(BM_ConversationPage_MessageApiLiteralLimit)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ConversationPage_MessageApiOnWorker(benchmark::State& state) {
    pageThroughApi(state, boundLimitPageQuery(), true);
}
BENCHMARK(BM_ConversationPage_MessageApiOnWorker)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ConversationPage_MessageApiOrQuery(benchmark::State& state) {
    static const std::string query = kOrPageQuery;
    pageThroughApi(state, query, true);
}
BENCHMARK(BM_ConversationPage_MessageApiOrQuery)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The page benchmarks above run apart, minutes from each other on a shared
// machine, so their ratio moves with its load. Here each iteration reads a
// batch of pages both ways, one right after the other in alternating order
// (as the batched inserts do): the application's page (the bound LIMIT, a
// quick read mapped to Message records) against the raw literal-LIMIT query
// with every column copied out. Both run on the calling thread, so
// cpu_ratio compares the CPU time of that thread, which the waits for the
// processor do not blur. ratio and cpu_ratio are bound / ours: the goal of
// a page at most 1.2 times the bound is a ratio of at least 0.83.
void BM_ConversationPage_MessageApiAgainstLiteralLimit(benchmark::State& state) {
    constexpr int kPagesPerTurn = 20;
    auto& service = *history().service;
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(service.database().handle(), literalLimitPageQuery().c_str(), -1, &statement, nullptr);
    const std::string cursor = pageCursor(state.range(0));
    bench::PairedRun paired;
    const auto ours = [&] {
        const double cpuStarted = bench::threadCpuSeconds();
        for (int page = 0; page < kPagesPerTurn; ++page) {
            const auto rows = bench::runOnLoop(service.runQuick(PageJob{&boundLimitPageQuery(), cursor}));
            if (rows.size() != kPageSize) std::abort();
            benchmark::DoNotOptimize(rows.data());
        }
        paired.oursCpu += bench::threadCpuSeconds() - cpuStarted;
    };
    const auto bound = [&] {
        const double cpuStarted = bench::threadCpuSeconds();
        for (int page = 0; page < kPagesPerTurn; ++page) stepRawPage(statement, cursor, false);
        paired.boundCpu += bench::threadCpuSeconds() - cpuStarted;
    };
    paired.run(state, ours, bound);
    sqlite3_finalize(statement);
    paired.report(state, "page", static_cast<double>(state.iterations()) * kPagesPerTurn);
    state.SetItemsProcessed(state.iterations() * kPagesPerTurn * kPageSize);
}
BENCHMARK(BM_ConversationPage_MessageApiAgainstLiteralLimit)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

// The newest page of the conversation screen as the application reads it:
// MessageHistory::getMessagesBefore of 20 rows awaited from the event loop
// (read there at once, the history being idle between pages), mapped to
// Message records; against the same
// SQL with its limits written in, stepped raw with every column copied out
// on a read-only connection of its own to the same file (a reader beside
// the history's connection, as the log allows). Alternating batches
// (bound_ratio.h); the argument is the journal arm (journal_arms.h), put on
// the history before the reader opens. Only the wall ratio is kept: a page
// behind pending jobs would run on the worker, whose time the loop thread's
// clock does not see.
constexpr int kScreenPageSize = 20;

std::string newestScreenPageQuery() {
    const std::string limit = std::to_string(kScreenPageSize);
    const auto branch = [&limit](const char* to, const char* from) {
        return std::string("SELECT * FROM (SELECT * FROM messages WHERE toDeviceId = ") + to +
               " AND fromDeviceId = " + from +
               " AND conversationId IS NULL ORDER BY dateTime DESC, id DESC LIMIT " + limit + ")";
    };
    return "SELECT * FROM (" + branch("?2", "?1") + " UNION ALL " + branch("?1", "?2") +
           ") ORDER BY dateTime DESC, id DESC LIMIT " + limit;
}

int stepScreenPage(sqlite3_stmt* statement) {
    bindText(statement, 1, kMe);
    bindText(statement, 2, kPeer);
    std::vector<std::string> values;
    int rows = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        ++rows;
        const int columns = sqlite3_column_count(statement);
        for (int column = 0; column < columns; ++column) {
            const auto* text = sqlite3_column_text(statement, column);
            values.emplace_back(text == nullptr ? "" : reinterpret_cast<const char*>(text),
                                static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
        }
    }
    sqlite3_reset(statement);
    benchmark::DoNotOptimize(values.data());
    return rows;
}

void BM_ConversationPage_GetMessagesBeforeAgainstOwnConnection(benchmark::State& state) {
    constexpr int kPagesPerTurn = 20;
    auto& service = *history().service;
    bench::runOnLoop(service.run(bench::JournalJob{state.range(0)}));
    state.SetLabel(bench::journalArmName(state.range(0)));
    {
        auto own = SqlDatabase::openExisting(service.path(), SqlDatabase::ExistingMode::readOnly);
        own->execute("PRAGMA cipher_log_level = NONE");
        own->applyKey(benchKey());
        own->execute("PRAGMA temp_store = MEMORY");
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(own->handle(), newestScreenPageQuery().c_str(), -1, &statement, nullptr);
        MessageHistory reader(service);
        const auto first = bench::runOnLoop(reader.getMessagesBefore(kMe, kPeer, kScreenPageSize, std::nullopt));
        if (first.messages.size() != static_cast<std::size_t>(kScreenPageSize) ||
            stepScreenPage(statement) != kScreenPageSize) {
            state.SkipWithError("the page and the query read different rows");
        } else {
            bench::PairedRun paired;
            const auto ours = [&] {
                for (int page = 0; page < kPagesPerTurn; ++page) {
                    auto read = bench::runOnLoop(reader.getMessagesBefore(kMe, kPeer, kScreenPageSize, std::nullopt));
                    if (read.messages.size() != static_cast<std::size_t>(kScreenPageSize)) std::abort();
                    benchmark::DoNotOptimize(read.messages.data());
                }
            };
            const auto bound = [&] {
                for (int page = 0; page < kPagesPerTurn; ++page) {
                    if (stepScreenPage(statement) != kScreenPageSize) std::abort();
                }
            };
            paired.run(state, ours, bound);
            paired.report(state, "page", static_cast<double>(state.iterations()) * kPagesPerTurn);
            state.counters.erase("cpu_ratio");
        }
        sqlite3_finalize(statement);
    }
    // The later benchmarks read the history in the application's journal.
    bench::runOnLoop(service.run(bench::JournalJob{1}));
}
BENCHMARK(BM_ConversationPage_GetMessagesBeforeAgainstOwnConnection)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

// --- Single rows in a large history -----------------------------------------------

// A history of 100,000 messages (half of them one conversation), built once.
constexpr int kLargeHistory = 100'000;

struct LargeHistory {
    bench::TempFolder folder;
    std::unique_ptr<DatabaseService> service;
    std::unique_ptr<MessageRows> rows;

    LargeHistory() : service(openService(folder.file("large.db"))), rows(std::make_unique<MessageRows>(*service)) {
        std::vector<Message> messages;
        messages.reserve(kLargeHistory);
        for (int index = 0; index < kLargeHistory; ++index) messages.push_back(messageNumber(index));
        insertAll(*service, std::move(messages));
    }
};

std::unique_ptr<LargeHistory>& largeHistorySlot() {
    static std::unique_ptr<LargeHistory> instance;
    return instance;
}

LargeHistory& largeHistory() {
    auto& slot = largeHistorySlot();
    if (!slot) slot = std::make_unique<LargeHistory>();
    return *slot;
}

// Unique ids spread over the whole history, the same on every run.
std::string spreadUniqueId(std::int64_t iteration) {
    return "bench-" + std::to_string((iteration * 7919) % kLargeHistory);
}

void BM_SingleRowRead_RawSqlcipher(benchmark::State& state) {
    sqlite3* handle = largeHistory().service->database().handle();
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(handle, "SELECT * FROM messages WHERE uniqueId = ?1 LIMIT 1", -1, &statement, nullptr);
    std::int64_t iteration = 0;
    bench::ItemTimer timer;
    for (auto _ : state) {
        bindText(statement, 1, spreadUniqueId(iteration++));
        if (sqlite3_step(statement) != SQLITE_ROW) std::abort();
        benchmark::DoNotOptimize(sqlite3_column_text(statement, 6));
        sqlite3_reset(statement);
    }
    bench::BoundRatios::recordBound("single read", timer, state.iterations());
    sqlite3_finalize(statement);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SingleRowRead_RawSqlcipher)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SingleRowRead_MessageApi(benchmark::State& state) {
    auto& rows = *largeHistory().rows;
    std::int64_t iteration = 0;
    bench::ItemTimer timer;
    for (auto _ : state) {
        auto message = bench::runOnLoop(rows.readMessageByUniqueId(spreadUniqueId(iteration++)));
        if (!message) std::abort();
        benchmark::DoNotOptimize(message->uniqueId.data());
    }
    bench::BoundRatios::reportOurs(state, "single read", timer, state.iterations());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SingleRowRead_MessageApi)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SingleRowInsertDurable_RawSqlcipher(benchmark::State& state) {
    sqlite3* handle = largeHistory().service->database().handle();
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(handle, kRawInsert, -1, &statement, nullptr);
    const std::string createdAt = encodeMessageTimestamp(ProtocolClock::systemWallClock());
    bench::ItemTimer timer;
    for (auto _ : state) rawInsert(statement, messageNumber(freshIndex()), createdAt);
    bench::BoundRatios::recordBound("single insert", timer, state.iterations());
    sqlite3_finalize(statement);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SingleRowInsertDurable_RawSqlcipher)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

void BM_SingleRowInsertDurable_MessageApi(benchmark::State& state) {
    auto& rows = *largeHistory().rows;
    bench::ItemTimer timer;
    for (auto _ : state)
        benchmark::DoNotOptimize(bench::runOnLoop(rows.insertMessage(messageNumber(freshIndex()), {})));
    bench::BoundRatios::reportOurs(state, "single insert", timer, state.iterations());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SingleRowInsertDurable_MessageApi)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

void BM_SingleRowUpdateDurable_RawSqlcipher(benchmark::State& state) {
    sqlite3* handle = largeHistory().service->database().handle();
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(handle, "UPDATE messages SET status = ?1, updatedAt = ?2 WHERE uniqueId = ?3", -1, &statement,
                       nullptr);
    const std::string updatedAt = encodeMessageTimestamp(ProtocolClock::systemWallClock());
    std::int64_t iteration = 0;
    bench::ItemTimer timer;
    for (auto _ : state) {
        bindText(statement, 1, iteration % 2 == 0 ? "delivered" : "read");
        bindText(statement, 2, updatedAt);
        bindText(statement, 3, spreadUniqueId(iteration++));
        if (sqlite3_step(statement) != SQLITE_DONE) std::abort();
        sqlite3_reset(statement);
    }
    bench::BoundRatios::recordBound("single update", timer, state.iterations());
    sqlite3_finalize(statement);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SingleRowUpdateDurable_RawSqlcipher)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

void BM_SingleRowUpdateDurable_MessageApi(benchmark::State& state) {
    auto& rows = *largeHistory().rows;
    std::int64_t iteration = 0;
    bench::ItemTimer timer;
    for (auto _ : state) {
        const auto status = iteration % 2 == 0 ? MessageStatus::delivered : MessageStatus::read;
        bench::runOnLoop(rows.updateMessageByUniqueId(spreadUniqueId(iteration++), status));
    }
    bench::BoundRatios::reportOurs(state, "single update", timer, state.iterations());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SingleRowUpdateDurable_MessageApi)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

}  // namespace ulvox::history_bench

// The histories hold storage workers (threads): release them while the
// application that runs their event loop still exists.
int main(int argc, char** argv) {
    return ulvox::bench::runBenchmarks(argc, argv, [] {
        ulvox::history_bench::historySlot().reset();
        ulvox::history_bench::largeHistorySlot().reset();
    });
}
