// The relay of a discovery generation over real Bitchat links to foreign
// peers on the memory air: what it repeats, to whom, after how long and
// with which TTL; duplicates, unknown senders, refused claims and a changed
// power schedule; relay fragments for narrow links; and its bounds on jobs
// and fragment flows.
#include "ulvoxen_app/bitchat/runtime/bitchat_relay_runtime.h"

#include <gtest/gtest.h>

#include "ulvox_protocol/bitchat/bitchat_fragments.h"
#include "ulvox_protocol/bitchat/bitchat_records.h"
#include "ulvoxen_app/bitchat/runtime/tests/runtime_test_bed.h"

namespace ulvox::bitchat::runtime_testing {
namespace {

using public_test::announcementOf;
using public_test::signedV1;

// A test calls running() first, delivers packets as if a neighbour had sent them, moves the clock
// with settleFor(), and then checks two things: what the peers were written, through
// relayedCopies(), and the counters of the live relay, through relay().
class BitchatRelayRuntimeTest : public RuntimeBed {
protected:
    // The factory is set before running() starts the runtime and works on the timers of the bed,
    // so the relay's delays pass only when a test moves the clock.
    BitchatRelayRuntimeTest() { relayFactory = bitchatRelayFactory(timers); }

    // Returns with each listed peer linked and announced and its write list empty, so that a test
    // counts only what it caused itself. The function is void because the ASSERT_ macros need
    // that.
    void running(const std::vector<ForeignPeer*>& linked) {
        startBluetooth();
        start();
        ASSERT_TRUE(runUntil([&] { return runtime->running(); }));
        for (auto* peer : linked) ASSERT_TRUE(runUntil([&] { return linkedTo(*peer); })) << peer->address;
        settle();
        // The peers announce themselves, so that their keys are known.
        for (auto* peer : linked) deliver(peer->address, announcementFrom(*peer).bytes());
        // The announcements are packets as well and may be repeated to the other peers. One second
        // is far more than the longest delay named below, 150 ms, so such repetitions are over
        // before the lists are cleared.
        settleFor(1s);
        for (auto* peer : linked) peer->writes.clear();
    }

