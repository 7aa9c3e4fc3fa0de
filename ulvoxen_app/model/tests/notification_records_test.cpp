// The records of actionable notifications and of arrival deliveries: every
// reader takes values back from the native shell or from storage, so each
// case below starts from a valid record, changes one field and checks that
// exactly the broken ones read as none. Writers and readers agree on every
// valid record.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/model/notification_action.h"
#include "ulvoxen_app/model/private_target.h"

namespace ulvox {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Exactly 24 characters, including both "_" and "-", the two signs base64url has in place of "/"
// and "+". It serves as check-in id, delivery token and command token alike, so changing its
// length or alphabet breaks all three kinds of record.
constexpr const char* kRecordToken = "Tok_en-0123456789abcdefX";
// Must stay equal to the issuedAt written in contactContext() and journeyContext(), because the
// gesture times and the one-day window below are measured from it.
constexpr std::int64_t kIssuedMs = 1'700'000'000'000;

// Replaces the field or adds it if it is absent. The value must hold a map. It is taken by value
// because the tables build many rows from one record, so a change in one row must not reach the
// record the next row starts from.
Value withField(Value value, const std::string& key, Value field) {
    value.map()->set(Value(key), std::move(field));
    return value;
}

// A missing key and a key set to null are separate cases for the readers, so tests use this for
// the first and withField with nullptr for the second.
Value withoutField(Value value, const std::string& key) {
    value.map()->erase(key);
    return value;
}

Value jsonValue(const std::string& text) { return parseJson(text); }

// ---- Private targets and arrival deliveries ----

TEST(PrivateTargetTest, KindAndKeyFollowFromTheEpoch) {
    // Epoch 0 still makes a group: what counts is that an epoch is present, not that it is
    // nonzero.
    const auto group = PrivateTarget::parse(jsonValue(R"({"id":"g1","name":"Hikers","epoch":0})"));
    ASSERT_TRUE(group);
    EXPECT_TRUE(group->isGroup());
    EXPECT_EQ(group->key(), "group:g1");
    // A null epoch reads like a missing one. The key gets its prefix from the kind, so the id "g1"
    // gives "group:g1" above and "contact:g1" here, and the two never collide.
    for (const char* contact : {R"({"id":"g1","name":"Hikers"})", R"({"id":"g1","name":"Hikers","epoch":null})"}) {
        const auto target = PrivateTarget::parse(jsonValue(contact));
        ASSERT_TRUE(target) << contact;
        EXPECT_FALSE(target->isGroup());
        EXPECT_EQ(target->key(), "contact:g1");
    }
}

TEST(PrivateTargetTest, ReadsOnlyValidTargets) {
    const Value valid = jsonValue(R"({"id":"peer","name":"Ann","epoch":3})");
    struct Case {
        const char* name;
        Value value;
        bool accepted;
    };
    // The id must hold 1 to 128 units, while the name may be empty and run to 256 but has to be
    // present as text. An epoch of the wrong type or sign refuses the whole target; it does not
    // turn it into a contact.
    const Case cases[] = {
        {"valid", valid, true},
        {"empty id", withField(valid, "id", ""), false},
        {"128-unit id", withField(valid, "id", std::string(128, 'a')), true},
        {"129-unit id", withField(valid, "id", std::string(129, 'a')), false},
        // 64 characters outside the BMP are 128 UTF-16 code units.
        {"128 units of surrogate pairs", withField(valid, "id", [] {
             // Each character takes four bytes in UTF-8, so the id is 256 bytes long but still 128
             // units. A limit counted in bytes would refuse it.
             std::string id;
             for (int i = 0; i < 64; ++i) id += "\xF0\x9F\x98\x80";
             return id;
         }()),
         true},
        {"empty name", withField(valid, "name", ""), true},
        {"256-unit name", withField(valid, "name", std::string(256, 'n')), true},
        {"257-unit name", withField(valid, "name", std::string(257, 'n')), false},
        {"numeric name", withField(valid, "name", 5), false},
        {"missing name", withoutField(valid, "name"), false},
        {"negative epoch", withField(valid, "epoch", -1), false},
        {"fractional epoch", withField(valid, "epoch", 1.5), false},
        {"text epoch", withField(valid, "epoch", "1"), false},
        {"not a map", Value(ValueList{}), false},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(PrivateTarget::parse(testCase.value).has_value(), testCase.accepted) << testCase.name;
    }
    // The constructor applies the same rule as parse but throws, since a bad value there is a
    // caller's mistake and not unreadable input.
    test::expectError<ArgumentError>([] { PrivateTarget("", "x"); }, "Invalid private target");
}

// The 600 seconds left are valid because the state is active; a confirmed check-in with time left
// would throw here.
ArrivalCheckIn recordCheckIn() { return ArrivalCheckIn(kRecordToken, 2, ArrivalState::active, 600, "on my way"); }

// Every optional field is filled in, so a test can take away one at a time. The 123'456 µs in the
// creation time show whether microseconds survive storage.
ArrivalDelivery queuedDelivery() {
    return ArrivalDelivery(kRecordToken, PrivateTarget("peer", "Ann"), recordCheckIn(), "Back by six",
                           ProtocolTime(microseconds(1'700'000'000'123'456)), "Me", ArrivalDeliveryState::queued,
                           ArrivalDeliveryIssue::unavailable, "message-1");
}

TEST(ArrivalDeliveryTest, WritesTheStoredForm) {
    // The comparison is on text, so it fixes the order of the keys too. A contact's target is
    // written without an epoch key, and 1'700'000'000 s is 2023-11-14T22:13:20Z.
    EXPECT_EQ(toJsonText(queuedDelivery().toJson()),
              R"({"token":"Tok_en-0123456789abcdefX","target":{"id":"peer","name":"Ann"},)"
              R"("update":{"id":"Tok_en-0123456789abcdefX","revision":2,"state":"active","remainingSeconds":600,)"
              R"("note":"on my way"},"text":"Back by six","created":"2023-11-14T22:13:20.123456Z",)"
              R"("authorName":"Me","state":"queued","issue":"unavailable","messageId":"message-1"})");
    // The smallest delivery: pending is a state that needs no message id, and the empty author
    // name is allowed.
    const auto plain = ArrivalDelivery(kRecordToken, PrivateTarget("g", "G", 1), recordCheckIn(), "t",
                                       ProtocolTime(milliseconds(5)), "", ArrivalDeliveryState::pending);
    // A time of whole milliseconds is written with three digits, so 5 ms gives .005Z, while the
    // queued delivery above needs six.
    EXPECT_EQ(plain.toJson()["created"], Value("1970-01-01T00:00:00.005Z"));
    // Absent optional fields leave no key behind, although the reader would accept null for them
    // as well.
    EXPECT_FALSE(plain.toJson().map()->contains("issue"));
    EXPECT_FALSE(plain.toJson().map()->contains("messageId"));
}

TEST(ArrivalDeliveryTest, ReadsOnlyValidDeliveries) {
    const Value valid = queuedDelivery().toJson();
    // Dropping the message id is valid only together with the change of state, because a queued
    // delivery must name its message. The null message id row needs this base for the same reason.
    const Value pending = withField(withoutField(valid, "messageId"), "state", "pending");
    struct Case {
        const char* name;
        Value value;
        bool accepted;
    };
    // The token must have exactly 24 base64url characters, so one more or one less is refused.
    // Queued and delivered need a message id, pending does not. For the issue, null means none,
    // but an unknown name refuses the record. A creation time may carry an offset: 00:13:20+02:00
    // on the 15th is 22:13:20Z on the 14th.
    const Case cases[] = {
        {"valid", valid, true},
        {"23-character token", withField(valid, "token", std::string(23, 'a')), false},
        {"25-character token", withField(valid, "token", std::string(25, 'a')), false},
        {"token with +", withField(valid, "token", "Tok+en-0123456789abcdefX"), false},
        {"token with /", withField(valid, "token", "Tok/en-0123456789abcdefX"), false},
        {"12000-unit text", withField(valid, "text", std::string(12000, 't')), true},
        {"12001-unit text", withField(valid, "text", std::string(12001, 't')), false},
        {"empty text", withField(valid, "text", ""), false},
        {"257-unit author", withField(valid, "authorName", std::string(257, 'a')), false},
        {"queued without message id", withoutField(valid, "messageId"), false},
        {"delivered without message id", withField(withoutField(valid, "messageId"), "state", "delivered"), false},
        {"pending without message id", pending, true},
        {"null message id", withField(pending, "messageId", nullptr), true},
        {"empty message id", withField(valid, "messageId", ""), false},
        {"513-unit message id", withField(valid, "messageId", std::string(513, 'm')), false},
        {"unknown issue", withField(valid, "issue", "lost"), false},
        {"null issue", withField(valid, "issue", nullptr), true},
        {"state in other case", withField(valid, "state", "Queued"), false},
        {"bad target", withField(valid, "target", jsonValue(R"({"id":""})")), false},
        {"bad update", withField(valid, "update", jsonValue(R"({"id":"x"})")), false},
        {"created not a date", withField(valid, "created", "yesterday"), false},
        {"created with offset", withField(valid, "created", "2023-11-15T00:13:20+02:00"), true},
        {"created as number", withField(valid, "created", 1), false},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(ArrivalDelivery::parse(testCase.value).has_value(), testCase.accepted) << testCase.name;
    }
}

TEST(ArrivalDeliveryTest, RoundTripsAndCopies) {
    const auto delivery = queuedDelivery();
    // Going through JSON text and back must give an equal object, creation time included, down to
    // the microsecond.
    EXPECT_EQ(ArrivalDelivery::parse(parseJson(toJsonText(delivery.toJson()))), delivery);
    // The starting delivery has a message id, so each of these states is valid for the copy,
    // delivered included. Queued is the state it already has.
    for (const auto state : {ArrivalDeliveryState::pending, ArrivalDeliveryState::failed,
                             ArrivalDeliveryState::abandoned, ArrivalDeliveryState::delivered}) {
        const auto copy = delivery.copyWith(state, ArrivalDeliveryIssue::storage);
        EXPECT_EQ(ArrivalDelivery::parse(copy.toJson()), copy) << arrivalDeliveryStateName(state);
    }

    // The two optional arguments behave differently when left out: the issue is cleared, while the
    // message id is kept.
    const auto delivered = delivery.copyWith(ArrivalDeliveryState::delivered);
    EXPECT_EQ(delivered.state(), ArrivalDeliveryState::delivered);
    EXPECT_EQ(delivered.issue(), std::nullopt) << "a transition that names no issue clears it";
    EXPECT_EQ(delivered.messageId(), "message-1");
    // An empty state means no change, so the delivery stays queued and takes the new message id.
    const auto retried = delivery.copyWith(std::nullopt, std::nullopt, std::string("message-2"));
    EXPECT_EQ(retried.state(), ArrivalDeliveryState::queued);
    EXPECT_EQ(retried.messageId(), "message-2");
    // A copy passes the same checks as a new delivery. Pending without a message id is valid, so
    // it is the move to queued that throws, and no invalid copy comes into being.
    test::expectError<ArgumentError>(
        [] {
            ArrivalDelivery(kRecordToken, PrivateTarget("p", "P"), recordCheckIn(), "t", ProtocolTime{}, "",
                            ArrivalDeliveryState::pending)
                .copyWith(ArrivalDeliveryState::queued);
        },
        "Invalid arrival delivery");
}

TEST(OutgoingArrivalTest, NeedsDistinctTargetsAndAPairedAction) {
    const ArrivalWatch watch{recordCheckIn(), ProtocolTime(microseconds(1)), ProtocolTime(microseconds(2))};
    // The ids are equal but the keys are not: epoch 0 makes the second target a group, giving
    // "contact:x" and "group:x".
    const std::vector<PrivateTarget> two{PrivateTarget("x", "X"), PrivateTarget("x", "X group", 0)};
    // Token and action are given together here, which is the accepted pairing; either one alone is
    // refused below.
    EXPECT_EQ(OutgoingArrival(watch, two, kRecordToken, "extend:1800").targets().size(), 2U)
        << "a contact and a group may share an id";
    struct Case {
        const char* name;
        std::vector<PrivateTarget> targets;
        std::optional<std::string> token;
        std::optional<std::string> action;
    };
    // Targets are compared by key, so a different name does not make "x" a second target. An
    // action has to be one of the known texts: "extend:1800" passes above, while "extend:600" is
    // refused even with a valid token.
    const Case refused[] = {
        {"no target", {}, std::nullopt, std::nullopt},
        {"same key twice", {PrivateTarget("x", "X"), PrivateTarget("x", "other")}, std::nullopt, std::nullopt},
        {"1001 targets", std::vector<PrivateTarget>(1001, PrivateTarget("x", "X")), std::nullopt, std::nullopt},
        {"token without action", two, kRecordToken, std::nullopt},
        {"action without token", two, std::nullopt, "confirm"},
        {"unknown action", two, kRecordToken, "extend:600"},
        {"malformed token", two, "short", "confirm"},
    };
    for (const auto& testCase : refused) {
        test::expectError<ArgumentError>([&] { OutgoingArrival(watch, testCase.targets, testCase.token, testCase.action); },
                                         "Invalid outgoing arrival");
    }
}

// ---- Notification action contexts and commands ----

Value contactContext() {
    return jsonValue(R"({"version":1,"scope":"contact","owner":"me","target":"peer","reference":"msg-1",)"
                     R"("revision":0,"issuedAt":1700000000000,"targetFingerprint":"fp","sos":false,)"
                     R"("choices":{"On my way":7,"Yes":11},"extensions":{}})");
}

// A journey carries extensions, label to seconds, where a contact carries choices. The fingerprint
// is left out, which is allowed, but the empty choices map must be there.
Value journeyContext() {
    return jsonValue(R"({"version":1,"scope":"journey","owner":"me","target":"journey-key","reference":"check",)"
                     R"("revision":4,"issuedAt":1700000000000,"sos":false,"choices":{},)"
                     R"("extensions":{"15 min":900,"1 hour":3600}})");
}

// The labels are numbered to be distinct, so the map really has count entries. The shared value
// must be valid in itself, such as code 1 or 900 seconds, so that the number of entries alone
// decides the result.
Value numberedOptions(int count, std::int64_t value) {
    ValueMap options;
    for (int index = 0; index < count; ++index) options.append(Value("option " + std::to_string(index)), Value(value));
    return Value(std::move(options));
}

TEST(NotificationActionContextTest, ReadsOnlyValidContexts) {
    const Value contact = contactContext();
    const Value journey = journeyContext();
    struct Case {
        const char* name;
        Value value;
        bool accepted;
    };
    // Both maps are required even when empty, but just one may be filled: choices for contact and
    // group, extensions for a journey. Each is refused at 13 entries. Codes 0 and 13 are out of
    // range, and 600 s is no valid extension while 1800 s is. Owner, target, reference and labels
    // are checked for length or control characters, and DEL counts as one. Numbers must be true
    // integers, so an issuedAt of 1.0 is refused; the upper limit itself is still valid.
    const Case cases[] = {
        {"contact", contact, true},
        {"journey", journey, true},
        {"group", withField(contact, "scope", "group"), true},
        {"version 2", withField(contact, "version", 2), false},
        {"no version", withoutField(contact, "version"), false},
        {"no sos", withoutField(contact, "sos"), false},
        {"sos as 1", withField(contact, "sos", 1), false},
        {"choices missing", withoutField(contact, "choices"), false},
        {"extensions missing", withoutField(contact, "extensions"), false},
        {"choices as list", withField(contact, "choices", Value(ValueList{})), false},
        {"journey with sos", withField(journey, "sos", true), false},
        {"journey with a choice", withField(journey, "choices", jsonValue(R"({"Yes":11})")), false},
        {"contact with an extension", withField(contact, "extensions", jsonValue(R"({"15 min":900})")), false},
        {"12 choices", withField(contact, "choices", numberedOptions(12, 1)), true},
        {"13 choices", withField(contact, "choices", numberedOptions(13, 1)), false},
        {"empty choice label", withField(contact, "choices", jsonValue(R"({"":1})")), false},
        {"choice label with tab", withField(contact, "choices", jsonValue(R"({"a\tb":1})")), false},
        {"choice label with DEL", withField(contact, "choices", jsonValue("{\"a\x7f\":1}")), false},
        {"choice code 0", withField(contact, "choices", jsonValue(R"({"a":0})")), false},
        {"choice code 13", withField(contact, "choices", jsonValue(R"({"a":13})")), false},
        {"choice code as text", withField(contact, "choices", jsonValue(R"({"a":"7"})")), false},
        {"extension of 600 s", withField(journey, "extensions", jsonValue(R"({"10 min":600})")), false},
        {"extension of 1800 s", withField(journey, "extensions", jsonValue(R"({"30 min":1800})")), true},
        {"13 extensions", withField(journey, "extensions", numberedOptions(13, 900)), false},
        {"unknown scope", withField(contact, "scope", "Contact"), false},
        {"empty owner", withField(contact, "owner", ""), false},
        {"129-unit target", withField(contact, "target", std::string(129, 't')), false},
        {"owner with newline", withField(contact, "owner", "m\ne"), false},
        {"256-unit reference", withField(contact, "reference", std::string(256, 'r')), true},
        {"257-unit reference", withField(contact, "reference", std::string(257, 'r')), false},
        {"negative revision", withField(contact, "revision", -1), false},
        {"fractional revision", withField(contact, "revision", 1.5), false},
        {"issuedAt as real", withField(contact, "issuedAt", 1.0), false},
        {"issuedAt negative", withField(contact, "issuedAt", -1), false},
        {"issuedAt at the limit", withField(contact, "issuedAt", NotificationActionContext::kMaxMilliseconds), true},
        {"issuedAt past the limit",
         withField(contact, "issuedAt", NotificationActionContext::kMaxMilliseconds + 1), false},
        {"null fingerprint", withField(contact, "targetFingerprint", nullptr), true},
        {"empty fingerprint", withField(contact, "targetFingerprint", ""), false},
        {"not a map", Value("context"), false},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(NotificationActionContext::parse(testCase.value).has_value(), testCase.accepted) << testCase.name;
    }
}

// Scope decides first: a journey shares no action with a contact or group. SOS then adds coming
// and where to a contact's reply and read, and takes nothing away.
TEST(NotificationActionContextTest, PermitsByScopeAndSos) {
    const auto contact = *NotificationActionContext::parse(contactContext());
    const auto sos = *NotificationActionContext::parse(withField(contactContext(), "sos", true));
    const auto group = *NotificationActionContext::parse(withField(contactContext(), "scope", "group"));
    const auto journey = *NotificationActionContext::parse(journeyContext());
    using Kind = NotificationActionKind;
    struct Case {
        const char* name;
        // A reference, so the contexts above must be named locals that outlive the table.
        const NotificationActionContext& context;
        std::vector<Kind> permitted;
    };
    const Case cases[] = {
        {"contact", contact, {Kind::reply, Kind::read}},
        {"group", group, {Kind::reply, Kind::read}},
        {"contact SOS", sos, {Kind::reply, Kind::read, Kind::coming, Kind::where}},
        {"journey", journey, {Kind::confirm, Kind::extend}},
    };
    for (const auto& testCase : cases) {
        // Every kind is tried against every context, so a permission too many fails the test just
        // as a missing one does.
        for (const auto kind :
             {Kind::reply, Kind::read, Kind::coming, Kind::where, Kind::confirm, Kind::extend}) {
            const bool expected =
                std::find(testCase.permitted.begin(), testCase.permitted.end(), kind) != testCase.permitted.end();
            EXPECT_EQ(testCase.context.permits(kind), expected)
                << testCase.name << " " << notificationActionKindName(kind);
        }
    }
}

TEST(NotificationActionContextTest, IsCurrentForItsOwnerWithinADay) {
    const auto context = *NotificationActionContext::parse(contactContext());
    // The window is half open: the moment of issue counts, the moment exactly 24 hours later does
    // not.
    const ProtocolTime issued{milliseconds(kIssuedMs)};
    EXPECT_TRUE(context.isCurrent("me", issued));
    EXPECT_TRUE(context.isCurrent("me", issued + std::chrono::hours(24) - microseconds(1)));
    EXPECT_FALSE(context.isCurrent("me", issued + std::chrono::hours(24)));
    // A clock that stands before the time of issue, even by 1 µs, makes the context not current.
    // Its age must not be taken as an absolute difference.
    EXPECT_FALSE(context.isCurrent("me", issued - microseconds(1)));
    // The time is right here, so the refusal comes from the owner alone: a context issued for one
    // account is not current for another.
    EXPECT_FALSE(context.isCurrent("someone else", issued));
}

TEST(NotificationActionContextTest, RoundTripsWithMillisecondsKept) {
    // The 999 µs beyond the last whole millisecond are there to be lost, since issuedAt is written
    // as an integer count of milliseconds.
    const NotificationActionContext context(NotificationScope::contact, "me", "peer", "msg", 
                                            ProtocolTime(microseconds(1'700'000'000'123'999)), 3, "fp", true,
                                            {{"Coming", ExpressMessage::coming}, {"Safe", ExpressMessage::safe}});
    const auto text = toJsonText(context.toJson());
    // 1'700'000'000'123'999 µs becomes 1700000000123 ms, cut and not rounded up to 124. Choices
    // are written as numeric codes, 7 for coming and 1 for safe.
    EXPECT_EQ(text, R"({"version":1,"scope":"contact","owner":"me","target":"peer","reference":"msg",)"
                    R"("revision":3,"issuedAt":1700000000123,"targetFingerprint":"fp","sos":true,)"
                    R"("choices":{"Coming":7,"Safe":1},"extensions":{}})");
    const auto again = NotificationActionContext::parse(parseJson(text));
    ASSERT_TRUE(again);
    // The context read back is not equal to the first one, whose time still has the 999 µs, so the
    // test compares the time and the JSON separately.
    EXPECT_EQ(again->issuedAt(), ProtocolTime(microseconds(1'700'000'000'123'000)));
    // Writing a second time gives the same JSON: precision is lost once, not on every pass.
    EXPECT_EQ(again->toJson(), context.toJson());
    const auto journey = *NotificationActionContext::parse(journeyContext());
    // This context was itself read from whole milliseconds, so here the objects can be compared
    // directly.
    EXPECT_EQ(NotificationActionContext::parse(parseJson(toJsonText(journey.toJson()))), journey);
    // The constructor keeps the rule the reader applies: a journey cannot be an SOS.
    test::expectError<ArgumentError>(
        [] {
            NotificationActionContext(NotificationScope::journey, "me", "key", "ref", ProtocolTime{}, 0,
                                      std::nullopt, true);
        },
        "Invalid notification action context");
}

// Builds the raw map without checking anything, so that invalid commands can be made too; input is
// a Value so that a number can stand where text belongs. The default gesture comes one second
// after the context was issued, which satisfies the rule that a gesture may not come before its
// context.
Value command(const Value& context, const std::string& kind, const Value& input,
              std::int64_t gestureAt = kIssuedMs + 1000) {
    return Value(ValueMap{{Value("token"), Value(kRecordToken)},
                          {Value("kind"), Value(kind)},
                          {Value("input"), input},
                          {Value("gestureAt"), Value(gestureAt)},
                          {Value("context"), context}});
}

TEST(NotificationCommandTest, ReadsOnlyValidCommands) {
    const Value contact = contactContext();
    const Value sos = withField(contactContext(), "sos", true);
    const Value journey = journeyContext();
    // The length comes out at exactly 12000 bytes, 4000 characters of 3 bytes each. Adding one "x"
    // is refused although the text then has just 4001 units, so this limit counts bytes, unlike
    // the id limit of a private target.
    std::string twelveThousandBytes;
    while (twelveThousandBytes.size() < 12000) twelveThousandBytes += "\xE2\x82\xAC";  // 3 bytes, 1 unit
    struct Case {
        const char* name;
        Value value;
        bool accepted;
    };
    // Input is trimmed before it is judged: " 15 min " matches its label, a reply of spaces is
    // empty and refused, and " \n" counts as no input for where. Read takes no input, and extend
    // needs one of the context's own labels. The kind must also be permitted by the context, so
    // coming passes on an SOS and fails without it. A gesture may fall on issuedAt but not 1 ms
    // before it. "=" is refused in a token even when the length is right.
    const Case cases[] = {
        {"reply", command(contact, "reply", "Yes"), true},
        {"read", command(contact, "read", ""), true},
        {"read with input", command(contact, "read", "x"), false},
        {"reply of spaces", command(contact, "reply", "   "), false},
        {"coming without SOS", command(contact, "coming", ""), false},
        {"coming on an SOS", command(sos, "coming", ""), true},
        {"where on an SOS", command(sos, "where", " \n"), true},
        {"confirm on a contact", command(contact, "confirm", ""), false},
        {"confirm", command(journey, "confirm", ""), true},
        {"extend by a label", command(journey, "extend", " 15 min "), true},
        {"extend by another label", command(journey, "extend", "2 hours"), false},
        {"extend without input", command(journey, "extend", ""), false},
        {"reply on a journey", command(journey, "reply", "Yes"), false},
        {"gesture 1 ms early", command(contact, "reply", "Yes", kIssuedMs - 1), false},
        {"gesture at issuedAt", command(contact, "reply", "Yes", kIssuedMs), true},
        {"gesture past the limit",
         command(contact, "reply", "Yes", NotificationActionContext::kMaxMilliseconds + 1), false},
        {"12000-byte input", command(contact, "reply", twelveThousandBytes), true},
        {"12001-byte input", command(contact, "reply", twelveThousandBytes + "x"), false},
        {"input not text", command(contact, "reply", 7), false},
        {"unknown kind", command(contact, "Reply", "Yes"), false},
        {"bad context", command(withField(contact, "version", 2), "reply", "Yes"), false},
        {"short token", withField(command(contact, "read", ""), "token", "abc"), false},
        {"token with =", withField(command(contact, "read", ""), "token", "Tok_en-0123456789abcdef="), false},
        {"gestureAt as text", withField(command(contact, "read", ""), "gestureAt", "1"), false},
        {"no context", withoutField(command(contact, "read", ""), "context"), false},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(NotificationCommand::parse(testCase.value).has_value(), testCase.accepted) << testCase.name;
    }
}

TEST(NotificationCommandTest, DerivesExpressAndExtension) {
    struct Case {
        const char* name;
        Value value;
        std::optional<ExpressMessage> express;
        std::optional<std::int64_t> seconds;
    };
    const Value sos = withField(contactContext(), "sos", true);
    // A reply yields an express code when its trimmed text equals one of the context's labels: "
    // On my way " finds code 7, coming, while "see you" stays plain text. Coming and where take
    // the code from the kind itself and need no label. Extend looks its label up in the
    // extensions, so "1 hour" gives 3600.
    const Case cases[] = {
        {"quick reply", command(contactContext(), "reply", " On my way "), ExpressMessage::coming, std::nullopt},
        {"typed reply", command(contactContext(), "reply", "see you"), std::nullopt, std::nullopt},
        {"coming", command(sos, "coming", ""), ExpressMessage::coming, std::nullopt},
        {"where", command(sos, "where", ""), ExpressMessage::where, std::nullopt},
        {"read", command(contactContext(), "read", ""), std::nullopt, std::nullopt},
        {"extend", command(journeyContext(), "extend", "1 hour"), std::nullopt, 3600},
    };
    for (const auto& testCase : cases) {
        const auto parsed = NotificationCommand::parse(testCase.value);
        // Stops the test on a refused command, since the checks below dereference the result.
        ASSERT_TRUE(parsed) << testCase.name;
        EXPECT_EQ(parsed->express(), testCase.express) << testCase.name;
        EXPECT_EQ(parsed->extensionSeconds(), testCase.seconds) << testCase.name;
        // The derived values are compared above; this checks that the command itself survives
        // storage. Both sides are optionals, so a failed second read counts as a difference.
        EXPECT_EQ(NotificationCommand::parse(parseJson(toJsonText(parsed->toJson()))), parsed) << testCase.name;
    }
    // The trimmed text is what the command keeps, not the raw input, so code reading input() sees
    // the same text that was matched against the labels.
    EXPECT_EQ(NotificationCommand::parse(command(contactContext(), "reply", " On my way "))->input(), "On my way");
}

}  // namespace
}  // namespace ulvox
