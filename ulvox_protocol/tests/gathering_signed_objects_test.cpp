// The signed gathering objects: announcements, arrival intents and admission
// challenges. Each reads only content in its rules with the exact error,
// checks the signature's form before the content, and verifies only against
// the identity that signed it for the role and host it names.
#include <gtest/gtest.h>

#include <string>

#include "test_support/expect_error.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/gathering_announcement.h"
#include "ulvox_protocol/groups/gathering_arrival_intent.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/peer_profile.h"

namespace ulvox::gathering_signed_cases {
namespace {

using test::expectError;

const std::string kGroup = "GroupGroupGroupGroupGrou";
const std::string kToken = "TokenTokenTokenTokenTok1";

// Fixed seeds give the same keys in every run, and the statics are built once, so the returned
// references stay valid. Any number other than 0 and 1 gives carol.
const MeshIdentity& identity(std::uint8_t seed) {
    static const MeshIdentity alice = MeshIdentity::fromPrivateSeeds(Bytes(32, 0x41), Bytes(32, 0x42));
    static const MeshIdentity bob = MeshIdentity::fromPrivateSeeds(Bytes(32, 0x51), Bytes(32, 0x52));
    static const MeshIdentity carol = MeshIdentity::fromPrivateSeeds(Bytes(32, 0x61), Bytes(32, 0x62));
    return seed == 0 ? alice : seed == 1 ? bob : carol;
}
const MeshIdentity& alice() { return identity(0); }
const MeshIdentity& bob() { return identity(1); }
const MeshIdentity& carol() { return identity(2); }

// The ID is passed apart from the identity so that a test can pair one device's keys with
// another's ID.
PeerProfile profileOf(const MeshIdentity& who, std::string id) {
    PeerProfile profile;
    profile.id = std::move(id);
    profile.name = "someone";
    profile.identity = who.publicKeys();
    return profile;
}

std::string key(const MeshIdentity& who, const char* name) { return who.publicKeys().get(name).asText(); }

// [content, signature] with the content items written as given.
Bytes envelope(const ValueList& items, const std::string& signature) {
    // The content is encoded by itself first and then placed in the outer list as bytes, next to
    // the signature text.
    return CanonicalCbor::encode(Value(ValueList{Value(CanonicalCbor::encode(Value(items))), Value(signature)}));
}

// It has the form of a 64-byte signature, 88 characters with padding, but signs nothing. That
// suffices for decoding, which checks the form and leaves the rest to verifies.
const std::string kSignature = std::string(86, 'A') + "==";

ValueList announcementItems() {
    // The positions matter, as the cases below replace items by index: version, group, author,
    // reference, replaced reference, lifetime in milliseconds, and text. The empty value at
    // position 4 means that nothing is replaced.
    return ValueList{Value(std::int64_t{1}), Value(kGroup), Value("alice"), Value(alice().id() + ":" + kToken), Value(),
                     Value(std::int64_t{86'400'000}), Value("Meet at the gate")};
}

TEST(GatheringAnnouncementTest, SignsTrimmedTextAndVerifiesOnlyForItsAuthor) {
    const auto announcement = GatheringAnnouncement::sign("alice", kGroup, alice(), GatheringAnnouncement::kSevenDays,
                                                          kToken, std::nullopt, "  Meet at the gate \n");
    // White space goes from both ends when signing. Decoding does not trim; it refuses untrimmed
    // text, as a later test shows.
    EXPECT_EQ(announcement.text(), "Meet at the gate");
    EXPECT_EQ(announcement.reference(), alice().id() + ":" + kToken);
    EXPECT_EQ(announcement.lifetime(), GatheringAnnouncement::kSevenDays);
    EXPECT_EQ(GatheringAnnouncement::decode(announcement.encoded()).reference(), announcement.reference());
    EXPECT_TRUE(announcement.verifies(profileOf(alice(), "alice")));
    // ID and keys must both fit: first the right keys come under another ID, then the right ID
    // with another device's keys.
    EXPECT_FALSE(announcement.verifies(profileOf(alice(), "bob")));
    EXPECT_FALSE(announcement.verifies(profileOf(bob(), "alice")));
    PeerProfile keyless;
    keyless.id = "alice";
    // A profile without keys gives false and no exception.
    EXPECT_FALSE(announcement.verifies(keyless));

    // Signed by bob's device but naming alice: the reference carries bob's
    // id, so neither profile verifies it.
    const auto forged = GatheringAnnouncement::sign("alice", kGroup, bob(), GatheringAnnouncement::kOneDay, kToken,
                                                    std::nullopt, "Meet elsewhere");
    EXPECT_FALSE(forged.verifies(profileOf(alice(), "alice")));
    // Bob's own profile fails as well, because the announcement names alice as its author.
    EXPECT_FALSE(forged.verifies(profileOf(bob(), "bob")));
    EXPECT_FALSE(forged.verifies(profileOf(bob(), "alice")) && forged.verifies(profileOf(alice(), "alice")));

    // A reference is the signer's ID and the token, so a replacement needs a new token. With the
    // old one, as in the call below, its reference would equal the one it replaces, and signing
    // throws.
    const auto replacing = GatheringAnnouncement::sign("alice", kGroup, alice(), GatheringAnnouncement::kOneDay,
                                                       "TokenTokenTokenTokenTok2", announcement.reference(), "Moved");
    EXPECT_EQ(replacing.replaces(), announcement.reference());
    expectError<FormatError>(
        [&] {
            GatheringAnnouncement::sign("alice", kGroup, alice(), GatheringAnnouncement::kOneDay, kToken,
                                        announcement.reference(), "Same reference");
        },
        "Invalid gathering announcement");
}

TEST(GatheringAnnouncementTest, RefusesContentOutsideItsRules) {
    // Changes one item of a valid announcement and leaves the others alone, so a refusal can be
    // traced to that item.
    const auto with = [](std::size_t at, Value value) {
        ValueList items = announcementItems();
        items[at] = std::move(value);
        return envelope(items, kSignature);
    };
    EXPECT_NO_THROW(GatheringAnnouncement::decode(envelope(announcementItems(), kSignature)));
    // The limit is 2048 bytes, not characters. The accented letter takes two bytes in UTF-8, so
    // 2046 + 2 just fits, while the first case below has 2048 characters but 2047 + 2 = 2049
    // bytes.
    EXPECT_NO_THROW(GatheringAnnouncement::decode(with(6, Value(std::string(2046, 'x') + "\u00e9"))));
    EXPECT_NO_THROW(GatheringAnnouncement::decode(with(2, Value(std::string(128, 'a')))));
    const ValueList items = announcementItems();
    // All but the last two cases carry a well-formed signature around an outer list, so they fail
    // on the content. The value 86400 would be one day in seconds, but lifetimes are in
    // milliseconds, and two days is not among the accepted ones. The last case puts text where the
    // content bytes belong.
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"text of 2049 bytes", with(6, Value(std::string(2047, 'x') + "\u00e9"))},
        {"untrimmed text", with(6, Value(" Meet"))},
        {"empty text", with(6, Value(""))},
        {"author of 129", with(2, Value(std::string(129, 'a')))},
        {"empty author", with(2, Value(""))},
        {"author with bar", with(2, Value("ali|ce"))},
        {"two days", with(5, Value(std::int64_t{172'800'000}))},
        {"one day in seconds", with(5, Value(std::int64_t{86'400}))},
        {"replaces itself", with(4, items[3])},
        {"replaces a non-reference", with(4, Value("x"))},
        {"reference with upper-case id", with(3, Value(std::string(64, 'A') + ":" + kToken))},
        {"version 2", with(0, Value(std::int64_t{2}))},
        {"group of 23", with(1, Value(kGroup.substr(1)))},
        {"six items", envelope(ValueList(items.begin(), items.end() - 1), kSignature)},
        {"not CBOR", Bytes{0xff}},
        {"content as text", CanonicalCbor::encode(Value(ValueList{Value("content"), Value(kSignature)}))},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        expectError<FormatError>([&] { GatheringAnnouncement::decode(entry.bytes); }, "Invalid gathering announcement");
    }
    // The signature is looked at before the content.
    ValueList broken = announcementItems();
    // Version 9 would fail with the announcement message if the content were read first. Getting
    // the signature message proves the order.
    broken[0] = Value(std::int64_t{9});
    // The right length without padding, one character short, and the right length outside the
    // alphabet.
    for (const std::string& signature : {std::string(88, 'A'), kSignature.substr(1), std::string(88, '*')}) {
        expectError<FormatError>([&] { GatheringAnnouncement::decode(envelope(broken, signature)); },
                                 "Invalid announcement signature");
    }
}

// Host and arriving device each appear with an ID and two keys. Only the transcript can be
// changed, since it is what tells two sessions of the same devices apart.
GatheringArrivalFields arrivalFields(const std::string& transcript = base64Encode(Bytes(32, 1))) {
    return GatheringArrivalFields{kGroup, true, "host-bob", key(bob(), "signing"), key(bob(), "recipient"), transcript,
                                  "alice", "Alice", key(alice(), "signing"), key(alice(), "recipient")};
}

TEST(GatheringArrivalIntentTest, VerifiesForItsHostAndBelongsOnlyToItsSession) {
    const auto intent = GatheringArrivalIntent::sign(arrivalFields(), alice());
    EXPECT_EQ(intent.arriving().id, "alice");
    EXPECT_EQ(intent.arriving().identity, alice().publicKeys());
    // The reference is a 64-character text, the form an admission challenge expects for the intent
    // it names.
    EXPECT_EQ(intent.reference().size(), 64U);
    EXPECT_TRUE(intent.verifies(profileOf(bob(), "host-bob")));
    // The host must match by ID and by keys; each of these two checks changes just one of them.
    EXPECT_FALSE(intent.verifies(profileOf(bob(), "host-carol")));
    EXPECT_FALSE(intent.verifies(profileOf(carol(), "host-bob")));

    const std::string transcript = base64Encode(Bytes(32, 1));
    const PeerProfile remote = profileOf(alice(), "alice");
    // The matching call comes first. Each call after it changes one argument, so every false
    // answer belongs to a single mismatch.
    EXPECT_TRUE(intent.belongsTo(kGroup, true, "host-bob", transcript, remote));
    // Another session of the same two devices has another transcript.
    EXPECT_FALSE(intent.belongsTo(kGroup, true, "host-bob", base64Encode(Bytes(32, 2)), remote));
    EXPECT_FALSE(intent.belongsTo(kGroup, false, "host-bob", transcript, remote));
    EXPECT_FALSE(intent.belongsTo("OtherOtherOtherOtherOthe", true, "host-bob", transcript, remote));
    EXPECT_FALSE(intent.belongsTo(kGroup, true, "host-carol", transcript, remote));
    // The remote profile, too, must match in both parts: here the keys are carol's, and in the
    // next check only the ID differs.
    EXPECT_FALSE(intent.belongsTo(kGroup, true, "host-bob", transcript, profileOf(carol(), "alice")));
    EXPECT_FALSE(intent.belongsTo(kGroup, true, "host-bob", transcript, profileOf(alice(), "mallory")));

    // Signed by another identity than the keys it names: never verifies.
    const auto stolen = GatheringArrivalIntent::sign(arrivalFields(), carol());
    // The host named is the right one, so the answer is false because carol's signature does not
    // fit alice's key in the content.
    EXPECT_FALSE(stolen.verifies(profileOf(bob(), "host-bob")));
    // A session without a transcript binds nothing: no intent is made for it.
    expectError<FormatError>([] { GatheringArrivalIntent::sign(arrivalFields(""), alice()); },
                             "Invalid gathering arrival intent");
}

TEST(GatheringArrivalIntentTest, RefusesSignaturesAndContentOutsideTheirForm) {
    const auto intent = GatheringArrivalIntent::sign(arrivalFields(), alice());
    // Takes the content of a really signed intent apart, so that each case starts from valid
    // items.
    const Value content = CanonicalCbor::decode(intent.content());
    // The version stands at 0 and the fields follow in the order of arrivalFields, so 3 is the
    // host ID, 6 the transcript and 9 the arriving device's signing key. The signature defaults to
    // a well-formed one that does not fit the content, as decoding looks only at its form.
    const auto with = [&](std::size_t at, Value value, const std::string& signature = kSignature) {
        ValueList items = *content.list();
        items[at] = std::move(value);
        return envelope(items, signature);
    };
    const std::string signing = key(alice(), "signing");
    std::string urlSafe = signing;
    // Turns the standard alphabet into the URL-safe one. Length and padding stay the same, so the
    // alphabet is the only thing wrong with the key.
    for (char& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
    // The first two cases also carry version 9, so their signature message shows that the
    // signature is checked before the content. Bytes that are not CBOR get the signature message
    // too.
    const struct {
        const char* name;
        Bytes bytes;
        const char* message;
    } cases[] = {
        {"signature of 87", with(0, Value(std::int64_t{9}), kSignature.substr(1)), "Invalid gathering arrival signature"},
        {"signature of 89", with(0, Value(std::int64_t{9}), kSignature + "A"), "Invalid gathering arrival signature"},
        {"not CBOR", Bytes{0x00, 0x01}, "Invalid gathering arrival signature"},
        {"version 2", with(0, Value(std::int64_t{2})), "Invalid gathering arrival intent"},
        {"open as text", with(2, Value("true")), "Invalid gathering arrival intent"},
        {"empty host", with(3, Value("")), "Invalid gathering arrival intent"},
        {"host of 129", with(3, Value(std::string(129, 'h'))), "Invalid gathering arrival intent"},
        {"host with bar", with(3, Value("a|b")), "Invalid gathering arrival intent"},
        {"arriving id with bar", with(7, Value("a|b")), "Invalid gathering arrival intent"},
        {"key without padding", with(9, Value(signing.substr(0, 43))), "Invalid gathering arrival intent"},
        {"url-safe key", with(9, Value(urlSafe)), "Invalid gathering arrival intent"},
        {"transcript of 31 bytes", with(6, Value(base64Encode(Bytes(31, 1)))), "Invalid gathering arrival intent"},
        {"name as integer", with(8, Value(std::int64_t{1})), "Invalid gathering arrival intent"},
    };
    // Without a + or / in the key, the rewritten text would equal the valid one and the case would
    // test nothing.
    ASSERT_NE(urlSafe, signing) << "the fixed key holds neither + nor /";
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        expectError<FormatError>([&] { GatheringArrivalIntent::decode(entry.bytes); }, entry.message);
    }
    // The reference changes with every byte, the signature's included.
    Bytes changed = intent.encoded();
    // The signature text comes last and ends in two padding signs, so this byte is its last
    // character before them. The content stays untouched, and decoding still succeeds because it
    // does not verify.
    changed[changed.size() - 3] ^= 0x01;
    EXPECT_NE(GatheringArrivalIntent::decode(changed).reference(), intent.reference());
}

TEST(GatheringAdmissionChallengeTest, BindsItsIntentAndKeepsTheTwoRolesApart) {
    const auto intent = GatheringArrivalIntent::sign(arrivalFields(), alice());
    // The arguments after the intent are the token and the epoch number. Only the token differs
    // between the two challenges, which is enough to make their encoded bytes differ.
    const auto first = GatheringAdmissionChallenge::create(intent, "ChallengeChallengeChall1", 3);
    const auto second = GatheringAdmissionChallenge::create(intent, "ChallengeChallengeChall2", 3);
    EXPECT_TRUE(first.binds(intent));
    EXPECT_TRUE(second.binds(intent));
    EXPECT_NE(first.encoded(), second.encoded());
    // The other intent differs only in its transcript, and that changes its reference, so a
    // challenge cannot be moved to another session.
    EXPECT_FALSE(first.binds(GatheringArrivalIntent::sign(arrivalFields(base64Encode(Bytes(32, 2))), alice())));

    const PeerProfile arriving = profileOf(alice(), "alice");
    const PeerProfile organizer = profileOf(bob(), "bob");
    // The flag selects the role that is signed, true for the organizer and false for the arriving
    // device. Verifying must name the same role.
    const std::string arrivingSignature = first.sign(alice(), false);
    const std::string organizerSignature = first.sign(bob(), true);
    EXPECT_TRUE(first.verifies(arriving, arrivingSignature, false));
    EXPECT_TRUE(first.verifies(organizer, organizerSignature, true));
    EXPECT_FALSE(first.verifies(arriving, arrivingSignature, true));
    EXPECT_FALSE(first.verifies(organizer, organizerSignature, false));
    // Alice's own signature for the organizer role does not pass for the arriving one, although
    // key and challenge are right.
    EXPECT_FALSE(first.verifies(arriving, first.sign(alice(), true), false));
    // A signature made for one challenge does not fit the next, even for the same intent, epoch
    // and signer, because the token is part of what is signed.
    EXPECT_FALSE(second.verifies(arriving, arrivingSignature, false));
    PeerProfile keyless;
    // Missing keys and a malformed signature both give false and do not throw.
    EXPECT_FALSE(first.verifies(keyless, arrivingSignature, false));
    EXPECT_FALSE(first.verifies(arriving, "not a signature", false));
}

TEST(GatheringAdmissionChallengeTest, RefusesChallengesOutsideTheirForm) {
    const std::string reference(64, 'a');
    // Takes ready-made values and not texts or numbers, so that a case can also pass a wrong type.
    const auto challenge = [&](Value group, Value ref, Value token, Value epoch) {
        return CanonicalCbor::encode(
            Value(ValueList{Value(std::int64_t{1}), std::move(group), std::move(ref), std::move(token), std::move(epoch)}));
    };
    const Value one(std::int64_t{1});
    // The accepted form comes first: if the base values were wrong, every case below would throw
    // for that reason.
    EXPECT_NO_THROW(GatheringAdmissionChallenge::decode(challenge(kGroup, reference, kToken, one)));
    // Epochs start at 1 here too. The group given as bytes has the right length of 24 and fails on
    // its type alone, and the four items lack the epoch.
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"epoch 0", challenge(kGroup, reference, kToken, Value(std::int64_t{0}))},
        {"upper-case reference", challenge(kGroup, std::string(64, 'A'), kToken, one)},
        {"reference of 63", challenge(kGroup, reference.substr(1), kToken, one)},
        {"token of 25", challenge(kGroup, reference, kToken + "x", one)},
        {"group as bytes", challenge(Value(Bytes(24, 1)), reference, kToken, one)},
        {"four items", CanonicalCbor::encode(Value(ValueList{one, Value(kGroup), Value(reference), Value(kToken)}))},
        {"not CBOR", Bytes{0xff, 0x00}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        expectError<FormatError>([&] { GatheringAdmissionChallenge::decode(entry.bytes); },
                                 "Invalid gathering admission challenge");
    }
}

}  // namespace
}  // namespace ulvox::gathering_signed_cases
