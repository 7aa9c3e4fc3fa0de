/*
 * Runs both ends of a session opening in memory, passing the output of one to the other. Each side
 * commits to a reveal, exchanges commitments, then reveals, and then runs a three message Noise XX
 * handshake whose keys must match what was revealed and expected. The tests break one step of this
 * order or one value at a time and check where it is refused. The later tests pin the exact
 * strings, codes and derived keys of SessionProof.
 */
#include "ulvox_protocol/session_handshake.h"
#include "test_support/expect_error.h"
#include "test_support/vectors.h"

#include <gtest/gtest.h>

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/noise_xx.h"

namespace ulvox {
namespace {

using test::expectError;
using test::errorOf;
using test::flipBit;

// Builds the hello that prepareReveal asks for, given the key of the attempt. A caller can shorten
// the nonce or announce another key to play a misbehaving peer. The lambda captures copies,
// because it is used after this function has returned.
SessionHandshake::HelloBuilder helloWith(std::size_t nonceSize = 32, std::optional<Bytes> announcedKey = {}) {
    return [nonceSize, announcedKey](const Bytes& key) {
        return ValueMap{{"version", 4},
                        {"key", base64Encode(announcedKey.value_or(key))},
                        {"nonce", base64Encode(crypto::randomBytes(nonceSize))}};
    };
}

// One side of a session opening: identity, handshake attempt and the frames
// it must send.
struct Side {
    MeshIdentity identity = MeshIdentity::create();
    SessionHandshake handshake;
    bool initiator = false;
    std::optional<std::string> expectedRecipient;
    std::string code;
    SecretBytes recognition;
    bool complete = false;

    // Takes the handshake message out of its frame. The type is checked with EXPECT because the
    // ASSERT macros of gtest can't be used in a function that returns a value.
    Bytes noisePayload(const Bytes& frame) const {
        const auto parsed = BinaryCodec::parse(frame);
        EXPECT_EQ(parsed.type, static_cast<int>(BinaryFrameType::noiseHandshake));
        return Bytes(parsed.payload.begin(), parsed.payload.end());
    }

    std::optional<Bytes> receive(const Bytes& frame) {
        // The expected key is handed over as a callback that reads the member, so a test may
        // change it up to the moment of the call.
        auto step = handshake.receive(noisePayload(frame), [this] { return expectedRecipient; });
        if (step.complete) {
            complete = true;
            code = step.verificationCode;
            // The secret is moved out of the step; the reply is a separate member and can still be
            // returned below.
            recognition = std::move(step.recognitionSecret);
        }
        return step.reply;
    }
};

// Two sides about to open a session with each other.
struct Opening {
    Side a;
    Side b;

    // Each side is told to expect the other's recipient key. A test that wants a mismatch
    // overwrites the expectation afterwards.
    Opening() {
        a.initiator = true;
        a.expectedRecipient = b.identity.publicKeys().get("recipient").asText();
        b.expectedRecipient = a.identity.publicKeys().get("recipient").asText();
    }

    // Commit and reveal in both directions; returns the first Noise frame.
    std::optional<Bytes> open(const SessionHandshake::HelloBuilder& helloA = helloWith(),
                              const SessionHandshake::HelloBuilder& helloB = helloWith()) {
        // Both reveals must exist before either commitment is read, and each side must hold the
        // other's commitment before it sees the reveal, since acceptReveal refuses a reveal
        // without one.
        a.handshake.prepareReveal(a.identity, helloA);
        b.handshake.prepareReveal(b.identity, helloB);
        a.handshake.acceptCommitment(b.handshake.localCommitment());
        b.handshake.acceptCommitment(a.handshake.localCommitment());
        const auto revealOfB = a.handshake.acceptReveal(Bytes(b.handshake.localReveal().begin(), b.handshake.localReveal().end()));
        const auto revealOfA = b.handshake.acceptReveal(Bytes(a.handshake.localReveal().begin(), a.handshake.localReveal().end()));
        // The responder connects first, so it is ready when the initiator's frame arrives. It has
        // nothing to send yet, hence no frame.
        EXPECT_FALSE(b.handshake.connect(false, b.identity, revealOfA).has_value());
        return a.handshake.connect(true, a.identity, revealOfB);
    }

