/*
 * Signs lots of deferred prekeys, verifies them, and checks that altered lots and carriers are
 * refused with the expected message. The fixture supplies an issuer, a holder and nine fresh
 * prekeys, which signLot turns into a signed frame. Tests open such a frame with lotTupleOf or
 * rewriteLot, change a part and close it again through lotCarrierOf, so a refusal can be traced to
 * that part. The carrier tests at the end need no identities and look at how
 * DeferredPrekeys::operation classifies hand-built frames.
 */
#include "ulvox_protocol/deferred_prekeys.h"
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

// Nests the tuple three deep: CBOR bytes, then one entry of a map, then the payload of an
// application frame. Its shape isn't checked here, so tests can wrap wrong tuples too.
Bytes lotCarrierOf(const Value& tuple) {
    const ValueMap map{{"type", "deferred"}, {"deferredPrekeys", CanonicalCbor::encode(tuple)}};
    return BinaryCodec::frame(BinaryFrameType::applicationFrame, BinaryCodec::encodeMap(map));
}

ValueList lotTupleOf(ByteView carrier) {
    const ValueMap map = BinaryCodec::decodeMap(BinaryCodec::parse(carrier).payload);
    return CanonicalCbor::decode(map.get("deferredPrekeys").asBytes()).asList();
}

// Rebuilds a lot carrier with its body and signature changed by the test.
Bytes rewriteLot(ByteView carrier, const std::function<void(ValueList& body, Bytes& signature)>& change) {
    ValueList outer = lotTupleOf(carrier);
    // The body is a byte string inside the tuple with an encoding of its own, so it has to be
    // decoded and encoded separately.
    ValueList body = CanonicalCbor::decode(outer[2].asBytes()).asList();
    Bytes signature = outer[3].asBytes();
    // The signature stays as it was unless the callback replaces it, so a callback that alters
    // only the body yields a lot whose signature no longer fits.
    change(body, signature);
    outer[2] = CanonicalCbor::encode(body);
    outer[3] = signature;
    return lotCarrierOf(outer);
}

class DeferredPrekeysTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Ids run from 1 to 9, so id n sits at index n - 1. The first eight are the one-time
        // prekeys and index 8 is the refuge; tests below rely on this layout when they repeat an
        // id or a key.
        for (std::int64_t id = 1; id <= 9; ++id) {
            keyPairs.push_back(crypto::X25519KeyPair::generate());
            publicPrekeys.emplace_back(id, keyPairs.back().publicKey);
        }
    }

    std::vector<DeferredPublicPrekey> oneTime() const { return {publicPrekeys.begin(), publicPrekeys.begin() + 8}; }
    const DeferredPublicPrekey& refuge() const { return publicPrekeys[8]; }

    DeferredPrekeyBundle signLot(std::int64_t number = 7) const {
        return DeferredPrekeyBundle::sign(issuer, number, oneTime(), holder.publicKeys(), refuge());
    }

    // GoogleTest constructs a new fixture for each test, so no expected value may depend on the
    // bytes of these keys.
    MeshIdentity issuer = MeshIdentity::create();
    MeshIdentity holder = MeshIdentity::create();
    std::vector<crypto::X25519KeyPair> keyPairs;
    std::vector<DeferredPublicPrekey> publicPrekeys;
};

