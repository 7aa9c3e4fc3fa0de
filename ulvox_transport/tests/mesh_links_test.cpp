/*
 * Checks what the router does link by link: how writes are joined, capped, refused and reshaped
 * for a link, and who may rename the peer behind it. Most tests attach hand-driven links whose
 * writes stay pending until the test completes them, so the state in between can be examined. A
 * write names its link and the generation of the attachment it is meant for, and attaching the
 * same id again retires the earlier one. Where a frame's lifetime matters, the test fills the
 * expiry table itself. The timeout tests at the end use the in-memory mesh instead and move its
 * clock past a stalled send.
 */
#include "ulvox_transport/mesh/mesh_frame_tables.h"
#include "ulvox_transport/mesh/mesh_links.h"
#include "ulvox_transport/mesh/mesh_routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_transport/test_support/in_memory_mesh.h"
#include "ulvox_transport/tests/mesh_router_test_support.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

class MeshLinkWritesTest : public MeshRouterTest {
protected:
    void SetUp() override {
        MeshRouterTest::SetUp();
        run(router->start());
    }
    // Only for a link that is attached: the optional is read without a check.
    std::uint64_t generation(const std::string& linkId) { return *router->links().generation(linkId); }
};

TEST_F(MeshLinkWritesTest, TheSameFrameWrittenTwiceAtOnceIsOneWrite) {
    ManualMeshLink link;
    run(router->addLink("lan:a", link.writers()));
    const MeshFrameKey key{self->id(), "f"};
    const auto first = router->links().write("lan:a", generation("lan:a"), key, Bytes{1}, {},
                                             TransmissionPriority::message);
    // Same link, generation and key while the first write is still pending, so the caller gets the
    // first write's result instead of a second transmission.
    const auto second = router->links().write("lan:a", generation("lan:a"), key, Bytes{1}, {},
                                              TransmissionPriority::message);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->sameAs(*second));
    settle();
    EXPECT_EQ(link.writes->size(), 1u);
    EXPECT_EQ(link.writes->front().priority, TransmissionPriority::message);
    link.completeAll();
    run(awaitResult(*first));
    // The finished write has to leave the table of writes in flight, or a later write of the same
    // frame would join a result that is already over.
    EXPECT_EQ(router->links().writesInFlight(), 0u);
    // Done: the next write of the same frame is a new one.
    router->links().write("lan:a", generation("lan:a"), key, Bytes{1}, {}, TransmissionPriority::message);
    settle();
    EXPECT_EQ(link.writes->size(), 2u);
}

TEST_F(MeshLinkWritesTest, ALinkSaturatesByRank) {
    ManualMeshLink link;
    run(router->addLink("lan:a", link.writers()));
    // Nothing completes these writes, so twelve stay in flight and the checks below start from a
    // link that is already busy.
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(router->links().write("lan:a", generation("lan:a"), MeshFrameKey{"s", std::to_string(i)},
                                          Bytes{1}, {}, TransmissionPriority::message));
    }
    // An empty result means that the link was too busy to take the write at all; no error is
    // raised.
    const auto write = [&](const std::string& id, TransmissionPriority priority) {
        return router->links().write("lan:a", generation("lan:a"), MeshFrameKey{"s", id}, Bytes{1}, {}, priority)
            .has_value();
    };
    // The count goes on from 12: media is refused, a public post makes 13 and a second one is
    // refused; message, control and emergency still fit and make 14, 15 and 16, and at 16 even an
    // emergency is refused. The order of the lines matters, as each accepted write uses up a
    // place.
    EXPECT_FALSE(write("media", TransmissionPriority::media));
    EXPECT_TRUE(write("post", TransmissionPriority::publicPost));
    EXPECT_FALSE(write("post2", TransmissionPriority::publicPost));
    EXPECT_TRUE(write("message", TransmissionPriority::message));
    EXPECT_TRUE(write("control", TransmissionPriority::control));
    EXPECT_TRUE(write("emergency", TransmissionPriority::emergency));
    EXPECT_FALSE(write("emergency2", TransmissionPriority::emergency));
    link.completeAll();
}

