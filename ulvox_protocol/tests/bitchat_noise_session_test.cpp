/*
 * Runs Bitchat sessions in memory, without the network or another process, and checks both the
 * good path and the way they fail. The fixture builds initiator and responder from fixed keys, and
 * each session asks a liveness flag in the fixture whether its owner still wants it. Most tests
 * pass the bytes of one session's writeMessage straight to the other's readMessage, in the order
 * initiator, responder, initiator, and then use the ciphers or provoke an error. The failure tests
 * separate refusals that leave a session usable from failures that close it for good.
 */
#include "ulvox_protocol/bitchat/bitchat_noise_session.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "test_support/expect_error.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/noise_xx.h"

namespace ulvox::bitchat {
namespace {

using crypto::X25519KeyPair;
using test::expectError;

// The private key is the seed byte repeated 32 times, so a test run always has the same keys and
// two implementations given them can be compared byte for byte.
std::shared_ptr<const X25519KeyPair> keyPair(std::uint8_t seed) {
    return std::make_shared<const X25519KeyPair>(X25519KeyPair::fromPrivateKey(Bytes(32, seed)));
}

// An initiator and a responder with fixed keys and liveness switches.
class BitchatNoiseSessionTest : public ::testing::Test {
protected:
    // The callback holds a pointer to the fixture's flag, not its value, so a test can flip the
    // flag after the session is built. Sessions of the same role share one flag and one set of
    // keys.
    std::unique_ptr<BitchatNoiseSession> make(bool initiator) {
        bool* live = initiator ? &m_initiatorLive : &m_responderLive;
        return std::make_unique<BitchatNoiseSession>([live] { return *live; },
                                                     initiator ? m_initiatorEphemeral : m_responderEphemeral, initiator,
                                                     initiator ? m_initiatorStatic : m_responderStatic);
    }

    // Each inner write runs before the read around it, which gives the three messages their order.
    // Both sessions must be new; afterwards both are complete.
    void handshake(BitchatNoiseSession& initiator, BitchatNoiseSession& responder) {
        EXPECT_TRUE(responder.readMessage(initiator.writeMessage()).empty());
        EXPECT_TRUE(initiator.readMessage(responder.writeMessage()).empty());
        EXPECT_TRUE(responder.readMessage(initiator.writeMessage()).empty());
    }

