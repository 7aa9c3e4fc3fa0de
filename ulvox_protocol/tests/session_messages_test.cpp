// The typed messages of a secure session: every refusal with its exact
// error, and every message written, read and written again to the same bytes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "test_support/text_and_values.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/noise_xx.h"
#include "ulvox_protocol/session/session_content.h"
#include "ulvox_protocol/session/session_datagram.h"
#include "ulvox_protocol/session/session_hello.h"
#include "ulvox_protocol/session/session_identity.h"
#include "ulvox_protocol/session/session_record.h"

namespace ulvox {
namespace {

using test::list;

// The id is computed from the identity's own public keys, so the two agree. SessionIdentityTest
// relies on that: a discovery profile whose id belongs to another key is refused, and the tests
// break the match on purpose by editing a copy.
PeerProfile sessionProfileOf(const MeshIdentity& identity, std::string name) {
    PeerProfile profile;
    profile.identity = identity.publicKeys();
    profile.id = MeshIdentity::publicId(*profile.identity);
    profile.name = std::move(name);
    return profile;
}

// A map with `key` replaced (or removed, for a null value).
ValueMap withEntry(ValueMap map, std::string_view key, std::optional<Value> value) {
    // Erasing first means a replaced key appears once, so the map never holds the old and the new
    // value together. The new entry goes to the end, so the result no longer has the written
    // order; the readers still have to find it by name.
    map.erase(key);
    // std::nullopt leaves the key out, while an empty Value() would be appended as a null entry.
    // Cases that mean "missing" must therefore pass std::nullopt.
    if (value) map.append(Value(std::string(key)), std::move(*value));
    return map;
}

// One row of a refusal table: a label for the failure output, the call that has to throw, and the
// exact text of its error.
struct SessionRefusal {
    std::string name;
    std::function<void()> read;
    std::string message;
};

// The error type is fixed to FormatError here. A case that should raise AuthenticationError or
// StateError has to call test::expectError itself, as the record and datagram tests further down
// do.
void expectSessionFormatErrors(const std::vector<SessionRefusal>& refusals) {
    for (const auto& refusal : refusals) {
        // All the rows share one assertion line, so the trace is what tells which row failed.
        SCOPED_TRACE(refusal.name);
        test::expectError<FormatError>(refusal.read, refusal.message);
    }
}

// ---- hello and control ------------------------------------------------------

class SessionHelloTest : public ::testing::Test {
protected:
    // Fills in the optional parts as well, type and supportsSociable, because write() leaves them
    // out when they are unset or false. With them set, the first test sees the complete list of
    // keys.
    SessionHelloTest() {
        hello.initiator = true;
        hello.type = "gathering";
        hello.supportsSociable = true;
        hello.requestedConversation = true;
        hello.profile = sessionProfileOf(identity, "Ada");
        hello.key = "a2V5";
        hello.nonce = "bm9uY2U=";
    }

    // A new random identity for each test, so no expectation may name a fixed id or key. Members
    // are initialized before the constructor body runs, so the body can already build the profile
    // from it.
    MeshIdentity identity = MeshIdentity::create();
    SessionHello hello;
};

// The maps keep their entries in the order of writing and the encoded bytes follow that order, so
// moving a field in write() changes the message even when its content stays the same.
TEST_F(SessionHelloTest, WritesTheFieldsInWireOrder) {
    const ValueMap written = hello.write();
    std::vector<std::string> keys;
    for (const auto& [key, value] : written) keys.push_back(key.asText());
    // Comparing vectors checks order, presence and absence at once. Fields the fixture never sets,
    // such as verificationOnly and supportsGroups, are listed too, so they are written with their
    // default values.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "version", "initiator", "verificationOnly", "type", "supportsSessionPolicy", "supportsConsent",
                        "supportsGroups", "supportsGroupMedia", "supportsSociable", "supportsBinary", "supportsNoiseXX",
                        "wireVersion", "requestedConversation", "profile", "key", "nonce"}));
    // The version is a number, not text: the refusal test below shows that "4" does not count as
    // 4.
    EXPECT_EQ(written.get("version"), Value(4));
    EXPECT_EQ(written.get("wireVersion"), Value(4));

    // A side that is not sociable and serves no gathering says neither.
    hello.supportsSociable = false;
    hello.type.reset();
    // The key has to be missing, not present with the value false.
    EXPECT_FALSE(hello.write().contains("supportsSociable"));
    EXPECT_FALSE(hello.write().contains("type"));
}

TEST_F(SessionHelloTest, RoundTripsToTheSameBytes) {
    // With true the key supportsSociable is in the map, with false it is absent. The second pass
    // therefore checks that the reader turns a missing key back into false.
    for (const bool sociable : {true, false}) {
        hello.supportsSociable = sociable;
        const Bytes encoded = BinaryCodec::encodeMap(hello.write());
        const SessionHello read = SessionHello::read(BinaryCodec::decodeMap(encoded));
        EXPECT_EQ(read, hello);
        // Equal objects would not reveal a changed field order or number form, so the bytes are
        // compared as well.
        EXPECT_EQ(BinaryCodec::encodeMap(read.write()), encoded);
    }
}

