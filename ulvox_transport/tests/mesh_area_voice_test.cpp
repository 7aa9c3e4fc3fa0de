// Public voice over the mesh router: direct area-voice links against fast
// voice routes, the frames and priorities of each control, the one best fast
// route a relay forwards to (never back where a frame came from), the answer
// over the link a control arrived on, records retiring with their link, and
// announcing a clip once under its id.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/iso_time.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/area/area_voice_control.h"
#include "ulvox_transport/mesh/mesh_area_voice.h"
#include "ulvox_transport/mesh/mesh_store.h"
#include "ulvox_transport/test_support/in_memory_mesh.h"
#include "ulvox_transport/tests/area_post_test_support.h"
#include "ulvox_transport/tests/mesh_router_test_support.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

// Both values are 24 characters long, the length that ids made up further down are padded to.
const std::string kVoiceNonce(24, 'n');
const std::string kVoicePost = "post_id-0123456789abcdef";

AreaVoiceControl voiceQuery() { return AreaVoiceControl(AreaVoiceAction::query, kVoiceNonce, kVoicePost); }
// The 100 payload bytes make this the control expected to travel as bulk media, while the query
// above carries no payload and travels with control priority.
AreaVoiceControl voiceBlock() {
    return AreaVoiceControl(AreaVoiceAction::block, kVoiceNonce, kVoicePost, std::nullopt, 0, Bytes(100, 7));
}

// One router with a hand-completed link to a peer whose presence the test
// hands in.
class MeshAreaVoiceLinkTest : public MeshRouterTest {
protected:
    // The setting goes on before the base set-up and the router's start, and the link comes last,
    // so a test begins with a started router and one high-bandwidth link whose peer has announced
    // area voice.
    void SetUp() override {
        areaVoice = true;
        MeshRouterTest::SetUp();
        run(router->start());
        attach(LinkBandwidth::high);
    }

    // Tests call this again in mid-run to replace the attachment. Link id and peer stay the same,
    // so whatever changes afterwards is due to the new attachment or its bandwidth.
    void attach(LinkBandwidth bandwidth) {
        auto options = meshTestLinkOf(peer->id());
        options.bandwidth = bandwidth;
        settleWrites(router->addLink("lan:p", link.writers(), options));
        hear(true);
    }

    // The peer's own presence over the link, announcing area voice or not.
    void hear(bool voice) {
        // Only a newer presence than the last one teaches anything.
        advance(1s);
        // The fast capability is announced either way; the argument decides just the direct one.
        // That lets a test withdraw direct area voice without touching the link.
        ValueMap announced{{"supportsAreaVoiceFast", true}};
        if (voice) announced.set("supportsAreaVoice", true);
        auto presence = meshTestFrame(*peer, "presence", "hello-" + std::to_string(++m_presences), 90000, announced);
        presence.map.set("remainingMs", 90000);
        presence.map.set("highPath", true);
        settleWrites(router->receive("lan:p", MeshWire::encode(presence.map)));
        // Drops whatever the router wrote meanwhile, because sendAndCapture() expects to find
        // exactly one write in the list.
        link.writes->clear();
    }

    // Completes whatever the operation writes on the way.
    void settleWrites(QCoro::Task<void> operation) {
        // Writes on this link end when the test completes them, so awaiting the operation straight
        // away could wait for a write nobody finishes. It is started first, then settled and
        // completed in turn, for at most ten rounds.
        const auto done = SharedResult<void>::fromTask(std::move(operation));
        for (int round = 0; round < 10 && !done.isFinished(); ++round) {
            settle();
            link.completeAll();
        }
        run(awaitResult(done));
    }

