// The relay's decisions, duplicate keys and link subsets, the
// authentication checks of carried packets, and board posts checked against
// bitchat_board_reference.py (which signs them from the board layouts with
// python3-cryptography, apart from the C++ code). Relayed copies of the
// packets bitchat_reference.py signed must differ in the TTL byte alone and
// still verify in that script.
#include "ulvox_protocol/bitchat/bitchat_relay_policy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "test_support/expect_error.h"
#include "test_support/own_process.h"
#include "test_support/temporary_folder.h"
#include "ulvox_protocol/bitchat/bitchat_fragments.h"
#include "ulvox_protocol/bitchat/bitchat_records.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"

namespace ulvox::bitchat::relay_policy_test {
namespace {

using test::expectError;

// Both paths start from the ULVOX_VECTORS_DIR macro, which has to be defined when the test is
// compiled. The scripts folder is reached by climbing two levels from it, so moving the vectors
// breaks that path as well.
const std::filesystem::path kVectors = std::filesystem::path(ULVOX_VECTORS_DIR) / "bitchat";
const std::filesystem::path kScripts = std::filesystem::path(ULVOX_VECTORS_DIR) / "../../ulvox_protocol/tests";

// Peer ids are eight bytes long. kLocal is the persona that relays and must differ from kSender,
// otherwise the default packets below would count as its own and be held back.
const Bytes kLocal{1, 1, 1, 1, 1, 1, 1, 1};
const Bytes kSender{2, 2, 2, 2, 2, 2, 2, 2};
const Bytes kOther{3, 3, 3, 3, 3, 3, 3, 3};
// A recipient of eight 0xFF bytes means everybody. The tests pass it explicitly to show that it is
// treated like a packet without a recipient.
const Bytes kBroadcast(8, 0xFF);
// In milliseconds: the time cases further down add 119000 for 119 seconds.
constexpr std::int64_t kNow = 1'760'000'000'000;

// Binary mode keeps line endings as stored, which the byte-for-byte comparison of the board
// vectors relies on. A file that cannot be opened marks the test as failed but still returns an
// empty string, so the caller goes on.
std::string readText(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file) << path;
    return std::string(std::istreambuf_iterator<char>(file), {});
}

Bytes hex(const nlohmann::ordered_json& value) { return *hexDecode(value.get<std::string>()); }

// Builds an unsigned packet with a fixed payload. Leaving the signature out is enough for the
// relay decisions, and it also provides the unsigned cases of the authentication tests.
BitchatFrame packet(int type, int ttl, std::optional<Bytes> recipient = std::nullopt, const Bytes& sender = kSender,
                    std::int64_t time = kNow) {
    return BitchatFrame::v1(toBytes("relay me"), sender, time, ttl, type, {.recipient = std::move(recipient)});
}

// --- decisions -----------------------------------------------------------------

TEST(BitchatRelayPolicyTest, DecisionTable) {
    // ttl is the value expected in the decision: the outgoing TTL for a relayed packet, the
    // received one capped at 7 for a packet that stays. minimum and maximum bound the delay and
    // are 0 when nothing is sent.
    struct Case {
        const char* name;
        BitchatFrame frame;
        std::int64_t links;
        bool relay;
        int ttl;
        std::int64_t minimum;
        std::int64_t maximum;
    };
    // The outgoing TTL is the received one, first cut to a cap that depends on type and link
    // count, minus one. For a message the cap is 7 up to 2 links, 6 from 3 to 5 links and 5 from 6
    // links on, so TTL 7 leaves as 6, 5 or 4. With 9 links TTL 3 is already below the cap and
    // leaves as 2. The rows sit on both sides of these steps, so shifting a threshold by one
    // breaks at least one row.
    const Case cases[] = {
        {"TTL 1 stays", packet(2, 1), 2, false, 1, 0, 0},
        {"TTL 0 stays", packet(2, 0), 2, false, 0, 0, 0},
        {"type 33 stays", packet(33, 7), 2, false, 7, 0, 0},
        {"type 160 stays", packet(160, 7), 2, false, 7, 0, 0},
        {"own packet stays", packet(2, 7, std::nullopt, kLocal), 2, false, 7, 0, 0},
        {"packet addressed to this persona stays", packet(17, 7, kLocal), 2, false, 7, 0, 0},
        {"received TTL above 7 is capped when not relayed", packet(33, 200), 2, false, 7, 0, 0},
        {"broadcast handshake", packet(16, 7), 12, true, 6, 10, 35},
        {"addressed handshake", packet(16, 5, kOther), 1, true, 4, 10, 35},
        {"handshake to the broadcast id", packet(16, 7, kBroadcast), 4, true, 6, 10, 35},
        {"addressed encrypted", packet(17, 7, kOther), 8, true, 6, 20, 60},
        {"addressed fragment", packet(32, 7, kOther), 8, true, 6, 20, 60},
        {"broadcast fragment, 5 links", packet(32, 7), 5, true, 6, 8, 25},
        {"broadcast fragment, 6 links", packet(32, 7), 6, true, 4, 8, 25},
        {"type 41, 2 links", packet(41, 7), 2, true, 6, 8, 25},
        {"type 41, 6 links", packet(41, 3), 6, true, 2, 8, 25},
        {"message, 0 links", packet(2, 7), 0, true, 6, 10, 40},
        {"message, 2 links", packet(2, 7), 2, true, 6, 10, 40},
        {"message, 3 links", packet(2, 7), 3, true, 5, 60, 150},
        {"announcement, 4 links", packet(1, 7), 4, true, 6, 60, 150},
        {"message, 5 links", packet(2, 7), 5, true, 5, 60, 150},
        {"message, 6 links", packet(2, 7), 6, true, 4, 80, 180},
        {"announcement, 6 links", packet(1, 7), 6, true, 4, 80, 180},
        {"message, 9 links", packet(2, 3), 9, true, 2, 80, 180},
        {"message, 10 links", packet(2, 7), 10, true, 4, 100, 220},
        {"addressed message to another peer, 2 links", packet(2, 7, kOther), 2, true, 6, 10, 40},
        {"received TTL 255, 2 links", packet(2, 255), 2, true, 6, 10, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decision = BitchatRelayPolicy::decide(c.links, c.frame, kLocal);
        EXPECT_EQ(decision.relay, c.relay);
        EXPECT_EQ(decision.ttl, c.ttl);
        EXPECT_EQ(decision.minimumDelay, c.minimum);
        EXPECT_EQ(decision.maximumDelay, c.maximum);
        // A decision against relaying offers no bytes, so a caller cannot send a held-back packet
        // by mistake. The loop skips the byte comparison for those rows.
        const auto bytes = decision.bytes();
        ASSERT_EQ(bytes.has_value(), c.relay);
        if (!bytes) continue;
        const ByteView original = c.frame.bytes();
        // Checked with ASSERT because the loop below reads the original at the same indices as the
        // copy.
        ASSERT_EQ(bytes->size(), original.size());
        for (std::size_t i = 0; i < bytes->size(); ++i) {
            // Byte 2 of the encoded packet holds the TTL. Everything else has to stay as received,
            // since a signature over the packet must still verify at the next peer.
            if (i == 2) {
                EXPECT_EQ((*bytes)[i], c.ttl);
            } else {
                EXPECT_EQ((*bytes)[i], original[i]) << "byte " << i;
            }
        }
    }
}

TEST(BitchatRelayPolicyTest, RefusesAContextItCannotUse) {
    // Each pair breaks one condition: a link count below zero, or a local id of 7, 9 or 0 bytes
    // where 8 are required. A count of 0 is valid and appears in the decision table.
    for (const auto& [count, local] : std::vector<std::pair<std::int64_t, Bytes>>{
             {-1, kLocal}, {2, Bytes(7, 1)}, {2, Bytes(9, 1)}, {2, Bytes{}}}) {
        // The init captures copy the structured bindings into ordinary variables, because
        // capturing a structured binding directly was not allowed before C++20.
        expectError<FormatError>([&, count = count, local = local] { BitchatRelayPolicy::decide(count, packet(2, 7), local); },
                                 "Invalid original Bitchat relay context");
    }
}

TEST(BitchatRelayPolicyTest, DelaysStayInsideTheirRange) {
    // Six links and a plain message give the range 80 to 180 from the decision table, which the
    // numbers below are based on.
    const auto decision = BitchatRelayPolicy::decide(6, packet(2, 7), kLocal);
    // The extremes of the random source and a value it should never give.
    EXPECT_EQ(decision.delay([](std::int64_t) { return 0; }), 80);
    // The bound handed to the source is inclusive: returning it unchanged gives 80 + 100 = 180,
    // the top of the range.
    EXPECT_EQ(decision.delay([](std::int64_t bound) { return bound; }), 180);
    // Returning 150 would lead to 230. The result is held at 180, so a misbehaving source cannot
    // stretch the delay.
    EXPECT_EQ(decision.delay([](std::int64_t bound) { return bound + 50; }), 180);
    // Starts at a value the policy would not ask for, so the check below also proves that the
    // source was called.
    std::int64_t asked = -1;
    (void)decision.delay([&asked](std::int64_t bound) {
        asked = bound;
        return 0;
    });
    // The source is asked for an offset within the width of the range, 180 - 80 = 100, and not for
    // the delay itself.
    EXPECT_EQ(asked, 100);
    for (std::uint32_t i = 0; i < 200; ++i) {
        const auto delay = decision.delay([](std::int64_t bound) {
            // Joins four random bytes into one 32-bit number and reduces it modulo bound + 1, here
            // 101, which gives 0 to 100 inclusive. A slight unevenness of the modulo does not
            // matter, since only the limits are checked.
            const Bytes r = crypto::randomBytes(4);
            const std::uint32_t value = (std::uint32_t{r[0]} << 24) | (std::uint32_t{r[1]} << 16) |
                                        (std::uint32_t{r[2]} << 8) | r[3];
            return static_cast<std::int64_t>(value % static_cast<std::uint32_t>(bound + 1));
        });
        EXPECT_GE(delay, 80);
        EXPECT_LE(delay, 180);
    }
    // TTL 1 is not relayed, so the range is 0 to 0 and the source's answer of 7 must not show up
    // in the delay.
    const auto refused = BitchatRelayPolicy::decide(2, packet(2, 1), kLocal);
    EXPECT_EQ(refused.delay([](std::int64_t) { return 7; }), 0);
}

// --- duplicate keys and subsets ---------------------------------------------------

TEST(BitchatRelayPolicyTest, RelayKeyNamesSenderTimeTypeAndPayloadDigest) {
    const BitchatFrame frame = packet(2, 7);
    const Bytes payload = toBytes("relay me");
    const Bytes digest = crypto::sha256(payload);
    // The key is the sender in hex, the time, the type and the first four digest bytes, which add
    // eight hex digits, joined by dashes. The TTL is left out on purpose of the key: copies of one
    // packet arrive over different paths with different TTLs and have to be recognised as
    // duplicates.
    EXPECT_EQ(BitchatRelayPolicy::relayKey(frame, payload),
              "0202020202020202-1760000000000-2-" + hexEncode(ByteView(digest).first(4)));
    // Another TTL is the same packet; another payload is not.
    EXPECT_EQ(BitchatRelayPolicy::relayKey(packet(2, 3), payload), BitchatRelayPolicy::relayKey(frame, payload));
    // Sender, time and type are equal here, so the difference can come from the digest part alone.
    EXPECT_NE(BitchatRelayPolicy::relayKey(frame, toBytes("relay me!")), BitchatRelayPolicy::relayKey(frame, payload));
}

TEST(BitchatRelayPolicyTest, SubsetSizeGrowsWithTheBitLength) {
    // For one link or more the size is the bit length of links - 1, plus one. With 5 links that is
    // the bit length of 4, which is 3, plus one, so 4; with 4 links it is the bit length of 3,
    // which is 2, plus one, so 3. Zero links give 0. The pairs straddle the powers of two, where
    // the size steps up.
    const std::pair<std::size_t, std::size_t> cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3},   {4, 3},   {5, 4},
                                                         {8, 4}, {9, 5}, {16, 5}, {17, 6}, {32, 6}, {33, 7}};
    for (const auto& [links, size] : cases) EXPECT_EQ(BitchatRelayPolicy::subsetSize(links), size) << links;
}