TEST_F(SessionHelloTest, RefusesOtherProtocolsAndMissingProfiles) {
    const ValueMap valid = hello.write();
    // Each row changes one field of a valid hello, so the error can come from that field alone.
    // Flags are compared strictly: the number 1 does not stand for true, and a missing flag is
    // refused like a false one. Version and capability problems share one message, profile
    // problems another.
    expectSessionFormatErrors({
        {"older version", [&] { SessionHello::read(withEntry(valid, "version", Value(3))); },
         kIncompatibleSessionProtocol},
        {"version as text", [&] { SessionHello::read(withEntry(valid, "version", Value("4"))); },
         kIncompatibleSessionProtocol},
        {"no Noise XX", [&] { SessionHello::read(withEntry(valid, "supportsNoiseXX", std::nullopt)); },
         kIncompatibleSessionProtocol},
        {"Noise XX as 1", [&] { SessionHello::read(withEntry(valid, "supportsNoiseXX", Value(1))); },
         kIncompatibleSessionProtocol},
        {"no binary frames", [&] { SessionHello::read(withEntry(valid, "supportsBinary", Value(false))); },
         kIncompatibleSessionProtocol},
        {"no profile", [&] { SessionHello::read(withEntry(valid, "profile", std::nullopt)); }, "Invalid peer profile"},
        {"profile as text", [&] { SessionHello::read(withEntry(valid, "profile", Value("{}"))); },
         "Invalid peer profile"},
        {"profile without id",
         [&] {
             // The profile travels as text, and this map is refused with the same message as a
             // missing one.
             SessionHello::read(withEntry(valid, "profile", Value(ValueMap{{"name", "x"}})));
         },
         "Invalid peer profile"},
    });
}

TEST(SessionControl, ReadsCommitsAndReveals) {
    // Bytes(32, 7) with parentheses is 32 bytes of value 7, while braces, as in Bytes{1, 2, 3},
    // list the bytes themselves. The second member is optional and becomes the lanAdmission entry.
    const SessionCommit commit{Bytes(32, 7), Value("admission")};
    const ValueMap written = commit.write();
    EXPECT_EQ(written,
              (ValueMap{{"type", "commit"}, {"version", 4}, {"hash", Bytes(32, 7)}, {"lanAdmission", "admission"}}));
    // Without an admission the lanAdmission key is left out instead of being written as null.
    EXPECT_EQ((SessionCommit{Bytes(1, 1), std::nullopt}).write(),
              (ValueMap{{"type", "commit"}, {"version", 4}, {"hash", Bytes(1, 1)}}));
    const auto read = readSessionControl(written);
    // ASSERT stops the test here if the wrong alternative came back; std::get on the next line
    // would otherwise throw and hide the reason.
    ASSERT_TRUE(std::holds_alternative<ReceivedSessionCommit>(read));
    EXPECT_EQ(std::get<ReceivedSessionCommit>(read).hash, Value(Bytes(32, 7)));

    const SessionRevealControl reveal{Bytes{1, 2, 3}};
    // Unlike a commit, a reveal carries no version of its own.
    EXPECT_EQ(reveal.write(), (ValueMap{{"type", "reveal"}, {"hello", Bytes{1, 2, 3}}}));
    const auto revealRead = readSessionControl(reveal.write());
    ASSERT_TRUE(std::holds_alternative<ReceivedSessionReveal>(revealRead));
    EXPECT_EQ(std::get<ReceivedSessionReveal>(revealRead).hello, Value(Bytes{1, 2, 3}));
}

TEST(SessionControl, RefusesUnknownControlsAndOtherVersions) {
    // The type is judged first: a missing, unknown or non-text type gives the unexpected-control
    // error, whatever else the map holds. Once the type is commit, a missing version counts the
    // same as a wrong one.
    expectSessionFormatErrors({
        {"no type",
         [] {
             readSessionControl(ValueMap{{"hash", Bytes(32)}});
         },
         kUnexpectedSessionControl},
        {"unknown type",
         [] {
             readSessionControl(ValueMap{{"type", "accept"}});
         },
         kUnexpectedSessionControl},
        {"type as bytes",
         [] {
             readSessionControl(ValueMap{{"type", Bytes{1}}});
         },
         kUnexpectedSessionControl},
        {"commit of version 5",
         [] {
             // The hash is missing as well, yet the version error is the one expected, so a peer
             // of another version learns about the version and not about a field.
             readSessionControl(ValueMap{{"type", "commit"}, {"version", 5}});
         },
         kIncompatibleSessionProtocol},
        {"commit without version",
         [] {
             readSessionControl(ValueMap{{"type", "commit"}});
         },
         kIncompatibleSessionProtocol},
    });
}

// ---- content ----------------------------------------------------------------

