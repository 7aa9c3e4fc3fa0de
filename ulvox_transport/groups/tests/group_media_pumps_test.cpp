// The pumps of the group media transfer: what each kind of work becomes
// after it was sent, which link carries it (floods, routes, the way back
// and the acknowledgement fallback), stop notices handed once to each
// neighbour, failed sends, the priority of each kind, pumps reused by a
// second flush, expired work left unsent, probes over the mesh sent to their
// recipient alone, a retirement that gives up the sends it covers instead
// of waiting for their receipts, and sends over a link that went: given up
// at the next flush, never reported.
#include "ulvox_transport/groups/media/group_media_pumps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_transport/groups/tests/group_media_transfer_fixture.h"

namespace ulvox::group_media_pump_cases {
namespace {

using namespace group_media_transfer_fixture;

// Builds the header alone; workOf seals it into a parcel. The route id is the given character
// repeated 64 times, so two calls with the same character speak of the same route: a query on '1'
// and an ack on '1' belong together. Epoch and route revision stay at 1, so no test here depends
// on a newer revision.
GroupMediaHeader onRoute(const std::string& sender, const std::string& recipient, const std::string& postId,
                         const std::string& kind, char route, std::optional<std::string> acknowledged = std::nullopt) {
    // An ack names the parcel it answers. Unless a caller gives one, it gets a filler id that
    // matches no parcel put by these tests, so whatever happens to the ack comes from its route
    // and link.
    if (kind == "ack" && !acknowledged) acknowledged = std::string(64, 'e');
    return GroupMediaHeader(GroupMediaHeader::Fields{1, kGroup, 1, sender, recipient, postId, kind,
                                                     std::move(acknowledged), std::string(64, route), 1});
}

// `via` is the neighbour a work came from or has to go back to, `child` the neighbour next along
// its route. Both may stay empty: an own block has neither and finds its link through the routed
// query with the same route character.
GroupMediaWork workOf(const GroupMediaHeader& header, GroupMediaWorkMode mode,
                      std::optional<std::string> via = std::nullopt, std::optional<std::string> child = std::nullopt,
                      std::optional<std::int64_t> offset = std::nullopt) {
    // No test here opens a block, so 40 filler bytes are enough and need not decode as an
    // attachment block.
    const Bytes payload = header.fields().kind == "block" ? Bytes(40, 7) : controlList();
    return GroupMediaWork{parcel(header, payload), kExpires,     mode, std::move(via), std::move(child), offset,
                          std::nullopt,            std::nullopt, 0,    {}};
}

class GroupMediaPumpsTest : public GroupMediaTransferFixture {
protected:
    // Saves straight into the transfer's state, past both reception and preparation, so a test can
    // set up a mode without the exchange that leads to it. The save has finished when the id is
    // returned.
    std::string put(const GroupMediaWork& work) {
        GroupMediaTransferState::Changes changes;
        changes.assign(work.packet.id(), work);
        runTask(transfer->state().save(std::move(changes)));
        return work.packet.id();
    }

    // Gives null once the work has left the state. The raw pointer keeps nothing alive and a flush
    // may replace the entry, so the tests look the work up again after each flush.
    const GroupMediaWork* held(const std::string& id) const {
        const auto* work = transfer->state().works().find(id);
        return work ? work->get() : nullptr;
    }

