// The ring receiver over the native double, a permission repository and a
// ring journal on an in-memory history: a ring sounds and is answered, its
// repetition is answered from the journal, a stop closes it, senders
// without the permission get the answer false, one ring sounds at a time,
// the replies in flight are bounded, and clean-up reports what it still
// owns.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ulvoxen_app/finding/ring/finding_ring_receiver.h"
#include "ulvoxen_app/finding/tests/finding_native_fixture.h"
#include "ulvoxen_app/finding/tests/finding_store_fixture.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"

namespace ulvox::finding::ring_receiver_test {
namespace {

using namespace ulvox::finding::native_test;

// Collects the text of each failure the receiver reports, so that a test can tell a quiet run
// (messages stays empty) from one that went wrong. The error has to derive from std::exception:
// nothing else is caught, and report() is noexcept.
class Reports final : public FindingErrorReporter {
public:
    void report(std::exception_ptr error) noexcept override {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& failure) {
            messages.emplace_back(failure.what());
        }
    }
    std::vector<std::string> messages;
};

class RingReceiverTest : public NativeHostTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(claim());
        runTask(database.open());
        // The contact stands under kKey, the key port() uses by default, so the default sender
        // matches the permission granted below. A port with another fingerprint is answered false.
        directory.standing["alice"] = kKey;
        permissions = std::make_unique<FindingPermissionRepository>(directory, [] { return true; }, kAccount, store);
        runTask(awaitResult(permissions->ready()));
        // The result has two layers, and both must be filled before the grant and the revision can
        // be read from it.
        const auto granted = runTask(permissions->setAllowed("alice", true, [] { return true; }));
        ASSERT_TRUE(granted && *granted);
        grant = (*granted)->grant();
        revision = (*granted)->revision();
        journal = std::make_shared<FindingRingJournal>([] { return true; }, store, kAccount);
        // Built last, because it takes the journal and the permission repository. The first
        // callback passes the ring work and its end callback on to the native host, so sounding
        // and closing show up as calls on the native double.
        receiver = std::make_unique<FindingRingReceiver>(
            [this](std::shared_ptr<FindingRingWork> work, FindingNativeCallback ended) {
                return host->reserveRing(std::move(work), {"Ring", "Alice", "Stop", "Revoke", false},
                                         std::move(ended), {});
            },
            journal, [this] { return host->available(); }, reports, *permissions, ownership);
    }
    void TearDown() override {
        // A send suspended on the gate could not end while the receiver closes, so the gate opens
        // first. The test that opens its own gate reaches this line too, so complete() runs twice
        // there.
        if (gate) gate->complete();
        // The receiver closes while the journal and the permissions still work. Those two are then
        // closed and drained before the database, because their stored steps go through it.
        runTask(receiver->close());
        journal->close();
        permissions->close();
        runTask(awaitResult(journal->drained()));
        runTask(awaitResult(permissions->drained()));
        runTask(database.closeAndWait());
        NativeHostTest::TearDown();
    }

    FindingContactPort port(const std::string& peer = "alice", const std::string& key = kKey) {
        FindingContactPort out;
        out.peerId = peer;
        out.fingerprint = key;
        out.allowed = [] { return true; };
        out.send = [this](FindingControl control, FindingContactPort::Check current) -> QCoro::Task<void> {
            // Counted before the gate and before the check, so a test sees how many sends began
            // even when none has ended.
            ++sendsStarted;
            if (gate) {
                // A copy of the gate's result, so that the suspended send holds what it waits for
                // itself and does not rely on the optional member.
                const SharedResult<void> waiting = *gate;
                co_await waiting;
            }
            // The check is asked after the wait: a reply that lapsed while it was held is not
            // recorded.
            if (current()) replies.push_back(control);
        };
        return out;
    }
    // Carries the grant and revision stored in SetUp, which a ring needs to be answered true.
    // Tests vary only the method, the id and the sequence.
    FindingControl command(FindingMethod method, const std::string& id, std::int64_t sequence) {
        FindingControlFields fields;
        fields.grant = grant;
        fields.sequence = sequence;
        return FindingControl(id, method, revision, fields);
    }
    // Returns once the receiver is idle and the event loop has settled, so replies and native
    // calls can be read right after it. A test that wants replies still in flight calls
    // receiver->receive() itself.
    void receive(const FindingControl& control, const FindingContactPort& from) {
        runTask(receiver->receive(from, control));
        runTask(receiver->idle());
        settle();
    }
    void receive(const FindingControl& control) { receive(control, port()); }
    // Also checks that each reply is a ringAck. The state stays optional, so an acknowledgement
    // without a state does not pass for false.
    std::vector<std::optional<bool>> answers() const {
        std::vector<std::optional<bool>> out;
        for (const auto& reply : replies) {
            EXPECT_EQ(reply.method(), FindingMethod::ringAck);
            out.push_back(reply.state());
        }
        return out;
    }

    // The store is built on the database, and the permissions and the journal on the store, so the
    // declaration order matters: destruction runs backwards and takes the database after them.
    DatabaseService database{HistoryDatabaseOptions{.configure = {}, .path = ":memory:"}};
    FeatureStore store{database};
    store_test::SteeredDirectory directory;
    std::unique_ptr<FindingPermissionRepository> permissions;
    std::shared_ptr<FindingRingJournal> journal;
    std::unique_ptr<FindingRingReceiver> receiver;
    Reports reports;
    std::string grant;
    std::uint32_t revision = 0;
    std::vector<FindingControl> replies;
    // Empty lets sends run straight through; once set, each send waits on it after it has been
    // counted.
    std::optional<SharedResult<void>> gate;
    int sendsStarted = 0;
};

