// The history database's hot paths against their raw SQLCipher bound.
//
// Inserts: one message per iteration through MessageRows::insertMessage
// (duplicate lookup, admission checks, the insert, in its own transaction)
// against the same row written by one raw sqlite3 INSERT on an identically
// keyed connection with the same schema. "Durable" commits every row (one
// journal sync per row, as the application writes); "Batched" runs 1000 rows
// inside one outer transaction, which leaves the per-row CPU cost.
//
// Page: the newest 50 messages (Arg 0), and 50 from the middle (Arg 1), of a
// 10,000-message conversation in a history of 20,000, read and mapped to
// Message records, against the same query stepped raw with every column
// copied out.
//
// Single rows in a 100,000-message history: a read by unique id, an insert
// and a status update by unique id, each its own durable transaction as the
// event loop runs them, with the raw SQLCipher bound of each. These decide
// which row operations may stay synchronous on the event loop (under ~1 ms).
//
// Rates are per wall-clock second: the durable inserts wait on the disk.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/service/storage/history/database_service.h"
#include "ulvoxen_app/service/storage/history/encrypted_history.h"
#include "ulvoxen_app/service/storage/history/history_schema.h"
#include "ulvoxen_app/service/storage/history/message_rows.h"
#include "ulvoxen_app/service/storage/sql/sql_transaction.h"
#include "app_bench_support.h"

