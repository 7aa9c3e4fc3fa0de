// The finding control: the field rules per method, counters and beacon names
// at their edges, the wire map and its reading back, the versions and
// methods of newer devices, and the beacon receive path's first look.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/finding/beacon_mesh_frame.h"
#include "ulvox_protocol/finding/finding_control.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh/private_application.h"

namespace ulvox {
namespace {

using test::expectError;

// The three identifiers differ, so a grant and a challenge that changed places would fail the
// equality checks. Each has 24 characters, which makes the packed text of all three 72 characters
// long.
const std::string kId = "AAECAwQFBgcICQoLDA0ODxAR";
const std::string kGrant = "EhMUFRYXGBkaGxwdHh8gISIj";
const std::string kChallenge = "JCUmJygpKissLS4vMDEyMzQ1";

// With no argument the state stays absent, which is not the same as false: ring refuses any state,
// while ringAck and searchAck carry one.
FindingControlFields withGrant(std::optional<bool> state = std::nullopt) {
    FindingControlFields fields;
    fields.grant = kGrant;
    fields.state = state;
    return fields;
}

// Offer and answer need grant, family and non-empty parameters together. The three bytes are
// arbitrary filler, as the tests never interpret them.
FindingControlFields uwb(FindingUwbFamily family = FindingUwbFamily::fira) {
    FindingControlFields fields = withGrant();
    fields.family = family;
    fields.parameters = Bytes{1, 2, 3};
    return fields;
}

// A valid control of every method, in method order.
std::vector<FindingControl> everyMethod() {
    // Permission is the method that carries a state without a grant. The state has to be true here
    // because a beacon name is refused beside a false one.
    FindingControlFields permission;
    permission.state = true;
    permission.beaconName = "Anna's phone";
    FindingControlFields challenged = withGrant();
    challenged.challenge = kChallenge;
    std::vector<FindingControl> all;
    // The position of each entry equals the numeric value of its method. Other tests rely on this,
    // taking element 11 as the UWB offer, so a method inserted in the middle shifts every index
    // written out below.
    all.emplace_back(kId, FindingMethod::permission, 7, permission);
    all.emplace_back(kId, FindingMethod::status, 7, withGrant(true));
    // A query goes out with revision 0 and no optional fields; revision 1 is refused for it, as
    // the constructor cases show.
    all.emplace_back(kId, FindingMethod::query, 0);
    all.emplace_back(kId, FindingMethod::search, 7, [] {
        FindingControlFields fields = withGrant();
        fields.sequence = 3;
        return fields;
    }());
    all.emplace_back(kId, FindingMethod::searchAck, 7, withGrant(false));
    all.emplace_back(kId, FindingMethod::stop, 7, withGrant());
    all.emplace_back(kId, FindingMethod::ring, 7, withGrant());
    all.emplace_back(kId, FindingMethod::ringAck, 7, withGrant(true));
    all.emplace_back(kId, FindingMethod::ringStop, 7, withGrant());
    all.emplace_back(kId, FindingMethod::probe, 7, challenged);
    all.emplace_back(kId, FindingMethod::probeReply, 7, challenged);
    all.emplace_back(kId, FindingMethod::uwbOffer, 7, uwb());
    all.emplace_back(kId, FindingMethod::uwbAnswer, 7, uwb(FindingUwbFamily::appleNearbyInteraction));
    all.emplace_back(kId, FindingMethod::uwbStop, 7, withGrant());
    all.emplace_back(kId, FindingMethod::beaconExitRequest, 7, withGrant());
    all.emplace_back(kId, FindingMethod::beaconExitChallenge, 7, challenged);
    all.emplace_back(kId, FindingMethod::beaconExitConfirm, 7, challenged);
    all.emplace_back(kId, FindingMethod::beaconExitAck, 7, challenged);
    return all;
}

// The changes are applied to the finished map of a valid control, after the constructor has run.
// That lets a test hand parse values the constructor would never let through, such as revision -1,
// while the rest of the map stays valid.
ValueMap wire(const FindingControl& control, const std::vector<std::pair<std::string, Value>>& changes = {}) {
    ValueMap map = control.toJson();
    for (const auto& [key, value] : changes) map.set(key, value);
    return map;
}

TEST(FindingControlTest, EveryMethodRoundTripsThroughTheBinaryMapAndJson) {
    const auto all = everyMethod();
    // A fatal check, because the loop would otherwise pass while silently leaving out a method
    // that has no example in the list.
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kFindingMethodCount));
    for (std::size_t index = 0; index < all.size(); ++index) {
        const FindingControl& control = all[index];
        SCOPED_TRACE(index);
        EXPECT_EQ(static_cast<std::size_t>(control.method()), index);
        const ValueMap decoded = BinaryCodec::decodeMap(BinaryCodec::encodeMap(control.toJson()));
        EXPECT_EQ(FindingControl::parse(Value(decoded)), control);
        // Controls with parameters skip the JSON leg: JSON has no byte type, and parse refuses a
        // payload that arrives as text. In this list that leaves out the UWB offer and answer.
        if (!control.parameters()) {
            EXPECT_EQ(FindingControl::parse(parseJson(toJsonText(Value(control.toJson())))), control);
        }
    }
}

