// The ring outbox and its sender over an in-memory history: the enqueue's
// rows and sequence, the limits, the time budget across a restart and a
// clock set back, the counter row's consistency, acknowledgements, the
// overflow reload, retirement, and the sender's resend spacing.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/iso_time.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/finding/ring/finding_ring_outbox.h"
#include "ulvoxen_app/finding/ring/finding_ring_sender.h"
#include "ulvoxen_app/finding/tests/finding_store_fixture.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox::finding::ring_outbox_test {
namespace {

using namespace ulvox::finding::store_test;
using namespace std::chrono_literals;
using ulvox::test::awaitResult;
using ulvox::test::expectError;

// Drives the outbox by enqueuing, stopping and acknowledging, and compares what it returns with
// the rows in the store. The queued row holds a contact's current command, while the counter row
// outlives it and supplies the next sequence. Time passes only when a test moves the shared clock,
// and a restart builds a new outbox over the same rows. Rows written behind the outbox's back
// count only after retryStorage has loaded them. The last tests feed changed rows to the parser
// and run the sender on the same clock.
const std::string kGrant = "R3JhbnRHcmFudEdyYW50R3Jh";
const std::string kOtherGrant = "T3RoZXJPdGhlck90aGVyT3Ro";

// Collects the errors the sender reports, so that a test can check there were none. Since report
// is noexcept, an error not derived from std::exception would end the process.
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

class RingOutboxTest : public FindingStoreTest {
protected:
    void SetUp() override {
        FindingStoreTest::SetUp();
        // Must match the fingerprint that ring() puts into its port, or the enqueue is cancelled.
        directory.standing["bob"] = fingerprint('b');
        makeOutbox();
    }
    void TearDown() override {
        // The outbox holds references to the fixture's store and directory, so it goes before the
        // base class tears down.
        closeOutbox();
        FindingStoreTest::TearDown();
    }

    // The account check and the clock are read through the fixture at each use, so changing
    // accountCurrent or now affects a running outbox.
    void makeOutbox() {
        outbox = std::make_unique<FindingRingOutbox>([this] { return accountCurrent; }, store, directory,
                                                     [this] { return now; }, kOwner);
    }
    void closeOutbox() {
        // Lets TearDown run when no outbox is held.
        if (!outbox) return;
        outbox->close();
        // Work already begun must end before the outbox is destroyed.
        runTask(awaitResult(outbox->drained()));
        outbox.reset();
    }
    // A restart over the same history.
    void restart() {
        closeOutbox();
        makeOutbox();
        // Waits until the stored rows are loaded, so that pending() shows them.
        runTask(awaitResult(outbox->ready()));
    }

    // Calling this twice with the defaults asks for the same grant and revision, which the outbox
    // treats as a repeat.
    QueuedFindingRing ring(const std::string& peer = "bob", const std::string& grant = kGrant,
                           std::int64_t revision = 3) {
        return runTask(outbox->ring(port(peer, fingerprint('b')), [] { return true; }, grant, revision));
    }
    // Empty when there is nothing left to stop.
    std::optional<QueuedFindingRing> stop(const QueuedFindingRing& original) {
        return runTask(outbox->stop(original, port(original.peer, original.fingerprint), [] { return true; }));
    }
    // Everything but the sequence comes from the queued command, so a test can make the sequence
    // the only mismatch.
    FindingControl ack(const QueuedFindingRing& queued, std::int64_t sequence) {
        FindingControlFields fields;
        fields.grant = queued.control.grant();
        fields.sequence = sequence;
        fields.state = true;
        return FindingControl(queued.control.id(), FindingMethod::ringAck, queued.control.revision(), fields);
    }
    // Both namespaces together, so a comparison also notices a change to the counter row.
    std::vector<FeatureRecord> allRows() {
        auto out = rows(outbox->nameSpace());
        for (auto& row : rows(outbox->sourceNameSpace())) out.push_back(row);
        return out;
    }