TEST_F(RingReceiverTest, ARingSoundsIsAnsweredTrueAndItsRepetitionDoesNotRingAgain) {
    const auto ring = command(FindingMethod::ring, tokenNumbered("Ring", 1), 0);
    receive(ring);
    EXPECT_EQ(native.count("soundRing"), 1u);
    EXPECT_EQ(answers(), (std::vector<std::optional<bool>>{true}));
    EXPECT_EQ(replies[0].id(), ring.id());
    EXPECT_EQ(replies[0].sequence(), 0u);
    EXPECT_TRUE(receiver->currentOperation());
    // The same control again: the count of sounds stays at 1 while a second true is sent.
    receive(ring);
    EXPECT_EQ(native.count("soundRing"), 1u);
    EXPECT_EQ(answers(), (std::vector<std::optional<bool>>{true, true}));
    EXPECT_TRUE(reports.messages.empty());
}

TEST_F(RingReceiverTest, AStopClosesTheRingAndIsAnsweredTrue) {
    receive(command(FindingMethod::ring, tokenNumbered("Ring", 1), 0));
    // The stop names its ring by using the same id with the next sequence. Its acknowledgement
    // carries the stop's own sequence, 1, where the ring's carried 0.
    receive(command(FindingMethod::ringStop, tokenNumbered("Ring", 1), 1));
    EXPECT_EQ(native.count("fenceRing"), 1u);
    EXPECT_EQ(native.count("closeRing"), 1u);
    EXPECT_EQ(receiver->liveOperations(), 0u);
    EXPECT_FALSE(receiver->currentOperation());
    EXPECT_EQ(answers(), (std::vector<std::optional<bool>>{true, true}));
    EXPECT_EQ(replies[1].sequence(), 1u);
    EXPECT_EQ(journal->liveCount(), 0u);
    // With nothing left to release, the clean-up has to end without throwing.
    runTask(receiver->retryCleanup());
}

TEST_F(RingReceiverTest, SendersWithoutTheLocalPermissionGetNoRing) {
    // Known to the directory, but without a stored permission.
    directory.standing["mallory"] = store_test::fingerprint('c');
    struct Case {
        const char* name;
        FindingContactPort from;
    };
    const std::vector<Case> cases{
        {"a contact without a permission", port("mallory", store_test::fingerprint('c'))},
        {"another fingerprint", port("alice", store_test::fingerprint('c'))},
    };
    int n = 0;
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // Each case gets a new id, so that no answer can come from the journal as the repetition
        // of an earlier ring.
        receive(command(FindingMethod::ring, tokenNumbered("Ring", ++n), 0), item.from);
    }
    // The third refusal has the right contact and fingerprint but a grant that was not given out.
    FindingControlFields fields;
    fields.grant = tokenNumbered("OtherGrant", 0);
    receive(FindingControl(tokenNumbered("Ring", 9), FindingMethod::ring, revision, fields));
    // The refusal comes before the platform is asked to prepare anything.
    EXPECT_EQ(native.count("prepareRing"), 0u);
    EXPECT_EQ(answers(), (std::vector<std::optional<bool>>{false, false, false}));
}

