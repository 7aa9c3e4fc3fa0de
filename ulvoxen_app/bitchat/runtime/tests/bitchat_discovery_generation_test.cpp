// A discovery generation over real Bitchat links to foreign peers on the
// memory air: links, announcements, the receive path's limits and dispatch
// table, the write path and the voice frame budget.
#include "ulvoxen_app/bitchat/runtime/bitchat_discovery_generation.h"

#include <gtest/gtest.h>

#include "test_support/vectors.h"
#include "ulvox_protocol/bitchat/bitchat_records.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_receive_path.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_voice_frame_budget.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_write_path.h"
#include "ulvoxen_app/bitchat/runtime/tests/runtime_test_bed.h"

namespace ulvox::bitchat::runtime_testing {
namespace {

// Cast once to int because frame.type() is compared as a plain int, while BitchatType is an enum
// whose values need a cast.
constexpr int kAnnounce = static_cast<int>(BitchatType::announcement);

// Shared base of the suites in this file. A test adds its foreign peers first, then calls
// running() with the peers it expects links to; generation(), room() and activePrivate() are then
// read afresh, since a rotation or a mode change can replace what they return.
class BitchatDiscoveryGenerationTest : public RuntimeBed {
protected:
    // The runtime running with links to the given peers.
    void running(const std::vector<ForeignPeer*>& linked) {
        // Bluetooth is started before the runtime, and the links are awaited only once the runtime
        // reports running. A failed ASSERT in here returns from this helper alone, so the calling
        // test still goes on to its next line.
        startBluetooth();
        start();
        ASSERT_TRUE(runUntil([&] { return runtime->running(); }));
        for (auto* peer : linked) ASSERT_TRUE(runUntil([&] { return linkedTo(*peer); })) << peer->address;
        settle();
    }

    // An unsigned packet of the peer.
    static Bytes packetOf(const ForeignPeer& peer, BitchatType type, std::size_t payloadBytes = 8) {
        // The payload is filler, so such a packet serves to show where a type is routed or that it
        // is queued, not what its content means. The packet's sender is the peer's own id, which
        // keeps it from being taken for an echo of this device.
        const Bytes payload(payloadBytes, 0x41);
        const auto frame = BitchatFrame::v1(payload, peer.persona.snapshot->peerId, kWallClock, 7, static_cast<int>(type));
        return Bytes(frame.bytes().begin(), frame.bytes().end());
    }

    // Rebuilds the peer's packets from its recorded writes on every call, so the result is a
    // running total and not what came since the last call. Fragments are joined before the type is
    // looked at. Clearing peer.writes starts the count again.
    std::vector<BitchatFrame> announcementsAt(const ForeignPeer& peer) {
        std::vector<BitchatFrame> found;
        for (const auto& frame : peer.packets(protocolClock())) {
            if (frame.type() == kAnnounce) found.push_back(frame);
        }
        return found;
    }

