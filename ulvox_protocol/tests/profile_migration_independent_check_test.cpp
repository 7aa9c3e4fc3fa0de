// The values of a profile transfer against profile_migration_independent_check.py,
// which writes them from their definitions with python3-cbor2, hashlib and
// python3-nacl, sharing no code with the C++ side: every frame read here and
// written back byte for byte, the manifest digest of a record sequence, the
// challenge, an activation signed in Python (and one signed over the
// binding's encoding, which must not verify), and contacts whose keys are
// not canonical.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "test_support/expect_error.h"
#include "test_support/own_process.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/migration/profile_migration_frame.h"
#include "ulvox_protocol/migration/profile_migration_manifest.h"

namespace ulvox {
namespace {

// Runs the script through a shell and parses what it prints as JSON. The checks are `EXPECT_` ones
// because GoogleTest's `ASSERT_` macros need a function returning void. A pipe that did not open
// yields no text and counts as status -1.
Value pythonValues() {
    const auto script =
        std::filesystem::path(ULVOX_VECTORS_DIR) / "../../ulvox_protocol/tests/profile_migration_independent_check.py";
    // Debian's own interpreter, which has python3-cbor2 and python3-nacl.
    const std::string command = "/usr/bin/python3 " + test::shellQuoted(script.string());
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string text;
    char buffer[4096];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
    // Closing waits for the script and gives its exit status, so it has to come after the output
    // was read to its end.
    const int status = pipe ? pclose(pipe) : -1;
    EXPECT_EQ(status, 0) << command << " (python3-cbor2, python3-nacl: scripts/install-deps.sh)";
    return parseJson(text);
}

// The value must be valid hex text, as the script writes it.
Bytes hexOf(const Value& value) { return *hexDecode(value.asText()); }

class ProfileMigrationIndependentCheck : public testing::Test {
protected:
    // Done once for the suite, so that the interpreter does not start anew for each test. The
    // tests only read the result.
    static void SetUpTestSuite() { values = new Value(pythonValues()); }
    static void TearDownTestSuite() {
        delete values;
        values = nullptr;
    }
    // Usable only between `SetUpTestSuite` and `TearDownTestSuite`, while `values` points to
    // something.
    static const Value& at(const char* key) { return (*values)[key]; }
    static Value* values;

    // The 18 bytes 1, 2, ... 18. This and the fixed inputs below must equal the script's, because
    // the results are compared byte for byte.
    const Bytes transferId = [] {
        Bytes id;
        for (std::uint8_t i = 1; i <= 18; ++i) id.push_back(i);
        return id;
    }();
    // Fixed seeds give the same keys on every run; a random identity could not match values
    // computed elsewhere.
    const MeshIdentity account = MeshIdentity::fromPrivateSeeds(Bytes(32, 0x11), Bytes(32, 0x22));
    const Bytes receiver = crypto::sha256(Bytes(32, 0x44));
    // The order counts: profile, contacts, then messages, as the manifest demands. The message at
    // index 3 is longer than one segment and splits into 16384 + 3616 bytes.
    const std::vector<std::pair<ProfileMigrationRecordType, Bytes>> records{
        {ProfileMigrationRecordType::profile, toBytes("profile record")},
        {ProfileMigrationRecordType::contact, toBytes("contact one")},
        {ProfileMigrationRecordType::contact, toBytes("contact two")},
        {ProfileMigrationRecordType::message, Bytes(20000, 0x5A)},
    };