TEST_F(RingReceiverTest, ASecondRingStopsTheFirstBeforeItSounds) {
    receive(command(FindingMethod::ring, tokenNumbered("Ring", 1), 0));
    // Kept so that its end can still be checked after the second ring has taken its place.
    const auto first = receiver->currentOperation();
    receive(command(FindingMethod::ring, tokenNumbered("Ring", 2), 1));
    EXPECT_TRUE(first->finished());
    EXPECT_EQ(native.count("closeRing"), 1u);
    EXPECT_EQ(native.count("soundRing"), 2u);
    EXPECT_EQ(receiver->liveOperations(), 1u);
    EXPECT_NE(receiver->currentOperation(), first);
    // The close came before the second sound.
    std::vector<std::string> order;
    // The counts above would be the same for sound, sound, close; only the sequence of calls tells
    // the two apart.
    for (const auto& call : native.calls()) {
        if (call.method == "closeRing" || call.method == "soundRing") order.push_back(call.method);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"soundRing", "closeRing", "soundRing"}));
}

TEST_F(RingReceiverTest, RefusalsBeforeAnyAnswer) {
    // A method this receiver does not handle is an argument error, not a cancelled admission.
    EXPECT_THROW(runTask(receiver->receive(port(), command(FindingMethod::search, tokenNumbered("S", 1), 0))),
                 ArgumentError);
    // A port that is no longer allowed, or an ownership that is gone, ends in an exception and no
    // reply. A missing permission, by contrast, is answered false.
    auto closedPort = port();
    closedPort.allowed = [] { return false; };
    EXPECT_THROW(runTask(receiver->receive(closedPort, command(FindingMethod::ring, tokenNumbered("R", 1), 0))),
                 FeatureAdmissionCancelled);
    ownership->held = false;
    EXPECT_THROW(runTask(receiver->receive(port(), command(FindingMethod::ring, tokenNumbered("R", 1), 0))),
                 FeatureAdmissionCancelled);
    ownership->held = true;
    settle();
    EXPECT_TRUE(replies.empty());
    // The constructor itself has to throw, so no receiver comes out of it and the empty callbacks
    // are not needed.
    expectError<StateError>(
        [&] {
            FindingRingReceiver({}, std::make_shared<FindingRingJournal>([] { return true; }, store, std::string(64, 'c')),
                                {}, reports, *permissions, ownership);
        },
        kFindingReceiverProfileUnavailable);
}

TEST_F(RingReceiverTest, AtMostAHundredRepliesToOneContactAreInFlight) {
    gate = SharedResult<void>();
    FindingControlFields fields;
    // An unknown grant gets the answer false, so the replies pile up without a ring being
    // involved.
    fields.grant = tokenNumbered("OtherGrant", 0);
    for (int n = 0; n < 101; ++n) {
        // Called directly, because the receive() helper would wait for idle while the gate still
        // holds the replies.
        runTask(receiver->receive(port(), FindingControl(tokenNumbered("Ring", n), FindingMethod::ring, revision, fields)));
    }
    settle();
    // Of 101 controls with distinct ids, 100 start a send. The count is still 100 after the gate
    // opens, so the last reply was dropped and not queued.
    EXPECT_EQ(sendsStarted, 100);
    gate->complete();
    runTask(receiver->idle());
    EXPECT_EQ(replies.size(), 100u);
}

TEST_F(RingReceiverTest, CleanupReportsARingItCouldNotRelease) {
    receive(command(FindingMethod::ring, tokenNumbered("Ring", 1), 0));
    // Two failures: the stop uses up one and the first retryCleanup() the other, so the second
    // retry releases the ring. Until then the operation stays counted as live.
    native.failCloses(2);
    receive(command(FindingMethod::ringStop, tokenNumbered("Ring", 1), 1));
    EXPECT_EQ(receiver->liveOperations(), 1u);
    EXPECT_FALSE(reports.messages.empty());
    expectTaskError<StateError>(receiver->retryCleanup(), kFindingCleanupRemainsOwned);
    runTask(receiver->retryCleanup());
    EXPECT_EQ(receiver->liveOperations(), 0u);
    EXPECT_EQ(host->ringCount(), 0u);
}

}  // namespace
}  // namespace ulvox::finding::ring_receiver_test
