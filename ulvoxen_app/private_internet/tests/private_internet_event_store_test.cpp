// The event store: a resend that gives the same event without building it
// again, a deposited receipt, an old route's record, the expiry second,
// staging once inside the caller's transaction, and the receive record a
// receipt needs.
#include <gtest/gtest.h>

#include "test_support/expect_error.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/private_internet/private_internet_event_store.h"
#include "ulvoxen_app/private_internet/tests/private_internet_wraps.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox::private_internet::test {
namespace {

using ulvox::test::expectTaskError;

// Runs the event store over the fixture's in-memory database, with real route catalogs for Alice
// and Bob. SetUp agrees a route, and send() asks the store for the event under a publication key,
// handing it a builder to call if it has none. The shared counter builds goes up each time that
// builder runs, which is how a test tells a stored event from a new one. The store reads its clock
// through now(), so changing skew moves records towards their expiry without waiting.
class EventStoreTest : public PrivateInternetTest {
protected:
    void SetUp() override {
        PrivateInternetTest::SetUp();
        route = agree();
    }
    // Both sides reserve, because Alice can confirm only with Bob's local half and both ids. Bob's
    // reservation is then discarded unconfirmed, as only Alice's side is used here. A second call
    // gives Alice a route with a new id, which the tests about old routes rely on.
    RouteRef agree() {
        const RouteRef mine = run(alice->reserve(Pair::kBob, yes, std::nullopt));
        const RouteRef theirs = run(bob->reserve(Pair::kAlice, yes, std::nullopt));
        const RouteRef agreed = run(alice->confirm(
            mine, theirs->local(), PrivateInternetConfirmation(theirs->local().id(), mine->local().id()), yes));
        run(bob->discard(theirs));
        return agreed;
    }
    std::int64_t seconds() const { return epochSeconds(now()); }
    // The returned lambda is a coroutine, so its captures live in the closure and not in the
    // coroutine's frame: the closure has to outlive the task it returns. The route is captured by
    // value and stays alive with it.
    transport::PrivateInternetEventStore::Prepare builder(RouteRef on, std::int64_t expires) {
        return [this, on, expires]() -> QCoro::Task<NostrEvent> {
            // Counted on entry, so a build that fails later still counts.
            ++builds;
            auto borrowing = alice->borrowKey(on, [] { return true; }, false);
            std::optional<SecretBytes> key = co_await borrowing;
            NostrEvent event = wrapFor(*on, *key, expires, seconds());
            // The event is complete here, so the key is wiped before the event is handed back.
            key->wipe();
            co_return event;
        };
    }
    // The same expiry goes to the store and to the builder, so the wrap always matches what was
    // asked for. Tests that need the two to differ call events.outgoing directly.
    transport::PrivateInternetOutgoing send(const std::string& key, std::int64_t expires, RouteRef on = nullptr) {
        on = on ? on : route;
        return run(events.outgoing([] { return true; }, expires, builder(on, expires), key, on));
    }