    // Sends and hands back the one frame written, completing its write.
    ValueMap sendAndCapture(std::function<QCoro::Task<void>()> send) {
        // Takes a callable rather than a task so that the send starts here, with the write list
        // still empty. Any write left over from before would break the count of one.
        const auto sent = SharedResult<void>::fromTask(send());
        settle();
        EXPECT_EQ(link.writes->size(), 1u);
        // With nothing written there is no write to complete, so the send is not awaited, and
        // lastPriority keeps the value of an earlier capture.
        if (link.writes->empty()) return {};
        auto frame = MeshWire::decode(link.writes->back().bytes);
        lastPriority = link.writes->back().priority;
        // Bytes and priority are read before this point, since the list is cleared once the send
        // has ended.
        link.completeAll();
        run(awaitResult(sent));
        link.writes->clear();
        return frame;
    }

    std::shared_ptr<const MeshIdentity> peer = meshTestIdentity(0x50);
    ManualMeshLink link;
    std::optional<TransmissionPriority> lastPriority;

private:
    // Numbers the presence ids hello-1, hello-2 and so on, so that a repeated announcement is a
    // new frame and not a duplicate. The calls made through attach() count too.
    int m_presences = 0;
};

// Two independent choices are crossed: the path sets the kind and the large and directOnly marks,
// while the action sets the priority and the bulk mark. A fast block, for example, is
// areaVoiceData with media priority, bulk and large, but not directOnly.
TEST_F(MeshAreaVoiceLinkTest, EachPathAndActionHasItsFrameAndPriority) {
    struct Case {
        const char* name;
        bool fast;
        AreaVoiceControl control;
        const char* kind;
        TransmissionPriority priority;
    };
    const Case cases[] = {
        {"a direct query", false, voiceQuery(), "data", TransmissionPriority::control},
        {"a direct block", false, voiceBlock(), "data", TransmissionPriority::media},
        {"a fast query", true, voiceQuery(), "areaVoiceData", TransmissionPriority::control},
        {"a fast block", true, voiceBlock(), "areaVoiceData", TransmissionPriority::media},
    };
    const auto peerId = peer->id();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto voiceLink =
            c.fast ? router->areaVoice().fastLink(peerId, "lan:p") : router->areaVoice().directLink(peerId, "lan:p");
        // A record that is no longer current refuses to send, so this is checked before a frame is
        // expected.
        ASSERT_TRUE(voiceLink.current());
        const auto frame = sendAndCapture([&] { return voiceLink.send(c.control); });
        const auto body = MeshWire::body(frame);
        EXPECT_EQ(body.get("kind"), Value(c.kind));
        EXPECT_EQ(lastPriority, c.priority);
        EXPECT_EQ(body.get("bulk").isTrue(), c.control.action() == AreaVoiceAction::block);
        EXPECT_EQ(body.get("large").isTrue(), c.fast);
        EXPECT_EQ(body.get("directOnly").isTrue(), !c.fast);
        EXPECT_EQ(body.get("to"), Value(peerId));
        // The minimal public profile, whatever the device's own name.
        EXPECT_EQ(body.get("profile").map()->get("name"), Value("Ulvoxen"));
        EXPECT_EQ(body.get("lifetimeMs"), Value(20000));
    }
}

