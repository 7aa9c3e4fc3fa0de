// The public tunnel of a discovery generation over real Bitchat links to
// foreign peers on the memory air: offers written as envelopes after their
// delay on the links that can carry them, transit frames held back by the
// power schedule, received envelopes handed to the transport and remembered
// so that they are not written back and cancel a pending send of the same
// frame, the bound on pending sends, and the plain-text copies of SOS posts
// with their claim.
#include "ulvoxen_app/bitchat/runtime/bitchat_public_tunnel_runtime.h"

#include <gtest/gtest.h>

#include "ulvox_protocol/bitchat/bitchat_records.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_transport/area/area_post.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/bitchat/bitchat_public_tunnel_packet.h"
#include "ulvoxen_app/bitchat/runtime/tests/runtime_test_bed.h"

namespace ulvox::bitchat::runtime_testing {
namespace {

// Held as int because frame.type() is compared with it directly.
constexpr int kTunnelType = static_cast<int>(BitchatType::publicTunnel);

class BitchatPublicTunnelRuntimeTest : public RuntimeBed {
protected:
    // Fixed seeds give the author the same identity in each run. The flag has to be set before the
    // runtime is made, hence here and not in a test body.
    BitchatPublicTunnelRuntimeTest() : author(MeshIdentity::fromPrivateSeeds(Bytes(32, 0x51), Bytes(32, 0x52))) {
        withPublicTunnel = true;
    }

    // Besides waiting for run and links, this empties the peers' writes, so the helpers that read
    // them see just what was written after the start.
    void running(const std::vector<ForeignPeer*>& linked) {
        startBluetooth();
        start();
        ASSERT_TRUE(runUntil([&] { return runtime->running(); }));
        for (auto* peer : linked) ASSERT_TRUE(runUntil([&] { return linkedTo(*peer); })) << peer->address;
        settle();
        for (auto* peer : linked) peer->writes.clear();
    }

    std::int64_t nowMs() {
        return kWallClock + std::chrono::duration_cast<std::chrono::milliseconds>(timers.now()).count();
    }

    // An offer that passes by default: three hops left and an hour until its deadline. The key,
    // not the id or the bytes, is what the tunnel remembers a frame by. The bytes are fetched
    // through a callback holding its own copy, so a test can replace it to play a frame that has
    // vanished.
    MeshPublicTunnelOffer offerOf(const std::string& id, Bytes bytes, bool transit = false, bool sos = false) {
        MeshPublicTunnelOffer offer;
        offer.id = id;
        offer.key = "key-" + id;
        offer.hopsLeft = 3;
        offer.sos = sos;
        offer.relayedFrame = transit;
        offer.deadline = clock.now() + std::chrono::hours(1);
        offer.currentBytes = [bytes] { return std::optional<Bytes>(bytes); };
        return offer;
    }
    // Asks for a new egress at each call, which therefore belongs to the power schedule of that
    // moment. A test that needs an egress from an earlier schedule has to take and keep one
    // itself.
    void offer(const MeshPublicTunnelOffer& made) {
        const MeshPublicTunnelEgress egress = transport->tunnelHooks.publicEgress();
        ASSERT_TRUE(egress);
        egress(made);
    }
    // The envelopes among the peer's writes.
    static std::vector<BitchatPublicEnvelope> envelopesAt(const ForeignPeer& peer) {
        std::vector<BitchatPublicEnvelope> found;
        for (const auto& bytes : peer.writes) {
            const auto frame = BitchatFrame::tryDecode(bytes);
            // Peers also receive other Bitchat frames, and bytes that do not decode; both are
            // passed over instead of failing the test.
            if (!frame || frame->type() != kTunnelType) continue;
            if (auto envelope = BitchatPublicEnvelope::tryDecode(*frame)) found.push_back(*envelope);
        }
        return found;
    }
    // A signed public post of `author` in an envelope from the peer.
    Bytes receivedEnvelope(const ForeignPeer& peer, const std::string& id, ValueMap* frameOut = nullptr) {
        const ValueMap body{{"version", 4},
                            {"kind", "public"},
                            {"id", id},
                            {"profile", ValueMap{{"id", author.id()}, {"name", "Ana"}, {"identity", author.publicKeys()}}},
                            {"text", "Water at the town hall"},
                            {"alert", false},
                            {"reach", 7},
                            {"lifetimeMs", 3600000}};
        ValueMap frame = MeshWire::sign(body, author);
        // Set after signing, so the remaining time is not covered by the signature and can differ
        // between copies of the same post.
        frame.set("remainingMs", 600000);
        if (frameOut) *frameOut = frame;
        const auto envelope =
            BitchatPublicEnvelope::v1(512, MeshWire::encode(frame), 7, peer.persona.snapshot->peerId, nowMs());
        return Bytes(envelope.frame().bytes().begin(), envelope.frame().bytes().end());
    }
    // Canonical body and signature make the key under which a received frame is remembered. The
    // remaining time is left out, so a copy with less time left still counts as the same frame.
    static std::string identityOf(const ValueMap& frame) {
        return frame.get("_canonicalBody").asText() + "." + frame.get("signature").asText();
    }
    BitchatPublicTunnelOwner& tunnel() { return *generation()->publicTunnel(); }