TEST(FindingControlTest, TheWireMapKeepsItsKeyOrderAndPacksTheIdentifiers) {
    FindingControlFields fields = withGrant();
    fields.challenge = kChallenge;
    fields.sequence = 0;
    // 4294967295 is 2^32 - 1, the highest revision accepted, so the wire map is also built at the
    // upper edge of the counter.
    const FindingControl probe(kId, FindingMethod::probe, 4294967295LL, fields);
    const ValueMap map = probe.toJson();
    std::vector<std::string> keys;
    for (const auto& [key, value] : map) keys.push_back(*key.text());
    // Comparing vectors checks the order as well as the set of keys. A zero sequence is still
    // written, while absent fields such as the state leave no key behind.
    EXPECT_EQ(keys, (std::vector<std::string>{"kind", "version", "method", "revision", "sequence", "packedIds"}));
    EXPECT_EQ(map.get("method"), Value(9));
    EXPECT_EQ(map.get("sequence"), Value(0));
    // The order is id, grant, challenge. Parsing tells the three apart by position alone, so it
    // must be the same on both sides.
    const std::vector<std::string> ids{kId, kGrant, kChallenge};
    EXPECT_EQ(map.get("packedIds"), Value(InventoryIds::pack(ids)));
    // 3 x 24 = 72, which leaves no room for separators or a count in the packed text.
    EXPECT_EQ(map.get("packedIds").text()->size(), 72u);

    // Element 11 is the UWB offer. It never sets a sequence, yet the key appears in the map, and
    // it adds the family under text and the parameters under payload.
    const ValueMap offer = everyMethod()[11].toJson();
    keys.clear();
    for (const auto& [key, value] : offer) keys.push_back(*key.text());
    EXPECT_EQ(keys, (std::vector<std::string>{"kind", "version", "method", "revision", "sequence", "packedIds", "text",
                                              "payload"}));
    EXPECT_EQ(offer.get("text"), Value("fira"));
}

TEST(FindingControlTest, DirectOnlyAndBeaconRecoveryMethods) {
    for (const FindingControl& control : everyMethod()) {
        const auto index = static_cast<int>(control.method());
        // Indexes 9 and 10 are probe and probe reply, and 14 to 17 are the four beacon exit
        // methods. Everything in beacon recovery is therefore also direct only, but not the other
        // way round.
        EXPECT_EQ(control.directOnly(), index == 9 || index == 10 || index >= 14) << index;
        EXPECT_EQ(control.beaconRecovery(), index >= 14) << index;
    }
}

