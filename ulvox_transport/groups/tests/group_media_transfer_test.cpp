// The group media transfer's life cycle: the memoised start and the one
// more restore asked for while one runs, the single close and what it
// waits for, receptions that end after the close, the stop of one post's
// file that sends its journaled notice again, and the retirement of works
// from memory and journal together.
#include "ulvox_transport/groups/media/group_media_transfer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_transport/groups/media/group_media_ports.h"
#include "ulvox_transport/groups/testing/in_memory_group_media_files.h"
#include "ulvox_transport/groups/testing/in_memory_group_media_journal.h"
#include "ulvox_transport/groups/tests/group_media_fixture.h"

namespace ulvox::group_media_transfer_cases {
namespace {

using namespace group_media_fixture;
using test::expectTaskError;
using Changes = GroupMediaTransferState::Changes;

// Fills in the packet, the shared expiry and the mode and leaves the remaining fields empty or
// zero. A test that needs another field sets it on the result, as the reception tests do with via.
GroupMediaWork workOf(GroupMediaParcel packet, GroupMediaWorkMode mode) {
    return GroupMediaWork{std::move(packet), kExpires, mode, std::nullopt, std::nullopt, std::nullopt,
                          std::nullopt,      std::nullopt, 0, {}};
}

// The change is keyed by the packet's own id, the same key seed() uses, so a work saved through
// the state and a row seeded into the journal for the same packet fall under one id.
Changes one(const GroupMediaWork& work) {
    Changes changes;
    changes.assign(work.packet.id(), work);
    return changes;
}

// The transfer's callbacks only count, so a test can read how often it signalled a change, flushed
// or drew random bytes. The journal and the files belong to the fixture and outlive a transfer,
// which lets build() act as a restart over what was journaled.
class GroupMediaTransferTest : public GroupMediaEngineTest {
protected:
    void SetUp() override {
        GroupMediaEngineTest::SetUp();
        journal = std::make_shared<test::InMemoryGroupMediaJournal>();
        files = std::make_shared<test::InMemoryGroupMediaFiles>();
        build();
    }

    // The transfer closes first because it holds the engine through a pointer that does not own
    // it; the base class may take the engine down only after that.
    void TearDown() override {
        runTask(transfer->close());
        GroupMediaEngineTest::TearDown();
    }

    // Called a second time, this closes the running transfer and makes a new one over the same
    // journal and files. Works held in memory are gone then, and the counters go on from where
    // they were.
    void build() {
        if (transfer) runTask(transfer->close());
        // The shared pointer's deleter does nothing because the fixture keeps ownership of the
        // engine. An ordinary deleter would free it a second time.
        transfer = std::make_unique<GroupMediaTransfer>(GroupMediaTransferInputs{
            std::shared_ptr<PrivateGroupEngine>(engine.get(), [](PrivateGroupEngine*) {}), files, journal, {},
            [](const GroupMediaHeader&) { return true; }, [this](std::exception_ptr) { ++reported; },
            [this] { ++changes; },
            [this]() -> QCoro::Task<void> {
                ++flushes;
                co_return;
            },
            [this](std::size_t count) {
                // Fills the drawn bytes with the number of the draw: 32 bytes from the first draw
                // are 32 times 0x01, from the second 32 times 0x02. A test can so tell which draw
                // a route came from.
                ++draws;
                return Bytes(count, static_cast<std::uint8_t>(draws));
            }});
    }

    // Writes to the journal behind the transfer's back, so a running transfer does not learn of
    // it. The tests seed before start(), whose restore then reads the row.
    void seed(const GroupMediaWork& work) { journal->seed(work.packet.id(), work.toJson()); }

    // The link asks for linkUp when it is tested, not when it is made, so clearing the flag also
    // takes down links created earlier.
    GroupMediaLink linkTo(const std::string& member) {
        return GroupMediaLink{profileOf(member), true, [this] { return linkUp; }, {}};
    }

