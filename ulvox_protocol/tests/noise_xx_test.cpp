/*
 * Runs the Noise XX handshake in memory, with one state object per side handing byte strings to
 * the other, and then the transport ciphers that come out of it. The initiator writes first, the
 * sides take turns, and after the third message each has a sending and a receiving cipher. Failure
 * tests check the error and its text, then that the state or cipher is destroyed and, in several
 * cases, that later calls are refused. The cipher tests work on bare ciphers sharing one key,
 * where sender and receiver agree only while their counters advance together or a nonce is given.
 * One test replays published vectors to pin the exact bytes.
 */
#include "ulvox_protocol/noise_xx.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/errors.h"
#include "test_support/expect_error.h"
#include "test_support/vectors.h"

namespace ulvox {
namespace {

using test::expectError;
using test::errorOf;
using test::flipBit;

using crypto::X25519KeyPair;

// Two fresh handshake states with fixed keys, so every run is reproducible.
class NoiseXXTest : public ::testing::Test {
protected:
    // Owns both sides; the raw pointers that tests take from it must not be used after the pair is
    // gone.
    struct Pair {
        std::unique_ptr<NoiseXX> initiator;
        std::unique_ptr<NoiseXX> responder;
    };

    // Separate prologues let a test make the sides disagree from the start. All pairs built within
    // one test use the same four key pairs of the fixture.
    Pair makePair(ByteView initiatorPrologue, ByteView responderPrologue) const {
        // The ephemeral pair is handed over as an explicit copy, so the fixture keeps its own for
        // further pairs and for comparing public keys afterwards.
        return {NoiseXX::create(m_initiatorEphemeral.copy(), true, initiatorPrologue, m_initiatorStatic),
                NoiseXX::create(m_responderEphemeral.copy(), false, responderPrologue, m_responderStatic)};
    }
    Pair makePair() const { return makePair(m_prologue, m_prologue); }

    // Runs all three messages and returns them.
    std::vector<Bytes> complete(Pair& pair) const {
        // The checks below are EXPECT and not ASSERT because GoogleTest's fatal assertions need a
        // function returning void. Each message must be read before the next is written, since a
        // call out of turn destroys the state.
        std::vector<Bytes> messages;
        messages.push_back(pair.initiator->writeMessage());
        EXPECT_TRUE(pair.responder->readMessage(messages.back()).empty());
        messages.push_back(pair.responder->writeMessage());
        EXPECT_TRUE(pair.initiator->readMessage(messages.back()).empty());
        messages.push_back(pair.initiator->writeMessage());
        EXPECT_TRUE(pair.responder->readMessage(messages.back()).empty());
        return messages;
    }

