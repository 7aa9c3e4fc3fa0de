// The native withdrawal journal: its bounds and entry checks, duplicates,
// an absent store, the order of removal and acknowledgement, a withdrawal
// handed again after a failure, the availability announced once per change,
// and the host kept not ready until a retry succeeds. The journal lives in
// the native double, so it outlives a host rebuilt in the test.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ulvoxen_app/finding/tests/finding_native_fixture.h"

namespace ulvox::finding::native_test {
namespace {

// Plays withdrawals through a real host against the native double, whose `journal` list stands in
// for the durable store. A test fills or distorts that list, claims the channel and then compares
// what the handler received (`withdrawn`), which errors came out (`reported`) and how often the
// double was called. `withdrawalFails` and `withdrawalGate` steer the handler, so they must be set
// before the call that delivers the journal. The bool from a claim, refresh or retry tells whether
// the host came out ready.
class JournalTest : public NativeHostTest {
protected:
    // Entry n carries grant n and revision n, counted from 0, so entries of one call never collide
    // and revision 0 is in use. A second call would repeat the same entries.
    void addWithdrawals(int count) {
        for (int n = 0; n < count; ++n) native.addWithdrawal(kAccount, kKey, tokenNumbered("Grant", n), n);
    }
};

TEST_F(JournalTest, PendingWithdrawalsAreHandledThenAcknowledged) {
    addWithdrawals(2);
    // Repeats the first entry exactly. Of three additions two are distinct, so the handler and the
    // acknowledgement each run twice and the journal still ends empty.
    native.addWithdrawal(kAccount, kKey, tokenNumbered("Grant", 0), 0);
    EXPECT_TRUE(claim());
    ASSERT_EQ(withdrawn.size(), 2u);
    EXPECT_EQ(withdrawn[0].grant(), tokenNumbered("Grant", 0));
    EXPECT_EQ(native.count("ackRevocation"), 2u);
    EXPECT_TRUE(native.journal.empty());
    EXPECT_TRUE(host->revocationJournalAvailable());
    EXPECT_TRUE(reported.empty());
}

TEST_F(JournalTest, AWithdrawalIsAcknowledgedOnlyAfterItsHandlerFinished) {
    addWithdrawals(1);
    // An unfinished result makes the handler wait inside its work, which opens the gap between
    // delivery and acknowledgement that this test looks into.
    withdrawalGate = SharedResult<void>();
    const SharedResult<bool> claiming = host->initialize();
    // There is no signal for an acknowledgement that does not come, so a fixed number of event
    // loop turns gives an early one the chance to show.
    for (int turn = 0; turn < 5; ++turn) QCoreApplication::processEvents();
    EXPECT_EQ(withdrawn.size(), 1u);
    EXPECT_EQ(native.count("ackRevocation"), 0u);
    EXPECT_FALSE(claiming.isFinished());
    withdrawalGate->complete();
    EXPECT_TRUE(runTask(awaitResult(claiming)));
    EXPECT_EQ(native.count("ackRevocation"), 1u);
}

TEST_F(JournalTest, RefusedJournalsAsATable) {
    struct Case {
        const char* name;
        std::function<void(testing::FindingNativeDouble&)> arrange;
        std::string reported;
    };
    const std::vector<Case> cases{
        {"1001 entries",
         [](testing::FindingNativeDouble& native) {
             // Grants and revisions all differ, so no duplicate shortens the list and its length
             // alone causes the refusal.
             for (int n = 0; n < 1001; ++n) native.addWithdrawal(kAccount, kKey, tokenNumbered("Grant", n), n);
         },
         kInvalidNativeFindingWithdrawalJournal},
        {"not a list",
         [](testing::FindingNativeDouble& native) {
             native.edit("claim", [](ValueMap& reply, const ValueMap&) { reply.set("pendingRevocations", 1); });
         },
         kInvalidNativeFindingWithdrawalJournal},
        {"a fifth key",
         [](testing::FindingNativeDouble& native) {
             // Pushed straight into the journal because addWithdrawal takes just the four regular
             // fields. Account and key match this host, so the extra key is what makes the entry
             // foreign.
             native.journal.push_back(ValueMap{
                 {"account", kAccount}, {"key", kKey}, {"grant", kGrant}, {"revision", 1}, {"note", "x"}});
         },
         kForeignNativeFindingWithdrawal},
        {"another account",
         [](testing::FindingNativeDouble& native) { native.addWithdrawal(std::string(64, 'c'), kKey, kGrant, 1); },
         kForeignNativeFindingWithdrawal},
        {"revision 4294967296",
         [](testing::FindingNativeDouble& native) { native.addWithdrawal(kAccount, kKey, kGrant, 4294967296LL); },
         kInvalidNativeFindingWithdrawal},
        {"a grant of 23 characters",
         [](testing::FindingNativeDouble& native) { native.addWithdrawal(kAccount, kKey, kGrant.substr(1), 1); },
         kInvalidNativeFindingWithdrawal},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // The old host must go before a new double takes over the same channels. Clearing both
        // records as well keeps one case from passing on the results of the one before.
        host.reset();
        reported.clear();
        withdrawn.clear();
        testing::FindingNativeDouble fresh(channels);
        entry.arrange(fresh);
        host = makeHost();
        EXPECT_FALSE(claim());
        // Exactly one error comes out, and the handler saw nothing: the entry check runs before
        // delivery.
        EXPECT_EQ(reported, (std::vector<std::string>{entry.reported}));
        EXPECT_TRUE(withdrawn.empty());
        EXPECT_FALSE(host->ready());
        EXPECT_FALSE(host->revocationJournalAvailable());
        // `fresh` ends with this iteration, so the host that talks to it has to go first.
        host.reset();
    }
}

TEST_F(JournalTest, AJournalWithoutAStoreFlagCountsAsAbsent) {
    addWithdrawals(1);
    // Removes the flag instead of setting it to false: a missing flag must read as no store, and
    // that is a state, not an error, so nothing is reported.
    native.edit("claim", [](ValueMap& reply, const ValueMap&) { reply.erase("revocationStoreReady"); });
    EXPECT_FALSE(claim());
    EXPECT_TRUE(withdrawn.empty());
    EXPECT_TRUE(reported.empty());
    EXPECT_FALSE(host->revocationJournalAvailable());
    // With the edit cleared the flag is back in the reply, so the missing durability must now hold
    // the withdrawal back by itself.
    native.durable = false;
    native.edits().clear();
    EXPECT_FALSE(refresh());
    EXPECT_TRUE(withdrawn.empty());
}

TEST_F(JournalTest, AWithdrawalStillListedAfterItsAcknowledgementIsHandedAgainAfterARetry) {
    addWithdrawals(1);
    // The double keeps the entry in its journal although the host acknowledged it, so the host
    // finds it listed again.
    native.dropAcknowledged = false;
    EXPECT_FALSE(claim());
    EXPECT_EQ(reported, (std::vector<std::string>{kFindingWithdrawalRemainsNativeOwned}));
    EXPECT_EQ(withdrawn.size(), 1u);
    EXPECT_EQ(host->pendingRevocationCount(), 1u);
    // A recorded failure keeps the host not ready through refreshes.
    EXPECT_FALSE(refresh());
    // The refresh lists the entry once more, yet the handler is not called a second time; that
    // waits for retryRevocations.
    EXPECT_EQ(withdrawn.size(), 1u);
    native.dropAcknowledged = true;
    EXPECT_TRUE(runTask(host->retryRevocations()));
    // The handler gets the same withdrawal twice, so handling one must tolerate repetition.
    EXPECT_EQ(withdrawn.size(), 2u);
    EXPECT_TRUE(host->ready());
    EXPECT_TRUE(host->revocationJournalAvailable());
}

TEST_F(JournalTest, AFailedHandlerLeavesTheWithdrawalPendingUntilARetry) {
    addWithdrawals(1);
    withdrawalFails = true;
    EXPECT_FALSE(claim());
    EXPECT_EQ(reported, (std::vector<std::string>{"withdrawal failed"}));
    EXPECT_EQ(native.count("ackRevocation"), 0u);
    withdrawalFails = false;
    EXPECT_TRUE(runTask(host->retryRevocations()));
    // Both deliveries are recorded, the failed one too, but just the successful one leads to an
    // acknowledgement.
    EXPECT_EQ(withdrawn.size(), 2u);
    EXPECT_EQ(native.count("ackRevocation"), 1u);
}

TEST_F(JournalTest, AnUnconfirmedRetryFails) {
    EXPECT_TRUE(claim());
    native.withhold("retryRevocations");
    expectTaskError<StateError>(host->retryRevocations(), kFindingJournalRetryUnconfirmed);
}

TEST_F(JournalTest, TheAvailabilityIsAnnouncedOncePerChange) {
    int changes = 0;
    QObject::connect(host.get(), &FindingNativeHost::revocationChanges, [&changes] { ++changes; });
    EXPECT_TRUE(claim());
    // Going from unknown to available is the first change. The refresh that finds the same state
    // adds none, the two refreshes without a store add one together, and the store's return makes
    // three.
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(refresh());
    EXPECT_EQ(changes, 1);
    native.storeReady = false;
    EXPECT_FALSE(refresh());
    EXPECT_FALSE(refresh());
    EXPECT_EQ(changes, 2);
    native.storeReady = true;
    EXPECT_TRUE(refresh());
    EXPECT_EQ(changes, 3);
}

TEST_F(JournalTest, NativeRevocationsCallsAreProcessedAndCanTakeReadinessAway) {
    EXPECT_TRUE(claim());
    // The binding ties the call to this host; the state fields are then added as a claim reply
    // would carry them.
    ValueMap call = native.hostBinding();
    call.set("version", 1);
    call.set("observed", true);
    call.set("canRevokeDurably", true);
    call.set("revocationStoreReady", true);
    call.set("pendingRevocations",
             Value(ValueList{ValueMap{{"account", kAccount}, {"key", kKey}, {"grant", kGrant}, {"revision", 4}}}));
    // The double's journal gets the same entry, so the pushed list and the stored one agree when
    // the host acknowledges it.
    native.addWithdrawal(kAccount, kKey, kGrant, 4);
    callApplication("revocations", call);
    ASSERT_EQ(withdrawn.size(), 1u);
    EXPECT_EQ(withdrawn[0].revision(), 4u);
    EXPECT_TRUE(host->ready());
    // The same call with the store gone and an empty list takes readiness away without any refresh
    // by the application.
    call.set("revocationStoreReady", false);
    call.set("pendingRevocations", Value(ValueList{}));
    callApplication("revocations", call);
    EXPECT_FALSE(host->ready());
}

TEST_F(JournalTest, TheJournalOutlivesARebuiltHost) {
    addWithdrawals(1);
    withdrawalFails = true;
    EXPECT_FALSE(claim());
    host.reset();
    withdrawalFails = false;
    host = makeHost();
    EXPECT_TRUE(claim());
    // One delivery went to the first host and failed, the other to the rebuilt one. No retry was
    // needed, since the recorded failure ended with the first host.
    EXPECT_EQ(withdrawn.size(), 2u);
    EXPECT_TRUE(native.journal.empty());
}

}  // namespace
}  // namespace ulvox::finding::native_test