    std::shared_ptr<test::InMemoryGroupMediaJournal> journal;
    std::shared_ptr<test::InMemoryGroupMediaFiles> files;
    std::unique_ptr<GroupMediaTransfer> transfer;
    int reported = 0;
    int changes = 0;
    int flushes = 0;
    int draws = 0;
    bool linkUp = true;
};

TEST_F(GroupMediaTransferTest, AStartDuringARestoreRestoresOnceMoreAfterIt) {
    // Held in the replay of this device's stop of Bob's post.
    const auto receptionStop = engine->mediaStopScope(header("alice", "bob", bobs, "stop"));
    ASSERT_TRUE(receptionStop);
    seed(workOf(receptionStop->seal(Bytes{0x81, 0x01}), GroupMediaWorkMode::noticeDone));
    SharedResult<void> gate;
    // The copy shares its outcome with the local gate, so completing the gate later releases the
    // file call that is held here.
    files->delay = gate;
    auto first = transfer->start();
    // Lets the first start run until it is stuck at the gate. The next two calls must arrive while
    // the restore is under way, or they would not exercise the extra restore.
    VirtualTimerFactory::settle();
    ASSERT_TRUE(transfer->state().restoring());
    auto second = transfer->start();
    auto third = transfer->start();
    EXPECT_EQ(journal->loads(), 1U) << "the second restore waits for the first";

    gate.complete();
    runTask(std::move(first));
    runTask(std::move(second));
    runTask(std::move(third));
    EXPECT_EQ(journal->loads(), 2U) << "one more restore for both calls";
    EXPECT_FALSE(transfer->state().restoring());
    // The second restore reads the same seeded row again, yet the files see no second call.
    // Restoring must not repeat a stop that was already applied.
    EXPECT_EQ(files->calls.size(), 1U) << "the stop is applied once";
    runTask(transfer->start());
    EXPECT_EQ(journal->loads(), 2U) << "a finished start is kept";
}

TEST_F(GroupMediaTransferTest, AFailedStartIsTriedAgain) {
    // The failing load is counted too: one failed and one good load give the 2 below. Had the
    // failed start been kept like a finished one, the second call would fail again and the count
    // would stay at 1.
    journal->loadFailure = "disk gone";
    expectTaskError<StateError>(transfer->start(), "disk gone");
    journal->loadFailure.reset();
    runTask(transfer->start());
    EXPECT_EQ(journal->loads(), 2U);
}

TEST_F(GroupMediaTransferTest, ClosingTwiceEndsOnceAndAStartAfterItFails) {
    SharedResult<void> gate;
    // A coroutine lambda keeps its captures in the lambda object and not in the coroutine frame.
    // It therefore has a name and lives to the end of the test, past the point where the coroutine
    // resumes.
    auto write = [gate]() -> QCoro::Task<void> { co_await gate; };
    const SharedResult<void> writing = transfer->trackLinkWrite("bob", TransmissionPriority::media, write());
    EXPECT_EQ(transfer->linkWritesInFlight(), 1U);
    auto closing = transfer->close();
    // Gives the close the chance to get as far as it can. Without this the next check could pass
    // merely because the close had not run yet.
    VirtualTimerFactory::settle();
    EXPECT_FALSE(transfer->state().closed()) << "the close waits for the link write";
    gate.complete();
    runTask(std::move(closing));
    EXPECT_EQ(transfer->linkWritesInFlight(), 0U);
    EXPECT_TRUE(transfer->state().closed());
    // Read after the first close has finished, so a difference below could come only from the
    // second one.
    const std::uint64_t generation = transfer->state().generation();
    runTask(transfer->close());
    EXPECT_EQ(transfer->state().generation(), generation) << "the second close runs nothing again";
    expectTaskError<StateError>(transfer->start(), "Group media closed");
    EXPECT_FALSE(transfer->live(header("bob", "alice", bobs, "block")));
}

TEST_F(GroupMediaTransferTest, AReceptionThatEndsAfterTheCloseWritesNothing) {
    runTask(transfer->start());
    const GroupMediaLink link = linkTo("bob");
    const GroupMediaHeader received = header("bob", "alice", bobs, "block");
    const GroupMediaWork ack = workOf(parcel(header("alice", "bob", bobs, "ack")), GroupMediaWorkMode::delivered);
    SharedResult<void> gate;
    auto reception = [this, gate, link, received, ack]() -> QCoro::Task<void> {
        co_await gate;
        // The save carries linkTest as its condition. The gate opens once the close is under way,
        // so this save is tried on a closing transfer and ends in GroupAdmissionCancelled, with no
        // commit.
        auto saving = transfer->state().save(one(ack), {}, [this, link, received] {
            return transfer->linkTest(link, received);
        });
        co_await saving;
    };
    const SharedResult<void> inFlight = transfer->trackReception(received, reception());
    EXPECT_EQ(transfer->state().receiving.size(), 1U);
    auto closing = transfer->close();
    VirtualTimerFactory::settle();
    EXPECT_FALSE(transfer->state().closed()) << "the close waits for the reception";
    gate.complete();
    // The close ends normally although the reception it waited for fails. That failure reaches
    // whoever holds the reception's result, here inFlight, and is not thrown out of close().
    runTask(std::move(closing));
    expectTaskError<GroupAdmissionCancelled>(test::awaitResult(inFlight), "GroupAdmissionCancelled");
    EXPECT_EQ(journal->commits(), 0U);
    EXPECT_EQ(journal->size(), 0U);
    EXPECT_TRUE(transfer->state().receiving.empty());

    // The gate is already complete, so this reception does not pause before its save. It is
    // refused all the same, which shows that the closed state decides and not the moment at which
    // the reception began.
    const SharedResult<void> late = transfer->trackReception(received, reception());
    expectTaskError<GroupAdmissionCancelled>(test::awaitResult(late), "GroupAdmissionCancelled");
    EXPECT_EQ(journal->commits(), 0U);
}

TEST_F(GroupMediaTransferTest, TheReceptionTestsFollowTheLinkTheScopeAndTheJournal) {
    runTask(transfer->start());
    const GroupMediaLink bob = linkTo("bob");
    const GroupMediaLink carolLink = linkTo("carol");
    const GroupMediaHeader received = header("bob", "alice", bobs, "block");
    // These take the place of the conditions a caller passes in. With the same link and header,
    // scopeTest changes its answer with the predicate alone.
    const auto yes = [] { return true; };
    const auto no = [] { return false; };
    EXPECT_TRUE(transfer->linkTest(bob, received));
    EXPECT_TRUE(transfer->scopeTest(bob, received, yes));
    EXPECT_FALSE(transfer->scopeTest(bob, received, no));

    const GroupMediaParcel query = parcel(header("bob", "alice", bobs, "query"));
    EXPECT_TRUE(transfer->replyTest(bob, query, yes, yes)) << "a query not journaled and not superseded";
    EXPECT_FALSE(transfer->replyTest(bob, query, yes, no));
    GroupMediaWork stored = workOf(query, GroupMediaWorkMode::route);
    // Once the query is journaled with bob here, replyTest holds for bob's link and fails for
    // carol's, although both links are up and both predicates agree.
    stored.via = "bob";
    runTask(transfer->state().save(one(stored)));
    EXPECT_TRUE(transfer->replyTest(bob, query, yes, yes));
    EXPECT_FALSE(transfer->replyTest(carolLink, query, yes, yes)) << "answered only through its own peer";

    // A copy of the journaled entry as it stands now. Saving the same content again below is
    // enough to outdate it, so requeueTest turns on which entry is journaled and not on a
    // difference in the work's fields.
    const auto held = *transfer->state().works().find(query.id());
    EXPECT_TRUE(transfer->requeueTest(bob, held));
    runTask(transfer->state().save(one(stored)));
    EXPECT_FALSE(transfer->requeueTest(bob, held)) << "the journaled work changed";

    GroupMediaHeader::Fields newer = header("bob", "alice", bobs, "query").fields();
    // With revision 2 journaled, a query for the same post that keeps the fixture's revision is
    // superseded, whatever its own route says.
    newer.routeRevision = 2;
    newer.route = std::string(64, 'b');
    runTask(transfer->state().save(one(workOf(parcel(GroupMediaHeader(newer)), GroupMediaWorkMode::route))));
    GroupMediaHeader::Fields older = header("bob", "alice", bobs, "query").fields();
    older.route = std::string(64, 'c');
    EXPECT_FALSE(transfer->replyTest(bob, parcel(GroupMediaHeader(older)), yes, yes)) << "superseded";

    const GroupMediaParcel block = parcel(received);
    EXPECT_EQ(transfer->acknowledgementOf(block), nullptr);
    GroupMediaHeader::Fields ackFields = header("alice", "bob", bobs, "ack").fields();
    // This field ties the acknowledgement to the block. The lookup gives null until a work
    // carrying the block's id here has been saved.
    ackFields.acknowledged = block.id();
    const GroupMediaWork ack = workOf(parcel(GroupMediaHeader(ackFields)), GroupMediaWorkMode::delivered);
    runTask(transfer->state().save(one(ack)));
    ASSERT_NE(transfer->acknowledgementOf(block), nullptr) << "a repeated block has its acknowledgement sent again";
    EXPECT_EQ(transfer->acknowledgementOf(block)->packet.id(), ack.packet.id());

    linkUp = false;
    EXPECT_FALSE(transfer->linkTest(bob, received));
    EXPECT_FALSE(transfer->replyTest(bob, query, yes, yes));
}

TEST_F(GroupMediaTransferTest, StoppingAFileAgainSendsItsJournaledNotice) {
    // Alice asked Bob for his post; the stop drops that query.
    const GroupMediaWork asked = workOf(parcel(header("alice", "bob", bobs, "query")), GroupMediaWorkMode::query);
    // The query stands in the journal before the start, so the stop has a restored work to drop
    // and the row that remains afterwards can only be the notice.
    seed(asked);
    runTask(transfer->start());
    runTask(transfer->stopFile(kGroup, bobs));
    EXPECT_EQ(draws, 1);
    EXPECT_EQ(journal->row(asked.packet.id()), nullptr);
    ASSERT_EQ(journal->size(), 1U);
    const std::string notice = journal->ids().front();
    const GroupMediaWork written = GroupMediaWork::restore(notice, *journal->row(notice));
    EXPECT_EQ(written.mode, GroupMediaWorkMode::notice);
    EXPECT_EQ(written.expiry, kExpires);
    EXPECT_EQ(written.packet.header().fields().recipient, "bob");
    std::string route;
    // Builds the hex text of 32 bytes of 0x01, 64 characters, which is what the fixture's first
    // draw yields.
    for (int index = 0; index < 32; ++index) route += "01";
    EXPECT_EQ(written.packet.header().fields().route, std::optional<std::string>(route)) << "the injected source";
    EXPECT_TRUE(transfer->dataCancelled(header("bob", "alice", bobs, "block")));
    EXPECT_EQ(files->calls, std::vector<std::string>{std::string("cancelReceiving ") + kGroup + "|" + bobs});
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(flushes, 1);

    // The second stop finds the journaled notice. It flushes once more, from 1 to 2, but draws no
    // bytes, adds no row and does not call the files.
    runTask(transfer->stopFile(kGroup, bobs));
    EXPECT_EQ(draws, 1) << "no new route: the journaled notice goes again";
    EXPECT_EQ(journal->ids(), std::vector<std::string>{notice});
    EXPECT_EQ(files->calls.size(), 1U) << "applied once";
    EXPECT_EQ(flushes, 2);

    expectTaskError<GroupAdmissionCancelled>(transfer->stopFile(kGroup, bobPost("NoSuchPostNoSuchPostNoSu")),
                                             "GroupAdmissionCancelled");
    expectTaskError<GroupAdmissionCancelled>(transfer->stopFile("NoSuchGroupNoSuchGroupNo", bobs),
                                             "GroupAdmissionCancelled");
}

TEST_F(GroupMediaTransferTest, StoppingOwnFileNoticesEveryPendingRecipient) {
    runTask(transfer->start());
    // For an own file the notices go to the recipients, where the stop of Bob's post wrote to its
    // author. A recipient whose delivery has already failed gets none, so two recipients give one
    // row.
    runTask(transfer->stopFile(kGroup, ownPost("FailedOwnFailedOwnFailed")));
    ASSERT_EQ(journal->size(), 1U) << "Bob failed already; Carol is pending";
    const GroupMediaWork written = GroupMediaWork::restore(journal->ids().front(), *journal->row(journal->ids().front()));
    EXPECT_EQ(written.packet.header().fields().recipient, "carol");
}

TEST_F(GroupMediaTransferTest, RetiringRemovesFromMemoryAndJournalTogether) {
    const GroupMediaWork bobsAck = workOf(parcel(header("alice", "bob", bobs, "ack")), GroupMediaWorkMode::delivered);
    const GroupMediaWork carolsAck =
        workOf(parcel(header("alice", "carol", small, "ack")), GroupMediaWorkMode::delivered);
    seed(bobsAck);
    seed(carolsAck);
    runTask(transfer->start());
    runTask(transfer->retireWhere([](const GroupMediaHeader& h) { return h.fields().recipient == "bob"; }));
    EXPECT_EQ(journal->ids(), std::vector<std::string>{carolsAck.packet.id()});
    EXPECT_EQ(transfer->state().works().size(), 1U);
    // The new transfer knows only what the journal holds. Had the retirement cleared memory alone,
    // the restore would bring back bob's work and the count would be 2.
    build();
    runTask(transfer->start());
    EXPECT_EQ(transfer->state().works().size(), 1U) << "nothing returns after a restart";
}

TEST_F(GroupMediaTransferTest, ARetirementMatchingNothingStillWaitsForWhatRuns) {
    runTask(transfer->start());
    const GroupMediaWork ack = workOf(parcel(header("alice", "bob", bobs, "ack")), GroupMediaWorkMode::delivered);
    // Not awaited yet, so the save is still to be finished when the retirement is asked for.
    auto saving = transfer->state().save(one(ack));
    SharedResult<void> gate;
    auto held = [gate]() -> QCoro::Task<void> { co_await gate; };
    const SharedResult<void> reception = transfer->trackReception(header("bob", "alice", bobs, "block"), held());
    bool retired = false;
    auto retiring = [this, &retired]() -> QCoro::Task<void> {
        // The predicate fits the header of the held reception but not the journaled work, which is
        // an ack. The retirement has nothing to remove and still has to wait for the reception.
        auto retire = transfer->retireWhere([](const GroupMediaHeader& h) { return h.fields().kind == "block"; });
        co_await retire;
        retired = true;
    };
    auto retirement = retiring();
    VirtualTimerFactory::settle();
    EXPECT_FALSE(retired) << "waits for the matching reception";
    EXPECT_EQ(journal->commits(), 1U) << "the queued save went first";
    gate.complete();
    runTask(std::move(retirement));
    EXPECT_TRUE(retired);
    runTask(std::move(saving));

    auto other = transfer->state().save(one(workOf(parcel(header("alice", "carol", small, "ack")),
                                                   GroupMediaWorkMode::delivered)));
    runTask(transfer->retireWhere([](const GroupMediaHeader&) { return false; }));
    // Two saves make two commits, so neither retirement added one of its own. The count also shows
    // that the retirement did not overtake the save queued before it.
    EXPECT_EQ(journal->commits(), 2U) << "the save queued before it ended first";
    EXPECT_EQ(journal->size(), 2U) << "and nothing was removed";
    runTask(std::move(other));
}

}  // namespace
}  // namespace ulvox::group_media_transfer_cases
