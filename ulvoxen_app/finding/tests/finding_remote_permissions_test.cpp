// The cache of permissions contacts announced: revisions and conflicts, a
// changed fingerprint, the limits of contacts and of receives in flight,
// rows that fail the load, lookups under the standing fingerprint, and
// leases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/finding/finding_remote_permissions.h"
#include "ulvoxen_app/finding/tests/finding_store_fixture.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox::finding::remote_cases {
namespace {

using ulvox::test::awaitResult;
using ulvox::test::expectError;
using ulvox::test::expectTaskError;
using ulvox::test::runTask;
using namespace ulvox::finding::store_test;

// Feeds announcements into the cache through receive() and checks what a lookup, a lease and the
// stored row say afterwards. forPeer() and capture() read the outcome from the cache, row() reads
// it from the store. The directory's maps decide which fingerprint and access stand for a contact,
// so a test edits them between calls to make an earlier answer lapse. The fixture owns the caches,
// which have to be closed and drained before the store under them goes.
const std::string kGrant = "R3JhbnRHcmFudEdyYW50R3Jh";
const std::string kOtherGrant = "T3RoZXJHcmFudE90aGVyR3Jh";

// The grant becomes the control's identifier. Keeping the revision and changing the state or the
// grant yields a contradicting announcement, which is how the tests provoke a conflict; a state of
// false is a withdrawal.
FindingControl announcement(std::int64_t revision, bool state = true, const std::string& grant = kGrant) {
    FindingControlFields fields;
    fields.state = state;
    return FindingControl(grant, FindingMethod::permission, revision, fields);
}

class FindingRemotePermissionsTest : public FindingStoreTest {
protected:
    void SetUp() override {
        FindingStoreTest::SetUp();
        directory.standing["alice"] = fingerprint('b');
    }
    // The caches borrow the directory and the store, so they are closed, drained and destroyed
    // before the base fixture is torn down. A test may have closed its cache already, so close()
    // has to bear a second call.
    void TearDown() override {
        for (auto& cache : caches) {
            cache->close();
            runTask(awaitResult(cache->drained()));
        }
        caches.clear();
        FindingStoreTest::TearDown();
    }
    // Returns without waiting for the load, so that a test can await ready() itself and see it
    // fail. The reference outlives later calls: the vector may move its pointers as it grows, but
    // not the caches they point to.
    FindingRemotePermissions& open() {
        caches.push_back(
            std::make_unique<FindingRemotePermissions>(directory, [this] { return accountCurrent; }, kOwner, store));
        return *caches.back();
    }
    // Rows meant for the first load must be in the store before this call. A load that fails
    // surfaces here as the exception of ready().
    FindingRemotePermissions& loaded() {
        auto& cache = open();
        runTask(awaitResult(cache.ready()));
        return cache;
    }
    // Must match the namespace the cache builds from its prefix and owner, because tests plant and
    // read rows there without going through the cache.
    std::string ns() const { return std::string(FindingRemotePermissions::kNamespacePrefix) + kOwner; }