// Lists the centrals before the peripherals, with a distinct device address for each entry as long
// as a count stays at ten or below. Tests may therefore tell links apart by address after
// reordering them.
std::vector<BitchatRelayCandidate> candidates(std::size_t central, std::size_t peripheral) {
    std::vector<BitchatRelayCandidate> out;
    for (std::size_t i = 0; i < central; ++i) out.push_back({true, "AA:00:00:00:00:0" + std::to_string(i)});
    for (std::size_t i = 0; i < peripheral; ++i) out.push_back({false, "BB:00:00:00:00:0" + std::to_string(i)});
    return out;
}

TEST(BitchatRelayPolicyTest, BroadcastsGoToAStableSubsetPerRole) {
    // The two roles are thinned separately: subsetSize(5) is 4 and subsetSize(3) is 3, which makes
    // the 7 expected below.
    const auto links = candidates(5, 3);
    const BitchatFrame frame = packet(2, 7);
    std::set<std::vector<std::size_t>> subsets;
    for (int i = 0; i < 40; ++i) {
        // The frame stays the same for all forty rounds and the key alone changes, so any change
        // in the choice comes from the key.
        const std::string key = BitchatRelayPolicy::relayKey(frame, toBytes("message " + std::to_string(i)));
        // The result holds indices into the list passed in, not devices. They mean nothing for a
        // list in another order.
        const auto chosen = BitchatRelayPolicy::select(links, frame, key);
        // 4 of the 5 centrals first, then 3 of the 3 peripherals.
        ASSERT_EQ(chosen.size(), 7U);
        for (std::size_t j = 0; j < 4; ++j) EXPECT_TRUE(links[chosen[j]].central);
        for (std::size_t j = 4; j < 7; ++j) EXPECT_FALSE(links[chosen[j]].central);
        // A set drops duplicates, so a size of 7 proves that no link was picked twice.
        EXPECT_EQ(std::set<std::size_t>(chosen.begin(), chosen.end()).size(), 7U);
        // The same packet over the same links (in any order) picks the same devices.
        auto reversed = links;
        // Reversing the list changes the index of nearly every link, which is why the two choices
        // are compared by device address instead of by index.
        std::reverse(reversed.begin(), reversed.end());
        const auto again = BitchatRelayPolicy::select(reversed, frame, key);
        std::set<std::string> first;
        std::set<std::string> second;
        for (const auto index : chosen) first.insert(links[index].device);
        for (const auto index : again) second.insert(reversed[index].device);
        EXPECT_EQ(first, second);
        subsets.insert(chosen);
    }
    // The subset changes from packet to packet.
    EXPECT_GT(subsets.size(), 1U);
}

