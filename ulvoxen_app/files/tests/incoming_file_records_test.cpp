// Incoming file records: rows kept to their local scope, batches of chunks
// checked and stored chunk by chunk in any order, repeats accepted and
// conflicts refused without writing, and the cap on file rows after idle rows
// were cleared.
#include "ulvoxen_app/files/transfer/incoming/incoming_file_records.h"

#include <gtest/gtest.h>

#include "ulvoxen_app/files/tests/incoming_file_test_support.h"
#include "test_support/expect_error.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox {
namespace {

using std::chrono::seconds;

using test::kOther;
using test::kPeer;
// With offsets in steps of 6144, the size is 3 * 6144 + 1568 = 20000 bytes. The chunks start at 0,
// 6144, 12288 and 18432, and the last one must hold exactly 20000 - 18432 = 1568 bytes. Tests
// below write these offsets as literals, so they must change together with this size.
constexpr std::int64_t kRecordFileSize = 3 * test::kChunk + 1568;  // three whole chunks and a short last one
const std::string kDigest(64, 'a');

// Adds two direct table helpers to the shared fixture, so that tests can set up rows and read back
// bytes without going through the code under test.
class IncomingFileRecordsTest : public test::IncomingFileTest {
protected:
    // Rows written straight into the table, without slots: fresh ones at the
    // current time, idle ones a day and a second ago with one chunk each.
    void insertRows(std::int64_t fresh, std::int64_t idle) {
        // One running index numbers both kinds, so insertRows(126, 3) makes fresh-0 to fresh-125
        // and idle-126 to idle-128.
        for (std::int64_t index = 0; index < fresh + idle; ++index) {
            const std::string id = (index < fresh ? "fresh-" : "idle-") + std::to_string(index);
            // 86'401 seconds is one second more than a day. Exactly a day would still count as
            // fresh, as the last test shows.
            const MessageTime when = index < fresh ? fileNow() : fileNow() - seconds(86'401);
            // The domain is always stored as 0, whatever scope the calling test then creates its
            // own file in.
            m_service->database()
                .prepare(
                    "INSERT INTO incoming_files (id, sender, size, hash, updated, domain) "
                    "VALUES (?1, ?2, 100, NULL, ?3, 0)")
                .bindAll(id, kOther, IncomingFileRecords::timeText(when))
                .run();
            // Only idle rows get a chunk, so the number of chunks equals the number of idle rows
            // still present, which the cap test relies on.
            if (index >= fresh) {
                m_service->database()
                    .prepare("INSERT INTO incoming_chunks (id, \"offset\", bytes) VALUES (?1, 0, x'00')")
                    .bind(1, id)
                    .run();
            }
        }
    }

    // Gives empty bytes when no such chunk is stored, so comparing the result with real content
    // fails instead of reading a row that is not there.
    Bytes storedChunk(const std::string& id, std::int64_t offset) {
        auto statement =
            m_service->database().prepare("SELECT bytes FROM incoming_chunks WHERE id = ?1 AND \"offset\" = ?2");
        statement.bindAll(id, offset);
        if (!statement.step()) return {};
        return statement.blob(0);
    }

    const Bytes m_content = test::fileContent(kRecordFileSize);
};

TEST_F(IncomingFileRecordsTest, CreateRegistersTheFileInItsScopeWithASlot) {
    create("f1", kPeer, kRecordFileSize, IncomingFileDomain::group, kDigest);
    auto row = m_service->database().prepare("SELECT sender, size, hash, updated, domain FROM incoming_files");
    ASSERT_TRUE(row.step());
    EXPECT_EQ(row.text(0), kPeer);
    EXPECT_EQ(row.integer(1), kRecordFileSize);
    EXPECT_EQ(row.optionalText(2), kDigest);
    EXPECT_EQ(row.text(3), formatLocalIsoDateTime(fileNow()));
    EXPECT_EQ(row.integer(4), 1);
    // A second step finds nothing, so create wrote exactly one row.
    EXPECT_FALSE(row.step());
    EXPECT_EQ(leaseTime("f1"), epochMs(fileNow()));

    // An empty file is accepted too. Without a digest the hash column is NULL rather than an empty
    // text, and without a domain argument the row gets 0.
    create("f2", kPeer, 0);
    EXPECT_EQ(rowText("f2", "hash"), std::nullopt);
    EXPECT_EQ(integer("SELECT domain FROM incoming_files WHERE id = 'f2'"), 0);
}

TEST_F(IncomingFileRecordsTest, EveryOperationKeepsARowToItsScope) {
    create("f1", kPeer, kRecordFileSize, IncomingFileDomain::group);
    const std::string message = "Incoming file belongs to another local scope";
    transact([&](SqlTransaction& transaction) {
        IncomingFileRecords::requireDomain(transaction, "f1", IncomingFileDomain::group);
        // An id without a row passes the check in whichever scope is asked for, because only an
        // existing row can belong to another one.
        IncomingFileRecords::requireDomain(transaction, "missing", IncomingFileDomain::public_);
    });
    for (const auto domain : {IncomingFileDomain::private_, IncomingFileDomain::public_}) {
        test::expectError<StateError>(
            [&] {
                transact([&](SqlTransaction& transaction) {
                    IncomingFileRecords::requireDomain(transaction, "f1", domain);
                });
            },
            message);
        // Creating an existing id again from another scope is refused even though the sender and
        // size match, so the row cannot be moved between scopes.
        test::expectError<StateError>([&] { create("f1", kPeer, kRecordFileSize, domain); }, message);
        test::expectError<StateError>([&] { persist("f1", kPeer, {test::chunkOf(m_content, 0)}, domain); }, message);
    }
    EXPECT_TRUE(chunkOffsets("f1").empty());
}

TEST_F(IncomingFileRecordsTest, ValidateChunksAcceptsOneToFourDistinctOffsets) {
    // One byte per chunk is enough here, because validateChunks looks at the batch alone and knows
    // no file size.
    const auto chunk = [](std::int64_t offset) { return IncomingFileChunk{Bytes{1}, offset}; };
    struct Case {
        std::vector<IncomingFileChunk> chunks;
        const char* error;
    };
    // The batches are empty, one over the limit of four, and within the limit but with offset 0
    // twice.
    const Case cases[] = {
        {{}, "Invalid file chunk batch"},
        {{chunk(0), chunk(6144), chunk(12288), chunk(18432), chunk(24576)}, "Invalid file chunk batch"},
        {{chunk(0), chunk(6144), chunk(0)}, "Duplicate file chunk offset"},
    };
    for (const auto& [chunks, error] : cases) {
        // The init-capture is needed because C++17 does not let a lambda capture a structured
        // binding directly.
        test::expectError<FormatError>([&, &chunks = chunks] { IncomingFileRecords::validateChunks(chunks); }, error);
    }
    // Offsets 6145 and -1 pass at this stage: whether an offset fits the file is decided only when
    // the chunks are stored against a row. The result is a set, so it comes back sorted.
    const std::vector<IncomingFileChunk> four{chunk(18432), chunk(0), chunk(6145), chunk(-1)};
    EXPECT_EQ(IncomingFileRecords::validateChunks(four), (std::set<std::int64_t>{-1, 0, 6145, 18432}));
}

TEST_F(IncomingFileRecordsTest, StoresChunksInAnyOrderAndAcceptsIdenticalRepeats) {
    create("f1", kPeer, kRecordFileSize);
    persist("f1", kPeer, {test::chunkOf(m_content, 18432), test::chunkOf(m_content, 6144)});
    persist("f1", kPeer, {test::chunkOf(m_content, 6144)});
    // Mixes two new chunks with a repeat of 18432. The repeat must neither fail the batch nor add
    // a second row.
    persist("f1", kPeer,
            {test::chunkOf(m_content, 12288), test::chunkOf(m_content, 0), test::chunkOf(m_content, 18432)});
    EXPECT_EQ(chunkOffsets("f1"), (std::vector<std::int64_t>{0, 6144, 12288, 18432}));
    for (const std::int64_t offset : {0, 6144, 12288, 18432}) {
        EXPECT_EQ(storedChunk("f1", offset), test::chunkOf(m_content, offset).bytes) << offset;
    }
}

TEST_F(IncomingFileRecordsTest, NewBytesRefreshTheRowTimeRepeatsDoNot) {
    create("f1", kPeer, kRecordFileSize);
    const auto created = rowText("f1", "updated");
    advance(seconds(10));
    persist("f1", kPeer, {test::chunkOf(m_content, 0)});
    EXPECT_EQ(rowText("f1", "updated"), formatLocalIsoDateTime(fileNow()));
    EXPECT_NE(rowText("f1", "updated"), created);
    const auto afterChunk = rowText("f1", "updated");
    // The clock has to move before the repeat, otherwise a refreshed time would look the same as
    // an untouched one. Since the row time decides when a row is idle, resending stored bytes does
    // not keep a file alive.
    advance(seconds(10));
    persist("f1", kPeer, {test::chunkOf(m_content, 0)});
    EXPECT_EQ(rowText("f1", "updated"), afterChunk);
}

TEST_F(IncomingFileRecordsTest, RefusesChunksOffTheFilesGridWithoutStoringAny) {
    create("f1", kPeer, kRecordFileSize);
    const auto sized = [](std::int64_t offset, std::int64_t length) {
        return IncomingFileChunk{Bytes(static_cast<std::size_t>(length), 7), offset};
    };
    const IncomingFileChunk cases[] = {
        sized(6145, 6144),          // not on a chunk boundary
        sized(-6144, 6144),         // before the file
        sized(kRecordFileSize, 1),  // at the end
        sized(4 * 6144, 6144),      // past the end
        sized(18432, 1569),         // last chunk one byte too long
        sized(18432, 1567),         // last chunk one byte short
        sized(18432, 6144),         // last chunk at full length
        sized(0, 6143),             // a whole chunk one byte short
    };
    for (const auto& chunk : cases) {
        test::expectError<FormatError>(
            [&] {
                // The valid chunk comes first and shares no offset with the bad ones, so the
                // duplicate check stays out of the way and an early write would show up in the
                // count below.
                persist("f1", kPeer, {test::chunkOf(m_content, 6144), chunk});
            },
            "Invalid file chunk");
    }
    EXPECT_EQ(chunkCount(), 0);
}

TEST_F(IncomingFileRecordsTest, NeedsTheRowOfThatSender) {
    create("f1", kPeer, kRecordFileSize);
    // A wrong sender gets the same error as an unknown id, so the message does not tell that the
    // file exists.
    test::expectError<StateError>([&] { persist("f1", kOther, {test::chunkOf(m_content, 0)}); },
                                  "Missing file metadata");
    test::expectError<StateError>([&] { persist("f2", kPeer, {test::chunkOf(m_content, 0)}); },
                                  "Missing file metadata");
    EXPECT_EQ(chunkCount(), 0);
}

TEST_F(IncomingFileRecordsTest, AConflictingChunkIsRefusedAndNothingOfItsBatchIsWritten) {
    create("f1", kPeer, kRecordFileSize);
    persist("f1", kPeer, {test::chunkOf(m_content, 0)});
    auto altered = test::chunkOf(m_content, 0);
    // Flips a single bit and keeps the length, so only a comparison of the contents can notice the
    // difference.
    altered.bytes[100] ^= 1;
    test::expectError<StateError>(
        [&] {
            persist("f1", kPeer, {test::chunkOf(m_content, 6144), altered});
        },
        "Conflicting file chunk");
    // Checked before the first write: even a caller that commits anyway
    // finds nothing of the batch.
    SqlTransaction transaction(m_service->database());
    // The new chunk stands before the conflicting one, so storing chunk by chunk while checking
    // would leave 6144 behind after the commit.
    const std::vector<IncomingFileChunk> batch{test::chunkOf(m_content, 6144), altered};
    test::expectError<StateError>(
        [&] { IncomingFileRecords::persistChunks(transaction, "f1", kPeer, batch, fileNow()); },
        "Conflicting file chunk");
    transaction.commit();
    EXPECT_EQ(chunkOffsets("f1"), std::vector<std::int64_t>{0});
    EXPECT_EQ(storedChunk("f1", 0), test::chunkOf(m_content, 0).bytes);
}

TEST_F(IncomingFileRecordsTest, CapsFileRowsPerScopeAfterClearingRowsIdleForADay) {
    struct Case {
        IncomingFileDomain domain;
        std::int64_t fresh;
        std::int64_t idle;
        bool created;
    };
    // The existing rows all have domain 0, so the group and public cases show that rows of other
    // scopes count too. A private or group file may bring the table to 128 rows, a public one only
    // to 126. With 126 fresh and 3 idle rows, clearing leaves 126 and the new private file is the
    // 127th.
    const Case cases[] = {
        {IncomingFileDomain::private_, 127, 0, true},                                                // the 128th row
        {IncomingFileDomain::private_, 128, 0, false},                                               // the 129th
        {IncomingFileDomain::group, 128, 0, false},    {IncomingFileDomain::public_, 125, 0, true},  // the 126th
        {IncomingFileDomain::public_, 126, 0, false},                                                // the 127th
        {IncomingFileDomain::private_, 126, 3, true},  // idle rows make room
        {IncomingFileDomain::public_, 126, 2, false},  // but not beyond the cap
    };
    for (const auto& [domain, fresh, idle, created] : cases) {
        SCOPED_TRACE(testing::Message() << "domain " << static_cast<int>(domain) << " fresh " << fresh << " idle "
                                        << idle);
        // Row and chunk counts below cover the whole tables, and the id "new" is reused, so each
        // case must start from empty ones.
        m_service->database().execute("DELETE FROM incoming_files");
        m_service->database().execute("DELETE FROM incoming_chunks");
        insertRows(fresh, idle);
        if (created) {
            create("new", kPeer, 100, domain);
            EXPECT_EQ(static_cast<std::int64_t>(rowIds().size()), fresh + 1);
            EXPECT_EQ(chunkCount(), 0);  // the idle rows went with their chunks
        } else {
            test::expectError<IncomingFileCapacityReached>([&, &domain = domain] { create("new", kPeer, 100, domain); },
                                                           "Incoming file capacity reached");
            // Nothing lost, not even the idle rows whose deletion rolled back.
            EXPECT_EQ(static_cast<std::int64_t>(rowIds().size()), fresh + idle);
            // For 126 fresh and 2 idle rows the public file is still refused after clearing, and
            // the rollback brings back 128 rows and 2 chunks.
            EXPECT_EQ(chunkCount(), idle);
        }
    }
}

TEST_F(IncomingFileRecordsTest, ARowIdleForExactlyADayIsKept) {
    create("old", kOther, 100);
    // The limit is strict: at 86'400 seconds the row stays, and one millisecond later it is
    // cleared.
    advance(seconds(86'400));
    create("new", kPeer, 100);
    EXPECT_EQ(rowIds(), (std::set<std::string>{"new", "old"}));
    advance(std::chrono::milliseconds(1));
    // Clearing happens as part of create, so this call is what removes "old". "new" is only a
    // millisecond old by then and stays.
    create("newer", kPeer, 100);
    EXPECT_EQ(rowIds(), (std::set<std::string>{"new", "newer"}));
}

}  // namespace
}  // namespace ulvox
