// Gift wraps over the real curve: the largest parcel with 16-digit times
// fills NIP-44 exactly, every refusal of wrap, address and open, layers
// built by hand where one check alone should fail, and NIP-44's own edges.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/private_internet/nip44_v2.h"
#include "ulvox_protocol/private_internet/nostr_event.h"
#include "ulvox_protocol/private_internet/nostr_gift_wrap.h"
#include "ulvox_protocol/private_internet/private_internet_curve.h"
#include "ulvox_protocol/tests/private_internet_test_curve.h"

namespace ulvox {
namespace {

using namespace private_internet;

// Fifteen of these tests' keys could share the other bytes: they differ only in the last one, so
// equal arguments give equal keys. The sender takes 1, the recipient 2, a stranger 5 and the wrap
// 9. The leading 0x11 bytes keep each value nonzero and below the secp256k1 group order, so it is
// a valid secret key.
Bytes wrapKeyOf(std::uint8_t last) {
    Bytes bytes(32, 0x11);
    bytes[31] = last;
    return bytes;
}

// Fixed secrets in place of random ones, so the same call gives the same wrap. The seed reaches
// the wrap secret alone: a seed of 1 or 2 repeats the sender's or the recipient's key, which
// WrapRefusals uses on purpose.
NostrParcelReservation reservation(std::uint8_t seed) {
    NostrParcelReservation values;
    values.wrapSecret = SecretBytes(wrapKeyOf(seed));
    values.sealAuxiliary = SecretBytes(Bytes(32, 1));
    values.rumorNonce = SecretBytes(Bytes(32, 2));
    values.wrapAuxiliary = SecretBytes(Bytes(32, 3));
    values.sealNonce = SecretBytes(Bytes(32, 4));
    return values;
}

// Times are whole seconds; the lifetime limit of a day appears below as 86400.
constexpr std::int64_t kNow = 1700000000;

// Members are initialized in the order of declaration, and later ones use earlier ones: nip44
// needs the curve, gift needs both, and the public keys need the curve and the secrets. Keep that
// order when adding a member.
class GiftWrapTest : public ::testing::Test {
protected:
    std::shared_ptr<const PrivateInternetCurve> curve = test::internetCurve();
    std::shared_ptr<const Nip44V2> nip44 = std::make_shared<Nip44V2>(curve);
    NostrGiftWrap gift{curve, nip44};
    Bytes sender = wrapKeyOf(1);
    Bytes recipient = wrapKeyOf(2);
    Bytes senderPublic = curve->publicKey(sender);
    Bytes recipientPublic = curve->publicKey(recipient);

    // Reservation 9 differs from both the sender's and the recipient's key, so the check for a
    // distinct publisher passes. The two remaining times stay at kNow - 10 and kNow - 20 whatever
    // the caller passes.
    NostrEvent wrapParcel(const Bytes& parcel, std::int64_t expiration = kNow + 3600, std::int64_t rumorTime = kNow) {
        return gift.wrap(expiration, rumorTime, parcel, reservation(9), recipientPublic, kNow - 10, sender, kNow - 20);
    }

    // The three layers made by hand, each open to change.
    struct Layers {
        // Receives the valid rumor and returns the one to seal. The default hands it back
        // unchanged.
        std::function<NostrEvent(const NostrEvent&)> rumor = [](const NostrEvent& event) { return event; };
        std::string rumorContent;
        // Empty stands for the sender's own secret.
        Bytes sealSecret;
        // Empty stands for the two ordinary tags, so a wrap with no tags at all cannot be asked
        // for here.
        std::vector<NostrTag> wrapTags;
    };