TEST(BitchatRelayPolicyTest, AddressedPacketsAnnouncementsAndFragmentsGoToEveryTarget) {
    // Five centrals and four peripherals would be thinned to 4 + 3 = 7 links, so a result of 9
    // shows that no thinning took place.
    const auto links = candidates(5, 4);
    for (const BitchatFrame& frame : {packet(1, 7), packet(32, 7), packet(2, 7, kOther), packet(17, 7, kOther)}) {
        SCOPED_TRACE(frame.type());
        EXPECT_EQ(BitchatRelayPolicy::select(links, frame, "key").size(), links.size());
    }
    // A message addressed to the broadcast id is thinned like one without a recipient, unlike the
    // message to kOther above.
    EXPECT_EQ(BitchatRelayPolicy::select(links, packet(2, 7, kBroadcast), "key").size(), 7U);
}

// --- authentication ------------------------------------------------------------------

class BitchatRelayAuthenticationTest : public ::testing::Test {
protected:
    // Fixed seeds keep the keys and the derived peer id equal from run to run. The sender id comes
    // from the noise key, because a packet is tied to its keys through that derivation.
    BitchatRelayAuthenticationTest()
        : m_signing(crypto::Ed25519KeyPair::fromSeed(Bytes(32, 0x31))),
          m_noise(crypto::X25519KeyPair::fromPrivateKey(Bytes(32, 0x32)).publicKey),
          m_sender(bitchatPeerId(m_noise)) {}