    // The initiator completes on the second message, as it sends the third, and the responder on
    // receiving that third one without a reply. A failed ASSERT leaves just this function, so a
    // caller that relies on the result must check b.complete itself.
    void runNoise(const Bytes& first) {
        auto second = b.receive(first);
        ASSERT_TRUE(second.has_value());
        auto third = a.receive(*second);
        ASSERT_TRUE(third.has_value());
        ASSERT_TRUE(a.complete);
        EXPECT_FALSE(b.receive(*third).has_value());
    }
};

class SessionHandshakeTest : public ::testing::Test {
protected:
    Opening opening;
    // References into opening, which must therefore stay declared before them.
    Side& a = opening.a;
    Side& b = opening.b;
    std::optional<Bytes> open(const SessionHandshake::HelloBuilder& helloA = helloWith(),
                              const SessionHandshake::HelloBuilder& helloB = helloWith()) {
        return opening.open(helloA, helloB);
    }
    void runNoise(const Bytes& first) { opening.runNoise(first); }
};

TEST_F(SessionHandshakeTest, BothSidesDeriveTheSameCodeAndRecognitionSecret) {
    const auto first = open();
    ASSERT_TRUE(first.has_value());
    runNoise(*first);
    ASSERT_TRUE(b.complete);
    EXPECT_EQ(a.code.size(), 6u);
    EXPECT_EQ(a.code, b.code);
    EXPECT_EQ(a.recognition.size(), 32u);
    EXPECT_TRUE(sameBytes(a.recognition.view(), b.recognition.view()));
    EXPECT_EQ(a.handshake.transcript(), b.handshake.transcript());
    EXPECT_EQ(a.handshake.noise()->handshakeHash(), b.handshake.noise()->handshakeHash());

    // Equal hashes alone don't show that the directions are paired correctly; a record from the
    // sending cipher of one side has to open with the receiving cipher of the other.
    const Bytes record = a.handshake.noise()->sendCipher()->encrypt(toBytes("hello"));
    EXPECT_EQ(b.handshake.noise()->receiveCipher()->decrypt(record), toBytes("hello"));

    // The attempt is complete, so a further handshake message is refused.
    expectError<FormatError>([&] { a.handshake.receive(Bytes(64), {}); }, "Unexpected binary session frame");
}

TEST_F(SessionHandshakeTest, RevealIsSignedByTheIdentityOverItsBody) {
    a.handshake.prepareReveal(a.identity, helloWith());
    b.handshake.prepareReveal(b.identity, helloWith());
    b.handshake.acceptCommitment(a.handshake.localCommitment());
    const auto reveal =
        b.handshake.acceptReveal(Bytes(a.handshake.localReveal().begin(), a.handshake.localReveal().end()));
    ASSERT_TRUE(reveal.proof().has_value());
    // The signature is checked against the body as b received it, with the public keys of a.
    EXPECT_TRUE(MeshIdentity::verifyBytes(reveal.body(), reveal.proof()->asText(), a.identity.publicKeys()));
    EXPECT_EQ(reveal.hello().get("version"), Value(4));
}

TEST_F(SessionHandshakeTest, RefusesRevealsThatDoNotMatchTheCommitment) {
    a.handshake.prepareReveal(a.identity, helloWith());
    b.handshake.prepareReveal(b.identity, helloWith());
    const Bytes reveal(a.handshake.localReveal().begin(), a.handshake.localReveal().end());
    expectError<FormatError>([&] { b.handshake.acceptReveal(reveal); }, "Invalid protocol reveal");  // no commitment
    b.handshake.acceptCommitment(a.handshake.localCommitment());
    // Eight bits per byte put this bit in the last byte; for a reveal of 100 bytes it is bit 792.
    const Bytes altered = flipBit(reveal, (reveal.size() - 1) * 8);
    expectError<FormatError>([&] { b.handshake.acceptReveal(altered); }, "Invalid protocol reveal");
    expectError<FormatError>([&] { b.handshake.acceptReveal(Value("text")); }, "Invalid protocol reveal");
    // The refused attempts above have not used up the commitment, so the genuine reveal is still
    // accepted. After that the same reveal is refused as a repeat.
    b.handshake.acceptReveal(reveal);
    expectError<FormatError>([&] { b.handshake.acceptReveal(reveal); }, "Invalid protocol reveal");
}

TEST_F(SessionHandshakeTest, RefusesBadCommitments) {
    // The text is exactly 32 characters long, so its type is the reason it is refused, not its
    // length.
    const Value cases[] = {Bytes(31), Bytes(33), Value("32 bytes of text, but not bytes!")};
    for (const auto& commitment : cases) {
        expectError<FormatError>([&] { a.handshake.acceptCommitment(commitment); }, "Invalid protocol commitment");
    }
    // A commitment of the right type and size is taken as it is, since its contents can be judged
    // only when the reveal arrives. A second one is refused even if it is equal, so a peer can't
    // change its commitment.
    a.handshake.acceptCommitment(Bytes(32));
    expectError<FormatError>([&] { a.handshake.acceptCommitment(Bytes(32)); }, "Invalid protocol commitment");
}

TEST_F(SessionHandshakeTest, RefusesAShortNonceEvenWithAValidKey) {
    a.handshake.prepareReveal(a.identity, helloWith(16));
    b.handshake.prepareReveal(b.identity, helloWith());
    b.handshake.acceptCommitment(a.handshake.localCommitment());
    const auto reveal =
        b.handshake.acceptReveal(Bytes(a.handshake.localReveal().begin(), a.handshake.localReveal().end()));
    // The reveal matches its commitment and is accepted; the contents of the hello are judged when
    // connecting.
    expectError<FormatError>([&] { b.handshake.connect(false, b.identity, reveal); }, "Invalid key material");
}

TEST_F(SessionHandshakeTest, RefusesAPeerWhoseNoiseEphemeralIsNotTheCommittedOne) {
    // b commits to and announces a freshly generated key but runs Noise with its own. Commitment
    // and reveal agree with each other, so the mismatch first shows when b's ephemeral arrives in
    // the second message.
    const auto first = open(helloWith(), helloWith(32, crypto::X25519KeyPair::generate().publicKey));
    const auto second = b.receive(*first);
    ASSERT_TRUE(second.has_value());
    expectError<FormatError>([&] { a.receive(*second); }, "Uncommitted Noise ephemeral");
}

TEST_F(SessionHandshakeTest, RefusesAPeerWhoseNoiseStaticIsNotTheAnnouncedRecipientKey) {
    // In the XX pattern the responder sends its static key in the second message, so that is where
    // a finds that it differs from the key expected here.
    a.expectedRecipient = MeshIdentity::create().publicKeys().get("recipient").asText();
    const auto first = open();
    const auto second = b.receive(*first);
    expectError<FormatError>([&] { a.receive(*second); }, "Noise identity mismatch");
}

TEST_F(SessionHandshakeTest, AttemptsAreSingleUse) {
    a.handshake.prepareReveal(a.identity, helloWith());
    // Wrong use by the caller gives a StateError, while bad data from the peer gives a
    // FormatError.
    expectError<StateError>([&] { a.handshake.prepareReveal(a.identity, helloWith()); }, "Reveal already reserved");

    SessionHandshake other;
    other.prepareReveal(b.identity, helloWith());
    other.acceptCommitment(a.handshake.localCommitment());
    // The reveal is genuine and comes from a itself, but another attempt accepted it. A reveal
    // stays tied to the attempt that checked it against a commitment.
    const auto foreign = other.acceptReveal(Bytes(a.handshake.localReveal().begin(), a.handshake.localReveal().end()));
    expectError<StateError>([&] { a.handshake.connect(true, a.identity, foreign); },
                            "Reveal does not belong to this handshake attempt");
}

TEST_F(SessionHandshakeTest, AnyFlippedBitOfAHandshakeMessageStopsTheHandshake) {
    const auto first = open();
    // Needed for the length alone; the loop alters messages of its own.
    const Bytes m0 = b.noisePayload(*first);
    // Steps of 5 thin out the work and still reach every position within a byte: bits 0, 5, 10,
    // 15, 20, 25, 30 and 35 have the positions 0, 5, 2, 7, 4, 1, 6 and 3.
    for (std::size_t bit = 0; bit < m0.size() * 8; bit += 5) {
        // Receiving changes the state of an attempt, so each bit gets a new pair; otherwise an
        // earlier refusal could be the cause of a later one.
        Opening fresh;
        const auto frame = fresh.open();
        Bytes payload = fresh.b.noisePayload(*frame);
        payload[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_THROW(fresh.b.handshake.receive(payload, [&] { return fresh.b.expectedRecipient; }), Error)
            << "bit " << bit;
    }
}

TEST(SessionProof, TranscriptOrdersRevealsByRole) {
    const Bytes x = toBytes("reveal of x");
    const Bytes y = toBytes("reveal of y");
    // The two sides hold the reveals in opposite order, own and peer's, and pass opposite flags,
    // yet must reach the same transcript. The next check shows that the flag matters when the
    // order stays the same.
    EXPECT_EQ(SessionProof::transcript(x, y, true), SessionProof::transcript(y, x, false));
    EXPECT_NE(SessionProof::transcript(x, y, true), SessionProof::transcript(x, y, false));
    EXPECT_EQ(SessionProof::transcript(x, y, true).size(), 44u);
    EXPECT_EQ(toString(SessionProof::prologue("T")), "ulvox/noise/v4:T");
}

TEST(SessionProof, VerificationCodeKeepsLeadingZeros) {
    struct Case {
        Bytes value;
        const char* code;
    };
    // The code is the first four bytes as a big-endian number, modulo 1000000, padded to six
    // digits. 0x000003E8 is 1000 and gives "001000", with the fifth byte ignored; 0xFFFFFFFF is
    // 4294967295 and gives "967295".
    const Case cases[] = {
        {{0x00, 0x00, 0x03, 0xE8, 0xFF}, "001000"},
        {{0x00, 0x00, 0x00, 0x00}, "000000"},
        {{0xFF, 0xFF, 0xFF, 0xFF}, "967295"},
        {{0x00, 0x0F, 0x42, 0x3F}, "999999"},
    };
    for (const auto& c : cases) EXPECT_EQ(SessionProof::verificationCode(c.value), c.code);
}

TEST(SessionProof, IdentityAssertionJoinsItsParts) {
    // The parts are joined with colons and the number is written in decimal, so changing the order
    // or a separator changes the text.
    EXPECT_EQ(SessionProof::identityAssertion("T", "P", "D", 7), "ulvox/identity/v4:T:P:D:7");
}

TEST(SessionProof, DeriveSeparatesLabels) {
    const Bytes hash(32, 1);
    const Bytes shared(32, 2);
    const auto recognition = SessionProof::derive(hash, "recognition", shared, "T");
    const auto verification = SessionProof::derive(hash, "verification", shared, "T");
    EXPECT_EQ(recognition.size(), 32u);
    EXPECT_FALSE(sameBytes(recognition.view(), verification.view()));
    // Spells out the derivation: HKDF over the shared secret and the hash, with the label and the
    // transcript in the info text. The label alone therefore separates the two secrets compared
    // above.
    const auto expected = crypto::hkdfSha256(shared, hash, asBytes("ulvox/noise/v4:recognition:T"), 32);
    EXPECT_TRUE(sameBytes(recognition.view(), expected.view()));
}

}  // namespace
}  // namespace ulvox