// The records fetched at the start are kept throughout, which shows that validity is judged at the
// time of use. Turning the setting or the presence back on revives the direct record, but a
// replaced attachment ends it for good.
TEST_F(MeshAreaVoiceLinkTest, RecordsRetireWithTheirLinkPresenceOrSetting) {
    const auto peerId = peer->id();
    auto direct = router->areaVoice().directLink(peerId, "lan:p");
    auto fast = router->areaVoice().fastLink(peerId, "lan:p");
    EXPECT_TRUE(direct.highBandwidth);
    EXPECT_TRUE(direct.sameRoute(router->areaVoice().directLink(peerId, "lan:p")));
    // A route is the same for both kinds of record when they rest on the same attachment; direct
    // or fast makes no difference to the comparison.
    EXPECT_TRUE(direct.sameRoute(fast));

    // Area voice turned off: nothing is handed out and the records lapse.
    areaVoice = false;
    EXPECT_FALSE(router->areaVoiceLinks().next());
    MeshPeer sender;
    sender.profile = PeerProfile::fromJson(meshTestProfile(*peer));
    // The sender is built by hand as one heard over lan:p, so the ingress lookup has a link to
    // resolve without a frame having to arrive.
    sender.directLinkId = "lan:p";
    EXPECT_FALSE(router->areaVoiceIngress(sender));
    EXPECT_FALSE(direct.current());
    expectTaskError<StateError>(direct.send(voiceQuery()), MeshAreaVoice::kLinkRetired);
    expectTaskError<StateError>(fast.send(voiceQuery()), MeshAreaVoice::kFastUnavailable);
    areaVoice = true;
    ASSERT_TRUE(router->areaVoiceIngress(sender));
    EXPECT_EQ(router->areaVoiceIngress(sender)->peer, peerId);

    // A presence without area voice keeps the fast route but no direct link.
    hear(false);
    EXPECT_TRUE(router->areaVoiceLinkIds(peerId).empty());
    EXPECT_FALSE(direct.current());
    EXPECT_FALSE(fast.current());  // the peer's capability lapsed with it
    hear(true);
    // The old record works again without being fetched anew, because the attachment beneath it
    // never changed.
    EXPECT_TRUE(direct.current());

    // A new attachment retires every record of the old one.
    attach(LinkBandwidth::high);
    // The new link has the old id and the old peer, so a record that compared just those would
    // wrongly count as current here.
    EXPECT_FALSE(direct.current());
    EXPECT_FALSE(fast.current());
    EXPECT_FALSE(direct.sameRoute(router->areaVoice().directLink(peerId, "lan:p")));
    expectTaskError<StateError>(fast.send(voiceQuery()), MeshAreaVoice::kFastUnavailable);
}

TEST_F(MeshAreaVoiceLinkTest, SendsRefuseLapsedControlsAndUnknownLinks) {
    const auto peerId = peer->id();
    // The bound predicate answers false from the start, so the control has lapsed before any send
    // is tried.
    auto lapsed = voiceQuery().boundTo([] { return false; });
    expectTaskError<StateError>(router->sendAreaVoice(peerId, lapsed, "lan:p"), MeshAreaVoice::kDirectUnavailable);
    expectTaskError<StateError>(router->sendAreaVoice(peerId, voiceQuery(), "lan:q"),
                                MeshAreaVoice::kDirectUnavailable);
    expectTaskError<StateError>(router->areaVoice().fastLink(peerId, "lan:p").send(lapsed),
                                MeshAreaVoice::kFastUnavailable);
    // The refusals come before anything is handed to the link, not after a write that is then
    // abandoned.
    EXPECT_TRUE(link.writes->empty());
}

// Attaching again replaces the high-bandwidth link from SetUp(). The peer still announces the fast
// capability, so the missing fast route comes from the link's bandwidth.
TEST_F(MeshAreaVoiceLinkTest, ALowBandwidthLinkCarriesDirectControlsOnly) {
    attach(LinkBandwidth::low);
    const auto peerId = peer->id();
    EXPECT_EQ(router->areaVoiceLinkIds(peerId), std::vector<std::string>{"lan:p"});
    EXPECT_TRUE(router->areaVoice().voiceFastRoutes(peerId).empty());
    auto links = router->areaVoiceLinks();
    const auto only = links.next();
    ASSERT_TRUE(only);
    EXPECT_FALSE(only->highBandwidth);
    // The cursor ends after one entry, so the peer is not listed a second time through a fast
    // route.
    EXPECT_FALSE(links.next());
}

TEST_F(MeshAreaVoiceLinkTest, AFastWriteThatDoesNotEndRemovesTheLink) {
    auto fast = router->areaVoice().fastLink(peer->id(), "lan:p");
    const auto sent = SharedResult<void>::fromTask(fast.send(voiceBlock()));
    settle();
    // The write is deliberately left uncompleted, so that the five seconds run out while the link
    // still holds it.
    ASSERT_EQ(link.writes->size(), 1u);
    advance(5s);
    ASSERT_TRUE(sent.isFinished());
    expectTaskError<TimeoutError>(awaitResult(sent), MeshAreaVoice::kFastDispatchTimedOut);
    EXPECT_FALSE(router->hasLink("lan:p"));
    // The link is reported as failed once, besides being removed from the router.
    EXPECT_EQ(failedLinks, std::vector<std::string>{"lan:p"});
}

