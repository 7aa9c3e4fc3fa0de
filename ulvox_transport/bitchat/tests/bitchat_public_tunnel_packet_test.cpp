// The public tunnel's envelope and its admission: which Bitchat packets are
// envelopes, how many frame bytes a link carries, which mesh frames are let
// through to the mesh router, with how many hops and how much time, and when
// an admitted packet stops being current.
#include "ulvox_transport/bitchat/bitchat_public_tunnel_packet.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "test_support/expect_error.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/area/area_flag.h"

namespace ulvox::bitchat::public_tunnel_packet_test {
namespace {

using namespace std::chrono_literals;
using test::expectError;

// Eight bytes, the length of a Bitchat sender id; the addressed row of EnvelopeTable uses eight
// for the recipient too.
const Bytes kSender{5, 5, 5, 5, 5, 5, 5, 5};
constexpr std::int64_t kNowMs = 1'760'000'000'000;
// The same instant as kNowMs in the other time type. Admission takes both: kNowMs to judge the
// packet's timestamp, kNow as the start of the packet's own time.
const ProtocolTime kNow = ProtocolTime(std::chrono::milliseconds(kNowMs));

class BitchatPublicTunnelPacketTest : public ::testing::Test {
protected:
    // Fixed seeds give both identities the same ids and keys on each run. The stranger's seeds
    // differ from the author's, so one can sign or claim what belongs to the other.
    BitchatPublicTunnelPacketTest()
        : m_author(MeshIdentity::fromPrivateSeeds(Bytes(32, 0x51), Bytes(32, 0x52))),
          m_stranger(MeshIdentity::fromPrivateSeeds(Bytes(32, 0x61), Bytes(32, 0x62))) {}

    // The id is derived from the same keys that are stored under "identity", so the two agree. The
    // default name suits posts; a flag needs "Ulvoxen", and AdmissionTable shows "Ana" refused
    // there.
    ValueMap profile(const MeshIdentity& who, const std::string& name = "Ana") const {
        return ValueMap{{"id", who.id()}, {"name", name}, {"identity", who.publicKeys()}};
    }
    // A body that is admitted as it stands. The entries of `extra` are set last, so a row can
    // spoil one field while the others stay valid, and a refusal points at that field.
    ValueMap postBody(ValueMap extra = {}) const {
        ValueMap body{{"version", 4},         {"kind", "public"}, {"id", "post-1"},
                      {"profile", profile(m_author)}, {"text", "Water at the town hall"},
                      {"alert", false},       {"reach", 7},       {"lifetimeMs", 3600000}};
        for (const auto& [key, value] : extra) body.set(key, value);
        return body;
    }
    // Like postBody, but with the work a flag must carry. The nonce is searched for "post-1" and
    // the author's id, so a case that overrides "ack" keeps a nonce found for the old value.
    ValueMap flagBody(ValueMap extra = {}) const {
        // Counts up from 0 to the first nonce whose work passes. The search is repeated on each
        // call, since nothing is cached.
        std::int64_t nonce = 0;
        while (!AreaFlag::validWork("post-1", m_author.id(), nonce)) ++nonce;
        ValueMap body{{"version", 4},  {"kind", "areaFlag"}, {"id", "flag-1"}, {"profile", profile(m_author, "Ulvoxen")},
                      {"reach", 7},    {"lifetimeMs", 3600000}, {"ack", "post-1"}, {"nonce", nonce}};
        for (const auto& [key, value] : extra) body.set(key, value);
        return body;
    }
    // The wire bytes of a frame of that body signed by `signer`.
    Bytes wire(const ValueMap& body, ValueMap routing = {}, const MeshIdentity* signer = nullptr) const {
        // Signing comes first and the routing values are set afterwards. "hops", "hopLimit" and
        // "remainingMs" can therefore differ between copies while the signature still verifies,
        // whereas a change to `body` is covered by the signature.
        ValueMap frame = MeshWire::sign(body, signer ? *signer : m_author);
        frame.set("remainingMs", 600000);
        // Runs after the default of 600000 ms, so a case can replace "remainingMs" as well.
        for (const auto& [key, value] : routing) frame.set(key, value);
        return MeshWire::encode(frame);
    }
    // A link of 600 leaves room for up to 486 frame bytes, the largest an envelope takes.
    BitchatFrame envelope(const Bytes& frameBytes, int ttl = 7, std::int64_t timestamp = kNowMs) const {
        return BitchatPublicEnvelope::v1(600, frameBytes, ttl, kSender, timestamp).frame();
    }
    // Both lambdas read the fixture when they are called, not now. A test can close the admission
    // or move the clock after the packet was admitted, and the packet sees it at its next check.
    std::shared_ptr<BitchatPublicTunnelPacket> admit(const BitchatFrame& packet) {
        return BitchatPublicTunnelPacket::verifyEnvelope([this] { return admissionOpen; }, kNowMs, packet,
                                                         [this] { return clock; }, kNow);
    }