    // Works from the inside out: the rumor is encrypted into the seal, and the signed seal into
    // the wrap. The expiration given here reaches only the default wrap tags; the one inside the
    // parcel body is part of rumorContent, and the caller must make the two agree when the wrap is
    // meant to open.
    NostrEvent handMade(const Layers& layers, std::int64_t expiration = kNow + 3600) {
        const NostrEvent plainRumor =
            NostrEvent::unsignedEvent(senderPublic, layers.rumorContent, kNow, kRumorKind,
                                      {{"p", nostrHex(recipientPublic)}});
        // The change happens before encryption, so an altered rumor still travels in a correctly
        // encrypted and signed seal, and only the rumor's own checks can refuse it.
        const NostrEvent rumor = layers.rumor(plainRumor);
        const Bytes sealSecret = layers.sealSecret.empty() ? sender : layers.sealSecret;
        // The key and the seal's public key both come from sealSecret. With a foreign secret the
        // recipient can therefore still decrypt the seal and verify its signature, which leaves
        // the author as the only mismatch.
        const SecretBytes sealKey = nip44->conversationKey(sealSecret, recipientPublic);
        const NostrEvent seal =
            NostrEvent::unsignedEvent(curve->publicKey(sealSecret), nip44->encrypt(rumor.toJsonText(), sealKey.view(), Bytes(32, 2)),
                                      kNow, kSealKind, {})
                .sign(*curve, sealSecret, Bytes(32, 1));
        const Bytes wrapSecret = wrapKeyOf(9);
        const SecretBytes wrapKey = nip44->conversationKey(wrapSecret, recipientPublic);
        std::vector<NostrTag> tags = layers.wrapTags;
        if (tags.empty()) tags = {{"p", nostrHex(recipientPublic)}, {"expiration", std::to_string(expiration)}};
        // Signing comes after the tags are chosen, so the signature covers even malformed tags and
        // they are not refused for a bad signature.
        return NostrEvent::unsignedEvent(curve->publicKey(wrapSecret),
                                         nip44->encrypt(seal.toJsonText(), wrapKey.view(), Bytes(32, 4)), kNow,
                                         kGiftWrapKind, tags)
            .sign(*curve, wrapSecret, Bytes(32, 3));
    }