    ProtocolTime now{std::chrono::seconds(1767225600)};
    std::unique_ptr<FindingRingOutbox> outbox;
};

TEST_F(RingOutboxTest, ARingWritesTheQueuedAndTheCounterRowAndTheSameGrantTwiceWritesNothing) {
    const auto first = ring();
    EXPECT_EQ(first.control.method(), FindingMethod::ring);
    EXPECT_EQ(first.control.sequence(), 0u);
    EXPECT_EQ(first.remainingMs, kFindingRingBudgetMs);
    const auto queued = rows(outbox->nameSpace());
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].id, findingPeerDigest("bob"));
    // The time of queuing in milliseconds, that is 1767225600 seconds times 1000.
    EXPECT_EQ(queued[0].updated, 1767225600000);
    EXPECT_EQ(QueuedFindingRing::parse(parseJson(queued[0].data)), first);
    const auto counters = rows(outbox->sourceNameSpace());
    ASSERT_EQ(counters.size(), 1u);
    // The counter row is stored without a time.
    EXPECT_EQ(counters[0].updated, 0);
    EXPECT_EQ(FindingRingSource::parse(parseJson(counters[0].data), kOwner, "bob").control, first.control);

    const auto before = allRows();
    now += 5s;
    // Five seconds later the repeat returns the first ring with its old checkpoint and budget.
    // Ringing again does not extend the time a ring has.
    EXPECT_EQ(ring(), first);
    EXPECT_EQ(allRows(), before);
    ASSERT_EQ(outbox->pending().size(), 1u);
}

TEST_F(RingOutboxTest, ADayLaterTheSequenceContinuesUnderANewIdentifierAndRestartsUnderANewGrant) {
    const auto first = ring();
    // One second past the day a ring may live, so it is no longer pending.
    now += 86401s;
    EXPECT_TRUE(outbox->pending().empty());
    const auto second = ring();
    // The counter row outlived the expired ring, so the sequence goes from 0 to 1.
    EXPECT_EQ(second.control.sequence(), 1u);
    EXPECT_NE(second.control.id(), first.control.id());
    now += 86401s;
    const auto other = ring("bob", kOtherGrant, 4);
    EXPECT_EQ(other.control.sequence(), 0u);
}

TEST_F(RingOutboxTest, AStopTakesTheRingsPlaceAndAStopAlreadyIssuedIsNothing) {
    const auto first = ring();
    const auto stopping = stop(first);
    ASSERT_TRUE(stopping);
    EXPECT_EQ(stopping->control.method(), FindingMethod::ringStop);
    // The stop keeps the ring's identifier and takes the next sequence.
    EXPECT_EQ(stopping->control.id(), first.control.id());
    EXPECT_EQ(stopping->control.sequence(), 1u);
    // Stopping again while the stop is queued returns it.
    EXPECT_EQ(stop(first), stopping);
    // A new ring while the stop is live waits for it.
    EXPECT_THROW(ring(), FindingRingOutboxFull);
    // Once the stop was acknowledged, the counter still holds it.
    EXPECT_TRUE(runTask(outbox->acknowledge(port("bob", fingerprint('b')), ack(*stopping, 1))));
    EXPECT_FALSE(stop(first));
}

TEST_F(RingOutboxTest, TheThousandthContactIsQueuedAndTheNextIsFull) {
    FeatureUpserts upserts;
    // 999 rows are written straight into the store, which leaves room for one more contact: bob
    // becomes the thousandth.
    for (int n = 0; n < 999; ++n) {
        const std::string peer = "peer" + std::to_string(n);
        directory.standing[peer] = fingerprint('b');
        FindingControlFields fields;
        fields.grant = kGrant;
        const auto queued = QueuedFindingRing::fresh(
            kOwner, peer, fingerprint('b'), FindingControl("UmluZ1JpbmdSaW5nUmluZ1Jp", FindingMethod::ring, 3, fields),
            now);
        upserts.emplace_back(findingPeerDigest(peer), queued.toJsonText());
    }
    runTask(store.commit(outbox->nameSpace(), upserts, {}));
    // The outbox does not know the rows written past it until it loads the storage again.
    runTask(awaitResult(outbox->retryStorage()));
    EXPECT_EQ(outbox->pending().size(), 999u);
    ring();
    EXPECT_EQ(outbox->pending().size(), 1000u);
    // A contact already queued is not counted again.
    EXPECT_NO_THROW(ring());
    directory.standing["carol"] = fingerprint('b');
    EXPECT_THROW(ring("carol"), FindingRingOutboxFull);
    // A full queue only refuses the new contact; it does not count as a storage failure.
    EXPECT_TRUE(outbox->available());
}