TEST_F(MeshLinkWritesTest, WritesOfARetiredAttachmentAreRefused) {
    ManualMeshLink link;
    run(router->addLink("lan:a", link.writers()));
    const auto old = generation("lan:a");
    // Attaching the same id again starts a new generation, though the writers are the same.
    run(router->addLink("lan:a", link.writers()));
    expectTaskError<StateError>(router->links().invoke("lan:a", old, Bytes{1}, TransmissionPriority::control),
                                "Mesh link generation retired");
    // A write for a retired attachment does return a result, and the error is inside it. This sets
    // it apart from the empty result of a saturated link.
    const auto stale = router->links().write("lan:a", old, MeshFrameKey{"s", "x"}, Bytes{1}, {},
                                             TransmissionPriority::control);
    ASSERT_TRUE(stale);
    expectTaskError<StateError>(awaitResult(*stale), "Mesh link generation retired");
    // Once the link is removed, a generation after the first is refused too: there is no current
    // attachment left to match.
    router->removeLink("lan:a");
    expectTaskError<StateError>(router->links().invoke("lan:a", old + 1, Bytes{1}, TransmissionPriority::control),
                                "Mesh link generation retired");
    // None of the refused calls reached the writers, so no bytes meant for an old attachment went
    // out over a newer one.
    EXPECT_TRUE(link.writes->empty());
}

TEST_F(MeshLinkWritesTest, GuardedWritesNeedAGuardedWriterAndACurrentPurpose) {
    ManualMeshLink plain;
    run(router->addLink("lan:a", plain.writers()));
    const MeshCurrency yes = [] { return true; };
    // The purpose is current, yet the write fails: this link offers no guarded writer, and a
    // guarded write must not fall back to the plain one.
    expectTaskError<MeshDirectRouteUnavailable>(
        router->links().invoke("lan:a", generation("lan:a"), Bytes{1}, TransmissionPriority::control, yes),
        "No direct route");

    ManualMeshLink guarded;
    guarded.guarded = true;
    run(router->addLink("lan:b", guarded.writers()));
    bool current = false;
    // Captures `current` by reference, so the test can withdraw the purpose while a write is on
    // its way.
    const MeshCurrency check = [&] { return current; };
    // The purpose is not current yet, so the write fails before it reaches the link; the single
    // write counted further down is the second one.
    const auto refused = router->links().write("lan:b", generation("lan:b"), MeshFrameKey{"s", "1"}, Bytes{1}, check,
                                               TransmissionPriority::control);
    expectTaskError<MeshDirectRouteUnavailable>(awaitResult(*refused), "No direct route");
    current = true;
    const auto withdrawn = router->links().write("lan:b", generation("lan:b"), MeshFrameKey{"s", "2"}, Bytes{1},
                                                 check, TransmissionPriority::control);
    settle();
    ASSERT_EQ(guarded.writes->size(), 1u);
    // Withdrawn after the link took the bytes but before the write ended. The link completes it,
    // and the result is still a failure, so a caller never takes a write without a current purpose
    // for a success.
    current = false;
    guarded.completeAll();
    expectTaskError<MeshDirectRouteUnavailable>(awaitResult(*withdrawn), "No direct route");
}

TEST_F(MeshLinkWritesTest, RemovingAnUnknownLinkChangesNothing) {
    int changes = 0;
    QObject::connect(router.get(), &MeshRouter::changes, [&] { ++changes; });
    router->removeLink("lan:none");
    EXPECT_EQ(changes, 0);
    ManualMeshLink link;
    run(router->addLink("lan:a", link.writers()));
    router->removeLink("lan:a");
    // One signal for adding and removing together; the earlier call for an unknown link added
    // none.
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(router->hasLinks());
}