    BitchatFrame announcementFrom(const ForeignPeer& peer) {
        return signedV1(peer.persona, BitchatType::announcement, announcementOf(peer.persona), kWallClock);
    }
    // The time is in milliseconds. The same peer, text and time must give the same bytes,
    // signature included, since some tests build a frame a second time to look for it among the
    // writes. Packets meant to be different therefore need another text or time.
    BitchatFrame messageFrom(const ForeignPeer& peer, const std::string& text, std::int64_t at = kWallClock) {
        return signedV1(peer.persona, BitchatType::message, toBytes(text), at);
    }
    // The writes the peer received that are exactly this packet relayed.
    static std::vector<Bytes> relayedCopies(const ForeignPeer& peer, const BitchatFrame& frame) {
        // Byte 2 holds the TTL, which a relay lowers, so it is left out of the comparison and
        // callers read it from the copy, as in copies[0][2]. A packet that went out in fragments
        // gives no copy here.
        std::vector<Bytes> copies;
        const ByteView original = frame.bytes();
        for (const auto& bytes : peer.writes) {
            if (bytes.size() != original.size()) continue;
            bool same = true;
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                if (i != 2 && bytes[i] != original[i]) same = false;
            }
            if (same) copies.push_back(bytes);
        }
        return copies;
    }
    // Null when there is no generation or the generation has no such relay. The pointer does not
    // own the relay, so call this again after a step that can retire it instead of keeping the
    // result.
    BitchatRelayOwner* relay() {
        return dynamic_cast<BitchatRelayOwner*>(generation() ? generation()->relay().get() : nullptr);
    }
};

TEST_F(BitchatRelayRuntimeTest, ASignedMessageIsRepeatedOnceOnTheOtherLinksAfterItsDelay) {
    auto& a = addForeignPeer("F1", 0x40);
    auto& b = addForeignPeer("F2", 0x50);
    auto& c = addForeignPeer("F3", 0x60);
    running({&a, &b, &c});
    ASSERT_NE(relay(), nullptr);
    const BitchatFrame message = messageFrom(a, "hello");
    deliver("F1", message.bytes());
    // Three live links: the delay is 60 to 150 ms.
    advance(59ms);
    settle();
    // The shortest delay is not over at 59 ms, so the message is queued but unwritten. The next
    // 200 ms reach 259 ms, past the longest delay of 150 ms, whatever delay was picked.
    EXPECT_TRUE(relayedCopies(b, message).empty());
    EXPECT_EQ(relay()->jobCount(), 1u);
    settleFor(200ms, 10ms);
    for (const auto* peer : {&b, &c}) {
        const auto copies = relayedCopies(*peer, message);
        ASSERT_EQ(copies.size(), 1u) << peer->address;
        EXPECT_EQ(copies[0][2], 5) << "TTL 7 capped at 6 for 3 links, less one";
    }
    EXPECT_TRUE(relayedCopies(a, message).empty()) << "never back to where it came from";
    EXPECT_EQ(relay()->jobCount(), 0u);
    // The claim is booked on the link the packet came in on, F1, and not on the links it is
    // repeated to.
    EXPECT_EQ(transport->claims.back(), std::make_pair(std::string("relay"), std::string("relay:central:F1")));
    // The same packet again, from another neighbour, is not repeated.
    deliver("F2", message.bytes());
    settleFor(300ms, 10ms);
    // The list of F3 was not cleared in between, so the one copy is that of the first round; a
    // second repetition would make it two.
    EXPECT_EQ(relayedCopies(c, message).size(), 1u);
}

TEST_F(BitchatRelayRuntimeTest, ADuplicateCancelsThePendingRepetitionWithMoreThanTwoLinks) {
    auto& a = addForeignPeer("F1", 0x40);
    auto& b = addForeignPeer("F2", 0x50);
    auto& c = addForeignPeer("F3", 0x60);
    running({&a, &b, &c});
    const BitchatFrame message = messageFrom(a, "heard twice");
    deliver("F1", message.bytes());
    deliver("F2", message.bytes());
    // No time has passed since the first delivery, so the job cannot have run: the duplicate alone
    // removed it. The 300 ms that follow show that no timer of it is left to write anything.
    EXPECT_EQ(relay()->jobCount(), 0u);
    settleFor(300ms, 10ms);
    for (const auto* peer : {&a, &b, &c}) EXPECT_TRUE(relayedCopies(*peer, message).empty()) << peer->address;
}

// The counterpart of the test above: with only two links, the second delivery neither cancels the
// job nor adds another, so F2 gets exactly one copy. Its TTL is 7 less one, which makes 6.
TEST_F(BitchatRelayRuntimeTest, WithTwoLinksADuplicateLeavesTheRepetition) {
    auto& a = addForeignPeer("F1", 0x40);
    auto& b = addForeignPeer("F2", 0x50);
    running({&a, &b});
    const BitchatFrame message = messageFrom(a, "heard twice");
    deliver("F1", message.bytes());
    deliver("F1", message.bytes());
    settleFor(100ms, 5ms);
    const auto copies = relayedCopies(b, message);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0][2], 6) << "no cap with 2 links";
}

TEST_F(BitchatRelayRuntimeTest, RefusedPacketsAreNotRepeated) {
    auto& a = addForeignPeer("F1", 0x40);
    auto& b = addForeignPeer("F2", 0x50);
    running({&a, &b});
    // This persona never announces itself, unlike the peers that running() links, so the relay has
    // no key to check its signature with.
    const TestPersona stranger = public_test::makePersona(0x70);
    struct Case {
        const char* name;
        BitchatFrame frame;
    };
    const BitchatFrame original = messageFrom(a, "tampered");
    Bytes tampered(original.bytes().begin(), original.bytes().end());
    // One flipped bit has to leave the frame decodable, because the decoded result is dereferenced
    // in the table below. What is tested is thus the refusal of a well-formed packet, not of one
    // that cannot be read.
    tampered[30] ^= 1;
    const Case cases[] = {
        {"a sender whose keys are unknown", signedV1(stranger, BitchatType::message, toBytes("hi"), kWallClock)},
        {"a tampered message", *BitchatFrame::tryDecode(tampered)},
        {"an unsigned message", BitchatFrame::v1(toBytes("plain"), a.persona.snapshot->peerId, kWallClock, 7, 2)},
        {"a message 121 seconds old", messageFrom(a, "old", kWallClock - 121000)},
        {"TTL 1", BitchatFrame::v1(toBytes("last hop"), a.persona.snapshot->peerId, kWallClock, 1, 2)},
        {"a tunnel packet", BitchatFrame::v1(Bytes{'U', 'L', 'X', 1, 2}, a.persona.snapshot->peerId, kWallClock, 7, 160)},
    };
    // Each frame is different, so none is dropped as a duplicate of an earlier row, and each row
    // waits 300 ms so that a late repetition would show up under its own name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        deliver("F1", c.frame.bytes());
        settleFor(300ms, 10ms);
        EXPECT_TRUE(relayedCopies(b, c.frame).empty());
    }
}

