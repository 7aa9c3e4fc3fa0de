// The router's side of the Bitchat public tunnel: which frames are offered
// and with which hop budget, offers going stale, SOS copies claimed once,
// frames let in from tunnel packets, and the rate of public traffic from
// Bitchat.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/text_and_values.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_transport/area/area_flag.h"
#include "ulvox_transport/mesh/mesh_area_flags.h"
#include "ulvox_transport/mesh/mesh_area_notices.h"
#include "ulvox_transport/mesh/mesh_frame_tables.h"
#include "ulvox_transport/mesh/mesh_public_tunnel.h"
#include "ulvox_transport/test_support/in_memory_mesh.h"
#include "ulvox_transport/tests/area_notice_test_support.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

// A Bitchat tunnel packet: its frame, whether it is current, its deadline.
class RecordingTunnelPacket final : public BitchatPublicTunnelPacket {
public:
    // The bytes are moved in and kept as a member, so a packet stays complete on its own after the
    // frame it was encoded from is gone.
    RecordingTunnelPacket(Bytes bytes, ProtocolTime until) : m_bytes(std::move(bytes)), m_deadline(until) {}
    std::optional<Bytes> admissionBytes() override {
        // The state is read at the time of the call. Clearing isCurrent after construction
        // therefore withdraws a packet whose pointer has already been handed on.
        if (!isCurrent) return std::nullopt;
        return m_bytes;
    }
    bool current() override {
        ++asked;
        return isCurrent;
    }
    ProtocolTime deadline() const override { return m_deadline; }

    bool isCurrent = true;
    int asked = 0;

private:
    Bytes m_bytes;
    ProtocolTime m_deadline;
};

// Node "a" is the router under test, and whatever it offers to the tunnel collects in offers. The
// author is a separate identity from the node, so posts signed with it count as somebody else's at
// "a".
class MeshPublicTunnelTest : public InMemoryMeshTest {
protected:
    void SetUp() override {
        InMemoryMeshTest::SetUp();
        mesh.addNode("a");
        run(mesh.start("a"));
        // Offers are kept instead of being consumed at once, because several tests ask an old
        // offer again later whether it is still current.
        mesh.node("a").tunnelSink = [this](MeshPublicTunnelOffer offer) { offers.push_back(std::move(offer)); };
    }
    MeshPublicTunnel& tunnel() { return *router("a").publicTunnel(); }
    // A second router "b" linked to "a", with routes both ways.
    void joinB() {
        mesh.addNode("b");
        run(mesh.start("b"));
        run(mesh.connect("a", "b"));
        // A failing ASSERT leaves this helper but not the test that called it. The test would then
        // run on without finished routes.
        ASSERT_TRUE(mesh.bootstrap());
    }

    ValueMap postBody(const std::string& id, ValueMap extra = {}) {
        ValueMap body{{"version", 4},
                      {"kind", "public"},
                      {"id", id},
                      {"profile", noticeTestProfile(*author)},
                      {"text", "news"},
                      {"alert", false},
                      {"reach", 7},
                      {"lifetimeMs", 3600000}};
        // Extras go in last, so they can add a field such as "bulk" or take the place of a
        // default. The forged SOS relies on this to swap in its sender's profile.
        for (const auto& [key, value] : extra) body.set(key, value);
        return body;
    }
    // A post of another author kept at "a" with the given hops.
    ValueMap keep(const std::string& id, std::int64_t hops, ValueMap extra = {}) {
        auto frame = MeshWire::sign(postBody(id, std::move(extra)), *author);
        // The hop count is written after signing, so the signature is made without it and a test
        // can pick any count for the same body.
        frame.set("hops", hops);
        const MeshFrameKey key{author->id(), id};
        // The frame does not pass through reception here, so its expiry has to be entered by hand,
        // under the same author and id key that retainPublic gets.
        router("a").frames().expiry().insert_or_assign(key, mesh.now() + 1h);
        // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns
        // a value.
        EXPECT_TRUE(run(router("a").publicArea().retainPublic(id, frame, key, true)));
        return frame;
    }
    std::shared_ptr<RecordingTunnelPacket> packet(const ValueMap& body, std::int64_t hops) {
        auto frame = MeshWire::sign(body, *author);
        frame.set("hops", hops);
        // 3,600,000 ms is one hour, the same as the packet's deadline below and the lifetime in
        // postBody, so the three agree when the packet arrives.
        frame.set("remainingMs", 3'600'000);
        return std::make_shared<RecordingTunnelPacket>(MeshWire::encode(frame), mesh.now() + 1h);
    }
    bool holds(const std::string& node, const std::string& id) {
        for (const auto& post : router(node).publicHistory()) {
            if (post.id == id) return true;
        }
        return false;
    }

