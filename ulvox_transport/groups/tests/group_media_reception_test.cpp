// Receiving group media: the admission of each parcel (dropped, refused or
// taken), answers to queries, blocks and completion notices, the receipt
// cache, the author's handling of inventories and acknowledgements, stops
// from either side and at a relay, forwarding along a route, and read
// acknowledgements.
#include "ulvox_transport/groups/media/group_media_reception.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/groups/group_attachment.h"
#include "ulvox_transport/groups/media/group_media_preparation.h"
#include "ulvox_transport/groups/tests/group_media_transfer_fixture.h"

namespace ulvox::group_media_reception_cases {
namespace {

using namespace group_media_transfer_fixture;
using test::expectTaskError;

// The default route 'a' and revision 1 match those of bobsQuery, so a block or completion notice
// built with the defaults runs on the route that query opened. A test picks another character to
// leave that route, or a higher revision to stand for a newer probe.
GroupMediaHeader routed(const std::string& sender, const std::string& recipient, const std::string& postId,
                        const std::string& kind, char route = 'a', std::int64_t revision = 1,
                        std::optional<std::string> acknowledged = std::nullopt) {
    if (kind == "ack" && !acknowledged) acknowledged = std::string(64, 'e');
    return GroupMediaHeader(GroupMediaHeader::Fields{1, kGroup, 1, sender, recipient, postId, kind,
                                                     std::move(acknowledged), std::string(64, route), revision});
}

// The attachment's total is fixed at 1000 bytes, so blockOf(bobs, 0, 1000) is the whole file in
// one block. A file of another size needs its block built by hand.
Bytes blockOf(const std::string& postId, std::int64_t offset, std::size_t size) {
    return GroupAttachmentBlock(Bytes(size, 3), std::string(64, 'f'), offset, postId, 1000).encode();
}

// This device is Alice, with Bob and Carol as neighbours. For Bob's post she is the recipient or,
// with Carol as recipient, the relay; for the post `small` she is the author.
class GroupMediaReceptionTest : public GroupMediaTransferFixture {
protected:
    // Group and post joined by a bar: the key under which the fake file side keeps received chunks
    // and its stopped, complete and read marks.
    const std::string bobsKey = std::string(kGroup) + "|" + bobs;

    // Bob's query for his post, answered by this device over `through`.
    GroupMediaParcel bobsQuery(char route = 'a', std::int64_t revision = 1) {
        return parcel(routed("bob", "alice", bobs, "query", route, revision), controlList());
    }

    // Follows the reply id kept in the stored request. It gives null when the request is not held
    // or has no reply, but it expects the reply itself to be held still, so ask before a flush: an
    // inventory leaves the state once it is sent.
    GroupMediaTransferState::WorkPtr answerOf(const GroupMediaParcel& request) const {
        const auto* work = transfer->state().works().find(request.id());
        return work && (*work)->reply ? *transfer->state().works().find((*work)->reply->id()) : nullptr;
    }

    // Finds an ack by the parcel id it names, not through the request's own entry. So it also
    // works for blocks, and null means that no ack was made.
    GroupMediaTransferState::WorkPtr ackFor(const GroupMediaParcel& request) const {
        for (const auto& work : worksOf("ack", "alice")) {
            if (work->packet.header().fields().acknowledged == request.id()) return work;
        }
        return nullptr;
    }

    // Opens the ack with Bob's keys, so it fits acks addressed to him and checks that he can read
    // them.
    GroupMediaAckState ackState(const GroupMediaTransferState::WorkPtr& ack) const {
        return GroupMediaAck::decode(openAs("bob", ack->packet)).state();
    }

    // The order matters. The first prepare makes the probe to Bob, his empty inventory answers
    // that probe and opens the route, and the second prepare queues blocks for what he lacks.
    void routeSmall(std::int64_t size) {
        resize(small, size);
        postReached(small, "bob");
        prepare();
        receive("bob", inventoryFor(small, "bob", {}));
        prepare();
    }