TEST_F(BitchatRelayRuntimeTest, ARefusedIngressClaimStopsTheRepetition) {
    auto& a = addForeignPeer("F1", 0x40);
    auto& b = addForeignPeer("F2", 0x50);
    running({&a, &b});
    // Claims are refused only from here on, after running(), so that linking and the announcements
    // are not touched by it.
    transport->claimable = false;
    // The announcements from running() may be counted already, so the test compares with this
    // value and not with zero.
    const std::size_t seen = relay()->seenCount();
    const BitchatFrame message = messageFrom(a, "over the rate");
    deliver("F1", message.bytes());
    settleFor(300ms, 10ms);
    EXPECT_TRUE(relayedCopies(b, message).empty());
    // The packet is recorded as seen whether or not its claim succeeds, so the count rises by one
    // although nothing is repeated.
    EXPECT_EQ(relay()->seenCount(), seen + 1) << "still remembered as seen";
}

TEST_F(BitchatRelayRuntimeTest, APowerScheduleChangeStopsRelaying) {
    auto& a = addForeignPeer("F1", 0x40);
    auto& b = addForeignPeer("F2", 0x50);
    running({&a, &b});
    const BitchatFrame pending = messageFrom(a, "pending");
    deliver("F1", pending.bytes());
    // Without this check the empty result further down would prove nothing: the job has to exist
    // before the new schedule can take it away.
    ASSERT_EQ(relay()->jobCount(), 1u);
    // A new schedule retires the owner and its pending job.
    transport->epoch = 2;
    settleFor(300ms, 10ms);
    EXPECT_TRUE(relayedCopies(b, pending).empty());
    // A schedule that forbids relaying repeats nothing at all.
    transport->relay = false;
    const BitchatFrame forbidden = messageFrom(a, "forbidden");
    deliver("F1", forbidden.bytes());
    settleFor(300ms, 10ms);
    EXPECT_TRUE(relayedCopies(b, forbidden).empty());
    // Under a schedule without relaying the generation holds no relay at all, so code that uses
    // relay() has to expect null here.
    EXPECT_EQ(relay(), nullptr);
    // Allowed again, a new owner relays under the new token.
    transport->relay = true;
    const BitchatFrame allowed = messageFrom(a, "allowed");
    deliver("F1", allowed.bytes());
    settleFor(300ms, 10ms);
    EXPECT_EQ(relayedCopies(b, allowed).size(), 1u);
}

TEST_F(BitchatRelayRuntimeTest, APacketTooLongForATargetGoesAsRelayFragmentsOfOneStream) {
    // The last argument is the ATT MTU. Three bytes of it go to the header of a write, which
    // leaves 512 bytes for the wide link and 125 for the narrow one; these are the limits checked
    // below.
    auto& wide = addForeignPeer("F1", 0x40, 515);
    auto& narrow = addForeignPeer("F2", 0x50, 128);
    running({&wide, &narrow});
    // A private packet for someone further on: carried without checks.
    const BitchatFrame message = BitchatFrame::v1(Bytes(300, 0x5A), wide.persona.snapshot->peerId, kWallClock, 7, 17,
                                                  {.recipient = Bytes(8, 0x33)});
    ASSERT_LE(message.bytes().size(), 512u);
    // Both bounds matter: the packet has to arrive whole over the wide link and yet be too long
    // for a single write to the narrow one, or no fragments would be needed.
    ASSERT_GT(message.bytes().size(), 125u);
    deliver("F1", message.bytes());
    settleFor(300ms, 10ms);
    std::set<std::string> streams;
    for (const auto& bytes : narrow.writes) {
        EXPECT_LE(bytes.size(), 125u);
        const auto fragment = BitchatFragment::tryDecode(*BitchatFrame::tryDecode(bytes));
        ASSERT_TRUE(fragment);
        // Collecting the stream ids in a set shows that the pieces belong together: pieces cut
        // under two ids would leave two entries.
        streams.insert(hexEncode(fragment->streamId()));
    }
    EXPECT_EQ(streams.size(), 1u);
    const auto whole = narrow.packets(protocolClock());
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].ttl(), 6);
    EXPECT_EQ(relayedCopies(narrow, message).size(), 0u);
    // The rebuilt packet has to equal the original byte for byte, apart from the TTL lowered from
    // 7 to 6. Cutting a packet into pieces must not change its contents.
    Bytes expected(message.bytes().begin(), message.bytes().end());
    expected[2] = 6;
    EXPECT_EQ(hexEncode(whole[0].bytes()), hexEncode(expected));
}

