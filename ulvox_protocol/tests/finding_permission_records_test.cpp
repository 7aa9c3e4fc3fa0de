// The stored permission records: their checks, revisions at the counter's
// top, the JSON forms read back, every refusal of the readers, and the
// native revocation's form and match.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/finding/finding_permission_records.h"
#include "ulvox_protocol/json.h"

namespace ulvox::finding_records_cases {
namespace {

// Owner and key are 64 lower-case hex characters. They differ from each other, so a record that
// swapped the two would not compare equal to its original.
const std::string kOwner(64, 'a');
const std::string kKey(64, 'b');
// Two distinct, well-formed grants let the revision tests tell a kept grant from a replaced one.
const std::string kGrant = "R3JhbnRHcmFudEdyYW50R3Jh";
const std::string kNewGrant = "TmV3R3JhbnROZXdHcmFudE5l";

// Builds the valid starting record for the tests below. The revision is the one thing they vary,
// and the beacon name is set so that its removal on withdrawal can be seen.
LocalFindingPermission granted(std::int64_t revision = 0) {
    return LocalFindingPermission(true, kKey, kOwner, "alice", revision, kGrant, "Alice's phone");
}

TEST(FindingPermissionRecords, ContactIdentifiers) {
    struct Case {
        std::string peer;
        bool valid;
    };
    // The limit is 128 characters, with the empty text refused. Control characters and 0x7f are
    // refused, and so are bytes that are not valid UTF-8, but accented letters pass.
    const std::vector<Case> cases = {
        {std::string(128, 'p'), true}, {std::string(129, 'p'), false}, {"", false},
        {"tab\there", false},          {"del\x7f", false},             {"caf\xc3\xa9", true},
        {"\xff\xfe", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peer);
        EXPECT_EQ(validFindingPeer(c.peer), c.valid);
        if (!c.valid) {
            // The constructor must apply the same rule as validFindingPeer, so that a peer the
            // check rejects cannot enter a record by another way.
            test::expectError<FormatError>([&] { LocalFindingPermission(true, kKey, kOwner, c.peer, 0, kGrant); },
                                           kInvalidLocalFindingContact);
        }
    }
    test::expectError<FormatError>([] { LocalFindingPermission(true, kKey, std::string(64, 'A'), "p", 0, kGrant); },
                                   kInvalidLocalFindingContact);
    test::expectError<FormatError>([] { LocalFindingPermission(true, "b", kOwner, "p", 0, kGrant); },
                                   kInvalidLocalFindingContact);
}

TEST(FindingPermissionRecords, RevisionsAtTheTopOfTheCounter) {
    // Withdrawing counts the revision up, 4 to 5, but keeps the old grant and ignores the new one
    // passed in. The beacon name disappears from the control.
    const auto revoked = granted(4).revise(false, std::nullopt, kNewGrant);
    EXPECT_FALSE(revoked.grants());
    EXPECT_EQ(revoked.grant(), kGrant);
    EXPECT_EQ(revoked.revision(), 5U);
    EXPECT_FALSE(revoked.control().beaconName());
    // Granting again is the step that takes up the new grant, and here a new fingerprint too,
    // while the revision goes on from 5 to 6.
    const auto regranted = revoked.revise(true, std::string(64, 'c'), kNewGrant);
    EXPECT_EQ(regranted.grant(), kNewGrant);
    EXPECT_EQ(regranted.revision(), 6U);
    EXPECT_EQ(regranted.fingerprint(), std::string(64, 'c'));

    // 4294967295 is the largest 32-bit value. A withdrawal at the top leaves the counter there
    // instead of wrapping to 0, so a permission can still be withdrawn when no higher revision
    // exists.
    const auto top = granted(4294967295LL).revise(false, std::nullopt, kNewGrant);
    EXPECT_EQ(top.revision(), 4294967295U);
    EXPECT_EQ(top.revise(false, std::nullopt, kNewGrant).revision(), 4294967295U);
    // Granting needs a fresh revision, and there is none above the top, so this direction is
    // refused instead of reusing the number.
    test::expectError<FormatError>([&] { top.revise(true, std::nullopt, kNewGrant); }, "Invalid finding counter");
}

TEST(FindingPermissionRecords, TheJsonFormsReadBack) {
    const auto local = granted(7);
    EXPECT_EQ(LocalFindingPermission::parse(parseJson(local.toJsonText())), local);
    const auto keys = local.toJson();
    std::vector<std::string> names;
    for (const auto& [name, value] : keys) names.push_back(name.asText());
    // Vector comparison checks the order of the entries as well as their names, so reordering the
    // stored form fails here.
    EXPECT_EQ(names, (std::vector<std::string>{"version", "owner", "peer", "fingerprint", "control"}));

    const RemoteFindingPermission remote(granted(7).control(), kKey, kOwner, "alice");
    EXPECT_EQ(RemoteFindingPermission::parse(parseJson(remote.toJsonText())), remote);
    // The conflict mark has to survive storage. The next check shows that same() also tells a
    // conflicted record from the one it came from.
    EXPECT_EQ(RemoteFindingPermission::parse(parseJson(remote.conflict().toJsonText())), remote.conflict());
    EXPECT_FALSE(remote.same(remote.conflict()));
}

TEST(FindingPermissionRecords, ReaderRefusals) {
    const ValueMap good = granted().toJson();
    // Copies the good record and replaces one entry, so each map case differs from an accepted
    // local record in exactly that entry.
    const auto with = [&](const char* name, Value value) {
        ValueMap map = good;
        map.set(name, std::move(value));
        return Value(std::move(map));
    };
    FindingControlFields ringFields;
    ringFields.grant = kGrant;
    // This control is well formed in itself. It is refused as a permission because its method is
    // ring.
    const Value ring(FindingControl(kGrant, FindingMethod::ring, 0, ringFields).toJson());
    ValueMap future = granted().control().toJson();
    // A control with an unknown version stands for a newer format, which the remote reader is
    // expected to tell apart from a damaged one.
    future.set("version", Value(99));
    struct Case {
        const char* name;
        Value value;
        const char* local;
        const char* remote;
    };
    const std::vector<Case> cases = {
        {"not a map", Value("x"), kInvalidLocalFindingRecord, kInvalidRemoteFindingCache},
        {"version 2", with("version", Value(2)), kInvalidLocalFindingRecord, kInvalidRemoteFindingCache},
        {"owner as a number", with("owner", Value(1)), kInvalidLocalFindingRecord, kInvalidRemoteFindingCache},
        {"a ring control", with("control", ring), kInvalidLocalFindingPermission, kInvalidRemoteFindingCache},
        {"a newer control", with("control", Value(future)), kInvalidLocalFindingPermission,
         kInvalidRemoteFindingCache},
        {"an upper-case owner", with("owner", Value(std::string(64, 'A'))), kInvalidLocalFindingContact,
         kInvalidRemoteFindingCache},
    };
    // All of these maps start from the local form, and the remote reader answers each with its
    // general cache message. Its more specific refusals need the remote form built below.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::expectError<FormatError>([&] { LocalFindingPermission::parse(c.value); }, c.local);
        test::expectError<FormatError>([&] { RemoteFindingPermission::parse(c.value); }, c.remote);
    }
    // Starts from a genuine remote record, so the reader gets past the outer shape and its later
    // refusals can be told apart.
    const auto remoteWith = [&](const char* name, Value value) {
        ValueMap map = RemoteFindingPermission(granted().control(), kKey, kOwner, "alice").toJson();
        map.set(name, std::move(value));
        return Value(std::move(map));
    };
    // A newer control has its own message here, unlike the local reader, which reports the same
    // control as an invalid permission.
    test::expectError<FormatError>([&] { RemoteFindingPermission::parse(remoteWith("control", Value(future))); },
                                   kFutureRemoteFindingCache);
    // A known control of the wrong method is a binding error, as is a bad peer, while a conflicted
    // flag of the wrong type counts as a broken cache.
    test::expectError<FormatError>([&] { RemoteFindingPermission::parse(remoteWith("control", ring)); },
                                   kInvalidRemoteFindingBinding);
    test::expectError<FormatError>([&] { RemoteFindingPermission::parse(remoteWith("conflicted", Value(1))); },
                                   kInvalidRemoteFindingCache);
    test::expectError<FormatError>([&] { RemoteFindingPermission::parse(remoteWith("peer", Value("a\tb"))); },
                                   kInvalidRemoteFindingBinding);
}

TEST(FindingPermissionRecords, NativeRevocations) {
    const FindingNativeRevocation revocation(kOwner, kKey, kGrant, 3);
    EXPECT_TRUE(revocation.matches(granted(3)));
    EXPECT_FALSE(revocation.matches(granted(4)));
    // The withdrawn record has revision 3 and the same grant, since a withdrawal keeps the grant
    // and raises 2 to 3. It still must not match, because it no longer grants anything.
    EXPECT_FALSE(revocation.matches(granted(2).revise(false, std::nullopt, kNewGrant)));
    EXPECT_EQ(FindingNativeRevocation::parse(Value(revocation.toJson()), kOwner), revocation);
    const auto with = [&](const char* name, Value value) {
        ValueMap map = revocation.toJson();
        map.set(name, std::move(value));
        return Value(std::move(map));
    };
    struct Case {
        const char* name;
        Value value;
        const char* message;
    };
    // The cases fall into two groups. A wrong shape, an added entry, another account or a wrong
    // type makes the revocation foreign; entries of the right type with a bad form or range make
    // it invalid. Revision 4294967296 is one above the counter's top.
    const std::vector<Case> cases = {
        {"not a map", Value(1), kForeignNativeFindingWithdrawal},
        {"five entries", with("extra", Value(1)), kForeignNativeFindingWithdrawal},
        {"another account", with("account", Value(std::string(64, 'c'))), kForeignNativeFindingWithdrawal},
        {"revision as text", with("revision", Value("3")), kForeignNativeFindingWithdrawal},
        {"short key", with("key", Value("bb")), kInvalidNativeFindingWithdrawal},
        {"grant not a token", with("grant", Value("grant")), kInvalidNativeFindingWithdrawal},
        {"revision 4294967296", with("revision", Value(4294967296LL)), kInvalidNativeFindingWithdrawal},
        {"revision -1", with("revision", Value(-1)), kInvalidNativeFindingWithdrawal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::expectError<FormatError>([&] { FindingNativeRevocation::parse(c.value, kOwner); }, c.message);
    }
    // The digest is pinned to a literal, so any change in how it is computed fails here instead of
    // silently no longer matching digests made earlier.
    EXPECT_EQ(findingPeerDigest("alice"), "2bd806c97f0e00af1a1fc3328fa763a9269723c8db8fac4f93af71db186d6e90");
}

}  // namespace
}  // namespace ulvox::finding_records_cases
