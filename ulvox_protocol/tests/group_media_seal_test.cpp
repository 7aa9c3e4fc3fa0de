// Sealing, signing, authenticating and opening group media parcels, their
// stored record, and the acknowledgement payload: the coupling of kind and
// acknowledgement, the size bounds of the sealed part, the exact bytes of
// the small payloads, and every refusal with its type and message.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_media_ack.h"
#include "ulvox_protocol/groups/group_media_parcel.h"
#include "ulvox_protocol/mesh_identity.h"

namespace ulvox::group_media_seal_cases {
namespace {

using test::expectError;

// The seeds are fixed, so each identity keeps the same keys and identifier from run to run. The
// function-local static builds it once, on the first call, and the returned reference stays valid
// for the rest of the program. Alice, Bob and Carol must keep different seeds, because the refusal
// tests depend on their keys and identifiers differing.
const MeshIdentity& alice() {
    static const MeshIdentity identity = MeshIdentity::fromPrivateSeeds(Bytes(32, 0x11), Bytes(32, 0x12));
    return identity;
}
const MeshIdentity& bob() {
    static const MeshIdentity identity = MeshIdentity::fromPrivateSeeds(Bytes(32, 0x21), Bytes(32, 0x22));
    return identity;
}
const MeshIdentity& carol() {
    static const MeshIdentity identity = MeshIdentity::fromPrivateSeeds(Bytes(32, 0x31), Bytes(32, 0x32));
    return identity;
}

// Gives the public view of an identity, as another group member would hold it. The identity field
// can be reset, and the tests do that to get a member whose keys are not known.
PeerProfile member(const MeshIdentity& identity) {
    PeerProfile profile;
    profile.id = identity.id();
    profile.name = "member";
    profile.identity = identity.publicKeys();
    return profile;
}

// Fields that seal without error. No acknowledgement is set, because kind "block" refuses one, and
// the route is set because a route revision other than 0 needs it. Tests take a copy and change
// one field.
GroupMediaSealFields blockFields() {
    GroupMediaSealFields fields;
    fields.groupId = "GroupGroupGroupGroupGrou";
    fields.epoch = 3;
    fields.postId = alice().id() + ":TokenTokenTokenTokenTok1";
    fields.kind = "block";
    fields.route = std::string(64, 'a');
    fields.routeRevision = 2;
    return fields;
}

// Seals from Alice to Bob and signs as Alice, so tests that open the result pass Alice as the
// sender and Bob as the reader. The default fields are built anew on each call, so no change leaks
// between tests.
GroupMediaParcel sealBlock(ByteView payload, const GroupMediaSealFields& fields = blockFields()) {
    return GroupMediaParcel::seal(member(alice()), member(bob()), alice(), fields, payload);
}

// Decodes the signed inner body, whose keys are integers. The tests rely on key 0 for the version
// and key 9 for the sealed part.
ValueMap bodyMap(const GroupMediaParcel& parcel) { return CanonicalCbor::decode(parcel.body()).asMap(); }

// Stands for an authorization that never changes while a parcel is being opened. Tests of a
// withdrawn permission pass their own callback instead.
bool always() { return true; }

// For version 1 the kind decides: "ack" must carry an acknowledgement and the other known kinds
// must not. An unknown kind or a newer version is exempt, since its rules cannot be known: version
// 2 "ack" without an acknowledgement is accepted as a header, but supported() then answers false.
TEST(GroupMediaSealTest, KindAndAcknowledgementGoTogetherOnlyForTheKnownKinds) {
    const std::string acknowledged(64, 'c');
    const struct {
        std::int64_t version;
        const char* kind;
        bool withAcknowledgement;
        bool accepted;
        bool supported;
    } cases[] = {
        {1, "ack", false, false, true},       {1, "ack", true, true, true},
        {1, "block", true, false, true},      {1, "block", false, true, true},
        {1, "query", true, false, true},      {1, "inventory", false, true, true},
        {1, "complete", true, false, true},   {1, "stop", false, true, true},
        {1, "poke", true, true, false},       {1, "poke", false, true, false},
        {2, "block", true, true, false},      {2, "ack", false, true, false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(std::to_string(entry.version) + " " + entry.kind + (entry.withAcknowledgement ? " +" : " -"));
        // The values are positional, so they follow the member order of Fields. The two empty
        // optionals and the last 0 mean no acknowledgement, no route and no route revision.
        GroupMediaHeader::Fields fields{entry.version, "g", 1, "a", "b", "p", entry.kind, std::nullopt, std::nullopt, 0};
        if (entry.withAcknowledgement) fields.acknowledged = acknowledged;
        if (!entry.accepted) {
            // The rule is enforced in the constructor, so a header that breaks it never exists as
            // an object.
            expectError<FormatError>([&] { GroupMediaHeader{fields}; }, "Invalid group media context");
            continue;
        }
        EXPECT_EQ(GroupMediaHeader(fields).supported(), entry.supported);
    }
}

TEST(GroupMediaSealTest, TheHeaderRefusesEachBrokenRule) {
    // Each case starts from a header the constructor accepts and breaks one rule. The upper case
    // acknowledgement must also switch the kind to "ack": on a "block" the mere presence of an
    // acknowledgement would be refused, and the letter case would go untested.
    const struct {
        const char* name;
        std::function<void(GroupMediaHeader::Fields&)> change;
    } cases[] = {
        {"sender is recipient", [](auto& f) { f.recipient = f.sender; }},
        {"group with a colon", [](auto& f) { f.groupId = "a:b"; }},
        {"post of 257 bytes", [](auto& f) { f.postId = std::string(257, 'p'); }},
        {"epoch 0", [](auto& f) { f.epoch = 0; }},
        {"route revision without route", [](auto& f) { f.routeRevision = 3; }},
        {"acknowledgement in upper case", [](auto& f) { f.kind = "ack"; f.acknowledged = std::string(64, 'C'); }},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Built anew for each case, so that one change cannot carry over into the next. All cases
        // share one message, and the trace name is what tells them apart in a failure.
        GroupMediaHeader::Fields fields{1, "g", 1, "a", "b", "p", "block", std::nullopt, std::nullopt, 0};
        entry.change(fields);
        expectError<FormatError>([&] { GroupMediaHeader{fields}; }, "Invalid group media context");
    }
}

// The same content may travel by another route, so neither the route nor its revision may alter
// the context text.
TEST(GroupMediaSealTest, TheContextLeavesTheRouteOut) {
    GroupMediaHeader::Fields fields{1, "g", 1, "a", "b", "p", "block", std::nullopt, std::nullopt, 0};
    const std::string plain = GroupMediaHeader(fields).context();
    fields.route = std::string(64, '1');
    const std::string routed = GroupMediaHeader(fields).context();
    // Set after the route on purpose, as a revision without a route is refused by the constructor.
    fields.routeRevision = 9;
    EXPECT_EQ(plain, routed);
    EXPECT_EQ(plain, GroupMediaHeader(fields).context());
    // The counter-check: the epoch does change the context, which shows that the equalities above
    // do not come from a constant text.
    fields.epoch = 2;
    EXPECT_NE(plain, GroupMediaHeader(fields).context());
}

// A key that holds null must read like a key that is missing. The body is rebuilt with null under
// keys 7, 10 and 11, and the acknowledgement, the route and its revision then come back as absent.
TEST(GroupMediaSealTest, NullOptionalKeysReadAsAbsent) {
    const auto parcel = sealBlock(Bytes{1, 2, 3});
    ValueMap body = bodyMap(parcel);
    ValueMap plain;
    for (const auto& [key, value] : body) {
        if (key != Value(std::int64_t{10}) && key != Value(std::int64_t{11})) plain.set(key, value);
    }
    plain.set(Value(std::int64_t{7}), Value());
    plain.set(Value(std::int64_t{10}), Value());
    plain.set(Value(std::int64_t{11}), Value());
    // A parcel is a list of two byte strings: the encoded body and the signature over it. The old
    // signature no longer fits this rebuilt body, yet parse accepts the parcel, because checking
    // the signature is left to authenticate and open.
    const Bytes encoded = CanonicalCbor::encode(
        Value(ValueList{Value(CanonicalCbor::encode(Value(plain))), Value(parcel.signature())}));
    const auto read = GroupMediaParcel::parse(encoded);
    EXPECT_EQ(read.header().fields().acknowledged, std::nullopt);
    EXPECT_EQ(read.header().fields().route, std::nullopt);
    // The revision is a plain number without an empty state, so absence reads as 0.
    EXPECT_EQ(read.header().fields().routeRevision, 0);
}

TEST(GroupMediaSealTest, SealsSignsAndOpensForTheRecipientOnly) {
    const Bytes payload = {9, 8, 7, 6};
    const auto parcel = sealBlock(payload);
    EXPECT_TRUE(parcel.supported());
    EXPECT_EQ(parcel.header().fields().version, 1);
    EXPECT_EQ(parcel.header().fields().sender, alice().id());
    EXPECT_EQ(parcel.header().fields().recipient, bob().id());
    EXPECT_EQ(parcel.header().fields().route, std::string(64, 'a'));
    EXPECT_EQ(parcel.header().fields().routeRevision, 2);
    // Sealing adds 28 bytes to the payload: 4 bytes here give a sealed part of 32.
    EXPECT_EQ(bodyMap(parcel).find(Value(std::int64_t{9}))->asBytes().size(), payload.size() + 28);
    EXPECT_TRUE(parcel.authenticate(member(alice())));
    // The arguments are the sender's profile, the authorization callback, the reader's own
    // identity with its private keys, and the reader's profile.
    EXPECT_EQ(parcel.open(member(alice()), always, bob(), member(bob())), payload);
    // Read back from its bytes, it opens the same.
    const auto again = GroupMediaParcel::parse(parcel.bytes());
    // The identifier survives the trip through bytes, so a parcel that was received and the one
    // that was sent can be matched by it.
    EXPECT_EQ(again.id(), parcel.id());
    EXPECT_EQ(again.open(member(alice()), always, bob(), member(bob())), payload);
}

// A wrong or incomplete profile is an ordinary answer of false here, not an exception. open treats
// the same mismatch as an error.
TEST(GroupMediaSealTest, AuthenticateAnswersFalseForAnyoneButTheSigner) {
    const auto parcel = sealBlock(Bytes{1});
    // Carol's profile under Alice's identifier: the identifier matches, the key does not.
    PeerProfile impostor = member(carol());
    // Shows that a matching identifier is not enough: the signature is checked against the key in
    // the profile.
    impostor.id = alice().id();
    PeerProfile keyless = member(alice());
    keyless.identity.reset();
    EXPECT_FALSE(parcel.authenticate(member(carol())));
    EXPECT_FALSE(parcel.authenticate(member(bob())));
    EXPECT_FALSE(parcel.authenticate(impostor));
    EXPECT_FALSE(parcel.authenticate(keyless));
    // A body bit changed under the same signature.
    ValueMap body = bodyMap(parcel);
    // The new value is one that parse still accepts, so the altered body gets as far as
    // authenticate, and the false answer comes from the signature.
    body.set(Value(std::int64_t{2}), Value(std::int64_t{4}));
    const auto altered = GroupMediaParcel::parse(CanonicalCbor::encode(
        Value(ValueList{Value(CanonicalCbor::encode(Value(body))), Value(parcel.signature())})));
    EXPECT_FALSE(altered.authenticate(member(alice())));
}

// With 28 bytes added by sealing, the limit of 8192 leaves 8192 - 28 = 8164 bytes of payload. An
// empty payload is allowed and gives the lower bound of 28. One byte more than the largest, 8165,
// is refused as a wrong argument before any parcel exists.
TEST(GroupMediaSealTest, TheSealedPartSpansTwentyEightTo8192Bytes) {
    EXPECT_EQ(bodyMap(sealBlock(Bytes{})).find(Value(std::int64_t{9}))->asBytes().size(), 28U);
    const Bytes largest(GroupMediaParcel::kMaxPlaintextBytes, 0x5a);
    const auto parcel = sealBlock(largest);
    EXPECT_EQ(bodyMap(parcel).find(Value(std::int64_t{9}))->asBytes().size(), 8192U);
    EXPECT_EQ(parcel.open(member(alice()), always, bob(), member(bob())), largest);
    expectError<ArgumentError>([] { sealBlock(Bytes(8165, 0)); }, "Sealed packet too large");
}

// seal needs the signing identity to belong to the sender's profile and the recipient's profile to
// carry keys. Carol signing for Alice breaks the first condition, Bob without keys the second, and
// both give the same message.
TEST(GroupMediaSealTest, SealRefusesUnboundIdentitiesAndUnknownKinds) {
    PeerProfile keyless = member(bob());
    keyless.identity.reset();
    expectError<FormatError>(
        [] { GroupMediaParcel::seal(member(alice()), member(bob()), carol(), blockFields(), Bytes{}); },
        "Unbound group media identity");
    expectError<FormatError>(
        [&] { GroupMediaParcel::seal(member(alice()), keyless, alice(), blockFields(), Bytes{}); },
        "Unbound group media identity");
    // The header itself accepts an unknown kind, so that newer parcels can be read. Sealing is
    // stricter and refuses to produce one, with UnsupportedError.
    auto poke = blockFields();
    poke.kind = "poke";
    expectError<UnsupportedError>([&] { sealBlock(Bytes{}, poke); }, "Unknown group media kind");
    // "ack" is a known kind, so this gets past the kind check and fails on the missing
    // acknowledgement in the header.
    auto ack = blockFields();
    ack.kind = "ack";
    expectError<FormatError>([&] { sealBlock(Bytes{}, ack); }, "Invalid group media context");
}

TEST(GroupMediaSealTest, OpenRefusesEachChangedCondition) {
    const auto parcel = sealBlock(Bytes{4, 2});
    int asked = 0;
    // Answers true twice and false on the third question. It counts through a reference, so the
    // number of questions can be checked after the loop.
    const std::function<bool()> turnsFalse = [&asked] { return ++asked < 3; };
    // Each of these is a StateError with one message, whether the callback refuses, the reader is
    // not the recipient, or the private identity and the profile belong to different members
    // (Carol's keys with Bob's profile).
    const struct {
        const char* name;
        std::function<void()> open;
    } changed[] = {
        {"refused", [&] { parcel.open(member(alice()), [] { return false; }, bob(), member(bob())); }},
        {"not the recipient", [&] { parcel.open(member(alice()), always, carol(), member(carol())); }},
        {"other identity", [&] { parcel.open(member(alice()), always, carol(), member(bob())); }},
        {"refused after opening", [&] { parcel.open(member(alice()), turnsFalse, bob(), member(bob())); }},
    };
    for (const auto& entry : changed) {
        SCOPED_TRACE(entry.name);
        expectError<StateError>(entry.open, "Group media authorization changed");
    }
    // open asks exactly three times, and a refusal at the last question still withholds the
    // payload. Adding or removing a question in open changes this count and the meaning of
    // turnsFalse.
    EXPECT_EQ(asked, 3);
    // A wrong sender profile is a fault of the parcel's signature and not a changed authorization,
    // so the error type differs.
    expectError<FormatError>([&] { parcel.open(member(carol()), always, bob(), member(bob())); },
                             "Invalid group media signature");

    // A newer version, correctly signed, is read and refused only when opened.
    ValueMap body = bodyMap(parcel);
    // Only the version changes, from 1 to 2, and the body is then signed again. Without a new
    // signature, open could not be shown to refuse because of the version.
    body.set(Value(std::int64_t{0}), Value(std::int64_t{2}));
    const Bytes newerBody = CanonicalCbor::encode(Value(body));
    // The signature covers a list of the frame label and the body bytes, not the body alone.
    // signBytes returns base64 text, while the parcel carries the raw signature, hence the
    // decoding.
    const Bytes signature = base64Decode(alice().signBytes(CanonicalCbor::encode(
        Value(ValueList{Value(std::string(kGroupMediaFrameLabel)), Value(newerBody)}))));
    const auto newer = GroupMediaParcel::parse(CanonicalCbor::encode(Value(ValueList{Value(newerBody), Value(signature)})));
    // A newer parcel can still be parsed and attributed to its signer, and its content stays
    // closed until the program is updated.
    EXPECT_FALSE(newer.supported());
    EXPECT_TRUE(newer.authenticate(member(alice())));
    expectError<UnsupportedError>([&] { newer.open(member(alice()), always, bob(), member(bob())); },
                                  "Group media update required");
}

TEST(GroupMediaSealTest, AcknowledgementsAndControlPayloadsAreExactBytes) {
    // In CBOR 0x82 opens a list of two; then come the version 1 and the state. The states are
    // written as 0, 1 and 2, so reordering the enumeration would change the bytes sent.
    EXPECT_EQ(GroupMediaAck(GroupMediaAckState::stored).encode(), (Bytes{0x82, 0x01, 0x00}));
    EXPECT_EQ(GroupMediaAck(GroupMediaAckState::delivered).encode(), (Bytes{0x82, 0x01, 0x01}));
    EXPECT_EQ(GroupMediaAck(GroupMediaAckState::read).encode(), (Bytes{0x82, 0x01, 0x02}));
    // 0x81 opens a list of one, which holds just the version.
    EXPECT_EQ(CanonicalCbor::encode(Value(ValueList{Value(std::int64_t{1})})), (Bytes{0x81, 0x01}));
}

TEST(GroupMediaSealTest, DecodesAcknowledgementsAndRefusesEachOtherForm) {
    const auto cbor = [](ValueList list) { return CanonicalCbor::encode(Value(std::move(list))); };
    const Value one(std::int64_t{1});
    // Elements after the state are ignored whatever their type, so a later version of the payload
    // can append to the list without breaking this reader.
    EXPECT_EQ(GroupMediaAck::decode(cbor({one, Value(std::int64_t{2}), Value("later")})).state(),
              GroupMediaAckState::read);
    EXPECT_EQ(GroupMediaAck::decode(cbor({one, Value(std::int64_t{2}), Value(ValueMap{})})).state(),
              GroupMediaAckState::read);
    EXPECT_EQ(GroupMediaAck::decode(Bytes{0x82, 0x01, 0x00}).state(), GroupMediaAckState::stored);
    // Two kinds of refusal are kept apart. Version 2 and state 3 are well formed but unknown, so
    // they ask for an update. State -1, text in place of a number and a short list are malformed.
    // The size is judged first: 8165 zero bytes give the size message, not the one for bad
    // content.
    const struct {
        const char* name;
        Bytes bytes;
        bool unsupported;
        const char* message;
    } cases[] = {
        {"too large", Bytes(8165, 0), false, "Group media acknowledgement too large"},
        {"only a version", cbor({one}), false, "Invalid group media acknowledgement"},
        {"a map", CanonicalCbor::encode(Value(ValueMap{})), false, "Invalid group media acknowledgement"},
        {"text version", cbor({Value("1"), one}), false, "Invalid group media acknowledgement"},
        {"not CBOR", Bytes{0xff}, false, "Invalid group media acknowledgement"},
        {"version 2", cbor({Value(std::int64_t{2}), Value(std::int64_t{0})}), true,
         "Group media acknowledgement update required"},
        {"state -1", cbor({one, Value(std::int64_t{-1})}), false, "Invalid group media acknowledgement state"},
        {"state as text", cbor({one, Value("read")}), false, "Invalid group media acknowledgement state"},
        {"state 3", cbor({one, Value(std::int64_t{3})}), true, "Group media acknowledgement state update required"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // The expected type is a template argument and must be fixed when compiling, so the table
        // holds a flag and the two calls are written out.
        if (entry.unsupported) {
            expectError<UnsupportedError>([&] { GroupMediaAck::decode(entry.bytes); }, entry.message);
        } else {
            expectError<FormatError>([&] { GroupMediaAck::decode(entry.bytes); }, entry.message);
        }
    }
}

TEST(GroupMediaSealTest, TheStoredRecordRestoresTheSameParcel) {
    const auto parcel = sealBlock(Bytes{5});
    const ValueMap record = parcel.toRecord();
    EXPECT_EQ(record.get("format"), Value("groupMedia"));
    // The record keeps the whole parcel as base64 text, signature included, so restoring needs no
    // other field than the format.
    EXPECT_EQ(record.get("packet"), Value(base64Encode(parcel.bytes())));
    const auto restored = GroupMediaParcel::restore(Value(record));
    EXPECT_EQ(restored.id(), parcel.id());
    // The bytes are copied into owned buffers, so that the contents are compared.
    EXPECT_EQ(Bytes(restored.bytes().begin(), restored.bytes().end()),
              Bytes(parcel.bytes().begin(), parcel.bytes().end()));

    // A packet text of the longest base64 length reaches the parcel reader.
    const std::string longest = base64Encode(Bytes(GroupMediaParcel::kMaxBytes + 1, 0)).substr(0, 21848);
    // Guards the number 21848 used above and in the cases below. Base64 writes 3 bytes as 4
    // characters, so this length can hold up to 21848 / 4 * 3 = 16386 bytes. Several byte counts
    // share one text length, which is why the text limit alone cannot replace the size check in
    // the parcel reader.
    ASSERT_EQ(base64Encode(Bytes(GroupMediaParcel::kMaxBytes, 0)).size(), 21848U);
    expectError<FormatError>(
        [&] { GroupMediaParcel::restore(Value(ValueMap{{"format", "groupMedia"}, {"packet", longest}})); },
        "Group media parcel too large");
    // One character over the limit is refused as a bad record and not as a large parcel. The two
    // format cases reuse the valid packet, so the format alone is at fault there.
    const struct {
        const char* name;
        Value record;
    } refused[] = {
        {"21849 characters", Value(ValueMap{{"format", "groupMedia"}, {"packet", std::string(21849, 'A')}})},
        {"other format", Value(ValueMap{{"format", "group"}, {"packet", record.get("packet")}})},
        {"no format", Value(ValueMap{{"packet", record.get("packet")}})},
        {"packet as bytes", Value(ValueMap{{"format", "groupMedia"}, {"packet", Value(Bytes{1})}})},
        {"not base64", Value(ValueMap{{"format", "groupMedia"}, {"packet", "*"}})},
        {"a list", Value(ValueList{})},
    };
    for (const auto& entry : refused) {
        SCOPED_TRACE(entry.name);
        expectError<FormatError>([&] { GroupMediaParcel::restore(entry.record); }, "Invalid saved group media parcel");
    }
}

}  // namespace
}  // namespace ulvox::group_media_seal_cases
