// The route catalog: a route's seven days to the microsecond, relays that
// stop being allowed, refused key reuse, withdrawals owed until told or
// expired, keys that do not match their proposal, records of another vault
// scope, and a reservation cut short between its record and its keys.
#include <gtest/gtest.h>

#include "test_support/expect_error.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/private_internet/tests/private_internet_fixture.h"

namespace ulvox::private_internet::test {
namespace {

using ulvox::test::expectTaskError;

// All catalogs here share the fixture's store and clock. Two catalogs with the same account and
// vault therefore stand for one device before and after a restart.
class RouteCatalogTest : public PrivateInternetTest {
protected:
    std::shared_ptr<PrivateInternetRouteCatalog> make(const std::string& account, MemoryKeyVault& vault,
                                                      const std::string& scope = "scope-1") {
        return std::make_shared<PrivateInternetRouteCatalog>(catalogSetup(account, vault, scope));
    }
    // A check that holds for good, for calls whose admission is not what the test is about.
    static Check yes() {
        return [] { return true; };
    }
    // Alice's route to Bob, agreed with a proposal Bob's catalog made.
    RouteRef agree(PrivateInternetRouteCatalog& own, PrivateInternetRouteCatalog& other,
                   const std::string& contact = Pair::kBob, const std::string& back = Pair::kAlice) {
        // Each side makes a proposal of its own. The confirmation names the remote proposal first
        // and the local one second; the other order would pair nothing.
        const RouteRef mine = run(own.reserve(contact, yes(), std::nullopt));
        const RouteRef theirs = run(other.reserve(back, yes(), std::nullopt));
        const PrivateInternetConfirmation confirmation(theirs->local().id(), mine->local().id());
        const RouteRef agreed = run(own.confirm(mine, theirs->local(), confirmation, yes()));
        // Only this side's catalog is under test: the other's proposal has served.
        run(other.discard(theirs));
        return agreed;
    }
    // A second "alice" catalog reads the same records and vault, as a new process would. The first
    // object stays alive and still answers from memory, so tests should ask the returned one about
    // routes.
    std::shared_ptr<PrivateInternetRouteCatalog> restored(MemoryKeyVault& vault, const std::string& scope = "scope-1") {
        auto again = make("alice", vault, scope);
        run(again->restore());
        return again;
    }