ProfilePhotoControl sessionPhotoQuery() { return ProfilePhotoControl::query("AAAAAAAAAAAAAAAAAAAAAAAA"); }

TEST(SessionContent, WritesTodaysMaps) {
    // Each row pairs a content with the map it must produce. An absent wave band is written as 0
    // and adults as 2, after the leading 1. A wave photo payload has 0 in second place for
    // presence and 1 for a control. In a policy message, contactRecorded appears, as 1, when it is
    // offered, and a null payload is written while an absent one is omitted.
    const struct {
        SessionContent content;
        ValueMap expected;
    } cases[] = {
        {SessionData{Bytes{1, 2}}, ValueMap{{"kind", "data"}, {"data", Bytes{1, 2}}}},
        {SessionGatheringData{Value("g1"), Bytes{9}},
         ValueMap{{"kind", "gatheringData"}, {"payload", list({1, "g1", Bytes{9}})}}},
        {SessionWave{WaveAgeBand::adults}, ValueMap{{"kind", "wave"}, {"wave", list({1, 2})}}},
        {SessionWave{std::nullopt}, ValueMap{{"kind", "wave"}, {"wave", list({1, 0})}}},
        {SessionWavePhoto::presence(true), ValueMap{{"kind", "wavePhoto"}, {"payload", list({1, 0, true})}}},
        {SessionWavePhoto::control(sessionPhotoQuery()),
         ValueMap{{"kind", "wavePhoto"}, {"payload", list({1, 1, sessionPhotoQuery().toPayload()})}}},
        {SessionPolicyMessage{true, true, Value("policy")},
         ValueMap{
             {"kind", "sessionPolicy"}, {"requireCodeApproval", true}, {"contactRecorded", 1}, {"payload", "policy"}}},
        {SessionPolicyMessage{false, false, Value()},
         ValueMap{{"kind", "sessionPolicy"}, {"requireCodeApproval", false}, {"payload", nullptr}}},
        {SessionPolicyMessage{false, false, std::nullopt},
         ValueMap{{"kind", "sessionPolicy"}, {"requireCodeApproval", false}}},
        {SessionApproval{true, false}, ValueMap{{"kind", "approved"}, {"automatic", true}, {"verified", false}}},
        {SessionDeclined{}, ValueMap{{"kind", "declined"}}},
        {SessionContactRecorded{}, ValueMap{{"kind", "contactRecorded"}}},
        {SessionPing{}, ValueMap{{"kind", "ping"}}},
        {SessionPong{}, ValueMap{{"kind", "pong"}}},
    };
    for (const auto& c : cases) {
        const ValueMap written = writeSessionContent(c.content);
        // Encoded bytes are compared instead of maps, so the order of the entries counts too. On a
        // mismatch the written map is printed in readable form.
        EXPECT_EQ(BinaryCodec::encodeMap(written), BinaryCodec::encodeMap(c.expected)) << Value(written).debugString();
        // Read back, it writes the same bytes again.
        const SessionContent read = readSessionContent(BinaryCodec::decodeMap(BinaryCodec::encodeMap(written)));
        // The index shows that the reader chose the same alternative, which matters for contents
        // such as ping and pong that carry nothing but their kind.
        EXPECT_EQ(read.index(), c.content.index());
        EXPECT_EQ(BinaryCodec::encodeMap(writeSessionContent(read)), BinaryCodec::encodeMap(written));
    }
    // The static form takes the bare bytes and has to give the same map as writing a SessionData
    // object, so senders can use either.
    EXPECT_EQ(SessionData::write(Bytes{5}), (ValueMap{{"kind", "data"}, {"data", Bytes{5}}}));
}

// Checks that a large payload passes through the reader without being copied, by comparing the
// address of its bytes before and after.
TEST(SessionContent, MovesApplicationDataOutOfTheRecord) {
    ValueMap record{{"kind", "data"}, {"data", Bytes(1024, 7)}};
    // The address must be taken before the move, because the record may not be used for it
    // afterwards. Moving a vector hands over its buffer, so an equal address later means that no
    // copy was made.
    const auto* before = record.get("data").bytes()->data();
    // This overload is given a kind that is already known and takes the record by move. Passing
    // the record as an lvalue would copy the bytes and fail the next check.
    SessionContent content = readSessionContent(SessionContentKind::data, std::move(record));
    EXPECT_EQ(std::get<SessionData>(content).data.data(), before);
    test::expectError<FormatError>(
        [] {
            (void)readSessionContent(SessionContentKind::data, ValueMap{{"kind", "data"}});
        },
        "Invalid binary application packet");
    // One byte over the limit is enough, and the message differs from the one for missing data.
    test::expectError<FormatError>(
        [] {
            (void)readSessionContent(SessionContentKind::data,
                                     ValueMap{{"kind", "data"}, {"data", Bytes(kSessionMaxPacketSize + 1)}});
        },
        "Oversized packet");
}