    std::vector<MeshPublicTunnelOffer> offers;
    // Seed 60 gives the author; the forged SOS test uses 61 to get a different signer.
    std::shared_ptr<const MeshIdentity> author = noticeTestIdentity(60);
};

TEST_F(MeshPublicTunnelTest, APostFromTheTunnelEntersTheMeshButNeverGoesBack) {
    joinB();
    const auto id = noticeTestId(1, "tunnel");
    const auto arriving = packet(postBody(id), 2);
    run(router("a").receivePublicTunnel("peer-1", arriving));
    // The reception has finished by now; the time that passes lets the flood reach "b".
    mesh.advance(2s);
    EXPECT_TRUE(holds("a", id));
    EXPECT_TRUE(holds("b", id)) << "flooded in the mesh";
    EXPECT_TRUE(offers.empty());
    // The retained frame carries a local mark of where it came from. The direct offer further down
    // passes this same marked frame and still yields nothing.
    EXPECT_TRUE(router("a").publicArea().retainedFrame(id)->get("_localBitchatOrigin").isTrue());
    EXPECT_EQ(tunnel().receptionsInProgress(), 0u);

    // The same post heard over a link is not offered either: it is held as the tunnel's.
    const auto frame = *router("a").publicArea().retainedFrame(id);
    tunnel().offerPublicTunnel(tunnel().capturePublicTunnelEgress(), frame, MeshWire::body(frame));
    EXPECT_TRUE(offers.empty());

    // A packet that is no longer current is not let in.
    const auto stale = packet(postBody(noticeTestId(2, "tunnel")), 2);
    // The id is new, so the refusal cannot come from the post being known already. Withdrawn
    // before it is received, the packet yields no bytes.
    stale->isCurrent = false;
    run(router("a").receivePublicTunnel("peer-1", stale));
    EXPECT_FALSE(holds("a", noticeTestId(2, "tunnel")));
    // This packet is current and its id is new; what differs from the first one is the empty link
    // name, and that alone keeps it out.
    run(router("a").receivePublicTunnel("", packet(postBody(noticeTestId(3, "tunnel")), 2)));
    EXPECT_FALSE(holds("a", noticeTestId(3, "tunnel")));
}

// The body has reach 7 and the expected budgets fit a limit that drops from 7 to 5 at the sixth
// link. With five links a frame at 4 hops has 7 - 4 = 3 left, with six links 5 - 4 = 1, and a
// frame at 5 hops has 5 - 5 = 0 and is not offered.
TEST_F(MeshPublicTunnelTest, TheHopBudgetShrinksWithSixLinks) {
    const auto frame = keep(noticeTestId(1, "post"), 4);
    const auto offerNow = [&] {
        // Emptied first so that the result belongs to this call. The offer stays in the list
        // afterwards for the caller to look at, and -1 stands for no offer, apart from any real
        // budget.
        offers.clear();
        tunnel().offerPublicTunnel(tunnel().capturePublicTunnelEgress(), frame, MeshWire::body(frame));
        return offers.empty() ? -1 : offers.front().hopsLeft;
    };
    for (int i = 0; i < 5; ++i) {
        const auto name = test::numbered("n", i);
        mesh.addNode(name);
        run(mesh.start(name));
        run(mesh.connect("a", name));
    }
    EXPECT_EQ(offerNow(), 3);
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_TRUE(offers.front().relayedFrame);
    EXPECT_FALSE(offers.front().sos);
    EXPECT_TRUE(offers.front().currentBytes());
    // "n0" to "n4" are linked already, and this test never links "b", so this is the sixth link of
    // "a".
    mesh.addNode("n5");
    run(mesh.start("n5"));
    run(mesh.connect("a", "n5"));
    EXPECT_EQ(offerNow(), 1);
    const auto far = keep(noticeTestId(2, "post"), 5);
    offers.clear();
    tunnel().offerPublicTunnel(tunnel().capturePublicTunnelEgress(), far, MeshWire::body(far));
    EXPECT_TRUE(offers.empty()) << "no hop left";
}