    MeshIdentity m_author;
    MeshIdentity m_stranger;
    bool admissionOpen = true;
    ProtocolTime clock = kNow;
};

// Covers reading an envelope. The rows sit on both sides of each limit, so a limit moved by one
// turns a row red.
TEST_F(BitchatPublicTunnelPacketTest, EnvelopeTable) {
    const Bytes frameBytes(40, 0x33);
    const Bytes magic{'U', 'L', 'X', 0x01};
    // Builds a packet that differs from a good envelope just in what the row passes. Type 160 is
    // the one the accepted rows carry; the row with type 2 is refused for that alone.
    const auto raw = [](Bytes payload, BitchatFrame::V1Options options = {}, int ttl = 7) {
        return BitchatFrame::v1(payload, kSender, kNowMs, ttl, 160, std::move(options));
    };
    struct Case {
        const char* name;
        BitchatFrame packet;
        bool envelope;
    };
    // The size rows count the whole packet: 22 bytes around the payload plus 4 of magic make 26,
    // so 486 more bytes give 512 and pass, while 487 give 513 and fail.
    const Case cases[] = {
        {"the magic and a frame", raw(concat({magic, frameBytes})), true},
        {"the magic and one byte", raw(concat({magic, Bytes{1}})), true},
        {"the magic alone", raw(magic), false},
        {"a 3-byte payload ULX", raw(Bytes{'U', 'L', 'X'}), false},
        {"magic byte 0x02", raw(concat({Bytes{'U', 'L', 'X', 0x02}, frameBytes})), false},
        {"another type", BitchatFrame::v1(concat({magic, frameBytes}), kSender, kNowMs, 7, 2), false},
        {"addressed", raw(concat({magic, frameBytes}), {.recipient = Bytes(8, 9)}), false},
        {"TTL 8", raw(concat({magic, frameBytes}), {}, 8), false},
        {"TTL 0", raw(concat({magic, frameBytes}), {}, 0), true},
        {"RSR", raw(concat({magic, frameBytes}), {.isRsr = true}), false},
        {"513 bytes", raw(concat({magic, Bytes(487, 1)})), false},
        {"512 bytes", raw(concat({magic, Bytes(486, 1)})), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = BitchatPublicEnvelope::tryDecode(c.packet);
        // An ASSERT ends the whole test here, so later rows do not run after a mismatch; the trace
        // names the row.
        ASSERT_EQ(decoded.has_value(), c.envelope);
        // 44 is 4 bytes of magic plus the 40 of frameBytes, which picks the accepted rows that
        // carry exactly that frame. What comes out must be the frame without the magic.
        if (decoded && c.packet.payloadSection().size() == 44) {
            EXPECT_EQ(Bytes(decoded->opaqueBytes().begin(), decoded->opaqueBytes().end()), frameBytes);
        }
    }
}

TEST_F(BitchatPublicTunnelPacketTest, EnvelopeBoundsFollowTheLinkPacketLength) {
    struct Case {
        std::int64_t link;
        std::size_t most;
    };
    // The largest frame is the smaller of the link length and 512, less 26. A link of 300 gives
    // 274, 512 gives 486, and 600 still gives 486.
    for (const Case c : {Case{100, 74}, Case{300, 274}, Case{511, 485}, Case{512, 486}, Case{600, 486}}) {
        SCOPED_TRACE(c.link);
        const auto written = BitchatPublicEnvelope::v1(c.link, Bytes(c.most, 1), 3, kSender, kNowMs);
        EXPECT_EQ(written.frame().bytes().size(), c.most + 26);
        EXPECT_EQ(written.frame().ttl(), 3);
        EXPECT_FALSE(written.frame().hasSignature());
        EXPECT_TRUE(BitchatPublicEnvelope::tryDecode(written.frame()));
        // One byte over the limit must throw rather than be cut short.
        expectError<FormatError>([&] { BitchatPublicEnvelope::v1(c.link, Bytes(c.most + 1, 1), 3, kSender, kNowMs); },
                                 "Invalid bounded Bitchat public envelope");
    }
    // The nearest values outside the accepted TTL range of 0 to 7.
    for (const int ttl : {-1, 8}) {
        expectError<FormatError>([&] { BitchatPublicEnvelope::v1(600, Bytes(10, 1), ttl, kSender, kNowMs); },
                                 "Invalid bounded Bitchat public envelope");
    }
    // Writing refuses an empty frame just as reading refuses the magic alone.
    expectError<FormatError>([&] { BitchatPublicEnvelope::v1(600, Bytes{}, 3, kSender, kNowMs); },
                             "Invalid bounded Bitchat public envelope");
}

TEST_F(BitchatPublicTunnelPacketTest, AdmissionTable) {
    const auto voice = ValueMap{{"id", "x"}};
    // The stranger's id next to the author's keys. The body is still signed by the author, so the
    // signature fits and the id is what does not match.
    const auto otherProfile = ValueMap{{"id", m_stranger.id()}, {"name", "Ana"}, {"identity", m_author.publicKeys()}};
    struct Case {
        const char* name;
        BitchatFrame packet;
        bool admitted;
        // Left at 0 in refused rows, where the loop moves on before reading it.
        std::int64_t remainingHops = 0;
    };
    // The hops left are the smaller of hop limit and reach, less the hops used, and at most the
    // packet TTL. With reach 3 and hops 2 that is 1; with hops 3 it is 0, which is refused. With
    // hops 1 and TTL 2, six would remain but the TTL cuts them to 2. Time limits are inclusive: a
    // timestamp 120000 ms ahead passes and 120001 does not.
    const Case cases[] = {
        {"a public post", envelope(wire(postBody())), true, 7},
        {"a flag", envelope(wire(flagBody())), true, 7},
        {"hops 2, hop limit 7, reach 3, TTL 7", envelope(wire(postBody({{"reach", 3}}), {{"hops", 2}})), true, 1},
        {"hops 3, hop limit 7, reach 3", envelope(wire(postBody({{"reach", 3}}), {{"hops", 3}})), false},
        {"the packet TTL bounds the hops", envelope(wire(postBody(), {{"hops", 1}}), 2), true, 2},
        {"TTL 0", envelope(wire(postBody()), 0), false},
        {"hop limit 4", envelope(wire(postBody(), {{"hopLimit", 4}, {"hops", 1}})), true, 3},
        {"hop limit 8", envelope(wire(postBody(), {{"hopLimit", 8}})), false},
        {"hop limit 0", envelope(wire(postBody(), {{"hopLimit", 0}})), false},
        {"negative hops", envelope(wire(postBody(), {{"hops", -1}})), false},
        {"reach 2", envelope(wire(postBody({{"reach", 2}}))), false},
        {"version 3", envelope(wire(postBody({{"version", 3}}))), false},
        {"an empty id", envelope(wire(postBody({{"id", ""}}))), false},
        {"an id of 129 characters", envelope(wire(postBody({{"id", std::string(129, 'a')}}))), false},
        {"remaining time above the lifetime", envelope(wire(postBody(), {{"remainingMs", 3600001}})), false},
        {"remaining time 0", envelope(wire(postBody(), {{"remainingMs", 0}})), false},
        {"remaining time equal to the lifetime", envelope(wire(postBody(), {{"remainingMs", 3600000}})), true, 7},
        {"a bulk post", envelope(wire(postBody({{"bulk", true}}))), false},
        {"a large post", envelope(wire(postBody({{"large", true}}))), false},
        {"a direct-only post", envelope(wire(postBody({{"directOnly", true}}))), false},
        {"an area voice key", envelope(wire(postBody({{"areaVoice", voice}}))), false},
        {"a fast voice reach", envelope(wire(postBody({{"voiceFastReach", 3}}))), false},
        {"a profile id that is not its key's", envelope(wire(postBody({{"profile", otherProfile}}))), false},
        {"a profile without identity", envelope(wire(postBody({{"profile", ValueMap{{"id", "x"}, {"name", "A"}}}}))),
         false},
        {"a post that does not parse", envelope(wire(postBody({{"text", ""}}))), false},
        {"a notice kind", envelope(wire(postBody({{"kind", "notice"}}))), false},
        {"signed by another identity", envelope(wire(postBody(), {}, &m_stranger)), false},
        {"a flag whose profile has a fourth key",
         envelope(wire(flagBody({{"profile", [&] {
                                      // The extra key is added before signing, so the signature
                                      // covers it and the refusal comes from the shape of the
                                      // profile.
                                      auto p = profile(m_author, "Ulvoxen");
                                      p.set("age", 30);
                                      return p;
                                  }()}}))),
         false},
        {"a flag named otherwise", envelope(wire(flagBody({{"profile", profile(m_author, "Ana")}}))), false},
        {"a flag of 6 hours", envelope(wire(flagBody({{"lifetimeMs", 21600000}}), {{"remainingMs", 1000}})), true, 7},
        {"a flag of 6 hours and 1 ms", envelope(wire(flagBody({{"lifetimeMs", 21600001}}), {{"remainingMs", 1000}})),
         false},
        {"a flag without proof of work", envelope(wire(flagBody({{"nonce", -1}}))), false},
        {"a flag with an empty ack", envelope(wire(flagBody({{"ack", ""}}))), false},
        {"120 s ahead", envelope(wire(postBody()), 7, kNowMs + 120000), true, 7},
        {"121 s ahead", envelope(wire(postBody()), 7, kNowMs + 120001), false},
        {"121 s behind", envelope(wire(postBody()), 7, kNowMs - 120001), false},
        {"no mesh frame inside", envelope(Bytes(40, 7)), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto packet = admit(c.packet);
        // Compares against null because a refused packet is reported as an empty pointer, not as
        // an exception.
        ASSERT_EQ(packet != nullptr, c.admitted);
        if (!packet) continue;
        EXPECT_EQ(packet->remainingHops(), c.remainingHops);
        // A packet must be current right after admission; otherwise it could not be passed on at
        // all.
        EXPECT_TRUE(packet->current());
    }
}

TEST_F(BitchatPublicTunnelPacketTest, AFlagWhoseWorkFailsIsRefused) {
    // Finds a nonce from 0 upwards that does not pass; it stays 0 if that one already fails.
    // Unlike the row with -1 in AdmissionTable, this is an ordinary non-negative number, so the
    // work itself has to be checked.
    std::int64_t bad = 0;
    while (AreaFlag::validWork("post-1", m_author.id(), bad)) ++bad;
    EXPECT_FALSE(admit(envelope(wire(flagBody({{"nonce", bad}})))));
}

TEST_F(BitchatPublicTunnelPacketTest, AdmittedFrameReentersWithUsedHopsAndLessTime) {
    const auto sos = ValueMap{{"alert", true}, {"sos", true}, {"reach", 7}};
    // Hop limit 6 less 2 used leaves 4, reach 7 leaves 5, and TTL 3 is the smallest, so 3 remain.
    const auto packet = admit(envelope(wire(postBody(sos), {{"hops", 2}, {"hopLimit", 6}}), 3));
    ASSERT_TRUE(packet);
    EXPECT_TRUE(packet->sos());
    EXPECT_EQ(packet->id(), "post-1");
    EXPECT_EQ(packet->remainingHops(), 3);
    // The deadline is the admission time plus the frame's remaining 600000 ms, not its lifetime of
    // 3600000 ms.
    EXPECT_EQ(packet->deadline(), kNow + 600000ms);
    // The identity is built from the signed body and the signature alone. Routing values have no
    // part in it, which lets copies that took different paths be recognised as one frame.
    EXPECT_EQ(packet->frameIdentity(),
              packet->wire().get("_canonicalBody").asText() + "." + packet->wire().get("signature").asText());
    // Time spent waiting after admission must be taken off what the frame carries onward.
    clock = kNow + 1500ms;
    const auto bytes = packet->admissionBytes();
    ASSERT_TRUE(bytes);
    const ValueMap reentered = MeshWire::decode(*bytes);
    EXPECT_EQ(reentered.get("hopLimit").asInteger(), 6);
    // Hop limit 6 with 3 hops used leaves 3, the same as remainingHops(). The loss caused by the
    // packet TTL is thus carried into the mesh frame.
    EXPECT_EQ(reentered.get("hops").asInteger(), 3);
    // 600000 ms less the 1500 that passed since admission.
    EXPECT_EQ(reentered.get("remainingMs").asInteger(), 598500);
    // Rewriting the routing values must leave the author's signature valid, or the next router
    // would drop the frame.
    EXPECT_TRUE(MeshWire::verify(reentered, m_author.publicKeys()));
    EXPECT_EQ(reentered.get("_canonicalBody"), packet->wire().get("_canonicalBody"));

    // Two copies of one signed frame have the same identity.
    const auto copy = admit(envelope(wire(postBody(sos), {{"hops", 0}}), 7));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->frameIdentity(), packet->frameIdentity());
    // Fails if the copy is an SOS with other than 7 hops left. With hops 0, reach 7 and TTL 7,
    // nothing lowers the count.
    EXPECT_FALSE(copy->sos() && copy->remainingHops() != 7);
}

TEST_F(BitchatPublicTunnelPacketTest, CurrencyEndsWithTheAdmissionTheDeadlineOrABackwardClock) {
    struct Case {
        const char* name;
        // Gets the fixture's own switch and clock by reference, so a change reaches the lambdas
        // the packet already holds.
        std::function<void(bool& admission, ProtocolTime& time)> change;
    };
    const Case cases[] = {
        {"the admission closes", [](bool& admission, ProtocolTime&) { admission = false; }},
        {"the deadline is reached", [](bool&, ProtocolTime& time) { time = kNow + 600000ms; }},
        {"the clock goes back", [](bool&, ProtocolTime& time) { time = kNow - 1ms; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous row left one of these changed, and admission would fail with it.
        admissionOpen = true;
        clock = kNow;
        const auto packet = admit(envelope(wire(postBody())));
        ASSERT_TRUE(packet);
        // A successful check at a later time comes first, so that the row with the clock going
        // back moves behind a time the packet has already seen.
        clock = kNow + 10ms;
        ASSERT_TRUE(packet->current());
        c.change(admissionOpen, clock);
        EXPECT_FALSE(packet->current());
        // The bytes must be withheld under the same conditions; a caller that skips current()
        // still gets nothing.
        EXPECT_FALSE(packet->admissionBytes());
        // It latches: putting things back does not revive it.
        admissionOpen = true;
        clock = kNow + 20ms;
        EXPECT_FALSE(packet->current());
    }
    // Nothing is admitted while the admission is closed.
    admissionOpen = false;
    EXPECT_FALSE(admit(envelope(wire(postBody()))));
}

TEST_F(BitchatPublicTunnelPacketTest, AnAdmissionTestThatReentersOrThrowsRetires) {
    // Declared before it is assigned because the admission test below refers to it.
    std::shared_ptr<BitchatPublicTunnelPacket> packet;
    // Must stay false during verifyEnvelope: `packet` is still null then, and the short circuit
    // keeps the lambda from calling through it.
    bool reenter = false;
    packet = BitchatPublicTunnelPacket::verifyEnvelope(
        [&] { return !reenter || packet->current(); }, kNowMs, envelope(wire(postBody())), [this] { return clock; },
        kNow);
    ASSERT_TRUE(packet);
    reenter = true;
    // current() asks the admission test, which calls current() again. The inner call has to end
    // with false instead of recursing without limit.
    EXPECT_FALSE(packet->current());
    // An exception from the admission test counts as a closed admission: the result is an empty
    // pointer and the StateError does not reach the caller.
    const auto throwing = BitchatPublicTunnelPacket::verifyEnvelope(
        []() -> bool { throw StateError("gone"); }, kNowMs, envelope(wire(postBody())), [this] { return clock; }, kNow);
    EXPECT_FALSE(throwing);
}

}  // namespace
}  // namespace ulvox::bitchat::public_tunnel_packet_test