    // Signs with the fixture's key under the fixture's peer id, so keys() is the matching pair for
    // every packet made here. Tests vary type, time, recipient or payload to break one condition
    // at a time.
    BitchatFrame signedPacket(int type, std::int64_t time, std::optional<Bytes> recipient = std::nullopt,
                              std::optional<Bytes> payload = std::nullopt) const {
        const BitchatFrame frame = BitchatFrame::v1(payload.value_or(toBytes("hello")), m_sender, time, 7, type,
                                                    {.recipient = std::move(recipient)});
        return BitchatSigning::sign(frame, [] { return true; }, m_signing);
    }
    // The noise key is a parameter so that a test can announce a key which does not lead to
    // m_sender. The signing key stays the fixture's, which keeps the packet's signature valid.
    Bytes announcement(ByteView noise) const {
        return BitchatAnnouncement::local("ana", noise, std::nullopt, m_signing.publicKey).encode();
    }
    BitchatRelayKeys keys() const { return {m_noise, m_signing.publicKey}; }

    crypto::Ed25519KeyPair m_signing;
    // Must stay declared before m_sender: members are initialised in declaration order, and the
    // peer id is computed from this key.
    Bytes m_noise;
    Bytes m_sender;
};

using Check = BitchatRelayAuthenticationPolicy::Check;