TEST_F(DeferredPrekeysTest, PrekeyIdentifierAndKeyBounds) {
    struct Case {
        const char* name;
        std::int64_t id;
        std::size_t keySize;
        bool valid;
    };
    // Ids are accepted from 1 to 2^32 - 1 and keys at exactly 32 bytes. The refused rows break one
    // of the two bounds and keep the other.
    const Case cases[] = {
        {"id 0", 0, 32, false},          {"id 1", 1, 32, true},
        {"id 2^32 - 1", 4294967295, 32, true}, {"id 2^32", 4294967296, 32, false},
        {"negative id", -1, 32, false},  {"31-byte key", 1, 31, false},
        {"33-byte key", 1, 33, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes key(c.keySize, 5);
        if (c.valid) {
            const DeferredPublicPrekey prekey(c.id, key);
            EXPECT_EQ(prekey.id(), c.id);
            EXPECT_EQ(prekey.wire(), Value(ValueList{c.id, key}));
        } else {
            expectError<FormatError>([&] { DeferredPublicPrekey(c.id, key); }, "Invalid deferred prekey");
        }
    }
}

TEST_F(DeferredPrekeysTest, HolderVerifiesASignedLot) {
    const DeferredPrekeyBundle issued = signLot(9007199254740991);
    EXPECT_EQ(DeferredPrekeys::operation(issued.frame()), DeferredPrekeyOperation::lot);

    const DeferredPrekeyBundle received = DeferredPrekeyBundle::verify(issued.frame(), issuer.publicKeys(), holder);
    EXPECT_EQ(received.number(), 9007199254740991);
    EXPECT_EQ(received.refuge(), refuge());
    EXPECT_EQ(received.prekeys(), oneTime());
    EXPECT_EQ(received.frame(), issued.frame());
}

TEST_F(DeferredPrekeysTest, LotCheckRefusesMalformedLots) {
    struct Case {
        const char* name;
        std::int64_t number;
        std::vector<DeferredPublicPrekey> prekeys;
        DeferredPublicPrekey refuge;
    };
    auto seven = oneTime();
    seven.pop_back();
    // The ninth entry takes id 10 because 9 belongs to the refuge, which leaves the count as the
    // only fault.
    auto nine = oneTime();
    nine.push_back(DeferredPublicPrekey(10, crypto::X25519KeyPair::generate().publicKey));
    // Index 3 held id 4; it takes the refuge's id 9 but keeps its own key, so only the id clashes.
    // Below, index 5 does the reverse: it keeps id 6 and takes the key of id 1.
    auto repeatsRefugeId = oneTime();
    repeatsRefugeId[3] = DeferredPublicPrekey(9, repeatsRefugeId[3].publicKey());
    auto repeatsKey = oneTime();
    repeatsKey[5] = DeferredPublicPrekey(6, repeatsKey[0].publicKey());
    // A lot needs exactly eight prekeys, no key used twice with the refuge counted in, no prekey
    // under the refuge's id, and a number from 1 to 2^53 - 1. Signing enforces this itself.
    const Case cases[] = {
        {"7 prekeys", 1, seven, refuge()},
        {"9 prekeys", 1, nine, refuge()},
        {"prekey repeats the refuge id", 1, repeatsRefugeId, refuge()},
        {"two ids share a key", 1, repeatsKey, refuge()},
        {"refuge repeats a prekey key", 1, oneTime(), DeferredPublicPrekey(9, publicPrekeys[2].publicKey())},
        {"number 0", 0, oneTime(), refuge()},
        {"number 2^53", 9007199254740992, oneTime(), refuge()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectError<FormatError>(
            [&] { DeferredPrekeyBundle::sign(issuer, c.number, c.prekeys, holder.publicKeys(), c.refuge); },
            "Invalid deferred prekey lot");
    }
}

TEST_F(DeferredPrekeysTest, ReceivedLotRepeatingAPrekeyIsRefusedAfterTheSignatureWasMade) {
    // A lot the issuer's own code would refuse to sign still fails on
    // receipt, with a valid signature over the repeated key.
    const Bytes carrier = rewriteLot(signLot().frame(), [&](ValueList& body, Bytes& signature) {
        body[6].list()->at(4) = ValueList{5, publicPrekeys[0].publicKey()};
        // Signing must follow the change, since it covers the prefix and the encoded body.
        // rewriteLot encodes the same body again afterwards. signBytes gives base64 text, while
        // the tuple carries raw bytes, hence the decoding.
        signature = base64Decode(issuer.signBytes(
            concat({asBytes("ulvox/private/deferred-prekeys/bundle/v1:"), CanonicalCbor::encode(body)})));
    });
    expectError<FormatError>([&] { DeferredPrekeyBundle::verify(carrier, issuer.publicKeys(), holder); },
                             "Invalid deferred prekey lot");
}

TEST_F(DeferredPrekeysTest, ForeignLotsAreRefusedBeforeTheSignatureIsChecked) {
    const MeshIdentity stranger = MeshIdentity::create();
    const Bytes forOther =
        DeferredPrekeyBundle::sign(issuer, 1, oneTime(), stranger.publicKeys(), refuge()).frame();
    // Both carriers name the stranger as holder, one with a good signature and one with 64 zero
    // bytes. The same message for both shows that the addressee is settled before the signature.
    const Bytes unsigned_ = rewriteLot(forOther, [](ValueList&, Bytes& signature) { signature.assign(64, 0); });
    for (const auto* carrier : {&forOther, &unsigned_}) {
        expectError<FormatError>([&] { DeferredPrekeyBundle::verify(*carrier, issuer.publicKeys(), holder); },
                                 "Deferred lot belongs to another contact");
    }
    // This lot is addressed to the holder and only its signature is bad. With the stranger as
    // issuer the contact error still wins; the right issuer brings out the signature error.
    const Bytes broken = rewriteLot(signLot().frame(), [](ValueList&, Bytes& signature) { signature.assign(64, 0); });
    expectError<FormatError>([&] { DeferredPrekeyBundle::verify(broken, stranger.publicKeys(), holder); },
                             "Deferred lot belongs to another contact");
    expectError<FormatError>([&] { DeferredPrekeyBundle::verify(broken, issuer.publicKeys(), holder); },
                             "Invalid deferred lot signature");
}

TEST_F(DeferredPrekeysTest, SignatureCoversTheWholeBody) {
    // Element 4 is the lot number. Going from 7 to 8 leaves a well-formed body, so only the
    // signature can reveal the change.
    const Bytes renumbered = rewriteLot(signLot(7).frame(), [](ValueList& body, Bytes&) { body[4] = 8; });
    expectError<FormatError>([&] { DeferredPrekeyBundle::verify(renumbered, issuer.publicKeys(), holder); },
                             "Invalid deferred lot signature");
    const Bytes rekeyed = rewriteLot(signLot().frame(), [&](ValueList& body, Bytes&) {
        // Element 5 is the refuge. It keeps id 9 and gets a fresh 32-byte key, so the rules for a
        // lot still hold and the refusal must come from the signature.
        body[5] = DeferredPublicPrekey(9, crypto::X25519KeyPair::generate().publicKey).wire();
    });
    expectError<FormatError>([&] { DeferredPrekeyBundle::verify(rekeyed, issuer.publicKeys(), holder); },
                             "Invalid deferred lot signature");
}

TEST_F(DeferredPrekeysTest, MalformedLotFrames) {
    const Bytes good = signLot().frame();
    const ValueList outer = lotTupleOf(good);
    const ValueList body = CanonicalCbor::decode(outer[2].asBytes()).asList();
    auto withOuter = [&](std::size_t index, Value value) {
        ValueList changed = outer;
        changed[index] = std::move(value);
        return lotCarrierOf(changed);
    };
    // Puts the old signature beside a changed body. The rows still expect messages about form, so
    // verify must judge the form before the signature.
    auto withBody = [&](const std::function<void(ValueList&)>& change) {
        ValueList changed = body;
        change(changed);
        return withOuter(2, CanonicalCbor::encode(changed));
    };
    struct Case {
        const char* name;
        Bytes carrier;
        std::string message;
    };
    ValueList shortOuter = outer;
    shortOuter.pop_back();
    // The message tells which step refused. A body that doesn't decode to a list gives the tuple
    // message, a wrong count or element type the frame message, and a malformed id and key pair
    // the prekey message. Seven prekeys are a frame error here, although signing that many reports
    // an invalid lot.
    const Case cases[] = {
        {"3-element tuple", lotCarrierOf(shortOuter), "Invalid deferred lot frame"},
        {"version 2", withOuter(0, 2), "Invalid deferred lot frame"},
        {"63-byte signature", withOuter(3, Bytes(63)), "Invalid deferred lot frame"},
        {"body not bytes", withOuter(2, "body"), "Invalid deferred lot frame"},
        {"body not CBOR", withOuter(2, Bytes{0xff}), "Invalid deferred application tuple"},
        {"body not an array", withOuter(2, CanonicalCbor::encode(Value(5))), "Invalid deferred application tuple"},
        {"body of 6 elements", withBody([](ValueList& b) { b.pop_back(); }), "Invalid deferred lot frame"},
        {"body operation 1", withBody([](ValueList& b) { b[1] = 1; }), "Invalid deferred lot frame"},
        {"issuer not bytes", withBody([](ValueList& b) { b[2] = "x"; }), "Invalid deferred lot frame"},
        {"number not an integer", withBody([](ValueList& b) { b[4] = "7"; }), "Invalid deferred lot frame"},
        {"7 prekeys", withBody([](ValueList& b) { b[6].list()->pop_back(); }), "Invalid deferred lot frame"},
        {"refuge of 3 elements", withBody([](ValueList& b) { b[5].list()->push_back(1); }),
         "Invalid deferred prekey"},
        {"prekey id 0", withBody([](ValueList& b) { b[6].list()->at(0).list()->at(0) = 0; }),
         "Invalid deferred prekey"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectError<FormatError>([&] { DeferredPrekeyBundle::verify(c.carrier, issuer.publicKeys(), holder); },
                                 c.message);
    }
}

TEST_F(DeferredPrekeysTest, EveryFlippedBitOfALotIsRefused) {
    const Bytes frame = signLot().frame();
    // Bits are numbered across the whole frame, 0 to 8 * size - 1. The base class Error is
    // expected because a flip may hit the framing, the encoding, a key or the signature, which can
    // fail differently.
    for (std::size_t bit = 0; bit < frame.size() * 8; ++bit) {
        EXPECT_THROW(DeferredPrekeyBundle::verify(test::flipBit(frame, bit), issuer.publicKeys(), holder), Error)
            << "bit " << bit;
    }
}

TEST_F(DeferredPrekeysTest, SigningKeyMustBe32BytesIn44Characters) {
    const std::string good = holder.publicKeys().get("signing").asText();
    struct Case {
        const char* name;
        Value signing;
    };
    // In base64, 32 bytes make 44 characters with one = at the end, but 33 bytes also make 44,
    // without padding. The text's length alone can't settle it, so the decoded size counts too.
    const Case cases[] = {
        {"43 characters", good.substr(0, 43)},
        {"45 characters", good + "A"},
        {"44 characters of 33 bytes", base64Encode(Bytes(33)).substr(0, 44)},
        {"not base64", std::string(44, '!')},
        {"not text", Bytes(32)},
        {"missing", Value()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ValueMap keys = holder.publicKeys();
        keys.set("signing", c.signing);
        expectError<FormatError>([&] { DeferredPrekeyBundle::sign(issuer, 1, oneTime(), keys, refuge()); },
                                 "Invalid account signing key");
        // The altered keys now stand for the issuer. They come from the holder and wouldn't match
        // this lot anyway, so the expected message shows that the key's form is judged first.
        const Bytes frame = signLot().frame();
        expectError<FormatError>([&] { DeferredPrekeyBundle::verify(frame, keys, holder); },
                                 "Invalid account signing key");
    }
}

TEST(DeferredCarrierTest, ClassifiesEachOperationByLengthAndCode) {
    auto tuple = [](std::int64_t code, std::size_t size) {
        ValueList items{1, code};
        while (items.size() < size) items.emplace_back(Bytes{});
        return lotCarrierOf(items);
    };
    EXPECT_EQ(DeferredPrekeys::operation(tuple(0, 4)), DeferredPrekeyOperation::lot);
    EXPECT_EQ(DeferredPrekeys::operation(tuple(1, 8)), DeferredPrekeyOperation::text);
    EXPECT_EQ(DeferredPrekeys::operation(tuple(2, 8)), DeferredPrekeyOperation::offer);
    EXPECT_EQ(DeferredPrekeys::operation(tuple(3, 6)), DeferredPrekeyOperation::block);
    EXPECT_EQ(DeferredPrekeys::operation(tuple(4, 6)), DeferredPrekeyOperation::finish);

    struct Case {
        const char* name;
        Bytes carrier;
    };
    // Length and code have to agree: code 3 is a block with 6 elements but unknown with 8, and
    // code 1 is a text only with 8.
    const Case unknown[] = {
        {"8 elements, code 3", tuple(3, 8)},
        {"6 elements, code 1", tuple(1, 6)},
        {"4 elements, code 1", tuple(1, 4)},
        {"5 elements", tuple(0, 5)},
        {"version 2", lotCarrierOf(ValueList{2, 0, Bytes{}, Bytes{}})},
        {"code as text", lotCarrierOf(ValueList{1, "0", Bytes{}, Bytes{}})},
        {"empty tuple", lotCarrierOf(ValueList{})},
    };
    for (const auto& c : unknown) {
        SCOPED_TRACE(c.name);
        expectError<FormatError>([&] { DeferredPrekeys::operation(c.carrier); },
                                 "Unknown deferred application operation");
    }
}

TEST(DeferredCarrierTest, CarrierLimitsDependOnTheLink) {
    // A lot tuple padded so that the whole carrier has the size wanted.
    auto carrierOfSize = [](std::size_t size) {
        Bytes padding;
        Bytes carrier = lotCarrierOf(ValueList{1, 0, padding, Bytes(64)});
        // This first fill overshoots: an empty CBOR byte string has a 1-byte head, but one of 256
        // to 65535 bytes needs 3. The wanted size must exceed that of the empty carrier, or the
        // unsigned subtraction wraps.
        padding.resize(size - carrier.size());
        carrier = lotCarrierOf(ValueList{1, 0, padding, Bytes(64)});
        // Longer length heads of the padding shift the size a little.
        padding.resize(padding.size() - (carrier.size() - size));
        // For the sizes used here, removing the surplus doesn't change the head lengths again, so
        // this build is exact.
        carrier = lotCarrierOf(ValueList{1, 0, padding, Bytes(64)});
        EXPECT_EQ(carrier.size(), size);
        return carrier;
    };
    // Both limits are inclusive: 16384 bytes by default and 32768 when the second argument is
    // true. The 16385-byte carrier is therefore refused one way and accepted the other.
    EXPECT_EQ(DeferredPrekeys::operation(carrierOfSize(16384)), DeferredPrekeyOperation::lot);
    const Bytes over = carrierOfSize(16385);
    expectError<FormatError>([&] { DeferredPrekeys::operation(over); }, "Deferred application exceeds its carrier");
    EXPECT_EQ(DeferredPrekeys::operation(over, true), DeferredPrekeyOperation::lot);
    EXPECT_EQ(DeferredPrekeys::operation(carrierOfSize(32768), true), DeferredPrekeyOperation::lot);
    const Bytes overDirect = carrierOfSize(32769);
    expectError<FormatError>([&] { DeferredPrekeys::operation(overDirect, true); },
                             "Deferred application exceeds its carrier");
}

TEST(DeferredCarrierTest, RefusesOtherCarriers) {
    const Bytes tuple = CanonicalCbor::encode(ValueList{1, 0, Bytes{}, Bytes{}});
    auto carrier = [](const ValueMap& map, BinaryFrameType type = BinaryFrameType::applicationFrame) {
        return BinaryCodec::frame(type, BinaryCodec::encodeMap(map));
    };
    struct Case {
        const char* name;
        Bytes carrier;
        std::string message;
    };
    // The row without a type still has two keys, so the count isn't what fails there. The bytes
    // 0x98 0x00 are an empty array with its length in a separate byte, where canonical CBOR uses
    // the single byte 0x80; a canonical empty tuple would decode and then be an unknown operation.
    const Case cases[] = {
        {"frame type 9", carrier({{"type", "deferred"}, {"deferredPrekeys", tuple}}, BinaryFrameType::signedSealed),
         "Invalid deferred application frame"},
        {"third key", carrier({{"type", "deferred"}, {"deferredPrekeys", tuple}, {"note", "x"}}),
         "Invalid deferred application"},
        {"other type", carrier({{"type", "deferral"}, {"deferredPrekeys", tuple}}), "Invalid deferred application"},
        {"tuple as text", carrier({{"type", "deferred"}, {"deferredPrekeys", "tuple"}}),
         "Invalid deferred application"},
        {"type missing", carrier({{"deferredPrekeys", tuple}, {"note", "deferred"}}), "Invalid deferred application"},
        {"tuple a map", carrier({{"type", "deferred"}, {"deferredPrekeys", CanonicalCbor::encode(ValueMap{})}}),
         "Invalid deferred application tuple"},
        {"tuple not canonical", carrier({{"type", "deferred"}, {"deferredPrekeys", Bytes{0x98, 0x00}}}),
         "Invalid deferred application tuple"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectError<FormatError>([&] { DeferredPrekeys::operation(c.carrier); }, c.message);
    }
}

}  // namespace
}  // namespace ulvox
