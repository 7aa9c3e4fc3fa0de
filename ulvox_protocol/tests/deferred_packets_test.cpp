/*
 * Checks how packets for an absent contact are sealed, carried, read and opened. The fixture has
 * Ben sign a lot of prekeys and Ana verify it, and tests then seal from Ana to Ben with keys made
 * anew for each test. Small helpers unpack a carrier into its CBOR tuple, swap one element and
 * pack it again, so a test can aim at a single field. Refusals come in two stages: reading checks
 * the shape without any key and throws FormatError, while opening derives the key and throws
 * AuthenticationError when anything bound into the sealing differs. Some packets are also built or
 * decrypted by hand here, so the format is checked against a second construction.
 */
#include "ulvox_protocol/deferred_packets.h"
#include "test_support/expect_error.h"
#include "test_support/vectors.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"

namespace ulvox {
namespace {

using test::expectError;

// HKDF info strings for the packets built or decrypted by hand in these tests. They must stay byte
// for byte what the library uses, or hand-made packets stop opening. Text and offer share the
// first label; what separates their keys is the operation number inside the context.
constexpr std::string_view kSealedLabel = "ulvox/private/deferred-prekeys/sealed/v1";
constexpr std::string_view kMediaLabel = "ulvox/private/deferred-prekeys/media/v1";

// An application frame (type 6) of exactly this many bytes.
Bytes application(std::size_t size, std::uint8_t fill = 0x41) {
    // The size counts the header, so application(40) has 32 bytes of payload and application(8) an
    // empty one. The subtraction is unsigned: a size below the header would wrap to a huge length.
    return BinaryCodec::frame(BinaryFrameType::applicationFrame, Bytes(size - BinaryCodec::kHeaderSize, fill));
}

// Wraps a tuple the way it travels: CBOR bytes inside a map, inside an application frame. The
// tuple is not checked, which lets tests build carriers that the sealers would refuse to make.
Bytes carrierOf(const ValueList& tuple) {
    const ValueMap map{{"type", "deferred"}, {"deferredPrekeys", CanonicalCbor::encode(tuple)}};
    return BinaryCodec::frame(BinaryFrameType::applicationFrame, BinaryCodec::encodeMap(map));
}

// Undoes carrierOf. The size check is an EXPECT, so an oversized carrier marks the test as failed
// but is still decoded.
ValueList tupleOf(ByteView carrier, std::size_t limit = 32768) {
    EXPECT_LE(carrier.size(), limit);
    const ValueMap map = BinaryCodec::decodeMap(BinaryCodec::parse(carrier).payload);
    return CanonicalCbor::decode(map.get("deferredPrekeys").asBytes()).asList();
}

// Replaces one element and leaves the sealed bytes as they were. Positions in a prekey tuple: 0
// version, 1 operation, 2 level, 3 lot, 4 prekey id, 5 ephemeral key, 6 nonce, 7 sealed bytes. In
// a media tuple: 0 version, 1 operation, 2 transfer id, 3 index, 4 nonce, 5 sealed bytes. The
// index must name an existing element.
Bytes withElement(ByteView carrier, std::size_t index, Value value) {
    ValueList tuple = tupleOf(carrier);
    tuple[index] = std::move(value);
    return carrierOf(tuple);
}

// Hashes the decoded key bytes, not their base64 text; hashing the text would give another context
// and so another key.
Bytes fingerprint(const MeshIdentity& identity) {
    return crypto::sha256(base64Decode(identity.publicKeys().get("signing").asText()));
}

// Ben issues a lot to Ana while they are connected; later Ben is away and
// Ana leaves packets for him.
class DeferredPacketsTest : public ::testing::Test {
protected:
    // Builds nine key pairs with ids 1 to 9. The first eight are offered as one-time prekeys and
    // the ninth as the refuge, so the refuge id cannot be confused with a one-time id.
    void SetUp() override {
        std::vector<DeferredPublicPrekey> oneTime;
        for (std::int64_t id = 1; id <= 9; ++id) {
            bensPrekeys.push_back(crypto::X25519KeyPair::generate());
            if (id <= 8) oneTime.emplace_back(id, bensPrekeys.back().publicKey);
        }
        // Ids start at 1 and the vector at 0, so id 9 sits at index 8.
        const DeferredPublicPrekey refuge(9, bensPrekeys[8].publicKey);
        const Bytes issued = DeferredPrekeyBundle::sign(ben, kLot, oneTime, ana.publicKeys(), refuge).frame();
        // Ana's copy comes out of verify, not straight from the keys above, so each test also
        // depends on the bundle surviving signing, framing and verification for her identity.
        anasLot.emplace(DeferredPrekeyBundle::verify(issued, ben.publicKeys(), ana));
    }

