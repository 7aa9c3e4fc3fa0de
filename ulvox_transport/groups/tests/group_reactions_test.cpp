// Reactions to group posts between engines on the in-memory network: one
// parcel per member and revision, withdrawal, the posts that take no
// reaction, the pending flag, and reordered reactions settling on the
// highest revision.
#include "ulvox_transport/groups/group_reactions.h"

#include <gtest/gtest.h>

#include "ulvox_protocol/area/shared_location.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/groups/tests/group_features_fixture.h"

namespace ulvox::test {
namespace {

// Adds a reader of a device's own queue to the group fixture, so that a test can check which
// reaction went to whom, and at which revision, while the peers are cut off or before the network
// settles.
class GroupReactionsTest : public GroupFeaturesFixture {
public:
    // Queued reaction parcels of the device for the post, by revision
    // (opened from the seal as their targets would).
    std::vector<std::pair<std::string, std::int64_t>> queuedReactions(std::size_t device, const std::string& messageId) {
        // Keeps the order in which the queue is walked, so a caller that expects several parcels
        // has to sort before comparing.
        std::vector<std::pair<std::string, std::int64_t>> out;
        for (const auto& [packetId, queued] : network.engine(device).state().tables.queue) {
            // The queue also holds parcels that are no reactions, such as receipts; only entries
            // that reference this very post are opened.
            if (queued->get("reactionReference") != Value(messageId)) continue;
            const auto body = queuedPacketBody(*queued);
            const std::string target = body->get("target").asText();
            // Opening takes the target's own identity, so the target's id is turned back into a
            // device index. The target must be one of the fixture's profiles, because the search
            // ends only on a match.
            std::size_t index = 0;
            while (profile(index).id != target) ++index;
            // The seal is bound to group, epoch, packet id and target. All four come from the
            // queued parcel and the fixture, so a parcel sealed for another member or under
            // another id fails here instead of being counted.
            const std::string opened = SealedPayload::open(
                *network.device(index).identity, body->get("sealed").asMap(),
                groupReactionContext(groupId, body->get("epoch").asInteger(), packetId, target));
            out.emplace_back(target, PrivateReaction::parse(parseJson(opened))->revision);
        }
        return out;
    }
};

// Two taps while both peers are cut off must leave four parcels, revisions 1 and 2 for each of the
// two members; a later revision does not replace the earlier one in the queue. After healing,
// every device ends with a single heart, and the withdrawal then removes it everywhere.
TEST_F(GroupReactionsTest, EachReactionIsOneParcelPerMemberWithTheNextRevision) {
    form(3);
    announce();
    const std::string id = runTask(post(1, "news"), kLimit);
    runTask(network.settle(), kLimit);
    ASSERT_TRUE(network.engine(0).reactions().canReactTo(groupId, id));
    // Cut off only after the post has settled: device 0 needs the post to react to it, and the
    // reactions must then stay in the queue to be counted.
    network.partition(0, 1);
    network.partition(0, 2);
    runTask(network.engine(0).react(groupId, id, PrivateReactionChoice::heart, {}, epoch(0)), kLimit);
    // The same choice again is not a toggle and not dropped as a duplicate; it takes revision 2.
    runTask(network.engine(0).react(groupId, id, PrivateReactionChoice::heart, {}, epoch(0)), kLimit);
    auto revisions = queuedReactions(0, id);
    std::sort(revisions.begin(), revisions.end());
    const std::vector<std::pair<std::string, std::int64_t>> expected{
        {profile(1).id, 1}, {profile(1).id, 2}, {profile(2).id, 1}, {profile(2).id, 2}};
    // The expected pairs are sorted too, since profile ids need not ascend with the device index.
    auto sortedExpected = expected;
    std::sort(sortedExpected.begin(), sortedExpected.end());
    EXPECT_EQ(revisions, sortedExpected);
    EXPECT_TRUE(network.engine(0).reactions().reactionPending(groupId, id));
    network.heal();
    runTask(network.settle(), kLimit);
    EXPECT_FALSE(network.engine(0).reactions().reactionPending(groupId, id));
    // The loop starts at the reacting device itself, so its own view is held to the same result as
    // that of the members who received the parcels.
    for (std::size_t device = 0; device < 3; ++device) {
        EXPECT_EQ(network.engine(device).reactions().reactionsFor(groupId, id),
                  (std::map<std::string, PrivateReactionChoice>{{profile(0).id, PrivateReactionChoice::heart}}))
            << device;
    }
    // No choice means withdrawal. Afterwards the map must be empty, so a withdrawn reaction leaves
    // no entry for its member behind.
    runTask(network.engine(0).react(groupId, id, std::nullopt, {}, epoch(0)), kLimit);
    runTask(network.settle(), kLimit);
    for (std::size_t device = 0; device < 3; ++device) {
        EXPECT_TRUE(network.engine(device).reactions().reactionsFor(groupId, id).empty()) << device;
    }
}

// One row of the pending table: what happened to the two parcels of a reaction in a group of
// three, and whether the reaction must then still count as pending.
struct PendingCase {
    const char* name;
    // Which of the two parcels (to device 1, to device 2) some peer took.
    bool firstTaken;
    bool secondTaken;
    // When set, the clock is moved past the parcels' lifetime after the marking.
    bool expired;
    bool pending;
};

class ReactionPending : public GroupReactionsTest, public ::testing::WithParamInterface<PendingCase> {};

// The parcels are marked as taken by editing the queue directly, with both peers cut off, so that
// each combination can be set without relying on which peer the network would reach first.
TEST_P(ReactionPending, WhileAnyParcelIsUntakenAndUnexpired) {
    form(3);
    announce();
    const std::string id = runTask(post(1, "news"), kLimit);
    runTask(network.settle(), kLimit);
    network.partition(0, 1);
    network.partition(0, 2);
    runTask(network.engine(0).react(groupId, id, PrivateReactionChoice::laugh, {}, epoch(0)), kLimit);
    const PendingCase& state = GetParam();
    // The post id and the row are captured by value, so the closure handed to the engine owns what
    // it reads.
    std::function<QCoro::Task<void>()> marking = [this, id, state]() -> QCoro::Task<void> {
        auto& queue = network.engine(0).state().tables.queue;
        // The matching entries are gathered first and replaced in a second loop, so the queue is
        // not changed while it is being walked.
        std::vector<std::pair<std::string, GroupEntry>> parcels;
        for (const auto& [packetId, queued] : queue) {
            if (queued->get("reactionReference") == Value(id)) parcels.emplace_back(packetId, queued);
        }
        for (auto& [packetId, queued] : parcels) {
            const bool first = queuedPacketBody(*queued)->get("target") == Value(profile(1).id);
            // Queue entries are shared as constant maps, so an entry is altered by copying it and
            // putting the copy back under the same packet id.
            ValueMap copy = *queued;
            // A sent mark with one peer is what counts as taken. A parcel whose flag is off is put
            // back with its content unchanged.
            if (first ? state.firstTaken : state.secondTaken) copy.set("sent", Value(ValueMap{{"relay", true}}));
            queue.assign(packetId, std::make_shared<const ValueMap>(std::move(copy)));
        }
        co_return;
    };
    // The edit runs as a change of the engine, the same way its other state edits are made and
    // committed.
    runTask(network.engine(0).change(std::move(marking)), kLimit);
    // This is 90,000,000 ms, an hour more than the 24 hours after which a post takes no reaction
    // any more.
    if (state.expired) network.nowMs += 25LL * 3600 * 1000;
    EXPECT_EQ(network.engine(0).reactions().reactionPending(groupId, id), state.pending);
}

// One taken parcel is not enough, whichever of the two it is, because the other member is still
// waiting for its own. Expiry ends the pending state even though nobody took anything.
INSTANTIATE_TEST_SUITE_P(Table, ReactionPending,
                         ::testing::Values(PendingCase{"NoneTaken", false, false, false, true},
                                           PendingCase{"OneTaken", true, false, false, true},
                                           PendingCase{"OtherTaken", false, true, false, true},
                                           PendingCase{"BothTaken", true, true, false, false},
                                           PendingCase{"NoneTakenButExpired", false, false, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// One kind of post that takes no reaction; the function adds what makes it so to an otherwise
// plain text request.
struct TargetCase {
    const char* name;
    std::function<void(GroupPostRequest&)> arrange;
};

class ReactionTargets : public GroupReactionsTest, public ::testing::WithParamInterface<TargetCase> {};

// Every row keeps the text, so it is the arranged part that makes the post refuse. The reaction
// must be cancelled with the queue left at its size.
TEST_P(ReactionTargets, RefusedBeforeAnyParcel) {
    form(2);
    announce();
    GroupPostRequest request;
    request.groupId = groupId;
    request.text = "look";
    GetParam().arrange(request);
    const std::string id = runTask(network.engine(1).post(request), kLimit);
    runTask(network.settle(), kLimit);
    // The post must have arrived on device 0, or the refusal below would show only that the post
    // is unknown there.
    ASSERT_TRUE(entry(0, id));
    EXPECT_FALSE(network.engine(0).reactions().canReactTo(groupId, id));
    // Counted after settling and just before the tap, so that other entries still queued do not
    // disturb the comparison.
    const std::size_t queued = network.engine(0).state().tables.queue.size();
    expectCancelled([&] {
        runTask(network.engine(0).react(groupId, id, PrivateReactionChoice::thumbsUp, {}, epoch(0)), kLimit);
    });
    EXPECT_EQ(network.engine(0).state().tables.queue.size(), queued);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReactionTargets,
    ::testing::Values(
        TargetCase{"Sos",
                   [](auto& r) {
                       // This row and the next carry the same location and differ only in the
                       // flag.
                       r.sos = true;
                       r.location = SharedLocation::tryParse(Value(ValueMap{{"latitudeE7", 1}, {"longitudeE7", 2}}));
                   }},
        TargetCase{"MeetingPoint",
                   [](auto& r) {
                       r.meetingPoint = true;
                       r.location = SharedLocation::tryParse(Value(ValueMap{{"latitudeE7", 1}, {"longitudeE7", 2}}));
                   }},
        TargetCase{"Attachment",
                   [](auto& r) { r.attachment = GroupAttachment(std::string(64, 'a'), "image/png", "a.png", false, 10); }}),
    [](const auto& info) { return std::string(info.param.name); });

// While a change is running, canReact answers no, yet react must wait for its turn and then queue
// its parcel. Were it to check canReact before waiting, the tap would be lost.
TEST_F(GroupReactionsTest, AReactionTappedDuringAnotherChangeWaitsForItInsteadOfFailing) {
    form(2);
    announce();
    const std::string id = runTask(post(1, "lunch?"), kLimit);
    runTask(network.settle(), kLimit);
    ASSERT_TRUE(network.engine(0).reactions().canReactTo(groupId, id));
    // The screen's read mark of the post is still committing when the tap
    // comes.
    auto reading = SharedResult<void>::fromTask(network.engine(0).markRead(groupId, [] { return true; }));
    // Proves that the read mark has started and not finished; without this the test could pass
    // with nothing to wait for.
    ASSERT_TRUE(network.engine(0).state().inChange());
    ASSERT_FALSE(network.engine(0).reactions().canReact(groupId));
    runTask(network.engine(0).react(groupId, id, PrivateReactionChoice::heart, {}, epoch(0)), kLimit);
    // The shared result is passed as an argument, so the coroutine holds its own copy and does not
    // depend on the temporary lambda.
    runTask([](SharedResult<void> running) -> QCoro::Task<void> { co_await running; }(reading), kLimit);
    // Read before settling, while the parcel is still queued. Exactly one at revision 1 shows that
    // waiting did not make the tap run twice.
    EXPECT_EQ(queuedReactions(0, id), (std::vector<std::pair<std::string, std::int64_t>>{{profile(1).id, 1}}));
    runTask(network.settle(), kLimit);
    EXPECT_EQ(network.engine(1).reactions().reactionsFor(groupId, id),
              (std::map<std::string, PrivateReactionChoice>{{profile(0).id, PrivateReactionChoice::heart}}));
}

TEST_F(GroupReactionsTest, AnExpiredPostTakesNoReaction) {
    form(2);
    announce();
    const std::string id = runTask(post(1, "old news"), kLimit);
    runTask(network.settle(), kLimit);
    // Moves the clock by exactly 86,400,000 ms: a post is already expired when its 24 hours are
    // reached, not only after them.
    network.nowMs += 24LL * 3600 * 1000;
    const std::size_t queued = network.engine(0).state().tables.queue.size();
    expectCancelled([&] {
        runTask(network.engine(0).react(groupId, id, PrivateReactionChoice::sad, {}, epoch(0)), kLimit);
    });
    EXPECT_EQ(network.engine(0).state().tables.queue.size(), queued);
}

// The parcels arrive as revisions 3, 2, 3 and 4. Only the first 3 and the 4 take effect: a lower
// revision is outdated, and an equal one does not replace the choice that came first.
TEST_F(GroupReactionsTest, ReorderedReactionsSettleOnTheHighestRevision) {
    form(3);
    announce();
    const std::string id = runTask(post(0, "plans"), kLimit);
    runTask(network.settle(), kLimit);
    // An empty text from deliver means no error. The outdated parcels below give it as well, so
    // they are passed over quietly and not refused.
    EXPECT_EQ(deliver(1, 0, reaction(1, 0, PrivateReaction{id, 3, PrivateReactionChoice::thanks})), "");
    EXPECT_EQ(deliver(1, 0, reaction(1, 0, PrivateReaction{id, 2, PrivateReactionChoice::sad})), "");
    EXPECT_EQ(deliver(1, 0, reaction(1, 0, PrivateReaction{id, 3, PrivateReactionChoice::heart})), "");
    EXPECT_EQ(network.engine(0).reactions().reactionsFor(groupId, id),
              (std::map<std::string, PrivateReactionChoice>{{profile(1).id, PrivateReactionChoice::thanks}}));
    // A withdrawal is ordered like any other reaction and removes the choice because 4 is above 3.
    EXPECT_EQ(deliver(1, 0, reaction(1, 0, PrivateReaction{id, 4, std::nullopt})), "");
    EXPECT_TRUE(network.engine(0).reactions().reactionsFor(groupId, id).empty());
}

TEST_F(GroupReactionsTest, AReceivedReactionOutsideItsRulesIsRefused) {
    form(3);
    announce();
    const std::string id = runTask(post(0, "plans"), kLimit);
    runTask(network.settle(), kLimit);
    // Sealed under another context: the body does not open.
    Bytes misbound = reaction(1, 2, PrivateReaction{id, 1, PrivateReactionChoice::heart});
    // The packet is JSON whose body field is again JSON text, so it takes two parses to reach the
    // fields.
    std::string text(misbound.begin(), misbound.end());
    ValueMap outer = parseJson(text).asMap();
    ValueMap body = parseJson(outer.get("body").asText()).asMap();
    // The seal was made for device 2, and its context names that target. Renaming the target to
    // device 0 leaves the sealed bytes as they were, so they no longer open.
    body.set("target", profile(0).id);
    // The old times are taken out so that each signing below can give the body new ones.
    body.erase("createdAt");
    body.erase("lifetimeMs");
    EXPECT_EQ(deliver(1, 0, signedPacket(1, body)), "Invalid reaction body");
    // The body still would not open, yet the error differs from the one above, so the lifetime is
    // checked before the seal. Refused are 0 and 86,400,001, one millisecond over 24 hours.
    EXPECT_EQ(deliver(1, 0, signedPacket(1, body, 0)), "Invalid group reaction");
    EXPECT_EQ(deliver(1, 0, signedPacket(1, body, 86'400'001)), "Invalid group reaction");
    // A route with a tunnel admission takes text only. The reaction is well formed and the
    // admission says yes, so its kind alone is the reason for the refusal.
    GroupReceiveRoute tunnel;
    tunnel.tunnelAdmission = [] { return true; };
    EXPECT_EQ(deliver(1, 0, reaction(1, 0, PrivateReaction{id, 1, PrivateReactionChoice::heart}), tunnel),
              "Non-text scoped group parcel");
    // The route can also tell that its reaction intake is no longer current; the same well-formed
    // reaction is then cancelled.
    GroupReceiveRoute stale;
    stale.reactionIngressCurrent = [] { return false; };
    EXPECT_EQ(deliver(1, 0, reaction(1, 0, PrivateReaction{id, 1, PrivateReactionChoice::heart}), stale),
              "GroupAdmissionCancelled");
    // None of the refused parcels may have left a reaction behind.
    EXPECT_TRUE(network.engine(0).reactions().reactionsFor(groupId, id).empty());
}

}  // namespace
}  // namespace ulvox::test
