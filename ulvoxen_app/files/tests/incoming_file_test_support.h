// Shared helpers of the incoming-file tests: a history database with its own
// incoming-file (protocol) clock beside the wall clock, deterministic file
// contents cut into chunks, incoming file messages, and readers of the raw
// rows, chunks and slot leases.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "ulvoxen_app/storage/testing/storage_test_support.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvoxen_app/files/transfer/incoming/incoming_file_records.h"
#include "ulvoxen_app/files/transfer/incoming/incoming_file_slots.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox::test {

inline constexpr std::int64_t kChunk = kFileChunkBytes;
inline constexpr std::int64_t kLargeFileBytes = kMaxMemoryTransferBytes + 1;

// size bytes that differ between seeds.
inline Bytes fileContent(std::int64_t size, std::uint8_t seed = 1) {
    Bytes bytes(static_cast<std::size_t>(size));
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        bytes[index] =
            static_cast<std::uint8_t>((index * 31 + static_cast<std::size_t>(seed) * 7 + index / 251) & 0xff);
    }
    return bytes;
}

inline std::string digestOf(ByteView bytes) { return hexEncode(crypto::sha256(bytes)); }

// The chunk of content that starts at offset.
inline IncomingFileChunk chunkOf(const Bytes& content, std::int64_t offset) {
    const auto begin = static_cast<std::size_t>(offset);
    const auto end = std::min(content.size(), begin + static_cast<std::size_t>(kChunk));
    return {
        Bytes(content.begin() + static_cast<std::ptrdiff_t>(begin), content.begin() + static_cast<std::ptrdiff_t>(end)),
        offset};
}

class IncomingFileTest : public StorageTest {
protected:
    void SetUp() override { open(); }

    void open() {
        m_service = std::make_unique<DatabaseService>(encryptedHistoryOptions(databasePath(), historyKey()),
                                                      m_clock.function(), m_fileClock.function());
        runTask(m_service->open());
    }
    void reopen() {
        m_service->close();
        open();
    }

    // Moves the incoming-file clock (and so the slot and row times).
    void advance(std::chrono::microseconds by) { m_fileClock.time += by; }
    MessageTime fileNow() const { return m_fileClock.time; }

    // Runs body in one committed transaction of the service's database.
    template <typename Body>
    decltype(auto) transact(Body&& body) {
        SqlTransaction transaction(m_service->database());
        if constexpr (std::is_void_v<decltype(body(transaction))>) {
            body(transaction);
            transaction.commit();
        } else {
            auto result = body(transaction);
            transaction.commit();
            return result;
        }
    }

    void create(const std::string& id, const std::string& sender, std::int64_t size,
                IncomingFileDomain domain = IncomingFileDomain::private_,
                const std::optional<std::string>& hash = std::nullopt) {
        transact([&](SqlTransaction& transaction) {
            IncomingFileRecords::create(transaction, id, sender, size, hash, fileNow(), domain);
        });
    }
    void persist(const std::string& id, const std::string& sender, std::vector<IncomingFileChunk> chunks,
                 IncomingFileDomain domain = IncomingFileDomain::private_) {
        transact([&](SqlTransaction& transaction) {
            IncomingFileRecords::persistChunks(transaction, id, sender, chunks, fileNow(), domain);
        });
    }
    std::set<std::string> active() {
        return transact([&](SqlTransaction& transaction) { return IncomingFileSlots::active(transaction, fileNow()); });
    }
    std::set<std::string> claim(const std::string& id, const IncomingFileClaim& options = {}) {
        return transact(
            [&](SqlTransaction& transaction) { return IncomingFileSlots::claim(transaction, id, fileNow(), options); });
    }

    // --- Raw reads ---------------------------------------------------------
    std::set<std::string> rowIds() { return textSet("SELECT id FROM incoming_files"); }
    std::vector<std::int64_t> chunkOffsets(const std::string& id) {
        auto statement =
            m_service->database().prepare("SELECT \"offset\" FROM incoming_chunks WHERE id = ?1 ORDER BY \"offset\"");
        statement.bind(1, id);
        std::vector<std::int64_t> offsets;
        while (statement.step()) offsets.push_back(statement.integer(0));
        return offsets;
    }
    std::int64_t chunkCount() { return integer("SELECT count(*) FROM incoming_chunks"); }
    // Leases as stored, without expiring any.
    std::set<std::string> leaseIds() {
        return textSet("SELECT id FROM feature_records WHERE namespace = 'private_file_slots'");
    }
    std::optional<std::int64_t> leaseTime(const std::string& id) {
        auto statement = m_service->database().prepare(
            "SELECT updated FROM feature_records WHERE namespace = 'private_file_slots' AND id = ?1");
        statement.bind(1, id);
        if (!statement.step()) return std::nullopt;
        return statement.integer(0);
    }
    std::optional<std::string> rowText(const std::string& id, const std::string& column) {
        // The column name comes from the test's own literals.
        auto statement = m_service->database().prepare("SELECT " + column + " FROM incoming_files WHERE id = ?1");
        statement.bind(1, id);
        if (!statement.step()) return std::nullopt;
        return statement.optionalText(0);
    }
    std::int64_t integer(const std::string& sql) {
        auto statement = m_service->database().prepare(sql);
        statement.step();
        return statement.integer(0);
    }
    std::set<std::string> textSet(const std::string& sql) {
        auto statement = m_service->database().prepare(sql);
        std::set<std::string> result;
        while (statement.step()) result.insert(statement.text(0));
        return result;
    }
    // Fills incoming_chunks with count rows of a file that has no row: the
    // chunk budget counts rows, not their bytes.
    void fillChunkRows(std::int64_t count) {
        m_service->database()
            .prepare(
                "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1) "
                "INSERT INTO incoming_chunks (id, \"offset\", bytes) SELECT 'filler', i * 6144, x'00' FROM n")
            .bind(1, count)
            .run();
    }

    static std::int64_t epochMs(MessageTime time) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    }

    // The incoming-file clock starts a little after the wall clock.
    TestClock m_fileClock{MessageTime(std::chrono::microseconds(1'714'570'000'250'000))};
    std::unique_ptr<DatabaseService> m_service;
};

}  // namespace ulvox::test
