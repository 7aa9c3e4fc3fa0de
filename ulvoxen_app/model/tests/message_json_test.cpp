// The message record's JSON form: what a map from a peer or an older build
// reads as (or the exact refusal), what toJson writes, and the record's
// identity: equality, hash, copies, conversation ids and its text form.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "test_support/test_helpers.h"
#include "test_support/text_and_values.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/model/message.h"

namespace ulvox {
namespace {

using std::chrono::microseconds;

// 2024-05-01T12:30:45.123456Z.
constexpr MessageTime kWritten{microseconds(1'714'566'645'123'456)};
// The arrival literals below spell the same 24 characters out as their "id", so a check-in built
// in code and one read from JSON use one id form.
constexpr const char* kJsonToken = "AAAAAAAAAAAAAAAAAAAAAAAA";

// A text message as a current peer writes it.
ValueMap currentMap() {
    // Parsed anew on each call, so a test may edit its map without touching another's. The
    // optional keys (replyTo, express, location, sos, sosUpdate, arrival, translationRequest, ptt)
    // are left out, and cases add them. Some cases lean on the values here: "u-1" is the id a
    // quote must not repeat, and "sent" is the status that "Sent" fails to match.
    return parseJson(R"({"sent":false,"toDeviceId":"device-b","fromDeviceId":"device-a","fromDisplayName":"Ann",
        "toDisplayName":"Bob","message":"hello","dateTime":"2024-05-01T12:30:45.123456Z","id":null,
        "isDelivered":false,"isRead":false,"retryCount":0,"messageHash":null,"status":"sent","uniqueId":"u-1",
        "deliveredAt":null,"readAt":null,"messageType":"text","fileName":null,"filePath":null,"fileSize":null,
        "filePayloadId":null})")
        .asMap();
}

// Whole numbers in units of 1e-7 degree: 488584000 is 48.8584 degrees. Used where a readable
// location has to push another field out or stand beside it.
const Value kLocation = parseJson(R"({"latitudeE7":488584000,"longitudeE7":22945000})");
const Value kArrival =
    parseJson(R"({"id":"AAAAAAAAAAAAAAAAAAAAAAAA","revision":1,"state":"active","remainingSeconds":60})");
// The two updates differ only in status, and that decides whether one is kept beside a location:
// info is, resolved is not.
const Value kInfoUpdate = parseJson(R"({"ref":"sos-1","status":"info"})");
const Value kResolvedUpdate = parseJson(R"({"ref":"sos-1","status":"resolved"})");

// A change to the map: a key set to a value, or removed (no value).
struct JsonMapChange {
    // Applied to a map that already holds the current keys, so a key listed here either replaces
    // its value or adds a new one.
    std::string key;
    // An empty optional erases the key, while a Value holding null keeps the key with null in it.
    // Cases need both, since a reader could treat an absent key and a null one differently.
    std::optional<Value> value;
};

// Separates the two refusals by exception type: typeError is a value of the wrong kind or a
// required one that is absent, formatError is a value of the right kind whose content is refused.
enum class JsonOutcome { reads, formatError, typeError };

// The fields are filled by position, so their order matters to every entry in the table. A refusal
// stops after the error text, and a case that reads passes an empty error to get to its check.
struct JsonCase {
    const char* name;
    std::vector<JsonMapChange> changes;
    // Picks which of the later fields is used: reads runs check and ignores error, and the two
    // refusals compare error and ignore check.
    JsonOutcome outcome = JsonOutcome::reads;
    // The refusal's message, or a check of the record read.
    std::string error{};
    // Must be set for every case that reads: the loop calls it without testing it, and calling an
    // empty std::function throws std::bad_function_call.
    std::function<void(const Message&)> check{};
    // A whole value read instead of the changed map.
    std::optional<Value> instead{};
};

// Lets the table say that a key is gone, which {"key", nullptr} does not: that sets the key to
// null.
JsonMapChange removedKey(std::string key) { return {std::move(key), std::nullopt}; }

// Every case starts from currentMap(), applies its changes in order and hands the result to
// Message::fromJson. One table holds both the strict and the lenient keys, so a change in how
// strict a key is shows up here.
TEST(MessageJsonTest, ReadsEachMapAsARecordOrTheExactRefusal) {
    const std::string quote128 = test::repeat("q", 128);
    const std::string note2048 = test::repeat("n", 2048);
    // The note is spliced into the JSON text unescaped, so it must hold no quote, backslash or
    // control character. The tests pass only runs of "n".
    const auto arrivalWithNote = [](const std::string& note) {
        return parseJson(
            R"({"id":"AAAAAAAAAAAAAAAAAAAAAAAA","revision":1,"state":"active","remainingSeconds":60,"note":")" + note +
            "\"}");
    };
    // Strictness depends on the key. Device ids, names, sent, message, times, counts, the
    // messageHash and uniqueId texts and the file fields refuse a value of another kind, with no
    // conversion: 7.0 is no integer id and 1 is no bool. The status, messageType, ptt, replyTo,
    // express, location, arrival and sosUpdate values are lenient: one that can't be used falls
    // back to a default or is dropped, and the rest of the record still reads.
    const std::vector<JsonCase> cases{
        // Keys of older builds.
        {"only the older keys",
         {removedKey("toDeviceId"),
          removedKey("fromDeviceId"),
          removedKey("fromDisplayName"),
          removedKey("toDisplayName"),
          {"toId", "old-b"},
          {"fromId", "old-a"},
          {"toUsername", "Bea"},
          {"fromUsername", "Al"}},
         JsonOutcome::reads,
         {},
         [](const Message& m) {
             // With the current keys gone, each value comes from its older alias: toId, fromId,
             // toUsername and fromUsername. The message has no alias here and keeps its text.
             EXPECT_EQ(m.toDeviceId, "old-b");
             EXPECT_EQ(m.fromDeviceId, "old-a");
             EXPECT_EQ(m.toDisplayName, "Bea");
             EXPECT_EQ(m.fromDisplayName, "Al");
             EXPECT_EQ(m.message, "hello");
         }},
        {"older keys only where the current ones hold no text",
         {{"toDeviceId", nullptr},
          {"toId", "old-b"},
          {"fromId", "old-a"},
          {"fromDisplayName", nullptr},
          {"fromUsername", "Al"},
          {"toUsername", "Bea"}},
         JsonOutcome::reads,
         {},
         [](const Message& m) {
             // The fallback is decided for each key by itself. toDeviceId and fromDisplayName are
             // null, so their aliases fill in, while fromDeviceId and toDisplayName hold text and
             // their aliases are ignored. A key of the wrong kind is refused rather than replaced
             // by its alias, as the case with toDeviceId 5 shows.
             EXPECT_EQ(m.toDeviceId, "old-b");
             EXPECT_EQ(m.fromDeviceId, "device-a");
             EXPECT_EQ(m.fromDisplayName, "Al");
             EXPECT_EQ(m.toDisplayName, "Bob");
         }},
        {"no names at all",
         {removedKey("fromDisplayName"), removedKey("toDisplayName")},
         JsonOutcome::reads,
         {},
         [](const Message& m) {
             // A name absent under both keys gets a fixed text. A device id absent under both is
             // refused instead, and that error names the older key, the last one tried.
             EXPECT_EQ(m.fromDisplayName, "Unknown Sender");
             EXPECT_EQ(m.toDisplayName, "Unknown Recipient");
         }},
        {"an empty name",
         {{"fromDisplayName", ""}, {"fromUsername", "Al"}},
         JsonOutcome::reads,
         {},
         [](const Message& m) { EXPECT_EQ(m.fromDisplayName, "Unknown Sender"); }},
        // Wrong types and missing required keys.
        {"a device id of another kind",
         {{"toDeviceId", 5}, {"toId", "old-b"}},
         JsonOutcome::typeError,
         R"(Expected text or null for "toDeviceId", got integer)"},
        {"no device id under either key",
         {removedKey("toDeviceId")},
         JsonOutcome::typeError,
         R"(Expected text for "toId", got null)"},
        {"an older device id of another kind",
         {removedKey("fromDeviceId"), {"fromId", test::list({"a"})}},
         JsonOutcome::typeError,
         R"(Expected text for "fromId", got list)"},
        {"an older name of another kind",
         {removedKey("toDisplayName"), {"toUsername", true}},
         JsonOutcome::typeError,
         R"(Expected text or null for "toUsername", got bool)"},
        {"sent as text", {{"sent", "false"}}, JsonOutcome::typeError, R"(Expected bool for "sent", got text)"},
        {"sent missing", {removedKey("sent")}, JsonOutcome::typeError, R"(Expected bool for "sent", got null)"},
        {"message as a number",
         {{"message", 5}},
         JsonOutcome::typeError,
         R"(Expected text or null for "message", got integer)"},
        {"dateTime missing",
         {removedKey("dateTime")},
         JsonOutcome::typeError,
         R"(Expected text for "dateTime", got null)"},
        {"dateTime as a number",
         {{"dateTime", 1714566645}},
         JsonOutcome::typeError,
         R"(Expected text for "dateTime", got integer)"},
        {"dateTime that is no time", {{"dateTime", "yesterday"}}, JsonOutcome::formatError, "Invalid date format"},
        {"dateTime of a day that does not exist",
         {{"dateTime", "2024-02-30T10:00:00Z"}},
         JsonOutcome::formatError,
         "Invalid date format"},
        {"id as text", {{"id", "7"}}, JsonOutcome::typeError, R"(Expected integer or null for "id", got text)"},
        {"id as a real", {{"id", 7.0}}, JsonOutcome::typeError, R"(Expected integer or null for "id", got real)"},
        {"isDelivered as a number",
         {{"isDelivered", 1}},
         JsonOutcome::typeError,
         R"(Expected bool or null for "isDelivered", got integer)"},
        {"retryCount as text",
         {{"retryCount", "3"}},
         JsonOutcome::typeError,
         R"(Expected integer or null for "retryCount", got text)"},
        {"messageHash as a number",
         {{"messageHash", 5}},
         JsonOutcome::typeError,
         R"(Expected text or null for "messageHash", got integer)"},
        {"uniqueId as a number",
         {{"uniqueId", 5}},
         JsonOutcome::typeError,
         R"(Expected text or null for "uniqueId", got integer)"},
        {"deliveredAt as a number",
         {{"deliveredAt", 5}},
         JsonOutcome::typeError,
         R"(Expected text or null for "deliveredAt", got integer)"},
        {"readAt that is no time", {{"readAt", "soon"}}, JsonOutcome::formatError, "Invalid date format"},
        {"fileName as a number",
         {{"fileName", 5}},
         JsonOutcome::typeError,
         R"(Expected text or null for "fileName", got integer)"},
        {"fileSize as text",
         {{"fileSize", "10"}},
         JsonOutcome::typeError,
         R"(Expected integer or null for "fileSize", got text)"},
        {"filePayloadId as a real",
         {{"filePayloadId", 1.5}},
         JsonOutcome::typeError,
         R"(Expected integer or null for "filePayloadId", got real)"},
        {"a list", {}, JsonOutcome::typeError, "Expected map, got list", {}, test::list({"sent", true})},
        // Lenient values.
        {"nulls for flags and counts",
         {{"isRead", nullptr}, {"retryCount", nullptr}, removedKey("isDelivered")},
         JsonOutcome::reads,
         {},
         [](const Message& m) {
             // Null and absent both mean the default for these keys. The sent flag has no such
             // default: without it the map is refused.
             EXPECT_FALSE(m.isRead);
             EXPECT_FALSE(m.isDelivered);
             EXPECT_EQ(m.retryCount, 0);
         }},
        {"unknown status and type names",
         {{"status", "Sent"}, {"messageType", "video"}},
         JsonOutcome::reads,
         {},
         [](const Message& m) {
             // Names are matched exactly, so "Sent" with a capital is unknown and gives pending,
             // not the sent status. An unknown type is read as plain text.
             EXPECT_EQ(m.status, MessageStatus::pending);
             EXPECT_EQ(m.messageType, MessageType::text);
         }},
        {"status and type of other kinds",
         {{"status", 4}, {"messageType", 4}},
         JsonOutcome::reads,
         {},
         [](const Message& m) {
             // A number in place of a name takes the same fallback as an unknown name, where most
             // other keys would raise a type error.
             EXPECT_EQ(m.status, MessageStatus::pending);
             EXPECT_EQ(m.messageType, MessageType::text);
         }},
        {"no uniqueId, no text",
         {removedKey("uniqueId"), {"message", nullptr}},
         JsonOutcome::reads,
         {},
         [](const Message& m) {
             // An id is made up when the map has none, even with no message text: 64 characters,
             // all lowercase hex digits. npos means that no character outside that set was found.
             EXPECT_EQ(m.uniqueId.size(), 64u);
             EXPECT_EQ(m.uniqueId.find_first_not_of("0123456789abcdef"), std::string::npos);
         }},
        {"times read back",
         {{"readAt", "2024-05-01T12:31:00.5Z"}, {"deliveredAt", "2024-05-01T12:30:50Z"}},
         JsonOutcome::reads,
         {},
         [](const Message& m) {
             // Both follow from the base time 12:30:45, which is 1714566645 s. 12:31:00.5 is 15.5
             // s later, so 1714566660.5 s, and 12:30:50 is 5 s later. A fraction of one digit and
             // no fraction at all must both read.
             EXPECT_EQ(m.readAt, MessageTime(microseconds(1'714'566'660'500'000)));
             EXPECT_EQ(m.deliveredAt, MessageTime(microseconds(1'714'566'650'000'000)));
         }},
        {"ptt on a text", {{"ptt", true}}, JsonOutcome::reads, {}, [](const Message& m) { EXPECT_FALSE(m.ptt); }},
        {"ptt on a file",
         {{"ptt", true}, {"messageType", "file"}},
         JsonOutcome::reads,
         {},
         [](const Message& m) { EXPECT_TRUE(m.ptt); }},
        {"ptt as text",
         {{"ptt", "true"}, {"messageType", "file"}},
         JsonOutcome::reads,
         {},
         [](const Message& m) { EXPECT_FALSE(m.ptt); }},
        // Quotes.
        {"replyTo of 128 characters",
         {{"replyTo", quote128}},
         JsonOutcome::reads,
         {},
         [quote128](const Message& m) { EXPECT_EQ(m.replyTo, quote128); }},
        {"replyTo of 129 characters",
         {{"replyTo", quote128 + "q"}},
         JsonOutcome::reads,
         {},
         [](const Message& m) { EXPECT_FALSE(m.replyTo); }},
        {"replyTo equal to its own id",
         {{"replyTo", "u-1"}},
         JsonOutcome::reads,
         {},
         [](const Message& m) { EXPECT_FALSE(m.replyTo); }},
        {"replyTo beside a location",
         {{"replyTo", "u-0"}, {"location", kLocation}},
         JsonOutcome::reads,
         {},
         [](const Message& m) {
             // A quote belongs to ordinary text, and a location makes the message something else.
             // Only the quote is dropped; the location is still read.
             EXPECT_FALSE(m.replyTo);
             EXPECT_TRUE(m.location);
         }},
        {"replyTo beside a null location",
         {{"replyTo", "u-0"}, {"location", nullptr}},
         JsonOutcome::reads,
         {},
         [](const Message& m) { EXPECT_EQ(m.replyTo, "u-0"); }},
        {"replyTo on an SOS",
         {{"replyTo", "u-0"}, {"sos", true}},
         JsonOutcome::reads,
         {},
         [](const Message& m) { EXPECT_FALSE(m.replyTo); }},
        {"replyTo on an older chat message",
         {{"replyTo", "u-0"}, {"messageType", "chat"}},
         JsonOutcome::reads,
         {},
         [](const Message& m) { EXPECT_EQ(m.replyTo, "u-0"); }},
        {"replyTo on a file",
         {{"replyTo", "u-0"}, {"messageType", "file"}},
         JsonOutcome::reads,
         {},
         [](const Message& m) { EXPECT_FALSE(m.replyTo); }},
        {"replyTo as a number",
         {{"replyTo", 5}},
         JsonOutcome::reads,
         {},
         [](const Message& m) { EXPECT_FALSE(m.replyTo); }},
        // Express codes.
        {"express on a text",
         {{"express", 3}},
         JsonOutcome::reads,
         {},
         [](const Message& m) { EXPECT_EQ(m.express, 3); }},
        {"express beside a location",
         {{"express", 3}, {"location", kLocation}},
         JsonOutcome::reads,
         {},
         [](const Message& m) {
             // The same rule for an express code: the location wins and the code is dropped. The
             // numbers are those of kLocation.
             EXPECT_FALSE(m.express);
             EXPECT_EQ(m.location, SharedLocation(488'584'000, 22'945'000));
         }},
        {"express beside an unreadable location",
         {{"express", 3}, {"location", "here"}},
         JsonOutcome::reads,
         {},
         [](const Message& m) {
             // The location can't be read, yet it still pushes the express code out: a key holding
             // anything but null counts as present. A null location or a null sosUpdate does not
             // count, as the neighbouring cases show.
             EXPECT_FALSE(m.express);
             EXPECT_FALSE(m.location);
         }},
        {"express as text",
         {{"express", "3"}},
         JsonOutcome::reads,
         {},
         [](const Message& m) { EXPECT_FALSE(m.express); }},
        {"express on an SOS",
         {{"express", 2}, {"sos", true}},
         JsonOutcome::reads,
         {},
         [](const Message& m) { EXPECT_FALSE(m.express); }},
        {"express on a chat message",
         {{"express", 2}, {"messageType", "chat"}},
         JsonOutcome::reads,
         {},
         [](const Message& m) { EXPECT_FALSE(m.express); }},
        {"express beside a null update",
         {{"express", 2}, {"sosUpdate", nullptr}},
         JsonOutcome::reads,
         {},
         [](const Message& m) { EXPECT_EQ(m.express, 2); }},
        // SOS updates.
        {"an info update beside a location",
         {{"sosUpdate", kInfoUpdate}, {"location", kLocation}},
         JsonOutcome::reads,
         {},
         [](const Message& m) {
             // An info update is kept beside a location. The extra parentheses keep the comma
             // inside the braces from splitting the macro's arguments.
             EXPECT_EQ(m.sosUpdate, (AuthorUpdate{"sos-1", AuthorUpdateStatus::info}));
         }},
        {"a resolving update beside a location",
         {{"sosUpdate", kResolvedUpdate}, {"location", kLocation}},
         JsonOutcome::reads,
         {},
         [](const Message& m) { EXPECT_FALSE(m.sosUpdate); }},
        {"an update beside an arrival",
         {{"sosUpdate", kInfoUpdate}, {"arrival", kArrival}},
         JsonOutcome::reads,
         {},
         [](const Message& m) {
             // Even an info update gives way to an arrival, though it may stand beside a location.
             EXPECT_FALSE(m.sosUpdate);
             EXPECT_TRUE(m.arrival);
         }},
        {"an update on an SOS",
         {{"sosUpdate", kResolvedUpdate}, {"sos", true}},
         JsonOutcome::reads,
         {},
         [](const Message& m) {
             // An SOS message can't also be an update about another SOS: the flag stays and the
             // update goes.
             EXPECT_FALSE(m.sosUpdate);
             EXPECT_TRUE(m.sos);
         }},
        {"an update on a chat message",
         {{"sosUpdate", kResolvedUpdate}, {"messageType", "chat"}},
         JsonOutcome::reads,
         {},
         [](const Message& m) { EXPECT_FALSE(m.sosUpdate); }},
        // Contact cards travel on their own channel only.
        {"a contact-card type",
         {{"messageType", "contactCard"}},
         JsonOutcome::formatError,
         "Contact cards require a dedicated channel"},
        {"a contact-card id",
         {{"uniqueId", "contact-card:00"}},
         JsonOutcome::formatError,
         "Contact cards require a dedicated channel"},
        {"a contact-card type without any other key",
         {},
         JsonOutcome::formatError,
         "Contact cards require a dedicated channel",
         {},
         Value(ValueMap{{"messageType", "contactCard"}})},
        // Nested values at their bounds.
        {"location at its bounds",
         {{"location", parseJson(R"({"latitudeE7":-900000000,"longitudeE7":1800000000,"accuracyMeters":4294967295})")}},
         JsonOutcome::reads,
         {},
         [](const Message& m) { EXPECT_EQ(m.location, SharedLocation(-900'000'000, 1'800'000'000, 4'294'967'295)); }},
        {"location past its bounds",
         {{"location", parseJson(R"({"latitudeE7":900000001,"longitudeE7":0})")}},
         JsonOutcome::reads,
         {},
         [](const Message& m) { EXPECT_FALSE(m.location); }},
        {"arrival note of 2048 bytes",
         {{"arrival", arrivalWithNote(note2048)}},
         JsonOutcome::reads,
         {},
         [note2048](const Message& m) {
             // Stops this check before the note is read through an empty arrival. ASSERT_TRUE
             // returns only from this lambda, so the remaining cases still run.
             ASSERT_TRUE(m.arrival);
             EXPECT_EQ(m.arrival->note(), note2048);
         }},
        {"arrival note of 2049 bytes",
         {{"arrival", arrivalWithNote(note2048 + "n")}},
         JsonOutcome::reads,
         {},
         [](const Message& m) { EXPECT_FALSE(m.arrival); }},
        {"translation version at its bound",
         {{"translationRequest", parseJson(R"(["en","de",9999999999])")}},
         JsonOutcome::reads,
         {},
         [](const Message& m) {
             // The bound of 9999999999 does not fit in 32 bits, so the version needs a wider
             // integer on the whole path from parser to record. One more, 10000000000, drops the
             // whole request.
             EXPECT_EQ(m.translationRequest(), (TranslationRequest{"en", "de", 9'999'999'999}));
         }},
        {"translation version past its bound",
         {{"translationRequest", parseJson(R"(["en","de",10000000000])")}},
         JsonOutcome::reads,
         {},
         [](const Message& m) { EXPECT_FALSE(m.requestedTranslation); }},
        {"update reference of 129 characters",
         {{"sosUpdate", Value(ValueMap{{"ref", test::repeat("r", 129)}, {"status", "info"}})}},
         JsonOutcome::reads,
         {},
         [](const Message& m) { EXPECT_FALSE(m.sosUpdate); }},
    };
    // A failed expectation lets the loop go on to the next case. An unexpected exception from
    // fromJson leaves the loop, and the later cases do not run.
    for (const auto& c : cases) {
        // Adds the case name to failures below, which would otherwise all point to the same few
        // lines.
        SCOPED_TRACE(c.name);
        // A new map for each case, since the changes below edit it and it is then moved from.
        ValueMap map = currentMap();
        for (const auto& change : c.changes) {
            // Tests whether the optional holds something, not whether the Value is null: a change
            // to null goes to set, not to erase.
            if (change.value) {
                map.set(Value(change.key), *change.value);
            } else {
                map.erase(change.key);
            }
        }
        // A case with a whole value ignores its changes. That is how a list, or a map with a
        // single key, gets to fromJson.
        const Value json = c.instead ? *c.instead : Value(std::move(map));
        // No default branch, so compilers that warn about unhandled enum values can point out a
        // new outcome that is not dealt with here.
        switch (c.outcome) {
            case JsonOutcome::reads: c.check(Message::fromJson(json)); break;
            case JsonOutcome::formatError:
                // Covers texts that are no time, a day that does not exist such as 30 February,
                // and contact cards. The map holding only a contact-card messageType also ends
                // here and not with a type error, so cards are refused before the required keys
                // are looked at.
                test::expectError<FormatError>([&] { Message::fromJson(json); }, c.error);
                break;
            case JsonOutcome::typeError: test::expectError<TypeError>([&] { Message::fromJson(json); }, c.error); break;
        }
    }
}

// Reads equal maps twice, with no uniqueId and a null message. An id worked out from the map's
// content alone would come out the same both times and fail the test.
TEST(MessageJsonTest, DecodingWithoutAnIdGeneratesADifferentOneEachTime) {
    ValueMap map = currentMap();
    map.erase("uniqueId");
    // Value() is null, so the key stays and the text is gone.
    map.set(Value("message"), Value());
    EXPECT_NE(Message::fromJson(Value(map)).uniqueId, Message::fromJson(Value(map)).uniqueId);
}

// A record whose every field the JSON form carries is set, with each other
// field set too, to show it stays out.
Message everyField() {
    // Starts as a plain text message, because the quote and the translation request below are
    // carried only by that kind. The fields that would push them out (sos, location, arrival,
    // sosUpdate, express, and ptt with the file type) keep their defaults, and the round-trip
    // cases set them.
    Message message;
    message.id = 42;
    message.sent = true;
    message.toDeviceId = "device-b";
    message.toDisplayName = "Bob";
    message.fromDeviceId = "device-a";
    message.fromDisplayName = "Ann";
    // The accented letter checks text outside ASCII: the JSON is expected to hold it as it is, not
    // as an escape.
    message.message = "hello \u00e9";
    message.replyTo = "u-0";
    message.requestedTranslation = TranslationRequest{"en", "de", 3};
    // This field, the two sosFinal ones, storedAt and historyOnly are not in the JSON form. They
    // are set so that the expected text fails if one of them leaks into it.
    message.privateReactions = {{"device-b", PrivateReactionChoice::heart}};
    message.sosFinalStatus = AuthorUpdateStatus::resolved;
    message.sosFinalAt = kWritten;
    message.storedAt = kWritten;
    message.historyOnly = true;
    message.dateTime = kWritten;
    message.isDelivered = true;
    message.isRead = true;
    message.retryCount = 2;
    message.messageHash = "hash";
    message.status = MessageStatus::read;
    message.uniqueId = "u-1";
    // The offsets differ, so swapped times show up: .123456 plus 1000 microseconds is .124456, and
    // plus 2 for readAt is .123458.
    message.deliveredAt = kWritten + microseconds(1000);
    message.readAt = kWritten + microseconds(2);
    message.fileName = "a.jpg";
    message.filePath = "/files/a.jpg";
    message.fileSize = 2'000'000'000;
    message.fileHash = std::string(64, 'f');
    message.filePayloadId = 9;
    // Returns the record as normalize() leaves it. Tests that change a field afterwards work on a
    // record that has not been normalized again.
    return message.normalize();
}

// Compares the whole text, so the order of keys, the number format and the absence of extra keys
// are all checked at once. The aliases at the end repeat the current values under the keys that
// fromJson also accepts.
TEST(MessageJsonTest, WritesItsKeysInOrderWithTheOlderAliasesLast) {
    EXPECT_EQ(toJsonText(everyField().toJson()),
              R"({"sent":true,"toDeviceId":"device-b","fromDeviceId":"device-a","fromDisplayName":"Ann",)"
              R"("toDisplayName":"Bob","message":"hello é","replyTo":"u-0","translationRequest":["en","de",3],)"
              R"("dateTime":"2024-05-01T12:30:45.123456Z","id":42,"isDelivered":true,"isRead":true,"retryCount":2,)"
              R"("messageHash":"hash","status":"read","uniqueId":"u-1","deliveredAt":"2024-05-01T12:30:45.124456Z",)"
              R"("readAt":"2024-05-01T12:30:45.123458Z","messageType":"text","fileName":"a.jpg",)"
              R"("filePath":"/files/a.jpg","fileSize":2000000000,"fileHash":"ffffffffffffffffffffffffffffffffffff)"
              R"(ffffffffffffffffffffffffffff","filePayloadId":9,"toId":"device-b","toUsername":"Bob",)"
              R"("fromId":"device-a","fromUsername":"Ann"})");
    // Shows which keys are written even when empty: id, message and deliveredAt appear as null,
    // for instance, while replyTo, translationRequest, fileHash and the other optional extras are
    // left out.
    Message bare;
    // A time on a whole second is still written with six digits, ".000000Z".
    bare.dateTime = MessageTime(microseconds(1'714'566'645'000'000));
    // After this the names read "Unknown Sender" and "Unknown Recipient", but uniqueId stays
    // empty: an id is made up when a map is read, not here.
    bare.normalize();
    EXPECT_EQ(toJsonText(bare.toJson()),
              R"({"sent":false,"toDeviceId":"","fromDeviceId":"","fromDisplayName":"Unknown Sender",)"
              R"("toDisplayName":"Unknown Recipient","message":null,"dateTime":"2024-05-01T12:30:45.000000Z",)"
              R"("id":null,"isDelivered":false,"isRead":false,"retryCount":0,"messageHash":null,"status":"pending",)"
              R"("uniqueId":"","deliveredAt":null,"readAt":null,"messageType":"text","fileName":null,"filePath":null,)"
              R"("fileSize":null,"filePayloadId":null,"toId":"","toUsername":"Unknown Recipient","fromId":"",)"
              R"("fromUsername":"Unknown Sender"})");
}

// Every field the JSON form carries, compared one by one.
void expectSameJsonFields(const Message& read, const Message& written) {
    // Field by field, because operator== compares only a record's identity: it ignores status,
    // uniqueId, isRead and express, among others, and would pass with those lost.
    EXPECT_EQ(read.sent, written.sent);
    EXPECT_EQ(read.toDeviceId, written.toDeviceId);
    EXPECT_EQ(read.fromDeviceId, written.fromDeviceId);
    EXPECT_EQ(read.fromDisplayName, written.fromDisplayName);
    EXPECT_EQ(read.toDisplayName, written.toDisplayName);
    EXPECT_EQ(read.message, written.message);
    EXPECT_EQ(read.replyTo, written.replyTo);
    // Compares the request in effect, through the method, and not the stored requestedTranslation,
    // which may be set while something else rules it out.
    EXPECT_EQ(read.translationRequest(), written.translationRequest());
    EXPECT_EQ(read.location, written.location);
    EXPECT_EQ(read.arrival, written.arrival);
    EXPECT_EQ(read.sos, written.sos);
    EXPECT_EQ(read.sosUpdate, written.sosUpdate);
    EXPECT_EQ(read.express, written.express);
    EXPECT_EQ(read.dateTime, written.dateTime);
    EXPECT_EQ(read.id, written.id);
    EXPECT_EQ(read.isDelivered, written.isDelivered);
    EXPECT_EQ(read.isRead, written.isRead);
    EXPECT_EQ(read.retryCount, written.retryCount);
    EXPECT_EQ(read.messageHash, written.messageHash);
    EXPECT_EQ(read.status, written.status);
    EXPECT_EQ(read.uniqueId, written.uniqueId);
    EXPECT_EQ(read.deliveredAt, written.deliveredAt);
    EXPECT_EQ(read.readAt, written.readAt);
    EXPECT_EQ(read.messageType, written.messageType);
    EXPECT_EQ(read.fileName, written.fileName);
    EXPECT_EQ(read.filePath, written.filePath);
    EXPECT_EQ(read.fileSize, written.fileSize);
    EXPECT_EQ(read.fileHash, written.fileHash);
    EXPECT_EQ(read.filePayloadId, written.filePayloadId);
    EXPECT_EQ(read.ptt, written.ptt);
    // What the form never carries takes its default.
    EXPECT_TRUE(read.privateReactions.empty());
    // The everyField() record does set the sosFinal fields, storedAt and historyOnly, so this
    // shows that they were not carried over.
    EXPECT_FALSE(read.contactCard || read.sosFinalStatus || read.sosFinalAt || read.storedAt || read.historyOnly);
}

// Writes a record to JSON text, reads it back and compares. Each case must hold only fields that
// may stand together, since toJson leaves out what does not apply and the comparison would then
// fail.
TEST(MessageJsonTest, EveryOptionalFieldSurvivesARoundTrip) {
    struct Case {
        const char* name;
        // Edits the record from everyField(), and an empty body tests that record as it is.
        std::function<void(Message&)> change;
    };
    const Case cases[] = {
        {"ordinary text with quote and translation request", [](Message&) {}},
        {"express code",
         [](Message& m) {
             // An express code keeps a translation request from being written, so the request is
             // cleared first. The quote is kept: replyTo must survive beside the code.
             m.requestedTranslation.reset();
             m.express = 12;
         }},
        {"SOS with location and arrival",
         [](Message& m) {
             // A quote and a translation request apply to ordinary text only.
             m.replyTo.reset();
             m.requestedTranslation.reset();
             m.sos = true;
             // Negative and small values, so a lost sign or swapped fields would show.
             m.location = SharedLocation(-1, 2, 3, 4);
             m.arrival = ArrivalCheckIn(kJsonToken, 7, ArrivalState::active, 600, "on the bus");
         }},
        {"author update beside a location",
         [](Message& m) {
             m.replyTo.reset();
             m.requestedTranslation.reset();
             // Info is the status that may stand beside a location; a resolved one would be
             // dropped and not come back.
             m.sosUpdate = AuthorUpdate{"sos-1", AuthorUpdateStatus::info};
             m.location = SharedLocation(1, 2);
         }},
        {"voice clip",
         [](Message& m) {
             m.replyTo.reset();
             m.requestedTranslation.reset();
             // The ptt flag is read only on a file message, so the type has to change with it.
             m.messageType = MessageType::file;
             m.ptt = true;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Message written = everyField();
        c.change(written);
        // Goes through actual text and not just the Value tree, so the writer and the parser are
        // tested as well.
        const Message read = Message::fromJson(parseJson(toJsonText(written.toJson())));
        expectSameJsonFields(read, written);
        // Writing the read record again must give the same text, which also catches a key written
        // for one record and not for the other.
        EXPECT_EQ(toJsonText(read.toJson()), toJsonText(written.toJson()));
    }
}

// The counterpart to the lenient reading above: toJson itself leaves out fields that don't apply,
// so a record holding a forbidden combination does not send it.
TEST(MessageJsonTest, WritesOnlyWhatApplies) {
    struct Case {
        const char* name;
        std::function<void(Message&)> change;
        // Keys that must not be in the map at all; a key present with null would fail too.
        std::vector<const char*> absent;
    };
    // In the first case a space and U+3000, the ideographic space, together count as blank text,
    // so blankness is not judged by ASCII spaces alone. The 129-character quote is one past the
    // limit of 128 that reading accepts.
    const Case cases[] = {
        {"quote on blank text", [](Message& m) { m.message = " \u3000"; }, {"replyTo", "translationRequest"}},
        {"quote of 129 characters", [](Message& m) { m.replyTo = std::string(129, 'q'); }, {"replyTo"}},
        {"quote of itself", [](Message& m) { m.replyTo = m.uniqueId; }, {"replyTo"}},
        {"translation beside an express code", [](Message& m) { m.express = 1; }, {"translationRequest"}},
        {"express beside a location",
         [](Message& m) {
             // Clears the translation request so that the case is about the express code and the
             // quote, both of which the location rules out.
             m.requestedTranslation.reset();
             m.express = 3;
             m.location = SharedLocation(1, 2);
         },
         {"express", "replyTo"}},
        {"resolving update beside a location",
         [](Message& m) {
             m.sosUpdate = AuthorUpdate{"sos-1", AuthorUpdateStatus::resolved};
             m.location = SharedLocation(1, 2);
         },
         {"sosUpdate"}},
        {"update on an SOS",
         [](Message& m) {
             // Even an info update, which may stand beside a location, is not written on an SOS.
             m.sos = true;
             m.sosUpdate = AuthorUpdate{"sos-1", AuthorUpdateStatus::info};
         },
         {"sosUpdate", "replyTo"}},
        {"express on a file",
         [](Message& m) {
             // The ptt key is expected to be absent too: the flag was never set, and false is not
             // written out.
             m.messageType = MessageType::file;
             m.express = 1;
         },
         {"express", "replyTo", "ptt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Message message = everyField();
        // Applied after normalize() has run and not followed by another call, so the filtering
        // seen below is done by toJson.
        c.change(message);
        const auto json = message.toJson();
        // The message names the key, since one case can list several.
        for (const char* key : c.absent) EXPECT_FALSE(json.asMap().contains(key)) << key;
    }
}

TEST(MessageTest, EqualityAndHashFollowTheRecordsIdentity) {
    const Message a = everyField();
    Message b = a;
    // None of these four fields is part of a record's identity. Two copies of a message stay equal
    // while its delivery state moves on.
    b.status = MessageStatus::failed;
    b.uniqueId = "other";
    b.isRead = false;
    b.express = 3;
    EXPECT_EQ(a, b);
    // Equal records must have equal hashes, or the unordered_set below and any other hash
    // container could hold the same record twice.
    EXPECT_EQ(std::hash<Message>{}(a), std::hash<Message>{}(b));

    // Each entry is applied to a fresh copy of the base record and must make it unequal. Both
    // device ids are changed to the same "device-c", so mixing up sender and receiver would show.
    const std::function<void(Message&)> differences[] = {
        [](Message& m) { m.id = 43; },
        [](Message& m) { m.sent = false; },
        [](Message& m) { m.fromDeviceId = "device-c"; },
        [](Message& m) { m.toDeviceId = "device-c"; },
        [](Message& m) { m.message.reset(); },
        [](Message& m) {
            m.messageType = MessageType::file;
            m.ptt = true;
        },
        [](Message& m) {
            m.sosUpdate = AuthorUpdate{"sos-1", AuthorUpdateStatus::info};
        },
        [](Message& m) { m.sosFinalStatus = AuthorUpdateStatus::falseAlarm; },
        [](Message& m) { m.sosFinalAt.reset(); },
        [](Message& m) { m.dateTime += microseconds(1); },
    };
    // Starts with the base record, which is why the expected size below is one more than the
    // number of changes.
    std::unordered_set<Message> distinct{a};
    for (const auto& change : differences) {
        Message changed = a;
        change(changed);
        EXPECT_NE(changed, a) << changed.toString();
        distinct.insert(changed);
    }
    // Goes further than the comparison with the base: the ten changed records must also differ
    // from one another, giving eleven entries.
    EXPECT_EQ(distinct.size(), std::size(differences) + 1);

    Message withUpdate = a;
    withUpdate.sosUpdate = AuthorUpdate{"sos-1", AuthorUpdateStatus::info};
    Message otherStatus = withUpdate;
    // Both records hold an update with the same reference and differ only in its status, so
    // comparing mere presence would not be enough.
    otherStatus.sosUpdate->status = AuthorUpdateStatus::resolved;
    EXPECT_NE(withUpdate, otherStatus);
}

TEST(MessageTest, CopyWithReplacesOnlyWhatItIsGiven) {
    Message original = everyField();
    // Set while the message is still of the text type, a pairing that copyWith is expected to
    // clear.
    original.contactCard =
        ContactCard::select(ContactDetails({.displayName = "Ann"}), {ContactDetailField::displayName}, kJsonToken);
    // Nothing is given, so every ordinary field must come through unchanged.
    const Message same = original.copyWith({});
    EXPECT_EQ(same.uniqueId, original.uniqueId);
    EXPECT_EQ(same.requestedTranslation, original.requestedTranslation);
    EXPECT_EQ(same.readAt, original.readAt);
    // A card stays only on a contact-card message.
    EXPECT_FALSE(same.contactCard);

    // Designated initializers must follow the order in which the argument's type declares its
    // members, which is not the order used in everyField(). A field added here has to go in its
    // declared place or the code won't compile.
    const Message changed = original.copyWith({.sent = false,
                                               .id = 7,
                                               .isDelivered = false,
                                               .isRead = false,
                                               .privateReactions = PrivateReactionChoices{},
                                               .readAt = kWritten,
                                               .retryCount = 5,
                                               .status = MessageStatus::failed,
                                               .deliveredAt = kWritten,
                                               .fileName = "b.jpg",
                                               .filePath = "/files/b.jpg",
                                               .fileSize = 1,
                                               .fileHash = "h",
                                               .filePayloadId = 10});
    // False counts as a given value: were it taken for "not given", sent would stay true.
    EXPECT_FALSE(changed.sent);
    EXPECT_EQ(changed.id, 7);
    EXPECT_FALSE(changed.isDelivered || changed.isRead);
    // Likewise an empty set of reactions clears the old ones; leaving the field out would keep the
    // heart.
    EXPECT_TRUE(changed.privateReactions.empty());
    EXPECT_EQ(changed.readAt, kWritten);
    EXPECT_EQ(changed.retryCount, 5);
    EXPECT_EQ(changed.status, MessageStatus::failed);
    EXPECT_EQ(changed.deliveredAt, kWritten);
    EXPECT_EQ(changed.fileName, "b.jpg");
    EXPECT_EQ(changed.filePath, "/files/b.jpg");
    EXPECT_EQ(changed.fileSize, 1);
    EXPECT_EQ(changed.fileHash, "h");
    EXPECT_EQ(changed.filePayloadId, 10);
    // Stands for the fields that were not given.
    EXPECT_EQ(changed.message, original.message);

    Message card = original;
    card.messageType = MessageType::contactCard;
    // The same card that was dropped above is kept once the message has the contact-card type.
    EXPECT_EQ(card.copyWith({}).contactCard, original.contactCard);
    // A request that is not in effect is not copied.
    Message withExpress = original;
    // An express code puts the translation request out of effect, so the copy loses it for good,
    // even if the code were cleared later.
    withExpress.express = 1;
    EXPECT_FALSE(withExpress.copyWith({}).requestedTranslation);
}

TEST(MessageTest, ConversationsSosEndAndTextForm) {
    Message message = everyField();
    message.fromDeviceId = "zed";
    message.toDeviceId = "abe";
    // The two ids are put in sorted order and joined with "@", so "zed" to "abe" and "abe" to
    // "zed" share one conversation.
    EXPECT_EQ(message.conversationId(), "abe@zed");
    std::swap(message.fromDeviceId, message.toDeviceId);
    EXPECT_EQ(message.conversationId(), "abe@zed");
    EXPECT_TRUE(message.belongsToConversation("zed", "abe"));
    EXPECT_TRUE(message.belongsToConversation("abe", "zed"));
    // Both ends must match: "abe" is one of the two, but the other is "zed".
    EXPECT_FALSE(message.belongsToConversation("abe", "abe"));

    // The record already has a resolved final status from everyField(), but it is no SOS, so
    // nothing has ended.
    EXPECT_FALSE(message.sosEnded());
    message.sos = true;
    EXPECT_TRUE(message.sosEnded());
    // Only a closing status ends an SOS: resolved and falseAlarm do, info does not. sosFinalAt
    // stays set throughout, so the time alone doesn't count, as the reset below confirms.
    message.sosFinalStatus = AuthorUpdateStatus::info;
    EXPECT_FALSE(message.sosEnded());
    message.sosFinalStatus = AuthorUpdateStatus::falseAlarm;
    EXPECT_TRUE(message.sosEnded());
    message.sosFinalStatus.reset();
    EXPECT_FALSE(message.sosEnded());

    // The conversation id is the sorted one, although the ids were swapped above. The message text
    // appears without quotes.
    EXPECT_EQ(message.toString(),
              "Message{id: 42, sent: true, fromDisplayName: Ann, toDisplayName: Bob, message: hello \u00e9, status: "
              "MessageStatus.read, conversationId: abe@zed}");
    Message bare;
    // With both device ids empty only the separator is left, so the conversation id is "@". An
    // absent id or message is shown as null.
    EXPECT_EQ(bare.normalize().toString(),
              "Message{id: null, sent: false, fromDisplayName: Unknown Sender, toDisplayName: Unknown Recipient, "
              "message: null, status: MessageStatus.pending, conversationId: @}");
}

}  // namespace
}  // namespace ulvox
