// The local finding permissions: granting and revoking with their rows, the
// load's revocation of grants whose contact changed, broken rows that leave
// the repository unavailable until a retry, the latest of two calls
// winning, native withdrawals and their limits, leases, contact identifiers
// and commits that land whole or not at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/finding/finding_permission_repository.h"
#include "ulvoxen_app/finding/tests/finding_store_fixture.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox::finding::repository_cases {
namespace {

using ulvox::test::expectError;
using ulvox::test::expectTaskError;
using ulvox::test::awaitResult;
using namespace ulvox::finding::store_test;
using ulvox::test::runTask;

// Exercises the repository over the fixture's store, with a directory, access numbers and an
// account flag that the tests set by hand. A withdrawal counts in memory as soon as it is called
// and its write follows, and several tests look into that gap. A permission has a row under s and,
// until it is announced, the same text under o; the tests read these rows directly as well as
// asking the repository. Several repositories can be open on one store, a later one standing for
// the next load of what an earlier one wrote.
class FindingPermissionRepositoryTest : public FindingStoreTest {
protected:
    // Carol is left out on purpose, so that a test has a contact without any standing.
    void SetUp() override {
        FindingStoreTest::SetUp();
        directory.standing["alice"] = fingerprint('b');
        directory.standing["bob"] = fingerprint('c');
    }
    // Writes may still be under way after close(), so each repository is drained before it is
    // destroyed. A test may have closed its repository already, so closing twice has to be
    // accepted.
    void TearDown() override {
        for (auto& repository : repositories) {
            repository->close();
            runTask(awaitResult(repository->drained()));
        }
        repositories.clear();
        FindingStoreTest::TearDown();
    }

    // Does not wait for the load, so a test can watch it fail. The repository is held by pointer,
    // which keeps the returned reference valid when the list grows.
    FindingPermissionRepository& open() {
        repositories.push_back(std::make_unique<FindingPermissionRepository>(
            directory, [this] { return accountCurrent; }, kOwner, store));
        return *repositories.back();
    }
    FindingPermissionRepository& loaded() {
        auto& repository = open();
        runTask(awaitResult(repository.ready()));
        return repository;
    }
    // An empty result would mean that nothing was stored. The check passed in always agrees, so
    // only the repository's own rules can refuse.
    FindingPermission grant(FindingPermissionRepository& repository, const std::string& peer) {
        auto stored = run(repository.setAllowed(peer, true, [] { return true; }));
        EXPECT_TRUE(stored && *stored);
        return stored ? *stored : nullptr;
    }
    std::string ns() const { return std::string(FindingPermissionRepository::kNamespacePrefix) + kOwner; }
    // Rows are keyed by a digest of the contact, with s for the permission and o for an
    // announcement still to be made.
    std::string id(const char* prefix, const std::string& peer) const {
        return std::string(prefix) + ":" + findingPeerDigest(peer);
    }