TEST_F(BitchatRelayAuthenticationTest, ClassifiesWithoutKeys) {
    // This fragment and the next differ in the type of the packet they were cut from, 160 here and
    // 2 below. The opposite results expected for them show that the check looks at the type being
    // carried and not just at the fragment's own type 32.
    const BitchatFrame tunnelPiece =
        (*BitchatFragments::split(BitchatFrame::v1(Bytes(400, 7), m_sender, kNow, 7, 160), 512, 185,
                                  Bytes(8, 0xAB)))[0];
    const BitchatFrame messagePiece =
        (*BitchatFragments::split(BitchatFrame::v1(Bytes(400, 7), m_sender, kNow, 7, 2), 512, 185, Bytes(8, 0xAB)))[0];
    struct Case {
        const char* name;
        BitchatFrame frame;
        std::int64_t now;
        Check check;
    };
    // Signature means that signatureHolds still has to decide, carry needs no keys, refuse ends
    // it. Signed messages may be up to 120 s off; type 41 may be 30 s old but is accepted 110 s
    // ahead. Encrypted packets have no such window: one with time 5 is carried. In the negative
    // clock row packet and clock are 1 ms apart, so the refusal comes from the clock itself. The
    // unsigned message uses the right sender and the current time, which leaves the missing
    // signature as the cause.
    const Case cases[] = {
        {"message 119 s ahead", signedPacket(2, kNow + 119000), kNow, Check::signature},
        {"message 119 s behind", signedPacket(2, kNow - 119000), kNow, Check::signature},
        {"message 120 s ahead", signedPacket(2, kNow + 120000), kNow, Check::signature},
        {"message 121 s ahead", signedPacket(2, kNow + 121000), kNow, Check::refuse},
        {"message 121 s behind", signedPacket(2, kNow - 121000), kNow, Check::refuse},
        {"unsigned message", packet(2, 7, std::nullopt, m_sender), kNow, Check::refuse},
        {"negative clock", signedPacket(2, 0), -1, Check::refuse},
        {"type 41 30 s old", signedPacket(41, kNow - 30000), kNow, Check::signature},
        {"type 41 31 s old", signedPacket(41, kNow - 31000), kNow, Check::refuse},
        {"type 41 110 s ahead", signedPacket(41, kNow + 110000), kNow, Check::signature},
        {"addressed type 41", signedPacket(41, kNow, kOther), kNow, Check::refuse},
        {"type 41 to the broadcast id", signedPacket(41, kNow, kBroadcast), kNow, Check::signature},
        {"announcement of its sender", signedPacket(1, kNow, std::nullopt, announcement(m_noise)), kNow,
         Check::signature},
        {"announcement of another peer id", signedPacket(1, kNow, std::nullopt, announcement(Bytes(32, 9))), kNow,
         Check::refuse},
        {"announcement that does not decode", signedPacket(1, kNow, std::nullopt, Bytes{1, 2}), kNow, Check::refuse},
        {"leave", signedPacket(3, kNow), kNow, Check::signature},
        {"file transfer", BitchatSigning::sign(BitchatFrame::fileTransfer(BitchatFilePacket::local(Bytes(10, 1), "a.jpg", "image/jpeg").encode(), m_sender, kNow - 200000), [] { return true; }, m_signing), kNow, Check::refuse},
        {"fragment of a message", messagePiece, kNow, Check::carry},
        {"fragment of a tunnel packet", tunnelPiece, kNow, Check::refuse},
        {"type 32 that is no fragment", packet(32, 7), kNow, Check::refuse},
        {"handshake", packet(16, 7, kOther), kNow, Check::carry},
        {"old unsigned encrypted", packet(17, 7, kOther, kSender, 5), kNow, Check::carry},
        {"board post that does not verify", packet(35, 7), kNow, Check::refuse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BitchatRelayAuthenticationPolicy::classify(c.frame, c.now), c.check);
    }
}

