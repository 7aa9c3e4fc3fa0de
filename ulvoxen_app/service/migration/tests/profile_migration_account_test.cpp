// The migrated account record: its wire form (read back apart from the C++
// code by python3-cbor2), the identity it restores with every contact
// unverified, each refusal with its exact error, and the decoded seeds
// found zero after the restore, whatever ended it.
#include "ulvoxen_app/service/migration/profile_migration_account.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "test_support/expect_error.h"
#include "test_support/temporary_folder.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

// The two seeds differ so that a record or restore that swapped them would not compare equal.
const Bytes kSigningSeed(32, 0x11);
const Bytes kRecipientSeed(32, 0x22);

MeshIdentity account() { return MeshIdentity::fromPrivateSeeds(kSigningSeed, kRecipientSeed); }

// Only the fingerprint and the generation vary, the two values that restore reads from the
// binding; the other fields are fixed filler of the lengths passed here.
ProfileMigrationBinding bindingWith(Bytes accountFingerprint, std::int64_t generation = 7) {
    return ProfileMigrationBinding::create(Bytes(18, 0x01), std::move(accountFingerprint), Bytes(32, 0x02),
                                           Bytes(32, 0x03), generation);
}

// Uses the same fingerprint function as restore, so this binding names exactly the given identity
// and passes the account check.
ProfileMigrationBinding bindingOf(const MeshIdentity& identity, std::int64_t generation = 7) {
    return bindingWith(ProfileMigrationBinding::fingerprint(identity.publicKeys()), generation);
}

// All contacts share the same two key values, so they differ only by identifier and name. The
// duplicate case therefore turns on the identifier alone.
ProfileMigrationContact contact(const char* id, const char* name) {
    return ProfileMigrationContact::create(id, name, base64Encode(Bytes(32, 0x31)), base64Encode(Bytes(32, 0x32)));
}

Bytes recordOf(Value::List items) { return CanonicalCbor::encode(Value(std::move(items))); }

bool allZero(ByteView bytes) {
    for (const std::uint8_t byte : bytes) {
        if (byte != 0) return false;
    }
    return true;
}

// What the restore showed of its decoded seeds once it wiped them.
struct SeenSeeds {
    // The returned callback keeps a pointer to this object, which must outlive the restore call.
    // It looks at the buffers during the call and stores only the result, because the views are
    // not valid once the decoded value is released.
    ProfileMigrationAccount::SeedsWiped hook() {
        return [this](ByteView signing, ByteView recipient) {
            calls += 1;
            zero = allZero(signing) && allZero(recipient);
        };
    }
    // Tells a hook that never ran from one that saw seeds not yet zero, since zero is false in
    // both cases.
    int calls = 0;
    bool zero = false;
};

const auto kActive = [] { return true; };

TEST(ProfileMigrationAccountTest, TheRecordIsTheCanonicalArrayOfTheVersionAndBothSeeds) {
    const SecretBytes record = ProfileMigrationAccount::capture(account(), kActive);
    // The general encoder builds the expected bytes, so the hand-written layout in capture is
    // checked against the canonical form rather than against a copy of its own constants.
    const Bytes expected = recordOf({Value(std::int64_t{1}), Value(kSigningSeed), Value(kRecipientSeed)});
    EXPECT_EQ(Bytes(record.view().begin(), record.view().end()), expected);

    // Read apart from the C++ code.
    // A folder of this run's own: a second run at the same time shares /tmp.
    const test::TemporaryFolder folder;
    const auto path = folder.path() / "account.cbor";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size()));
    }
    const std::string command =
        // Debian's own interpreter, which has python3-cbor2.
        "/usr/bin/python3 -c \"import cbor2,sys; v=cbor2.load(open(sys.argv[1],'rb')); "
        "print(len(v), v[0], v[1].hex(), v[2].hex())\" " + path.string();
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    // The pipe is closed before the assertion on the line read, because a failing ASSERT returns
    // from the test at once and would leave the child process unreaped.
    const int status = pclose(pipe);
    ASSERT_TRUE(read) << "python3-cbor2 is needed";
    EXPECT_EQ(status, 0);
    // Three items, version 1, then each seed in hex: 32 bytes of 0x11 print as 64 times the digit
    // 1, and 0x22 likewise as 2. The newline comes from print.
    EXPECT_EQ(std::string(line), "3 1 " + std::string(64, '1') + " " + std::string(64, '2') + "\n");
}