    // The vaults come before the catalogs, which keep pointers to them.
    MemoryKeyVault aliceVault;
    MemoryKeyVault bobVault;
    std::shared_ptr<PrivateInternetRouteCatalog> alice = make("alice", aliceVault);
    std::shared_ptr<PrivateInternetRouteCatalog> bob = make("bob", bobVault);
};

TEST_F(RouteCatalogTest, ARouteIsOwnedForSevenDaysExclusiveAndMaintenanceRetiresItWithItsKeys) {
    const RouteRef route = agree(*alice, *bob);
    ASSERT_TRUE(alice->owns(route));
    EXPECT_EQ(alice->active(Pair::kBob), route);
    // 7 × 86400 = 604800 seconds.
    EXPECT_EQ(route->expiresAt(), route->created() + std::chrono::seconds(604800));
    // One slot for the receive key and one for the send key.
    EXPECT_EQ(aliceVault.slots.size(), 2u);
    // The end is exclusive: one microsecond before it the route is still owned, at the very
    // instant it is not. Ownership ends by the clock alone, before any maintenance has run.
    skew = std::chrono::seconds(604800) - 1us;
    EXPECT_TRUE(alice->owns(route));
    skew = std::chrono::seconds(604800);
    EXPECT_FALSE(alice->owns(route));
    EXPECT_EQ(alice->active(Pair::kBob), nullptr);
    run(alice->maintain());
    EXPECT_TRUE(rows(alice->nameSpace()).empty());
    EXPECT_TRUE(aliceVault.slots.empty());
}

TEST_F(RouteCatalogTest, AConfiguredRelayTakenAwayEndsOwnershipAtOnceAndARestartDropsTheRoute) {
    // Must be set before the agreement, because the proposal lists the relays offered at the time
    // it is made.
    configured = kRelayOwn;
    const RouteRef route = agree(*alice, *bob);
    ASSERT_EQ(route->local().relays(), (std::vector<std::string>{kRelayA, kRelayB, kRelayOwn}));
    EXPECT_EQ(alice->contactsOffering(kRelayOwn), std::vector<std::string>{Pair::kBob});
    configured.reset();
    // Nothing runs between the reset and this line, so ownership is judged against the current
    // configuration at each call.
    EXPECT_FALSE(alice->owns(route));
    const auto again = restored(aliceVault);
    EXPECT_EQ(again->activeRoute(Pair::kBob), nullptr);
    EXPECT_TRUE(rows(alice->nameSpace()).empty());
    EXPECT_TRUE(aliceVault.slots.empty());
    // A route dropped at a restart leaves no withdrawal owed to the contact, unlike one ended by
    // withdraw().
    EXPECT_TRUE(run(again->withdrawals(Pair::kBob)).empty());
}

TEST_F(RouteCatalogTest, ARestartRestoresTheActiveRouteWithItsKeys) {
    const RouteRef route = agree(*alice, *bob);
    const auto again = restored(aliceVault);
    const RouteRef back = again->activeRoute(Pair::kBob);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->local().id(), route->local().id());
    EXPECT_EQ(back->remote()->id(), route->remote()->id());
    // Records keep milliseconds, so the restored time is the original one cut down, not equal to
    // it.
    EXPECT_EQ(back->created(), std::chrono::floor<std::chrono::milliseconds>(route->created()));
    // The last argument picks the key: true for receiving, false for sending, as with slot().
    const std::optional<SecretBytes> key = run(again->borrowKey(back, yes(), true));
    ASSERT_TRUE(key.has_value());
    // Deriving the public key proves that the secret belongs to the restored proposal, which its
    // mere presence would not.
    EXPECT_EQ(nostrHex(testCurve()->publicKey(key->view())), back->local().recipientKey());
}

TEST_F(RouteCatalogTest, ASecondReservationWhilePendingIsRefused) {
    // The result is dropped, yet the reservation stays pending in the catalog, and that is what
    // the next call runs into.
    run(alice->reserve(Pair::kBob, yes(), std::nullopt));
    expectTaskError<FeatureAdmissionCancelled>(alice->reserve(Pair::kBob, yes(), std::nullopt),
                                               FeatureAdmissionCancelled().what());
    // A barred contact is refused with the same error, although nothing is pending for it.
    barred.insert(std::string(64, 'c'));
    expectTaskError<FeatureAdmissionCancelled>(alice->reserve(std::string(64, 'c'), yes(), std::nullopt),
                                               FeatureAdmissionCancelled().what());
}

TEST_F(RouteCatalogTest, AConfirmationReusingAKeyOfTheActiveRouteIsRefusedAndThePendingRouteStays) {
    const RouteRef first = agree(*alice, *bob);
    const RouteRef mine = run(alice->reserve(Pair::kBob, yes(), std::nullopt));
    // Bob's old proposal again: its keys are those of the active route.
    const PrivateInternetConfirmation confirmation(first->remote()->id(), mine->local().id());
    expectTaskError<FormatError>(alice->confirm(mine, *first->remote(), confirmation, yes()),
                                 kInvalidRelationshipConfirmation);
    // A refused confirmation must leave the pending route usable: the same one is confirmed
    // successfully at the end of this test.
    EXPECT_EQ(alice->pendingRoute(Pair::kBob), mine);
    EXPECT_EQ(alice->activeRoute(Pair::kBob), first);
    // A confirmation that pairs other proposals is refused the same way.
    const RouteRef theirs = run(bob->reserve(Pair::kAlice, yes(), std::nullopt));
    // The remote id is right, but the local one is that of the active route's proposal instead of
    // the pending one's.
    const PrivateInternetConfirmation wrong(theirs->local().id(), first->local().id());
    expectTaskError<FormatError>(alice->confirm(mine, theirs->local(), wrong, yes()),
                                 kInvalidRelationshipConfirmation);
    // A fresh agreement replaces the route and retires the old one.
    const PrivateInternetConfirmation right(theirs->local().id(), mine->local().id());
    const RouteRef second = run(alice->confirm(mine, theirs->local(), right, yes()));
    EXPECT_EQ(alice->activeRoute(Pair::kBob), second);
    EXPECT_FALSE(alice->owns(first));
    // One record and two keys are those of the new route alone, so the old one left neither keys
    // nor a withdrawal behind.
    EXPECT_EQ(rows(alice->nameSpace()).size(), 1u);
    EXPECT_EQ(aliceVault.slots.size(), 2u);
}

TEST_F(RouteCatalogTest, AReceivedWithdrawalRetiresOnlyTheRouteItNames) {
    const RouteRef route = agree(*alice, *bob);
    const RouteRef pending = run(alice->reserve(Pair::kBob, yes(), std::nullopt));
    // An id that matches no route changes nothing, so a late withdrawal of an older route cannot
    // end the current one.
    run(alice->withdraw(Pair::kBob, std::string(64, 'e')));
    EXPECT_EQ(alice->activeRoute(Pair::kBob), route);
    // A contact names its own proposal, which on this side is the route's remote one. The pending
    // route has no part in it and survives.
    run(alice->withdraw(Pair::kBob, route->remote()->id()));
    EXPECT_EQ(alice->activeRoute(Pair::kBob), nullptr);
    EXPECT_EQ(alice->pendingRoute(Pair::kBob), pending);
    // The contact already knows, so nothing is owed back. Only a withdrawal made on this side has
    // to be told.
    EXPECT_TRUE(run(alice->withdrawals(Pair::kBob)).empty());
}

TEST_F(RouteCatalogTest, AWithdrawalIsOfferedUntilAcknowledgedOrExpired) {
    const RouteRef route = agree(*alice, *bob);
    run(alice->withdraw(Pair::kBob));
    // The keys go at once; the record stays behind to carry the withdrawal.
    EXPECT_TRUE(aliceVault.slots.empty());
    std::vector<PrivateInternetWithdrawal> owed = run(alice->withdrawals(Pair::kBob));
    ASSERT_EQ(owed.size(), 1u);
    // The proposal named is Alice's own, which the contact knows as the remote one of its route.
    EXPECT_EQ(owed[0].proposalId(), route->local().id());
    // Still owed after a restart.
    const auto again = restored(aliceVault);
    ASSERT_EQ(run(again->withdrawals(Pair::kBob)).size(), 1u);
    // The restarted catalog acknowledges, and the row disappears for both objects because they
    // share the store.
    run(again->acknowledgeWithdrawal(owed[0]));
    EXPECT_TRUE(run(again->withdrawals(Pair::kBob)).empty());
    EXPECT_TRUE(rows(alice->nameSpace()).empty());

    const RouteRef next = agree(*alice, *bob);
    run(alice->withdraw(Pair::kBob));
    // Seven days on, the contact's route has run out by itself, so there is nothing left to tell.
    // The withdrawal is no longer offered even before maintain() removes its record.
    skew = std::chrono::seconds(604800);
    EXPECT_TRUE(run(alice->withdrawals(Pair::kBob)).empty());
    run(alice->maintain());
    EXPECT_TRUE(rows(alice->nameSpace()).empty());
    (void)next;
}

TEST_F(RouteCatalogTest, KeysThatDoNotMatchTheirProposalCountAsMissing) {
    const RouteRef route = agree(*alice, *bob);
    const std::string receive = alice->slot(route->local().id(), true);
    // 32 bytes are still a key of the right length, so only a comparison with the proposal's
    // public key can find the mismatch.
    aliceVault.slots[receive] = Bytes(32, 7);
    EXPECT_FALSE(run(alice->borrowKey(route, yes(), true)).has_value());
    // The send key is judged separately and can still be borrowed while the receive key cannot.
    EXPECT_TRUE(run(alice->borrowKey(route, yes(), false)).has_value());
    // The key itself is good here; the check that answers false is the only reason for getting
    // nothing.
    EXPECT_FALSE(run(alice->borrowKey(route, [] { return false; }, false)).has_value());
    const auto again = restored(aliceVault);
    // A restart needs both keys. One that does not match drops the whole route, and the intact
    // send key goes with it.
    EXPECT_EQ(again->activeRoute(Pair::kBob), nullptr);
    EXPECT_TRUE(aliceVault.slots.empty());
    EXPECT_TRUE(rows(alice->nameSpace()).empty());
}

TEST_F(RouteCatalogTest, RecordsOfAnotherVaultScopeGoWithTheirKeysButUnexpiredWithdrawalsStayUnoffered) {
    agree(*alice, *bob);
    // The vault's content is the same and only the scope differs, so the scope noted in the record
    // decides.
    const auto otherScope = restored(aliceVault, "scope-2");
    EXPECT_EQ(otherScope->activeRoute(Pair::kBob), nullptr);
    EXPECT_TRUE(aliceVault.slots.empty());
    EXPECT_TRUE(rows(alice->nameSpace()).empty());

    // A fresh catalog is used because alice was never told that its route's record and keys are
    // gone.
    auto fresh = make("alice", aliceVault);
    agree(*fresh, *bob);
    run(fresh->withdraw(Pair::kBob));
    const auto later = restored(aliceVault, "scope-2");
    // The withdrawal belongs to "scope-1" and has not expired, so another scope keeps its record
    // but does not offer it.
    EXPECT_EQ(rows(alice->nameSpace()).size(), 1u);
    EXPECT_TRUE(run(later->withdrawals(Pair::kBob)).empty());
}

TEST_F(RouteCatalogTest, AVaultThatAnswersLaterStoresReadsAndRestoresTheRoutesKeys) {
    // With this set the vault answers after the call has returned, so reserving, confirming and
    // restoring all have to wait for it.
    aliceVault.suspending = true;
    bobVault.suspending = true;
    const RouteRef route = agree(*alice, *bob);
    ASSERT_TRUE(alice->owns(route));
    EXPECT_EQ(aliceVault.slots.size(), 2u);
    for (const auto& [name, key] : aliceVault.slots) {
        // Both slot names contain the id of Alice's own proposal, which ties the keys to one route
        // when they are looked up or removed.
        EXPECT_NE(name.find(route->local().id()), std::string::npos) << name;
    }
    const auto again = restored(aliceVault);
    ASSERT_NE(again->active(Pair::kBob), nullptr);
    EXPECT_EQ(again->active(Pair::kBob)->own.id, route->local().id());
}

TEST_F(RouteCatalogTest, AReservationCutShortLeavesNoRouteAndNoKey) {
    // The vault refuses the send key after the record and the receive key.
    auto failingSetup = catalogSetup("alice", aliceVault);
    // Passes everything on to the real vault except storing a name that ends in ":send". The
    // receive key therefore does get stored, and the clean-up can remove it again.
    struct Refusing final : DeferredPrekeyStorage {
        explicit Refusing(MemoryKeyVault& inner) : inner(inner) {}
        QCoro::Task<void> storeSecret(std::string name, SecretBytes secret) override {
            if (name.ends_with(":send")) throw StateError("vault refused");
            auto storing = inner.storeSecret(std::move(name), std::move(secret));
            co_await storing;
        }
        QCoro::Task<std::optional<SecretBytes>> readSecret(std::string name) override {
            auto reading = inner.readSecret(std::move(name));
            co_return co_await reading;
        }
        QCoro::Task<void> remove(std::string name) override {
            auto removing = inner.remove(std::move(name));
            co_await removing;
        }
        // The same scope that make() uses by default, so these records count as alice's own.
        QCoro::Task<std::string> verifyAvailability() override { co_return std::string("scope-1"); }
        MemoryKeyVault& inner;
    } refusing(aliceVault);
    // The catalog keeps this pointer. The vault is declared before the catalog and so is destroyed
    // after it.
    failingSetup.vault = &refusing;
    auto cut = std::make_shared<PrivateInternetRouteCatalog>(std::move(failingSetup));
    // The vault's own error reaches the caller unchanged.
    expectTaskError<StateError>(cut->reserve(Pair::kBob, yes(), std::nullopt), "vault refused");
    EXPECT_EQ(cut->pendingRoute(Pair::kBob), nullptr);
    // The failed reservation undid its earlier steps itself, with no restart or maintenance in
    // between.
    EXPECT_TRUE(rows(alice->nameSpace()).empty());
    EXPECT_TRUE(aliceVault.slots.empty());

    // A process that died after the record and both keys: the pending route
    // is not restored, and its keys go with its record.
    run(alice->reserve(Pair::kBob, yes(), std::nullopt));
    // Makes sure that the keys were really there, so that the empty vault below shows a removal.
    ASSERT_EQ(aliceVault.slots.size(), 2u);
    const auto again = restored(aliceVault);
    EXPECT_EQ(again->pendingRoute(Pair::kBob), nullptr);
    EXPECT_TRUE(aliceVault.slots.empty());
    EXPECT_TRUE(rows(alice->nameSpace()).empty());
}

TEST_F(RouteCatalogTest, AClosedCatalogOwnsNothingAndAdmitsNothing) {
    const RouteRef route = agree(*alice, *bob);
    run(alice->close());
    // The route has not expired; closing alone ends ownership.
    EXPECT_FALSE(alice->owns(route));
    EXPECT_TRUE(alice->activeRoutes().empty());
    // The same error as for a barred contact, so callers need no separate handling for a catalog
    // that is closed.
    expectTaskError<FeatureAdmissionCancelled>(alice->reserve(Pair::kBob, yes(), std::nullopt),
                                               FeatureAdmissionCancelled().what());
}

}  // namespace
}  // namespace ulvox::private_internet::test