    const Bytes m_prologue = toBytes("ulvox/noise/v4:transcript");
    const X25519KeyPair m_initiatorStatic = X25519KeyPair::generate();
    const X25519KeyPair m_responderStatic = X25519KeyPair::generate();
    const X25519KeyPair m_initiatorEphemeral = X25519KeyPair::generate();
    const X25519KeyPair m_responderEphemeral = X25519KeyPair::generate();
};

TEST_F(NoiseXXTest, CompleteHandshakeAuthenticatesBothStaticKeys) {
    auto pair = makePair();
    const auto messages = complete(pair);
    ASSERT_EQ(messages.size(), 3u);
    // The first message is the bare 32-byte ephemeral key. The second adds the encrypted static
    // key, 32 + 16, and the tag of an empty payload: 32 + 48 + 16 = 96. The third has no ephemeral
    // key: 48 + 16 = 64.
    EXPECT_EQ(messages[0].size(), 32u);
    EXPECT_EQ(messages[1].size(), 96u);
    EXPECT_EQ(messages[2].size(), 64u);

    for (const auto* side : {pair.initiator.get(), pair.responder.get()}) {
        EXPECT_TRUE(side->isComplete());
        EXPECT_EQ(side->messageIndex(), 3);
        EXPECT_FALSE(side->destroyed());
    }
    // Both sides hash the same transcript, so equal hashes show that they saw the same handshake.
    EXPECT_EQ(pair.initiator->handshakeHash(), pair.responder->handshakeHash());
    EXPECT_EQ(pair.initiator->handshakeHash().size(), 32u);
    EXPECT_EQ(pair.initiator->remoteStatic(), m_responderStatic.publicKey);
    EXPECT_EQ(pair.responder->remoteStatic(), m_initiatorStatic.publicKey);
    EXPECT_EQ(pair.initiator->remoteEphemeral(), m_responderEphemeral.publicKey);
    EXPECT_EQ(pair.responder->remoteEphemeral(), m_initiatorEphemeral.publicKey);

    const Bytes hello = toBytes("hello");
    const Bytes reply = toBytes("reply");
    // After these two exchanges each sending cipher has sealed one record. The two records of
    // hello compared at the end are therefore both sealed with counter 1, and only the keys can
    // make them differ.
    EXPECT_EQ(pair.responder->receiveCipher()->decrypt(pair.initiator->sendCipher()->encrypt(hello)), hello);
    EXPECT_EQ(pair.initiator->receiveCipher()->decrypt(pair.responder->sendCipher()->encrypt(reply)), reply);
    // The two directions use different keys.
    EXPECT_NE(pair.initiator->sendCipher()->encrypt(hello), pair.responder->sendCipher()->encrypt(hello));
}

TEST_F(NoiseXXTest, CiphersAreNullUntilComplete) {
    auto pair = makePair();
    EXPECT_EQ(pair.initiator->sendCipher(), nullptr);
    EXPECT_EQ(pair.initiator->receiveCipher(), nullptr);
    pair.responder->readMessage(pair.initiator->writeMessage());
    pair.initiator->readMessage(pair.responder->writeMessage());
    // Two of three messages are not enough: the ciphers appear only once the third has been
    // handled.
    EXPECT_EQ(pair.initiator->sendCipher(), nullptr);
    EXPECT_EQ(pair.responder->receiveCipher(), nullptr);
}

TEST_F(NoiseXXTest, GeneratesAnEphemeralKeyWhenNoneIsGiven) {
    auto first = NoiseXX::create(std::nullopt, true, m_prologue, m_initiatorStatic);
    auto second = NoiseXX::create(std::nullopt, true, m_prologue, m_initiatorStatic);
    const Bytes a = first->writeMessage();
    ASSERT_EQ(a.size(), 32u);
    // Without a payload the first message is nothing but the ephemeral public key, so two equal
    // messages would mean a repeated key.
    EXPECT_NE(a, second->writeMessage());
}

TEST_F(NoiseXXTest, DifferentProloguesFailAtMessageOne) {
    auto pair = makePair(toBytes("ulvox/noise/v4:one"), toBytes("ulvox/noise/v4:two"));
    // The first message carries nothing authenticated, so the responder accepts it and answers in
    // spite of the other prologue. The mismatch shows when the initiator checks the first tag, in
    // the reply.
    pair.responder->readMessage(pair.initiator->writeMessage());
    const Bytes message1 = pair.responder->writeMessage();
    expectError<AuthenticationError>([&] { pair.initiator->readMessage(message1); }, AuthenticationError::kMessage);
    EXPECT_TRUE(pair.initiator->destroyed());
    EXPECT_FALSE(pair.initiator->isComplete());
}

TEST_F(NoiseXXTest, CallsOutOfTurnFailAndDestroyTheState) {
    struct Case {
        const char* name;
        bool initiator;
        std::function<void(Pair&)> prepare;  // legal steps before the wrong call
        bool read;                           // the wrong call reads instead of writes
        const char* message;
    };
    const auto none = [](Pair&) {};
    const Case cases[] = {
        {"initiator reads first", true, none, true, "Unexpected Noise read"},
        {"responder writes first", false, none, false, "Unexpected Noise write"},
        {"initiator writes twice", true, [](Pair& p) { p.initiator->writeMessage(); }, false,
         "Unexpected Noise write"},
        {"responder reads twice", false, [](Pair& p) { p.responder->readMessage(p.initiator->writeMessage()); }, true,
         "Unexpected Noise read"},
        {"initiator reads before writing message 2", true,
         [](Pair& p) {
             p.responder->readMessage(p.initiator->writeMessage());
             p.initiator->readMessage(p.responder->writeMessage());
         },
         true, "Unexpected Noise read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pair = makePair();
        c.prepare(pair);
        NoiseXX& side = c.initiator ? *pair.initiator : *pair.responder;
        // A refused call must leave the message index where it was, even though it destroys the
        // state.
        const int indexBefore = side.messageIndex();
        if (c.read) {
            // Ninety-six bytes meet the length bounds of all three messages (at least 32, 96 and
            // 64), so the refusal can only come from the turn check and not from the length.
            expectError<StateError>([&] { side.readMessage(Bytes(96, 1)); }, c.message);
        } else {
            expectError<StateError>([&] { side.writeMessage(); }, c.message);
        }
        EXPECT_TRUE(side.destroyed());
        EXPECT_EQ(side.messageIndex(), indexBefore);
        // The first wrong call reports the turn; from then on reads and writes alike report an
        // unavailable state, so the error text tells the first failure from later ones.
        expectError<StateError>([&] { side.writeMessage(); }, "Noise state unavailable");
        expectError<StateError>([&] { side.readMessage(Bytes(96, 1)); }, "Noise state unavailable");
    }
}

TEST_F(NoiseXXTest, MessagesOutsideTheLengthBoundsAreRefused) {
    struct Case {
        int index;
        std::size_t length;
    };
    // The smallest sizes are 32, 96 and 64 bytes for indexes 0, 1 and 2, and the largest is 65535
    // for each. The cases lie one byte outside these bounds, plus the empty message.
    const Case cases[] = {{0, 0}, {0, 31}, {0, 65536}, {1, 95}, {1, 65536}, {2, 63}, {2, 65536}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.index) + ": " + std::to_string(c.length));
        auto pair = makePair();
        // The responder reads messages 0 and 2, the initiator message 1, so the reader changes
        // with the index.
        NoiseXX* reader = pair.responder.get();
        if (c.index >= 1) {
            pair.responder->readMessage(pair.initiator->writeMessage());
            reader = pair.initiator.get();
        }
        if (c.index == 2) {
            pair.initiator->readMessage(pair.responder->writeMessage());
            pair.initiator->writeMessage();
            reader = pair.responder.get();
        }
        // The filler bytes would not authenticate as message 1 or 2. A length error in place of an
        // authentication error shows that the length is checked first.
        expectError<FormatError>([&] { reader->readMessage(Bytes(c.length, 7)); }, "Invalid Noise message length");
        EXPECT_TRUE(reader->destroyed());
    }
}

TEST_F(NoiseXXTest, LongestMessageZeroIsAccepted) {
    auto pair = makePair();
    Bytes message = pair.initiator->writeMessage();
    // No key exists yet when message 0 is sent, so its payload travels in plaintext and bytes
    // appended to the message simply come back as payload: 65535 - 32 = 65503 of them.
    message.resize(65535, 0x5A);
    EXPECT_EQ(pair.responder->readMessage(message), Bytes(65535 - 32, 0x5A));
}

TEST_F(NoiseXXTest, WrittenMessageAboveTheBoundIsRefused) {
    auto fits = NoiseXX::create(m_initiatorEphemeral.copy(), true, m_prologue, m_initiatorStatic);
    // The key takes 32 bytes, so a payload of 65503 gives exactly 65535. One byte more, in the
    // next state, gives 65536 and is refused.
    EXPECT_EQ(fits->writeMessageWithPayload(Bytes(65535 - 32, 1)).size(), 65535u);

    auto tooLarge = NoiseXX::create(m_initiatorEphemeral.copy(), true, m_prologue, m_initiatorStatic);
    expectError<ArgumentError>([&] { tooLarge->writeMessageWithPayload(Bytes(65535 - 31, 1)); },
                               "Noise message too large");
    EXPECT_TRUE(tooLarge->destroyed());

    // Message 1 with the largest payload the cipher takes still exceeds the bound.
    auto pair = makePair();
    pair.responder->readMessage(pair.initiator->writeMessage());
    // 65519 bytes and a 16-byte tag make 65535, which the cipher alone accepts. Message 1 also
    // carries 32 + 48 bytes of keys and would reach 65615, so the bound must hold for the whole
    // message and not just for the encrypted part.
    expectError<ArgumentError>([&] { pair.responder->writeMessageWithPayload(Bytes(65519, 1)); },
                               "Noise message too large");
    EXPECT_TRUE(pair.responder->destroyed());
}

TEST_F(NoiseXXTest, AllZeroEphemeralKeyFailsTheResponderWrite) {
    auto pair = makePair();
    // Reading message 0 does no DH, so the key is taken as it comes. The responder first uses it
    // when writing its answer, and that is where the error appears.
    EXPECT_TRUE(pair.responder->readMessage(Bytes(32, 0)).empty());
    expectError<FormatError>([&] { pair.responder->writeMessage(); }, "Invalid Noise DH");
    EXPECT_TRUE(pair.responder->destroyed());
}

TEST_F(NoiseXXTest, LowOrderStaticKeyFailsTheDh) {
    // The encrypted static key authenticates, but its DH with our ephemeral is all zero.
    X25519KeyPair lowOrder = X25519KeyPair::generate();
    // Only the public half is replaced; the private half stays usable, so the responder can still
    // write its message. A key whose little-endian value is 1 is a low-order point, for which
    // X25519 yields zero with any clamped private key.
    lowOrder.publicKey.assign(32, 0);
    lowOrder.publicKey[0] = 1;
    auto initiator = NoiseXX::create(m_initiatorEphemeral.copy(), true, m_prologue, m_initiatorStatic);
    auto responder = NoiseXX::create(m_responderEphemeral.copy(), false, m_prologue, lowOrder);
    responder->readMessage(initiator->writeMessage());
    const Bytes message1 = responder->writeMessage();
    expectError<FormatError>([&] { initiator->readMessage(message1); }, "Invalid Noise DH");
    EXPECT_TRUE(initiator->destroyed());
}

TEST_F(NoiseXXTest, CompleteStateRefusesHandshakeCallsButKeepsItsCiphers) {
    auto pair = makePair();
    complete(pair);
    const Bytes finalHash = pair.initiator->handshakeHash();
    for (auto* side : {pair.initiator.get(), pair.responder.get()}) {
        // The text is the same as for a destroyed state, so callers have to ask destroyed() to
        // tell the two apart. Unlike a wrong call during the handshake, a call after completion
        // leaves the state and its ciphers intact.
        expectError<StateError>([&] { side->writeMessage(); }, "Noise state unavailable");
        expectError<StateError>([&] { side->readMessage(Bytes(64, 0)); }, "Noise state unavailable");
        EXPECT_EQ(side->handshakeHash(), finalHash);
        EXPECT_FALSE(side->destroyed());
    }
    const Bytes text = toBytes("still usable");
    EXPECT_EQ(pair.responder->receiveCipher()->decrypt(pair.initiator->sendCipher()->encrypt(text)), text);
}

TEST_F(NoiseXXTest, DestroyWipesCiphersAndKeepsTheHash) {
    auto pair = makePair();
    complete(pair);
    const Bytes finalHash = pair.initiator->handshakeHash();
    // These pointers are taken before destroy() and used after it: destroy() wipes the ciphers but
    // must keep the objects alive.
    NoiseCipher* send = pair.initiator->sendCipher();
    NoiseCipher* receive = pair.initiator->receiveCipher();
    pair.initiator->destroy();

    EXPECT_TRUE(pair.initiator->destroyed());
    EXPECT_EQ(pair.initiator->handshakeHash(), finalHash);
    // The remote ephemeral key is dropped, while the remote static key and the hash stay readable,
    // so the peer can still be identified after the state is destroyed.
    EXPECT_FALSE(pair.initiator->remoteEphemeral().has_value());
    EXPECT_EQ(pair.initiator->remoteStatic(), m_responderStatic.publicKey);
    EXPECT_TRUE(send->destroyed());
    EXPECT_TRUE(receive->destroyed());
    expectError<StateError>([&] { send->encrypt(toBytes("x")); }, "Noise cipher unavailable");
    // Sixteen bytes is the shortest ciphertext the cipher accepts, so the refusal is due to the
    // state and not to the length.
    expectError<StateError>([&] { receive->decrypt(Bytes(16, 0)); }, "Noise cipher unavailable");
}

// Bit flips in every handshake message: the handshake must fail where the
// altered bytes are first authenticated, and never complete.
TEST_F(NoiseXXTest, EveryBitFlipInAHandshakeMessageIsDetected) {
    // Sizes of the three messages without payload. They must match what writeMessage() produces:
    // too small a number would leave bits untested. The loops run 256 + 768 + 512 = 1536
    // handshakes.
    const std::size_t sizes[] = {32, 96, 64};
    for (int index = 0; index < 3; ++index) {
        for (std::size_t bit = 0; bit < sizes[index] * 8; ++bit) {
            SCOPED_TRACE("message " + std::to_string(index) + " bit " + std::to_string(bit));
            auto pair = makePair();
            // Writes the next message of the given side and flips the chosen bit only if this is
            // the message under test; the other messages pass unchanged.
            auto deliver = [&](int i, NoiseXX& writer) {
                Bytes message = writer.writeMessage();
                return i == index ? flipBit(std::move(message), bit) : message;
            };
            const Bytes m0 = deliver(0, *pair.initiator);
            // Message 0 is not authenticated: the altered ephemeral key only
            // changes what the responder hashes and mixes into message 1.
            EXPECT_TRUE(pair.responder->readMessage(m0).empty());
            const Bytes m1 = deliver(1, *pair.responder);
            // A change to message 0 or to message 1 surfaces at the same point, when the initiator
            // reads the reply. This holds even for the top bit of the ephemeral key, which X25519
            // ignores: the DH result stays the same, but the transcript hash covers the raw bytes.
            if (index <= 1) {
                expectError<AuthenticationError>([&] { pair.initiator->readMessage(m1); },
                                                 AuthenticationError::kMessage);
                EXPECT_TRUE(pair.initiator->destroyed());
                EXPECT_FALSE(pair.responder->isComplete());
                // The initiator is destroyed and cannot write a third message, so the round ends
                // here.
                continue;
            }
            pair.initiator->readMessage(m1);
            const Bytes m2 = deliver(2, *pair.initiator);
            // The initiator already counts itself complete when it has written this message; only
            // the responder can notice the change, and it must not end up with ciphers.
            expectError<AuthenticationError>([&] { pair.responder->readMessage(m2); }, AuthenticationError::kMessage);
            EXPECT_TRUE(pair.responder->destroyed());
            EXPECT_FALSE(pair.responder->isComplete());
            EXPECT_EQ(pair.responder->receiveCipher(), nullptr);
        }
    }
}

// Noise_XX_25519_ChaChaPoly_SHA256 from the cacophony test vectors
// (shared/vectors/noise/noise_xx_vectors.json, Unlicense): fixed keys,
// non-empty payloads, the handshake hash and three transport messages.
TEST(NoiseXXVectors, CacophonyHandshakeAndTransportMatchByteForByte) {
    const auto file = test::readVectors("noise/noise_xx_vectors.json");
    // Points into file, which must therefore outlive every use of it below.
    const nlohmann::json* vector = nullptr;
    for (const auto& entry : file.at("vectors")) {
        if (entry.at("protocol_name") == "Noise_XX_25519_ChaChaPoly_SHA256") vector = &entry;
    }
    ASSERT_NE(vector, nullptr);
    auto field = [&](const char* name) { return test::hex(vector->at(name).get<std::string>()); };

    auto initiator = NoiseXX::create(X25519KeyPair::fromPrivateKey(field("init_ephemeral")), true,
                                     field("init_prologue"), X25519KeyPair::fromPrivateKey(field("init_static")));
    auto responder = NoiseXX::create(X25519KeyPair::fromPrivateKey(field("resp_ephemeral")), false,
                                     field("resp_prologue"), X25519KeyPair::fromPrivateKey(field("resp_static")));

    const auto& messages = vector->at("messages");
    // Three handshake messages and at least one transport message; with fewer, the checks of
    // completion and handshake hash at index 3 would be skipped unnoticed.
    ASSERT_GE(messages.size(), 4u);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        SCOPED_TRACE("message " + std::to_string(i));
        const Bytes payload = test::hex(messages[i].at("payload").get<std::string>());
        const Bytes ciphertext = test::hex(messages[i].at("ciphertext").get<std::string>());
        if (i < 3) {
            NoiseXX& writer = i == 1 ? *responder : *initiator;
            NoiseXX& reader = i == 1 ? *initiator : *responder;
            EXPECT_EQ(hexEncode(writer.writeMessageWithPayload(payload)), hexEncode(ciphertext));
            // The reader gets the ciphertext of the vector and not the writer's output, so each
            // side is checked against the vector on its own.
            EXPECT_EQ(reader.readMessage(ciphertext), payload);
            continue;
        }
        if (i == 3) {
            ASSERT_TRUE(initiator->isComplete());
            ASSERT_TRUE(responder->isComplete());
            EXPECT_EQ(hexEncode(initiator->handshakeHash()), vector->at("handshake_hash").get<std::string>());
            EXPECT_EQ(responder->handshakeHash(), initiator->handshakeHash());
        }
        // After the handshake the responder sends first, then the sides alternate.
        const bool responderSends = (i - 3) % 2 == 0;
        // Index 3 goes from responder to initiator, 4 the other way, 5 like 3. The ciphers belong
        // to the states and keep their counters between rounds, so index 5 uses counter 1 of the
        // responder's direction.
        NoiseCipher& send = *(responderSends ? responder : initiator)->sendCipher();
        NoiseCipher& receive = *(responderSends ? initiator : responder)->receiveCipher();
        EXPECT_EQ(hexEncode(send.encrypt(payload)), hexEncode(ciphertext));
        EXPECT_EQ(receive.decrypt(ciphertext), payload);
    }
}

