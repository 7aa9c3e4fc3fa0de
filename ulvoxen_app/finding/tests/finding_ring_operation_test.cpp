// The ring operation over the native double and a ring journal the test
// steers: construction refusals, a ring sounded and recorded, a journal that
// refuses the completion, a sound that fails, and stops whose native
// release or journal retirement failed, called again.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ulvoxen_app/finding/native/finding_ring_operation.h"
#include "ulvoxen_app/finding/tests/finding_native_fixture.h"

namespace ulvox::finding::native_test {
namespace {

// Runs a ring operation against a native double and this journal, whose flags decide its answers
// and whose counters record the calls. The fixture registers a work, reserves a native lease for
// it and creates the operation, which binds itself to the journal at that point. A start then
// leads to a completion, and a stop to a retirement and a release. The journal compares works by
// address and holds the bound operation weakly, so it does not keep the operation alive. Tests set
// the flags before the call they are meant to affect.
class SteeredJournal final : public FindingRingJournalPort {
public:
    const std::string& account() const override { return owner; }
    bool holds(const FindingRingWork& work) const override { return works.contains(&work); }
    bool bindRuntime(const std::shared_ptr<FindingRingWork>&,
                     const std::shared_ptr<const FindingRingOperation>& operation) override {
        if (!binds) return false;
        bound = operation;
        return true;
    }
    QCoro::Task<bool> complete(std::shared_ptr<FindingRingWork>) override {
        ++completions;
        co_return completes;
    }
    QCoro::Task<bool> retire(std::shared_ptr<FindingRingWork>) override {
        // Counted before the possible throw, so failed attempts are included: one failure followed
        // by one success gives 2.
        ++retirements;
        if (retireFailures > 0) {
            --retireFailures;
            throw StateError("journal retirement failed");
        }
        co_return true;
    }
    QCoro::Task<void> release(std::shared_ptr<FindingRingWork>,
                              std::shared_ptr<const FindingRingOperation> operation) override {
        // The release must name the operation that was bound at creation.
        EXPECT_EQ(operation, bound.lock());
        ++releases;
        co_return;
    }

    std::string owner = kAccount;
    std::set<const FindingRingWork*> works;
    bool binds = true;
    bool completes = true;
    int retireFailures = 0;
    int completions = 0;
    int retirements = 0;
    int releases = 0;
    std::weak_ptr<const FindingRingOperation> bound;
};

class RingOperationTest : public NativeHostTest {
protected:
    // A failed claim is a fatal failure in SetUp, so the test body is skipped.
    void SetUp() override { ASSERT_TRUE(claim()); }

    // The work is registered and its lease reserved before beforeCreate runs, so whatever
    // beforeCreate changes can affect only the creation.
    std::shared_ptr<FindingRingOperation> operation(const std::function<void()>& beforeCreate = {}) {
        work = ringWork("alice", ++number);
        journal->works.insert(work.get());
        lease = host->reserveRing(work, {"Ring", "Alice", "Stop", "Revoke", false}, {}, {});
        if (beforeCreate) beforeCreate();
        // The operation reads receiverCurrent through the fixture, so a test can change it after
        // the creation.
        return FindingRingOperation::create([this] { return receiverCurrent; }, journal, ownership, lease, work);
    }

