// Group media parcels checked against group_media_independent_check.py: a
// parcel sealed here is read by cbor2, its signature verified by PyNaCl and
// its payload opened by cryptography's X25519, HKDF-SHA-256 and
// ChaCha20-Poly1305; a parcel that script seals opens here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "test_support/own_process.h"
#include "test_support/temporary_folder.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/groups/group_media_parcel.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"

namespace ulvox::group_media_check_cases {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

// Carries only the id and the public keys, as another member would know them. The private seeds
// stay in the MeshIdentity.
PeerProfile member(const MeshIdentity& identity) {
    PeerProfile profile;
    profile.id = identity.id();
    profile.name = "member";
    profile.identity = identity.publicKeys();
    return profile;
}

// The identity publishes its keys as base64 text, while the script is handed hex.
std::string keyHex(const MeshIdentity& identity, const char* name) {
    return hexEncode(base64Decode(identity.publicKeys().get(name).asText()));
}

TEST(GroupMediaIndependentCheck, PythonOpensOurParcelsAndWeOpenItsParcels) {
    // The exit status is zero only if the interpreter exists and all three imports work, so one
    // call covers both needs. Its output is thrown away.
    const std::string probe = std::string(kPython) + " -c 'import cbor2, nacl, cryptography' > /dev/null 2>&1";
    if (std::system(probe.c_str()) != 0) {
        // Skips instead of failing, since a machine without these packages says nothing about the
        // parcels.
        GTEST_SKIP() << "Debian's python3 with python3-cbor2, python3-nacl and python3-cryptography is not installed";
    }
    // These two seeds have names because the script needs them as well: alice's signing seed to
    // sign its own parcel, and bob's recipient seed to open ours. Fixed seeds give the same
    // identities on each run.
    const Bytes aliceSeed(32, 0x41);
    const Bytes bobRecipient(32, 0x52);
    const MeshIdentity alice = MeshIdentity::fromPrivateSeeds(aliceSeed, Bytes(32, 0x42));
    const MeshIdentity bob = MeshIdentity::fromPrivateSeeds(Bytes(32, 0x51), bobRecipient);

    GroupMediaSealFields fields;
    fields.groupId = "GroupGroupGroupGroupGrou";
    fields.epoch = 7;
    // The é at the end makes the text encoding matter: both sides must treat the post id as the
    // same UTF-8 bytes.
    fields.postId = alice.id() + ":TokenTokenTokenTokenTok1 \u00e9";
    fields.kind = "block";
    fields.route = std::string(64, 'b');
    fields.routeRevision = 3;
    Bytes payload(6144);
    // The cast keeps the value modulo 256, so the bytes run 7, 38, 69 and so on, and index 9 wraps
    // from 286 to 30. Neighbouring bytes differ, which makes a shifted or reordered payload
    // visible.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31 + 7);
    const auto sealed = GroupMediaParcel::seal(member(alice), member(bob), alice, fields, payload);

    const Bytes theirPlaintext = {0x82, 0x01, 0x02};
    // The script's parcel also goes from alice to bob but differs in epoch, kind, route and
    // revision, so values left over from our own parcel would not pass.
    const ValueMap header{{"groupId", fields.groupId}, {"epoch", std::int64_t{8}},  {"sender", alice.id()},
                          {"recipient", bob.id()},     {"postId", fields.postId},    {"kind", "query"},
                          {"route", std::string(64, 'c')}, {"routeRevision", std::int64_t{1}}};
    const test::TemporaryFolder folder;
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before the script is started.
    std::ofstream(folder.file("run.json")) << toJsonText(Value(ValueMap{
        {"parcel", hexEncode(sealed.bytes())},
        {"signing", keyHex(alice, "signing")},
        {"recipient", hexEncode(bobRecipient)},
        {"seed", hexEncode(aliceSeed)},
        {"recipientPublic", keyHex(bob, "recipient")},
        {"header", Value(header)},
        {"plaintext", hexEncode(theirPlaintext)},
    }));
    const auto script =
        std::filesystem::path(ULVOX_VECTORS_DIR) / "../../ulvox_protocol/tests/group_media_independent_check.py";
    const std::string command = std::string(kPython) + " " + test::shellQuoted(script.string()) + " " +
                                test::shellQuoted(folder.file("run.json")) + " > " +
                                test::shellQuoted(folder.file("out.json"));
    // Stops here on failure, because without a finished script there is no output worth parsing.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream file(folder.file("out.json"));
    const Value out = parseJson(std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>()));

    EXPECT_EQ(out["read"]["id"], Value(sealed.id()));
    EXPECT_EQ(out["read"]["context"], Value(sealed.header().context()));
    EXPECT_EQ(out["read"]["kind"], Value("block"));
    EXPECT_EQ(out["read"]["route"], Value(std::string(64, 'b')));
    EXPECT_EQ(out["read"]["plaintext"], Value(hexEncode(payload)));

    // Parsing checks the form, authenticate the signature against alice's public keys, and open
    // needs bob's identity because it holds the private recipient key.
    const auto theirs = GroupMediaParcel::parse(*hexDecode(out["written"].asText()));
    EXPECT_TRUE(theirs.authenticate(member(alice)));
    EXPECT_EQ(theirs.header().fields().kind, "query");
    EXPECT_EQ(theirs.header().fields().routeRevision, 1);
    EXPECT_EQ(theirs.open(member(alice), [] { return true; }, bob, member(bob)), theirPlaintext);
}

}  // namespace
}  // namespace ulvox::group_media_check_cases