    // Gives rumor content in the form that open reads: standard base64 over a CBOR list of the
    // version 1, the expiration and the parcel bytes.
    static std::string body(Value value) { return base64Encode(CanonicalCbor::encode(value)); }
};

TEST_F(GiftWrapTest, LargestParcelWithSixteenDigitTimesFillsNip44Exactly) {
    // Times appear as decimal digits in the event JSON, so longer numbers leave less room for the
    // parcel. The other three times, such as time + 86400 = 1234567890209856, have 16 digits too.
    const std::int64_t time = 1234567890123456;  // 16 digits
    const Bytes parcel(kMaximumNostrParcel, 0x5a);
    // The expiration lies exactly 86400 seconds after the rumor time, the longest lifetime that is
    // accepted; WrapRefusals tries one second more.
    const NostrEvent wrap = gift.wrap(time + 86400, time, parcel, reservation(9), recipientPublic, time - 1, sender,
                                      time - 2);
    // The recipient's secret with the wrap's public key gives the same conversation key that the
    // publisher had, so the outer layer can be opened here without going through open.
    const SecretBytes wrapKey = nip44->conversationKey(recipient, nostrBytes(wrap.pubkey(), 32));
    const std::string seal = nip44->decrypt(wrap.content(), wrapKey.view());
    EXPECT_EQ(seal.size(), Nip44V2::kMaximumPlaintext);
    EXPECT_EQ(wrap.content().size(), Nip44V2::kMaximumEncodedLength);
    const NostrOpenedParcel opened = gift.open(wrap, senderPublic, time, recipient);
    EXPECT_EQ(opened.packet, parcel);
    EXPECT_EQ(opened.expiration, time + 86400);
    // The address comes from the wrap's tags alone, with no key and no clock.
    const auto address = NostrGiftWrap::address(wrap);
    ASSERT_TRUE(address);
    EXPECT_EQ(address->recipient, nostrHex(recipientPublic));
    EXPECT_EQ(wrap.tags(), (std::vector<NostrTag>{{"p", nostrHex(recipientPublic)},
                                                  {"expiration", std::to_string(time + 86400)}}));
    // A relay reads the wrap back as it was published.
    EXPECT_EQ(NostrEvent::fromJsonText(wrap.toJsonText(), kGiftWrapKind, Nip44V2::kMaximumEncodedLength, 2, true),
              wrap);
}

TEST_F(GiftWrapTest, WrapRefusals) {
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* message;
    };
    // Each row leaves one thing wrong. The lifetime must be above 0 and at most 86400 seconds, so
    // both kNow and kNow + 86401 fail. In the row past 2^53 - 1 the two times are only 11 seconds
    // apart, so the lifetime rule cannot be what refuses it.
    const Case cases[] = {
        {"parcel above the limit", [&] { wrapParcel(Bytes(kMaximumNostrParcel + 1, 1)); }, kNostrParcelLimit},
        {"empty parcel", [&] { wrapParcel({}); }, kNostrParcelLimit},
        {"expiration at the rumor time", [&] { wrapParcel(Bytes(5, 1), kNow, kNow); }, kInvalidNostrReservation},
        {"expiration a day and a second on", [&] { wrapParcel(Bytes(5, 1), kNow + 86401, kNow); },
         kInvalidNostrReservation},
        {"expiration past 2^53 - 1",
         [&] { wrapParcel(Bytes(5, 1), kMaximumNostrTime + 1, kMaximumNostrTime - 10); }, kInvalidNostrReservation},
        {"short recipient",
         [&] { gift.wrap(kNow + 1, kNow, Bytes(5, 1), reservation(9), Bytes(31, 1), kNow, sender, kNow); },
         kInvalidNostrReservation},
        {"wrap key is the sender's",
         [&] { gift.wrap(kNow + 1, kNow, Bytes(5, 1), reservation(1), recipientPublic, kNow, sender, kNow); },
         kNostrPublisherDistinct},
        {"wrap key is the recipient's",
         [&] { gift.wrap(kNow + 1, kNow, Bytes(5, 1), reservation(2), recipientPublic, kNow, sender, kNow); },
         kNostrPublisherDistinct},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        test::expectError<FormatError>(item.call, item.message);
    }
}

TEST_F(GiftWrapTest, AddressNeedsExactlyTheTwoTags) {
    const std::string p = nostrHex(recipientPublic);
    // The expiration must be plain decimal: no leading zero, sign or space, above 0 and at most
    // 2^53 - 1, so 9007199254740992 is one too many. The other rows break the tag list itself: a
    // third tag, a second "p" in place of the expiration, a key of 63 hex digits, and a "p" tag
    // with an extra entry.
    const std::vector<std::vector<NostrTag>> refused = {
        {{"p", p}, {"expiration", "0100"}},
        {{"p", p}, {"expiration", "+100"}},
        {{"p", p}, {"expiration", "0"}},
        {{"p", p}, {"expiration", "9007199254740992"}},
        {{"p", p}, {"expiration", " 100"}},
        {{"p", p}, {"expiration", "100"}, {"t", "x"}},
        {{"p", p}, {"p", p}},
        {{"p", p.substr(1)}, {"expiration", "100"}},
        {{"p", p, "x"}, {"expiration", "100"}},
    };
    for (const auto& tags : refused) {
        // The trace shows the last entry of the last tag, so the final two rows both print 100.
        SCOPED_TRACE(tags.back().back());
        Layers layers;
        layers.rumorContent = body(Value::List{1, kNow + 3600, Bytes(3, 1)});
        layers.wrapTags = tags;
        const NostrEvent wrap = handMade(layers);
        // The same tags give an empty result here and an exception in open. As address takes no
        // time, its refusal rests on the tags alone, not on 100 being long past kNow.
        EXPECT_FALSE(NostrGiftWrap::address(wrap));
        test::expectError<FormatError>([&] { gift.open(wrap, senderPublic, kNow, recipient); }, kInvalidNostrWrap);
    }
    // The tags in the other order still address the wrap.
    Layers swapped;
    // The body repeats the expiration of the tag because open compares the two.
    swapped.rumorContent = body(Value::List{1, kNow + 3600, Bytes(3, 1)});
    swapped.wrapTags = {{"expiration", std::to_string(kNow + 3600)}, {"p", p}};
    EXPECT_EQ(gift.open(handMade(swapped), senderPublic, kNow, recipient).packet, Bytes(3, 1));
}

TEST_F(GiftWrapTest, OpenRefusals) {
    const NostrEvent wrap = wrapParcel(Bytes(40, 7));
    // The last second in which the wrap opens; the first row below asks one second later and is
    // refused.
    EXPECT_EQ(gift.open(wrap, senderPublic, kNow + 3599, recipient).packet, Bytes(40, 7));
    const Bytes stranger = wrapKeyOf(5);
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* message;
    };
    // The message tells how far open got. A wrong recipient is noticed at the outer layer, while a
    // wrong expected sender shows only once the seal has been decrypted.
    const Case cases[] = {
        {"at the second of expiration", [&] { gift.open(wrap, senderPublic, kNow + 3600, recipient); },
         kInvalidNostrWrap},
        {"a short recipient secret", [&] { gift.open(wrap, senderPublic, kNow, Bytes(31, 1)); }, kInvalidNostrWrap},
        {"another recipient", [&] { gift.open(wrap, senderPublic, kNow, stranger); },
         kInvalidNostrRecipientOrPublisher},
        {"another sender expected", [&] { gift.open(wrap, curve->publicKey(stranger), kNow, recipient); },
         kInvalidNostrSeal},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        test::expectError<FormatError>(item.call, item.message);
    }
    // A flipped wrap signature.
    Value json = wrap.toJson();
    std::string sig = *json.map()->get("sig").text();
    // The replacement always differs from the old digit and is still lowercase hex, so the
    // signature stays well formed and is merely wrong.
    sig[0] = sig[0] == 'a' ? 'b' : 'a';
    json.map()->set("sig", sig);
    // Reading the event must succeed, as this call stands outside the expected error: the
    // signature is left for open to refuse.
    const NostrEvent flipped = NostrEvent::fromJson(json, kGiftWrapKind, 27396, 2, true);
    test::expectError<FormatError>([&] { gift.open(flipped, senderPublic, kNow, recipient); }, kInvalidNostrWrap);
}