TEST(FindingControlTest, ConstructorRefusals) {
    struct Case {
        const char* name;
        FindingMethod method;
        // Signed and 64 bits wide, so that -1 and 2^32 reach the constructor as they are instead
        // of wrapping into the valid range.
        std::int64_t revision;
        FindingControlFields fields;
        std::string id;
        const char* message;
    };
    // Starts from fields with a valid grant and applies one change, so that a case is refused for
    // that change and not for a missing grant.
    const auto fields = [](auto change) {
        FindingControlFields built = withGrant();
        change(built);
        return built;
    };
    const std::vector<Case> cases{
        {"parameters above 8164 bytes", FindingMethod::uwbOffer, 0,
         fields([](auto& f) {
             f.family = FindingUwbFamily::fira;
             // One byte above the parameter limit. The case with 8164 bytes further down passes
             // this limit and is refused with another message, because the control as a whole is
             // then too large.
             f.parameters = Bytes(8165, 1);
         }),
         kId, "Oversized finding parameters"},
        {"an id that is no token", FindingMethod::ring, 0, withGrant(), "short", "Invalid inventory ID"},
        {"a grant that is no token", FindingMethod::ring, 0, fields([](auto& f) { f.grant = "x"; }), kId,
         "Invalid inventory ID"},
        {"revision 2^32", FindingMethod::ring, 4294967296LL, withGrant(), kId, "Invalid finding counter"},
        {"revision -1", FindingMethod::ring, -1, withGrant(), kId, "Invalid finding counter"},
        {"sequence 2^32", FindingMethod::ring, 0, fields([](auto& f) { f.sequence = 4294967296LL; }), kId,
         "Invalid finding counter"},
        {"query of revision 1", FindingMethod::query, 1, {}, kId, "Unexpected finding counter"},
        {"permission of sequence 1", FindingMethod::permission, 0,
         [] {
             // Built from empty fields, since permission refuses a grant and the case would no
             // longer be about the sequence.
             FindingControlFields f;
             f.state = true;
             f.sequence = 1;
             return f;
         }(),
         kId, "Unexpected finding counter"},
        {"exit request of sequence 1", FindingMethod::beaconExitRequest, 0,
         fields([](auto& f) { f.sequence = 1; }), kId, "Unexpected finding counter"},
        {"status true without grant", FindingMethod::status, 0,
         [] {
             // Only a granted status needs the grant: the same control with state false and no
             // grant is accepted in the status test below.
             FindingControlFields f;
             f.state = true;
             return f;
         }(),
         kId, "Invalid finding method fields"},
        {"status false with challenge", FindingMethod::status, 0,
         fields([](auto& f) {
             // A denied status may keep its grant but not a challenge. With state true the same
             // challenge is allowed.
             f.state = false;
             f.challenge = kChallenge;
         }),
         kId, "Invalid finding method fields"},
        {"ring with state", FindingMethod::ring, 0, withGrant(true), kId, "Invalid finding method fields"},
        {"ring ack without state", FindingMethod::ringAck, 0, withGrant(), kId, "Invalid finding method fields"},
        {"ring without grant", FindingMethod::ring, 0, {}, kId, "Invalid finding method fields"},
        {"permission with grant", FindingMethod::permission, 0, withGrant(true), kId,
         "Invalid finding method fields"},
        {"probe without challenge", FindingMethod::probe, 0, withGrant(), kId, "Invalid finding method fields"},
        {"search with challenge", FindingMethod::search, 0, fields([](auto& f) { f.challenge = kChallenge; }), kId,
         "Invalid finding method fields"},
        {"search with family", FindingMethod::search, 0, fields([](auto& f) { f.family = FindingUwbFamily::fira; }),
         kId, "Invalid finding method fields"},
        {"offer without parameters", FindingMethod::uwbOffer, 0,
         fields([](auto& f) { f.family = FindingUwbFamily::fira; }), kId, "Invalid finding method fields"},
        {"offer with empty parameters", FindingMethod::uwbOffer, 0,
         fields([](auto& f) {
             f.family = FindingUwbFamily::fira;
             // The optional is set but holds no bytes. This is refused with the same message as
             // parameters that are missing altogether.
             f.parameters = Bytes{};
         }),
         kId, "Invalid finding method fields"},
        {"offer of 8164 parameter bytes", FindingMethod::uwbOffer, 0,
         fields([](auto& f) {
             f.family = FindingUwbFamily::fira;
             // Exactly at the parameter limit, so the first size check lets it through and the
             // limit on the whole control is what refuses it.
             f.parameters = Bytes(8164, 1);
         }),
         kId, "Oversized finding control"},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        expectError<FormatError>([&] { FindingControl(entry.id, entry.method, entry.revision, entry.fields); },
                                 entry.message);
    }
}