    std::vector<std::unique_ptr<FindingRemotePermissions>> caches;
};

// The constructor itself throws, so no cache exists afterwards that would need closing and
// draining.
TEST_F(FindingRemotePermissionsTest, AnOwnerOfAnotherFormIsRefused) {
    expectError<ArgumentError>([&] { FindingRemotePermissions(directory, [] { return true; }, "owner", store); },
                               kInvalidRemoteFindingCacheBounds);
}

TEST_F(FindingRemotePermissionsTest, RevisionsAndConflicts) {
    auto& cache = loaded();
    const auto alice = port("alice", fingerprint('b'));
    struct Step {
        const char* name;
        FindingControl control;
        std::uint32_t revision;
        std::string grant;
        bool conflicted;
    };
    // The steps run on one cache and build on each other, so their order matters. Revision 5
    // stands, 4 is older and ignored, and an identical 5 is a harmless repetition. A 5 with
    // another state marks the conflict yet keeps the first grant; only the higher 6 replaces the
    // record and clears the mark.
    const std::vector<Step> steps = {
        {"revision 5", announcement(5), 5, kGrant, false},
        {"revision 4 changes nothing", announcement(4, true, kOtherGrant), 5, kGrant, false},
        {"the same revision 5 again", announcement(5), 5, kGrant, false},
        {"a different revision 5 conflicts", announcement(5, false), 5, kGrant, true},
        {"another revision 5 keeps the conflict", announcement(5, true, kOtherGrant), 5, kGrant, true},
        {"revision 6 clears it", announcement(6, true, kOtherGrant), 6, kOtherGrant, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        runTask(cache.receive(alice, step.control));
        const auto record = cache.forPeer("alice");
        ASSERT_TRUE(record);
        EXPECT_EQ(record->revision(), step.revision);
        EXPECT_EQ(record->control().id(), step.grant);
        EXPECT_EQ(record->conflicted(), step.conflicted);
        // Compared after each step, including those that change nothing: the row must carry the
        // conflict mark too, or a reload would forget it.
        EXPECT_EQ(row(ns(), findingPeerDigest("alice")), record->toJsonText());
    }
    // A conflicted record gives no lease.
    runTask(cache.receive(alice, announcement(6, false, kOtherGrant)));
    // The last step left revision 6 with state true, so the same revision and grant with state
    // false contradicts it.
    EXPECT_TRUE(cache.forPeer("alice")->conflicted());
    EXPECT_FALSE(cache.capture("alice"));
}

TEST_F(FindingRemotePermissionsTest, AChangedFingerprintReplacesWhateverTheRevision) {
    auto& cache = loaded();
    runTask(cache.receive(port("alice", fingerprint('b')), announcement(9)));
    directory.standing["alice"] = fingerprint('e');
    EXPECT_FALSE(cache.forPeer("alice")) << "not under the fingerprint it came with";
    // Revision 1 is below the stored 9 and would be ignored under the same fingerprint. Under a
    // new one the count starts afresh, otherwise a contact with a new key could stay locked behind
    // its old revisions.
    runTask(cache.receive(port("alice", fingerprint('e')), announcement(1, true, kOtherGrant)));
    const auto record = cache.forPeer("alice");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->fingerprint(), fingerprint('e'));
    EXPECT_EQ(record->revision(), 1U);
    directory.standing["alice"] = fingerprint('b');
    // The record for 'b' was replaced, not kept beside the new one, so going back to the old
    // fingerprint finds nothing.
    EXPECT_FALSE(cache.forPeer("alice"));
    directory.standing["alice"] = fingerprint('e');
    // A lookup under the wrong fingerprint hides the record but does not drop it; it is found
    // again once 'e' stands.
    EXPECT_EQ(cache.forPeer("alice"), record);
}

TEST_F(FindingRemotePermissionsTest, AThousandContacts) {
    for (int n = 0; n < 1000; ++n) {
        const std::string peer = "peer" + std::to_string(n);
        directory.standing[peer] = fingerprint('c');
        // Written straight to the store before the cache opens, which fills it by one load instead
        // of a thousand receives.
        run(store.put(ns(), findingPeerDigest(peer),
                      RemoteFindingPermission(announcement(1), fingerprint('c'), kOwner, peer).toJsonText()));
    }
    auto& cache = loaded();
    EXPECT_EQ(cache.records().size(), 1000U);
    // The limit concerns new contacts: alice would be number 1001. The next receive, for peer7,
    // passes because it replaces a record already counted.
    expectTaskError<StateError>(cache.receive(port("alice", fingerprint('b')), announcement(1)),
                                kRemoteFindingCacheFull);
    runTask(cache.receive(port("peer7", fingerprint('c')), announcement(2)));
    EXPECT_EQ(cache.forPeer("peer7")->revision(), 2U);

    // Plants row 1001 behind the cache's back. The load enforces the same limit as receive(), and
    // going over it makes the whole cache unavailable instead of cutting off the surplus.
    run(store.put(ns(), findingPeerDigest("alice"),
                  RemoteFindingPermission(announcement(1), fingerprint('b'), kOwner, "alice").toJsonText()));
    expectTaskError<StateError>(awaitResult(cache.retry()), kRemoteFindingCacheFull);
    EXPECT_FALSE(cache.available());
}

TEST_F(FindingRemotePermissionsTest, TheHundredAndFirstReceiveOfOneContactIsRefused) {
    auto& cache = loaded();
    const auto alice = port("alice", fingerprint('b'));
    std::vector<QCoro::Task<void>> receiving;
    // QCoro tasks start when called, so these hundred are under way before one is awaited. They
    // carry revisions 0 to 99.
    for (int n = 0; n < 100; ++n) receiving.push_back(cache.receive(alice, announcement(n)));
    EXPECT_EQ(cache.receivesInFlight(), 100U);
    expectTaskError<StateError>(cache.receive(alice, announcement(100)), kRemoteFindingAdmissionFull);
    directory.standing["bob"] = fingerprint('c');
    // Bob's receive passes while alice's hundred are still held, which shows that the limit counts
    // per contact.
    runTask(cache.receive(port("bob", fingerprint('c')), announcement(0)));
    for (auto& task : receiving) runTask(std::move(task));
    EXPECT_EQ(cache.receivesInFlight(), 0U);
    // The last admitted revision was 99; the refused 100 left no trace.
    EXPECT_EQ(cache.forPeer("alice")->revision(), 99U);
}

TEST_F(FindingRemotePermissionsTest, RowsThatFailTheLoad) {
    // The record around it stays valid and only the nested control claims version 2, so the load
    // has to tell a newer format from a damaged row and report it with its own message.
    ValueMap future = RemoteFindingPermission(announcement(1), fingerprint('b'), kOwner, "alice").toJson();
    ValueMap control = announcement(1).toJson();
    control.set("version", Value(2));
    future.set("control", Value(control));
    struct Case {
        const char* name;
        std::string id;
        std::string data;
        const char* message;
    };
    // The second row is a sound record of alice filed under bob's digest, and the third names
    // another owner under the right digest. Both the key and the owner therefore have to agree
    // with the content.
    const std::vector<Case> cases = {
        {"a future control", findingPeerDigest("alice"), toJsonText(Value(future)), kFutureRemoteFindingCache},
        {"another contact's row", findingPeerDigest("bob"),
         RemoteFindingPermission(announcement(1), fingerprint('b'), kOwner, "alice").toJsonText(),
         kForeignRemoteFindingCache},
        {"another owner", findingPeerDigest("alice"),
         RemoteFindingPermission(announcement(1), fingerprint('b'), fingerprint('f'), "alice").toJsonText(),
         kForeignRemoteFindingCache},
        {"not a record", findingPeerDigest("alice"), "{\"version\":1}", kInvalidRemoteFindingCache},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Leaves exactly one bad row for each case, so the message can come from no other.
        run(store.clear(ns()));
        run(store.put(ns(), c.id, c.data));
        // Not loaded(), which would throw here before the error could be compared.
        auto& cache = open();
        expectTaskError<FormatError>(awaitResult(cache.ready()), c.message);
        EXPECT_FALSE(cache.available());
        EXPECT_FALSE(cache.forPeer("alice"));
    }
}

TEST_F(FindingRemotePermissionsTest, ReceivesThatAreRefused) {
    auto& cache = loaded();
    FindingControlFields ring;
    ring.grant = kGrant;
    expectTaskError<ArgumentError>(
        cache.receive(port("alice", fingerprint('b')), FindingControl(kGrant, FindingMethod::ring, 0, ring)),
        kOnlyRemotePermissionsCached);
    expectTaskError<FormatError>(cache.receive(port("alice", ""), announcement(1)), kInvalidRemoteFindingBinding);
    // The port is given the address of this flag, so the flag has to live until the receive has
    // ended.
    bool allowed = false;
    expectTaskError<FeatureAdmissionCancelled>(cache.receive(port("alice", fingerprint('b'), &allowed), announcement(1)),
                                               "FeatureAdmissionCancelled");
    // The contact's access changes while the receive waits for its turn.
    auto first = cache.receive(port("alice", fingerprint('b')), announcement(1));
    auto second = cache.receive(port("alice", fingerprint('b')), announcement(2));
    // Both ports were made before this change, so both receives fail, the one already started as
    // well as the one queued behind it. The port made further down, after the change, is accepted
    // at the same access 4.
    directory.access["alice"] = 4;
    expectTaskError<FeatureAdmissionCancelled>(std::move(first), "FeatureAdmissionCancelled");
    expectTaskError<FeatureAdmissionCancelled>(std::move(second), "FeatureAdmissionCancelled");
    EXPECT_FALSE(row(ns(), findingPeerDigest("alice")));
    // The write in doubt is settled by the next load.
    runTask(awaitResult(cache.ready()));
    EXPECT_FALSE(cache.forPeer("alice"));
    runTask(cache.receive(port("alice", fingerprint('b')), announcement(3)));
    EXPECT_EQ(cache.forPeer("alice")->revision(), 3U);
}

TEST_F(FindingRemotePermissionsTest, LeasesLapseWithTheRecordTheAccessOrARetry) {
    auto& cache = loaded();
    const auto alice = port("alice", fingerprint('b'));
    runTask(cache.receive(alice, announcement(1, false)));
    EXPECT_FALSE(cache.capture("alice")) << "a withdrawal gives no lease";
    runTask(cache.receive(alice, announcement(2)));
    const auto lease = cache.capture("alice");
    ASSERT_TRUE(lease);
    EXPECT_TRUE(lease->current());
    // A newer revision ends the lease even though the permission is still granted, since the lease
    // belongs to the record it was captured from.
    runTask(cache.receive(alice, announcement(3)));
    EXPECT_FALSE(lease->current());
    const auto next = cache.capture("alice");
    directory.access["alice"] = 1;
    EXPECT_FALSE(next->current());
    directory.access["alice"] = 0;
    EXPECT_FALSE(next->current()) << "latched";
    // The access is back at 0, so a new lease can be had although the earlier one stays lapsed.
    const auto beforeRetry = cache.capture("alice");
    ASSERT_TRUE(beforeRetry);
    runTask(awaitResult(cache.retry()));
    // The retry loads the same revision 3 again, yet leases from before it lapse; a holder has to
    // capture anew.
    EXPECT_FALSE(beforeRetry->current());
    EXPECT_TRUE(cache.capture("alice")->current());
    cache.close();
    expectTaskError<StateError>(awaitResult(cache.ready()), kRemoteFindingCacheClosed);
}

}  // namespace
}  // namespace ulvox::finding::remote_cases
