// The recording catalogue on the real encrypted history database: the
// account's rows and no other, the listings and their cursors, the guarded
// changes with their roll-backs, and the storage budget.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/monitor/recordings/tests/recording_test_values.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_catalog.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/testing/file_storage_test_support.h"

namespace ulvox {
namespace {

using test::expectTaskError;
using test::runTask;

constexpr std::int64_t kMinute = 60'000'000;



class MonitorRecordingCatalogTest : public ::testing::Test {
protected:
    void SetUp() override { m_database = test::openHistory((m_folder.path() / "history.db").string()); }
    void TearDown() override { runTask(m_database->closeAndWait()); }

    std::unique_ptr<MonitorRecordingCatalog> catalog(const std::string& account = "me") {
        return std::make_unique<MonitorRecordingCatalog>(
            account, [this] { return m_current; }, *m_database, [this] { return test::recordingId(++m_ids); });
    }

    // A row written past the catalogue, as another build or a fault left it.
    void insertRaw(const std::string& nameSpace, const SqlValue& id, const SqlValue& data, const SqlValue& updated) {
        m_database->database()
            .prepare("INSERT INTO feature_records (namespace, id, data, updated) VALUES (?1, ?2, ?3, ?4)")
            .bindAll(nameSpace, id, data, updated)
            .run();
    }

    MonitorRecording record(int n, std::int64_t createdAt, const std::string& account = "me") {
        return MonitorRecording({.id = test::recordingId(n),
                                 .account = account,
                                 .peer = "monitor",
                                 .createdAt = test::recordingTime(createdAt),
                                 .reservedBytes = 10});
    }

    void insertRecord(const MonitorRecordingCatalog& owner, const MonitorRecording& recording) {
        insertRaw(owner.nameSpace(), SqlValue(recording.id()), SqlValue(recording.encode()),
                  SqlValue(recording.createdAtMilliseconds()));
    }

    std::int64_t rowCount() {
        auto statement = m_database->database().prepare("SELECT COUNT(*) FROM feature_records WHERE namespace LIKE 'monitor_recordings_v1:%'");
        statement.step();
        return statement.integer(0);
    }