TEST_F(BitchatRelayAuthenticationTest, SignatureNeedsTheSendersKeys) {
    const BitchatFrame message = signedPacket(2, kNow);
    const BitchatFrame announced = signedPacket(1, kNow, std::nullopt, announcement(m_noise));
    // A valid key pair that signed none of these packets, so the refusals below come from a
    // mismatch and not from a malformed key.
    const auto stranger = crypto::Ed25519KeyPair::fromSeed(Bytes(32, 0x44));
    struct Case {
        const char* name;
        // A reference to one of the two frames above, which outlive the table.
        const BitchatFrame& frame;
        std::optional<BitchatRelayKeys> held;
        bool holds;
    };
    // A message needs held keys, and those must both lead to its sender id and verify its
    // signature. An announcement brings its own signing key and holds without stored ones, but a
    // stored key has precedence: if it differs from the announced one, the packet is refused.
    // Otherwise anyone could replace the signing key of a known peer.
    const Case cases[] = {
        {"message with the sender's keys", message, keys(), true},
        {"message from a sender whose keys are unknown", message, std::nullopt, false},
        {"message with keys of another peer id", message, BitchatRelayKeys{Bytes(32, 9), m_signing.publicKey}, false},
        {"message signed by another key than the sender's", message, BitchatRelayKeys{m_noise, stranger.publicKey},
         false},
        {"announcement without held keys", announced, std::nullopt, true},
        {"announcement with the same held keys", announced, keys(), true},
        {"announcement whose signing key differs from the held one", announced,
         BitchatRelayKeys{m_noise, stranger.publicKey}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BitchatRelayAuthenticationPolicy::signatureHolds(c.frame, c.held), c.holds);
    }
    // A tampered copy of the message no longer verifies.
    Bytes tampered(message.bytes().begin(), message.bytes().end());
    // Changes one bit of the first payload byte. Length and header stay intact, so the copy still
    // decodes and the refusal comes from the signature.
    tampered[message.payloadStart()] ^= 1;
    EXPECT_FALSE(BitchatRelayAuthenticationPolicy::signatureHolds(*BitchatFrame::tryDecode(tampered), keys()));
}

// --- board posts -------------------------------------------------------------------

TEST(BitchatBoardPostTest, ReferencePostsAndDeletions) {
    const auto json = parseJsonTree(readText(kVectors / "bitchat_board_reference.json"));
    const Bytes key = hex(json["signingKey"]);
    // Keeps the loop from passing without testing anything when the file holds no cases or too few
    // of them.
    ASSERT_GE(json["cases"].size(), 10U);
    for (const auto& entry : json["cases"]) {
        SCOPED_TRACE(entry["name"].get<std::string>());
        const Bytes payload = hex(entry["payload"]);
        const bool valid = entry["valid"].get<bool>();
        EXPECT_EQ(BitchatBoardPost::verify(payload), valid);
        // Computed for invalid posts too, but compared only for valid ones, because an invalid
        // payload may or may not yield a message.
        const auto message = BitchatBoardPost::signedMessage(payload);
        if (valid) {
            ASSERT_TRUE(message);
            EXPECT_EQ(hexEncode(*message), entry["message"].get<std::string>());
        }
        // A board packet is carried exactly when its post verifies.
        const BitchatFrame frame = BitchatFrame::v1(payload, kSender, kNow, 7, 35);
        // The frame itself carries no signature and its sender is unrelated to the post. A board
        // packet is judged by the signature inside its payload, so the answer is carry and not
        // signature, without the sender's keys.
        EXPECT_EQ(BitchatRelayAuthenticationPolicy::classify(frame, kNow), valid ? Check::carry : Check::refuse);
        if (!valid) continue;
        // Every single bit flip of a valid post is refused.
        for (std::size_t i = 0; i < payload.size(); ++i) {
            // Alters the lowest bit of one byte at a time, starting from a fresh copy, so changes
            // do not add up.
            Bytes flipped = payload;
            flipped[i] ^= 0x01;
            // A flip inside a skipped or ignored trailing area may leave it valid;
            // the message and the signature cover everything else.
            const auto flippedMessage = BitchatBoardPost::signedMessage(flipped);
            // Skips a copy that still verifies over an unchanged message. The expectation below
            // therefore fails only when a copy verifies although its message changed or is absent.
            if (flippedMessage && *flippedMessage == *message &&
                BitchatBoardPost::verify(flipped)) {
                continue;
            }
            EXPECT_FALSE(BitchatBoardPost::verify(flipped)) << "byte " << i;
        }
    }
}

