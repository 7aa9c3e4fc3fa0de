/*
 * Checks sealing to a recipient's public keys: first the plain sealed map with its key and data
 * entries, then packets that carry a signed body inside such a map. The first group seals for a
 * fresh identity, changes one input and expects a given error type and message. The second group
 * seals a body that names the sender's profile, the target id and an alias, then opens it through
 * a contact lookup whose stored keys the tests can change. Refusals of shape, of authentication
 * and of the sender show up as different errors.
 */
#include "ulvox_protocol/sealed_payload.h"
#include "test_support/expect_error.h"
#include "test_support/vectors.h"

#include <gtest/gtest.h>

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/peer_profile.h"

namespace ulvox {
namespace {

using test::expectError;
using test::errorOf;
using test::flipBit;

// Makes test data whose neighbouring bytes differ, so that a shifted result does not compare
// equal. The values run 3, 10, 17 and so on, and the cast wraps them at 256: index 36 gives 255,
// index 37 gives 262, which is stored as 6.
Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return bytes;
}

using SealFn = ValueMap (*)(const ValueMap&, ByteView, std::string_view);
using OpenFn = Bytes (*)(const MeshIdentity&, const ValueMap&, std::string_view);

// Adapts the text interface of SealedPayload to the byte signature of SealFn, so that the variant
// table can hold it beside the functions that take bytes directly.
ValueMap sealText(const ValueMap& keys, ByteView plaintext, std::string_view context) {
    return SealedPayload::seal(keys, toString(plaintext), context);
}
Bytes openText(const MeshIdentity& identity, const ValueMap& sealed, std::string_view context) {
    return toBytes(SealedPayload::open(identity, sealed, context));
}

struct Variant {
    const char* name;
    SealFn seal;
    OpenFn open;
    // Largest plaintext, in bytes, that the variant accepts. Sealing with sealBytes adds 28 bytes,
    // so its 16384 become 16412 sealed bytes, the bound that the malformed map test oversteps by
    // one.
    std::size_t limit;
};

// Each row pairs a seal function with the open function that undoes it; pairing across rows fails
// authentication, as the group media attempt further down shows. A row added here gets the
// boundary test without more code.
const Variant kVariants[] = {
    {"bytes", &SealedPayload::sealBytes, &SealedPayload::openBytes, 16384},
    {"text", &sealText, &openText, 8164},
    {"groupMedia", &SealedPayload::sealGroupMedia, &SealedPayload::openGroupMedia, 8164},
    {"roomKey", &SealedPayload::sealRoomKey, &SealedPayload::openRoomKey, 8164},
};

class SealedPayloadTest : public ::testing::Test {
protected:
    MeshIdentity recipient = MeshIdentity::create();
};

TEST_F(SealedPayloadTest, EachVariantOpensUpToItsLimitAndRefusesOneByteMore) {
    for (const auto& variant : kVariants) {
        SCOPED_TRACE(variant.name);
        // The letter 'a' keeps the bytes valid as text, which the text variant needs. Both sides
        // of the boundary are tried, so a limit of 8164 is tested with 8164 and 8165 bytes.
        const Bytes largest(variant.limit, 'a');
        const auto sealed = variant.seal(recipient.publicKeys(), largest, "ctx");
        EXPECT_EQ(variant.open(recipient, sealed, "ctx"), largest);
        const Bytes tooLarge(variant.limit + 1, 'a');
        expectError<ArgumentError>([&] { variant.seal(recipient.publicKeys(), tooLarge, "ctx"); },
                                   "Sealed packet too large");
    }
}

TEST_F(SealedPayloadTest, EmptyPlaintextCarriesOnlyNonceAndTag) {
    const auto sealed = SealedPayload::sealBytes(recipient.publicKeys(), {}, "ctx");
    EXPECT_EQ(base64Decode(sealed.get("data").asText()).size(), 28u);
    // 44 characters are the base64 form of 32 bytes: ten full groups of three bytes and one padded
    // group, four characters each.
    EXPECT_EQ(sealed.get("key").asText().size(), 44u);
    EXPECT_TRUE(SealedPayload::openBytes(recipient, sealed, "ctx").empty());
}

TEST_F(SealedPayloadTest, OpensOnlyUnderTheSameContextAndLabel) {
    const auto sealed = SealedPayload::sealBytes(recipient.publicKeys(), pattern(40), "ctx");
    // One input differs from the sealing call in each attempt: the context, then the variant, then
    // the recipient identity. The group media attempt has the right identity and context, so the
    // variants must be kept apart by more than the context string. All three give the same
    // message.
    test::expectError<AuthenticationError>([&] { SealedPayload::openBytes(recipient, sealed, "other"); },
                                           "Message authentication failed");
    test::expectError<AuthenticationError>([&] { SealedPayload::openGroupMedia(recipient, sealed, "ctx"); },
                                           "Message authentication failed");
    test::expectError<AuthenticationError>([&] { SealedPayload::openBytes(MeshIdentity::create(), sealed, "ctx"); },
                                           "Message authentication failed");
}

TEST_F(SealedPayloadTest, RefusesMalformedSealedMaps) {
    const auto good = SealedPayload::sealBytes(recipient.publicKeys(), pattern(10), "ctx");
    struct Case {
        const char* name;
        ValueMap sealed;
    };
    // Each case breaks one entry and keeps the other from a good packet. 27 bytes are one short of
    // the 28 that an empty plaintext gives, and 16384 + 29 is one more than the largest plaintext
    // gives. "!!!!" has a valid base64 length but characters outside the alphabet.
    const Case cases[] = {
        {"data of 27 bytes", ValueMap{{"key", good.get("key")}, {"data", base64Encode(Bytes(27))}}},
        {"key of 45 characters", ValueMap{{"key", good.get("key").asText() + "A"}, {"data", good.get("data")}}},
        {"data not text", ValueMap{{"key", good.get("key")}, {"data", Bytes(40)}}},
        {"key missing", ValueMap{{"data", good.get("data")}}},
        {"data not base64", ValueMap{{"key", good.get("key")}, {"data", "!!!!"}}},
        {"data above the limit", ValueMap{{"key", good.get("key")}, {"data", base64Encode(Bytes(16384 + 29))}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // These are format errors, not authentication errors: a packet of the wrong shape is
        // turned away before its contents are authenticated.
        expectError<FormatError>([&] { SealedPayload::openBytes(recipient, c.sealed, "ctx"); },
                                 "Invalid sealed packet");
    }
}

TEST_F(SealedPayloadTest, RefusesBadRecipientKeys) {
    expectError<FormatError>(
        [] { SealedPayload::sealBytes(ValueMap{{"recipient", base64Encode(Bytes(31, 9))}}, {}, "ctx"); },
        "Invalid recipient key");
    // 32 bytes pass the length check that 31 bytes fail, so this key gets as far as the key
    // agreement and is refused there with its own message. The opening side below does the same
    // for the key entry of a packet.
    expectError<FormatError>([] { SealedPayload::sealBytes(ValueMap{{"recipient", base64Encode(Bytes(32))}}, {}, "ctx"); },
                             "Invalid shared secret");
    const auto sealed = SealedPayload::sealBytes(recipient.publicKeys(), {}, "ctx");
    const ValueMap zeroKey{{"key", base64Encode(Bytes(32))}, {"data", sealed.get("data")}};
    expectError<FormatError>([&] { SealedPayload::openBytes(recipient, zeroKey, "ctx"); }, "Invalid shared secret");
}

TEST_F(SealedPayloadTest, EveryFlippedBitOfTheSealedBytesFailsAuthentication) {
    const auto sealed = SealedPayload::sealBytes(recipient.publicKeys(), pattern(24), "ctx");
    const Bytes key = base64Decode(sealed.get("key").asText());
    const Bytes data = base64Decode(sealed.get("data").asText());
    // The data is the 24 bytes of plaintext and 28 bytes of overhead, so the loop covers 52 bytes
    // or 416 bits. Bit 13, for example, is bit 5 of byte 1.
    for (std::size_t bit = 0; bit < data.size() * 8; ++bit) {
        Bytes altered = data;
        altered[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        const ValueMap tampered{{"key", sealed.get("key")}, {"data", base64Encode(altered)}};
        {
            SCOPED_TRACE(::testing::Message() << "bit " << bit);
            test::expectError<AuthenticationError>([&] { SealedPayload::openBytes(recipient, tampered, "ctx"); },
                                                   "Message authentication failed");
        }
    }
    for (std::size_t bit = 0; bit < key.size() * 8; ++bit) {
        Bytes altered = key;
        altered[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        const ValueMap tampered{{"key", base64Encode(altered)}, {"data", sealed.get("data")}};
        // Only the base class Error is asked for here, because an altered key may be refused
        // either at the key agreement or at authentication, depending on the bit.
        EXPECT_THROW(SealedPayload::openBytes(recipient, tampered, "ctx"), Error) << "key bit " << bit;
    }
}

struct Contact {
    std::string name;
};

class SignedSealedPayloadTest : public ::testing::Test {
protected:
    MeshIdentity sender = MeshIdentity::create();
    MeshIdentity receiver = MeshIdentity::create();
    SignedSealedPayload packets = SignedSealedPayload::privatePackets();
    // Keys the lookup gives out for the sender; an empty value makes the sender unknown. It is
    // initialized from sender, so it must stay declared after it.
    std::optional<ValueMap> storedSenderKeys = sender.publicKeys();

    ValueMap senderProfile() const {
        PeerProfile profile;
        profile.id = sender.id();
        profile.name = "Ana";
        profile.identity = sender.publicKeys();
        return profile.toJson();
    }

    // The lambda captures this and reads storedSenderKeys when it is called, so a test can change
    // the stored keys after sealing and before opening. The fixture must outlive the returned
    // function.
    SignedSealedPayload::SenderLookup<Contact> lookup() const {
        return [this](const std::string& id) -> std::optional<KnownSender<Contact>> {
            if (id != sender.id() || !storedSenderKeys) return std::nullopt;
            return KnownSender<Contact>{Contact{"Ana"}, *storedSenderKeys};
        };
    }

    // Opens as the receiver would, with its own id as the expected target. The discovery check
    // accepts one alias, "alias-1" unless the test names another.
    std::pair<Bytes, Contact> openAs(const ValueMap& sealed, const std::string& expectedAlias = "alias-1") const {
        const SignedSealedPayload::DiscoveryCheck check = [expectedAlias](const Value& discovery) {
            return discovery == Value(expectedAlias);
        };
        return packets.open<Contact>(check, lookup(), receiver, receiver.id(), sealed);
    }
};

TEST_F(SignedSealedPayloadTest, OpensWhatAKnownContactSealed) {
    const auto sealed = packets.seal(sender, pattern(100), receiver.id(), receiver.publicKeys(), senderProfile(), "alias-1");
    const auto [payload, contact] = openAs(sealed);
    EXPECT_EQ(payload, pattern(100));
    EXPECT_EQ(contact.name, "Ana");

    const Bytes frame =
        packets.sealFrame(sender, pattern(5), receiver.id(), receiver.publicKeys(), senderProfile(), "alias-1");
    // openFrame takes the expected alias itself, where open takes a function that judges the
    // discovery value.
    const auto opened = packets.openFrame<Contact>(lookup(), receiver, frame, receiver.id(), "alias-1");
    EXPECT_EQ(opened.first, pattern(5));
}

TEST_F(SignedSealedPayloadTest, RefusesSendersThatFailAnyCheck) {
    // All the blocks below expect this one message, so each must differ from a valid packet in a
    // single respect. A second difference would hide whether the intended check did the refusing.
    const std::string kRefusedSender = "Unconsented or unauthenticated private sender";
    {
        SCOPED_TRACE("unknown sender");
        const auto sealed = packets.seal(sender, {}, receiver.id(), receiver.publicKeys(), senderProfile(), "alias-1");
        storedSenderKeys.reset();
        expectError<FormatError>([&] { openAs(sealed); }, kRefusedSender);
        // The stored keys have to be put back, or the following blocks would be refused for an
        // unknown sender and no longer test their own case.
        storedSenderKeys = sender.publicKeys();
    }
    {
        SCOPED_TRACE("stored under another recipient key");
        const auto sealed = packets.seal(sender, {}, receiver.id(), receiver.publicKeys(), senderProfile(), "alias-1");
        ValueMap other = sender.publicKeys();
        // The id still matches and the other stored keys are the sender's own; the recipient entry
        // alone differs. A matching id is therefore not enough to be accepted.
        other.set("recipient", MeshIdentity::create().publicKeys().get("recipient"));
        storedSenderKeys = other;
        expectError<FormatError>([&] { openAs(sealed); }, kRefusedSender);
        storedSenderKeys = sender.publicKeys();
    }
    {
        SCOPED_TRACE("addressed to another device");
        // The packet is sealed with the receiver's real keys, so it decrypts; what is wrong is the
        // target id inside the signed body.
        const auto sealed =
            packets.seal(sender, {}, MeshIdentity::create().id(), receiver.publicKeys(), senderProfile(), "alias-1");
        expectError<FormatError>([&] { openAs(sealed); }, kRefusedSender);
    }
    {
        SCOPED_TRACE("another alias");
        const auto sealed = packets.seal(sender, {}, receiver.id(), receiver.publicKeys(), senderProfile(), "alias-2");
        expectError<FormatError>([&] { openAs(sealed); }, kRefusedSender);
    }
    {
        SCOPED_TRACE("body altered after signing");
        const ValueMap body{{"from", senderProfile()}, {"to", receiver.id()}, {"discovery", "alias-1"}, {"data", pattern(3)}};
        const Bytes bodyBytes = BinaryCodec::encodeMap(body);
        // The signature covers the label followed by the encoded body, and is made over the three
        // byte pattern before the data is replaced by the four byte one.
        const std::string signature = sender.signBytes(concat({asBytes("ulvox/private/signed/v4:"), bodyBytes}));
        ValueMap alteredBody = body;
        alteredBody.set("data", pattern(4));
        const Bytes inner =
            BinaryCodec::encodeMap(ValueMap{{"body", BinaryCodec::encodeMap(alteredBody)}, {"signature", signature}});
        // The altered body is sealed properly and under the context that privatePackets uses. With
        // another context, opening would stop at authentication and never reach the signature.
        const auto sealed = SealedPayload::sealBytes(receiver.publicKeys(), inner, "ulvox/private/sealed/v4");
        expectError<FormatError>([&] { openAs(sealed); }, kRefusedSender);
    }
    {
        SCOPED_TRACE("signed by another identity");
        // A new identity signs, while the profile in the body still names the known sender, so the
        // lookup succeeds and the signature has to give the forgery away.
        const auto sealed = packets.seal(MeshIdentity::create(), {}, receiver.id(), receiver.publicKeys(),
                                         senderProfile(), "alias-1");
        expectError<FormatError>([&] { openAs(sealed); }, kRefusedSender);
    }
}

TEST_F(SignedSealedPayloadTest, RefusesAnInnerMapWithoutBodyOrSignature) {
    // Both entries exist, but body is text where a packet carries encoded bytes. Decryption and
    // decoding succeed, and the refusal has a message of its own because no sender has been judged
    // yet.
    const Bytes inner = BinaryCodec::encodeMap(ValueMap{{"body", "not bytes"}, {"signature", "x"}});
    const auto sealed = SealedPayload::sealBytes(receiver.publicKeys(), inner, "ulvox/private/sealed/v4");
    expectError<FormatError>([&] { openAs(sealed); }, "Invalid sealed private signature");
}

TEST_F(SignedSealedPayloadTest, TunnelInstancesDoNotOpenEachOther) {
    const auto tunnelA = SignedSealedPayload::tunnel("A");
    // The tunnel name goes into both the sealing context and the signature label, which separates
    // instances at both layers.
    EXPECT_EQ(tunnelA.sealingContext(), "ulvox/private/sealed/v4/tunnel:A");
    EXPECT_EQ(tunnelA.signatureLabel(), "ulvox/private/signed/v4:tunnel:A:");
    const auto sealed = tunnelA.seal(sender, pattern(8), receiver.id(), receiver.publicKeys(), senderProfile(), "alias-1");
    test::expectError<AuthenticationError>([&] { openAs(sealed); }, "Message authentication failed");
    test::expectError<AuthenticationError>(
        [&] {
            // The check accepts any discovery value and the keys are right, so the tunnel name is
            // the sole reason for the failure. Tunnel A opens the same packet with the same check
            // below.
            SignedSealedPayload::tunnel("B").open<Contact>([](const Value&) { return true; }, lookup(), receiver,
                                                           receiver.id(), sealed);
        },
        "Message authentication failed");
    EXPECT_EQ(tunnelA.open<Contact>([](const Value&) { return true; }, lookup(), receiver, receiver.id(), sealed).first,
              pattern(8));
}

TEST_F(SignedSealedPayloadTest, OpenFrameRefusesOtherFrameTypes) {
    const auto sealed = packets.seal(sender, {}, receiver.id(), receiver.publicKeys(), senderProfile(), "alias-1");
    // The payload is a valid sealed map; the frame type around it is what gets refused.
    const Bytes frame = BinaryCodec::frame(BinaryFrameType::applicationFrame, BinaryCodec::encodeMap(sealed));
    expectError<FormatError>([&] { packets.openFrame<Contact>(lookup(), receiver, frame, receiver.id(), "alias-1"); },
                             "Invalid sealed private frame");
}

TEST_F(SignedSealedPayloadTest, EveryFlippedBitOfASignedFrameIsRefused) {
    const Bytes frame =
        packets.sealFrame(sender, pattern(16), receiver.id(), receiver.publicKeys(), senderProfile(), "alias-1");
    for (std::size_t bit = 0; bit < frame.size() * 8; ++bit) {
        Bytes altered = frame;
        altered[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        // A flipped bit can land in the frame header, the map encoding or the sealed contents, and
        // each place may raise its own error, so the test asks for the common base Error.
        EXPECT_THROW(packets.openFrame<Contact>(lookup(), receiver, altered, receiver.id(), "alias-1"), Error)
            << "bit " << bit;
    }
}

}  // namespace
}  // namespace ulvox