// Six routers: q - s, then s - x - z (two hops from s) beside s - y - w - z
// (three hops from s), all of high bandwidth and with area voice on.
class MeshFastVoiceRoutingTest : public InMemoryMeshTest {
protected:
    // Area voice is on at each node before the start, and the links are made before bootstrap,
    // which has to succeed for the tests to find routes. Seen from q, z is three hops away through
    // x and four through y and w.
    void SetUp() override {
        InMemoryMeshTest::SetUp();
        for (const auto* name : {"q", "s", "x", "y", "w", "z"}) mesh.addNode(name).areaVoice = true;
        run(mesh.startAll());
        for (const auto& [a, b] : std::vector<std::pair<std::string, std::string>>{
                 {"q", "s"}, {"s", "x"}, {"x", "z"}, {"s", "y"}, {"y", "w"}, {"w", "z"}}) {
            run(mesh.connect(a, b));
        }
        ASSERT_TRUE(mesh.bootstrap());
    }

    // Counts one direction of one link, so a frame sent back shows up under the swapped names. The
    // counts add up over the whole test, and a kind never seen counts as zero.
    std::size_t voiceFrames(const std::string& from, const std::string& to) {
        const auto& byKind = mesh.tap(from, to).framesByKind;
        const auto found = byKind.find("areaVoiceData");
        return found == byKind.end() ? 0 : found->second;
    }

    // The fast link that q's cursor hands out towards z.
    std::optional<AreaVoiceLink> linkTowardsZ() {
        auto links = router("q").areaVoiceLinks();
        // The cursor may hand out links to other peers first, so it is read until z turns up or it
        // is exhausted.
        while (auto link = links.next()) {
            if (link->peer == identity("z").id()) return link;
        }
        return std::nullopt;
    }
};

TEST_F(MeshFastVoiceRoutingTest, AControlTakesTheFewestHopsAndIsAnsweredTheWayItCame) {
    // q has no link of its own to z, so the record found next must be a fast one that relays carry
    // onward.
    EXPECT_TRUE(router("q").areaVoiceLinkIds(identity("z").id()).empty());
    const auto towardsZ = linkTowardsZ();
    ASSERT_TRUE(towardsZ);
    EXPECT_TRUE(towardsZ->highBandwidth);
    run(towardsZ->send(voiceQuery()));
    ASSERT_TRUE(mesh.runUntil([&] { return !mesh.node("z").delivered.empty(); }, 5s));
    EXPECT_EQ(voiceFrames("s", "x"), 1u);
    // The longer way through y stays unused: s forwards one copy along its best route instead of
    // sending one along each.
    EXPECT_EQ(voiceFrames("s", "y"), 0u);
    EXPECT_EQ(voiceFrames("x", "s"), 0u);

    const auto& delivery = mesh.node("z").delivered.back();
    const auto control = AreaVoiceControl::decode(delivery.data);
    ASSERT_TRUE(control);
    EXPECT_EQ(control->action(), AreaVoiceAction::query);
    const auto back = router("z").areaVoiceIngress(delivery.peer);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->peer, identity("q").id());
    // The peer is the distant author q, but the route is z's own attachment to x, the neighbour
    // that handed the query over.
    EXPECT_EQ(back->route, router("z").links().attachment(mesh.linkId("z", "x")));
    run(back->send(voiceBlock()));
    ASSERT_TRUE(mesh.runUntil([&] { return !mesh.node("q").delivered.empty(); }, 5s));
    // This count was zero after the query, so the one frame is the answer. It returns through x
    // although z could also reach q by way of w.
    EXPECT_EQ(voiceFrames("x", "s"), 1u);
    EXPECT_EQ(voiceFrames("z", "w"), 0u);
    EXPECT_EQ(AreaVoiceControl::decode(mesh.node("q").delivered.back().data)->action(), AreaVoiceAction::block);
}