TEST(BitchatBoardPostTest, RerunningTheScriptGivesTheCommittedFile) {
    // Fails when either the interpreter or the package is missing. The output is discarded so that
    // a skipped test leaves no Python traceback in the log.
    if (std::system("python3 -c 'import cryptography' > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3 with the cryptography package is not installed (scripts/install-deps.sh)";
    }
    const test::TemporaryFolder folder;
    const std::string command = "python3 " + test::shellQuoted((kScripts / "bitchat_board_reference.py").string()) +
                                " " + test::shellQuoted(folder.file("out.json"));
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // Compares whole files, so the script has to write the same bytes on each run, key order and
    // whitespace included. A change to the script must be committed together with a regenerated
    // file.
    EXPECT_EQ(readText(folder.file("out.json")), readText(kVectors / "bitchat_board_reference.json"));
}

// --- relayed copies of reference packets ---------------------------------------------------

TEST(BitchatRelayedCopyTest, ReferencePacketsChangeOnlyTheirTtlAndStillVerifyInTheScript) {
    const auto json = parseJsonTree(readText(kVectors / "bitchat_reference.json"));
    const Bytes signingKey = hex(json["inputs"]["signingKey"]);
    nlohmann::ordered_json request;
    // Collects the key and the relayed copies for the script, which gets them as one file after
    // the C++ checks are done.
    request["signingKey"] = hexEncode(signingKey);
    request["packets"] = nlohmann::ordered_json::array();
    for (const char* name : {"signedAnnouncement", "signedMessage", "signedLeave"}) {
        SCOPED_TRACE(name);
        const Bytes received = hex(json[name]);
        const auto frame = BitchatFrame::tryDecode(received);
        ASSERT_TRUE(frame);
        // One count from each link range of the decision table: up to 2, 3 to 5, 6 to 9, and 10 or
        // more. Three packets with four counts give twelve copies.
        for (const std::int64_t links : {1, 4, 7, 12}) {
            const auto decision = BitchatRelayPolicy::decide(links, *frame, kLocal);
            ASSERT_TRUE(decision.relay);
            const Bytes copy = *decision.bytes();
            ASSERT_EQ(copy.size(), received.size());
            for (std::size_t i = 0; i < copy.size(); ++i) {
                if (i != 2) EXPECT_EQ(copy[i], received[i]) << "byte " << i;
            }
            EXPECT_LT(copy[2], received[2]);
            // The copy has a lower TTL but the old signature, so this holds only as long as the
            // signature does not depend on the TTL.
            EXPECT_TRUE(BitchatSigning::verify(*BitchatFrame::tryDecode(copy), signingKey));
            request["packets"].push_back(hexEncode(copy));
        }
    }
    // Placed after the loop so that the C++ checks run even where Python is missing; only the
    // second opinion of the script is skipped.
    if (std::system("python3 -c 'import cryptography' > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3 with the cryptography package is not installed (scripts/install-deps.sh)";
    }
    const test::TemporaryFolder folder;
    {
        // The inner scope closes the stream, which writes the buffered text to disk before the
        // script opens the file.
        std::ofstream out(folder.file("in.json"));
        out << request.dump();
    }
    const std::string command = "python3 " + test::shellQuoted((kScripts / "bitchat_reference.py").string()) +
                                " --verify " + test::shellQuoted(folder.file("in.json")) + " " +
                                test::shellQuoted(folder.file("out.json"));
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const auto results = parseJsonTree(readText(folder.file("out.json")));
    // Without this a script that returned too few results, or none, would pass the loop below.
    ASSERT_EQ(results["results"].size(), request["packets"].size());
    for (const auto& result : results["results"]) EXPECT_TRUE(result["valid"].get<bool>());
}

}  // namespace
}  // namespace ulvox::bitchat::relay_policy_test