TEST(FindingControlTest, CountersAtTheirEdges) {
    EXPECT_EQ(FindingControl(kId, FindingMethod::ring, 4294967295LL, withGrant()).revision(), 4294967295u);
    const FindingControl ring(kId, FindingMethod::ring, 5, withGrant());
    struct Case {
        const char* name;
        Value revision;
        bool accepted;
    };
    // A revision may arrive as a floating number if it is whole: 3.0 is taken, 1.5 is not. Text is
    // not converted, and null does not count as zero.
    const Case cases[] = {{"2^32 - 1", Value(std::int64_t{4294967295LL}), true},
                          {"3.0", Value(3.0), true},
                          {"2^32", Value(std::int64_t{4294967296LL}), false},
                          {"-1", Value(-1), false},
                          {"1.5", Value(1.5), false},
                          {"text", Value("1"), false},
                          {"null", Value(), false}};
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        const Value map(wire(ring, {{"revision", entry.revision}}));
        if (entry.accepted) {
            EXPECT_TRUE(FindingControl::parse(map).has_value());
        } else {
            // Parsing reports a bad counter as invalid fields, whereas the constructor given the
            // same 2^32 reports an invalid finding counter.
            expectError<FormatError>([&] { FindingControl::parse(map); }, "Invalid finding fields");
        }
    }
    // A missing sequence is not read as 0, which is why toJson writes the key even for a method
    // that does not use it.
    ValueMap noSequence = ring.toJson();
    noSequence.erase("sequence");
    expectError<FormatError>([&] { FindingControl::parse(Value(noSequence)); }, "Invalid finding fields");
}

TEST(FindingControlTest, StatusGrantsAndChallenges) {
    FindingControlFields denied;
    denied.state = false;
    EXPECT_NO_THROW(FindingControl(kId, FindingMethod::status, 0, denied));
    EXPECT_NO_THROW(FindingControl(kId, FindingMethod::status, 0, withGrant(false)));
    FindingControlFields full = withGrant(true);
    full.challenge = kChallenge;
    const FindingControl status(kId, FindingMethod::status, 0, full);

    // Leaving out the third identifier turns the control into one without a challenge. It still
    // parses, because a granted status may carry a challenge but does not need one.
    const std::vector<std::string> two{kId, kGrant};
    const auto parsed = FindingControl::parse(Value(wire(status, {{"packedIds", InventoryIds::pack(two)}})));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->grant(), kGrant);
    EXPECT_FALSE(parsed->challenge().has_value());

    // No method has a use for a fourth identifier, so the count is refused even though each
    // identifier is valid by itself.
    const std::vector<std::string> four{kId, kGrant, kChallenge, kId};
    expectError<FormatError>(
        [&] { FindingControl::parse(Value(wire(status, {{"packedIds", InventoryIds::pack(four)}}))); },
        "Invalid finding purposes");
    // The id alone is enough for a query, but ring needs a grant too. The message differs from the
    // constructor's for a ring without grant, so parsing judges the number of identifiers first.
    const std::vector<std::string> one{kId};
    const FindingControl ring(kId, FindingMethod::ring, 0, withGrant());
    expectError<FormatError>(
        [&] { FindingControl::parse(Value(wire(ring, {{"packedIds", InventoryIds::pack(one)}}))); },
        "Invalid finding purposes");
}