class NoiseCipherTest : public ::testing::Test {
protected:
    // Each call gives a new cipher with the same key and counter zero, so any two can act as
    // sender and receiver.
    NoiseCipher makeCipher() const { return NoiseCipher(m_key.copy()); }

    static Bytes nonceFor(std::uint64_t counter) {
        Bytes nonce(12, 0);
        // Byte 4 takes the lowest eight bits of the counter and byte 11 the highest:
        // 0x0102030405060708 puts 0x08 at index 4 and 0x01 at index 11.
        for (std::size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
        return nonce;
    }

    const SecretBytes m_key{crypto::randomBytes(32)};
};

TEST_F(NoiseCipherTest, NonceIsTheLittleEndianCounterAfterFourZeroBytes) {
    const Bytes text = toBytes("record");
    const Bytes aad = toBytes("aad");
    auto sender = makeCipher();
    EXPECT_EQ(sender.encrypt(text, aad), crypto::chachaEncrypt(m_key.view(), nonceFor(0), text, aad));
    EXPECT_EQ(sender.counter(), 1u);
    EXPECT_EQ(sender.encrypt(text), crypto::chachaEncrypt(m_key.view(), nonceFor(1), text, {}));

    // All eight bytes differ, so a wrong byte order or a truncated counter would change the nonce.
    const std::uint64_t counter = 0x0102030405060708;
    auto receiver = makeCipher();
    const Bytes record = crypto::chachaEncrypt(m_key.view(), nonceFor(counter), text, aad);
    // The explicit nonce is a signed parameter, where negative values are refused; this counter
    // fits its positive range. Afterwards the cipher continues from the given value plus one.
    EXPECT_EQ(receiver.decrypt(record, aad, static_cast<std::int64_t>(counter)), text);
    EXPECT_EQ(receiver.counter(), counter + 1);
}

TEST_F(NoiseCipherTest, PlaintextAboveTheRecordBoundIsRefusedAndDestroys) {
    auto sender = makeCipher();
    auto receiver = makeCipher();
    // 65519 bytes and the 16-byte tag fill the 65535-byte record exactly.
    const Bytes largest(65519, 3);
    const Bytes record = sender.encrypt(largest);
    EXPECT_EQ(record.size(), 65535u);
    EXPECT_EQ(receiver.decrypt(record), largest);

    expectError<ArgumentError>([&] { sender.encrypt(Bytes(65520, 3)); }, "Noise packet too large");
    EXPECT_TRUE(sender.destroyed());
    // The same plaintext was accepted before: the oversized attempt ended the cipher for good, not
    // just that one call.
    expectError<StateError>([&] { sender.encrypt(largest); }, "Noise cipher unavailable");
}

TEST_F(NoiseCipherTest, ExplicitNonceReplacesTheCounter) {
    auto sender = makeCipher();
    std::vector<Bytes> records;
    for (int i = 0; i < 9; ++i) records.push_back(sender.encrypt(toBytes(std::string("n").append(std::to_string(i)))));

    auto receiver = makeCipher();
    // An explicit 7 sets the counter to 8, so the next record opens without a nonce. Going back to
    // 2 works as well: the cipher puts no order on explicit nonces, so any such rule is up to its
    // caller.
    EXPECT_EQ(receiver.decrypt(records[7], {}, 7), toBytes("n7"));
    EXPECT_EQ(receiver.decrypt(records[8]), toBytes("n8"));
    EXPECT_EQ(receiver.decrypt(records[2], {}, 2), toBytes("n2"));
    expectError<FormatError>([&] { receiver.decrypt(records[3], {}, -1); }, "Invalid Noise nonce");
    EXPECT_TRUE(receiver.destroyed());
}

TEST_F(NoiseCipherTest, CiphertextOutsideTheLengthBoundsIsRefused) {
    // 0 and 15 are shorter than a tag; 65536 is one byte above the largest record.
    for (const std::size_t length : {std::size_t{0}, std::size_t{15}, std::size_t{65536}}) {
        SCOPED_TRACE(length);
        auto receiver = makeCipher();
        expectError<FormatError>([&] { receiver.decrypt(Bytes(length, 0)); }, "Invalid Noise ciphertext length");
        EXPECT_TRUE(receiver.destroyed());
    }
    // An empty plaintext's record is the bare tag.
    auto sender = makeCipher();
    auto receiver = makeCipher();
    EXPECT_TRUE(receiver.decrypt(sender.encrypt({})).empty());
}

TEST_F(NoiseCipherTest, EveryBitFlipInARecordFailsAuthenticationAndDestroys) {
    const Bytes text = toBytes("transport record");
    const Bytes aad = toBytes("header");
    const Bytes record = makeCipher().encrypt(text, aad);
    for (std::size_t bit = 0; bit < record.size() * 8; ++bit) {
        SCOPED_TRACE(bit);
        // A failed decrypt destroys the receiver, so each bit needs a new one. It starts at
        // counter 0, the one the record was sealed with, which leaves the flipped bit as the only
        // cause of failure.
        auto receiver = makeCipher();
        expectError<AuthenticationError>([&] { receiver.decrypt(flipBit(record, bit), aad); },
                                         AuthenticationError::kMessage);
        EXPECT_TRUE(receiver.destroyed());
        // Even the intact record with its correct nonce is refused now.
        expectError<StateError>([&] { receiver.decrypt(record, aad, 0); }, "Noise cipher unavailable");
    }
    auto receiver = makeCipher();
    expectError<AuthenticationError>([&] { receiver.decrypt(record, toBytes("other")); },
                                     AuthenticationError::kMessage);
}

// Records sealed and opened in place are the records of encrypt and decrypt,
// whatever the plaintext length, with the opened buffer reused.
TEST_F(NoiseCipherTest, InPlaceRecordsMatchTheCopyingOnes) {
    auto copying = makeCipher();
    auto inPlace = makeCipher();
    auto receiver = makeCipher();
    Bytes opened;
    // The lengths shrink and grow on purpose: opened is reused, so decryptInto() has to set its
    // size each time and leave nothing of a longer earlier record.
    for (const std::size_t length : {std::size_t{1024}, std::size_t{0}, std::size_t{17}, std::size_t{65519}}) {
        SCOPED_TRACE(length);
        // The fill byte is the length modulo 256, for example 17 for 17 and 239 for 65519.
        const Bytes text(length, static_cast<std::uint8_t>(length));
        Bytes record(text);
        // encryptInPlace() takes a buffer with the plaintext in front and room for the tag at the
        // end. It treats the last kTagSize bytes as that room, so the buffer must be enlarged
        // before the call.
        record.resize(length + crypto::kTagSize);
        inPlace.encryptInPlace(record);
        // Both senders seal one record per round, so their counters stay equal and the records can
        // be compared byte for byte.
        EXPECT_EQ(record, copying.encrypt(text));
        receiver.decryptInto(opened, record);
        EXPECT_EQ(opened, text);
    }
    EXPECT_EQ(receiver.counter(), 4u);

    Bytes tooLarge(65520 + crypto::kTagSize, 0);
    expectError<ArgumentError>([&] { inPlace.encryptInPlace(tooLarge); }, "Noise packet too large");
    EXPECT_TRUE(inPlace.destroyed());
    expectError<FormatError>([&] { receiver.decryptInto(opened, Bytes(15, 0)); }, "Invalid Noise ciphertext length");
    EXPECT_TRUE(receiver.destroyed());

    auto tampered = makeCipher();
    expectError<AuthenticationError>([&] { tampered.decryptInto(opened, flipBit(makeCipher().encrypt(Bytes{1}), 3)); },
                                     AuthenticationError::kMessage);
    EXPECT_TRUE(tampered.destroyed());
}

TEST_F(NoiseCipherTest, DestroyWipesTheKey) {
    auto cipher = makeCipher();
    cipher.destroy();
    EXPECT_TRUE(cipher.destroyed());
    expectError<StateError>([&] { cipher.encrypt({}); }, "Noise cipher unavailable");
    expectError<StateError>([&] { cipher.decrypt(Bytes(16, 0)); }, "Noise cipher unavailable");
}

TEST(NoiseCipher, RefusesAKeyOfTheWrongSize) {
    // The key must be 32 bytes. The check sits in the constructor, so no cipher with a wrong key
    // ever exists.
    expectError<ArgumentError>([] { NoiseCipher cipher(SecretBytes(16)); }, "Invalid ChaCha20-Poly1305 key length");
}

}  // namespace
}  // namespace ulvox
