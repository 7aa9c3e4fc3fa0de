// Kill safety of the ringing stores on a real history database, each run
// killed by SIGKILL at a random moment:
// - the outbox: a child rings and stops contacts, round after round a day
//   apart. After the restart every queued row has its counter row with the
//   same command, every enqueue the child saw return is stored, and the
//   outbox loads and rings every contact again;
// - the journal: a child admits rings of contacts and records them sounded
//   or retired. After the restart every row reads as a whole record of its
//   contact, and a new journal admits a newer ring of every contact.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>

#include "test_support/async_test.h"
#include "ulvox_protocol/finding/finding_permission_records.h"
#include "ulvox_protocol/json.h"
#include "ulvox_async/latched_gate.h"
#include "ulvoxen_app/finding/ring/finding_ring_journal.h"
#include "ulvoxen_app/finding/ring/finding_ring_outbox.h"
#include "ulvoxen_app/finding/tests/finding_store_fixture.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/testing/kill/kill_test_support.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"

namespace ulvox::finding::ring_kill_test {
namespace {

using ulvox::test::awaitResult;
using ulvox::test::runTask;

// Each test runs kRuns rounds of the same cycle: clear the account's rows, let a child process
// write in an endless loop until it is killed, then reopen the same database here and check it.
// The child reports a number only after the store calls behind it have returned, and the parent
// keeps the highest one. That number is therefore a lower bound on what must be stored, while work
// in flight at the kill may or may not be there. Both processes use the same contacts, key, grant
// and account, so they reach the same rows.
constexpr int kContacts = 50;
constexpr int kRuns = 3;
// One grant serves all rounds. A new grant would restart a contact's sequence at 0, and the check
// that the sequence has reached at least 2 * round would no longer hold.
const std::string kGrant = "R3JhbnRHcmFudEdyYW50R3Jh";
const std::string kAccount(64, 'a');
const std::string kKey(64, 'b');

std::string contact(int n) { return "peer" + std::to_string(n); }

// The fingerprint must equal the contact's standing entry in the directory, otherwise the enqueue
// is cancelled. No send is set, because these tests only enqueue and run no sender.
FindingContactPort portOf(const std::string& peer) {
    FindingContactPort port;
    port.peerId = peer;
    port.fingerprint = kKey;
    port.allowed = [] { return true; };
    return port;
}

class RingOutboxKillTest : public test::StorageTest {
protected:
    RingOutboxKillTest() {
        for (int n = 0; n < kContacts; ++n) directory.standing[contact(n)] = kKey;
    }

    // Reports 2 * index for a ring and 2 * index + 1 for a stop, index the
    // contact's number plus kContacts times the round.
    void enqueueUntilKilled(int channel) {
        auto service = openService();
        FeatureStore store(*service);
        // The outbox reads this variable through the reference in its clock lambda, so adding to
        // it below moves the outbox's time.
        ProtocolTime now{std::chrono::seconds(1767225600)};
        FindingRingOutbox outbox([] { return true; }, store, directory, [&now] { return now; }, kAccount);
        runTask(awaitResult(outbox.ready()));
        // The loop has no exit of its own; the kill ends it.
        for (int round = 0;; ++round) {
            for (int n = 0; n < kContacts; ++n) {
                // A ring and its stop each take one sequence number, so round r leaves a contact
                // at 2 * r after the ring and 2 * r + 1 after the stop. For contact 7 in round 1
                // the index is 57, the reports are 114 and 115, and the sequences are 2 and 3.
                const auto ring = runTask(outbox.ring(portOf(contact(n)), [] { return true; }, kGrant, 3));
                // Reported only once the enqueue has returned. An earlier report would claim a row
                // that the kill could still prevent.
                test::tellKillReport(channel, 2 * (round * kContacts + n));
                runTask(outbox.stop(ring, portOf(contact(n)), [] { return true; }));
                test::tellKillReport(channel, 2 * (round * kContacts + n) + 1);
            }
            // The stop queued in this round must expire before the next round, since a ring is
            // refused while a stop is live. 25 hours is one more than the day a command lives.
            now += std::chrono::hours(25);
        }
    }

