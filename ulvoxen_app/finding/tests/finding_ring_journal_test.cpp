// The ring journal over an in-memory history: what a new command writes, how
// repetitions and out-of-date commands are answered, stops retiring older
// rings, the work limits, foreign and malformed records, and the updates
// of a work's record.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ulvox_async/latched_gate.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/finding/ring/finding_ring_journal.h"
#include "ulvoxen_app/finding/tests/finding_store_fixture.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox::finding::ring_journal_test {
using namespace ulvox::finding::store_test;
namespace {

using ulvox::test::expectError;

// Sends ring and stop commands through admit() and checks the answer, the works left live and the
// row in the store. An admission yields a new work, a known result, neither while the first work
// is still open, or an exception. A work then goes through complete(), retire() or release(), and
// what these record decides how a repetition is answered. A contact has one row, holding its
// latest command, so sequences have to rise within a contact for new works to be given. The final
// test parses records without a journal.
const std::string kGrant = "R3JhbnRHcmFudEdyYW50R3Jh";

// Builds an identifier of exactly 24 characters: the stem, cut if too long, then 'x' as filler,
// then the number. For "Ring" and 100 that is 4 + 17 + 3 characters. The digits are never cut, so
// different numbers on the stems used here give different tokens.
std::string token(const std::string& stem, int n) {
    std::string digits = std::to_string(n);
    std::string out = stem.substr(0, 24 - digits.size());
    out += std::string(24 - out.size() - digits.size(), 'x');
    return out + digits;
}

// The default grant and revision 3 equal those of the permission in lease(). A command that
// departs from either no longer fits its lease and is refused.
FindingControl command(FindingMethod method, const std::string& id, std::int64_t sequence,
                       const std::string& grant = kGrant, std::int64_t revision = 3) {
    FindingControlFields fields;
    fields.grant = grant;
    fields.sequence = sequence;
    return FindingControl(id, method, revision, fields);
}

class RingJournalTest : public FindingStoreTest {
protected:
    void SetUp() override {
        FindingStoreTest::SetUp();
        // Native tokens come from a counter, so they are predictable and differ from work to work.
        // The callbacks capture the fixture, which therefore has to outlive the journal's last
        // task.
        journal = std::make_shared<FindingRingJournal>([this] { return accountCurrent; }, store, kOwner,
                                                       [this] { return token("Native", ++tokens); });
    }
    // The journal is closed and drained while the store it writes to still stands.
    void TearDown() override {
        journal->close();
        runTask(ulvox::test::awaitResult(journal->drained()));
        FindingStoreTest::TearDown();
    }

    // Makes a new lease on each call, with its own gate, over equal permission values. The gate
    // reads the permitted flag, so a test can withdraw the permission from leases made before or
    // after.
    std::shared_ptr<FindingPermissionLease> lease(const std::string& peer = "alice", char key = 'b') {
        auto permission = std::make_shared<const LocalFindingPermission>(true, fingerprint(key), kOwner, peer, 3, kGrant);
        return std::make_shared<FindingPermissionLease>(permission, LatchedGate([this] { return permitted; }));
    }
    // Waits for the admission to end and lets its exception through, so refusals can be checked
    // around this call.
    FindingRingAdmission admit(const FindingControl& control, const std::string& peer = "alice") {
        return runTask(journal->admit(lease(peer), control, [] { return true; }));
    }
    // Reads the row from the store and not from the journal, so it shows what would survive a
    // restart. No row gives an empty optional.
    std::optional<StoredFindingRing> stored(const std::string& peer = "alice") {
        const auto text = row(journal->nameSpace(), findingPeerDigest(peer));
        if (!text) return std::nullopt;
        return StoredFindingRing::parse(parseJson(*text));
    }