TEST_F(BitchatRelayRuntimeTest, AtMostFiveHundredTwelveJobsWait) {
    auto& a = addForeignPeer("F1", 0x40);
    auto& b = addForeignPeer("F2", 0x50);
    running({&a, &b});
    const std::size_t seen = relay()->seenCount();
    // The texts differ by their number, so these are 520 separate packets, and the clock stands
    // still while they arrive, so no job can finish and make room.
    for (int i = 0; i < 520; ++i) deliver("F1", messageFrom(a, "message " + std::to_string(i)).bytes());
    EXPECT_EQ(relay()->jobCount(), 512u);
    // The eight packets beyond the bound, numbers 512 to 519, get no job but are still recorded as
    // seen.
    EXPECT_EQ(relay()->seenCount(), seen + 520);
    settleFor(300ms, 10ms);
    EXPECT_EQ(relay()->jobCount(), 0u);
    // Numbering starts at 0, so "message 511" is the 512th packet and the last one with a job,
    // while "message 512" is the first one refused.
    EXPECT_EQ(relayedCopies(b, messageFrom(a, "message 511")).size(), 1u);
    EXPECT_TRUE(relayedCopies(b, messageFrom(a, "message 512")).empty());
}

TEST_F(BitchatRelayRuntimeTest, FragmentFlowsAreBoundedInCountAndAge) {
    auto& a = addForeignPeer("F1", 0x40);
    auto& b = addForeignPeer("F2", 0x50);
    running({&a, &b});
    // Delivers just the first piece of a packet, so the flow can never become whole and stays open
    // until it expires.
    const auto firstFragment = [&a](int stream) {
        const BitchatFrame whole = BitchatFrame::v1(Bytes(400, 7), a.persona.snapshot->peerId, kWallClock, 7, 2);
        Bytes id(8, 0);
        // The stream number goes into the last two bytes of the id, high byte first: 500 is 0x01F4
        // and gives 0x01 and 0xF4. Numbers up to 65535 thus stay distinct.
        id[6] = static_cast<std::uint8_t>(stream >> 8);
        id[7] = static_cast<std::uint8_t>(stream);
        return (*BitchatFragments::split(whole, 512, 182, id))[0];
    };
    for (int i = 0; i < 129; ++i) deliver("F1", firstFragment(i).bytes());
    EXPECT_EQ(relay()->flowCount(), 128u) << "the 129th flow is refused";
    EXPECT_GT(relay()->pendingFragmentBytes(), 0u);
    settleFor(100ms, 10ms);
    std::size_t relayedFragments = 0;
    for (const auto& bytes : b.writes) {
        const auto frame = BitchatFrame::tryDecode(bytes);
        if (frame && frame->type() == 32) ++relayedFragments;
    }
    // The fragment whose flow was refused is not repeated either: 129 arrived and 128 went on.
    EXPECT_EQ(relayedFragments, 128u);
    // A flow lives 30 seconds from its first fragment.
    settleFor(31s, 1s);
    deliver("F1", firstFragment(500).bytes());
    // The one flow left is the new one, number 500. The 128 old ones no longer count, so a full
    // table takes new flows again once the old ones have aged out.
    EXPECT_EQ(relay()->flowCount(), 1u);
}