    // Clearing one of these stands for the owner losing interest in that side's session.
    bool m_initiatorLive = true;
    bool m_responderLive = true;
    // Four different seeds keep the keys apart, so a mix-up of static and ephemeral, or of own and
    // remote, changes the bytes and fails a comparison.
    std::shared_ptr<const X25519KeyPair> m_initiatorStatic = keyPair(0x11);
    std::shared_ptr<const X25519KeyPair> m_responderStatic = keyPair(0x22);
    std::shared_ptr<const X25519KeyPair> m_initiatorEphemeral = keyPair(0x33);
    std::shared_ptr<const X25519KeyPair> m_responderEphemeral = keyPair(0x44);
};

// The core runs beside the sessions and must read the same messages at the same points, since its
// next output depends on what it has read so far.
TEST_F(BitchatNoiseSessionTest, HandshakeMatchesTheSharedNoiseCore) {
    auto initiator = make(true);
    auto responder = make(false);
    // The own sessions' Noise with an empty prologue is the same protocol.
    auto coreInitiator = NoiseXX::create(m_initiatorEphemeral->copy(), true, {}, *m_initiatorStatic);
    // The core gets copies of the same ephemeral keys. With other ones, even the first message
    // would differ.
    auto coreResponder = NoiseXX::create(m_responderEphemeral->copy(), false, {}, *m_responderStatic);

    EXPECT_TRUE(initiator->expectsWrite());
    EXPECT_FALSE(responder->expectsWrite());
    const Bytes first = initiator->writeMessage();
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(first, coreInitiator->writeMessage());
    coreResponder->readMessage(first);
    EXPECT_TRUE(responder->readMessage(first).empty());
    EXPECT_TRUE(responder->expectsWrite());
    const Bytes second = responder->writeMessage();
    EXPECT_EQ(second.size(), 96u);
    EXPECT_EQ(second, coreResponder->writeMessage());
    coreInitiator->readMessage(second);
    EXPECT_TRUE(initiator->readMessage(second).empty());
    // Having read message 2, the initiator knows the peer but has yet to send its own static key.
    // It completes by writing message 3, the responder by reading it.
    EXPECT_FALSE(initiator->complete());
    const Bytes third = initiator->writeMessage();
    EXPECT_EQ(third.size(), 64u);
    EXPECT_EQ(third, coreInitiator->writeMessage());
    EXPECT_TRUE(initiator->complete());
    EXPECT_FALSE(responder->complete());
    EXPECT_TRUE(responder->readMessage(third).empty());
    EXPECT_TRUE(responder->complete());

    EXPECT_EQ(initiator->remoteStatic(), m_responderStatic->publicKey);
    EXPECT_EQ(responder->remoteStatic(), m_initiatorStatic->publicKey);
    EXPECT_EQ(initiator->localStatic(), m_initiatorStatic->publicKey);
    EXPECT_EQ(responder->localStatic(), m_responderStatic->publicKey);
    EXPECT_FALSE(initiator->expectsWrite());
    EXPECT_FALSE(responder->expectsWrite());

    // k1 sends from the initiator: the core's first transport key.
    const Bytes hello = toBytes("hello");
    // The session's cipher puts 4 bytes in front that the core's doesn't have, so they are cut off
    // before comparing. Both ciphers are at their first message here; an earlier encrypt on one
    // side would shift its nonce and break the equality.
    const Bytes framed = initiator->sendCipher()->encrypt(hello);
    EXPECT_EQ(Bytes(framed.begin() + 4, framed.end()), coreInitiator->sendCipher()->encrypt(hello));
    EXPECT_EQ(responder->receiveCipher()->decrypt(framed), hello);
    EXPECT_EQ(initiator->receiveCipher()->decrypt(responder->sendCipher()->encrypt(hello)), hello);
}

TEST_F(BitchatNoiseSessionTest, CompletedSessionRefusesMoreAndHandsOutCopies) {
    auto initiator = make(true);
    auto responder = make(false);
    handshake(*initiator, *responder);
    expectError<StateError>([&] { (void)initiator->writeMessage(); }, "Bitchat handshake unavailable");
    // 64 bytes is the right length for message 3, so the refusal comes from the finished handshake
    // and not from the size.
    expectError<StateError>([&] { (void)responder->readMessage(Bytes(64)); }, "Bitchat handshake unavailable");
    // A step asked of a finished session is refused without closing it: the ciphers have to
    // survive a stray handshake message.
    EXPECT_TRUE(initiator->complete());
    auto copy = *initiator->remoteStatic();
    copy[0] ^= 0xff;
    EXPECT_EQ(initiator->remoteStatic(), m_responderStatic->publicKey);
}

TEST_F(BitchatNoiseSessionTest, CloseForgetsEverything) {
    auto initiator = make(true);
    auto responder = make(false);
    handshake(*initiator, *responder);
    BitchatNoiseCipher* send = initiator->sendCipher();
    initiator->close();
    // The second call checks that closing twice does no harm.
    initiator->close();
    // The pointer was taken before the close. The cipher object must therefore outlast close() in
    // a closed state, even though sendCipher() hands out null from then on.
    EXPECT_TRUE(send->closed());
    EXPECT_FALSE(initiator->complete());
    EXPECT_EQ(initiator->sendCipher(), nullptr);
    EXPECT_EQ(initiator->receiveCipher(), nullptr);
    EXPECT_FALSE(initiator->localStatic());
    EXPECT_FALSE(initiator->remoteStatic());
    expectError<StateError>([&] { (void)initiator->writeMessage(); }, "Bitchat handshake unavailable");
}

TEST_F(BitchatNoiseSessionTest, OwnerLosingInterestRetiresSessionAndCiphers) {
    auto initiator = make(true);
    auto responder = make(false);
    handshake(*initiator, *responder);
    BitchatNoiseCipher* send = responder->sendCipher();
    // Nothing happens at the moment the flag drops. The next use of the cipher asks the callback,
    // throws, and takes the session down with it.
    m_responderLive = false;
    expectError<StateError>([&] { (void)send->encrypt(toBytes("x")); }, "Bitchat cipher retired");
    EXPECT_TRUE(responder->closed());
    EXPECT_EQ(responder->sendCipher(), nullptr);

    // During the handshake the session fails its next step and closes.
    auto fresh = make(false);
    expectError<StateError>([&] { (void)fresh->readMessage(Bytes(32, 9)); }, "Bitchat Noise session retired");
    EXPECT_TRUE(fresh->closed());
}

// Failures inside a step close the session; refusals before it change nothing.
TEST_F(BitchatNoiseSessionTest, StepFailuresCloseTheSession) {
    struct Case {
        std::string name;
        // Which side runs the failing step.
        bool initiator;
        // From 0 to 2. With 1 the initiator is waiting for message 2, with 2 the responder is
        // waiting for message 3.
        int messagesBefore;  // handshake messages exchanged with a peer first
        std::function<void(BitchatNoiseSession&)> step;
        std::string error;
    };
    // The lengths lie one byte under the minimum of 32, 96 and 64. The first two cases break the
    // turn order instead: 96 bytes would be a valid size, but the initiator has to write first.
    const std::vector<Case> cases = {
        {"responder writes first", false, 0, [](auto& s) { (void)s.writeMessage(); }, "Unexpected Bitchat Noise write"},
        {"initiator reads first", true, 0, [](auto& s) { (void)s.readMessage(Bytes(96)); },
         "Unexpected Bitchat Noise read"},
        {"short message 1", false, 0, [](auto& s) { (void)s.readMessage(Bytes(31)); },
         "Invalid Bitchat handshake length"},
        {"short message 2", true, 1, [](auto& s) { (void)s.readMessage(Bytes(95, 1)); },
         "Invalid Bitchat handshake length"},
        {"short message 3", false, 2, [](auto& s) { (void)s.readMessage(Bytes(63, 1)); },
         "Invalid Bitchat handshake length"},
        {"zero ephemeral in message 2", true, 1,
         [](auto& s) {
             // The filler is nonzero, so just the ephemeral part is zero. Such a key makes the
             // shared secret zero, and the step fails there, before the rest is authenticated.
             Bytes message(96, 0x5a);
             std::fill(message.begin(), message.begin() + 32, 0);
             (void)s.readMessage(message);
         },
         "Invalid Bitchat Noise DH"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto initiator = make(true);
        auto responder = make(false);
        // These steps bring the chosen side to the point where its failing step is due; their
        // results are not needed.
        if (c.messagesBefore >= 1) responder->readMessage(initiator->writeMessage());
        if (c.messagesBefore >= 2) initiator->readMessage(responder->writeMessage());
        BitchatNoiseSession& side = c.initiator ? *initiator : *responder;
        // Caught through the base class, as the table gives a message per case but no error type.
        try {
            c.step(side);
            ADD_FAILURE() << "no error";
        } catch (const Error& error) {
            EXPECT_EQ(std::string(error.what()), c.error);
        }
        EXPECT_TRUE(side.closed());
        // The next call gets the general refusal, not the first error again: a closed session
        // doesn't look at the message.
        expectError<StateError>([&] { (void)side.readMessage(Bytes(96)); }, "Bitchat handshake unavailable");
    }
}

TEST_F(BitchatNoiseSessionTest, ForgedMessage2FailsAuthentication) {
    auto initiator = make(true);
    auto responder = make(false);
    responder->readMessage(initiator->writeMessage());
    Bytes second = responder->writeMessage();
    // Byte 40 lies in the encrypted static key, bytes 32 to 79. The ephemeral in bytes 0 to 31
    // stays intact, so the key exchange works and the authentication tag is what fails.
    second[40] ^= 1;
    expectError<AuthenticationError>([&] { (void)initiator->readMessage(second); }, AuthenticationError::kMessage);
    EXPECT_TRUE(initiator->closed());
}

TEST_F(BitchatNoiseSessionTest, AllZeroEphemeralIsReadButNotAnswered) {
    auto responder = make(false);
    // Reading message 1 just stores the ephemeral key. The first key exchange with it happens
    // while message 2 is written, so that is where the zero key is noticed and the session closes.
    EXPECT_TRUE(responder->readMessage(Bytes(32, 0)).empty());
    EXPECT_FALSE(responder->closed());
    expectError<FormatError>([&] { (void)responder->writeMessage(); }, "Invalid Bitchat Noise DH");
    EXPECT_TRUE(responder->closed());
}

TEST_F(BitchatNoiseSessionTest, MessageBounds) {
    auto responder = make(false);
    // Too large is refused before the step: the session stays usable.
    expectError<FormatError>([&] { (void)responder->readMessage(Bytes(65536, 7)); }, "Bitchat handshake too large");
    EXPECT_FALSE(responder->closed());
    // The largest message 1 carries everything behind the key as payload.
    Bytes largest(65535, 0x61);
    // Message 1 is sent before any key is agreed, so its payload is plain and comes back
    // unchanged: 65535 - 32 = 65503 bytes. This read also shows that the refused one didn't use up
    // the turn.
    const Bytes payload = responder->readMessage(largest);
    EXPECT_EQ(payload.size(), 65535u - 32u);
    EXPECT_EQ(payload, Bytes(65503, 0x61));

    auto other = make(false);
    // The smallest payload: 33 - 32 leaves one byte.
    EXPECT_EQ(other->readMessage(Bytes(33, 0x62)), Bytes{0x62});
}

TEST_F(BitchatNoiseSessionTest, OverlappingOperationIsRefused) {
    // The liveness callback runs inside the operation: a read started from
    // it overlaps the first.
    BitchatNoiseSession* self = nullptr;
    // Stays empty until the nested read has returned, then keeps the callback from starting
    // another one.
    std::optional<std::string> inner;
    auto ephemeral = m_responderEphemeral;
    BitchatNoiseSession session(
        [&] {
            // The pointer is null until the session is fully built, so a call from the constructor
            // would do nothing here. The nested read must be refused before it asks the callback
            // again, or it would nest without end. If it isn't refused, "none" is recorded and the
            // comparison below fails.
            if (self != nullptr && !inner) {
                inner = test::errorOf<StateError>([&] { (void)self->readMessage(Bytes(32, 9)); }).value_or("none");
            }
            return true;
        },
        ephemeral, false, m_responderStatic);
    self = &session;
    (void)session.readMessage(Bytes(32, 9));
    EXPECT_EQ(inner, "Bitchat handshake unavailable");
    // One message counted: the outer read went through and the refused one left no trace.
    EXPECT_EQ(session.messageIndex(), 1);
    EXPECT_FALSE(session.closed());
}

TEST_F(BitchatNoiseSessionTest, MalformedKeyPairIsRefusedInTheStep) {
    auto broken = std::make_shared<X25519KeyPair>(X25519KeyPair::fromPrivateKey(Bytes(32, 0x55)));
    // A 31-byte public key can't come from fromPrivateKey, so it is cut by hand. The constructor
    // accepts the pair; the length is checked when the step needs the key, and the failure closes
    // the session like others inside a step.
    broken->publicKey.resize(31);
    BitchatNoiseSession session([] { return true; }, broken, true, m_initiatorStatic);
    expectError<FormatError>([&] { (void)session.writeMessage(); }, "Invalid Bitchat X25519 key");
    EXPECT_TRUE(session.closed());
}

}  // namespace
}  // namespace ulvox::bitchat