TEST_F(RingOutboxTest, TheBudgetAcrossARestartAndAClockSetBack) {
    const auto first = ring();
    now += 10h;
    restart();
    const auto loaded = outbox->pending();
    ASSERT_EQ(loaded.size(), 1u);
    // Ten hours are 36000000 ms. The reload takes them off the budget and moves the checkpoint to
    // the present, while the deadline stays where it was.
    EXPECT_EQ(loaded[0].remainingMs, kFindingRingBudgetMs - 36000000);
    EXPECT_EQ(loaded[0].checkpoint, now);
    EXPECT_EQ(loaded[0].until, first.until);
    // The new checkpoint must also be stored, or the next restart would take the same ten hours
    // off again.
    const auto stored = QueuedFindingRing::parse(parseJson(*row(outbox->nameSpace(), findingPeerDigest("bob"))));
    EXPECT_EQ(stored.checkpoint, now);
    // The row keeps the time it was queued.
    EXPECT_EQ(rows(outbox->nameSpace())[0].updated, 1767225600000);

    // The clock now stands an hour before the checkpoint, so the time used cannot be measured. The
    // ring is hidden at once, and the next load deletes its row.
    now -= 1h;
    EXPECT_TRUE(outbox->pending().empty());
    restart();
    EXPECT_TRUE(outbox->pending().empty());
    EXPECT_TRUE(rows(outbox->nameSpace()).empty());
}

TEST_F(RingOutboxTest, AnInconsistentCounterLeavesTheOutboxUnavailableUntilRetried) {
    const auto first = ring();
    const std::string saved = *row(outbox->sourceNameSpace(), findingPeerDigest("bob"));
    // Same identifier as the queued ring but sequence 7 instead of 0, so the two rows contradict
    // each other.
    FindingRingSource other{kOwner, "bob", fingerprint('b'), first.control};
    FindingControlFields fields;
    fields.grant = kGrant;
    fields.sequence = 7;
    other.control = FindingControl(first.control.id(), FindingMethod::ring, 3, fields);
    runTask(store.put(outbox->sourceNameSpace(), findingPeerDigest("bob"), other.toJsonText()));
    now += 1s;
    // Reading the pending rings does not compare the rows, so the ring still shows. The
    // contradiction comes out at the next enqueue.
    const auto live = outbox->pending();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_THROW(stop(first), FormatError);
    // One inconsistent row takes the whole outbox out of service, and later calls fail with the
    // same error.
    EXPECT_FALSE(outbox->available());
    EXPECT_TRUE(outbox->pending().empty());
    expectError<FormatError>([&] { stop(first); }, kInconsistentFindingSourceCounter);

    runTask(store.put(outbox->sourceNameSpace(), findingPeerDigest("bob"), saved));
    // Repairing the row is not enough; the outbox stays unavailable until the storage is retried.
    EXPECT_FALSE(outbox->available());
    runTask(awaitResult(outbox->retryStorage()));
    EXPECT_TRUE(outbox->available());
    EXPECT_TRUE(stop(first));
}

TEST_F(RingOutboxTest, AcknowledgementsRemoveOnlyTheQueuedCommand) {
    const auto first = ring();
    const auto bob = port("bob", fingerprint('b'));
    // Three mismatches in turn: a wrong sequence, another fingerprint, and a ring in place of an
    // acknowledgement. Each gives false without an error and leaves the ring queued.
    EXPECT_FALSE(runTask(outbox->acknowledge(bob, ack(first, 1))));
    EXPECT_FALSE(runTask(outbox->acknowledge(port("bob", fingerprint('c')), ack(first, 0))));
    EXPECT_FALSE(runTask(outbox->acknowledge(bob, first.control)));
    EXPECT_EQ(outbox->pending().size(), 1u);
    EXPECT_TRUE(runTask(outbox->acknowledge(bob, ack(first, 0))));
    EXPECT_TRUE(outbox->pending().empty());
    EXPECT_TRUE(rows(outbox->nameSpace()).empty());
    // Only the queued row is removed. The counter row stays, so the next command continues the
    // sequence.
    EXPECT_EQ(rows(outbox->sourceNameSpace()).size(), 1u);
}