    test::TemporaryFolder m_folder;
    std::unique_ptr<DatabaseService> m_database;
    bool m_current = true;
    int m_ids = 0;
};

TEST_F(MonitorRecordingCatalogTest, AnAccountOfNoneOrTooManyCharactersIsRefused) {
    for (const auto& account : {std::string(), std::string(257, 'a')}) {
        test::expectError<ArgumentError>([&] { catalog(account); }, "Invalid recording account");
    }
    EXPECT_EQ(catalog(std::string(256, 'a'))->nameSpace().size(), std::string("monitor_recordings_v1:").size() + 64);
}

TEST_F(MonitorRecordingCatalogTest, TwoAccountsNeverSeeEachOthersRows) {
    auto mine = catalog("me");
    auto theirs = catalog("you");
    const auto first = runTask(mine->allocate({}, test::recordingTime(kMinute), MonitorRecordingKind::audio, "monitor"));
    const auto second = runTask(theirs->allocate({}, test::recordingTime(kMinute), MonitorRecordingKind::audio, "monitor"));
    // Each account has its whole budget.
    EXPECT_EQ(first.reservedBytes(), kMonitorRecordingBudget);
    EXPECT_EQ(second.reservedBytes(), kMonitorRecordingBudget);
    EXPECT_EQ(runTask(mine->find(first.id())), first);
    EXPECT_FALSE(runTask(mine->find(second.id())).has_value());
    const auto page = runTask(mine->page(std::nullopt));
    ASSERT_EQ(page.recordings.size(), 1u);
    EXPECT_EQ(page.recordings[0], first);
    EXPECT_EQ(page.unreadable, 0);
    EXPECT_EQ(runTask(theirs->recentPage(std::nullopt)).recordings.at(0), second);
}

TEST_F(MonitorRecordingCatalogTest, RowsThatDoNotBelongAreCountedAndNeverListed) {
    auto owner = catalog();
    const auto good = record(1, kMinute);
    insertRecord(*owner, good);
    // Another account's record under this namespace, a record under another
    // row id, data that is not text, and data that is no record.
    insertRaw(owner->nameSpace(), SqlValue(test::recordingId(2)), SqlValue(record(2, kMinute, "you").encode()),
              SqlValue(std::int64_t{60'000}));
    insertRaw(owner->nameSpace(), SqlValue(test::recordingId(3)), SqlValue(record(4, kMinute).encode()),
              SqlValue(std::int64_t{60'000}));
    insertRaw(owner->nameSpace(), SqlValue(test::recordingId(5)), SqlValue(toBytes("{}")), SqlValue(std::int64_t{60'000}));
    insertRaw(owner->nameSpace(), SqlValue(test::recordingId(6)), SqlValue(std::string("{}")), SqlValue(std::int64_t{60'000}));
    // A text "updated" and an integer id: malformed for the recent listing.
    insertRaw(owner->nameSpace(), SqlValue(test::recordingId(7)), SqlValue(record(7, kMinute).encode()),
              SqlValue(std::string("soon")));
    insertRaw(owner->nameSpace(), SqlValue(std::int64_t{8}), SqlValue(record(8, kMinute).encode()),
              SqlValue(std::int64_t{60'000}));
    // A readable record whose "updated" is not its creation time.
    const auto moved = record(9, kMinute);
    insertRaw(owner->nameSpace(), SqlValue(moved.id()), SqlValue(moved.encode()), SqlValue(std::int64_t{1}));

    const auto page = runTask(owner->page(std::nullopt));
    std::vector<std::string> ids;
    for (const auto& r : page.recordings) ids.push_back(r.id());
    // The integer id sorts first and the text "updated" reads as a normal row here.
    EXPECT_EQ(ids, (std::vector<std::string>{good.id(), test::recordingId(7), moved.id()}));
    EXPECT_EQ(page.unreadable, 5);

    const auto recent = runTask(owner->recentPage(std::nullopt));
    ASSERT_EQ(recent.recordings.size(), 1u);
    EXPECT_EQ(recent.recordings[0], good);
    // Four unreadable rows, the moved one, and the two malformed counted once.
    EXPECT_EQ(recent.unreadable, 7);

    for (int n : {2, 3, 5, 6}) {
        SCOPED_TRACE(n);
        expectTaskError<StateError>(owner->find(test::recordingId(n)), "Recording intent unreadable");
    }
    EXPECT_EQ(runTask(owner->find(moved.id())), moved);
}

TEST_F(MonitorRecordingCatalogTest, MalformedRowsAreCountedOnlyOnTheFirstRecentPage) {
    auto owner = catalog();
    for (int n = 1; n <= 256; ++n) insertRecord(*owner, record(n, kMinute + n * 1000));
    insertRaw(owner->nameSpace(), SqlValue(test::recordingId(900)), SqlValue(record(900, kMinute).encode()),
              SqlValue(std::string("soon")));
    const auto first = runTask(owner->recentPage(std::nullopt));
    EXPECT_EQ(first.recordings.size(), 256u);
    EXPECT_EQ(first.unreadable, 1);
    EXPECT_EQ(first.recordings.front().id(), test::recordingId(256));
    ASSERT_TRUE(first.cursor.has_value());
    EXPECT_EQ(*first.cursor, "[" + std::to_string(first.recordings.back().createdAtMilliseconds()) + ",\"" +
                                 test::recordingId(1) + "\"]");
    const auto next = runTask(owner->recentPage(first.cursor));
    EXPECT_TRUE(next.recordings.empty());
    EXPECT_EQ(next.unreadable, 0);
    EXPECT_FALSE(next.cursor.has_value());
}

TEST_F(MonitorRecordingCatalogTest, AFullPageGivesACursorAndAnEmptyNextPage) {
    auto owner = catalog();
    for (int n = 1; n <= 256; ++n) insertRecord(*owner, record(n, kMinute));
    const auto first = runTask(owner->page(std::nullopt));
    EXPECT_EQ(first.recordings.size(), 256u);
    EXPECT_EQ(first.cursor, test::recordingId(256));
    const auto next = runTask(owner->page(first.cursor));
    EXPECT_TRUE(next.recordings.empty());
    EXPECT_FALSE(next.cursor.has_value());
    // Equal creation times continue by id.
    const auto recent = runTask(owner->recentPage(std::nullopt));
    EXPECT_EQ(recent.recordings.size(), 256u);
    EXPECT_FALSE(runTask(owner->recentPage(recent.cursor)).cursor.has_value());
}

TEST_F(MonitorRecordingCatalogTest, CursorsThisListingDidNotWriteAreRefused) {
    auto owner = catalog();
    for (const auto* cursor : {"[1,2]", "[1,\"AAAAAAAAAAAAAAAAAAAAAAAA\",3]", "[1]", "[\"1\",\"a\"]", "[1.5,\"a\"]",
                               "{\"updated\":1}", "not json", ""}) {
        SCOPED_TRACE(cursor);
        expectTaskError<FormatError>(owner->recentPage(std::string(cursor)), "Invalid recording history cursor");
    }
    EXPECT_TRUE(runTask(owner->recentPage(std::string("[0,\"a\"]"))).recordings.empty());
}

TEST_F(MonitorRecordingCatalogTest, CompletionTwiceAndRetention) {
    auto owner = catalog();
    const auto pending = runTask(owner->allocate({}, test::recordingTime(kMinute), MonitorRecordingKind::audio, "monitor"));
    const auto partial = runTask(owner->checkpointClosedPartial(pending.id(), 1000, {}, pending));
    EXPECT_EQ(partial.closedBytes(), 1000);
    EXPECT_EQ(runTask(owner->checkpointClosedPartial(pending.id(), 1000, {}, pending)), partial);
    expectTaskError<StateError>(owner->checkpointClosedPartial(pending.id(), 999, {}, pending),
                                "Closed recording size changed");
    expectTaskError<StateError>(owner->checkpointClosedPartial(pending.id(), -1, {}, pending),
                                "Closed recording size changed");
    expectTaskError<StateError>(owner->retain(pending.id(), {}, pending), "Only validated closed recordings can be kept");
    // A completion must agree with the closed partial.
    test::expectError<ArgumentError>(
        [&] { runTask(owner->completeClosedFile(pending.id(), 999, {}, 10, pending, test::kRecordingDigest)); },
        "Invalid closed partial size");
    const auto ready = runTask(owner->completeClosedFile(pending.id(), 1000, {}, 10, pending, test::kRecordingDigest));
    EXPECT_EQ(ready.state(), MonitorRecordingState::ready);
    EXPECT_EQ(runTask(owner->completeClosedFile(pending.id(), 1000, {}, 10, pending, test::kRecordingDigest)), ready);
    expectTaskError<StateError>(owner->completeClosedFile(pending.id(), 1000, {}, 11, pending, test::kRecordingDigest),
                                "Recording cannot complete after retirement");
    const auto kept = runTask(owner->retain(pending.id(), {}, ready));
    EXPECT_EQ(kept.state(), MonitorRecordingState::retained);
    EXPECT_EQ(runTask(owner->retain(pending.id(), {}, kept)), kept);
    EXPECT_EQ(runTask(owner->find(pending.id())), kept);
    // Another purpose under the same id is refused.
    const auto stranger = record(77, kMinute).withState(MonitorRecordingState::pending);
    MonitorRecording::Fields fields = stranger.fields();
    fields.id = pending.id();
    expectTaskError<StateError>(owner->retain(pending.id(), {}, MonitorRecording(fields)), "Recording purpose changed");
    expectTaskError<StateError>(owner->retain(test::recordingId(500), {}, kept), "Recording intent unavailable");
}

TEST_F(MonitorRecordingCatalogTest, ForgettingNeedsADeletingRecordOfTheSamePurpose) {
    auto owner = catalog();
    const auto pending = runTask(owner->allocate({}, test::recordingTime(kMinute), MonitorRecordingKind::audio, "monitor"));
    // No row: nothing to do.
    runTask(owner->forgetDeleted(test::recordingId(500), pending));
    expectTaskError<StateError>(owner->forgetDeleted(pending.id(), pending), "Recording bytes have not been retired");
    MonitorRecording::Fields other = record(1, kMinute).fields();
    other.id = pending.id();
    const auto deleting = runTask(owner->beginDelete(pending.id(), pending));
    EXPECT_EQ(deleting.state(), MonitorRecordingState::deleting);
    expectTaskError<StateError>(owner->forgetDeleted(pending.id(), MonitorRecording(other)), "Recording purpose changed");
    insertRaw(owner->nameSpace(), SqlValue(test::recordingId(600)), SqlValue(std::string("{}")), SqlValue(std::int64_t{0}));
    expectTaskError<StateError>(owner->forgetDeleted(test::recordingId(600), pending), "Recording intent unavailable");
    // Forgetting needs no admission.
    owner->closeAdmission();
    runTask(owner->forgetDeleted(pending.id(), pending));
    EXPECT_FALSE(runTask(owner->find(pending.id(), true)).has_value());
}

TEST_F(MonitorRecordingCatalogTest, TheFirstAllocationReservesTheWholeBudgetAndACompletionFreesTheRest) {
    auto owner = catalog();
    const auto first = runTask(owner->allocate({}, test::recordingTime(kMinute), MonitorRecordingKind::audioVideo, "monitor"));
    EXPECT_EQ(first.reservedBytes(), 2'000'000'000);
    EXPECT_EQ(first.kind(), MonitorRecordingKind::audioVideo);
    expectTaskError<StateError>(owner->allocate({}, test::recordingTime(kMinute), MonitorRecordingKind::audio, "monitor"),
                                "Recording storage budget exhausted");
    const auto partial = runTask(owner->checkpointClosedPartial(first.id(), 500'000'000, {}, first));
    const auto second = runTask(owner->allocate({}, test::recordingTime(kMinute), MonitorRecordingKind::audio, "monitor"));
    EXPECT_EQ(second.reservedBytes(), 1'500'000'000);
    runTask(owner->completeClosedFile(second.id(), 1'000'000'000, {}, 5, second, test::kRecordingDigest));
    const auto third = runTask(owner->allocate({}, test::recordingTime(kMinute), MonitorRecordingKind::audio, "monitor"));
    EXPECT_EQ(third.reservedBytes(), 500'000'000);
    (void)partial;
}

TEST_F(MonitorRecordingCatalogTest, TheBudgetWalksEveryPageAndRefusesAnUnreadableRow) {
    auto owner = catalog();
    std::int64_t used = 0;
    for (int n = 1; n <= 300; ++n) {
        auto small = MonitorRecording({.id = test::recordingId(n), .account = "me", .peer = "monitor",
                                       .createdAt = test::recordingTime(kMinute), .reservedBytes = n});
        used += n;
        insertRecord(*owner, small);
    }
    m_ids = 1000;
    const auto next = runTask(owner->allocate({}, test::recordingTime(kMinute), MonitorRecordingKind::audio, "monitor"));
    EXPECT_EQ(next.reservedBytes(), kMonitorRecordingBudget - used);
    // A record without reservation costs the whole budget.
    insertRecord(*owner, MonitorRecording({.id = test::recordingId(2000), .account = "me", .peer = "monitor",
                                           .createdAt = test::recordingTime(kMinute)}));
    expectTaskError<StateError>(owner->allocate({}, test::recordingTime(kMinute), MonitorRecordingKind::audio, "monitor"),
                                "Recording storage budget exhausted");
}

TEST_F(MonitorRecordingCatalogTest, AnUndecodableRowStopsAllocation) {
    auto owner = catalog();
    insertRaw(owner->nameSpace(), SqlValue(test::recordingId(1)), SqlValue(std::string("{}")), SqlValue(std::int64_t{0}));
    const auto before = rowCount();
    expectTaskError<StateError>(owner->allocate({}, test::recordingTime(kMinute), MonitorRecordingKind::audio, "monitor"),
                                "Recording storage budget unreadable");
    EXPECT_EQ(rowCount(), before);
}

TEST_F(MonitorRecordingCatalogTest, ClosedAdmissionLeavesOnlyCleanup) {
    auto owner = catalog();
    const auto pending = runTask(owner->allocate({}, test::recordingTime(kMinute), MonitorRecordingKind::audio, "monitor"));
    owner->closeAdmission();
    constexpr const char* kRetired = "Recording admission retired";
    expectTaskError<StateError>(owner->find(pending.id()), kRetired);
    expectTaskError<StateError>(owner->page(std::nullopt), kRetired);
    expectTaskError<StateError>(owner->recentPage(std::nullopt), kRetired);
    expectTaskError<StateError>(owner->allocate({}, test::recordingTime(kMinute), MonitorRecordingKind::audio, "monitor"), kRetired);
    expectTaskError<StateError>(owner->completeClosedFile(pending.id(), 5, {}, 5, pending, test::kRecordingDigest), kRetired);
    EXPECT_EQ(runTask(owner->find(pending.id(), true)), pending);
    EXPECT_EQ(runTask(owner->page(std::nullopt, true)).recordings.size(), 1u);
    const auto partial = runTask(owner->checkpointClosedPartial(pending.id(), 5, {}, pending));
    expectTaskError<StateError>(owner->checkpointClosedPartial(pending.id(), 5, [] { return false; }, pending),
                                "Recording cleanup retired");
    EXPECT_EQ(runTask(owner->beginDelete(pending.id(), partial)).state(), MonitorRecordingState::deleting);
}

TEST_F(MonitorRecordingCatalogTest, AProfileSwitchDuringTheTransactionRollsItBack) {
    auto owner = catalog();
    const auto pending = runTask(owner->allocate({}, test::recordingTime(kMinute), MonitorRecordingKind::audio, "monitor"));
    // The caller's test answers true before the transaction and false at
    // the n-th question inside it: each point of the change is checked.
    for (int failAt = 2; failAt <= 3; ++failAt) {
        SCOPED_TRACE(failAt);
        int asked = 0;
        auto switching = [&asked, failAt] { return ++asked < failAt; };
        expectTaskError<StateError>(owner->completeClosedFile(pending.id(), 5, switching, 5, pending, test::kRecordingDigest),
                                    "Recording admission retired");
        EXPECT_EQ(runTask(owner->find(pending.id())), pending);
    }
    // The account stops being current while the budget is walked, or after the insert.
    auto fresh = catalog("fresh");
    const auto before = rowCount();
    // The switch shows at the question after the one that makes it.
    for (int failAt = 1; failAt <= 4; ++failAt) {
        SCOPED_TRACE(failAt);
        int asked = 0;
        auto switching = [this, &asked, failAt] {
            if (++asked >= failAt) m_current = false;
            return true;
        };
        m_current = true;
        expectTaskError<StateError>(fresh->allocate(switching, test::recordingTime(kMinute), MonitorRecordingKind::audio, "monitor"),
                                    "Recording admission retired");
        m_current = true;
        EXPECT_EQ(rowCount(), before);
    }
}

}  // namespace
}  // namespace ulvox
