// The router's public area on the in-memory mesh: publishing one at a time
// under the own rates, durable SOS posts and updates, retention with the
// alert-first eviction, the external budget, the public link rule, the
// inventory exchange, restoring at start, and posts travelling exactly their
// reach with their updates.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "test_support/text_and_values.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/iso_time.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/mesh/mesh_frame_tables.h"
#include "ulvox_transport/mesh/mesh_links.h"
#include "ulvox_transport/mesh/mesh_public_area.h"
#include "ulvox_transport/test_support/in_memory_mesh.h"
#include "ulvox_transport/tests/area_post_test_support.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

// Exercises publishing, keeping, exchanging and restoring public area posts, mostly at one router
// whose clock the tests move by hand. Posts enter either through the router's own publish calls,
// which obey rate limits, or through a helper that places another author's signed frame directly
// into the tables, which does not. Results are read from the history, the backing stores, the
// posts reported to the node and counts of frames written to a link. Rate windows and deadlines
// run on the shared mesh clock, so the order and size of the advances matter. The last two tests
// use lines of routers to follow posts over several hops.
std::string publicTestId(const std::string& prefix, int serial) {
    std::string id = prefix + std::to_string(serial);
    // Pads on the left to 24 characters: "sos" and 1 become twenty x followed by sos1. Prefix and
    // number together must not exceed 24 characters, because the subtraction is unsigned and would
    // wrap.
    id.insert(0, 24 - id.size(), 'x');
    return id;
}

// Starts a single router without neighbours. Tests that need a link add the other node themselves,
// often after filling this router's history, so that they decide what it holds when the link comes
// up.
class MeshPublicAreaTest : public InMemoryMeshTest {
protected:
    void SetUp() override {
        InMemoryMeshTest::SetUp();
        mesh.addNode("a");
        run(mesh.start("a"));
    }

    MeshPublicArea& area(const std::string& node = "a") { return router(node).publicArea(); }

    // Extra entries replace the defaults of the same name. Without them the post has the text
    // "news" and a reach of 3, which the link rule and forged frame tests rely on.
    ValueMap publicBody(const MeshIdentity& writer, const std::string& id, ValueMap extra = {}) {
        return areaPublicPostBody(writer, id, std::move(extra));
    }

    // Keeps a post of another author at a node as if it had arrived.
    void retainForeign(const std::string& node, const std::string& id, bool alert,
                       std::optional<ProtocolTime> deadline = std::nullopt) {
        ValueMap extra;
        if (alert) extra = {{"alert", true}, {"reach", 7}};
        const auto frame = MeshWire::sign(publicBody(*author, id, std::move(extra)), *author);
        const MeshFrameKey key{author->id(), id};
        // The deadline is not an argument of retainPublic, so it has to stand in the expiry table
        // under the same key beforehand. A deadline equal to the current time gives a post that is
        // kept but already expired.
        router(node).frames().expiry().insert_or_assign(key, deadline.value_or(mesh.now() + 1h));
        router(node).frames().markSeen(key, mesh.now());
        EXPECT_TRUE(run(area(node).retainPublic(id, frame, key, false)));
    }

    // Counts frames of one kind written in one direction since the tap began, or 0 if there were
    // none. The number only grows, so callers compare it with a value taken just before the step
    // they test.
    std::size_t written(const std::string& from, const std::string& to, const std::string& kind) {
        const auto& byKind = mesh.tap(from, to).framesByKind;
        const auto found = byKind.find(kind);
        return found == byKind.end() ? 0 : found->second;
    }

    // Fixed seeds give the same foreign author on every run. It differs from the identities of the
    // nodes, so its posts never count as a router's own.
    std::shared_ptr<const MeshIdentity> author = std::make_shared<MeshIdentity>(
        MeshIdentity::fromPrivateSeeds(Bytes(32, 21), Bytes(32, 22)));
};

TEST_F(MeshPublicAreaTest, AFailingPublicationDoesNotHoldBackTheNext) {
    MeshPublishOptions aidWithPoint;
    aidWithPoint.aid = MutualAid{};
    aidWithPoint.point = SharedLocation(1, 2);
    // Both publications are started before either is awaited, so the second is queued behind one
    // that fails. It must still complete, and at once: the failed post has not used up the
    // interval between posts.
    auto failing = router("a").publish("help", false, aidWithPoint);
    auto next = router("a").publish("water here", false);
    expectTaskError<ArgumentError>(std::move(failing), MeshPublicArea::kAidNeedsPlainPost);
    const auto post = run(std::move(next));
    EXPECT_EQ(post.text, "water here");
    ASSERT_EQ(router("a").publicHistory().size(), 1u);

    MeshPublishOptions voiceAround;
    voiceAround.voice = AreaVoiceDescriptor::fromClip(Bytes(100, 1));
    // Storage for the clip is supplied so that the default reach is what gets refused. The
    // expected error is about scope although the last post was moments ago, so scope is checked
    // before the rate.
    voiceAround.persistVoice = [](std::string, std::string) -> QCoro::Task<void> { co_return; };
    expectTaskError<ArgumentError>(router("a").publish("listen", false, voiceAround),
                                   MeshPublicArea::kVoiceNeedsDirectScope);
}