TEST_F(RingOutboxTest, WithMoreThanAThousandRowsAnAcknowledgementReloadsTheRest) {
    FeatureUpserts upserts;
    std::vector<QueuedFindingRing> queued;
    // One row more than the outbox loads, so a single row stays in storage only and overflow is
    // set.
    for (int n = 0; n < 1001; ++n) {
        char name[16];
        std::snprintf(name, sizeof name, "peer%04d", n);
        directory.standing[name] = fingerprint('b');
        FindingControlFields fields;
        fields.grant = kGrant;
        queued.push_back(QueuedFindingRing::fresh(
            kOwner, name, fingerprint('b'), FindingControl("UmluZ1JpbmdSaW5nUmluZ1Jp", FindingMethod::ring, 3, fields),
            now));
        upserts.emplace_back(findingPeerDigest(name), queued.back().toJsonText());
    }
    runTask(store.commit(outbox->nameSpace(), upserts, {}));
    runTask(awaitResult(outbox->retryStorage()));
    EXPECT_TRUE(outbox->overflow());
    const auto loaded = outbox->pending();
    ASSERT_EQ(loaded.size(), 1000u);
    // Refers into the local copy of the list, so it stays valid when the acknowledgement changes
    // the outbox.
    const auto& first = loaded.front();
    EXPECT_TRUE(runTask(outbox->acknowledge(port(first.peer, first.fingerprint), ack(first, 0))));
    // 1001 rows less the acknowledged one are 1000. The count stays full only because the row left
    // out before has been loaded.
    EXPECT_EQ(outbox->pending().size(), 1000u);
    EXPECT_FALSE(outbox->overflow());
}

TEST_F(RingOutboxTest, ARetiredContactIsForgottenAndRingsAgainAfterANewRing) {
    ring();
    // Retiring a contact deletes its queued row but keeps the counter, which is why the next ring
    // has sequence 1 and not 0.
    runTask(outbox->retirePeer("bob"));
    EXPECT_TRUE(outbox->pending().empty());
    EXPECT_TRUE(rows(outbox->nameSpace()).empty());
    const auto again = ring();
    EXPECT_EQ(again.control.sequence(), 1u);
    EXPECT_EQ(outbox->pending().size(), 1u);
}

TEST_F(RingOutboxTest, RefusalsOfTheEnqueue) {
    // The literal is split because a hex escape takes every hex digit that follows, and the b
    // would become part of it.
    expectError<FormatError>([&] { ring("bo\x01" "b"); }, kInvalidFindingRingOwner);
    // 4294967296 is 2 to the power of 32, one more than an unsigned 32-bit counter can hold.
    expectError<FormatError>([&] { ring("bob", kGrant, 4294967296LL); }, "Invalid finding counter");
    // The standing fingerprint now differs from the one in the port. Each condition is put back
    // before the next is tried, so every refusal has one cause.
    directory.standing["bob"] = fingerprint('c');
    EXPECT_THROW(ring(), FeatureAdmissionCancelled);
    directory.standing["bob"] = fingerprint('b');
    accountCurrent = false;
    EXPECT_THROW(ring(), FeatureAdmissionCancelled);
    accountCurrent = true;
    EXPECT_THROW(runTask(outbox->ring(port("bob", fingerprint('b')), [] { return false; }, kGrant, 3)),
                 FeatureAdmissionCancelled);
    // None of the refused calls left a queued or a counter row.
    EXPECT_TRUE(allRows().empty());
    expectError<ArgumentError>(
        [&] { FindingRingOutbox([] { return true; }, store, directory, [this] { return now; }, "x"); },
        kInvalidFindingOutboxOwner);
}