    // Counts over the link that stands under the member's name now: after a test puts a new
    // FakeLink there, sends over the old one no longer count. The member must still have an entry,
    // because at() throws for an erased one.
    int sentOver(const std::string& member, const std::string& id) const {
        int count = 0;
        for (const auto& [parcel, priority] : links.at(member)->sent) count += parcel.id() == id ? 1 : 0;
        return count;
    }
};

// Each answer gets a route character of its own, matched to one of Bob's inbound queries: '1' for
// the ack, '2' for the inventory, '3' for the stop. That way no answer leans on another's route.
TEST_F(GroupMediaPumpsTest, EachKindOfWorkSettlesAsItsTableSays) {
    // Bob's queries this device answered, and its own probe routed through Bob.
    put(workOf(onRoute("bob", "alice", bobs, "query", '1'), GroupMediaWorkMode::inbound, "bob"));
    put(workOf(onRoute("bob", "alice", bobs, "query", '2'), GroupMediaWorkMode::inbound, "bob"));
    put(workOf(onRoute("bob", "alice", bobs, "query", '3'), GroupMediaWorkMode::inbound, "bob"));
    // A probe in route mode with Bob as its child is what sends the block on '5' to Bob, since
    // that block names no neighbour itself.
    put(workOf(onRoute("alice", "bob", small, "query", '5'), GroupMediaWorkMode::route, std::nullopt, "bob"));
    const std::string ack = put(workOf(onRoute("alice", "bob", bobs, "ack", '1'), GroupMediaWorkMode::send, "bob"));
    const std::string inventory =
        put(workOf(onRoute("alice", "bob", bobs, "inventory", '2'), GroupMediaWorkMode::send, "bob"));
    const std::string stop = put(workOf(onRoute("alice", "bob", bobs, "stop", '3'), GroupMediaWorkMode::send, "bob"));
    // The relayed block carries both its neighbours, so it needs no stored query on route '4': it
    // came from Bob and leaves to Carol.
    const std::string relayed =
        put(workOf(onRoute("bob", "carol", bobs, "block", '4'), GroupMediaWorkMode::relay, "bob", "carol"));
    const std::string block =
        put(workOf(onRoute("alice", "bob", small, "block", '5'), GroupMediaWorkMode::send, std::nullopt, std::nullopt, 0));
    const std::string probe = put(workOf(onRoute("alice", "carol", small, "query", '6'), GroupMediaWorkMode::query));

    flush();
    // gtest evaluates the streamed message just when the check fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(reports.empty()) << reports.front();
    // An empty `after` means the work must have left the state after its send. What still waits
    // for an answer, the own block and the own probe, keeps its mode and will be sent again.
    const struct {
        const char* name;
        std::string id;
        const char* over;
        std::optional<GroupMediaWorkMode> after;
    } cases[] = {
        {"own ack becomes a cached receipt", ack, "bob", GroupMediaWorkMode::inbound},
        {"own inventory is gone", inventory, "bob", std::nullopt},
        {"own stop is gone", stop, "bob", std::nullopt},
        {"relayed block is gone", relayed, "carol", std::nullopt},
        {"own block stays queued", block, "bob", GroupMediaWorkMode::send},
        {"own probe stays queued", probe, "bob", GroupMediaWorkMode::query},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(sentOver(row.over, row.id), 1);
        const GroupMediaWork* work = held(row.id);
        // Compares presence first. A mismatch ends the test here, so the next line reads `after`
        // only when it holds a mode.
        ASSERT_EQ(work != nullptr, row.after.has_value());
        if (work) EXPECT_EQ(work->mode, *row.after);
    }
    // The table checked the probe over Bob's link although Carol is its recipient; together the
    // two checks show the flood.
    EXPECT_EQ(sentOver("carol", probe), 1) << "a probe floods to every neighbour";
    EXPECT_EQ(sentOver("carol", ack) + sentOver("carol", inventory) + sentOver("carol", block), 0)
        << "answers and data follow their route only";
    // Blocks travel at media priority and the rest at control priority. Each link has a pump for
    // each priority, so a kind under the wrong one would wait behind the wrong queue.
    for (const auto& [member, link] : links) {
        for (const auto& [sent, priority] : link->sent) {
            EXPECT_EQ(priority, sent.header().fields().kind == "block" ? TransmissionPriority::media
                                                                     : TransmissionPriority::control);
        }
    }
}

// Over the mesh a probe goes to its recipient alone while the recipient has
// a link: a mesh frame reaches every device of the mesh anyway. A fast link
// still carries the flood, and without a link to the recipient the probe
// floods over the mesh too.
TEST_F(GroupMediaPumpsTest, OverTheMeshAProbeGoesOnlyToItsRecipientWhileItHasALink) {
    // One probe serves all rows: a flush leaves it in query mode, so the next row's flush sends it
    // again under the new link settings.
    const std::string probe = put(workOf(onRoute("alice", "carol", small, "query", '6'), GroupMediaWorkMode::query));
    // Bob gets the probe when his link is fast or Carol has none. In the fourth row Carol's link
    // is up and fast but Bob's is slow, which gives 0 and 1; in the second Carol is down, so the
    // slow link to Bob has to carry it.
    const struct {
        const char* name;
        bool bobFast;
        bool carolFast;
        bool carolUp;
        int overBob;
        int overCarol;
    } cases[] = {
        {"both over the mesh", false, false, true, 0, 1},
        {"the recipient without a link", false, false, false, 1, 0},
        {"the other member over a fast link", true, false, true, 1, 1},
        {"the recipient over a fast link", false, true, true, 0, 1},
        {"both fast", true, true, true, 1, 1},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        links["bob"]->highBandwidth = row.bobFast;
        links["carol"]->highBandwidth = row.carolFast;
        links["carol"]->up = row.carolUp;
        // The probe keeps its id from row to row. Without clearing, the third row would count two
        // sends over Bob's link, its own and that of the second row.
        links["bob"]->sent.clear();
        links["carol"]->sent.clear();
        flush();
        EXPECT_TRUE(reports.empty()) << reports.front();
        EXPECT_EQ(sentOver("bob", probe), row.overBob);
        EXPECT_EQ(sentOver("carol", probe), row.overCarol);
        ASSERT_TRUE(held(probe));
        EXPECT_EQ(held(probe)->mode, GroupMediaWorkMode::query) << "a probe stays queued until it is answered";
    }
}

TEST_F(GroupMediaPumpsTest, AStopNoticeGoesOnceToEachNeighbourButItsSource) {
    // `via` names Bob as the source of this notice, which is why it must not go back to him.
    const std::string relayed =
        put(workOf(onRoute("bob", "carol", bobs, "stop", '7'), GroupMediaWorkMode::notice, "bob"));
    // Stopping the own post queues own notices beside the relayed one. They have no source, so
    // they go to both neighbours, whichever of the two each is meant for.
    runTask(transfer->stopFile(kGroup, small));
    flush();
    EXPECT_EQ(sentOver("carol", relayed), 1);
    EXPECT_EQ(sentOver("bob", relayed), 0);
    ASSERT_TRUE(held(relayed));
    EXPECT_EQ(held(relayed)->mode, GroupMediaWorkMode::noticeDone);
    // `forwarded` lists the neighbours that were served. Bob is missing from it, yet the notice
    // counts as done: the source is left out by `via`, not by being entered here.
    EXPECT_EQ(held(relayed)->forwarded, (std::set<std::string>{"carol"}));
    std::vector<std::string> own;
    for (const auto& work : worksOf("stop", "alice")) own.push_back(work->packet.id());
    ASSERT_EQ(own.size(), 2U) << "one for each pending recipient";
    for (const auto& id : own) {
        EXPECT_EQ(sentOver("bob", id), 1);
        EXPECT_EQ(sentOver("carol", id), 1);
        EXPECT_EQ(held(id)->forwarded, (std::set<std::string>{"bob", "carol"}));
    }
    // The total over both links covers every kind of parcel, so the second flush must send nothing
    // at all, not merely no relayed notice.
    const std::size_t before = links["bob"]->sent.size() + links["carol"]->sent.size();
    flush();
    EXPECT_EQ(links["bob"]->sent.size() + links["carol"]->sent.size(), before);
}

// Both answers leave through the same control pump of Bob's link, so the second one shows whether
// a failure stops the pump.
TEST_F(GroupMediaPumpsTest, AFailedSendStaysQueuedAndThePumpGoesOn) {
    put(workOf(onRoute("bob", "alice", bobs, "query", '1'), GroupMediaWorkMode::inbound, "bob"));
    put(workOf(onRoute("bob", "alice", bobs, "query", '2'), GroupMediaWorkMode::inbound, "bob"));
    const std::string inventory =
        put(workOf(onRoute("alice", "bob", bobs, "inventory", '1'), GroupMediaWorkMode::send, "bob"));
    const std::string ack = put(workOf(onRoute("alice", "bob", bobs, "ack", '2'), GroupMediaWorkMode::send, "bob"));
    // One failure is set, and the expectations need it to hit the inventory: the inventory is
    // tried first and stays in send mode, while the ack after it goes out.
    links["bob"]->failures = 1;
    flush();
    EXPECT_EQ(reports, std::vector<std::string>{"link lost"});
    ASSERT_TRUE(held(inventory));
    EXPECT_EQ(held(inventory)->mode, GroupMediaWorkMode::send);
    EXPECT_EQ(held(ack)->mode, GroupMediaWorkMode::inbound) << "the next work went out in the same pump";
    // The failure is used up, so this flush sends the inventory and drops it as usual. The failed
    // try did not count as a send, hence one and not two.
    flush();
    EXPECT_EQ(sentOver("bob", inventory), 1);
    EXPECT_FALSE(held(inventory));
}

// The session a send went on ends while it waits for its receipt: the
// work stays queued, the loss is not reported, and the next link carries it.
TEST_F(GroupMediaPumpsTest, ASendWhoseLinkClosesInItIsNotReportedAndGoesOverTheNextLink) {
    // With Carol gone the ack has no other link to fall back to, so it must stay queued until Bob
    // has a new one.
    links.erase("carol");
    put(workOf(onRoute("bob", "alice", bobs, "query", '1'), GroupMediaWorkMode::inbound, "bob"));
    const std::string ack = put(workOf(onRoute("alice", "bob", bobs, "ack", '1'), GroupMediaWorkMode::send, "bob"));
    links["bob"]->closesInSend = true;
    flush();
    EXPECT_TRUE(reports.empty()) << "an expected link loss is no failure: " << reports.front();
    ASSERT_TRUE(held(ack));
    EXPECT_EQ(held(ack)->mode, GroupMediaWorkMode::send) << "nothing is lost";

    // The new link starts with an empty list of sends, so the count of one below is the retry
    // alone.
    links["bob"] = std::make_shared<FakeLink>();
    flush();
    EXPECT_EQ(sentOver("bob", ack), 1);
    EXPECT_EQ(held(ack)->mode, GroupMediaWorkMode::inbound);
    EXPECT_TRUE(reports.empty());
}

// The link a block went on closes, but its session has not ended yet, so
// no receipt and no failure come: the next flush gives the send up and the
// member's new link carries the block, instead of both waiting for the old
// session's end.
TEST_F(GroupMediaPumpsTest, ASendOverALinkThatClosedIsGivenUpAtTheNextFlush) {
    // Leaves Bob's links as the sole way out, and the flushes have nobody else to wait for.
    links.erase("carol");
    put(workOf(onRoute("alice", "bob", small, "query", '5'), GroupMediaWorkMode::route, std::nullopt, "bob"));
    const std::string block =
        put(workOf(onRoute("alice", "bob", small, "block", '5'), GroupMediaWorkMode::send, std::nullopt, std::nullopt, 0));
    const std::shared_ptr<FakeLink> closed = links["bob"];
    // Copies of a SharedResult share one outcome, so completing `session` later also opens the
    // gate stored in the old link.
    SharedResult<void> session;
    closed->gate = session;
    // Starts the flush without waiting for it. Waiting would hang, because the block's receipt
    // depends on the gate that is still closed.
    const SharedResult<void> first = SharedResult<void>::fromTask(transfer->flush());
    VirtualTimerFactory::settle();
    ASSERT_EQ(transfer->state().sending.size(), 1U) << "the block waits for its receipt";

    closed->up = false;
    links["bob"] = std::make_shared<FakeLink>();
    const SharedResult<void> second = SharedResult<void>::fromTask(transfer->flush());
    VirtualTimerFactory::settle();
    EXPECT_TRUE(second.isFinished()) << "the second flush waited for the closed link's session";
    // The first flush was waiting on the send that has now been given up, so it ends as well,
    // although the old session is still open.
    EXPECT_TRUE(first.isFinished());
    EXPECT_EQ(sentOver("bob", block), 1) << "the new link carries the block";
    EXPECT_TRUE(held(block)) << "an own block stays queued until acknowledged";
    EXPECT_TRUE(reports.empty()) << reports.front();

    // The old session ends after its send was given up. That late outcome must change nothing: the
    // closed link lists no send, and no loss is reported.
    session.complete();
    VirtualTimerFactory::settle();
    EXPECT_TRUE(closed->sent.empty());
    EXPECT_TRUE(reports.empty());
}

TEST_F(GroupMediaPumpsTest, AnOwnAcknowledgementWithoutItsWayBackTakesAnyLink) {
    put(workOf(onRoute("bob", "alice", bobs, "query", '1'), GroupMediaWorkMode::inbound, "bob"));
    // The ack and the inventory share route '1' and the same way back through Bob. They differ in
    // kind alone, so the kind decides which of them may leave over Carol's link.
    const std::string ack = put(workOf(onRoute("alice", "bob", bobs, "ack", '1'), GroupMediaWorkMode::send, "bob"));
    const std::string inventory =
        put(workOf(onRoute("alice", "bob", bobs, "inventory", '1'), GroupMediaWorkMode::send, "bob"));
    links["bob"]->up = false;
    flush();
    EXPECT_EQ(sentOver("carol", ack), 1);
    EXPECT_EQ(sentOver("carol", inventory), 0) << "only an acknowledgement falls back";
    EXPECT_TRUE(held(inventory));
}

TEST_F(GroupMediaPumpsTest, ASecondFlushReusesTheRunningPumps) {
    // With a single link at most one control pump and one media pump can run, which makes the
    // count of writes in flight exact.
    links.erase("carol");
    const std::string probe = put(workOf(onRoute("alice", "bob", small, "query", '6'), GroupMediaWorkMode::query));
    SharedResult<void> gate;
    links["bob"]->gate = gate;
    // The flush begins before anything awaits it, so after settling its pump already stands in the
    // gated send.
    auto first = transfer->flush();
    VirtualTimerFactory::settle();
    const std::size_t running = transfer->linkWritesInFlight();
    EXPECT_EQ(running, 1U) << "the control pump waits in its send; the media pump found nothing";
    auto second = transfer->flush();
    VirtualTimerFactory::settle();
    // An unchanged count means the second flush joined the waiting pump. A second control pump
    // would have sent the same queued probe again.
    EXPECT_EQ(transfer->linkWritesInFlight(), running);
    gate.complete();
    runTask(std::move(first));
    runTask(std::move(second));
    EXPECT_EQ(sentOver("bob", probe), 1);
}

TEST_F(GroupMediaPumpsTest, AnExpiredWorkIsNeverSent) {
    GroupMediaWork work = workOf(onRoute("alice", "bob", small, "query", '6'), GroupMediaWorkMode::query);
    // The clock will stand exactly on the expiry, five milliseconds from now, so this also checks
    // the boundary: a work whose expiry equals the present time counts as expired.
    work.expiry = bed.nowMs + 5;
    const std::string id = put(work);
    bed.nowMs += 5;
    // Runs the pump by itself, without the preparing pass of a flush that would drop the work
    // first. So the pump's own expiry check is what gets tested.
    const SharedResult<void> pumping = transfer->pumps().pump(linkOf("bob"), TransmissionPriority::control);
    // The lambda captures nothing and takes the result as a parameter, so the coroutine holds its
    // own copy after the temporary lambda is gone.
    runTask([](SharedResult<void> running) -> QCoro::Task<void> { co_await running; }(pumping));
    EXPECT_EQ(sentOver("bob", id), 0);
    flush();
    EXPECT_EQ(sentOver("bob", id), 0);
    EXPECT_FALSE(held(id)) << "the preparing pass drops it";
}

TEST_F(GroupMediaPumpsTest, ARetirementGivesUpTheSendsItCoversAndLeavesTheOthersRunning) {
    // One own block on its way to each member; neither receipt ever comes.
    put(workOf(onRoute("alice", "bob", small, "query", '5'), GroupMediaWorkMode::route, std::nullopt, "bob"));
    // Carol gets a route of her own, so retiring everything addressed to Bob leaves what her block
    // needs in place.
    put(workOf(onRoute("alice", "carol", small, "query", '6'), GroupMediaWorkMode::route, std::nullopt, "carol"));
    const std::string toBob =
        put(workOf(onRoute("alice", "bob", small, "block", '5'), GroupMediaWorkMode::send, std::nullopt, std::nullopt, 0));
    const std::string toCarol = put(
        workOf(onRoute("alice", "carol", small, "block", '6'), GroupMediaWorkMode::send, std::nullopt, std::nullopt, 0));
    // Two separate gates: opening Carol's later must not open Bob's.
    links["bob"]->gate = SharedResult<void>();
    links["carol"]->gate = SharedResult<void>();
    // The pumps are started directly instead of by a flush, to keep a handle on each and see which
    // of them ends.
    const SharedResult<void> bobPump = transfer->pumps().pump(linkOf("bob"), TransmissionPriority::media);
    const SharedResult<void> carolPump = transfer->pumps().pump(linkOf("carol"), TransmissionPriority::media);
    VirtualTimerFactory::settle();
    ASSERT_EQ(transfer->state().sending.size(), 2U) << "both blocks wait for their receipts";

    // The predicate goes by recipient, so it covers Bob's block under way and also the query that
    // holds his route.
    const SharedResult<void> retiring = SharedResult<void>::fromTask(
        transfer->retireWhere([](const GroupMediaHeader& h) { return h.fields().recipient == "bob"; }));
    VirtualTimerFactory::settle();
    ASSERT_TRUE(retiring.isFinished()) << "the retirement waited for a receipt that never comes";
    EXPECT_FALSE(retiring.isFailed());
    EXPECT_FALSE(held(toBob));
    // The journal row must go together with the work in memory, or the retired block would still
    // be on record there.
    EXPECT_EQ(journal->row(toBob), nullptr);
    EXPECT_TRUE(bobPump.isFinished()) << "Bob's pump found nothing more to send";
    EXPECT_TRUE(reports.empty()) << "a send given up for a retirement is no failure: " << reports.front();

    ASSERT_EQ(transfer->state().sending.size(), 1U) << "Carol's send keeps waiting";
    EXPECT_EQ(transfer->state().sending.begin()->second.fields().recipient, "carol");
    EXPECT_FALSE(carolPump.isFinished());
    // Carol's receipt arrives now and ends her pump. Bob's gate stays closed to the end of the
    // test, so his block is not listed as sent.
    links["carol"]->gate->complete();
    runTask([](SharedResult<void> running) -> QCoro::Task<void> { co_await running; }(carolPump));
    EXPECT_EQ(sentOver("carol", toCarol), 1);
    EXPECT_TRUE(held(toCarol)) << "an own block stays queued until acknowledged";
    EXPECT_EQ(sentOver("bob", toBob), 0);
    EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace ulvox::group_media_pump_cases
