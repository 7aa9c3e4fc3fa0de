// The private tunnel of a discovery generation over real Bitchat links to
// foreign peers on the memory air: routes learnt from recognised
// announcements (renewed only by newer ones, one contact per sender, at most
// 256), their 5 minutes, the egress and the generation's counter, and
// arrivals handed to the transport within 2 minutes or passed on to the
// private side.
#include "ulvoxen_app/bitchat/runtime/bitchat_private_tunnel_runtime.h"

#include <gtest/gtest.h>

#include "test_support/expect_error.h"
#include "ulvox_protocol/bitchat/bitchat_records.h"
#include "ulvox_protocol/crypto.h"
#include "ulvoxen_app/bitchat/runtime/tests/runtime_test_bed.h"

namespace ulvox::bitchat::runtime_testing {
namespace {

using public_test::signedBy;

// Tunnel packets share this type with the ordinary private traffic, so the type alone cannot tell
// them apart; sender, payload length and time stamp decide as well.
constexpr int kEncrypted = static_cast<int>(BitchatType::noiseEncrypted);

// Shared steps for the tunnel cases. Announcements and packets are built as a foreign persona
// would send them and delivered under a device address, while the bed's transport records what
// reaches it and the private side what was passed on.
class BitchatPrivateTunnelRuntimeTest : public RuntimeBed {
protected:
    // Starts Bluetooth before the runtime, then waits for the run and for a link to each listed
    // peer. An ASSERT that fails in here leaves just this helper, not the calling test, so later
    // failures may be mere consequences of the first one.
    void running(const std::vector<ForeignPeer*>& linked) {
        startBluetooth();
        start();
        ASSERT_TRUE(runUntil([&] { return runtime->running(); }));
        for (auto* peer : linked) ASSERT_TRUE(runUntil([&] { return linkedTo(*peer); })) << peer->address;
        settle();
    }

    // Wall time is a fixed start plus what the bed's timers have run, so stamps move on with
    // settleFor and do not depend on the machine's clock.
    std::int64_t nowMs() {
        return kWallClock + std::chrono::duration_cast<std::chrono::milliseconds>(timers.now()).count();
    }
    // Must match the contact name the bed's transport gives a recognised tag: kTag, for instance,
    // becomes contact-0102030405060708.
    static std::string contactOf(const Bytes& tag) { return "contact-" + hexEncode(tag); }

    // A signed announcement of `who` carrying the tag, stamped `at`.
    BitchatFrame taggedAnnouncement(const TestPersona& who, const Bytes& tag, std::int64_t at,
                                    const std::string& nickname = "Bob") {
        const Bytes payload =
            BitchatAnnouncement::local(nickname, who.snapshot->noiseKey, ByteView(tag), who.snapshot->signingKey)
                .encode();
        return signedBy(who, BitchatFrame::v1(payload, who.snapshot->peerId, at, 7, 1));
    }
    // The nickname is part of the signed payload. Changing it gives two announcements with the
    // same stamp different bytes, so that a test can send a distinct announcement without moving
    // the time.
    void announce(const std::string& device, const TestPersona& who, const Bytes& tag, std::int64_t at,
                  const std::string& nickname = "Bob") {
        deliver(device, taggedAnnouncement(who, tag, at, nickname).bytes());
    }
    // A packet of the tunnel's form from `who` to this device's persona.
    BitchatFrame tunnelPacket(const TestPersona& who, std::int64_t at, std::size_t payload = 64) {
        // The default of 64 payload bytes is the shortest length the tunnel accepts here. The
        // recipient is read from the current generation, so a run must exist.
        return BitchatFrame::v1(Bytes(payload, 0x42), who.snapshot->peerId, at, 7, kEncrypted,
                                {.recipient = generation()->snapshot()->peerId});
    }
    // Dereferences the generation and its tunnel without a check, so call it after running() and
    // do not keep the reference beyond that generation.
    BitchatPrivateTunnelOwner& tunnel() { return *generation()->privateTunnel(); }