TEST_F(MeshFastVoiceRoutingTest, AFrameWithoutAFurtherRouteIsDropped) {
    // The record is taken while the route to z still exists. Its own first link, q to s, survives
    // the cuts below, so q can still send.
    const auto towardsZ = linkTowardsZ();
    ASSERT_TRUE(towardsZ);
    // x loses z, and s keeps only its route through x.
    mesh.disconnect("x", "z");
    mesh.disconnect("s", "y");
    run(towardsZ->send(voiceQuery()));
    ASSERT_TRUE(mesh.runUntil([&] { return voiceFrames("s", "x") == 1; }, 5s));
    // Once the frame has reached x, the extra two seconds give a wrongly returned or delivered
    // copy time to appear. The one neighbour x has left is s, where the frame came from.
    mesh.advance(2s);
    EXPECT_EQ(voiceFrames("x", "s"), 0u);
    EXPECT_TRUE(mesh.node("z").delivered.empty());
}

// A free coroutine with parameters taken by value, so the store, the counter and both strings live
// in the coroutine itself. A capturing lambda that was itself the coroutine would lose its
// captures if the lambda were destroyed while it was suspended.
QCoro::Task<void> keepVoiceFrame(std::shared_ptr<GuardedMeshStore> store, std::shared_ptr<int> persisted,
                                 std::string id, std::string text) {
    // Counted before the write, so the number is that of persist calls, whether or not the store
    // succeeds.
    ++*persisted;
    auto putting = store->put(std::move(id), std::move(text));
    co_await putting;
}

class MeshVoicePublicationTest : public InMemoryMeshTest {
protected:
    void SetUp() override {
        InMemoryMeshTest::SetUp();
        mesh.addNode("a");
        run(mesh.start("a"));
    }

    QCoro::Task<AreaPost> publish(const std::string& id, const std::string& text,
                                  std::optional<AreaVoiceDescriptor> descriptor = std::nullopt) {
        auto persist = [store = mesh.node("a").stores.publicPosts, persisted = persisted](std::string postId,
                                                                                          std::string frameText) {
            return keepVoiceFrame(store, persisted, std::move(postId), std::move(frameText));
        };
        // Admission is read through the fixture when the router asks, so a test can flip the flag
        // between calls. Without a descriptor of its own, a call announces the fixture's clip.
        return router("a").publishVoiceOnce(
            id, text, [this] { return admitted; }, persist, descriptor.value_or(voice));
    }

    // An own-looking voice post kept in the store only.
    void storeFrame(const MeshIdentity& signer, const std::string& id, ProtocolTime deadline) {
        auto body = areaPublicPostBody(signer, id,
                                       {{"text", "hear this"},
                                        {"reach", 1},
                                        {"areaVoice", voice.toJson()},
                                        {"voiceFastReach", 7},
                                        {"lifetimeMs", 10800000}});
        auto frame = MeshWire::sign(body, signer);
        // The deadline is set after signing, so it lies outside the signed body and can be chosen
        // freely: a post with a three-hour lifetime can still be stored as expired one second ago.
        frame.set("_localDeadline", isoTimeText(deadline));
        // Written straight to the store, past the router, so publishing has to find the post there
        // and the persist counter stays untouched.
        run(mesh.node("a").stores.publicPosts->put(id, MeshWire::storedText(frame)));
    }

    AreaVoiceDescriptor voice = AreaVoiceDescriptor::fromClip(Bytes(10000, 3));
    std::shared_ptr<int> persisted = std::make_shared<int>(0);
    bool admitted = true;
    const std::string clip = "clip_id-0123456789abcdef";
};