TEST_F(MeshPublicTunnelTest, OnlyPlainPublicPostsAndFlagsUseTheTunnel) {
    const auto voice = AreaVoiceDescriptor::fromClip(Bytes(100, 1)).toJson();
    struct Case {
        const char* name;
        ValueMap body;
        bool tunnel;
    };
    // publicTunnelKind is static and sees nothing but the body. It therefore accepts any plain
    // flag, even one whose target is a notice; telling those apart takes the board, which is what
    // isNoticeFlag is for.
    const Case cases[] = {
        {"a post", postBody("p"), true},
        {"a flag", ValueMap{{"kind", "areaFlag"}, {"ack", "p"}}, true},
        {"a voice post", postBody("p", {{"areaVoice", voice}}), false},
        {"a fast voice reach", postBody("p", {{"voiceFastReach", 7}}), false},
        {"a bulk post", postBody("p", {{"bulk", true}}), false},
        {"a large post", postBody("p", {{"large", true}}), false},
        {"a direct post", postBody("p", {{"directOnly", true}}), false},
        {"a notice", ValueMap{{"kind", "notice"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MeshPublicTunnel::publicTunnelKind(c.body), c.tunnel);
    }
    // A flag on a notice this board knows never goes.
    const auto notice = noticeTestBody(*author, noticeTestId(9));
    ASSERT_TRUE(run(router("a").areaNoticeBoard()->board().retain(
        noticeTestFrame(*author, notice), *AreaNoticeEnvelope::tryParse(notice),
        PeerProfile::fromJson(noticeTestProfile(*author)), mesh.now(), mesh.now() + 72h, [] { return true; })));
    // The two bodies differ in their target alone: the first names the notice just retained on the
    // board, the second an id the board does not hold.
    EXPECT_TRUE(tunnel().isNoticeFlag(ValueMap{{"kind", "areaFlag"}, {"ack", noticeTestId(9)}}));
    EXPECT_FALSE(tunnel().isNoticeFlag(ValueMap{{"kind", "areaFlag"}, {"ack", "p"}}));
}

TEST_F(MeshPublicTunnelTest, ClearingRetiresOffersAndHoldsTunnelIngressUntilDone) {
    const auto frame = keep(noticeTestId(1, "post"), 1);
    tunnel().offerPublicTunnel(tunnel().capturePublicTunnelEgress(), frame, MeshWire::body(frame));
    ASSERT_EQ(offers.size(), 1u);
    ASSERT_TRUE(offers.front().currentBytes());

    auto& posts = static_cast<InMemoryMeshStore&>(*mesh.node("a").stores.publicPosts);
    // Holding the removals keeps the clearing suspended halfway, so the state in between can be
    // examined.
    posts.holdRemovals = true;
    auto clearing = router("a").clearPublicHistory();
    settle();
    EXPECT_FALSE(offers.front().currentBytes()) << "an offer made before the clearing";
    // The capture comes back empty while the clearing runs, so no new offer can be based on the
    // history being removed.
    EXPECT_FALSE(tunnel().capturePublicTunnelEgress());
    const auto during = noticeTestId(2, "post");
    // This reception runs to its end while the clearing is still open. The check after the
    // clearing shows that the post was dropped and not merely put off.
    run(router("a").receivePublicTunnel("peer-1", packet(postBody(during), 1)));
    // The hold is lifted before the release, so that removals started from here on are not held
    // again and the clearing can finish.
    posts.holdRemovals = false;
    posts.release();
    run(std::move(clearing));
    EXPECT_FALSE(holds("a", during));

    // A third id, so that the result does not depend on what the router may remember of the
    // refused one. The link is the same, which shows that ingress has opened again.
    const auto after = noticeTestId(3, "post");
    run(router("a").receivePublicTunnel("peer-1", packet(postBody(after), 1)));
    EXPECT_TRUE(holds("a", after));
}

TEST_F(MeshPublicTunnelTest, AnSosIsCopiedOncePerIdAndNotAfterItWasResolved) {
    MeshPublishOptions options;
    options.sos = true;
    // Publishing is enough to produce the offer; the test does not call offerPublicTunnel itself.
    const auto sos = run(router("a").publish("help at the bridge", true, options));
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_TRUE(offers.front().sos);
    EXPECT_FALSE(offers.front().relayedFrame);
    ASSERT_TRUE(offers.front().currentSos());
    EXPECT_EQ(offers.front().currentSos()->id, sos.id);
    EXPECT_TRUE(offers.front().claimSosCopy());
    EXPECT_FALSE(offers.front().claimSosCopy()) << "one copy per id";

    mesh.advance(121s);
    run(router("a").publishUpdate(sos.id, "still here", std::nullopt, AuthorUpdateStatus::info));
    ASSERT_EQ(offers.size(), 2u);
    // A copy, because the next publishUpdate appends to offers and may reallocate the vector,
    // which would leave a reference dangling.
    const auto info = offers.back();
    ASSERT_TRUE(info.currentSos());
    run(router("a").publishUpdate(sos.id, "found", std::nullopt, AuthorUpdateStatus::resolved));
    ASSERT_EQ(offers.size(), 3u);
    const auto resolved = offers.back();
    // The same offer had an SOS a moment ago. currentSos answers from the state at the time of
    // asking, so a sender has to ask again right before it transmits.
    EXPECT_FALSE(info.currentSos()) << "an informational update after the resolution";
    EXPECT_FALSE(offers.front().currentSos()) << "the resolved SOS itself";
    ASSERT_TRUE(resolved.currentSos());
    EXPECT_EQ(resolved.currentSos()->update->status, AuthorUpdateStatus::resolved);
    // The copy of the SOS was claimed earlier, yet this claim succeeds, because the update is
    // claimed under an id of its own.
    EXPECT_TRUE(resolved.claimSosCopy());
}

TEST_F(MeshPublicTunnelTest, AnSosCopyClaimEndsWithItsOwnFrameWhateverAnotherSenderSignedUnderItsId) {
    MeshPublishOptions options;
    options.sos = true;
    const auto sos = run(router("a").publish("help at the bridge", true, options));
    ASSERT_EQ(offers.size(), 1u);
    ASSERT_TRUE(offers.front().claimSosCopy());
    // Claims are keyed by sender and id together. The node published this SOS itself, so the
    // sender is the identity of "a" and not author.
    const MeshFrameKey genuine{identity("a").id(), sos.id};
    EXPECT_EQ(tunnel().claimedSosCopies(), std::set<MeshFrameKey>{genuine});

    // The genuine SOS goes; a frame another sender signed under its id is
    // kept afterwards, alive for longer.
    run(router("a").clearPublicHistory());
    const auto forger = noticeTestIdentity(61);
    // The profile is replaced as well, so that it matches the identity that signs the frame.
    auto forged = MeshWire::sign(postBody(sos.id, ValueMap{{"profile", noticeTestProfile(*forger)}}), *forger);
    forged.set("hops", 1);
    const MeshFrameKey forgedKey{forger->id(), sos.id};
    // Five hours keep the forged frame alive well past the next claim. If claims were matched by
    // id alone, it would hold the genuine claim in place.
    router("a").frames().expiry().insert_or_assign(forgedKey, mesh.now() + 5h);
    ASSERT_TRUE(run(router("a").publicArea().retainPublic(sos.id, forged, forgedKey, true)));

    // The next claim lets go of the genuine one.
    mesh.advance(121s);
    run(router("a").publish("help at the mill", true, options));
    ASSERT_EQ(offers.size(), 2u);
    ASSERT_TRUE(offers.back().claimSosCopy());
    EXPECT_FALSE(tunnel().claimedSosCopies().contains(genuine));
    // What remains is the claim just made for the second SOS, so the forged frame has not gained a
    // claim either.
    EXPECT_EQ(tunnel().claimedSosCopies().size(), 1u);
}

TEST_F(MeshPublicTunnelTest, FlagsOnPostsCrossTheTunnelBothWaysAndFlagsOnNoticesNever) {
    joinB();
    const auto postId = noticeTestId(1, "post");
    const auto post = keep(postId, 0);
    const MeshFrameKey postKey{author->id(), postId};
    // The post is placed at "b" directly, so that both nodes hold the target before a flag on it
    // spreads.
    router("b").frames().expiry().insert_or_assign(postKey, mesh.now() + 1h);
    ASSERT_TRUE(run(router("b").publicArea().retainPublic(postId, post, postKey, true)));
    const auto flagOf = [this](const std::string& node, const std::string& id) -> const ValueMap* {
        return router(node).flags().flagFrame(id);
    };

    // An own flag on a post is offered.
    run(router("a").flagPublic(postId));
    ASSERT_EQ(router("a").areaFlags().size(), 1u);
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers.front().id, router("a").areaFlags().front().id);

    // A tunnel packet carrying the author's flag on a target.
    const auto tunnelFlag = [this](const std::string& id, const std::string& target) {
        // The nonce is searched upwards from zero until the work is valid. Validity depends on
        // target and author, so the search is repeated for each flag and a nonce cannot be reused
        // for another target.
        std::int64_t nonce = 0;
        while (!AreaFlag::validWork(target, author->id(), nonce)) ++nonce;
        return packet(AreaFlagBody::build(id, author->id(), author->publicKeys(), target, nonce, 7, 3'600'000), 0);
    };

    // A flag from the tunnel is kept, spreads in the mesh and never goes back.
    const auto tunnelled = noticeTestId(2, "flag");
    run(router("a").receivePublicTunnel("peer-1", tunnelFlag(tunnelled, postId)));
    ASSERT_NE(flagOf("a", tunnelled), nullptr);
    EXPECT_TRUE(flagOf("a", tunnelled)->get(MeshPublicTunnel::kOriginKey).isTrue());
    // Still the one offer from the node's own flag; the tunnelled flag has added none.
    EXPECT_EQ(offers.size(), 1u);
    EXPECT_TRUE(mesh.runUntil([&] { return flagOf("b", tunnelled) != nullptr; }, 5s));

    // A flag on a notice is let in from no tunnel.
    const auto noticeId = noticeTestId(3);
    const auto notice = noticeTestBody(*author, noticeId);
    ASSERT_TRUE(run(router("a").areaNoticeBoard()->board().retain(
        noticeTestFrame(*author, notice), *AreaNoticeEnvelope::tryParse(notice),
        PeerProfile::fromJson(noticeTestProfile(*author)), mesh.now(), mesh.now() + 72h, [] { return true; })));
    const auto onNotice = noticeTestId(4, "flag");
    // The work is valid for this target too, so the refusal comes from the target being a notice
    // and not from a bad nonce.
    run(router("a").receivePublicTunnel("peer-1", tunnelFlag(onNotice, noticeId)));
    EXPECT_EQ(flagOf("a", onNotice), nullptr);
}

TEST_F(MeshPublicTunnelTest, PublicTrafficFromBitchatIsRateLimited) {
    struct Case {
        const char* name;
        bool content;
        int admitted;
    };
    // The second case reuses the author whose content allowance the first has just used up and
    // still gets its full 120, so the two limits are counted apart.
    const Case cases[] = {{"messages and files of one author", true, 24}, {"tunnel packets of one link", false, 120}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int admitted = 0;
        // Mesh time is not advanced inside the loop, so all 200 claims fall at one moment and
        // nothing is freed in between: 24 pass and 176 are refused, then 120 pass and 80 are
        // refused.
        for (int i = 0; i < 200; ++i) {
            if (router("a").claimExternalPublicIngress("author", c.content, c.name)) ++admitted;
        }
        EXPECT_EQ(admitted, c.admitted);
    }
    // An empty author or an empty link name is refused outright. "link" has not been used before,
    // so no spent allowance of its own explains the refusal.
    EXPECT_FALSE(router("a").claimExternalPublicIngress("", true, "link"));
    EXPECT_FALSE(router("a").claimExternalPublicIngress("author", false, ""));
    // The author had nothing left for content before this; after 61 seconds a claim goes through
    // again.
    mesh.advance(61s);
    EXPECT_TRUE(router("a").claimExternalPublicIngress("author", true, "another link"));
}

}  // namespace
}  // namespace ulvox::test