TEST_F(MeshPublicAreaTest, OwnPostsArePacedFifteenSecondsAndAlertsTwoMinutes) {
    struct Case {
        const char* name;
        bool alert;
        std::chrono::milliseconds gap;
        bool refused;
    };
    // The intervals include their end: after 14 s a post is refused and after exactly 15 s it is
    // accepted, and for alerts the same holds at 119 s and 120 s.
    const Case cases[] = {
        {"post after 14 s", false, 14s, true},
        {"post after 15 s", false, 15s, false},
        {"alert after 119 s", true, 119s, true},
        {"alert after 120 s", true, 120s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Beyond any earlier window first.
        mesh.advance(121s);
        run(router("a").publish("first", c.alert));
        mesh.advance(c.gap);
        if (c.refused) {
            expectTaskError<StateError>(router("a").publish("second", c.alert), MeshPublicArea::kRateLimit);
        } else {
            EXPECT_EQ(run(router("a").publish("second", c.alert)).text, "second");
        }
    }
}

TEST_F(MeshPublicAreaTest, ADurableSosIsRepeatedChangedAndExpired) {
    const auto sosId = publicTestId("sos", 1);
    // Age is counted back from the current mesh time, so the same age passed later means a later
    // creation time. A negative age places the creation in the future.
    auto sos = [&](std::optional<SharedLocation> point, std::chrono::microseconds age) {
        MeshPublishOptions options;
        options.sos = true;
        options.sosId = sosId;
        options.sosAlias = identity("a").id();
        options.sosName = "Ana";
        options.sosCreated = mesh.now() - age;
        options.point = point;
        return options;
    };
    // An SOS lives six hours from its creation. One exactly six hours old is refused, as is one
    // created a second from now; one five hours old gets the single hour that is left.
    expectTaskError<StateError>(router("a").publish("help", true, sos(std::nullopt, 6h)), MeshPublicArea::kSosExpired);
    expectTaskError<StateError>(router("a").publish("help", true, sos(std::nullopt, -1s)),
                                MeshPublicArea::kSosExpired);
    const auto first = run(router("a").publish("help", true, sos(SharedLocation(10, 20), 5h)));
    EXPECT_EQ(first.deadline, mesh.now() + 1h);
    const auto stored = mesh.node("a").areaPosts.size();
    // 200 s is beyond the two-minute alert interval, so the rate limit cannot be what answers the
    // calls that follow.
    mesh.advance(200s);
    // Here the creation time is 200 s later than in the first call and the text has spaces around
    // it, yet this counts as the same SOS. The kept post comes back with its first deadline, and
    // nothing new is reported to the node.
    const auto repeated = run(router("a").publish(" help ", true, sos(SharedLocation(10, 20), 5h)));
    EXPECT_EQ(repeated.id, sosId);
    EXPECT_EQ(repeated.deadline, first.deadline);
    EXPECT_EQ(mesh.node("a").areaPosts.size(), stored);
    // Moving the point from 10 to 11 under the same id changes the content. Returning the kept
    // post here would hide from the caller that the new position was not sent.
    expectTaskError<StateError>(router("a").publish("help", true, sos(SharedLocation(11, 20), 5h)),
                                MeshPublicArea::kSosDifferentContent);
    // Alias, name and creation time are absent. That is refused as an invalid request even though
    // the id belongs to an SOS the router already keeps.
    MeshPublishOptions incomplete;
    incomplete.sos = true;
    incomplete.sosId = sosId;
    expectTaskError<ArgumentError>(router("a").publish("help", true, incomplete), MeshPublicArea::kInvalidDurableSos);
}

TEST_F(MeshPublicAreaTest, UpdatesOfOwnPostsKeepTheirRules) {
    using S = AuthorUpdateStatus;
    const auto post = run(router("a").publish("road blocked", false));
    // Informational updates keep the interval of ordinary posts.
    expectTaskError<StateError>(router("a").publishUpdate(post.id, "soon", std::nullopt, S::info),
                                MeshPublicArea::kRateLimit);
    mesh.advance(15s);
    const auto updateId = publicTestId("u", 1);
    const auto first = run(router("a").publishUpdate(post.id, "still blocked", updateId, S::info));
    EXPECT_EQ(first.update->reference, post.id);
    // The same update again returns what is kept and sends nothing.
    const auto again = run(router("a").publishUpdate(post.id, " still blocked ", updateId, S::info));
    EXPECT_EQ(again.id, updateId);
    expectTaskError<StateError>(router("a").publishUpdate(post.id, "other", updateId, S::info),
                                MeshPublicArea::kUpdateDifferentContent);
    expectTaskError<ArgumentError>(router("a").publishUpdate(post.id, "x", std::string("short"), S::info),
                                   MeshPublicArea::kInvalidUpdateId);
    // An informational update waits out the post interval; a closing one does not.
    expectTaskError<StateError>(router("a").publishUpdate(post.id, "more", std::nullopt, S::info),
                                MeshPublicArea::kRateLimit);
    // Closing must not have to wait, since it tells readers that the post no longer holds.
    // Afterwards the post takes no further update, not even another closing one.
    run(router("a").publishUpdate(post.id, "cleared", std::nullopt, S::resolved));
    expectTaskError<StateError>(router("a").publishUpdate(post.id, "again", std::nullopt, S::falseAlarm),
                                MeshPublicArea::kUpdateUnavailable);
    const auto history = router("a").publicHistory();
    ASSERT_EQ(history.size(), 1u);
    // The two are the informational update and the closing one. The repeated and the refused calls
    // have added nothing.
    EXPECT_EQ(history.front().updates().size(), 2u);
    EXPECT_TRUE(history.front().ended());

    // A fifth own update within a minute.
    std::vector<std::string> posts;
    // The posts are 15 s apart to satisfy the post interval. With the 61 s that follow, the two
    // earlier updates lie 5 * 15 + 61 = 136 s back and no longer count towards the minute.
    for (int i = 0; i < 5; ++i) {
        mesh.advance(15s);
        posts.push_back(run(router("a").publish("post " + std::to_string(i), false)).id);
    }
    mesh.advance(61s);
    // Four closing updates fit into one minute and the fifth is refused. It goes to a different
    // post that is still open, so the rate is the sole reason. Exactly 60 s later it is accepted.
    for (std::size_t i = 0; i < 4; ++i) run(router("a").publishUpdate(posts[i], "done", std::nullopt, S::resolved));
    expectTaskError<StateError>(router("a").publishUpdate(posts[4], "done", std::nullopt, S::resolved),
                                MeshPublicArea::kRateLimit);
    mesh.advance(60s);
    run(router("a").publishUpdate(posts[4], "done", std::nullopt, S::resolved));
    expectTaskError<StateError>(router("a").publishUpdate("unknown", "x", std::nullopt, S::info),
                                MeshPublicArea::kOriginalUnavailable);
}

TEST_F(MeshPublicAreaTest, RetentionKeepsLiveAlertsLongest) {
    struct Case {
        const char* name;
        // Retained in this order; an "e" marks an alert whose deadline has passed.
        std::function<void(int&)> fill;
        // Id of the post that must be gone from memory and from the store once the case has been
        // filled.
        std::string evicted;
    };
    // Each case keeps 129 posts. The running serial numbers them across both loops, so in the
    // first case alerts take 0 to 63 and plain posts start at 64, which makes post 64 the oldest
    // plain one.
    const Case cases[] = {
        {"the oldest plain post goes, younger than every alert",
         [&](int& serial) {
             for (int i = 0; i < 64; ++i) retainForeign("a", publicTestId("alert", serial++), true);
             for (int i = 0; i < 65; ++i) retainForeign("a", publicTestId("post", serial++), false);
         },
         publicTestId("post", 64)},
        {"129 live alerts evict the oldest alert",
         [&](int& serial) {
             for (int i = 0; i < 129; ++i) retainForeign("a", publicTestId("alert", serial++), true);
         },
         publicTestId("alert", 0)},
        {"an expired alert goes before any plain post",
         [&](int& serial) {
             // A deadline equal to the current time already counts as passed, so this alert loses
             // its precedence and goes first, although 128 plain posts are there to choose from.
             retainForeign("a", publicTestId("alert", serial++), true, mesh.now());
             for (int i = 0; i < 128; ++i) retainForeign("a", publicTestId("post", serial++), false);
         },
         publicTestId("alert", 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one router, so posts left from the case before would shift which one is
        // the oldest.
        run(router("a").clearPublicHistory());
        int serial = 0;
        c.fill(serial);
        const auto ids = area().retainedIds();
        EXPECT_EQ(ids.size(), MeshPublicArea::kRetainedLimit);
        EXPECT_FALSE(area().retains(c.evicted));
        // Eviction has to reach the store as well. A post dropped from memory alone would come
        // back at the next start.
        EXPECT_FALSE(static_cast<InMemoryMeshStore&>(*mesh.node("a").stores.publicPosts).contains(c.evicted));
        EXPECT_EQ(static_cast<InMemoryMeshStore&>(*mesh.node("a").stores.publicPosts).size(),
                  MeshPublicArea::kRetainedLimit);
    }
}

TEST_F(MeshPublicAreaTest, ExpiredPostsAreNeverListedAndClearingErasesEverything) {
    // The post expires at this very moment. It is still accepted for keeping, so the listing
    // itself must leave it out.
    retainForeign("a", publicTestId("gone", 1), false, mesh.now());
    retainForeign("a", publicTestId("live", 1), false);
    const auto history = router("a").publicHistory();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history.front().id, publicTestId("live", 1));

    const auto own = run(router("a").publish("mine", false));
    // Puts an entry into the update journal, which has a store of its own; otherwise the checks on
    // updates after clearing would pass on an empty journal.
    run(router("a").publishUpdate(own.id, "over", std::nullopt, AuthorUpdateStatus::resolved));
    run(router("a").clearPublicHistory());
    EXPECT_TRUE(router("a").publicHistory().empty());
    EXPECT_TRUE(area().areaUpdates().ids().empty());
    auto& posts = static_cast<InMemoryMeshStore&>(*mesh.node("a").stores.publicPosts);
    auto& updates = static_cast<InMemoryMeshStore&>(*mesh.node("a").stores.updates);
    EXPECT_EQ(posts.size(), 0u);
    EXPECT_EQ(updates.size(), 0u);
}

TEST_F(MeshPublicAreaTest, AFrameOfAnotherSenderNeverReplacesAKeptPostOfTheSameId) {
    const auto id = publicTestId("shared", 1);
    retainForeign("a", id, false);
    const auto forger = std::make_shared<MeshIdentity>(MeshIdentity::fromPrivateSeeds(Bytes(32, 31), Bytes(32, 32)));
    const auto forged = MeshWire::sign(publicBody(*forger, id, {{"text", "forged"}}), *forger);
    // Frame keys join sender and id, so the forged frame has a key of its own and is no duplicate
    // there. Kept posts are looked up by id alone, where the first one holds its place.
    const MeshFrameKey key{forger->id(), id};
    router("a").frames().expiry().insert_or_assign(key, mesh.now() + 1h);
    EXPECT_FALSE(run(area().retainPublic(id, forged, key, true)));
    const auto history = router("a").publicHistory();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history.front().author.id, author->id());
    EXPECT_EQ(history.front().text, "news");
}

// Anybody who heard an id can sign a frame of their own under it; what this
// device saw of such a frame decides nothing for the genuine sender's frame.
TEST_F(MeshPublicAreaTest, AnIdSeenFromAnotherSenderLeavesOwnUpdatesAndDurableSosFree) {
    const auto forger = std::make_shared<MeshIdentity>(MeshIdentity::fromPrivateSeeds(Bytes(32, 31), Bytes(32, 32)));
    const std::string own = identity("a").id();
    const auto post = run(router("a").publish("road blocked", false));
    // Lets the interval of the post above run out, so that the cases are decided by who was seen
    // and not by a rate.
    mesh.advance(121s);
    struct Case {
        const char* name;
        bool update;
        bool seenFromSelf;
        // The expected error text, or null if the publication must succeed.
        const char* refusal;
    };
    const Case cases[] = {
        {"update id seen from another sender", true, false, nullptr},
        {"update id seen from this device", true, true, MeshPublicArea::kUpdateUnavailable},
        {"durable SOS id seen from another sender", false, false, nullptr},
        {"durable SOS id seen from this device", false, true, MeshPublicArea::kSosNoLongerRetained},
    };
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = publicTestId("seen", ++serial);
        // Only the seen mark is set; no post or update is kept under the id. For an id this device
        // itself sent, that means its content is gone and cannot be compared, so reuse is refused.
        router("a").frames().markSeen(MeshFrameKey{c.seenFromSelf ? own : forger->id(), id}, mesh.now());
        auto publishing = [&]() -> QCoro::Task<AreaPost> {
            if (c.update) return router("a").publishUpdate(post.id, "news " + id, id, AuthorUpdateStatus::info);
            MeshPublishOptions options;
            options.sos = true;
            options.sosId = id;
            options.sosAlias = own;
            options.sosName = "Ana";
            options.sosCreated = mesh.now() - 1min;
            return router("a").publish("help", true, options);
        };
        if (c.refusal != nullptr) {
            expectTaskError<StateError>(publishing(), c.refusal);
        } else {
            EXPECT_EQ(run(publishing()).id, id);
        }
        // 121 s is more than both the 15 s for updates and the two minutes for alerts, so no case
        // is held up by the one before it.
        mesh.advance(121s);
    }
}