// A data record packed into its frame is byte for byte the codec's record,
// and only such a record is taken as a view without decoding it.
TEST(SessionContent, PacksAndViewsDataRecordsAsTheCodecDoes) {
    // The byte string's head grows at 24 and 256 bytes; records stop short of 64 KiB.
    for (const std::size_t size : std::vector<std::size_t>{0, 1, 23, 24, 255, 256, 1024, 32768, 32769, 65000}) {
        SCOPED_TRACE(size);
        // The fill byte depends on the size, for example 256 % 251 = 5 and 1024 % 251 = 20, so a
        // buffer left over from another size would not match.
        const Bytes data(size, static_cast<std::uint8_t>(size % 251));
        const Bytes codec = BinaryCodec::encodeMap(SessionData::write(data));
        // The buffer starts with one byte already in it, because appendPacked has to add after
        // existing content, as it does behind a frame header. The comparison below skips this
        // byte.
        Bytes packed{9};
        SessionData::appendPacked(packed, data);
        EXPECT_EQ(Bytes(packed.begin() + 1, packed.end()), codec);
        // packedSize counts the whole record, its fixed prefix and length head included, but not
        // what was in the buffer before. A caller that reserves space by it gets exactly the bytes
        // appendPacked adds.
        EXPECT_EQ(SessionData::packedSize(size), codec.size());
        // The view points into the codec bytes, so these have to outlive it.
        const auto view = SessionData::viewPacked(codec);
        // Packing and sizing work for sizes beyond the limit as well; viewPacked is the one that
        // applies kSessionMaxPacketSize. Here it answers with an empty optional and does not
        // throw, which leaves the precise error to the full reader.
        if (size <= kSessionMaxPacketSize) {
            ASSERT_TRUE(view.has_value());
            EXPECT_EQ(Bytes(view->begin(), view->end()), data);
        } else {
            EXPECT_FALSE(view.has_value()) << "an oversized packet is refused by the reader";
        }
    }
    const Bytes record = BinaryCodec::encodeMap(SessionData::write(Bytes(30, 1)));
    // 30 bytes take a head of two bytes after the prefix.
    Bytes longerHead(record.begin(), record.end() - 32);
    // In CBOR, 0x59 announces a byte string with a two-byte length, here 0x001e = 30. The normal
    // form needs a one-byte length, two bytes of head in all, so this record has the same meaning
    // but different bytes.
    longerHead.insert(longerHead.end(), {0x59, 0x00, 30});
    longerHead.insert(longerHead.end(), 30, 1);
    // The inputs that must not be taken as a view: a length off by one in either direction, a head
    // that is not the shortest, another kind, and input that ends before the head. The last two
    // rows also check that short input is not read past its end.
    const std::vector<std::pair<const char*, Bytes>> others{
        {"a byte more", [&] { Bytes more = record; more.push_back(0); return more; }()},
        {"a byte less", Bytes(record.begin(), record.end() - 1)},
        {"a longer head than needed", longerHead},
        {"other content", BinaryCodec::encodeMap(SessionPing{}.write())},
        {"the prefix alone", Bytes(record.begin(), record.end() - 32)},
        {"nothing", Bytes{}},
    };
    for (const auto& [name, bytes] : others) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(SessionData::viewPacked(bytes).has_value());
    }
}

// The kind is taken from the "kind" entry alone, so a body of a newer form still gets its name and
// the caller can decide what to do with it. The match is case-sensitive, and a missing or non-text
// kind gives unknown instead of an error.
TEST(SessionContent, NamesKindsWithoutReadingBodies) {
    EXPECT_EQ(sessionContentKind(ValueMap{{"kind", "wavePhoto"}, {"payload", "newer"}}), SessionContentKind::wavePhoto);
    EXPECT_EQ(sessionContentKind(ValueMap{{"kind", "identity"}}), SessionContentKind::identity);
    EXPECT_EQ(sessionContentKind(ValueMap{{"kind", "Data"}}), SessionContentKind::unknown);
    EXPECT_EQ(sessionContentKind(ValueMap{{"kind", 1}}), SessionContentKind::unknown);
    EXPECT_EQ(sessionContentKind(ValueMap{}), SessionContentKind::unknown);
}

TEST(SessionContent, ReadsLenientFlags) {
    // A flag that is not exactly true reads as false and does not spoil the message, so the number
    // 1 leaves automatic off.
    const auto approval = SessionApproval::read(ValueMap{{"kind", "approved"}, {"automatic", 1}, {"verified", true}});
    EXPECT_FALSE(approval.automatic);
    EXPECT_TRUE(approval.verified);
    // Here the rule is the other way round: contactRecorded is a number, and 2 is not taken as an
    // offer. The approval flag is not lenient; given as 1 it is refused in the next test.
    const auto policy = SessionPolicyMessage::read(
        ValueMap{{"kind", "sessionPolicy"}, {"requireCodeApproval", true}, {"contactRecorded", 2}});
    EXPECT_TRUE(policy.requireCodeApproval);
    EXPECT_FALSE(policy.offersContactRecording);
    EXPECT_FALSE(policy.payload.has_value());
}

