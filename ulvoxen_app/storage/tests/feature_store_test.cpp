// The feature store: namespaced records, guarded and verified commits that
// land whole or not at all, insertion order, and the mesh frame adapter.
#include "ulvoxen_app/storage/history/feature_store.h"

#include <gtest/gtest.h>

#include "ulvoxen_app/storage/testing/storage_test_support.h"
#include "test_support/expect_error.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/sql/storage_errors.h"

namespace ulvox {
namespace {

using std::chrono::microseconds;

// Runs the store against a database service opened for each test. Time comes from m_clock, which a
// test moves by hand, so stored times can be compared exactly.
class FeatureStoreTest : public test::StorageTest {
protected:
    void SetUp() override {
        m_service = openService();
        m_store = std::make_unique<FeatureStore>(*m_service);
    }

    // A guard that answers the given values in turn and counts its calls.
    AdmissionCheck guard(std::vector<bool> answers) {
        // The position is kept in the fixture, not in the guard, so a second guard in the same
        // test goes on from where the first stopped unless m_guardCalls is reset. Asking more
        // often than there are answers makes at() throw, which fails the test.
        return [this, answers = std::move(answers)] { return answers.at(m_guardCalls++); };
    }

    // Keeps the order in which list returns the records, so tests can check order as well as
    // content.
    std::vector<std::string> ids(std::string_view nameSpace) {
        std::vector<std::string> result;
        for (const auto& record : test::runTask(m_store->list(std::string(nameSpace)))) result.push_back(record.id);
        return result;
    }