TEST_F(MeshPublicAreaTest, AnInventoryAsksForWhatAnotherSenderSignedUnderAKnownId) {
    const auto forger = std::make_shared<MeshIdentity>(MeshIdentity::fromPrivateSeeds(Bytes(32, 31), Bytes(32, 32)));
    const auto postId = publicTestId("post", 1);
    retainForeign("a", postId, false);
    mesh.addNode("b");
    run(mesh.start("b"));
    // The neighbour swallows what it receives, so the requests counted below come from the
    // inventories handed in by the test and not from its replies.
    mesh.node("b").receive = [](InMemoryMesh::Node&, std::string, Bytes) -> QCoro::Task<void> { co_return; };
    run(mesh.connect("a", "b"));
    mesh.advance(2s);
    const auto link = mesh.linkId("a", "b");
    enum class Seen { nobody, otherSender, postAuthor };
    struct Case {
        const char* name;
        bool update;
        Seen seen;
        bool requested;
    };
    // A bare post id does not say who wrote it, so a frame seen from some sender proves nothing
    // and the id is requested. For an update the author is known from the kept post it belongs to:
    // if that author's frame was seen, the genuine update has been here already.
    const Case cases[] = {
        {"post seen from nobody", false, Seen::nobody, true},
        {"post seen from another sender", false, Seen::otherSender, true},
        {"update seen from nobody", true, Seen::nobody, true},
        {"update seen from another sender", true, Seen::otherSender, true},
        {"update seen from its post's author", true, Seen::postAuthor, false},
    };
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = publicTestId("offered", ++serial);
        if (c.seen != Seen::nobody) {
            router("a").frames().markSeen(MeshFrameKey{(c.seen == Seen::otherSender ? forger : author)->id(), id},
                                          mesh.now());
        }
        ValueMap body{{"kind", "areaInventory"}, {"ids", Value::List{Value(id)}}};
        // Maps the offered update to the post kept above, through which the router learns whose
        // signature counts.
        if (c.update) body.set("updatePosts", ValueMap{{id, postId}});
        const auto before = written("a", "b", "areaRequest");
        run(area().receivePublicControl(link, body, 0));
        settle();
        EXPECT_EQ(written("a", "b", "areaRequest"), before + (c.requested ? 1 : 0));
    }
    // A kept post is never asked for again, whoever else signed under its id.
    router("a").frames().markSeen(MeshFrameKey{forger->id(), postId}, mesh.now());
    const auto before = written("a", "b", "areaRequest");
    run(area().receivePublicControl(link, ValueMap{{"kind", "areaInventory"}, {"ids", Value::List{Value(postId)}}}, 0));
    settle();
    EXPECT_EQ(written("a", "b", "areaRequest"), before);
}