TEST(ProfileMigrationAccountTest, TheRestoredAccountCarriesItsContactsUnverified) {
    const MeshIdentity old = account();
    const SecretBytes record = ProfileMigrationAccount::capture(old, kActive);
    SeenSeeds seen;
    const MeshIdentity restored = ProfileMigrationAccount::restore(
        record.view(), bindingOf(old), {contact("alice", "Alice"), contact("bob", "Bob")}, kActive, seen.hook());
    EXPECT_EQ(restored.id(), old.id());
    const Value& discovery = restored.metadata().get("discovery");
    ASSERT_TRUE(discovery.isMap());
    // Seven is the default generation of bindingOf, so this shows that the value came from the
    // binding and not from the record.
    EXPECT_EQ(discovery.asMap().get("generation").asInteger(), 7);
    const ValueMap& contacts = discovery.asMap().get("contacts").asMap();
    ASSERT_EQ(contacts.size(), 2u);
    EXPECT_EQ(contacts.entries()[0].first.asText(), "alice");
    EXPECT_EQ(contacts.get("alice").asMap().get("profile").asMap(), contact("alice", "Alice").profile().toJson());
    EXPECT_FALSE(contacts.get("alice").asMap().get("verified").asBool());
    EXPECT_FALSE(contacts.get("bob").asMap().get("verified").asBool());
    EXPECT_EQ(seen.calls, 1);
    EXPECT_TRUE(seen.zero);

    // No contacts: an empty map.
    const MeshIdentity alone = ProfileMigrationAccount::restore(record.view(), bindingOf(old), {}, kActive);
    // The wiped argument is left out here, so this also covers a restore with the empty default
    // hook.
    EXPECT_TRUE(alone.metadata().get("discovery").asMap().get("contacts").asMap().empty());
}