    const Bytes kTag{1, 2, 3, 4, 5, 6, 7, 8};
};

TEST_F(BitchatPrivateTunnelRuntimeTest, ARecognisedAnnouncementTeachesARouteForFiveMinutes) {
    auto& peer = addForeignPeer("F1", 0x40);
    running({&peer});
    announce("F1", peer.persona, kTag, nowMs());
    // The transport is asked to recognise the sender by its Noise key, once for the one
    // announcement.
    EXPECT_EQ(transport->recognitions, std::vector<Bytes>{peer.persona.snapshot->noiseKey});
    EXPECT_EQ(tunnel().routeCount(), 1u);
    ASSERT_TRUE(tunnel().hasRoute(contactOf(kTag)));
    // The hook is set while the tunnel is up; asking it for a contact then gives an egress or
    // nothing, depending on the route.
    ASSERT_TRUE(transport->tunnelHooks.privateEgress);
    EXPECT_TRUE(transport->tunnelHooks.privateEgress(contactOf(kTag)));
    EXPECT_FALSE(transport->tunnelHooks.privateEgress("contact-other"));
    // Steps of one second bring the age to 299 s, just inside the 300 s of a route; the next two
    // seconds make it 301 s and the route is gone.
    settleFor(299s, 1s);
    EXPECT_TRUE(tunnel().hasRoute(contactOf(kTag)));
    settleFor(2s, 1s);
    EXPECT_FALSE(tunnel().hasRoute(contactOf(kTag)));
    EXPECT_FALSE(transport->tunnelHooks.privateEgress(contactOf(kTag)));
    // An announcement without a tag teaches nothing, and an unrecognised tag neither.
    deliver("F1", signedBy(peer.persona, BitchatFrame::v1(public_test::announcementOf(peer.persona, "Ann"),
                                                          peer.persona.snapshot->peerId, nowMs(), 7, 1))
                      .bytes());
    EXPECT_EQ(tunnel().routeCount(), 0u);
    // Same peer and tag as the announcement that taught a route at the start, so the transport's
    // refusal is the one thing that now prevents it.
    transport->recognizes = false;
    announce("F1", peer.persona, kTag, nowMs(), "Bea");
    EXPECT_EQ(tunnel().routeCount(), 0u);
}

// Stamps decide about renewal, not arrival. The pauses are chosen so that each check falls where
// the old and the renewed lifetime give different answers.
TEST_F(BitchatPrivateTunnelRuntimeTest, OnlyANewerAnnouncementRenewsARoute) {
    auto& peer = addForeignPeer("F1", 0x40);
    running({&peer});
    const std::int64_t first = nowMs();
    announce("F1", peer.persona, kTag, first);
    settleFor(100s, 1s);
    // Older and equal stamps (in other announcements) leave the route as it was.
    announce("F1", peer.persona, kTag, first - 5000, "Bob2");
    announce("F1", peer.persona, kTag, first, "Bob3");
    // The age is now 100 + 201 = 301 s. Had one of the two announcements at 100 s renewed the
    // route, it would have lasted until about 400 s.
    settleFor(201s, 1s);
    EXPECT_FALSE(tunnel().hasRoute(contactOf(kTag))) << "still the first route's five minutes";
    // A stamp 10 s in the past is still accepted: with the earlier route expired, it teaches a new
    // one at 301 s.
    announce("F1", peer.persona, kTag, nowMs() - 10000, "Bob4");
    settleFor(200s, 1s);
    announce("F1", peer.persona, kTag, nowMs(), "Bob5");
    // The time is now about 701 s. The route learnt at 301 s would have ended by 601 s at the
    // latest, so it stands through the announcement made at 501 s.
    settleFor(200s, 1s);
    EXPECT_TRUE(tunnel().hasRoute(contactOf(kTag))) << "renewed by the newer announcement";
}

TEST_F(BitchatPrivateTunnelRuntimeTest, ASenderBoundToAnotherContactIsIgnoredAndALeaveForgets) {
    auto& peer = addForeignPeer("F1", 0x40);
    running({&peer});
    announce("F1", peer.persona, kTag, nowMs());
    const Bytes otherTag(8, 0x77);
    // The second announcement is validly signed and 1 ms newer, yet it names another tag. The
    // sender keeps its first contact; neither is the route moved nor a second one added.
    announce("F1", peer.persona, otherTag, nowMs() + 1, "Bob2");
    EXPECT_TRUE(tunnel().hasRoute(contactOf(kTag)));
    EXPECT_FALSE(tunnel().hasRoute(contactOf(otherTag)));
    // The leave comes from the same sender with a newer stamp and removes its route at once,
    // without waiting for the five minutes.
    deliver("F1", public_test::signedV1(peer.persona, BitchatType::leave, Bytes{}, nowMs() + 2).bytes());
    EXPECT_EQ(tunnel().routeCount(), 0u);
}

TEST_F(BitchatPrivateTunnelRuntimeTest, AtMostTwoHundredFiftySixContactsAreRouted) {
    auto& peer = addForeignPeer("F1", 0x40);
    running({&peer});
    // 257 senders: Noise keys of their own, one signing key for all.
    const auto signer = crypto::Ed25519KeyPair::fromSeed(Bytes(32, 0x66));
    // The number is split over the last two bytes so that tags stay distinct beyond 255: 255 ends
    // in 0, 255 and 256 in 1, 0.
    const auto tagOf = [](int i) {
        Bytes tag(8, 0);
        tag[6] = static_cast<std::uint8_t>(i >> 8);
        tag[7] = static_cast<std::uint8_t>(i);
        return tag;
    };
    const auto announceAs = [&](int i, const std::string& nickname) {
        // Each number gives another Noise key and, through bitchatPeerId, another sender. Without
        // that, the rule of one contact per sender would stop the second announcement already. All
        // of them arrive over the single link F1.
        Bytes noise(32, 0x10);
        noise[0] = static_cast<std::uint8_t>(i >> 8);
        noise[1] = static_cast<std::uint8_t>(i);
        const Bytes payload = BitchatAnnouncement::local(nickname, noise, ByteView(tagOf(i)), signer.publicKey).encode();
        const BitchatFrame frame = BitchatFrame::v1(payload, bitchatPeerId(noise), nowMs(), 7, 1);
        deliver("F1", BitchatSigning::sign(frame, [] { return true; }, signer).bytes());
    };
    // Numbers 0 to 255 fill the table. Number 256 is turned away and pushes out no earlier route.
    for (int i = 0; i < 257; ++i) announceAs(i, "Bob");
    EXPECT_EQ(tunnel().routeCount(), 256u);
    EXPECT_TRUE(tunnel().hasRoute(contactOf(tagOf(255))));
    EXPECT_FALSE(tunnel().hasRoute(contactOf(tagOf(256))));
    // A routed contact still renews when all 256 are taken.
    settleFor(250s, 5s);
    // Sent at 250 s, this carries contact 0 on to about 550 s. At the check, 350 s in, contact 1
    // has passed its 300 s.
    announceAs(0, "Renewed");
    settleFor(100s, 5s);
    EXPECT_TRUE(tunnel().hasRoute(contactOf(tagOf(0))));
    EXPECT_FALSE(tunnel().hasRoute(contactOf(tagOf(1)))) << "the others ran out";
}

TEST_F(BitchatPrivateTunnelRuntimeTest, TheEgressCountsPerGenerationAndStopsWithItsRoute) {
    auto& peer = addForeignPeer("F1", 0x40);
    running({&peer});
    announce("F1", peer.persona, kTag, nowMs());
    // The egress is kept on purpose: later steps show that one obtained earlier still checks its
    // route at each use.
    const auto egress = transport->tunnelHooks.privateEgress(contactOf(kTag));
    ASSERT_TRUE(egress);
    std::vector<std::int64_t> counters;
    // The tunnel passes in both peer ids, the time and the counter, and sends what the callback
    // returns. The arguments are taken by value because a coroutine keeps its own copies of them
    // across a suspension, whereas references could dangle.
    const BitchatTunnelBuild build = [&](Bytes sender, Bytes recipient, std::int64_t at,
                                         std::int64_t counter) -> QCoro::Task<Bytes> {
        counters.push_back(counter);
        EXPECT_EQ(sender, generation()->snapshot()->peerId);
        EXPECT_EQ(recipient, peer.persona.snapshot->peerId);
        const BitchatFrame frame = BitchatFrame::v1(Bytes(64, 1), sender, at, 7, kEncrypted, {.recipient = recipient});
        co_return Bytes(frame.bytes().begin(), frame.bytes().end());
    };
    // Drops what was written while linking and announcing, so that the count below covers the two
    // sends.
    peer.writes.clear();
    run((*egress)(TransmissionPriority::message, [] { return true; }, build));
    run((*egress)(TransmissionPriority::message, [] { return true; }, build));
    settle();
    EXPECT_EQ(counters, (std::vector<std::int64_t>{0, 1}));
    // Two sends used counters 0 and 1, so the generation stands at 2. The number belongs to the
    // generation, not to the single egress.
    EXPECT_EQ(generation()->tunnelCounter(), 2u);
    std::size_t written = 0;
    for (const auto& frame : peer.packets(protocolClock())) {
        if (frame.type() == kEncrypted) ++written;
    }
    EXPECT_EQ(written, 2u);
    // A caller that stopped, then a revoked contact: nothing more is built.
    test::expectTaskError<StateError>((*egress)(TransmissionPriority::message, [] { return false; }, build),
                                      "Private tunnel route retired");
    // The revocation reaches an egress that was already handed out, with the same error as for a
    // stopped caller. The callback is not run for either, so no counter is used up.
    transport->revokedContacts->insert(contactOf(kTag));
    test::expectTaskError<StateError>((*egress)(TransmissionPriority::message, [] { return true; }, build),
                                      "Private tunnel route retired");
    EXPECT_EQ(counters.size(), 2u);
    EXPECT_FALSE(transport->tunnelHooks.privateEgress(contactOf(kTag)));
}

TEST_F(BitchatPrivateTunnelRuntimeTest, ArrivalsFromARouteGoToTheTransportFirst) {
    auto& routed = addForeignPeer("F1", 0x40);
    auto& stranger = addForeignPeer("F2", 0x50);
    running({&routed, &stranger});
    announce("F1", routed.persona, kTag, nowMs());
    // Packets the tunnel does not keep end up here, which lets each row check both destinations.
    const auto privateSide = privates.back();
    // takes is the answer the transport is told to give; tunnelled says whether the packet should
    // be offered to it at all.
    struct Case {
        const char* name;
        ForeignPeer* from;
        std::size_t payload;
        std::int64_t skew;
        bool takes;
        bool tunnelled;
    };
    // Each row but the first changes one thing about an accepted packet: the transport's answer,
    // the length (63 is one byte short, 300 is fine), the stamp (121 s passes the two minutes by
    // one second) or the sender.
    const Case cases[] = {
        {"a tunnel packet of the route", &routed, 64, 0, true, true},
        {"one the transport does not take", &routed, 64, 0, false, true},
        {"a payload of 63 bytes", &routed, 63, 0, true, false},
        {"a payload of 300 bytes", &routed, 300, 0, true, true},
        {"stamped 121 s ahead", &routed, 64, 121000, true, false},
        {"from a peer without a route", &stranger, 64, 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both records are emptied for each row, so the sizes below refer to a single packet.
        transport->tunnelled.clear();
        privateSide->received.clear();
        transport->takesTunnel = c.takes;
        const BitchatFrame packet = tunnelPacket(c.from->persona, nowMs() + c.skew, c.payload);
        deliver(c.from->address, packet.bytes());
        EXPECT_EQ(transport->tunnelled.size(), c.tunnelled ? 1u : 0u);
        // A packet stays off the private side only if it was offered and taken. In the second row
        // it was offered but declined, so it shows up in both records.
        const bool privately = !(c.tunnelled && c.takes);
        EXPECT_EQ(privateSide->received, privately ? std::vector<int>{kEncrypted} : std::vector<int>{});
        if (c.tunnelled) {
            EXPECT_EQ(transport->tunnelled[0].contact, contactOf(kTag));
            EXPECT_TRUE(transport->tunnelled[0].arrival());
        }
    }
    // The claim is the route sender's on the arrival link.
    EXPECT_EQ(transport->claims.back(), std::make_pair(hexEncode(routed.persona.snapshot->peerId),
                                                       std::string("bitchat:private:central:F1")));
}

TEST_F(BitchatPrivateTunnelRuntimeTest, AnArrivalLivesTwoMinutesAndARouteFiveMinutes) {
    auto& peer = addForeignPeer("F1", 0x40);
    running({&peer});
    announce("F1", peer.persona, kTag, nowMs());
    transport->tunnelled.clear();
    deliver("F1", tunnelPacket(peer.persona, nowMs()).bytes());
    ASSERT_EQ(transport->tunnelled.size(), 1u);
    // A copy of the gate, so it can still be asked after the transport's record is cleared further
    // down.
    const BitchatGate arrival = transport->tunnelled[0].arrival;
    settleFor(119s, 1s);
    EXPECT_TRUE(arrival());
    // From 119 s to 121 s: the gate closes by time alone, while the route, with its five minutes,
    // remains.
    settleFor(2s, 1s);
    EXPECT_FALSE(arrival());
    // Five minutes after the announcement the tunnel no longer takes packets.
    settleFor(180s, 1s);
    transport->tunnelled.clear();
    privates.back()->received.clear();
    deliver("F1", tunnelPacket(peer.persona, nowMs()).bytes());
    EXPECT_TRUE(transport->tunnelled.empty());
    EXPECT_EQ(privates.back()->received, std::vector<int>{kEncrypted});
}

// A clock that goes back retires the tunnel for good, whatever meets it
// first: its routes are gone and stay gone once the clock is right again.
class BitchatTunnelClockTest;
// One way of meeting the earlier clock. The class is declared ahead because meet takes a reference
// to it; a plain function pointer is enough as the lambdas in the table capture nothing.
struct EarlierClockRow {
    const char* name;
    // Meets the earlier clock.
    void (*meet)(BitchatTunnelClockTest& test, ForeignPeer& peer);
};

// The row functions stand outside the class and could not reach protected members of the bed, so
// the using declarations and small wrappers make the needed ones public.
class BitchatTunnelClockTest : public BitchatPrivateTunnelRuntimeTest,
                               public ::testing::WithParamInterface<EarlierClockRow> {
public:
    using BitchatPrivateTunnelRuntimeTest::announce;
    using BitchatPrivateTunnelRuntimeTest::contactOf;
    using BitchatPrivateTunnelRuntimeTest::kTag;
    using BitchatPrivateTunnelRuntimeTest::nowMs;
    using BitchatPrivateTunnelRuntimeTest::transport;
    void deliverFrom(const std::string& device, ByteView bytes) { deliver(device, bytes); }
    // A missing hook counts as no egress, like a missing route. The first half has to come first,
    // as it guards the call in the second.
    bool egress() {
        return transport->tunnelHooks.privateEgress && transport->tunnelHooks.privateEgress(contactOf(kTag));
    }
    // This device's peer id, as the route's peer addresses it.
    Bytes own;
};

const EarlierClockRow kEarlierClockRows[] = {
    {"AnEgressAskedFor", [](BitchatTunnelClockTest& test, ForeignPeer&) { EXPECT_FALSE(test.egress()); }},
    {"AnArrival",
     [](BitchatTunnelClockTest& test, ForeignPeer& peer) {
         // In all else an acceptable tunnel packet: 64 bytes, from the route's sender, addressed
         // to this device. What keeps it from the transport is the clock.
         const BitchatFrame packet = BitchatFrame::v1(Bytes(64, 0x42), peer.persona.snapshot->peerId, test.nowMs(), 7,
                                                      kEncrypted, {.recipient = test.own});
         test.deliverFrom("F1", packet.bytes());
         EXPECT_TRUE(test.transport->tunnelled.empty()) << "the packet is not handed to the transport";
     }},
    {"ANewerAnnouncement",
     [](BitchatTunnelClockTest& test, ForeignPeer& peer) {
         test.announce("F1", peer.persona, test.kTag, test.nowMs() + 1000, "Bob2");
     }},
};

TEST_P(BitchatTunnelClockTest, AClockThatGoesBackRetiresTheTunnel) {
    auto& peer = addForeignPeer("F1", 0x40);
    running({&peer});
    announce("F1", peer.persona, kTag, nowMs());
    ASSERT_TRUE(egress());
    // Held weakly so that the test does not keep the tunnel alive. Afterwards it may be gone or
    // still exist in a retired state, and the check below accepts both.
    const std::weak_ptr<BitchatPrivateTunnelOwner> owner = generation()->privateTunnel();
    own = generation()->snapshot()->peerId;
    settleFor(2s, 1s);
    // Two seconds have passed since the announcement, so going back 1.5 s still leaves the clock
    // about half a second after it. The step back has to be noticed against later readings, not
    // just against the route's start.
    transport->rewound = 1500ms;
    GetParam().meet(*this, peer);
    const auto retired = owner.lock();
    EXPECT_TRUE(!retired || (!retired->current() && retired->routeCount() == 0));
    EXPECT_FALSE(egress());
    // Puts the clock right again, so that an egress found now would mean the route had merely been
    // hidden and not dropped.
    transport->rewound = 0ms;
    settleFor(1s, 1s);
    EXPECT_FALSE(egress()) << "the route does not come back with the clock";
}

// The row names become the endings of the test names, so they must be unique and made of letters
// and digits, without spaces.
INSTANTIATE_TEST_SUITE_P(EarlierClock, BitchatTunnelClockTest, ::testing::ValuesIn(kEarlierClockRows),
                         [](const ::testing::TestParamInfo<EarlierClockRow>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
}  // namespace ulvox::bitchat::runtime_testing