TEST(FindingControlTest, BeaconNames) {
    const auto named = [](std::string name, FindingMethod method = FindingMethod::permission, bool state = true) {
        FindingControlFields fields;
        fields.state = state;
        // A status with state true needs a grant. Without it the control would be refused for its
        // fields before the name had any say.
        if (method == FindingMethod::status) fields.grant = kGrant;
        fields.beaconName = std::move(name);
        return FindingControl(kId, method, 0, fields);
    };
    EXPECT_EQ(named(std::string(80, 'b')).beaconName(), std::string(80, 'b'));
    EXPECT_NO_THROW(named("Beacon", FindingMethod::status));
    // The last text is split into two literals because a hex escape takes in every hex digit after
    // it: joined up, the c of "con" would become part of the escape.
    const struct {
        const char* name;
        std::string text;
    } refused[] = {{"81 characters", std::string(81, 'b')},
                   {"empty", ""},
                   {"a leading space", " Beacon"},
                   {"a double space", "Bea  con"},
                   {"a control character", "Bea\x01"
                                           "con"}};
    for (const auto& entry : refused) {
        SCOPED_TRACE(entry.name);
        expectError<FormatError>([&] { named(entry.text); }, "Invalid beacon name");
    }
    // The name itself is fine here; it is refused because the state is false.
    expectError<FormatError>([&] { named("Beacon", FindingMethod::permission, false); }, "Invalid beacon name");
    expectError<FormatError>(
        [&] {
            // Grant and state are what a ring ack requires, which leaves the name as the only
            // reason for the refusal.
            FindingControlFields fields = withGrant(true);
            fields.beaconName = "Beacon";
            FindingControl(kId, FindingMethod::ringAck, 0, fields);
        },
        "Invalid beacon name");
}

TEST(FindingControlTest, ParsingOtherValuesAndNewerVersions) {
    const FindingControl ring(kId, FindingMethod::ring, 0, withGrant());
    // Two outcomes are kept apart from here on. A value that is no finding, or comes from a newer
    // device, gives an empty result, while a known version with malformed content throws.
    EXPECT_FALSE(FindingControl::parse(Value("finding")).has_value());
    EXPECT_FALSE(FindingControl::parse(Value(wire(ring, {{"kind", "area"}}))).has_value());
    EXPECT_FALSE(FindingControl::parse(Value(wire(ring, {{"version", 2}}))).has_value());
    // Version 1.5 counts as unknown and not as malformed, and 1.0 is the same as 1.
    EXPECT_FALSE(FindingControl::parse(Value(wire(ring, {{"version", 1.5}}))).has_value());
    EXPECT_TRUE(FindingControl::parse(Value(wire(ring, {{"version", 1.0}}))).has_value());
    // 18 is the first number after the last known method, 17, and is passed over as something
    // newer. A missing or negative method cannot be that, so both throw.
    EXPECT_FALSE(FindingControl::parse(Value(wire(ring, {{"method", 18}}))).has_value());
    ValueMap noMethod = ring.toJson();
    noMethod.erase("method");
    expectError<FormatError>([&] { FindingControl::parse(Value(noMethod)); }, "Invalid finding method");
    expectError<FormatError>([&] { FindingControl::parse(Value(wire(ring, {{"method", -1}}))); },
                             "Invalid finding method");

    // Each entry adds one key that a ring does not normally have, with a value of the wrong type.
    // The type is refused before the rules of the method are applied, as the message shows.
    const struct {
        const char* name;
        std::string key;
        Value value;
    } badFields[] = {{"state text", "state", Value("yes")},
                     {"name bytes", "name", Value(Bytes{1})},
                     {"text number", "text", Value(3)},
                     {"payload text", "payload", Value("AQID")}};
    for (const auto& entry : badFields) {
        SCOPED_TRACE(entry.name);
        expectError<FormatError>([&] { FindingControl::parse(Value(wire(ring, {{entry.key, entry.value}}))); },
                                 "Invalid finding fields");
    }
    // Four characters are not a whole number of 24-character identifiers, so unpacking refuses the
    // text before any identifier is looked at.
    expectError<FormatError>([&] { FindingControl::parse(Value(wire(ring, {{"packedIds", "AAAA"}}))); },
                             "Invalid packed inventory length");
}

TEST(FindingControlTest, UwbFamilies) {
    // Held as a copy, since the vector it comes from is gone at the end of this statement.
    const FindingControl offer = everyMethod()[11];
    // An unknown family on an offer may come from a newer device and gives an empty result. A
    // search can have no family at all, so there the same text is an error, and a known family
    // fails on the method's fields instead.
    EXPECT_FALSE(FindingControl::parse(Value(wire(offer, {{"text", "lidar"}}))).has_value());
    const FindingControl search(kId, FindingMethod::search, 0, withGrant());
    expectError<FormatError>([&] { FindingControl::parse(Value(wire(search, {{"text", "lidar"}}))); },
                             "Unexpected finding family");
    expectError<FormatError>([&] { FindingControl::parse(Value(wire(search, {{"text", "fira"}}))); },
                             "Invalid finding method fields");
}