    std::shared_ptr<FindingRingJournal> journal;
    bool permitted = true;
    int tokens = 0;
};

TEST_F(RingJournalTest, ANewRingIsWrittenAndItsRepetitionAnsweredFromTheRecord) {
    const auto ring = command(FindingMethod::ring, token("Ring", 1), 4);
    const auto admitted = admit(ring);
    ASSERT_TRUE(admitted.work);
    EXPECT_FALSE(admitted.result);
    const auto record = stored();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->nativeToken, admitted.work->nativeToken());
    EXPECT_EQ(record->key, fingerprint('b'));
    EXPECT_FALSE(record->result);
    EXPECT_FALSE(record->stopped);
    // The local variable hides the inherited method of the same name, hence the explicit this.
    const auto rows = this->rows(journal->nameSpace());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].updated, 0);
    // Pins the order of the fields as well as their presence: the 22 characters compared run from
    // the opening brace to the quote that starts the owner's value.
    EXPECT_EQ(rows[0].data.substr(0, 22), R"({"version":1,"owner":")");

    // While the work lives and nothing is known: no answer.
    const auto repeated = admit(ring);
    // Neither a work nor a result: a second work would ring twice, and a result would claim an
    // outcome that is still open.
    EXPECT_FALSE(repeated.work);
    EXPECT_FALSE(repeated.result);
    // Once it sounded: true without a new work.
    EXPECT_TRUE(runTask(journal->complete(admitted.work)));
    EXPECT_EQ(stored()->result, std::optional<bool>(true));
    const auto answered = admit(ring);
    EXPECT_FALSE(answered.work);
    EXPECT_EQ(answered.result, std::optional<bool>(true));
}

TEST_F(RingJournalTest, ARepetitionAfterTheWorkEndedWithoutOutcomeIsFalse) {
    const auto ring = command(FindingMethod::ring, token("Ring", 1), 4);
    const auto admitted = admit(ring);
    // Released without complete() before it, so no success was ever recorded. The work is retired
    // and its done() finished, and from then on a repetition gets a definite false instead of no
    // answer.
    runTask(journal->release(admitted.work, nullptr));
    EXPECT_TRUE(admitted.work->retired());
    EXPECT_TRUE(admitted.work->done().isFinished());
    EXPECT_EQ(admit(ring).result, std::optional<bool>(false));
}

TEST_F(RingJournalTest, OutOfDateAndReusedCommandsAreFalse) {
    ASSERT_TRUE(admit(command(FindingMethod::ring, token("Ring", 1), 5)).work);
    struct Case {
        const char* name;
        FindingControl control;
    };
    // Measured against the ring with sequence 5. The second case shows that a higher sequence
    // alone is not enough when a ring reuses its identifier; the third, that a stop needs a
    // sequence above the ring's own.
    const std::vector<Case> cases{
        {"a lower sequence of the scope", command(FindingMethod::ring, token("Ring", 2), 4)},
        {"the same identifier with a higher sequence", command(FindingMethod::ring, token("Ring", 1), 6)},
        {"the same identifier and sequence as a stop", command(FindingMethod::ringStop, token("Ring", 1), 5)},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const auto answer = admit(item.control);
        EXPECT_FALSE(answer.work);
        EXPECT_EQ(answer.result, std::optional<bool>(false));
    }
    // Only the first ring's work is live: the refused commands neither added one nor retired it.
    EXPECT_EQ(journal->liveCount(), 1u);
}

TEST_F(RingJournalTest, AStopRetiresTheOlderRingsOfItsIdentifierAndIsRecorded) {
    const auto first = admit(command(FindingMethod::ring, token("Ring", 1), 1));
    ASSERT_TRUE(first.work);
    // The same identifier with the higher sequence 2. The stop retires the ring's work and gets a
    // work of its own, which has to be completed like a ring's.
    const auto stop = admit(command(FindingMethod::ringStop, token("Ring", 1), 2));
    EXPECT_TRUE(first.work->retired());
    ASSERT_TRUE(stop.work);
    // The stopped mark is on the row as soon as the stop is admitted, before its work completes;
    // the result follows with complete().
    EXPECT_TRUE(stored()->stopped);
    EXPECT_EQ(stored()->control.method(), FindingMethod::ringStop);
    EXPECT_TRUE(runTask(journal->complete(stop.work)));
    EXPECT_EQ(stored()->result, std::optional<bool>(true));
}