TEST_F(BitchatRelayRuntimeTest, APrivateExchangeBetweenTwoNeighboursPassesThrough) {
    // Links wide enough for padded Noise packets to go whole.
    auto& a = addForeignPeer("F1", 0x40, 515);
    auto& b = addForeignPeer("F2", 0x50, 515);
    running({&a, &b});
    // Each id serves twice: as the recipient of packets going to that peer and as the sender of
    // packets coming from it.
    const Bytes toB = b.persona.snapshot->peerId;
    const Bytes toA = a.persona.snapshot->peerId;
    struct Step {
        const char* name;
        ForeignPeer* from;
        ForeignPeer* to;
        BitchatFrame frame;
        std::chrono::milliseconds earliest;
    };
    const Step steps[] = {
        {"A's handshake", &a, &b,
         BitchatFrame::v1(Bytes(32, 1), toA, kWallClock, 7, 16, {.recipient = toB}), 10ms},
        {"B's answer", &b, &a, BitchatFrame::v1(Bytes(80, 2), toB, kWallClock, 7, 16, {.recipient = toA}), 10ms},
        {"A's encrypted message", &a, &b,
         BitchatFrame::v1(Bytes(120, 3), toA, kWallClock, 7, 17, {.recipient = toB}), 20ms},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        deliver(step.from->address, step.frame.bytes());
        // One millisecond before the earliest time nothing may have gone out: 9 ms for the
        // handshake packets, 19 ms for the encrypted one. The 100 ms after that have to be enough
        // for the repetition.
        advance(step.earliest - 1ms);
        settle();
        EXPECT_TRUE(relayedCopies(*step.to, step.frame).empty());
        settleFor(100ms, 5ms);
        const auto copies = relayedCopies(*step.to, step.frame);
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(copies[0][2], 6);
        EXPECT_TRUE(relayedCopies(*step.from, step.frame).empty());
    }
}

TEST_F(BitchatRelayRuntimeTest, PendingFragmentDataStopsAtFourMebibytes) {
    auto& a = addForeignPeer("F1", 0x40, 515);
    auto& b = addForeignPeer("F2", 0x50, 515);
    running({&a, &b});
    // Fragments of one long private packet for someone further on: their
    // data counts until the flow is whole. Incompressible data, so every
    // fragment keeps its size on the wire.
    std::uint32_t seed = 7;
    // The seed carries on from call to call, so two fragments with the same index and length still
    // hold different data and are different packets. As it starts from a fixed value, each run
    // sees the same bytes.
    const auto data = [&seed](std::size_t length) {
        Bytes bytes(length);
        for (auto& byte : bytes) {
            seed = seed * 1664525u + 1013904223u;
            byte = static_cast<std::uint8_t>(seed >> 24);
        }
        return bytes;
    };
    // The index and the total are written as two bytes each, high byte first; 10000 is 0x2710 and
    // becomes 0x27 and 0x10. Both have to stay below 65536.
    const int total = 10000;
    const auto fragment = [&](int index, std::size_t length) {
        Bytes payload(kBitchatFragmentIdSize, 0x21);
        payload.push_back(static_cast<std::uint8_t>(index >> 8));
        payload.push_back(static_cast<std::uint8_t>(index));
        payload.push_back(static_cast<std::uint8_t>(total >> 8));
        payload.push_back(static_cast<std::uint8_t>(total));
        payload.push_back(17);
        const Bytes chunk = data(length);
        payload.insert(payload.end(), chunk.begin(), chunk.end());
        return BitchatFrame::v1(payload, a.persona.snapshot->peerId, kWallClock, 7,
                                static_cast<int>(BitchatType::fragment), {.recipient = Bytes(8, 0x33)});
    };
    // An empty fragment measures everything that is not data, and the rest of the 512 bytes is
    // what one fragment can carry. The check that follows makes sure a full fragment really comes
    // to 512 bytes.
    const std::size_t chunk = 512 - fragment(0, 0).bytes().size();
    ASSERT_EQ(fragment(0, chunk).bytes().size(), 512u);
    const std::size_t bound = BitchatRelayOwner::kMaximumPendingFragmentBytes;
    const int whole = static_cast<int>(bound / chunk);
    // Keeps the indexes used below apart: 0 to whole - 1 for the full fragments, whole for the one
    // refused, and total - 1 for the short last one. The flow also stays incomplete, so its data
    // keeps counting.
    ASSERT_LT(whole + 2, total);
    for (int index = 0; index < whole; ++index) {
        deliver("F1", fragment(index, chunk).bytes());
        // The jobs drain now and then, so that only the data bound refuses.
        if (index % 400 == 399) settleFor(300ms, 10ms);
    }
    EXPECT_EQ(relay()->pendingFragmentBytes(), static_cast<std::size_t>(whole) * chunk);
    settleFor(300ms, 10ms);
    b.writes.clear();
    struct Row {
        const char* name;
        int index;
        std::size_t length;
        bool relayed;
    };
    // Less than one full chunk, being the remainder of the division above.
    const std::size_t left = bound - static_cast<std::size_t>(whole) * chunk;
    // The last fragment may be short: it fills the bound exactly.
    const Row rows[] = {
        {"a fragment that fills the bound exactly", total - 1, left, true},
        {"any more data", whole, 64, false},
        {"a fragment seen before, which holds no more data", 0, chunk, true},
    };
    // The order of the rows matters. The first fills the bound, so the second has no room for even
    // 64 bytes. The third has new data but an index already held, so it is neither a duplicate
    // packet nor additional data, and it passes even though the bound is reached.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const BitchatFrame piece = fragment(row.index, row.length);
        deliver("F1", piece.bytes());
        settleFor(300ms, 10ms);
        EXPECT_EQ(relayedCopies(b, piece).size(), row.relayed ? 1u : 0u);
    }
    EXPECT_EQ(relay()->pendingFragmentBytes(), bound);
}