TEST_F(MeshLinkWritesTest, PerLinkFormsOfAFrame) {
    ManualMeshLink link;
    run(router->addLink("lan:fast", link.writers()));
    run(router->addLink("ble:slow", link.writers(), MeshLinkOptions{MeshLinkMedium::bluetooth, LinkBandwidth::low}));
    auto presence = meshTestFrame(*self, "presence", "p", 90000);
    presence.map.set("highPath", true);
    const auto body = MeshWire::body(presence.map);
    // The low-bandwidth link gets its own form with highPath turned off. The source map stays as
    // it was: the next line still finds true for the fast link.
    EXPECT_EQ(router->links().forLink(presence.map, body, "ble:slow").get("highPath"), Value(false));
    EXPECT_EQ(router->links().forLink(presence.map, body, "lan:fast").get("highPath"), Value(true));

    auto probe = meshTestFrame(*self, "selfTest", "st", 30000);
    probe.map.set("testPath", 2);
    probe.map.set("testSteps", 1);
    // The probe's outer fields record the way it takes: over Bluetooth testSteps goes from 1 to 2
    // and testPath from 2 to 3. Like highPath they are set after signing, so changing them leaves
    // the signature intact.
    const auto onBluetooth = router->links().forLink(probe.map, MeshWire::body(probe.map), "ble:slow");
    EXPECT_EQ(onBluetooth.get("testPath"), Value(3));
    EXPECT_EQ(onBluetooth.get("testSteps"), Value(2));
}

TEST_F(MeshLinkWritesTest, AWireFormOnlyWhileTheFrameLives) {
    auto frame = meshTestFrame(*self, "data", "d", 60000, ValueMap{{"to", "x"}});
    const auto body = MeshWire::body(frame.map);
    // Without an expiry entry a frame counts as gone and has no wire form.
    EXPECT_FALSE(router->links().wireFrame(frame, body));
    // An expiry equal to the current time has already passed; the frame must have some time left.
    router->frames().expiry()[frame.key] = now();
    EXPECT_FALSE(router->links().wireFrame(frame, body));
    // The table grants two hours but the frame's lifetime is 60000 ms, so the smaller value goes
    // on the wire. A larger one would be dropped by the receiver as remaining above the lifetime.
    router->frames().expiry()[frame.key] = now() + 2h;
    const auto bytes = router->links().wireFrame(frame, body);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(MeshWire::decode(*bytes).get("remainingMs"), Value(60000));
    // The frame's own currency check can withdraw it before its time is up.
    frame.current = [] { return false; };
    EXPECT_FALSE(router->links().wireFrame(frame, body));
    frame.current = {};
    // Made under another limited mode than the one in force.
    limitedOwner = std::make_shared<int>(1);
    EXPECT_FALSE(router->links().wireFrame(frame, body));
    // A presence has a wire form even under a limited owner that it was not made under, where the
    // data frame above has none.
    auto presence = meshTestFrame(*self, "presence", "p", 90000);
    router->frames().expiry()[presence.key] = now() + 1min;
    EXPECT_TRUE(router->links().wireFrame(presence, MeshWire::body(presence.map)));
    // Back to no limited owner, under which the large frame is made; otherwise it would be turned
    // away for that and never get as far as the size check.
    limitedOwner = nullptr;

    auto large = meshTestFrame(*self, "data", "big", 60000, ValueMap{{"pad", std::string(24000, 'x')}});
    router->frames().expiry()[large.key] = now() + 1min;
    // The padding alone is above the 23552 bytes a frame may have on the wire. This is an error
    // and not an empty result: such a frame could not be sent at any time.
    expectError<ArgumentError>([&] { router->links().wireFrame(large, MeshWire::body(large.map)); },
                               "Frame too large");
}