    MeshIdentity author;
};

// The two sizes sit exactly on the limits: 486 + 26 bytes of envelope make 512, the most that F1
// carries, and 274 + 26 make 300, the most for F2. Both offers go to F1 and the small one alone to
// F2.
TEST_F(BitchatPublicTunnelRuntimeTest, AnOfferIsWrittenAfterItsDelayOnLinksThatCarryIt) {
    auto& wide = addForeignPeer("F1", 0x40, 515);
    auto& narrow = addForeignPeer("F2", 0x50, 303);
    running({&wide, &narrow});
    EXPECT_EQ(transport->tunnelHooks.publicIngresses(),
              (std::set<std::string>{"bitchat:central:F1", "bitchat:central:F2"}));
    const Bytes large(486, 0x61);
    const Bytes small(274, 0x62);
    offer(offerOf("large", large));
    offer(offerOf("small", small));
    EXPECT_EQ(tunnel().pendingSends(), 2u);
    // One millisecond short of the earliest moment, so nothing may be out yet; the 230 ms that
    // follow cover the whole range of the delay.
    advance(9ms);
    settle();
    EXPECT_TRUE(envelopesAt(wide).empty()) << "not before 10 ms";
    settleFor(230ms, 5ms);
    EXPECT_EQ(tunnel().pendingSends(), 0u);
    const auto atWide = envelopesAt(wide);
    const auto atNarrow = envelopesAt(narrow);
    ASSERT_EQ(atWide.size(), 2u);
    ASSERT_EQ(atNarrow.size(), 1u) << "486 + 26 bytes do not fit a packet length of 300";
    EXPECT_EQ(Bytes(atNarrow[0].opaqueBytes().begin(), atNarrow[0].opaqueBytes().end()), small);
    for (const auto& envelope : atWide) {
        // The envelope takes its hop count from the offer's hopsLeft and goes out unsigned under
        // this generation's peer id.
        EXPECT_EQ(envelope.frame().ttl(), 3);
        EXPECT_FALSE(envelope.frame().hasSignature());
        EXPECT_LE(envelope.frame().bytes().size(), 512u);
        EXPECT_EQ(hexEncode(envelope.frame().sender()), hexEncode(generation()->snapshot()->peerId));
    }
    EXPECT_TRUE(tunnel().carries("key-large"));
    EXPECT_EQ(transport->claims.back().first, "v4-public");
    // Written once: the same frame offered again stays home.
    offer(offerOf("large", large));
    // The key is remembered once written, so the repeat is dropped when offered and does not even
    // wait.
    EXPECT_EQ(tunnel().pendingSends(), 0u);
}

// Three offers are refused on the spot and not after a delay: 487 + 26 = 513 bytes pass the 512 of
// the widest link, one has no hops left, and one no longer yields any bytes.
TEST_F(BitchatPublicTunnelRuntimeTest, FramesOfFourHundredEightySevenBytesAndNoHopsAreNeverOffered) {
    auto& peer = addForeignPeer("F1", 0x40, 515);
    running({&peer});
    offer(offerOf("too-large", Bytes(487, 1)));
    auto spent = offerOf("spent", Bytes(10, 1));
    spent.hopsLeft = 0;
    offer(spent);
    auto gone = offerOf("gone", Bytes(10, 1));
    gone.currentBytes = [] { return std::optional<Bytes>(); };
    offer(gone);
    EXPECT_EQ(tunnel().pendingSends(), 0u);
}

TEST_F(BitchatPublicTunnelRuntimeTest, TransitFramesStopWithThePowerScheduleOwnFramesDoNot) {
    auto& peer = addForeignPeer("F1", 0x40, 515);
    running({&peer});
    // Both frames go through the one egress taken before the schedule changes. The change then
    // comes while they wait out their delay.
    const MeshPublicTunnelEgress egress = transport->tunnelHooks.publicEgress();
    ASSERT_TRUE(egress);
    egress(offerOf("transit", Bytes(40, 1), true));
    egress(offerOf("own", Bytes(40, 2)));
    transport->epoch = 2;
    settleFor(300ms, 5ms);
    const auto written = envelopesAt(peer);
    // The transit frame is dropped when its turn comes because the epoch is no longer the one its
    // egress was lent under; the own frame does not depend on it.
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(Bytes(written[0].opaqueBytes().begin(), written[0].opaqueBytes().end()), Bytes(40, 2));
    // An egress lent under the new schedule carries transit frames again,
    // unless relaying is forbidden.
    offer(offerOf("transit-2", Bytes(40, 3), true));
    settleFor(300ms, 5ms);
    // Writes add up over the test: the own frame from before plus transit-2.
    EXPECT_EQ(envelopesAt(peer).size(), 2u);
    transport->relay = false;
    offer(offerOf("transit-3", Bytes(40, 4), true));
    // With relaying forbidden, a transit frame is turned away when offered, even through a current
    // egress.
    EXPECT_EQ(tunnel().pendingSends(), 0u);
}

TEST_F(BitchatPublicTunnelRuntimeTest, AReceivedFrameGoesToTheTransportAndIsNotWrittenBack) {
    auto& a = addForeignPeer("F1", 0x40, 515);
    auto& b = addForeignPeer("F2", 0x50, 515);
    running({&a, &b});
    ValueMap frame;
    deliver("F1", receivedEnvelope(a, "post-1", &frame));
    ASSERT_EQ(transport->publicTunnelled.size(), 1u);
    // The transport receives the link's name together with an object that tells whether the
    // arrival is still current.
    EXPECT_EQ(transport->publicTunnelled[0].first, "central:F1");
    EXPECT_TRUE(transport->publicTunnelled[0].second->current());
    EXPECT_EQ(transport->claims.back(), std::make_pair(std::string("v4-public"), std::string("v4-public:central:F1")));
    EXPECT_TRUE(tunnel().carries(identityOf(frame)));
    // The bytes differ from the received ones on purpose. The matching key alone keeps the frame
    // from going out again, to F2 as well as to F1.
    auto back = offerOf("post-1", Bytes(40, 1), true);
    back.key = identityOf(frame);
    offer(back);
    EXPECT_EQ(tunnel().pendingSends(), 0u);
    // A refused claim lets nothing in.
    transport->claimable = false;
    // A new post from the same link, so it is the refused claim and not a repeat that leaves the
    // record at one entry.
    deliver("F1", receivedEnvelope(a, "post-2"));
    EXPECT_EQ(transport->publicTunnelled.size(), 1u);
    EXPECT_TRUE(envelopesAt(b).empty());
}

TEST_F(BitchatPublicTunnelRuntimeTest, TheSameFrameReceivedCancelsItsPendingSend) {
    auto& peer = addForeignPeer("F1", 0x40, 515);
    running({&peer});
    ValueMap frame;
    // Made before the offer, because the offer needs the key of the signed frame; it is delivered
    // only once the send is pending.
    const Bytes envelope = receivedEnvelope(peer, "post-1", &frame);
    auto pending = offerOf("post-1", MeshWire::encode(frame));
    pending.key = identityOf(frame);
    offer(pending);
    ASSERT_EQ(tunnel().pendingSends(), 1u);
    deliver("F1", envelope);
    // The send is cancelled on arrival, within its delay. The wait that follows makes sure that no
    // timer left behind still writes it.
    EXPECT_EQ(tunnel().pendingSends(), 0u);
    settleFor(300ms, 5ms);
    EXPECT_TRUE(envelopesAt(peer).empty());
}

TEST_F(BitchatPublicTunnelRuntimeTest, AtMostFiveHundredTwelveSendsWait) {
    auto& peer = addForeignPeer("F1", 0x40, 515);
    running({&peer});
    const MeshPublicTunnelEgress egress = transport->tunnelHooks.publicEgress();
    ASSERT_TRUE(egress);
    // No time passes in the loop, so none of the sends can leave and make room. Each id gives its
    // own key, so the 513th is refused for the bound and not as a repeat.
    for (int i = 0; i < 513; ++i) egress(offerOf("post-" + std::to_string(i), Bytes(20, 1)));
    EXPECT_EQ(tunnel().pendingSends(), 512u);
}

// Coordinates are whole numbers of ten-millionths of a degree: 488500000 reads 48.8500000 in the
// text. The last number, 12, appears as u=12.
AreaPost sosPost(bool withLocation, std::optional<AuthorUpdateStatus> update = std::nullopt) {
    AreaPost post;
    post.id = "sos-1";
    post.text = "Trapped on the second floor";
    post.alert = true;
    post.sos = true;
    if (withLocation) post.location = SharedLocation(488500000, 23500000, 12);
    if (update) post.update = AuthorUpdate{"orig-9", *update};
    return post;
}

// The form follows from two things: whether the post is in transit, which changes the heading and
// adds a tag, and whether it has ended, which drops text and location. A status that is only
// information does not end it.
TEST(BitchatSosCopyTextTest, HeadingTextLocationAndTag) {
    const BitchatSosTexts texts{"SOS", "SOS relayed from Ulvoxen", "SOS ended"};
    struct Case {
        const char* name;
        AreaPost post;
        bool transit;
        std::string text;
    };
    // Rows without an update are tagged by the post's own id, those with one by the id it refers
    // to. Both updates in transit refer to orig-9 and so share a tag, whatever their status.
    const Case cases[] = {
        {"own, with a location", sosPost(true), false,
         "SOS \u2014 Trapped on the second floor \u2014 geo:48.8500000,2.3500000;u=12"},
        {"own, without a location", sosPost(false), false, "SOS \u2014 Trapped on the second floor"},
        {"in transit", sosPost(true), true,
         "SOS relayed from Ulvoxen \u2014 Trapped on the second floor \u2014 geo:48.8500000,2.3500000;u=12 \u2014 #be6e7d"},
        {"own, resolved", sosPost(true, AuthorUpdateStatus::resolved), false, "SOS ended"},
        {"in transit, a false alarm: tagged by the update's reference",
         sosPost(true, AuthorUpdateStatus::falseAlarm), true, "SOS ended \u2014 #ffed28"},
        {"in transit, an update that is only information", sosPost(false, AuthorUpdateStatus::info), true,
         "SOS relayed from Ulvoxen \u2014 Trapped on the second floor \u2014 #ffed28"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bitchatSosCopyText(texts, c.post, c.transit), c.text);
    }
}

// Adds what an SOS offer needs for its plain-text copy, besides the envelope that any offer has:
// the post itself and a claim that has to be granted before the text is written.
class BitchatSosCopyTest : public BitchatPublicTunnelRuntimeTest {
protected:
    MeshPublicTunnelOffer sosOffer(bool transit, AreaPost post) {
        auto made = offerOf(post.id, Bytes(40, 9), transit, true);
        made.currentSos = [post] { return std::optional<AreaPost>(post); };
        // Counts the questions and reads claimGranted when asked, so a test may change the answer
        // up to that moment. It refers to the fixture, which has to outlive the offer.
        made.claimSosCopy = [this] {
            ++claimsAsked;
            return claimGranted;
        };
        return made;
    }
    // The public messages among the peer's writes, as text.
    static std::vector<std::string> messagesAt(const ForeignPeer& peer) {
        std::vector<std::string> texts;
        for (const auto& bytes : peer.writes) {
            const auto frame = BitchatFrame::tryDecode(bytes);
            // An SOS offer also produces a tunnel envelope; filtering by type keeps it out of the
            // collected text.
            if (!frame || frame->type() != static_cast<int>(BitchatType::message)) continue;
            const auto payload = frame->payloadSection();
            texts.emplace_back(payload.begin(), payload.end());
        }
        return texts;
    }