// Layers made by hand, each breaking one rule below the wrap.
TEST_F(GiftWrapTest, InnerLayerRefusals) {
    const std::int64_t expiration = kNow + 3600;
    const std::string good = body(Value::List{1, expiration, Bytes(3, 1)});
    // Builds a rumor hook that keeps the content and replaces time, tags and, if given, the
    // author. It captures by value because the hook is stored in a case and runs later in
    // handMade, when these parameters are gone.
    auto rumorWith = [&](std::int64_t time, std::vector<NostrTag> tags, Bytes author = {}) {
        return [=, this](const NostrEvent& rumor) {
            return NostrEvent::unsignedEvent(author.empty() ? senderPublic : author, rumor.content(), time,
                                             kRumorKind, tags);
        };
    };
    const std::string p = nostrHex(recipientPublic);
    struct Case {
        const char* name;
        Layers layers;
        const char* message;
    };
    std::vector<Case> cases;
    // A case that sets no content gets the valid body, so that its own change is the only fault.
    auto add = [&](const char* name, Layers layers, const char* message) {
        if (layers.rumorContent.empty()) layers.rumorContent = good;
        cases.push_back({name, std::move(layers), message});
    };
    add("a seal by another key", Layers{.sealSecret = wrapKeyOf(5)}, kInvalidNostrSeal);
    add("a rumor by another author", Layers{.rumor = rumorWith(kNow, {{"p", p}}, curve->publicKey(wrapKeyOf(5)))},
        kInvalidNostrRumor);
    // The rumor's time obeys the same bounds as in wrap: before the expiration, and by no more
    // than 86400 seconds.
    add("a rumor at the expiration", Layers{.rumor = rumorWith(expiration, {{"p", p}})}, kInvalidNostrRumor);
    add("a rumor more than a day older", Layers{.rumor = rumorWith(expiration - 86401, {{"p", p}})},
        kInvalidNostrRumor);
    // Well-formed hex of the right length, so it is the comparison with the recipient that fails.
    add("a rumor for another key", Layers{.rumor = rumorWith(kNow, {{"p", std::string(64, 'a')}})},
        kInvalidNostrRumor);
    add("a rumor with a third tag entry", Layers{.rumor = rumorWith(kNow, {{"p", p, "x"}})}, kInvalidNostrRumor);
    add("a rumor without tags", Layers{.rumor = rumorWith(kNow, {})}, kInvalidNostrRumor);
    // These three bytes are "+//+" in standard base64 and "-__-" in the URL-safe alphabet, so the
    // text cannot pass for the standard form.
    add("URL-safe parcel text", Layers{.rumorContent = base64UrlEncode(asBytes("\xfb\xff\xfe"), true)},
        kInvalidNostrParcelEncoding);
    add("another version", Layers{.rumorContent = body(Value::List{2, expiration, Bytes(3, 1)})},
        kInvalidNostrParcel);
    add("another expiration", Layers{.rumorContent = body(Value::List{1, expiration - 1, Bytes(3, 1)})},
        kInvalidNostrParcel);
    // Three characters of CBOR text, not a byte string: the type is refused, whatever the length.
    add("a text parcel", Layers{.rumorContent = body(Value::List{1, expiration, "abc"})}, kInvalidNostrParcel);
    add("four items", Layers{.rumorContent = body(Value::List{1, expiration, Bytes(3, 1), 0})}, kInvalidNostrParcel);
    // An empty or oversized parcel is well formed and gets the limit's message instead of the one
    // for a malformed body. The oversized one still fits through both encryptions because the
    // times here have 10 digits, not 16.
    add("an empty parcel", Layers{.rumorContent = body(Value::List{1, expiration, Bytes{}})}, kNostrParcelLimit);
    add("a parcel above the limit",
        Layers{.rumorContent = body(Value::List{1, expiration, Bytes(kMaximumNostrParcel + 1, 1)})},
        kNostrParcelLimit);
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        const NostrEvent wrap = handMade(item.layers, expiration);
        test::expectError<FormatError>([&] { gift.open(wrap, senderPublic, kNow, recipient); }, item.message);
    }
    // A body that is not CBOR fails with the decoder's own error.
    Layers notCbor;
    // The base64 is valid, so the failure comes later: 0xff is CBOR's break code and cannot begin
    // an item.
    notCbor.rumorContent = base64Encode(asBytes("\xff\xff"));
    EXPECT_THROW(gift.open(handMade(notCbor), senderPublic, kNow, recipient), FormatError);
}