    // Ben's private half of a prekey, found by the id the packet names.
    const crypto::X25519KeyPair& bensKeyPair(std::int64_t prekeyId) const {
        // Id 1 maps to index 0 and id 9 to index 8. An id of 0 would become a huge index, which
        // at() turns into an exception.
        return bensPrekeys.at(static_cast<std::size_t>(prekeyId - 1));
    }
    // Takes a position in the lot, not an id: prekey(0) has id 1 and is opened with
    // bensKeyPair(1), prekey(1) with bensKeyPair(2).
    const DeferredPublicPrekey& prekey(std::size_t index) const { return anasLot->prekeys().at(index); }

    // Seals from Ana to Ben at the one-time level. The refusal tests also call it with bad frames,
    // so it lets the sealer's exceptions through.
    Bytes sealText(const Bytes& frame, std::size_t prekeyIndex = 0) const {
        return DeferredTextPacket::seal(frame, prekey(prekeyIndex), DeferredPrekeyLevel::oneTime, kLot,
                                        ben.publicKeys(), ana);
    }

    // Seals a prekey packet the way the construction is defined, so the
    // tests can check it independently and seal plaintexts the typed
    // sealers refuse.
    Bytes sealByHand(std::int64_t operation, ByteView plaintext, const Bytes& ephemeralPublic,
                     ByteView ephemeralPrivate, std::int64_t prekeyId = 1) const {
        // These six elements do double duty: they open the tuple in the clear and they begin the
        // context. The 0 is the one-time level. Their order is part of the format, since the
        // context is hashed and authenticated as encoded bytes.
        ValueList header{1, operation, 0, kLot, prekeyId, ephemeralPublic};
        ValueList contextItems = header;
        contextItems.emplace_back(fingerprint(ana));
        contextItems.emplace_back(fingerprint(ben));
        contextItems.emplace_back(bensKeyPair(prekeyId).publicKey);
        const Bytes context = CanonicalCbor::encode(contextItems);
        // The sender's half of the agreement: ephemeral private key with the prekey's public key.
        // Ben reaches the same secret from his prekey's private half and the ephemeral public key
        // in the tuple.
        const SecretBytes shared = crypto::x25519(ephemeralPrivate, bensKeyPair(prekeyId).publicKey);
        // The context is the HKDF salt here and the associated data of the cipher below, so a
        // changed header field alters the key as well as the tag check.
        const SecretBytes key = crypto::hkdfSha256(shared.view(), context, asBytes(kSealedLabel), 32);
        const Bytes nonce = crypto::randomBytes(12);
        // The nonce joins the tuple after the context has been encoded, so it is not part of the
        // context; a changed nonce is caught by the cipher's tag instead.
        header.emplace_back(nonce);
        header.emplace_back(crypto::chachaEncrypt(key.view(), nonce, plaintext, context));
        return carrierOf(header);
    }
    // For tests that don't care about the ephemeral key: draws a new one on each call.
    Bytes sealByHand(std::int64_t operation, ByteView plaintext) const {
        const auto ephemeral = crypto::X25519KeyPair::generate();
        return sealByHand(operation, plaintext, ephemeral.publicKey, ephemeral.privateKey.view());
    }