    // Retires every work, then clears the stopped jobs separately: a job left there would have its
    // later parcels dropped in the next row. The marks of the fake file side are not touched;
    // tests that set them clear them on their own.
    void clearAll() {
        runTask(transfer->retireWhere([](const GroupMediaHeader&) { return true; }));
        transfer->state().stoppedJobs.clear();
    }
};

TEST_F(GroupMediaReceptionTest, AdmissionDropsOrRefusesWhatNothingWaitsFor) {
    // Dave bears Carol's public keys and she seals for him, so his signature matches his profile.
    // What is wrong is that he is no member, and he is refused with the same error as a bad
    // signature.
    PeerProfile dave;
    dave.id = "dave";
    dave.name = "Dave";
    dave.identity = carol().publicKeys();
    const auto daveSealed = [&](const std::string& recipient) {
        const GroupMediaHeader h = routed("dave", recipient, bobs, "query");
        const auto& f = h.fields();
        return GroupMediaParcel::seal(dave, profileOf(recipient), carol(),
                                      GroupMediaSealFields{f.groupId, f.epoch, f.postId, f.kind, f.acknowledged,
                                                           f.route, f.routeRevision},
                                      controlList());
    };
    // One query as it floods: the same bytes over every neighbour.
    const GroupMediaParcel flooded = bobsQuery();
    // Bob's exchange moves from route a to route b, here as his recipient or
    // as the relay to Carol: once the answer on b is out, route a is given
    // up. What was still on its way on a finds nothing that waits for it,
    // and its carrier must get its receipt, or it holds the parcel (and its
    // place among Bob's queued blocks there) until the post expires.
    const auto routeGivenUp = [&](const std::string& recipient) {
        // As recipient this device writes the inventory itself. As relay it has to receive one
        // from Carol on the same route and revision before there is an answer to pass on.
        const char* answering = recipient == "alice" ? nullptr : "carol";
        // Revision 2 on route b supersedes revision 1 on route a. The flush belongs inside the
        // loop, because route a is given up only once the answer on b has gone out.
        for (const auto& [route, revision] : {std::pair{'a', 1}, std::pair{'b', 2}}) {
            receive("bob", parcel(routed("bob", recipient, bobs, "query", route, revision), controlList()));
            if (answering) {
                receive(answering, parcel(routed(recipient, "bob", bobs, "inventory", route, revision), controlList()));
            }
            flush();
        }
        EXPECT_FALSE(transfer->preparation().route(std::string(64, 'a'))) << "route a is given up";
    };
    // This device's own probe to Bob, renewed before Bob's inventory came.
    std::optional<GroupMediaParcel> lateInventory;
    const auto probeRenewed = [&] {
        postReached(small, "bob");
        prepare();
        // Built while the first probe is the newest, so it answers that one. It is handed over
        // only after the renewal, as an inventory that was slow on its way.
        lateInventory = inventoryFor(small, "bob", {});
        // Ten seconds without an answer are enough for the next prepare to send a new probe on a
        // new route.
        bed.nowMs += 10'000;
        prepare();
        EXPECT_EQ(newestProbe(small, "bob")->packet.header().fields().routeRevision, 1);
        EXPECT_FALSE(transfer->preparation().route(lateInventory->header().fields().route))
            << "the first probe is given up";
    };
    // A dropped parcel lets receive finish normally, so its carrier can let go of it. A cancelled
    // or badly signed one makes receive throw.
    enum class Outcome { dropped, cancelled, badSignature };
    // Each parcel is built by a function that runs after `before`, since some exist only then:
    // lateInventory is empty until probeRenewed has run. The superseded probe comes on a fresh
    // route 'c', so its revision 1, lower than the 2 already seen, is what gets it dropped.
    const struct {
        const char* name;
        std::function<void()> before;
        std::function<GroupMediaParcel()> parcel;
        const char* through;
        Outcome outcome;
    } cases[] = {
        {"no route", {},
         [&] {
             // A query with neither a route nor an acknowledged id, with revision 0. There is
             // nothing to answer along, so it is refused and not just ignored.
             return parcel(GroupMediaHeader(GroupMediaHeader::Fields{1, kGroup, 1, "bob", "alice", bobs, "query",
                                                                     std::nullopt, std::nullopt, 0}),
                           controlList());
         },
         "bob", Outcome::cancelled},
        {"sender not a member", {}, [&] { return daveSealed("alice"); }, "bob", Outcome::badSignature},
        {"sender not a member, at a relay", {}, [&] { return daveSealed("carol"); }, "bob", Outcome::badSignature},
        {"stopped job",
         [&] {
             // The key is derived from a block's header, and the parcel that follows has the same
             // group, post and recipient, so it falls under the stopped job.
             transfer->state().stoppedJobs.insert(*transfer->state().dataJobKey(routed("bob", "alice", bobs, "block")));
         },
         [&] { return parcel(routed("bob", "alice", bobs, "block"), blockOf(bobs, 0, 1000)); }, "bob", Outcome::dropped},
        {"acknowledgement nothing waits for", {},
         [&] { return parcel(routed("bob", "alice", small, "ack"), GroupMediaAck(GroupMediaAckState::stored).encode()); },
         "bob", Outcome::dropped},
        {"own parcel back", {}, [&] { return parcel(routed("alice", "bob", small, "query"), controlList()); }, "carol",
         Outcome::dropped},
        {"query from a second neighbour", [&] { receive("bob", flooded); }, [&] { return flooded; }, "carol",
         Outcome::dropped},
        {"superseded probe", [&] { receive("bob", bobsQuery('b', 2)); }, [&] { return bobsQuery('c', 1); }, "bob",
         Outcome::dropped},
        {"over a link gone", [&] { links["bob"]->up = false; }, [&] { return bobsQuery(); }, "bob", Outcome::cancelled},
        {"block of a route given up for a newer one", [&] { routeGivenUp("alice"); },
         [&] { return parcel(routed("bob", "alice", bobs, "block", 'a', 1), blockOf(bobs, 0, 1000)); }, "bob",
         Outcome::dropped},
        {"block of a route given up, at a relay", [&] { routeGivenUp("carol"); },
         [&] { return parcel(routed("bob", "carol", bobs, "block", 'a', 1), blockOf(bobs, 0, 1000)); }, "bob",
         Outcome::dropped},
        {"acknowledgement of a route given up, at a relay", [&] { routeGivenUp("carol"); },
         [&] {
             // Acks run against the direction of the data, so this one arrives from Carol on its
             // way to Bob, over a route the relay has already given up.
             return parcel(routed("carol", "bob", bobs, "ack", 'a', 1),
                           GroupMediaAck(GroupMediaAckState::stored).encode());
         },
         "carol", Outcome::dropped},
        {"inventory of an own probe given up", probeRenewed, [&] { return *lateInventory; }, "bob", Outcome::dropped},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        clearAll();
        // The row with a link gone leaves Bob's link down, and the rows after it need it up.
        links["bob"]->up = true;
        if (row.before) row.before();
        // Both counts are taken after `before`, whose own parcels add works and kicks that are not
        // part of the check.
        const std::size_t works = transfer->state().works().size();
        const int kicked = kicks;
        const GroupMediaParcel incoming = row.parcel();
        auto receiving = transfer->receive(linkOf(row.through), Bytes(incoming.bytes().begin(), incoming.bytes().end()));
        switch (row.outcome) {
        case Outcome::dropped:
            EXPECT_NO_THROW(runTask(std::move(receiving)));
            break;
        case Outcome::cancelled:
            EXPECT_THROW(runTask(std::move(receiving)), GroupAdmissionCancelled);
            break;
        case Outcome::badSignature:
            expectTaskError<FormatError>(std::move(receiving), "Invalid group media signature");
            break;
        }
        // An unchanged number of works also rules out an ack: a parcel turned away here gets no
        // answer of its own.
        EXPECT_EQ(transfer->state().works().size(), works);
        EXPECT_EQ(kicks, kicked) << "nothing to send, no kick";
    }
}

TEST_F(GroupMediaReceptionTest, AParcelThatDoesNotParseFailsAtOnce) {
    test::expectError<FormatError>(
        [&] {
            auto receiving = transfer->receive(linkOf("bob"), Bytes{0x82, 0x40, 0x40});
            runTask(std::move(receiving));
        },
        "Invalid signed group media parcel");
    // The failed parcel must not stay listed as being received once receive has thrown.
    EXPECT_TRUE(transfer->state().receiving.empty());
}

TEST_F(GroupMediaReceptionTest, AQueryIsAnsweredWithTheInventoryAgainFromItsNeighbour) {
    // Chunk 0 with 1000 bytes is the whole file, so the inventory sent to Bob has to report it
    // complete.
    files->receivedChunks[bobsKey][0] = Bytes(1000, 3);
    const GroupMediaParcel query = bobsQuery();
    receive("bob", query);
    const auto inventory = answerOf(query);
    ASSERT_TRUE(inventory);
    EXPECT_EQ(inventory->packet.header().fields().kind, "inventory");
    EXPECT_EQ(inventory->packet.header().fields().recipient, "bob");
    EXPECT_EQ(inventory->via, "bob");
    // The answered query stays as an inbound work. It holds the route and the neighbour by which
    // later data of this exchange is admitted.
    EXPECT_EQ((*transfer->state().works().find(query.id()))->mode, GroupMediaWorkMode::inbound);
    const Value items = CanonicalCbor::decode(openAs("bob", inventory->packet));
    // A plain file's inventory has two elements, the second listing the chunks held. A voice clip
    // with chunks missing needs a third one for its packets, as the voice inventory test shows.
    EXPECT_EQ(items.list()->size(), 2U);
    EXPECT_TRUE(FileChunkInventory::decode(std::string(64, 'f'), *(*items.list())[1].bytes(), 1000).complete());
    flush();
    EXPECT_TRUE(worksOf("inventory", "alice").empty()) << "sent once, then gone";
    // The same bytes from the same neighbour bring a new inventory, since the first one was gone
    // after its send. The same query from another neighbour would be dropped instead.
    receive("bob", query);
    EXPECT_EQ(worksOf("inventory", "alice").size(), 1U);
    EXPECT_EQ(changes, 2);
}

TEST_F(GroupMediaReceptionTest, ARepeatedBlockIsAnsweredFromTheReceiptCache) {
    // Opens route 'a'. Without an answered query the block would be refused before the file side
    // saw it.
    receive("bob", bobsQuery());
    const GroupMediaParcel block = parcel(routed("bob", "alice", bobs, "block"), blockOf(bobs, 0, 1000));
    receive("bob", block);
    ASSERT_TRUE(ackFor(block));
    // The block covers all 1000 bytes, so the answer is delivered rather than stored, before any
    // completion notice has come.
    EXPECT_EQ(ackState(ackFor(block)), GroupMediaAckState::delivered);
    flush();
    // After its send the ack is kept in inbound mode: this is the cached receipt that the repeated
    // block will find.
    EXPECT_EQ(ackFor(block)->mode, GroupMediaWorkMode::inbound);
    files->calls.clear();
    receive("bob", block);
    // The cached ack goes back to send mode, so the same receipt leaves again at the next flush.
    EXPECT_EQ(ackFor(block)->mode, GroupMediaWorkMode::send);
    EXPECT_TRUE(files->calls.empty()) << "the file side is not asked again";
}

TEST_F(GroupMediaReceptionTest, DataOffItsAnsweredRouteIsRefused) {
    receive("bob", bobsQuery());
    // Each row breaks one part of what the query fixed, which was Bob as the neighbour, revision 1
    // and route 'a'. One agreeing part does not make up for another: the second row has the right
    // route and neighbour and is refused all the same.
    const struct {
        const char* name;
        GroupMediaParcel parcel;
        const char* through;
    } cases[] = {
        {"another neighbour", parcel(routed("bob", "alice", bobs, "block"), blockOf(bobs, 0, 1000)), "carol"},
        {"another revision", parcel(routed("bob", "alice", bobs, "block", 'a', 2), blockOf(bobs, 0, 1000)), "bob"},
        {"no answered query", parcel(routed("bob", "alice", bobs, "complete", 'c'), controlList()), "bob"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_THROW(receive(row.through, row.parcel), GroupAdmissionCancelled);
        EXPECT_FALSE(ackFor(row.parcel));
    }
}

TEST_F(GroupMediaReceptionTest, AStoppedCopyAnswersQueriesWithStopAndDropsData) {
    receive("bob", bobsQuery());
    // The stop comes after route 'a' was answered, so the block below still has a valid route and
    // is turned away because of the stopped copy alone.
    files->stopped.insert(bobsKey);
    // Another route makes this a new query, so its answer is decided afresh and becomes a stop
    // where the first one got an inventory.
    const GroupMediaParcel again = bobsQuery('d');
    receive("bob", again);
    ASSERT_TRUE(answerOf(again));
    EXPECT_EQ(answerOf(again)->packet.header().fields().kind, "stop");
    const std::size_t works = transfer->state().works().size();
    const int kicked = kicks;
    receive("bob", parcel(routed("bob", "alice", bobs, "block"), blockOf(bobs, 0, 1000)));
    EXPECT_EQ(transfer->state().works().size(), works) << "no answer";
    // Unlike a parcel dropped at admission, this block passed it and was handled, so one kick
    // follows although nothing was queued.
    EXPECT_EQ(kicks, kicked + 1);
}

TEST_F(GroupMediaReceptionTest, ACompletionNoticeIsStoredAndAnsweredByTheCopysState) {
    // The notice's mode records whether a read receipt is still owed. An incomplete copy keeps the
    // notice in complete mode, the same as a complete but unread one; the two differ only in the
    // ack.
    const struct {
        const char* name;
        bool complete;
        bool read;
        GroupMediaWorkMode mode;
        GroupMediaAckState answer;
    } cases[] = {
        {"complete and read", true, true, GroupMediaWorkMode::read, GroupMediaAckState::read},
        {"complete", true, false, GroupMediaWorkMode::complete, GroupMediaAckState::delivered},
        {"incomplete", false, false, GroupMediaWorkMode::complete, GroupMediaAckState::stored},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        clearAll();
        // clearAll leaves the fake file side alone, so the marks of the row before must go here.
        // Otherwise the second row would still count as read.
        files->complete.clear();
        files->read.clear();
        if (row.complete) files->complete.insert(bobsKey);
        if (row.read) files->read.insert(bobsKey);
        receive("bob", bobsQuery());
        const GroupMediaParcel notice = parcel(routed("bob", "alice", bobs, "complete"), controlList());
        receive("bob", notice);
        const auto* held = transfer->state().works().find(notice.id());
        ASSERT_TRUE(held);
        EXPECT_EQ((*held)->mode, row.mode);
        ASSERT_TRUE(ackFor(notice));
        EXPECT_EQ(ackState(ackFor(notice)), row.answer);
        // The notice holds the id of its ack. Marking the post read later replaces this reply, so
        // the link between the two has to be right from the start.
        EXPECT_EQ((*held)->reply->id(), ackFor(notice)->packet.id());
    }
}

TEST_F(GroupMediaReceptionTest, AcknowledgementsOfBlocksFeedTheSourceRoute) {
    routeSmall(13000);
    // The job key is group, post and recipient; source routes are kept once for each recipient
    // under it.
    const std::string job = std::string(kGroup) + "|" + small + "|bob";
    GroupMediaTransferState::WorkPtr last;
    for (const auto& work : worksOf("block", "alice")) {
        // The block at 12288 is the last one of 13000 bytes and is found by its offset, not by its
        // place in the list.
        if (work->offset == 12288) last = work;
    }
    ASSERT_TRUE(last);
    // A stored ack speaks for its own block alone: chunk 12288 is marked as held by Bob, and chunk
    // 0 still counts as missing.
    receive("bob", ackOf(last->packet, GroupMediaAckState::stored));
    EXPECT_FALSE(transfer->state().works().contains(last->packet.id()));
    EXPECT_TRUE(transfer->state().sourceRoutes.at(job).inventory->contains(12288));
    EXPECT_FALSE(transfer->state().sourceRoutes.at(job).inventory->contains(0));

    // On a route other than the current one: the block goes, the route stays.
    const auto first = worksOf("block", "alice").front();
    // A copy, not a reference, because the entry itself is changed on the next line and compared
    // afterwards.
    const GroupMediaSourceRoute before = transfer->state().sourceRoutes.at(job);
    transfer->state().sourceRoutes.at(job).route = std::string(64, '9');
    // On the current route a delivered ack would complete the whole inventory. An unchanged
    // inventory and time therefore show that an ack from another route does not touch the current
    // one.
    receive("bob", ackOf(first->packet, GroupMediaAckState::delivered));
    EXPECT_FALSE(transfer->state().works().contains(first->packet.id()));
    EXPECT_EQ(transfer->state().sourceRoutes.at(job).inventory, before.inventory);
    EXPECT_EQ(transfer->state().sourceRoutes.at(job).updated, before.updated);
}

TEST_F(GroupMediaReceptionTest, AcknowledgementsOfTheCompletionMoveItOn) {
    // A stored ack means Bob's copy is not whole yet, so the completion stays queued to be sent
    // again. Delivered keeps it waiting for the read receipt, and read ends it, which is why its
    // row has no mode.
    const struct {
        GroupMediaAckState state;
        std::optional<GroupMediaWorkMode> after;
        const char* status;
    } cases[] = {{GroupMediaAckState::stored, GroupMediaWorkMode::send, "pending"},
                 {GroupMediaAckState::delivered, GroupMediaWorkMode::delivered, "delivered"},
                 {GroupMediaAckState::read, std::nullopt, "read"}};
    for (const auto& row : cases) {
        SCOPED_TRACE(static_cast<int>(row.state));
        clearAll();
        // Puts Bob back to pending after the row before moved him on. Carol stands as failed, so
        // the single completion expected below is Bob's.
        editPost(small, [](ValueMap& entry) {
            entry.set("attachmentStatus", Value(ValueMap{{"bob", "pending"}, {"carol", "failed"}}));
        });
        resize(small, 100);
        postReached(small, "bob");
        prepare();
        // 100 bytes fit in chunk 0, and Bob reports that he holds it. With nothing left to send,
        // the next prepare queues the completion instead of blocks.
        receive("bob", inventoryFor(small, "bob", {0}));
        prepare();
        const auto completions = worksOf("complete", "alice");
        ASSERT_EQ(completions.size(), 1U);
        receive("bob", ackOf(completions[0]->packet, row.state));
        const auto* held = transfer->state().works().find(completions[0]->packet.id());
        ASSERT_EQ(held != nullptr, row.after.has_value());
        if (held) EXPECT_EQ((*held)->mode, *row.after);
        EXPECT_EQ(statusOf(small, "bob"), row.status);
    }
}

TEST_F(GroupMediaReceptionTest, AcknowledgementsOfVoiceBlocksTakeTheirPacketsOff) {
    const TalkieOpusOffer offer = makeVoicePost();
    postReached(small, "bob");
    links.erase("carol");
    prepare();
    // Bob lacks the byte chunks and all 32 packets, 0 to 31, so the blocks are cut by packets.
    receive("bob", inventoryFor(small, "bob", {}, TalkieOpusMissing(offer.transferId(), offer.digest(), {{0, 31}}).encode()));
    prepare();
    const std::string job = std::string(kGroup) + "|" + small + "|bob";
    GroupMediaTransferState::WorkPtr third;
    for (const auto& work : worksOf("block", "alice")) {
        // Blocks carry four packets each here: 0 to 3, 4 to 7, then 8 to 11. The one that starts
        // at 8 is the third.
        if (work->packets && work->packets->first == 8) third = work;
    }
    ASSERT_TRUE(third);
    const auto inventoryBefore = transfer->state().sourceRoutes.at(job).inventory;
    receive("bob", ackOf(third->packet, GroupMediaAckState::stored));
    const auto& missing = *transfer->state().sourceRoutes.at(job).missingPackets;
    // The ack takes exactly the packets 8 to 11 off the missing set. Packet 7, the last of the
    // block before, stays missing, which checks the lower edge of the range.
    for (std::int64_t index = 8; index < 12; ++index) EXPECT_FALSE(missing.contains(index));
    EXPECT_TRUE(missing.contains(7));
    // Packets and byte chunks are counted apart: a stored voice block leaves the chunk inventory
    // as it was.
    EXPECT_EQ(transfer->state().sourceRoutes.at(job).inventory, inventoryBefore);
    // Delivered means that Bob has the whole clip, so the ack of any block completes the
    // inventory, however many packets are still marked missing.
    receive("bob", ackOf(worksOf("block", "alice").front()->packet, GroupMediaAckState::delivered));
    EXPECT_TRUE(transfer->state().sourceRoutes.at(job).inventory->complete());
}

TEST_F(GroupMediaReceptionTest, OnlyTheFirstAnsweringNeighbourIsFollowed) {
    resize(small, 13000);
    postReached(small, "bob");
    prepare();
    const GroupMediaParcel inventory = inventoryFor(small, "bob", {});
    receive("bob", inventory);
    // The same inventory through Carol raises no error and changes nothing: the probe already has
    // Bob as its child, and data keeps to that one way.
    receive("carol", inventory);
    EXPECT_EQ(newestProbe(small, "bob")->child, "bob");
    EXPECT_EQ(newestProbe(small, "bob")->mode, GroupMediaWorkMode::route);
}

TEST_F(GroupMediaReceptionTest, AFreshRouteIsKeptAtNineSecondsAndReplacedAtTen) {
    routeSmall(13000);
    const std::string job = std::string(kGroup) + "|" + small + "|bob";
    const std::string oldRoute = transfer->state().sourceRoutes.at(job).route;
    // Ten seconds on, prepare sends a renewed probe with revision 1 while the blocks of the old
    // route are still queued.
    bed.nowMs += 10'000;
    prepare();
    const auto renewed = newestProbe(small, "bob");
    ASSERT_EQ(renewed->packet.header().fields().routeRevision, 1);
    // An acknowledgement refreshes the old route.
    receive("bob", ackOf(worksOf("block", "alice").front()->packet, GroupMediaAckState::stored));
    // At nine seconds the old route is still fresh. The inventory on the renewed route marks that
    // probe as answered, but the source route and its two queued blocks stay.
    bed.nowMs += 9'000;
    const GroupMediaParcel fresh = inventoryFor(small, "bob", {0});
    receive("bob", fresh);
    EXPECT_EQ(transfer->state().sourceRoutes.at(job).route, oldRoute);
    EXPECT_EQ(newestProbe(small, "bob")->mode, GroupMediaWorkMode::route);
    EXPECT_EQ(worksOf("block", "alice").size(), 2U);
    // One second more makes ten, and the same parcel, received again, now replaces the route. So
    // the limit itself already counts as too old.
    bed.nowMs += 1'000;
    receive("bob", fresh);
    EXPECT_EQ(transfer->state().sourceRoutes.at(job).route, *renewed->packet.header().fields().route);
    EXPECT_TRUE(worksOf("block", "alice").empty()) << "blocks of the old route are dropped";
}

TEST_F(GroupMediaReceptionTest, AVoiceInventoryMustNameTheMissingPacketsOfThisClip) {
    const TalkieOpusOffer offer = makeVoicePost();
    postReached(small, "bob");
    prepare();
    const Bytes otherDigest(32, 0x11);
    // The clip has packets 0 to 31, so a range up to 32 is one too far. The last row has the right
    // transfer id and a foreign digest: both must match.
    const struct {
        const char* name;
        std::optional<Bytes> opus;
        const char* error;
    } cases[] = {
        {"two elements", std::nullopt, "Missing group Opus inventory"},
        {"past the packet count", TalkieOpusMissing(offer.transferId(), offer.digest(), {{0, 32}}).encode(),
         "Unbound group Opus inventory"},
        {"another kind", offer.encode(), "Unbound group Opus inventory"},
        {"another clip", TalkieOpusMissing(offer.transferId(), otherDigest, {{0, 31}}).encode(),
         "Unbound group Opus inventory"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Built outside the check, so that the expected error can come from receive alone.
        const GroupMediaParcel inventory = inventoryFor(small, "bob", {}, row.opus);
        test::expectError<FormatError>([&] { receive("bob", inventory); }, row.error);
    }
    const std::vector<std::int64_t> all = {0};
    // Chunk 0 is the whole clip, so nothing is missing and the third element is not needed. A byte
    // that is no valid packet list proves that it is left unread.
    receive("bob", inventoryFor(small, "bob", all, Bytes{0xff}));
    const std::string job = std::string(kGroup) + "|" + small + "|bob";
    EXPECT_FALSE(transfer->state().sourceRoutes.at(job).missingPackets) << "with nothing missing it is not read";
}

TEST_F(GroupMediaReceptionTest, ARecipientsStopEndsTheDeliveryToIt) {
    // The stop turns a pending delivery into a failed one, but it does not take back a delivery
    // that was already confirmed.
    const struct {
        const char* status;
        const char* after;
    } cases[] = {{"pending", "failed"}, {"delivered", "delivered"}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.status);
        clearAll();
        editPost(small, [&](ValueMap& entry) {
            entry.set("attachmentStatus", Value(ValueMap{{"bob", row.status}, {"carol", "failed"}}));
        });
        routeSmall(13000);
        // Without queued blocks the check for an empty list after the stop would prove nothing.
        ASSERT_FALSE(worksOf("block", "alice").empty());
        const auto probe = newestProbe(small, "bob");
        receive("bob", answer(probe->packet.header(), "bob", "alice", "stop", controlList()));
        EXPECT_TRUE(worksOf("block", "alice").empty());
        // The probe may stay in the state as a record; what counts is that it no longer waits to
        // be sent.
        EXPECT_FALSE(transfer->state().works().contains(probe->packet.id()) &&
                     (*transfer->state().works().find(probe->packet.id()))->queued());
        EXPECT_TRUE(transfer->state().sourceRoutes.empty());
        EXPECT_EQ(statusOf(small, "bob"), row.after);
        EXPECT_TRUE(transfer->preparation().outgoing(probe->packet.header()).empty()) << "the job stays stopped";
    }
}

TEST_F(GroupMediaReceptionTest, ARecipientsStopAlsoEndsTheBlocksWhoseSaveWasUnderWay) {
    // A preparing pass queues one more block to Bob while his stop comes
    // in: once both saves are through, no block to Bob is left queued, where
    // it would hold a place of this device's few blocks until the post expires.
    routeSmall(13000);
    const auto queued = worksOf("block", "alice");
    ASSERT_FALSE(queued.empty());
    // Starts from a queued block to take over its mode, route and expiry, then gets the payload of
    // the file's last block: 13000 less 12288 leaves 712 bytes. The offset of the work has to
    // follow the payload.
    GroupMediaWork another = *queued.front();
    another.packet =
        parcel(another.packet.header(), GroupAttachmentBlock(Bytes(712, 3), std::string(64, 'f'), 12288, small, 13000).encode());
    another.offset = 12288;
    GroupMediaTransferState::Changes changes;
    changes.assign(another.packet.id(), another);
    // Holds the journal back, so the save below starts and then stands still. That opens the gap
    // in which the stop comes in.
    journal->hold = SharedResult<void>();
    const SharedResult<void> preparing = SharedResult<void>::fromTask(transfer->state().save(std::move(changes)));
    VirtualTimerFactory::settle();
    const auto probe = newestProbe(small, "bob");
    const GroupMediaParcel stop = answer(probe->packet.header(), "bob", "alice", "stop", controlList());
    // The stop is received while the block's save is still waiting, and its own save has to wait
    // too. Neither may be awaited before the hold is released, or the test would hang.
    const SharedResult<void> stopping = SharedResult<void>::fromTask(
        transfer->receive(linkOf("bob"), Bytes(stop.bytes().begin(), stop.bytes().end())));
    VirtualTimerFactory::settle();
    journal->hold->complete();
    runTask(test::awaitResult(preparing));
    runTask(test::awaitResult(stopping));
    EXPECT_EQ(statusOf(small, "bob"), "failed");
    EXPECT_TRUE(worksOf("block", "alice").empty());
    // Checks the journal as well as memory: the block's row may have been written by the first
    // save, and the stop has to remove it.
    EXPECT_EQ(journal->row(another.packet.id()), nullptr);
}

TEST_F(GroupMediaReceptionTest, ARelayForwardsAlongTheRouteAndCarriesStops) {
    // Bob, the author, reaches Carol through this device.
    const GroupMediaParcel query = parcel(routed("bob", "carol", bobs, "query"), controlList());
    receive("bob", query);
    // The query stays in query mode, like an own probe, until an answer shows which neighbour
    // leads to Carol.
    EXPECT_EQ((*transfer->state().works().find(query.id()))->mode, GroupMediaWorkMode::query);
    const GroupMediaParcel inventory = parcel(routed("carol", "bob", bobs, "inventory"), controlList());
    receive("carol", inventory);
    // The inventory fixes both directions: the query's child becomes Carol for the data to come,
    // and the inventory itself goes back to Bob.
    EXPECT_EQ((*transfer->state().works().find(query.id()))->child, "carol");
    EXPECT_EQ((*transfer->state().works().find(inventory.id()))->child, "bob");
    const GroupMediaParcel block = parcel(routed("bob", "carol", bobs, "block"), blockOf(bobs, 0, 1000));
    EXPECT_THROW(receive("carol", block), GroupAdmissionCancelled) << "data comes only from the author's side";
    receive("bob", block);
    EXPECT_EQ((*transfer->state().works().find(block.id()))->mode, GroupMediaWorkMode::relay);
    // Route 'a' was opened for Bob's post, and this block names another post on it. A route is
    // bound to its post, so this is a format error and not a mere refusal.
    const GroupMediaParcel foreign = parcel(routed("bob", "carol", small, "block", 'a', 1), blockOf(small, 0, 1000));
    test::expectError<FormatError>([&] { receive("bob", foreign); }, "Unbound group route");

    // The stop comes on route 'd', which no query opened. It needs no route to be taken, and it
    // ends the job's work on route 'a' as well.
    const GroupMediaParcel stop = parcel(routed("bob", "carol", bobs, "stop", 'd'), controlList());
    receive("bob", stop);
    EXPECT_EQ((*transfer->state().works().find(stop.id()))->mode, GroupMediaWorkMode::notice);
    EXPECT_FALSE(transfer->state().works().contains(block.id())) << "queued work of the job ends";
    const int kicked = kicks;
    // A query on a new route would normally flood on towards Carol. For a stopped job it is
    // dropped without a kick, so no exchange starts again.
    receive("bob", parcel(routed("bob", "carol", bobs, "query", 'b'), controlList()));
    EXPECT_EQ(kicks, kicked) << "the stopped job's queries are dropped";
}

TEST_F(GroupMediaReceptionTest, ALargeFileIsQueriedOnlyOverHighBandwidthLinks) {
    const std::string large = bobPost("BobLargeBobLargeBobLarge");
    // The limit depends on the link the query arrives over, and it holds for this device as
    // recipient and as relay alike.
    links["bob"]->highBandwidth = false;
    const GroupMediaParcel toMe = parcel(routed("bob", "alice", large, "query"), controlList());
    EXPECT_THROW(receive("bob", toMe), GroupAdmissionCancelled);
    const GroupMediaParcel through = parcel(routed("bob", "carol", large, "query", 'b'), controlList());
    EXPECT_THROW(receive("bob", through), GroupAdmissionCancelled);
    links["bob"]->highBandwidth = true;
    // The very parcel refused above is taken once the link is fast, so a refusal leaves no trace
    // that would make the repeat count as a duplicate.
    receive("bob", through);
    EXPECT_TRUE(transfer->state().works().contains(through.id()));
    receive("bob", parcel(routed("bob", "alice", bobs, "query", 'c'), controlList()));
}

TEST_F(GroupMediaReceptionTest, MarkingReadAcknowledgesACompleteCopyOnce) {
    receive("bob", bobsQuery());
    // The copy is complete but unread when the notice comes, so the notice is first answered with
    // delivered and still owes a read receipt.
    files->complete.insert(bobsKey);
    const GroupMediaParcel notice = parcel(routed("bob", "alice", bobs, "complete"), controlList());
    receive("bob", notice);
    runTask(transfer->markRead(kGroup, bobs));
    const auto* held = transfer->state().works().find(notice.id());
    ASSERT_TRUE(held);
    EXPECT_EQ((*held)->mode, GroupMediaWorkMode::read);
    // Marking read gives the notice a new reply, so the ack is looked up through the notice; a
    // search by the acknowledged id could also meet the delivered one.
    const auto readAck = *transfer->state().works().find((*held)->reply->id());
    EXPECT_EQ(readAck->mode, GroupMediaWorkMode::send);
    // Compares the opened bytes and not the decoded state, so a change of the encoded form shows
    // up here.
    EXPECT_EQ(openAs("bob", readAck->packet), (Bytes{0x82, 0x01, 0x02}));
    const std::size_t acks = worksOf("ack", "alice").size();
    // The notice is already in read mode, so the second call finds nothing that still owes a
    // receipt.
    runTask(transfer->markRead(kGroup, bobs));
    EXPECT_EQ(worksOf("ack", "alice").size(), acks) << "a notice already read is not answered again";
}

TEST_F(GroupMediaReceptionTest, MarkingReadAnIncompleteOrExpiredCopyOnlyMarksIt) {
    receive("bob", bobsQuery());
    const GroupMediaParcel notice = parcel(routed("bob", "alice", bobs, "complete"), controlList());
    receive("bob", notice);
    const std::size_t acks = worksOf("ack", "alice").size();
    // The copy is not complete here. The post is marked read on the file side, but no ack is
    // added, since Bob must not be told that an unfinished file was read.
    runTask(transfer->markRead(kGroup, bobs));
    EXPECT_TRUE(files->read.contains(bobsKey));
    EXPECT_EQ(worksOf("ack", "alice").size(), acks);
    files->calls.clear();
    files->complete.insert(bobsKey);
    // The clock stands exactly on the expiry, which already counts as expired. The copy is
    // complete by now, so the expiry alone keeps the file side from being asked.
    bed.nowMs = kExpires;
    runTask(transfer->markRead(kGroup, bobs));
    EXPECT_TRUE(files->calls.empty()) << "an expired notice is skipped";
}

}  // namespace
}  // namespace ulvox::group_media_reception_cases
