// The preparing pass of the group media transfer: which posts a pass takes
// and in which turn, probes and their renewal, file and voice blocks under
// the limit of eight in flight, the completion notice, the control payload
// and route keys, and the retirement of probes a newer one superseded.
#include "ulvox_transport/groups/media/group_media_preparation.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/groups/group_attachment.h"
#include "ulvox_protocol/voice/talkie_opus_transfer.h"
#include "ulvox_transport/groups/tests/group_media_transfer_fixture.h"

namespace ulvox::group_media_preparation_cases {
namespace {

using namespace group_media_transfer_fixture;
using test::expectError;

// Runs preparing passes one at a time and checks which works each leaves in the transfer's
// journal. The usual path is postReached() for a member, a pass that queues a "query" probe, an
// inventory fed back through receive(), and a further pass that queues the missing blocks or a
// "complete" notice. Between passes the tests move the clock, drop links, edit posts or remove a
// member, and so change what the next pass may do. Two groups of plain tests check the control
// payload and the route keys without an engine.
const std::string kLimit = ownPost("OwnLimitOwnLimitOwnLimit");
// Both constants are ids of posts seeded by the base fixture, so their tokens must match it;
// kLimit is not a time limit here.
const std::string kLarge = ownPost("OwnLargeOwnLargeOwnLarge");

class GroupMediaPreparationTest : public GroupMediaTransferFixture {
protected:
    std::vector<std::int64_t> blockOffsets() const {
        std::vector<std::int64_t> offsets;
        // A block without an offset shows up as -1, so it cannot pass for the first block of a
        // file.
        for (const auto& work : worksOf("block", "alice")) offsets.push_back(work->offset.value_or(-1));
        return offsets;
    }

    // A set, so probes of one post to several members, or renewed ones, count once. Tests that
    // care about the number of probes look at worksOf() as well.
    std::set<std::string> probedPosts() const {
        std::set<std::string> posts;
        for (const auto& work : worksOf("query", "alice")) posts.insert(work->packet.header().fields().postId);
        return posts;
    }