// A repeat under the same id returns the first post, with the same deadline and without storing it
// again. This needs equal text after trimming and an equal descriptor; " hear this " and "hear
// this" match.
TEST_F(MeshVoicePublicationTest, AClipIsAnnouncedOnceUnderItsId) {
    const auto post = run(publish(clip, " hear this "));
    EXPECT_EQ(post.id, clip);
    EXPECT_EQ(post.text, "hear this");
    EXPECT_EQ(post.reach, AreaReach::close);
    ASSERT_TRUE(post.voice);
    EXPECT_EQ(*persisted, 1);
    const auto handedOver = mesh.node("a").areaPosts.size();

    const auto again = run(publish(clip, "hear this"));
    EXPECT_EQ(again.id, clip);
    EXPECT_EQ(again.deadline, post.deadline);
    EXPECT_EQ(*persisted, 1);
    EXPECT_EQ(router("a").publicHistory().size(), 1u);
    // The repeat adds nothing to the store or the history, yet the post is handed over to the node
    // once more.
    EXPECT_EQ(mesh.node("a").areaPosts.size(), handedOver + 1);

    expectTaskError<StateError>(publish(clip, "something else"), MeshAreaVoice::kDifferentContent);
    expectTaskError<StateError>(publish(clip, "hear this", AreaVoiceDescriptor::fromClip(Bytes(9000, 3))),
                                MeshAreaVoice::kDifferentContent);
    admitted = false;
    // The content matches the kept post here, so the refusal shows that a withdrawn admission also
    // stops a mere repeat.
    expectTaskError<StateError>(publish(clip, "hear this"), MeshAreaVoice::kAdmissionRetired);
    admitted = true;
    expectTaskError<FormatError>(publish("short", "hear this"), "Invalid inventory ID");

    // Across a restart the kept post answers again.
    run(mesh.restart("a"));
    EXPECT_EQ(run(publish(clip, "hear this")).id, clip);
    // The counter belongs to the fixture and outlives the restart, so it would read 2 if the post
    // had been stored anew.
    EXPECT_EQ(*persisted, 1);

    // Clearing the history does not free the id: publishing the same clip again is refused instead
    // of starting a second announcement.
    run(router("a").clearPublicHistory());
    expectTaskError<StateError>(publish(clip, "hear this"), MeshAreaVoice::kNoLongerRetained);
}

TEST_F(MeshVoicePublicationTest, AStoredFrameResumesOnlyWhenItIsAnOwnLivePost) {
    const auto other = meshTestIdentity(0x60);
    struct Case {
        const char* name;
        bool own;
        std::chrono::seconds deadlineFromNow;
        // A null error marks the case in which publishing must succeed with the stored post.
        const char* error;
    };
    const Case cases[] = {
        {"an own live post", true, 3600s, nullptr},
        {"an own expired post", true, -1s, MeshAreaVoice::kOriginalUnavailable},
        {"another author's post", false, 3600s, MeshAreaVoice::kOriginalUnavailable},
    };
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string id = "stored_" + std::to_string(++serial);
        // Pads the id to 24 characters, since a short one is refused as invalid before the store
        // matters: stored_1 has 8, so 16 x's go in front.
        id.insert(0, 24 - id.size(), 'x');
        storeFrame(c.own ? identity("a") : *other, id, mesh.now() + c.deadlineFromNow);
        if (c.error == nullptr) {
            const auto post = run(publish(id, "hear this"));
            // The deadline is the stored one, an hour ahead, and not a new one worked out from the
            // three-hour lifetime.
            EXPECT_EQ(post.deadline, mesh.now() + c.deadlineFromNow);
            EXPECT_TRUE(router("a").publicArea().retains(id));
        } else {
            expectTaskError<StateError>(publish(id, "hear this"), c.error);
        }
        // Neither resuming nor refusing calls persist, so the count stays zero through the three
        // cases.
        EXPECT_EQ(*persisted, 0);
    }
}

}  // namespace
}  // namespace ulvox::test