    std::shared_ptr<SteeredJournal> journal = std::make_shared<SteeredJournal>();
    std::shared_ptr<FindingRingWork> work;
    std::shared_ptr<NativeFindingRing> lease;
    bool receiverCurrent = true;
    int number = 0;
};

TEST_F(RingOperationTest, ConstructionRefusals) {
    const auto refused = [this](const char* name, const std::function<void()>& arrange) {
        SCOPED_TRACE(name);
        expectError<StateError>([&] { operation(arrange); }, kUnboundFindingRingOperation);
        // A new journal and a held profile undo the case before, so each refusal has a single
        // cause.
        journal = std::make_shared<SteeredJournal>();
        ownership->held = true;
    };
    refused("another account", [this] { journal->owner = std::string(64, 'c'); });
    // This must run inside beforeCreate, because operation() inserts the work and would undo an
    // earlier clear.
    refused("not in the journal", [this] { journal->works.clear(); });
    refused("the journal refuses to bind", [this] { journal->binds = false; });
    refused("the profile released", [this] { ownership->held = false; });
}

TEST_F(RingOperationTest, ARingThatSoundedStaysUntilStopped) {
    auto ring = operation();
    EXPECT_TRUE(runTask(awaitResult(ring->start())));
    EXPECT_EQ(native.count("prepareRing"), 1u);
    EXPECT_EQ(native.count("soundRing"), 1u);
    EXPECT_EQ(journal->completions, 1);
    // Sounding is not an end: the ring holds its lease until it is stopped.
    EXPECT_FALSE(ring->stopped());
    // Every later start gets the first outcome.
    EXPECT_TRUE(runTask(awaitResult(ring->start())));
    EXPECT_EQ(native.count("soundRing"), 1u);
    runTask(awaitResult(ring->stop()));
    EXPECT_TRUE(ring->finished());
    EXPECT_EQ(native.count("fenceRing"), 1u);
    EXPECT_EQ(native.count("closeRing"), 1u);
    EXPECT_EQ(journal->retirements, 1);
    EXPECT_EQ(journal->releases, 1);
    EXPECT_EQ(host->ringCount(), 0u);
    // Stopping a finished ring succeeds and releases nothing a second time.
    runTask(awaitResult(ring->stop()));
    EXPECT_EQ(journal->releases, 1);
}

TEST_F(RingOperationTest, AStartAfterAStopIsFalse) {
    auto ring = operation();
    runTask(awaitResult(ring->stop()));
    EXPECT_FALSE(runTask(awaitResult(ring->start())));
    EXPECT_EQ(native.count("prepareRing"), 0u);
    // Nothing was prepared natively, so the stop had nothing to close.
    EXPECT_EQ(native.count("closeRing"), 0u);
}

TEST_F(RingOperationTest, AFalseJournalCompletionStopsItself) {
    journal->completes = false;
    auto ring = operation();
    EXPECT_FALSE(runTask(awaitResult(ring->start())));
    // The start returns only after its own stop has ended, so the ring is already finished and
    // closed here.
    EXPECT_TRUE(ring->finished());
    EXPECT_EQ(native.count("closeRing"), 1u);
    EXPECT_EQ(journal->releases, 1);
}

TEST_F(RingOperationTest, AFailedSoundFailsTheStartAfterTheStop) {
    // The double withholds the confirmation of soundRing, which the operation treats as an error
    // and not as a false outcome.
    native.withhold("soundRing");
    auto ring = operation();
    EXPECT_EQ(messageOf(ring->start()), "Finding native soundRing unconfirmed");
    EXPECT_TRUE(ring->finished());
    EXPECT_EQ(native.count("closeRing"), 1u);
}

TEST_F(RingOperationTest, AFailedStopIsRetriedWithTheNextAttemptAndAFreshJournalRetirement) {
    auto ring = operation();
    EXPECT_TRUE(runTask(awaitResult(ring->start())));
    // The first native close and the first retirement both fail. The stop reports the native
    // failure, and the ring keeps its place in the host.
    native.failCloses(1);
    journal->retireFailures = 1;
    EXPECT_EQ(messageOf(ring->stop()), kFindingNativeReleaseUnconfirmed);
    EXPECT_FALSE(ring->finished());
    EXPECT_EQ(host->ringCount(), 1u);
    EXPECT_EQ(messageOf(ring->stop()), "");
    // Attempts count from 0, so the second close carries 1.
    EXPECT_EQ(native.last("closeRing")->arguments.get("attempt"), Value(1));
    // Two retirements show that the first stop tried the journal even though the native close had
    // failed.
    EXPECT_EQ(journal->retirements, 2);
    EXPECT_TRUE(ring->finished());
    EXPECT_EQ(journal->releases, 1);
}

TEST_F(RingOperationTest, AFailedJournalRetirementFailsTheStopUntilRetried) {
    auto ring = operation();
    EXPECT_TRUE(runTask(awaitResult(ring->start())));
    journal->retireFailures = 1;
    EXPECT_EQ(messageOf(ring->stop()), "journal retirement failed");
    EXPECT_FALSE(ring->finished());
    // The native side closed in the first stop, so the second one repeats only the retirement and
    // closeRing stays at one call.
    EXPECT_TRUE(lease->closed());
    EXPECT_EQ(messageOf(ring->stop()), "");
    EXPECT_EQ(journal->retirements, 2);
    EXPECT_EQ(native.count("closeRing"), 1u);
    EXPECT_TRUE(ring->finished());
}

TEST_F(RingOperationTest, AReceiverNoLongerCurrentEndsTheRingFalse) {
    auto ring = operation();
    // Changed after the creation, so it is the start that notices. It ends the ring with false,
    // not an error, before any native call.
    receiverCurrent = false;
    EXPECT_FALSE(runTask(awaitResult(ring->start())));
    EXPECT_EQ(native.count("prepareRing"), 0u);
    EXPECT_TRUE(ring->finished());
}

}  // namespace
}  // namespace ulvox::finding::native_test