    // Declared before the store built on it: members are destroyed in reverse order, so the store
    // goes first.
    std::unique_ptr<DatabaseService> m_service;
    std::unique_ptr<FeatureStore> m_store;
    std::size_t m_guardCalls = 0;
};

TEST_F(FeatureStoreTest, PutReadRemoveWithinANamespace) {
    EXPECT_FALSE(test::runTask(m_store->read("ns", "a")));
    test::runTask(m_store->put("ns", "a", "{\"v\":1}"));
    // The same id in a second namespace; it has to survive the removal of "a" from "ns" below.
    test::runTask(m_store->put("other", "a", "elsewhere"));
    EXPECT_EQ(test::runTask(m_store->read("ns", "a")), "{\"v\":1}");
    const auto records = test::runTask(m_store->list("ns"));
    ASSERT_EQ(records.size(), 1u);
    // The last field is the time of the write in milliseconds, while the clock is moved in
    // microseconds.
    EXPECT_EQ(records[0], (FeatureRecord{"ns", "a", "{\"v\":1}", 1'714'566'645'123}));
    test::runTask(m_store->remove("ns", "a"));
    // Removing an id that does not exist is not an error.
    test::runTask(m_store->remove("ns", "missing"));
    EXPECT_FALSE(test::runTask(m_store->read("ns", "a")));
    EXPECT_EQ(test::runTask(m_store->read("other", "a")), "elsewhere");
}

TEST_F(FeatureStoreTest, StoresHostileTextVerbatim) {
    // The text has a zero byte in its middle, where a string built from a plain character pointer
    // would end, besides quotes and SQL of its own.
    const std::string hostile = test::literalText("'); DELETE FROM feature_records; --\0\"\\");
    // Used as namespace, id and data at once, so each of the three columns has to take it
    // unchanged.
    test::runTask(m_store->put(hostile, hostile, hostile));
    EXPECT_EQ(test::runTask(m_store->read(hostile, hostile)), hostile);
    EXPECT_EQ(test::runTask(m_store->list(hostile)).at(0).data, hostile);
}

TEST_F(FeatureStoreTest, CommitDeletesFirstThenWritesWithOneTime) {
    test::runTask(m_store->put("ns", "old", "1"));
    test::runTask(m_store->put("ns", "both", "1"));
    m_clock.time += microseconds(5'000'999);
    // "both" is in the write list and the delete list. Because the deletes run first it ends up
    // with the value "2"; in the opposite order it would be gone.
    test::runTask(m_store->commit("ns", {{"both", "2"}, {"new", "3"}}, {"old", "both"}));
    const auto records = test::runTask(m_store->list("ns"));
    ASSERT_EQ(records.size(), 2u);
    // The clock moved by 5000.999 ms, yet the stored time moves by 5001, from 645'123 to 650'124
    // in its last digits: whole milliseconds are taken from the full clock value, not from the
    // step alone.
    for (const auto& record : records) EXPECT_EQ(record.updated, 1'714'566'650'124);
    EXPECT_EQ(test::runTask(m_store->read("ns", "both")), "2");
    EXPECT_FALSE(test::runTask(m_store->read("ns", "old")));
}

TEST_F(FeatureStoreTest, EmptyGuardedCommitAsksTheGuardTwiceAndWritesNothing) {
    // The guard is asked once before and once after the writes, even when there are none.
    test::runTask(m_store->commitGuarded("ns", {}, {}, guard({true, true})));
    EXPECT_EQ(m_guardCalls, 2u);
    EXPECT_TRUE(test::runTask(m_store->list("ns")).empty());
}

TEST_F(FeatureStoreTest, RefusedGuardLeavesTheNamespaceAsItWas) {
    test::runTask(m_store->put("ns", "keep", "1"));
    struct Case {
        const char* name;
        std::vector<bool> answers;
    };
    // "before" refuses at the first question. "after" agrees first and refuses at the second, when
    // the changes have been made and must be undone.
    for (const auto& entry : {Case{"before", {false}}, Case{"after", {true, false}}}) {
        // Without this the second case would start at its second answer, false, and be refused at
        // the first question; the test would still pass, but without trying the late refusal.
        m_guardCalls = 0;
        {
            SCOPED_TRACE(::testing::Message() << entry.name);
            test::expectError<FeatureAdmissionCancelled>(
                [&] {
                    // "keep" is deleted and rewritten in the same commit, so a partial undo would
                    // show as a missing record or as the value "changed".
                    test::runTask(m_store->commitGuarded("ns", {{"new", "2"}, {"keep", "changed"}}, {"keep"},
                                                         guard(entry.answers)));
                },
                "FeatureAdmissionCancelled");
        }
        EXPECT_EQ(ids("ns"), std::vector<std::string>{"keep"}) << entry.name;
        EXPECT_EQ(test::runTask(m_store->read("ns", "keep")), "1") << entry.name;
    }
}

TEST_F(FeatureStoreTest, VerifiedCommitWritesExactlyOneRecord) {
    // The value holds the two UTF-8 bytes of a non-ASCII letter, which must compare equal when the
    // record is read back.
    test::runTask(m_store->commitVerified("ns", "one", "{\"x\":\"\xc3\xa9\"}", guard({true, true})));
    EXPECT_EQ(ids("ns"), std::vector<std::string>{"one"});
    EXPECT_EQ(test::runTask(m_store->read("ns", "one")), "{\"x\":\"\xc3\xa9\"}");
}

TEST_F(FeatureStoreTest, VerifiedCommitRefusesADifferentReadBack) {
    // A trigger stands in for a store that returns something else than it was given.
    m_service->database().execute(
        "CREATE TRIGGER alter_written AFTER INSERT ON feature_records WHEN NEW.namespace = 'ns' "
        "BEGIN UPDATE feature_records SET data = 'altered' WHERE rowid = NEW.rowid; END");
    // The trigger changes the row as part of the insert, so the read-back finds "altered" where
    // "original" was given. The empty guard means that nothing else can refuse this commit.
    test::expectError<FeatureRecordReadbackMismatch>(
        [&] { test::runTask(m_store->commitVerified("ns", "one", "original", {})); }, "FeatureRecordReadbackMismatch");
    // The mismatch undoes the insert too; the altered record does not stay behind.
    EXPECT_TRUE(test::runTask(m_store->list("ns")).empty());
}

TEST_F(FeatureStoreTest, InsertionOrderPutsReplacedRecordsLast) {
    for (const char* id : {"a", "b", "c"}) test::runTask(m_store->put("private_receipts", id, id));
    // Replacing "a" gives it a new place at the end, hence b, c, a. The test does not move the
    // clock, so the update times cannot account for this order.
    test::runTask(m_store->put("private_receipts", "a", "again"));
    // Although listInInsertionOrder takes no namespace, this record must not appear in its result.
    test::runTask(m_store->put("elsewhere", "z", "z"));
    std::vector<std::string> order;
    for (const auto& record : test::runTask(m_store->listInInsertionOrder())) order.push_back(record.id);
    EXPECT_EQ(order, (std::vector<std::string>{"b", "c", "a"}));
}

TEST_F(FeatureStoreTest, ListOrdersByLastUpdate) {
    test::runTask(m_store->put("ns", "late", "1"));
    // Sets the clock back 10 ms, so the record written second carries the earlier time. Listing it
    // first shows that time decides, not the order of writing.
    m_clock.time -= microseconds(10'000);
    test::runTask(m_store->put("ns", "early", "1"));
    EXPECT_EQ(ids("ns"), (std::vector<std::string>{"early", "late"}));
}

TEST_F(FeatureStoreTest, ClosedServiceFailsTheStore) {
    // The store itself stays usable as an object; the error comes out of the task when it is run.
    m_service->close();
    test::expectError<StateError>([this] { test::runTask(m_store->read("ns", "a")); }, "Database service is closed");
}

// Adds nothing to the fixture; it gives the adapter's tests a suite name of their own.
class FeatureMeshStoreTest : public FeatureStoreTest {};

TEST_F(FeatureMeshStoreTest, LoadsPutsRemovesAndClearsItsNamespace) {
    FeatureMeshStore notices("area_notices", *m_store);
    // Lies in another namespace of the same store, to show at the end that clear leaves it alone.
    test::runTask(m_store->put("area_flags", "f", "flag"));
    test::runTask(notices.put("1", "frame-1"));
    // One millisecond, the unit of the stored times, so the two frames get different times and
    // their order is settled.
    m_clock.time += microseconds(1000);
    test::runTask(notices.put("2", "frame-2"));
    EXPECT_EQ(test::runTask(notices.load()), (std::vector<std::string>{"frame-1", "frame-2"}));
    test::runTask(notices.remove("1"));
    EXPECT_EQ(test::runTask(notices.load()), std::vector<std::string>{"frame-2"});
    test::runTask(notices.clear());
    EXPECT_TRUE(test::runTask(notices.load()).empty());
    EXPECT_EQ(test::runTask(m_store->read("area_flags", "f")), "flag");
}

TEST_F(FeatureMeshStoreTest, RefusedPutKeepsTheEvictedFrames) {
    FeatureMeshStore notices("area_notices", *m_store);
    test::runTask(notices.put("old", "frame-old"));
    // The second answer refuses after the writes, so the new frame and the eviction of "old" are
    // undone together. Unlike commitGuarded, putGuarded reports the refusal as false instead of
    // throwing.
    EXPECT_FALSE(test::runTask(notices.putGuarded("new", "frame-new", guard({true, false}), {"old"})));
    EXPECT_EQ(test::runTask(notices.load()), std::vector<std::string>{"frame-old"});
    // The second guard's answers have to be read from the start again.
    m_guardCalls = 0;
    EXPECT_TRUE(test::runTask(notices.putGuarded("new", "frame-new", guard({true, true}), {"old"})));
    EXPECT_EQ(test::runTask(notices.load()), std::vector<std::string>{"frame-new"});
}

}  // namespace
}  // namespace ulvox