// The session is passed as a Value and not as text, so that a test can also put a number in its
// place.
Bytes datagram(const Value& session) {
    return BinaryCodec::frame(BinaryFrameType::sessionDatagram,
                              BinaryCodec::encodeMap(ValueMap{{"session", session}, {"data", Bytes{1, 2}}}));
}

TEST(BeaconMeshFrameTest, TakesDatagramsOfFullSessionsAndSealedFrames) {
    const auto full = BeaconMeshFrame::read(datagram(Value(std::string(32, 's'))));
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->kind, BeaconMeshFrame::Kind::noiseDatagram);
    EXPECT_EQ(full->session, std::string(32, 's'));
    // Only exactly 32 characters pass: 24 and 33 give an empty result, and so does the number 32,
    // without an exception.
    EXPECT_FALSE(BeaconMeshFrame::read(datagram(Value(std::string(24, 's')))).has_value());
    EXPECT_FALSE(BeaconMeshFrame::read(datagram(Value(std::string(33, 's')))).has_value());
    EXPECT_FALSE(BeaconMeshFrame::read(datagram(Value(32))).has_value());
    // The kind follows from the frame type alone. Three arbitrary bytes are enough, so a sealed
    // result says nothing about whether the contents can be opened.
    const auto sealed = BeaconMeshFrame::read(BinaryCodec::frame(BinaryFrameType::signedSealed, Bytes{1, 2, 3}));
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed->kind, BeaconMeshFrame::Kind::sealed);
    // A well-formed frame of another type is passed over with an empty result, but bytes that are
    // no frame at all throw. Callers of read have to handle both.
    EXPECT_FALSE(BeaconMeshFrame::read(BinaryCodec::frame(BinaryFrameType::applicationFrame, Bytes{})).has_value());
    EXPECT_THROW(BeaconMeshFrame::read(Bytes{1, 2, 3}), FormatError);
}

TEST(BeaconMeshFrameTest, AnswersOnlyTheFindingMethodsOfBeaconMode) {
    for (const FindingControl& control : everyMethod()) {
        const auto index = static_cast<int>(control.method());
        const Bytes opened =
            encodeApplicationEnvelope(ValueMap{{"type", "finding"}, {"payload", Value(control.toJson())}});
        // Not answered are 0, 1, 4, 7 and 10: permission, status, search ack, ring ack and probe
        // reply. The ranges are written as numbers, so they must be revisited if the method order
        // changes.
        const bool answered = index == 2 || index == 3 || index == 5 || index == 6 || index == 8 || index == 9 ||
                              (index >= 11 && index <= 17);
        EXPECT_EQ(BeaconMeshFrame::readFinding(opened).has_value(), answered) << index;
    }
    // Ring is index 6 and is answered in the loop above, so the empty results below come from the
    // changed envelope type and the changed method number.
    const FindingControl ring(kId, FindingMethod::ring, 0, withGrant());
    EXPECT_FALSE(BeaconMeshFrame::readFinding(
                     encodeApplicationEnvelope(ValueMap{{"type", "reaction"}, {"payload", Value(ring.toJson())}}))
                     .has_value());
    // FindingControl::parse throws on method -1, but readFinding turns that into an empty result.
    EXPECT_FALSE(BeaconMeshFrame::readFinding(
                     encodeApplicationEnvelope(ValueMap{{"type", "finding"}, {"payload", Value(wire(ring, {{"method", -1}}))}}))
                     .has_value());
    // Unlike read, which throws on bytes it cannot decode as a frame, readFinding answers an
    // undecodable envelope with an empty result.
    EXPECT_FALSE(BeaconMeshFrame::readFinding(Bytes{9, 9}).has_value());
}

}  // namespace
}  // namespace ulvox