TEST(Nip44, OwnEdges) {
    const Nip44V2 nip44(test::internetCurve());
    const Bytes conversationKey(32, 7);
    const Bytes nonce(32, 8);
    // Up to 32 bytes pad to 32. Above that the step is 32 up to 256 bytes, then an eighth of the
    // next power of two: 257 lies below 512, step 64, giving 320; 19553 lies below 32768, step
    // 4096, giving 20480.
    for (const auto& [length, padded] : std::vector<std::pair<std::size_t, std::size_t>>{
             {1, 32}, {32, 32}, {33, 64}, {257, 320}, {19553, 20480}}) {
        EXPECT_EQ(Nip44V2::paddedLength(length), padded) << length;
    }
    const std::string largest(Nip44V2::kMaximumPlaintext, 'x');
    const std::string payload = nip44.encrypt(largest, conversationKey, nonce);
    // For a text of 19553 bytes: version 1, nonce 32, length 2, padded text 20480 and
    // authentication code 32 make 20547 bytes, or 27396 base64 characters.
    EXPECT_EQ(payload.size(), Nip44V2::kMaximumEncodedLength);
    EXPECT_EQ(nip44.decrypt(payload, conversationKey), largest);
    test::expectError<FormatError>([&] { nip44.encrypt(largest + "x", conversationKey, nonce); }, kNip44PayloadLimit);
    test::expectError<FormatError>([&] { nip44.encrypt("", conversationKey, nonce); }, kNip44PayloadLimit);
    test::expectError<FormatError>([&] { nip44.encrypt("a", conversationKey, Bytes(31)); }, kInvalidNip44KeyOrNonce);
    // 6,518 three-byte characters: within the character limit, past the byte limit.
    std::string wide;
    // 6518 times 3 is 19554 bytes.
    for (int i = 0; i < 6518; ++i) wide += "\xe2\x9c\x93";
    test::expectError<FormatError>([&] { nip44.encrypt(wide, conversationKey, nonce); }, kNip44PayloadLimit);

    // Five bytes pad to 32, so the payload has 1 + 32 + 2 + 32 + 32 = 99 bytes and exactly 132
    // characters with no "=". Cutting one character therefore falls below the shortest length, and
    // the missing-padding case needs a longer text.
    const std::string small = nip44.encrypt("hello", conversationKey, nonce);
    Bytes bytes = base64Decode(small);
    auto encoded = [](Bytes changed) { return base64Encode(changed); };
    Bytes versionOne = bytes;
    versionOne[0] = 1;
    Bytes changedCipher = bytes;
    // Byte 0 is the version and bytes 1 to 32 the nonce, so byte 40 lies in the ciphertext; the
    // authentication code no longer matches.
    changedCipher[40] ^= 1;
    std::string urlSafe = small;
    // 131 payload bytes: base64 with one "=".
    std::string unpadded = nip44.encrypt(std::string(40, 'p'), conversationKey, nonce);
    EXPECT_EQ(unpadded.back(), '=');
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    for (char& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
    struct Case {
        const char* name;
        std::string payload;
        const char* message;
    };
    const Case cases[] = {
        {"131 characters", small.substr(0, 131), kInvalidNip44EncodedLength},
        {"version 1", encoded(versionOne), kInvalidNip44Framing},
        {"one changed ciphertext byte", encoded(changedCipher), kInvalidNip44Authentication},
        {"no padding", unpadded, kInvalidNip44Framing},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        test::expectError<FormatError>([&] { nip44.decrypt(item.payload, conversationKey); }, item.message);
    }
    // Only a payload that contains "+" or "/" changes under the URL-safe alphabet. Key and nonce
    // are fixed, so this goes the same way on each run.
    if (urlSafe != small) {
        test::expectError<FormatError>([&] { nip44.decrypt(urlSafe, conversationKey); }, kInvalidNip44Framing);
    }
    test::expectError<FormatError>([&] { nip44.decrypt(small, Bytes(31, 7)); }, kInvalidNip44KeyOrNonce);
}

}  // namespace
}  // namespace ulvox