    // The catalogs below hold plain pointers to these vaults. Members are destroyed in reverse
    // order, so the vaults must stay declared before them.
    MemoryKeyVault aliceVault;
    MemoryKeyVault bobVault;
    std::shared_ptr<PrivateInternetRouteCatalog> alice =
        std::make_shared<PrivateInternetRouteCatalog>(catalogSetup("alice", aliceVault));
    std::shared_ptr<PrivateInternetRouteCatalog> bob =
        std::make_shared<PrivateInternetRouteCatalog>(catalogSetup("bob", bobVault));
    PrivateInternetEventStore events{store, [this] { return now(); }, "alice", Nip44V2::kMaximumEncodedLength};
    RouteRef route;
    int builds = 0;
    const transport::PrivateInternetCheck yes = [] { return true; };
};

TEST_F(EventStoreTest, ATextSentTwiceOverTheRouteIsTheSameEventBuiltOnce) {
    const std::int64_t expires = seconds() + 3600;
    const auto first = send("text:m-1", expires);
    const auto second = send("text:m-1", expires);
    // The second send was answered from the record, without calling its builder.
    EXPECT_EQ(builds, 1);
    EXPECT_FALSE(first.deposited);
    EXPECT_FALSE(second.deposited);
    EXPECT_EQ(second.event.id(), first.event.id());
    // The lookup takes the bare message id, while the publication was stored under "text:" plus
    // that id.
    EXPECT_TRUE(run(events.publishedMessage(route, "m-1")));
    EXPECT_FALSE(run(events.publishedMessage(route, "m-2")));
    // Another expiry for the same text is refused.
    expectTaskError<FeatureAdmissionCancelled>(
        events.outgoing(yes, expires - 1, builder(route, expires - 1), "text:m-1", route),
        FeatureAdmissionCancelled().what());
}

TEST_F(EventStoreTest, AReceiptARelayTookIsReportedDepositedAndNotPublishedAgain) {
    const std::int64_t expires = seconds() + 3600;
    const auto first = send("ack:delivered:m-1", expires);
    // The deposit names the route, the publication key and the event, and it must be the very
    // event stored under that key.
    run(events.recordDeposit(route, "ack:delivered:m-1", first.event, yes));
    const auto again = send("ack:delivered:m-1", expires);
    // The caller learns from this flag that nothing is left to send; the build count below shows
    // the event was not made again either.
    EXPECT_TRUE(again.deposited);
    EXPECT_EQ(builds, 1);
    // A deposit of another event, or of no publication, is refused.
    const auto other = send("ack:read:m-1", expires);
    // A publication exists under this key, but first.event belongs to the "delivered" receipt.
    expectTaskError<FeatureAdmissionCancelled>(events.recordDeposit(route, "ack:read:m-1", first.event, yes),
                                               FeatureAdmissionCancelled().what());
    // Here the event is real, but nothing was ever stored under the key for m-9.
    expectTaskError<FeatureAdmissionCancelled>(events.recordDeposit(route, "ack:read:m-9", other.event, yes),
                                               FeatureAdmissionCancelled().what());
}

TEST_F(EventStoreTest, AWrapAddressedElsewhereIsRefusedAsItIsBuilt) {
    const std::int64_t expires = seconds() + 3600;
    // The builder's wrap expires one second after the expiry given to the store, so the mismatch
    // shows only once the wrap has been built.
    expectTaskError<FormatError>(events.outgoing(yes, expires, builder(route, expires + 1), "text:m-1", route),
                                 kWrongPublicationAddress);
    // The refused wrap must leave no record, or the message would count as published.
    EXPECT_FALSE(run(events.publishedMessage(route, "m-1")));
}

TEST_F(EventStoreTest, AnOldRoutesRecordIsRefusedUntilItExpires) {
    const std::int64_t expires = seconds() + 600;
    send("text:m-1", expires);
    const RouteRef next = agree();
    ASSERT_NE(next->local().id(), route->local().id());
    // The publication key is still taken by the first route's record, so the new route can't use
    // it yet, even with the same expiry.
    expectTaskError<FeatureAdmissionCancelled>(
        events.outgoing(yes, expires, builder(next, expires), "text:m-1", next), FeatureAdmissionCancelled().what());
    // The record expires 600 seconds after the start, so this puts the clock exactly on its expiry
    // and discardExpired() may remove it.
    skew = std::chrono::seconds(600);
    run(events.discardExpired());
    const std::int64_t later = seconds() + 600;
    const auto fresh = send("text:m-1", later, next);
    EXPECT_FALSE(fresh.deposited);
    EXPECT_TRUE(run(events.publishedMessage(next, "m-1")));
    // The new record answers for the new route only, though the message id is the same.
    EXPECT_FALSE(run(events.publishedMessage(route, "m-1")));
}

TEST_F(EventStoreTest, ARecordWhoseExpiryIsTheCurrentSecondIsExpired) {
    const std::int64_t expires = seconds() + 5;
    send("text:m-1", expires);
    // One microsecond short of the expiry: the record still answers, and discardExpired() leaves
    // its row alone.
    skew = std::chrono::seconds(5) - 1us;
    EXPECT_TRUE(run(events.publishedMessage(route, "m-1")));
    run(events.discardExpired());
    EXPECT_EQ(rows(events.nameSpace()).size(), 1u);
    // Now the current second equals the expiry. The lookup already answers false before the row is
    // removed, so readers don't depend on the cleanup having run.
    skew = std::chrono::seconds(5);
    EXPECT_FALSE(run(events.publishedMessage(route, "m-1")));
    run(events.discardExpired());
    EXPECT_TRUE(rows(events.nameSpace()).empty());
}

TEST_F(EventStoreTest, AParcelIsStagedOnceThenFinishedAndOnlyItsTextMayBeAcknowledged) {
    const transport::PrivateInternetParcel parcel{std::string(64, '9'), seconds() + 900, {}};
    EXPECT_FALSE(run(events.staged(parcel)));
    EXPECT_FALSE(run(events.admitted(parcel)));
    run(events.stage(route, parcel, "m-7", yes));
    transport::PrivateInternetParcel repeat = parcel;
    // The repeat has the same event id but expires 50 seconds later. The first staging wins:
    // receivedExpiration() below still gives 900 seconds from the start, not 950.
    repeat.expiration = parcel.expiration + 50;
    run(events.stage(route, repeat, "m-7", yes));
    EXPECT_TRUE(run(events.staged(parcel)));
    EXPECT_FALSE(run(events.admitted(parcel)));
    EXPECT_EQ(run(events.receivedExpiration(route, "m-7")), parcel.expiration);
    EXPECT_EQ(run(events.receivedExpiration(route, "m-8")), std::nullopt);
    run(events.finish(parcel, yes));
    // Finishing moves the parcel from staged to admitted; it is never both at once.
    EXPECT_FALSE(run(events.staged(parcel)));
    EXPECT_TRUE(run(events.admitted(parcel)));
    const RouteRef next = agree();
    // The receive record belongs to the route the text came over, so a receipt for m-7 can't be
    // based on a newer route.
    EXPECT_EQ(run(events.receivedExpiration(next, "m-7")), std::nullopt);
    // The check answers false, and the caller gets a cancellation instead of a silent return.
    expectTaskError<FeatureAdmissionCancelled>(events.stage(route, parcel, "m-9", [] { return false; }),
                                               FeatureAdmissionCancelled().what());
}

TEST_F(EventStoreTest, StagingInsideTheMessagesTransactionLandsWithItOrNotAtAll) {
    const auto write = [this](bool commit) {
        // The job gets copies of the namespace and route ids, so it doesn't reach into the fixture
        // while it runs on the database.
        run(database.run([ns = events.nameSpace(), local = route->own.id, remote = route->peer.id,
                          commit](SqlDatabase& db) {
            SqlTransaction transaction(db);
            FeatureStore::putInJob(db, "messages", "m-1", "{}", 1);
            // Takes the open database and starts from the caller's transaction, so the message and
            // the staging share one outcome.
            PrivateInternetEventStore::stageInJob(db, ns, Pair::kBob, local, remote, std::string(64, '8'), "m-1",
                                                  99, 1);
            // Without the commit, the transaction is rolled back when it leaves scope, and both
            // writes go with it.
            if (commit) transaction.commit();
        }));
    };
    write(false);
    EXPECT_TRUE(rows("messages").empty());
    EXPECT_TRUE(rows(events.nameSpace()).empty());
    write(true);
    EXPECT_EQ(rows("messages").size(), 1u);
    // One staging writes two rows in the store's namespace, so a staging that landed by half would
    // show up as one.
    EXPECT_EQ(rows(events.nameSpace()).size(), 2u);
}

}  // namespace
}  // namespace ulvox::private_internet::test