    // Builds a new manifest on each call, since one manifest can be finished only once.
    Bytes manifestDigest() const {
        ProfileMigrationManifest manifest;
        for (const auto& [type, record] : records) manifest.add(type, record);
        return manifest.finish();
    }
    // 2147483646 is the highest generation a binding accepts, so the comparison also covers the
    // widest number.
    ProfileMigrationBinding binding() const {
        return ProfileMigrationBinding::create(transferId, ProfileMigrationBinding::fingerprint(account.publicKeys()),
                                               receiver, manifestDigest(), 2147483646);
    }
};

Value* ProfileMigrationIndependentCheck::values = nullptr;

TEST_F(ProfileMigrationIndependentCheck, EveryFrameReadsAndWritesBackTheSameBytes) {
    const Bytes fingerprint = ProfileMigrationBinding::fingerprint(account.publicKeys());
    EXPECT_EQ(hexEncode(fingerprint), at("accountFingerprint").asText());
    EXPECT_EQ(account.publicKeys().get("signing").asText(), at("accountSigning").asText());
    const ProfileMigrationActivation activation = ProfileMigrationActivation::sign(binding(), account);
    struct Case {
        const char* name;
        ProfileMigrationFrame made;
    };
    // The parts continue the fixture's data: the record part is the tail of the 20000-byte message
    // at index 3, with 3616 bytes at offset 16384, the file part starts at the third segment, 2 *
    // 16384 = 32768, and `prepared` counts the four records.
    const Case cases[] = {
        {"offer", ProfileMigrationOffer::create(transferId, fingerprint)},
        {"recordPart", ProfileMigrationRecordPart::create(transferId, 3, ProfileMigrationRecordType::message, 20000,
                                                          16384, Bytes(20000 - 16384, 0x5A))},
        {"filePart", ProfileMigrationFilePart::create(transferId, 3, 32768, Bytes(16384, 0x5A))},
        {"prepared", ProfileMigrationPrepared::create(transferId, 4, manifestDigest())},
        {"retirement", ProfileMigrationRetirement(binding())},
        // Ed25519 signatures are deterministic: the same key and challenge
        // give Python's bytes.
        {"proof", ProfileMigrationProof(activation)},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const Bytes python = hexOf(at("frames")[row.name]);
        EXPECT_EQ(hexEncode(row.made.encode()), hexEncode(python));
        // Decoding starts from Python's bytes and not from our own encoding, so a mistake shared
        // by our writer and reader would still show.
        const ProfileMigrationFrame read = ProfileMigrationFrame::decode(python);
        EXPECT_EQ(read, row.made);
        // A retirement and a proof have no id field of their own; theirs must come out of the
        // binding they carry.
        EXPECT_EQ(read.transferId(), transferId);
    }
}

TEST_F(ProfileMigrationIndependentCheck, ManifestChallengeAndActivationAgree) {
    EXPECT_EQ(hexEncode(manifestDigest()), at("manifest").asText());
    EXPECT_EQ(hexEncode(binding().encode()), at("binding").asText());
    EXPECT_EQ(hexEncode(binding().challenge()), at("challenge").asText());
    EXPECT_EQ(ProfileMigrationBinding::decode(hexOf(at("binding"))), binding());

    const auto signedInPython = ProfileMigrationActivation::decode(hexOf(at("activation")));
    EXPECT_TRUE(signedInPython.verifies(binding(), account.publicKeys()));
    // Decoding succeeds because the reader checks only form and lengths; the signature is first
    // tested by `verifies`.
    const auto overTheEncoding = ProfileMigrationActivation::decode(hexOf(at("wrongActivation")));
    EXPECT_FALSE(overTheEncoding.verifies(binding(), account.publicKeys()));
}

TEST_F(ProfileMigrationIndependentCheck, ContactsWithCanonicalKeysOnly) {
    // The good contact shows that the script's layout is readable, so the refusals below are down
    // to the key's spelling.
    const auto good = ProfileMigrationContact::decode(hexOf(at("contacts")["good"]));
    EXPECT_EQ(good.peerId(), "peer-1");
    EXPECT_EQ(good.nickname(), "Alice");
    EXPECT_EQ(good.signing(), base64Encode(Bytes(32, 0x21)));
    EXPECT_EQ(hexEncode(good.encode()), at("contacts")["good"].asText());
    for (const char* name : {"unpadded", "lineBreak"}) {
        SCOPED_TRACE(name);
        test::expectError<FormatError>([&] { ProfileMigrationContact::decode(hexOf(at("contacts")[name])); },
                                       ProfileMigrationContact::kInvalid);
    }
}

}  // namespace
}  // namespace ulvox