TEST_F(RingJournalTest, ARingAdmittedAlongsideAHigherStopOfItsIdentifierStartsRetired) {
    // Both admissions wait on the chain together; the stop's sequence is
    // known when the ring's record lands.
    auto ringing = journal->admit(lease(), command(FindingMethod::ring, token("Ring", 1), 1), [] { return true; });
    // Started before the ring's admission is awaited, otherwise the ring would be admitted alone
    // and receive a live work first.
    auto stopping = journal->admit(lease(), command(FindingMethod::ringStop, token("Ring", 1), 2), [] { return true; });
    EXPECT_THROW(runTask(std::move(ringing)), FeatureAdmissionCancelled);
    const auto stop = runTask(std::move(stopping));
    ASSERT_TRUE(stop.work);
    // The one live work is the stop's; the cancelled ring leaves none behind.
    EXPECT_EQ(journal->liveCount(), 1u);
}

TEST_F(RingJournalTest, RetiringAWorkRecordsItStoppedAndFalse) {
    const auto admitted = admit(command(FindingMethod::ring, token("Ring", 1), 1));
    // Retiring settles the record at once as false and stopped, so a later repetition cannot start
    // the ring again.
    EXPECT_TRUE(runTask(journal->retire(admitted.work)));
    EXPECT_TRUE(admitted.work->retired());
    EXPECT_EQ(stored()->result, std::optional<bool>(false));
    EXPECT_TRUE(stored()->stopped);
    // A retired work cannot complete any more.
    EXPECT_FALSE(runTask(journal->complete(admitted.work)));
    runTask(journal->release(admitted.work, nullptr));
    // After release() the journal no longer has the work to retire, so the answer is false and not
    // an exception.
    EXPECT_FALSE(runTask(journal->retire(admitted.work)));
}

TEST_F(RingJournalTest, RefusalsBeforeAnyWrite) {
    expectError<ArgumentError>(
        [&] { admit(command(FindingMethod::search, token("Ring", 1), 1)); }, kNotAFindingRingCommand);
    // The lease is for revision 3, so a command for revision 4 is cancelled; the next one has the
    // right revision but another grant.
    EXPECT_THROW(admit(command(FindingMethod::ring, token("Ring", 1), 1, kGrant, 4)), FeatureAdmissionCancelled);
    EXPECT_THROW(admit(command(FindingMethod::ring, token("Ring", 1), 1, token("Other", 1))),
                 FeatureAdmissionCancelled);
    permitted = false;
    EXPECT_THROW(admit(command(FindingMethod::ring, token("Ring", 1), 1)), FeatureAdmissionCancelled);
    // Checked after all the refusals together: a single row written by one of them would fail
    // here.
    EXPECT_FALSE(stored());
    expectError<ArgumentError>([&] { FindingRingJournal([] { return true; }, store, "A"); },
                               kInvalidFindingRingJournalBounds);
}

TEST_F(RingJournalTest, TheWorkLimitsForOneContactAndForAll) {
    // Sequences rise from 0 to 99 because a lower one would be answered false without a work. The
    // works are neither completed nor released, and the journal keeps them live though the
    // admissions returned here are dropped.
    for (int n = 0; n < 100; ++n) ASSERT_TRUE(admit(command(FindingMethod::ring, token("Ring", n), n)).work);
    expectError<StateError>([&] { admit(command(FindingMethod::ring, token("Ring", 100), 100)); },
                            kFindingRingWorkFull);
    // Each further contact rings under a scope of its own.
    for (int contact = 1; contact < 10; ++contact) {
        const std::string peer = "peer" + std::to_string(contact);
        // The ninth contact stops one short: 100 for alice, 8 times 100 and then 99 make 999,
        // which leaves room for exactly one more work.
        const int count = contact == 9 ? 99 : 100;
        for (int n = 0; n < count; ++n) {
            ASSERT_TRUE(admit(command(FindingMethod::ring, token("Ring", n), n), peer).work);
        }
    }
    EXPECT_EQ(journal->liveCount(), 999u);
    ASSERT_TRUE(admit(command(FindingMethod::ring, token("Ring", 99), 99), "peer9").work);
    // The contact peer10 has no work yet, so its own limit cannot be the cause; the total of 1000
    // is reached.
    expectError<StateError>([&] { admit(command(FindingMethod::ring, token("Ring", 0), 0), "peer10"); },
                            kFindingRingWorkFull);
}