TEST_F(MeshPublicAreaTest, ExternalPublicationsShareABudget) {
    int published = 0;
    auto publication = [&published]() -> QCoro::Task<void> {
        ++published;
        co_return;
    };
    auto admitted = [] { return true; };
    std::vector<QCoro::Task<void>> burst;
    // All six are started before the first is awaited, so they compete for the same budget. Five
    // get a place and the sixth is refused without its publication being run.
    for (int i = 0; i < 6; ++i) burst.push_back(router("a").publishExternalPublic(admitted, publication));
    for (int i = 0; i < 5; ++i) run(std::move(burst[static_cast<std::size_t>(i)]));
    expectTaskError<StateError>(std::move(burst[5]), MeshPublicArea::kRateLimit);
    EXPECT_EQ(published, 5);
    // 2.5 s make room for one more publication. The failing one takes that place and returns it,
    // the next one uses it, and the one after is refused again.
    mesh.advance(2500ms);
    // A failure gives its budget back.
    expectTaskError<StateError>(router("a").publishExternalPublic(admitted,
                                                                  []() -> QCoro::Task<void> {
                                                                      throw StateError("room closed");
                                                                      co_return;
                                                                  }),
                                "room closed");
    run(router("a").publishExternalPublic(admitted, publication));
    EXPECT_EQ(published, 6);
    expectTaskError<StateError>(router("a").publishExternalPublic(admitted, publication), MeshPublicArea::kRateLimit);
    // The budget is used up at this point, yet the error names the withdrawn admission, so
    // admission is checked ahead of the budget.
    expectTaskError<StateError>(router("a").publishExternalPublic([] { return false; }, publication),
                                MeshPublicArea::kExternalRetired);
}