TEST(ProfileMigrationAccountTest, EachRefusalHasItsErrorAndLeavesTheSeedsZero) {
    const MeshIdentity old = account();
    const SecretBytes captured = ProfileMigrationAccount::capture(old, kActive);
    const Bytes good(captured.view().begin(), captured.view().end());
    Bytes flipped = ProfileMigrationBinding::fingerprint(old.publicKeys());
    // Changes the lowest bit of the last byte, so the comparison must reach the end of the
    // fingerprint and notice a single bit to refuse it.
    flipped.back() ^= 0x01;
    const ProfileMigrationBinding offByOneBit = bindingWith(flipped);
    const MeshIdentity other = MeshIdentity::fromPrivateSeeds(Bytes(32, 0x33), Bytes(32, 0x44));
    struct Case {
        const char* name;
        Bytes record;
        ProfileMigrationBinding binding;
        std::vector<ProfileMigrationContact> contacts;
        const char* message;
        // Whether the hook is expected to run: true when the record is a list whose second and
        // third items are byte strings, even if its version, item count or seed lengths are wrong.
        bool seedsDecoded;
    };
    // The first six rows spoil the record and the last three keep it good, spoiling the binding or
    // the contacts instead. Each row has one defect, so its message can be tied to one check.
    const Case cases[] = {
        {"a fourth item", recordOf({Value(std::int64_t{1}), Value(kSigningSeed), Value(kRecipientSeed), Value(true)}),
         bindingOf(old), {}, ProfileMigrationAccount::kInvalidAccount, true},
        {"version 2", recordOf({Value(std::int64_t{2}), Value(kSigningSeed), Value(kRecipientSeed)}), bindingOf(old),
         {}, ProfileMigrationAccount::kInvalidAccount, true},
        {"a text for a seed", recordOf({Value(std::int64_t{1}), Value("seed"), Value(kRecipientSeed)}), bindingOf(old),
         {}, ProfileMigrationAccount::kInvalidAccount, false},
        {"no array", CanonicalCbor::encode(Value(kSigningSeed)), bindingOf(old), {},
         ProfileMigrationAccount::kInvalidAccount, false},
        {"a seed of 31 bytes", recordOf({Value(std::int64_t{1}), Value(Bytes(31, 0x11)), Value(kRecipientSeed)}),
         bindingOf(old), {}, "Invalid identity", true},
        {"a seed of 33 bytes", recordOf({Value(std::int64_t{1}), Value(kSigningSeed), Value(Bytes(33, 0x22))}),
         bindingOf(old), {}, "Invalid identity", true},
        {"another account", good, bindingOf(other), {}, ProfileMigrationAccount::kWrongAccount, true},
        {"a fingerprint one bit off", good, offByOneBit, {}, ProfileMigrationAccount::kWrongAccount, true},
        {"two contacts with one identifier", good, bindingOf(old), {contact("alice", "Alice"), contact("alice", "Al")},
         ProfileMigrationAccount::kDuplicateContact, true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        SeenSeeds seen;
        test::expectError<FormatError>(
            [&] { ProfileMigrationAccount::restore(row.record, row.binding, row.contacts, kActive, seen.hook()); },
            row.message);
        // Exactly one call for decoded seeds also rules out a second wipe of the same value.
        EXPECT_EQ(seen.calls, row.seedsDecoded ? 1 : 0);
        if (row.seedsDecoded) {
            EXPECT_TRUE(seen.zero);
        }
    }
}

TEST(ProfileMigrationAccountTest, AWithdrawnTransferStopsAtTheNextCheck) {
    const MeshIdentity old = account();
    const SecretBytes captured = ProfileMigrationAccount::capture(old, kActive);
    const Bytes good(captured.view().begin(), captured.view().end());
    // The answer of `active` at each check: true until the given one.
    const auto until = [](int allowed) {
        // The counter is shared because copying a std::function copies the callable inside it;
        // with a plain captured integer each copy would count for itself.
        auto calls = std::make_shared<int>(0);
        // With allowed 1 the first check gives 1 <= 1 and passes, and the second gives 2 <= 1 and
        // withdraws.
        return [calls, allowed] { return ++*calls <= allowed; };
    };
    // Capture asks three times: before the seeds, between them and after them. The values 0, 1 and
    // 2 each stop it at a different check, while 3 would let it finish.
    for (int allowed = 0; allowed < 3; ++allowed) {
        SCOPED_TRACE("capture withdrawn after " + std::to_string(allowed) + " checks");
        test::expectError<StateError>([&] { ProfileMigrationAccount::capture(old, until(allowed)); },
                                      ProfileMigrationAccount::kWithdrawn);
    }
    // Restore checks first, after the identity, and before each contact.
    for (int allowed = 0; allowed < 4; ++allowed) {
        SCOPED_TRACE("restore withdrawn after " + std::to_string(allowed) + " checks");
        SeenSeeds seen;
        test::expectError<StateError>(
            [&] {
                ProfileMigrationAccount::restore(good, bindingOf(old), {contact("alice", "Alice"), contact("bob", "Bob")},
                                                 until(allowed), seen.hook());
            },
            ProfileMigrationAccount::kWithdrawn);
        // Two contacts make four checks. With 0 allowed, restore stops before it decodes anything,
        // so there is nothing to wipe and no hook call; with 1 it stops after building the
        // identity, with 2 and 3 before the first and second contact, and the guard has run each
        // time.
        EXPECT_EQ(seen.calls, allowed == 0 ? 0 : 1);
        if (allowed > 0) {
            EXPECT_TRUE(seen.zero);
        }
    }
}

}  // namespace
}  // namespace ulvox