    // The small post resized, reached by Bob and answered by him holding nothing.
    void routeTo(std::int64_t size, const std::vector<std::int64_t>& held = {}) {
        resize(small, size);
        postReached(small, "bob");
        // With Carol's link gone, the probes and blocks that follow belong to Bob's route alone.
        links.erase("carol");
        // The probe has to be queued before the inventory that answers it. Blocks are left to the
        // caller's next pass.
        prepare();
        receive("bob", inventoryFor(small, "bob", held));
    }
};

TEST_F(GroupMediaPreparationTest, APassTakesTwoPostsAndTheNextBeginsTwoFurtherOn) {
    for (const std::string& post : {kLimit, kLarge}) {
        editPost(post, [](ValueMap& entry) {
            // Carol is set to failed so that Bob is the only member these two posts still have to
            // reach.
            entry.set("attachmentStatus", Value(ValueMap{{"bob", "pending"}, {"carol", "failed"}}));
        });
    }
    for (const std::string& post : {small, kLimit, kLarge}) postReached(post, "bob");
    prepare();
    EXPECT_EQ(probedPosts(), (std::set<std::string>{small, kLimit}));
    prepare();
    // Three posts are ready and a pass takes two: the first pass probes small and kLimit, the
    // second gets to kLarge.
    EXPECT_EQ(probedPosts(), (std::set<std::string>{small, kLimit, kLarge}));
    EXPECT_EQ(worksOf("query", "alice").size(), 3U) << "a probe younger than 10 s is not renewed";
}

TEST_F(GroupMediaPreparationTest, AMemberWithoutThePostGetsNoProbe) {
    // Both members still need the attachment, but Bob's copy of the post itself is pending, so
    // only Carol can be asked about it.
    postReached(small, "bob", "pending");
    postReached(small, "carol");
    prepare();
    const auto probes = worksOf("query", "alice");
    ASSERT_EQ(probes.size(), 1U);
    EXPECT_EQ(probes[0]->packet.header().fields().recipient, "carol");
    // The first probe of a route has revision 0; renewals count up from there.
    EXPECT_EQ(probes[0]->packet.header().fields().routeRevision, 0);
    EXPECT_EQ(probes[0]->packet.header().fields().route->size(), 64U);
    EXPECT_EQ(probes[0]->mode, GroupMediaWorkMode::query);
    EXPECT_EQ(probes[0]->expiry, kExpires);
}

TEST_F(GroupMediaPreparationTest, BlocksSplitTheFileAtItsSize) {
    const struct {
        std::int64_t size;
        std::vector<std::int64_t> offsets;
        std::size_t lastBytes;
    } cases[] = {{6144, {0}, 6144}, {6145, {0, 6144}, 1}, {13000, {0, 6144, 12288}, 712}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.size);
        // Empties the journal, so the blocks of the previous size are not counted again.
        runTask(transfer->retireWhere([](const GroupMediaHeader&) { return true; }));
        // routeTo() erased this link in the previous row; putting it back lets every row begin
        // with the same links.
        links["carol"] = std::make_shared<FakeLink>();
        routeTo(row.size);
        prepare();
        EXPECT_EQ(blockOffsets(), row.offsets);
        const auto blocks = worksOf("block", "alice");
        ASSERT_FALSE(blocks.empty());
        // Opened as Bob and decoded, so the offset and length inside the sealed payload are
        // checked, not only the work's own fields.
        const GroupAttachmentBlock last = GroupAttachmentBlock::decode(openAs("bob", blocks.back()->packet));
        EXPECT_EQ(last.bytes().size(), row.lastBytes);
        EXPECT_EQ(last.offset(), row.offsets.back());
        EXPECT_EQ(blocks.back()->expiry, kExpires);
    }
}

TEST_F(GroupMediaPreparationTest, EightOwnBlocksAtOnceAndOneMoreAfterAnAcknowledgement) {
    // Twenty blocks, well above the limit of eight, so the limit and not the file's end stops the
    // pass.
    routeTo(20 * 6144);
    prepare();
    const std::vector<std::int64_t> first = blockOffsets();
    ASSERT_EQ(first.size(), 8U);
    EXPECT_EQ(first.back(), 7 * 6144);
    prepare();
    EXPECT_EQ(blockOffsets(), first) << "no second block for a queued offset";

    receive("bob", ackOf(worksOf("block", "alice").front()->packet, GroupMediaAckState::stored));
    EXPECT_EQ(blockOffsets().size(), 7U);
    prepare();
    const std::vector<std::int64_t> next = blockOffsets();
    ASSERT_EQ(next.size(), 8U);
    // Offset 0 was acknowledged and is not queued again; the freed place goes to the ninth block
    // at 8 * 6144.
    EXPECT_EQ(next.front(), 6144);
    EXPECT_EQ(next.back(), 8 * 6144);
}

TEST_F(GroupMediaPreparationTest, BlocksNoLinkMayCarryStillHoldTheirPlacesInTheJournal) {
    // Bob's stop of the small post is being applied: his eight blocks stay
    // queued a while, carried by no link, when a pass comes to another post.
    routeTo(20 * 6144);
    prepare();
    ASSERT_EQ(blockOffsets().size(), 8U);
    // This edits the statuses only and retires nothing, so the eight blocks remain in the journal.
    editPost(small, [](ValueMap& entry) {
        entry.set("attachmentStatus", Value(ValueMap{{"bob", "failed"}, {"carol", "failed"}}));
    });
    // No link is offered for these blocks any more, yet they must still count against the eight.
    ASSERT_TRUE(transfer->preparation().outgoing(worksOf("block", "alice").front()->packet.header()).empty());
    editPost(kLimit, [](ValueMap& entry) {
        entry.set("attachmentStatus", Value(ValueMap{{"bob", "pending"}, {"carol", "failed"}}));
    });
    resize(kLimit, 20 * 6144);
    postReached(kLimit, "bob");
    prepare();
    receive("bob", inventoryFor(kLimit, "bob", {}));
    prepare();
    // The streamed reports.front() is evaluated only if the expectation fails, so an empty list is
    // not read here. The pass has to stop at the limit quietly, without raising a report.
    EXPECT_TRUE(reports.empty()) << reports.front();
    EXPECT_EQ(blockOffsets().size(), 8U) << "no block beyond this device's share";

    // Once the stop took them out, the other post's blocks follow.
    runTask(transfer->retireWhere([post = small](const GroupMediaHeader& h) { return h.fields().postId == post; }));
    prepare();
    EXPECT_TRUE(reports.empty()) << reports.front();
    const auto blocks = worksOf("block", "alice");
    ASSERT_EQ(blocks.size(), 8U);
    // All eight places were freed at once and went to the second post.
    for (const auto& block : blocks) EXPECT_EQ(block->packet.header().fields().postId, kLimit);
}

// What a pass reads once for many blocks (whether a route's blocks may go,
// the budgets of the works) follows the roster: a member the owner removes
// in the middle of its file gets no block after that.
TEST_F(GroupMediaPreparationTest, AMemberRemovedMidTransferGetsNoMoreBlocks) {
    routeTo(20 * 6144);
    prepare();
    ASSERT_EQ(blockOffsets().size(), 8U);
    // One acknowledgement moves the window on by a block, so the removal falls in the middle of
    // the file, with 11 of the 20 blocks not yet queued.
    receive("bob", ackOf(worksOf("block", "alice").front()->packet, GroupMediaAckState::stored));
    prepare();
    ASSERT_EQ(blockOffsets().size(), 8U) << "a member's acknowledgement frees one place";
    const std::vector<std::int64_t> queued = blockOffsets();

    std::function<QCoro::Task<void>()> removing = [this]() -> QCoro::Task<void> {
        PrivateGroup* group = engine->state().editGroup(kGroup);
        // The new member list simply leaves Bob out.
        engine->membership().membership(*group, {GroupEngineBed::aliceProfile(), carolProfile()}, {});
        co_return;
    };
    runTask(engine->change(std::move(removing)));
    ASSERT_EQ((*engine->state().tables.groups.find(kGroup))->member("bob"), nullptr);
    // Cleared so that the list holds only what leaves after the removal.
    links["bob"]->sent.clear();
    flush();
    prepare();
    // The eight blocks queued earlier stay in the journal; the loop below shows that none of them
    // is carried to Bob either.
    EXPECT_EQ(blockOffsets(), queued) << "no new block for a member no longer in the group";
    for (const auto& [sent, priority] : links["bob"]->sent) {
        EXPECT_NE(sent.header().fields().kind, "block") << "nothing of the file reaches a removed member";
    }
}

// A member's stop can land while the pass reads a block of that member's
// file: it ends that member's step alone, quietly, and the members after it
// get their blocks in the same pass.
TEST_F(GroupMediaPreparationTest, AStopLandingDuringABlockReadEndsOnlyThatMembersStep) {
    // 13000 bytes make three blocks for each of the two members.
    resize(small, 13000);
    postReached(small, "bob");
    postReached(small, "carol");
    prepare();
    receive("bob", inventoryFor(small, "bob", {}));
    receive("carol", inventoryFor(small, "carol", {}));
    files->calls.clear();
    // The copy given to the file fake shares this result, so completing the gate later releases
    // the read that waits on it.
    SharedResult<void> gate;
    files->sourceDelay = gate;
    // Started but not awaited, since it cannot finish before the gate opens. Settling the event
    // loop brings it as far as the held read.
    auto flushing = transfer->flush();
    VirtualTimerFactory::settle();
    ASSERT_EQ(files->calls, (std::vector<std::string>{"source " + std::string(kGroup) + "|" + small}));
    ASSERT_TRUE(worksOf("block", "alice").empty()) << "the pass is held in Bob's first block";

    // Only the read already under way waits on the gate; without this reset, later reads would be
    // given it too.
    files->sourceDelay.reset();
    editPost(small, [](ValueMap& entry) {
        // Starts from the present statuses and changes Bob's alone, so Carol stays pending and is
        // still served.
        ValueMap statuses = entry.get("attachmentStatus").asMap();
        statuses.set("bob", "failed");
        entry.set("attachmentStatus", Value(std::move(statuses)));
    });
    gate.complete();
    runTask(std::move(flushing));
    EXPECT_TRUE(reports.empty()) << reports.front();
    std::vector<std::string> recipients;
    for (const auto& work : worksOf("block", "alice")) recipients.push_back(work->packet.header().fields().recipient);
    // Exactly Carol's three blocks: Bob's held read adds none, and his stop raises no report.
    EXPECT_EQ(recipients, (std::vector<std::string>(3, "carol"))) << "Carol's blocks come in the same pass";
}

TEST_F(GroupMediaPreparationTest, NothingMissingQueuesOneCompletionPerRoute) {
    // Bob already holds all three offsets of the 13000 bytes, so no block is missing and only the
    // notice is left to send.
    routeTo(13000, {0, 6144, 12288});
    prepare();
    prepare();
    const auto completions = worksOf("complete", "alice");
    // The second pass finds the notice queued and adds no other.
    ASSERT_EQ(completions.size(), 1U);
    EXPECT_TRUE(blockOffsets().empty());
    EXPECT_EQ(completions[0]->mode, GroupMediaWorkMode::send);
    // The notice travels on the route of the probe that Bob answered.
    EXPECT_EQ(completions[0]->packet.header().fields().route, newestProbe(small, "bob")->packet.header().fields().route);
    EXPECT_NO_THROW(GroupMediaPreparation::control(openAs("bob", completions[0]->packet)));
}

TEST_F(GroupMediaPreparationTest, AStaleRouteGetsANewProbeAtTenSeconds) {
    routeTo(13000);
    const auto firstProbe = newestProbe(small, "bob");
    bed.nowMs += 9'900;
    prepare();
    EXPECT_EQ(newestProbe(small, "bob"), firstProbe) << "9.9 s: the route is still fresh";
    // Together exactly 10,000 ms: the renewal comes at ten seconds, not after them.
    bed.nowMs += 100;
    prepare();
    const auto renewed = newestProbe(small, "bob");
    ASSERT_NE(renewed, firstProbe);
    EXPECT_EQ(renewed->packet.header().fields().routeRevision, 1);
    // A renewal takes a new route value as well as the next revision.
    EXPECT_NE(renewed->packet.header().fields().route, firstProbe->packet.header().fields().route);
    EXPECT_TRUE(transfer->state().works().contains(firstProbe->packet.id()))
        << "the probe of the current source route is kept";
}

TEST_F(GroupMediaPreparationTest, NoBlocksWhileTheAnsweringNeighbourIsGoneThenANewProbe) {
    resize(small, 13000);
    postReached(small, "bob");
    prepare();
    receive("bob", inventoryFor(small, "bob", {}));
    // Bob stays reachable through Carol only.
    links["bob"]->up = false;
    prepare();
    EXPECT_TRUE(blockOffsets().empty());
    // Having no way to send blocks must not be taken for having nothing left to send.
    EXPECT_TRUE(worksOf("complete").empty());
    bed.nowMs += 10'000;
    prepare();
    EXPECT_EQ(newestProbe(small, "bob")->packet.header().fields().routeRevision, 1);
}

TEST_F(GroupMediaPreparationTest, VoicePacketsGoAsEightBlocksOfAtMostFour) {
    const std::string transferId = "OwnSmallOwnSmallOwnSmall";
    // The same digest goes into the attachment's hash, the offer and the list of missing packets;
    // the transfer id is the token of the post's id.
    const Bytes digest(32, 0x5a);
    const TalkieOpusOffer offer(transferId, digest, 4000, 31, 31 * 320 - 104, 312);
    editPost(small, [&](ValueMap& entry) {
        entry.set("attachment", Value(GroupAttachment(hexEncode(digest), std::string("audio/ogg"), "talkie.opus", true,
                                                      4000, offer)
                                          .toJson()));
    });
    std::vector<Bytes> packets;
    // Each packet is filled with its own index, so a wrong packet in a block would show in the
    // comparison.
    for (int i = 0; i < 31; ++i) packets.push_back(Bytes(20, static_cast<std::uint8_t>(i)));
    files->sentOpusPackets[std::string(kGroup) + "|" + small] = packets;
    postReached(small, "bob");
    links.erase("carol");
    prepare();
    // The range is a start and a count: all 31 packets from 0 are missing.
    const Bytes missing = TalkieOpusMissing(transferId, digest, {{0, 31}}).encode();
    receive("bob", inventoryFor(small, "bob", {}, missing));
    files->calls.clear();
    prepare();

    std::vector<std::pair<std::int64_t, std::int64_t>> carried;
    // Voice blocks are described by first packet and count instead of a byte offset.
    for (const auto& work : worksOf("block", "alice")) carried.push_back(*work->packets);
    // 7 * 4 + 3 = 31, so the whole recording just fits the eight places in flight.
    const std::vector<std::pair<std::int64_t, std::int64_t>> expected = {{0, 4},  {4, 4},  {8, 4},  {12, 4},
                                                                         {16, 4}, {20, 4}, {24, 4}, {28, 3}};
    EXPECT_EQ(carried, expected);
    ASSERT_EQ(files->calls.size(), 8U);
    // A read may ask for more than its block takes: the first asks for 24 packets and the block
    // carries four. The last asks for just the three that are left.
    EXPECT_EQ(files->calls.front(), "sourceOpus " + std::string(kGroup) + "|" + small + " 0 24");
    EXPECT_EQ(files->calls.back(), "sourceOpus " + std::string(kGroup) + "|" + small + " 28 3");
    const auto command = TalkieOpusTransfer::decode(openAs("bob", worksOf("block", "alice").back()->packet));
    ASSERT_TRUE(std::holds_alternative<TalkieOpusPackets>(command));
    // Packet 30 is the last of the recording, so the short final block ends where it should.
    EXPECT_EQ(std::get<TalkieOpusPackets>(command).packets().back(), packets[30]);
}

TEST(GroupMediaControlTest, OnlyAListBeginningWithOneIsAControl) {
    const auto encode = [](Value value) { return CanonicalCbor::encode(value); };
    EXPECT_NO_THROW(GroupMediaPreparation::control(encode(Value(ValueList{Value(std::int64_t{1})}))));
    // Elements after the leading 1 are accepted, so the length of the list is not part of the
    // check.
    EXPECT_NO_THROW(GroupMediaPreparation::control(encode(Value(ValueList{Value(std::int64_t{1}), Value("x")}))));
    // In CBOR 0x81 opens an array of one element and 0x01 is the integer 1.
    EXPECT_EQ(GroupMediaPreparation::controlPayload(), (Bytes{0x81, 0x01}));
    // A wrong number, no first element, a map instead of a list, and the text "1" instead of the
    // integer all fail with the same message.
    const struct {
        const char* name;
        Value value;
    } refused[] = {{"[2]", Value(ValueList{Value(std::int64_t{2})})},
                   {"[]", Value(ValueList{})},
                   {"map", Value(ValueMap{{"1", std::int64_t{1}}})},
                   {"[\"1\"]", Value(ValueList{Value("1")})}};
    for (const auto& row : refused) {
        SCOPED_TRACE(row.name);
        expectError<FormatError>([&] { GroupMediaPreparation::control(encode(row.value)); }, "Invalid group control");
    }
    // The array announces one element and then ends, so no message is compared here: the error
    // comes from the decoder and not from the control check.
    EXPECT_THROW(GroupMediaPreparation::control(Bytes{0x81}), FormatError) << "truncated CBOR fails in the decoder";
}

TEST(GroupMediaRouteKeyTest, AHeaderAndItsReplyShareTheRouteKey) {
    const struct {
        const char* sender;
        const char* recipient;
        const char* kind;
    } cases[] = {{"alice", "bob", "query"}, {"bob", "alice", "inventory"}, {"carol", "alice", "stop"}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.kind);
        const GroupMediaHeader there = header(row.sender, row.recipient, "post", row.kind);
        // Sender and recipient are swapped and the kind differs, yet the key must be equal; this
        // is how an answer finds what was kept for its question.
        const GroupMediaHeader back = header(row.recipient, row.sender, "post", "block");
        EXPECT_EQ(GroupMediaTransferState::routeKey(there), GroupMediaTransferState::routeKey(back));
        const GroupMediaHeader otherPost = header(row.recipient, row.sender, "other", "block");
        // The post is part of the key, so two files between the same members keep separate routes.
        EXPECT_NE(GroupMediaTransferState::routeKey(there), GroupMediaTransferState::routeKey(otherPost));
    }
}