TEST(SessionContent, RefusesMalformedBodies) {
    // The closure holds its own copy of the content, since it runs later, after the row's
    // temporary map is gone.
    const auto read = [](ValueMap content) { return [content] { (void)readSessionContent(content); }; };
    const Bytes oversized(kSessionMaxPacketSize + 1);
    const Bytes largest(kSessionMaxPacketSize);
    // The limit is inclusive: a packet of exactly kSessionMaxPacketSize bytes passes, one more is
    // refused.
    EXPECT_NO_THROW(readSessionContent(ValueMap{{"kind", "data"}, {"data", largest}}));
    EXPECT_NO_THROW(readSessionContent(ValueMap{{"kind", "gatheringData"}, {"payload", list({1, "g", largest})}}));
    // The same oversized data has two messages: "Oversized packet" in a data record, but the
    // general gathering error inside a gathering payload. Another version of a wave policy or wave
    // photo asks for an update, while another gathering version is simply invalid. A contact
    // confirmation may hold nothing besides its kind.
    expectSessionFormatErrors({
        {"unknown kind", read({{"kind", "hello"}}), "Unknown packet"},
        {"no kind", read({{"data", Bytes{1}}}), "Unknown packet"},
        {"data missing", read({{"kind", "data"}}), "Invalid binary application packet"},
        {"data as text", read({{"kind", "data"}, {"data", "x"}}), "Invalid binary application packet"},
        {"data oversized", read({{"kind", "data"}, {"data", oversized}}), "Oversized packet"},
        {"gathering without payload", read({{"kind", "gatheringData"}}), "Invalid gathering packet"},
        {"gathering of two items", read({{"kind", "gatheringData"}, {"payload", list({1, "g"})}}),
         "Invalid gathering packet"},
        {"gathering of four items", read({{"kind", "gatheringData"}, {"payload", list({1, "g", Bytes{}, 0})}}),
         "Invalid gathering packet"},
        {"gathering version 2", read({{"kind", "gatheringData"}, {"payload", list({2, "g", Bytes{}})}}),
         "Invalid gathering packet"},
        {"gathering data as text", read({{"kind", "gatheringData"}, {"payload", list({1, "g", "x"})}}),
         "Invalid gathering packet"},
        {"gathering data oversized", read({{"kind", "gatheringData"}, {"payload", list({1, "g", oversized})}}),
         "Invalid gathering packet"},
        {"wave without policy", read({{"kind", "wave"}}), "Invalid wave policy"},
        {"wave of version 2", read({{"kind", "wave"}, {"wave", list({2, 1})}}),
         "Update required: unsupported wave policy"},
        {"wave photo without payload", read({{"kind", "wavePhoto"}}), "Invalid wave photo control"},
        {"wave photo of version 2", read({{"kind", "wavePhoto"}, {"payload", list({2, 0, true})}}),
         "Update required: unsupported wave photo control"},
        {"policy without approval flag", read({{"kind", "sessionPolicy"}}), "Invalid session policy"},
        {"policy with approval as 1", read({{"kind", "sessionPolicy"}, {"requireCodeApproval", 1}}),
         "Invalid session policy"},
        {"confirmation with more", read({{"kind", "contactRecorded"}, {"extra", 1}}),
         "Invalid contact recording confirmation"},
        {"identity without profile", read({{"kind", "identity"}}), "Invalid peer profile"},
    });
}

// ---- identity ---------------------------------------------------------------

class SessionIdentityTest : public ::testing::Test {
protected:
    // Members are initialized in the order they are declared, and the two profiles below are built
    // from these keys. Moving the keys after the profiles would read them before they exist.
    MeshIdentity device = MeshIdentity::create();
    MeshIdentity discoveryKey = MeshIdentity::create();
    PeerProfile profile = sessionProfileOf(device, "Ada");
    PeerProfile discovery = sessionProfileOf(discoveryKey, "Ada");
    // The device key signs for the profile and yields proof; the discovery key signs for the
    // discovery profile and yields wireProof. The tests swap one of these two signers at a time.
    SessionIdentity signedIdentity() const {
        return SessionIdentity::sign("transcript", profile, discovery, 3, device, discoveryKey);
    }
};

TEST_F(SessionIdentityTest, SignsReadsAndVerifies) {
    SessionIdentity identity = signedIdentity();
    // Both flags are set after signing, and verify() still has to accept the identity further
    // down.
    identity.deferredPrekeys = true;
    identity.supportsContactCards = true;
    const ValueMap written = identity.write();
    std::vector<std::string> keys;
    for (const auto& [key, value] : written) keys.push_back(key.asText());
    EXPECT_EQ(keys, (std::vector<std::string>{"kind", "profile", "proof", "discovery", "generation", "wireProof",
                                              "deferredPrekeys", "supportsContactCards"}));
    const auto read = SessionIdentity::read(BinaryCodec::decodeMap(BinaryCodec::encodeMap(written)));
    EXPECT_EQ(read, identity);
    EXPECT_EQ(BinaryCodec::encodeMap(read.write()), BinaryCodec::encodeMap(written));
    // The transcript is not among the written keys, so the receiver must supply its own. That is
    // what ties an identity to one session.
    EXPECT_NO_THROW(read.verify("transcript"));
}