TEST_F(MeshPublicAreaTest, ThePublicLinkRule) {
    mesh.addNode("fast");
    mesh.addNode("slow");
    run(mesh.start("fast"));
    run(mesh.start("slow"));
    run(mesh.connect("a", "fast", MeshLinkSpec::localNetwork()));
    run(mesh.connect("a", "slow", MeshLinkSpec::bluetooth()));
    const auto fast = mesh.linkId("a", "fast");
    const auto slow = mesh.linkId("a", "slow");
    auto& links = router("a").links();
    const Value voice = AreaVoiceDescriptor::fromClip(Bytes(100, 3)).toJson();
    struct Case {
        const char* name;
        ValueMap body;
        std::int64_t hops;
        std::string link;
        bool incoming;
        bool freshFast;
        bool allowed;
    };
    // A post may cross a link while its hops are below its reach: reach 3 passes at hop 2 and
    // stops at hop 3. A reach of 2 is refused even at hop 0. A voice post with reach 1 may go on
    // to its fast reach, but just over a fast link, and when sending only if that link was
    // announced lately.
    const Case cases[] = {
        {"reach 1 at its author's neighbours", publicBody(*author, "p", {{"reach", 1}}), 0, slow, false, false, true},
        {"reach 1 one hop on", publicBody(*author, "p", {{"reach", 1}}), 1, fast, false, true, false},
        {"reach 3 at hop 2", publicBody(*author, "p"), 2, slow, false, false, true},
        {"reach 3 at hop 3", publicBody(*author, "p"), 3, fast, true, true, false},
        {"reach 7 at hop 6", publicBody(*author, "p", {{"alert", true}, {"reach", 7}}), 6, slow, false, false, true},
        {"reach 2 is no reach", publicBody(*author, "p", {{"reach", 2}}), 0, fast, false, false, false},
        {"fast voice over a fresh fast link",
         publicBody(*author, "p", {{"reach", 1}, {"areaVoice", voice}, {"voiceFastReach", 3}}), 1, fast, false, true,
         true},
        {"fast voice over a fast link not announced lately",
         publicBody(*author, "p", {{"reach", 1}, {"areaVoice", voice}, {"voiceFastReach", 3}}), 1, fast, false, false,
         false},
        {"fast voice arriving over a fast link",
         publicBody(*author, "p", {{"reach", 1}, {"areaVoice", voice}, {"voiceFastReach", 3}}), 1, fast, true, false,
         true},
        {"fast voice over a slow link",
         publicBody(*author, "p", {{"reach", 1}, {"areaVoice", voice}, {"voiceFastReach", 3}}), 1, slow, true, true,
         false},
        {"fast voice beyond its fast reach",
         publicBody(*author, "p", {{"reach", 1}, {"areaVoice", voice}, {"voiceFastReach", 3}}), 3, fast, true, true,
         false},
        {"voice without a descriptor", publicBody(*author, "p", {{"reach", 1}, {"voiceFastReach", 3}}), 1, fast, true,
         true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Connecting may have marked the link as fast already, so the mark is removed first and
        // set again just where the case asks for it.
        links.fastVoiceLinks().erase(c.link);
        if (c.freshFast) links.fastVoiceLinks()[c.link] = mesh.now();
        ValueMap frame{{"hops", c.hops}};
        EXPECT_EQ(links.publicLinkAllowed(frame, c.body, c.link, c.incoming), c.allowed);
    }
}

TEST_F(MeshPublicAreaTest, TheInventoryOffersAlertsFirstAndAnswersEachOfferOnce) {
    // Posts 0, 6, 12, 18 and 24 become alerts; the other 25 are plain, which is one more than an
    // inventory can hold even without the alerts.
    for (int i = 0; i < 30; ++i) retainForeign("a", publicTestId("p", i), i % 6 == 0);
    mesh.addNode("b");
    run(mesh.start("b"));
    // The neighbour hears nothing: only what the test asks reaches the router.
    mesh.node("b").receive = [](InMemoryMesh::Node&, std::string, Bytes) -> QCoro::Task<void> { co_return; };
    run(mesh.connect("a", "b"));
    // The greeting's own exchange first.
    mesh.advance(2s);
    const auto link = mesh.linkId("a", "b");
    run(area().sendPublicInventory(link));
    mesh.advance(1s);
    const auto& offered = area().offeredInventory().at(link);
    EXPECT_EQ(offered.size(), 24u);
    // The 5 alerts and the 19 most recently retained others.
    std::set<std::string> expected;
    // Walks from the newest post to the oldest. Alerts are taken before the counter is touched, so
    // it counts plain posts only; the 19 newest of them reach down to 8, leaving out 1 to 5 and 7.
    for (int i = 29, others = 0; i >= 0; --i) {
        if (i % 6 == 0 || others++ < 19) expected.insert(publicTestId("p", i));
    }
    EXPECT_EQ(offered, expected);

    const auto before = written("a", "b", "public");
    auto request = [&](std::vector<std::string> ids) {
        Value::List list;
        for (auto& id : ids) list.emplace_back(id);
        run(area().receivePublicControl(link, ValueMap{{"kind", "areaRequest"}, {"ids", list}}, 0));
        settle();
    };
    // The id appears twice in one request but is answered once, and a later request for it brings
    // nothing more on this link.
    request({publicTestId("p", 29), publicTestId("p", 29)});
    EXPECT_EQ(written("a", "b", "public"), before + 1);
    request({publicTestId("p", 29)});
    // Post 1 is kept but was not among the 24 offered, so asking for it gets no answer.
    request({publicTestId("p", 1)});
    EXPECT_EQ(written("a", "b", "public"), before + 1);
    // One alert and one plain post, both offered and not yet sent, add two frames to the one
    // already counted.
    request({publicTestId("p", 0), publicTestId("p", 28)});
    EXPECT_EQ(written("a", "b", "public"), before + 3);
}

TEST_F(MeshPublicAreaTest, MalformedInventoriesAreIgnored) {
    mesh.addNode("b");
    run(mesh.start("b"));
    run(mesh.connect("a", "b"));
    const auto link = mesh.linkId("a", "b");
    auto ids = [](int count, const std::string& prefix) {
        Value::List list;
        for (int i = 0; i < count; ++i) list.emplace_back(publicTestId(prefix, i));
        return Value(list);
    };
    std::vector<std::string> packed;
    for (int i = 0; i < 3; ++i) packed.push_back(publicTestId("k", i));
    struct Case {
        const char* name;
        ValueMap body;
        std::int64_t hops;
        bool requested;
    };
    // A fault spoils the whole inventory: two valid ids bring no request if the map beside them is
    // wrong. The prefixes differ between cases, so a case without a request cannot owe that to ids
    // asked for earlier.
    const Case cases[] = {
        {"a plain list", {{"kind", "areaInventory"}, {"ids", ids(24, "a")}}, 0, true},
        {"a packed list", {{"kind", "areaInventory"}, {"packedIds", InventoryIds::pack(packed)}}, 0, true},
        {"25 ids", {{"kind", "areaInventory"}, {"ids", ids(25, "b")}}, 0, false},
        {"one hop away", {{"kind", "areaInventory"}, {"ids", ids(2, "c")}}, 1, false},
        {"a bad packed list", {{"kind", "areaInventory"}, {"packedIds", "!!"}}, 0, false},
        {"update posts naming an id not offered",
         {{"kind", "areaInventory"}, {"ids", ids(2, "d")}, {"updatePosts", ValueMap{{"elsewhere", "p"}}}}, 0, false},
        {"update posts not a map",
         {{"kind", "areaInventory"}, {"ids", ids(2, "e")}, {"updatePosts", "p"}}, 0, false},
        {"update posts of an offered id",
         {{"kind", "areaInventory"}, {"ids", ids(1, "f")}, {"updatePosts", ValueMap{{publicTestId("f", 0), "p"}}}}, 0,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = written("a", "b", "areaRequest");
        run(area().receivePublicControl(link, c.body, c.hops));
        settle();
        EXPECT_EQ(written("a", "b", "areaRequest"), before + (c.requested ? 1 : 0));
    }
}

TEST_F(MeshPublicAreaTest, RestartRestoresPostsAndUpdatesAndDropsForgedOnes) {
    const auto own = run(router("a").publish("kept", false));
    run(router("a").publishUpdate(own.id, "over", std::nullopt, AuthorUpdateStatus::resolved));
    auto& posts = static_cast<InMemoryMeshStore&>(*mesh.node("a").stores.publicPosts);
    auto& updates = static_cast<InMemoryMeshStore&>(*mesh.node("a").stores.updates);

    // A post whose profile id is not the digest of its signing key.
    const auto other = std::make_shared<MeshIdentity>(MeshIdentity::fromPrivateSeeds(Bytes(32, 5), Bytes(32, 6)));
    auto forgedBody = publicBody(*author, publicTestId("forged", 1));
    // The signature itself is valid, since the author signs with the keys given here. Only the
    // profile id belongs to somebody else, so restoring must compare the id with the keys and not
    // stop at the signature.
    forgedBody.set("profile", ValueMap{{"id", other->id()}, {"name", "Ana"}, {"identity", author->publicKeys()}});
    auto forged = MeshWire::sign(forgedBody, *author);
    // The stored copy carries its deadline beside the signed body, so adding it after signing
    // leaves the signature intact. Half an hour ahead, it keeps expiry from being the reason the
    // post is dropped.
    forged.set("_localDeadline", isoTimeText(mesh.now() + 30min));
    // Writes straight into the store, past the checks a received post would meet, so that the
    // restart is the first to judge it.
    posts.seed(publicTestId("forged", 1), MeshWire::storedText(forged));
    // An update stored among the posts.
    auto stray = MeshWire::sign(
        publicBody(identity("a"), publicTestId("stray", 1),
                   {{"profile", ValueMap{{"id", identity("a").id()}, {"name", "Ana"}, {"identity", identity("a").publicKeys()}}},
                    {"text", "more"},
                    {"update", AuthorUpdate{own.id, AuthorUpdateStatus::info}.toJson()}}),
        identity("a"));
    stray.set("_localDeadline", isoTimeText(mesh.now() + 30min));
    // The original ended, so the stray info update has no room: it is moved
    // out of the posts all the same.
    posts.seed(publicTestId("stray", 1), MeshWire::storedText(stray));

    run(mesh.restart("a"));
    EXPECT_FALSE(posts.contains(publicTestId("forged", 1)));
    EXPECT_FALSE(posts.contains(publicTestId("stray", 1)));
    EXPECT_TRUE(posts.contains(own.id));
    // The single entry is the closing update published above; the stray one was not added to the
    // journal.
    EXPECT_EQ(updates.size(), 1u);
    const auto history = router("a").publicHistory();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_TRUE(history.front().ended());
    ASSERT_FALSE(mesh.node("a").areaPosts.empty());
    // Restoring also reports the post to the node together with its update, so the application
    // sees it as ended without asking for the history.
    EXPECT_EQ(mesh.node("a").areaPosts.back().updates().size(), 1u);
}

TEST_F(MeshPublicAreaTest, AnUpdateStoredAmongThePostsMovesIntoTheJournal) {
    // Unlike in the test before, the original stays open, so the journal has room for an
    // informational update and the stray one is kept.
    const auto own = run(router("a").publish("open", false));
    auto& posts = static_cast<InMemoryMeshStore&>(*mesh.node("a").stores.publicPosts);
    auto& updates = static_cast<InMemoryMeshStore&>(*mesh.node("a").stores.updates);
    const auto profile = ValueMap{{"id", identity("a").id()}, {"name", "Ana"}, {"identity", identity("a").publicKeys()}};
    auto stray = MeshWire::sign(publicBody(identity("a"), publicTestId("stray", 2),
                                           {{"profile", profile},
                                            {"update", AuthorUpdate{own.id, AuthorUpdateStatus::info}.toJson()}}),
                                identity("a"));
    stray.set("_localDeadline", isoTimeText(mesh.now() + 30min));
    posts.seed(publicTestId("stray", 2), MeshWire::storedText(stray));
    run(mesh.restart("a"));
    EXPECT_FALSE(posts.contains(publicTestId("stray", 2)));
    // The update has changed stores and not merely been dropped, and the history shows it attached
    // to its post.
    EXPECT_TRUE(updates.contains(publicTestId("stray", 2)));
    ASSERT_EQ(router("a").publicHistory().size(), 1u);
    EXPECT_EQ(router("a").publicHistory().front().updates().size(), 1u);
}

// Has no router started in advance, so the line of nodes a test builds is the whole mesh.
class MeshPublicTravelTest : public InMemoryMeshTest {};

TEST_F(MeshPublicTravelTest, APostTravelsExactlyItsReach) {
    run(mesh.line(6));
    ASSERT_TRUE(mesh.bootstrap());
    struct Case {
        AreaReach reach;
        std::size_t reached;
    };
    const Case cases[] = {{AreaReach::close, 1}, {AreaReach::surroundings, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.reach));
        // Just over the 15 s between own posts, so the second case is not refused for its rate.
        mesh.advance(16s);
        MeshPublishOptions options;
        options.reach = c.reach;
        const auto post = run(router("n0").publish("hello", false, options));
        mesh.advance(2s);
        for (std::size_t i = 1; i < 6; ++i) {
            bool has = false;
            for (const auto& held : router(test::numbered("n", i)).publicHistory()) has = has || held.id == post.id;
            // Checks both sides of the limit: with a reach of 3, n1 to n3 must hold the post and
            // n4 and n5 must not.
            EXPECT_EQ(has, i <= c.reached) << "n" << i;
        }
    }
}

TEST_F(MeshPublicTravelTest, ALateRouterGetsPostsThroughTheInventoryAndUpdatesFollowTheirPost) {
    run(mesh.line(2));
    ASSERT_TRUE(mesh.bootstrap());
    const auto post = run(router("n0").publish("shelter open", false));
    mesh.advance(2s);
    ASSERT_EQ(router("n1").publicHistory().size(), 1u);

    // Joins after the post has gone round, so the post can reach it only from what n1 has kept.
    mesh.addNode("late");
    run(mesh.start("late"));
    run(mesh.connect("n1", "late"));
    mesh.advance(5s);
    const auto history = router("late").publicHistory();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history.front().id, post.id);

    // About 7 s after the post an informational update would still be refused; a closing one is
    // not bound to that interval.
    run(router("n0").publishUpdate(post.id, "full now", std::nullopt, AuthorUpdateStatus::resolved));
    mesh.advance(2s);
    for (const auto* name : {"n1", "late"}) {
        SCOPED_TRACE(name);
        const auto held = router(name).publicHistory();
        ASSERT_EQ(held.size(), 1u);
        ASSERT_EQ(held.front().updates().size(), 1u);
        EXPECT_TRUE(held.front().ended());
        ASSERT_FALSE(mesh.node(name).areaPosts.empty());
        // The node was told of the post again when the update came, so its latest report shows the
        // ended state and not the first version.
        EXPECT_TRUE(mesh.node(name).areaPosts.back().ended());
    }
}

}  // namespace
}  // namespace ulvox::test