namespace {

using namespace ulvox;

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

class NoCards : public ContactCardCodec {
public:
    Bytes encode(const ContactCard&) const override { throw FormatError("Invalid contact card"); }
    std::optional<ContactCard> read(ByteView) const override { return std::nullopt; }
};

class Folder {
public:
    Folder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ulvoxen-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        m_path = pattern;
    }
    ~Folder() { std::filesystem::remove_all(m_path); }
    std::string file(const char* name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

std::unique_ptr<DatabaseService> openService(const std::string& path) {
    auto service = std::make_unique<DatabaseService>(encryptedHistoryOptions(path, SecretBytes(benchKey())),
                                                     std::make_shared<NoCards>());
    bench::runOnLoop(service->open());
    return service;
}

// A raw connection keyed and configured like the service's, with the same schema.
std::unique_ptr<SqlDatabase> openRaw(const std::string& path) {
    auto database = SqlDatabase::open(path);
    database->execute("PRAGMA cipher_log_level = NONE");
    database->applyKey(benchKey());
    database->execute("PRAGMA temp_store = MEMORY");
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

void BM_InsertDurable_MessageApi(benchmark::State& state) {
    Folder folder;
    auto service = openService(folder.file("api.db"));
    MessageRows rows(*service);
    std::int64_t index = 0;
    for (auto _ : state) benchmark::DoNotOptimize(rows.insertMessage(messageNumber(index++), {}));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertDurable_MessageApi)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

void BM_InsertDurable_RawSqlcipher(benchmark::State& state) {
    Folder folder;
    auto database = openRaw(folder.file("raw.db"));
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(database->handle(), kRawInsert, -1, &statement, nullptr);
    const std::string createdAt = encodeMessageTimestamp(ProtocolClock::systemWallClock());
    std::int64_t index = 0;
    for (auto _ : state) rawInsert(statement, messageNumber(index++), createdAt);
    sqlite3_finalize(statement);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertDurable_RawSqlcipher)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

void BM_InsertBatched_MessageApi(benchmark::State& state) {
    Folder folder;
    auto service = openService(folder.file("api.db"));
    MessageRows rows(*service);
    std::int64_t index = 0;
    for (auto _ : state) {
        SqlTransaction batch(service->database());
        for (int row = 0; row < kBatch; ++row) benchmark::DoNotOptimize(rows.insertMessage(messageNumber(index++), {}));
        batch.commit();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_InsertBatched_MessageApi)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InsertBatched_RawSqlcipher(benchmark::State& state) {
    Folder folder;
    auto database = openRaw(folder.file("raw.db"));
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(database->handle(), kRawInsert, -1, &statement, nullptr);
    const std::string createdAt = encodeMessageTimestamp(ProtocolClock::systemWallClock());
    std::int64_t index = 0;
    for (auto _ : state) {
        SqlTransaction batch(*database);
        for (int row = 0; row < kBatch; ++row) rawInsert(statement, messageNumber(index++), createdAt);
        batch.commit();
    }
    sqlite3_finalize(statement);
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_InsertBatched_RawSqlcipher)->Unit(benchmark::kMillisecond)->UseRealTime();

// A history with a 10,000-message conversation and as many others, built once.
struct History {
    Folder folder;
    std::unique_ptr<DatabaseService> service;

    History() : service(openService(folder.file("history.db"))) {
        SqlTransaction batch(service->database());
        MessageRows rows(*service);
        for (int index = 0; index < 2 * kConversationSize; ++index) {
            Message message = messageNumber(index);
            if (index % 2 == 1) {
                message.fromDeviceId = "other-" + std::to_string(index % 97);
                message.sent = false;
                message.toDeviceId = kMe;
            }
            rows.insertMessage(message, {});
        }
        batch.commit();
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

// A history of 100,000 messages (half of them one conversation), built once.
constexpr int kLargeHistory = 100'000;

struct LargeHistory {
    Folder folder;
    std::unique_ptr<DatabaseService> service;

    std::unique_ptr<MessageRows> rows;

    LargeHistory() : service(openService(folder.file("large.db"))), rows(std::make_unique<MessageRows>(*service)) {
        SqlTransaction batch(service->database());
        for (int index = 0; index < kLargeHistory; ++index) rows->insertMessage(messageNumber(index), {});
        batch.commit();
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

void BM_SingleRowRead_MessageApi(benchmark::State& state) {
    auto& rows = *largeHistory().rows;
    std::int64_t iteration = 0;
    for (auto _ : state) {
        auto message = rows.readMessageByUniqueId(spreadUniqueId(iteration++));
        if (!message) std::abort();
        benchmark::DoNotOptimize(message->uniqueId.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SingleRowRead_MessageApi)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SingleRowRead_RawSqlcipher(benchmark::State& state) {
    sqlite3* handle = largeHistory().service->database().handle();
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(handle, "SELECT * FROM messages WHERE uniqueId = ?1 LIMIT 1", -1, &statement, nullptr);
    std::int64_t iteration = 0;
    for (auto _ : state) {
        bindText(statement, 1, spreadUniqueId(iteration++));
        if (sqlite3_step(statement) != SQLITE_ROW) std::abort();
        benchmark::DoNotOptimize(sqlite3_column_text(statement, 6));
        sqlite3_reset(statement);
    }
    sqlite3_finalize(statement);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SingleRowRead_RawSqlcipher)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SingleRowInsertDurable_MessageApi(benchmark::State& state) {
    auto& rows = *largeHistory().rows;
    std::int64_t index = kLargeHistory + 1'000'000;
    for (auto _ : state) benchmark::DoNotOptimize(rows.insertMessage(messageNumber(index++), {}));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SingleRowInsertDurable_MessageApi)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

void BM_SingleRowUpdateDurable_MessageApi(benchmark::State& state) {
    auto& rows = *largeHistory().rows;
    std::int64_t iteration = 0;
    for (auto _ : state) {
        const auto status = iteration % 2 == 0 ? MessageStatus::delivered : MessageStatus::read;
        rows.updateMessageByUniqueId(spreadUniqueId(iteration++), status);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SingleRowUpdateDurable_MessageApi)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

// The same update inside an outer transaction: the statement cost without the
// journal syncs of the commit.
void BM_SingleRowUpdateBatched_MessageApi(benchmark::State& state) {
    auto& history = largeHistory();
    std::int64_t iteration = 0;
    for (auto _ : state) {
        SqlTransaction batch(history.service->database());
        for (int row = 0; row < kBatch; ++row) {
            const auto status = iteration % 2 == 0 ? MessageStatus::delivered : MessageStatus::read;
            history.rows->updateMessageByUniqueId(spreadUniqueId(iteration++), status);
        }
        batch.commit();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SingleRowUpdateBatched_MessageApi)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SingleRowUpdateDurable_RawSqlcipher(benchmark::State& state) {
    sqlite3* handle = largeHistory().service->database().handle();
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(handle, "UPDATE messages SET status = ?1, updatedAt = ?2 WHERE uniqueId = ?3", -1, &statement,
                       nullptr);
    const std::string updatedAt = encodeMessageTimestamp(ProtocolClock::systemWallClock());
    std::int64_t iteration = 0;
    for (auto _ : state) {
        bindText(statement, 1, iteration % 2 == 0 ? "delivered" : "read");
        bindText(statement, 2, updatedAt);
        bindText(statement, 3, spreadUniqueId(iteration++));
        if (sqlite3_step(statement) != SQLITE_DONE) std::abort();
        sqlite3_reset(statement);
    }
    sqlite3_finalize(statement);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SingleRowUpdateDurable_RawSqlcipher)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

// One branch per direction, each walking idx_messages_chat (to, from, dateTime,
// rowid) backwards from the cursor, merged: at most twice a page is read.
constexpr const char* kPageQuery =
    "SELECT * FROM (SELECT * FROM (SELECT * FROM messages WHERE toDeviceId = ?2 AND fromDeviceId = ?1 "
    "AND conversationId IS NULL AND dateTime < ?3 ORDER BY dateTime DESC, id DESC LIMIT ?4) UNION ALL "
    "SELECT * FROM (SELECT * FROM messages WHERE toDeviceId = ?1 AND fromDeviceId = ?2 "
    "AND conversationId IS NULL AND dateTime < ?3 ORDER BY dateTime DESC, id DESC LIMIT ?4)) "
    "ORDER BY dateTime DESC, id DESC LIMIT ?4";

// The same page as one OR query: SQLite cannot merge the two index orders, so
// it reads and sorts the whole conversation. Kept to show what to avoid.
constexpr const char* kOrPageQuery =
    "SELECT * FROM messages WHERE conversationId IS NULL AND ((fromDeviceId = ?1 AND toDeviceId = ?2) OR "
    "(fromDeviceId = ?2 AND toDeviceId = ?1)) AND dateTime < ?3 ORDER BY dateTime DESC, id DESC LIMIT ?4";

// Cursor: the newest page (after the end) or the middle of the conversation.
std::string pageCursor(std::int64_t page) {
    return page == 0 ? std::string("9999") : encodeMessageTimestamp(messageNumber(kConversationSize).dateTime);
}

void readPage(benchmark::State& state, const char* query) {
    auto& service = *history().service;
    const MessageRows rows(service);
    const std::string cursor = pageCursor(state.range(0));
    for (auto _ : state) {
        auto statement = service.database().prepare(query);
        statement.bindAll(kMe, kPeer, cursor, kPageSize);
        std::vector<Message> page;
        while (statement.step()) page.push_back(rows.mapToMessage(statement.row()));
        if (page.size() != kPageSize) std::abort();
        benchmark::DoNotOptimize(page.data());
    }
    state.SetItemsProcessed(state.iterations() * kPageSize);
}

void BM_ConversationPage_MessageApi(benchmark::State& state) { readPage(state, kPageQuery); }
BENCHMARK(BM_ConversationPage_MessageApi)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_ConversationPage_MessageApiOrQuery(benchmark::State& state) { readPage(state, kOrPageQuery); }
BENCHMARK(BM_ConversationPage_MessageApiOrQuery)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_ConversationPage_RawSqlcipher(benchmark::State& state) {
    auto& service = *history().service;
    sqlite3* handle = service.database().handle();
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(handle, kPageQuery, -1, &statement, nullptr);
    const std::string cursor = pageCursor(state.range(0));
    for (auto _ : state) {
        bindText(statement, 1, kMe);
        bindText(statement, 2, kPeer);
        bindText(statement, 3, cursor);
        sqlite3_bind_int(statement, 4, kPageSize);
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
    sqlite3_finalize(statement);
    state.SetItemsProcessed(state.iterations() * kPageSize);
}
BENCHMARK(BM_ConversationPage_RawSqlcipher)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

// The histories hold storage workers (threads): release them while the
// application that runs their event loop still exists.
int main(int argc, char** argv) {
    return ulvox::bench::runBenchmarks(argc, argv, [] {
        historySlot().reset();
        largeHistorySlot().reset();
    });
}