    int claimsAsked = 0;
    bool claimGranted = true;
};

TEST_F(BitchatSosCopyTest, TheOwnSosIsCopiedAtOnceInParts) {
    auto& peer = addForeignPeer("F1", 0x40, 515);
    running({&peer});
    offer(sosOffer(false, sosPost(true)));
    EXPECT_EQ(tunnel().pendingSosCopies(), 1u);
    // Five milliseconds are less than the 10 ms that a transit copy waits at least, so the text
    // can be there only if an own copy has no such delay.
    settleFor(5ms, 1ms);
    const auto texts = messagesAt(peer);
    std::string joined;
    // The text may be split over several messages; joined in order they must give it back without
    // gaps or additions.
    for (const auto& part : texts) joined += part;
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(joined, "SOS \u2014 Trapped on the second floor \u2014 geo:48.8500000,2.3500000;u=12");
    EXPECT_EQ(claimsAsked, 1) << "claimed once for all parts";
    EXPECT_EQ(tunnel().pendingSosCopies(), 0u);
    EXPECT_EQ(transport->sosLeases, 1);
    // The lease taken for the copy is given back once it is written, so leases and releases
    // balance.
    EXPECT_EQ(transport->sosReleases, 1);
}

TEST_F(BitchatSosCopyTest, ATransitCopyWaitsItsDelayAndCarriesTheTag) {
    auto& peer = addForeignPeer("F1", 0x40, 515);
    running({&peer});
    offer(sosOffer(true, sosPost(false)));
    // Like an envelope, a copy in transit holds back for at least 10 ms, and 9 ms must show
    // nothing.
    advance(9ms);
    settle();
    EXPECT_TRUE(messagesAt(peer).empty());
    settleFor(230ms, 5ms);
    std::string joined;
    for (const auto& part : messagesAt(peer)) joined += part;
    EXPECT_EQ(joined, "SOS relayed from Ulvoxen \u2014 Trapped on the second floor \u2014 #be6e7d");
}

TEST_F(BitchatSosCopyTest, ALostClaimWritesNothingAndRetiresTheCopy) {
    auto& peer = addForeignPeer("F1", 0x40, 515);
    running({&peer});
    // The lease is there but the claim is refused. The copy asks once, writes no part, and still
    // gives its lease back instead of trying again.
    claimGranted = false;
    offer(sosOffer(false, sosPost(true)));
    settleFor(5ms, 1ms);
    EXPECT_TRUE(messagesAt(peer).empty());
    EXPECT_EQ(claimsAsked, 1);
    EXPECT_EQ(tunnel().pendingSosCopies(), 0u);
    EXPECT_EQ(transport->sosReleases, 1);
    // Without a lease there is no copy at all.
    transport->lendsSosCopies = false;
    auto other = sosPost(true);
    // Another id makes this a new post, so that the missing lease, and not the memory of the
    // first, explains why no copy waits.
    other.id = "sos-2";
    offer(sosOffer(false, other));
    EXPECT_EQ(tunnel().pendingSosCopies(), 0u);
}

TEST_F(BitchatSosCopyTest, ALostLeaseRetiresTheCopy) {
    auto& peer = addForeignPeer("F1", 0x40, 515);
    running({&peer});
    // A transit copy waits its delay: the lease lapses meanwhile (the author
    // muted, the runtime unbound), and the copy goes without a word.
    offer(sosOffer(true, sosPost(true)));
    EXPECT_EQ(tunnel().pendingSosCopies(), 1u);
    *transport->sosLeasesHold = false;
    // Long enough for the delay to end. The lease is checked before the claim, so a copy that may
    // no longer go does not use up the claim.
    settleFor(230ms, 5ms);
    EXPECT_TRUE(messagesAt(peer).empty());
    EXPECT_EQ(claimsAsked, 0) << "no claim is asked for a copy that may not go";
    EXPECT_EQ(tunnel().pendingSosCopies(), 0u);
    EXPECT_EQ(transport->sosReleases, 1);
    // A lease lost before an own copy is written stops it as well.
    auto other = sosPost(true);
    other.id = "sos-2";
    offer(sosOffer(false, other));
    settleFor(5ms, 1ms);
    EXPECT_TRUE(messagesAt(peer).empty());
    EXPECT_EQ(tunnel().pendingSosCopies(), 0u);
    // The second lease was lent but did not hold, and it was given back too: one release for each
    // of the two copies.
    EXPECT_EQ(transport->sosReleases, 2);
}

}  // namespace
}  // namespace ulvox::bitchat::runtime_testing
