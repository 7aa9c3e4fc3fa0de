// The readers of what gatherings receive over the mesh: the link frames
// that carry an exchange's session (dropped unless exactly one of three
// shapes), the parcel and delegation payloads (refused with their own
// texts) and the arrival control messages inside a joining session.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_wire.h"

namespace ulvox::test {
namespace {

using transport::GatheringArrivalControl;
using transport::GatheringDelegationMessage;
using transport::GatheringLinkFrame;
using transport::GatheringParcelPayload;

// Exactly 32 characters long, the length a session must have: the tests below show that 31 and 33
// are dropped. The selector's 24 and the reference's 64 lowercase hex characters are fixed in the
// same way.
const std::string kSession(32, 'S');
const std::string kSelector(24, 'x');
const std::string kReference(64, 'a');

// A commit inside a session control frame. It serves both as the data of a link frame and as the
// sample that isSessionStart accepts.
Bytes sessionCommit() {
    return BinaryCodec::frame(BinaryFrameType::sessionControl,
                              BinaryCodec::encodeMap(ValueMap{{"type", "commit"}, {"version", 4}}));
}

// The smallest accepted map, with three entries and no selector.
ValueMap joinFrame() { return ValueMap{{"type", "gatheringFrame"}, {"session", kSession}, {"data", sessionCommit()}}; }

// The joining entries plus a selector under "payload", four in all. Resume and recovery differ in
// the type text alone, so one helper builds both.
ValueMap resumeFrame(const char* type = "gatheringResumeFrame") {
    return ValueMap{{"type", type}, {"session", kSession}, {"data", sessionCommit()}, {"payload", kSelector}};
}

// Takes the map by value, so the base frame stays untouched and each row differs from it by one
// change. An existing key is replaced and a new one is added: "extra" makes a fifth entry, while
// "type" keeps the count.
ValueMap with(ValueMap map, const char* key, Value value) {
    map.set(Value(key), std::move(value));
    return map;
}

TEST(GatheringLinkFrameTest, TakesTheThreeShapes) {
    struct Row {
        const char* name;
        ValueMap map;
        GatheringLinkFrame::Kind kind;
    };
    // Besides the plain shapes, two rows sit on the limits. "Az09_-" is 6 characters and 26 more
    // make 32, mixing both letter cases, digits, underscore and hyphen, and 12000 bytes is the
    // largest data taken.
    const std::vector<Row> rows{
        {"joining", joinFrame(), GatheringLinkFrame::Kind::join},
        {"resume", resumeFrame(), GatheringLinkFrame::Kind::resume},
        {"recovery", resumeFrame("gatheringRecoveryFrame"), GatheringLinkFrame::Kind::recovery},
        {"session of the whole alphabet",
         with(joinFrame(), "session", std::string("Az09_-") + std::string(26, 'q')), GatheringLinkFrame::Kind::join},
        {"12,000 bytes of data", with(joinFrame(), "data", Bytes(12000, 1)), GatheringLinkFrame::Kind::join},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto frame = GatheringLinkFrame::read(row.map);
        // Must stop the test on an empty result, since the lines below dereference the frame.
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->kind, row.kind);
        // A joining frame carries no selector, whereas the other two kinds must.
        EXPECT_EQ(frame->selector.has_value(), row.kind != GatheringLinkFrame::Kind::join);
        // What was read writes back the map it came from.
        EXPECT_EQ(GatheringLinkFrame::read(frame->toMap())->toMap(), frame->toMap());
        // On the link the map travels inside an outer binary frame of the pairing exchange type,
        // while the session's own frame stays nested in "data".
        const ParsedFrame outer = BinaryCodec::parse(frame->encode());
        EXPECT_EQ(outer.type, static_cast<int>(BinaryFrameType::pairingExchange));
    }
}

TEST(GatheringLinkFrameTest, DropsEveryOtherShape) {
    struct Row {
        const char* name;
        ValueMap map;
    };
    // Each row breaks one rule and keeps the rest valid. The last two rows add an "other" entry so
    // that the count remains three: what drops them is the missing key and not the size. Likewise
    // the byte-string selector and session have the right lengths, so their type alone decides.
    const std::vector<Row> rows{
        {"a fifth entry", with(resumeFrame(), "extra", 1)},
        {"a fourth entry on a joining frame", with(joinFrame(), "payload", kSelector)},
        {"a resume frame without its selector", with(joinFrame(), "type", "gatheringResumeFrame")},
        {"a 23-character selector", with(resumeFrame(), "payload", std::string(23, 'x'))},
        {"a 25-character selector", with(resumeFrame(), "payload", std::string(25, 'x'))},
        {"a selector in bytes", with(resumeFrame(), "payload", Bytes(24, 'x'))},
        {"a 33-character session", with(joinFrame(), "session", std::string(33, 'S'))},
        {"a 31-character session", with(joinFrame(), "session", std::string(31, 'S'))},
        {"a session with a dot", with(joinFrame(), "session", std::string(31, 'S') + ".")},
        {"a session in bytes", with(joinFrame(), "session", Bytes(32, 'S'))},
        {"12,001 bytes of data", with(joinFrame(), "data", Bytes(12001, 1))},
        {"data as text", with(joinFrame(), "data", "commit")},
        {"another type", with(joinFrame(), "type", "frame")},
        {"no type", ValueMap{{"session", kSession}, {"data", sessionCommit()}, {"other", 1}}},
        {"the session missing", ValueMap{{"type", "gatheringFrame"}, {"data", sessionCommit()}, {"other", 1}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A bad shape gives an empty optional and no exception, so a caller can drop the frame
        // without a handler.
        EXPECT_FALSE(GatheringLinkFrame::read(row.map).has_value());
    }
}

TEST(GatheringLinkFrameTest, KnowsTheFirstFrameOfASession) {
    // Both layers count: the frame type must be session control and the map inside must say
    // "commit". The next two checks each change one of them, and the last passes bytes that are no
    // such frame, which must yield false and not throw.
    EXPECT_TRUE(GatheringLinkFrame::isSessionStart(sessionCommit()));
    EXPECT_FALSE(GatheringLinkFrame::isSessionStart(
        BinaryCodec::frame(BinaryFrameType::sessionControl, BinaryCodec::encodeMap(ValueMap{{"type", "close"}}))));
    EXPECT_FALSE(GatheringLinkFrame::isSessionStart(
        BinaryCodec::frame(BinaryFrameType::sessionRecord, BinaryCodec::encodeMap(ValueMap{{"type", "commit"}}))));
    EXPECT_FALSE(GatheringLinkFrame::isSessionStart(Bytes{1, 2, 3}));
}

TEST(GatheringLinkFrameTest, TakesOnlyBluetoothAndLanLinks) {
    EXPECT_TRUE(transport::gatheringLinkId("ble:AA"));
    EXPECT_TRUE(transport::gatheringLinkId("lan:peer"));
    // With the second argument set, LAN links are refused and Bluetooth ones still pass. The
    // prefix is matched with its case, so "BLE:AA" fails, as does an empty id.
    EXPECT_FALSE(transport::gatheringLinkId("lan:peer", true));
    EXPECT_TRUE(transport::gatheringLinkId("ble:AA", true));
    EXPECT_FALSE(transport::gatheringLinkId("nearby:x"));
    EXPECT_FALSE(transport::gatheringLinkId("BLE:AA"));
    EXPECT_FALSE(transport::gatheringLinkId(""));
}

TEST(GatheringParcelPayloadTest, ReadsTheListAndRefusesTheRest) {
    const Bytes parcel{9, 8, 7};
    // The payload is a list read by position: version 1, the group as text, then the parcel as
    // bytes.
    const GatheringParcelPayload read =
        GatheringParcelPayload::read(Value(Value::List{Value(1), Value("group"), Value(parcel)}));
    EXPECT_EQ(read.group, "group");
    EXPECT_EQ(read.bytes, parcel);

    // Covers a wrong version, a wrong length, a wrong type at each position, and values that are
    // no list at all. The version must be the number 1, so the text "1" is refused too.
    const std::vector<std::pair<const char*, Value>> refused{
        {"version 2", Value(Value::List{Value(2), Value("group"), Value(parcel)})},
        {"two items", Value(Value::List{Value(1), Value("group")})},
        {"four items", Value(Value::List{Value(1), Value("group"), Value(parcel), Value(1)})},
        {"group in bytes", Value(Value::List{Value(1), Value(Bytes{1}), Value(parcel)})},
        {"parcel as text", Value(Value::List{Value(1), Value("group"), Value("parcel")})},
        {"version as text", Value(Value::List{Value("1"), Value("group"), Value(parcel)})},
        {"a map", Value(ValueMap{{"group", "g"}})},
        {"nothing", Value()},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.first);
        // Unlike a link frame, a bad parcel throws, and with the same text whatever the cause.
        expectError<FormatError>([&] { GatheringParcelPayload::read(row.second); }, "Invalid gathering parcel");
    }
}

TEST(GatheringParcelPayloadTest, TheApplicationFrameCarriesTypeAndPayload) {
    const Bytes frame = transport::gatheringData(transport::kGatheringAnnouncement, "group", Bytes{1, 2});
    const ParsedFrame parsed = BinaryCodec::parse(frame);
    // The payload is decoded as a map next, which makes sense just for this frame type, so a
    // mismatch ends the test here.
    ASSERT_EQ(parsed.type, static_cast<int>(BinaryFrameType::applicationFrame));
    const ValueMap map = BinaryCodec::decodeMap(parsed.payload);
    EXPECT_EQ(map.get("type"), Value("gatheringAnnouncement"));
    const GatheringParcelPayload payload = GatheringParcelPayload::read(map.get("payload"));
    EXPECT_EQ(payload.group, "group");
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(payload.bytes, (Bytes{1, 2}));
}

TEST(GatheringArrivalControlTest, ReadsControlsAndLeavesGrantsAlone) {
    const Bytes intent{4, 5, 6};
    // Goes through write and read together, so the two must agree on the encoding.
    const auto read = GatheringArrivalControl::read(GatheringArrivalControl::write(
        GatheringArrivalControl::Kind::intent, Value(intent)));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->kind, GatheringArrivalControl::Kind::intent);
    // objectBytes returns a pointer that is null when the control holds no object, so it is
    // checked before being dereferenced.
    ASSERT_NE(read->objectBytes(), nullptr);
    EXPECT_EQ(*read->objectBytes(), intent);

    const auto confirmed = GatheringArrivalControl::read(GatheringArrivalControl::write(
        GatheringArrivalControl::Kind::confirmed, Value(Value::List{Value(intent), Value("signature")})));
    // A confirmation is a list of object bytes and signature text. Because its value is a list,
    // objectBytes is null for it.
    ASSERT_TRUE(confirmed && confirmed->confirmation());
    EXPECT_EQ(confirmed->confirmation()->signature, "signature");
    EXPECT_EQ(confirmed->objectBytes(), nullptr);

    // Packets that are no control: the exchange reads them as a grant or
    // refuses them itself.
    const std::vector<std::pair<const char*, Bytes>> others{
        {"not CBOR", Bytes{0xff, 0x00}},
        {"version 2", CanonicalCbor::encode(Value(Value::List{Value(2), Value("intent"), Value(intent)}))},
        {"two items", CanonicalCbor::encode(Value(Value::List{Value(1), Value("intent")}))},
        {"kind in bytes", CanonicalCbor::encode(Value(Value::List{Value(1), Value(Bytes{1}), Value(intent)}))},
        {"a map", CanonicalCbor::encode(Value(ValueMap{{"kind", "intent"}}))},
    };
    for (const auto& [name, bytes] : others) {
        SCOPED_TRACE(name);
        // An empty result here means "not a control", which is different from a control whose
        // contents are wrong; those come back with a value below.
        EXPECT_FALSE(GatheringArrivalControl::read(bytes).has_value());
    }

    // Shapes of the right frame that the kind does not take.
    const auto unknown = GatheringArrivalControl::read(
        CanonicalCbor::encode(Value(Value::List{Value(1), Value("welcome"), Value(intent)})));
    // A well-formed list of version 1 with an unfamiliar kind is still a control, of kind other.
    // Its value is withheld even though it is bytes, since objectBytes looks at the kind as well.
    ASSERT_TRUE(unknown.has_value());
    EXPECT_EQ(unknown->kind, GatheringArrivalControl::Kind::other);
    EXPECT_EQ(unknown->objectBytes(), nullptr);
    // One item, three items, text where the object bytes belong, and bare bytes with no list
    // around them.
    const std::vector<Value> badConfirmations{
        Value(Value::List{Value(intent)}),
        Value(Value::List{Value(intent), Value("s"), Value("t")}),
        Value(Value::List{Value("challenge"), Value("s")}),
        Value(intent),
    };
    for (const Value& value : badConfirmations) {
        const auto control = GatheringArrivalControl::read(
            GatheringArrivalControl::write(GatheringArrivalControl::Kind::confirmed, value));
        // The control itself reads, because its outer list is sound. The bad value shows up when
        // confirmation is asked for, as an empty optional.
        ASSERT_TRUE(control.has_value());
        EXPECT_FALSE(control->confirmation().has_value());
    }
}

TEST(GatheringDelegationMessageTest, ReadsEachStep) {
    using Step = GatheringDelegationMessage::Step;
    // These three steps carry a single byte object, so objectBytes works and finish must throw.
    // The finish step below is the reverse.
    for (const Step step : {Step::request, Step::challenge, Step::grant}) {
        const auto message =
            GatheringDelegationMessage::read(GatheringDelegationMessage::make("g", step, kReference, Bytes{1}).toValue());
        EXPECT_EQ(message.step, step);
        EXPECT_EQ(message.objectBytes(), (Bytes{1}));
        expectError<FormatError>([&] { message.finish(); }, "Invalid gathering approval step");
    }
    // The finish value is a list of object bytes, the arriving signature and the organizer
    // signature. Both signatures are text, so their order is what tells them apart, and the
    // distinct samples would reveal a swap.
    const auto finish = GatheringDelegationMessage::read(
        GatheringDelegationMessage::make("g", Step::finish, kReference,
                                         Value(Value::List{Value(Bytes{2}), Value("arriving"), Value("organizer")}))
            .toValue());
    EXPECT_EQ(finish.finish().arrivingSignature, "arriving");
    EXPECT_EQ(finish.finish().organizerSignature, "organizer");
    expectError<FormatError>([&] { finish.objectBytes(); }, "Invalid gathering approval step");
}

TEST(GatheringDelegationMessageTest, RefusesPayloadsAndSteps) {
    // The parameters are Values, so a row can put a number, text or bytes in any position through
    // implicit conversion.
    const auto list = [](Value version, Value group, Value step, Value reference, Value value) {
        return Value(Value::List{std::move(version), std::move(group), std::move(step), std::move(reference),
                                 std::move(value)});
    };
    // Faults in the outer list, found by read itself. The reference must be 64 lowercase hex
    // characters: 'A' fails for its case, and 'g' is the first letter past the hex digits.
    const std::vector<std::pair<const char*, Value>> payloads{
        {"an uppercase reference", list(1, "g", "request", std::string(64, 'A'), Bytes{1})},
        {"a 63-character reference", list(1, "g", "request", std::string(63, 'a'), Bytes{1})},
        {"a reference that is no hex", list(1, "g", "request", std::string(64, 'g'), Bytes{1})},
        {"version 2", list(2, "g", "request", kReference, Bytes{1})},
        {"the group in bytes", list(1, Bytes{1}, "request", kReference, Bytes{1})},
        {"the step as a number", list(1, "g", 1, kReference, Bytes{1})},
        {"four items", Value(Value::List{Value(1), Value("g"), Value("request"), Value(kReference)})},
        {"a map", Value(ValueMap{{"step", "request"}})},
    };
    for (const auto& row : payloads) {
        SCOPED_TRACE(row.first);
        expectError<FormatError>([&] { GatheringDelegationMessage::read(row.second); }, "Invalid gathering approval");
    }
    // Here the outer list is valid and the fault lies in the step or its value, so the refusal
    // comes later and with a different text.
    const std::vector<std::pair<const char*, Value>> steps{
        {"an unknown step", list(1, "g", "approve", kReference, Bytes{1})},
        {"a request of text", list(1, "g", "request", kReference, "intent")},
        {"a grant of a list", list(1, "g", "grant", kReference, Value(Value::List{Value(Bytes{1})}))},
        {"a finish of bytes", list(1, "g", "finish", kReference, Bytes{1})},
        {"a finish of two items", list(1, "g", "finish", kReference, Value(Value::List{Value(Bytes{1}), Value("a")}))},
        {"a finish with a signature in bytes",
         list(1, "g", "finish", kReference, Value(Value::List{Value(Bytes{1}), Value("a"), Value(Bytes{2})}))},
    };
    for (const auto& [name, payload] : steps) {
        SCOPED_TRACE(name);
        // Read outside expectError on purpose of the split: if it threw for one of these rows, the
        // test would fail.
        const GatheringDelegationMessage message = GatheringDelegationMessage::read(payload);
        expectError<FormatError>(
            [&] {
                // Asks for the value by the accessor that fits the step, so the wrong value causes
                // the error and not the wrong accessor. An unknown step goes to objectBytes, which
                // refuses it.
                if (message.step == GatheringDelegationMessage::Step::finish) {
                    message.finish();
                } else {
                    message.objectBytes();
                }
            },
            "Invalid gathering approval step");
    }
}

}  // namespace
}  // namespace ulvox::test