    std::vector<std::unique_ptr<FindingPermissionRepository>> repositories;
};

TEST_F(FindingPermissionRepositoryTest, AnOwnerOfAnotherFormIsRefused) {
    // Only the first character changes, to a capital A, so the length stays the same. The
    // constructor itself refuses it, before any load.
    expectError<ArgumentError>(
        [&] { FindingPermissionRepository(directory, [] { return true; }, "A" + kOwner.substr(1), store); },
        kInvalidFindingPermissionOwner);
}

TEST_F(FindingPermissionRepositoryTest, AGrantIsStoredTwiceAndAnnouncedOnce) {
    auto& repository = loaded();
    const auto granted = grant(repository, "alice");
    EXPECT_TRUE(granted->grants());
    EXPECT_EQ(granted->revision(), 0U);
    EXPECT_EQ(granted->fingerprint(), fingerprint('b'));
    // Both rows hold the same text, and a later load insists on that: an announcement that differs
    // from its permission makes it fail.
    EXPECT_EQ(row(ns(), id("s", "alice")), granted->toJsonText());
    EXPECT_EQ(row(ns(), id("o", "alice")), granted->toJsonText());
    EXPECT_TRUE(repository.allows("alice", fingerprint('b')));
    EXPECT_FALSE(repository.allows("alice", fingerprint('c')));

    // Granting again with the same fingerprint writes nothing.
    const auto updated = rows(ns());
    EXPECT_EQ(grant(repository, "alice"), granted);
    EXPECT_EQ(rows(ns()), updated);

    ASSERT_EQ(repository.pendingAnnouncements(), std::vector<FindingPermission>{granted});
    EXPECT_TRUE(run(repository.markAnnounced(granted)));
    EXPECT_FALSE(row(ns(), id("o", "alice")));
    // The announcement row is gone, so a second confirmation finds nothing and answers false.
    EXPECT_FALSE(run(repository.markAnnounced(granted)));
    EXPECT_TRUE(repository.pendingAnnouncements().empty());

    // A changed fingerprint gives a new grant at the next revision.
    directory.standing["alice"] = fingerprint('d');
    // The grant made for key b is not carried over to key d. The id is new, but the revision goes
    // on from 0 to 1 instead of starting again.
    const auto regranted = grant(repository, "alice");
    EXPECT_NE(regranted->grant(), granted->grant());
    EXPECT_EQ(regranted->revision(), 1U);
}

TEST_F(FindingPermissionRepositoryTest, RevokingKeepsTheGrantAndRaisesTheRevision) {
    auto& repository = loaded();
    // Nothing to revoke: nothing written.
    EXPECT_EQ(run(repository.setAllowed("bob", false, {})), std::optional<FindingPermission>(std::nullopt));
    EXPECT_TRUE(rows(ns()).empty());

    const auto granted = grant(repository, "alice");
    auto revoking = repository.withdraw(*granted);
    // Refused at once, before the write lands.
    EXPECT_FALSE(repository.allows("alice", fingerprint('b')));
    const auto revoked = run(std::move(revoking));
    ASSERT_TRUE(revoked && *revoked);
    EXPECT_FALSE((*revoked)->grants());
    EXPECT_EQ((*revoked)->grant(), granted->grant());
    EXPECT_EQ((*revoked)->revision(), 1U);
    // A withdrawal of the grant that is gone now does nothing.
    EXPECT_EQ(run(repository.withdraw(*granted)), std::optional<FindingPermission>(std::nullopt));
}

TEST_F(FindingPermissionRepositoryTest, ALoadRevokesTheGrantOfAContactWhoChangedOrIsBlocked) {
    struct Case {
        const char* name;
        std::optional<std::string> standing;
    };
    const Case cases[] = {{"fingerprint changed", fingerprint('e')}, {"blocked", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The repositories of the round before are still open on this store, so its rows are
        // cleared for the new round.
        run(store.clear(ns()));
        directory.standing["alice"] = fingerprint('b');
        auto& first = loaded();
        const auto granted = grant(first, "alice");
        // Removes the o row, so the one found further down can only come from the revocation made
        // by the load.
        run(first.markAnnounced(granted));
        if (c.standing) {
            directory.standing["alice"] = *c.standing;
        } else {
            directory.standing.erase("alice");
        }
        // Loading alone revokes; no call to withdraw anything is made on this repository.
        auto& second = loaded();
        const auto revoked = second.permissionOf("alice");
        EXPECT_FALSE(revoked->grants());
        EXPECT_EQ(revoked->grant(), granted->grant());
        EXPECT_EQ(revoked->revision(), granted->revision() + 1);
        EXPECT_EQ(row(ns(), id("s", "alice")), revoked->toJsonText());
        EXPECT_EQ(row(ns(), id("o", "alice")), revoked->toJsonText()) << "pending announcement";
        // A revoked permission is left as it is by the next load.
        auto& third = loaded();
        // Equal text means that the revision did not rise again, although the contact still does
        // not match.
        EXPECT_EQ(third.permissionOf("alice")->toJsonText(), revoked->toJsonText());
    }
}

TEST_F(FindingPermissionRepositoryTest, ARevocationAtTheTopRevisionKeepsIt) {
    // 4294967295 is the largest 32-bit value, and one more would wrap to 0. The load therefore
    // keeps the number and still revokes.
    const LocalFindingPermission top(true, fingerprint('b'), kOwner, "alice", 4294967295LL, "R3JhbnRHcmFudEdyYW50R3Jh");
    run(store.put(ns(), id("s", "alice"), top.toJsonText()));
    directory.standing["alice"] = fingerprint('e');
    auto& repository = loaded();
    EXPECT_EQ(repository.permissionOf("alice")->revision(), 4294967295U);
    EXPECT_FALSE(repository.permissionOf("alice")->grants());
}

TEST_F(FindingPermissionRepositoryTest, BrokenRowsLeaveItUnavailableUntilARetry) {
    const LocalFindingPermission good(true, fingerprint('b'), kOwner, "alice", 2, "R3JhbnRHcmFudEdyYW50R3Jh");
    const LocalFindingPermission other(true, fingerprint('b'), fingerprint('f'), "alice", 2, "R3JhbnRHcmFudEdyYW50R3Jh");
    struct Case {
        const char* name;
        std::string id;
        std::string data;
        const char* message;
    };
    // Each case adds one bad row beside Alice's good one. An announcement has to equal a stored
    // permission, so a differing one fails and so does one on its own. The others fail because the
    // row does not belong under its id or to this owner.
    const std::vector<Case> cases = {
        {"announcement differs", id("o", "alice"), good.revise(false, std::nullopt, "").toJsonText(),
         kUnboundFindingAnnouncement},
        {"announcement alone", id("o", "bob"),
         LocalFindingPermission(true, fingerprint('c'), kOwner, "bob", 0, "R3JhbnRHcmFudEdyYW50R3Jh").toJsonText(),
         kUnboundFindingAnnouncement},
        {"another contact's hash", id("s", "bob"), good.toJsonText(), kForeignFindingPermissionRecord},
        {"another owner", id("x", "alice"), other.toJsonText(), kForeignFindingPermissionRecord},
        {"no prefix", findingPeerDigest("alice"), good.toJsonText(), kForeignFindingPermissionRecord},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run(store.clear(ns()));
        run(store.put(ns(), id("s", "alice"), good.toJsonText()));
        run(store.put(ns(), c.id, c.data));
        auto& repository = open();
        expectTaskError<FormatError>(awaitResult(repository.ready()), c.message);
        // One bad row is enough to withhold Alice's good permission too, from allows() as well as
        // from capture().
        EXPECT_FALSE(repository.available());
        EXPECT_FALSE(repository.allows("alice", fingerprint('b')));
        EXPECT_FALSE(repository.capture("alice"));
        run(store.remove(ns(), c.id));
        // The retry reads the store afresh, so the same repository recovers once the bad row is
        // gone and need not be opened anew.
        runTask(awaitResult(repository.retry()));
        EXPECT_TRUE(repository.available());
        EXPECT_TRUE(repository.allows("alice", fingerprint('b')));
    }
}

TEST_F(FindingPermissionRepositoryTest, OfTwoCallsInARowTheFirstIsCancelled) {
    auto& repository = loaded();
    // Both calls are made before either is awaited, so the second overtakes the first while its
    // write is still to come.
    auto first = repository.setAllowed("alice", true, [] { return true; });
    auto second = repository.setAllowed("alice", true, [] { return true; });
    expectTaskError<FeatureAdmissionCancelled>(std::move(first), "FeatureAdmissionCancelled");
    const auto stored = run(std::move(second));
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(repository.permissionOf("alice"), *stored);
    // One s row and one o row: the cancelled call stored nothing of its own.
    EXPECT_EQ(rows(ns()).size(), 2U);
}

TEST_F(FindingPermissionRepositoryTest, AGrantNeedsItsConditions) {
    auto& repository = loaded();
    // Carol has no entry in the directory, so there is no fingerprint to grant to.
    expectTaskError<FeatureAdmissionCancelled>(repository.setAllowed("carol", true, [] { return true; }),
                                               "FeatureAdmissionCancelled");
    expectTaskError<FeatureAdmissionCancelled>(repository.setAllowed("alice", true, [] { return false; }),
                                               "FeatureAdmissionCancelled");
    // The access changes between the call and its write.
    auto granting = repository.setAllowed("alice", true, [] { return true; });
    // The call is bound to the access value it began with. 7 is another one, so the write is
    // refused although the contact and the key are the same.
    directory.access["alice"] = 7;
    expectTaskError<FeatureAdmissionCancelled>(std::move(granting), "FeatureAdmissionCancelled");
    EXPECT_TRUE(rows(ns()).empty());
}

TEST_F(FindingPermissionRepositoryTest, ContactIdentifiers) {
    auto& repository = loaded();
    // The longest identifier that is accepted; one character more, an empty one or one with a
    // control character is not.
    const std::string longest(128, 'p');
    directory.standing[longest] = fingerprint('b');
    EXPECT_TRUE(grant(repository, longest));
    for (const std::string& peer : {std::string(129, 'p'), std::string(), std::string("tab\there")}) {
        SCOPED_TRACE(peer);
        // These have no entry in the directory either, yet the error is not the cancellation that
        // such a contact otherwise gets: the identifier is checked first.
        expectTaskError<ArgumentError>(repository.setAllowed(peer, true, [] { return true; }), kInvalidFindingContact);
    }
}

TEST_F(FindingPermissionRepositoryTest, NativeWithdrawals) {
    auto& repository = loaded();
    const auto granted = grant(repository, "alice");
    // Builds a withdrawal whose id matches no stored grant. The number replaces the last digits,
    // so 57 gives an id that ends in Nat057, and the ids stay distinct up to 999.
    const auto revocation = [&](int n, char key) {
        std::string grantId = "NativeNativeNativeNat000";
        const std::string digits = std::to_string(n);
        grantId.replace(grantId.size() - digits.size(), digits.size(), digits);
        return FindingNativeRevocation(kOwner, fingerprint(key), grantId, 0);
    };
    expectTaskError<FormatError>(
        repository.withdrawNative(FindingNativeRevocation(fingerprint('f'), fingerprint('b'), granted->grant(), 0)),
        kForeignNativeFindingWithdrawal);

    // The matching one revokes the grant at once in memory, then in the store.
    auto withdrawing = repository.withdrawNative(FindingNativeRevocation(kOwner, fingerprint('b'), granted->grant(), 0));
    EXPECT_FALSE(repository.allows("alice", fingerprint('b')));
    // The grant had not been announced yet, and its announcement is held back at once as well.
    EXPECT_TRUE(repository.pendingAnnouncements().empty());
    run(std::move(withdrawing));
    EXPECT_FALSE(repository.permissionOf("alice")->grants());
    EXPECT_EQ(repository.nativeRevocationCount(), 0U);

    // A hundred of one key, a thousand in all, held at once.
    std::vector<QCoro::Task<void>> held;
    // The tasks are collected and not awaited, so none of them finishes and gives its place back.
    for (int n = 0; n < 100; ++n) held.push_back(repository.withdrawNative(revocation(n, 'c')));
    expectTaskError<StateError>(repository.withdrawNative(revocation(100, 'c')), kFindingWithdrawalCapacityExhausted);
    // A withdrawal that finds no place takes the whole repository out of use until retry(), not
    // just the key concerned.
    EXPECT_FALSE(repository.available());
    for (auto& task : held) run(std::move(task));
    held.clear();
    runTask(awaitResult(repository.retry()));
    const char keys[] = "0123456789";
    // n / 100 picks the key, so ten keys get 100 each. That reaches 1000 without any key passing
    // its own limit.
    for (int n = 0; n < 1000; ++n) held.push_back(repository.withdrawNative(revocation(n, keys[n / 100])));
    EXPECT_EQ(repository.nativeRevocationCount(), 1000U);
    // Key e has no withdrawal yet, so it is the total that refuses this one.
    expectTaskError<StateError>(repository.withdrawNative(revocation(5, 'e')), kFindingWithdrawalCapacityExhausted);
    EXPECT_FALSE(repository.available());
    for (auto& task : held) run(std::move(task));
}

TEST_F(FindingPermissionRepositoryTest, LeasesEndWithTheirPermissionObject) {
    auto& repository = loaded();
    grant(repository, "alice");
    const auto lease = repository.capture("alice");
    ASSERT_TRUE(lease);
    EXPECT_TRUE(lease->current());
    run(repository.withdraw(lease->permission()));
    EXPECT_FALSE(lease->current());
    grant(repository, "alice");
    EXPECT_FALSE(lease->current()) << "a new grant is another object";

    const auto before = repository.capture("alice");
    ASSERT_TRUE(before);
    // A retry loads the rows into new objects, so leases on the former ones end even though the
    // permission itself is unchanged.
    runTask(awaitResult(repository.retry()));
    EXPECT_FALSE(before->current());
    const auto after = repository.capture("alice");
    ASSERT_TRUE(after);
    directory.access["alice"] = 3;
    EXPECT_FALSE(after->current());
    // Setting the number back to 0 does not revive the lease.
    directory.access["alice"] = 0;
    EXPECT_FALSE(after->current());
    // Bob is a valid contact without a permission, so there is nothing to lease.
    EXPECT_FALSE(repository.capture("bob"));
}

TEST_F(FindingPermissionRepositoryTest, ACommitCutAtAnyAskLeavesBothRowsOrNeither) {
    // The caller's check answers no from its nth question on: wherever the
    // write stops, the stored permission and its announcement go together.
    int landed = 0;
    int refused = 0;
    // The check agrees to the first cut - 1 questions: cut 1 refuses at once, cut 6 agrees to
    // five.
    for (int cut = 1; cut <= 6; ++cut) {
        SCOPED_TRACE(cut);
        run(store.clear(ns()));
        auto& repository = loaded();
        int asked = 0;
        // The exception is swallowed because it proves nothing here; whether the commit landed is
        // read from the rows.
        try {
            run(repository.setAllowed("alice", true, [&] { return ++asked < cut; }));
        } catch (const FeatureAdmissionCancelled&) {
        }
        const auto stored = row(ns(), id("s", "alice"));
        const auto outstanding = row(ns(), id("o", "alice"));
        EXPECT_EQ(stored.has_value(), outstanding.has_value());
        EXPECT_EQ(stored, outstanding);
        // Memory has to agree with the store after each cut, or a grant would be honoured that the
        // next load does not find.
        if (repository.permissionOf("alice")) {
            EXPECT_EQ(repository.permissionOf("alice")->toJsonText(), stored);
        } else {
            EXPECT_FALSE(stored);
        }
        ++(stored ? landed : refused);
    }
    // Cuts before and inside the commit refuse it; later ones let it land.
    EXPECT_EQ(refused, 4);
    EXPECT_EQ(landed, 2);
}

TEST_F(FindingPermissionRepositoryTest, ClosedOrAnotherAccount) {
    auto& repository = loaded();
    grant(repository, "alice");
    accountCurrent = false;
    EXPECT_FALSE(repository.available());
    EXPECT_FALSE(repository.allows("alice", fingerprint('b')));
    // Even a revocation, which needs no check from the caller, is cancelled while the account is
    // not current.
    expectTaskError<FeatureAdmissionCancelled>(repository.setAllowed("alice", false, {}), "FeatureAdmissionCancelled");
    accountCurrent = true;
    // The account is current again, so the errors below come from the closing alone. It is final:
    // retry() does not open the repository again.
    repository.close();
    expectTaskError<StateError>(awaitResult(repository.ready()), kFindingPermissionsClosed);
    expectTaskError<StateError>(awaitResult(repository.retry()), kFindingPermissionsClosed);
}

}  // namespace
}  // namespace ulvox::finding::repository_cases