TEST(QueuedFindingRingTest, MalformedRowsAreRefused) {
    FindingControlFields fields;
    fields.grant = kGrant;
    const auto good =
        QueuedFindingRing::fresh(std::string(64, 'a'), "bob", std::string(64, 'b'),
                                 FindingControl("UmluZ1JpbmdSaW5nUmluZ1Jp", FindingMethod::ring, 3, fields),
                                 ProtocolTime(std::chrono::seconds(1767225600)));
    EXPECT_EQ(QueuedFindingRing::parse(parseJson(good.toJsonText())), good);
    // Copies the valid row and replaces one field, so each case has exactly one reason to be
    // refused.
    const auto with = [&](const char* key, Value value) {
        ValueMap map = good.toJson();
        map.set(key, std::move(value));
        return Value(map);
    };
    // Deadlines are given relative to the valid row's checkpoint.
    const auto later = [&](std::chrono::seconds after) { return isoTimeText(good.checkpoint + after); };
    struct Case {
        const char* name;
        Value value;
        const char* error;
    };
    // The checkpoint with the +01:00 offset names the same instant as the valid one, so it is the
    // offset alone that is refused. The budget case lies one millisecond above a day and the
    // deadline case one second beyond it.
    const std::vector<Case> cases{
        {"not a map", Value(1), kInvalidQueuedFindingRing},
        {"a text budget", with("remainingMs", "1"), kInvalidQueuedFindingRing},
        {"an upper-case fingerprint", with("fingerprint", std::string(64, 'B')), kInvalidFindingRingOwner},
        {"a budget above a day", with("remainingMs", 86400001), kInvalidFindingRingCheckpoint},
        {"a fractional budget", with("remainingMs", 1.5), kInvalidFindingRingCheckpoint},
        {"a negative budget", with("remainingMs", -1), kInvalidFindingRingCheckpoint},
        {"an unreadable checkpoint", with("checkpoint", "soon"), kInvalidFindingDateTime},
        {"a checkpoint outside UTC", with("checkpoint", "2026-01-01T01:00:00+01:00"), kInvalidFindingRingDeadline},
        {"a deadline beyond a day", with("until", later(86401s)), kInvalidFindingRingDeadline},
        {"a deadline before the checkpoint", with("until", later(-1s)), kInvalidFindingRingDeadline},
        {"a stop of another method", with("control", Value(FindingControl("UmluZ1JpbmdSaW5nUmluZ1Jp", FindingMethod::search, 3, fields).toJson())),
         kInvalidFindingRingControl},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        expectError<FormatError>([&] { QueuedFindingRing::parse(item.value); }, item.error);
    }
    // The limit itself is allowed: a deadline exactly 86400 seconds after the checkpoint parses,
    // while 86401 is refused above.
    EXPECT_EQ(QueuedFindingRing::parse(with("until", later(86400s))).until, good.checkpoint + 86400s);
}

// The sender over the outbox: one send per contact, no resend within 30
// seconds, and nothing after the command was acknowledged.
TEST_F(RingOutboxTest, TheSenderSpacesItsResendsAndStopsAfterTheAcknowledgement) {
    std::vector<FindingControl> sent;
    Reports reports;
    // The sender asks for this through the lambda, so the test can withdraw and restore the
    // permission while the sender is running.
    bool permissionMatches = true;
    FindingRingSender sender(
        *outbox,
        [&](const std::string& peer) -> std::optional<FindingContactPort> {
            auto out = port(peer, fingerprint('b'));
            out.send = [&sent](FindingControl control, FindingContactPort::Check current) -> QCoro::Task<void> {
                // The check is asked at the moment of sending, so a command that is no longer
                // current is not recorded.
                if (current()) sent.push_back(control);
                co_return;
            };
            return out;
        },
        [&](const QueuedFindingRing&) { return permissionMatches; }, reports);
    const auto first = ring();
    // The enqueue alone sets the sender going; no resume is needed for the first send.
    settle();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], first.control);
    // At 29 seconds a resume sends nothing, and one second later it does, so a resend is allowed
    // from exactly 30 seconds on.
    now += 29s;
    sender.resume();
    settle();
    EXPECT_EQ(sent.size(), 1u);
    now += 1s;
    sender.resume();
    settle();
    EXPECT_EQ(sent.size(), 2u);
    // The spacing has passed again, so the missing permission is the only thing that holds this
    // send back.
    now += 30s;
    permissionMatches = false;
    sender.resume();
    settle();
    EXPECT_EQ(sent.size(), 2u);
    // With the permission restored and another 30 seconds gone, only the acknowledgement can
    // explain that nothing more is sent.
    permissionMatches = true;
    EXPECT_TRUE(runTask(outbox->acknowledge(port("bob", fingerprint('b')), ack(first, 0))));
    now += 30s;
    sender.resume();
    settle();
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_TRUE(reports.messages.empty());
    // The sender refers to the outbox, the reports and the local lambdas' variables, so it is
    // closed before they go out of scope.
    runTask(sender.close());
}

}  // namespace
}  // namespace ulvox::finding::ring_outbox_test