TEST_F(GroupMediaPreparationTest, AnOlderUnusedProbeIsRetiredByTheNewOnesSave) {
    resize(small, 13000);
    postReached(small, "bob");
    prepare();
    const auto unanswered = newestProbe(small, "bob");
    bed.nowMs += 10'000;
    prepare();
    EXPECT_EQ(newestProbe(small, "bob")->packet.header().fields().routeRevision, 1);
    // Nobody answered the old probe and no block uses its route, so nothing needs it once the new
    // one is saved.
    EXPECT_FALSE(transfer->state().works().contains(unanswered->packet.id()));
    EXPECT_EQ(worksOf("query", "alice").size(), 1U);
}

TEST_F(GroupMediaPreparationTest, AnOlderProbeWithBlocksOnItsRouteSurvives) {
    routeTo(13000);
    prepare();
    const auto routed = newestProbe(small, "bob");
    // 13000 bytes make three blocks, and all of them wait on the answered probe's route.
    ASSERT_EQ(blockOffsets().size(), 3U);
    // The route goes stale and its source route is dropped; the blocks
    // still queued on it keep its probe.
    transfer->state().sourceRoutes.clear();
    bed.nowMs += 10'000;
    prepare();
    // The revision still goes up to 1 although the source routes were cleared, so the count does
    // not depend on them.
    EXPECT_EQ(newestProbe(small, "bob")->packet.header().fields().routeRevision, 1);
    EXPECT_TRUE(transfer->state().works().contains(routed->packet.id()));
}

}  // namespace
}  // namespace ulvox::group_media_preparation_cases