    // The newest private side, or null before the first one exists. After a rotation the list
    // holds the retired one as well, at the front, so the last entry is the one in use.
    std::shared_ptr<FakePrivate> activePrivate() { return privates.empty() ? nullptr : privates.back(); }
};

TEST_F(BitchatDiscoveryGenerationTest, ANewLinkIsAnnouncedToAtOnceThenOncePerInterval) {
    auto& peer = addForeignPeer("F1", 0x40);
    running({&peer});
    ASSERT_TRUE(runUntil([&] { return announcementsAt(peer).size() == 1; }, 5s));
    const auto snapshot = generation()->snapshot();
    // The announcement has to match the generation's snapshot throughout: sender against peer id,
    // signature against the signing key, and the noise key inside the payload. A mix of two
    // personas would fail one of these.
    const auto first = announcementsAt(peer)[0];
    EXPECT_EQ(hexEncode(first.sender()), hexEncode(snapshot->peerId));
    EXPECT_TRUE(BitchatSigning::verify(first, snapshot->signingKey));
    const auto announced = BitchatAnnouncement::tryDecode(*BitchatPayload::tryDecode(first));
    ASSERT_TRUE(announced);
    EXPECT_EQ(announced->nickname(), "Ada");
    EXPECT_EQ(hexEncode(announced->noiseKey()), hexEncode(snapshot->noiseKey));

    struct Step {
        std::chrono::milliseconds after;
        std::chrono::milliseconds interval;
        std::size_t announcements;
    };
    // Maintenance runs every 10 s; a link is announced to again only when
    // its last announcement is an interval old.
    const std::vector<Step> steps = {
        {10s, 30s, 1}, {10s, 30s, 1}, {10s, 30s, 2}, {30s, 60s, 2}, {30s, 60s, 3},
    };
    // The counts are totals. With a 30 s interval the first announcement is 10 s, then 20 s, then
    // 30 s old, and the third step sends the second one. With 60 s, an age of 30 s sends nothing
    // and an age of 60 s sends the third.
    for (const auto& step : steps) {
        // Changed on the running runtime. The fourth step shows the new value is the one applied:
        // at an age of 30 s the former 30 s interval would have sent another announcement, and
        // none is expected.
        transport->interval = step.interval;
        settleFor(step.after, 1s);
        maintenance();
        EXPECT_EQ(announcementsAt(peer).size(), step.announcements) << "after " << step.after.count() << " ms";
    }
}

TEST_F(BitchatDiscoveryGenerationTest, AnnouncementsCarryEachContactsTagInTurn) {
    transport->contacts = {"c1", "c2"};
    auto& peer = addForeignPeer("F1", 0x40);
    running({&peer});
    // One announcement goes out when the link opens and one more in each of the three rounds,
    // which makes the four expected below.
    for (int round = 0; round < 3; ++round) {
        settleFor(30s, 1s);
        maintenance();
    }
    const auto announcements = announcementsAt(peer);
    ASSERT_EQ(announcements.size(), 4u);
    std::vector<std::string> tags;
    for (const auto& frame : announcements) {
        const auto announced = BitchatAnnouncement::tryDecode(*BitchatPayload::tryDecode(frame));
        ASSERT_TRUE(announced && announced->recognitionTag());
        tags.push_back(hexEncode(*announced->recognitionTag()));
    }
    EXPECT_EQ(tags, (std::vector<std::string>{"0101010101010101", "0202020202020202", "0101010101010101",
                                              "0202020202020202"}));
    // Records which contact each borrow was told to continue after, "-" standing for none yet.
    // After c1 comes c2, and after c2 the turn wraps to c1, so four announcements ask with "-",
    // c1, c2, c1.
    EXPECT_EQ(transport->borrowedAfter, (std::vector<std::string>{"-", "c1", "c2", "c1"}));
}

// The size check comes before decoding: 512 bytes reach the decoder (and
// are refused as syntax), 513 never do.
class BitchatReceiveSizeTest : public BitchatDiscoveryGenerationTest,
                               public ::testing::WithParamInterface<std::pair<std::size_t, BitchatIngressRejection>> {};

TEST_P(BitchatReceiveSizeTest, RefusesAboveFiveHundredTwelveBytes) {
    auto& peer = addForeignPeer("F1", 0x40);
    running({&peer});
    // Filler that cannot be decoded as a packet, so the two sizes are told apart by the reason for
    // refusal: 512 gets as far as the decoder and yields frameSyntax, 513 stops earlier with
    // frameSize.
    Bytes bytes(GetParam().first, 0xEE);
    bytes[0] = 1;
    bytes[1] = 32;
    deliver("F1", bytes);
    // The first rejection is compared, so each size needs diagnostics with nothing in them yet. A
    // parameterised test gets that, as every parameter runs with a new fixture.
    EXPECT_EQ(runtime->diagnostics()->firstRejection(), GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(Sizes, BitchatReceiveSizeTest,
                         ::testing::Values(std::make_pair(std::size_t{512}, BitchatIngressRejection::frameSyntax),
                                           std::make_pair(std::size_t{513}, BitchatIngressRejection::frameSize)));

TEST_F(BitchatDiscoveryGenerationTest, AtMostOneHundredNineteenWaitBehindTheDispatchedPacket) {
    auto& peer = addForeignPeer("F1", 0x40);
    running({&peer});
    SharedResult<void> gate;
    // While this result is open, the room's handling of the first packet does not finish. That
    // packet counts as dispatched and not as queued, which is why 119 further ones fit behind it.
    room()->receiveGate = gate;
    deliver("F1", packetOf(peer, BitchatType::message));
    ASSERT_EQ(room()->received.size(), 1u);
    for (int i = 0; i < 119; ++i) deliver("F1", packetOf(peer, BitchatType::message));
    EXPECT_EQ(generation()->queuedArrivals(), 119u);
    EXPECT_EQ(runtime->diagnostics()->firstRejection(), std::nullopt);
    // A diagnosed packet over the bound is refused and counted.
    const auto frame = BitchatFrame::v1(Bytes(300, 7), peer.persona.snapshot->peerId, kWallClock, 7, 2);
    // A 300 byte payload cannot fit a length of 185, so the split yields several fragments.
    // Delivering the first is enough, because it is refused for lack of room in the queue before
    // any joining matters.
    const auto fragments = BitchatFragments::split(frame, 4096, 185, Bytes(8, 9));
    ASSERT_TRUE(fragments);
    deliver("F1", (*fragments)[0].bytes());
    EXPECT_EQ(runtime->diagnostics()->firstRejection(), BitchatIngressRejection::receiveCapacity);
    // The gate is taken away from the room before it is completed, so the packets still in the
    // queue find none when their turn comes and run straight through.
    room()->receiveGate.reset();
    gate.complete();
    settle();
    // One dispatched packet and 119 queued ones make 120. The refused fragment left nothing
    // behind, neither in the room nor in the queue.
    EXPECT_EQ(room()->received.size(), 120u);
    EXPECT_EQ(generation()->queuedArrivals(), 0u);
}

TEST_F(BitchatDiscoveryGenerationTest, AnOwnEchoIsDroppedBeforeTheRelay) {
    withRelay = true;
    auto& peer = addForeignPeer("F1", 0x40);
    running({&peer});
    ASSERT_FALSE(relays.empty());
    const auto own = generation()->snapshot()->peerId;
    // Same type and payload length as the peer's message below; what matters is the sender, which
    // is this generation's own peer id.
    deliver("F1", BitchatFrame::v1(Bytes(8, 1), own, kWallClock, 7, 2).bytes());
    EXPECT_TRUE(relays.back()->offered.empty());
    EXPECT_TRUE(room()->received.empty());
    // The counterpart to the echo: a foreign packet does reach both relay and room, so the empty
    // lists above come from the drop and not from a relay that was never attached.
    deliver("F1", packetOf(peer, BitchatType::message));
    EXPECT_EQ(relays.back()->offered, std::vector<std::string>{hexEncode(peer.persona.snapshot->peerId)});
    EXPECT_EQ(room()->receivedTypes(), std::vector<int>{2});
}

TEST_F(BitchatDiscoveryGenerationTest, DispatchesByType) {
    auto& peer = addForeignPeer("F1", 0x40);
    running({&peer});
    // Without a choice for this author runtime->people() would stay empty even though the
    // announcement was accepted, and the check after the loop would fail.
    room()->choices[hexEncode(peer.persona.snapshot->peerId)] = BitchatAuthorChoice{};
    const auto announcement = public_test::signedV1(peer.persona, BitchatType::announcement,
                                                    public_test::announcementOf(peer.persona, "Bob"), kWallClock);
    struct Case {
        Bytes bytes;
        std::vector<int> room;
        std::vector<int> privateSide;
    };
    // Expected types at the room and at the private side for each packet. A message or an
    // announcement goes to the room, the two noise types go to the private side, and the last two
    // types reach neither.
    const std::vector<Case> cases = {
        {packetOf(peer, BitchatType::message), {2}, {}},
        {Bytes(announcement.bytes().begin(), announcement.bytes().end()), {1}, {}},
        {packetOf(peer, BitchatType::noiseHandshake, 32), {}, {16}},
        {packetOf(peer, BitchatType::noiseEncrypted, 32), {}, {17}},
        {packetOf(peer, BitchatType::publicTunnel, 32), {}, {}},
        {packetOf(peer, BitchatType::boardPost, 32), {}, {}},
    };
    for (const auto& item : cases) {
        // Both lists are emptied before each packet, so a row sees its own packet alone and an
        // empty expectation really means that nothing arrived.
        room()->received.clear();
        activePrivate()->received.clear();
        deliver("F1", item.bytes);
        EXPECT_EQ(room()->receivedTypes(), item.room) << "type " << int(item.bytes[1]);
        EXPECT_EQ(activePrivate()->received, item.privateSide) << "type " << int(item.bytes[1]);
    }
    // The announcement also went through the public channel to the presence.
    const auto people = runtime->people();
    ASSERT_EQ(people.size(), 1u);
    EXPECT_EQ(people[0].nickname, "Bob");
    // The sources are not cleared in the loop, so the last entry belongs to the last packet that
    // reached the room, the announcement in the second row. It names the link by role and device.
    EXPECT_EQ(room()->sources.back(), "central:F1");
}

TEST_F(BitchatDiscoveryGenerationTest, PresenceForgetsAfterFortyFiveSeconds) {
    auto& peer = addForeignPeer("F1", 0x40);
    running({&peer});
    const auto announcement = public_test::signedV1(peer.persona, BitchatType::announcement,
                                                    public_test::announcementOf(peer.persona, "Bob"), kWallClock);
    notify(peer, announcement.bytes());
    ASSERT_TRUE(runUntil([&] { return generation()->presence().people().size() == 1; }, 2s));
    // The peer announces itself once and then stays silent. 44 s later it is still listed, and 2 s
    // more take it to 46 s, past the limit of 45 s.
    settleFor(44s, 1s);
    EXPECT_EQ(generation()->presence().people().size(), 1u);
    settleFor(2s, 1s);
    EXPECT_TRUE(generation()->presence().people().empty());
}

TEST_F(BitchatDiscoveryGenerationTest, WritesWithoutALinkFail) {
    running({});
    const auto frame = BitchatFrame::v1(Bytes(8, 1), generation()->snapshot()->peerId, kWallClock, 7, 2);
    // The purpose agrees every time, so the missing link is the sole reason to refuse. The text
    // must equal BitchatWritePath::kNoLink.
    test::expectTaskError<StateError>(generation()->writePublic(frame, [] { return true; }),
                                "Public Bluetooth connection unavailable");
}

TEST_F(BitchatDiscoveryGenerationTest, EachLinkGetsFragmentsOfItsOwnLength) {
    // The last argument is the ATT MTU. Three bytes of it go to the ATT header, so one write
    // carries at most 182 bytes on the wide link and 125 on the narrow one.
    auto& wide = addForeignPeer("F1", 0x40, 185);
    auto& narrow = addForeignPeer("F2", 0x50, 128);
    running({&wide, &narrow});
    // Drops the announcements already sent on both links, so that what is recorded from here on is
    // this one frame. The checks on stream ids and on a single whole packet depend on it.
    wide.writes.clear();
    narrow.writes.clear();
    const auto frame = BitchatFrame::v1(Bytes(300, 3), generation()->snapshot()->peerId, kWallClock, 7, 2);
    int dispatches = 0;
    BitchatWriteOptions options;
    options.beforeDispatch = [&dispatches] {
        ++dispatches;
        return true;
    };
    run(generation()->writeFrame(frame, [] { return true; }, options));
    settle();
    // The hook is asked once for the whole write, not once per link or fragment, although two
    // links get several fragments each.
    EXPECT_EQ(dispatches, 1);
    std::set<std::string> streams;
    for (const auto* peer : {&wide, &narrow}) {
        ASSERT_GT(peer->writes.size(), 1u) << peer->address;
        std::set<std::string> own;
        for (const auto& bytes : peer->writes) {
            EXPECT_LE(bytes.size(), peer == &wide ? 182u : 125u);
            const auto fragment = BitchatFragment::tryDecode(*BitchatFrame::tryDecode(bytes));
            ASSERT_TRUE(fragment);
            own.insert(hexEncode(fragment->streamId()));
        }
        // Fragments on one link share one stream id, while the two links use different ones, so
        // the union checked at the end has two entries. A receiver joins fragments by that id, and
        // streams cut to different lengths must not mix.
        EXPECT_EQ(own.size(), 1u);
        streams.insert(own.begin(), own.end());
        const auto whole = peer->packets(protocolClock());
        ASSERT_EQ(whole.size(), 1u);
        // Joined again, each link's fragments give back the given frame byte for byte, however
        // differently it was cut.
        EXPECT_EQ(hexEncode(whole[0].bytes()), hexEncode(frame.bytes()));
    }
    EXPECT_EQ(streams.size(), 2u);
}

TEST_F(BitchatDiscoveryGenerationTest, ARefusedDispatchSendsNoByte) {
    auto& first = addForeignPeer("F1", 0x40);
    auto& second = addForeignPeer("F2", 0x50);
    running({&first, &second});
    first.writes.clear();
    second.writes.clear();
    BitchatWriteOptions options;
    // Links and purpose are both in order, so this refusal alone stops the write. Both peers are
    // then checked, since the hook has to be asked before the first link gets anything.
    options.beforeDispatch = [] { return false; };
    const auto frame = BitchatFrame::v1(Bytes(8, 1), generation()->snapshot()->peerId, kWallClock, 7, 2);
    test::expectTaskError<StateError>(generation()->writeFrame(frame, [] { return true; }, options),
                                "Original private dispatch refused");
    settle();
    EXPECT_TRUE(first.writes.empty());
    EXPECT_TRUE(second.writes.empty());
}

TEST_F(BitchatDiscoveryGenerationTest, VoiceBudgetIsTheSmallestLinkAndEndsWithTheRoute) {
    running({});
    // The token is current here, so the refusal comes from having no link. The last check of this
    // test gets the same error text for the other reason, a token that is out of date.
    test::expectTaskError<StateError>(generation()->readVoiceFrameBytes(generation()->routeToken()),
                               "Original voice budget unavailable");
    auto& wide = addForeignPeer("F1", 0x40, 185);
    auto& narrow = addForeignPeer("F2", 0x50, 100);
    ASSERT_TRUE(runUntil([&] { return linkedTo(wide) && linkedTo(narrow); }));
    const auto token = generation()->routeToken();
    // The wide link would allow 185 - 3 = 182 bytes and the narrow one 100 - 3 = 97. The smaller
    // value wins because the same voice frame has to fit both links.
    EXPECT_EQ(run(generation()->readVoiceFrameBytes(token)), 97);
    // The last link going replaces the route: a read bound to it is refused.
    air.cut("A", "F1");
    air.cut("A", "F2");
    ASSERT_TRUE(runUntil([&] { return generation()->routeToken() != token; }, 5s));
    test::expectTaskError<StateError>(generation()->readVoiceFrameBytes(token), "Original voice budget unavailable");
}

TEST_F(BitchatDiscoveryGenerationTest, RunOpensOnlyForeignBitchatAdvertisers) {
    running({});
    // Held for the whole loop so that all rows are checked against the same generation.
    const auto generationNow = generation();
    struct Case {
        BleEvent event;
        bool opened;
        const char* what;
    };
    // D2 differs from D1 just by the added own service and D3 just by its protocol, so each row
    // isolates one condition. D4 reports a central as ready that this generation never opened.
    const std::vector<Case> cases = {
        {BleEvent::discovered("D1", BleProtocol::bitchat, -50, clock.now(), {ble_gatt::kBitchatService}), true,
         "a Bitchat advertiser"},
        {BleEvent::discovered("D2", BleProtocol::bitchat, -50, clock.now(),
                              {ble_gatt::kBitchatService, ble_gatt::kOwnService}),
         false, "an advertiser of the own mesh as well"},
        {BleEvent::discovered("D3", BleProtocol::ulvox, -50, clock.now(), {ble_gatt::kBitchatService}), false,
         "an event of the own protocol"},
        {BleEvent::ready("D4", BleRole::central, BleProtocol::bitchat), false, "a central ready"},
    };
    for (const auto& item : cases) {
        backend->events().publish(item.event);
        // Looked up directly after publishing, with no settling in between: the link must be
        // entered while the event is being handled, before any connection is made.
        const bool opened =
            generationNow->link(BitchatDiscoveryGeneration::linkKey(BleRole::central, item.event.device())) != nullptr;
        EXPECT_EQ(opened, item.opened) << item.what;
    }
    settleFor(1s);
}

TEST_F(BitchatDiscoveryGenerationTest, CloseWaitsForRunningJobs) {
    auto& peer = addForeignPeer("F1", 0x40);
    running({&peer});
    SharedResult<void> gate;
    room()->receiveGate = gate;
    deliver("F1", packetOf(peer, BitchatType::message));
    ASSERT_EQ(generation()->jobCount(), 1u);
    const auto closing = generation()->close();
    settle();
    // The one job is still held by the gate, so close() must not be finished even after everything
    // else has settled. It may finish once the gate completes and the job count is back to zero.
    EXPECT_FALSE(closing.isFinished());
    gate.complete();
    settle();
    EXPECT_TRUE(closing.isFinished());
    EXPECT_EQ(generation()->jobCount(), 0u);
}

}  // namespace
}  // namespace ulvox::bitchat::runtime_testing

namespace ulvox::bitchat::runtime_testing {
namespace {

class BitchatPeopleTest : public BitchatDiscoveryGenerationTest {};

TEST_F(BitchatPeopleTest, APublicAuthorIsShownOnlyWithAnUnmutedChoice) {
    auto& peer = addForeignPeer("F1", 0x40);
    running({&peer});
    const auto author = hexEncode(peer.persona.snapshot->peerId);
    const auto announcement = public_test::signedV1(peer.persona, BitchatType::announcement,
                                                    public_test::announcementOf(peer.persona, "Bob"), kWallClock);
    // Delivered once, before any choice exists. The rows below change just the choice, so a person
    // who appears in the second row shows that choices are applied when people are asked for, not
    // when the announcement comes in.
    deliver("F1", announcement.bytes());
    struct Case {
        std::optional<BitchatAuthorChoice> choice;
        bool listed;
        bool shown;
        const char* what;
    };
    // The first flag of a choice is muted, the second blocked. Being listed takes a choice that is
    // not blocked; being shown also takes one that is not muted, so a muted author is listed but
    // has no conversation person.
    const std::vector<Case> cases = {
        {std::nullopt, false, false, "no choice yet"},
        {BitchatAuthorChoice{false, false}, true, true, "an open choice"},
        {BitchatAuthorChoice{true, false}, true, false, "muted"},
        {BitchatAuthorChoice{false, true}, false, false, "blocked"},
    };
    for (const auto& item : cases) {
        // Removes the choice of the row before, which the row without a choice relies on.
        room()->choices.erase(author);
        if (item.choice) room()->choices[author] = *item.choice;
        EXPECT_EQ(runtime->people().size(), item.listed ? 1u : 0u) << item.what;
        EXPECT_EQ(runtime->publicConversationPerson(author).has_value(), item.shown) << item.what;
    }
}

TEST_F(BitchatPeopleTest, ARotationMakesNewGenerationsAndDrainsTheOld) {
    auto& peer = addForeignPeer("F1", 0x40);
    running({&peer});
    // Keeping the old generation alive lets its state be read after the change, and its address
    // cannot be reused, so comparing pointers truly tells the new one from the old.
    const auto first = generation();
    ASSERT_EQ(privates.size(), 1u);
    transport->discovery = 2;
    maintenance();
    // Checks for null first, as there may be no generation for a moment between the old one and
    // the new one.
    ASSERT_TRUE(runUntil([&] { return generation() && generation() != first; }, 5s));
    EXPECT_EQ(privates.size(), 2u);
    EXPECT_TRUE(privates[0]->isRetired);
    // Exactly one close among two private sides: the old one is drained and the new one stays
    // open.
    EXPECT_EQ(log.count("private.close"), 1u);
    EXPECT_TRUE(first->retired());
    EXPECT_NE(hexEncode(generation()->snapshot()->peerId), hexEncode(first->snapshot()->peerId));
    // The new persona announces itself on the link as soon as it has one.
    ASSERT_TRUE(runUntil([&] { return linkedTo(peer); }, 30s));
}

}  // namespace
}  // namespace ulvox::bitchat::runtime_testing


namespace ulvox::bitchat::runtime_testing {
namespace {

// The reference bytes of bitchat/bitchat_reference.json (made by
// ulvox_protocol/tests/bitchat_reference.py from the packet layouts alone),
// as a foreign peer sends them.
class BitchatReferenceBytesTest : public BitchatDiscoveryGenerationTest {};

TEST_F(BitchatReferenceBytesTest, AReferenceAnnouncementReachesThePresence) {
    const auto vectors = test::readVectors("bitchat/bitchat_reference.json");
    auto& peer = addForeignPeer("F1", 0x40);
    running({&peer});
    notify(peer, test::hex(vectors["signedAnnouncement"].get<std::string>()));
    // The presence lists the peer although no author choice was made. Choices are applied in
    // runtime->people(), so this test needs none.
    ASSERT_TRUE(runUntil([&] { return generation()->presence().people().size() == 1; }, 2s));
    const auto person = generation()->presence().people()[0];
    EXPECT_EQ(person.peer, vectors["inputs"]["sender"].get<std::string>());
    EXPECT_EQ(person.nickname, vectors["inputs"]["nickname"].get<std::string>());
    EXPECT_EQ(room()->receivedTypes(), std::vector<int>{1});
}

// The peer's end of the link may still have been opening when this
// device's first announcement reached it, and have dropped it: without
// this device's keys it would drop its public posts too, for a whole
// interval. Its own first announcement over the link shows its end open and
// is answered at once; its next ones, or a relayed one, are not.
TEST_F(BitchatReferenceBytesTest, ANeighboursFirstAnnouncementOverALinkIsAnsweredOnce) {
    const auto vectors = test::readVectors("bitchat/bitchat_reference.json");
    auto& peer = addForeignPeer("F1", 0x40);
    running({&peer});
    ASSERT_TRUE(runUntil([&] { return announcementsAt(peer).size() == 1; }, 5s));
    const Bytes own = test::hex(vectors["signedAnnouncement"].get<std::string>());
    Bytes relayed = own;
    // The copy differs from the peer's own announcement in this one byte, which is enough to make
    // it count as relayed.
    relayed[2] = 6;

    // Sent before the peer's own announcement on purpose: it must neither be answered nor use up
    // the one answer, which the next announcement still gets.
    notify(peer, relayed);
    settleFor(2s, 100ms);
    EXPECT_EQ(announcementsAt(peer).size(), 1u) << "a relayed announcement names no neighbour";
    notify(peer, own);
    ASSERT_TRUE(runUntil([&] { return announcementsAt(peer).size() == 2; }, 2s));
    notify(peer, own);
    settleFor(5s, 100ms);
    EXPECT_EQ(announcementsAt(peer).size(), 2u) << "answered once";
}

// The link an announcement waits on can be given up under it: the other
// link of a pair is kept, or the neighbour goes. That ends the
// announcement over that link, not the runtime.
TEST_F(BitchatReferenceBytesTest, AnAnnouncementWhoseLinkGoesWhileItWaitsLeavesTheRuntimeRunning) {
    const auto vectors = test::readVectors("bitchat/bitchat_reference.json");
    auto& peer = addForeignPeer("F1", 0x40);
    running({&peer});
    ASSERT_TRUE(runUntil([&] { return announcementsAt(peer).size() == 1; }, 5s));
    // The peer's announcement is on its way; the answer's write hangs.
    run(peer.radio->notify(ble_gatt::kBitchatCharacteristic,
                           test::hex(vectors["signedAnnouncement"].get<std::string>()), "A"));
    // Set after this device's first announcement has arrived and the peer's has been sent, so the
    // write that hangs is the answer to it.
    air.setHangWrites("A", "F1", true);
    settleFor(1s, 100ms);
    ASSERT_EQ(generation()->presence().people().size(), 1u) << "the announcement was heard";
    air.cut("A", "F1");
    ASSERT_TRUE(runUntil([&] { return !linkedTo(peer); }, 5s));
    settle();
    EXPECT_FALSE(runtime->failed());
    EXPECT_TRUE(runtime->running());
    // The streamed text is evaluated just when the check fails, which means the list has an entry,
    // so front() is not called on an empty list.
    EXPECT_TRUE(reported.empty()) << reported.front();
}

TEST_F(BitchatReferenceBytesTest, ReferenceFragmentsReachTheRoomAsOnePacket) {
    const auto vectors = test::readVectors("bitchat/bitchat_reference.json");
    // The script cut them for a link packet length of 185: an ATT MTU of 188.
    auto& peer = addForeignPeer("F1", 0x40, 188);
    running({&peer});
    for (const auto& fragment : vectors["fragments"]) notify(peer, test::hex(fragment.get<std::string>()));
    settle();
    // The room sees the joined packet and none of its pieces. The seven fragments show up in the
    // diagnostics alone.
    ASSERT_EQ(room()->received.size(), 1u);
    EXPECT_EQ(hexEncode(room()->received[0].bytes()), vectors["fragmentWhole"].get<std::string>());
    EXPECT_EQ(runtime->diagnostics()->fragmentCount(), 7u);
}

}  // namespace
}  // namespace ulvox::bitchat::runtime_testing

namespace ulvox::bitchat::runtime_testing {
namespace {

class BitchatModeOffTest : public BitchatDiscoveryGenerationTest {};

TEST_F(BitchatModeOffTest, TurningBitchatOffStopsItsScanningAndClosesTheLinks) {
    auto& first = addForeignPeer("F1", 0x40);
    auto& second = addForeignPeer("F2", 0x50);
    running({&first, &second});
    EXPECT_EQ(ble->bitchatLinkCount(), 2u);
    EXPECT_TRUE(ble->bitchatDiscovery());
    mode->turnOff();
    // The links are closed some time after the mode changes, so their count is awaited; the
    // scanning flag, the run and the radio connections are checked once it has reached zero.
    ASSERT_TRUE(runUntil([&] { return ble->bitchatLinkCount() == 0; }, 5s));
    EXPECT_FALSE(ble->bitchatDiscovery());
    EXPECT_EQ(runtime->activeRun(), nullptr);
    EXPECT_FALSE(radio->isConnected("F1"));
    EXPECT_FALSE(radio->isConnected("F2"));
    // Nothing comes back while the mode stays off.
    settleFor(30s, 1s);
    // The 30 s before cover several periodic runs, and this adds one more. Both peers are still on
    // the air, so a scan or a reconnect left over would bring a link back.
    maintenance();
    EXPECT_EQ(ble->bitchatLinkCount(), 0u);
}

}  // namespace
}  // namespace ulvox::bitchat::runtime_testing

namespace ulvox::bitchat::runtime_testing {
namespace {

class BitchatRunTest : public BitchatDiscoveryGenerationTest {
protected:
    // Publishes a discovery for a device name without adding a peer to the air, which is enough to
    // test the reservation of a link but not a finished connection.
    void discover(const std::string& device) {
        backend->events().publish(
            BleEvent::discovered(device, BleProtocol::bitchat, -50, clock.now(), {ble_gatt::kBitchatService}));
    }
};

TEST_F(BitchatRunTest, ThePeripheralIsAskedForOnlyWhileVisible) {
    for (const bool visible : {false, true}) {
        SCOPED_TRACE(visible ? "visible" : "invisible");
        // Set before the runtime starts or is told of a change, since that is when the run decides
        // about the peripheral. The first pass starts the runtime and the second one reuses it.
        mode->visible = visible;
        mode->lapse();
        if (!runtime) {
            running({});
        } else {
            mode->changes.update();
            ASSERT_TRUE(runUntil([&] { return runtime->running(); }));
        }
        // Asks for the active run again in each pass and does not keep one from the pass before.
        EXPECT_EQ(runtime->activeRun()->peripheralStarted(), visible);
    }
}

TEST_F(BitchatRunTest, ReservationsTheTransportRefusesOpenNothing) {
    running({});
    const auto current = generation();
    discover("D1");
    discover("D1");
    EXPECT_EQ(current->linkCount(), 1u) << "a second open of one device";
    // D1 already holds one place, so D2 to D6 fill the six and D7 is the seventh device and is
    // turned away. Places go by order of discovery and count from the reservation, before any
    // connection.
    for (const char* device : {"D2", "D3", "D4", "D5", "D6", "D7"}) discover(device);
    // Six Bitchat links at most share the radio's budget with the own mesh.
    EXPECT_EQ(current->linkCount(), BleMeshTransport::kReadyLimit);
    EXPECT_EQ(current->link(BitchatDiscoveryGeneration::linkKey(BleRole::central, "D7")), nullptr);
    settleFor(1s);
}

}  // namespace
}  // namespace ulvox::bitchat::runtime_testing

namespace ulvox::bitchat::runtime_testing {
namespace {

class BitchatDispatchTest : public BitchatDiscoveryGenerationTest {};

TEST_F(BitchatDispatchTest, APacketQueuedBeforeTheRadioChangesIsSkipped) {
    auto& peer = addForeignPeer("F1", 0x40);
    running({&peer});
    SharedResult<void> gate;
    room()->receiveGate = gate;
    deliver("F1", packetOf(peer, BitchatType::message));
    // A different type from the packet in dispatch, so the list of received types tells which of
    // the two got through.
    deliver("F1", packetOf(peer, BitchatType::leave));
    ASSERT_EQ(generation()->queuedArrivals(), 1u);
    const auto first = room()->radio;
    // Retired while the first packet is in the room and the second still waits. The first one
    // finishes, but the second belongs to a radio that is no longer current and must not reach the
    // room.
    first->retire();
    room()->receiveGate.reset();
    gate.complete();
    settle();
    EXPECT_EQ(room()->receivedTypes(), std::vector<int>{2});
    // The next maintenance closes the old binding and attaches a new one.
    maintenance();
    EXPECT_TRUE(room()->closed(first));
    EXPECT_NE(room()->radio, first);
    deliver("F1", packetOf(peer, BitchatType::leave));
    // The 3 comes from the packet delivered after the new binding. The earlier one of that type
    // was skipped and is not made up for.
    EXPECT_EQ(room()->receivedTypes(), (std::vector<int>{2, 3}));
}

TEST_F(BitchatDispatchTest, AFailedDispatchWhileCurrentFailsTheRuntime) {
    auto& peer = addForeignPeer("F1", 0x40);
    running({&peer});
    // The room refuses while link and generation are still current, so nothing excuses the error:
    // it is reported once, with the prefix "Bitchat: ", and the runtime stops.
    room()->receiveFails = true;
    deliver("F1", packetOf(peer, BitchatType::message));
    EXPECT_TRUE(runtime->failed());
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], "Bitchat: room refused the packet");
    EXPECT_FALSE(runtime->running());
}

TEST_F(BitchatDispatchTest, APacketWhoseLinkWentWhileHandledIsDroppedWithoutFailingTheRuntime) {
    auto& peer = addForeignPeer("F1", 0x40);
    running({&peer});
    SharedResult<void> gate;
    room()->receiveGate = gate;
    // The room takes the packet first and fails after the gate opens, which leaves time to remove
    // the link in between.
    room()->receiveFailsAfterGate = true;
    deliver("F1", packetOf(peer, BitchatType::message));
    ASSERT_EQ(room()->received.size(), 1u);
    air.cut("A", "F1");
    // The link must be gone before the gate opens. Otherwise the error would come while the link
    // is current and fail the runtime, as in AFailedDispatchWhileCurrentFailsTheRuntime.
    ASSERT_TRUE(runUntil([&] { return !linkedTo(peer); }, 5s));
    room()->receiveGate.reset();
    gate.complete();
    settle();
    EXPECT_FALSE(runtime->failed());
    EXPECT_TRUE(runtime->running());
    EXPECT_TRUE(reported.empty());
}

}  // namespace
}  // namespace ulvox::bitchat::runtime_testing
