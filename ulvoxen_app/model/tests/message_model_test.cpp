// The message record's rules and the small value types it carries: message
// time texts, accepted quotes, ordinary text, arrival check-ins and
// contact-card ids.
#include "ulvoxen_app/model/message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "test_support/test_helpers.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/iso_time.h"
#include "ulvox_protocol/json.h"

namespace ulvox {
namespace {

using std::chrono::microseconds;

// The count is microseconds since the Unix epoch, the unit MessageTime is built from here, so
// expected values can be written as plain integers. A negative count is a moment before 1970.
MessageTime utc(std::int64_t micros) { return MessageTime(microseconds(micros)); }

TEST(MessageTimeTest, EncodesUtcWithSixFractionalDigits) {
    // 2024-05-01T12:30:45Z is 1714566645 s after the epoch.
    const std::int64_t base = 1'714'566'645'000'000;
    // The fraction is padded to six digits whatever its value, so 123'000 µs is written as .123000
    // and a whole second as .000000.
    EXPECT_EQ(encodeMessageTimestamp(utc(base + 123'456)), "2024-05-01T12:30:45.123456Z");
    EXPECT_EQ(encodeMessageTimestamp(utc(base + 123'000)), "2024-05-01T12:30:45.123000Z");
    EXPECT_EQ(encodeMessageTimestamp(utc(base)), "2024-05-01T12:30:45.000000Z");
    // One microsecond before the epoch has to round down to the previous second: second -1 plus
    // 999999 µs. Division that truncates toward zero would give second 0 and a negative fraction.
    EXPECT_EQ(encodeMessageTimestamp(utc(-1)), "1969-12-31T23:59:59.999999Z");
    // Years past 9999 take a sign and six digits.
    EXPECT_EQ(encodeMessageTimestamp(utc(253'402'300'800'000'000)), "+010000-01-01T00:00:00.000000Z");
    // The extended year has to be readable too, or a time the encoder wrote could not be decoded
    // again.
    EXPECT_EQ(decodeMessageTimestamp("+010000-01-01T00:00:00.000000Z"), utc(253'402'300'800'000'000));
}

TEST(MessageTimeTest, ParsesTheIsoFormsItMeets) {
    // Two of the cases below, "2024-01-02 03:04:05" and "2024-01-02", name no zone and are read as
    // local time. Pinning the zone to UTC keeps their expected counts the same on every machine.
    test::ScopedTimeZone zone("UTC0");
    struct Case {
        const char* text;
        std::int64_t micros;
    };
    // An offset is taken off the clock time: 05:04:05+02:00 and 01:34:05-0130 both mean 03:04:05Z.
    // Digits past the sixth are cut, not rounded, so .6789999 gives 678999 µs and not 679000. A
    // date alone means midnight, 11045 s before 03:04:05.
    const Case cases[] = {
        {"2024-01-02T03:04:05.678Z", 1'704'164'645'678'000},
        {"2024-01-02T03:04:05.678000Z", 1'704'164'645'678'000},
        {"2024-01-02T03:04:05.6789999Z", 1'704'164'645'678'999},
        {"2024-01-02T05:04:05+02:00", 1'704'164'645'000'000},
        {"2024-01-02T01:34:05-0130", 1'704'164'645'000'000},
        {"20240102T030405Z", 1'704'164'645'000'000},
        {"2024-01-02 03:04:05", 1'704'164'645'000'000},
        {"2024-01-02", 1'704'153'600'000'000},
        {"1970-01-01T00:00:00.000Z", 0},
    };
    for (const auto& entry : cases) {
        const auto parsed = tryParseIsoDateTime(entry.text);
        // ASSERT leaves the test on a failed parse, which keeps the next line from dereferencing
        // an empty optional.
        ASSERT_TRUE(parsed.has_value()) << entry.text;
        EXPECT_EQ(parsed->time_since_epoch().count(), entry.micros) << entry.text;
    }
    // The protocol's reader: dates that do not exist and clock fields out of
    // range are refused, not carried over.
    for (const char* bad :
         {"", "yesterday", "2024-1-02", "2024-01-02T", "2024-01-02T03:04:05.Z", "2024-01-02Z",
          "2024-01-02T03:04:05Zjunk", "2023-02-29", "2024-13-01", "2024-01-02T24:00:00Z", "2024-01-02T03:60Z"}) {
        // A date may stand alone, but once a "T" is there a clock time must follow, a dot needs
        // digits after it, and a zone needs a time before it. Text left over after the zone
        // refuses the whole string; the valid front part is not used.
        EXPECT_FALSE(tryParseIsoDateTime(bad).has_value()) << bad;
    }
    // The decoder throws on text it cannot read, whereas tryParseIsoDateTime reports the same
    // failure as an empty optional.
    test::expectError<FormatError>([] { decodeMessageTimestamp("soon"); }, "Invalid date format");
}

TEST(MessageTimeTest, ReadsZonelessTextAsLocalTime) {
    // Central European time: UTC+1 in January, UTC+2 in July.
    test::ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    // Winter time is one hour ahead of UTC, so 03:04:05 local becomes 02:04:05Z.
    EXPECT_EQ(encodeMessageTimestamp(decodeMessageTimestamp("2024-01-02 03:04:05")), "2024-01-02T02:04:05.000000Z");
    // Summer time takes off two hours, so the offset must come from the date being read, not from
    // today's. The short fraction .5 is half a second, not 5 µs.
    EXPECT_EQ(encodeMessageTimestamp(decodeMessageTimestamp("2024-07-02T03:04:05.5")), "2024-07-02T01:04:05.500000Z");
    // Protocol state reads the same text as UTC; a zone in the text wins for both.
    EXPECT_EQ(parseIsoTime("2024-01-02 03:04:05"), decodeMessageTimestamp("2024-01-02T03:04:05Z"));
    EXPECT_EQ(decodeMessageTimestamp("2024-01-02T03:04:05+01:00"), parseIsoTime("2024-01-02T03:04:05+01:00"));
    // Local text carries no zone and shortens its fraction: three digits when the microseconds are
    // whole milliseconds, six otherwise. This differs from encodeMessageTimestamp, which writes
    // six in both cases.
    EXPECT_EQ(formatLocalIsoDateTime(utc(1'704'164'645'678'000)), "2024-01-02T04:04:05.678");
    EXPECT_EQ(formatLocalIsoDateTime(utc(1'704'164'645'678'901)), "2024-01-02T04:04:05.678901");
}

TEST(MessageTest, NormalizeFillsNamesAndKeepsPttOnFilesOnly) {
    Message text;
    text.ptt = true;
    // normalize changes the message in place. The type was left at its default, which is not file,
    // so the ptt flag is cleared.
    text.normalize();
    EXPECT_EQ(text.fromDisplayName, "Unknown Sender");
    EXPECT_EQ(text.toDisplayName, "Unknown Recipient");
    EXPECT_FALSE(text.ptt);

    Message voice;
    voice.messageType = MessageType::file;
    voice.ptt = true;
    voice.fromDisplayName = "Ann";
    // The call also hands back the message, so it can be chained. On a file ptt survives, and a
    // name already set is not replaced by the placeholder.
    EXPECT_TRUE(voice.normalize().ptt);
    EXPECT_EQ(voice.fromDisplayName, "Ann");

    // A message without an id gets 64 lowercase hex digits, and a second call with equal input
    // must give a different id, so the id cannot be derived from the content alone.
    const auto generated = Message::create({}).uniqueId;
    EXPECT_EQ(generated.size(), 64u);
    EXPECT_EQ(generated.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(Message::create({}).uniqueId, generated);
    Message named;
    named.uniqueId = "kept";
    // An id already present must survive create, otherwise a message would change identity when it
    // is rebuilt.
    EXPECT_EQ(Message::create(named).uniqueId, "kept");
}

TEST(MessageTest, OrdinaryTextExcludesSafetyContentAndBlankText) {
    Message message;
    message.message = "hello";
    EXPECT_TRUE(message.hasOrdinaryText());
    message.messageType = MessageType::chat;
    EXPECT_TRUE(message.hasOrdinaryText());

    // Each change is made to a fresh copy of a chat message that does count as ordinary text, so a
    // false result comes from that one change and nothing carries over to the next check.
    const auto variant = [&message](auto change) {
        Message copy = message;
        change(copy);
        return copy.hasOrdinaryText();
    };
    // U+00A0 and U+3000 are blank as well, so a test that knows ASCII spaces alone would take this
    // text for content.
    EXPECT_FALSE(variant([](Message& m) { m.message = " \t\u00a0\u3000"; }));
    EXPECT_FALSE(variant([](Message& m) { m.message.reset(); }));
    EXPECT_FALSE(variant([](Message& m) { m.messageType = MessageType::file; }));
    EXPECT_FALSE(variant([](Message& m) { m.sos = true; }));
    EXPECT_FALSE(variant([](Message& m) { m.sosUpdate = AuthorUpdate{"sos", AuthorUpdateStatus::info}; }));
    // The text "hello" is still present here. The attached location by itself is enough to make
    // the message something other than ordinary text.
    EXPECT_FALSE(variant([](Message& m) { m.location = SharedLocation{1, 2, {}, {}}; }));
    // The check-in must itself be valid, with a 24-character id and seconds left only while
    // active, because its constructor throws on anything else.
    EXPECT_FALSE(variant([](Message& m) {
        m.arrival = ArrivalCheckIn{"AAAAAAAAAAAAAAAAAAAAAAAA", 0, ArrivalState::active, 10, {}};
    }));
}

TEST(MessageTest, TranslationRequestOnlyOnOrdinaryTextWithoutExpress) {
    Message message;
    message.message = "please";
    message.requestedTranslation = TranslationRequest{"en", "de", 3};
    EXPECT_EQ(message.translationRequest(), (TranslationRequest{"en", "de", 3}));
    // Setting express suppresses the request even though requestedTranslation is still filled in,
    // so callers should ask translationRequest() and not read the field.
    message.express = 1;
    EXPECT_FALSE(message.translationRequest());
    // Express is cleared first, so that the equal languages, "en" to "en", are the one reason left
    // for the empty result below.
    message.express.reset();
    message.requestedTranslation = TranslationRequest{"en", "en", 3};
    EXPECT_FALSE(message.translationRequest());
}

TEST(MessageTest, ParseReplyToAcceptsOneTo128CharactersOtherThanItself) {
    EXPECT_EQ(parseReplyTo(std::string("other"), "self"), "other");
    // A message cannot quote itself. This refusal, like the empty, missing and overlong ids below,
    // comes back as an empty optional and not as an exception.
    EXPECT_FALSE(parseReplyTo(std::string("self"), "self"));
    EXPECT_FALSE(parseReplyTo(std::string(), "self"));
    EXPECT_FALSE(parseReplyTo(std::nullopt, "self"));
    EXPECT_TRUE(parseReplyTo(std::string(128, 'a'), "self"));
    EXPECT_FALSE(parseReplyTo(std::string(129, 'a'), "self"));
    // Counted in UTF-16 code units: 128 two-byte characters still fit.
    std::string accented;
    for (int index = 0; index < 128; ++index) accented += "\u00e9";
    EXPECT_TRUE(parseReplyTo(accented, "self"));
}

TEST(MessageTest, PrivateContactCardIdHashesTheJsonPair) {
    // Expected digests computed independently (Python hashlib over the compact JSON text).
    EXPECT_EQ(privateContactCardId("device-1", "AAAAAAAAAAAAAAAAAAAAAAAA"),
              "contact-card:25e6059972ec5ef9cd1726eb132886bec8e872795e665e9cf2d655c53447cf5f");
    // The accented letter and the quote mark pin down the JSON text that is hashed: any change in
    // how either is escaped gives a different digest, and so a different card id.
    EXPECT_EQ(privateContactCardId("d\u00e9v", "x\"y"),
              "contact-card:8fc3961b9de184b872a7c0b6c1ea4d11c2568c96e75fb26e70f075f259ad4abe");
}

TEST(MessageTest, StatusAndTypeNamesRoundTrip) {
    EXPECT_EQ(messageStatusName(MessageStatus::waitingForFile), "waitingForFile");
    EXPECT_EQ(messageStatusFromName("relayed"), MessageStatus::relayed);
    // Names are matched by exact case, and an unknown name gives an empty optional, not a default
    // value.
    EXPECT_FALSE(messageStatusFromName("Relayed"));
    EXPECT_EQ(messageTypeName(MessageType::contactCard), "contactCard");
    EXPECT_FALSE(messageTypeFromName("video"));
}

TEST(ArrivalCheckInTest, ConstructionEnforcesEveryRule) {
    const std::string token = "AAAAAAAAAAAAAAAAAAAAAAAA";
    // All upper bounds at once: 2'147'483'647 is 2^31 - 1, 86'400 s is one day, and the note may
    // fill 2048 bytes.
    EXPECT_NO_THROW(ArrivalCheckIn(token, 2'147'483'647, ArrivalState::active, 86'400, std::string(2048, 'n')));
    EXPECT_NO_THROW(ArrivalCheckIn(token, 0, ArrivalState::cancelled, 0));
    struct Case {
        const char* name;
        std::string id;
        std::int64_t revision;
        ArrivalState state;
        std::int64_t remaining;
        std::string note;
    };
    // Each row breaks one rule and keeps the rest valid. "+" belongs to plain base64 but not to
    // base64url, a confirmed check-in may have no seconds left, and the byte 0xff never occurs in
    // UTF-8.
    const Case cases[] = {
        {"id of 23 characters", token.substr(1), 0, ArrivalState::active, 0, {}},
        {"id outside base64url", "AAAAAAAAAAAAAAAAAAAAAAA+", 0, ArrivalState::active, 0, {}},
        {"negative revision", token, -1, ArrivalState::active, 0, {}},
        {"revision past 31 bits", token, 2'147'483'648, ArrivalState::active, 0, {}},
        {"negative seconds", token, 0, ArrivalState::active, -1, {}},
        {"more than a day", token, 0, ArrivalState::active, 86'401, {}},
        {"seconds left after confirming", token, 0, ArrivalState::confirmed, 1, {}},
        {"note of 2049 bytes", token, 0, ArrivalState::active, 0, std::string(2049, 'n')},
        {"note of invalid UTF-8", token, 0, ArrivalState::active, 0, "\xff"},
    };
    for (const auto& c : cases) {
        // The message is the same for every broken rule, so it does not tell which value was
        // refused.
        test::expectError<ArgumentError>([&] { ArrivalCheckIn(c.id, c.revision, c.state, c.remaining, c.note); },
                                         "Invalid arrival check-in");
    }
}

TEST(ArrivalCheckInTest, ReadsValidCheckInsOnly) {
    const auto checkIn = ArrivalCheckIn::tryParse(parseJson(
        R"({"id":"AAAAAAAAAAAAAAAAAAAAAAAA","revision":2,"state":"active","remainingSeconds":60,"note":"bus"})"));
    ASSERT_TRUE(checkIn);
    EXPECT_EQ(checkIn->note(), "bus");
    // A null note equals a note that was never given.
    EXPECT_EQ(
        ArrivalCheckIn::tryParse(parseJson(
            R"({"id":"AAAAAAAAAAAAAAAAAAAAAAAA","revision":0,"state":"cancelled","remainingSeconds":0,"note":null})")),
        ArrivalCheckIn("AAAAAAAAAAAAAAAAAAAAAAAA", 0, ArrivalState::cancelled, 0));
    // Without a note the key is left out of the JSON altogether; it is not written as null.
    EXPECT_EQ(toJsonText(ArrivalCheckIn{"AAAAAAAAAAAAAAAAAAAAAAAA", 1, ArrivalState::confirmed, 0, {}}.toJson()),
              R"({"id":"AAAAAAAAAAAAAAAAAAAAAAAA","revision":1,"state":"confirmed","remainingSeconds":0})");
    for (const char* bad :
         {R"({"id":"short","revision":2,"state":"active","remainingSeconds":60})",
          R"({"id":"AAAAAAAAAAAAAAAAAAAAAAAA","revision":2,"state":"cancelled","remainingSeconds":60})",
          R"({"id":"AAAAAAAAAAAAAAAAAAAAAAAA","revision":2,"state":"lost","remainingSeconds":0})",
          R"({"id":"AAAAAAAAAAAAAAAAAAAAAAAA","revision":2,"state":"active","remainingSeconds":86401})",
          R"({"id":"AAAAAAAAAAAAAAAAAAAAAAAA","revision":2,"state":"Active","remainingSeconds":0})",
          R"({"id":"AAAAAAAAAAAAAAAAAAAAAAAA","revision":2.0,"state":"active","remainingSeconds":0})",
          R"({"id":"AAAAAAAAAAAAAAAAAAAAAAAA","revision":2,"state":"active","remainingSeconds":0,"note":5})"}) {
        // Values the constructor would throw on come back as none here. Types are strict as well:
        // 2.0 is not accepted as an integer revision, and "Active" is not the state "active".
        EXPECT_FALSE(ArrivalCheckIn::tryParse(parseJson(bad))) << bad;
    }
}

}  // namespace
}  // namespace ulvox