    store_test::SteeredDirectory directory;
};

TEST_F(RingOutboxKillTest, AKilledEnqueueLeavesTheQueuedAndCounterRowsTogether) {
    if (!test::inFreshKillProcess("RingOutboxKillTest.AKilledEnqueueLeavesTheQueuedAndCounterRowsTogether")) return;
    const auto seed = std::random_device{}();
    // The seed differs with each execution, so it is put into every failure message.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        {
            auto service = openService();
            FeatureStore store(*service);
            // Both kinds of row must go. Counter rows left from the previous run would let the
            // sequences carry on from there and satisfy the lower bound without this run's writes.
            runTask(store.clear(kFindingRingOutboxPrefix + kAccount));
            runTask(store.clear(kFindingRingSourcePrefix + kAccount));
            // Closed before the child opens the same database.
            runTask(service->closeAndWait());
        }
        // Stays -1 if the kill comes before the first report; the loop over the words then checks
        // nothing.
        std::int64_t last = -1;
        ASSERT_NO_FATAL_FAILURE(test::runUntilKilled(
            random, [this](int channel) { enqueueUntilKilled(channel); },
            [&](std::int64_t word) { last = std::max(last, word); }));

        auto service = openService();
        FeatureStore store(*service);
        std::map<std::string, QueuedFindingRing> queued;
        for (const auto& row : runTask(store.list(kFindingRingOutboxPrefix + kAccount))) {
            auto ring = QueuedFindingRing::parse(parseJson(row.data));
            queued.insert_or_assign(row.id, ring);
        }
        std::map<std::string, FindingRingSource> counters;
        for (const auto& row : runTask(store.list(kFindingRingSourcePrefix + kAccount))) {
            // The row id is only a digest of the contact's name, so the name that parse needs is
            // taken from the row first.
            const std::string peer = parseJson(row.data)["peer"].asText();
            counters.insert_or_assign(row.id, FindingRingSource::parse(parseJson(row.data), kAccount, peer));
        }
        // Equal sizes, together with finding each queued id among the counters, show that the two
        // sets of ids are the same. The lookup alone would miss a counter row without a queued
        // row.
        EXPECT_EQ(queued.size(), counters.size());
        for (const auto& [id, ring] : queued) {
            const auto counter = counters.find(id);
            ASSERT_NE(counter, counters.end()) << ring.peer;
            EXPECT_TRUE(sameFindingRingCommand(counter->second.control, ring.control)) << ring.peer;
        }
        // Every enqueue that returned is stored: its command or a later one.
        for (std::int64_t word = 0; word <= last; ++word) {
            const auto index = word / 2;
            const auto peer = contact(static_cast<int>(index % kContacts));
            const auto held = queued.find(findingPeerDigest(peer));
            ASSERT_NE(held, queued.end()) << peer;
            const auto round = index / kContacts;
            // At least, not equal: a later command may have been stored just before the kill, with
            // its report never sent.
            EXPECT_GE(static_cast<std::int64_t>(held->second.control.sequence()), 2 * round + word % 2) << peer;
        }
        // The restarted outbox reads every row and rings every contact on.
        ProtocolTime later{std::chrono::seconds(1767225600) + std::chrono::hours(24 * 400)};
        FindingRingOutbox outbox([] { return true; }, store, directory, [&later] { return later; }, kAccount);
        runTask(awaitResult(outbox.ready()));
        for (int n = 0; n < kContacts; ++n) {
            EXPECT_NO_THROW(runTask(outbox.ring(portOf(contact(n)), [] { return true; }, kGrant, 3)));
        }
        // The outbox works on the store, so it is closed and drained before the service below it
        // closes.
        outbox.close();
        runTask(awaitResult(outbox.drained()));
        test::expectSoundAfterKill(service->database());
        runTask(service->closeAndWait());
    }
}