TEST_F(RingJournalTest, AForeignRecordFailsTheJournalAndStaysUnchanged) {
    const auto held = admit(command(FindingMethod::ring, token("Ring", 1), 1));
    // A well-formed record, but it names another contact than the digest it is filed under.
    StoredFindingRing foreign{kOwner, "mallory", fingerprint('b'), token("Native", 9),
                              command(FindingMethod::ring, token("Ring", 9), 9), std::nullopt, false};
    runTask(store.put(journal->nameSpace(), findingPeerDigest("alice"), foreign.toJsonText()));
    // The next admission reads the row again and fails on it before weighing sequences. The
    // failure reaches beyond this command: the journal becomes unavailable and works already held
    // are retired.
    expectError<FormatError>([&] { admit(command(FindingMethod::ring, token("Ring", 2), 2)); },
                             kForeignFindingRingJournal);
    EXPECT_FALSE(journal->available());
    EXPECT_TRUE(held.work->retired());
    // The foreign row is left as it was found, neither overwritten by the refused ring nor
    // deleted.
    EXPECT_EQ(*row(journal->nameSpace(), findingPeerDigest("alice")), foreign.toJsonText());
}

TEST(StoredFindingRingTest, MalformedRecordsAreRefused) {
    const StoredFindingRing good{std::string(64, 'a'), "alice", std::string(64, 'b'), "TmF0aXZlTmF0aXZlTmF0aXZl",
                                 command(FindingMethod::ring, "UmluZ1JpbmdSaW5nUmluZ1Jp", 1), true, false};
    EXPECT_EQ(StoredFindingRing::parse(parseJson(good.toJsonText())), good);
    // Copies the good record and changes one field, so a refusal can be due to that field alone.
    const auto with = [&](const char* key, Value value) {
        ValueMap map = good.toJson();
        map.set(key, std::move(value));
        return Value(map);
    };
    struct Case {
        const char* name;
        Value value;
        const char* error;
    };
    // Wrong types and versions are reported as an invalid journal, while well-typed values that
    // break a rule are reported as an invalid binding. The native token is the exception, with the
    // message of the identifier check. In the contact's name the escape ends at the 'i', which is
    // no hexadecimal digit.
    const std::vector<Case> cases{
        {"not a map", Value("ring"), kInvalidFindingRingJournal},
        {"version 2", with("version", 2), kInvalidFindingRingJournal},
        {"a numeric owner", with("owner", 7), kInvalidFindingRingJournal},
        {"a text result", with("result", "yes"), kInvalidFindingRingJournal},
        {"no stopped mark", with("stopped", Value()), kInvalidFindingRingJournal},
        {"a search control", with("control", Value(command(FindingMethod::search, "U2VhcmNoU2VhcmNoU2VhcmNo", 1).toJson())),
         kInvalidFindingRingBinding},
        {"an upper-case key", with("key", std::string(64, 'B')), kInvalidFindingRingBinding},
        {"a contact with a control character", with("peer", "al\x01ice"), kInvalidFindingRingBinding},
        {"a token that is no identifier", with("nativeToken", "short"), "Invalid inventory ID"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        expectError<FormatError>([&] { StoredFindingRing::parse(item.value); }, item.error);
    }
}

}  // namespace
}  // namespace ulvox::finding::ring_journal_test