TEST_F(SessionIdentityTest, RefusesProofsOfAnotherSessionOrKey) {
    const SessionIdentity identity = signedIdentity();
    const ValueMap written = identity.write();
    // Reads and verifies in one step, because a row may fail in either. The content and the
    // transcript are captured by copy for the later call.
    const auto readAndVerify = [](ValueMap content, std::string transcript) {
        return [content, transcript] { SessionIdentity::read(content).verify(transcript); };
    };
    // The right key for wireProof, but the wrong text: the signature itself is genuine and fails
    // only because of what it covers.
    const std::string otherProof = discoveryKey.sign("something else");
    // Real signatures over the very assertion, each by a key the identity
    // does not announce, beside a valid proof by the announced key.
    const MeshIdentity foreignKey = MeshIdentity::create();
    const std::string foreignWireProof =
        SessionIdentity::sign("transcript", profile, discovery, 3, device, foreignKey).wireProof;
    const std::string foreignProof =
        SessionIdentity::sign("transcript", profile, discovery, 3, foreignKey, discoveryKey).proof;
    // If a foreign proof were equal to the real one, its row would put back the original value and
    // test nothing. ASSERT stops before the table in that case.
    ASSERT_NE(foreignWireProof, identity.wireProof);
    ASSERT_NE(foreignProof, identity.proof);
    // Every row gives the same message, so the error does not tell which of the two proofs failed
    // or why. The swapped row shows that each proof is bound to its own key, although both are
    // real signatures from this identity.
    expectSessionFormatErrors({
        {"other transcript", readAndVerify(written, "replayed"), "Invalid private identity proof"},
        {"no proof", readAndVerify(withEntry(written, "proof", std::nullopt), "transcript"),
         "Invalid private identity proof"},
        {"no wire proof", readAndVerify(withEntry(written, "wireProof", std::nullopt), "transcript"),
         "Invalid private identity proof"},
        {"proofs swapped",
         readAndVerify(
             withEntry(withEntry(written, "proof", Value(identity.wireProof)), "wireProof", Value(identity.proof)),
             "transcript"),
         "Invalid private identity proof"},
        {"wire proof of other text", readAndVerify(withEntry(written, "wireProof", Value(otherProof)), "transcript"),
         "Invalid private identity proof"},
        {"wire proof signed by a foreign key",
         readAndVerify(withEntry(written, "wireProof", Value(foreignWireProof)), "transcript"),
         "Invalid private identity proof"},
        {"proof signed by a foreign key", readAndVerify(withEntry(written, "proof", Value(foreignProof)), "transcript"),
         "Invalid private identity proof"},
    });
}

TEST_F(SessionIdentityTest, RefusesMalformedIdentities) {
    const ValueMap written = signedIdentity().write();
    // Reads without verifying, so these refusals have to come from the reader itself, before a
    // signature is looked at.
    const auto read = [](ValueMap content) { return [content] { (void)SessionIdentity::read(content); }; };
    // The keys stay as they were and only the id changes, so the reader has to compute the id from
    // the keys to notice.
    PeerProfile wrongId = discovery;
    wrongId.id = "someone else";
    PeerProfile keyless = discovery;
    keyless.identity.reset();
    // The generation has to be a number from 0 up to kMaxGeneration; 2147483648 is 2^31, one more
    // than a signed 32-bit integer can hold. In the last two rows substr(1) drops the opening
    // brace of the profile text, so a second id can be put in front of the real one.
    expectSessionFormatErrors({
        {"profile as bytes", read(withEntry(written, "profile", Value(Bytes{1}))), "Invalid peer profile"},
        {"profile as a list text", read(withEntry(written, "profile", Value("[]"))), "Invalid peer profile"},
        {"no discovery", read(withEntry(written, "discovery", std::nullopt)), "Invalid peer profile"},
        {"negative generation", read(withEntry(written, "generation", Value(-1))),
         "Invalid current discovery identity"},
        {"generation past 32 bits", read(withEntry(written, "generation", Value(std::int64_t{2147483648}))),
         "Invalid current discovery identity"},
        {"generation as text", read(withEntry(written, "generation", Value("3"))),
         "Invalid current discovery identity"},
        {"discovery id of another key", read(withEntry(written, "discovery", Value(sessionProfileText(wrongId)))),
         "Invalid current discovery identity"},
        {"discovery without keys", read(withEntry(written, "discovery", Value(sessionProfileText(keyless)))),
         "Invalid current discovery identity"},
        // The texts are signed as they stand; a second member of one name
        // would let two readers see two profiles under one signature.
        {"profile naming its id twice",
         read(withEntry(written, "profile", Value(R"({"id":"someone else",)" + sessionProfileText(profile).substr(1)))),
         "Duplicate JSON object key"},
        {"discovery naming its id twice",
         read(withEntry(written, "discovery",
                        Value(R"({"id":"someone else",)" + sessionProfileText(discovery).substr(1)))),
         "Duplicate JSON object key"},
    });
    // The upper bound itself is accepted. The proofs were made for generation 3, so verify() is
    // left out here.
    EXPECT_NO_THROW(SessionIdentity::read(withEntry(written, "generation", Value(SessionIdentity::kMaxGeneration))));
}