TEST_F(MeshLinkWritesTest, TalkieFloorSignalsTravelFarOnlyOverFreshFastLinks) {
    ManualMeshLink link;
    run(router->addLink("ble:slow", link.writers(), MeshLinkOptions{MeshLinkMedium::bluetooth, LinkBandwidth::low}));
    run(router->addLink("lan:fresh", link.writers()));
    run(router->addLink("lan:stale", link.writers()));
    // An announcement of fast voice ages: 30 s old still counts, 100 s old no longer does.
    router->links().fastVoiceLinks()["lan:fresh"] = now() - 30s;
    router->links().fastVoiceLinks()["lan:stale"] = now() - 100s;
    const ValueMap body{{"kind", "talkieFloor"}, {"reach", 1}, {"voiceFastReach", 7}};
    const auto allowed = [&](std::int64_t hops, const std::string& linkId, bool incoming = false) {
        return router->links().floorLinkAllowed(ValueMap{{"hops", hops}}, body, linkId, incoming);
    };
    // With a reach of 1, hops 0 may use any link, even slow Bluetooth. From hops 1 on only a link
    // with a fresh announcement will do, and at hops 7 voiceFastReach is used up there as well.
    EXPECT_TRUE(allowed(0, "ble:slow"));
    EXPECT_FALSE(allowed(1, "ble:slow"));
    EXPECT_TRUE(allowed(1, "lan:fresh"));
    EXPECT_FALSE(allowed(1, "lan:stale"));
    // For an incoming frame the age of the announcement is not held against the link.
    EXPECT_TRUE(allowed(1, "lan:stale", true));
    EXPECT_FALSE(allowed(7, "lan:fresh"));
    // A body with a reach of 3 and no voiceFastReach is refused even at hops 0 on a fresh link.
    EXPECT_FALSE(router->links().floorLinkAllowed(ValueMap{{"hops", 0}}, ValueMap{{"reach", 3}}, "lan:fresh"));
}

TEST_F(MeshLinkWritesTest, ANewLinkHearsTheLatestPresenceOfEveryKnownPeer) {
    const auto peer = meshTestIdentity(0x50);
    auto presence = meshTestFrame(*peer, "presence", "p", 90000);
    presence.map.set("hops", 1);
    // Puts the presence where the router keeps the latest one of each peer, as if it had been
    // received before the link existed.
    router->routes().presenceFrames().assign(peer->id(), MeshWire::storedText(presence.map));
    router->frames().expiry()[presence.key] = now() + 80s;
    ManualMeshLink link;
    // addLink() waits for its greeting to be written, and that write ends only with completeAll()
    // below, so the task is started first and awaited afterwards.
    const auto added = SharedResult<void>::fromTask(router->addLink("lan:new", link.writers()));
    settle();
    ASSERT_EQ(link.writes->size(), 1u);
    link.completeAll();
    run(awaitResult(added));
    const auto written = MeshWire::decode(link.writes->front().bytes);
    // The signed body is passed on unchanged, while the remaining time is worked out anew from the
    // expiry table: 80 s, not the 90 s of the original lifetime.
    EXPECT_EQ(written.get("body"), presence.map.get("body"));
    EXPECT_EQ(written.get("remainingMs"), Value(80000));
    EXPECT_EQ(link.writes->front().priority, TransmissionPriority::control);
}

// Over the in-memory mesh: a link that stops taking frames.

