// Member commitments and manifest signatures checked against
// private_group_independent_check.py: Python's hashlib over json.dumps
// (compact, ensure_ascii off) gives the same commitments over a table of
// identifiers with quotes, controls and emoji and of profiles with and
// without keys, and python3-nacl verifies the owner's manifest signatures
// (and refuses one made by another member).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "test_support/own_process.h"
#include "test_support/temporary_folder.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"

namespace ulvox::private_group_check_cases {
namespace {

// Debian's own interpreter, where python3-nacl is installed.
constexpr const char* kPython = "/usr/bin/python3";

// Hex keeps quotes, control characters and emoji out of the JSON handed to Python. A difference in
// how the two sides escape strings then cannot disturb the inputs, and a mismatch points to the
// commitment itself.
std::string hexText(std::string_view text) { return hexEncode(asBytes(text)); }

// Gives JSON null both for a profile without an identity and for an identity that lacks this key,
// so the script always finds the field and can tell an absent key from an empty one.
Value keyOrNull(const PeerProfile& profile, const char* key) {
    if (!profile.identity || !profile.identity->contains(key)) return Value();
    return profile.identity->get(key);
}

// Computes commitments and signatures in C++, writes the inputs to a file, lets the Python script
// work on them and compares its answers by position. The inputs and the expected values must
// therefore stay in the same order.
TEST(PrivateGroupIndependentCheck, PythonComputesTheSameCommitmentsAndAcceptsTheSignatures) {
    // The probe imports the needed module instead of just looking for the interpreter. A machine
    // without it skips the test and does not report a failure.
    if (std::system((std::string(kPython) + " -c 'import nacl.signing' > /dev/null 2>&1").c_str()) != 0) {
        GTEST_SKIP() << "Debian's python3 with python3-nacl is not installed (scripts/install-deps.sh)";
    }
    // Fixed seeds give the same two identities on each run, so a mismatch can be reproduced. The
    // seeds differ between owner and member, which the foreign signature below depends on.
    const MeshIdentity owner = MeshIdentity::fromPrivateSeeds(Bytes(32, 0x41), Bytes(32, 0x42));
    const MeshIdentity member = MeshIdentity::fromPrivateSeeds(Bytes(32, 0x51), Bytes(32, 0x52));
    struct Case {
        std::string group;
        std::string id;
        int keys;  // 0 none, 1 signing only, 2 both
    };
    // The first three rows share group and identifier and differ in their keys alone, which the
    // two inequality checks after the loop rely on. Reordering them would break those checks.
    const std::vector<Case> cases = {
        {"GroupGroupGroupGroupGrou", std::string(64, 'a'), 2},
        {"GroupGroupGroupGroupGrou", std::string(64, 'a'), 0},
        {"GroupGroupGroupGroupGrou", std::string(64, 'a'), 1},
        {"quote\"back\\slash", "tab\tnew\nline\x01\x7f", 2},
        {"\u00e9t\u00e9 \U0001F3D4", "line\u2028sep</script>", 2},
        {"g", "", 0},
    };
    ValueList commitmentInputs;
    std::vector<std::string> expected;
    for (const auto& entry : cases) {
        PeerProfile profile;
        profile.id = entry.id;
        profile.name = "M";
        if (entry.keys > 0) {
            ValueMap keys = member.publicKeys();
            // With the recipient key removed the profile still has an identity, a different case
            // from having none: the script gets a signing key and a null recipient.
            if (entry.keys == 1) keys.erase("recipient");
            profile.identity = keys;
        }
        expected.push_back(PrivateGroup::memberCommitment(entry.group, profile));
        commitmentInputs.emplace_back(ValueMap{{"group", hexText(entry.group)},
                                               {"id", hexText(entry.id)},
                                               {"signing", keyOrNull(profile, "signing")},
                                               {"recipient", keyOrNull(profile, "recipient")}});
    }
    // Equal values here would mean that the keys do not enter the commitment, and a member's keys
    // could change without the roster showing it.
    EXPECT_NE(expected[0], expected[1]);
    EXPECT_NE(expected[0], expected[2]);

    // Manifests the check accepted, signed by the owner, and one signed by
    // another member.
    PeerProfile ownerProfile;
    ownerProfile.id = "owner\u00e9";
    ownerProfile.name = "Owner \U0001F600";
    ownerProfile.identity = owner.publicKeys();
    const std::string group = "GroupGroupGroupGroupGrou";
    // The roster carries the commitment of the owner, the single member listed, computed for the
    // same group identifier that the manifest names.
    ValueMap manifest{{"id", group},
                      {"name", "Caf\u00e9 \"night\""},
                      {"owner", ownerProfile.id},
                      {"epoch", 1},
                      {"members", Value(ValueList{Value(ownerProfile.toJson())})},
                      {"roster", Value(ValueList{Value(PrivateGroup::memberCommitment(group, ownerProfile))})}};
    // The signature covers this exact text. The same string is signed, verified and sent to
    // Python, since writing the map out again in another form could change the bytes and void the
    // signature.
    const std::string text = toJsonText(Value(manifest));
    const std::string signature = owner.sign(text);
    ASSERT_NO_THROW(PrivateGroup::verifyManifest(text, signature));
    // A new epoch changes the text, so the second manifest needs a signature of its own.
    manifest.set("epoch", 2);
    const std::string second = toJsonText(Value(manifest));
    const std::string secondSignature = owner.sign(second);
    ASSERT_NO_THROW(PrivateGroup::verifyManifest(second, secondSignature));
    const std::string ownerKey = *owner.publicKeys().get("signing").text();
    // The third entry pairs the first text with a signature by the member but keeps the owner's
    // key. It proves that the script really verifies and does not accept whatever it is given.
    const ValueList manifests = {
        Value(ValueMap{{"text", hexText(text)}, {"signature", signature}, {"key", ownerKey}}),
        Value(ValueMap{{"text", hexText(second)}, {"signature", secondSignature}, {"key", ownerKey}}),
        Value(ValueMap{{"text", hexText(text)}, {"signature", member.sign(text)}, {"key", ownerKey}}),
    };

    const test::TemporaryFolder folder;
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // on disk before the script starts.
    std::ofstream(folder.file("run.json")) << toJsonText(
        Value(ValueMap{{"commitments", Value(std::move(commitmentInputs))}, {"manifests", Value(manifests)}}));
    const auto script =
        std::filesystem::path(ULVOX_VECTORS_DIR) / "../../ulvox_protocol/tests/private_group_independent_check.py";
    // The command runs through a shell, so the paths are quoted in case they contain spaces or
    // other special characters.
    const std::string command = std::string(kPython) + " " + test::shellQuoted(script.string()) + " " +
                                test::shellQuoted(folder.file("run.json")) + " > " +
                                test::shellQuoted(folder.file("out.json"));
    // Stops here if the script fails, because the output file would then hold no results to parse.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream file(folder.file("out.json"));
    const Value out = parseJson(std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>()));

    // The sizes must match before the loop indexes the list; a shorter answer would otherwise be
    // read past its end.
    ASSERT_EQ(out["commitments"].asList().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(out["commitments"].asList()[i], Value(expected[i])) << i;
    }
    // The order is that of the manifests above: both signatures by the owner hold, the one by the
    // member does not.
    EXPECT_EQ(out["valid"], Value(ValueList{Value(true), Value(true), Value(false)}));
}

}  // namespace
}  // namespace ulvox::private_group_check_cases