// ---- datagrams --------------------------------------------------------------

TEST(SessionDatagram, RoundTripsAndBindsSessionAndSequence) {
    // The eight bytes of the sequence all differ, so a wrong byte order or a cut-off half would
    // show.
    const SessionDatagram datagram{"call-1", 0x0102030405060708, Bytes{9, 9}};
    const Bytes frame = datagram.write();
    const auto parsed = BinaryCodec::parse(frame);
    EXPECT_EQ(parsed.type, static_cast<int>(BinaryFrameType::sessionDatagram));
    // The sequence is written as eight bytes with the lowest first: 0x0102030405060708 becomes 8,
    // 7, 6 and so on down to 1.
    const Bytes sequence{8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(Bytes(parsed.payload.begin(), parsed.payload.end()),
              BinaryCodec::encodeMap(ValueMap{{"session", "call-1"}, {"sequence", sequence}, {"data", Bytes{9, 9}}}));
    EXPECT_EQ(SessionDatagram::read(frame), datagram);
    EXPECT_EQ(SessionDatagram::read(frame).write(), frame);
    // The binding is the datagram's map without its data. Both ends must build it byte for byte
    // alike, or a sealed datagram does not open.
    EXPECT_EQ(SessionDatagram::binding("call-1", 0x0102030405060708),
              BinaryCodec::encodeMap(ValueMap{{"session", "call-1"}, {"sequence", sequence}}));
}

TEST(SessionDatagram, RefusesOtherFramesAndBindings) {
    // Puts a map into a correct datagram frame, so that a failure comes from the payload and not
    // from the frame around it.
    const auto datagramFrame = [](const ValueMap& payload) {
        return BinaryCodec::frame(BinaryFrameType::sessionDatagram, BinaryCodec::encodeMap(payload));
    };
    const auto read = [](Bytes frame) { return [frame] { (void)SessionDatagram::read(frame); }; };
    const ValueMap valid{{"session", "s"}, {"sequence", Bytes(8)}, {"data", Bytes{}}};
    // Two stages with two errors: bytes that are no frame, or a frame of another type, give
    // kInvalidSessionDatagram; a datagram frame with a bad payload gives
    // kInvalidSessionDatagramBinding. The sequence needs exactly eight bytes, so 7 and 9 are both
    // refused.
    expectSessionFormatErrors({
        {"no frame", read(Bytes{1, 2, 3}), kInvalidSessionDatagram},
        {"a record frame", read(BinaryCodec::frame(BinaryFrameType::sessionRecord, Bytes{1})), kInvalidSessionDatagram},
        {"payload no map", read(BinaryCodec::frame(BinaryFrameType::sessionDatagram, Bytes{0xff})),
         kInvalidSessionDatagramBinding},
        {"session as bytes", read(datagramFrame(withEntry(valid, "session", Value(Bytes{1})))),
         kInvalidSessionDatagramBinding},
        {"short sequence", read(datagramFrame(withEntry(valid, "sequence", Value(Bytes(7))))),
         kInvalidSessionDatagramBinding},
        {"long sequence", read(datagramFrame(withEntry(valid, "sequence", Value(Bytes(9))))),
         kInvalidSessionDatagramBinding},
        {"data as text", read(datagramFrame(withEntry(valid, "data", Value("x")))), kInvalidSessionDatagramBinding},
    });
}

// ---- sealed records and datagrams -------------------------------------------

// Both ends of one direction of a connected session.
struct SessionCipherPair {
    // Both ends hold the same key and start at the same count. Each cipher keeps its own counter,
    // so the two stay in step only while records are opened in the order they were sealed.
    NoiseCipher sender{SecretBytes(Bytes(32, 0x31))};
    NoiseCipher receiver{SecretBytes(Bytes(32, 0x31))};
};

TEST(SessionRecord, OpensEachRecordOnlyInItsPlace) {
    SessionCipherPair pair;
    const ValueMap first = SessionPing{}.write();
    const ValueMap second = SessionData::write(Bytes{1, 2, 3});
    // The order of these two encrypt calls fixes the place of each record: the first is sealed
    // under count 0, the second under count 1. The frame is added after sealing.
    const Bytes firstFrame = SessionRecord::frame(pair.sender.encrypt(BinaryCodec::encodeMap(first)));
    const Bytes secondFrame = SessionRecord::frame(pair.sender.encrypt(BinaryCodec::encodeMap(second)));
    EXPECT_EQ(BinaryCodec::parse(firstFrame).type, static_cast<int>(BinaryFrameType::sessionRecord));

    EXPECT_EQ(SessionRecord::open(pair.receiver, BinaryCodec::parse(firstFrame).payload), first);
    EXPECT_EQ(SessionRecord::open(pair.receiver, BinaryCodec::parse(secondFrame).payload), second);

    // The first record again, one place late: refused, and the cipher is spent.
    test::expectError<AuthenticationError>(
        [&] { (void)SessionRecord::open(pair.receiver, BinaryCodec::parse(firstFrame).payload); },
        AuthenticationError::kMessage);
    // The error is now a StateError, not an AuthenticationError: after a failed open the cipher
    // refuses before it looks at the record. A session cannot go on with it.
    test::expectError<StateError>(
        [&] { (void)SessionRecord::open(pair.receiver, BinaryCodec::parse(secondFrame).payload); },
        "Noise cipher unavailable");
}

TEST(SessionRecord, RefusesAlteredShortAndUnreadableRecords) {
    // Uses a new sender for each record, so each is sealed at count 0, where the new receiver
    // below expects it. A refusal is then due to the record's content and not to its place.
    const auto sealed = [](ByteView plaintext) {
        NoiseCipher sender{SecretBytes(Bytes(32, 0x31))};
        return sender.encrypt(plaintext);
    };
    const auto open = [](Bytes payload) {
        return [payload] {
            // A failed open spends the cipher, so a shared receiver would give the wrong error
            // from the second case on.
            NoiseCipher receiver{SecretBytes(Bytes(32, 0x31))};
            (void)SessionRecord::open(receiver, payload);
        };
    };
    Bytes altered = sealed(BinaryCodec::encodeMap(SessionPing{}.write()));
    // Flips a single bit of the sealed bytes; decryption has to notice it before anything is
    // decoded.
    altered[0] ^= 1;
    test::expectError<AuthenticationError>(open(altered), AuthenticationError::kMessage);
    // A Noise ciphertext ends with a 16-byte tag, so 15 bytes cannot hold one, and the length is
    // refused before any decryption.
    test::expectError<FormatError>(open(Bytes(15)), "Invalid Noise ciphertext length");
    // This record is sealed correctly and passes authentication. The error comes from the codec
    // afterwards, because the byte inside is not a map.
    test::expectError<FormatError>(open(sealed(Bytes{0xff})), "Unsupported CBOR simple value");
}

TEST(SessionDatagram, OpensUnderItsSequenceAndBindingOnly) {
    SessionCipherPair pair;
    // seal takes the sequence from the sender's counter and advances it, so the caller never picks
    // a number: the two datagrams get 0 and 1, and the counter stands at 2.
    const SessionDatagram first = SessionDatagram::seal(pair.sender, "call-1", Bytes{1});
    const SessionDatagram second = SessionDatagram::seal(pair.sender, "call-1", Bytes{2});
    EXPECT_EQ(first.sequence, 0u);
    EXPECT_EQ(second.sequence, 1u);
    EXPECT_EQ(pair.sender.counter(), 2u);

    // Out of order is fine: each datagram carries its own nonce.
    EXPECT_EQ(SessionDatagram::read(second.write()).open(pair.receiver), Bytes{2});
    // Opening sequence 1 moves the receiver's counter to 2, just past the highest sequence opened.
    // The next line still opens sequence 0, so the counter does not shut out late datagrams.
    EXPECT_EQ(pair.receiver.counter(), 2u);
    EXPECT_EQ(SessionDatagram::read(first.write()).open(pair.receiver), Bytes{1});

    // Each changed datagram gets a new receiver, so an earlier failure cannot be the cause of a
    // later one.
    const auto refused = [](SessionDatagram datagram) {
        return [datagram] {
            NoiseCipher receiver{SecretBytes(Bytes(32, 0x31))};
            (void)datagram.open(receiver);
        };
    };
    // The sealed data is untouched in these copies; just the plain session or sequence beside it
    // changes. Since both belong to the binding, opening has to fail.
    SessionDatagram otherSession = second;
    otherSession.session = "call-2";
    SessionDatagram otherSequence = second;
    otherSequence.sequence = 0;
    SessionDatagram pastTheNonces = second;
    // This is 2^63, beyond the nonces the cipher accepts. It is reported as the same
    // authentication error as a forged datagram, not as a range error.
    pastTheNonces.sequence = 0x8000000000000000;
    for (const auto& [name, datagram] : std::vector<std::pair<const char*, SessionDatagram>>{
             {"another session", otherSession},
             {"another sequence", otherSequence},
             {"a sequence past the nonce range", pastTheNonces},
         }) {
        SCOPED_TRACE(name);
        test::expectError<AuthenticationError>(refused(datagram), AuthenticationError::kMessage);
    }
}

}  // namespace
}  // namespace ulvox