TEST_F(BitchatRelayRuntimeTest, ARefusedWriteStopsTheLaterPiecesOfItsPacket) {
    auto& wide = addForeignPeer("F1", 0x40, 515);
    auto& narrow = addForeignPeer("F2", 0x50, 128);
    running({&wide, &narrow});
    // Writes to the narrow link hang, so the first pieces of the first jobs
    // take every slot its queue has and the later jobs' first pieces are
    // refused: those jobs end at once and never write a later piece.
    air.setHangWrites("A", "F2", true);
    // The packets differ in both payload byte and time, so each is a packet of its own, and all
    // are of equal length and hence cut into the same number of pieces.
    const int packets = 24;
    for (int i = 0; i < packets; ++i) {
        const BitchatFrame message =
            BitchatFrame::v1(Bytes(300, static_cast<std::uint8_t>(i)), wide.persona.snapshot->peerId, kWallClock + i,
                             7, 17, {.recipient = Bytes(8, 0x33)});
        deliver("F1", message.bytes());
    }
    settleFor(300ms, 10ms);
    // By now each job has tried its first piece. Jobs whose write was refused are gone, so what is
    // left is the number that found a slot, a figure the test takes as it comes.
    const std::size_t admitted = relay()->jobCount();
    EXPECT_GT(admitted, 0u);
    EXPECT_LT(admitted, static_cast<std::size_t>(packets)) << "the refused jobs are gone";
    air.setHangWrites("A", "F2", false);
    air.releaseHungWrites("A", "F2");
    settleFor(300ms, 10ms);
    EXPECT_EQ(relay()->jobCount(), 0u);
    std::map<std::string, std::set<int>> streams;
    int total = 0;
    for (const auto& bytes : narrow.writes) {
        const auto fragment = BitchatFragment::tryDecode(*BitchatFrame::tryDecode(bytes));
        ASSERT_TRUE(fragment);
        streams[hexEncode(fragment->streamId())].insert(fragment->index());
        total = fragment->total();
    }
    // Only the admitted packets went on, with every later piece (the one
    // write on the air when the link hung was lost with it).
    EXPECT_EQ(streams.size(), admitted);
    // The check starts at index 1 because a first piece may be the lost write. From there on each
    // admitted stream has to be complete up to its last piece.
    for (const auto& [stream, indexes] : streams) {
        for (int index = 1; index < total; ++index) EXPECT_EQ(indexes.count(index), 1u) << stream << " " << index;
    }
}

TEST_F(BitchatRelayRuntimeTest, AClockThatGoesBackRetiresTheRelay) {
    auto& a = addForeignPeer("F1", 0x40);
    auto& b = addForeignPeer("F2", 0x50);
    running({&a, &b});
    const BitchatFrame before = messageFrom(a, "before");
    deliver("F1", before.bytes());
    ASSERT_EQ(relay()->jobCount(), 1u);
    // A weak pointer, so that the test does not itself keep the old relay alive. Afterwards it may
    // be destroyed or merely no longer current; both count as retired.
    const std::weak_ptr<BitchatRelay> first = generation()->relay();
    transport->rewound = 1s;
    const BitchatFrame earlier = messageFrom(a, "at an earlier time");
    deliver("F1", earlier.bytes());
    settleFor(300ms, 10ms);
    const std::shared_ptr<BitchatRelay> retired = first.lock();
    EXPECT_TRUE(!retired || !retired->current());
    EXPECT_TRUE(relayedCopies(b, before).empty()) << "the pending repetition went with the relay";
    EXPECT_TRUE(relayedCopies(b, earlier).empty());
}

}  // namespace
}  // namespace ulvox::bitchat::runtime_testing