    // Lies within the range that sealing accepts: 0 and 2^53 are both refused. kLot + 1 is also a
    // valid lot, which the moved-packet test relies on.
    static constexpr std::int64_t kLot = 1714521600000;
    MeshIdentity ana = MeshIdentity::create();
    MeshIdentity ben = MeshIdentity::create();
    std::vector<crypto::X25519KeyPair> bensPrekeys;
    std::optional<DeferredPrekeyBundle> anasLot;
    // 32 bytes is the length an offer requires; a 31-byte key is refused when sealing. The
    // transfer id has the same length rule in media packets.
    SecretBytes transferKey{crypto::randomBytes(32)};
    Bytes transferId = crypto::randomBytes(32);
};

TEST_F(DeferredPacketsTest, SealedForAnAbsentContactAndOpenedLater) {
    // While Ben is away Ana leaves a text, a file offer and the file's
    // media; the refuge prekey carries what comes after the one-time ones.
    const Bytes text = application(40, 'T');
    const Bytes offerFrame = application(30, 'O');
    // Different sizes and fill bytes, so swapped or mixed-up blocks would show in the final
    // comparison.
    const Bytes blocks[] = {application(300, 'a'), application(200, 'b')};
    // Order matters in this list: the offer stands before the media, because its opening yields
    // the transfer key that the media needs.
    std::vector<Bytes> mailbox;
    mailbox.push_back(sealText(text, 0));
    mailbox.push_back(DeferredFileOffer::seal(offerFrame, prekey(1), DeferredPrekeyLevel::oneTime, kLot,
                                              ben.publicKeys(), ana, transferKey));
    for (std::int64_t index = 0; index < 2; ++index) {
        mailbox.push_back(DeferredMediaPacket::seal(blocks[index], false, transferId, index, DeferredMediaPart::block,
                                                    ben.publicKeys(), ana.publicKeys(), transferKey));
    }
    mailbox.push_back(DeferredMediaPacket::seal(application(8), false, transferId, 0, DeferredMediaPart::finish,
                                                ben.publicKeys(), ana.publicKeys(), transferKey));
    mailbox.push_back(DeferredTextPacket::seal(text, anasLot->refuge(), DeferredPrekeyLevel::refuge, kLot,
                                               ben.publicKeys(), ana));

    // Ben is back and empties the mailbox, knowing only Ana's public keys.
    std::vector<Bytes> texts;
    std::optional<DeferredFileOffer::Opened> offer;
    std::vector<Bytes> media;
    for (const auto& carrier : mailbox) {
        // The operation is read from the carrier without any key and picks the reader, since each
        // reader refuses packets of another kind.
        switch (DeferredPrekeys::operation(carrier)) {
        case DeferredPrekeyOperation::text: {
            const auto packet = DeferredTextPacket::read(carrier);
            EXPECT_EQ(packet.packet().lot(), kLot);
            // The prekey id travels in the clear, which is how Ben finds the private key before
            // anything is decrypted.
            texts.push_back(packet.open(bensKeyPair(packet.packet().prekeyId()), ben, ana.publicKeys()));
            break;
        }
        case DeferredPrekeyOperation::offer: {
            const auto packet = DeferredFileOffer::read(carrier);
            offer.emplace(packet.open(bensKeyPair(packet.packet().prekeyId()), ben, ana.publicKeys()));
            break;
        }
        case DeferredPrekeyOperation::block:
        case DeferredPrekeyOperation::finish:
            // Ends the test here if no offer came first, instead of reading the transfer key out
            // of an empty optional.
            ASSERT_TRUE(offer.has_value());
            media.push_back(DeferredMediaPacket::read(carrier).open(ben.publicKeys(), ana.publicKeys(),
                                                                    offer->transferKey));
            break;
        case DeferredPrekeyOperation::lot:
            ADD_FAILURE() << "no lot in the mailbox";
        }
    }
    // The same text appears twice because it was sealed once to a one-time prekey and once to the
    // refuge.
    EXPECT_EQ(texts, (std::vector<Bytes>{text, text}));
    ASSERT_TRUE(offer.has_value());
    EXPECT_EQ(offer->application, offerFrame);
    // The media above was opened with the key from the offer, not with the fixture's own; this
    // confirms that the two are equal.
    EXPECT_TRUE(sameBytes(offer->transferKey.view(), transferKey.view()));
    EXPECT_EQ(media, (std::vector<Bytes>{blocks[0], blocks[1], application(8)}));
    EXPECT_EQ(DeferredTextPacket::read(mailbox.back()).packet().level(), DeferredPrekeyLevel::refuge);
    EXPECT_EQ(DeferredTextPacket::read(mailbox.back()).packet().prekeyId(), 9);
}

// Checks the format in both directions: a text sealed by hand must open through the library, and a
// media packet sealed by the library must decrypt by hand. A seal and open that shared the same
// mistake would pass a plain round trip but not this.
TEST_F(DeferredPacketsTest, PacketsFollowTheirDefinedConstruction) {
    const Bytes frame = application(20);
    const auto ephemeral = crypto::X25519KeyPair::generate();
    const Bytes byHand = sealByHand(1, frame, ephemeral.publicKey, ephemeral.privateKey.view());
    EXPECT_EQ(DeferredTextPacket::read(byHand).open(bensKeyPair(1), ben, ana.publicKeys()), frame);

    // The media key is HKDF of the transfer key over the media context.
    const Bytes carrier = DeferredMediaPacket::seal(frame, false, transferId, 5, DeferredMediaPart::block,
                                                    ben.publicKeys(), ana.publicKeys(), transferKey);
    const ValueList tuple = tupleOf(carrier);
    // Operation 3 is a block and 5 is the index given above. The sender's fingerprint precedes the
    // recipient's; the swapped order gives a different key.
    const Bytes context =
        CanonicalCbor::encode(ValueList{1, 3, transferId, 5, fingerprint(ana), fingerprint(ben)});
    const SecretBytes key = crypto::hkdfSha256(transferKey.view(), context, asBytes(kMediaLabel), 32);
    EXPECT_EQ(crypto::chachaDecrypt(key.view(), tuple[4].asBytes(), tuple[5].asBytes(), context), frame);
}

// Reading needs no key, so the packet is read once and each attempt fails in open. A wrong key
// pair changes the shared secret; a wrong identity on either side leaves that secret alone and
// changes a fingerprint in the context.
TEST_F(DeferredPacketsTest, AForeignPrekeyIsRefused) {
    const Bytes carrier = sealText(application(16), 0);
    const auto packet = DeferredTextPacket::read(carrier);
    // Another prekey of the same lot, a prekey of nobody's lot, and Ben's
    // prekey opened by a device that is not Ben.
    test::expectError<AuthenticationError>([&] { packet.open(bensKeyPair(2), ben, ana.publicKeys()); },
                                           "Message authentication failed");
    test::expectError<AuthenticationError>(
        [&] { packet.open(crypto::X25519KeyPair::generate(), ben, ana.publicKeys()); },
        "Message authentication failed");
    test::expectError<AuthenticationError>(
        [&] { packet.open(bensKeyPair(1), MeshIdentity::create(), ana.publicKeys()); },
        "Message authentication failed");
    // The mirror case: the right recipient and prekey, but a different claimed sender.
    test::expectError<AuthenticationError>(
        [&] { packet.open(bensKeyPair(1), ben, MeshIdentity::create().publicKeys()); },
        "Message authentication failed");
}

TEST_F(DeferredPacketsTest, APacketCannotBeMovedToAnotherPrekeyLotOrLevel) {
    // A packet already opened once cannot be passed off as one sealed to
    // another prekey, lot or level: each is bound into the sealing.
    const Bytes carrier = sealText(application(16), 0);
    // Proves that the unaltered packet opens, so the failures below come from the altered element.
    ASSERT_NO_THROW(DeferredTextPacket::read(carrier).open(bensKeyPair(1), ben, ana.publicKeys()));
    struct Case {
        const char* name;
        std::size_t index;
        Value value;
        // Id of the key pair Ben opens with, which need not match the id written in the altered
        // packet.
        std::int64_t openWith;
    };
    // Each new value is well-formed, so reading accepts it and the refusal has to come from
    // authentication. In the second row the tuple says id 2 but key 1 is used: the shared secret
    // is still the original one, and the id in the context is what makes opening fail.
    const Case cases[] = {
        {"another prekey id, its own key", 4, 2, 2},
        {"another prekey id, the original key", 4, 2, 1},
        {"the refuge level", 2, 1, 1},
        {"another lot", 3, kLot + 1, 1},
        {"another ephemeral key", 5, crypto::X25519KeyPair::generate().publicKey, 1},
        {"another nonce", 6, Bytes(12, 1), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto moved = DeferredTextPacket::read(withElement(carrier, c.index, c.value));
        test::expectError<AuthenticationError>([&] { moved.open(bensKeyPair(c.openWith), ben, ana.publicKeys()); },
                                               "Message authentication failed");
    }
}

// Each reader accepts its own operations and refuses the others as a format error, before any key
// is involved. Without this an offer's plaintext could be handed on as a text.
TEST_F(DeferredPacketsTest, TheExpectedOperationIsPartOfReading) {
    const Bytes text = sealText(application(16));
    const Bytes offer = DeferredFileOffer::seal(application(16), prekey(0), DeferredPrekeyLevel::oneTime, kLot,
                                                ben.publicKeys(), ana, transferKey);
    expectError<FormatError>([&] { DeferredFileOffer::read(text); }, "Invalid deferred prekey frame");
    expectError<FormatError>([&] { DeferredTextPacket::read(offer); }, "Invalid deferred prekey frame");
    expectError<FormatError>([&] { DeferredMediaPacket::read(text); }, "Invalid deferred media frame");
    const Bytes media = DeferredMediaPacket::seal(application(16), false, transferId, 0, DeferredMediaPart::block,
                                                  ben.publicKeys(), ana.publicKeys(), transferKey);
    expectError<FormatError>([&] { DeferredTextPacket::read(media); }, "Invalid deferred prekey frame");
}

TEST_F(DeferredPacketsTest, EverySingleBitFlipIsRefused) {
    struct Case {
        const char* name;
        Bytes carrier;
        // Reads and opens in one step, since a flipped bit may be caught at either stage.
        std::function<void(const Bytes&)> open;
    };
    // The frames are kept small because each bit of the carrier costs one read and possibly a full
    // key agreement.
    const Case cases[] = {
        {"text", sealText(application(12)),
         [&](const Bytes& c) { DeferredTextPacket::read(c).open(bensKeyPair(1), ben, ana.publicKeys()); }},
        {"offer",
         DeferredFileOffer::seal(application(12), prekey(1), DeferredPrekeyLevel::oneTime, kLot, ben.publicKeys(), ana,
                                 transferKey),
         [&](const Bytes& c) { DeferredFileOffer::read(c).open(bensKeyPair(2), ben, ana.publicKeys()); }},
        {"media",
         DeferredMediaPacket::seal(application(12), false, transferId, 3, DeferredMediaPart::block, ben.publicKeys(),
                                   ana.publicKeys(), transferKey),
         [&](const Bytes& c) { DeferredMediaPacket::read(c).open(ben.publicKeys(), ana.publicKeys(), transferKey); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_THROW(c.open(c.carrier));
        // Covers the outer frame, the map and the tuple, not just the sealed bytes. The base class
        // Error is expected because the stage that refuses depends on the bit. X25519 itself
        // ignores the top bit of a public key, so a flip there has to be caught by another check,
        // such as the context holding the encoded key.
        for (std::size_t bit = 0; bit < c.carrier.size() * 8; ++bit) {
            EXPECT_THROW(c.open(test::flipBit(c.carrier, bit)), Error) << "bit " << bit;
        }
    }
}

TEST_F(DeferredPacketsTest, MalformedPrekeyTuplesAreRefusedOnReading) {
    const Bytes good = sealText(application(16));
    // Drops the sealed bytes, leaving 7 of the 8 elements.
    ValueList shortTuple = tupleOf(good);
    shortTuple.pop_back();
    struct Case {
        const char* name;
        Bytes carrier;
    };
    // Each row breaks one rule and leaves the rest valid, so a row can't pass because of some
    // other fault. 4294967296 is the first id that needs more than 32 bits, and 23 is one byte
    // less than an 8-byte frame header plus a 16-byte tag.
    const Case cases[] = {
        {"7 elements", carrierOf(shortTuple)},
        {"version 2", withElement(good, 0, 2)},
        {"level 2", withElement(good, 2, 2)},
        {"level as text", withElement(good, 2, "0")},
        {"lot 0", withElement(good, 3, 0)},
        {"lot -1", withElement(good, 3, -1)},
        {"prekey id 0", withElement(good, 4, 0)},
        {"prekey id 2^32", withElement(good, 4, 4294967296)},
        {"31-byte ephemeral key", withElement(good, 5, Bytes(31))},
        {"11-byte nonce", withElement(good, 6, Bytes(11))},
        {"23 sealed bytes", withElement(good, 7, Bytes(23))},
        {"sealed as text", withElement(good, 7, std::string(30, 'x'))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stops at read: these faults must be found without a private key.
        expectError<FormatError>([&] { DeferredTextPacket::read(c.carrier); }, "Invalid deferred prekey frame");
    }
    // 24 bytes, an empty frame and its tag, is the smallest that is read.
    const auto smallest = DeferredTextPacket::read(withElement(good, 7, Bytes(24)));
    EXPECT_EQ(smallest.packet().sealed().size(), 24u);
    test::expectError<AuthenticationError>([&] { smallest.open(bensKeyPair(1), ben, ana.publicKeys()); },
                                           "Message authentication failed");
    // An empty application frame seals to exactly that.
    EXPECT_EQ(DeferredTextPacket::read(sealText(application(8))).packet().sealed().size(), 24u);
}

// An all-zero public key gives an all-zero shared secret whatever Ben's private key is. The
// replaced key would fail authentication as well, so the expected message shows that the secret is
// checked before decryption is tried.
TEST_F(DeferredPacketsTest, LowOrderEphemeralKeyIsRefused) {
    const Bytes carrier = withElement(sealText(application(16)), 5, Bytes(32, 0));
    expectError<FormatError>(
        [&] { DeferredTextPacket::read(carrier).open(bensKeyPair(1), ben, ana.publicKeys()); },
        "Invalid deferred shared secret");
}

TEST_F(DeferredPacketsTest, SealingRefusesBadReservationsAndPlaintexts) {
    const Bytes frame = application(16);
    struct Case {
        const char* name;
        std::function<void()> seal;
        std::string message;
    };
    // The two large texts hit different limits. 16385 bytes is over the plaintext limit itself;
    // 16384 passes that check, but the tag alone brings it to 16400, past the 16384 bytes of the
    // carrier.
    const Case cases[] = {
        {"lot 0",
         [&] { DeferredTextPacket::seal(frame, prekey(0), DeferredPrekeyLevel::oneTime, 0, ben.publicKeys(), ana); },
         "Invalid deferred reservation"},
        {"lot 2^53",
         [&] {
             DeferredTextPacket::seal(frame, prekey(0), DeferredPrekeyLevel::oneTime, 9007199254740992,
                                      ben.publicKeys(), ana);
         },
         "Invalid deferred reservation"},
        {"text of 16385 bytes", [&] { sealText(application(16385)); }, "Invalid deferred reservation"},
        {"text of 16384 bytes", [&] { sealText(application(16384)); }, "Deferred packet exceeds its carrier"},
        {"text not a frame", [&] { sealText(toBytes("plain text")); }, "Deferred text requires an application frame"},
        {"text of frame type 9",
         [&] { sealText(BinaryCodec::frame(BinaryFrameType::signedSealed, Bytes(4))); },
         "Deferred text requires an application frame"},
        {"offer not a frame",
         [&] {
             DeferredFileOffer::seal(Bytes(16), prekey(0), DeferredPrekeyLevel::oneTime, kLot, ben.publicKeys(), ana,
                                     transferKey);
         },
         "Deferred offer requires an application frame"},
        {"31-byte transfer key",
         [&] {
             DeferredFileOffer::seal(frame, prekey(0), DeferredPrekeyLevel::oneTime, kLot, ben.publicKeys(), ana,
                                     SecretBytes(Bytes(31, 1)));
         },
         "Invalid transfer key"},
        {"recipient without signing key",
         [&] { DeferredTextPacket::seal(frame, prekey(0), DeferredPrekeyLevel::oneTime, kLot, ValueMap{}, ana); },
         "Invalid account signing key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectError<FormatError>(c.seal, c.message);
    }
    // 16000 bytes of frame and a 16-byte tag make 16016, which leaves 368 bytes of the carrier for
    // the tuple, the map and the frame header.
    const Bytes largest = sealText(application(16000));
    EXPECT_LE(largest.size(), 16384u);
    EXPECT_EQ(DeferredTextPacket::read(largest).open(bensKeyPair(1), ben, ana.publicKeys()), application(16000));
}

// These packets are sealed by hand under the right key, so authentication succeeds and the check
// of the opened plaintext is what refuses them. The typed sealers would not produce them.
TEST_F(DeferredPacketsTest, OpenedPlaintextsMustHaveTheirShape) {
    const Bytes frame = application(16);
    expectError<FormatError>(
        [&] { DeferredTextPacket::read(sealByHand(1, toBytes("not a frame"))).open(bensKeyPair(1), ben, ana.publicKeys()); },
        "Invalid deferred text plaintext");

    struct Case {
        const char* name;
        Bytes plaintext;
        std::string message;
    };
    // Two stages show in the messages: bytes that are not a CBOR list fail as an application
    // tuple, and a list with the wrong elements fails as a file offer. Eight bytes of 0xff seal to
    // exactly 24, the least that reading accepts.
    const Case offers[] = {
        // Each at least 8 bytes, so that the sealed field is long enough to be read.
        {"not CBOR", Bytes(8, 0xff), "Invalid deferred application tuple"},
        {"a map", CanonicalCbor::encode(ValueMap{{"a", "bcdefg"}}), "Invalid deferred application tuple"},
        {"one element", CanonicalCbor::encode(ValueList{Bytes(32)}), "Invalid deferred file offer"},
        {"31-byte key", CanonicalCbor::encode(ValueList{Bytes(31), frame}), "Invalid deferred file offer"},
        {"key as text", CanonicalCbor::encode(ValueList{std::string(32, 'k'), frame}), "Invalid deferred file offer"},
        {"application not a frame", CanonicalCbor::encode(ValueList{Bytes(32), Bytes(16)}),
         "Invalid deferred file offer"},
        {"three elements", CanonicalCbor::encode(ValueList{Bytes(32), frame, 1}), "Invalid deferred file offer"},
    };
    for (const auto& c : offers) {
        SCOPED_TRACE(c.name);
        // Operation 2 marks the packet as an offer; with 1 the reader would refuse it before
        // opening.
        expectError<FormatError>(
            [&] { DeferredFileOffer::read(sealByHand(2, c.plaintext)).open(bensKeyPair(1), ben, ana.publicKeys()); },
            c.message);
    }
}

TEST_F(DeferredPacketsTest, MediaIndexAndPartBounds) {
    // Fixes the frame, the parties and the key, so a refusal can come only from the index, the
    // part or the id.
    auto seal = [&](std::int64_t index, DeferredMediaPart part, ByteView id) {
        return DeferredMediaPacket::seal(application(16), false, id, index, part, ben.publicKeys(), ana.publicKeys(),
                                         transferKey);
    };
    // The highest index allowed, one below the refused 2000000000.
    const Bytes last = seal(1999999999, DeferredMediaPart::block, transferId);
    EXPECT_EQ(DeferredMediaPacket::read(last).index(), 1999999999);
    struct Refused {
        std::int64_t index;
        DeferredMediaPart part;
        std::size_t idSize;
    };
    // A finish is allowed at index 0 only, hence the refusal of index 1, which a block may carry.
    const Refused refused[] = {
        {2000000000, DeferredMediaPart::block, 32},
        {-1, DeferredMediaPart::block, 32},
        {1, DeferredMediaPart::finish, 32},
        {0, DeferredMediaPart::block, 31},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.index);
        const Bytes id(c.idSize, 3);
        expectError<FormatError>([&] { seal(c.index, c.part, id); }, "Invalid deferred media part");
    }

    const Bytes finish = seal(0, DeferredMediaPart::finish, transferId);
    struct Case {
        const char* name;
        Bytes carrier;
    };
    // The same bounds on the reading side. The index row starts from a block, because a finish
    // would already be refused for being nonzero. Codes 3 and 4 are the two media operations, so 1
    // and 5 are wrong on either side of them.
    const Case cases[] = {
        {"finish with index 1", withElement(finish, 3, 1)},
        {"block with index 2000000000", withElement(last, 3, 2000000000)},
        {"code 1", withElement(finish, 1, 1)},
        {"code 5", withElement(finish, 1, 5)},
        {"31-byte transfer id", withElement(finish, 2, Bytes(31))},
        {"13-byte nonce", withElement(finish, 4, Bytes(13))},
        {"23 sealed bytes", withElement(finish, 5, Bytes(23))},
        {"version 0", withElement(finish, 0, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectError<FormatError>([&] { DeferredMediaPacket::read(c.carrier); }, "Invalid deferred media frame");
    }
}

// The direct flag raises the limit on the application data from 16384 to 32768 bytes, and sender
// and reader each have to state it.
TEST_F(DeferredPacketsTest, MediaLimitsDependOnTheLink) {
    auto seal = [&](std::size_t size, bool direct) {
        return DeferredMediaPacket::seal(application(size), direct, transferId, 0, DeferredMediaPart::block,
                                         ben.publicKeys(), ana.publicKeys(), transferKey);
    };
    expectError<FormatError>([&] { seal(16385, false); }, "Invalid deferred media part");
    // Within the limit for application data, but the sealed result no longer fits the carrier, so
    // a later check with another message refuses it.
    expectError<FormatError>([&] { seal(16384, false); }, "Deferred media exceeds its carrier");
    const Bytes direct = seal(16385, true);
    // The reader assumes the smaller limit unless told otherwise; the same bytes are accepted
    // below with the flag set.
    expectError<FormatError>([&] { DeferredMediaPacket::read(direct); }, "Deferred application exceeds its carrier");
    EXPECT_EQ(DeferredMediaPacket::read(direct, true).open(ben.publicKeys(), ana.publicKeys(), transferKey),
              application(16385));
    expectError<FormatError>([&] { seal(32768, true); }, "Deferred media exceeds its carrier");
    expectError<FormatError>([&] { seal(32769, true); }, "Invalid deferred media part");
    // 100 bytes is well within the size limits, so the missing frame is the reason for the
    // refusal.
    const Bytes notFrame(100, 1);
    expectError<FormatError>(
        [&] {
            DeferredMediaPacket::seal(notFrame, false, transferId, 0, DeferredMediaPart::block, ben.publicKeys(),
                                      ana.publicKeys(), transferKey);
        },
        "Deferred media requires application data");
}

TEST_F(DeferredPacketsTest, MediaIsBoundToItsFileBlockAndParties) {
    const Bytes carrier = DeferredMediaPacket::seal(application(16), false, transferId, 4, DeferredMediaPart::block,
                                                    ben.publicKeys(), ana.publicKeys(), transferKey);
    const SecretBytes otherKey(crypto::randomBytes(32));
    // What one attempt to open uses. Key and identities are pointers, so the rows refer to the
    // fixture's objects and the locals here, which must outlive the table.
    struct Case {
        const char* name;
        Bytes carrier;
        const SecretBytes* key;
        const MeshIdentity* local;
        const MeshIdentity* sender;
    };
    const MeshIdentity stranger = MeshIdentity::create();
    // The first two rows alter the packet, the others what the opener brings along. Swapped
    // parties must fail too, since the context fixes who is sender and who is recipient.
    const Case cases[] = {
        {"another index", withElement(carrier, 3, 5), &transferKey, &ben, &ana},
        {"another file", withElement(carrier, 2, crypto::randomBytes(32)), &transferKey, &ben, &ana},
        {"another transfer key", carrier, &otherKey, &ben, &ana},
        {"another receiver", carrier, &transferKey, &stranger, &ana},
        {"another sender", carrier, &transferKey, &ben, &stranger},
        {"parties swapped", carrier, &transferKey, &ana, &ben},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::expectError<AuthenticationError>(
            [&] { DeferredMediaPacket::read(c.carrier).open(c.local->publicKeys(), c.sender->publicKeys(), *c.key); },
            "Message authentication failed");
    }
    // A block passed off as the finish of its file, at index 0.
    const Bytes first = DeferredMediaPacket::seal(application(16), false, transferId, 0, DeferredMediaPart::block,
                                                  ben.publicKeys(), ana.publicKeys(), transferKey);
    // Index 0 is needed for this step: a finish with another index would be refused on reading and
    // never reach the key. Here the shape is valid, and the operation in the context, 3 when
    // sealed and 4 when opened, makes authentication fail.
    test::expectError<AuthenticationError>(
        [&] {
            DeferredMediaPacket::read(withElement(first, 1, 4)).open(ben.publicKeys(), ana.publicKeys(), transferKey);
        },
        "Message authentication failed");
}

TEST_F(DeferredPacketsTest, MediaThatOpensToSomethingElseThanAFrameIsRefused) {
    // Sealed by hand under the right key, as a sender that skipped the check.
    const Bytes context = CanonicalCbor::encode(ValueList{1, 3, transferId, 0, fingerprint(ana), fingerprint(ben)});
    // Same derivation as for a genuine block at index 0, so the packet authenticates and only its
    // content is wrong.
    const SecretBytes key = crypto::hkdfSha256(transferKey.view(), context, asBytes(kMediaLabel), 32);
    const Bytes nonce(12, 7);
    const Bytes carrier =
        carrierOf(ValueList{1, 3, transferId, 0, nonce, crypto::chachaEncrypt(key.view(), nonce, Bytes(20, 1), context)});
    // A FormatError and not an AuthenticationError: the 20 bytes decrypt correctly and are then
    // refused for not being a frame. The receiver checks this itself and does not rely on the
    // sender having done so.
    expectError<FormatError>(
        [&] { DeferredMediaPacket::read(carrier).open(ben.publicKeys(), ana.publicKeys(), transferKey); },
        "Deferred media requires application data");
}

}  // namespace
}  // namespace ulvox