// The identifier changes with the sequence and always has 24 characters: 42 gives "Ring", 18 times
// x, then "42". A 64-bit number has at most 20 characters in decimal, so the padding length cannot
// go below zero.
FindingControl ringNumbered(std::int64_t sequence) {
    FindingControlFields fields;
    fields.grant = kGrant;
    fields.sequence = sequence;
    std::string digits = std::to_string(sequence);
    return FindingControl("Ring" + std::string(20 - digits.size(), 'x') + digits, FindingMethod::ring, 3, fields);
}

// Revision and grant are the same as in ringNumbered, so the admitted ring fits the permission.
// The gate's check always answers true.
std::shared_ptr<FindingPermissionLease> leaseOf(const std::string& peer) {
    auto permission = std::make_shared<const LocalFindingPermission>(true, kKey, kAccount, peer, 3, kGrant);
    return std::make_shared<FindingPermissionLease>(permission, LatchedGate([] { return true; }));
}

class RingJournalKillTest : public test::StorageTest {
protected:
    void admitUntilKilled(int channel) {
        auto service = openService();
        FeatureStore store(*service);
        auto journal = std::make_shared<FindingRingJournal>([] { return true; }, store, kAccount);
        // The sequence rises with each pass over the contacts, so each contact is offered a newer
        // ring than the one before.
        for (std::int64_t sequence = 0;; ++sequence) {
            for (int n = 0; n < kContacts; ++n) {
                const auto admitted = runTask(journal->admit(leaseOf(contact(n)), ringNumbered(sequence), [] { return true; }));
                // Without work there is nothing to record or release, and nothing is reported.
                if (!admitted.work) continue;
                // Even contacts are recorded as sounded and odd ones as retired, so the kill can
                // fall into either kind of update.
                if (n % 2 == 0) {
                    runTask(journal->complete(admitted.work));
                } else {
                    runTask(journal->retire(admitted.work));
                }
                // No native operation was bound to this work, hence the null.
                runTask(journal->release(admitted.work, nullptr));
                // All contacts of a pass report the same number, so it tells only that some
                // contact got this far.
                test::tellKillReport(channel, sequence);
            }
        }
    }
};

TEST_F(RingJournalKillTest, AKilledAdmissionOrUpdateLeavesEveryRecordWhole) {
    if (!test::inFreshKillProcess("RingJournalKillTest.AKilledAdmissionOrUpdateLeavesEveryRecordWhole")) return;
    const auto seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        {
            auto service = openService();
            runTask(FeatureStore(*service).clear(kFindingRingJournalPrefix + kAccount));
            runTask(service->closeAndWait());
        }
        std::int64_t last = -1;
        ASSERT_NO_FATAL_FAILURE(test::runUntilKilled(
            random, [this](int channel) { admitUntilKilled(channel); },
            [&](std::int64_t word) { last = std::max(last, word); }));

        auto service = openService();
        FeatureStore store(*service);
        const auto rows = runTask(store.list(kFindingRingJournalPrefix + kAccount));
        for (const auto& row : rows) {
            const auto stored = StoredFindingRing::parse(parseJson(row.data));
            EXPECT_EQ(stored.owner, kAccount);
            // The row must be filed under the digest of the contact it names, not merely be
            // readable.
            EXPECT_EQ(row.id, findingPeerDigest(stored.peer));
        }
        // One report means that an admission was stored and updated. Without a report the journal
        // may rightly be empty.
        if (last >= 0) EXPECT_FALSE(rows.empty());
        auto journal = std::make_shared<FindingRingJournal>([] { return true; }, store, kAccount);
        for (int n = 0; n < kContacts; ++n) {
            // The number must be above every sequence the child stored, which holds while the
            // child made fewer than a million passes.
            const auto admitted =
                runTask(journal->admit(leaseOf(contact(n)), ringNumbered(1000000), [] { return true; }));
            EXPECT_TRUE(admitted.work) << contact(n);
            // The admitted work is released before the journal is closed and drained.
            if (admitted.work) runTask(journal->release(admitted.work, nullptr));
        }
        journal->close();
        runTask(awaitResult(journal->drained()));
        test::expectSoundAfterKill(service->database());
        runTask(service->closeAndWait());
    }
}

}  // namespace
}  // namespace ulvox::finding::ring_kill_test
