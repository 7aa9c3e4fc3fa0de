// The values of a profile transfer: each frame's field checks and the
// reader's shapes, the binding's and activation's readers and `verifies`,
// the manifest's order and its one finish, the migrated contact, and the
// transfer code's prefix. Every refusal asserts its type and exact message.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "test_support/expect_error.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/migration/profile_migration_frame.h"
#include "ulvox_protocol/migration/profile_migration_manifest.h"
#include "ulvox_protocol/migration/profile_migration_transfer_code.h"

namespace ulvox {
namespace {

using Type = ProfileMigrationRecordType;

// These have exactly the lengths the values demand, 18 bytes for an id and 32 for a fingerprint or
// digest, so a case that changes one field fails for that field alone.
const Bytes kMigrationId(18, 0x01);
const Bytes kMigrationFingerprint(32, 0x02);
const Bytes kMigrationDigest(32, 0x03);

// Encodes a list directly, past the checks in the `create` functions, so that the readers can be
// given values no `create` would make.
Bytes migrationList(Value::List items) { return CanonicalCbor::encode(Value(std::move(items))); }

TEST(ProfileMigrationFrameTest, RecordPartsCoverTheRecordInSegments) {
    // 16384 bytes: one part at 0; 16385: 16384 then 1.
    EXPECT_NO_THROW(ProfileMigrationRecordPart::create(kMigrationId, 0, Type::profile, 16384, 0, Bytes(16384, 1)));
    // The first of two parts: a record of 16385 bytes still needs a full 16384-byte segment at
    // offset 0.
    EXPECT_NO_THROW(ProfileMigrationRecordPart::create(kMigrationId, 0, Type::profile, 16385, 0, Bytes(16384, 1)));
    EXPECT_NO_THROW(ProfileMigrationRecordPart::create(kMigrationId, 0, Type::profile, 16385, 16384, Bytes(1, 1)));
    // The longest record allowed. Its last part starts at 3 * 16384 = 49152 and holds the
    // remaining 65535 - 49152 = 16383 bytes.
    EXPECT_NO_THROW(ProfileMigrationRecordPart::create(kMigrationId, 9, Type::message, 65535, 49152, Bytes(16383, 1)));
    struct Case {
        const char* name;
        // A callable and not a finished value, so that the exception is thrown inside
        // `expectError` and not while the table is being built.
        std::function<void()> make;
        const char* message;
    };
    // The messages show the order of the checks. An empty segment or one over 16384 bytes is
    // reported as a bad segment, even where it also disagrees with the record. A segment of
    // allowed size that does not fit its place is a bad record part: at offset 16384 of 20000
    // bytes 3616 are due, and 3615 are refused. The unaligned part ends exactly at 8192 + 11808 =
    // 20000, so only its offset is wrong. For files, 1999994880 is 122070 * 16384 and thus on the
    // grid, and 5121 bytes more end one past the limit.
    const Case cases[] = {
        {"offset at the length",
         [] { ProfileMigrationRecordPart::create(kMigrationId, 0, Type::profile, 16384, 16384, Bytes(1, 1)); },
         kInvalidProfileTransferRecordPart},
        {"offset not a multiple",
         [] { ProfileMigrationRecordPart::create(kMigrationId, 0, Type::profile, 20000, 8192, Bytes(11808, 1)); },
         kInvalidProfileTransferRecordPart},
        {"last part one byte short",
         [] { ProfileMigrationRecordPart::create(kMigrationId, 0, Type::profile, 16385, 16384, Bytes{}); },
         kInvalidProfileTransferSegment},
        {"a segment one byte short",
         [] { ProfileMigrationRecordPart::create(kMigrationId, 0, Type::profile, 20000, 16384, Bytes(3615, 1)); },
         kInvalidProfileTransferRecordPart},
        {"negative index", [] { ProfileMigrationRecordPart::create(kMigrationId, -1, Type::profile, 1, 0, Bytes(1, 1)); },
         kInvalidProfileTransferRecordPart},
        {"a record over 65535",
         [] { ProfileMigrationRecordPart::create(kMigrationId, 0, Type::profile, 65536, 0, Bytes(16384, 1)); },
         kInvalidProfileTransferRecordPart},
        {"a segment over 16384",
         [] { ProfileMigrationRecordPart::create(kMigrationId, 0, Type::profile, 65535, 0, Bytes(16385, 1)); },
         kInvalidProfileTransferSegment},
        {"a short transfer id",
         [] { ProfileMigrationRecordPart::create(Bytes(17, 1), 0, Type::profile, 1, 0, Bytes(1, 1)); },
         kInvalidProfileTransferLength},
        {"a file part at index 0", [] { ProfileMigrationFilePart::create(kMigrationId, 0, 0, Bytes(1, 1)); },
         kInvalidProfileTransferFilePart},
        {"a file part past 2000000000",
         [] { ProfileMigrationFilePart::create(kMigrationId, 1, 1999994880, Bytes(5121, 1)); },
         kInvalidProfileTransferFilePart},
        {"a file part off the grid", [] { ProfileMigrationFilePart::create(kMigrationId, 1, 100, Bytes(1, 1)); },
         kInvalidProfileTransferFilePart},
        {"an empty file part", [] { ProfileMigrationFilePart::create(kMigrationId, 1, 0, Bytes{}); },
         kInvalidProfileTransferSegment},
        {"an offer with a short fingerprint", [] { ProfileMigrationOffer::create(kMigrationId, Bytes(31, 2)); },
         kInvalidProfileTransferLength},
        {"no entries", [] { ProfileMigrationPrepared::create(kMigrationId, 0, kMigrationDigest); }, kInvalidProfileTransferEntryCount},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        test::expectError<FormatError>(row.make, row.message);
    }
    // 1999994880 + 5120 is exactly the limit.
    EXPECT_NO_THROW(ProfileMigrationFilePart::create(kMigrationId, 1, 1999994880, Bytes(5120, 1)));
}

TEST(ProfileMigrationFrameTest, TheReaderTakesOnlyTheSixShapes) {
    const Bytes segment(1, 7);
    struct Case {
        const char* name;
        Bytes bytes;
        const char* message;
    };
    // A list of the wrong kind, item count or item type is a bad frame. Once the shape fits, a bad
    // value keeps its own message, such as the entry count or a length. In the type code case the
    // rest is consistent, one byte at offset 0 of a 1-byte record, so the code alone is at fault.
    // The byte 0x80 is an empty CBOR list: readable, but neither a binding nor an activation, and
    // the inner reader's message comes through unchanged.
    const Case cases[] = {
        {"prepared with no entries", migrationList({Value(3), Value(kMigrationId), Value(0), Value(kMigrationDigest)}),
         kInvalidProfileTransferEntryCount},
        {"prepared with a 31-byte digest", migrationList({Value(3), Value(kMigrationId), Value(1), Value(Bytes(31, 3))}),
         kInvalidProfileTransferLength},
        {"kind 6", migrationList({Value(6), Value(kMigrationId)}), kInvalidProfileTransferFrame},
        {"an offer of two items", migrationList({Value(0), Value(kMigrationId)}), kInvalidProfileTransferFrame},
        {"type code 3",
         migrationList({Value(1), Value(kMigrationId), Value(0), Value(3), Value(1), Value(0), Value(segment)}),
         kInvalidProfileTransferFrame},
        {"a text for bytes", migrationList({Value(0), Value("id"), Value(kMigrationFingerprint)}), kInvalidProfileTransferFrame},
        {"no list", CanonicalCbor::encode(Value(kMigrationId)), kInvalidProfileTransferFrame},
        {"a retirement of a bad binding", migrationList({Value(4), Value(Bytes{0x80})}),
         ProfileMigrationBinding::kInvalidBinding},
        {"a proof of a bad activation", migrationList({Value(5), Value(Bytes{0x80})}),
         ProfileMigrationActivation::kInvalidActivation},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        test::expectError<FormatError>([&] { ProfileMigrationFrame::decode(row.bytes); }, row.message);
    }
    // 0x82 announces two items and only one follows. The CBOR reader's own error reaches the
    // caller and is not replaced by the frame message.
    test::expectError<FormatError>([] { ProfileMigrationFrame::decode(Bytes{0x82, 0x00}); }, "Truncated CBOR");
}

TEST(ProfileMigrationBindingTest, ReadersRefuseEveryMalformedField) {
    // The highest generation passes; the cases below take the next one, 2147483647, and -1.
    EXPECT_NO_THROW(ProfileMigrationBinding::create(kMigrationId, kMigrationFingerprint, kMigrationFingerprint, kMigrationDigest, 2147483646));
    struct Case {
        const char* name;
        Bytes bytes;
        const char* message;
    };
    // The order is that of `create`: transfer id, account fingerprint, receiver, manifest digest,
    // generation.
    const Value::List good{Value(kMigrationId), Value(kMigrationFingerprint), Value(kMigrationFingerprint), Value(kMigrationDigest), Value(5)};
    // Copies the valid list and replaces one item, so that a case has a single fault.
    auto with = [&](std::size_t at, Value value) {
        Value::List items = good;
        items[at] = std::move(value);
        return items;
    };
    // A generation of the wrong type or a missing item breaks the shape and gives
    // `kInvalidBinding`. A number out of range or bytes of the wrong length have the right shape
    // and get the more exact message.
    const Case cases[] = {
        {"generation 2147483647", migrationList(with(4, Value(2147483647))), ProfileMigrationBinding::kInvalidGeneration},
        {"generation -1", migrationList(with(4, Value(-1))), ProfileMigrationBinding::kInvalidGeneration},
        {"a 17-byte id", migrationList(with(0, Value(Bytes(17, 1)))), ProfileMigrationBinding::kInvalidField},
        {"a 33-byte digest", migrationList(with(3, Value(Bytes(33, 1)))), ProfileMigrationBinding::kInvalidField},
        {"a text generation", migrationList(with(4, Value("5"))), ProfileMigrationBinding::kInvalidBinding},
        {"four items", migrationList({Value(kMigrationId), Value(kMigrationFingerprint), Value(kMigrationFingerprint), Value(kMigrationDigest)}),
         ProfileMigrationBinding::kInvalidBinding},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        test::expectError<FormatError>([&] { ProfileMigrationBinding::decode(row.bytes); }, row.message);
    }

    // An activation is flat: the version 1, the five binding items, then the signature. The items
    // therefore move up by one, with the generation at index 5 and the signature at 6.
    Value::List activation{Value(1)};
    for (const Value& item : good) activation.push_back(item);
    activation.emplace_back(Bytes(64, 9));
    // 64 bytes of 9 are no real signature, yet they decode: the reader checks the length and
    // leaves the proof to `verifies`.
    EXPECT_NO_THROW(ProfileMigrationActivation::decode(migrationList(activation)));
    auto activationWith = [&](std::size_t at, Value value) {
        Value::List items = activation;
        items[at] = std::move(value);
        return migrationList(std::move(items));
    };
    // The inner fields go through the binding's checks, so a short signature or bad generation
    // carries the binding's message, while a wrong version, item type or item count is the
    // activation's own.
    const Case activations[] = {
        {"version 2", activationWith(0, Value(2)), ProfileMigrationActivation::kInvalidActivation},
        {"a text signature", activationWith(6, Value("sig")), ProfileMigrationActivation::kInvalidActivation},
        {"a 63-byte signature", activationWith(6, Value(Bytes(63, 9))), ProfileMigrationBinding::kInvalidField},
        {"generation 2147483647", activationWith(5, Value(2147483647)), ProfileMigrationBinding::kInvalidGeneration},
        {"a binding alone", migrationList(good), ProfileMigrationActivation::kInvalidActivation},
    };
    for (const Case& row : activations) {
        SCOPED_TRACE(row.name);
        test::expectError<FormatError>([&] { ProfileMigrationActivation::decode(row.bytes); }, row.message);
    }

    // 31 bytes in proper base64: the encoding is fine and only the key's length is wrong. A
    // missing key gets the same message.
    ValueMap keys{{Value("signing"), Value(base64Encode(Bytes(31, 1)))}};
    test::expectError<FormatError>([&] { ProfileMigrationBinding::fingerprint(keys); },
                                   ProfileMigrationBinding::kInvalidSigningKey);
    test::expectError<FormatError>([&] { ProfileMigrationBinding::fingerprint(ValueMap{}); },
                                   ProfileMigrationBinding::kInvalidSigningKey);
}

TEST(ProfileMigrationBindingTest, VerifiesOnlyTheExpectedBindingOfThisAccount) {
    const MeshIdentity account = MeshIdentity::create();
    const MeshIdentity other = MeshIdentity::create();
    // The binding names the account by the fingerprint of its keys; `verifies` has to check that
    // as well as the signature.
    const auto binding = ProfileMigrationBinding::create(
        kMigrationId, ProfileMigrationBinding::fingerprint(account.publicKeys()), kMigrationFingerprint, kMigrationDigest, 4);
    const auto activation = ProfileMigrationActivation::sign(binding, account);
    EXPECT_TRUE(activation.verifies(binding, account.publicKeys()));
    EXPECT_EQ(ProfileMigrationActivation::decode(activation.encode()), activation);

    // Any byte of the expected binding differing.
    const Bytes encoded = binding.encode();
    // One bit is flipped in each byte in turn. The last byte, for example, is the generation 4,
    // which becomes 5: a well-formed binding that the activation must not verify.
    for (std::size_t at = 0; at < encoded.size(); ++at) {
        Bytes flipped = encoded;
        flipped[at] ^= 0x01;
        // Declared outside the `try` so that the decoded binding is still there for the check
        // after it.
        std::optional<ProfileMigrationBinding> expected;
        try {
            expected = ProfileMigrationBinding::decode(flipped);
        } catch (const FormatError&) {
            // Flips that break the encoding or a field's form leave no binding to compare and are
            // passed over. Any exception other than `FormatError` fails the test.
            continue;
        }
        SCOPED_TRACE(at);
        EXPECT_FALSE(activation.verifies(*expected, account.publicKeys()));
    }
    // The signature and binding are genuine, but the keys offered are not those the binding names.
    EXPECT_FALSE(activation.verifies(binding, other.publicKeys()));
    // Signed by another account over a binding that names it.
    const auto foreign = ProfileMigrationActivation::sign(binding, other);
    // The keys fit the fingerprint in the binding, but the signature was made by `other`.
    EXPECT_FALSE(foreign.verifies(binding, account.publicKeys()));
    // Now the signature fits the keys, and only the fingerprint, which is the account's, stands
    // against it. Without that check anyone could activate a binding with his own keys.
    EXPECT_FALSE(foreign.verifies(binding, other.publicKeys()));
    // Signed over the binding's encoding instead of its challenge.
    const auto overEncoding =
        ProfileMigrationActivation::create(binding, base64Decode(account.signBytes(binding.encode())));
    // `create` takes the signature as given, so the wrongly made one is first noticed here. The
    // account did sign these fields, but signing the encoding must not pass for signing the
    // challenge.
    EXPECT_FALSE(overEncoding.verifies(binding, account.publicKeys()));
    // Missing keys make `verifies` return false, whereas `fingerprint` throws for the same empty
    // map.
    EXPECT_FALSE(activation.verifies(binding, ValueMap{}));
}

TEST(ProfileMigrationManifestTest, RecordsComeInTypeOrderAndFinishOnce) {
    ProfileMigrationManifest manifest;
    // An empty manifest cannot be finished, but the failed attempt does not use it up: the adds
    // below still work.
    test::expectError<StateError>([&] { manifest.finish(); }, ProfileMigrationManifest::kUnavailable);
    // The profile has to come first. The next two tries have the right type but the wrong size, 0
    // and 65536 bytes, and are reported with the same message.
    test::expectError<FormatError>([&] { manifest.add(Type::contact, toBytes("c")); },
                                   ProfileMigrationManifest::kInvalidOrder);
    test::expectError<FormatError>([&] { manifest.add(Type::profile, Bytes{}); },
                                   ProfileMigrationManifest::kInvalidOrder);
    test::expectError<FormatError>([&] { manifest.add(Type::profile, Bytes(65536, 1)); },
                                   ProfileMigrationManifest::kInvalidOrder);
    // 65535 bytes is the longest record. The refused tries before it have not taken the profile's
    // place.
    manifest.add(Type::profile, Bytes(65535, 1));
    // Contacts and messages may repeat; the profile may not.
    test::expectError<FormatError>([&] { manifest.add(Type::profile, toBytes("p")); },
                                   ProfileMigrationManifest::kInvalidOrder);
    manifest.add(Type::contact, toBytes("a"));
    manifest.add(Type::contact, toBytes("b"));
    manifest.add(Type::message, toBytes("m"));
    // Once a message is in, the manifest does not go back to contacts.
    test::expectError<FormatError>([&] { manifest.add(Type::contact, toBytes("c")); },
                                   ProfileMigrationManifest::kInvalidOrder);
    // Only the four accepted records count; the five refused adds do not.
    EXPECT_EQ(manifest.count(), 4u);
    const Bytes digest = manifest.finish();

    // The refused adds left the digest as if they had never been tried.
    ProfileMigrationManifest clean;
    // The same four records in the same order, with no refused add between them.
    clean.add(Type::profile, Bytes(65535, 1));
    clean.add(Type::contact, toBytes("a"));
    clean.add(Type::contact, toBytes("b"));
    clean.add(Type::message, toBytes("m"));
    EXPECT_EQ(clean.finish(), digest);
    EXPECT_EQ(digest.size(), 32u);
    // A finished manifest stays closed. A second `finish` is a `StateError`, while a further `add`
    // is reported as an order error, although a message after a message would otherwise be
    // allowed.
    test::expectError<StateError>([&] { manifest.finish(); }, ProfileMigrationManifest::kUnavailable);
    test::expectError<FormatError>([&] { manifest.add(Type::message, toBytes("m")); },
                                   ProfileMigrationManifest::kInvalidOrder);
}

TEST(ProfileMigrationContactTest, OnlyCleanNamesAndCanonicalKeys) {
    const std::string key = base64Encode(Bytes(32, 0x21));
    // The same key fills both key fields; the cases below spoil only the signing key, so the other
    // one cannot be the cause.
    const auto contact = ProfileMigrationContact::create("peer", "Alice", key, key);
    // A contact holds only an id, a nickname and two keys. The rest of the profile must come out
    // as neutral defaults and promise no feature the peer has not announced.
    const PeerProfile profile = contact.profile();
    EXPECT_EQ(profile.id, "peer");
    EXPECT_EQ(profile.name, "Alice");
    EXPECT_EQ(profile.age, 0);
    EXPECT_EQ(profile.gender, "unspecified");
    EXPECT_TRUE(profile.visible);
    EXPECT_TRUE(profile.recognition.empty());
    EXPECT_FALSE(profile.supportsSocialProfile || profile.supportsLiveVideo || profile.supportsTalkieLive);
    ASSERT_TRUE(profile.identity);
    EXPECT_EQ(profile.identity->get("signing").asText(), key);
    EXPECT_EQ(ProfileMigrationContact::decode(contact.encode()), contact);

    // The byte 0xFB is chosen for its encoding: three of them give `+/v7`, so both characters that
    // differ in the url-safe alphabet occur and the replacements below really change the text.
    const std::string urlSafe = base64Encode(Bytes(32, 0xFB));
    std::string urlSafeKey = urlSafe;
    std::replace(urlSafeKey.begin(), urlSafeKey.end(), '+', '-');
    std::replace(urlSafeKey.begin(), urlSafeKey.end(), '/', '_');
    struct Case {
        const char* name;
        std::string peer, nickname, signing;
    };
    // The spoiled keys fail in different ways. The 32-byte key ends in a single `=`, which the
    // fifth case cuts off. The 31-byte key also encodes to 44 characters, so the length of the
    // text alone would not reveal it.
    const Case cases[] = {
        {"no peer id", "", "Alice", key},
        {"a peer id of 129", std::string(129, 'p'), "Alice", key},
        {"no nickname", "peer", "", key},
        {"an unclean nickname", "peer", "  Alice ", key},
        {"a key without its =", "peer", "Alice", key.substr(0, key.size() - 1)},
        {"a key of 31 bytes", "peer", "Alice", base64Encode(Bytes(31, 1))},
        {"a url-safe key", "peer", "Alice", urlSafeKey},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        test::expectError<FormatError>([&] { ProfileMigrationContact::create(row.peer, row.nickname, row.signing, key); },
                                       ProfileMigrationContact::kInvalid);
    }
    // The longest peer id allowed, one less than the refused 129.
    EXPECT_NO_THROW(ProfileMigrationContact::create(std::string(128, 'p'), "Alice", key, key));
    // A contact is a list of exactly four items. Here the last key is missing; in the next check
    // it is there but is a number.
    test::expectError<FormatError>(
        [&] { ProfileMigrationContact::decode(migrationList({Value("peer"), Value("Alice"), Value(key)})); },
        ProfileMigrationContact::kInvalid);
    test::expectError<FormatError>(
        [&] { ProfileMigrationContact::decode(migrationList({Value("peer"), Value("Alice"), Value(key), Value(1)})); },
        ProfileMigrationContact::kInvalid);
}

TEST(ProfileMigrationTransferCodeTest, NeedsThePrefixExactly) {
    const auto identity = MeshIdentity::create();
    // An ordinary invitation link; a transfer code is this link with a prefix before it.
    const AppInvitationQr link(InvitationOrigin{"192.168.1.20", 45821}, "AbCdEfGhIjKlMnOpQrStUv_-",
                               InvitationKeys::fromIdentity(identity.publicKeys()));
    const std::string code = ProfileMigrationTransferCode::encode(link);
    EXPECT_EQ(code, "ulvox-profile-transfer:" + link.encode());
    // Compared through `encode`, so that the parsed link must give back the same text.
    EXPECT_EQ(ProfileMigrationTransferCode::parse(code).encode(), link.encode());
    // The prefix is matched with its case and from the first character, without trimming. The bare
    // link is refused too, so an ordinary invitation cannot be taken for a profile transfer.
    for (const std::string& bad : {"Ulvox-profile-transfer:" + link.encode(), " " + code, link.encode()}) {
        SCOPED_TRACE(bad);
        test::expectError<FormatError>([&] { ProfileMigrationTransferCode::parse(bad); },
                                       ProfileMigrationTransferCode::kCodeRequired);
    }
}

}  // namespace
}  // namespace ulvox