// A link's peer follows the neighbour's next alias only on the word of the
// renewal, for the attachment it was asked about.
TEST_F(MeshLinkWritesTest, ALinksPeerIsRenewedOnlyWhenTheRenewalVouchesForTheSameAttachment) {
    // `reattaches` also vouches, but only after it has replaced the attachment the question was
    // about.
    enum class Answer { none, refuses, throws, vouches, reattaches };
    struct Row {
        const char* what;
        std::optional<std::string> peer;
        std::string announced;
        Answer answer;
        bool renewed;
        int asked;
    };
    // `asked` separates two ways of saying no: with no peer on the link, an unchanged alias or an
    // empty one, the renewal is not even consulted; in the other refused rows it is asked once and
    // its answer does not count.
    const Row rows[] = {
        {"no renewal", std::string("old"), "new", Answer::none, false, 0},
        {"a link without a peer", std::nullopt, "new", Answer::vouches, false, 0},
        {"the peer's own alias", std::string("old"), "old", Answer::vouches, false, 0},
        {"an empty alias", std::string("old"), "", Answer::vouches, false, 0},
        {"refused", std::string("old"), "new", Answer::refuses, false, 1},
        {"a failing renewal", std::string("old"), "new", Answer::throws, false, 1},
        {"attached again meanwhile", std::string("old"), "new", Answer::reattaches, false, 1},
        {"vouched for", std::string("old"), "new", Answer::vouches, true, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ManualMeshLink link;
        MeshLinkOptions options;
        options.peer = row.peer;
        run(router->addLink("lan:a", link.writers(), options));
        int asked = 0;
        MeshLinks& links = router->links();
        if (row.answer == Answer::none) {
            // Setting an empty renewal takes the owner out.
            links.setPeerRenewal("session", {});
        } else {
            // The answer is copied into the callback; everything else is captured by reference and
            // belongs to this row.
            links.setPeerRenewal("session", [&, answer = row.answer](const std::string& linkId, const PeerProfile&) {
                ++asked;
                EXPECT_EQ(linkId, "lan:a");
                if (answer == Answer::throws) throw StateError("renewal failed");
                // Attaches the link again in the middle of the question and then returns true. The
                // vouching is for an attachment that no longer exists, so the new one has to keep
                // the peer it was attached with.
                if (answer == Answer::reattaches) links.attach("lan:a", link.writers(), options);
                return answer != Answer::refuses;
            });
        }
        PeerProfile announced;
        announced.id = row.announced;
        const auto previous = links.renewPeer("lan:a", announced);
        EXPECT_EQ(asked, row.asked);
        // A renewal returns the peer's former id; an empty result means that nothing was renamed.
        EXPECT_EQ(previous, row.renewed ? row.peer : std::nullopt);
        EXPECT_EQ(links.options("lan:a")->peer, row.renewed ? std::optional<std::string>("new") : row.peer);
        // The callback refers to locals of this row, so it has to be taken out before they go out
        // of scope.
        links.setPeerRenewal("session", {});
        router->removeLink("lan:a");
    }
}

// Every owner answers for the links it attached: the router asks them in
// turn, and the first that vouches renames the link's peer and alone hears of
// it. An owner that fails leaves the others to answer; one taken out is no
// longer asked.
TEST_F(MeshLinkWritesTest, EveryOwnerOfALinkRenewalAnswersForItsOwnLinksOnly) {
    ManualMeshLink lan;
    ManualMeshLink bluetooth;
    MeshLinkOptions options;
    options.peer = std::string("old");
    run(router->addLink("lan:a", lan.writers(), options));
    // Both links start with the same peer id, so only the link id can decide which owner answers.
    run(router->addLink("ble:c:b", bluetooth.writers(), options));
    MeshLinks& links = router->links();
    std::vector<std::string> asked;
    std::vector<std::string> told;
    int failures = 0;
    // Registers an owner that vouches for links with its prefix and logs both being asked and
    // being told. Owner and prefix are copied into the callbacks, which outlive this call.
    const auto own = [&](const std::string& owner, const std::string& prefix) {
        links.setPeerRenewal(
            owner,
            [&asked, owner, prefix](const std::string& linkId, const PeerProfile&) {
                asked.push_back(owner + " " + linkId);
                return linkId.starts_with(prefix);
            },
            [&told, owner](const std::string& linkId, const std::string& previous, const std::string& next) {
                told.push_back(owner + " " + linkId + " " + previous + ">" + next);
            });
    };
    // Asked in the order of their names: the failing one first.
    links.setPeerRenewal("a failing owner", [&failures](const std::string&, const PeerProfile&) -> bool {
        ++failures;
        throw StateError("renewal failed");
    });
    own("bluetooth", "ble:");
    own("direct sessions", "lan:");
    PeerProfile announced;
    announced.id = "new";

    // The failing owner throws, "bluetooth" vouches, and the search ends there: "direct sessions"
    // is not asked.
    EXPECT_EQ(links.renewPeer("ble:c:b", announced), std::optional<std::string>("old"));
    EXPECT_EQ(asked, std::vector<std::string>{"bluetooth ble:c:b"});
    // Here "bluetooth" is asked and declines, so the question goes on to "direct sessions". Each
    // of the two renewals passed the failing owner first, which makes two failures.
    EXPECT_EQ(links.renewPeer("lan:a", announced), std::optional<std::string>("old"));
    EXPECT_EQ(asked, (std::vector<std::string>{"bluetooth ble:c:b", "bluetooth lan:a", "direct sessions lan:a"}));
    EXPECT_EQ(told, (std::vector<std::string>{"bluetooth ble:c:b old>new", "direct sessions lan:a old>new"}));
    EXPECT_EQ(failures, 2);

    links.setPeerRenewal("direct sessions", {});
    asked.clear();
    PeerProfile later;
    later.id = "later";
    // With its owner taken out nobody vouches for "lan:a". The peer stays the "new" of the earlier
    // renewal, and nobody is told anything.
    EXPECT_EQ(links.renewPeer("lan:a", later), std::nullopt);
    EXPECT_EQ(asked, std::vector<std::string>{"bluetooth lan:a"});
    EXPECT_EQ(links.options("lan:a")->peer, std::optional<std::string>("new"));
    EXPECT_EQ(told.size(), 2u);
    // The remaining callbacks refer to this test's vectors and counter, so they are taken out
    // before those are gone.
    for (const char* owner : {"a failing owner", "bluetooth"}) links.setPeerRenewal(owner, {});
    router->removeLink("lan:a");
    router->removeLink("ble:c:b");
}

class MeshLinkTimeoutTest : public InMemoryMeshTest {};

TEST_F(MeshLinkTimeoutTest, ASendTimeoutRemovesTheLinkAndReportsItOnce) {
    mesh.addNode("a");
    mesh.addNode("b");
    run(mesh.startAll());
    run(mesh.connect("a", "b", MeshLinkSpec::bluetooth()));
    // A stalled link accepts the send but does not finish it, so only the timeout can end the
    // write.
    mesh.faults("a", "b").stalled = true;
    auto& router = *mesh.node("a").router;
    const auto write = router.links().write("ble:b", *router.links().generation("ble:b"), MeshFrameKey{"s", "1"},
                                            Bytes{1, 2, 3}, {}, TransmissionPriority::message);
    ASSERT_TRUE(write);
    // The limit is 120 s: after 119 the link is still there, and one second more removes it and
    // fails the write.
    mesh.advance(119s);
    EXPECT_TRUE(router.hasLink("ble:b"));
    mesh.advance(1s);
    EXPECT_FALSE(router.hasLink("ble:b"));
    // The failure is reported to the node exactly once, under the link's id.
    EXPECT_EQ(mesh.node("a").failedLinks, std::vector<std::string>{"ble:b"});
    expectTaskError<TimeoutError>(awaitResult(*write), "Mesh link dispatch timed out");
}

TEST_F(MeshLinkTimeoutTest, ALinkAddedAgainMeanwhileSurvivesTheOldTimeout) {
    mesh.addNode("a");
    mesh.addNode("b");
    run(mesh.startAll());
    run(mesh.connect("a", "b", MeshLinkSpec::bluetooth()));
    mesh.faults("a", "b").stalled = true;
    auto& router = *mesh.node("a").router;
    const auto write = router.links().write("ble:b", *router.links().generation("ble:b"), MeshFrameKey{"s", "1"},
                                            Bytes{1, 2, 3}, {}, TransmissionPriority::message);
    mesh.advance(60s);
    mesh.faults("a", "b").stalled = false;
    // The new attachment begins when the old write has waited for 60 s. After 60 s more that write
    // reaches its 120 s, and its timeout must not remove a link which by then belongs to another
    // generation.
    run(mesh.reattach("a", "b"));
    mesh.advance(60s);
    EXPECT_TRUE(router.hasLink("ble:b"));
    EXPECT_TRUE(mesh.node("a").failedLinks.empty());
    // The old write still fails for whoever waits on it, although the link lives on and no failure
    // is reported.
    expectTaskError<TimeoutError>(awaitResult(*write), "Mesh link dispatch timed out");
}

}  // namespace
}  // namespace ulvox::test
