// The group store kept in memory: commits all or nothing in the order first
// written, refuses what its admission check refuses, and holds the records
// for a second engine of the same run.
#include "ulvox_transport/groups/volatile_group_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_transport/groups/testing/group_engine_bed.h"

namespace ulvox {
namespace {

using test::runTask;

TEST(VolatileGroupStoreTest, CommitsUpsertsAndDeletesInTheOrderFirstWritten) {
    VolatileGroupStore store;
    EXPECT_TRUE(runTask(store.load()).empty());

    runTask(store.commit({{"group|b", "1"}, {"group|a", "2"}, {"seen|x", "3"}}, {}, {}));
    // Rewriting b keeps its first place instead of moving it behind a. Deleting seen|never, which
    // was never written, is no error, and an admission check that agrees changes nothing.
    runTask(store.commit({{"group|b", "4"}}, {"seen|x", "seen|never"}, [] { return true; }));
    const GroupRecordList expected{{"group|b", "4"}, {"group|a", "2"}};
    EXPECT_EQ(runTask(store.load()), expected);
}

TEST(VolatileGroupStoreTest, ARefusedAdmissionWritesNothing) {
    VolatileGroupStore store;
    runTask(store.commit({{"group|a", "1"}}, {}, {}));
    // The refused commit also carries a delete, so a store that removed keys before asking would
    // lose group|a here.
    EXPECT_THROW(runTask(store.commit({{"group|b", "2"}}, {"group|a"}, [] { return false; })), GroupAdmissionCancelled);
    const GroupRecordList expected{{"group|a", "1"}};
    EXPECT_EQ(runTask(store.load()), expected);
}

TEST(VolatileGroupStoreTest, ASecondEngineOfTheSameRunRestoresWhatTheFirstCommitted) {
    auto store = std::make_shared<VolatileGroupStore>();
    // Each call makes a new engine over the one shared store, so the records are all that the two
    // engines have in common.
    const auto build = [&store] {
        PrivateGroupEngineInputs inputs;
        inputs.store = store;
        inputs.localProfile = [] { return test::GroupEngineBed::aliceProfile(); };
        return std::make_unique<PrivateGroupEngine>(std::move(inputs));
    };
    auto first = build();
    runTask(first->start());
    // The closure holds the reference to the first engine and is moved into the change that runs
    // it.
    std::function<QCoro::Task<void>()> adding = [&first]() -> QCoro::Task<void> {
        first->state().installGroup(std::make_shared<PrivateGroup>(test::GroupEngineBed::group("g1")));
        co_return;
    };
    runTask(first->change(std::move(adding)));
    // Closed before the second engine is built, so two running engines never work on the store at
    // once.
    runTask(first->close());

    auto second = build();
    runTask(second->start());
    ASSERT_EQ(second->groups().size(), 1u);
    EXPECT_EQ(second->groups().front()->id(), "g1");
    // The records written by the first engine are all recognised when read back.
    EXPECT_FALSE(second->hasQuarantinedData());
}

}  // namespace
}  // namespace ulvox
